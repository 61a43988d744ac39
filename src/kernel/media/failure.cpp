// Attribution of media failures reported by the data path: pad markings, the failed pads of a command
// failure record merged into its request or into an outstanding flush record, parity-pad failures,
// and EBs flagged for grooming. The LEB map's copy EBs are the map's own concern.
#include <cstring>

#include "media/media_services.h"
#include "nand/eb_addr.h"
#include "nand/flush_record.h"
#include "nand/intr_config.h"
#include "nand/lebmap_row.h"
#include "nand/request.h"
#include "nand/request_issue.h"
#include "nand/request_submit.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"

// Turns pad-failure masks into recorded state. A mask holds one bit per pad position, numbered
// (bank * planes + plane) * total_pads + pad. chip_failure_report folds a mask into the request
// that suffered it, while failure_ring_merge looks for the flush record of the same bank and tag
// and folds it in there under flush_lock. On a controller-mode channel, parity-pad failures are
// also marked one by one, and the EB is flagged so that the channel worker gets it groomed.
#define NRV_MSG_COPY_ALERT_INVALID "%s: MEL code alerted with invalid LEB %d  (%d %d)\n"
#define NRV_PARITY_LAYOUT_DATA_PADS 24u
#define NRV_PARITY_LAYOUT_PAD 24u

namespace {

// Geometry is treated as having one or two planes: 0 counts as 1 and 4 counts as 2, so the result
// can be used as a divisor.
uint32_t planes_of(const tessela_channel* channel) { return channel->geometry.planes >= 2 ? 2u : 1u; }

bool bit_set(const uint8_t* mask, uint32_t bit) { return (mask[bit / 8] >> (bit % 8)) & 1u; }
void bit_clear(uint8_t* mask, uint32_t bit) { mask[bit / 8] &= (uint8_t)~(1u << (bit % 8)); }

// Drops pads the hardware has disabled (the register names pad positions within a bank and plane) and
// pads outside the EB's plane masks: nothing was ever laid out on them. True when any remain.
bool filter_mask(tessela_channel* channel, uint32_t leb, uint8_t* mask) {
    const uint32_t total = channel->geometry.total_pads, planes = planes_of(channel);
    // total is a divisor below. False reads as "no pad left", on which chip_failure_report drops
    // the failure of an erase or program.
    if (total == 0) return false;
    uint32_t disabled[TESSELA_PAD_MASK_WORDS];
    tessela_get_pad_mask(channel, disabled);
    const lebmap_row* row = lebmap_get_row(channel, leb);
    bool any = false;
    for (uint32_t bit = 0; bit < TESSELA_PAD_POSITIONS; ++bit) {
        if (!bit_set(mask, bit)) continue;
        // With 25 pads and 2 planes, bit 60 is pad 10 (60 % 25) of plane 0 (60 / 25 = 2, 2 % 2) in
        // bank 1 (60 / 50).
        const uint32_t pad = bit % total, plane = (bit / total) % planes, bank = bit / (total * planes);
        const bool off = (disabled[pad / 32] >> (pad % 32)) & 1u;
        const bool laid_out = row && bank < TESSELA_MAX_BANKS && ((row->plane_mask[bank][plane] >> pad) & 1u);
        if (off || !laid_out) {
            bit_clear(mask, bit);
            continue;
        }
        any = true;
    }
    return any;
}

// An empty mask also gives true, since no set bit names a working pad; failure_ring_merge then has
// nothing to record.
bool every_pad_disabled(tessela_channel* channel, const uint8_t* mask) {
    const uint32_t total = channel->geometry.total_pads;
    if (total == 0) return true;
    uint32_t disabled[TESSELA_PAD_MASK_WORDS];
    tessela_get_pad_mask(channel, disabled);
    for (uint32_t bit = 0; bit < TESSELA_PAD_POSITIONS; ++bit) {
        const uint32_t pad = bit % total;
        if (bit_set(mask, bit) && !((disabled[pad / 32] >> (pad % 32)) & 1u)) return false;
    }
    return true;
}

void mark_parity_failures(tessela_channel* channel, uint32_t leb, const uint8_t* mask) {
    uint8_t parity[NRV_PAD_FAILURE_MASK_BYTES];
    // Layouts other than 24 data pads and one parity pad stop here, before the EB is flagged, and
    // so does a mask without a failed parity pad.
    if (!failure_mask_parity_pads(mask, parity, &channel->geometry)) return;
    for (uint32_t bit = 0; bit < TESSELA_PAD_POSITIONS; ++bit) {
        if (bit_set(parity, bit)) nrv_leb_mark_bad_pad(channel, leb, bit, NRV_PAD_PROGRAM_FAILURE);
    }
    eb_flag_for_groom(channel, leb);
}

}  // namespace

void nrv_leb_mark_bad_pad(tessela_channel* channel, uint32_t leb, uint32_t position, uint8_t code) {
    tessela_mark_pad_status(channel, leb, position, code);
}

void chip_failure_report(tessela_channel* channel, const uint8_t* mask, tessela_request* request) {
    uint8_t failed[NRV_PAD_FAILURE_MASK_BYTES];
    // Filtering clears bits, so it works on a copy and the caller's mask stays as reported.
    memcpy(failed, mask, sizeof(failed));
    const int32_t type = request->type;
    // Only erases and programs are narrowed to the pads the EB is laid out on, and are dropped
    // when none remains. Other request types keep the mask as it came.
    if ((type == TESSELA_REQ_ERASE || type == TESSELA_REQ_APPEND || type == TESSELA_REQ_PAGE_PROGRAM) &&
        !filter_mask(channel, request->leb, failed))
        return;
    // The first failure replaces whatever the mask held and sets the error; the flag goes up once
    // both are filled. Later failures of the same request only add bits.
    if (!(knrv_atomic_load(&request->flags) & TESSELA_REQ_FAILED)) {
        memcpy(request->failure_mask, failed, sizeof(failed));
        request->error = -KNRV_EIO;
        knrv_atomic_fetch_or(&request->flags, TESSELA_REQ_FAILED);
    } else {
        for (uint32_t i = 0; i < sizeof(failed); ++i) request->failure_mask[i] |= failed[i];
    }
    if (channel->controller_mode) mark_parity_failures(channel, request->leb, failed);
}

// True means the mask needs no further home: a record matched, even if none of the failed pads was
// laid out for its EB, or the mask named no working pad. False means there is no ring or no match.
bool failure_ring_merge(tessela_channel* channel, uint32_t bank, uint32_t tag, const uint8_t* mask) {
    if (every_pad_disabled(channel, mask)) return true;
    if (!channel->flush_records) return false;
    bool merged = false;
    knrv_spin_lock(&channel->flush_lock);
    // Outstanding records run from flush_completed up to, but not including, flush_requested;
    // equal indices mean an empty ring.
    for (uint32_t i = channel->flush_completed; i != channel->flush_requested; i = tessela_flush_next(i)) {
        tessela_flush_record* record = &channel->flush_records[i];
        // Tags are compared in their low 24 bits, so 0x01000005 matches 0x00000005. The first
        // match from the oldest record on ends the walk.
        if (record->bank != bank || (record->tag & 0xFFFFFFu) != (tag & 0xFFFFFFu)) continue;
        merged = true;
        const lebmap_row* row = lebmap_get_row(channel, record->program.leb);
        const uint32_t total = channel->geometry.total_pads, planes = planes_of(channel);
        uint8_t laid_out[NRV_PAD_FAILURE_MASK_BYTES];
        memcpy(laid_out, mask, sizeof(laid_out));
        bool any = false;
        // Testing total in the loop condition keeps the divisions below from running with a zero
        // pad count.
        for (uint32_t bit = 0; bit < TESSELA_PAD_POSITIONS && total; ++bit) {
            if (!bit_set(laid_out, bit)) continue;
            const uint32_t b = bit / (total * planes), plane = (bit / total) % planes;
            if (!row || b >= TESSELA_MAX_BANKS || !((row->plane_mask[b][plane] >> (bit % total)) & 1u)) {
                bit_clear(laid_out, bit);
                continue;
            }
            any = true;
        }
        if (any) {
            // The record's mask counts only once failed is set, so the first failure clears old
            // bits before the new ones are added.
            if (!record->failed) memset(record->failure_mask, 0, sizeof(record->failure_mask));
            for (uint32_t j = 0; j < sizeof(laid_out); ++j) record->failure_mask[j] |= laid_out[j];
            record->failed = 1;
        }
        break;
    }
    knrv_spin_unlock(&channel->flush_lock);
    return merged;
}

// Copies just the parity-pad bits of mask to out and tells whether there were any. For another pad
// layout it returns before writing, so out may be read only after true.
bool failure_mask_parity_pads(const uint8_t* mask, uint8_t* out, const tessela_geometry* geometry) {
    if (geometry->data_pads != NRV_PARITY_LAYOUT_DATA_PADS || geometry->parity_pads != 1) return false;
    memset(out, 0, NRV_PAD_FAILURE_MASK_BYTES);
    const uint32_t total = geometry->total_pads, planes = geometry->planes >= 2 ? 2u : 1u;
    bool any = false;
    for (uint32_t bank = 0; bank < TESSELA_MAX_BANKS; ++bank) {
        for (uint32_t plane = 0; plane < planes; ++plane) {
            // With 25 pads per plane and 2 planes, the parity pad of bank 1, plane 0 is bit (1 * 2
            // + 0) * 25 + 24 = 74.
            const uint32_t bit = (bank * planes + plane) * total + NRV_PARITY_LAYOUT_PAD;
            if (bit >= TESSELA_PAD_POSITIONS || !bit_set(mask, bit)) continue;
            out[bit / 8] |= (uint8_t)(1u << (bit % 8));
            any = true;
        }
    }
    return any;
}

void eb_flag_for_groom(tessela_channel* channel, uint32_t leb) {
    eb_info* info = tessela_eb_info(channel, leb);
    // The EB's flag is set before the channel is kicked, so the sweep in gc_process_deferred that
    // follows the kick finds it.
    if (info) knrv_atomic_fetch_or(&info->flags, EB_INFO_URGENT_GROOM);
    knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_GC_KICK);
    tessela_wake_worker(channel);
}

// The copy's event-log entry belongs to the failure recorders; the copy is marked for rewriting so that
// the next sync lays it out again. Completions mark it while a sync of the map may be writing it.
int lebmap_copy_alert(tessela_channel* channel, uint32_t leb, bool failed) {
    nrv_lebmap* map = channel->lebmap;
    // Without a map, or when neither copy lies in this LEB, the index stays -1 and the alert is
    // refused.
    const int copy = map && map->copy[0].eb == leb ? 0 : (map && map->copy[1].eb == leb ? 1 : -1);
    if (copy < 0) {
        knrv_print(NRV_MSG_COPY_ALERT_INVALID, KNRV_LEVEL_ERROR, tessela_channel_name(channel), (int)leb,
                   map ? (int)map->copy[0].eb : -1, map ? (int)map->copy[1].eb : -1);
        return -KNRV_EINVAL;
    }
    if (!failed) return 0;
    knrv_atomic_store(&map->needs_rewrite[copy], 1);
    return 0;
}
