// Locks and waiting: spin lock, the two reader-writer operation sets and their choice at driver
// entry, the condition variable, the state variable and its transition tables.
#include "nrv-port/knrv_sync.h"

#include "nrv-port/knrv_globals.h"

// ---- mutex

void knrv_mutex_init(knrv_mutex* mutex) { ExInitializeFastMutex(&mutex->mutex); }
void knrv_mutex_lock(knrv_mutex* mutex) { ExAcquireFastMutex(&mutex->mutex); }
void knrv_mutex_unlock(knrv_mutex* mutex) { ExReleaseFastMutex(&mutex->mutex); }

// ---- spin lock

void knrv_spin_lock_init(knrv_spinlock* lock) {
    KeInitializeSpinLock(&lock->lock);
    lock->irql = PASSIVE_LEVEL;
}

void knrv_spin_lock(knrv_spinlock* lock) {
    KIRQL old;
    KeAcquireSpinLock(&lock->lock, &old);
    lock->irql = old;
}

bool knrv_spin_trylock(knrv_spinlock* lock) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    if (!KeTryToAcquireSpinLockAtDpcLevel(&lock->lock)) {
        KeLowerIrql(old);
        return false;
    }
    lock->irql = old;
    return true;
}

void knrv_spin_unlock(knrv_spinlock* lock) {
    // Read before the release: the next holder overwrites it.
    const KIRQL old = lock->irql;
    KeReleaseSpinLock(&lock->lock, old);
}

// ---- reader-writer lock, native set over the executive shared/exclusive spin lock

static knrv_optional_routines native_routines;

static void native_init(knrv_rwlock* lock, const char* name) {
    (void)lock;
    (void)name;
}

static void native_destroy(knrv_rwlock* lock) { (void)lock; }

static void native_write_lock(knrv_rwlock* lock, KIRQL* saved_irql) {
    KeRaiseIrql(DISPATCH_LEVEL, saved_irql);
    native_routines.ex_acquire_spin_lock_exclusive_at_dpc_level(&lock->u.native);
}

static void native_write_unlock(knrv_rwlock* lock, KIRQL saved_irql) {
    native_routines.ex_release_spin_lock_exclusive_from_dpc_level(&lock->u.native);
    KeLowerIrql(saved_irql);
}

static void native_read_lock(knrv_rwlock* lock, KIRQL* saved_irql) {
    KeRaiseIrql(DISPATCH_LEVEL, saved_irql);
    native_routines.ex_acquire_spin_lock_shared_at_dpc_level(&lock->u.native);
}

static void native_read_unlock(knrv_rwlock* lock, KIRQL saved_irql) {
    native_routines.ex_release_spin_lock_shared_from_dpc_level(&lock->u.native);
    KeLowerIrql(saved_irql);
}

static const knrv_rwlock_operations native_ops = {
    native_init, native_destroy, native_write_lock, native_write_unlock, native_read_lock, native_read_unlock,
};

// ---- reader-writer lock, fallback set: queued gate, writer lock, reader count

static void fallback_init(knrv_rwlock* lock, const char* name) {
    (void)name;
    KeInitializeSpinLock(&lock->u.fallback.gate);
    KeInitializeSpinLock(&lock->u.fallback.writer);
    lock->u.fallback.readers = 0;
}

static void fallback_destroy(knrv_rwlock* lock) { (void)lock; }

// A writer holding the gate while it waits for the writer lock holds back every later reader, so
// writers are not starved by a stream of readers.
static void fallback_write_lock(knrv_rwlock* lock, KIRQL* saved_irql) {
    KLOCK_QUEUE_HANDLE gate;
    KeRaiseIrql(DISPATCH_LEVEL, saved_irql);
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock->u.fallback.gate, &gate);
    KeAcquireSpinLockAtDpcLevel(&lock->u.fallback.writer);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&gate);
}

static void fallback_write_unlock(knrv_rwlock* lock, KIRQL saved_irql) {
    KeReleaseSpinLockFromDpcLevel(&lock->u.fallback.writer);
    KeLowerIrql(saved_irql);
}

static void fallback_read_lock(knrv_rwlock* lock, KIRQL* saved_irql) {
    KLOCK_QUEUE_HANDLE gate;
    KeRaiseIrql(DISPATCH_LEVEL, saved_irql);
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock->u.fallback.gate, &gate);
    if (InterlockedIncrement(&lock->u.fallback.readers) == 1) {
        KeAcquireSpinLockAtDpcLevel(&lock->u.fallback.writer);
    }
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&gate);
}

// The last reader releases the writer lock for the group, on whichever processor it runs.
static void fallback_read_unlock(knrv_rwlock* lock, KIRQL saved_irql) {
    if (InterlockedDecrement(&lock->u.fallback.readers) == 0) {
        KeReleaseSpinLockFromDpcLevel(&lock->u.fallback.writer);
    }
    KeLowerIrql(saved_irql);
}

static const knrv_rwlock_operations fallback_ops = {
    fallback_init,      fallback_destroy,   fallback_write_lock,
    fallback_write_unlock, fallback_read_lock, fallback_read_unlock,
};

knrv_rwlock_operations knrv_rwlock_ops = fallback_ops;

void knrv_rwlock_select(void) {
    const knrv_optional_routines& r = knrv_globals.routines;
    if (r.ex_acquire_spin_lock_exclusive_at_dpc_level && r.ex_acquire_spin_lock_shared_at_dpc_level &&
        r.ex_release_spin_lock_exclusive_from_dpc_level && r.ex_release_spin_lock_shared_from_dpc_level) {
        native_routines = r;
        knrv_rwlock_ops = native_ops;
    } else {
        knrv_rwlock_ops = fallback_ops;
    }
}

bool knrv_rwlock_native(void) { return knrv_rwlock_ops.write_lock == native_write_lock; }

// ---- condition variable

namespace {

struct cv_waiter {
    LIST_ENTRY link;
    KEVENT event;
};

}  // namespace

// Zero-filled storage has a null head; it becomes an empty list the first time the lock is held.
static void cv_list_ready(knrv_cv* cv) {
    if (cv->waiters.Flink == nullptr) {
        cv->waiters.Flink = &cv->waiters;
        cv->waiters.Blink = &cv->waiters;
    }
}

static void cv_lock(knrv_cv* cv) {
    KIRQL old;
    KeAcquireSpinLock(&cv->lock, &old);
    cv->irql = old;
    cv_list_ready(cv);
}

static void cv_unlock(knrv_cv* cv) {
    const KIRQL old = cv->irql;
    KeReleaseSpinLock(&cv->lock, old);
}

static void list_unlink(LIST_ENTRY* entry) {
    LIST_ENTRY* next = entry->Flink;
    LIST_ENTRY* prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
}

// Takes the longest waiter and sets its event, all under the cv's lock: a waiter whose wait ended
// by time-out must take the cv's lock before it leaves, so its event on its stack is still alive
// when it is set. The taken waiter's link points at itself, which tells it the wake-up was its own.
static bool cv_wake_oldest_locked(knrv_cv* cv) {
    LIST_ENTRY* tail = cv->waiters.Blink;
    if (tail == &cv->waiters) {
        return false;
    }
    list_unlink(tail);
    tail->Flink = tail;
    tail->Blink = tail;
    cv_waiter* waiter = reinterpret_cast<cv_waiter*>(reinterpret_cast<char*>(tail) - offsetof(cv_waiter, link));
    KeSetEvent(&waiter->event, 1, FALSE);
    return true;
}

void knrv_cv_init(knrv_cv* cv) {
    cv->waiters.Flink = &cv->waiters;
    cv->waiters.Blink = &cv->waiters;
    KeInitializeSpinLock(&cv->lock);
    cv->irql = PASSIVE_LEVEL;
}

int knrv_cv_signal(knrv_cv* cv) {
    cv_lock(cv);
    const bool woken = cv_wake_oldest_locked(cv);
    cv_unlock(cv);
    return woken ? 1 : 0;
}

// One pass under the lock: waiters that re-queue after this call are not woken again by it.
void knrv_cv_broadcast(knrv_cv* cv) {
    cv_lock(cv);
    while (cv_wake_oldest_locked(cv)) {
    }
    cv_unlock(cv);
}

int knrv_cv_wait(knrv_cv* cv, knrv_spinlock* caller_lock, LONGLONG timeout_us, BOOLEAN alertable) {
    cv_waiter waiter;
    KeInitializeEvent(&waiter.event, SynchronizationEvent, FALSE);

    cv_lock(cv);
    waiter.link.Flink = cv->waiters.Flink;
    waiter.link.Blink = &cv->waiters;
    cv->waiters.Flink->Blink = &waiter.link;
    cv->waiters.Flink = &waiter.link;
    cv_unlock(cv);
    knrv_spin_unlock(caller_lock);

    LARGE_INTEGER relative;
    LARGE_INTEGER* timeout = nullptr;
    if (timeout_us != KNRV_WAIT_FOREVER) {
        // Negative means relative; a time-out too large for 100 ns units is as good as none.
        const LONGLONG us = timeout_us < 0 ? 0 : timeout_us;
        relative.QuadPart = us > KNRV_WAIT_FOREVER / 10 ? -KNRV_WAIT_FOREVER : -(us * 10);
        timeout = &relative;
    }
    const NTSTATUS status = KeWaitForSingleObject(&waiter.event, Executive, KernelMode, alertable, timeout);

    // Caller's lock before the cv's lock: signallers hold the caller's (state) lock while they take
    // the cv's lock.
    knrv_spin_lock(caller_lock);
    cv_lock(cv);
    const bool taken = waiter.link.Flink == &waiter.link;
    if (!taken) {
        list_unlink(&waiter.link);
    }
    cv_unlock(cv);

    // A wake-up that took this waiter off the list counts even when the wait itself ended otherwise;
    // reporting a time-out then would lose the signaller's wake-up.
    if (taken || status == STATUS_SUCCESS) {
        return KNRV_WAIT_WOKEN;
    }
    return status == STATUS_TIMEOUT ? KNRV_WAIT_TIMED_OUT : KNRV_WAIT_INTERRUPTED;
}

// ---- state variable

void knrv_state_init(knrv_state_var* state, int value) {
    state->value = value;
    knrv_cv_init(&state->cv);
    knrv_spin_lock_init(&state->lock);
}

int knrv_state_vset(knrv_state_var* state, int* previous, int new_value, int count, va_list allowed) {
    int accepted = 0;
    knrv_spin_lock(&state->lock);
    const int current = state->value;
    if (previous) {
        *previous = current;
    }
    if (count <= 0) {
        accepted = current != new_value;
    } else {
        for (int i = 0; i < count; i++) {
            if (va_arg(allowed, int) == current) {
                accepted = 1;
                break;
            }
        }
    }
    if (accepted && current != new_value) {
        // Announced under the state's lock, so a waiter between its check and its sleep (queued
        // before it dropped this lock) cannot miss it.
        __atomic_store_n(&state->value, new_value, __ATOMIC_SEQ_CST);
        knrv_cv_broadcast(&state->cv);
    }
    knrv_spin_unlock(&state->lock);
    return accepted;
}

int knrv_state_set(knrv_state_var* state, int new_value, int count, ...) {
    va_list allowed;
    va_start(allowed, count);
    const int accepted = knrv_state_vset(state, nullptr, new_value, count, allowed);
    va_end(allowed);
    return accepted;
}

int knrv_state_not_in(knrv_state_var* state, int count, ...) {
    const int current = __atomic_load_n(&state->value, __ATOMIC_SEQ_CST);
    int none = 1;
    va_list values;
    va_start(values, count);
    for (int i = 0; i < count; i++) {
        if (va_arg(values, int) == current) {
            none = 0;
            break;
        }
    }
    va_end(values);
    return none;
}

int knrv_state_wait_any(knrv_state_var* state, int count, const char* names, ...) {
    (void)names;
    va_list values;
    va_start(values, names);
    knrv_spin_lock(&state->lock);
    for (;;) {
        va_list each;
        va_copy(each, values);
        for (int i = 0; i < count; i++) {
            if (va_arg(each, int) == state->value) {
                va_end(each);
                va_end(values);
                return i;
            }
        }
        va_end(each);
        knrv_cv_wait(&state->cv, &state->lock, KNRV_WAIT_FOREVER, FALSE);
    }
}

void knrv_state_dec(knrv_state_var* state) {
    knrv_spin_lock(&state->lock);
    __atomic_sub_fetch(&state->value, 1, __ATOMIC_SEQ_CST);
    knrv_cv_broadcast(&state->cv);
    knrv_spin_unlock(&state->lock);
}

// ---- state transition tables

int knrv_state_apply_table(knrv_state_var* state, const knrv_state_transition* table) {
    knrv_spin_lock(&state->lock);
    const int current = state->value;
    // A value outside the mask's 32 bits matches no row.
    const ULONG bit = current >= 0 && current < 32 ? knrv_state_bit(current) : 0;
    const knrv_state_transition* row = table;
    while (row->result != -1 && !(row->mask & bit)) {
        row++;
    }
    if (row->result != -1 && row->new_value != -1 && row->new_value != current) {
        __atomic_store_n(&state->value, (LONG)row->new_value, __ATOMIC_SEQ_CST);
        knrv_cv_broadcast(&state->cv);
    }
    knrv_spin_unlock(&state->lock);
    return row->result;
}
