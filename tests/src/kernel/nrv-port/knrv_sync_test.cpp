// Spin lock and condition variable of the kernel services: saved levels, FIFO wake-ups, time-outs on
// the manual clock, alerts, and the caller's lock held on every return.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "nrv-port/knrv_sync.h"
#include "nrvplat/kernel.h"

namespace {

// 100 ns units.
constexpr uint64_t kUs = 10;
constexpr uint64_t kForever = 1'000'000'000ull * kUs;

class CvTest : public KernelTest {
protected:
    struct Waiter {
        std::atomic<bool> ready{false};
        std::atomic<bool> done{false};
        std::atomic<int> result{-2};
        std::atomic<int> irql_after{-1};
        std::thread thread;
    };

    // The waiter announces itself while holding the lock; once this thread can take the lock after
    // that, the waiter has dropped it inside knrv_cv_wait, so it is queued. Its deadline is fixed only
    // when it enters the kernel wait, so that is awaited too: a clock advance before it would not count.
    void start_waiter(Waiter& w, int id, LONGLONG timeout_us, BOOLEAN alertable = FALSE) {
        const uint32_t blocked_before = nrvplat::blocked_waiters();
        w.thread = kernel_thread([this, &w, id, timeout_us, alertable] {
            knrv_spin_lock(&lock_);
            w.ready = true;
            const int r = knrv_cv_wait(&cv_, &lock_, timeout_us, alertable);
            w.result = r;
            w.irql_after = KeGetCurrentIrql();
            woken_.push_back(id);  // under lock_: the lock is held on return
            knrv_spin_unlock(&lock_);
            w.done = true;
        });
        ASSERT_TRUE(eventually([&] {
            knrv_spin_lock(&lock_);
            const bool queued = w.ready;
            knrv_spin_unlock(&lock_);
            return queued;
        }));
        ASSERT_TRUE(eventually([&] { return nrvplat::blocked_waiters() > blocked_before; }));
    }

    // Lets every waiter go whatever a failed check left behind, then joins it.
    void finish(Waiter& w) {
        if (!w.thread.joinable()) {
            return;
        }
        eventually([&] {
            knrv_cv_broadcast(&cv_);
            nrvplat::clock_advance(kForever);
            return w.done.load();
        });
        w.thread.join();
    }

    knrv_spinlock lock_{};
    knrv_cv cv_{};
    std::vector<int> woken_;
};

class SpinLockTest : public KernelTest {};

TEST_F(SpinLockTest, UnlockReturnsToTheLevelEachHolderRaisedFrom) {
    for (KIRQL start : {PASSIVE_LEVEL, APC_LEVEL, DISPATCH_LEVEL}) {
        SCOPED_TRACE(static_cast<int>(start));
        KIRQL entry;
        KeRaiseIrql(start, &entry);
        knrv_spinlock outer{}, inner{};
        knrv_spin_lock_init(&inner);
        knrv_spin_lock(&outer);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        knrv_spin_lock(&inner);  // saves DISPATCH, not the outer holder's level
        knrv_spin_unlock(&inner);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        knrv_spin_unlock(&outer);
        EXPECT_EQ(KeGetCurrentIrql(), start);
        KeLowerIrql(entry);
    }
}

TEST_F(SpinLockTest, TryLockTakesOnlyAFreeLockAndLeavesTheLevelAsItWasWhenRefused) {
    knrv_spinlock lock{};
    knrv_spin_lock_init(&lock);
    ASSERT_TRUE(knrv_spin_trylock(&lock));
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    std::atomic<int> taken{-1};
    std::thread other = kernel_thread([&] {
        taken = knrv_spin_trylock(&lock) ? 1 : 0;
        if (taken == 0) taken = KeGetCurrentIrql() == PASSIVE_LEVEL ? 0 : 2;
    });
    other.join();
    EXPECT_EQ(taken.load(), 0) << "refused, and back at its own level";
    knrv_spin_unlock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Free again: a waiting acquirer and a later try both get it in turn.
    ASSERT_TRUE(knrv_spin_trylock(&lock));
    knrv_spin_unlock(&lock);
    knrv_spin_lock(&lock);
    knrv_spin_unlock(&lock);
}

TEST_F(CvTest, TwoWaitersAreWokenInTheOrderTheyStartedWaiting) {
    Waiter first, second;
    start_waiter(first, 1, KNRV_WAIT_FOREVER);
    start_waiter(second, 2, KNRV_WAIT_FOREVER);

    EXPECT_EQ(knrv_cv_signal(&cv_), 1);
    EXPECT_TRUE(eventually([&] { return first.done.load(); }));
    EXPECT_FALSE(second.done);
    EXPECT_EQ(knrv_cv_signal(&cv_), 1);
    EXPECT_TRUE(eventually([&] { return second.done.load(); }));
    finish(first);
    finish(second);

    EXPECT_EQ(woken_, (std::vector<int>{1, 2}));
    EXPECT_EQ(first.result, KNRV_WAIT_WOKEN);
    EXPECT_EQ(second.result, KNRV_WAIT_WOKEN);
    EXPECT_EQ(first.irql_after, DISPATCH_LEVEL);
    EXPECT_EQ(knrv_cv_signal(&cv_), 0);
}

TEST_F(CvTest, SignalWithoutWaiterIsNotKeptForALaterWaiterWhoTimesOutOnTheClock) {
    EXPECT_EQ(knrv_cv_signal(&cv_), 0);

    Waiter w;
    start_waiter(w, 1, 1000);  // 1 ms
    nrvplat::clock_advance(1000 * kUs - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(w.done) << "woken before its time-out";
    nrvplat::clock_advance(1);
    EXPECT_TRUE(eventually([&] { return w.done.load(); }));
    finish(w);

    EXPECT_EQ(w.result, KNRV_WAIT_TIMED_OUT);
    EXPECT_EQ(w.irql_after, DISPATCH_LEVEL);
    // The timed-out waiter left the queue.
    EXPECT_EQ(knrv_cv_signal(&cv_), 0);
}

TEST_F(CvTest, BroadcastWakesEveryWaiter) {
    Waiter a, b;
    start_waiter(a, 1, KNRV_WAIT_FOREVER);
    start_waiter(b, 2, KNRV_WAIT_FOREVER);
    knrv_cv_broadcast(&cv_);
    EXPECT_TRUE(eventually([&] { return a.done && b.done; }));
    finish(a);
    finish(b);
    EXPECT_EQ(a.result, KNRV_WAIT_WOKEN);
    EXPECT_EQ(b.result, KNRV_WAIT_WOKEN);
    EXPECT_EQ(knrv_cv_signal(&cv_), 0);
}

// Waits that end at once on this thread: the result, and the caller's lock held again on return
// (an unlock of a free lock would be a reported fault).
TEST_F(CvTest, ImmediateResultsLeaveTheCallersLockHeldAndTheQueueEmpty) {
    knrv_cv zeroed{};  // a zero-filled condition variable is usable
    struct Case {
        const char* what;
        knrv_cv* cv;
        LONGLONG timeout_us;
        BOOLEAN alertable;
        bool alert;
        int expected;
    };
    const Case cases[] = {
        {"0 us", &cv_, 0, FALSE, false, KNRV_WAIT_TIMED_OUT},
        {"0 us on zero-filled cv", &zeroed, 0, FALSE, false, KNRV_WAIT_TIMED_OUT},
        {"negative time-out", &cv_, -5, FALSE, false, KNRV_WAIT_TIMED_OUT},
        {"alerted", &cv_, KNRV_WAIT_FOREVER, TRUE, true, KNRV_WAIT_INTERRUPTED},
        {"alert ignored when not alertable", &cv_, 0, FALSE, true, KNRV_WAIT_TIMED_OUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.alert) {
            nrvplat::inject_alert(false);
        }
        knrv_spin_lock(&lock_);
        EXPECT_EQ(knrv_cv_wait(c.cv, &lock_, c.timeout_us, c.alertable), c.expected);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        knrv_spin_unlock(&lock_);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(knrv_cv_signal(c.cv), 0) << "waiter left queued";
        nrvplat::clear_alert();
    }
}

// A signal that takes a waiter whose own wait is just ending by time-out is that waiter's wake-up:
// every signal answering 1 is matched by one wait answering 1, none is lost.
TEST_F(CvTest, SignalRacingATimeOutIsNeverLost) {
    constexpr int kWaits = 3000;
    std::atomic<bool> stop{false};
    std::atomic<int> signalled{0};
    int woken = 0;

    std::thread signaller = kernel_thread([&] {
        while (!stop) {
            signalled += knrv_cv_signal(&cv_);
        }
    });
    std::thread waiter = kernel_thread([&] {
        for (int i = 0; i < kWaits; i++) {
            knrv_spin_lock(&lock_);
            woken += knrv_cv_wait(&cv_, &lock_, 0, FALSE) == KNRV_WAIT_WOKEN;
            knrv_spin_unlock(&lock_);
        }
    });
    waiter.join();
    stop = true;
    signaller.join();
    EXPECT_EQ(woken, signalled.load());
}

}  // namespace
