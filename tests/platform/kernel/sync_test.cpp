// Spin locks (plain, queued, executive shared/exclusive), fast mutexes, resources and critical regions.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "nt/ntddk.h"

namespace {

// Drives the kernel lock routines from the test's own thread and from helpers made by
// kernel_thread, then checks who got the lock, the IRQL and the recorded faults. Tests that misuse
// a lock name the fault through expect_fault first and compare fault_count afterwards. Where a
// thread must be seen waiting, the test polls the lock word or blocked_waiters through eventually
// before it goes on. Locks and results live on the test's stack and are captured by reference, so
// helpers have to be joined before those go out of scope.
class SyncTest : public KernelTest {};

TEST_F(SyncTest, SpinLockRaisesToDispatchAndAnotherThreadMayReleaseIt) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // 0xFF is not a real IRQL, so the check for PASSIVE_LEVEL proves that the acquire stored the
    // previous level.
    KIRQL old = 0xFF;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    kernel_thread([&] {
        KIRQL o;
        KeRaiseIrql(DISPATCH_LEVEL, &o);
        // This form leaves the IRQL alone, so the helper raises and lowers its own, and the
        // acquiring thread still has to lower itself with old.
        KeReleaseSpinLockFromDpcLevel(&lock);
        KeLowerIrql(o);
    }).join();
    KeLowerIrql(old);
    // Free again: it can be taken and released normally.
    KeAcquireSpinLock(&lock, &old);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(faults().empty());
}

// The fallback reader-writer lock's pattern: the first reader takes the writer lock and drops below
// DISPATCH while readers hold it; the last reader, elsewhere, releases it. Taking it again in between
// is a wait for that release, not re-entry.
TEST_F(SyncTest, SpinLockLeftHeldBelowDispatchPassesToItsReleaser) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeLowerIrql(old);  // still held, for the group
    std::atomic<bool> released{false};
    std::thread other = kernel_thread([&] {
        KIRQL o;
        KeRaiseIrql(DISPATCH_LEVEL, &o);
        released = true;  // before the release: the waiter may run the instant the lock is free
        KeReleaseSpinLockFromDpcLevel(&lock);
        KeLowerIrql(o);
    });
    // Waits here if the other thread has not released yet. Were this taken for re-entry, the fault
    // list checked at the end would not be empty.
    KeAcquireSpinLock(&lock, &old);
    EXPECT_TRUE(released);
    KeReleaseSpinLock(&lock, old);
    other.join();
    EXPECT_TRUE(faults().empty());
}

TEST_F(SyncTest, SpinLockMisuseIsReported) {
    struct Case {
        const char* fault;
        nrvplat::FaultClass cls;
        // Must leave the lock free and the IRQL at PASSIVE_LEVEL, since the loop checks both after
        // each case.
        std::function<void(KSPIN_LOCK*)> misuse;
    };
    const Case cases[] = {
        {"SPIN_LOCK_ALREADY_OWNED", nrvplat::FaultClass::fatal,
         [](KSPIN_LOCK* l) {
             KIRQL o, o2;
             KeAcquireSpinLock(l, &o);
             KeAcquireSpinLock(l, &o2);  // fatal: returns without spinning forever
             // One release is enough: the refused second acquire took no ticket that still needs
             // serving. It passes o, the level from before the first acquire.
             KeReleaseSpinLock(l, o);
         }},
        {"SPIN_LOCK_NOT_OWNED", nrvplat::FaultClass::fatal,
         [](KSPIN_LOCK* l) {
             KIRQL o;
             KeRaiseIrql(DISPATCH_LEVEL, &o);
             KeReleaseSpinLockFromDpcLevel(l);  // free lock
             KeLowerIrql(o);
         }},
        {"SPIN_LOCK_NOT_OWNED", nrvplat::FaultClass::fatal,
         [](KSPIN_LOCK* l) {
             KIRQL o;
             KeAcquireSpinLock(l, &o);
             KeLowerIrql(PASSIVE_LEVEL);
             // The refused release leaves the lock held, so the case raises to DISPATCH and
             // releases again. Only the first attempt may add a fault.
             KeReleaseSpinLock(l, PASSIVE_LEVEL);  // below DISPATCH
             KeRaiseIrql(DISPATCH_LEVEL, &o);
             KeReleaseSpinLock(l, PASSIVE_LEVEL);
         }},
        {"IRQL_NOT_LESS_OR_EQUAL", nrvplat::FaultClass::checked,
         [](KSPIN_LOCK* l) {
             KIRQL o, o2;
             KeRaiseIrql(HIGH_LEVEL, &o);
             KeAcquireSpinLock(l, &o2);  // above DISPATCH: checked, taken anyway
             // Undone in reverse order: the release puts back the level the acquire saw, then o
             // restores the level from before the raise.
             KeReleaseSpinLock(l, o2);
             KeLowerIrql(o);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        expect_fault(c.fault);
        // Counts build up over the loop and SPIN_LOCK_NOT_OWNED occurs in two cases, so each case
        // is measured against its own start: the second of them goes from 1 to 2.
        size_t before = fault_count(c.fault);
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        c.misuse(&lock);
        ASSERT_EQ(fault_count(c.fault), before + 1);
        EXPECT_EQ(faults().back().fault_class, c.cls);
        // In a ticket lock the next ticket to hand out equals the one being served only when
        // nobody holds it or waits.
        EXPECT_EQ(lock.NextTicket, lock.ServingTicket) << "the lock is left free";
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}

TEST_F(SyncTest, QueuedSpinLockGrantsInArrivalOrder) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KLOCK_QUEUE_HANDLE mine;
    KeAcquireInStackQueuedSpinLock(&lock, &mine);

    constexpr int waiters = 5;
    std::mutex order_mu;
    std::vector<int> order;
    std::vector<std::thread> threads;
    // Arrival is read from the ticket counter. The test's own acquire brings NextTicket to 1 and
    // waiter i brings it to i + 2, so 2 for i = 0 and 6 for i = 4.
    for (int i = 0; i < waiters; ++i) {
        threads.push_back(kernel_thread([&, i] {
            // The handle is the waiter's queue entry, so it must stay in scope until the release.
            KLOCK_QUEUE_HANDLE h;
            KeAcquireInStackQueuedSpinLock(&lock, &h);
            {
                // Recorded while the spin lock is still held, so the vector shows the order of
                // grants; after the release two waiters could swap.
                std::lock_guard<std::mutex> g(order_mu);
                order.push_back(i);
            }
            KeReleaseInStackQueuedSpinLock(&h);
        }));
        // The next thread arrives only once this one is queued.
        ASSERT_TRUE(eventually([&] { return __atomic_load_n(&lock.NextTicket, __ATOMIC_ACQUIRE) == (ULONG)i + 2; }));
    }
    KeReleaseInStackQueuedSpinLock(&mine);
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Finds a kernel routine by its UTF-16 name. The UNICODE_STRING only points at name, and the
// result is null when the name is not found, so callers check it before they call.
PVOID routine(const char16_t* name) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, name);
    return MmGetSystemRoutineAddress(&s);
}

TEST_F(SyncTest, ExecutiveSpinLockReadersShareAndAWaitingWriterBlocksNewReaders) {
    auto acq_shared = (PEX_SPIN_LOCK_ROUTINE)routine(u"ExAcquireSpinLockSharedAtDpcLevel");
    auto rel_shared = (PEX_SPIN_LOCK_ROUTINE)routine(u"ExReleaseSpinLockSharedFromDpcLevel");
    auto acq_excl = (PEX_SPIN_LOCK_ROUTINE)routine(u"ExAcquireSpinLockExclusiveAtDpcLevel");
    auto rel_excl = (PEX_SPIN_LOCK_ROUTINE)routine(u"ExReleaseSpinLockExclusiveFromDpcLevel");
    ASSERT_TRUE(acq_shared && rel_shared && acq_excl && rel_excl);

    EX_SPIN_LOCK lock = 0;
    std::mutex log_mu;
    std::vector<std::string> log;
    auto note = [&](const char* s) {
        std::lock_guard<std::mutex> g(log_mu);
        log.push_back(s);
    };
    KIRQL old;
    // The routines fetched above do not change the IRQL, so each thread here raises to DISPATCH
    // before it takes the lock.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // This share is kept until the end of the test and is what holds the writer back.
    acq_shared(&lock);
    // A second reader shares with the first.
    kernel_thread([&] {
        KIRQL o;
        KeRaiseIrql(DISPATCH_LEVEL, &o);
        acq_shared(&lock);
        rel_shared(&lock);
        KeLowerIrql(o);
    }).join();

    // Started after the second reader has left, so this thread's share is all the writer has to
    // wait for.
    std::thread writer = kernel_thread([&] {
        KIRQL o;
        KeRaiseIrql(DISPATCH_LEVEL, &o);
        acq_excl(&lock);
        note("writer in");
        rel_excl(&lock);
        KeLowerIrql(o);
    });
    // The writer must have left its mark in the lock word before the late reader starts, or that
    // reader could rightly get in first.
    ASSERT_TRUE(eventually([&] { return (__atomic_load_n(&lock, __ATOMIC_ACQUIRE) & 0x7F000000) != 0; }));
    std::atomic<bool> reader_in{false};
    std::thread late_reader = kernel_thread([&] {
        KIRQL o;
        KeRaiseIrql(DISPATCH_LEVEL, &o);
        acq_shared(&lock);
        reader_in = true;
        note("late reader in");
        rel_shared(&lock);
        KeLowerIrql(o);
    });
    // Nothing here signals that the late reader is waiting, so it gets 30 ms in which to pass
    // wrongly. The log order checks the same rule at the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(reader_in.load()) << "a new reader passed a waiting writer";
    rel_shared(&lock);
    KeLowerIrql(old);
    writer.join();
    late_reader.join();
    EXPECT_EQ(log, (std::vector<std::string>{"writer in", "late reader in"}));
    EXPECT_EQ(lock, 0);
}

TEST_F(SyncTest, FastMutexRaisesToApcExcludesOthersAndFaultsOnReentry) {
    FAST_MUTEX m;
    ExInitializeFastMutex(&m);
    ExAcquireFastMutex(&m);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    // Starts as TRUE so that the FALSE expected below can only come from the failed attempt.
    BOOLEAN other_got = TRUE;
    kernel_thread([&] { other_got = ExTryToAcquireFastMutex(&m); }).join();
    EXPECT_FALSE(other_got);

    expect_fault("DRIVER_VERIFIER_DETECTED_VIOLATION");
    ExAcquireFastMutex(&m);  // re-entry: fatal, returns without deadlocking
    EXPECT_EQ(fault_count("DRIVER_VERIFIER_DETECTED_VIOLATION"), 1u);
    // A mutex must be released by the thread that acquired it, so this adds a second fault and
    // changes nothing else.
    kernel_thread([&] { ExReleaseFastMutex(&m); }).join();  // foreign release
    EXPECT_EQ(fault_count("DRIVER_VERIFIER_DETECTED_VIOLATION"), 2u);
    kernel_thread([&] { other_got = ExTryToAcquireFastMutex(&m); }).join();
    EXPECT_FALSE(other_got) << "a refused release leaves the mutex with its owner";

    // A contender blocks and gets the mutex once it is released.
    std::atomic<bool> got{false};
    std::thread waiter = kernel_thread([&] {
        ExAcquireFastMutex(&m);
        got = true;
        ExReleaseFastMutex(&m);
    });
    // Without this wait, got being false might only mean that the waiter had not started.
    ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() == 1; }));
    EXPECT_FALSE(got.load());
    // One release frees the mutex although it was acquired twice, because the faulted re-entry
    // added no second hold.
    ExReleaseFastMutex(&m);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(ExTryToAcquireFastMutex(&m));
    ExReleaseFastMutex(&m);
}

TEST_F(SyncTest, FastMutexAtDispatchIsReported) {
    expect_fault("IRQL_NOT_LESS_OR_EQUAL");
    FAST_MUTEX m;
    ExInitializeFastMutex(&m);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The acquire and release together must give exactly one report and leave the IRQL where it
    // was.
    ExAcquireFastMutex(&m);
    ExReleaseFastMutex(&m);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(fault_count("IRQL_NOT_LESS_OR_EQUAL"), 1u);
}

TEST_F(SyncTest, ResourceNeedsACriticalRegionAndIsRecursiveForItsOwner) {
    ERESOURCE r;
    ASSERT_EQ(ExInitializeResourceLite(&r), STATUS_SUCCESS);
    expect_fault("DRIVER_VERIFIER_DETECTED_VIOLATION");
    // Called outside a critical region, this returns FALSE even with waiting allowed, so there is
    // no hold to release for it.
    EXPECT_FALSE(ExAcquireResourceExclusiveLite(&r, TRUE));
    ASSERT_EQ(fault_count("DRIVER_VERIFIER_DETECTED_VIOLATION"), 1u);
    EXPECT_EQ(faults()[0].fault_class, nrvplat::FaultClass::fatal);

    KeEnterCriticalRegion();
    EXPECT_TRUE(ExAcquireResourceExclusiveLite(&r, TRUE));
    // The owner's second acquire adds a hold: two holds need two releases, and the resource stays
    // closed to others after the first.
    EXPECT_TRUE(ExAcquireResourceExclusiveLite(&r, TRUE));
    BOOLEAN other = TRUE;
    kernel_thread([&] {
        KeEnterCriticalRegion();
        // FALSE means do not wait: the helper gets its refusal at once and has nothing to release.
        other = ExAcquireResourceExclusiveLite(&r, FALSE);
        KeLeaveCriticalRegion();
    }).join();
    EXPECT_FALSE(other);
    ExReleaseResourceLite(&r);

    std::atomic<bool> got{false};
    std::thread waiter = kernel_thread([&] {
        KeEnterCriticalRegion();
        got = ExAcquireResourceExclusiveLite(&r, TRUE);
        ExReleaseResourceLite(&r);
        KeLeaveCriticalRegion();
    });
    ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() == 1; }));
    EXPECT_FALSE(got.load()) << "still held once by its owner";
    ExReleaseResourceLite(&r);
    waiter.join();
    EXPECT_TRUE(got.load());
    // The region is left only after the last release, and the resource is deleted only once the
    // waiter is joined and nobody can still use it.
    KeLeaveCriticalRegion();
    EXPECT_EQ(ExDeleteResourceLite(&r), STATUS_SUCCESS);
}

}  // namespace
