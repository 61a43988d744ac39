// Submission, holds, the channel service routine with its watchdog, the worker thread and the drain of a
// failed channel.
#include "nand/request_submit.h"

#include "board/board_services.h"
#include "common/trim_tracker.h"
#include "media/media_services.h"
#include "nand/completion_ring.h"
#include "nand/dma_queue.h"
#include "nand/flush_record.h"
#include "nand/hcq.h"
#include "nand/request.h"
#include "nand/request_issue.h"
#include "nand/request_retire.h"
#include "nand/request_sched.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_time.h"

namespace {

// A failed channel's worker keeps saying so; this many passes in five let the flag go meanwhile.
#define TESSELA_STILL_HANDLING_CLEAR 4u
#define TESSELA_STILL_HANDLING_OF 5u
// Shared by all channels, hence the atomic increment; it only paces how often a failed channel
// lets its completion flag go.
LONG still_handling_passes;

// Any of these bits alone keeps the worker awake. TESSELA_CHF_NEEDS_SYNC is not among them, so
// sync_sleep sets it together with TESSELA_CHF_NEEDS_ISSUE.
const LONG worker_work_flags = (LONG)(TESSELA_CHF_STOP | TESSELA_CHF_NEEDS_ISSUE | TESSELA_CHF_NEEDS_COMPLETION |
                                      TESSELA_CHF_DEADLINE_CHANGED | TESSELA_CHF_GC_KICK);

LONG flags_of(tessela_channel* channel) { return knrv_atomic_load(&channel->flags); }
void set_flags(tessela_channel* channel, uint32_t bits) { knrv_atomic_fetch_or(&channel->flags, (LONG)bits); }
// Clears the bit and tells whether it was set, in one atomic step. Callers take the flag before
// doing the work, so a bit set again during the work survives for the next pass.
bool take_flag(tessela_channel* channel, uint32_t bit) {
    return (knrv_atomic_fetch_and(&channel->flags, ~(LONG)bit) & (LONG)bit) != 0;
}

// Counts one submission per chain, under the head's type; a type outside the table is left
// uncounted rather than indexing past it.
void count_submission(tessela_channel* channel, const tessela_request* head) {
    if (head->type >= 0 && head->type < (int32_t)TESSELA_STAT_TYPES)
        knrv_atomic_add(&channel->stats.submitted[head->type], 1);
}

// Decaying averages with 7/8 weight on the past, in units of 1/256; their quotient is the recent
// number of requests retired per pass. With 4 retired on every pass the sums settle at 249 and
// 1017, and (1017 + 128) / 249 gives 4. The pass sum is updated first: even from zero it becomes
// 32, so the division has a nonzero divisor.
void update_busy(tessela_channel* channel, uint32_t retired) {
    channel->busy_passes = (channel->busy_passes * 7 + 256) / 8;
    channel->busy_completions = (channel->busy_completions * 7 + (uint64_t)retired * 256) / 8;
    knrv_atomic_store(&channel->busy_ratio, (channel->busy_completions + 128) / channel->busy_passes);
}

// First step of the service routine: how long the worker may sleep, and whether a sync is due.
uint64_t sync_sleep(tessela_channel* channel, uint64_t now) {
    // Without an open page there is nothing to sync, so a deadline left over from an earlier page
    // is not looked at.
    if (!tessela_page_open(channel)) return TESSELA_WORKER_SLEEP_US;
    const uint64_t deadline = knrv_atomic_load(&channel->sync_deadline_us);
    if (knrv_atomic_load(&channel->pending_sync_level) == (int32_t)TESSELA_PRIORITY_NOW ||
        (deadline && deadline <= now)) {
        // The sync itself runs in issue_step, which returns early when neither
        // TESSELA_CHF_NEEDS_ISSUE is set nor a request queued; the second flag gets it past that
        // test.
        set_flags(channel, TESSELA_CHF_NEEDS_SYNC | TESSELA_CHF_NEEDS_ISSUE);
        return TESSELA_WORKER_SLEEP_US;
    }
    // A deadline of 0 means none. One at or before now was handled above, so the subtraction
    // cannot wrap; the worker sleeps until the deadline but no longer than its usual period.
    if (deadline) return deadline - now < TESSELA_WORKER_SLEEP_US ? deadline - now : TESSELA_WORKER_SLEEP_US;
    return TESSELA_WORKER_SLEEP_US;
}

// Two ways to be stuck: too old outright, or moderately old while the whole channel has completed
// nothing for as long. An old request on a channel that still completes others is thus tolerated
// up to TESSELA_WATCHDOG_LIMIT_US. The ages are clamped at 0 because now is sampled at the start
// of the service pass, and a later stamp would otherwise wrap to a huge age.
bool fired(uint64_t now, uint64_t issued, uint64_t last_completion) {
    const uint64_t age = now > issued ? now - issued : 0;
    const uint64_t quiet = now > last_completion ? now - last_completion : 0;
    return age >= TESSELA_WATCHDOG_LIMIT_US || (age >= TESSELA_WATCHDOG_QUIET_US && quiet >= TESSELA_WATCHDOG_QUIET_US);
}

void report_fired(tessela_channel* channel, const char* kind, uint64_t now, uint64_t issued, uint64_t last_completion) {
    const char* name = tessela_channel_name(channel);
    const uint64_t age = now > issued ? now - issued : 0;
    if (age >= TESSELA_WATCHDOG_LIMIT_US) {
        knrv_print(TESSELA_MSG_WATCHDOG_LIMIT, KNRV_LEVEL_ERROR, name, kind, (unsigned long long)age,
                   (unsigned long long)now, (unsigned long long)issued);
    } else {
        // Reached only after fired() was true below the hard limit, so the quiet time passed its
        // threshold and last_completion lies before now.
        knrv_print(TESSELA_MSG_WATCHDOG_QUIET, KNRV_LEVEL_ERROR, name, kind, (unsigned long long)age,
                   (unsigned long long)(now - last_completion));
    }
}

// The oldest outstanding work of each kind; true when any of it is stuck. Reports only when asked.
bool watchdog(tessela_channel* channel, uint64_t now, bool report) {
    // Stops at the first stuck kind, in the order in-flight ring, ordered ring, flush records, so
    // one call reports at most one item. A quiet channel gets no dump, only a single line for
    // ordered requests and flushes.
    const uint64_t last = knrv_atomic_load(&channel->last_completion_us);
    const bool loud = report && !channel->quiet;
    const char* name = tessela_channel_name(channel);

    tessela_inflight_ring* inflight = channel->inflight_ring;
    // The slot at the consumer index holds the oldest entry; null means there is none to judge.
    tessela_request* read = knrv_atomic_load(&inflight->slots[knrv_atomic_load(&inflight->consumer)]);
    if (read && fired(now, read->issue_us, last)) {
        if (loud) {
            report_fired(channel, "request", now, read->issue_us, last);
            knrv_print(TESSELA_MSG_STUCK_REQ, KNRV_LEVEL_VERBOSE);
            request_progress_dump(read, TESSELA_DUMP_STUCK);
        }
        return true;
    }
    tessela_ordered_ring* ordered = channel->ordered_ring;
    tessela_request* oldest = knrv_atomic_load(&ordered->slots[ordered->consumer]);
    if (oldest && fired(now, oldest->issue_us, last)) {
        if (loud) {
            report_fired(channel, "request", now, oldest->issue_us, last);
            knrv_print(TESSELA_MSG_STUCK_ORDERED, KNRV_LEVEL_VERBOSE);
            request_progress_dump(oldest, TESSELA_DUMP_STUCK);
        } else if (report) {
            knrv_print(TESSELA_MSG_PIPELINE_FLUSH_FAILED, KNRV_LEVEL_ERROR, name);
        }
        return true;
    }
    knrv_spin_lock(&channel->flush_lock);
    bool stuck = false;
    // Equal indexes mean that no flush is outstanding.
    if (channel->flush_completed != channel->flush_requested) {
        const tessela_flush_record* r = &channel->flush_records[channel->flush_completed];
        stuck = fired(now, r->request_us, last);
        if (stuck && loud) {
            knrv_spin_unlock(&channel->flush_lock);
            report_fired(channel, "flush", now, r->request_us, last);
            knrv_spin_lock(&channel->flush_lock);
            // The lock was dropped for the report, so the flush may have completed meanwhile: the
            // indexes are compared again and the record is fetched anew. The verdict in stuck
            // stays that of the first look.
            if (channel->flush_completed != channel->flush_requested) {
                r = &channel->flush_records[channel->flush_completed];
                knrv_print(TESSELA_MSG_STUCK_FLUSH, KNRV_LEVEL_VERBOSE, (unsigned)r->program.leb,
                           (unsigned)r->logical_page, (unsigned)r->program.page, (unsigned)r->bank, r->tag, r->sequence,
                           knrv_atomic_load(&channel->bank_completed[r->bank]), channel->flush_completed,
                           channel->flush_requested);
            }
        } else if (stuck && report) {
            knrv_print(TESSELA_MSG_PIPELINE_FLUSH_FAILED, KNRV_LEVEL_ERROR, name);
        }
    }
    knrv_spin_unlock(&channel->flush_lock);
    return stuck;
}

// Retirement, and when nothing moves for a while, the bus check and the watchdog, which gets a second
// look after the completion ring had its say.
void worker_progress(tessela_channel* channel, uint64_t now) {
    // The first pass asks the watchdog silently. If it finds something stuck, the completion ring
    // is polled and the second pass tries to retire again; only when that retires nothing and the
    // watchdog still fires is the stall reported and the channel failed.
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t retired = 0;
        if (take_flag(channel, TESSELA_CHF_NEEDS_COMPLETION)) {
            retired = tessela_retire_completed(channel);
            if (retired) knrv_atomic_store(&channel->last_progress_us, now);
            update_busy(channel, retired);
        }
        // A retirement counts as progress and ends the check. A failed channel is left to the
        // drain in issue_step.
        if (retired || tessela_channel_failed(channel) ||
            now - knrv_atomic_load(&channel->last_progress_us) < TESSELA_PROGRESS_US)
            return;
        tessela_check_bus_enumeration(channel);
        // The bus check may itself have failed the channel, which makes the watchdog's verdict
        // pointless.
        if (tessela_channel_failed(channel)) return;
        if (!watchdog(channel, now, pass == 1)) {
            // Nothing is stuck, so the idle period starts over. Without this has_work would keep
            // answering true once the period had run out, and an idle worker would never sleep.
            knrv_atomic_store(&channel->last_progress_us, now);
            return;
        }
        if (pass == 1) {
            tessela_fail_channel(channel, 1);
            return;
        }
        if (tessela_cq_pending(channel)) tessela_process_completions(channel);
    }
}

// Only the channel that is its own master takes snapshots. Here pci_status_next names the newest
// slot, not the next free one: it is advanced first and the new slot then filled, so the oldest
// snapshot is overwritten once the ring is full.
void pci_snapshot_due(tessela_channel* channel, uint64_t now) {
    if (channel->master != channel || !channel->window) return;
    const uint32_t newest = channel->pci_status_next % TESSELA_PCI_STATUS_SNAPSHOTS;
    if (now - channel->pci_status[newest].time_us <= TESSELA_PCI_SNAPSHOT_US) return;
    channel->pci_status_next = (newest + 1) % TESSELA_PCI_STATUS_SNAPSHOTS;
    pci_status_snapshot(channel->window, &channel->pci_status[channel->pci_status_next]);
}

void fail_queued(tessela_channel* channel, uint64_t* sleep_us, bool is_worker);

// The one place where requests are issued, for submitters and the worker alike; on a failed
// channel it drains the queues instead.
void issue_step(tessela_channel* channel, bool is_worker, uint64_t* sleep_us) {
    if (tessela_channel_failed(channel)) {
        fail_queued(channel, sleep_us, is_worker);
        return;
    }
    if (!(flags_of(channel) & (LONG)TESSELA_CHF_NEEDS_ISSUE) && knrv_atomic_load(&channel->queued_requests) <= 0)
        return;
    bool locked = true;
    if (is_worker) knrv_spin_lock(&channel->hcq_lock);
    else locked = knrv_spin_trylock(&channel->hcq_lock);
    if (locked) {
        // Tested again under the lock, since the previous holder may have issued everything. The
        // flag is taken before dispatching, so one raised during the dispatch asks for another.
        if (take_flag(channel, TESSELA_CHF_NEEDS_ISSUE) || knrv_atomic_load(&channel->queued_requests) > 0)
            tessela_dispatch_requests(channel);
        // The order of the test matters: while an ordered chain is partly issued the sync flag is
        // not taken, so the sync stays pending instead of being lost.
        if (!(flags_of(channel) & (LONG)TESSELA_CHF_ORDERED_CHAIN_ISSUING) && take_flag(channel, TESSELA_CHF_NEEDS_SYNC))
            tessela_sync_open_page(channel, nullptr);
        tessela_request_needed_flushes(channel);
        // What was written for the commands above must be visible before the kick announces it.
        knrv_mb();
        tessela_hcq_kick(channel);
        knrv_spin_unlock(&channel->hcq_lock);
    }
    // Done whether or not the lock was won; the call returns without waking when there is no work
    // or the worker is already running.
    if (!is_worker) tessela_wake_worker(channel);
}

void interrupt_step(tessela_channel* channel) {
    // Interrupts are rearmed only on a pass that finds the completion ring empty. Until then
    // has_work sees the missing armed flag and keeps the worker going round.
    if (tessela_cq_pending(channel)) {
        tessela_process_completions(channel);
    } else if (!(flags_of(channel) & (LONG)TESSELA_CHF_INTR_ARMED) && channel->window) {
        knrv_spin_lock(&channel->interrupt_lock);
        // The register write and the flag change together under the interrupt lock, so that
        // another holder of the lock never sees one without the other.
        knrv_reg_write32(channel->window->region[2] + TESSELA_REG_CMPL_ACK, 0);
        set_flags(channel, TESSELA_CHF_INTR_ARMED);
        knrv_spin_unlock(&channel->interrupt_lock);
    }
    if (tessela_channel_failed(channel) && (flags_of(channel) & (LONG)TESSELA_CHF_NEEDS_COMPLETION)) {
        knrv_print(TESSELA_MSG_STILL_HANDLING, KNRV_LEVEL_VERBOSE);
        // The flag may only go while nothing waits on the Fail Q: what the drain failed must complete.
        knrv_spin_lock(&channel->queue_lock);
        const bool failed_waiting = !knrv_list_empty(&channel->queues->fail.list);
        knrv_spin_unlock(&channel->queue_lock);
        // The counter advances even when a request waits on the Fail Q, as it is evaluated first.
        // Remainders 0 to 3 let the flag go and 4 keeps it, which sends the worker round once
        // more; the unsigned cast keeps the remainder from going negative when the counter wraps.
        if ((uint32_t)knrv_atomic_inc(&still_handling_passes) % TESSELA_STILL_HANDLING_OF < TESSELA_STILL_HANDLING_CLEAR &&
            !failed_waiting)
            take_flag(channel, TESSELA_CHF_NEEDS_COMPLETION);
    }
}

bool has_work(tessela_channel* channel, bool idle_progress) {
    const LONG flags = flags_of(channel);
    // An unarmed interrupt counts as work, because a sleeping worker would not be told of new
    // completions.
    if ((flags & worker_work_flags) || !(flags & (LONG)TESSELA_CHF_INTR_ARMED)) return true;
    // A state change not yet passed to the client has to be reported by the worker, even on a
    // failed channel.
    if (knrv_atomic_load(&channel->state.value) != knrv_atomic_load(&channel->last_state)) return true;
    // On a failed channel the idle period is ignored, since worker_progress no longer runs the
    // watchdog there.
    if (tessela_channel_failed(channel)) return false;
    return idle_progress && knrv_uptime_us() - knrv_atomic_load(&channel->last_progress_us) >= TESSELA_PROGRESS_US;
}

// Held chains wait with their head on the Hold Q: the members go with it.
void take_held_chain(tessela_request* head, LIST_ENTRY* list) {
    knrv_list_push_tail(list, &head->queue_link);
    // The chain is a ring without a separate anchor: the walk starts after the head and ends on
    // returning to it. A head linked to itself adds no members.
    for (LIST_ENTRY* l = head->chain_link.Flink; l != &head->chain_link; l = l->Flink)
        knrv_list_push_tail(list, &KNRV_CONTAINER(l, tessela_request, chain_link)->queue_link);
}

// The caller holds the lock of the queue. Each request leaves its queue before it joins the list,
// because both use the same queue link. Pass chains only for the Hold Q: elsewhere the members are
// queued themselves and would be linked twice.
void take_queue(tessela_request_queue* queue, LIST_ENTRY* list, bool chains) {
    while (!knrv_list_empty(&queue->list)) {
        tessela_request* request = KNRV_CONTAINER(queue->list.Flink, tessela_request, queue_link);
        tessela_dequeue_request(request);
        if (chains) take_held_chain(request, list);
        else knrv_list_push_tail(list, &request->queue_link);
    }
}

// The ordered ring is retired only by the worker: a submitter that finds the channel failed takes
// everything else and leaves the ring to the worker, or both could take the same request.
void fail_queued(tessela_channel* channel, uint64_t* sleep_us, bool is_worker) {
    // Requests are gathered here under the locks and failed only after the last one is released.
    LIST_ENTRY taken;
    knrv_list_init(&taken);
    tessela_queues* q = channel->queues;
    knrv_spin_lock(&channel->hcq_lock);
    // The engines stop first, so that nothing the card still holds can reach a buffer given back below.
    dma_engine_reset(channel);
    knrv_spin_lock(&channel->queue_lock);
    take_queue(&q->ordered, &taken, false);
    take_queue(&q->groomer_ordered, &taken, false);
    take_queue(&q->hold, &taken, true);
    take_queue(&q->zero, &taken, false);
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
        take_queue(&q->read[b], &taken, false);
        take_queue(&q->groomer_read[b], &taken, false);
    }
    // Zeroed under the same lock that emptied the queues; a stale positive count would make
    // issue_step and the wakers believe that requests still wait.
    knrv_atomic_store(&channel->queued_requests, 0);
    knrv_atomic_store(&channel->counted_requests, 0);
    knrv_spin_unlock(&channel->queue_lock);
    knrv_spin_lock(&channel->read_retry_lock);
    take_queue(&q->rr, &taken, false);
    knrv_spin_unlock(&channel->read_retry_lock);
    // The flush queue is guarded by the command-queue lock, which is still held here.
    take_queue(&q->flush, &taken, false);
    tessela_ordered_ring* ordered = channel->ordered_ring;
    const bool ordered_left = !is_worker && knrv_atomic_load(&ordered->slots[knrv_atomic_load(&ordered->consumer)]);
    if (is_worker) tessela_drain_ordered(channel, &taken);
    tessela_cq_claim(channel);
    tessela_drain_inflight(channel, &taken);
    tessela_cq_release(channel);
    // Nothing is left to issue, except an ordered ring that a submitter had to leave; for that the
    // flag is set again below.
    knrv_atomic_fetch_and(&channel->flags, ~(LONG)TESSELA_CHF_NEEDS_ISSUE);
    knrv_spin_unlock(&channel->hcq_lock);

    int count = 0;
    LIST_ENTRY* link;
    while ((link = knrv_list_pop_head(&taken)) != nullptr) {
        tessela_fail_request(channel, KNRV_CONTAINER(link, tessela_request, queue_link));
        ++count;
    }
    if (count) {
        knrv_print(TESSELA_MSG_FAILED_FROM_BAD_STATE, KNRV_LEVEL_VERBOSE, tessela_channel_name(channel), count);
        // Failing a request does not finish it: the worker still has to complete it, and on a
        // failed channel only a flag such as this keeps it from sleeping.
        set_flags(channel, TESSELA_CHF_NEEDS_COMPLETION);
        tessela_wake_worker(channel);
    }
    if (ordered_left) {
        // Must follow the clearing above. The worker's next pass then comes through here with
        // is_worker set and drains the ring.
        set_flags(channel, TESSELA_CHF_NEEDS_ISSUE);
        tessela_wake_worker(channel);
    }
    *sleep_us = TESSELA_WORKER_SLEEP_US;
}

}  // namespace

int tessela_submit_request(tessela_request* request) {
    tessela_channel* channel = request->channel;
    if (!request->submit_us) request->submit_us = knrv_uptime_us();
    // The result tells only how the preparation went: the chain is queued and serviced whatever it
    // is.
    const int rc = tessela_prepare_chain(request);
    knrv_spin_lock(&channel->queue_lock);
    count_submission(channel, request);
    tessela_enqueue_request(channel, request, true, false);
    knrv_spin_unlock(&channel->queue_lock);
    // Called after the queue lock is dropped, because the service may take that lock itself.
    tessela_channel_service(channel, false);
    return rc;
}

void tessela_submit_block_request(tessela_request* request) {
    tessela_channel* channel = request->channel;
    if (!request->submit_us) request->submit_us = knrv_uptime_us();
    tessela_prepare_chain(request);
    // With TESSELA_REQ_LOCKED_SUBMIT the caller already holds the queue lock and keeps it: nothing
    // here locks, unlocks, marks the trim tracker or runs the service.
    const bool locked = (request->flags & TESSELA_REQ_LOCKED_SUBMIT) != 0;
    if (!locked) {
        knrv_spin_lock(&channel->queue_lock);
        // A write meets a trim of free clusters: the clusters it writes are in use now. The store's
        // system addresses lie above every tracked sector and mark nothing.
        if (channel->trim_tracker && request->type == TESSELA_REQ_APPEND && request->data_op == TESSELA_DATA_PACKETS &&
            request->packet_format.payload_bytes) {
            // Size over payload gives the packets written: 65536 bytes at 4096 each mark 16. The
            // test for a nonzero payload above also guards this division.
            bitmap_trim_mark(channel->trim_tracker, request->log_header,
                             request->size / request->packet_format.payload_bytes);
        }
    }
    count_submission(channel, request);
    // Read under the queue lock, as the release does, so a request either joins the Hold Q before
    // it is emptied or goes straight to its queue afterwards.
    if (knrv_atomic_load(&channel->hold_count) != 0) {
        tessela_request_queue* hold = &channel->queues->hold;
        // Only the head is linked, and the count and queue pointer are set by hand so that
        // tessela_dequeue_request can take it off again. The service is not run; the release wakes
        // the worker.
        knrv_list_push_tail(&hold->list, &request->queue_link);
        hold->count++;
        request->queue = hold;
        if (!locked) knrv_spin_unlock(&channel->queue_lock);
        return;
    }
    tessela_enqueue_request(channel, request, true, false);
    if (locked) return;
    knrv_spin_unlock(&channel->queue_lock);
    tessela_channel_service(channel, false);
}

void tessela_release_held_requests(tessela_channel* channel) {
    if (knrv_atomic_load(&channel->hold_count) == 0) return;
    knrv_spin_lock(&channel->queue_lock);
    // Another release may have dropped the last hold since the unlocked look; without this second
    // test the count would go below zero.
    if (knrv_atomic_load(&channel->hold_count) == 0) {
        knrv_spin_unlock(&channel->queue_lock);
        return;
    }
    // Holds nest: going from 2 to 1 moves nothing, and only the last release empties the queue. It
    // does so from the front under the queue lock, so held requests keep their order and no new
    // submission slips in between.
    if (knrv_atomic_dec(&channel->hold_count) == 0) {
        tessela_request_queue* hold = &channel->queues->hold;
        while (!knrv_list_empty(&hold->list)) {
            tessela_request* head = KNRV_CONTAINER(hold->list.Flink, tessela_request, queue_link);
            tessela_dequeue_request(head);
            tessela_enqueue_request(channel, head, true, false);
        }
    }
    knrv_spin_unlock(&channel->queue_lock);
    if (knrv_atomic_load(&channel->queued_requests) > 0) {
        set_flags(channel, TESSELA_CHF_NEEDS_ISSUE);
        tessela_wake_worker(channel);
    }
}

// Submitters run only the sync check and the issue step. Retirement, state reports, the watchdog
// and interrupt rearming belong to the worker, whose next sleep is bounded by the returned time.
uint64_t tessela_channel_service(tessela_channel* channel, bool is_worker) {
    const uint64_t now = knrv_uptime_us();
    uint64_t sleep_us = sync_sleep(channel, now);
    if (is_worker) {
        const LONG state = knrv_atomic_load(&channel->state.value);
        if (state != knrv_atomic_load(&channel->last_state)) {
            if (channel->client_ops && channel->client_ops->state_changed) channel->client_ops->state_changed(channel);
            // Stores the value that was reported, not a fresh read: a change during the callback
            // still differs from it and is reported on the next pass.
            knrv_atomic_store(&channel->last_state, state);
        }
        worker_progress(channel, now);
        pci_snapshot_due(channel, now);
    }
    issue_step(channel, is_worker, &sleep_us);
    if (is_worker) interrupt_step(channel);
    return sleep_us;
}

void tessela_wake_worker(tessela_channel* channel) {
    // Set the flag that describes the work before calling, or this finds no work and wakes nobody.
    if ((flags_of(channel) & (LONG)TESSELA_CHF_WORKER_RUNNING) || !tessela_worker_has_work(channel)) return;
    knrv_spin_lock(&channel->worker_lock);
    knrv_cv_broadcast(&channel->worker_wake);
    knrv_spin_unlock(&channel->worker_lock);
}

bool tessela_worker_has_work(tessela_channel* channel) { return has_work(channel, true); }

// The verdict is cached and refreshed at most once per TESSELA_BUSY_EVAL_US, so it may lag behind
// the ratio that update_busy keeps.
bool tessela_channel_busy(tessela_channel* channel) {
    const uint64_t now = knrv_uptime_us();
    if (now - channel->busy_eval_us >= TESSELA_BUSY_EVAL_US) {
        channel->busy_eval_us = now;
        knrv_atomic_store(&channel->busy_result, knrv_atomic_load(&channel->busy_ratio) > TESSELA_BUSY_RATIO ? 1 : 0);
    }
    return knrv_atomic_load(&channel->busy_result) != 0;
}

// The worker's running mark goes before it looks for work: a waker that sets a flag and finds the mark
// clear wakes it under the worker lock, which the worker holds from its look until it waits.
int tessela_channel_worker(void* arg) {
    tessela_channel* channel = (tessela_channel*)arg;
    set_flags(channel, TESSELA_CHF_WORKER_RUNNING);
    uint64_t sleep_us = 0;
    while (!(flags_of(channel) & (LONG)TESSELA_CHF_STOP)) {
        if (!has_work(channel, true)) {
            knrv_spin_lock(&channel->worker_lock);
            for (;;) {
                knrv_atomic_fetch_and(&channel->flags, ~(LONG)TESSELA_CHF_WORKER_RUNNING);
                if (has_work(channel, !tessela_channel_failed(channel))) break;
                const int woken = knrv_cv_wait(&channel->worker_wake, &channel->worker_lock, (LONGLONG)sleep_us, TRUE);
                // A wakeup leads to another look for work; any other result, such as a timeout,
                // leaves the loop for a service pass, which is how a sync deadline gets noticed.
                if (woken != KNRV_WAIT_WOKEN) break;
            }
            set_flags(channel, TESSELA_CHF_WORKER_RUNNING);
            knrv_spin_unlock(&channel->worker_lock);
        }
        // The flag needs no handling of its own: it ended the sleep, and the service below
        // computes a new one from the current deadline. Cleared before that, so a later change is
        // not missed.
        take_flag(channel, TESSELA_CHF_DEADLINE_CHANGED);
        if (take_flag(channel, TESSELA_CHF_GC_KICK)) gc_kick_selector(channel);
        sleep_us = tessela_channel_service(channel, true);
    }
    knrv_spin_lock(&channel->worker_exit_lock);
    // Set and announced under the exit lock, so a waiter that tests the flag under it cannot miss
    // the broadcast. The running mark stays set, which turns later wake calls into no-ops.
    set_flags(channel, TESSELA_CHF_WORKER1_EXITED);
    knrv_cv_broadcast(&channel->worker_exit);
    knrv_spin_unlock(&channel->worker_exit_lock);
    return 0;
}

void tessela_check_bus_enumeration(tessela_channel* channel) {
    if (!channel->bus_check_enabled || !channel->window) return;
    if (bar_read32(bar_reg(channel->window, TESSELA_REG_BUS_ENUMERATION), channel->window) != TESSELA_BUS_LOST) return;
    knrv_print(TESSELA_MSG_LOST_BUS, KNRV_LEVEL_ERROR, tessela_channel_name(channel));
    // Switched off before failing the channel, so the loss is reported once and later passes skip
    // the register read.
    channel->bus_check_enabled = 0;
    tessela_fail_channel(channel, 1);
}

// Drains as the worker does, ordered ring included, so it must not run while the worker may be
// retiring that ring.
void tessela_fail_queued_requests(tessela_channel* channel, uint64_t* sleep_us) { fail_queued(channel, sleep_us, true); }
