// Kernel threads (free and bound starts, the running-bound-threads counter), processor state and
// the processor-change list, against the stand-in's processors, pool and hot-add injector.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kernel_fixture.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_thread.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace {

// The driver updates the counter with interlocked operations; read it the same way.
LONG bound_running() { return __atomic_load_n(&knrv_running_bound_threads, __ATOMIC_SEQ_CST); }

using namespace std::chrono_literals;

// Lines of the debug output with this text at this level.
size_t logged(const char* text, uint32_t level) {
    size_t n = 0;
    for (const nrvplat::DebugLine& line : nrvplat::debug_capture()) {
        // The whole line is compared, so a caller must pass the trailing newline as well; a match
        // adds 1, anything else 0.
        n += line.text == text && line.level == level;
    }
    return n;
}

// What a thread saw while it ran; it holds its function until released.
struct Probe {
    std::atomic<bool> ran{false};
    // The start value is no processor of the configured group, so a probe that has not run cannot
    // pass for one that ran on processor 0.
    std::atomic<ULONG> cpu{~0u};
    std::atomic<LONG> counter{-1};
    std::atomic<bool> release{false};
};

// Sets ran last, so a test that has seen ran may read cpu and counter. The Probe lives on the
// test's stack and is read here until release is set, so a test must release it and wait for the
// thread to end before the Probe leaves scope.
int probe_fn(void* arg) {
    Probe* p = static_cast<Probe*>(arg);
    PROCESSOR_NUMBER number;
    p->cpu = KeGetCurrentProcessorNumberEx(&number);
    p->counter = bound_running();
    p->ran = true;
    while (!p->release) {
        std::this_thread::yield();
    }
    return 0;
}

// No board stands behind this address. The tests pass it on and compare it, so a hook installed
// here must not read through it.
nand_dev* const kBoard = reinterpret_cast<nand_dev*>(0x1000);

class ThreadTest : public KernelTest {
protected:
    void configure(nrvplat::KernelConfig& config) override {
        nrvplat::ProcessorGroup group;
        group.possible = 8;
        group.active_mask = 0x0F;  // 4-7 can be hot-added
        config.groups = {group};
        // Node 0 holds processors 0 and 1 (0x03), node 1 holds 2 and 3 (0x0C). Processors 4 to 7
        // are in neither mask.
        config.nodes = {nrvplat::NumaNode{0, 0, 0x03}, nrvplat::NumaNode{1, 0, 0x0C}};
    }
    void SetUp() override {
        KernelTest::SetUp();
        // Has to follow the base SetUp, because which optional routines exist depends on the
        // configuration the kernel was started with.
        knrv_lookup_optional_routines();
        // The hook and the affinity parameter are globals that outlive a test, so both are put
        // back to their neutral values here.
        knrv_board_node_hook = nullptr;
        nrv_param_win_disable_all_affinity = 0;
        // Comes last, so that lines logged during the set-up do not count in tests that expect no
        // output.
        nrvplat::clear_debug_capture();
    }
    void TearDown() override {
        // Setting release does not end a thread at once, so its end is awaited before the kernel
        // under it is taken down.
        EXPECT_TRUE(eventually([] { return nrvplat::live_system_threads() == 0; }));
        // The record allocation test leaves its rule in place; without this it would also fail the
        // thread starts of later tests.
        nrvplat::clear_pool_fail_rules();
        KernelTest::TearDown();
    }
    // Tests of refused starts want this total at 0; tests that let a thread run want live_count
    // back at 0 instead.
    static uint64_t records_allocated() { return nrvplat::pool_stats("nrvt").total; }
};

TEST_F(ThreadTest, BoundThreadOnAProcessorThatIsNotActiveDoesNothing) {
    EXPECT_EQ(knrv_cpu_online(3), 1);
    for (ULONG cpu : {4u, 7u, 200u}) {  // inactive, inactive, unknown
        SCOPED_TRACE(cpu);
        EXPECT_EQ(knrv_cpu_online(cpu), 0);
        Probe probe;
        // The probe is not released in this test, which works because a refused start leaves no
        // thread that could be holding it.
        EXPECT_EQ(knrv_kthread_create_on_cpu(probe_fn, &probe, nullptr, cpu, "nrv-cpu/%u", cpu), -KNRV_ENODEV);
        EXPECT_EQ(records_allocated(), 0u);
        EXPECT_EQ(nrvplat::live_system_threads(), 0u);
    }
    // This refusal is silent, unlike a failed record allocation, which logs an error line.
    EXPECT_TRUE(nrvplat::debug_capture().empty());
}

TEST_F(ThreadTest, FreeThreadWithoutABoardDoesNothing) {
    Probe probe;
    // The third argument is the board. A free start needs one, while the bound starts in these
    // tests pass null and succeed.
    EXPECT_EQ(knrv_kthread_create(probe_fn, &probe, nullptr, "nrv-%s", "x"), -KNRV_ENODEV);
    EXPECT_EQ(records_allocated(), 0u);
    EXPECT_EQ(nrvplat::live_system_threads(), 0u);
    EXPECT_TRUE(nrvplat::debug_capture().empty());
}

TEST_F(ThreadTest, BoundThreadRunsOnItsProcessorAndIsCountedWhileItRuns) {
    Probe probe;
    EXPECT_EQ(knrv_kthread_create_on_cpu(probe_fn, &probe, nullptr, 2, "nrv-cpu/%u", 2u), 0);
    ASSERT_TRUE(eventually([&] { return probe.ran.load(); }));
    EXPECT_EQ(probe.cpu.load(), 2u);
    EXPECT_EQ(probe.counter.load(), 1);
    // Still 1, because the probe stays inside its function until it is released.
    EXPECT_EQ(bound_running(), 1);

    probe.release = true;
    // The record can be checked only after the thread has ended, so the wait covers the counter
    // and the live threads together.
    EXPECT_TRUE(eventually([] { return bound_running() == 0 && nrvplat::live_system_threads() == 0; }));
    EXPECT_EQ(nrvplat::pool_stats("nrvt").live_count, 0u);  // the thread freed its record
}

TEST_F(ThreadTest, FreeThreadTakesTheBoardNodeOnlyWhenAffinityIsAllowed) {
    // The hook lambda captures nothing and can reach these two because they are static. They keep
    // their values between rounds, so the count is reset in each one.
    static std::atomic<int> hook_calls;
    static std::atomic<nand_dev*> hook_board;
    knrv_board_node_hook = [](nand_dev* board, USHORT* node) {
        ++hook_calls;
        hook_board = board;
        *node = 1;
        return true;
    };
    for (LONG disabled : {0, 1}) {
        SCOPED_TRACE(disabled);
        nrv_param_win_disable_all_affinity = disabled;
        hook_calls = 0;
        Probe probe;
        knrv_kthread_create(probe_fn, &probe, kBoard, "nrv-%s", "x");
        ASSERT_TRUE(eventually([&] { return probe.ran.load(); }));
        EXPECT_EQ(bound_running(), 0);  // free threads are not counted
        if (disabled) {
            // hook_board still holds kBoard from the first round, so the count is what shows that
            // the hook was left alone.
            EXPECT_EQ(hook_calls.load(), 0);
        } else {
            EXPECT_EQ(hook_calls.load(), 1);
            EXPECT_EQ(hook_board.load(), kBoard);
            EXPECT_TRUE(probe.cpu == 2 || probe.cpu == 3) << probe.cpu;  // node 1's processors
        }
        probe.release = true;
        // Awaited inside the loop, because the probe leaves scope at the end of the round while
        // its thread may still be reading release.
        EXPECT_TRUE(eventually([] { return nrvplat::live_system_threads() == 0; }));
    }
    EXPECT_EQ(nrvplat::pool_stats("nrvt").live_count, 0u);
}

// The caller learns that no thread will run its function, so it does not wait for one.
TEST_F(ThreadTest, RecordAllocationFailureIsLoggedStartsNothingAndIsAnswered) {
    nrvplat::PoolFailRule rule;
    rule.tag = "nrvt";
    nrvplat::add_pool_fail_rule(rule);
    Probe probe;
    // Processor 0 is active and the next start names a board, so neither can fail with
    // -KNRV_ENODEV; what remains is the allocation.
    EXPECT_EQ(knrv_kthread_create_on_cpu(probe_fn, &probe, nullptr, 0, "nrv-cpu/%u", 0u), -KNRV_ENOMEM);
    EXPECT_EQ(knrv_kthread_create(probe_fn, &probe, kBoard, "nrv-%s", "x"), -KNRV_ENOMEM);
    EXPECT_EQ(logged("Failed to allocate thread context structure.\n", DPFLTR_ERROR_LEVEL), 2u);
    EXPECT_EQ(nrvplat::live_system_threads(), 0u);
    EXPECT_FALSE(probe.ran.load());
}

// The processor-change list: members record what reaches them.
std::mutex g_calls_lock;
// Members are plain functions without a context argument, so they record into globals, guarded by
// g_calls_lock.
std::vector<std::pair<int, ULONG>> g_calls_a, g_calls_b;

void member_a(int event, ULONG cpu) {
    std::lock_guard<std::mutex> hold(g_calls_lock);
    g_calls_a.emplace_back(event, cpu);
}
void member_b(int event, ULONG cpu) {
    std::lock_guard<std::mutex> hold(g_calls_lock);
    g_calls_b.emplace_back(event, cpu);
}
// Returns a copy made under the lock, so a test can compare it while a member may still be adding
// to the list. Pass one of the two lists that this lock guards.
std::vector<std::pair<int, ULONG>> calls(const std::vector<std::pair<int, ULONG>>& v) {
    std::lock_guard<std::mutex> hold(g_calls_lock);
    return v;
}

class HotplugTest : public ThreadTest {
protected:
    void SetUp() override {
        ThreadTest::SetUp();
        g_calls_a.clear();
        g_calls_b.clear();
    }
};

TEST_F(HotplugTest, AddedProcessorReachesTheMemberOnceAndDeregisteringEndsIt) {
    ASSERT_EQ(knrv_cpu_hotplug_register(member_a), 0);
    EXPECT_TRUE(calls(g_calls_a).empty());  // existing processors were reported to an empty list

    ASSERT_TRUE(nrvplat::hot_add_processor(5));  // returns once every registration was told
    EXPECT_EQ(calls(g_calls_a), (std::vector<std::pair<int, ULONG>>{{KNRV_CPU_HOTPLUG_ADDED, 5}}));
    EXPECT_EQ(knrv_cpu_online(5), 1);

    // Emptying the list deregisters; a new first member registers afresh, so it is told exactly once.
    knrv_cpu_hotplug_unregister(member_a);
    ASSERT_EQ(knrv_cpu_hotplug_register(member_b), 0);
    ASSERT_TRUE(nrvplat::hot_add_processor(6));
    EXPECT_EQ(calls(g_calls_b), (std::vector<std::pair<int, ULONG>>{{KNRV_CPU_HOTPLUG_ADDED, 6}}));
    // member_a keeps its single entry for processor 5: it was off the list when 6 was added. In
    // the same way member_b was told of 6 but not of the earlier 5.
    EXPECT_EQ(calls(g_calls_a).size(), 1u);
    knrv_cpu_hotplug_unregister(member_b);  // a registration left behind is reported at kernel stop
}

TEST_F(HotplugTest, NodeAllocationFailureAnswersMinus12) {
    nrvplat::PoolFailRule rule;
    rule.tag = "NRVK";
    // The id lets the rule be withdrawn in mid-test, so that the same member can be registered
    // again once allocation works.
    const int id = nrvplat::add_pool_fail_rule(rule);
    EXPECT_EQ(knrv_cpu_hotplug_register(member_a), -12);
    nrvplat::remove_pool_fail_rule(id);
    EXPECT_EQ(knrv_cpu_hotplug_register(member_a), 0);
    knrv_cpu_hotplug_unregister(member_a);
    // Neither the failed attempt nor the registration that was undone may leave a list node
    // allocated.
    EXPECT_EQ(nrvplat::pool_stats("NRVK").live_count, 0u);
}

class HotplugWithoutRoutinesTest : public HotplugTest {
protected:
    void configure(nrvplat::KernelConfig& config) override {
        // Keeps the processors and nodes of ThreadTest, so that processor 4 can still be added;
        // only the two routines differ.
        ThreadTest::configure(config);
        config.optional_routines["KeRegisterProcessorChangeCallback"] = false;
        config.optional_routines["KeDeregisterProcessorChangeCallback"] = false;
    }
};

TEST_F(HotplugWithoutRoutinesTest, ListWorksButNothingIsToldOfAddedProcessors) {
    ASSERT_EQ(knrv_cpu_hotplug_register(member_a), 0);
    ASSERT_TRUE(nrvplat::hot_add_processor(4));
    EXPECT_TRUE(calls(g_calls_a).empty());
    // The online state does not depend on the callbacks: processor 4 counts as online although no
    // member heard of it.
    EXPECT_EQ(knrv_cpu_online(4), 1);
    knrv_cpu_hotplug_unregister(member_a);
}

}  // namespace
