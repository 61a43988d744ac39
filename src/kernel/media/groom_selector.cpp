// The groom selector of a data log: its thread decides when and which EBs are groomed (space victims,
// idle grooming paced by the idle rate, the oldest EBs at an interval), replays groom and scan requests
// that arrived while the log was not running (also on the channel worker's kick), and returns EBs whose
// unreadable data was overwritten to NORMAL, ending write retardation with the last of them.
#include <cstring>

#include "common/channel.h"
#include "media/groomer_internal.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_thread.h"
#include "nrv-port/knrv_time.h"
#include "store/attach.h"
#include "store/bdev.h"

struct nrv_groom_selector {
    nrv_gc* gc;
    nrv_log* log;
    knrv_spinlock lock;
    knrv_cv wake;
    uint8_t awake;
    uint64_t next_age_pass;   // µs
    uint64_t next_pass;       // µs
    volatile uint32_t flags;
    uint32_t started;
};

namespace {

#define SELECTOR_FLAG_STOP 0x1u
#define SELECTOR_FLAG_EXITED 0x2u
#define MS 1000ull
#define SECOND (1000ull * MS)

uint64_t now_us() { return knrv_uptime_us(); }
uint64_t tick_us() {
    const ULONG per_second = knrv_ticks_per_second();
    return per_second ? SECOND / per_second : 1;
}
int log_state(const nrv_log* log) { return knrv_atomic_load(&log->state.value); }
bool quitting(const nrv_log* log) {
    const int s = log_state(log);
    return s == NRV_LOG_AGENTS_QUIESCING || s == NRV_LOG_UNRECOVERABLE_ERROR;
}
const char* name_of(nrv_log* log) { return log->owner ? nrv_bdev_name(log->owner) : log->name; }
uint32_t free_percent(const nrv_log* log) { return log->eb_count ? log->erased_ebs * 100u / log->eb_count : 0u; }

void wake_locked(nrv_groom_selector* s) {
    if (!s->awake)
        while (knrv_cv_signal(&s->wake)) {
        }
}

int selector_thread(void* arg) {
    nrv_groom_selector* s = static_cast<nrv_groom_selector*>(arg);
    nrv_gc* gc = s->gc;
    nrv_log* log = s->log;
    s->started = 1;
    const int index = knrv_state_wait_any(&log->state, 3, "groom selector", NRV_LOG_RUNNING, NRV_LOG_AGENTS_QUIESCING,
                                          NRV_LOG_UNRECOVERABLE_ERROR);
    knrv_spin_unlock(&log->state.lock);
    if (index == 0) {
        uint64_t now = now_us();
        s->next_pass = now + 5 * SECOND;
        s->next_age_pass = now + (uint64_t)gc->groom_oldest_leb_interval * MS;
        // A space pass that found nothing to groom waits out its interval (or a wake) before the next:
        // run at once again it would find nothing again and hold a processor.
        bool unpicked = false;
        for (;;) {
            if (quitting(log)) break;
            const bool cache = nrv_log_cache_format(log);
            // Asked before the selector's lock: the queues' lock is taken outside it.
            const bool wanted_now = !gc_has_groom_work(gc) && gc_wants_groom(log);
            knrv_spin_lock(&s->lock);
            now = now_us();
            uint64_t due = s->next_pass;
            if (!cache && s->next_age_pass < due) due = s->next_age_pass;
            int64_t sleep = (int64_t)(due - now);
            if (sleep > 0 && (uint64_t)sleep < tick_us()) sleep = (int64_t)tick_us();
            const uint64_t interval = (uint64_t)gc->groom_oldest_leb_interval * MS;
            if (knrv_atomic_load_relaxed(&gc->enabled) && sleep > 0 && (uint64_t)sleep > interval) {
                sleep = (int64_t)interval;
                s->next_pass = now + 100 * MS;
                s->next_age_pass = now + interval;
            }
            const bool active = knrv_atomic_load_relaxed(&gc->enabled) && !knrv_atomic_load_relaxed(&gc->paused);
            const bool skip = active && ((wanted_now && !unpicked) || s->flags || quitting(log));
            if (sleep > 0 && !skip) {
                s->awake = 0;
                knrv_cv_wait(&s->wake, &s->lock, sleep, TRUE);
                s->awake = 1;
            }
            const bool stop = (s->flags & SELECTOR_FLAG_STOP) != 0;
            knrv_spin_unlock(&s->lock);
            if (stop || quitting(log)) break;
            now = now_us();
            if (!knrv_atomic_load_relaxed(&gc->enabled) || knrv_atomic_load_relaxed(&gc->paused)) {
                s->next_pass = s->next_age_pass = now + 200 * MS;
                continue;
            }
            unpicked = false;
            if (gc_wants_groom(log)) {
                if (!gc_has_groom_work(gc)) {
                    if (!cache) {
                        unpicked = groom_choose_victim(gc) == 0;
                    } else if (gc->victim_pass_due) {
                        unpicked = groom_choose_victim(gc) == 0;
                        gc->victim_pass_due = 0;
                    } else {
                        groom_age_pass(gc);
                        unpicked = !gc_has_groom_work(gc);
                    }
                }
                s->next_pass = now + 100 * MS;
            } else if (cache) {
                s->next_pass = now + 10 * SECOND;
            } else if (s->next_pass <= now + tick_us()) {
                uint64_t delay = SECOND;
                if (gc_idle_check(gc)) {
                    if (gc_has_groom_work(gc)) {
                        delay = 250 * MS;
                    } else {
                        // A victim is queued exactly when it frees bytes; the engine may have taken it
                        // already, so the queues cannot tell.
                        const uint64_t bytes = groom_choose_victim(gc);
                        delay = bytes ? gc_pace_delay(gc, bytes) : SECOND;
                    }
                }
                s->next_pass = now + delay;
            }
            if (!cache && s->next_age_pass <= now + tick_us()) {
                groom_age_pass(gc);
                const uint32_t count = gc->groom_oldest_leb_count;
                s->next_age_pass += (count > 1 ? count : 1) * interval;
                if (s->next_age_pass < now) s->next_age_pass = now + interval;
            }
            if (gc_has_groom_work(gc)) groomer_wake(gc);
            if (log_state(log) == NRV_LOG_COMPACTING) knrv_atomic_store(&log->progress_done, log->erased_ebs);
        }
    }
    knrv_spin_lock(&s->lock);
    s->awake = 0;
    knrv_atomic_fetch_or(&s->flags, SELECTOR_FLAG_EXITED);
    knrv_cv_broadcast(&s->wake);
    knrv_spin_unlock(&s->lock);
    return 0;
}

}  // namespace

int groom_selector_create(nrv_log* log) {
    nrv_gc* gc = nrv_log_gc(log);
    if (!gc) return -KNRV_EINVAL;
    nrv_groom_selector* s = static_cast<nrv_groom_selector*>(knrv_malloc(sizeof(nrv_groom_selector), KNRV_TAG_SMALL));
    if (!s) {
        knrv_print(NRV_MSG_SELECTOR_NOMEM, KNRV_LEVEL_ERROR, name_of(log));
        return -KNRV_ENOMEM;
    }
    memset(s, 0, sizeof(*s));
    knrv_spin_lock(&gc->selector_lock);
    const bool installed = gc->selector == nullptr;
    if (installed) {
        gc->selector = s;
        s->gc = gc;
        s->log = log;
        knrv_spin_lock_init(&s->lock);
        knrv_cv_init(&s->wake);
        s->awake = 1;
    }
    knrv_spin_unlock(&gc->selector_lock);
    if (!installed) {
        knrv_free(s);
        return -KNRV_EBUSY;
    }
    gc_process_deferred(log);
    const int rc = knrv_kthread_create(selector_thread, s, log->channel->dev, "%s-gselect", name_of(log));
    if (rc < 0) {
        knrv_spin_lock(&gc->selector_lock);
        gc->selector = nullptr;
        knrv_spin_unlock(&gc->selector_lock);
        knrv_free(s);
        return rc;
    }
    return 0;
}

void groom_selector_stop(nrv_log* log) {
    nrv_gc* gc = nrv_log_gc(log);
    if (!gc) return;
    knrv_spin_lock(&gc->selector_lock);
    nrv_groom_selector* s = gc->selector;
    gc->selector = nullptr;
    knrv_spin_unlock(&gc->selector_lock);
    if (!s) return;
    knrv_spin_lock(&s->lock);
    knrv_atomic_fetch_or(&s->flags, SELECTOR_FLAG_STOP);
    if (!s->awake) knrv_cv_broadcast(&s->wake);
    while (!(s->flags & SELECTOR_FLAG_EXITED)) {
        s->awake = 0;
        knrv_cv_wait(&s->wake, &s->lock, KNRV_WAIT_FOREVER, FALSE);
    }
    knrv_spin_unlock(&s->lock);
    knrv_free(s);
}

void groom_selector_wake(nrv_gc* gc) {
    if (!gc) return;
    knrv_spin_lock(&gc->selector_lock);
    if (nrv_groom_selector* s = gc->selector) {
        knrv_spin_lock(&s->lock);
        wake_locked(s);
        knrv_spin_unlock(&s->lock);
    }
    knrv_spin_unlock(&gc->selector_lock);
}

void gc_process_deferred(nrv_log* log) {
    tessela_channel* channel = log->channel;
    for (uint32_t eb = log->first_eb; eb < (uint32_t)log->first_eb + log->eb_count; eb++) {
        if (gc_eb_excluded(channel, (uint16_t)eb)) continue;
        eb_info* info = tessela_eb_info(channel, eb);
        if (!info) continue;
        if (knrv_atomic_fetch_and(&info->flags, ~EB_INFO_URGENT_GROOM) & EB_INFO_URGENT_GROOM)
            gc_request_urgent_groom(log, (uint16_t)eb);
        else if (knrv_atomic_fetch_and(&info->flags, ~EB_INFO_URGENT_SCAN) & EB_INFO_URGENT_SCAN)
            gc_request_scan(log, (uint16_t)eb, 1);
    }
}

void gc_kick_selector(tessela_channel* channel) {
    if (knrv_atomic_load(&channel->attach_state.value) != NRV_ATTACH_ATTACHED) return;
    nrv_log* log = nrv_channel_log(channel);
    if (!log || log_state(log) != NRV_LOG_RUNNING) return;
    nrv_gc* gc = nrv_log_gc(log);
    if (!gc) return;
    knrv_spin_lock(&gc->selector_lock);
    const bool has_selector = gc->selector != nullptr;
    knrv_spin_unlock(&gc->selector_lock);
    // The sweep takes the LEB-list lock and may wake the engine: it runs outside the selector lock, which
    // only says that the selector still stands.
    if (has_selector) gc_process_deferred(log);
}

void gc_clear_failed_eb(nrv_log* log, uint16_t eb) {
    nrv_gc* gc = nrv_log_gc(log);
    if (knrv_atomic_load(&log->leb_table[eb].proc_state.value) != NRV_LEB_PROC_DATA_INTEGRITY_FAIL ||
        knrv_atomic_load(&log->leb_table[eb].valid_count) != 0)
        return;
    if (!gc_leb_proc_set(eb, log, NRV_LEB_PROC_NORMAL, 1, NRV_LEB_PROC_DATA_INTEGRITY_FAIL)) return;
    const char* name = name_of(log);
    const LONG left = gc ? knrv_atomic_dec(&gc->groom_failures) : 0;
    nrv_bdev* bdev = log->owner;
    if (left <= 0 && bdev && bdev->write_mode != NRV_WRITE_MODE_NORMAL &&
        bdev->write_reason == NRV_WRITE_REASON_GROOM_FAILURES) {
        nrv_bdev_set_write_mode(bdev, NRV_WRITE_MODE_NORMAL, 0);
        knrv_print(NRV_MSG_GC_THROTTLE_OFF, KNRV_LEVEL_VERBOSE, name);
    }
    knrv_print(NRV_MSG_GC_EB_EMPTIED, KNRV_LEVEL_VERBOSE, name, (int)eb);
}

void groom_age_pass(nrv_gc* gc) {
    nrv_log* log = gc->log;
    uint32_t queued = 0;
    uint16_t eb = log->oldest_eb;
    // The chain is walked under its lock; queueing takes the same lock, so the EBs are gathered first.
    // An EB that cannot be queued (being groomed, failed, still open) does not use up the count, so more
    // than the count are gathered.
    uint16_t picked[64];
    uint32_t n = 0;
    knrv_spin_lock(&log->eb_list_lock);
    const uint16_t append = log->append_eb;
    while (gc->groom_oldest_leb_count && n < 64 && eb != 0 && eb != NRV_EB_NONE && eb != append) {
        picked[n++] = eb;
        eb = log->leb_table[eb].next_eb;
    }
    knrv_spin_unlock(&log->eb_list_lock);
    for (uint32_t i = 0; i < n && queued < gc->groom_oldest_leb_count; i++) {
        gc_clear_failed_eb(log, picked[i]);
        if (knrv_atomic_load(&log->leb_table[picked[i]].proc_state.value) == NRV_LEB_PROC_NORMAL &&
            knrv_atomic_load(&log->leb_table[picked[i]].func_state.value) == NRV_LEB_FUNC_CLOSED &&
            gc_queue_normal_groom(log, picked[i], NRV_GROOM_REASON_AGE) == 0)
            queued++;
    }
    gc->last_age_pass = now_us();
}

namespace {

bool at_the_wall(nrv_gc* gc) {
    nrv_log* log = gc->log;
    if (!gc_wants_groom(log)) return false;
    if (log_state(log) == NRV_LOG_COMPACTING) return true;
    return knrv_atomic_load(&log->erased_packets) <= gc_runway(log) + gc->low_water;
}

}  // namespace

uint64_t groom_choose_victim(nrv_gc* gc) {
    nrv_log* log = gc->log;
    tessela_channel* channel = log->channel;
    const uint32_t half = NRV_GROOM_MAX_TRANSFER / NRV_GROOM_PACKET_UNIT / 2;
    int32_t best = -1, most = -1, last_resort = -1;
    int64_t best_valid = 0, best_capacity = 0, best_invalid = 0, most_invalid = 0, last_resort_invalid = 0;
    uint32_t best_erases = 0;
    for (uint32_t e = log->first_eb; e < (uint32_t)log->first_eb + log->eb_count; e++) {
        const uint16_t eb = (uint16_t)e;
        gc_clear_failed_eb(log, eb);
        if (gc_eb_excluded(channel, eb)) continue;
        const int proc = knrv_atomic_load(&log->leb_table[eb].proc_state.value);
        if (proc != NRV_LEB_PROC_NORMAL && proc != NRV_LEB_PROC_PENDING_NORMAL_SCAN &&
            proc != NRV_LEB_PROC_PENDING_URGENT_SCAN)
            continue;
        if (knrv_atomic_load(&log->leb_table[eb].func_state.value) != NRV_LEB_FUNC_CLOSED) continue;
        const int64_t valid = knrv_atomic_load(&log->leb_table[eb].valid_count);
        const int64_t capacity = (int64_t)nrv_log_eb_packets(log, eb) - half;
        const int64_t invalid = capacity - valid;
        // The last resort takes only EBs written over since they were filled: what an EB's own filling
        // left unused (padding, the tail) the copies leave again, more of it the slower the groomer, so
        // grooming such an EB frees nothing and the groomer churns. Before the attach it is not known.
        const int64_t stale = capacity + half - valid;
        const int64_t overwritten = knrv_atomic_load(&log->leb_table[eb].overwritten);
        if (overwritten >= (int64_t)half / 2 && stale >= (int64_t)half / 2 && stale > last_resort_invalid) {
            last_resort = eb;
            last_resort_invalid = stale;
        }
        if (invalid <= 0) continue;
        if (nrv_log_cache_format(log) && invalid < capacity / 4) continue;
        const eb_info* info = tessela_eb_info(channel, eb);
        const uint32_t erases = info ? info->erase_count : 0;
        if (best < 0 || valid / 32 < best_valid / 32 || (valid / 32 == best_valid / 32 && erases < best_erases)) {
            best = eb;
            best_valid = valid;
            best_capacity = capacity;
            best_invalid = invalid;
            best_erases = erases;
        }
        if (most < 0 || invalid > most_invalid) {
            most = eb;
            most_invalid = invalid;
        }
    }
    if (best < 0) {
        // With little spare no EB may gather half a transfer of invalid packets before the free space
        // reaches the wall (or compaction's target): waiting for better victims would then never end,
        // while grooming the EB with most invalid packets frees an EB, slowly but surely.
        if (last_resort < 0 || nrv_log_cache_format(log) || !at_the_wall(gc)) return 0;
        if (gc_queue_normal_groom(log, (uint16_t)last_resort, NRV_GROOM_REASON_VICTIM) != 0) return 0;
        return (uint64_t)last_resort_invalid * log->geometry.sector_size;
    }
    int32_t choice = best;
    int64_t frees = best_invalid;
    if (best_capacity > 0 && best_valid * 100 / best_capacity >= 20) {
        choice = most;
        frees = most_invalid;
    }
    if (gc_queue_normal_groom(log, (uint16_t)choice, NRV_GROOM_REASON_VICTIM) != 0) return 0;
    return (uint64_t)frees * log->geometry.sector_size;
}

bool gc_idle_check(nrv_gc* gc) {
    nrv_log* log = gc->log;
    if (gc->idle_groom_rate == 0 || (log->owner && log->owner->write_mode != NRV_WRITE_MODE_NORMAL) ||
        free_percent(log) > 50) {
        gc->idle = 0;
        return false;
    }
    const uint64_t now = now_us();
    const uint64_t elapsed = now - gc->idle_window_start;
    if (elapsed <= SECOND) return gc->idle != 0;
    // Traffic below consider_idle_rate MiB/s over the window (elapsed in µs).
    const uint64_t traffic = knrv_atomic_exchange(&gc->user_io_bytes, 0ull);
    gc->idle = (SECOND * (traffic >> 20) < (uint64_t)gc->consider_idle_rate * elapsed) ? 1 : 0;
    gc->idle_window_start = now;
    return gc->idle != 0;
}

uint64_t gc_pace_delay(nrv_gc* gc, uint64_t bytes) {
    const uint32_t p = free_percent(gc->log);
    const uint64_t f = p < 5 ? 100 - (p * 100) / 5 : 1;
    const uint64_t c = (uint64_t)gc->idle_groom_rate * f;
    if (c == 0) return 10 * MS;
    const uint64_t delay = ((bytes * 1000000ull) >> 20) / c;
    return delay < 10 * MS ? 10 * MS : delay;
}
