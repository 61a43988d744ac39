// The per-processor completion workers, driven through their operations table: where a completion
// runs, grouping by channel, barriers that wait for workers still completing, deferred block completions,
// the stop that gives up on a stuck worker and the join that waits for it, the idle-channel list, and
// workers for processors added later.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpu_workers_rig.h"
#include "kernel_fixture.h"
#include "nrv-port/cpu_workers.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_thread.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace {

using cpu_workers_rig::worker_state;

constexpr uint64_t kSecond = 10'000'000;  // clock units

// The workers see a channel only as a pointer they hand back.
struct Channel {
    std::string name;
    std::atomic<LONG> offline{0};
};
tessela_channel* handle(Channel* channel) { return reinterpret_cast<tessela_channel*>(channel); }
Channel* channel_of_handle(tessela_channel* channel) { return reinterpret_cast<Channel*>(channel); }

// A queued request of the test: its link, then a pointer, as the workers' list contract asks.
struct Entry {
    LIST_ENTRY link;
    void* pointer_after_link = nullptr;
    std::string name;
    Channel* channel = nullptr;
    int preferred = -1;
    bool barrier = false;
};
Entry* entry_of(LIST_ENTRY* link) { return reinterpret_cast<Entry*>(link); }

// What the operations saw: completions in order with their processor, each completed group, and the
// wake-ups and deferred finishes in between. One request may hold its completion until released.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<std::string> events;  // "a+b@ch" per completed group, "wake@ch" per wake-up
    std::vector<std::pair<const Entry*, ULONG>> cpu;
    std::vector<std::pair<void*, uint32_t>> finished;  // (I/O context, flags) per finish
    const Entry* holder = nullptr;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::atomic<tessela_channel*> idle{nullptr};  // the one channel a test lists as idle
    std::atomic<int> aged{0};
};
Recorder* recorder = nullptr;

void record_complete(tessela_channel* channel, LIST_ENTRY* list) {
    Recorder& r = *recorder;
    std::string group;
    while (list->Flink != list) {
        LIST_ENTRY* link = list->Flink;
        link->Blink->Flink = link->Flink;
        link->Flink->Blink = link->Blink;
        Entry* entry = entry_of(link);
        if (entry == r.holder) {
            r.holding = true;
            while (!r.release) std::this_thread::yield();
        }
        std::lock_guard<std::mutex> l(r.mu);
        r.order.push_back(entry->name);
        r.cpu.emplace_back(entry, knrv_current_cpu());
        group += (group.empty() ? "" : "+") + entry->name;
    }
    std::lock_guard<std::mutex> l(r.mu);
    r.events.push_back(group + "@" + channel_of_handle(channel)->name);
}

const cpu_completion_ops recording_ops = {
    .channel_of = [](LIST_ENTRY* link) { return handle(entry_of(link)->channel); },
    .preferred_cpu = [](LIST_ENTRY* link) { return entry_of(link)->preferred; },
    .is_barrier = [](LIST_ENTRY* link) { return entry_of(link)->barrier; },
    .complete = record_complete,
    .wake_worker =
        [](tessela_channel* channel) {
            std::lock_guard<std::mutex> l(recorder->mu);
            recorder->events.push_back("wake@" + channel_of_handle(channel)->name);
        },
    .count_offline = [](tessela_channel* channel) { channel_of_handle(channel)->offline++; },
    .finish_work =
        [](norvan_ioctx* ioctx, uint32_t flags) {
            std::lock_guard<std::mutex> l(recorder->mu);
            recorder->finished.emplace_back(ioctx, flags);
        },
    .age_idle =
        [](tessela_channel* channel) {
            if (channel != recorder->idle) ADD_FAILURE() << "only a listed channel is aged";
            recorder->aged++;
        },
};

LONG bound_running() { return __atomic_load_n(&knrv_running_bound_threads, __ATOMIC_SEQ_CST); }

size_t logged(const char* text) {
    size_t n = 0;
    for (const nrvplat::DebugLine& line : nrvplat::debug_capture()) n += line.text == text;
    return n;
}

class CpuWorkersTest : public KernelTest {
protected:
    void configure(nrvplat::KernelConfig& config) override { cpu_workers_rig::configure(config); }
    void SetUp() override {
        KernelTest::SetUp();
        cpu_workers_rig::prepare_kernel();
        nrvplat::clear_debug_capture();
        recorder = &rec_;
        cpu_workers_register_ops(&recording_ops);
        start();
    }
    void TearDown() override {
        rec_.release = true;
        if (started_) cpu_workers_stop();
        EXPECT_TRUE(eventually([] { return nrvplat::live_system_threads() == 0; }));
        cpu_workers_register_ops(nullptr);
        recorder = nullptr;
        KernelTest::TearDown();
    }
    void start() {
        started_ = true;
        cpu_workers_rig::start();
    }

    Entry* request(const std::string& name, int preferred, Channel* channel = nullptr) {
        auto e = std::make_unique<Entry>();
        e->name = name;
        e->preferred = preferred;
        e->channel = channel ? channel : &channel_;
        entries_.push_back(std::move(e));
        return entries_.back().get();
    }
    Entry* barrier(const std::string& name, int preferred) {
        Entry* e = request(name, preferred);
        e->barrier = true;
        return e;
    }
    void queue(std::initializer_list<Entry*> list) {
        std::vector<LIST_ENTRY*> links;
        for (Entry* e : list) links.push_back(&e->link);
        cpu_workers_rig::queue(links);
    }
    // Holds the worker of cpu in a completion until release: what is queued meanwhile is taken at once.
    Entry* hold(int cpu) {
        Entry* holder = request("holder", cpu);
        rec_.holder = holder;
        queue({holder});
        EXPECT_TRUE(eventually([&] { return rec_.holding.load(); }));
        return holder;
    }
    bool completed(const Entry* e) {
        std::lock_guard<std::mutex> l(rec_.mu);
        for (const auto& c : rec_.cpu) {
            if (c.first == e) return true;
        }
        return false;
    }
    ULONG completed_on(const Entry* e) {
        std::lock_guard<std::mutex> l(rec_.mu);
        for (const auto& c : rec_.cpu) {
            if (c.first == e) return c.second;
        }
        ADD_FAILURE() << e->name << " did not complete";
        return ~0u;
    }
    std::vector<std::string> order() {
        std::lock_guard<std::mutex> l(rec_.mu);
        return rec_.order;
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> l(rec_.mu);
        return rec_.events;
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
    Channel channel_{"ch"};
    std::vector<std::unique_ptr<Entry>> entries_;
    bool started_ = false;
};

TEST_F(CpuWorkersTest, SelectionTakesAnActivePreferredProcessorElseTheCurrentOne) {
    const ULONG here = knrv_current_cpu();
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
        Channel channel;
        EXPECT_EQ(cpu_select(handle(&channel), c.preferred), c.expected < 0 ? (int)here : c.expected) << c.preferred;
        EXPECT_EQ(channel.offline.load(), c.offline_counted) << c.preferred;
    }
}

TEST_F(CpuWorkersTest, RequestsCompleteOnTheirProcessorInQueueOrder) {
    Entry* a = request("a", 2);
    Entry* b = request("b", 2);
    Entry* c = request("c", 4);
    Entry* d = request("d", 2);
    Entry* e = request("e", 6);  // offline: the current processor, counted on its channel
    queue({a, b, c, d, e});
    ASSERT_TRUE(eventually([&] { return completed(a) && completed(b) && completed(c) && completed(d) && completed(e); }));
    EXPECT_EQ(completed_on(a), 2u);
    EXPECT_EQ(completed_on(d), 2u);
    EXPECT_EQ(completed_on(c), 4u);
    // The processor the queueing thread stood on when it chose, which a lowering of the IRQL may have
    // moved since: never the offline one.
    EXPECT_NE(completed_on(e), 6u);
    EXPECT_EQ(channel_.offline.load(), 1);
    std::vector<std::string> on2;
    for (const std::string& n : order()) {
        if (n == "a" || n == "b" || n == "d") on2.push_back(n);
    }
    EXPECT_EQ(on2, (std::vector<std::string>{"a", "b", "d"}));
}

TEST_F(CpuWorkersTest, ConsecutiveRequestsOfOneChannelCompleteAsOneGroupEachFollowedByAWakeUp) {
    Channel other{"other"};
    Entry* holder = hold(2);
    queue({request("a", 2), request("b", 2), request("c", 2, &other), request("d", 2)});
    rec_.release = true;
    ASSERT_TRUE(eventually([&] { return events().size() == 8; }));
    EXPECT_EQ(events(), (std::vector<std::string>{"holder@ch", "wake@ch", "a+b@ch", "wake@ch", "c@other", "wake@other",
                                                  "d@ch", "wake@ch"}));
    EXPECT_EQ(completed_on(holder), 2u);
}

TEST_F(CpuWorkersTest, BarrierWaitsForAWorkerStillCompletingWithAnEmptyList) {
    hold(1);
    ASSERT_TRUE(worker_idle(3));

    Entry* last = barrier("barrier", 3);
    queue({last});
    // The target worker has taken its share; the barrier still waits for processor 1.
    ASSERT_TRUE(eventually([] { return worker_idle(3); }));
    EXPECT_FALSE(completed(last));

    rec_.release = true;
    ASSERT_TRUE(eventually([&] { return completed(last); }));
    EXPECT_EQ(order(), (std::vector<std::string>{"holder", "barrier"}));
    EXPECT_EQ(completed_on(last), 1u);  // the last worker to finish its share completes it
}

TEST_F(CpuWorkersTest, BarrierWithOnlyItsTargetBusyCompletesAfterThatWorkerAlone) {
    Entry* first = request("first", 2);
    Entry* middle = barrier("barrier", 2);
    Entry* after = request("after", 2);
    queue({first, middle, after});
    ASSERT_TRUE(eventually([&] { return completed(after) && completed(middle); }));
    EXPECT_EQ(order(), (std::vector<std::string>{"first", "barrier", "after"}));
    EXPECT_EQ(completed_on(middle), 2u);
}

TEST_F(CpuWorkersTest, WithoutWorkersCompletionsRunInPlaceChannelByChannel) {
    cpu_workers_stop();
    started_ = false;
    Channel other{"other"};
    queue({request("a", 2), request("b", 3), request("c", 2, &other), barrier("d", 1)});
    EXPECT_EQ(events(), (std::vector<std::string>{"a+b@ch", "wake@ch", "c@other", "wake@other", "d@ch", "wake@ch"}));
}

TEST_F(CpuWorkersTest, DeferredBlockCompletionRunsOnItsProcessorThenIsFinishedFromWhatItHeldBefore) {
    struct Work {
        cpu_block_work work{};
        std::atomic<uint32_t> bytes{0};
        std::atomic<int32_t> status{0};
        std::atomic<ULONG> cpu{~0u};
    };
    int ioctx_stand_in = 0;
    norvan_ioctx* ioctx = reinterpret_cast<norvan_ioctx*>(&ioctx_stand_in);
    Work with_context, without_context;
    for (Work* w : {&with_context, &without_context}) {
        w->work.cpu = 4;
        w->work.flags = CPU_WORK_SUBMITTER_WAITS;
        w->work.complete = [](cpu_block_work* work, uint32_t bytes, int32_t status) {
            Work* self = reinterpret_cast<Work*>(work);
            self->bytes = bytes;
            self->status = status;
            self->cpu = knrv_current_cpu();
            // The block request may be reused once its completion ran.
            memset(&self->work, 0, sizeof(self->work));
        };
    }
    with_context.work.ioctx = ioctx;
    cpu_queue_work(handle(&channel_), &with_context.work, 4096, -5);
    cpu_queue_work(handle(&channel_), &without_context.work, 512, 0);
    ASSERT_TRUE(eventually([&] { return without_context.cpu != ~0u; }));
    EXPECT_EQ(with_context.bytes.load(), 4096u);
    EXPECT_EQ(with_context.status.load(), -5);
    EXPECT_EQ(with_context.cpu.load(), 4u);
    EXPECT_EQ(without_context.bytes.load(), 512u);
    std::lock_guard<std::mutex> l(rec_.mu);
    EXPECT_EQ(rec_.finished, (std::vector<std::pair<void*, uint32_t>>{{ioctx, CPU_WORK_SUBMITTER_WAITS}}));
}

TEST_F(CpuWorkersTest, StartRefusesWithoutOperations) {
    cpu_workers_stop();
    started_ = false;
    cpu_workers_register_ops(nullptr);
    EXPECT_EQ(cpu_workers_start(), -KNRV_EINVAL);
    EXPECT_EQ(cpu_worker_count(), 0u);
    cpu_workers_register_ops(&recording_ops);
    start();
}

// A worker whose thread cannot start fails the start, which takes back what it made: the threads already
// running stop at once, and nothing is left to wait for or to leak.
TEST_F(CpuWorkersTest, AWorkerThatCannotStartFailsTheStartAndLeavesNothing) {
    cpu_workers_stop();
    started_ = false;
    nrvplat::clear_debug_capture();
    nrvplat::PoolFailRule rule;
    rule.kind = nrvplat::PoolFailRule::Kind::nth;
    rule.tag = "nrvt";
    rule.n = 3;  // the third processor's thread
    const int rule_id = nrvplat::add_pool_fail_rule(rule);
    const int rc = cpu_workers_start();
    nrvplat::remove_pool_fail_rule(rule_id);
    if (rc == 0) {
        // Counted as started: only a clock that moves ends the stop's waits for the thread that is not there.
        std::atomic<bool> stopped{false};
        std::thread stopper = kernel_thread([&] {
            cpu_workers_stop();
            stopped = true;
        });
        while (!stopped) {
            nrvplat::clock_advance(kSecond);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stopper.join();
    }
    EXPECT_EQ(rc, -KNRV_ENOMEM);
    EXPECT_EQ(logged(NRV_CPU_MSG_STOP_TIMEOUT), 0u);
    EXPECT_EQ(cpu_worker_count(), 0u);
    EXPECT_TRUE(eventually([] { return nrvplat::live_system_threads() == 0; }));
    for (const nrvplat::LiveBlock& block : nrvplat::live_blocks()) ADD_FAILURE() << "left: " << block.tag << " " << block.size;

    start();  // and the workers can start again
}

TEST_F(CpuWorkersTest, HotAddedProcessorGetsAWorkerWithoutAnyDevice) {
    ASSERT_EQ(worker_state(6), NRV_CPU_NEW);
    // An event ahead of the processor becoming active must not leave it marked as having a thread.
    cpu_hotplug_callback(KNRV_CPU_HOTPLUG_ADDED, 6);
    Entry* early = request("early", 1);
    queue({early});
    ASSERT_TRUE(eventually([&] { return completed(early); }));
    ASSERT_TRUE(nrvplat::hot_add_processor(6));
    ASSERT_TRUE(eventually([] { return worker_state(6) == NRV_CPU_RUNNING; }));
    Entry* late = request("late", 6);
    queue({late});
    ASSERT_TRUE(eventually([&] { return completed(late); }));
    EXPECT_EQ(completed_on(late), 6u);
}

TEST_F(CpuWorkersTest, AddedEventForARunningProcessorKeepsItsOneWorker) {
    ASSERT_TRUE(eventually([] { return bound_running() == 5; }));
    cpu_hotplug_callback(KNRV_CPU_HOTPLUG_ADDED, 2);
    // Another worker's pass would start the second thread; let one pass happen.
    Entry* r = request("r", 3);
    queue({r});
    ASSERT_TRUE(eventually([&] { return completed(r); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(worker_state(2), NRV_CPU_RUNNING);
    EXPECT_EQ(bound_running(), 5);
}

TEST_F(CpuWorkersTest, StopGivesUpOnAStuckWorkerAfterTenSecondsAndTheJoinWaitsUntilItLeaves) {
    Entry* stuck = hold(2);

    const uint64_t start = nrvplat::clock_elapsed();
    std::atomic<bool> stopped{false};
    std::thread stopper = kernel_thread([&] {
        cpu_workers_stop();
        stopped = true;
    });
    started_ = false;
    uint64_t logged_at = 0;
    for (int i = 0; i < 200 && !logged_at; ++i) {
        // The stop waits, or has just stopped waiting and says so.
        ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() >= 1 || logged(NRV_CPU_MSG_STOP_TIMEOUT); }));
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

    // The stuck thread still owns its object: it finishes and gives it back itself, and the join
    // returns only once it has.
    std::atomic<bool> joined{false};
    std::thread joiner = kernel_thread([&] {
        cpu_workers_join();
        joined = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(joined);
    rec_.release = true;
    joiner.join();
    EXPECT_TRUE(completed(stuck));
    EXPECT_TRUE(eventually([] { return bound_running() == 0; }));
}

// Channels join and leave the idle list under its lock while the workers' quiet passes walk it: the
// thread sanitizer sees every read of the list ordered against those writes.
TEST_F(CpuWorkersTest, IdlePassesAgeTheListedChannelWhileChannelsJoinAndLeave) {
    Channel idle{"idle"};
    rec_.idle = handle(&idle);
    cpu_idle_channel entry{{}, handle(&idle)};
    auto listed = [&](bool in) {
        knrv_spin_lock(&nrv_idle_channels_lock);
        if (in) {
            knrv_list_push_tail(&nrv_idle_channels, &entry.link);
        } else {
            knrv_list_remove(&entry.link);
        }
        knrv_spin_unlock(&nrv_idle_channels_lock);
    };
    std::atomic<bool> done{false};
    std::thread changer = kernel_thread([&] {
        while (!done) {
            listed(true);
            std::this_thread::yield();
            listed(false);
        }
    });
    // Each 5 s of the clock ends the workers' waits with nothing done: a quiet pass each.
    for (int i = 0; i < 40; ++i) {
        nrvplat::clock_advance(5 * kSecond);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
    changer.join();
    listed(true);
    EXPECT_TRUE(eventually([&] {
        nrvplat::clock_advance(5 * kSecond);
        return rec_.aged.load() > 0;
    }));
    listed(false);
}

// A quiet pass that finds the list's lock taken goes on without it: the worker stays free for the
// completions queued meanwhile.
TEST_F(CpuWorkersTest, QuietPassSkipsTheIdleListWhileItsLockIsHeld) {
    Channel idle{"idle"};
    rec_.idle = handle(&idle);
    cpu_idle_channel entry{{}, handle(&idle)};
    knrv_spin_lock(&nrv_idle_channels_lock);
    knrv_list_push_tail(&nrv_idle_channels, &entry.link);
    nrvplat::clock_advance(5 * kSecond);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Holding the lock keeps this thread's processor: the request goes to another one's worker.
    Entry* r = request("r", (int)((knrv_current_cpu() + 1) % cpu_workers_rig::kActive));
    queue({r});
    const bool done = eventually([&] { return completed(r); });
    knrv_list_remove(&entry.link);
    knrv_spin_unlock(&nrv_idle_channels_lock);
    EXPECT_TRUE(done);
    EXPECT_EQ(rec_.aged.load(), 0);
}

}  // namespace
