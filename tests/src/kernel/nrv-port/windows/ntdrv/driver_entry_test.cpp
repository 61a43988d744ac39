// Driver entry and unload through the framework's manager: a failed entry leaves nothing of the
// driver behind, and unload does not return while a processor-bound thread still runs driver code.
// Unload sleeps on the kernel's clock while a stopped worker has yet to leave its start routine, so
// the tests move the clock while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "kernel_fixture.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_thread.h"
#include "nrv-port/windows/ntdrv/driver_entry.h"
#include "nrvkmdf/manager.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace {

constexpr uint64_t kSecond = 10'000'000;  // clock units of 100 ns

class DriverEntryTest : public KernelTest {
protected:
    void TearDown() override {
        nrvplat::clear_pool_fail_rules();
        nrvkmdf::reset();
        KernelTest::TearDown();
    }
    static uint64_t live(const char* tag) { return nrvplat::pool_stats(tag).live_count; }
    static bool logged(const std::string& text) {
        for (const nrvplat::DebugLine& l : nrvplat::debug_capture()) {
            if (l.text.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(DriverEntryTest, LoadAndUnloadLeaveNothingBehind) {
    ASSERT_EQ(nrvkmdf::load_driver(DriverEntry, "nrvdrive"), STATUS_SUCCESS);
    EXPECT_EQ(nrvplat::live_trace_registrations(), 1u);
    ASSERT_NE(kinfo_root(), nullptr);
    EXPECT_NE(kinfo_find_child(kinfo_root(), "tessela"), nullptr);
    EXPECT_NE(kinfo_find_child(kinfo_root(), "nrv"), nullptr);
    with_clock_running([] { nrvkmdf::unload_driver(); });
    EXPECT_EQ(nrvplat::live_trace_registrations(), 0u);
    EXPECT_EQ(kinfo_root(), nullptr);
    EXPECT_EQ(live("NRVK"), 0u);
    EXPECT_EQ(live("NrvL"), 0u);
    EXPECT_TRUE(logged("Tessela driver unloaded...\n"));
}

TEST_F(DriverEntryTest, FailedHardwareLayerUndoesTracingControlPathAndRoot) {
    // The parameter table is the hardware layer's first allocation of this tag.
    nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::every, "NRVV"});
    EXPECT_EQ(nrvkmdf::load_driver(DriverEntry, "nrvdrive"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(nrvplat::live_trace_registrations(), 0u);  // no later trace session calls into it
    EXPECT_EQ(kinfo_root(), nullptr);
    EXPECT_EQ(live("NRVK"), 0u);
    EXPECT_EQ(live("NrvL"), 0u);  // the control path's request cache
    EXPECT_FALSE(logged("Tessela driver unloading"));  // the hardware layer had nothing to tear down

    // The same driver loads cleanly afterwards.
    nrvplat::clear_pool_fail_rules();
    ASSERT_EQ(nrvkmdf::load_driver(DriverEntry, "nrvdrive"), STATUS_SUCCESS);
    with_clock_running([] { nrvkmdf::unload_driver(); });
    EXPECT_EQ(nrvplat::live_trace_registrations(), 0u);
}

std::atomic<bool> g_bound_done{false};

int slow_bound_thread(void* arg) {
    LARGE_INTEGER delay;
    delay.QuadPart = -(LONGLONG)(uintptr_t)arg;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    g_bound_done = true;
    return 0;
}

TEST_F(DriverEntryTest, UnloadWaitsPastItsUsualLimitForABoundThread) {
    ASSERT_EQ(nrvkmdf::load_driver(DriverEntry, "nrvdrive"), STATUS_SUCCESS);
    g_bound_done = false;
    // The completion workers are bound threads too; unload stops them before it waits.
    const LONG workers = (LONG)knrv_active_cpu_count();
    ASSERT_TRUE(eventually([&] { return knrv_running_bound_threads == workers; }));
    knrv_kthread_create_on_cpu(slow_bound_thread, (void*)(uintptr_t)(10 * kSecond), nullptr, 0, "slow");
    ASSERT_TRUE(eventually([&] { return knrv_running_bound_threads == workers + 1; }));

    std::atomic<bool> unloaded{false};
    std::thread unload = kernel_thread([&] {
        nrvkmdf::unload_driver();
        unloaded = true;
    });
    // Past the 1.5 s the waiting is reported, and unload still waits.
    for (int step = 0; step < 100 && !logged("still waiting for 1 processor-bound threads"); ++step) {
        nrvplat::clock_advance(kSecond / 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(logged("still waiting for 1 processor-bound threads"));
    EXPECT_FALSE(g_bound_done);
    EXPECT_FALSE(unloaded);

    for (int step = 0; step < 200 && !unloaded; ++step) {
        nrvplat::clock_advance(kSecond / 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    unload.join();
    EXPECT_TRUE(g_bound_done);
    EXPECT_EQ(knrv_running_bound_threads, 0);
}

}  // namespace
