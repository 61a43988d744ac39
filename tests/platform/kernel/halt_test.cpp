// The halted kernel of a power cut: waiting kernel threads block for good, the survivor goes on, no DPC or
// work item starts, the stand-ins' waits on the driver give up, and the stop skips the unload checks.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel_fixture.h"
#include "nrvplat/objects.h"
#include "nrvplat/services.h"
#include "nt/ntddk.h"

namespace {

class HaltTest : public KernelTest {};

struct Waiter {
    KEVENT event;
    std::atomic<bool> returned{false};
};

void wait_forever(PVOID context) {
    auto* w = static_cast<Waiter*>(context);
    KeWaitForSingleObject(&w->event, Executive, KernelMode, FALSE, nullptr);
    w->returned = true;
}

TEST_F(HaltTest, WaitingThreadsBlockForGoodAndTheStopChecksNothing) {
    // A system thread of "the driver" and a delaying kernel thread, both blocked when the power goes.
    Waiter w;
    KeInitializeEvent(&w.event, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, wait_forever, &w), STATUS_SUCCESS);
    ZwClose(handle);
    std::atomic<bool> delay_returned{false};
    std::thread delayer = kernel_thread([&] {
        LARGE_INTEGER forever;
        forever.QuadPart = -(LONGLONG)3600 * 10'000'000;
        KeDelayExecutionThread(KernelMode, FALSE, &forever);
        delay_returned = true;
    });
    ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() == 2; }));

    nrvplat::halt(std::this_thread::get_id());
    EXPECT_TRUE(nrvplat::halted());
    const std::thread::id delayer_id = delayer.get_id();
    nrvplat::join_or_abandon(delayer);
    EXPECT_FALSE(delayer.joinable());
    EXPECT_TRUE(nrvplat::parked(delayer_id));
    EXPECT_TRUE(eventually([] { return nrvplat::blocked_waiters() == 0; }));

    // The survivor still makes kernel calls; what it sets or moves reaches no one blocked for good.
    KeSetEvent(&w.event, IO_NO_INCREMENT, FALSE);
    nrvplat::clock_advance(3601ull * 10'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(w.returned.load());
    EXPECT_FALSE(delay_returned.load());
    EXPECT_EQ(nrvplat::live_system_threads(), 1u) << "the system thread never ends";
    // Teardown stops the kernel: the thread left running is not reported as pending work.
}

TEST_F(HaltTest, NoDpcOrWorkItemStartsAndWaitsOnTheDriverGiveUp) {
    static std::atomic<int> dpc_runs{0};
    dpc_runs = 0;
    KDPC dpc;
    KeInitializeDpc(&dpc, [](KDPC*, PVOID, PVOID, PVOID) { ++dpc_runs; }, nullptr);
    nrvplat::halt(std::this_thread::get_id());
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    std::atomic<bool> worked{false};
    nrvplat::queue_system_work([&] { worked = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(dpc_runs.load(), 0);
    EXPECT_FALSE(worked.load());

    // The survivor gets the answer at once; another kernel thread blocks for good in the wait.
    std::mutex mu;
    std::condition_variable cv;
    {
        std::unique_lock<std::mutex> lk(mu);
        EXPECT_FALSE(nrvplat::wait_on_driver(lk, cv, [] { return false; }));
    }
    std::atomic<bool> gave_up{false};
    std::thread other = kernel_thread([&] {
        std::unique_lock<std::mutex> lk(mu);
        nrvplat::wait_on_driver(lk, cv, [] { return false; });
        gave_up = true;
    });
    const std::thread::id other_id = other.get_id();
    nrvplat::join_or_abandon(other);
    EXPECT_TRUE(nrvplat::parked(other_id));
    EXPECT_FALSE(gave_up.load());
}

// A waiter that has slept on a spin lock's word (8 processors) or on a processor (1 processor) long enough
// to be asleep when the power goes: the survivor holds what it waits for and never gives it back in time.
class HaltSleeperTest : public KernelTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void configure(nrvplat::KernelConfig& c) override {
        const uint64_t mask = (1ull << GetParam()) - 1;
        c.groups = {{GetParam(), mask}};
        c.nodes = {{0, 0, mask}};
    }
};

TEST_P(HaltSleeperTest, AWaiterAsleepWhenThePowerGoesBlocksForGood) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    std::atomic<bool> started{false}, acquired{false};
    std::thread waiter = kernel_thread([&] {
        started = true;
        KIRQL w;
        KeAcquireSpinLock(&lock, &w);
        acquired = true;
        KeReleaseSpinLock(&lock, w);
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // Past the short spin and the yields, whatever the host's load.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    nrvplat::halt(std::this_thread::get_id());
    const std::thread::id waiter_id = waiter.get_id();
    const bool blocked = eventually([&] { return nrvplat::parked(waiter_id); });
    if (!blocked) waiter.detach();  // still asleep: nothing wakes it, and a join would never return
    ASSERT_TRUE(blocked) << "a waiter asleep at the power cut never blocked for good";
    nrvplat::join_or_abandon(waiter);
    EXPECT_FALSE(waiter.joinable());
    KeReleaseSpinLock(&lock, old);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load());
}

// The power goes on a thread that holds what the survivor sleeps for: the halt returns, so that the
// lock (and the processor) can come back to the survivor.
TEST_P(HaltSleeperTest, AHaltWhileTheSurvivorSleepsReturns) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::atomic<bool> held{false};
    std::atomic<std::thread::id> survivor{};
    std::thread holder = kernel_thread([&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        held = true;
        while (survivor.load() == std::thread::id{}) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the survivor is asleep by now
        nrvplat::halt(survivor.load());
        KeReleaseSpinLock(&lock, old);
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    must_return(
        [&] {
            survivor = std::this_thread::get_id();
            KIRQL w;
            KeAcquireSpinLock(&lock, &w);
            KeReleaseSpinLock(&lock, w);
        },
        "the survivor's wait for the lock of the thread that halted the kernel");
    nrvplat::join_or_abandon(holder);
}

INSTANTIATE_TEST_SUITE_P(SpinLockAndProcessor, HaltSleeperTest, ::testing::Values(8u, 1u));

TEST_F(HaltTest, TheNextKernelStartsUnhalted) {
    nrvplat::halt(std::this_thread::get_id());
    nrvplat::kernel_stop();
    nrvplat::detach_thread();
    nrvplat::KernelConfig config;
    config.root = root();
    nrvplat::kernel_start(config);
    nrvplat::attach_thread("test");
    EXPECT_FALSE(nrvplat::halted());
    std::atomic<bool> woke{false};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::thread waiter = kernel_thread([&] {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        woke = true;
    });
    ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() == 1; }));
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    nrvplat::join_or_abandon(waiter);
    EXPECT_TRUE(woke.load());
}

}  // namespace
