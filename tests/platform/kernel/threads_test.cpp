// System threads, their handles and ending, group affinity and the current processor.
#include <atomic>
#include <set>

#include "kernel_fixture.h"
#include "nt/ntddk.h"

namespace {

// Checks system threads from creation to end, and how a thread is tied to a processor. Thread
// tests start a routine through start(), close its handle with ZwClose and wait on all_ended(),
// which polls the count of live system threads; only then do they read what the routine stored or
// which faults it caused. The affinity tests run on the test's own thread and compare processor
// numbers across waits and affinity changes.
class ThreadsTest : public KernelTest {
protected:
    static bool all_ended() {
        return eventually([] { return nrvplat::live_system_threads() == 0; });
    }
};

// Written by the system thread and read by the test after all_ended(). The starting values differ
// from the expected ones, so a field that was not written fails its check.
struct Seen {
    std::atomic<bool> ran{false};
    std::atomic<bool> after_terminate{false};
    KIRQL irql = 0xFF;
    bool kernel_thread = false;
    HANDLE id = nullptr;
    ULONG active = 0;
};

// The caller owns the returned handle and must close it. The checks are EXPECT because
// GoogleTest's ASSERT macros cannot be used in a function that returns a value.
HANDLE start(PKSTART_ROUTINE fn, void* ctx) {
    HANDLE h = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, fn, ctx), STATUS_SUCCESS);
    EXPECT_NE(h, nullptr);
    return h;
}

TEST_F(ThreadsTest, SystemThreadRunsAtPassiveAsAKernelThreadAndEndsByTermination) {
    Seen seen;
    HANDLE h = start(
        [](PVOID ctx) {
            auto* s = static_cast<Seen*>(ctx);
            s->irql = KeGetCurrentIrql();
            s->kernel_thread = nrvplat::is_kernel_thread();
            s->id = PsGetCurrentThreadId();
            s->ran = true;
            // Does not return, so the store after it must not happen.
            PsTerminateSystemThread(STATUS_SUCCESS);
            s->after_terminate = true;
        },
        &seen);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);  // closed at once, as the driver does
    // The first close used up the handle but did not end the thread, which all_ended() still has
    // to wait for.
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
    ASSERT_TRUE(all_ended());
    EXPECT_TRUE(seen.ran.load());
    EXPECT_FALSE(seen.after_terminate.load());
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    EXPECT_TRUE(seen.kernel_thread);
    EXPECT_NE(seen.id, nullptr);
    EXPECT_NE(seen.id, PsGetCurrentThreadId());
}

TEST_F(ThreadsTest, ThreadReturningWithIrqlRaisedOrACriticalRegionOpenIsReported) {
    expect_fault("APC_INDEX_MISMATCH");
    ZwClose(start(
        [](PVOID) {
            static KIRQL old;
            // Left raised on purpose, so that the routine returns at DISPATCH_LEVEL.
            KeRaiseIrql(DISPATCH_LEVEL, &old);
        },
        nullptr));
    ASSERT_TRUE(all_ended());
    EXPECT_EQ(fault_count("APC_INDEX_MISMATCH"), 1u);
    ZwClose(start([](PVOID) { KeEnterCriticalRegion(); }, nullptr));
    ASSERT_TRUE(all_ended());
    EXPECT_EQ(fault_count("APC_INDEX_MISMATCH"), 2u);
    // A clean thread is not reported.
    ZwClose(start([](PVOID) {}, nullptr));
    ASSERT_TRUE(all_ended());
    EXPECT_EQ(fault_count("APC_INDEX_MISMATCH"), 2u);
}

TEST_F(ThreadsTest, ThreadStillRunningAtStopIsReported) {
    // Static because a lambda passed as a plain function pointer cannot capture. The value
    // outlives the test, so it is reset below for repeated runs.
    static std::atomic<bool> release{false};
    release = false;
    ZwClose(start(
        [](PVOID) {
            while (!release) std::this_thread::yield();
        },
        nullptr));
    expect_fault("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS");
    // Called while the routine still spins; release is set only afterwards, so the stop is certain
    // to find a live thread.
    nrvplat::kernel_stop();
    EXPECT_EQ(fault_count("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS"), 1u);
    EXPECT_EQ(faults().back().stop_code, 0xCEu);
    release = true;
    ASSERT_TRUE(all_ended());
}

TEST_F(ThreadsTest, GroupAffinityBindsTheThreadAndRevertRestoresIt) {
    GROUP_AFFINITY prev{};
    GROUP_AFFINITY one{};
    // Bit 5 stands for processor 5 of group 0, the group being zero from the initializer.
    one.Mask = 1u << 5;
    KeSetSystemGroupAffinityThread(&one, &prev);
    PROCESSOR_NUMBER n{};
    EXPECT_EQ(KeGetCurrentProcessorNumberEx(&n), 5u);
    EXPECT_EQ(n.Group, 0);
    EXPECT_EQ(n.Number, 5);
    // A delay of zero still counts as a wait, the point where an unbound thread may change
    // processor.
    LARGE_INTEGER t{};
    for (int i = 0; i < 4; ++i) {
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 5u) << "a bound thread stays";
    }
    KeRevertToUserGroupAffinityThread(&prev);

    // Free again over all 8 processors: the processor is chosen again after each wait.
    std::set<ULONG> visited;
    for (int i = 0; i < 16; ++i) {
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        visited.insert(KeGetCurrentProcessorNumberEx(nullptr));
    }
    EXPECT_GT(visited.size(), 1u);
    for (ULONG p : visited) EXPECT_LT(p, 8u);
}

TEST_F(ThreadsTest, AffinityChangedAtDispatchMovesTheThreadWithItsLocks) {
    expect_fault("SPIN_LOCK_ALREADY_OWNED");
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    GROUP_AFFINITY prev{}, one{};
    one.Mask = 1u << 6;
    KeSetSystemGroupAffinityThread(&one, &prev);
    EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 6u);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    ASSERT_NE(lock.Owner, 0u) << "the move disowned the lock";
    // Reported without taking the lock again, so the single release below is enough.
    KeAcquireSpinLockAtDpcLevel(&lock);  // still ours: re-entry is caught
    EXPECT_EQ(fault_count("SPIN_LOCK_ALREADY_OWNED"), 1u);
    KeReleaseSpinLock(&lock, old);
    KeRevertToUserGroupAffinityThread(&prev);
}

TEST_F(ThreadsTest, ProcessorIsStableAtDispatch) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ULONG p = KeGetCurrentProcessorNumberEx(nullptr);
    // With a zero timeout the wait is allowed at DISPATCH_LEVEL. The event is never set, so each
    // call returns at once.
    LARGE_INTEGER zero{};
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    for (int i = 0; i < 8; ++i) {
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero);
        EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), p);
    }
    KeLowerIrql(old);
}

}  // namespace
