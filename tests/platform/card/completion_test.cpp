// The completion ring: records wrapping inside the ring, flow control against the driver's acks, the
// completion interrupt (transitions, mask bit, re-delivery), and the ring faults.
#include "card_fixture.h"

using namespace cardtest;

namespace {

class CompletionTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        start_engines(0);
    }
    // A record posted through the event-record fault: code | payload << 8, then the body and end marker.
    void post(uint32_t code, uint32_t payload = 0, std::vector<uint32_t> body = {}) {
        nrvcard::Fault f;
        f.kind = nrvcard::FaultKind::event_record;
        f.code = code;
        f.payload = {payload};
        f.payload.insert(f.payload.end(), body.begin(), body.end());
        card().inject(f);
    }
    void post_words(size_t words) {  // one record of exactly this many words (>= 3)
        post('g', 0, std::vector<uint32_t>(words - 2, 0x11111111));
    }
    void consume_all(unsigned p = 0) {
        while (take_word(p) != kEmpty) {
        }
    }
};

class MsiTwoPipelineTest : public CardTest {
    void configure_card(nrvcard::CardConfig& c) override { c.pipelines = 2; }
};
class LineTwoPipelineTest : public CardTest {
    void configure_card(nrvcard::CardConfig& c) override {
        c.pipelines = 2;
        c.msi = false;
    }
};

TEST_F(CompletionTest, RecordWrapsModuloTheRingInsideItself) {
    post_words(0x20000);
    consume_all();
    ack(0);
    post_words(0x1FFFE);
    consume_all();
    ack(0);
    ASSERT_EQ(reader(0), 0x3FFFEu);

    post('g', 7, {1, 2, 3});
    const uint32_t* ring = cmpl_ring(0);
    EXPECT_EQ(ring[0x3FFFE], 'g' | 7u << 8);
    EXPECT_EQ(ring[0x3FFFF], 1u);
    EXPECT_EQ(ring[0], 2u);
    EXPECT_EQ(ring[1], 3u);
    EXPECT_EQ(ring[2], kEnd);
    EXPECT_EQ(take_word(0), 'g' | 7u << 8);
    EXPECT_EQ(take_body(0, 3), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(CompletionTest, FullRingStallsPostingUntilAcked) {
    allow_violations();
    post_words(0x30000);
    post_words(0x10000);  // 0x40000 - 0x30000 - 128 words free: it waits
    EXPECT_EQ(card().completions_stalled(0), 1u);
    EXPECT_TRUE(has_violation("completion.overflow"));
    consume_all();
    EXPECT_EQ(reader(0), 0x30000u) << "the second record is not in the ring";
    post('g', 1);  // queues behind it: order is kept
    EXPECT_EQ(peek_word(0), kEmpty);

    ack(0);
    EXPECT_EQ(take_word(0), (uint32_t)'g');
    for (int i = 0; i < 0x10000 - 2; ++i) take_word(0);
    EXPECT_EQ(take_word(0), kEnd);
    EXPECT_EQ(take_word(0), 'g' | 1u << 8);
    EXPECT_EQ(card().completions_stalled(0), 1u);
}

TEST_F(CompletionTest, RecordThatFitsExactlyIsPosted) {
    post_words(0x40000 - 128);
    EXPECT_EQ(card().completions_stalled(0), 0u);
    EXPECT_EQ(peek_word(0), (uint32_t)'g');
}

TEST_F(CompletionTest, InterruptOnEachTransitionToAsserted) {
    post('g');
    EXPECT_EQ(interrupts(), (std::vector<unsigned>{0}));
    post('g');
    EXPECT_EQ(interrupts().size(), 1u) << "still asserted";

    consume_all();
    ack(0);  // everything acknowledged: deasserted
    post('g');
    EXPECT_EQ(interrupts().size(), 2u);
    EXPECT_EQ(card().interrupts_raised(0), 2u);
}

TEST_F(CompletionTest, AckBit31MasksAndAnUnmaskingAckRedelivers) {
    post('g');
    take_word(0);
    ack(0, true);
    clear_interrupts();
    post('g');
    EXPECT_TRUE(interrupts().empty()) << "masked";
    ack(0, false);  // nothing consumed, unmasked while words wait
    EXPECT_EQ(interrupts().size(), 1u);
    ack(0, false);
    EXPECT_EQ(interrupts().size(), 2u) << "every unmasking ack with words waiting re-delivers";
    take_word(0);
    ack(0, false);
    EXPECT_EQ(interrupts().size(), 2u) << "nothing waits";
}

// The drain reads up to the empty word, a record lands before its closing ack: with the interrupt never
// masked there is no new edge, so only the unmasking ack can tell the driver about the late word.
TEST_F(CompletionTest, WordPostedDuringAnUnmaskedDrainIsRedeliveredByItsAck) {
    post('g', 1);
    ASSERT_EQ(interrupts().size(), 1u);
    EXPECT_EQ(take_words(0), (std::vector<uint32_t>{'g' | 1u << 8}));
    post('g', 2);
    EXPECT_EQ(interrupts().size(), 1u) << "still asserted: no edge";
    ack(0, false);
    EXPECT_EQ(interrupts().size(), 2u);
    EXPECT_EQ(take_words(0), (std::vector<uint32_t>{'g' | 2u << 8}));
    ack(0, true);
    post('g', 3);
    EXPECT_EQ(interrupts().size(), 2u) << "a masked ack holds it back";
}

TEST_F(CompletionTest, RearmChangesNothingAndPokeRedeliversOnlyWhileAsserted) {
    post('g');
    clear_interrupts();
    bar_write(region2(0) + kCmplRearm, 1);
    EXPECT_TRUE(interrupts().empty());
    bar_write(region2(0) + kCmplPoke, 1);
    EXPECT_EQ(interrupts().size(), 1u);
    consume_all();
    ack(0);
    bar_write(region2(0) + kCmplPoke, 1);
    EXPECT_EQ(interrupts().size(), 1u);
}

// Engine start and reset write cmpl_enable, which leaves delivery off: records are posted, but only the
// driver's 0 to +0x14 at the end of its initialisation lets the interrupt through.
TEST_F(CompletionTest, InterruptsWaitForTheZeroToRearmAfterEveryEngineStart) {
    bar_write(region2(0) + kCmplEnable, 1);   // an engine start again
    post('g', 1);
    EXPECT_EQ(peek_word(0), 'g' | 1u << 8) << "posted all the same";
    bar_write(region2(0) + kCmplRearm, 1);
    EXPECT_TRUE(interrupts().empty()) << "1 re-arms only";
    bar_write(region2(0) + kCmplRearm, 0);
    EXPECT_EQ(interrupts().size(), 1u) << "the word waiting is announced once delivery is on";
    consume_all();
    ack(0);

    bar_write(region2(0) + kCmplRearm, 1);
    bar_write(region2(0) + kCmplEnable, 0);   // the engine reset at stop
    bar_write(region2(0) + kCmplEnable, 1);
    post('g', 2);
    EXPECT_EQ(interrupts().size(), 1u) << "the stop cleared delivery";
}

TEST_F(CompletionTest, DisabledRingHoldsRecordsAndInterrupt) {
    bar_write(region2(0) + kCmplEnable, 0);
    post('g', 3);
    EXPECT_EQ(peek_word(0), kEmpty);
    EXPECT_TRUE(interrupts().empty());
    bar_write(region2(0) + kCmplEnable, 1);
    EXPECT_EQ(take_word(0), 'g' | 3u << 8);
    EXPECT_TRUE(interrupts().empty()) << "the enable write leaves delivery off";
    bar_write(region2(0) + kCmplRearm, 0);
    EXPECT_EQ(interrupts().size(), 1u);
}

TEST_F(CompletionTest, PipelineResetDropsPendingRecordsAndStartsTheRingAgain) {
    post('g', 1);
    bar_write(region2(0) + kCmplEnable, 0);
    post('g', 2);
    reg_write(0, 0x84, 1);
    reg_write(0, 0x84, 0);
    start_engines(0);
    EXPECT_EQ(peek_word(0), kEmpty) << "the pending record is gone";
    post('g', 3);
    EXPECT_EQ(cmpl_ring(0)[0], 'g' | 3u << 8) << "posting starts at word 0 again";
}

TEST_F(CompletionTest, AckBeyondWhatWasPostedIsAViolation) {
    allow_violations();
    post('g');
    bar_write(region2(0) + kCmplAck, 5);
    EXPECT_TRUE(has_violation("cmpl_ack.beyond_posted"));
}

// The payload is the word shifted down by 8: the flags of '^', 'c' and 'd' are bits of the whole word, so
// the temperature alarm 0x100 is payload 1, a fatal upset (word bit 9) payload 2, and 'c' at payload 0x1000
// is a single-bit upset rather than a page-buffer parity error.
TEST_F(CompletionTest, EventRecordsCarryTheirPayloads) {
    const std::pair<uint32_t, uint32_t> events[] = {
        {'\\', 0}, {']', 0}, {'^', 0x100 >> 8}, {'_', 0}, {0x60, 0}, {'a', 0}, {'b', 0}, {'c', 0x1000}, {'d', 0x2}, {'g', 0},
    };
    std::vector<uint32_t> expect;
    for (const auto& [code, payload] : events) {
        post(code, payload);
        expect.push_back(code | payload << 8);
    }
    EXPECT_EQ(take_words(0), expect);
    EXPECT_EQ(expect[2], 0x15Eu) << "'^' with the temperature flag";
}

// The interrupt mask holds back the words of its events: '^' 0x1000000, '_' 0x2000000, 'b' 0x4000000,
// 'c' and 'd' 0x8000000; bit 22 and the other codes are not held back.
TEST_F(CompletionTest, MaskedEventsAreNotPosted) {
    reg_write(0, 0x500, 0x0F400000);
    for (uint32_t code : {'^', '_', 'b', 'c', 'd', 'g'}) post(code);
    EXPECT_EQ(take_words(0), (std::vector<uint32_t>{'g'}));
    reg_write(0, 0x500, 0);
    post('d', 2);
    EXPECT_EQ(take_words(0), (std::vector<uint32_t>{'d' | 2u << 8}));
}

TEST_F(CompletionTest, MalformedRecordFaults) {
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::wrong_end_marker;
    f.payload = {0x12345678};
    card().inject(f);
    post('g', 0, {1});
    EXPECT_EQ(take_words(0), (std::vector<uint32_t>{'g', 1, 0x12345678}));

    nrvcard::Fault unknown;
    unknown.kind = nrvcard::FaultKind::unknown_code;
    card().inject(unknown);
    unknown.code = 0x99;
    unknown.payload = {5};
    card().inject(unknown);
    EXPECT_EQ(take_words(0), (std::vector<uint32_t>{0x7E, 0x599}));

    // The missing end marker leaves its word empty; the next record starts after it (one-shot).
    f.kind = nrvcard::FaultKind::missing_end_marker;
    card().inject(f);
    post('g', 0, {9, 9});
    post('g', 0, {8});
    const std::vector<uint32_t> expect{'g', 9, 9, kEmpty, 'g', 8, kEnd, kEmpty};
    for (uint32_t i = 0; i < expect.size(); ++i) EXPECT_EQ(peek_word(0, i), expect[i]) << "word " << i;
}

TEST_F(CompletionTest, EventOnAPredicateFiresOnceItHolds) {
    bool due = false;
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::event_record;
    f.code = 'b';
    f.when.kind = nrvcard::FaultWhen::Kind::predicate;
    f.when.predicate = [&] { return due; };
    card().inject(f);
    reg_write(0, 0x1700, 1);
    EXPECT_EQ(peek_word(0), kEmpty);
    due = true;
    reg_write(0, 0x1700, 2);
    EXPECT_EQ(take_words(0), (std::vector<uint32_t>{'b'}));
    reg_write(0, 0x1700, 3);
    EXPECT_EQ(peek_word(0), kEmpty) << "fires once";
}

TEST_F(MsiTwoPipelineTest, EachPipelineRaisesItsOwnMessage) {
    start_engines(0);
    start_engines(1);
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::event_record;
    f.code = 'g';
    f.where.pipeline = 1;
    card().inject(f);
    EXPECT_EQ(interrupts(), (std::vector<unsigned>{1}));
    EXPECT_EQ(take_words(1), (std::vector<uint32_t>{'g'}));
    EXPECT_EQ(peek_word(0), kEmpty);
}

TEST_F(LineTwoPipelineTest, TheSharedLineIsMessageZero) {
    start_engines(1);
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::event_record;
    f.code = 'g';
    f.where.pipeline = 1;
    card().inject(f);
    EXPECT_EQ(interrupts(), (std::vector<unsigned>{0}));
    EXPECT_EQ(card().interrupts_raised(1), 1u);
}

}  // namespace
