// Reclaim of an erase block the groomer has emptied.
#include "store/reclaim.h"

#include "common/channel.h"
#include "media/media_services.h"
#include "nand/eb_addr.h"
#include "nand/lebmap_row.h"
#include "nand/request.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_time.h"
#include "store/eb_chain.h"
#include "store/log_entry.h"

namespace {

#define RECLAIM_SOURCE "reclaim"
#define EN1_FLAGS (TESSELA_APPEND_FRONT | TESSELA_APPEND_FLUSH_UNLESS_POWERCUT | TESSELA_APPEND_GROOMER)
#define EN2_FLAGS (TESSELA_APPEND_FRONT | TESSELA_APPEND_GROOMER)

bool mask_empty(const uint8_t* mask) {
    for (uint32_t i = 0; i < TESSELA_FAILURE_MASK_BYTES; i++)
        if (mask[i])
            return false;
    return true;
}

int default_record(tessela_channel* channel, uint16_t eb, const uint8_t* mask) {
    (void)channel;
    (void)eb;
    return mask_empty(mask) ? 1 : 0;
}

void fail_log(nrv_log* log, int line) { nrv_log_set_failed(log, NRV_FAIL_ASSERT, RECLAIM_SOURCE, line); }

// Every pad of every plane of a bank whose reads failed.
void mark_failed_banks(nrv_log* log, uint16_t eb) {
    tessela_channel* channel = log->channel;
    eb_info* info = tessela_eb_info(channel, eb);
    if (!info)
        return;
    const tessela_geometry* g = &channel->geometry;
    for (uint32_t bank = 0; bank < g->banks && bank < TESSELA_MAX_BANKS; bank++) {
        if (!info->read_failures[bank])
            continue;
        for (uint32_t plane = 0; plane < g->planes; plane++)
            for (uint32_t pad = 0; pad < g->total_pads; pad++)
                nrv_leb_mark_bad_pad(channel, eb, (bank * g->planes + plane) * g->total_pads + pad,
                                     NRV_RECLAIM_BANK_READ_FAILURE);
    }
}

}  // namespace

int (*nrv_reclaim_record_chip_failure)(tessela_channel* channel, uint16_t eb, const uint8_t* mask) = default_record;

int nrv_reclaim_unlink(nrv_log* log, uint16_t eb) {
    // Persistent trim's persist list comes with persistent trim; an EB is never on it before.
    nrv_leb_info* t = &log->leb_table[eb];
    while (knrv_atomic_load(&t->outstanding) != 0)
        knrv_delay_us(1000);
    // Parked reads go again first: they will find their data where the groomer moved it.
    knrv_spin_lock(&t->parked_lock);
    t->check_requested = 0;
    knrv_spin_unlock(&t->parked_lock);
    nrv_log_eb_release_reads(t, 0);
    const int rc = nrv_log_unlink_eb(log, eb);
    if (rc == 0)
        return 0;
    knrv_print(NRV_MSG_UNLINK_FAILED, KNRV_LEVEL_ERROR, tessela_channel_name(log->channel));
    nrv_leb_set_func_state(eb, log, NRV_LEB_FUNC_UNKNOWN);
    return rc;
}

void nrv_reclaim_eb(nrv_log* log, uint16_t eb) {
    tessela_channel* channel = log->channel;
    const char* name = tessela_channel_name(channel);
    if (!nrv_log_eb_in_range(log, eb))
        return;
    if (nrv_reclaim_unlink(log, eb) < 0) {
        nrv_leb_set_proc_state(eb, log, NRV_LEB_PROC_BRICK);
        nrv_leb_set_func_state(eb, log, NRV_LEB_FUNC_RETIRED);
        return;
    }
    mark_failed_banks(log, eb);
    knrv_atomic_store(&log->eb_under_erase, eb);   // a release store: openers written from now record it
    if (nrv_erase_note_write(&log->io_target, eb, true, EN1_FLAGS) < 0) {
        knrv_print(NRV_MSG_EN1_FAILED, KNRV_LEVEL_VERBOSE, name, (unsigned)eb);
        fail_log(log, __LINE__);
        return;
    }
    // The persisted VBM of the EB goes with persistent trim; there is none to forget before it.
    uint8_t mask[TESSELA_FAILURE_MASK_BYTES] = {};
    const int erased = tessela_sync_erase(channel, eb, mask, 0);
    if (erased == -KNRV_ENOMEM) {
        knrv_print(NRV_MSG_NO_ERASE_REQUEST, KNRV_LEVEL_VERBOSE, name, (int)eb);
        fail_log(log, __LINE__);
        return;
    }
    knrv_atomic_store(&log->eb_under_erase, (uint16_t)NRV_EB_NONE);
    if (nrv_erase_note_write(&log->io_target, eb, false, EN2_FLAGS) < 0) {
        knrv_print(NRV_MSG_EN2_FAILED, KNRV_LEVEL_VERBOSE, name, (unsigned)eb);
        fail_log(log, __LINE__);
        return;
    }
    int usable = nrv_reclaim_record_chip_failure(channel, eb, mask);
    if (usable < 0)
        return;
    // An erase that failed without telling which pads did cannot be trusted to have erased anything:
    // the EB never joins the erased list, where the next append would program over old data.
    if (erased < 0 && mask_empty(mask)) {
        knrv_print(NRV_MSG_ERASE_FAILED, KNRV_LEVEL_ERROR, name, (int)eb, erased);
        usable = 0;
    }
    if (nrv_log_write_leb_record(&log->io_target, eb, false, EN2_FLAGS) < 0) {
        knrv_print(NRV_MSG_LR3_FAILED, KNRV_LEVEL_VERBOSE, name, (unsigned)eb);
        fail_log(log, __LINE__);
        return;
    }
    if (usable > 0) {
        if (nrv_leb_move_func_state(eb, log, NRV_LEB_FUNC_ERASED, 2, NRV_LEB_FUNC_CLOSED, NRV_LEB_FUNC_CORRUPT) != 1) {
            knrv_print(NRV_MSG_BAD_ERASED_TRANSITION, KNRV_LEVEL_VERBOSE, name,
                       nrv_leb_func_state_name(knrv_atomic_load(&log->leb_table[eb].func_state.value)));
            fail_log(log, __LINE__);
            return;
        }
        knrv_spin_lock(&log->eb_list_lock);
        log->reclaimed_ebs++;
        log->reclaimed_bytes += tessela_leb_size(channel, eb);
        knrv_spin_unlock(&log->eb_list_lock);
        eb_reset_row(channel, eb);
        nrv_log_put_erased_eb(log, eb);
    } else {
        nrv_leb_set_func_state(eb, log, NRV_LEB_FUNC_RETIRED);
    }
    if (eb_info* info = tessela_eb_info(channel, eb))
        info->indexed_packets = 0;
    knrv_spin_lock(&log->eb_list_lock);
    nrv_log_check_reserve(log);
    knrv_spin_unlock(&log->eb_list_lock);
}
