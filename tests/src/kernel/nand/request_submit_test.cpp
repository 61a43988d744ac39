// Submission and the channel service routine against the simulated card: holds, the worker's sleep, the
// watchdog on a hung bank, a failed channel completing everything it holds once, and many threads
// submitting at once.
#include "engine_rig.h"

namespace {

using engine_rig::Buffer;
using nrvcard::RunMode;

// The platform clock moves in units of 100 ns while the channel's time fields hold microseconds,
// so ten units make one microsecond: 156'250 units are 15,625 us.
constexpr uint64_t kSecondUnits = 10'000'000;   // clock units
constexpr uint64_t kSecondUs = 1'000'000;

// The test drives the service routine itself.
class Service : public EngineTest {
protected:
    // With no worker running, nothing calls the service routine behind the test's back, so its
    // return value and the state after a single pass can be checked exactly.
    void options(engine_rig::Options& o) override { o.worker = false; }
    void hang_bank(int bank) { inject(nrvcard::FaultKind::hung_bank, bank, nrvcard::any, true); }
    // In the rings: an erase waiting for bank 0, a read of bank 0.
    void stuck_in_rings(engine_rig::Buffer& into, tessela_request** erase, tessela_request** read) {
        // The bank must hang before either submit. Submitting dispatches at once here, and both
        // requests then stay issued without an end.
        hang_bank(0);
        *erase = request(TESSELA_REQ_ERASE, 6);
        tessela_submit_request(*erase);
        *read = with_data(request(TESSELA_REQ_READ, 7, 0), into);
        tessela_submit_request(*read);
        // These assertions leave this helper alone and not the test, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE before they use the two pointers.
        ASSERT_TRUE(knrv_atomic_load(&(*read)->flags) & TESSELA_REQ_ISSUED);
        ASSERT_EQ(tessela_outstanding_requests(ch), 2u);
    }
    // A pass may hand work to the card whose interrupt the next pass has to see, so interrupts
    // settle after each one. The number of passes is fixed, so a request that cannot finish shows
    // as a failed check and not as an endless loop.
    void serve(int passes = 8) {
        for (int i = 0; i < passes; ++i) {
            tessela_channel_service(ch, true);
            nrvplat::irq_settle();
        }
    }
};

TEST_F(Service, HeldBlockRequestsWaitForTheLastReleaseAndGoAsWholeChains) {
    // Two holds are taken so that the first release can be seen to change nothing but the count.
    knrv_atomic_inc(&ch->hold_count);
    knrv_atomic_inc(&ch->hold_count);
    tessela_request* head = request(TESSELA_REQ_ERASE, 3);
    tessela_request* member = tessela_request_alloc_chained(ch, TESSELA_ALLOC_WAIT, &head);
    ASSERT_NE(member, nullptr);
    member->type = TESSELA_REQ_ERASE;
    member->leb = 4;
    tessela_submit_block_request(head);
    // The hold queue counts a chain as one entry, while queued_requests counts its members: one
    // held entry becomes two queued requests after the last release.
    EXPECT_EQ(ch->queues->hold.count, 1u);
    EXPECT_EQ(ch->queued_requests, 0);
    tessela_release_held_requests(ch);
    EXPECT_EQ(ch->queues->hold.count, 1u) << "one hold is left";
    tessela_release_held_requests(ch);
    EXPECT_EQ(ch->queues->hold.count, 0u);
    EXPECT_EQ(ch->queued_requests, 2);
    // The last release moves the chain and raises the flag; issuing is left to the service passes
    // below.
    EXPECT_NE(ch->flags & (LONG)TESSELA_CHF_NEEDS_ISSUE, 0);
    tessela_release_held_requests(ch);   // none left: nothing happens
    // A surplus release must not take the count to -1, or the next hold would bring it to 0 and
    // hold nothing.
    EXPECT_EQ(ch->hold_count, 0);
    serve();
    EXPECT_EQ(wait(head), 0);
    // The chain reports through its head, once for both erases.
    EXPECT_EQ(outcome(head).completions, 1);
}

TEST_F(Service, TheWorkerSleepsASecondUnlessASyncDeadlineComesFirst) {
    // An idle channel asks for the full second.
    EXPECT_EQ(tessela_channel_service(ch, true), kSecondUs);
    Buffer data(4096);
    tessela_request* rq = with_data(request(TESSELA_REQ_APPEND, 0, 0, TESSELA_REQ_FLUSH_WAIT), data);
    rq->priority = TESSELA_PRIORITY_2MS;
    tessela_submit_request(rq);
    ASSERT_TRUE(tessela_page_open(ch));
    // The simulated clock stands still between this reading and the pass, which is why the sleep
    // can be compared exactly: issue time plus 2000 us, less now.
    const uint64_t now = knrv_uptime_us();
    const uint64_t sleep = tessela_channel_service(ch, true);
    EXPECT_EQ(sleep, rq->issue_us + 2000 - now);
    EXPECT_LE(sleep, 2000u);
    // These units are 15,625 us, well past the 2000 us deadline. The next pass therefore closes
    // the page, and with no deadline left the sleep is a full second again.
    nrvplat::clock_advance(156'250);   // one tick: the deadline has passed
    EXPECT_EQ(tessela_channel_service(ch, true), kSecondUs);
    EXPECT_FALSE(tessela_page_open(ch));
    serve();
    EXPECT_EQ(wait(rq), 0);
}

// Both ages are in seconds and counted back from the moment of the checked pass: the first is made
// by advancing the clock after the submit, the second by writing the channel's field.
struct WatchdogCase {
    const char* name;
    uint64_t issued_ago_s;
    uint64_t completion_ago_s;
    const char* message;   // null: does not fire
};

class Watchdog : public Service, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(Watchdog, FiresOnStuckWorkAsItsAgeAndTheLastCompletionSay) {
    const WatchdogCase& c = GetParam();
    hang_bank(2);
    tessela_request* erase = request(TESSELA_REQ_ERASE, 6);
    tessela_submit_request(erase);
    serve(2);
    ASSERT_FALSE(done(erase));
    nrvplat::clock_advance(c.issued_ago_s * kSecondUnits);
    const uint64_t now = knrv_uptime_us();
    // This is set after the clock has moved, so that the age is exact. Last progress is put 11 s
    // back so that the pass does look for stuck work; the case that does not fire shows it by
    // moving last_progress_us up to now.
    ch->last_completion_us = now - c.completion_ago_s * kSecondUs;
    ch->last_progress_us = now - 11 * kSecondUs;
    tessela_channel_service(ch, true);
    if (!c.message) {
        EXPECT_FALSE(tessela_channel_failed(ch));
        EXPECT_EQ(ch->last_progress_us, now) << "nothing stuck counts as progress";
        EXPECT_EQ(logged("Watchdog fired"), 0u);
        return;
    }
    EXPECT_TRUE(tessela_channel_failed(ch));
    EXPECT_EQ(logged(c.message), 1u) << c.message;
    EXPECT_EQ(logged("stuck ordered req"), 1u);
    EXPECT_EQ(logged("vrc0: Failing channel."), 1u);
    serve();
    // Failing the channel does not by itself finish the erase for its waiter; the passes after it
    // retire the request with the error.
    EXPECT_EQ(wait(erase), -5);
}

// A request 60 s old is tolerated when something completed 10 s ago, but not when the last
// completion is 51 s back. At 301 s it counts as stuck even with a completion just now.
INSTANTIATE_TEST_SUITE_P(
    Ages, Watchdog,
    ::testing::Values(WatchdogCase{"recent_completion", 60, 10, nullptr},
                      WatchdogCase{"quiet", 60, 51, "vrc0: Watchdog fired - request stuck issued 60000000 us ago last "
                                                    "completion 51000000 us ago"},
                      WatchdogCase{"too_old", 301, 0, "vrc0: Watchdog fired - request stuck issued 301000000 ("}),
    [](const ::testing::TestParamInfo<WatchdogCase>& info) { return std::string(info.param.name); });

TEST_F(Service, ALostBusFailsTheChannelOnce) {
    hang_bank(1);
    tessela_request* erase = request(TESSELA_REQ_ERASE, 6);
    tessela_submit_request(erase);
    inject(nrvcard::FaultKind::lost_bus, nrvcard::any, nrvcard::any, true);
    // The clock is not advanced after the submit, so the erase is too young for the watchdog; the
    // channel fails because of the bus.
    ch->last_progress_us = knrv_uptime_us() - 11 * kSecondUs;
    tessela_channel_service(ch, true);
    EXPECT_TRUE(tessela_channel_failed(ch));
    EXPECT_EQ(ch->bus_check_enabled, 0);
    EXPECT_EQ(logged("vrc0: Detected lost bus enumeration."), 1u);
    allow_violations();
}

TEST_F(Service, AFailedChannelCompletesEveryRequestOnceWithAnError) {
    Buffer into(4096);
    tessela_request* stuck_erase = nullptr;
    tessela_request* stuck_read = nullptr;
    ASSERT_NO_FATAL_FAILURE(stuck_in_rings(into, &stuck_erase, &stuck_read));
    // Queued: another thread holds the command-queue lock while they are submitted, so nobody
    // dispatches them.
    std::vector<tessela_request*> queued;
    for (uint16_t leb = 8; leb < 11; ++leb) queued.push_back(request(TESSELA_REQ_ERASE, leb));
    // The value steps from 0 to 1 once the lock is held, and to 2 when the holder may let go.
    std::atomic<int> holding{0};
    std::thread holder = kernel_thread([&] {
        knrv_spin_lock(&ch->hcq_lock);
        holding = 1;
        while (holding.load() == 1) std::this_thread::yield();
        knrv_spin_unlock(&ch->hcq_lock);
    });
    // Submitting before the lock is really held would let a submitter dispatch the erases to the
    // rings.
    ASSERT_TRUE(eventually([&] { return holding.load() == 1; }));
    // These calls return although the lock is taken: a submitter that cannot have it leaves its
    // request queued. If it waited instead, the test would hang, since the lock is released after
    // the loop.
    for (tessela_request* rq : queued) tessela_submit_request(rq);
    holding = 2;
    holder.join();
    EXPECT_EQ(ch->queued_requests, 3);
    // Held: a chain of two.
    knrv_atomic_inc(&ch->hold_count);
    tessela_request* held = request(TESSELA_REQ_ERASE, 12);
    tessela_request* member = tessela_request_alloc_chained(ch, TESSELA_ALLOC_WAIT, &held);
    member->type = TESSELA_REQ_ERASE;
    member->leb = 13;
    tessela_submit_block_request(held);

    tessela_fail_channel(ch, 0);
    serve();
    std::vector<tessela_request*> all = queued;
    // The held chain is listed by its head alone, because its member has no context to wait on.
    // That makes six completions, while the log counts seven requests: three queued, two in the
    // rings and two held.
    all.insert(all.end(), {stuck_erase, stuck_read, held});
    for (tessela_request* rq : all) {
        EXPECT_EQ(wait(rq), -5);
        EXPECT_EQ(outcome(rq).completions, 1);
    }
    EXPECT_EQ(logged("vrc0: failed 7 requests from bad state"), 1u);
    EXPECT_EQ(ch->queued_requests, 0);
    // Nothing more is handed out; passes that find nothing new complete nothing twice.
    EXPECT_EQ(tessela_request_alloc(ch, 0), nullptr);
    serve();
    for (tessela_request* rq : all) EXPECT_EQ(outcome(rq).completions, 1);
}

// The worker retires the ordered ring while submitters run their own passes: a submitter that finds the
// channel failed fails what waits in the queues and the read ring, and leaves the ordered ring to the
// worker, so that no request is taken by both.
TEST_F(Service, ASubmitterOnAFailedChannelLeavesTheOrderedRingToTheWorker) {
    Buffer into(4096);
    tessela_request* stuck_erase = nullptr;
    tessela_request* stuck_read = nullptr;
    ASSERT_NO_FATAL_FAILURE(stuck_in_rings(into, &stuck_erase, &stuck_read));

    tessela_fail_channel(ch, 0);
    // The false argument makes this a submitter's pass; the worker's passes give true.
    tessela_channel_service(ch, false);
    EXPECT_EQ(tessela_outstanding_requests(ch), 1u) << "the read is taken, the erase is left in its ring";
    EXPECT_NE(ch->flags & (LONG)TESSELA_CHF_NEEDS_ISSUE, 0) << "the worker is asked to take it";
    serve();
    EXPECT_EQ(tessela_outstanding_requests(ch), 0u);
    for (tessela_request* rq : {stuck_erase, stuck_read}) {
        EXPECT_EQ(wait(rq), -5);
        EXPECT_EQ(outcome(rq).completions, 1);
    }
}

// Threads append and read their own data, and erase, all at once.
class ManySubmitters : public EngineModeTest {};

TEST_P(ManySubmitters, EveryRequestCompletesAndEveryThreadReadsItsOwnData) {
    // All 384 appends go to LEB 1, which takes 1,572,864 bytes in total.
    constexpr int kThreads = 8, kAppends = 48;
    ASSERT_EQ(tessela_sync_erase(ch, 1, nullptr, 0), 0);
    ASSERT_EQ(set_append_point(1), 0);
    struct Written {
        uint32_t offset;
        uint8_t seed;
    };
    // The outer vector has its full size before the threads start, and a thread appends to its own
    // element alone, so no lock is needed. The readers start after the appenders have been joined.
    std::vector<std::vector<Written>> written(kThreads);
    std::atomic<int> failures{0};
    auto appender = [&](int t) {
        Buffer data(4096);
        for (int i = 0; i < kAppends; ++i) {
            const uint8_t seed = (uint8_t)(t * 31 + i);
            data.fill(seed);
            norvan_ioctx* ioctx = tessela_request_alloc(ch, TESSELA_ALLOC_WAIT);
            tessela_request* rq = ioctx->request;
            rq->type = TESSELA_REQ_APPEND;
            rq->size = 4096;
            rq->data_op = TESSELA_DATA_RAW;
            // KEEP leaves the request with its submitter after completion, so its error and the
            // offset the channel chose can still be read before it is freed below.
            rq->flags |= TESSELA_REQ_SIGNAL | TESSELA_REQ_KEEP;
            if (knrv_sgl_map_buffer(rq->sgl, data.data(), 4096) || tessela_request_map_sgl(rq)) failures++;
            tessela_submit_request(rq);
            tessela_request_wait(ioctx);
            if (rq->error) failures++;
            written[t].push_back({rq->offset, seed});
            tessela_request_free(rq);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.push_back(kernel_thread([&, t] { appender(t); }));
    for (std::thread& th : threads) th.join();
    threads.clear();
    ASSERT_EQ(failures.load(), 0);
    // The last appends may sit in an open page; the flush pads and programs it so that they can be
    // read back.
    ASSERT_EQ(tessela_sync_barrier(ch, TESSELA_SYNC_FLUSH), 0);

    auto reader = [&](int t) {
        Buffer back(4096), expected(4096);
        for (const Written& w : written[t]) {
            expected.fill(w.seed);
            if (tessela_sync_read(ch, tessela_leb_addr_make(1, w.offset), back.data(), 4096, 0) != 0 ||
                std::memcmp(back.data(), expected.data(), 4096) != 0)
                failures++;
        }
    };
    // Both threads cycle through LEBs 10 to 13, one starting at 10 and the other at 11, so they
    // collide with each other but never touch the data in LEB 1.
    auto eraser = [&](int t) {
        for (int i = 0; i < 16; ++i) {
            if (tessela_sync_erase(ch, (uint16_t)(10 + (t + i) % 4), nullptr, 0) != 0) failures++;
            if (tessela_sync_barrier(ch, 0) != 0) failures++;
        }
    };
    for (int t = 0; t < kThreads; ++t) threads.push_back(kernel_thread([&, t] { reader(t); }));
    for (int t = 0; t < 2; ++t) threads.push_back(kernel_thread([&, t] { eraser(t); }));
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(tessela_channel_failed(ch));
    EXPECT_EQ(ch->queued_requests, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ManySubmitters, ::testing::Values(RunMode::inline_mode, RunMode::threaded),
                         run_mode_name);

}  // namespace
