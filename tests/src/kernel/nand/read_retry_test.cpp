// The read retry against the simulated card: dead pads rebuilt from parity, threshold windows found by
// the equalisation sweep, retries that run out, readers of one page waiting for its record, a retry
// whose preparation fails, header pages that fail with their header intact, and tag mismatches; and
// the read-retry records, one per bank of every EB with its threshold buffer when the channel equalises.
#include <functional>

#include "bare_channel.h"
#include "chan_rig.h"
#include "eq_profile.h"
#include "pool_failure.h"
#include "soft_ecc_rig.h"

#include "nand/dyneq.h"
#include "nand/media_header.h"
#include "nand/read_retry.h"
#include "nand/soft_ecc.h"
#include "nrvplat/memory.h"

namespace {

using engine_rig::Buffer;

class RrRecords : public BareChannelTest {
protected:
    static constexpr uint32_t kEbs = 5, kPads = 9, kThresholds = 4;
    void SetUp() override {
        BareChannelTest::SetUp();
        if (HasFatalFailure()) return;
        channel->geometry.num_erase_blocks = kEbs;
        channel->geometry.total_pads = kPads;
        channel->nand.eq.thresholds = kThresholds;
    }
    void release() override { tessela_rr_records_free(channel); }
};

TEST_F(RrRecords, EveryRecordStartsFreeWithAThresholdBufferOnlyWhenEqualising) {
    for (uint8_t eq : {0, 1}) {
        channel->nand.eq.enable = eq;
        ASSERT_EQ(tessela_rr_records_alloc(channel), 0);
        const uint32_t count = kEbs * TESSELA_RR_RECORDS_PER_EB;
        for (uint32_t i = 0; i < count; ++i) {
            const tessela_rr_record& r = channel->read_retry_records[i];
            EXPECT_EQ(r.state, TESSELA_RR_FREE);
            EXPECT_EQ(r.owner, nullptr);
            if (!eq) {
                EXPECT_EQ(r.saved_offsets, nullptr);
                continue;
            }
            // Writing a record's whole buffer must not reach its neighbour's.
            for (uint32_t b = 0; b < kThresholds * kPads; ++b) r.saved_offsets[b] = (int8_t)i;
            if (i) {
                EXPECT_EQ(r.saved_offsets - channel->read_retry_records[i - 1].saved_offsets, kThresholds * kPads);
            }
        }
        if (eq) {
            EXPECT_EQ(channel->read_retry_records[0].saved_offsets[kThresholds * kPads - 1], 0);
        }
        tessela_rr_records_free(channel);
        EXPECT_EQ(channel->read_retry_records, nullptr);
    }
}

TEST_F(RrRecords, EitherAllocationFailingLeavesNothingAllocated) {
    channel->nand.eq.enable = 1;
    for (uint64_t nth : {1u, 2u}) {
        const NthPoolFailure failure("NRVV", nth);
        EXPECT_EQ(tessela_rr_records_alloc(channel), -12) << nth;
        EXPECT_EQ(channel->read_retry_records, nullptr) << nth;
        EXPECT_TRUE(failure.nothing_left()) << nth;
    }
}

// ---- Retries against the card ----

constexpr uint32_t kPage = engine_rig::kBankPage;
constexpr int kUncorrectable = SOFT_ECC_UNCORRECTABLE;

// Called as the attribution fails a read, before the read completes.
std::function<void(tessela_request*)> on_uncorrectable;

// Media management's attribution of an uncorrectable chunk: the read fails with the chunk's page as the
// address its retry works on.
bool attribute(tessela_channel* channel, tessela_request* read, uint32_t tag, uint32_t, const int32_t* positions,
               uint8_t*) {
    if (positions) return true;
    tessela_leb_pos pos = read->position;
    const uint32_t chunks = (tag - read->ecc_chunk_tags[0]) & 0xFFFFFFu;
    if (tessela_leb_pos_advance_raw(channel, &pos, chunks * channel->geometry.ecc_chunk_size_raw) < 0) return true;
    knrv_atomic_fetch_or(&read->flags, TESSELA_REQ_FAILED);
    if (read->error != kUncorrectable) {
        read->error = kUncorrectable;
        read->rr_key = (uint32_t)pos.leb | (uint32_t)pos.page << 16;
        if (on_uncorrectable) on_uncorrectable(read);
    }
    return true;
}

constexpr soft_ecc_host kHost = {
    [](tessela_channel* c) { return tessela_channel_name(c); },
    tessela_find_request_by_ecc_chunk,
    [](tessela_request* r) { return r->error; },
    [](tessela_channel* c) { tessela_fail_channel_simple(c); },
    attribute,
    nullptr,
};

class Retry : public ChanTest {
protected:
    // Before the channel's tables are set up, for fixtures that equalise.
    virtual void equalise() {}

    void SetUp() override {
        ChanTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(ecc_.attach(ch, &kHost), 0);
        equalise();
        ASSERT_EQ(tessela_rr_records_alloc(ch), 0);
    }
    void TearDown() override {
        on_uncorrectable = nullptr;
        ecc_.detach();
        if (ch) tessela_rr_records_free(ch);
        ChanTest::TearDown();
    }

    // The LEB's first bank page.
    std::vector<uint8_t> program(uint16_t leb, uint8_t seed) {
        const uint32_t bytes = ch->lebmap->rows[leb].data_page_bytes[0];
        Buffer data(bytes);
        data.fill(seed);
        EXPECT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(leb, 0), data.data(), bytes), 0);
        return data.bytes();
    }
    tessela_request* raw_read(uint16_t leb, Buffer& into, uint64_t flags = 0) {
        tessela_request* rq = data_request(TESSELA_REQ_READ, TESSELA_DATA_RAW, into, 0, flags);
        rq->leb = leb;
        return rq;
    }
    void fault(nrvcard::FaultKind kind, int pad, uint32_t flips = 45, uint8_t window = 0, int chunk = nrvcard::any) {
        nrvcard::Fault f;
        f.kind = kind;
        f.where.bank = 0;
        f.where.pad = pad;
        f.sticky = true;
        f.count = flips;
        f.chunk = chunk;
        f.window_lo = f.window_hi = window;
        card().inject(f);
    }
    const tessela_rr_record& record(uint16_t leb, uint32_t bank = 0) {
        return ch->read_retry_records[leb * TESSELA_RR_RECORDS_PER_EB + bank];
    }
    uint8_t pad_status(uint16_t leb, uint32_t pad) { return ch->eb_info_table[leb].pad_status[pad]; }
    // Readers waiting on the RR Q, counted under the lock the retry changes it with.
    uint32_t rr_waiting() {
        knrv_spin_lock(&ch->read_retry_lock);
        const uint32_t n = ch->queues->rr.count;
        knrv_spin_unlock(&ch->read_retry_lock);
        return n;
    }
    // Serves the channel in place of its stopped worker until cond holds.
    bool serve_until(const std::function<bool()>& cond) {
        return eventually([&] {
            tessela_channel_service(ch, true);
            nrvplat::irq_settle();
            return cond();
        });
    }
    // Sets a record as a retry elsewhere left it.
    void set_record(tessela_rr_record* record, int32_t state, tessela_request* owner) {
        knrv_spin_lock(&ch->read_retry_lock);
        record->state = state;
        record->owner = owner;
        knrv_spin_unlock(&ch->read_retry_lock);
    }

    ChannelSoftEcc ecc_;
};

TEST_F(Retry, ADeadPadIsRebuiltFromParityAndThenMarkedFailed) {
    const std::vector<uint8_t> data = program(4, 9);
    fault(nrvcard::FaultKind::dead_pad, 2);
    Buffer into(2048);
    tessela_request* rq = raw_read(4, into);
    ASSERT_EQ(run(rq), 0);
    EXPECT_EQ(into.bytes(), std::vector<uint8_t>(data.begin(), data.begin() + 2048));
    // Pads 0, 1 and 2 were rebuilt in turn; the one that helped is failed and kept for the EB's reads.
    EXPECT_EQ(ch->rr_stats.parity_substitutions, 1u);
    EXPECT_EQ(ch->rr_stats.parity_sub_attempts, 3u);
    EXPECT_EQ(ch->rr_stats.eq_retries, 0u);
    EXPECT_EQ(ch->rr_good_pad[0], 2);
    EXPECT_EQ(pad_status(4, 2), EB_PAD_FAILED);
    EXPECT_EQ(ch->eb_info_table[4].failed_pads[0], 1u << 2);
    for (uint32_t pad : {0u, 1u, 3u}) EXPECT_EQ(pad_status(4, pad), 0u) << pad;
    EXPECT_EQ(ch->eb_info_table[4].substituted_pad[0], 2);
    EXPECT_EQ(ch->pad_failure_count[0][2], 1u);
    EXPECT_TRUE(ch->eb_info_table[4].flags & EB_INFO_URGENT_GROOM) << "the EB with the failed pad goes to grooming";
    EXPECT_NE(rq->flags & TESSELA_REQ_RETRIED, 0u);
    EXPECT_EQ(record(4).state, TESSELA_RR_FREE);
    EXPECT_EQ(record(4).owner, nullptr);
    EXPECT_EQ(rq->rr_record, nullptr);
    EXPECT_EQ(logged("read failed"), 0u);

    // The next read of the EB rebuilds the failed pad from the start, without a retry.
    Buffer again(2048);
    EXPECT_EQ(run(raw_read(4, again)), 0);
    EXPECT_EQ(again.bytes(), into.bytes());
    EXPECT_EQ(ch->rr_stats.parity_sub_attempts, 3u);
    EXPECT_EQ(ch->pad_failure_count[0][2], 1u);
}

// Two readers of one page: the second waits on the RR Q while the first holds the page's record, then
// takes the record over and tries the pad that helped the first one first.
TEST_F(Retry, ReadersOfOnePageTakeItsRecordInTurn) {
    const std::vector<uint8_t> data = program(5, 4);
    fault(nrvcard::FaultKind::dead_pad, 2);
    rig_.stop_worker();   // a read put back waits in its queue until a submission or the test serves
    auto locked = [&](const std::function<uint32_t()>& read) {
        knrv_spin_lock(&ch->read_retry_lock);
        const uint32_t value = read();
        knrv_spin_unlock(&ch->read_retry_lock);
        return value;
    };
    auto waiting = [&] { return locked([&] { return ch->queues->rr.count; }); };
    Buffer a(2048), b(2048);
    tessela_request* first = raw_read(5, a);
    tessela_request* second = raw_read(5, b);
    tessela_submit_request(first);
    // The first reader failed once, holds the record and waits in its queue to be read again.
    ASSERT_TRUE(eventually([&] {
        return locked([&] { return (uint32_t)(record(5).owner == first); }) &&
               knrv_atomic_load(&ch->queued_requests) == 1;
    }));
    // Issues the first reader's next try with the second reader's read; the second fails too and waits.
    tessela_submit_request(second);
    ASSERT_TRUE(eventually([&] { return waiting() == 1u; }));
    EXPECT_FALSE(done(first) || done(second));
    ASSERT_TRUE(eventually([&] {
        tessela_channel_service(ch, true);
        nrvplat::irq_settle();
        return done(first) && done(second);
    }));
    EXPECT_EQ(outcome(first).error, 0);
    EXPECT_EQ(outcome(second).error, 0);
    for (Buffer* into : {&a, &b}) EXPECT_EQ(into->bytes(), std::vector<uint8_t>(data.begin(), data.begin() + 2048));
    EXPECT_EQ(ch->rr_stats.parity_substitutions, 2u);
    EXPECT_EQ(ch->rr_stats.parity_sub_attempts, 4u) << "three for the first reader, one for the second";
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(record(5).state, TESSELA_RR_FREE);
}

// A reader waiting on the RR Q when the channel fails: no retry can be issued any more, so it completes
// at once with the channel's error instead of waiting for the record's owner, wherever that one is.
TEST_F(Retry, AReaderWaitingForARecordOfAFailedChannelCompletesWithoutIt) {
    program(5, 4);
    fault(nrvcard::FaultKind::dead_pad, 2);
    rig_.stop_worker();
    Buffer held(2048), into(2048);
    // The record's owner is busy elsewhere, between two of its tries.
    tessela_request* owner = raw_read(5, held);
    tessela_rr_record* taken = &ch->read_retry_records[5 * TESSELA_RR_RECORDS_PER_EB];
    set_record(taken, TESSELA_RR_PAD, owner);
    owner->rr_record = taken;
    tessela_request* reader = raw_read(5, into);
    tessela_submit_request(reader);
    ASSERT_TRUE(serve_until([&] { return rr_waiting() == 1u; }));
    tessela_fail_channel_simple(ch);
    EXPECT_TRUE(eventually_quick([&] {
        tessela_channel_service(ch, true);
        nrvplat::irq_settle();
        return done(reader);
    }));
    EXPECT_EQ(outcome(reader).error, -KNRV_EIO);
    EXPECT_EQ(rr_waiting(), 0u);
    EXPECT_EQ(taken->owner, owner) << "the owner keeps its record";
    set_record(taken, TESSELA_RR_FREE, nullptr);
    owner->rr_record = nullptr;
}

// A record whose owner went to the Fail Q still names it until the failing thread hands the record on;
// the request may complete and be read again meanwhile. Without holding the record it waits its turn
// rather than carrying on with a retry that has ended.
TEST_F(Retry, ARequestNamedByARecordItNoLongerHoldsWaitsForIt) {
    program(5, 4);
    fault(nrvcard::FaultKind::dead_pad, 2);
    rig_.stop_worker();
    Buffer into(2048);
    tessela_request* reader = raw_read(5, into);
    tessela_rr_record* ended = &ch->read_retry_records[5 * TESSELA_RR_RECORDS_PER_EB];
    set_record(ended, TESSELA_RR_FINISHED, reader);
    tessela_submit_request(reader);
    EXPECT_TRUE(serve_until([&] { return rr_waiting() == 1u || done(reader); }));
    EXPECT_EQ(rr_waiting(), 1u);
    EXPECT_FALSE(done(reader));
    EXPECT_EQ(logged("read failed"), 0u);
    // The failing thread never comes back here: the channel's failure ends the wait.
    tessela_fail_channel_simple(ch);
    EXPECT_TRUE(serve_until([&] { return done(reader); }));
    set_record(ended, TESSELA_RR_FREE, nullptr);
}

// The preparation of the read put back fails: it completes through the Fail Q, its record free again.
TEST_F(Retry, ARetryThatCannotBePreparedAgainFailsTheRead) {
    program(6, 1);
    fault(nrvcard::FaultKind::dead_pad, 3);
    on_uncorrectable = [this](tessela_request*) { ch->lebmap->rows[6].status = LEBMAP_ROW_RETIRED; };
    Buffer into(2048);
    EXPECT_EQ(run(raw_read(6, into)), -KNRV_EIO);
    EXPECT_EQ(logged("Read request failed - LEB 6 not mapped"), 1u);
    EXPECT_EQ(logged("read failed"), 0u) << "the read did not run out of retries";
    EXPECT_EQ(ch->rr_stats.parity_sub_attempts, 1u);
    EXPECT_EQ(record(6).state, TESSELA_RR_FREE);
    EXPECT_EQ(record(6).owner, nullptr);
    EXPECT_EQ(pad_status(6, 0), 0u);
    EXPECT_FALSE(tessela_channel_failed(ch));
}

// A header page whose media header decodes fails as "uncorrectable, header intact", without a retry.
TEST_F(Retry, AnUncorrectableHeaderPageWithItsHeaderIntactIsNotRetried) {
    bch_codec* engine = mac_engine_create("vrc0", 7);
    ASSERT_NE(engine, nullptr);
    ch->lebmap->mac_engine = engine;
    Buffer data(kPage);
    data.fill(3);
    const eb_mask_header header{0x1234, 1, 0xFF};
    mac_filler_state filler{7, 11};
    ASSERT_EQ(mac_encode(engine, &header, data.data(), 7, rig::kChunk, &filler, true), 0);
    ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(7, 0), data.data(), kPage), 0);
    fault(nrvcard::FaultKind::bit_flips, nrvcard::any, 45, 0, 1);
    const struct {
        uint64_t flags;
        int error;
    } cases[] = {
        {TESSELA_REQ_HEADER_PAGE | TESSELA_REQ_NO_PAD_MARK | TESSELA_REQ_NO_RETRY, -KNRV_EUECC_BMOK},
        {TESSELA_REQ_NO_PAD_MARK | TESSELA_REQ_NO_RETRY, kUncorrectable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        Buffer into(1024);
        EXPECT_EQ(run(raw_read(7, into, c.flags)), c.error);
    }
    {
        // Without NO_RETRY the header page is still not retried.
        Buffer into(1024);
        EXPECT_EQ(run(raw_read(7, into, TESSELA_REQ_HEADER_PAGE | TESSELA_REQ_NO_PAD_MARK)), -KNRV_EUECC_BMOK);
    }
    EXPECT_EQ(ch->rr_stats.parity_substitutions + ch->rr_stats.eq_retries, 0u);
    EXPECT_EQ(logged("read failed"), 0u);
    ch->lebmap->mac_engine = nullptr;
    bch_codec_free(engine);
}

// A packet header that does not match: the read is retried once through the retry of its page; the same
// mismatch again fails the channel.
TEST_F(Retry, ATagMismatchIsRetriedOnceAndASecondFailsTheChannel) {
    open_log(2);
    nrvcard::Fault corrupt;
    corrupt.kind = nrvcard::FaultKind::header_corruption;
    card().inject(corrupt);
    Buffer payloads(4 * chan_rig::kPayload);
    payloads.fill(8);
    ASSERT_EQ(run(packets(payloads, 0x3000)), 0);
    flush();
    Buffer into(2 * chan_rig::kPayload);
    EXPECT_EQ(read_packets(2, chan_rig::kHeaderArea, 0x3000, into), -KNRV_EIO);
    EXPECT_EQ(logged("magic mismatch read packets 2+17408 size: 1024"), 2u);
    EXPECT_EQ(logged("retrying magic mismatch request."), 1u);
    // The header area ends in the second bank page: bank 1's page.
    EXPECT_EQ(logged("vrc0: addr = 2:1:1."), 2u);
    EXPECT_EQ(logged("EB2[1] valid = 0x7f."), 2u);
    EXPECT_GE(logged("mismatcher"), 2u);
    EXPECT_EQ(ch->rr_stats.parity_sub_attempts, 1u) << "the retry rebuilt a pad of its page's bank";
    EXPECT_TRUE(tessela_channel_failed(ch));
    EXPECT_EQ(record(2, 1).state, TESSELA_RR_FREE);
}

// ---- With read-threshold equalisation ----

// The part of the equalisation tests, with the Micron sweep (-24 .. 12 by 2: 19 values, -6 first).
class EqRetry : public Retry {
protected:
    void options(engine_rig::Options& o) override {
        o.card = [](nrvcard::CardConfig& c) {
            c.part = nrvcard::part_profile("equalisation");
            c.threshold_tables = true;
        };
    }
    void equalise() override {
        ch->log2_pages_per_block = 8;
        ch->nand.eq = onfi_eq_profile();
        ASSERT_EQ(dyneq_init(ch), 0);
        ch->eq_threshold_count = 4;
        ch->eq_threshold_and = 0xFF;
        ch->eq_lanes = 8;
        ch->cmd_hooks.eq_lookup = dyneq_eq_lookup;
    }
    // The part's NAND array maps about a terabyte of its file (4096 blocks of 256 pages, 16 targets per
    // pipeline). Under the thread sanitizer, whose application memory takes a mapping that large only
    // where its layout happens to leave room, the card cannot always be built: the cases run under the
    // address sanitizer and optimised, not there.
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        skipped_ = true;
        GTEST_SKIP() << "the equalisation part's array does not fit the thread sanitizer's memory";
#endif
        Retry::SetUp();
    }
    void TearDown() override {
        if (skipped_) return;
        if (ch) dyneq_free(ch);
        Retry::TearDown();
    }
    bool skipped_ = false;
    const int8_t* current(uint16_t eb, uint32_t bank) { return ch->eq_current + (eb * 4 + bank) * 4 * 8; }
    const int8_t* deltas(uint16_t eb, uint32_t bank) { return ch->eq_deltas + (eb * 4 + bank) * 4 * 8; }
};

TEST_F(EqRetry, AThresholdWindowIsFoundByTheSweepAfterThePadsAndLearned) {
    const std::vector<uint8_t> data = program(4, 6);
    // Clear only at -8: the second sweep value.
    fault(nrvcard::FaultKind::threshold_window, nrvcard::any, 45, (uint8_t)-8);
    Buffer into(2048);
    tessela_request* rq = raw_read(4, into);
    ASSERT_EQ(run(rq), 0);
    EXPECT_EQ(into.bytes(), std::vector<uint8_t>(data.begin(), data.begin() + 2048));
    EXPECT_EQ(ch->rr_stats.parity_sub_attempts, 7u) << "every data pad was rebuilt first";
    EXPECT_EQ(ch->rr_stats.eq_retries, 1u);
    EXPECT_EQ(ch->rr_stats.eq_steps, 2u);
    for (uint32_t i = 0; i < 4 * 8; ++i) {
        EXPECT_EQ(current(4, 0)[i], -8) << i;
        EXPECT_EQ(deltas(4, 0)[i], -8) << i;
        EXPECT_EQ(current(4, 1)[i], 0) << i;
    }
    EXPECT_EQ(rq->flags & (TESSELA_REQ_EQ_RETRY | TESSELA_REQ_PADS_PICKED), 0u);
    EXPECT_EQ(rq->eq_mask, 0u);
    // The sweep, not a rebuilt pad, made the read succeed: no pad is failed.
    for (uint32_t pad = 0; pad < 8; ++pad) EXPECT_EQ(pad_status(4, pad), 0u) << pad;
    EXPECT_EQ(ch->eb_info_table[4].substituted_pad[0], EB_NO_SUBSTITUTED_PAD);
    EXPECT_EQ(ch->rr_good_pad[0], 0);

    // The EB's next read uses the learned thresholds and needs no retry.
    Buffer again(2048);
    EXPECT_EQ(run(raw_read(4, again)), 0);
    EXPECT_EQ(ch->rr_stats.eq_steps, 2u);
}

// Nothing helps: every way the channel has is tried, then the read fails with its error, its message and
// the EB's read failure count.
TEST_F(EqRetry, ARetryThatRunsOutFailsTheReadAndCountsItAgainstTheEb) {
    const struct {
        const char* name;
        bool parity, equalise;
        uint16_t leb;
        uint64_t attempts, steps;
        uint32_t data_mask;   // of bank 0; 0 keeps the seven data pads
    } cases[] = {
        {"parity and equalisation", true, true, 4, 7, 19, 0},
        {"equalisation alone", false, true, 5, 0, 19, 0},
        {"neither", false, false, 6, 0, 0, 0},
        {"parity over three data pads", true, false, 7, 3, 0, 0b1011},
    };
    fault(nrvcard::FaultKind::bit_flips, nrvcard::any);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.data_mask) {
            // Eight raw chunks over the three pads and the parity pad.
            lebmap_row& row = ch->lebmap->rows[c.leb];
            row.plane_mask[0][0] = c.data_mask | 1u << row.parity_pad[0];
            row.data_mask[0] = c.data_mask;
            row.raw_page_bytes[0] = row.plane_raw_bytes[0][0] = 8 * rig::kRawChunk;
            row.data_page_bytes[0] = 8 * rig::kChunk;
        }
        program(c.leb, 2);
        ch->rr_stats = tessela_rr_stats{};
        ch->geometry.parity_pads = c.parity ? 1 : 0;
        ch->nand.eq.enable = c.equalise;
        nrvplat::clear_debug_capture();
        Buffer into(2048);
        tessela_request* rq = raw_read(c.leb, into);
        EXPECT_EQ(run(rq), kUncorrectable);
        EXPECT_EQ(ch->rr_stats.parity_sub_attempts, c.attempts);
        EXPECT_EQ(ch->rr_stats.eq_retries, c.equalise ? 1u : 0u);
        EXPECT_EQ(ch->rr_stats.eq_steps, c.steps);
        const uint64_t reads = 1 + c.attempts + c.steps;
        EXPECT_EQ(ch->eb_info_table[c.leb].reads[0], reads);
        char text[96];
        snprintf(text, sizeof(text), "read failed (%u:0 - 2048). EB read count = %u.", (unsigned)c.leb,
                 (unsigned)reads);
        EXPECT_EQ(logged(text), 1u) << text;
        EXPECT_EQ(ch->eb_info_table[c.leb].read_failures[0], 1u);
        EXPECT_TRUE(ch->eb_info_table[c.leb].flags & EB_INFO_URGENT_GROOM);
        EXPECT_EQ(rq->flags & TESSELA_REQ_EQ_RETRY, 0u);
        EXPECT_EQ(record(c.leb).state, TESSELA_RR_FREE);
        for (uint32_t i = 0; i < 4 * 8; ++i) EXPECT_EQ(current(c.leb, 0)[i], 0) << "nothing learned";
    }
    ch->geometry.parity_pads = 1;
}

}  // namespace
