// Tests of the groomer on a running block device of the simulated card: the groom rate, share and
// effectiveness tables with the share counted at completion and the user traffic of idle detection, the
// processing-state transitions of the queues, groom failures and write retardation, the victim choice
// against a brute-force reference, the selector at the wall grooming EBs with few invalid packets and
// waiting once there is none, the hand-back of an aborted copy, grooming switched back on when
// space returns, groomed copies in their EB's index for a fast rescan, packets split over two pages
// copied whole, and the groomer of an attached device keeping it writable under overwrites with every
// sector intact after a clean detach, the attach after it and a reboot.
#include <gtest/gtest.h>

#include <random>

#include "crash_rig.h"
#include "groomer_drive.h"
#include "media/groomer.h"
#include "media/groomer_internal.h"
#include "nrv-port/kinfo.h"
#include "nand/request.h"
#include "nrv-port/knrv_params.h"

namespace {

class GroomerTest : public CrashRigTest {
protected:
    // The engine and the selector sleep with time-outs: time runs.
    void configure(nrvplat::KernelConfig& config) override {
        CrashRigTest::configure(config);
        config.clock_mode = nrvplat::ClockMode::real;
    }
    // The reclaim counts under the EB-list lock, beside the groomer's thread.
    uint32_t reclaimed_ebs() {
        knrv_spin_lock(&log->eb_list_lock);
        const uint32_t n = log->reclaimed_ebs;
        knrv_spin_unlock(&log->eb_list_lock);
        return n;
    }
    // The driver's default pool: the groomer's requests come from it beside the device's own.
    void options(engine_rig::Options& o) override {
        CrashRigTest::options(o);
        o.max_requests = TESSELA_NUM_REQUESTS_DEFAULT;
    }
    void SetUp() override {
        CrashRigTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(gc_create(log), 0);
        gc = log->gc;
        gc_init(log, 0);
        ASSERT_EQ(gc->state.value, NRV_GCS_INIT);
    }
    void TearDown() override {
        if (log && log->gc) gc_stop(log);
        CrashRigTest::TearDown();
    }
    // Fills EBs with n-sector writes until the append EB has moved on `ebs` times.
    void fill_ebs(uint32_t ebs, uint64_t run = 240) {
        uint64_t lba = 0;
        for (uint32_t moved = 0, gen = 1; moved < ebs; gen++) {
            const uint16_t before = log->append_eb;
            ASSERT_EQ(write(lba % (kCapacity - run), run, gen), 0);
            lba += run;
            if (log->append_eb != before) moved++;
        }
    }
    // The whole device against the model in 4 KiB reads (a long read over a map that single-sector
    // rewrites fragmented fails the channel in the data path; see the report), then the map, the
    // validity bits and the valid counts once.
    void check_all() {
        std::vector<uint8_t> got;
        for (uint64_t at = 0; at < kCapacity; at += 4) {
            ASSERT_EQ(read(at, 4, got), 0) << at;
            for (uint64_t i = 0; i < 4; i++) {
                auto it = model.find(at + i);
                const std::vector<uint8_t> want = it == model.end() ? std::vector<uint8_t>(S, 0) : pattern(at + i, it->second);
                ASSERT_EQ(0, std::memcmp(got.data() + i * S, want.data(), S)) << "sector " << at + i;
            }
        }
        check_model(0, 4, extra_valid());
    }
    // Has the started groomer groom the EB, queued for its age, to empty.
    void groom_until_reclaimed(uint16_t eb) {
        const uint32_t reclaimed = reclaimed_ebs();
        ASSERT_EQ(gc_queue_normal_groom(log, eb, NRV_GROOM_REASON_AGE), 0);
        groomer_wake(gc);
        for (int i = 0; i < 300 && reclaimed_ebs() == reclaimed; i++) knrv_delay_us(20000);
        ASSERT_EQ(reclaimed_ebs(), reclaimed + 1);
        EXPECT_EQ(knrv_atomic_load(&log->state.value), NRV_LOG_RUNNING);
    }
    int proc(uint16_t eb) const { return table_[eb].proc_state.value; }
    std::vector<uint16_t> list_of(LIST_ENTRY* head) const {
        std::vector<uint16_t> v;
        for (LIST_ENTRY* l = head->Flink; l != head; l = l->Flink) v.push_back(gc_link_eb(gc, l));
        return v;
    }
    nrv_gc* gc = nullptr;
};

// ---- Rate, share and effectiveness ----

TEST_F(GroomerTest, TheGroomRateFollowsValidFractionAndFreeSpaceIn64Bits) {
    const uint16_t eb = 3;
    const uint32_t packets = nrv_log_eb_packets(log, eb);
    const uint64_t free = gc_free_packets(log);
    ASSERT_GT(free, 100u);
    // The erased EBs and the append EB's free part, less the runway.
    const uint16_t append = log->append_eb;
    ASSERT_TRUE(nrv_log_eb_in_range(log, append));
    EXPECT_EQ(free, log->erased_packets + nrv_log_eb_packets(log, append) - table_[append].valid_count - gc_runway(log));
    struct Case {
        const char* what;
        int32_t valid;
        int32_t avg;
        uint64_t low, high;
        uint32_t reason;
        int32_t want_index;   // -1: the urgent rate
    } cases[] = {
        {"plenty of space uses T[0]", (int32_t)packets / 2, 5000, 0, free / 2, 0, 0},
        {"at the low-water mark uses T[32]", (int32_t)packets / 2, 5000, free, 100, 0, 32},
        {"no high water always uses T[0]", (int32_t)packets / 2, 5000, free, 0, 0, 0},
        {"half way", (int32_t)packets / 4, 2500, free - 50, 100, 0, 16},
        {"a full EB at the wall passes 32 bits", (int32_t)packets, 10000, free, 100, 0, 32},
        {"urgent is fixed", 0, 5000, 0, 0, NRV_GROOM_REASON_URGENT, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        table_[eb].valid_count = c.valid;
        gc->effectiveness_avg[1] = c.avg;
        gc->low_water = c.low;
        gc->high_water = c.high;
        gc->groom_reason[eb] = c.reason;
        const int32_t rate = gc_groom_rate(gc, eb);
        if (c.want_index < 0) {
            EXPECT_EQ(rate, 800);
            continue;
        }
        const int64_t v = (int64_t)c.valid * 10000 / packets;
        int64_t e = (v + 2 * c.avg) / 3;
        if (e > 10000) e = 10000;
        const uint64_t w = 2ull * e * (1000000ull / (10001 - e)) / 10000;
        uint64_t want = w * (uint64_t)nrv_groom_rate_table[c.want_index] / 100;
        if (want > INT32_MAX) want = INT32_MAX;
        EXPECT_EQ(rate, want ? (int32_t)want : 1);
        EXPECT_EQ(gc->groom_rate, rate);
        EXPECT_GT(rate, 0);
    }
    // An empty EB still gets a share: 0 becomes 1.
    table_[eb].valid_count = 0;
    gc->effectiveness_avg[1] = 0;
    gc->groom_reason[eb] = 0;
    EXPECT_EQ(gc_groom_rate(gc, eb), 1);
    table_[eb].valid_count = 0;
}

TEST_F(GroomerTest, TheSchedulerShareCountsPacketsAndWeighsReadsAnEighth) {
    tessela_request rq{};
    const uint32_t p = log->geometry.packet_bytes;
    struct Case {
        int32_t type;
        uint64_t flags;
        uint32_t size;
        uint64_t* counter;
        uint64_t want;
    } cases[] = {
        {TESSELA_REQ_READ, 0, 1, &gc->user_read_bytes, p},
        {TESSELA_REQ_APPEND, 0, p + 1, &gc->user_write_bytes, 2ull * p},
        {TESSELA_REQ_APPEND, TESSELA_REQ_GROOMER, 0, &gc->groomer_write_bytes, p},
        {TESSELA_REQ_READ, TESSELA_REQ_GROOMER, 3 * p, &gc->groomer_read_bytes, 3ull * p},
        {TESSELA_REQ_ERASE, 0, 4096, nullptr, 0},
    };
    for (const Case& c : cases) {
        gc->user_read_bytes = gc->user_write_bytes = gc->groomer_read_bytes = gc->groomer_write_bytes = 0;
        rq.type = c.type;
        rq.flags = c.flags;
        rq.size = c.size;
        gc_count_request(log, &rq);
        if (c.counter) {
            EXPECT_EQ(*c.counter, c.want) << c.type;
        }
        EXPECT_EQ(gc->user_read_bytes + gc->user_write_bytes + gc->groomer_read_bytes + gc->groomer_write_bytes,
                  c.want);
    }
    gc->groom_rate = 50;
    gc->user_read_bytes = 800;   // weighs 100
    gc->user_write_bytes = 100;
    gc->groomer_read_bytes = 60;
    gc->groomer_write_bytes = 40;   // 100 x 100 > 200 x 50 is false: within the share
    EXPECT_EQ(gc_sched_rate(log), 50);
    gc->groomer_write_bytes = 41;
    EXPECT_EQ(gc_sched_rate(log), -50);
    nrv_gc* kept = log->gc;
    log->gc = nullptr;
    EXPECT_EQ(gc_sched_rate(log), 0);
    gc->user_write_bytes = 0;
    gc_count_request(log, &rq);
    log->gc = kept;
}

// The share counts a request when it completes: one that was selected and issued but that the card has
// not answered yet is not counted.
TEST_F(GroomerTest, TheShareCountsARequestWhenItCompletesNotWhenItIsSelected) {
    ASSERT_EQ(write(0, 8, 1), 0);
    ASSERT_EQ(flush_bio(0), 0);
    const uint64_t at = mapped().at(0);
    gc->user_read_bytes = 0;
    engine_rig::Buffer into(4096);
    tessela_request* rq = data_request(TESSELA_REQ_READ, TESSELA_DATA_RAW, into);
    rq->leb = nrv_gpkt_eb(log, at);
    rq->offset = log->geometry.header_area + nrv_gpkt_packet(log, at) * log->geometry.packet_bytes;
    card().set_run_mode(nrvcard::RunMode::stepped);
    tessela_submit_request(rq);
    const bool issued = eventually([&] { return (knrv_atomic_load(&rq->flags) & TESSELA_REQ_ISSUED) != 0; });
    const uint64_t before_completion = knrv_atomic_load(&gc->user_read_bytes);
    card().set_run_mode(nrvcard::RunMode::inline_mode);
    ASSERT_TRUE(issued);
    EXPECT_EQ(before_completion, 0u);
    ASSERT_EQ(wait(rq), 0);
    EXPECT_EQ(knrv_atomic_load(&gc->user_read_bytes), 4096u);
}

// The block layer's reads and writes add their bytes to the traffic that idle detection weighs; the
// groomer's own requests do not.
TEST_F(GroomerTest, UserReadsAndWritesAreTheTrafficOfIdleDetection) {
    // Idle grooming only looks at traffic while at most half the log is free.
    while (log->erased_ebs * 100 / log->eb_count > 50) {
        const uint16_t eb = nrv_log_take_erased_eb(log);
        ASSERT_NE(eb, NRV_EB_NONE);
        nrv_leb_set_func_state(eb, log, NRV_LEB_FUNC_RETIRED);
    }
    gc->consider_idle_rate = 1;
    const uint64_t second = 1000000;
    gc->idle_window_start = knrv_uptime_us() - second - second / 10;
    EXPECT_TRUE(gc_idle_check(gc)) << "no traffic";
    const uint64_t n = 1536, bio = 256;
    std::vector<uint8_t> got;
    for (uint64_t at = 0; at < n; at += bio) {
        ASSERT_EQ(write(at, bio, 1), 0);
        ASSERT_EQ(read(at, bio, got), 0);
    }
    EXPECT_EQ(gc->user_io_bytes, 2 * n * S);
    // 3 MB in a window of 1.1 s is more than 1 MiB/s.
    gc->idle_window_start = knrv_uptime_us() - second - second / 10;
    EXPECT_FALSE(gc_idle_check(gc)) << "2 MiB of traffic";
    EXPECT_EQ(gc->user_io_bytes, 0u) << "a new window";
}

TEST_F(GroomerTest, EffectivenessAveragesFollowTheirDivisors) {
    const uint16_t eb = 2;
    const uint32_t packets = nrv_log_eb_packets(log, eb);
    int32_t want[4] = {5000, 5000, 5000, 5000};
    const uint32_t samples[] = {packets, 0, packets / 2, packets / 10, packets * 2};
    for (uint32_t valid : samples) {
        gc_note_effectiveness(gc, valid, eb);
        int32_t x = (int32_t)std::min<uint64_t>((uint64_t)valid * 10000 / packets, 10000);
        const int32_t div[4] = {1, 10, 100, 1000};
        for (int i = 0; i < 4; i++) {
            if (div[i] == 1) want[i] = x;
            else {
                const int32_t d = x - want[i];
                want[i] += (d + (d >> 1)) / div[i];
            }
        }
        for (int i = 0; i < 4; i++) EXPECT_EQ(gc->effectiveness_avg[i], want[i]) << i;
    }
    EXPECT_EQ(gc->effectiveness_samples, 5u);
}

// ---- Queues and processing states ----

TEST_F(GroomerTest, NormalGroomsRunFromMostValidAndAGivenBackEbComesNextAfterUrgentOnes) {
    const uint16_t a = 2, b = 3, c = 4, d = 5;
    for (uint16_t eb : {a, b, c, d}) nrv_leb_set_func_state(eb, log, NRV_LEB_FUNC_CLOSED);
    table_[a].valid_count = 10;
    table_[b].valid_count = 40;
    table_[c].valid_count = 40;
    for (uint16_t eb : {a, b, c}) ASSERT_EQ(gc_queue_normal_groom(log, eb, NRV_GROOM_REASON_VICTIM), 0);
    EXPECT_EQ(list_of(&gc->normal_groom_list), (std::vector<uint16_t>{b, c, a}));
    // Urgent from PENDING_NORMAL_GROOM moves it between the lists.
    ASSERT_EQ(gc_request_urgent_groom(log, c), 0);
    EXPECT_EQ(proc(c), NRV_LEB_PROC_PENDING_URGENT_GROOM);
    EXPECT_EQ(list_of(&gc->urgent_groom_list), (std::vector<uint16_t>{c}));
    EXPECT_EQ(gc->groom_reason[c], (uint32_t)NRV_GROOM_REASON_URGENT);
    // Already pending urgently, grooming or failed: nothing to do.
    ASSERT_EQ(gc_request_urgent_groom(log, c), 0);
    EXPECT_EQ(list_of(&gc->urgent_groom_list).size(), 1u);
    bool urgent = false;
    nrv_leb_info* taken = gc_next_groom_eb(gc, &urgent);
    ASSERT_EQ(taken, &table_[c]);
    EXPECT_TRUE(urgent);
    EXPECT_EQ(proc(c), NRV_LEB_PROC_GROOM);
    taken = gc_next_groom_eb(gc, &urgent);
    ASSERT_EQ(taken, &table_[b]);
    EXPECT_FALSE(urgent);
    gc_requeue_groom_eb(gc, taken);
    EXPECT_EQ(proc(b), NRV_LEB_PROC_PENDING_NORMAL_GROOM);
    ASSERT_EQ(gc_request_urgent_groom(log, d), 0);
    EXPECT_EQ(gc_next_groom_eb(gc, &urgent), &table_[d]);
    EXPECT_EQ(gc_next_groom_eb(gc, &urgent), &table_[b]);
    EXPECT_EQ(gc_next_groom_eb(gc, &urgent), &table_[a]);
    EXPECT_EQ(gc_next_groom_eb(gc, &urgent), nullptr);
    // A refused queueing changes nothing but the reason.
    EXPECT_EQ(gc_queue_normal_groom(log, a, NRV_GROOM_REASON_AGE), -1);
    EXPECT_EQ(proc(a), NRV_LEB_PROC_GROOM);
    for (uint16_t eb : {a, b, c, d}) {
        nrv_leb_set_proc_state(eb, log, NRV_LEB_PROC_NORMAL);
        nrv_leb_set_func_state(eb, log, NRV_LEB_FUNC_ERASED);
        table_[eb].valid_count = 0;
    }
}

TEST_F(GroomerTest, UrgentRequestsOutsideARunningLogAreDeferredOrOnlyMarked) {
    const uint16_t eb = 6;
    nrv_leb_set_func_state(eb, log, NRV_LEB_FUNC_CLOSED);
    // An erased EB has nothing to groom.
    nrv_leb_set_func_state(7, log, NRV_LEB_FUNC_ERASED);
    EXPECT_EQ(gc_request_urgent_groom(log, 7), 0);
    EXPECT_EQ(proc(7), NRV_LEB_PROC_NORMAL);
    EXPECT_EQ(gc_request_urgent_groom(log, (uint16_t)(log->first_eb + log->eb_count)), -KNRV_EBADF);
    // Compacting: deferred through the EB's info flags, not queued.
    nrv_state_assign(&log->state, NRV_LOG_COMPACTING);
    ASSERT_EQ(gc_request_urgent_groom(log, eb), 0);
    EXPECT_TRUE(tessela_eb_info(ch, eb)->flags & EB_INFO_URGENT_GROOM);
    EXPECT_EQ(proc(eb), NRV_LEB_PROC_NORMAL);
    // Quiescing: the state moves, no list, nobody woken.
    nrv_state_assign(&log->state, NRV_LOG_AGENTS_QUIESCING);
    ASSERT_EQ(gc_request_urgent_groom(log, eb), 0);
    EXPECT_EQ(proc(eb), NRV_LEB_PROC_PENDING_URGENT_GROOM);
    EXPECT_TRUE(knrv_list_empty(&gc->urgent_groom_list));
    // The sweep of a running log replays the deferred request.
    nrv_state_assign(&log->state, NRV_LOG_RUNNING);
    nrv_leb_set_proc_state(eb, log, NRV_LEB_PROC_NORMAL);
    gc_process_deferred(log);
    EXPECT_FALSE(tessela_eb_info(ch, eb)->flags & EB_INFO_URGENT_GROOM);
    EXPECT_EQ(list_of(&gc->urgent_groom_list), (std::vector<uint16_t>{eb}));
    bool urgent;
    ASSERT_EQ(gc_next_groom_eb(gc, &urgent), &table_[eb]);
    nrv_leb_set_proc_state(eb, log, NRV_LEB_PROC_NORMAL);
    nrv_leb_set_func_state(eb, log, NRV_LEB_FUNC_ERASED);
}

TEST_F(GroomerTest, GroomFailuresTurnOnWriteRetardationAtTheFifthAndFailTheLogAtTheNinth) {
    for (uint16_t i = 0; i < 9; i++) {
        const uint16_t eb = (uint16_t)(2 + i);
        nrv_leb_set_proc_state(eb, log, NRV_LEB_PROC_GROOM);
        gc_groom_failed(log, eb);
        EXPECT_EQ(proc(eb), NRV_LEB_PROC_DATA_INTEGRITY_FAIL);
        if (i < 4) {
            EXPECT_EQ(bdev->write_mode, NRV_WRITE_MODE_NORMAL) << i;
        }
        if (i >= 4 && i < 8) {
            EXPECT_EQ(bdev->write_mode, (int)NRV_WRITE_MODE_REDUCED) << i;
            EXPECT_EQ(bdev->write_reason, NRV_WRITE_REASON_GROOM_FAILURES);
        }
        if (i < 8) {
            EXPECT_EQ(knrv_atomic_load(&log->state.value), NRV_LOG_RUNNING) << i;
        }
    }
    EXPECT_EQ(knrv_atomic_load(&log->state.value), NRV_LOG_UNRECOVERABLE_ERROR);
}

TEST_F(GroomerTest, AnEmptiedFailedEbReturnsAndTheLastOneEndsRetardation) {
    for (uint16_t eb = 2; eb < 7; eb++) {
        nrv_leb_set_proc_state(eb, log, NRV_LEB_PROC_GROOM);
        gc_groom_failed(log, eb);
    }
    ASSERT_EQ(bdev->write_mode, (int)NRV_WRITE_MODE_REDUCED);
    for (uint16_t eb = 2; eb < 7; eb++) {
        EXPECT_EQ(bdev->write_mode, (int)NRV_WRITE_MODE_REDUCED);
        gc_clear_failed_eb(log, eb);
        EXPECT_EQ(proc(eb), NRV_LEB_PROC_NORMAL);
    }
    EXPECT_EQ(bdev->write_mode, NRV_WRITE_MODE_NORMAL);
}

// An old EB that cannot be queued (here a failed one still holding data) does not use up the pass: the
// next one in log order is queued; a count of 0 queues nothing.
TEST_F(GroomerTest, TheOldestEbPassQueuesPastEbsItCannotQueue) {
    fill_ebs(3);
    const uint16_t oldest = log->oldest_eb, next = table_[oldest].next_eb;
    ASSERT_GT(table_[oldest].valid_count, 0);
    ASSERT_EQ(table_[next].func_state.value, NRV_LEB_FUNC_CLOSED);
    nrv_leb_set_proc_state(oldest, log, NRV_LEB_PROC_DATA_INTEGRITY_FAIL);
    gc->groom_oldest_leb_count = 0;
    groom_age_pass(gc);
    EXPECT_TRUE(list_of(&gc->normal_groom_list).empty());
    gc->groom_oldest_leb_count = 1;
    groom_age_pass(gc);
    EXPECT_EQ(list_of(&gc->normal_groom_list), (std::vector<uint16_t>{next}));
    EXPECT_EQ(gc->groom_reason[next], (uint32_t)NRV_GROOM_REASON_AGE);
    bool urgent;
    ASSERT_EQ(gc_next_groom_eb(gc, &urgent), &table_[next]);
    for (uint16_t eb : {oldest, next}) nrv_leb_set_proc_state(eb, log, NRV_LEB_PROC_NORMAL);
}

// ---- Victim choice ----

// The reference: smallest valid / 32, then erase count, then EB; the most-invalid EB when the best is
// 20 % valid or more.
int32_t reference_victim(const std::vector<int32_t>& valid, const std::vector<uint32_t>& erases, int64_t capacity,
                         uint16_t first) {
    int32_t best = -1, most = -1;
    for (size_t i = 0; i < valid.size(); i++) {
        if (capacity - valid[i] <= 0) continue;
        if (best < 0 || valid[i] / 32 < valid[best] / 32 ||
            (valid[i] / 32 == valid[best] / 32 && erases[i] < erases[best]))
            best = (int32_t)i;
        if (most < 0 || capacity - valid[i] > capacity - valid[most]) most = (int32_t)i;
    }
    if (best < 0) return -1;
    return first + (valid[best] * 100 / capacity >= 20 ? most : best);
}

TEST_F(GroomerTest, TheVictimChoiceMatchesABruteForceReferenceOnSmallLogs) {
    std::mt19937 rng(36);
    const uint16_t first = 2, count = 8;
    const int64_t capacity = (int64_t)nrv_log_eb_packets(log, first) - NRV_GROOM_MAX_TRANSFER / NRV_GROOM_PACKET_UNIT / 2;
    for (int round = 0; round < 300; round++) {
        std::vector<int32_t> valid(count);
        std::vector<uint32_t> erases(count);
        for (uint16_t i = 0; i < count; i++) {
            const int kind = rng() % 4;
            valid[i] = kind == 0 ? (int32_t)(rng() % 96) : kind == 1 ? (int32_t)capacity + (int32_t)(rng() % 3)
                                                                      : (int32_t)(rng() % capacity);
            erases[i] = rng() % 3;
        }
        for (uint16_t eb = log->first_eb; eb < log->first_eb + log->eb_count; eb++) {
            const bool in = eb >= first && eb < first + count;
            table_[eb].valid_count = in ? valid[eb - first] : 0;
            nrv_leb_set_func_state(eb, log, in ? NRV_LEB_FUNC_CLOSED : NRV_LEB_FUNC_ERASED);
            if (in) tessela_eb_info(ch, eb)->erase_count = erases[eb - first];
        }
        const int32_t want = reference_victim(valid, erases, capacity, first);
        const uint64_t bytes = groom_choose_victim(gc);
        bool urgent = false;
        nrv_leb_info* got = gc_next_groom_eb(gc, &urgent);
        if (want < 0) {
            EXPECT_EQ(got, nullptr) << round;
            EXPECT_EQ(bytes, 0u);
            continue;
        }
        ASSERT_NE(got, nullptr) << round;
        EXPECT_EQ(gc_entry_eb(log, got), want) << round;
        EXPECT_EQ(bytes, (uint64_t)(capacity - table_[want].valid_count) * log->geometry.sector_size);
        nrv_leb_set_proc_state((uint16_t)want, log, NRV_LEB_PROC_NORMAL);
    }
    for (uint16_t eb = first; eb < first + count; eb++) {
        table_[eb].valid_count = 0;
        nrv_leb_set_func_state(eb, log, NRV_LEB_FUNC_ERASED);
    }
}

// ---- The engine ----

// A log with too little spare for any EB to gather half a transfer of invalid packets, at the wall:
// the selector grooms the EBs written over, one after the other, and once none is left it waits for
// its next pass instead of choosing again at once. In the band above the wall it keeps waiting for
// better victims.
TEST_F(GroomerTest, AtTheWallFewInvalidPacketsAreGroomedAndNoVictimMeansAWait) {
    fill_ebs(3);
    const uint32_t half = NRV_GROOM_MAX_TRANSFER / NRV_GROOM_PACKET_UNIT / 2;
    std::vector<uint16_t> closed;
    for (uint16_t eb = log->oldest_eb; eb != log->append_eb; eb = table_[eb].next_eb) closed.push_back(eb);
    ASSERT_GE(closed.size(), 3u);
    // Some 40 sectors of each closed EB written again: fewer invalid packets than half a transfer.
    const uint32_t packets = nrv_log_eb_packets(log, closed[0]);
    for (uint64_t lba = 0; lba < closed.size() * packets && lba < kCapacity; lba += packets / 40)
        ASSERT_EQ(write(lba, 1, 100), 0);
    for (uint16_t eb : closed) {
        const int64_t invalid = (int64_t)nrv_log_eb_packets(log, eb) - table_[eb].valid_count;
        ASSERT_GE(invalid, (int64_t)half / 2) << eb;
        ASSERT_LT(invalid, (int64_t)half) << eb;
    }
    const uint32_t reclaimed = reclaimed_ebs();
    ASSERT_EQ(gc_start(log), 0);
    // Set under the queues' lock, which the selector takes before each choice, as a setter would.
    auto set_marks = [&](uint64_t low, uint64_t high) {
        knrv_spin_lock(&log->eb_list_lock);
        gc->low_water = low;
        gc->high_water = high;
        knrv_spin_unlock(&log->eb_list_lock);
    };
    // The band between the wall and the high-water mark: no victim.
    set_marks(1, log->erased_packets);
    gc_note_free_space(log, log->erased_packets);
    ASSERT_EQ(gc->low_space, 1u);
    knrv_delay_us(300000);
    EXPECT_EQ(reclaimed_ebs(), reclaimed);
    for (uint16_t eb : closed) EXPECT_EQ(proc(eb), NRV_LEB_PROC_NORMAL) << eb;
    // At the wall: every one of them written over is groomed; one whose invalid packets are all its
    // filling left unused is not. (The copies of a slow groomer can leave more than half a transfer
    // unused in the EBs they fill, which then are victims like any other.)
    knrv_atomic_store(&table_[closed[0]].overwritten, 0);
    set_marks(log->erased_packets, log->erased_packets);
    ASSERT_TRUE(eventually([&] { return reclaimed_ebs() >= reclaimed + closed.size() - 1; }))
        << reclaimed_ebs() - reclaimed << " of " << closed.size() - 1;
    // Nothing left to groom while grooming is still wanted: the selector sleeps between its passes.
    ASSERT_TRUE(eventually([&] { return !gc_has_groom_work(gc) && knrv_atomic_load(&groomer_state(gc)->value) == NRV_GRM_WAITING; }));
    const uint32_t settled = reclaimed_ebs();
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    knrv_delay_us(1000000);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    const double busy = (double)(cpu1.tv_sec - cpu0.tv_sec) + (double)(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    EXPECT_TRUE(gc_wants_groom(log));
    // A spinning selector takes a whole processor; the bound leaves room for a loaded or sanitised run.
    EXPECT_LT(busy, 0.6) << "seconds of processor time over a second of waiting";
    EXPECT_EQ(reclaimed_ebs(), settled);
    EXPECT_EQ(knrv_atomic_load(&table_[closed[0]].func_state.value), NRV_LEB_FUNC_CLOSED);
    gc_stop(log);
    check_all();
}


TEST_F(GroomerTest, AnAbortedCopyGivesItsEbBackToTheQueuesAndAPreemptedOneGoesFirst) {
    fill_ebs(2);
    const uint16_t eb = log->oldest_eb;
    ASSERT_GT(table_[eb].valid_count, 0);
    // The threads wait for a running log while the engine's end of a copy is driven by hand.
    nrv_state_assign(&log->state, NRV_LOG_SCANNING);
    ASSERT_EQ(gc_start(log), 0);
    nrv_groomer* g = gc->groomer;
    for (bool preempt : {false, true}) {
        SCOPED_TRACE(preempt ? "preempted" : "aborted");
        nrv_leb_set_proc_state(eb, log, NRV_LEB_PROC_GROOM);
        gc->groom_reason[eb] = NRV_GROOM_REASON_AGE;
        knrv_spin_lock(&g->lock);
        groomer_reset_copy(g, eb);
        g->attempt = 1;
        g->preempted = preempt;
        g->aborting = 1;
        g->copy_state = GROOM_COPY_DONE;
        knrv_spin_unlock(&g->lock);
        EXPECT_TRUE(groomer_verify(g));
        EXPECT_EQ(proc(eb), NRV_LEB_PROC_PENDING_NORMAL_GROOM);
        EXPECT_EQ(list_of(&gc->normal_groom_list).front(), eb);
        EXPECT_EQ(log->gc_current_eb, NRV_EB_NONE);
        bool urgent;
        ASSERT_EQ(gc_next_groom_eb(gc, &urgent), &table_[eb]);
    }
    nrv_leb_set_proc_state(eb, log, NRV_LEB_PROC_NORMAL);
    knrv_spin_lock(&g->lock);
    groomer_reset_copy(g, NRV_EB_NONE);
    knrv_spin_unlock(&g->lock);
    nrv_state_assign(&log->state, NRV_LOG_RUNNING);
}

TEST_F(GroomerTest, AnOutOfSpaceWriteStopsGroomingOnlyUntilSpaceReturns) {
    ASSERT_EQ(gc_start(log), 0);
    nrv_groomer* g = gc->groomer;
    tessela_request rq{};
    knrv_spin_lock(&g->lock);
    groomer_write_error(g, &rq, -KNRV_ENOSPC);
    knrv_spin_unlock(&g->lock);
    EXPECT_EQ(gc->enabled, 0u);
    EXPECT_EQ(g->command_error, -KNRV_ENOSPC);
    gc_note_free_space(log, log->packets_per_eb - 1);
    EXPECT_EQ(gc->enabled, 0u);
    gc_note_free_space(log, log->erased_packets);
    EXPECT_EQ(gc->enabled, 1u);
    // A failed channel is not space coming back.
    knrv_spin_lock(&g->lock);
    g->aborting = 0;
    knrv_spin_unlock(&g->lock);
}

// A log that fails while the detach compacts stops the engine's thread for good: the compaction still
// returns its error instead of waiting for an idle engine that will never come.
TEST_F(GroomerTest, CompactionOfAFailedLogReturnsOnceTheEngineHasStopped) {
    ASSERT_EQ(gc_start(log), 0);
    nrv_log_set_failed(log, NRV_FAIL_ASSERT, "test", __LINE__);
    knrv_state_var* engine = groomer_state(gc);
    ASSERT_TRUE(eventually([&] { return knrv_atomic_load(&engine->value) == NRV_GRM_STOPPED; }));
    int rc = 0;
    must_return([&] { rc = gc_make_room_for_metadata(bdev, log->erased_packets + 1); }, "gc_make_room_for_metadata");
    EXPECT_EQ(rc, -KNRV_EIO);
}

// A copy is built from packets that were valid then; a trim or an overwrite that replaces them before
// the copy's write completes wins, and the completion leaves their LBAs where that put them.
TEST_F(GroomerTest, AGroomerWriteCompletingAfterATrimOrOverwriteOfItsSourceBringsNoOldDataBack) {
    fill_ebs(1);
    const uint16_t eb = log->oldest_eb;
    // Four LBAs on four packets in a row: the first two are the copy's sources, the packets of the
    // other two (rewritten) the place its write landed.
    const std::map<uint64_t, uint64_t> before = mapped();
    uint64_t x = ~0ull;
    for (auto [lba, at] : before) {
        bool row = nrv_gpkt_eb(log, at) == eb;
        for (uint64_t i = 1; row && i < 4; i++) row = before.count(lba + i) && before.at(lba + i) == at + i;
        if (row) {
            x = lba;
            break;
        }
    }
    ASSERT_NE(x, ~0ull);
    const uint32_t k = nrv_gpkt_packet(log, before.at(x));
    nrv_state_assign(&log->state, NRV_LOG_SCANNING);
    ASSERT_EQ(gc_start(log), 0);
    nrv_groomer* g = gc->groomer;
    ASSERT_EQ(write(x + 2, 2, 5), 0);
    ASSERT_EQ(discard(x, 1), 0);
    ASSERT_EQ(write(x + 1, 1, 7), 0);
    const uint64_t newer = mapped().at(x + 1);
    norvan_ioctx* ioctx = tessela_request_alloc(ch, TESSELA_ALLOC_WAIT);
    ASSERT_NE(ioctx, nullptr);
    tessela_request* rq = ioctx->request;
    rq->leb = eb;
    rq->offset = log->geometry.header_area + (k + 2) * log->geometry.packet_bytes;
    rq->flags |= TESSELA_REQ_GROOMER;
    groom_io* io = groom_io_of(rq);
    memset(io, 0, sizeof(*io));
    knrv_spin_lock(&g->lock);
    groomer_reset_copy(g, eb);
    for (uint32_t i = 0; i < 2; i++) {
        g->slot_records[i] = groom_slot{};
        g->slot_records[i].source_packet = k + i;
        g->slot_records[i].lba = x + i;
        g->slot_records[i].opcode = NRV_OP_USER;
        g->slot_records[i].w_run_link = 2;
    }
    io->engine = g;
    io->end = io->end_total = 2;
    io->packets = 2;
    io->clusters = -1;
    knrv_list_push_tail(&g->writes, &io->link);
    knrv_spin_unlock(&g->lock);
    groomer_write_done(rq, nullptr);
    EXPECT_EQ(mapped().count(x), 0u);
    EXPECT_EQ(mapped().at(x + 1), newer);
    for (uint32_t i = 0; i < 4; i++) EXPECT_FALSE(valid_bit(eb, k + i)) << i;
    EXPECT_EQ(table_[eb].valid_count, valid_bits(eb));
    knrv_spin_lock(&g->lock);
    groomer_reset_copy(g, NRV_EB_NONE);
    knrv_spin_unlock(&g->lock);
    nrv_state_assign(&log->state, NRV_LOG_RUNNING);
    gc_stop(log);
    check_all();
}

TEST_F(GroomerTest, TheEngineEmptiesAnEbOfLiveDataAndReclaimsIt) {
    fill_ebs(3);
    const uint16_t eb = log->oldest_eb;
    const int32_t valid = table_[eb].valid_count;
    ASSERT_GT(valid, 0);
    ASSERT_EQ(gc_start(log), 0);
    groom_until_reclaimed(eb);
    EXPECT_EQ(table_[eb].func_state.value, NRV_LEB_FUNC_ERASED);
    EXPECT_EQ(proc(eb), NRV_LEB_PROC_NORMAL);
    EXPECT_EQ(gc->effectiveness_samples, 1u);
    EXPECT_GE(gc->data_copied, (uint64_t)valid * log->geometry.packet_bytes);
    EXPECT_EQ(log->state.value, NRV_LOG_RUNNING);
    gc_stop(log);
    check_all();
    ASSERT_EQ(replay(), 0);
    check_all();
}

// A groomed copy is listed in the index of the EB it went to, so that a fast rescan (level 1), which
// learns a closed EB from its index alone, maps it.
class GroomerIndexTest : public GroomerTest {
protected:
    void SetUp() override {
        desc_.fast_rescan = 1;
        GroomerTest::SetUp();
    }
    void channel_started() override { size_index_chunk_buffers(); }
};

TEST_F(GroomerIndexTest, AGroomedCopyIsInItsEbsIndexAndAFastRescanMapsIt) {
    fill_ebs(2);
    const uint16_t eb = log->oldest_eb;
    ASSERT_GT(table_[eb].valid_count, 0);
    ASSERT_EQ(gc_start(log), 0);
    const uint16_t into = log->append_eb;
    groom_until_reclaimed(eb);
    gc_stop(log);
    // The EB that took the copies is closed with its index, and so is the next, so that no chunk is left
    // open for the replay's own append point to meet.
    const tessela_packet_format format{log->geometry.header_area, log->geometry.index_area, S,
                                       log->geometry.packet_bytes};
    uint16_t next = NRV_EB_NONE;
    ASSERT_EQ(tessela_sync_advance_append_point(ch, &format, into, &next), 0);
    ASSERT_NE(log->append_eb, into);
    ASSERT_EQ(tessela_sync_close_append_point(ch, &format, log->append_eb), 0);
    // A whole index, which the rescan takes as the EB's contents instead of reading its packets.
    uint8_t* buffer = nullptr;
    uint32_t offset = 0;
    nrv_index_block block{};
    ASSERT_EQ(nrv_index_read_block(ch, log, &buffer, into, &offset, &block, false), 0);
    knrv_free(buffer);
    EXPECT_EQ(block.flags & EB_FOOTER_INCOMPLETE, 0u);
    EXPECT_GT(block.chunk_count, 0u);
    ASSERT_EQ(replay(), 0);
    check_all();
}

// Packets that do not divide the NAND page: a packet split over two pages is read in two parts into one
// slot, and its copy is whole. With sectors of 4 KiB a packet (header and payload) is also longer than
// the packetizer's largest unit.
class GroomerSplitTest : public GroomerTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    uint32_t sector_size() const override { return GetParam(); }
};

TEST_P(GroomerSplitTest, APacketSplitOverTwoPagesIsCopiedWhole) {
    fill_ebs(1, 64 * 1024 / S);
    const uint16_t eb = log->oldest_eb;
    const uint32_t page = rig::kChunksPerBankPage * rig::kChunk;
    ASSERT_NE(page % log->geometry.packet_bytes, 0u);
    ASSERT_GT(table_[eb].valid_count, (int32_t)(2 * page / log->geometry.packet_bytes));
    ASSERT_EQ(gc_start(log), 0);
    groom_until_reclaimed(eb);
    gc_stop(log);
    check_all();
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, GroomerSplitTest, ::testing::Values(512u, 4096u));

// The endurance run, short form, on a device that the driver's attach brought up with its groomer:
// random 4 KiB overwrites at 85 % fill, three times the capacity, with a model checking every read; the
// groomer must keep every write going, with no groom failure, and every sector must survive a clean
// detach (its compaction and checkpoint), the attach after it and a reboot.
class GroomerAttachTest : public GroomerTest {
protected:
    uint32_t sector_size() const override { return 1024; }
    // Openers with media headers, which a new instance's channel start reads.
    void channel_started() override { install_header_codec(); }
    uint32_t attach_flags() const override { return NRV_ATTACH_EXPOSE; }
    // The rig's device, whose groomer never ran, gives way to the attached one.
    void SetUp() override {
        GroomerTest::SetUp();
        if (HasFatalFailure()) return;
        gc_stop(log);
        ASSERT_EQ(flush_bio(0), 0);
        ASSERT_EQ(bring_up(), 0);
        gc = log->gc;
        ASSERT_NE(gc, nullptr);
    }
    // The attached device's detach stops its groomer.
    void TearDown() override { CrashRigTest::TearDown(); }
};

TEST_F(GroomerAttachTest, OverwritesAtHighFillKeepGoingWithEverySectorIntact) {
    groomer_drive::Model model_rig(kCapacity * 85 / 100, 4096 / S);
    groomer_drive::Drive drive{[&](uint64_t lba, uint64_t n, uint32_t gen) { return write(lba, n, gen); },
                               [&](uint64_t lba, uint64_t n, std::vector<uint8_t>& out) { return read(lba, n, out); },
                               [&](uint64_t lba, uint32_t gen) { return pattern(lba, gen); }};
    const uint64_t overwrites = getenv("NRV_ENDURANCE_OVERWRITES") ? strtoull(getenv("NRV_ENDURANCE_OVERWRITES"), 0, 10)
                                                                  : groomer_drive::kShortOverwrites;
    const groomer_drive::Result r = groomer_drive::run(drive, model_rig, overwrites, 36);
    EXPECT_EQ(r.write_failures, 0u);
    EXPECT_EQ(r.read_mismatches, 0u);
    if (overwrites >= groomer_drive::kShortOverwrites) {
        EXPECT_GT(reclaimed_ebs(), 0u);
    }
    EXPECT_EQ(gc->groom_failures, 0);
    EXPECT_EQ(knrv_atomic_load(&log->state.value), NRV_LOG_RUNNING);
    ASSERT_EQ(detach_store(), 0);
    ASSERT_EQ(attach_store(), 0);
    EXPECT_EQ(groomer_drive::verify(drive, model_rig), 0u);
    ASSERT_EQ(bring_up(), 0);
    EXPECT_EQ(groomer_drive::verify(drive, model_rig), 0u);
}

}  // namespace

namespace {

// ---- Named values ----

class GroomerInfoTest : public GroomerTest {
protected:
    void SetUp() override {
        GroomerTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(kinfo_init(), 0);
        ASSERT_EQ(kinfo_mkdir(kinfo_root(), "vrc0", &bdev->kinfo[0]), 0);
        ASSERT_EQ(kinfo_mkdir(bdev->kinfo[0], log->name, nullptr), 0);
        ASSERT_EQ(gc_start(log), 0);
        ASSERT_EQ(groomer_info_node_create(log), 0);
        ASSERT_NE(gc->info_node, nullptr);
    }
    void TearDown() override {
        if (log && log->gc) gc_stop(log);
        kinfo_remove_tree(&bdev->kinfo[0]);
        kinfo_exit();
        GroomerTest::TearDown();
    }
    kinfo_node* leaf(const char* name) {
        kinfo_lock();
        kinfo_node* n = kinfo_find_child(gc->info_node, name);
        kinfo_unlock();
        return n;
    }
    // Writes a value through the leaf's accessor; the messages it printed.
    std::vector<std::string> set(const char* name, uint64_t value) {
        kinfo_node* n = leaf(name);
        EXPECT_NE(n, nullptr) << name;
        if (!n) return {};
        nrvplat::clear_debug_capture();
        kinfo_access w{n->type, n->size, &value};
        uint32_t v32 = (uint32_t)value;
        if (n->size == 4) w.data = &v32;
        EXPECT_EQ(n->accessor(n->private_data, KINFO_OP_WRITE, nullptr, &w), 0);
        std::vector<std::string> lines;
        for (auto& l : nrvplat::debug_capture()) lines.push_back(l.text);
        return lines;
    }
    uint64_t get(const char* name) {
        kinfo_node* n = leaf(name);
        uint64_t v = 0;
        kinfo_access r{n->type, n->size, &v};
        EXPECT_EQ(n->accessor(n->private_data, KINFO_OP_READ, &r, nullptr), 0);
        return v;
    }
    std::string text(const char* name) {
        kinfo_node* n = leaf(name);
        char out[2048] = {};
        kinfo_buf buf{n, out, sizeof(out), 0, 0, 0};
        EXPECT_EQ(n->show(n->private_data, KINFO_OP_READ, &buf), 0);
        return std::string(out, buf.used);
    }
};

TEST_F(GroomerInfoTest, TheTunablesCheckTheirLimitsAndSayWhatTheyDid) {
    const uint64_t per_eb = log->packets_per_eb;
    EXPECT_EQ(set("low-water-delta", per_eb - 1).at(0),
              "vrc0: low water delta " + std::to_string(per_eb - 1) + " too small (minimum " + std::to_string(per_eb) +
                  ") for log data\n");
    EXPECT_EQ(set("low-water-delta", per_eb).at(0), "vrc0: set low water delta to " + std::to_string(per_eb) +
                                                         " packets for log data\n");
    EXPECT_EQ(get("low-water-delta"), per_eb);
    EXPECT_EQ(get("low-water"), gc_runway(log) + per_eb);
    EXPECT_EQ(get("high-water"), gc_runway(log) + per_eb + gc->high_water);
    EXPECT_EQ(set("groom-oldest-leb-interval", 100).at(0),
              "vrc0: oldest groom value should be greater than 1/10 second (100)\n");
    EXPECT_EQ(gc->groom_oldest_leb_interval, NRV_GC_OLDEST_INTERVAL_MS);
    EXPECT_EQ(set("groom-oldest-leb-interval", 101).at(0), "vrc0: set groom oldest leb interval to 101ms for log data\n");
    EXPECT_EQ(set("groom-oldest-leb-count", 0).at(0), "vrc0: disable oldest groomer for log data\n");
    EXPECT_TRUE(set("max-vbm-ranges", GROOM_MAX_VBM_RANGES).empty());
    EXPECT_EQ(set("max-vbm-ranges", 0).at(0), "vrc0: groomer max_vbm_ranges for log data out of range 1..100, unchanged.\n");
    EXPECT_EQ(set("max-vbm-ranges", 50).at(0), "vrc0: groomer max_vbm_ranges for log data changed to 50.\n");
    EXPECT_EQ(set("groom-buffer-size", 1).at(0).rfind("vrc0: set groomer buffer size too small (1 min ", 0), 0u);
    EXPECT_EQ(set("groom-cache-threshold-3", 7).at(0), "vrc0: set groom ditch threshold 3 to 7 for log data\n");
    EXPECT_EQ(gc->groom_ditch_threshold[2], 7u);
    EXPECT_EQ(get("active-eb"), NRV_EB_NONE);
}

TEST_F(GroomerInfoTest, EffectivenessAndStatusStartEmpty) {
    EXPECT_EQ(text("effectiveness"), "last 1 sample: insufficient data\nlast 10 samples: insufficient data\n"
                                     "last 100 samples: insufficient data\nlast 1000 samples: insufficient data\n");
    gc_note_effectiveness(gc, nrv_log_eb_packets(log, 2), 2);
    EXPECT_EQ(text("effectiveness").substr(0, 22), "last 1 sample: 100.00\n");
    EXPECT_EQ(text("stats"), "Blocks Erased: 0 Bytes: 0\nData copied: 0\n");
    ctl_groomer_status status{};
    ASSERT_TRUE(gc_fill_status(log, &status));
    // The engine's thread may not have left its start yet on a loaded machine.
    EXPECT_TRUE(eventually([&] { return gc_fill_status(log, &status) && status.state != 0; }));
    EXPECT_EQ(status.active, 1u);
    EXPECT_EQ(status.low_water, gc_runway(log) + gc->low_water);
    EXPECT_EQ(status.divisors[2], 100u);
    EXPECT_EQ(status.effectiveness[0], 10000u);
    EXPECT_TRUE(status.state == 3 || status.state == 5) << status.state;
}

}  // namespace
