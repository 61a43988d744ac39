// The groomer engine of a data log: its object and thread, taking an EB from the queues, publishing it
// as the log's groom EB, verifying with a barrier that the copy emptied it, the retries, the hand-back,
// reclaim, and the engine's start and stop.
#include <cstring>

#include "common/channel.h"
#include "media/groomer_internal.h"
#include "nand/chan_cmd.h"
#include "nand/request.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_thread.h"
#include "nrv-port/knrv_time.h"
#include "store/bdev.h"
#include "store/log_entry.h"
#include "store/mdmap.h"
#include "store/reclaim.h"

namespace {

// Runs the thread that moves valid data out of one EB at a time until the EB can be reclaimed.
// Each round takes an EB from the queues, publishes it as gc_current_eb, starts a copy, pumps it
// until copy_state is GROOM_COPY_DONE, and then verifies, which ends in a retry, a give-up, a
// hand-back or a reclaim. The engine's lock covers the EB in hand, the copy state and the request
// lists, and invalidations take it through the begin and end pair. Creation installs the object
// before starting the thread; stopping waits for the exit flag before freeing.
#define MSG_DISCARDING "%s: The groomer is discarding many requests because it is %s (count %d)\n"
#define MSG_ADVANCE_FAILED "%s: failed to advance append point\n"
#define MSG_LEB_RECORDS "%s: Failed to rewrite LEB records @ %u, code %d\n"
#define MSG_BARRIER "%s: groomer failed to insert barrier\n"
#define MSG_GAVE_UP "%s: Groomer was unable to groom EB %d after %d retries (error %d): %d sectors were ungroomed\n"
#define MSG_SHUTDOWN_TIMEOUT \
    "%s: Groomer timed out waiting for IO to complete on shutdown, assuming hung hardware\n"
#define MSG_INDETERMINATE "%s: Groomer in indeterminate state\n"
#define MSG_TEARDOWN "Groomer for %s log is tearing down\n"
// 20 seconds in microseconds, used both as the longest sleep without work and as the limit for
// requests in flight at shutdown.
#define GROOM_SLEEP_US (20ull * 1000 * 1000)
#define GROOM_DISCARD_REPORT 4000u
#define GROOM_LEB_RECORD_REASON 18u

const char* name_of(const nrv_groomer* g) { return g->log->owner ? nrv_bdev_name(g->log->owner) : g->log->name; }

int log_state(const nrv_log* log) { return knrv_atomic_load(&log->state.value); }

// The thread asks this again after its sleep, so that a stop or a log failure during the wait does
// not start another EB.
bool leaving(const nrv_groomer* g) {
    const int state = log_state(g->log);
    return state == NRV_LOG_AGENTS_QUIESCING || state == NRV_LOG_UNRECOVERABLE_ERROR ||
           (knrv_atomic_load(&g->flags) & GROOM_FLAG_STOP);
}

nrv_mdtree* map_of(nrv_log* log) { return log->owner ? log->owner->mdtree : nullptr; }

// The groom EB is changed only under the map's write lock, which the store's invalidation holds.
void publish(nrv_groomer* g, uint16_t eb) {
    // A log without an owner has no map, and the EB is then stored without a lock.
    nrv_mdtree* map = map_of(g->log);
    KIRQL irql = 0;
    if (map) knrv_rwlock_ops.write_lock(&map->lock, &irql);
    knrv_atomic_store(&g->log->gc_current_eb, eb);
    if (map) knrv_rwlock_ops.write_unlock(&map->lock, irql);
}

int32_t valid_count(const nrv_groomer* g, uint16_t eb) { return knrv_atomic_load(&g->log->leb_table[eb].valid_count); }

// Back without grooming: NORMAL again, reads parked on it released.
void hand_back(nrv_groomer* g, uint16_t eb) {
    gc_leb_proc_set(eb, g->log, NRV_LEB_PROC_NORMAL, 1, NRV_LEB_PROC_GROOM);
    g->gc->groom_reason[eb] = NRV_GROOM_REASON_NONE;
    nrv_log_eb_release_reads(&g->log->leb_table[eb], 0);
}

// Returns NRV_EB_NONE when nothing is queued, when grooming is disabled or paused, or when the
// append point cannot leave the EB. In the last two cases the EB was already handed back, so the
// caller has nothing to undo.
uint16_t next_eb(nrv_groomer* g) {
    nrv_gc* gc = g->gc;
    nrv_log* log = g->log;
    bool urgent = false;
    nrv_leb_info* entry = gc_next_groom_eb(gc, &urgent);
    if (!entry) return NRV_EB_NONE;
    const uint16_t eb = gc_entry_eb(log, entry);
    if (!knrv_atomic_load_relaxed(&gc->enabled) || knrv_atomic_load_relaxed(&gc->paused)) {
        // Prints on discards 4000, 8000 and so on, so a long pause does not flood the log.
        if (++g->discards % GROOM_DISCARD_REPORT == 0)
            knrv_print(MSG_DISCARDING, KNRV_LEVEL_VERBOSE, name_of(g), knrv_atomic_load_relaxed(&gc->enabled) ? "paused" : "disabled",
                       (int)g->discards);
        hand_back(g, eb);
        return NRV_EB_NONE;
    }
    // Cache format claims the EB from the destager first; without a destager there is nobody to claim
    // it from, and no clean data may be ditched.
    g->ditch_allowed = 0;
    // With nothing left in the queues, the selector can look for the next EB while this one is
    // being copied.
    if (!gc_has_groom_work(gc)) groom_selector_wake(gc);
    // Appends may still go to this EB. The append point has to move on first, or rewritten records
    // and copies could land in the very EB that is to be emptied.
    if (eb == knrv_atomic_load(&log->append_eb)) {
        const tessela_packet_format format{log->geometry.header_area, log->geometry.index_area,
                                           log->geometry.sector_size, log->geometry.packet_bytes};
        uint16_t out = NRV_EB_NONE;
        if (tessela_sync_advance_append_point(log->channel, &format, eb, &out) < 0) {
            knrv_print(MSG_ADVANCE_FAILED, KNRV_LEVEL_ERROR, name_of(g));
            nrv_log_set_failed(log, NRV_FAIL_FAILED_DIE, NRV_GROOM_SOURCE, __LINE__);
            hand_back(g, eb);
            return NRV_EB_NONE;
        }
        tessela_sync_barrier(log->channel, 0);
    }
    // Kept for the main loop: only a copy that is not urgent gives way to a waiting urgent EB.
    g->urgent = urgent ? 1 : 0;
    return eb;
}

// The LEB records of other EBs that live in the EB move out first, so that the EB can empty.
int rewrite_leb_records(nrv_groomer* g) {
    nrv_log* log = g->log;
    const uint64_t first = nrv_gpkt_make(log, g->eb, 0);
    // The last packet is included: 1000 packets give first to first + 999, and a packet count of 0
    // leaves just the first one.
    const uint64_t last = first + (g->eb_packets ? g->eb_packets - 1 : 0);
    for (uint32_t e = log->first_eb; e < (uint32_t)log->first_eb + log->eb_count; e++) {
        const gpkt at = log->leb_table[e].last_leb_record;
        if (at == NRV_GPKT_NONE || at < first || at > last) continue;
        const int rc = nrv_log_write_leb_record(&log->io_target, (uint16_t)e, false, TESSELA_APPEND_GROOMER);
        if (rc < 0) return rc;
    }
    (void)GROOM_LEB_RECORD_REASON;
    return 0;
}

// Serves the first attempt and the retries alike. The records are rewritten without the engine's
// lock. A failed rewrite is not returned but aborts the copy, so the main loop steps the copy to
// its end and groomer_verify decides what becomes of the EB.
void start_copy(nrv_groomer* g) {
    knrv_spin_lock(&g->lock);
    groomer_reset_copy(g, g->eb);
    knrv_spin_unlock(&g->lock);
    const int rc = rewrite_leb_records(g);
    if (rc < 0) {
        knrv_print(MSG_LEB_RECORDS, KNRV_LEVEL_ERROR, name_of(g), (unsigned)g->eb, rc);
        knrv_spin_lock(&g->lock);
        groomer_abort(g);
        knrv_spin_unlock(&g->lock);
    }
}

// Called with copied set once groomer_verify is done with the EB, or without it for an EB that had
// no valid data when picked. Reclaim needs all three: the EB still in GROOM, a valid count of 0
// and a log that has not failed. An EB that was given up or sent back with data left fails the
// count test and is left alone here.
void finish(nrv_groomer* g, uint16_t eb, bool copied) {
    nrv_log* log = g->log;
    knrv_spin_lock(&g->lock);
    g->eb = NRV_EB_NONE;
    knrv_spin_unlock(&g->lock);
    // The copies are ordered before the reclaim's erase note, whose flush makes them durable before the
    // source is erased; the barrier only waits for them.
    if (copied) tessela_sync_barrier(log->channel, 0);
    const int proc = knrv_atomic_load(&log->leb_table[eb].proc_state.value);
    if (proc == NRV_LEB_PROC_GROOM && valid_count(g, eb) == 0 && log_state(log) != NRV_LOG_UNRECOVERABLE_ERROR) {
        // The count from pick time is passed on because the current one is 0 by now.
        gc_note_effectiveness(g->gc, g->valid_at_pick, eb);
        g->gc->groom_reason[eb] = NRV_GROOM_REASON_NONE;
        nrv_reclaim_eb(log, eb);
        // An EB reclaim could not erase stays out of the log; it waits in no state of the groomer.
        gc_leb_proc_set(eb, log, NRV_LEB_PROC_NORMAL, 1, NRV_LEB_PROC_GROOM);
    }
}

}  // namespace

// copy_state 4: true when the EB is done with (emptied, given up or given back), false for a retry.
bool groomer_verify(nrv_groomer* g) {
    nrv_log* log = g->log;
    const uint16_t eb = g->eb;
    // Data that still counts as valid may only be waiting for its copies, so the barrier comes
    // first and the count is read again below. An EB that is already empty skips the barrier.
    if (valid_count(g, eb) != 0 && log_state(log) != NRV_LOG_UNRECOVERABLE_ERROR) {
        if (tessela_sync_barrier(log->channel, 0) < 0) {
            knrv_print(MSG_BARRIER, KNRV_LEVEL_ERROR, name_of(g));
            nrv_log_set_failed(log, NRV_FAIL_FAILED_DIE, NRV_GROOM_SOURCE, __LINE__);
        }
    }
    // One locked section gives both flags from the same moment.
    knrv_spin_lock(&g->lock);
    const bool stopped = groomer_log_failed(g) || g->aborting;
    const bool preempted = g->preempted != 0;
    knrv_spin_unlock(&g->lock);
    const int32_t left = valid_count(g, eb);
    if (left != 0 && !stopped) {
        if (g->attempt < 4) {
            // The attempt number runs 1, 3, 4: the first copy is followed by at most two more, and
            // data left after attempt 4 ends in the give-up branch.
            g->attempt = g->attempt == 1 ? 3 : 4;
            start_copy(g);
            return false;
        }
        knrv_print(MSG_GAVE_UP, KNRV_LEVEL_ERROR, name_of(g), (int)eb, (int)g->attempt, -KNRV_EIO, (int)left);
        gc_groom_failed(log, eb);
    } else if (left != 0 && preempted) {
        // The EB was only pushed aside by an urgent one, so it returns to the queue with its groom
        // reason untouched.
        gc_requeue_groom_eb(g->gc, &log->leb_table[eb]);
    } else if (left != 0) {
        // Any other abort: the EB goes back to the free-space economy instead of staying in GROOM until
        // the next attach; the selector or this queue takes it again.
        const uint32_t reason = g->gc->groom_reason[eb];
        hand_back(g, eb);
        if (knrv_atomic_load_relaxed(&g->gc->enabled) && !groomer_log_failed(g))
            gc_queue_normal_groom(log, eb, reason ? reason : (uint32_t)NRV_GROOM_REASON_VICTIM);
    }
    // Reached on every outcome but a retry, which returned above and keeps the EB published
    // because its copy goes on.
    publish(g, NRV_EB_NONE);
    return true;
}

namespace {

// The write requests go first, while the object still exists. The raw slot_alloc is freed, not
// slot_buffer, which is only an aligned address inside it. No thread and no request may use the
// engine any more.
void engine_free(nrv_groomer* g) {
    knrv_spin_lock(&g->lock);
    groomer_release_writes(g);
    knrv_spin_unlock(&g->lock);
    knrv_free(g->slot_records);
    knrv_free(g->slot_alloc);
    knrv_free(g);
}

// Runs on each way out of the thread, even when grooming never began, because groomer_stop waits
// for the exit flag raised at the end.
void shut_down(nrv_groomer* g) {
    nrv_log* log = g->log;
    nrv_state_assign(&g->state, NRV_GRM_SHUTTING_DOWN);
    knrv_spin_lock(&g->lock);
    // Fixed once, so wakeups do not prolong the wait: a wakeup after 5 seconds leaves 15 for the
    // next turn.
    const uint64_t end = knrv_uptime_us() + GROOM_SLEEP_US;
    bool timed_out = false;
    while (!knrv_list_empty(&g->reads) || !knrv_list_empty(&g->writes)) {
        const uint64_t now = knrv_uptime_us();
        if (now >= end) {
            timed_out = true;
            break;
        }
        // groomer_wake broadcasts only while this is 0, so it is cleared just around the wait.
        g->awake = 0;
        const int rc = knrv_cv_wait(&g->wake, &g->lock, (LONGLONG)(end - now), TRUE);
        g->awake = 1;
        if (rc == KNRV_WAIT_INTERRUPTED) break;
        // A timeout counts only if requests are still in flight; if the last one finished just
        // then, the loop ends normally.
        if (rc == KNRV_WAIT_TIMED_OUT && (!knrv_list_empty(&g->reads) || !knrv_list_empty(&g->writes))) {
            timed_out = true;
            break;
        }
    }
    knrv_spin_unlock(&g->lock);
    if (timed_out) knrv_print(MSG_SHUTDOWN_TIMEOUT, KNRV_LEVEL_ERROR, name_of(g));
    if (log_state(log) != NRV_LOG_UNRECOVERABLE_ERROR) tessela_sync_barrier(log->channel, TESSELA_SYNC_FLUSH);
    if (!knrv_state_set(&g->state, NRV_GRM_STOPPED, 1, NRV_GRM_SHUTTING_DOWN))
        knrv_print(MSG_INDETERMINATE, KNRV_LEVEL_ERROR, name_of(g));
    // The last use of the object by the thread. Once the lock is dropped, groomer_stop may see the
    // flag and free the engine, so nothing may touch it after this block.
    knrv_spin_lock(&g->lock);
    knrv_atomic_fetch_or(&g->flags, GROOM_FLAG_EXITED);
    knrv_cv_broadcast(&g->wake);
    knrv_spin_unlock(&g->lock);
}

int groomer_thread(void* arg) {
    nrv_groomer* g = static_cast<nrv_groomer*>(arg);
    nrv_log* log = g->log;
    nrv_gc* gc = g->gc;
    // Yields the position of the state reached in the list, with the state's lock held, hence the
    // unlock below. Position 0 is RUNNING; the other two mean that the log went away before
    // grooming began.
    const int index = knrv_state_wait_any(&log->state, 3, "groomer", NRV_LOG_RUNNING, NRV_LOG_AGENTS_QUIESCING,
                                          NRV_LOG_UNRECOVERABLE_ERROR);
    knrv_spin_unlock(&log->state.lock);
    if (index != 0) {
        shut_down(g);
        return 0;
    }
    publish(g, NRV_EB_NONE);
    nrv_state_assign(&g->state, NRV_GRM_BUSY);
    knrv_spin_lock(&g->lock);
    g->awake = 1;
    knrv_spin_unlock(&g->lock);
    while (!leaving(g)) {
        if (g->eb == NRV_EB_NONE && !gc_has_groom_work(gc) && gc_wants_groom(log)) groom_selector_wake(gc);
        knrv_spin_lock(&g->lock);
        // The test and the sleep share one locked section with the test in groomer_wake, so work
        // announced in between is not missed. WAITING is set only with no EB in hand, which is
        // what groomer_wait_idle relies on.
        if (!groomer_has_work(g)) {
            if (g->eb == NRV_EB_NONE) nrv_state_assign(&g->state, NRV_GRM_WAITING);
            g->awake = 0;
            knrv_cv_wait(&g->wake, &g->lock, (LONGLONG)GROOM_SLEEP_US, TRUE);
            g->awake = 1;
        }
        knrv_spin_unlock(&g->lock);
        if (leaving(g)) break;
        nrv_state_assign(&g->state, NRV_GRM_BUSY);
        if (g->eb == NRV_EB_NONE) {
            const uint16_t eb = next_eb(g);
            if (eb == NRV_EB_NONE) continue;
            // The counter is signed; a negative reading is taken as 0, which sends the EB straight
            // to finish.
            g->valid_at_pick = (uint32_t)(valid_count(g, eb) > 0 ? valid_count(g, eb) : 0);
            g->reason = gc->groom_reason[eb];
            knrv_spin_lock(&g->lock);
            g->eb = eb;
            g->eb_packets = nrv_log_eb_area_packets(log, eb);
            knrv_spin_unlock(&g->lock);
            // Nothing to copy: the EB is finished without ever being published.
            if (g->valid_at_pick == 0) {
                finish(g, eb, false);
                continue;
            }
            g->rate = gc_groom_rate(gc, eb);
            // The order matters. g->eb is set before the EB is published, so
            // groomer_invalidate_end finds the two equal, and publishing precedes the copy, so
            // that invalidations during the copy reach its slots.
            publish(g, eb);
            g->attempt = 1;
            start_copy(g);
        }
        knrv_spin_lock(&g->lock);
        if (g->copy_state != GROOM_COPY_DONE) {
            // An ordinary copy gives way as soon as an urgent EB waits. The preempted mark makes
            // groomer_verify requeue the EB instead of handing it back.
            if (!g->urgent && !g->aborting && gc_has_urgent_groom(gc)) {
                g->preempted = 1;
                groomer_abort(g);
            }
            // A live copy is pumped; one that was aborted, or whose log failed, only goes through
            // groomer_step.
            if (!groomer_log_failed(g) && !g->aborting)
                groomer_pump(g);
            else
                groomer_step(g);
            knrv_spin_unlock(&g->lock);
            groomer_fail_pending(g);
            continue;
        }
        knrv_spin_unlock(&g->lock);
        const uint16_t eb = g->eb;
        // On false a new copy of the same EB has started, and the loop carries on with it.
        if (groomer_verify(g)) finish(g, eb, true);
    }
    // An EB still held goes back, so that a later attach finds it in no groomer state.
    if (g->eb != NRV_EB_NONE) {
        const uint16_t eb = g->eb;
        knrv_spin_lock(&g->lock);
        groomer_abort(g);
        knrv_spin_unlock(&g->lock);
        // Looks once per millisecond, dropping the lock in between. The EB is handed back only
        // when no read or write of it is in flight.
        for (;;) {
            knrv_spin_lock(&g->lock);
            const bool busy = !knrv_list_empty(&g->reads) || !knrv_list_empty(&g->writes);
            knrv_spin_unlock(&g->lock);
            if (!busy) break;
            knrv_delay_us(1000);
        }
        hand_back(g, eb);
        publish(g, NRV_EB_NONE);
        g->eb = NRV_EB_NONE;
    }
    shut_down(g);
    return 0;
}

}  // namespace

// Null without an engine; groomer_wait_idle must not be given that.
knrv_state_var* groomer_state(nrv_gc* gc) { return gc && gc->groomer ? &gc->groomer->state : nullptr; }

// Returns 0 with the thread started, or a negative code: EINVAL without a control object or packet
// size, ENOMEM, EBUSY when an engine is already installed, or the error of the thread's creation.
// A failure leaves no engine of its own installed.
int groomer_create(nrv_log* log) {
    nrv_gc* gc = nrv_log_gc(log);
    tessela_channel* channel = log->channel;
    const uint32_t packet = log->geometry.packet_bytes;
    if (!gc || !packet) return -KNRV_EINVAL;
    nrv_groomer* g = static_cast<nrv_groomer*>(knrv_malloc(sizeof(nrv_groomer), KNRV_TAG_SMALL));
    if (!g) return -KNRV_ENOMEM;
    memset(g, 0, sizeof(*g));
    g->log = log;
    g->gc = gc;
    g->eb = NRV_EB_NONE;
    // 1 MiB is 1024 KiB, and 90 percent of that is 921, well under the cap of 16384.
    uint32_t batch = (NRV_GROOM_MAX_APPEND >> 10) * 90 / 100;
    g->batch_kib = g->batch_kib_max = batch < 16384 ? batch : 16384;
    // With packets of 4096 bytes this gives 4096 slots, and reads of up to 34 packets below.
    g->slots_allocated = GROOM_SLOT_BUFFER_BYTES / packet;
    g->max_vbm_ranges = GROOM_MAX_VBM_RANGES;
    g->max_read_packets = NRV_GROOM_MAX_TRANSFER / packet + 2;
    g->max_pages = channel->sg_capacity > 2 ? channel->sg_capacity - 2 : 64u;
    // A write of the whole budget must fit the channel's resources, or the data path refuses it.
    const uint32_t fitting = tessela_append_pages_limit(channel, g->max_pages);
    if (fitting && fitting < g->max_pages) g->max_pages = fitting;
    knrv_state_init(&g->state, 0);
    knrv_cv_init(&g->wake);
    knrv_spin_lock_init(&g->lock);
    knrv_list_init(&g->free_writes);
    knrv_list_init(&g->ready);
    knrv_list_init(&g->writes);
    knrv_list_init(&g->reads);
    g->slot_records = static_cast<groom_slot*>(knrv_malloc(sizeof(groom_slot) * g->slots_allocated, KNRV_TAG_LARGE));
    g->slot_alloc = static_cast<uint8_t*>(knrv_malloc(GROOM_SLOT_BUFFER_BYTES + 4096, KNRV_TAG_LARGE));
    if (!g->slot_records || !g->slot_alloc) {
        knrv_free(g->slot_records);
        knrv_free(g->slot_alloc);
        knrv_free(g);
        return -KNRV_ENOMEM;
    }
    // The 4096 extra bytes leave room for rounding up: an allocation at 0x12345010 gives a buffer
    // at 0x12346000.
    g->slot_buffer = reinterpret_cast<uint8_t*>(((uintptr_t)g->slot_alloc + 4095) & ~(uintptr_t)4095);
    const uint32_t pages = (g->slots_allocated * packet + 4095) / 4096;
    // Enough writes to cover the whole ring plus 5 spare: 4096 pages at 64 pages per write give
    // 69.
    g->writes_wanted = pages / g->max_pages + 5;
    groomer_reset_copy(g, NRV_EB_NONE);
    nrv_state_assign(&g->state, NRV_GRM_INIT);
    knrv_spin_lock(&gc->selector_lock);
    const bool installed = gc->groomer == nullptr;
    if (installed) gc->groomer = g;
    knrv_spin_unlock(&gc->selector_lock);
    if (!installed) {
        engine_free(g);
        return -KNRV_EBUSY;
    }
    const char* name = log->owner ? nrv_bdev_name(log->owner) : log->name;
    const int rc = knrv_kthread_create(groomer_thread, g, channel->dev, "%s-groom%d", name, 0);
    if (rc < 0) {
        knrv_spin_lock(&gc->selector_lock);
        gc->groomer = nullptr;
        knrv_spin_unlock(&gc->selector_lock);
        engine_free(g);
        return rc;
    }
    return 0;
}

// Blocks until the thread has exited, so it must not run on the engine's own thread. The pointer
// is cleared only afterwards, and a later call finds it null and returns.
void groomer_stop(nrv_log* log) {
    nrv_gc* gc = nrv_log_gc(log);
    if (!gc) return;
    knrv_spin_lock(&gc->selector_lock);
    nrv_groomer* g = gc->groomer;
    knrv_spin_unlock(&gc->selector_lock);
    if (!g) return;
    knrv_spin_lock(&g->lock);
    knrv_atomic_fetch_or(&g->flags, GROOM_FLAG_STOP);
    // The same condition variable works both ways: it wakes the thread here and later brings its
    // exit notice, so the loop tests the flag again after each wakeup.
    knrv_cv_broadcast(&g->wake);
    while (!(knrv_atomic_load(&g->flags) & GROOM_FLAG_EXITED)) knrv_cv_wait(&g->wake, &g->lock, KNRV_WAIT_FOREVER, FALSE);
    knrv_spin_unlock(&g->lock);
    knrv_print(MSG_TEARDOWN, KNRV_LEVEL_VERBOSE, log->name);
    knrv_spin_lock(&gc->selector_lock);
    gc->groomer = nullptr;
    knrv_spin_unlock(&gc->selector_lock);
    engine_free(g);
}

void groomer_wake(nrv_gc* gc) {
    if (!gc) return;
    nrv_groomer* g = gc->groomer;
    if (!g) return;
    knrv_spin_lock(&g->lock);
    if (!g->awake && groomer_has_work(g)) knrv_cv_broadcast(&g->wake);
    knrv_spin_unlock(&g->lock);
}

void groomer_wait_idle(knrv_state_var* state) {
    // Not released here: the caller has to unlock it.
    knrv_spin_lock(&state->lock);
    // A thread that has not started grooming or has left for good takes no EB either: waiting for it to
    // sleep would never end once the log failed.
    while (state->value != NRV_GRM_WAITING && state->value != NRV_GRM_INIT && state->value != NRV_GRM_SHUTTING_DOWN &&
           state->value != NRV_GRM_STOPPED)
        knrv_cv_wait(&state->cv, &state->lock, KNRV_WAIT_FOREVER, FALSE);
}

// True means that the engine's lock is held and groomer_invalidate_end must follow to release it.
// False means that no lock was taken and the end call must be left out.
bool groomer_invalidate_begin(nrv_log* log, uint16_t eb) {
    nrv_gc* gc = nrv_log_gc(log);
    // NRV_EB_NONE is refused explicitly, because it would match gc_current_eb whenever no EB is
    // published.
    if (!gc || eb == NRV_EB_NONE || knrv_atomic_load(&log->gc_current_eb) != eb || !gc->groomer) return false;
    knrv_spin_lock(&gc->groomer->lock);
    return true;
}

void groomer_invalidate_end(nrv_log* log, uint32_t first, uint32_t count) {
    nrv_groomer* g = log->gc->groomer;
    // The two differ once groomer_verify has withdrawn the EB but finish has not yet cleared
    // g->eb; the slots are then left alone.
    if (g->eb == knrv_atomic_load(&log->gc_current_eb)) groomer_invalidate_slots(g, first, count);
    knrv_spin_unlock(&g->lock);
}
