// The LEB map's rows: the bank sizes computed from each EB's pad masks, and the sums the address
// arithmetic reads.
#include "nand/lebmap_row.h"

#include "nand/media_header.h"

#include <cstring>

static uint32_t popcount32(uint32_t v) { return (uint32_t)__builtin_popcount(v); }

// Shifting a 32-bit value by 32 is undefined, so 32 pads or more take the full mask directly.
static uint32_t all_pads_mask(uint32_t pads) { return pads >= 32 ? 0xFFFFFFFFu : (1u << pads) - 1u; }

// The bank's parity pad, by the media header's rule (it rotates with the header id).
static uint32_t lebmap_parity_pad(uint32_t parity_pads, uint32_t total_pads, uint32_t good_mask,
                                  uint16_t header_id) {
    int pad = choose_parity_pad(parity_pads, total_pads, good_mask, header_id);
    // The sentinel must be tested for before the result is used as a shift count.
    return pad < 0 ? LEBMAP_NO_PARITY_PAD : (uint32_t)pad;
}

lebmap_row* lebmap_get_row(tessela_channel* channel, uint32_t eb) {
    nrv_lebmap* map = channel->lebmap;
    if (map == nullptr || eb >= map->eb_count)
        return nullptr;
    return &map->rows[eb];
}

// Takes whole raw chunks off until the size is a multiple of the unit; a bank page needs more than one
// raw chunk to be used at all.
static uint32_t trim_raw(uint32_t raw, uint32_t raw_chunk, uint32_t unit) {
    // Callers pass a whole number of raw chunks, and taking off whole chunks keeps it so. With
    // chunks of 9 and a unit of 12, 45 becomes 36, while 27 falls through 18 to 9 and ends as 0.
    // Since raw is above one chunk before each subtraction, it cannot wrap.
    if (raw <= raw_chunk)
        return 0;
    if (unit == 0)
        return raw;
    while (raw % unit != 0) {
        raw -= raw_chunk;
        if (raw <= raw_chunk)
            return 0;
    }
    return raw;
}

// Everything here is derived from the row's plane masks and header id, so a change to either needs
// another call before the sizes or the parity pad are read again. A row passed in must be the EB's
// own, because the eb_info fields are still found through eb.
void eb_compute_bank_sizes(tessela_channel* channel, uint32_t bank, uint32_t eb, lebmap_row* row) {
    const tessela_geometry* g = &channel->geometry;
    if (row == nullptr)
        row = lebmap_get_row(channel, eb);
    if (row == nullptr || bank >= TESSELA_MAX_BANKS)
        return;
    eb_info* info = tessela_eb_info(channel, eb);

    uint32_t plane0 = row->plane_mask[bank][0];
    // Plane 0's mask alone decides the parity pad and the data mask; plane 1's mask only affects
    // the byte counts below.
    uint32_t parity = lebmap_parity_pad(g->parity_pads, g->total_pads, plane0, (uint16_t)row->header_id);
    row->parity_pad[bank] = parity;
    if (parity != LEBMAP_NO_PARITY_PAD)
        row->data_mask[bank] = plane0 & ~(1u << parity);
    else
        row->data_mask[bank] = plane0 & all_pads_mask(g->data_pads);

    if (info != nullptr)
        info->bank_cached[bank] = 0xFFFFFFFFu;

    uint32_t raw_chunk = g->ecc_chunk_size_raw;
    uint32_t raw = 0;
    uint32_t plane_share[2] = {0, 0};
    if (raw_chunk != 0) {
        uint32_t planes = g->planes >= 2 ? 2 : 1;
        uint32_t sum = 0;
        for (uint32_t l = 0; l < planes; l++) {
            uint32_t n = popcount32(row->plane_mask[bank][l]);
            // Each plane gives up its parity share by count, whichever pad holds it. A plane with
            // no more good pads than parity pads adds nothing, and n cannot go below zero.
            if (n > 0)
                n -= n >= g->parity_pads ? g->parity_pads : n;
            sum += n * g->pad_raw_bytes;
        }
        // Only whole raw chunks count, which makes the division into data bytes below exact.
        sum -= sum % raw_chunk;
        if (planes == 1) {
            raw = trim_raw(sum, raw_chunk, g->transfer_unit);
            plane_share[0] = raw;
        } else if (info == nullptr || (info->flags & EB_INFO_PLANE_SPLIT) == 0) {
            // Both planes get the same share here, so the total is aligned to the unit times the
            // planes; each half is then itself a multiple of the transfer unit.
            raw = trim_raw(sum, raw_chunk, g->transfer_unit * planes);
            plane_share[0] = raw / planes;
            plane_share[1] = raw / planes;
        } else {
            // With the split flag only the total has to be aligned. Plane 0's half is rounded down
            // to the unit and plane 1 takes the rest: 20 raw bytes with a unit of 4 give 8 and 12.
            raw = trim_raw(sum, raw_chunk, g->transfer_unit);
            uint32_t half = raw / planes;
            if (g->transfer_unit != 0)
                half -= half % g->transfer_unit;
            plane_share[0] = half;
            plane_share[1] = raw - half;
        }
    }
    row->raw_page_bytes[bank] = raw;
    // Each raw chunk carries ecc_chunk_size data bytes: 36 raw bytes in chunks of 9 that hold 8
    // give 32.
    row->data_page_bytes[bank] = raw_chunk == 0 ? 0 : (raw / raw_chunk) * g->ecc_chunk_size;
    row->plane_raw_bytes[bank][0] = plane_share[0];
    row->plane_raw_bytes[bank][1] = plane_share[1];

    if (info != nullptr) {
        knrv_atomic_store_relaxed(&info->leb_size, 0u);
        knrv_atomic_store_relaxed(&info->leb_size_alt, 0u);
    }
}

// Header id, status, flags and good masks are kept, so retired pads stay out and the parity pad is
// chosen with the same id as before.
void eb_reset_row(tessela_channel* channel, uint32_t eb) {
    lebmap_row* row = lebmap_get_row(channel, eb);
    if (row == nullptr)
        return;
    eb_info* info = tessela_eb_info(channel, eb);
    if (info != nullptr) {
        // The lock covers the two failure arrays only; the bank words and the row are written
        // after it is released.
        knrv_spin_lock(&channel->eb_info_lock);
        memset(info->pad_status, 0, sizeof(info->pad_status));
        memset(info->failed_pads, 0, sizeof(info->failed_pads));
        knrv_spin_unlock(&channel->eb_info_lock);
    }
    for (uint32_t b = 0; b < channel->geometry.banks && b < TESSELA_MAX_BANKS; b++) {
        if (info != nullptr)
            info->bank_word[b] = 0;
        // Both masks must be in place before the sizes are computed, since that call reads them.
        row->plane_mask[b][0] = row->good_mask[b];
        row->plane_mask[b][1] = row->good_mask[b];
        eb_compute_bank_sizes(channel, b, eb, row);
    }
}

void lebmap_reset_rows(tessela_channel* channel) {
    nrv_lebmap* map = channel->lebmap;
    if (map == nullptr)
        return;
    uint32_t all = all_pads_mask(channel->geometry.total_pads);
    for (uint32_t eb = 0; eb < map->eb_count; eb++) {
        lebmap_row* row = &map->rows[eb];
        row->status = LEBMAP_ROW_NORMAL;
        row->flags = 0;
        // The id is cleared before the sizes are computed because it steers the parity choice:
        // with id 0 and parity in use, the parity lands on the highest good pad. The row's
        // full_size is left as it was.
        row->header_id = 0;
        for (uint32_t b = 0; b < channel->geometry.banks && b < TESSELA_MAX_BANKS; b++) {
            row->good_mask[b] = all;
            row->plane_mask[b][0] = all;
            row->plane_mask[b][1] = all;
            eb_compute_bank_sizes(channel, b, eb, row);
        }
    }
}

// Sum of one per-bank size over the channel's banks.
static uint32_t bank_sum(const tessela_channel* channel, const uint32_t* per_bank) {
    uint32_t sum = 0;
    // The second bound keeps the index inside the per-bank arrays whatever the geometry says.
    for (uint32_t b = 0; b < channel->geometry.banks && b < TESSELA_MAX_BANKS; b++)
        sum += per_bank[b];
    return sum;
}

uint32_t eb_row_data_bytes(tessela_channel* channel, uint32_t eb) {
    const lebmap_row* row = lebmap_get_row(channel, eb);
    return row == nullptr ? 0 : bank_sum(channel, row->data_page_bytes);
}

uint32_t eb_row_raw_bytes(tessela_channel* channel, uint32_t eb) {
    const lebmap_row* row = lebmap_get_row(channel, eb);
    return row == nullptr ? 0 : bank_sum(channel, row->raw_page_bytes);
}

uint32_t eb_row_parity_pad(tessela_channel* channel, uint32_t eb, uint32_t bank) {
    const lebmap_row* row = lebmap_get_row(channel, eb);
    if (row == nullptr || bank >= TESSELA_MAX_BANKS)
        return LEBMAP_NO_PARITY_PAD;
    return row->parity_pad[bank];
}

uint32_t eb_good_pad_count(tessela_channel* channel, uint32_t eb) {
    const lebmap_row* row = lebmap_get_row(channel, eb);
    if (row == nullptr)
        return 0;
    uint32_t sum = 0;
    // Counts good_mask, not the plane masks, so a pad dropped from a plane but not retired still
    // counts. A pad counts once however many planes it has, and the parity pad is included.
    for (uint32_t b = 0; b < channel->geometry.banks && b < TESSELA_MAX_BANKS; b++)
        sum += popcount32(row->good_mask[b]);
    return sum;
}
