// The erase-block chain and the erased list: both threaded through the per-EB links of the log's
// table, guarded by the EB-list lock; the relink at attach and the switch to a new append EB.
#include "store/eb_chain.h"

#include <cstring>

#include "nand/dyneq.h"
#include "nand/eb_addr.h"
#include "nand/lebmap_row.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "store/bdev.h"
#include "store/eb_opener.h"
#include "store/log_entry.h"

namespace {

// Keeps each erase block on one of two lists that share the same prev and next links: the chain of
// written EBs in sequence order, and the erased EBs in order of wear. At attach, relinking
// rebuilds the chain from the sequences in the table and the erased EBs are then linked. In
// operation nrv_log_next_append_eb takes the erased head, closes the old append EB, chains the new
// one behind it and encodes its opener. Unlinking takes an EB out of the chain, and
// nrv_log_put_erased_eb puts an erased one on the other list. Packet and EB totals are kept in
// step with each move.
int func_state(const nrv_log* log, uint16_t eb) { return knrv_atomic_load(&log->leb_table[eb].func_state.value); }

// An EB without an info record counts as 0 and so sorts to the front of the erased list.
uint32_t erase_count(nrv_log* log, uint16_t eb) {
    const eb_info* info = tessela_eb_info(log->channel, eb);
    return info ? knrv_atomic_load(&info->erase_count) : 0;
}

// Sorted by erase count, lowest first; equal counts keep the order in which they joined.
void erased_insert(nrv_log* log, uint16_t eb) {
    nrv_leb_info* t = log->leb_table;
    const uint32_t count = erase_count(log, eb);
    uint16_t at = log->erased_head;
    // Stops at the first EB with a higher count. Inserting a count of 5 into 3, 5, 5, 9 stops at
    // the 9 and lands just before it, behind the other fives.
    while (at != NRV_EB_NONE && erase_count(log, at) <= count)
        at = t[at].next_eb;
    t[eb].next_eb = at;
    if (at == NRV_EB_NONE) {
        t[eb].prev_eb = log->erased_tail;
        if (log->erased_tail != NRV_EB_NONE)
            t[log->erased_tail].next_eb = eb;
        else
            log->erased_head = eb;
        log->erased_tail = eb;
    } else {
        t[eb].prev_eb = t[at].prev_eb;
        if (t[at].prev_eb != NRV_EB_NONE)
            t[t[at].prev_eb].next_eb = eb;
        else
            log->erased_head = eb;
        t[at].prev_eb = eb;
    }
    log->erased_ebs++;
    knrv_atomic_add(&log->erased_packets, nrv_log_eb_packets(log, eb));
}

// An EB taken for append and not used goes back where it was: the head.
void erased_push_front(nrv_log* log, uint16_t eb) {
    nrv_leb_info* t = log->leb_table;
    t[eb].prev_eb = NRV_EB_NONE;
    t[eb].next_eb = log->erased_head;
    if (log->erased_head != NRV_EB_NONE)
        t[log->erased_head].prev_eb = eb;
    else
        log->erased_tail = eb;
    log->erased_head = eb;
    log->erased_ebs++;
    knrv_atomic_add(&log->erased_packets, nrv_log_eb_packets(log, eb));
}

// Under the block device's statistics lock, which a waiting writer holds from its room test to its
// wait: a wake-up between the two cannot be missed.
void wake_free_eb_waiters(nrv_log* log) {
    nrv_bdev* bdev = log->owner;
    if (bdev)
        knrv_spin_lock(&bdev->stats_lock);
    knrv_cv_broadcast(&log->free_eb_waiters);
    if (bdev)
        knrv_spin_unlock(&bdev->stats_lock);
}

}  // namespace

// ---- Relink ----

int nrv_relink_leb_headers(nrv_log* log, bool strict) {
    // The first pass finds the lowest and highest sequences, the second walks from one to the
    // other, each time picking the smallest sequence above the current one. Sequences 64, 192 and
    // 128 in table order become the chain 64, 128, 192. The result depends on sequences alone, so
    // the old links need not be valid.
    nrv_leb_info* t = log->leb_table;
    const uint32_t end = (uint32_t)log->first_eb + log->eb_count;
    uint32_t corrupt = 0;
    uint16_t oldest = NRV_EB_NONE, newest = NRV_EB_NONE;
    bool any = false;
    for (uint32_t eb = log->first_eb; log->eb_count && eb < end; eb++) {
        const int f = func_state(log, (uint16_t)eb);
        if (f == NRV_LEB_FUNC_ERASED || f == NRV_LEB_FUNC_RETIRED || f == NRV_LEB_FUNC_USELESS)
            continue;
        if (f == NRV_LEB_FUNC_CORRUPT) {
            // One corrupt EB is tolerated and left out of the chain; the second fails the relink.
            // The strict flag changes only whether a message is printed.
            if (++corrupt >= 2) {
                if (!strict)
                    knrv_print(NRV_MSG_TOO_MANY_CORRUPT, KNRV_LEVEL_ERROR, tessela_channel_name(log->channel));
                return -KNRV_EINVAL;
            }
            continue;
        }
        any = true;
        // The oldest EB may carry sequence 0, while the newest must be above it.
        if (oldest == NRV_EB_NONE || t[eb].sequence < t[oldest].sequence)
            oldest = (uint16_t)eb;
        if (t[eb].sequence > 0 && (newest == NRV_EB_NONE || t[eb].sequence > t[newest].sequence))
            newest = (uint16_t)eb;
    }
    log->oldest_eb = log->append_eb = NRV_EB_NONE;
    log->linked_ebs = 0;
    log->linked_packets = 0;
    // A log with no written EB is valid: the chain stays empty with both ends at NRV_EB_NONE.
    if (!any)
        return 0;
    // Written EBs all carry sequences above 0; without one the media is not a log of ours.
    if (newest == NRV_EB_NONE)
        return -KNRV_EINVAL;
    uint16_t cur = oldest;
    t[cur].prev_eb = t[cur].next_eb = NRV_EB_NONE;
    // Every linked EB becomes CLOSED, the newest included. nrv_log_set_recovered_append_point
    // later moves the append EB to WRITING.
    nrv_leb_set_func_state(cur, log, NRV_LEB_FUNC_CLOSED);
    log->oldest_eb = cur;
    log->linked_ebs = 1;
    log->linked_packets = nrv_log_eb_packets(log, cur);
    while (cur != newest) {
        uint16_t next = NRV_EB_NONE;
        // Each link costs a scan of the whole table, so the time grows with the square of the EB
        // count.
        for (uint32_t eb = log->first_eb; eb < end; eb++) {
            const int f = func_state(log, (uint16_t)eb);
            if (f == NRV_LEB_FUNC_ERASED || f == NRV_LEB_FUNC_CORRUPT || f == NRV_LEB_FUNC_RETIRED ||
                f == NRV_LEB_FUNC_USELESS)
                continue;
            if (t[eb].sequence > t[cur].sequence && (next == NRV_EB_NONE || t[eb].sequence < t[next].sequence))
                next = (uint16_t)eb;
        }
        if (next == NRV_EB_NONE)
            return -KNRV_EINVAL;
        nrv_leb_set_func_state(next, log, NRV_LEB_FUNC_CLOSED);
        t[next].prev_eb = cur;
        t[next].next_eb = NRV_EB_NONE;
        t[cur].next_eb = next;
        log->linked_ebs++;
        log->linked_packets += nrv_log_eb_packets(log, next);
        cur = next;
    }
    // Stored only after the walk reached the newest EB, so a failed walk leaves no append EB
    // behind.
    log->append_eb = newest;
    return 0;
}

// Steps the log from SETUP through READING_EBS to LINKING_EBS. A failed relink leaves it in
// READING_EBS, so a second call is refused by the first transition.
int nrv_log_relink(nrv_log* log) {
    if (!knrv_state_set(&log->state, NRV_LOG_READING_EBS, 1, NRV_LOG_SETUP))
        return -KNRV_EINVAL;
    const int rc = nrv_relink_leb_headers(log, false);
    if (rc < 0) {
        knrv_print(NRV_MSG_RELINK_FAILED, KNRV_LEVEL_ERROR, tessela_channel_name(log->channel), log->name);
        return rc;
    }
    if (!knrv_state_set(&log->state, NRV_LOG_LINKING_EBS, 1, NRV_LOG_READING_EBS))
        return -KNRV_EINVAL;
    return 0;
}

// ---- Erased list ----

int nrv_link_erased_lebs(nrv_log* log) {
    knrv_spin_lock(&log->eb_list_lock);
    for (uint32_t eb = log->first_eb; log->eb_count && eb < (uint32_t)log->first_eb + log->eb_count; eb++) {
        if (func_state(log, (uint16_t)eb) != NRV_LEB_FUNC_ERASED)
            continue;
        erased_insert(log, (uint16_t)eb);
        nrv_leb_set_proc_state((uint16_t)eb, log, NRV_LEB_PROC_NORMAL);
    }
    knrv_spin_unlock(&log->eb_list_lock);
    wake_free_eb_waiters(log);
    return 0;
}

int nrv_log_link_erased(nrv_log* log) {
    nrv_link_erased_lebs(log);
    knrv_spin_lock(&log->eb_list_lock);
    // The reserve is checked under the EB-list lock, after all erased EBs have been counted.
    nrv_log_check_reserve(log);
    knrv_spin_unlock(&log->eb_list_lock);
    return 0;
}

// The EB must already be in the ERASED state: this sets only the process state, and
// nrv_log_take_erased_eb makes an EB found in another state USELESS. An EB outside the log's range
// is ignored.
void nrv_log_put_erased_eb(nrv_log* log, uint16_t eb) {
    if (!nrv_log_eb_in_range(log, eb))
        return;
    knrv_spin_lock(&log->eb_list_lock);
    erased_insert(log, eb);
    nrv_leb_set_proc_state(eb, log, NRV_LEB_PROC_NORMAL);
    knrv_spin_unlock(&log->eb_list_lock);
    wake_free_eb_waiters(log);
}

// The caller holds the EB-list lock. Taking the head gives the least worn EB by the counts at
// insertion. NRV_EB_NONE means an empty list or a head in the wrong state.
uint16_t nrv_log_take_erased_eb(nrv_log* log) {
    nrv_leb_info* t = log->leb_table;
    const uint16_t eb = log->erased_head;
    if (eb == NRV_EB_NONE)
        return NRV_EB_NONE;
    log->erased_ebs--;
    knrv_atomic_sub(&log->erased_packets, nrv_log_eb_packets(log, eb));
    log->erased_head = t[eb].next_eb;
    if (log->erased_head != NRV_EB_NONE)
        t[log->erased_head].prev_eb = NRV_EB_NONE;
    else
        log->erased_tail = NRV_EB_NONE;
    t[eb].next_eb = t[eb].prev_eb = NRV_EB_NONE;
    const int f = func_state(log, eb);
    // The EB is already off the list and out of the totals, so marking it here keeps it from being
    // handed out again.
    if (f != NRV_LEB_FUNC_ERASED) {
        knrv_print(NRV_MSG_TAKE_BAD_STATE, KNRV_LEVEL_ERROR, tessela_channel_name(log->channel), (int)eb,
                   nrv_leb_func_state_name(f));
        nrv_leb_set_func_state(eb, log, NRV_LEB_FUNC_USELESS);
        nrv_leb_set_proc_state(eb, log, NRV_LEB_PROC_BRICK);
        return NRV_EB_NONE;
    }
    return eb;
}

// ---- Unlink ----

int nrv_log_unlink_eb(nrv_log* log, uint16_t eb) {
    if (eb == 0 || !nrv_log_eb_in_range(log, eb)) {
        knrv_print(NRV_MSG_INVALID_LEB, KNRV_LEVEL_ERROR, tessela_channel_name(log->channel), (unsigned)eb,
                   (unsigned)log->first_eb, (unsigned)(log->first_eb + log->eb_count - 1));
        return -KNRV_EINVAL;
    }
    nrv_leb_info* t = log->leb_table;
    knrv_spin_lock(&log->eb_list_lock);
    if (const nrv_log_agent_ops* agents = nrv_log_agent_table();
        log->desc.cache_format && agents && agents->destager_note_eb_unlinked)
        agents->destager_note_eb_unlinked(log, eb);
    const uint16_t prev = t[eb].prev_eb, next = t[eb].next_eb;
    // At either end of the chain the neighbour is NRV_EB_NONE, and the range test keeps that from
    // being used as an index.
    if (nrv_log_eb_in_range(log, prev))
        t[prev].next_eb = next;
    if (nrv_log_eb_in_range(log, next))
        t[next].prev_eb = prev;
    // Both ends are moved: removing the only EB leaves them both at NRV_EB_NONE. The atomic stores
    // serve readers that do not hold the lock.
    if (log->oldest_eb == eb)
        knrv_atomic_store(&log->oldest_eb, next);
    if (log->append_eb == eb)
        knrv_atomic_store(&log->append_eb, prev);
    log->linked_ebs--;
    log->linked_packets -= nrv_log_eb_packets(log, eb);
    t[eb].prev_eb = t[eb].next_eb = NRV_EB_NONE;
    t[eb].check_requested = 0;
    knrv_spin_unlock(&log->eb_list_lock);
    nrv_leb_reset(log, eb);
    return 0;
}

// ---- The append-EB switch ----

int nrv_log_next_append_eb(tessela_channel* channel, uint16_t* out_eb, void* buffer, uint32_t* length) {
    nrv_log* log = nrv_channel_log(channel);
    if (!log)
        return -KNRV_EINVAL;
    const char* name = tessela_channel_name(channel);
    nrv_leb_info* t = log->leb_table;

    knrv_spin_lock(&log->eb_list_lock);
    const uint16_t eb = nrv_log_take_erased_eb(log);
    if (eb == NRV_EB_NONE) {
        knrv_spin_unlock(&log->eb_list_lock);
        knrv_print(NRV_MSG_NO_ERASED_EB, KNRV_LEVEL_ERROR, name);
        return -KNRV_ENOSPC;
    }
    // The bank sizes are recomputed before the EB's packet count is taken for the chain total
    // below.
    if (eb_info* info = tessela_eb_info(channel, eb)) {
        knrv_atomic_fetch_or(&info->flags, EB_INFO_PLANE_SPLIT);
        for (uint32_t b = 0; b < channel->geometry.banks && lebmap_get_row(channel, eb); b++)
            eb_compute_bank_sizes(channel, b, eb, nullptr);
    }
    const uint16_t old = log->append_eb;
    bool old_closed = false;
    // The range test fails for the first EB of an empty log, which has no predecessor to close.
    if (nrv_log_eb_in_range(log, old)) {
        t[old].valid_count_at_close = knrv_atomic_load(&t[old].valid_count);
        old_closed = nrv_leb_move_func_state(old, log, NRV_LEB_FUNC_CLOSED, 1, NRV_LEB_FUNC_WRITING) == 1;
        // A groomed append EB may already be past WRITING; the switch goes on without it.
        if (!old_closed && knrv_atomic_load(&t[old].proc_state.value) != NRV_LEB_PROC_GROOM) {
            erased_push_front(log, eb);
            knrv_spin_unlock(&log->eb_list_lock);
            knrv_print(NRV_MSG_OLD_APPEND_EB, KNRV_LEVEL_ERROR, name, (int)old,
                       nrv_leb_func_state_name(func_state(log, old)));
            return -KNRV_EIO;
        }
    }
    if (nrv_leb_move_func_state(eb, log, NRV_LEB_FUNC_WRITING, 1, NRV_LEB_FUNC_ERASED) != 1) {
        // Undoes the close, so the old EB can go on as the append EB. The new one returns to the
        // erased list only if it is still ERASED; in another state it stays off.
        if (old_closed)
            nrv_leb_set_func_state(old, log, NRV_LEB_FUNC_WRITING);
        const int f = func_state(log, eb);
        if (f == NRV_LEB_FUNC_ERASED)
            erased_push_front(log, eb);
        knrv_spin_unlock(&log->eb_list_lock);
        knrv_print(NRV_MSG_NEW_APPEND_EB, KNRV_LEVEL_ERROR, name, (int)eb, nrv_leb_func_state_name(f));
        return -KNRV_EIO;
    }
    knrv_atomic_store(&t[eb].overwritten, 0);
    if (nrv_log_eb_in_range(log, old)) {
        t[old].next_eb = eb;
        t[eb].prev_eb = old;
        // Sequences rise by a fixed step along the chain, which is what lets relinking restore the
        // order. With a step of 64, an old EB at 640 gives 704.
        t[eb].sequence = t[old].sequence + NRV_LEB_SEQUENCE_STEP;
    } else {
        knrv_atomic_store(&log->oldest_eb, eb);
        // The first EB starts at one step and not at 0, because nrv_relink_leb_headers accepts
        // only a sequence above 0 as the newest.
        t[eb].sequence = NRV_LEB_SEQUENCE_STEP;
    }
    t[eb].next_eb = NRV_EB_NONE;
    knrv_atomic_store(&log->append_eb, eb);  // the groomer reads it without the chain lock
    log->linked_ebs++;
    // Remembered because the total may need correcting once the opener is encoded: if 1000 packets
    // were added here and the EB then holds 990, the total drops by 10.
    const uint32_t linked_as = nrv_log_eb_packets(log, eb);
    log->linked_packets += linked_as;
    const uint64_t sequence = t[eb].sequence;
    // The mark starts at offset 0 of the new EB, expressed as a log position built from its
    // sequence.
    if (log->desc.persistent_trim)
        t[eb].vbm_persist_marks = nrv_log_pos_make(sequence, 0);
    nrv_log_check_reserve(log);
    const uint16_t under_erase = log->eb_under_erase;
    knrv_spin_unlock(&log->eb_list_lock);

    uint8_t* header = static_cast<uint8_t*>(buffer);
    nrv_eb_opener r;
    nrv_eb_opener_build(channel, header, eb, &log->geometry, &r);
    // The builder fills the opener first and the log's own values are set over it, so this order
    // must stay.
    r.sequence = sequence;
    r.format_flags = (uint8_t)((log->desc.cache_format ? NRV_OPENER_FORMAT_CACHE : 0) |
                               (log->desc.sparse_format ? NRV_OPENER_FORMAT_SPARSE : 0));
    r.log_id = NRV_LOG_ID_DATA;
    r.capacity = log->desc.capacity;
    r.extra_sectors = log->desc.format_extra_sectors;
    memcpy(r.volume_id, log->desc.volume_id, sizeof(r.volume_id));
    r.format_word = log->desc.format_word;
    r.fast_rescan = (uint8_t)log->desc.fast_rescan;
    r.features = (uint16_t)((log->desc.persistent_trim ? NRV_OPENER_FEATURE_PTRIM : 0) |
                            (log->desc.atomic_writes ? NRV_OPENER_FEATURE_ATOMIC : 0));
    r.eb_under_erase = under_erase;
    // The info record takes the same write time as the opener, so memory and media agree.
    if (eb_info* info = tessela_eb_info(channel, eb))
        info->write_time = r.write_time;
    if (channel->eq_enabled)
        dyneq_reset_eb(channel, eb, false);
    // The opener record lies one chunk into the header buffer, not at its start.
    uint8_t* record = header + channel->geometry.chunk_size;
    if (const nrv_log_agent_ops* agents = nrv_log_agent_table(); agents && agents->store_history)
        agents->store_history(channel, record);
    nrv_eb_opener_encode(&r, record);
    // The opener's reduced mark can change the EB's size; the chain's sum must be what unlink subtracts.
    const uint32_t packets = nrv_log_eb_packets(log, eb);
    if (packets != linked_as) {
        knrv_spin_lock(&log->eb_list_lock);
        log->linked_packets = log->linked_packets - linked_as + packets;
        knrv_spin_unlock(&log->eb_list_lock);
    }
    // Trim bitmaps that fell due are written once this opener is on its way: the data path calls slot 8
    // when the opener's buffer is released, outside the append path that runs this switch.
    *out_eb = eb;
    *length = log->geometry.header_area;
    return 0;
}

// Makes the channel and the EB states agree on where appends resume after recovery. The channel is
// moved first, and if it refuses no EB state is touched.
void nrv_log_set_recovered_append_point(nrv_log* log, nv_addr address) {
    tessela_leb_addr previous = tessela_leb_addr_make(TESSELA_LEB_NONE, 0);
    const int rc = tessela_sync_set_append_point(
        log->channel, tessela_leb_addr_make(nv_addr_eb(address), nv_addr_offset(address)), &previous);
    // A channel that refused the append point would take the next append elsewhere than the log thinks.
    if (rc < 0) {
        nrv_log_set_failed(log, NRV_FAIL_ASSERT, "log", __LINE__);
        return;
    }
    const uint16_t old = tessela_leb_addr_leb(previous), eb = nv_addr_eb(address);
    bool refused = false;
    // When recovery resumes in the EB the channel already had, closing it would be wrong, so only
    // a different old EB is closed.
    if (nrv_log_eb_in_range(log, old) && old != eb)
        refused |= nrv_leb_move_func_state(old, log, NRV_LEB_FUNC_CLOSED, 1, NRV_LEB_FUNC_WRITING) != 1;
    if (nrv_log_eb_in_range(log, eb))
        refused |= nrv_leb_move_func_state(eb, log, NRV_LEB_FUNC_WRITING, 2, NRV_LEB_FUNC_CLOSED, NRV_LEB_FUNC_WRITING) != 1;
    // Both moves are tried before this test, so the log is failed once even if both were refused.
    if (refused)
        nrv_log_set_failed(log, NRV_FAIL_ASSERT, "log", __LINE__);
}
