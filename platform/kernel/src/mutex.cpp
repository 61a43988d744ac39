// Fast mutexes, executive resources (exclusive use) and critical regions. Both kinds of lock record
// their owner, so re-entry and foreign release are caught; contention waits on the embedded event.
#include "internal.h"

namespace nrvplat::detail {

namespace {

std::mutex g_resource_mu;  // guards every ERESOURCE's owner fields

void init_sync_event(KEVENT* e) {
    e->Header.Type = SynchronizationEvent;
    e->Header.SignalState = 0;
    // An empty wait list is a head that points at itself, not null pointers.
    e->Header.WaitList.Flink = e->Header.WaitList.Blink = &e->Header.WaitList;
}

// Callers pass the broken rule as the first parameter (0x1001 owner acquires again, 0x1002 foreign
// release, 0x35 no critical region) and return straight afterwards, leaving the lock unchanged.
void verifier_violation(const char* routine, const void* object, uint64_t code, const char* what) {
    report_fault("DRIVER_VERIFIER_DETECTED_VIOLATION", 0xC4, FaultClass::fatal, routine, code, (uint64_t)object, 0,
                 0, "%s", what);
}

}  // namespace

}  // namespace nrvplat::detail

using namespace nrvplat;
using namespace nrvplat::detail;

extern "C" {

void ExInitializeFastMutex(FAST_MUTEX* FastMutex) {
    if (!current_thread("ExInitializeFastMutex") || !FastMutex) return;
    // 1 means free, 0 held, and below zero held with that many threads waiting.
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = 0;
    init_sync_event(&FastMutex->Event);
}

void ExAcquireFastMutex(FAST_MUTEX* FastMutex) {
    static const char* R = "ExAcquireFastMutex";
    KThread* t = current_thread(R);
    if (!t || !FastMutex) return;
    require_irql_at_most(APC_LEVEL, R);
    // The relaxed load is enough: only this thread stores its own pointer here, so other threads'
    // writes can't produce a false match.
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) == t) {
        verifier_violation(R, FastMutex, 0x1001, "fast mutex acquired again by its owner");
        return;
    }
    KIRQL old = t->irql;
    if (old < APC_LEVEL) set_irql(t, APC_LEVEL);
    // Taking 1 to 0 wins at once. If A holds the mutex (0) and B arrives, the count becomes -1 and
    // B waits; A's release raises it to 0, not 1, so A sets the event and B owns the mutex without
    // touching the count again.
    if (InterlockedDecrement(&FastMutex->Count) != 0) {
        __atomic_add_fetch(&FastMutex->Contention, 1, __ATOMIC_RELAXED);
        wait_event_internal(&FastMutex->Event);
    }
    __atomic_store_n(&FastMutex->Owner, (PVOID)t, __ATOMIC_RELAXED);
    // Stored only once the mutex is owned, because until then the field holds the previous owner's
    // level, which its release still has to read.
    FastMutex->OldIrql = old;
    note_lock_acquired(FastMutex, "fast mutex");
}

BOOLEAN ExTryToAcquireFastMutex(FAST_MUTEX* FastMutex) {
    static const char* R = "ExTryToAcquireFastMutex";
    KThread* t = current_thread(R);
    if (!t || !FastMutex) return FALSE;
    require_irql_at_most(APC_LEVEL, R);
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) == t) {
        verifier_violation(R, FastMutex, 0x1001, "fast mutex acquired again by its owner");
        return FALSE;
    }
    KIRQL old = t->irql;
    if (old < APC_LEVEL) set_irql(t, APC_LEVEL);
    // Compare-and-swap leaves the count alone on failure. A plain decrement would register a
    // waiter that never waits, and the next release would signal for nobody.
    if (InterlockedCompareExchange(&FastMutex->Count, 0, 1) != 1) {
        set_irql(t, old);
        return FALSE;
    }
    __atomic_store_n(&FastMutex->Owner, (PVOID)t, __ATOMIC_RELAXED);
    FastMutex->OldIrql = old;
    note_lock_acquired(FastMutex, "fast mutex");
    return TRUE;
}

void ExReleaseFastMutex(FAST_MUTEX* FastMutex) {
    static const char* R = "ExReleaseFastMutex";
    KThread* t = current_thread(R);
    if (!t || !FastMutex) return;
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) != t) {
        verifier_violation(R, FastMutex, 0x1002, "fast mutex released by a thread that does not own it");
        return;
    }
    // The level is read and the owner cleared before the count goes up; after that the next owner
    // may already be writing both fields.
    KIRQL old = (KIRQL)FastMutex->OldIrql;
    __atomic_store_n(&FastMutex->Owner, (PVOID) nullptr, __ATOMIC_RELAXED);
    note_lock_released(FastMutex);
    if (InterlockedIncrement(&FastMutex->Count) != 1) set_event_internal(&FastMutex->Event);
    set_irql(t, old);
}

NTSTATUS ExInitializeResourceLite(ERESOURCE* Resource) {
    if (!current_thread("ExInitializeResourceLite")) return STATUS_UNSUCCESSFUL;
    if (!Resource) return STATUS_INVALID_PARAMETER;
    *Resource = ERESOURCE{};
    // Must follow the assignment, which overwrites the embedded event too.
    init_sync_event(&Resource->Event);
    return STATUS_SUCCESS;
}

BOOLEAN ExAcquireResourceExclusiveLite(ERESOURCE* Resource, BOOLEAN Wait) {
    static const char* R = "ExAcquireResourceExclusiveLite";
    KThread* t = current_thread(R);
    if (!t || !Resource) return FALSE;
    require_irql_at_most(APC_LEVEL, R);
    // Either a critical region or an IRQL already at APC_LEVEL satisfies this rule.
    if (t->critical_region == 0 && t->irql < APC_LEVEL) {
        verifier_violation(R, Resource, 0x35, "resource acquired outside a critical region");
        return FALSE;
    }
    // Unlike the fast mutex, a wake-up hands over nothing: another thread may take the resource
    // first, so each pass checks the owner again under the lock.
    for (;;) {
        {
            std::lock_guard<std::mutex> l(g_resource_mu);
            if (Resource->Owner == nullptr) {
                Resource->Owner = t;
                Resource->Recursion = 1;
                Resource->ActiveCount = 1;
                break;
            }
            if (Resource->Owner == t) {
                ++Resource->Recursion;  // recursive for its owner
                return TRUE;
            }
            // Reached only when another thread owns the resource, so an owner's recursive acquire
            // succeeds even without Wait.
            if (!Wait) return FALSE;
        }
        // Waits with g_resource_mu dropped, since the releasing thread needs it to clear the
        // owner.
        wait_event_internal(&Resource->Event);
    }
    note_lock_acquired(Resource, "resource");
    return TRUE;
}

void ExReleaseResourceLite(ERESOURCE* Resource) {
    static const char* R = "ExReleaseResourceLite";
    KThread* t = current_thread(R);
    if (!t || !Resource) return;
    {
        std::lock_guard<std::mutex> l(g_resource_mu);
        if (Resource->Owner != t) {
            report_fault("RESOURCE_NOT_OWNED", 0xE3, FaultClass::fatal, R, (uint64_t)Resource, (uint64_t)t, 0, 0,
                         "resource released by a thread that does not own it");
            return;
        }
        // Inner releases only undo one recursion level. After two acquires by one thread, the
        // first release goes 2 to 1 and returns; the second reaches 0, frees the resource and
        // signals.
        if (--Resource->Recursion != 0) return;
        Resource->Owner = nullptr;
        Resource->ActiveCount = 0;
    }
    note_lock_released(Resource);
    set_event_internal(&Resource->Event);
}

// Frees nothing and leaves the fields as they are; it only checks that no thread owns the
// resource.
NTSTATUS ExDeleteResourceLite(ERESOURCE* Resource) {
    static const char* R = "ExDeleteResourceLite";
    if (!current_thread(R)) return STATUS_UNSUCCESSFUL;
    if (!Resource) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> l(g_resource_mu);
    if (Resource->Owner != nullptr) {
        report_fault("unsupported call", 0, FaultClass::checked, R, (uint64_t)Resource, 0, 0, 0,
                     "resource deleted while held");
    }
    return STATUS_SUCCESS;
}

void KeEnterCriticalRegion(void) {
    static const char* R = "KeEnterCriticalRegion";
    KThread* t = current_thread(R);
    if (!t) return;
    require_irql_at_most(APC_LEVEL, R);
    // Regions nest by counting per thread, and ExAcquireResourceExclusiveLite tests this counter
    // for zero.
    ++t->critical_region;
}

void KeLeaveCriticalRegion(void) {
    static const char* R = "KeLeaveCriticalRegion";
    KThread* t = current_thread(R);
    if (!t) return;
    require_irql_at_most(APC_LEVEL, R);
    // Going below zero would leave a nonzero counter, which would pass for being inside a region.
    if (t->critical_region == 0) {
        report_fault("APC_INDEX_MISMATCH", 0x01, FaultClass::checked, R, 0, t->irql, 0, 0,
                     "critical region left more often than entered");
        return;
    }
    --t->critical_region;
}

}  // extern "C"
