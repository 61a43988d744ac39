// The per-processor completion workers: where a completion runs, barriers that wait for workers still
// completing, the stop that gives up on a stuck worker, and workers for processors added later.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "nand/request.h"
#include "nand/request_sync.h"
#include "nrv-port/cpu_workers.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_thread.h"
#include "nrvplat/services.h"

namespace {

// Workers change their state under their lock; the test reads it there too.
LONG worker_state(ULONG cpu) {
    nrv_cpu_var* var = cpu_worker(cpu);
    knrv_spin_lock(&var->lock);
    const LONG state = var->state;
    knrv_spin_unlock(&var->lock);
    return state;
}

constexpr uint64_t kSecond = 10'000'000;  // clock units

// Test-owned requests: kept (never freed by completion), each remembering where and in which order it
// completed; one may hold its completion until released.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> order;
    std::map<const tessela_request*, ULONG> cpu;
    std::map<const tessela_request*, std::string> names;
    std::map<const tessela_request*, int> preferred;
    const tessela_request* holder = nullptr;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
};
Recorder* recorder = nullptr;

void on_complete(tessela_request* request, LIST_ENTRY*) {
    Recorder& r = *recorder;
    if (request == r.holder) {
        r.holding = true;
        while (!r.release) std::this_thread::yield();
    }
    std::lock_guard<std::mutex> l(r.mu);
    r.order.push_back(r.names[request]);
    r.cpu[request] = KeGetCurrentProcessorNumberEx(nullptr);
}

int preferred_of(tessela_request* request) {
    std::lock_guard<std::mutex> l(recorder->mu);
    auto it = recorder->preferred.find(request);
    return it == recorder->preferred.end() ? -1 : it->second;
}

LONG bound_running() { return __atomic_load_n(&knrv_running_bound_threads, __ATOMIC_SEQ_CST); }

size_t logged(const char* text) {
    size_t n = 0;
    for (const nrvplat::DebugLine& line : nrvplat::debug_capture()) n += line.text == text;
    return n;
}

class CpuWorkersTest : public KernelTest {
protected:
    void configure(nrvplat::KernelConfig& config) override {
        nrvplat::ProcessorGroup group;
        group.possible = 8;
        group.active_mask = 0x1F;  // 5-7 can be hot-added
        config.groups = {group};
        config.nodes = {nrvplat::NumaNode{0, 0, 0x1F}};
    }
    void SetUp() override {
        KernelTest::SetUp();
        knrv_read_system_version();
        knrv_store_system_version();
        knrv_lookup_optional_routines();
        nrvplat::clear_debug_capture();
        recorder = &rec_;
        cpu_request_processor_hook = preferred_of;
        channel_ = std::make_unique<tessela_channel>();
        ASSERT_EQ(cpu_workers_start(), 0);
        started_ = true;
        ASSERT_TRUE(eventually([] {
            for (ULONG i = 0; i < 5; ++i) {
                if (worker_state(i) != NRV_CPU_RUNNING) return false;
            }
            return true;
        }));
    }
    void TearDown() override {
        rec_.release = true;
        if (started_) cpu_workers_stop();
        EXPECT_TRUE(eventually([] { return nrvplat::live_system_threads() == 0; }));
        cpu_request_processor_hook = nullptr;
        recorder = nullptr;
        KernelTest::TearDown();
    }

    tessela_request* request(const std::string& name, int preferred, int32_t type = TESSELA_REQ_READ) {
        auto r = std::make_unique<tessela_request>();
        tessela_request_init(r.get());
        r->pending = 1;  // as allocated: a chain of one
        r->channel = channel_.get();
        r->type = type;
        r->flags = TESSELA_REQ_KEEP;
        r->callback = on_complete;
        {
            std::lock_guard<std::mutex> l(rec_.mu);
            rec_.names[r.get()] = name;
            rec_.preferred[r.get()] = preferred;
        }
        requests_.push_back(std::move(r));
        return requests_.back().get();
    }
    void queue(std::initializer_list<tessela_request*> list) {
        LIST_ENTRY head;
        head.Flink = head.Blink = &head;
        for (tessela_request* r : list) {
            r->queue_link.Flink = &head;
            r->queue_link.Blink = head.Blink;
            head.Blink->Flink = &r->queue_link;
            head.Blink = &r->queue_link;
        }
        cpu_queue_completions(&head);
        EXPECT_EQ(head.Flink, &head);
    }
    bool completed(const tessela_request* r) {
        std::lock_guard<std::mutex> l(rec_.mu);
        return rec_.cpu.count(r) != 0;
    }
    ULONG completed_on(const tessela_request* r) {
        std::lock_guard<std::mutex> l(rec_.mu);
        return rec_.cpu.at(r);
    }
    std::vector<std::string> order() {
        std::lock_guard<std::mutex> l(rec_.mu);
        return rec_.order;
    }
    // A worker with nothing queued and nothing in hand.
    static bool worker_idle(ULONG cpu) {
        nrv_cpu_var* v = cpu_worker(cpu);
        knrv_spin_lock(&v->lock);
        const bool idle = v->completions.Flink == &v->completions && !v->busy;
        knrv_spin_unlock(&v->lock);
        return idle;
    }

    Recorder rec_;
    std::unique_ptr<tessela_channel> channel_;
    std::vector<std::unique_ptr<tessela_request>> requests_;
    bool started_ = false;
};

TEST_F(CpuWorkersTest, SelectionTakesAnActivePreferredProcessorElseTheCurrentOne) {
    const ULONG here = KeGetCurrentProcessorNumberEx(nullptr);
    struct Case {
        int preferred;
        int expected;  // -1: the current processor
        LONG offline_counted;
    } cases[] = {
        {3, 3, 0},
        {-1, -1, 0},
        {200, -1, 0},  // outside the machine: no preference, not counted
        {6, -1, 1},    // possible but offline: counted on the channel
    };
    for (const Case& c : cases) {
        tessela_channel channel{};
        EXPECT_EQ(cpu_select(&channel, c.preferred), c.expected < 0 ? (int)here : c.expected) << c.preferred;
        EXPECT_EQ(channel.board.offline_cpu_completions, c.offline_counted) << c.preferred;
    }
}

TEST_F(CpuWorkersTest, RequestsCompleteOnTheirProcessorInQueueOrder) {
    tessela_request* a = request("a", 2);
    tessela_request* b = request("b", 2);
    tessela_request* c = request("c", 4);
    tessela_request* d = request("d", 2);
    queue({a, b, c, d});
    ASSERT_TRUE(eventually([&] { return completed(a) && completed(b) && completed(c) && completed(d); }));
    EXPECT_EQ(completed_on(a), 2u);
    EXPECT_EQ(completed_on(c), 4u);
    std::vector<std::string> on2;
    for (const std::string& n : order()) {
        if (n != "c") on2.push_back(n);
    }
    EXPECT_EQ(on2, (std::vector<std::string>{"a", "b", "d"}));
}

TEST_F(CpuWorkersTest, BarrierWaitsForAWorkerStillCompletingWithAnEmptyList) {
    tessela_request* slow = request("slow", 1);
    rec_.holder = slow;
    queue({slow});
    ASSERT_TRUE(eventually([&] { return rec_.holding.load(); }));
    ASSERT_TRUE(worker_idle(3));

    tessela_request* barrier = request("barrier", 3, TESSELA_REQ_BARRIER);
    queue({barrier});
    // The target worker has taken its share; the barrier still waits for processor 1.
    ASSERT_TRUE(eventually([] { return worker_idle(3); }));
    EXPECT_FALSE(completed(barrier));

    rec_.release = true;
    ASSERT_TRUE(eventually([&] { return completed(barrier); }));
    EXPECT_EQ(order(), (std::vector<std::string>{"slow", "barrier"}));
    EXPECT_EQ(completed_on(barrier), 1u);  // the last worker to finish its share completes it
}

TEST_F(CpuWorkersTest, BarrierWithOnlyItsTargetBusyCompletesAfterThatWorkerAlone) {
    tessela_request* first = request("first", 2);
    tessela_request* barrier = request("barrier", 2, TESSELA_REQ_BARRIER);
    tessela_request* after = request("after", 2);
    queue({first, barrier, after});
    ASSERT_TRUE(eventually([&] { return completed(after) && completed(barrier); }));
    EXPECT_EQ(order(), (std::vector<std::string>{"first", "barrier", "after"}));
    EXPECT_EQ(completed_on(barrier), 2u);
}

TEST_F(CpuWorkersTest, DeferredBlockCompletionRunsOnItsProcessorAndWakesTheWaiter) {
    struct Work {
        cpu_block_work work{};
        std::atomic<uint32_t> bytes{0};
        std::atomic<int32_t> status{0};
        std::atomic<ULONG> cpu{~0u};
    } w;
    norvan_ioctx ioctx{};
    ioctx.channel = channel_.get();
    w.work.ioctx = &ioctx;
    w.work.cpu = 4;
    w.work.flags = CPU_WORK_SUBMITTER_WAITS;
    w.work.complete = [](cpu_block_work* work, uint32_t bytes, int32_t status) {
        Work* self = reinterpret_cast<Work*>(work);
        self->bytes = bytes;
        self->status = status;
        self->cpu = KeGetCurrentProcessorNumberEx(nullptr);
    };
    cpu_queue_work(channel_.get(), &w.work, 4096, -5);
    tessela_request_wait(&ioctx);
    EXPECT_EQ(w.bytes.load(), 4096u);
    EXPECT_EQ(w.status.load(), -5);
    EXPECT_EQ(w.cpu.load(), 4u);
    EXPECT_TRUE(ioctx.state & NORVAN_IOCTX_DONE);
}

TEST_F(CpuWorkersTest, HotAddedProcessorGetsAWorkerWithoutAnyDevice) {
    ASSERT_EQ(worker_state(6), NRV_CPU_NEW);
    // An event ahead of the processor becoming active must not leave it marked as having a thread.
    cpu_hotplug_callback(KNRV_CPU_HOTPLUG_ADDED, 6);
    tessela_request* early = request("early", 1);
    queue({early});
    ASSERT_TRUE(eventually([&] { return completed(early); }));
    ASSERT_TRUE(nrvplat::hot_add_processor(6));
    ASSERT_TRUE(eventually([] { return worker_state(6) == NRV_CPU_RUNNING; }));
    tessela_request* r = request("late", 6);
    queue({r});
    ASSERT_TRUE(eventually([&] { return completed(r); }));
    EXPECT_EQ(completed_on(r), 6u);
}

TEST_F(CpuWorkersTest, AddedEventForARunningProcessorKeepsItsOneWorker) {
    ASSERT_TRUE(eventually([] { return bound_running() == 5; }));
    cpu_hotplug_callback(KNRV_CPU_HOTPLUG_ADDED, 2);
    // Another worker's pass would start the second thread; let one pass happen.
    tessela_request* r = request("r", 3);
    queue({r});
    ASSERT_TRUE(eventually([&] { return completed(r); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(worker_state(2), NRV_CPU_RUNNING);
    EXPECT_EQ(bound_running(), 5);
}

TEST_F(CpuWorkersTest, StopGivesUpOnAStuckWorkerAfterTenSecondsAndKeepsItsObject) {
    tessela_request* stuck = request("stuck", 2);
    rec_.holder = stuck;
    queue({stuck});
    ASSERT_TRUE(eventually([&] { return rec_.holding.load(); }));

    const uint64_t start = nrvplat::clock_elapsed();
    std::atomic<bool> stopped{false};
    std::thread stopper = kernel_thread([&] {
        cpu_workers_stop();
        stopped = true;
    });
    started_ = false;
    uint64_t logged_at = 0;
    for (int i = 0; i < 200 && !logged_at; ++i) {
        ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() >= 1; }));
        nrvplat::clock_advance(kSecond);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (logged(NRV_CPU_MSG_STOP_TIMEOUT)) logged_at = nrvplat::clock_elapsed();
    }
    ASSERT_NE(logged_at, 0u);
    EXPECT_GE(logged_at - start, 10 * kSecond);
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(logged(NRV_CPU_MSG_STOP_TIMEOUT), 1u);
    EXPECT_FALSE(completed(stuck));

    // The stuck thread still owns its object: it finishes and gives it back itself.
    rec_.release = true;
    ASSERT_TRUE(eventually([&] { return completed(stuck); }));
    EXPECT_TRUE(eventually([] { return bound_running() == 0; }));
}

}  // namespace
