// Format-time media checks of an EB and the recording of the pads they find. The checks read whole
// ranges and compare them with what the EB must hold; bits that differ are charged to the pads holding
// their bytes, and a chunk whose differing bits exceed what the code corrects names its worst pads.
#include "media/media_check.h"

#include <cstring>

#include "media/lebmap.h"
#include "media/lebmap_internal.h"
#include "media/media_services.h"
#include "nand/eb_addr.h"
#include "nand/request.h"
#include "nand/request_sync.h"
#include "nand/scrambler.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_time.h"

namespace {

uint32_t planes_of(const tessela_channel* channel) { return channel->geometry.planes >= 2 ? 2u : 1u; }

bool bit(const uint8_t* mask, uint32_t i) { return (mask[i / 8] >> (i % 8)) & 1u; }
void set_bit(uint8_t* mask, uint32_t i) { mask[i / 8] = (uint8_t)(mask[i / 8] | (1u << (i % 8))); }

uint32_t pad_positions(const tessela_channel* channel) {
    const uint32_t n = channel->geometry.banks * planes_of(channel) * channel->geometry.total_pads;
    return n < NRV_PAD_FAILURE_MASK_BYTES * 8 ? n : NRV_PAD_FAILURE_MASK_BYTES * 8;
}

// Whether the bank holds a pad in the mask, in any plane; and whether its parity pad is among them.
bool bank_has_pad(const tessela_channel* channel, const uint8_t* mask, uint32_t bank) {
    const uint32_t total = channel->geometry.total_pads, planes = planes_of(channel);
    for (uint32_t i = bank * planes * total; i < (bank + 1) * planes * total && i < pad_positions(channel); i++)
        if (bit(mask, i)) return true;
    return false;
}

// One read of a range with the data path's own checking; short on memory it is tried again.
int read_range(tessela_channel* channel, uint32_t eb, uint32_t offset, void* data, uint32_t length) {
    int rc = -KNRV_ENOMEM;
    for (uint32_t i = 0; i < MEDIACHECK_ALLOC_TRIES && rc == -KNRV_ENOMEM; i++) {
        if (i) knrv_delay_us(MEDIACHECK_ALLOC_WAIT_US);
        rc = tessela_sync_read(channel, tessela_leb_addr_make((uint16_t)eb, offset), data, length,
                               TESSELA_REQ_NO_RETRY | TESSELA_REQ_QUIET);
    }
    return rc;
}

// Charges the bits of the range that differ from expected to their pads; per ECC chunk, the pads with
// the most bits are found while the chunk's rest exceeds what the code corrects. True when any was.
bool recount(tessela_channel* channel, uint32_t eb, uint32_t page, uint32_t page_offset, const uint8_t* data,
             uint32_t length, uint8_t expected, uint32_t* counts, uint8_t* found) {
    const tessela_geometry* g = &channel->geometry;
    const uint32_t chunk = g->ecc_chunk_size ? g->ecc_chunk_size : g->chunk_size;
    const uint32_t raw_chunk = g->ecc_chunk_size_raw ? g->ecc_chunk_size_raw : chunk;
    const uint32_t positions = pad_positions(channel);
    uint32_t tally[NRV_PAD_FAILURE_MASK_BYTES * 8];
    bool any = false;
    for (uint32_t start = 0; start < length; start += chunk) {
        memset(tally, 0, sizeof(tally));
        uint32_t sum = 0;
        const uint32_t end = start + chunk < length ? start + chunk : length;
        for (uint32_t i = start; i < end; i++) {
            const uint32_t bits = (uint32_t)__builtin_popcount((uint8_t)(data[i] ^ expected));
            if (!bits) continue;
            const uint32_t d = page_offset + i;
            const uint32_t raw = d / chunk * raw_chunk + d % chunk;
            const int pad = tessela_leb_offset_to_pad(channel, tessela_leb_pos{(uint16_t)eb, (uint16_t)page, 0}, raw,
                                                      EB_NO_SUBSTITUTED_PAD, nullptr);
            if (pad < 0 || (uint32_t)pad >= positions) continue;
            counts[pad] += bits;
            if (!bit(found, (uint32_t)pad)) {
                tally[pad] += bits;
                sum += bits;
            }
        }
        while (sum > g->ecc_expected_bits) {
            uint32_t worst = 0;
            for (uint32_t p = 1; p < positions; p++)
                if (tally[p] > tally[worst]) worst = p;
            set_bit(found, worst);
            sum -= tally[worst];
            tally[worst] = 0;
            any = true;
        }
    }
    return any;
}

// One range of a page: 0 when it holds expected everywhere, -11 when pads were found, else the error.
int check_range(tessela_channel* channel, uint32_t eb, uint32_t page, uint32_t page_offset, uint8_t* buffer,
                uint32_t length, uint8_t expected, uint32_t* counts, uint8_t* found) {
    const uint32_t offset = tessela_leb_page_offset(channel, eb, page) + page_offset;
    const int rc = read_range(channel, eb, offset, buffer, length);
    if (rc < 0 && rc != -KNRV_EUNCORRECTABLEECC) return rc;
    // A clean read still has its bytes compared: a range the code called good must hold what was put.
    if (recount(channel, eb, page, page_offset, buffer, length, expected, counts, found)) return -KNRV_EAGAIN;
    return rc;
}

// The ranges of a page that the verifications check: per plane share, its first ECC chunk and the rest.
int check_page(tessela_channel* channel, uint32_t eb, uint32_t page, uint8_t* buffer, uint8_t expected,
               uint32_t* counts, uint8_t* found) {
    const uint32_t bank = page % channel->geometry.banks;
    const uint32_t chunk = channel->geometry.chunk_size;
    uint32_t share_start = 0;
    for (uint32_t plane = 0; plane < planes_of(channel); plane++) {
        const int64_t share = tessela_leb_plane_data_bytes(channel, eb, bank, plane == 1);
        if (share <= 0) continue;
        const uint32_t first = (uint32_t)share < chunk ? (uint32_t)share : chunk;
        int rc = check_range(channel, eb, page, share_start, buffer, first, expected, counts, found);
        if (rc == 0 && (uint32_t)share > first)
            rc = check_range(channel, eb, page, share_start + first, buffer, (uint32_t)share - first, expected, counts,
                             found);
        if (rc != 0) return rc;
        share_start += (uint32_t)share;
    }
    return 0;
}

}  // namespace

uint16_t mediacheck_verify_id(uint64_t seed) {
    uint32_t reg = (uint32_t)(seed & 0x7FFFu);
    if (reg == 0) reg = 1;
    uint16_t id = 0;
    for (uint32_t step = 0; step < MEDIACHECK_ID_STEPS; step++) {
        const uint32_t out = reg & 1u;
        reg >>= 1;
        if (out) reg ^= MEDIACHECK_ID_FEEDBACK;
        if (step < 16) id = (uint16_t)(id | out << step);
    }
    return id;
}

int mediacheck_read_eb_pads(tessela_channel* channel, uint32_t eb, void* buffer, uint8_t* found) {
    const uint32_t banks = channel->geometry.banks, total = channel->geometry.total_pads;
    const uint32_t planes = planes_of(channel);
    for (uint32_t bank = 0; bank < banks && bank < TESSELA_MAX_BANKS; bank++) {
        const uint32_t bytes = tessela_leb_bank_page_bytes(channel, eb, bank);
        if (bytes == 0) continue;
        const int rc = read_range(channel, eb, tessela_leb_page_offset(channel, eb, bank), buffer, bytes);
        if (rc >= 0) continue;
        for (uint32_t i = bank * planes * total; i < (bank + 1) * planes * total && i < pad_positions(channel); i++)
            set_bit(found, i);
    }
    return 0;
}

int mediacheck_erase_verify_eb(tessela_channel* channel, void* buffer, uint32_t eb, const uint8_t* to_test,
                               uint32_t* counts, uint8_t* found) {
    const uint32_t pages = tessela_leb_pages(channel, eb);
    for (uint32_t page = 0; page < pages; page++) {
        if (!bank_has_pad(channel, to_test, page % channel->geometry.banks)) continue;
        const int rc = check_page(channel, eb, page, static_cast<uint8_t*>(buffer), 0xFF, counts, found);
        if (rc != 0) return rc;
    }
    return 0;
}

int mediacheck_program_verify_eb(tessela_channel* channel, void* buffer, uint32_t eb, const uint8_t* to_test,
                                 uint32_t* counts, uint8_t* found) {
    const uint32_t pages = tessela_leb_pages(channel, eb);
    for (uint32_t page = 0; page < pages; page++) {
        if (!bank_has_pad(channel, to_test, page % channel->geometry.banks)) continue;
        tessela_eb_set_scramble(channel, eb, mediacheck_verify_id(knrv_uptime_us()), SCRAMBLE_MODE_SEEDED);
        const uint32_t bytes = tessela_leb_bank_page_bytes(channel, eb, page);
        memset(buffer, 0, bytes);
        int rc = tessela_sync_page_program(channel, tessela_leb_addr_make((uint16_t)eb, tessela_leb_page_offset(channel, eb, page)),
                                           buffer, bytes);
        if (rc == 0) rc = check_page(channel, eb, page, static_cast<uint8_t*>(buffer), 0, counts, found);
        tessela_eb_reset_scramble(channel, eb);
        if (rc != 0) return rc;
    }
    return 0;
}

int lebmap_record_chip_failure(tessela_channel* channel, uint32_t eb, const mel_wear_record* wear) {
    nrv_lebmap* map = channel->lebmap;
    eb_info* info = tessela_eb_info(channel, eb);
    if (!map || tessela_channel_failed(channel) || eb >= map->eb_count || !info) return -KNRV_EINVAL;
    uint32_t failed[TESSELA_PAD_MASK_WORDS];
    uint8_t severity[TESSELA_PAD_POSITIONS];
    knrv_spin_lock(&channel->eb_info_lock);
    memcpy(failed, info->failed_pads, sizeof(failed));
    memcpy(severity, info->pad_status, sizeof(severity));
    knrv_spin_unlock(&channel->eb_info_lock);
    uint32_t n = 0;
    for (uint32_t i = 0; i < TESSELA_PAD_MASK_WORDS; i++) n += (uint32_t)__builtin_popcount(failed[i]);
    if (n == 0) return 1;
    const uint32_t total = channel->geometry.total_pads, planes = planes_of(channel);
    knrv_mutex_lock(&map->mutex);
    int result = 1;
    uint8_t* entity = mel_append(map, MEL_PAD_FAILURES, MEL_PAD_FAILURES_BYTES(n), lebmap_preallocated(map));
    if (!entity) {
        knrv_mutex_unlock(&map->mutex);
        return -KNRV_ENOMEM;
    }
    lebmap_put16(entity + 4, eb);
    lebmap_put32(entity + 6, n);
    uint32_t k = 0;
    for (uint32_t i = 0; i < TESSELA_PAD_MASK_WORDS * 32 && k < n; i++) {
        if (!(failed[i / 32] >> (i % 32) & 1u)) continue;
        uint8_t* element = entity + 10 + 8 * k++;
        lebmap_put16(element, i);
        lebmap_put16(element + 2, eb);
        lebmap_put32(element + 4, i < TESSELA_PAD_POSITIONS ? severity[i] : 0);
    }
    for (uint32_t i = 0; i < TESSELA_PAD_MASK_WORDS * 32 && total; i++) {
        if (!(failed[i / 32] >> (i % 32) & 1u)) continue;
        // Retired in every plane: the index folded onto plane 0 of its bank.
        const uint32_t bank = i / (planes * total), pad = i % total;
        const int rc = lebmap_retire_pad(channel, eb, bank * planes * total + pad);
        if (rc < result) result = rc;
        if (rc <= 0) break;
    }
    const int wear_rc = result >= 0 ? mel_append_wear(channel, eb, wear) : 1;
    const int sync_rc = wear_rc >= 0 && !map->defer ? lebmap_sync(channel, 0) : 0;
    knrv_mutex_unlock(&map->mutex);
    if (wear_rc < 0) return wear_rc;
    return sync_rc < 0 ? sync_rc : result;
}
