// The media header at the start of every EB: its id, building it into a page buffer, reading and
// checking it back, and the check for an unfinished virtual-controller merge or split.
#include <cstring>

#include "media/lebmap_internal.h"
#include "nand/media_header.h"
#include "nand/request.h"
#include "nand/request_sync.h"
#include "nand/scrambler.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"

#define EB_HEADER_MSG_VC_MERGE "%s: Detected virtual controller merge in progress, please format channel.\n"
#define EB_HEADER_MSG_VC_SPLIT "%s: Detected virtual controller split in progress, please format channel.\n"

#define EB_HEADER_READ_FLAGS (TESSELA_REQ_HEADER_PAGE | TESSELA_REQ_NO_PAD_MARK)
#define EB_HEADER_VC_READ_FLAGS (EB_HEADER_READ_FLAGS | TESSELA_REQ_QUIET)
#define EB_HEADER_VC_PASSES 3u

// Header modes: the EB's scrambler mode plus one.
#define EB_HEADER_MODE_NONE 1u
#define EB_HEADER_MODE_SEEDED 3u

namespace {

uint32_t data_pads_of(const tessela_channel* channel, uint32_t mask) {
    const uint32_t n = (uint32_t)__builtin_popcount(mask & MAC_HEADER_MASK_BITS);
    const uint32_t parity = channel->geometry.parity_pads;
    return n > parity ? n - parity : 0;
}

// The data pads the header of the EB is replicated over: those of bank 0's plane-0 mask.
uint32_t header_pads(tessela_channel* channel, const lebmap_row* row) { return data_pads_of(channel, row->plane_mask[0][0]); }

void mark_unreadable(lebmap_row* row) { row->flags |= LEBMAP_ROW_HEADER_BAD; }

}  // namespace

uint16_t eb_header_id_next(tessela_channel* channel) {
    if (channel->raw_recovery) return 0;
    // The EB opener and the map's copy writes draw ids from different threads: each draw must see the
    // other's step, or two EBs get one id and one parity rotation.
    knrv_spin_lock(&channel->header_id_lock);
    mac_filler_state state{channel->header_id_state[0], channel->header_id_state[1]};
    uint16_t id;
    do {
        id = (uint16_t)mac_filler_step(&state);
    } while (id == 0 || id == MAC_HEADER_ERASED_ID);
    channel->header_id_state[0] = state.lcg;
    channel->header_id_state[1] = state.xorshift;
    knrv_spin_unlock(&channel->header_id_lock);
    return id;
}

int eb_mask_header_build(tessela_channel* channel, void* buffer, uint32_t eb) {
    nrv_lebmap* map = channel->lebmap;
    lebmap_row* row = lebmap_get_row(channel, eb);
    if (!row || !map->mac_engine) return -KNRV_EINVAL;
    row->flags &= (uint8_t)~LEBMAP_ROW_HEADER_BAD;
    const uint16_t id = eb_header_id_next(channel);
    const int mode = tessela_eb_set_scramble(channel, eb, id, SCRAMBLE_MODE_SEEDED);
    if (mode < 0) return mode;
    eb_reset_row(channel, eb);
    const eb_mask_header record{id, (uint16_t)(mode + 1), row->plane_mask[0][0] & MAC_HEADER_MASK_BITS};
    mac_filler_state filler{(uint32_t)id * MAC_FILLER_LCG_MULTIPLIER, 0x6D2B79F5u ^ id};
    return mac_encode(map->mac_engine, &record, (uint8_t*)buffer, header_pads(channel, row),
                      channel->geometry.ecc_chunk_size, &filler, !channel->raw_recovery);
}

int eb_mask_header_read(tessela_channel* channel, void* buffer, uint32_t eb) {
    nrv_lebmap* map = channel->lebmap;
    lebmap_row* row = lebmap_get_row(channel, eb);
    if (!row || !map->mac_engine) return -KNRV_EINVAL;
    const uint32_t unit = channel->geometry.ecc_chunk_size;
    int rc = tessela_sync_read(channel, tessela_leb_addr_make((uint16_t)eb, 0), buffer, unit, EB_HEADER_READ_FLAGS);
    eb_mask_header record{};
    // Until the id is known the chunk is read with another parity pad than it was written with, which
    // the card's code cannot correct; the copies are intact all the same and the data comes with it.
    if (rc == 0 || rc == -KNRV_EUECC_BMOK || rc == -KNRV_EUNCORRECTABLEECC)
        rc = mac_decode(map->mac_engine, (const uint8_t*)buffer, unit, &record, header_pads(channel, row), 1, false,
                        !channel->raw_recovery, nullptr, nullptr);
    if (rc == 0 && record.id == MAC_HEADER_ERASED_ID) return -KNRV_ENOENT;
    if (rc == 0 && (record.scrambler_mode < EB_HEADER_MODE_NONE || record.scrambler_mode > EB_HEADER_MODE_SEEDED ||
                    (record.id == 0 && !channel->raw_recovery)))
        rc = -KNRV_EINVAL;
    if (rc == 0) {
        const uint32_t wanted = record.scrambler_mode - 1u;
        if (tessela_eb_set_scramble(channel, eb, record.id, wanted) != (int)wanted) rc = -KNRV_EINVAL;
    }
    if (rc < 0) {
        mark_unreadable(row);
        return rc;
    }
    const uint32_t pads = channel->geometry.total_pads >= 32 ? 0xFFFFFFFFu : (1u << channel->geometry.total_pads) - 1u;
    row->plane_mask[0][0] = row->plane_mask[0][1] = record.pad_mask & MAC_HEADER_MASK_BITS & pads;
    // The id rotates the parity pad of every bank, not only of bank 0.
    for (uint32_t b = 0; b < channel->geometry.banks && b < TESSELA_MAX_BANKS; ++b) eb_compute_bank_sizes(channel, b, eb, row);
    return 0;
}

bool eb_mask_header_check(tessela_channel* channel, tessela_request* request) {
    nrv_lebmap* map = channel->lebmap;
    const lebmap_row* row = lebmap_get_row(channel, request->leb);
    const uint32_t unit = channel->geometry.ecc_chunk_size;
    if (!row || !map->mac_engine || !request->data || request->size < unit) return false;
    eb_mask_header record{};
    const int rc = mac_decode(map->mac_engine, (const uint8_t*)request->data, unit, &record, header_pads(channel, row),
                              1, false, !channel->raw_recovery, nullptr, nullptr);
    return rc == 0 && record.id != MAC_HEADER_ERASED_ID;
}

int lebmap_check_vc_layout(tessela_channel* channel) {
    nrv_lebmap* map = channel->lebmap;
    if (!map || !map->mac_engine) return -KNRV_EINVAL;
    const tessela_geometry* g = &channel->geometry;
    uint8_t* buffer = (uint8_t*)knrv_malloc(g->ecc_chunk_size, KNRV_TAG_LARGE);
    if (!buffer) return -KNRV_ENOMEM;
    const char* name = tessela_channel_name(channel);
    const uint32_t upper_half = g->total_pads / 2;
    const uint32_t beyond = g->total_pads >= 30 ? 0u : MAC_HEADER_MASK_BITS & ~((1u << g->total_pads) - 1u);
    int rc = 0;
    uint32_t passed = 0;
    for (uint32_t eb = 0; eb < map->eb_count && passed < EB_HEADER_VC_PASSES; ++eb) {
        const lebmap_row* row = &map->rows[eb];
        rc = tessela_sync_read(channel, tessela_leb_addr_make((uint16_t)eb, 0), buffer, g->ecc_chunk_size,
                               EB_HEADER_VC_READ_FLAGS);
        uint32_t or_mask = 0, and_mask = 0xFFFFFFFFu;
        eb_mask_header record{};
        if (rc == 0 || rc == -KNRV_EUECC_BMOK || rc == -KNRV_EUNCORRECTABLEECC)
            rc = mac_decode(map->mac_engine, buffer, g->ecc_chunk_size, &record, header_pads(channel, row), 1, false,
                            !channel->raw_recovery, &or_mask, &and_mask);
        if (rc == -KNRV_ENOENT || rc == -KNRV_EUNCORRECTABLEECC) {
            rc = 0;
            continue;
        }
        if (rc < 0) break;
        bool ok;
        if (channel->vc_mode == 1) {
            ok = (and_mask >> upper_half) != 0;
            if (!ok) knrv_print(EB_HEADER_MSG_VC_MERGE, KNRV_LEVEL_VERBOSE, name);
        } else if (channel->vc_mode == 2) {
            ok = (or_mask & beyond) == 0;
            if (!ok) knrv_print(EB_HEADER_MSG_VC_SPLIT, KNRV_LEVEL_VERBOSE, name);
        } else {
            ok = false;
        }
        if (!ok) {
            rc = -KNRV_ENEEDS_FORMAT;
            break;
        }
        ++passed;
    }
    knrv_free(buffer);
    return rc;
}
