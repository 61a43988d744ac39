// The command ring and the DMA engines: doorbell arithmetic across the ring's wrap, entries dispatched in
// order and never unannounced, H2C data copied at fetch, C2H descriptors with '[' and range checks.
#include "card_fixture.h"

using namespace cardtest;

namespace {

// Queues entries for pipeline 0, rings the doorbell and checks what the card fetched through
// registers, the packetizer input, host buffers and completion words. Queueing alone has no
// effect: work starts when the doorbell announces entries, and only while the engine runs. H2C
// data moves at fetch, whereas a C2H descriptor also waits for bytes appended to the FIFO. The
// later tests switch the run mode, which decides whether engine work and bank latencies finish at
// once, on a step or on the card's thread.
constexpr uint32_t kStore = 0x1700;  // registers the card only stores
constexpr uint64_t kUnregistered = 0x7FF00000000ull;

class RingTest : public CardTest {
protected:
    // Tests start with pipeline 0's engines running, so one that stops or resets them must start
    // them again before queueing more work.
    void SetUp() override {
        CardTest::SetUp();
        start_engines(0);
    }
    uint32_t h2c_ctrl() { return bar_read(region0(0) + kDmaCtrl); }
    uint32_t c2h_ctrl() { return bar_read(region1(0) + kDmaCtrl); }
};

TEST_F(RingTest, EntriesAreDispatchedInOrderAcrossTheWrap) {
    // Bring the fetch index three entries short of the ring end.
    for (uint32_t i = 0; i < kRingEntries - 3; ++i) queue_reg(0, kStore, i);
    kick(0);
    // All these entries write one register, so it holds the last value dispatched: the loop ends
    // at i = kRingEntries - 4.
    EXPECT_EQ(reg_read(0, kStore), kRingEntries - 4);

    // Two descriptors straddle the end; the kick writes two doorbells.
    DmaBuffer a = dma_buffer(4096), b = dma_buffer(4096);
    memset(a.va, 0xAA, 16);
    memset(b.va, 0xBB, 16);
    queue_h2c(0, a.pa, 16, false);
    queue_h2c(0, b.pa, 16, true);
    queue_reg(0, kStore + 4, 1);
    queue_reg(0, kStore + 4, 2);
    kick(0);
    std::vector<uint8_t> expect(16, 0xAA);
    expect.insert(expect.end(), 16, 0xBB);
    EXPECT_EQ(card().packetizer_input(0), expect);
    EXPECT_EQ(reg_read(0, kStore + 4), 2u) << "the later entry wins";
}

TEST_F(RingTest, UnannouncedEntriesAreNeverRead) {
    queue_reg(0, kStore, 1);
    queue_reg(0, kStore + 4, 2);
    EXPECT_EQ(reg_read(0, kStore), 0u) << "nothing before the doorbell";
    // The doorbell value is a byte count added to what was announced before, not a ring position:
    // 8 is one entry, and a second write of 8 announces the next.
    bar_write(region0(0) + kDoorbell, 8);  // announce only the first
    EXPECT_EQ(reg_read(0, kStore), 1u);
    EXPECT_EQ(reg_read(0, kStore + 4), 0u);
    bar_write(region0(0) + kDoorbell, 8);
    EXPECT_EQ(reg_read(0, kStore + 4), 2u);
}

TEST_F(RingTest, DoorbellMisuseIsAViolationAndFetchesNothing) {
    struct Case {
        const char* check;
        uint32_t value;
        bool stop_engine;
    };
    // Each value breaks one rule: 12 is one and a half entries, and kRingEntries * 8 + 8 is one
    // entry more than the ring holds. The last value is valid in itself, so only the stopped
    // engine can be the cause; it comes last because nothing restarts the engine.
    const Case cases[] = {{"doorbell.multiple_of_8", 12, false},
                          {"doorbell.exceeds_ring", kRingEntries * 8 + 8, false},
                          {"doorbell.engine_not_running", 8, true}};
    allow_violations();
    // This entry stays queued through all cases, so the register would turn 7 if a refused
    // doorbell still caused a fetch.
    queue_reg(0, kStore, 7);
    for (const Case& c : cases) {
        card().clear_violations();
        if (c.stop_engine) bar_write(region0(0) + kCmdQueueCtrl, kStop);
        bar_write(region0(0) + kDoorbell, c.value);
        EXPECT_TRUE(has_violation(c.check)) << c.check;
        EXPECT_EQ(reg_read(0, kStore), 0u) << c.check;
    }
}

TEST_F(RingTest, AResetFromTheRingEndsTheFetchWithoutReplayingOldEntries) {
    for (uint32_t i = 1; i <= 4; ++i) queue_reg(0, kStore, i);
    kick(0);
    ASSERT_EQ(reg_read(0, kStore), 4u);
    queue_reg(0, 0x84, 1);          // the pipeline goes into reset mid-batch
    queue_reg(0, kStore + 4, 99);   // announced to an engine that no longer runs
    kick(0);
    // Two entries were announced and the first one reset the pipeline. Had the second been fetched
    // from index 0, the old entry there would have put 1 in this register.
    EXPECT_EQ(reg_read(0, kStore), 4u) << "entries 0-3 must not run again from the reset fetch index";
    EXPECT_EQ(reg_read(0, kStore + 4), 0u);
    reg_write(0, 0x84, 0);
    start_engines(0);
    queue_reg(0, kStore + 8, 7);
    kick(0);
    EXPECT_EQ(reg_read(0, kStore + 8), 7u);
    EXPECT_EQ(reg_read(0, kStore), 4u);
}

TEST_F(RingTest, RingEntriesOutsideThePageAndDescriptorsAreRefused) {
    allow_violations();
    queue(0, kStart, region0(0) + kDmaCtrl);     // engine control is direct only
    queue(0, 5, page(1) + kStore);                // another pipeline's page
    kick(0);
    EXPECT_TRUE(has_violation("ring.entry_offset"));
    // The exact count shows that each of the two entries is reported once and that nothing else
    // was.
    EXPECT_EQ(card().violations().size(), 2u);
}

TEST_F(RingTest, H2cDataIsCopiedAtFetch) {
    DmaBuffer buf = dma_buffer(8192);
    for (int i = 0; i < 4104; ++i) buf.va[i] = (uint8_t)i;
    const std::vector<uint8_t> before(buf.va, buf.va + 4104);
    // No step is taken in this test, so data found in the packetizer must have been copied during
    // the kick itself. The 4104 bytes are one 4096-byte page plus 8.
    card().set_run_mode(nrvcard::RunMode::stepped);
    queue_h2c(0, buf.pa, 4104, true);  // crosses a page of the buffer
    kick(0);
    memset(buf.va, 0, 8192);  // the request completed and its buffer was reused
    EXPECT_EQ(card().packetizer_input(0), before);
}

TEST_F(RingTest, C2hDescriptorsDrainTheFifoInOrderAndPostTheirCount) {
    DmaBuffer buf = dma_buffer(4096);
    memset(buf.va, 0, 256);
    queue_c2h(0, buf.pa, 64, false);
    queue_c2h(0, buf.pa + 64, 64, true);
    kick(0);
    std::vector<uint8_t> data(128);
    for (int i = 0; i < 128; ++i) data[i] = (uint8_t)(i + 1);
    // 100 bytes fill the first 64-byte descriptor and leave 36, too few for the second. The 28
    // appended later complete it: 36 + 28 = 64.
    card().c2h_append(0, data.data(), 100);
    EXPECT_EQ(buf.va[63], 64);
    EXPECT_EQ(buf.va[64], 0) << "the second descriptor waits for its bytes";
    EXPECT_EQ(peek_word(0), kEmpty) << "no '[' before the last descriptor";
    card().c2h_append(0, data.data() + 100, 28);
    EXPECT_EQ(std::vector<uint8_t>(buf.va, buf.va + 128), data);
    // The low byte is '[' and the count starts at bit 8, so two finished descriptors give 0x25B.
    EXPECT_EQ(take_words(0), (std::vector<uint32_t>{0x5B | 2u << 8}));

    // The count starts again at engine start.
    bar_write(region1(0) + kDmaCtrl, kStart);
    queue_c2h(0, buf.pa, 8, true);
    kick(0);
    card().c2h_append(0, data.data(), 8);
    EXPECT_EQ(take_words(0), (std::vector<uint32_t>{0x5B | 1u << 8}));
}

TEST_F(RingTest, DescriptorFaultsStopTheEngineWithTheirBit) {
    struct Case {
        const char* check;
        uint64_t offset;   // from a registered buffer (kUnregistered: outside the registry)
        uint32_t length;
        uint32_t bit;
        bool zero_address;
    };
    const Case cases[] = {{"dma.alignment", 4, 64, kAlignBit, false},
                          {"dma.alignment", 0, 60, kAlignBit, false},
                          {"dma.length", 0, 0, kErrorBit, false},
                          {"dma.zero_address", 0, 64, kErrorBit, true},
                          {"dma.unregistered", kUnregistered, 64, kErrorBit, false}};
    expect_fault("DMA outside registered memory");
    allow_violations();
    DmaBuffer buf = dma_buffer(4096);
    for (bool c2h : {false, true}) {
        for (const Case& c : cases) {
            card().clear_violations();
            start_engines(0);
            // The zero address is tested first because its case also has offset 0, which would
            // otherwise yield the valid buf.pa.
            const uint64_t addr = c.zero_address ? 0 : c.offset == kUnregistered ? kUnregistered : buf.pa + c.offset;
            if (c2h) {
                queue_c2h(0, addr, c.length, true);
            } else {
                queue_h2c(0, addr, c.length, true);
            }
            kick(0);
            if (c2h) {
                std::vector<uint8_t> bytes(64, 1);
                card().c2h_append(0, bytes.data(), bytes.size());
            }
            const uint32_t ctrl = c2h ? c2h_ctrl() : h2c_ctrl();
            // Masking with both bits and comparing with one checks two things at once: the error
            // bit is set and the running bit is clear.
            EXPECT_EQ(ctrl & (kRunning | c.bit), c.bit) << c.check << (c2h ? " C2H" : " H2C");
            EXPECT_TRUE(has_violation(c.check)) << c.check;
            EXPECT_EQ(card().packetizer_input_bytes(0), 0u);
            // Later descriptors to the stopped engine are dropped without further reports.
            const size_t reported = card().violations().size();
            queue_h2c(0, buf.pa, 8, true);
            kick(0);
            // The extra descriptor goes to the H2C engine, which is the stopped one only in the
            // H2C round.
            if (!c2h) {
                EXPECT_EQ(card().violations().size(), reported);
            }
            // The pipeline reset clears the fault, and the 8 bytes an H2C engine still running
            // took in, before the next case starts the engines.
            reg_write(0, 0x84, 1);
            reg_write(0, 0x84, 0);
        }
    }
    EXPECT_EQ(peek_word(0), kEmpty) << "DMA errors post no completion";
}

TEST_F(RingTest, InjectedDmaFaultsNeedNoDriverMistake) {
    DmaBuffer buf = dma_buffer(4096);
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::dma_unregistered;
    f.engine = nrvcard::Engine::h2c;
    card().inject(f);
    queue_h2c(0, buf.pa, 64, true);
    kick(0);
    EXPECT_EQ(h2c_ctrl() & (kRunning | kErrorBit), kErrorBit);
    // The descriptor was valid, so the engine stops with its error bit but no violation is
    // recorded.
    EXPECT_TRUE(card().violations().empty());

    f.kind = nrvcard::FaultKind::dma_alignment_error;
    f.engine = nrvcard::Engine::c2h;
    card().inject(f);
    // Address and length are both aligned and no FIFO bytes follow, so the error bit comes from
    // the injected fault at the kick.
    queue_c2h(0, buf.pa, 64, true);
    kick(0);
    EXPECT_EQ(c2h_ctrl() & (kRunning | kAlignBit), kAlignBit);
}

TEST_F(RingTest, SteppedModeHoldsEngineWorkUntilStepped) {
    DmaBuffer buf = dma_buffer(4096);
    memset(buf.va, 0, 8);
    card().set_run_mode(nrvcard::RunMode::stepped);
    queue_c2h(0, buf.pa, 8, true);
    kick(0);
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    card().c2h_append(0, bytes, 8);
    EXPECT_NE(memcmp(buf.va, bytes, 8), 0);
    EXPECT_TRUE(card().step());  // writes the data and queues '['
    EXPECT_EQ(memcmp(buf.va, bytes, 8), 0);
    EXPECT_EQ(peek_word(0), kEmpty);
    // The step above moved only the data; the '[' word needs further steps before it reaches the
    // ring.
    EXPECT_TRUE(card().run_until([&] { return peek_word(0) != kEmpty; }));
    EXPECT_EQ(peek_word(0), 0x5B | 1u << 8);
    EXPECT_FALSE(card().step());
}

TEST_F(RingTest, ThreadedModeRunsTheEnginesOnTheCardThread) {
    DmaBuffer buf = dma_buffer(4096);
    card().set_run_mode(nrvcard::RunMode::threaded);
    queue_c2h(0, buf.pa, 8, true);
    kick(0);
    const uint8_t bytes[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    card().c2h_append(0, bytes, 8);
    // The interrupt count is read under the card's lock, so the ring words written before it are seen.
    EXPECT_TRUE(eventually([&] { return card().interrupts_raised(0) == 1; }));
    EXPECT_EQ(peek_word(0), 0x5B | 1u << 8);
    EXPECT_EQ(memcmp(buf.va, bytes, 8), 0);
}

}  // namespace

namespace {

constexpr uint32_t kBankEnable = 0x124, kPadMask1 = 0x194, kBankCmd = 0x190, kEraseLatency = 0x98;

// Switching modes after the card is built must bring the bank latencies along.
class RunModeTest : public CardTest {
protected:
    void erase_bank0() {
        for (int i = 0; i < 3; ++i) queue_reg(0, 0x91C, 0);   // row cycles of block 0
        queue_reg(0, kPadMask1, 0xFF);
        queue_reg(0, kBankCmd, 0x07EFFFF3);                   // erase, report
        kick(0);
    }
    void prepare(nrvcard::RunMode built) {
        nrvcard::CardConfig c;
        c.run_mode = built;
        make_card(c);
        start_engines(0);
        reg_write(0, kBankEnable, 0xF);
        reg_write(0, kEraseLatency, 125000);   // 1 ms at the default tick clock
    }
};

TEST_F(RunModeTest, InlineAfterThreadedCompletesWithoutMovingTheClock) {
    prepare(nrvcard::RunMode::threaded);
    card().set_run_mode(nrvcard::RunMode::inline_mode);
    erase_bank0();
    // Nothing advanced the clock, so a 1 ms latency kept from the threaded build would leave this
    // count at 0.
    EXPECT_EQ(card().bank_completed(0, 0), 1u);
    EXPECT_EQ(take_words(0), (std::vector<uint32_t>{0x20 | 1u << 8}));
}

TEST_F(RunModeTest, ThreadedAfterInlineWaitsForTheLatency) {
    prepare(nrvcard::RunMode::inline_mode);
    card().set_run_mode(nrvcard::RunMode::threaded);
    erase_bank0();
    EXPECT_EQ(card().bank_completed(0, 0), 0u) << "the virtual clock has not moved";
    // The clock counts 100 ns units, so 10000 is 1 ms, just the erase latency that prepare() set.
    nrvplat::clock_advance(10000);
    EXPECT_TRUE(eventually([&] { return card().bank_completed(0, 0) == 1; }));
    card().set_run_mode(nrvcard::RunMode::inline_mode);
}

}  // namespace
