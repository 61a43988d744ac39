// Spin locks: the ticket lock in KSPIN_LOCK (also behind the in-stack queued form, whose grant order is
// the ticket order) and the executive shared/exclusive spin lock, whose routines are found only by name.
#include <cstddef>

#include "internal.h"

namespace nrvplat::detail {

namespace {

ULONG load(ULONG* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
ULONG_PTR owner_of(KSPIN_LOCK* l) { return __atomic_load_n(&l->Owner, __ATOMIC_RELAXED); }

// The two tickets as one aligned word, NextTicket in its low half: the release serves the next ticket
// and reads who queued in one step. A waiter reads the serving ticket through the same word, so that the
// release and the acquire are one location to every tool that follows their order.
using TicketPair = uint64_t __attribute__((may_alias));
static_assert(offsetof(KSPIN_LOCK, NextTicket) == 0 && offsetof(KSPIN_LOCK, ServingTicket) == 4 &&
              alignof(KSPIN_LOCK) >= 8 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
TicketPair* pair_of(KSPIN_LOCK* l) { return reinterpret_cast<TicketPair*>(l); }
ULONG serving_of(KSPIN_LOCK* l) { return (ULONG)(__atomic_load_n(pair_of(l), __ATOMIC_SEQ_CST) >> 32); }

// Both checks come before the lock is touched, so a fatal report leaves it as it was.
bool may_acquire(KThread* t, KSPIN_LOCK* lock, const char* routine) {
    if (!lock) return false;
    if (owner_of(lock) == (ULONG_PTR)t) {
        report_fault("SPIN_LOCK_ALREADY_OWNED", 0x0F, FaultClass::fatal, routine, (uint64_t)lock, 0, 0, 0,
                     "the thread already holds this spin lock");
        return false;
    }
    return true;
}

// A waiter that sleeps names its ticket's bit, so that a release wakes the next in line and no other.
uint32_t ticket_bit(ULONG ticket) { return 1u << (ticket % 32); }

void acquire_ticket(KThread* t, KSPIN_LOCK* lock) {
    const ULONG ticket = __atomic_fetch_add(&lock->NextTicket, 1, __ATOMIC_SEQ_CST);
    for (unsigned round = 0;; ++round) {
        const ULONG serving = serving_of(lock);
        if (serving == ticket) break;
        park_if_halted();  // the holder may never release it now
        if (round < kSpinRounds + kYieldRounds) {
            spin_pause(round);
        } else {
            word_wait(&lock->ServingTicket, serving, ticket_bit(ticket));
        }
    }
    __atomic_store_n(&lock->Owner, (ULONG_PTR)t, __ATOMIC_RELAXED);
    note_lock_acquired(lock, "spin lock");
}

bool may_release(KThread* t, KSPIN_LOCK* lock, const char* routine) {
    if (!lock) return false;
    if (t->irql < DISPATCH_LEVEL) {
        report_fault("SPIN_LOCK_NOT_OWNED", 0x10, FaultClass::fatal, routine, (uint64_t)lock, t->irql, 0, 0,
                     "release below DISPATCH (IRQL %u)", t->irql);
        return false;
    }
    if (load(&lock->NextTicket) == load(&lock->ServingTicket)) {
        report_fault("SPIN_LOCK_NOT_OWNED", 0x10, FaultClass::fatal, routine, (uint64_t)lock, t->irql, 0, 0,
                     "release of a free spin lock");
        return false;
    }
    return true;
}

// Once the next ticket is served its owner may free the lock, so nothing of it is read after that step;
// the wake only names the word's address. A waiter that found its ticket not served yet either queued
// before the step, and is woken, or sees the new serving ticket before it sleeps.
void release_ticket(KSPIN_LOCK* lock) {
    __atomic_store_n(&lock->Owner, (ULONG_PTR)0, __ATOMIC_RELAXED);
    note_lock_released(lock);
    const uint64_t before = __atomic_fetch_add(pair_of(lock), uint64_t{1} << 32, __ATOMIC_SEQ_CST);
    const ULONG next = (ULONG)(before >> 32) + 1;
    if ((ULONG)before != next) word_wake(&lock->ServingTicket, ticket_bit(next));
}

// The AtDpcLevel forms rely on the caller having raised; below DISPATCH nothing holds the processor.
void require_dispatch(KThread* t, const char* routine) {
    if (t->irql < DISPATCH_LEVEL) {
        report_fault("IRQL_NOT_GREATER_OR_EQUAL", 0x09, FaultClass::checked, routine, 0, t->irql, DISPATCH_LEVEL, 0,
                     "%s called at IRQL %u, below DISPATCH", routine, t->irql);
    }
}

bool acquire_raising(KThread* t, KSPIN_LOCK* lock, KIRQL* old, const char* routine) {
    *old = t->irql;
    require_irql_at_most(DISPATCH_LEVEL, routine);
    if (!may_acquire(t, lock, routine)) return false;
    if (t->irql < DISPATCH_LEVEL) set_irql(t, DISPATCH_LEVEL);
    acquire_ticket(t, lock);
    return true;
}

void release_lowering(KThread* t, KSPIN_LOCK* lock, KIRQL level, const char* routine) {
    if (!may_release(t, lock, routine)) return;
    release_ticket(lock);
    if (level > t->irql) {
        report_fault("IRQL_NOT_LESS_OR_EQUAL", 0x0A, FaultClass::checked, routine, 0, t->irql, level, 0,
                     "release restores IRQL %u above the current %u", level, t->irql);
    }
    set_irql(t, level);
}

// Executive shared/exclusive lock word: bit 31 a writer holds it, bits 24-30 writers waiting,
// bits 0-23 readers. A waiting writer keeps new readers out.
constexpr ULONG ex_writer = 0x80000000u;
constexpr ULONG ex_waiting_one = 0x01000000u;
constexpr ULONG ex_waiting_mask = 0x7F000000u;
constexpr ULONG ex_readers_mask = 0x00FFFFFFu;

ULONG* ex_word(EX_SPIN_LOCK volatile* l) { return (ULONG*)const_cast<EX_SPIN_LOCK*>(l); }

void ExAcquireSpinLockSharedAtDpcLevel(EX_SPIN_LOCK volatile* SpinLock) {
    static const char* R = "ExAcquireSpinLockSharedAtDpcLevel";
    KThread* t = current_thread(R);
    if (!t || !SpinLock) return;
    require_dispatch(t, R);
    ULONG* w = ex_word(SpinLock);
    for (unsigned round = 0;; ++round) {
        ULONG v = load(w);
        if ((v & (ex_writer | ex_waiting_mask)) == 0 &&
            __atomic_compare_exchange_n(w, &v, v + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            break;
        park_if_halted();
        spin_pause(round);
    }
    note_lock_acquired((const void*)SpinLock, "shared spin lock");
}

void ExReleaseSpinLockSharedFromDpcLevel(EX_SPIN_LOCK volatile* SpinLock) {
    static const char* R = "ExReleaseSpinLockSharedFromDpcLevel";
    KThread* t = current_thread(R);
    if (!t || !SpinLock) return;
    ULONG* w = ex_word(SpinLock);
    ULONG v = load(w);
    do {
        if ((v & ex_readers_mask) == 0) {
            report_fault("SPIN_LOCK_NOT_OWNED", 0x10, FaultClass::fatal, R, (uint64_t)SpinLock, v, 0, 0,
                         "shared release of a lock no reader holds");
            return;
        }
    } while (!__atomic_compare_exchange_n(w, &v, v - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    note_lock_released((const void*)SpinLock);
}

void ExAcquireSpinLockExclusiveAtDpcLevel(EX_SPIN_LOCK volatile* SpinLock) {
    static const char* R = "ExAcquireSpinLockExclusiveAtDpcLevel";
    KThread* t = current_thread(R);
    if (!t || !SpinLock) return;
    require_dispatch(t, R);
    ULONG* w = ex_word(SpinLock);
    __atomic_fetch_add(w, ex_waiting_one, __ATOMIC_ACQ_REL);
    for (unsigned round = 0;; ++round) {
        ULONG v = load(w);
        if ((v & (ex_writer | ex_readers_mask)) == 0 &&
            __atomic_compare_exchange_n(w, &v, (v - ex_waiting_one) | ex_writer, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            break;
        park_if_halted();
        spin_pause(round);
    }
    note_lock_acquired((const void*)SpinLock, "exclusive spin lock");
}

void ExReleaseSpinLockExclusiveFromDpcLevel(EX_SPIN_LOCK volatile* SpinLock) {
    static const char* R = "ExReleaseSpinLockExclusiveFromDpcLevel";
    KThread* t = current_thread(R);
    if (!t || !SpinLock) return;
    ULONG* w = ex_word(SpinLock);
    if ((load(w) & ex_writer) == 0) {
        report_fault("SPIN_LOCK_NOT_OWNED", 0x10, FaultClass::fatal, R, (uint64_t)SpinLock, load(w), 0, 0,
                     "exclusive release of a lock no writer holds");
        return;
    }
    note_lock_released((const void*)SpinLock);
    __atomic_fetch_and(w, ~ex_writer, __ATOMIC_RELEASE);
}

}  // namespace

void spinlocks_start() {
    register_optional_routine("ExAcquireSpinLockSharedAtDpcLevel", (void*)&ExAcquireSpinLockSharedAtDpcLevel);
    register_optional_routine("ExReleaseSpinLockSharedFromDpcLevel", (void*)&ExReleaseSpinLockSharedFromDpcLevel);
    register_optional_routine("ExAcquireSpinLockExclusiveAtDpcLevel", (void*)&ExAcquireSpinLockExclusiveAtDpcLevel);
    register_optional_routine("ExReleaseSpinLockExclusiveFromDpcLevel",
                              (void*)&ExReleaseSpinLockExclusiveFromDpcLevel);
}

}  // namespace nrvplat::detail

using namespace nrvplat;
using namespace nrvplat::detail;

extern "C" {

void KeInitializeSpinLock(KSPIN_LOCK* SpinLock) {
    if (!current_thread("KeInitializeSpinLock") || !SpinLock) return;
    *SpinLock = KSPIN_LOCK{};
}

void KeAcquireSpinLock(KSPIN_LOCK* SpinLock, KIRQL* OldIrql) {
    static const char* R = "KeAcquireSpinLock";
    KThread* t = current_thread(R);
    if (!t) return;
    KIRQL old;
    acquire_raising(t, SpinLock, &old, R);
    if (OldIrql) *OldIrql = old;
}

void KeReleaseSpinLock(KSPIN_LOCK* SpinLock, KIRQL NewIrql) {
    static const char* R = "KeReleaseSpinLock";
    KThread* t = current_thread(R);
    if (!t) return;
    release_lowering(t, SpinLock, NewIrql, R);
}

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* SpinLock) {
    static const char* R = "KeAcquireSpinLockAtDpcLevel";
    KThread* t = current_thread(R);
    if (!t) return;
    require_dispatch(t, R);
    require_irql_at_most(DISPATCH_LEVEL, R);
    if (!may_acquire(t, SpinLock, R)) return;
    acquire_ticket(t, SpinLock);
}

// A ticket is taken only when it would be served at once, so a refused try leaves the queue untouched.
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(KSPIN_LOCK* SpinLock) {
    static const char* R = "KeTryToAcquireSpinLockAtDpcLevel";
    KThread* t = current_thread(R);
    if (!t) return FALSE;
    require_dispatch(t, R);
    require_irql_at_most(DISPATCH_LEVEL, R);
    if (!may_acquire(t, SpinLock, R)) return FALSE;
    ULONG serving = serving_of(SpinLock);
    if (!__atomic_compare_exchange_n(&SpinLock->NextTicket, &serving, serving + 1, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED))
        return FALSE;
    __atomic_store_n(&SpinLock->Owner, (ULONG_PTR)t, __ATOMIC_RELAXED);
    note_lock_acquired(SpinLock, "spin lock");
    return TRUE;
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* SpinLock) {
    static const char* R = "KeReleaseSpinLockFromDpcLevel";
    KThread* t = current_thread(R);
    if (!t) return;
    if (!may_release(t, SpinLock, R)) return;
    release_ticket(SpinLock);
}

void KeAcquireInStackQueuedSpinLock(KSPIN_LOCK* SpinLock, KLOCK_QUEUE_HANDLE* LockHandle) {
    static const char* R = "KeAcquireInStackQueuedSpinLock";
    KThread* t = current_thread(R);
    if (!t || !LockHandle) return;
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = nullptr;
    KIRQL old;
    if (acquire_raising(t, SpinLock, &old, R)) LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = old;
}

void KeReleaseInStackQueuedSpinLock(KLOCK_QUEUE_HANDLE* LockHandle) {
    static const char* R = "KeReleaseInStackQueuedSpinLock";
    KThread* t = current_thread(R);
    if (!t || !LockHandle) return;
    KSPIN_LOCK* lock = LockHandle->LockQueue.Lock;
    if (!lock) {
        report_fault("SPIN_LOCK_NOT_OWNED", 0x10, FaultClass::fatal, R, (uint64_t)LockHandle, t->irql, 0, 0,
                     "the queue handle holds no lock");
        return;
    }
    LockHandle->LockQueue.Lock = nullptr;
    release_lowering(t, lock, LockHandle->OldIrql, R);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(KSPIN_LOCK* SpinLock, KLOCK_QUEUE_HANDLE* LockHandle) {
    static const char* R = "KeAcquireInStackQueuedSpinLockAtDpcLevel";
    KThread* t = current_thread(R);
    if (!t || !LockHandle) return;
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = nullptr;
    LockHandle->OldIrql = t->irql;
    require_dispatch(t, R);
    require_irql_at_most(DISPATCH_LEVEL, R);
    if (!may_acquire(t, SpinLock, R)) return;
    acquire_ticket(t, SpinLock);
    LockHandle->LockQueue.Lock = SpinLock;
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(KLOCK_QUEUE_HANDLE* LockHandle) {
    static const char* R = "KeReleaseInStackQueuedSpinLockFromDpcLevel";
    KThread* t = current_thread(R);
    if (!t || !LockHandle) return;
    KSPIN_LOCK* lock = LockHandle->LockQueue.Lock;
    if (!lock) {
        report_fault("SPIN_LOCK_NOT_OWNED", 0x10, FaultClass::fatal, R, (uint64_t)LockHandle, t->irql, 0, 0,
                     "the queue handle holds no lock");
        return;
    }
    if (!may_release(t, lock, R)) return;
    LockHandle->LockQueue.Lock = nullptr;
    release_ticket(lock);
}

}  // extern "C"
