// Flush records against the simulated card: durable appends retire only once their page is programmed,
// sync deadlines pad the open page when they pass, reads of unflushed data wait for their page, the
// ring refuses to run over, and the card's program failures reach the record of their page.
#include "engine_rig.h"

namespace {

using engine_rig::Buffer;

constexpr uint32_t kPage = engine_rig::kBankPage;
constexpr uint64_t kTick = 156'250;  // clock units of one tick (15.625 ms)

class FlushRecords : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(tessela_sync_erase(ch, 4, nullptr, 0), 0);
        ASSERT_EQ(set_append_point(4), 0);
    }
    tessela_request* submit_append(Buffer& data, uint64_t flags, uint32_t priority) {
        tessela_request* rq = with_data(request(TESSELA_REQ_APPEND, 0, 0, flags), data);
        rq->priority = priority;
        tessela_submit_request(rq);
        return rq;
    }
    // Lets the worker, the deferred calls and the card finish what they can without the clock moving.
    void settle() {
        for (int i = 0; i < 20; ++i) {
            nrvplat::irq_settle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

TEST_F(FlushRecords, DurableAppendRetiresOnlyOnceItsPageIsProgrammed) {
    Buffer data(4096);
    data.fill(9);
    tessela_request* rq = submit_append(data, TESSELA_REQ_FLUSH_WAIT, TESSELA_PRIORITY_2MS);
    settle();
    // Its data is in the card and no bank command is outstanding, but the page waits for its deadline.
    EXPECT_FALSE(done(rq));
    EXPECT_TRUE(tessela_page_open(ch));
    EXPECT_EQ(ch->sync_deadline_us, rq->issue_us + 2000);
    ASSERT_TRUE(advance_until([&] { return done(rq); }, kTick, 10));
    EXPECT_EQ(wait(rq), 0);
    EXPECT_EQ(ch->syncs, 1u);
    EXPECT_EQ(ch->flush_completed, ch->flush_reserved);
}

struct DeadlineCase {
    const char* name;
    int32_t powercut;
    uint64_t flags;
    uint32_t priority;
    uint64_t deadline_after_issue;   // 0: none
};

class SyncDeadlines : public FlushRecords, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(SyncDeadlines, AnOpenPageIsPaddedWhenItsDeadlinePasses) {
    const DeadlineCase& c = GetParam();
    ch->powercut_flush = c.powercut;
    Buffer data(1024);
    tessela_request* rq = submit_append(data, c.flags, c.priority);
    if (!(c.flags & TESSELA_REQ_FLUSH_WAIT)) {
        ASSERT_EQ(wait(rq), 0) << "a plain append completes once the card took it";
    }
    settle();
    ASSERT_TRUE(tessela_page_open(ch));
    const uint64_t deadline = ch->sync_deadline_us;
    EXPECT_EQ(deadline, c.deadline_after_issue ? rq->issue_us + c.deadline_after_issue : 0);
    // Once the deadline has passed the worker pads the page; without one it stays open.
    auto flushed = [&] {
        return !tessela_page_open(ch) && knrv_atomic_load(&ch->flush_completed) == knrv_atomic_load(&ch->flush_reserved);
    };
    if (c.deadline_after_issue) {
        const int ticks = (int)(c.deadline_after_issue * 10 / kTick);
        if (ticks > 0) {
            nrvplat::clock_advance((uint64_t)ticks * kTick - 10);
            settle();
            EXPECT_TRUE(tessela_page_open(ch)) << "not before its deadline";
        }
        EXPECT_TRUE(advance_until(flushed, kTick, 4));
        EXPECT_EQ(wait(rq), 0);
        EXPECT_EQ(ch->sync_pad_bytes, kPage - 1024);
    } else {
        EXPECT_FALSE(advance_until(flushed, kTick, 70));
        EXPECT_EQ(ch->syncs, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncDeadlines,
    ::testing::Values(DeadlineCase{"plain", 0, 0, TESSELA_PRIORITY_2MS, 100000},
                      DeadlineCase{"plain_powercut", 1, 0, TESSELA_PRIORITY_2MS, 0},
                      DeadlineCase{"within_2ms", 0, TESSELA_REQ_FLUSH_WAIT, TESSELA_PRIORITY_2MS, 2000},
                      DeadlineCase{"within_2ms_powercut", 1, TESSELA_REQ_FLUSH_WAIT, TESSELA_PRIORITY_2MS, 2000},
                      DeadlineCase{"within_100ms", 0, TESSELA_REQ_FLUSH_WAIT, TESSELA_PRIORITY_100MS, 100000}),
    [](const ::testing::TestParamInfo<DeadlineCase>& info) { return std::string(info.param.name); });

TEST_F(FlushRecords, AnAppendThatFillsItsPageExactlyAsksForTheFlushAndOpensNoRecord) {
    Buffer data(kPage);
    data.fill(5);
    tessela_request* rq = submit_append(data, TESSELA_REQ_FLUSH_WAIT, TESSELA_PRIORITY_100MS);
    EXPECT_EQ(wait(rq), 0);
    EXPECT_FALSE(tessela_page_open(ch));
    EXPECT_EQ(ch->flush_reserved, 1u);
    EXPECT_EQ(ch->flush_completed, 1u);
    EXPECT_EQ(ch->syncs, 0u);
    EXPECT_EQ(tessela_leb_addr_offset(ch->append_point), kPage);
}

TEST_F(FlushRecords, AReadOfAnOpenPageWaitsForItsFlushAndReadsTheData) {
    rig_.stop_worker();
    Buffer data(4096);
    data.fill(0x44);
    tessela_request* write = submit_append(data, 0, TESSELA_PRIORITY_2MS);
    ASSERT_TRUE(tessela_page_open(ch));
    Buffer back(4096);
    tessela_request* rd = with_data(request(TESSELA_REQ_READ, 4, 0), back);
    tessela_submit_request(rd);
    // Parked, it asked for the page to be flushed at once; the flush request released it again.
    EXPECT_EQ(rd->priority, TESSELA_PRIORITY_NOW);
    EXPECT_EQ(rd->flush_sequence[1], 1u);
    EXPECT_FALSE(tessela_page_open(ch));
    EXPECT_EQ(ch->syncs, 1u);
    EXPECT_EQ(rd->queue, &ch->queues->read[0]);
    for (int i = 0; i < 50 && !(done(rd) && done(write)); ++i) {
        tessela_channel_service(ch, true);
        nrvplat::irq_settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(wait(rd), 0);
    EXPECT_EQ(back.bytes(), data.bytes());
}

TEST_F(FlushRecords, AFullRingRefusesTheRecordAndFailsTheChannel) {
    rig_.stop_worker();
    // An opener with room for every record it takes.
    tessela_request* opener = request(TESSELA_REQ_APPEND);
    for (uint32_t& need : opener->resource_needs) need = 100000;
    knrv_spin_lock(&ch->hcq_lock);
    int rc = 0;
    uint16_t page = 0;
    for (; page < TESSELA_FLUSH_RECORDS - 1 && rc == 0; ++page)
        rc = tessela_take_flush_record(ch, opener, tessela_leb_pos{4, page, 0});
    const tessela_leb_addr before = ch->append_point;
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(tessela_channel_failed(ch));
    tessela_leb_addr ap = tessela_leb_addr_make(4, tessela_leb_page_offset(ch, 4, page));
    const tessela_leb_addr start = ap;
    knrv_atomic_store(&ch->flush_needed, ch->flush_reserved);   // every page full, none open
    EXPECT_EQ(tessela_advance_append_point(ch, &ap, opener, 512), -28);
    knrv_spin_unlock(&ch->hcq_lock);
    EXPECT_EQ(ap, start) << "the append point does not move without its record";
    EXPECT_EQ(ch->append_point, before);
    EXPECT_EQ(ch->flush_reserved, TESSELA_FLUSH_RECORDS - 1);
    EXPECT_TRUE(tessela_channel_failed(ch));
    EXPECT_EQ(logged("vrc0: out of flush records."), 1u);
    EXPECT_EQ(logged("Max resources: 462 bank NAND command"), 8u);
    allow_violations();
}

TEST_F(FlushRecords, AProgramFailureMarksTheRecordOfItsPageAndTheRingGoesOn) {
    inject(nrvcard::FaultKind::program_failure, 0, 2);
    Buffer data(kPage);
    tessela_request* rq = submit_append(data, TESSELA_REQ_FLUSH_WAIT, TESSELA_PRIORITY_NOW);
    EXPECT_EQ(wait(rq), 0);
    const tessela_flush_record& record = ch->flush_records[0];
    EXPECT_EQ(record.failed, 1u);
    EXPECT_EQ(record.completed, 1u);
    EXPECT_EQ(record.failure_mask[0], 1u << 2);
    EXPECT_FALSE(tessela_channel_failed(ch));
    // Its resources came back: a second page goes through.
    Buffer more(kPage);
    EXPECT_EQ(append(more, TESSELA_REQ_FLUSH_WAIT), 0);
    EXPECT_EQ(ch->flush_completed, 2u);
}

}  // namespace

// The sync pad's words, as the card reads them: one unit of the rest's chunks below 4 KiB, else units
// of 4 KiB and then the rest.
class FlushPagesWords : public HcqTest {};

TEST_F(FlushPagesWords, ByteCountsBecomeOneOrTwoWords) {
    struct {
        uint32_t bytes;
        std::vector<uint32_t> words;
    } const cases[] = {
        {1, {0x10000001u | 1u << 3}},
        {512, {0x10000001u | 1u << 3 | 1u << 18}},
        {8192, {0x10000001u | 2u << 3 | 8u << 18}},
        {5000, {0x10000001u | 1u << 3 | 8u << 18, 0x10000001u | 1u << 3 | 1u << 18}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const uint32_t issued = ch->flush_pages_issued;
        EXPECT_EQ(tessela_emit_flush_pages(ch, c.bytes), c.words.size());
        EXPECT_EQ(ch->flush_pages_issued, issued + c.words.size());
        std::vector<uint32_t> seen;
        for (const auto& [off, value] : take().regs) {
            EXPECT_EQ(off, 0x300u);
            seen.push_back(value);
        }
        EXPECT_EQ(seen, c.words);
        EXPECT_EQ(emit_flush_pages_command(ch, c.bytes), c.words.size());
        for (const auto& [off, value] : take().regs) EXPECT_EQ(off, 0x340u);
    }
}
