// The completion ring against the simulated card: every record code the card can post, records whose
// framing is lost, failure records nobody owns, bit-flip reports out of step, the validator, the
// interrupt kept masked while the worker polls, and both rings wrapping under load.
#include "engine_rig.h"

#include "nand/intr_config.h"

namespace {

using engine_rig::Buffer;

constexpr uint64_t kTick = 156'250;  // clock units of one tick

// A record as the card posts it for an injected event: code | payload[0] << 8, then a body.
int post(nrvcard::Card& card, uint32_t code, std::vector<uint32_t> payload = {0}) {
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::event_record;
    f.code = code;
    f.payload = std::move(payload);
    return card.inject(f);
}

class CompletionRing : public EngineTest {
protected:
    tessela_completion_queue* cq() { return ch->completion_queue; }
    uint32_t int_msk() { return bar_read32(bar_reg(ch->window, TESSELA_REG_INT_MSK), ch->window); }
    // A field the drain writes, read once no drain runs (-1 while one does).
    int64_t between_drains(const uint32_t& field) {
        knrv_spin_lock(&cq()->lock);
        const int64_t value = cq()->in_progress ? -1 : (int64_t)field;
        knrv_spin_unlock(&cq()->lock);
        return value;
    }
    // The drain has read up to the word and finished with it.
    bool drained_to(uint32_t reader) {
        return knrv_atomic_load(&cq()->reader) == reader && !knrv_atomic_load(&cq()->in_progress);
    }
};

struct EventCase {
    const char* name;
    uint32_t code;
    uint32_t payload;
    const char* message;   // logged (empty: nothing to look for)
    bool fails;
};

class EventRecords : public CompletionRing, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventRecords, EachCodeIsHandledAsItsKindAsks) {
    const EventCase& c = GetParam();
    post(card(), c.code, {c.payload});
    // Board events pause 10 ms before they fail the channel: the clock moves until the drain is done.
    ASSERT_TRUE(advance_until([&] { return drained_to(1); }, kTick, 4));
    if (c.message[0]) {
        EXPECT_EQ(logged(c.message), 1u) << c.message;
    }
    EXPECT_EQ(tessela_channel_failed(ch), c.fails);
    EXPECT_FALSE(knrv_atomic_load(&cq()->broken));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, EventRecords,
    ::testing::Values(
        EventCase{"write_parity", 0x5C, 0, "Write Path Parity Error Detected-  interrupt: val[0]: 0000005c", true},
        EventCase{"read_parity", 0x5D, 0, "Read Path Parity Error Detected-  interrupt: val[0]: 0000005d", true},
        EventCase{"clock_lost", 0x5F, 0, "Nand DCM lost lock....DCM Lock = 1", true},
        EventCase{"poison", 0x60, 0, "Poison Pkt detected from host...channel shutdown", true},
        EventCase{"bar_lost", 0x61, 0, "Lost PCIE BAR mapping...channel shutdown", true},
        EventCase{"brownout", 0x62, 0, "", false},
        EventCase{"page_parity", 0x63, 0x10, "Write Path Page Buffer Parity Error Detected - interrupt: val[0]: 00001063",
                  true},
        EventCase{"single_upset_c", 0x63, 0x2000, "Single Bit Event Upset Error Detected - interrupt: val[0]: 00200063",
                  false},
        EventCase{"single_upset_d", 0x64, 0, "Single Bit Event Upset Error Detected - interrupt: val[0]: 00000064", false},
        EventCase{"fatal_upset", 0x64, 0x2, "SEU Fatal Error Detected - interrupt: val[0]: 00000264", false},
        EventCase{"multi_upset", 0x64, 0x4, "Multi Bit Event Upset Error Detected - interrupt: val[0]: 00000464", false},
        EventCase{"ignored", 0x67, 0x123, "", false},
        EventCase{"spare_alarm", 0x5E, 0x20, "", false}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

TEST_F(CompletionRing, UpsetsAreCountedAndMaskedForTheirHoldOff) {
    post(card(), 0x64, {0x2});
    // The count comes before the mask: the record is handled once the drain is over.
    ASSERT_TRUE(eventually([&] { return drained_to(1); }));
    EXPECT_EQ(knrv_atomic_load(&cq()->upsets_fatal), 1);
    EXPECT_NE(int_msk() & TESSELA_INTR_UPSET, 0u) << "firmware kind 2 holds upsets off for 10 s";
    EXPECT_NE(knrv_atomic_load(&cq()->upset_reenable_us), 0u);
    // While held off, the card posts no further upset and none is counted.
    post(card(), 0x64, {0});
    post(card(), 0x67);
    ASSERT_TRUE(eventually([&] { return drained_to(2); }));
    EXPECT_EQ(knrv_atomic_load(&cq()->upsets_single), 0);
    // The first drain after the hold-off unmasks them again.
    nrvplat::clock_advance(11 * 10'000'000ull);
    post(card(), 0x67);
    ASSERT_TRUE(eventually([&] { return drained_to(3); }));
    EXPECT_EQ(knrv_atomic_load(&cq()->upset_reenable_us), 0u);
    EXPECT_EQ(int_msk() & TESSELA_INTR_UPSET, 0u);
    post(card(), 0x64, {0});
    ASSERT_TRUE(eventually([&] { return knrv_atomic_load(&cq()->upsets_single) == 1; }));
}

// A temperature alarm whose reading is back inside its window is spurious: the alarm interrupt is armed
// again. A genuine one fails the channel and keeps it masked.
TEST_F(CompletionRing, SpuriousTemperatureAlarmRearmsGenuineOneKeepsTheInterruptMasked) {
    post(card(), 0x5E, {0x1});   // temperature, the die at its usual reading
    ASSERT_TRUE(eventually([&] { return drained_to(1); }));
    EXPECT_EQ(int_msk() & TESSELA_INTR_ALARM, 0u);
    EXPECT_FALSE(tessela_channel_failed(ch));
    nrvcard::Fault hot;
    hot.kind = nrvcard::FaultKind::board_alarm;
    hot.flags = hot.genuine = 0x100;
    card().inject(hot);
    ASSERT_TRUE(eventually([&] { return drained_to(2); }));
    EXPECT_NE(int_msk() & TESSELA_INTR_ALARM, 0u);
    EXPECT_TRUE(tessela_channel_failed(ch));
}

struct MalformedCase {
    const char* name;
    nrvcard::FaultKind fault;
    const char* message;
};

class MalformedRecords : public CompletionRing, public ::testing::WithParamInterface<MalformedCase> {};

// The record's framing is lost: the channel fails with the message, the drain reads nothing after it
// (its remaining words would be taken for codes), and the request still completes, with an error.
TEST_P(MalformedRecords, FailTheChannelAndStopTheDrain) {
    const MalformedCase& c = GetParam();
    allow_violations();
    inject(c.fault);
    inject(nrvcard::FaultKind::erase_failure, 1);
    uint8_t mask[TESSELA_FAILURE_MASK_BYTES];
    EXPECT_EQ(tessela_sync_erase(ch, 5, mask, 0), -5);
    EXPECT_TRUE(tessela_channel_failed(ch));
    EXPECT_EQ(logged(c.message), 1u) << c.message;
    EXPECT_TRUE(knrv_atomic_load(&cq()->broken));
    // Bank 0's count, then the failure record's code word: nothing of its body or after it was taken.
    EXPECT_EQ(knrv_atomic_load(&cq()->reader), 2u);
    EXPECT_NE(tessela_cq_peek(ch), TESSELA_CQ_EMPTY);
    EXPECT_EQ(tessela_process_completions(ch), 0);
    EXPECT_EQ(knrv_atomic_load(&cq()->reader), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MalformedRecords,
    ::testing::Values(
        MalformedCase{"missing_end", nrvcard::FaultKind::missing_end_marker,
                      "vrc0: Failed to read command failure record size = 20  cr=0x00000011"},
        MalformedCase{"wrong_end", nrvcard::FaultKind::wrong_end_marker,
                      "vrc0: Failed to read command failure record size = 20  cr=0x00000011"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST_F(CompletionRing, AnUnknownCodeFailsTheChannelAndStopsTheDrain) {
    allow_violations();
    inject(nrvcard::FaultKind::unknown_code);
    ASSERT_TRUE(eventually([&] { return tessela_channel_failed(ch) && drained_to(1); }));
    EXPECT_EQ(logged("vrc0: unknown interrupt: val[0]: 0000007e"), 1u);
    EXPECT_EQ(logged("vrc0: intr_status: pending: 0"), 1u);
    EXPECT_TRUE(knrv_atomic_load(&cq()->broken));
    post(card(), 0x67);
    EXPECT_EQ(tessela_process_completions(ch), 0);
    EXPECT_EQ(knrv_atomic_load(&cq()->reader), 1u);
}

struct OrphanCase {
    const char* name;
    uint32_t payload;   // bits 8-31 of the code word
    bool fails;
};

class OrphanFailures : public CompletionRing, public ::testing::WithParamInterface<OrphanCase> {};

// A failure record that no request and no flush record owns fails the channel unless it is tolerated.
TEST_P(OrphanFailures, FailTheChannelUnlessTolerated) {
    const OrphanCase& c = GetParam();
    // Tag 999 of bank 1; pad 3 of plane 0 failed.
    post(card(), 0x11, {c.payload, 999, 0xE1E0E0E0, 0xE0E0E0E0, 0xE0E0E0E0, 0xE0E0E0E0});
    ASSERT_TRUE(eventually([&] { return drained_to(7); }));
    EXPECT_EQ(tessela_channel_failed(ch), c.fails);
    EXPECT_FALSE(knrv_atomic_load(&cq()->broken));
}

INSTANTIATE_TEST_SUITE_P(Records, OrphanFailures,
                         ::testing::Values(OrphanCase{"plain", 0, true}, OrphanCase{"tolerated", 0x400000, false}),
                         [](const ::testing::TestParamInfo<OrphanCase>& info) { return std::string(info.param.name); });

TEST_F(CompletionRing, BitFlipReportsForRetiredRequestsAreMissedAndTheSequenceHolds) {
    const uint32_t lanes = tessela_rber_record_words(ch) - 1;
    ASSERT_EQ(lanes, 14u);
    auto report = [&](uint32_t sequence) {
        std::vector<uint32_t> words{0, sequence};
        words.resize(2 + lanes, 0x00010002);
        post(card(), 0x30, words);
    };
    report(0);
    ASSERT_TRUE(eventually([&] { return between_drains(cq()->rber_missed) == 1; }));
    // The card counts on; the next report carries 1, which is the expected 0 again after the miss.
    report(1);
    ASSERT_TRUE(eventually([&] { return between_drains(cq()->rber_missed) == 2; }));
    EXPECT_EQ(logged("RBER report out of sequence"), 0u);
    report(7);
    ASSERT_TRUE(eventually([&] { return between_drains(cq()->rber_missed) == 3; }));
    EXPECT_EQ(logged("vrc0: tessela_bitflip_intr_fast: RBER report out of sequence: expected 0, got 5."), 1u);
    EXPECT_FALSE(tessela_channel_failed(ch));
}

TEST_F(CompletionRing, TheValidatorFindsItsReadByChunkTagAndReportsOnlyTheFirstOfARun) {
    inject(nrvcard::FaultKind::hung_bank, 0, nrvcard::any, true);
    // A read of bank 1 first, so that the chunk tags of the one that stays in flight follow others.
    Buffer before(4096), into(4096);
    ASSERT_EQ(read(9, engine_rig::kBankPage, before), 0);
    tessela_request* rd = with_data(request(TESSELA_REQ_READ, 9, 0), into);
    tessela_submit_request(rd);
    ASSERT_TRUE(eventually([&] { return knrv_atomic_load(&rd->flags) & TESSELA_REQ_ISSUED; }));
    const uint32_t first = rd->ecc_chunk_tags[0];
    ASSERT_NE(first, rd->ecc_chunk_tags[1]);
    const uint32_t reader = knrv_atomic_load(&cq()->reader);
    post(card(), 0x31, {first});
    post(card(), 0x31, {first + 1});
    ASSERT_TRUE(eventually([&] { return drained_to(reader + 2); }));
    EXPECT_EQ(logged("failed validation"), 1u);
    EXPECT_EQ(logged("vrc0: ECC chunk " + std::to_string(first) + " failed validation."), 1u);
    EXPECT_EQ(rd->error, -1027);
    EXPECT_FALSE(done(rd));
    // A tag no read in flight covers fails the channel.
    post(card(), 0x31, {first + 500});
    ASSERT_TRUE(eventually([&] { return tessela_channel_failed(ch); }));
    EXPECT_EQ(logged("request not found for ECC validator interrupt tag " + std::to_string(first + 500)), 1u);
    EXPECT_EQ(wait(rd), -1027) << "the failed channel completes the read with its error";
}

TEST_F(CompletionRing, TheValidatorReportsTheFirstChunkTheChannelReads) {
    inject(nrvcard::FaultKind::hung_bank, 0, nrvcard::any, true);
    Buffer into(4096);
    tessela_request* rd = with_data(request(TESSELA_REQ_READ, 9, 0), into);
    tessela_submit_request(rd);
    ASSERT_TRUE(eventually([&] { return knrv_atomic_load(&rd->flags) & TESSELA_REQ_ISSUED; }));
    ASSERT_EQ(rd->ecc_chunk_tags[0], 1u) << "the channel's first chunk";
    const uint32_t reader = knrv_atomic_load(&cq()->reader);
    post(card(), 0x31, {1});
    ASSERT_TRUE(eventually([&] { return drained_to(reader + 1); }));
    EXPECT_EQ(logged("vrc0: ECC chunk 1 failed validation."), 1u);
    EXPECT_EQ(rd->error, -1027);
    tessela_fail_channel(ch, 0);
    EXPECT_EQ(wait(rd), -1027);
}

TEST_F(CompletionRing, ASecondDrainReturnsAtOnceAndEveryThousandthPokes) {
    rig_.record_writes = true;
    knrv_spin_lock(&cq()->lock);
    knrv_atomic_store(&cq()->in_progress, 1);
    knrv_spin_unlock(&cq()->lock);
    post(card(), 0x67);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(tessela_process_completions(ch), 1);
    EXPECT_NE(tessela_cq_peek(ch), TESSELA_CQ_EMPTY) << "nothing was read";
    EXPECT_EQ(rig_.written(0x4000 + TESSELA_REG_CMPL_POKE), std::vector<uint32_t>{1});
    knrv_spin_lock(&cq()->lock);
    knrv_atomic_store(&cq()->in_progress, 0);
    knrv_spin_unlock(&cq()->lock);
    EXPECT_EQ(tessela_process_completions(ch), 1);
    EXPECT_EQ(tessela_cq_peek(ch), TESSELA_CQ_EMPTY);
}

TEST_F(CompletionRing, OnlyOrderedWorkOutstandingMasksTheInterruptUntilTheWorkerPolledItIn) {
    rig_.record_writes = true;
    ASSERT_EQ(tessela_sync_erase(ch, 1, nullptr, 0), 0);
    // The drain saw the erase's counts with no read in flight: it acknowledged them with the interrupt
    // masked; the worker retired the erase and, finding the ring empty, unmasked it again.
    ASSERT_TRUE(eventually([&] { return knrv_atomic_load(&ch->flags) & (LONG)TESSELA_CHF_INTR_ARMED; }));
    const std::vector<uint32_t> acks = rig_.written(0x4000 + TESSELA_REG_CMPL_ACK);
    ASSERT_GE(acks.size(), 2u);
    EXPECT_EQ(acks[0], 4u | TESSELA_CQ_ACK_MASKED);
    EXPECT_EQ(acks.back(), 0u);

    // A burst of erases: the first completion interrupts, the drain masks the interrupt, and the rest
    // come in when the worker polls.
    rig_.stop_worker();
    const uint64_t raised = card().interrupts_raised(0);
    std::vector<tessela_request*> erases;
    for (int i = 0; i < 64; ++i) {
        erases.push_back(request(TESSELA_REQ_ERASE, (uint16_t)(i % 8 + 1)));
        tessela_submit_request(erases.back());
        if (i == 0) {
            ASSERT_TRUE(eventually([&] { return !(knrv_atomic_load(&ch->flags) & (LONG)TESSELA_CHF_INTR_ARMED); }));
        }
    }
    EXPECT_EQ(card().interrupts_raised(0) - raised, 1u);
    for (int pass = 0; pass < 100 && !done(erases.back()); ++pass) tessela_channel_service(ch, true);
    for (tessela_request* e : erases) EXPECT_EQ(wait(e), 0);
    EXPECT_EQ(card().interrupts_raised(0) - raised, 1u);
}

TEST_F(CompletionRing, BothRingsWrapUnderLoadAndEveryRequestCompletesOnce) {
    // 4 count words per erase: 70,000 erases pass the completion ring's end once, the command ring's
    // (20 entries each) about ten times.
    constexpr int kErases = 70000, kDepth = 64;
    std::vector<tessela_request*> flight;
    int completed = 0, errors = 0;
    for (int submitted = 0; submitted < kErases || !flight.empty();) {
        while (submitted < kErases && (int)flight.size() < kDepth) {
            flight.push_back(request(TESSELA_REQ_ERASE, (uint16_t)(submitted % 4 + 8)));
            tessela_submit_request(flight.back());
            ++submitted;
        }
        tessela_request* oldest = flight.front();
        const int rc = wait(oldest);
        ASSERT_NE(rc, 1) << "stuck at " << completed;
        errors += rc != 0;
        completed += outcome(oldest).completions.load();
        flight.erase(flight.begin());
        forget(oldest);
    }
    EXPECT_EQ(completed, kErases);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(knrv_atomic_load(&cq()->reader), (uint32_t)kErases * 4 % TESSELA_CQ_WORDS) << "the reader wrapped";
    EXPECT_EQ(card().completions_stalled(0), 0u);
    // Consumed words are empty again up to the re-arm lag.
    for (uint32_t back = TESSELA_CQ_REARM_LAG + 1; back < 4096; ++back)
        ASSERT_EQ(cq()->ring[(knrv_atomic_load(&cq()->reader) - back) & TESSELA_CQ_MASK], TESSELA_CQ_EMPTY) << back;
}

}  // namespace
