// Events and waits on the manual clock: event kinds, time-outs reached by advancing the clock, alerts,
// delays and the rules for blocking.
#include <atomic>

#include "../../../platform/kernel/src/internal.h"
#include "kernel_fixture.h"
#include "nt/ntddk.h"

namespace {

class WaitTest : public KernelTest {};

// 10,000 units of 100 ns make one millisecond, so 20'000 * ms is 20 seconds.
constexpr LONGLONG ms = 10'000;  // 100 ns units

// A negative time-out counts from now, while a positive one is an absolute time, which
// AbsoluteTimeOutsAreRefused shows being rejected. Callers pass a positive length and the sign is
// turned here.
LARGE_INTEGER relative(LONGLONG units) {
    LARGE_INTEGER t;
    t.QuadPart = -units;
    return t;
}

// A zero time-out returns at once with the event's state, so no test thread blocks. It is still a
// real wait: success on a synchronization event resets it.
NTSTATUS poll(KEVENT* e) {
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(e, Executive, KernelMode, FALSE, &zero);
}

TEST_F(WaitTest, SynchronizationEventReleasesOneWaitAndResets) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    EXPECT_EQ(poll(&e), STATUS_TIMEOUT);
    // KeSetEvent returns the previous state, 0 and then 1. The two sets don't add up, since one
    // successful poll below uses up both.
    EXPECT_EQ(KeSetEvent(&e, 1, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&e, 1, FALSE), 1);
    EXPECT_EQ(KeReadStateEvent(&e), 1);
    EXPECT_EQ(poll(&e), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&e), 0) << "reset by the wait it satisfied";
    EXPECT_EQ(poll(&e), STATUS_TIMEOUT);

    // Two blocked waiters: each set releases exactly one and leaves the event reset.
    std::atomic<int> released{0};
    auto wait = [&] {
        EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        ++released;
    };
    std::thread a = kernel_thread(wait), b = kernel_thread(wait);
    // Both threads must be blocked before the set, or the count of one remaining waiter below
    // would prove nothing.
    ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() == 2; }));
    KeSetEvent(&e, 1, FALSE);
    ASSERT_TRUE(eventually([&] { return released == 1; }));
    EXPECT_EQ(KeReadStateEvent(&e), 0);
    EXPECT_EQ(nrvplat::blocked_waiters(), 1u);
    KeSetEvent(&e, 1, FALSE);
    a.join();
    b.join();
    EXPECT_EQ(released, 2);
}

TEST_F(WaitTest, NotificationEventReleasesEveryWaitAndStaysSet) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    std::atomic<int> released{0};
    auto wait = [&] {
        EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        ++released;
    };
    std::thread a = kernel_thread(wait), b = kernel_thread(wait);
    ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() == 2; }));
    KeSetEvent(&e, 1, FALSE);
    a.join();
    b.join();
    EXPECT_EQ(released, 2);
    EXPECT_EQ(poll(&e), STATUS_SUCCESS);
    EXPECT_EQ(poll(&e), STATUS_SUCCESS);
    // KeResetEvent reports the state it replaced. KeClearEvent, used below, returns nothing, so
    // its effect is checked by polling.
    EXPECT_EQ(KeResetEvent(&e), 1);
    KeSetEvent(&e, 1, FALSE);
    KeClearEvent(&e);
    EXPECT_EQ(poll(&e), STATUS_TIMEOUT);
}

TEST_F(WaitTest, TimeOutIsReachedOnlyByMovingTheClock) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    // The test thread itself blocks in the wait, so the clock has to be moved from another thread,
    // and only after the wait has been registered.
    std::thread advancer = kernel_thread([] {
        ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() == 1; }));
        // One unit short of the 200,000,000 unit deadline the waiter must still be blocked. The
        // single unit that follows wakes it.
        nrvplat::clock_advance(20'000 * ms - 1);
        EXPECT_EQ(nrvplat::blocked_waiters(), 1u) << "woken before its deadline";
        nrvplat::clock_advance(1);
    });
    LARGE_INTEGER t = relative(20'000 * ms);  // the 20 s child-created wait
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    advancer.join();
    EXPECT_EQ(nrvplat::clock_elapsed(), (uint64_t)(20'000 * ms));
}

TEST_F(WaitTest, OneAdvanceWakesEveryExpiredWaiterAndLeavesTheRest) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    std::atomic<int> timed_out{0};
    auto wait_for = [&](LONGLONG units) {
        return kernel_thread([&, units] {
            LARGE_INTEGER t = relative(units);
            if (KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t) == STATUS_TIMEOUT) ++timed_out;
        });
    };
    // Advancing by 50 ms passes the 30 ms and 10 ms deadlines and leaves the third waiter 40 ms
    // short of its own.
    std::thread a = wait_for(30 * ms), b = wait_for(10 * ms), c = wait_for(90 * ms);
    ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() == 3; }));
    nrvplat::clock_advance(50 * ms);
    a.join();
    b.join();
    EXPECT_EQ(timed_out, 2);
    EXPECT_EQ(nrvplat::blocked_waiters(), 1u);
    // The last waiter ends through the event and not the clock, so timed_out stays at 2.
    KeSetEvent(&e, 1, FALSE);
    c.join();
    EXPECT_EQ(timed_out, 2);
}

TEST_F(WaitTest, InjectedAlertBreaksAlertableWaitsOnceOrEveryTime) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    // Runs one wait of a single clock unit on its own thread and returns its status.
    // STATUS_PENDING marks a wait that has not returned yet.
    auto wait = [&](BOOLEAN alertable) {
        LARGE_INTEGER t = relative(1);
        std::atomic<NTSTATUS> s{STATUS_PENDING};
        std::thread w = kernel_thread([&] { s = KeWaitForSingleObject(&e, Executive, KernelMode, alertable, &t); });
        // The wait either ends at once through a pending alert or blocks. Accepting both lets one
        // helper serve both outcomes, and the advance below then matters only to a blocked wait.
        EXPECT_TRUE(eventually([&] { return s != STATUS_PENDING || nrvplat::blocked_waiters() == 1; }));
        nrvplat::clock_advance(1);
        w.join();
        return s.load();
    };
    // The one-shot alert is not used up by the non-alertable wait. It stays pending for the next
    // alertable one, and the wait after that times out.
    nrvplat::inject_alert(false);
    EXPECT_EQ(wait(FALSE), STATUS_TIMEOUT) << "not alertable";
    EXPECT_EQ(wait(TRUE), STATUS_ALERTED);
    EXPECT_EQ(wait(TRUE), STATUS_TIMEOUT) << "once";
    nrvplat::inject_alert(true);
    EXPECT_EQ(wait(TRUE), STATUS_ALERTED);
    EXPECT_EQ(wait(TRUE), STATUS_ALERTED);
    nrvplat::clear_alert();
    EXPECT_EQ(wait(TRUE), STATUS_TIMEOUT);

    // An alertable waiter already blocked is broken by the injection.
    std::atomic<NTSTATUS> s{STATUS_PENDING};
    // With no time-out and an event that is never set, only the alert can end this wait.
    std::thread w = kernel_thread([&] { s = KeWaitForSingleObject(&e, Executive, KernelMode, TRUE, nullptr); });
    ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() == 1; }));
    nrvplat::inject_alert(false);
    w.join();
    EXPECT_EQ(s.load(), STATUS_ALERTED);
}

TEST_F(WaitTest, DelaySleepsUntilTheClockReachesTheDeadline) {
    std::atomic<bool> done{false};
    std::thread sleeper = kernel_thread([&] {
        LARGE_INTEGER t = relative(100 * ms);
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &t), STATUS_SUCCESS);
        done = true;
    });
    ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() == 1; }));
    nrvplat::clock_advance(99 * ms);
    EXPECT_FALSE(done.load());
    nrvplat::clock_advance(1 * ms);
    sleeper.join();
    EXPECT_TRUE(done.load());
}

TEST_F(WaitTest, BlockingRulesAtDispatchAndInsideADpc) {
    KEVENT e;
    // The event starts set and, being a notification event, stays set, so the null time-out below
    // returns without blocking the only thread.
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(poll(&e), STATUS_SUCCESS);  // a zero time-out is legal at DISPATCH
    EXPECT_TRUE(faults().empty());

    expect_fault("IRQL_NOT_LESS_OR_EQUAL");
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);  // still waits
    EXPECT_EQ(fault_count("IRQL_NOT_LESS_OR_EQUAL"), 1u);

    expect_fault("ATTEMPTED_SWITCH_FROM_DPC");
    // Marks this thread as running inside a DPC. It has to be cleared again by hand, as no real
    // DPC returns here to do so.
    nrvplat::detail::set_in_dpc_or_isr(true);
    LARGE_INTEGER zero_delay{};
    KeDelayExecutionThread(KernelMode, FALSE, &zero_delay);
    nrvplat::detail::set_in_dpc_or_isr(false);
    EXPECT_EQ(fault_count("ATTEMPTED_SWITCH_FROM_DPC"), 1u);
    EXPECT_EQ(fault_count("IRQL_NOT_LESS_OR_EQUAL"), 1u) << "inside a DPC the switch fault replaces 0x0A";
    KeLowerIrql(old);
}

TEST_F(WaitTest, AbsoluteTimeOutsAreRefused) {
    expect_fault("unsupported call");
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    LARGE_INTEGER absolute;
    absolute.QuadPart = 1000;
    // The event is already set, yet the result is not success: the time-out is refused before the
    // event's state can satisfy the wait.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &absolute), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &absolute), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(fault_count("unsupported call"), 2u);
}

}  // namespace
