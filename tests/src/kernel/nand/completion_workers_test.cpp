// The data path's completion operations under the running per-processor workers: retired requests reach
// the request engine on the processor the block layer names, barriers are told apart by the request's own
// layout, and a deferred block completion wakes its submitter or gives its pair back to the channel.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cpu_workers_rig.h"
#include "kernel_fixture.h"
#include "nand/completion_workers.h"
#include "nand/request.h"
#include "nand/request_sync.h"
#include "nrv-port/cpu_workers.h"
#include "nrv-port/knrv_thread.h"

namespace {

constexpr int kPairs = 1024;

// The workers fill order and cpu from on_complete while the test thread reads them, so mu guards
// all four containers. The maps are keyed by the request's address, which stays valid because the
// fixture owns the requests.
struct Completions {
    std::mutex mu;
    std::vector<std::string> order;
    std::map<const tessela_request*, ULONG> cpu;
    std::map<const tessela_request*, std::string> names;
    std::map<const tessela_request*, int> preferred;
};
// The two hooks are plain functions without a context argument, so they reach the running test's
// record through this pointer. SetUp sets it before the workers start and TearDown clears it after
// they have stopped.
Completions* completions = nullptr;

// Runs on whichever processor the worker completes the request on, and that number is what the
// processor checks compare. Appending under the lock makes order the global completion order
// across processors.
void on_complete(tessela_request* request, LIST_ENTRY*) {
    std::lock_guard<std::mutex> l(completions->mu);
    completions->order.push_back(completions->names[request]);
    completions->cpu[request] = knrv_current_cpu();
}

// Answers with the processor given to request(), or -1 for a request that was not made there, such
// as one taken from the channel's allocator.
int preferred_of(tessela_request* request) {
    std::lock_guard<std::mutex> l(completions->mu);
    auto it = completions->preferred.find(request);
    return it == completions->preferred.end() ? -1 : it->second;
}

class CompletionWorkersTest : public KernelTest {
protected:
    void configure(nrvplat::KernelConfig& config) override { cpu_workers_rig::configure(config); }
    void SetUp() override {
        KernelTest::SetUp();
        cpu_workers_rig::prepare_kernel();
        completions = &done_;
        // The hook and the record behind it have to be in place before cpu_workers_rig::start(),
        // as a running worker may use both at once.
        tessela_request_processor_hook = preferred_of;
        // Set ahead of the caches and the allocator, because the deferred completion test expects
        // the channel to own exactly kPairs pairs.
        tessela_num_request_structures = kPairs;
        channel_->geometry.page_size = 16384;
        knrv_state_init(&channel_->state, TESSELA_CHANNEL_RUNNING);
        knrv_spin_lock_init(&channel_->worker_lock);
        knrv_cv_init(&channel_->worker_wake);
        ASSERT_EQ(tessela_create_request_caches(), 0);
        ASSERT_EQ(tessela_initialize_request_allocator(channel_.get()), 0);
        tessela_completion_workers_register();
        // Stays false when one of the assertions above leaves SetUp early, and TearDown then does
        // not stop workers that were never started.
        started_ = true;
        cpu_workers_rig::start();
    }
    void TearDown() override {
        // Workers stop before anything else is taken down, since a late completion would still use
        // the registered operations, the allocator's lists and the completions pointer.
        if (started_) cpu_workers_stop();
        cpu_workers_register_ops(nullptr);
        tessela_free_request_allocator(channel_.get());
        tessela_destroy_request_cache(&tessela_request_cache);
        tessela_destroy_request_cache(&norvan_ioctx_cache);
        tessela_num_request_structures = TESSELA_NUM_REQUESTS_DEFAULT;
        tessela_request_processor_hook = nullptr;
        completions = nullptr;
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
            // Workers are already running and may be in on_complete or preferred_of for another
            // request, so the maps must not grow without the lock.
            std::lock_guard<std::mutex> l(done_.mu);
            done_.names[r.get()] = name;
            done_.preferred[r.get()] = preferred;
        }
        // Ownership moves to the fixture, which lets a test keep the raw pointer and read its
        // flags after the completion.
        requests_.push_back(std::move(r));
        return requests_.back().get();
    }
    void queue(std::initializer_list<tessela_request*> list) {
        std::vector<LIST_ENTRY*> links;
        for (tessela_request* r : list) links.push_back(&r->queue_link);
        cpu_workers_rig::queue(links);
    }
    bool completed(const tessela_request* r) {
        // Looks the request up with count, because operator[] would insert an entry and make an
        // unfinished request look completed.
        std::lock_guard<std::mutex> l(done_.mu);
        return done_.cpu.count(r) != 0;
    }
    ULONG completed_on(const tessela_request* r) {
        std::lock_guard<std::mutex> l(done_.mu);
        // at() throws for a request that has not completed, so callers first wait for it through
        // completed() or tessela_request_wait().
        return done_.cpu.at(r);
    }
    // Free pairs of the channel, on its lists and on every processor's.
    uint32_t free_requests() {
        // Sums the lists without a lock, so the result is exact only while no worker is giving
        // something back. The deferred completion test arranges that with its fence.
        uint32_t n = channel_->free_request_count;
        for (uint32_t i = 0; i < channel_->percpu_count; ++i) n += channel_->percpu_free[i].request_count;
        return n;
    }
    uint32_t free_ioctxs() {
        uint32_t n = channel_->free_ioctx_count;
        for (uint32_t i = 0; i < channel_->percpu_count; ++i) n += channel_->percpu_free[i].ioctx_count;
        return n;
    }

    Completions done_;
    std::unique_ptr<tessela_channel> channel_{new tessela_channel{}};
    std::vector<std::unique_ptr<tessela_request>> requests_;
    bool started_ = false;
};

TEST_F(CompletionWorkersTest, RetiredRequestsCompleteInTheEngineOnTheProcessorTheBlockLayerNames) {
    norvan_ioctx waiter{};
    tessela_request* a = request("a", 2);
    tessela_request* b = request("b", 4);
    // Processor 6 is expected to count as offline: the board counter must read 1 afterwards, and
    // no check is made on where this request ends up.
    tessela_request* offline = request("offline", 6);
    tessela_request* barrier = request("barrier", 2, TESSELA_REQ_BARRIER);
    tessela_request* signalled = request("signalled", 3);
    // Request and context point at each other, as in an allocated pair. The context lives on the
    // stack, so the test must not return before the signal has arrived.
    waiter.request = signalled;
    waiter.channel = channel_.get();
    signalled->ioctx = &waiter;
    signalled->flags |= TESSELA_REQ_SIGNAL;
    queue({a, b, offline, barrier, signalled});
    tessela_request_wait(&waiter);
    // The wait above covers just the signalled request on processor 3. The others finish on their
    // own processors at their own pace and have to be polled for.
    ASSERT_TRUE(eventually([&] { return completed(a) && completed(b) && completed(offline) && completed(barrier); }));
    EXPECT_EQ(completed_on(a), 2u);
    EXPECT_EQ(completed_on(b), 4u);
    EXPECT_EQ(completed_on(signalled), 3u);
    EXPECT_EQ(channel_->board.offline_cpu_completions, 1);
    for (tessela_request* r : {a, b, offline, barrier, signalled}) EXPECT_TRUE(r->flags & TESSELA_REQ_DONE);
    // The barrier waited for what was queued before it on its own processor.
    std::lock_guard<std::mutex> l(done_.mu);
    // Completions from different processors interleave freely in order, so only the two requests
    // queued for processor 2 can be compared. Filtering keeps their relative order.
    std::vector<std::string> on2;
    for (const std::string& n : done_.order) {
        if (n == "a" || n == "barrier") on2.push_back(n);
    }
    EXPECT_EQ(on2, (std::vector<std::string>{"a", "barrier"}));
}

TEST_F(CompletionWorkersTest, DeferredBlockCompletionWakesItsSubmitterOrGivesBackWhatItHolds) {
    // The finish has three outcomes: wake the submitter, which keeps the pair; free the whole
    // pair; or free a context that no longer has a request.
    enum class Holds { waited_for, pair, context_alone };
    for (Holds holds : {Holds::waited_for, Holds::pair, Holds::context_alone}) {
        SCOPED_TRACE((int)holds);
        norvan_ioctx* ioctx = tessela_request_alloc(channel_.get(), 0);
        ASSERT_NE(ioctx, nullptr);
        tessela_request* paired = ioctx->request;
        // Both links are cut before the request is freed, so the two halves go back separately.
        // All kPairs requests are then free while one context is still out, and the item's finish
        // has to return that one.
        if (holds == Holds::context_alone) {
            ioctx->request = nullptr;
            paired->ioctx = nullptr;
            tessela_request_free(paired);
        }
        // The fence runs after the item's finish on the same worker: then its lists may be read.
        struct Work {
            // Must stay the first member: the callback receives a pointer to it and casts that
            // back to the surrounding Work.
            cpu_block_work work{};
            // ~0u means the callback has not run yet, as no processor has that number.
            std::atomic<ULONG> cpu{~0u};
        } item, fence;
        item.work.ioctx = ioctx;
        item.work.flags = holds == Holds::waited_for ? CPU_WORK_SUBMITTER_WAITS : 0;
        for (Work* w : {&item, &fence}) {
            // Item and fence share processor 4 and therefore one worker, which takes them in the
            // order they were queued.
            w->work.cpu = 4;
            w->work.complete = [](cpu_block_work* work, uint32_t, int32_t) {
                reinterpret_cast<Work*>(work)->cpu = knrv_current_cpu();
            };
        }
        cpu_queue_work(channel_.get(), &item.work, 4096, 0);
        if (holds == Holds::waited_for) {
            tessela_request_wait(ioctx);
            EXPECT_EQ(free_requests(), (uint32_t)kPairs - 1);  // the submitter still holds its pair
            // The finish left the pair with the submitter, so the test frees it here. Without this
            // the final counts would stay at 1023 instead of 1024.
            tessela_request_free(ioctx->request);
        }
        cpu_queue_work(channel_.get(), &fence.work, 0, 0);
        ASSERT_TRUE(eventually([&] { return fence.cpu != ~0u; }));
        EXPECT_EQ(item.cpu.load(), 4u);
        EXPECT_EQ(free_requests(), (uint32_t)kPairs);
        EXPECT_EQ(free_ioctxs(), (uint32_t)kPairs);
    }
}

}  // namespace
