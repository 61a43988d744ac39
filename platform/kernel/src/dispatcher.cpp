// Events and waits: notification and synchronization events, KeWaitForSingleObject with a relative
// time-out on the kernel clock, and alerts.
#include "internal.h"

namespace nrvplat::detail {

namespace {

// Callers hold the dispatcher lock. Without it, two threads repairing the same zero-filled event
// could each reset the links, and the second would drop a waiter the first had just queued.
void ensure_list(KEVENT* e) {
    // Zero-filled events are tolerated: an empty list is one that links to itself.
    if (!e->Header.WaitList.Flink) e->Header.WaitList.Flink = e->Header.WaitList.Blink = &e->Header.WaitList;
}

// Links the block in at the tail while first_waiter takes from the head, so waiters are served in
// arrival order. The old tail must be linked to the block before head->Blink is overwritten, since
// that is the only path to it. The block sits on the waiting thread's stack, so it has to be off
// the list before that function returns.
void enqueue(KEVENT* e, WaitBlock& wb) {
    LIST_ENTRY* head = &e->Header.WaitList;
    wb.entry.Flink = head;
    wb.entry.Blink = head->Blink;
    head->Blink->Flink = &wb.entry;
    head->Blink = &wb.entry;
}

WaitBlock* first_waiter(KEVENT* e) {
    LIST_ENTRY* head = &e->Header.WaitList;
    // The link is the wait block's first member.
    return head->Flink == head ? nullptr : reinterpret_cast<WaitBlock*>(head->Flink);
}

// True when the event satisfies a wait now; a synchronization event is reset by the wait it satisfies.
bool try_satisfy(KEVENT* e) {
    if (!e->Header.SignalState) return false;
    if (e->Header.Type == SynchronizationEvent) e->Header.SignalState = 0;
    return true;
}

}  // namespace

// Returns the state from before the call. A notification event stays at 1 and releases all its
// waiters; the loop rereads the head on each pass, so it ends only if complete_waiter unlinks the
// block. Take a synchronization event with two waiters: the first set wakes the older, the second
// set wakes the other, and a third finds nobody and stores 1 for the next wait. All three return
// 0.
LONG set_event_internal(KEVENT* e) {
    std::lock_guard<std::mutex> l(dispatcher_lock());
    ensure_list(e);
    LONG previous = e->Header.SignalState;
    if (e->Header.Type == NotificationEvent) {
        e->Header.SignalState = 1;
        while (WaitBlock* w = first_waiter(e)) complete_waiter(*w, STATUS_SUCCESS);
    } else if (WaitBlock* w = first_waiter(e)) {
        complete_waiter(*w, STATUS_SUCCESS);  // handed straight to one waiter: the event stays reset
    } else {
        e->Header.SignalState = 1;
    }
    return previous;
}

// Waits with no deadline, and without the argument and IRQL checks of KeWaitForSingleObject, so
// those are up to the caller. The state test and the queueing share one hold of the lock; a set
// arriving between them would otherwise see no waiter, and this thread would sleep through it.
void wait_event_internal(KEVENT* event) {
    std::unique_lock<std::mutex> lk(dispatcher_lock());
    ensure_list(event);
    if (try_satisfy(event)) return;
    WaitBlock wb;
    enqueue(event, wb);
    block_on(lk, wb);
}

}  // namespace nrvplat::detail

using namespace nrvplat;
using namespace nrvplat::detail;

extern "C" {

void KeInitializeEvent(KEVENT* Event, EVENT_TYPE Type, BOOLEAN State) {
    if (!current_thread("KeInitializeEvent") || !Event) return;
    Event->Header.Type = Type;
    Event->Header.SignalState = State ? 1 : 0;
    Event->Header.WaitList.Flink = Event->Header.WaitList.Blink = &Event->Header.WaitList;
}

LONG KeSetEvent(KEVENT* Event, KPRIORITY Increment, BOOLEAN Wait) {
    static const char* R = "KeSetEvent";
    if (!current_thread(R) || !Event) return 0;
    (void)Increment;
    require_irql_at_most(DISPATCH_LEVEL, R);
    if (Wait) {
        report_fault("unsupported call", 0, FaultClass::checked, R, (uint64_t)Event, 0, 0, 0,
                     "KeSetEvent with Wait TRUE is not offered; the event is set without it");
    }
    return set_event_internal(Event);
}

void KeClearEvent(KEVENT* Event) {
    static const char* R = "KeClearEvent";
    if (!current_thread(R) || !Event) return;
    require_irql_at_most(DISPATCH_LEVEL, R);
    std::lock_guard<std::mutex> l(dispatcher_lock());
    Event->Header.SignalState = 0;
}

// Differs from KeClearEvent only in returning the old state. Neither touches the wait list:
// threads already queued stay there until a later set.
LONG KeResetEvent(KEVENT* Event) {
    static const char* R = "KeResetEvent";
    if (!current_thread(R) || !Event) return 0;
    require_irql_at_most(DISPATCH_LEVEL, R);
    std::lock_guard<std::mutex> l(dispatcher_lock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

LONG KeReadStateEvent(KEVENT* Event) {
    static const char* R = "KeReadStateEvent";
    if (!current_thread(R) || !Event) return 0;
    require_irql_at_most(DISPATCH_LEVEL, R);
    std::lock_guard<std::mutex> l(dispatcher_lock());
    return Event->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               LARGE_INTEGER* Timeout) {
    static const char* R = "KeWaitForSingleObject";
    KThread* t = current_thread(R);
    if (!t) return STATUS_UNSUCCESSFUL;
    auto* event = static_cast<KEVENT*>(Object);
    if (!event || (event->Header.Type != NotificationEvent && event->Header.Type != SynchronizationEvent) ||
        WaitReason != Executive || WaitMode != KernelMode) {
        report_fault("unsupported call", 0, FaultClass::checked, R, (uint64_t)Object, (uint64_t)WaitReason,
                     (uint64_t)WaitMode, 0, "only kernel-mode executive waits on events are offered");
        return STATUS_INVALID_PARAMETER;
    }
    if (Timeout && Timeout->QuadPart > 0) {
        report_fault("unsupported call", 0, FaultClass::checked, R, (uint64_t)Object, (uint64_t)Timeout->QuadPart, 0,
                     0, "absolute time-outs are not offered; give a relative (negative) one");
        return STATUS_INVALID_PARAMETER;
    }
    // A null Timeout waits without limit, zero only tests the event, and a negative value is a
    // span in 100 ns units, so -10000000 means one second.
    bool poll = Timeout && Timeout->QuadPart == 0;
    if (poll) {
        // A poll never sleeps, so it is allowed at DISPATCH_LEVEL; any other wait must first pass
        // the check that this thread may block.
        require_irql_at_most(DISPATCH_LEVEL, R);
    } else {
        check_may_block(t, R);
    }
    NTSTATUS s;
    {
        std::unique_lock<std::mutex> lk(dispatcher_lock());
        ensure_list(event);
        // The event is tested before the time-out is looked at, so a poll of a signalled event
        // succeeds, and on a synchronization event it also uses up the signal.
        if (try_satisfy(event)) {
            s = STATUS_SUCCESS;
        } else if (poll) {
            s = STATUS_TIMEOUT;
        } else {
            WaitBlock wb;
            wb.alertable = Alertable != 0;
            if (Timeout) {
                wb.has_deadline = true;
                // The relative span becomes a fixed point on the kernel clock, read under the same
                // lock hold that queues the block.
                wb.deadline = deadline_after(clock_elapsed_locked(), Timeout->QuadPart);
            }
            enqueue(event, wb);
            s = block_on(lk, wb);
        }
    }
    // Runs after the inner scope has released the dispatcher lock, and for waits that were
    // satisfied at once or timed out as well.
    migrate_after_wait(t);
    return s;
}

}  // extern "C"
