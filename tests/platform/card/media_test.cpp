// The card's bank FIFOs and flush engine, driven with the driver's register sequences: counts and their
// records, resets, erases, programs waiting for their data, reads with parity rebuild, the protocol
// checks on bank command words, faults and latencies.
#include <functional>

#include "media_rig.h"

using namespace mediatest;
using nrvcard::FaultKind;

namespace {

std::vector<uint32_t> failure_record(unsigned bank, uint32_t tag, std::vector<uint32_t> rows) {
    std::vector<uint32_t> w{0x10 + bank, tag};
    w.insert(w.end(), rows.begin(), rows.end());
    w.push_back(0x00C0FFEE);
    return w;
}

}  // namespace

TEST_F(MediaTest, ResetPostsFailureRecordForAbsentPadBeforeItsCount) {
    rig.inject(FaultKind::dead_pad, 1, 3);
    reset_bank(0);
    reset_bank(1);
    run();
    // Bank 1: pad 3 absent (0x00), the unused plane-1 row good; the record comes before the count.
    const std::vector<std::vector<uint32_t>> want{
        {count_word(0, 1)},
        failure_record(1, 1, {0x00E0E0E0, 0xE0E0E0E0, 0xE0E0E0E0, 0xE0E0E0E0}),
        {count_word(1, 1)},
    };
    EXPECT_EQ(rig.posted, want);
    EXPECT_EQ(media->completed(1), 1u);

    // A one-shot reset failure of a whole bank marks every pad of that reset only.
    rig.posted.clear();
    rig.inject(FaultKind::reset_failure, 3, nrvcard::any, false);
    reset_bank(3);
    reset_bank(3);
    run();
    const std::vector<std::vector<uint32_t>> want3{
        failure_record(3, 1, {0xE1E1E1E1, 0xE1E1E1E1, 0xE0E0E0E0, 0xE0E0E0E0}),
        {count_word(3, 1)},
        {count_word(3, 2)},
    };
    EXPECT_EQ(rig.posted, want3);
    expect_clean();
}

TEST_F(MediaTest, ProgramCompletesOnlyOnceItsDataHasArrived) {
    const auto data = pattern(1400, 3);
    arm(0, row(1, 0), 1400);
    EXPECT_EQ(r(0x200), 1u) << "55 raises the submitted count";
    EXPECT_FALSE(media->run(0));
    media->program_input(data.data(), 1000);
    run();
    EXPECT_EQ(r(0x000), 0u);
    EXPECT_TRUE(rig.posted.empty());
    media->program_input(data.data() + 1000, 400);
    run();
    EXPECT_EQ(r(0x000), 1u);
    EXPECT_EQ(rig.posted, (std::vector<std::vector<uint32_t>>{{count_word(0, 1)}}));
    EXPECT_EQ(rig.media_ops, 1u);

    // Interleaved over the seven data pads, pad 7 the XOR of their columns; the tail of the last column
    // and the spare stay erased.
    const auto* pg = page(0, row(1, 0));
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->pads_programmed, 0xFFu);
    for (size_t c = 0; c < 200; ++c) {
        uint8_t x = 0;
        for (unsigned k = 0; k < 7; ++k) {
            ASSERT_EQ(pg->pads[k][c], data[c * 7 + k]) << "pad " << k << " column " << c;
            x ^= data[c * 7 + k];
        }
        ASSERT_EQ(pg->pads[7][c], x) << "parity column " << c;
    }
    EXPECT_EQ(pg->pads[0][200], 0xFF);
    expect_clean();
}

TEST_F(MediaTest, ReadsReturnRawBytesAndRebuildAPadFromParity) {
    const auto data = pattern(1400, 9);
    program(2, row(4, 0), data);
    run();
    read(2, row(4, 0), 0, 1400);
    EXPECT_EQ(take_read(), data);
    read(2, row(4, 0), 13, 800);   // unaligned start: D = 13 mod 7
    EXPECT_EQ(take_read(), std::vector<uint8_t>(data.begin() + 13, data.begin() + 813));

    // Pad 2 left out of the mask reads 0xFF; named as rebuild pad it comes back from parity.
    read(2, row(4, 0), 0, 1400, kAllPads & ~0x4u);
    auto masked = take_read();
    ASSERT_EQ(masked.size(), data.size());
    EXPECT_EQ(masked[2], 0xFF);
    EXPECT_EQ(masked[3], data[3]);
    read(2, row(4, 0), 0, 1400, kAllPads & ~0x4u, 2);
    EXPECT_EQ(take_read(), data);

    // A page never programmed reads erased.
    read(2, row(4, 1), 0, 64);
    EXPECT_EQ(take_read(), std::vector<uint8_t>(64, 0xFF));
    expect_clean();
}

TEST_F(MediaTest, DataMayArriveBeforeArmingAndFillsProgramsInArmingOrder) {
    const auto a = pattern(560, 1), b = pattern(560, 2);
    media->program_input(a.data(), a.size());      // ahead of any armed program
    arm(0, row(1, 0), 560, false);
    arm(1, row(1, 0), 560, false);
    media->program_input(b.data(), b.size());      // fills the second armed program, not yet requested
    run();
    EXPECT_TRUE(rig.posted.empty()) << "nothing requested yet";
    w(kFlushReq, 55);                               // the oldest unrequested: bank 0
    run();
    EXPECT_EQ(media->completed(0), 1u);
    EXPECT_EQ(media->submitted(1), 0u);
    w(kFlushReq, 55);
    run();
    EXPECT_EQ(media->completed(1), 1u);
    read(0, row(1, 0), 0, 560);
    EXPECT_EQ(take_read(), a);
    read(1, row(1, 0), 0, 560);
    EXPECT_EQ(take_read(), b);
    expect_clean();
}

TEST_F(MediaTest, CommandsOfABankCompleteInOrderBehindAWaitingProgram) {
    arm(1, row(2, 0), 560);                // no data yet
    w(kBankCmd, barrier_word(1));
    w(kBankCmd, barrier_word(0));
    run();
    EXPECT_EQ(rig.posted, (std::vector<std::vector<uint32_t>>{{count_word(0, 1)}})) << "bank 0 does not wait";
    EXPECT_EQ(media->completed(1), 0u);
    const auto data = pattern(560, 5);
    media->program_input(data.data(), data.size());
    run();
    const std::vector<std::vector<uint32_t>> want{{count_word(0, 1)}, {count_word(1, 1)}, {count_word(1, 2)}};
    EXPECT_EQ(rig.posted, want);
    expect_clean();
}

TEST_F(MediaTest, EraseRestoresTheBlockAndSparesDisabledPads) {
    const auto data = pattern(1400, 7);
    program(0, row(2, 0), data);
    program(0, row(2, 1), data);
    run();
    w(kPadEnable, 0xFFFFFFFE);   // group 0 = pads 0-3 disabled
    erase(0, 2);
    run();
    EXPECT_EQ(rig.posted.back(), std::vector<uint32_t>{count_word(0, 3)}) << "good status, no failure record";
    for (uint32_t p : {0u, 1u}) {
        const auto* pg = page(0, row(2, p));
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ(pg->pads_programmed, 0x0Fu);
        EXPECT_EQ(pg->pads[0][0], data[0]);
        EXPECT_TRUE(pg->pads[4].empty());
    }
    w(kPadEnable, 0xFFFFFFFF);
    erase(0, 2);
    run();
    EXPECT_EQ(page(0, row(2, 0)), nullptr);
    read(0, row(2, 1), 0, 1400);
    EXPECT_EQ(take_read(), std::vector<uint8_t>(1400, 0xFF));
    // The block takes programs again from its first page.
    program(0, row(2, 0), data);
    run();
    expect_clean();
}

TEST_F(MediaTest, PadsLeftOutOfAnEraseKeepTheirOwnPageOrder) {
    // Pads 4-7 disabled keep page 5 through the erase; page 0 on pads 0-3 is in order for them.
    const auto data = pattern(1400, 9);
    program(0, row(2, 5), data);
    run();
    w(kPadEnable, 0xFFFFFFFD);
    erase(0, 2);
    program(0, row(2, 0), data);
    run();
    expect_clean();
    EXPECT_EQ(page(0, row(2, 0))->pads_programmed, 0x0Fu);
    EXPECT_EQ(page(0, row(2, 5))->pads_programmed, 0xF0u);
    EXPECT_EQ(page(0, row(2, 5))->pads[4][0], data[4]);
}

TEST_F(MediaTest, RowsWithTheUpperChipBitEraseAndReprogram) {
    // Block 130 of a two-LUN part: bit 7 of the block is the upper-chip bit of the default part.
    const uint32_t rw = row(128 + 2, 0);
    const auto data = pattern(1400, 5);
    program(0, rw, data);
    run();
    read(0, rw, 0, 1400);
    EXPECT_EQ(take_read(), data);
    row_cycles(0, rw);
    w(kPadMask1, kAllPads);
    w(kBankCmd, word(0, 3));
    run();
    read(0, rw, 0, 1400);
    EXPECT_EQ(take_read(), std::vector<uint8_t>(1400, 0xFF));
    program(0, rw, data);
    run();
    read(0, rw, 0, 1400);
    EXPECT_EQ(take_read(), data);
    // Another target than the same block without the bit.
    read(0, row(2, 0), 0, 1400);
    EXPECT_EQ(take_read(), std::vector<uint8_t>(1400, 0xFF));
    expect_clean();
}

TEST_F(MediaTest, ProgramOutOfOrderOrTwiceIsFlaggedAndOnlyClearsBits) {
    program(0, row(3, 5), std::vector<uint8_t>(560, 0xF0));
    program(0, row(3, 2), std::vector<uint8_t>(560, 0x00));
    run();
    EXPECT_TRUE(rig.has("program.order"));
    rig.violations.clear();
    program(0, row(3, 5), std::vector<uint8_t>(560, 0x3C));
    run();
    EXPECT_TRUE(rig.has("program.not_erased"));
    EXPECT_EQ(page(0, row(3, 5))->pads[0][0], 0x30) << "stored = old AND new";
    EXPECT_EQ(media->completed(0), 3u);
}

TEST_F(MediaTest, ProgramLayoutChecks) {
    struct Case {
        const char* name;
        uint32_t u, data_pads, pad_mask;
        const char* check;
    };
    const Case cases[] = {
        {"transfer beyond page + spare", 7 * 2200, kDataPads, kAllPads, "program.length"},
        {"data pad outside the pad mask", 560, kDataPads, 0xBF, "program.pad_mask"},
        {"parity pad outside the pad mask", 560, kDataPads, 0x7F, "program.pad_mask"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.violations.clear();
        build();
        arm(0, row(1, 0), c.u, true, c.data_pads, c.pad_mask);
        const auto data = pattern(c.u, 1);
        media->program_input(data.data(), data.size());
        run();
        EXPECT_TRUE(rig.has(c.check));
        EXPECT_EQ(media->completed(0), 1u) << "checked, still programmed";
    }
}

TEST_F(MediaTest, ProgramAndEraseFailuresPostStatusBeforeTheCountAndLeavePadsUnchanged) {
    const auto data = pattern(560, 4);
    program(0, row(5, 0), data);
    run();
    rig.posted.clear();
    // Pad 5 fails: byte 5 of the plane-0 row is 0xE1.
    const auto want_record = failure_record(0, 2, {0xE0E0E0E0, 0xE0E0E1E0, 0xE0E0E0E0, 0xE0E0E0E0});

    rig.inject(FaultKind::erase_failure, 0, 5, false);
    erase(0, 5);
    run();
    EXPECT_EQ(rig.posted, (std::vector<std::vector<uint32_t>>{want_record, {count_word(0, 2)}}));
    const auto* pg = page(0, row(5, 0));
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->pads_programmed, 1u << 5) << "only the failing pad keeps its data";

    rig.posted.clear();
    rig.inject(FaultKind::program_failure, 0, 5, false);
    program(0, row(6, 0), data);
    run();
    EXPECT_EQ(rig.posted, (std::vector<std::vector<uint32_t>>{failure_record(0, 3, {0xE0E0E0E0, 0xE0E0E1E0,
                                                                                     0xE0E0E0E0, 0xE0E0E0E0}),
                                                               {count_word(0, 3)}}));
    EXPECT_EQ(page(0, row(6, 0))->pads_programmed, 0xFFu & ~(1u << 5));

    // A one-shot failure of the whole bank fails every pad of that one erase, and only that erase.
    rig.posted.clear();
    rig.inject(FaultKind::erase_failure, 0, nrvcard::any, false);
    erase(0, 6);
    erase(0, 6);
    run();
    ASSERT_EQ(rig.posted.size(), 3u);
    EXPECT_EQ(rig.posted[0], failure_record(0, 4, {0xE1E1E1E1, 0xE1E1E1E1, 0xE0E0E0E0, 0xE0E0E0E0}));
    EXPECT_EQ(rig.posted[2], std::vector<uint32_t>{count_word(0, 5)});
    EXPECT_EQ(page(0, row(6, 0)), nullptr);
    expect_clean();
}

// Ten pads configured: the records' rows are 12 bytes until the driver trims its total to 8 with 0x1538,
// then 8 bytes; a total above the configured one is refused and changes nothing.
TEST_F(MediaTest, FailureRecordRowsFollowTheLastTotalWritten) {
    rig.cfg.data_pads = 9;
    build();
    auto erase_failing = [&](uint32_t block) {
        rig.posted.clear();
        rig.inject(FaultKind::erase_failure, 0, 5, false);
        erase(0, block, 0x3FF);
        run();
        return rig.posted.empty() ? std::vector<uint32_t>{} : rig.posted[0];
    };
    EXPECT_EQ(erase_failing(1), failure_record(0, 1, {0xE0E0E0E0, 0xE0E0E1E0, 0xE0E0E0E0, 0xE0E0E0E0,
                                                     0xE0E0E0E0, 0xE0E0E0E0}));
    w(0x1538, 8);
    EXPECT_EQ(erase_failing(2), failure_record(0, 2, {0xE0E0E0E0, 0xE0E0E1E0, 0xE0E0E0E0, 0xE0E0E0E0}));
    expect_clean();
    w(0x1538, 11);
    EXPECT_TRUE(rig.has("total_pads.range"));
    EXPECT_EQ(erase_failing(3).size(), 7u) << "still rows of 8";
}

TEST_F(MediaTest, BadCommandWordsAreRefusedAndNamed) {
    struct Case {
        const char* name;
        std::function<void()> act;
        const char* check;
    };
    const uint32_t barrier = barrier_word(0);
    const Case cases[] = {
        {"bit 27", [&] { w(kBankCmd, barrier | 1u << 27); }, "bank_cmd.fixed_bits"},
        {"bit 20", [&] { w(kBankCmd, barrier | 1u << 20); }, "bank_cmd.fixed_bits"},
        {"bits 26-21", [&] { w(kBankCmd, barrier & ~(1u << 23)); }, "bank_cmd.fixed_bits"},
        {"bit 21 clear on a barrier", [&] { w(kBankCmd, barrier & ~(1u << 21)); }, "bank_cmd.fixed_bits"},
        {"bit 21 set on a reset", [&] { w(kBankCmd, reset_word(0) | 1u << 21); }, "bank_cmd.fixed_bits"},
        {"bits 14-10", [&] { w(kBankCmd, barrier & ~(1u << 12)); }, "bank_cmd.fixed_bits"},
        {"rebuild copies differ", [&] { w(kBankCmd, (barrier & ~(0x1Fu << 15)) | 3u << 15); }, "bank_cmd.rebuild_pad"},
        {"rebuild pad beyond the pads", [&] { w(kBankCmd, word(0, 11, true, 20)); }, "bank_cmd.rebuild_pad"},
        {"unknown op", [&] { w(kBankCmd, word(0, 4)); }, "bank_cmd.op"},
        {"program op in bank_cmd", [&] { w(kBankCmd, word(0, 1)); }, "bank_cmd.op"},
        {"two-plane erase on a single-plane part", [&] { w(kBankCmd, word(0, 7)); }, "bank_cmd.op"},
        {"bank not enabled", [&] { w(kBankEnable, 0x1); w(kBankCmd, barrier_word(2)); }, "bank_cmd.bank_disabled"},
        {"bank beyond the card", [&] { w(kBankCmd, barrier_word(5)); }, "bank_cmd.bank_range"},
        {"read with row cycles only", [&] { row_cycles(0, 0); w(kBankCmd, word(0, 0)); }, "bank_addr.count"},
        {"erase with five cycles",
         [&] { row_cycles(0, 0); w(bank_addr(0), 0); w(bank_addr(0), 0); w(kBankCmd, word(0, 3)); }, "bank_addr.count"},
        {"barrier with a cycle", [&] { w(bank_addr(0), 0); w(kBankCmd, barrier); }, "bank_addr.count"},
        {"op 13 missing the upload word's cycles",
         [&] { w(0x1800, 3u << 29); w(kBankCmd, word(0, 13)); }, "bank_addr.count"},
        {"cycle lanes differ", [&] { w(bank_addr(0), 0x01010102); }, "bank_addr.lanes"},
        {"flush request other than 55", [&] { w(kFlushReq, 54); }, "flush_request.value"},
        {"55 with nothing armed", [&] { w(kFlushReq, 55); }, "flush_request.none_armed"},
        {"read op in flush_cmd", [&] { w(kFlushCmd, 0x07EFFFF0); w(kFlushReq, 55); }, "flush_cmd.op"},
        {"flush_cmd without report", [&] { w(kFlushCmd, 0x07EFFFE1); w(kFlushReq, 55); }, "flush_cmd.report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.violations.clear();
        rig.posted.clear();
        build();
        c.act();
        run();
        EXPECT_TRUE(rig.has(c.check));
        for (unsigned b = 0; b < 4; ++b) EXPECT_EQ(media->submitted(b), 0u) << "refused, not counted";
        EXPECT_TRUE(rig.posted.empty());
    }
}

TEST_F(MediaTest, HungBankQueuesButNeverCompletes) {
    rig.inject(FaultKind::hung_bank, 2, nrvcard::any);
    reset_bank(2);
    reset_bank(0);
    run();
    EXPECT_EQ(rig.posted, (std::vector<std::vector<uint32_t>>{{count_word(0, 1)}}));
    EXPECT_EQ(media->submitted(2), 1u);
    EXPECT_EQ(media->completed(2), 0u);

    // A one-shot hang holds the bank until the pipeline reset.
    rig.faults.clear();
    rig.inject(FaultKind::hung_bank, 1, nrvcard::any, false);
    w(kBankCmd, barrier_word(1));
    run();
    w(kBankCmd, barrier_word(1));
    run();
    EXPECT_EQ(media->completed(1), 0u);
    media->reset();
    w(kBankCmd, barrier_word(1));
    run();
    EXPECT_EQ(media->completed(1), 1u);
}

TEST_F(MediaTest, InitValueClearsCountsButConfigWriteDoesNot) {
    w(kBankCmd, barrier_word(0));
    w(kBankCmd, barrier_word(3));
    run();
    w(0x080, 0);
    EXPECT_EQ(r(0x000), 1u);
    EXPECT_EQ(r(0x20C), 1u);
    w(0x1540, 0);
    EXPECT_EQ(r(0x000), 0u);
    EXPECT_EQ(r(0x00C), 0u);
    EXPECT_EQ(r(0x20C), 0u);
    w(kBankCmd, barrier_word(0));
    run();
    EXPECT_EQ(rig.posted.back(), std::vector<uint32_t>{count_word(0, 1)});
}

TEST_F(MediaTest, OpenPageReadUsesThePageRegister) {
    const auto a = pattern(560, 1), b = pattern(560, 2);
    program(0, row(1, 0), a);
    program(0, row(1, 1), b);
    run();
    read(0, row(1, 0), 0, 560);
    EXPECT_EQ(take_read(), a);
    read(0, 0, 56, 280, kAllPads, kNone, false, 8);   // column cycles only: the page last read
    EXPECT_EQ(take_read(), std::vector<uint8_t>(a.begin() + 56, a.begin() + 336));
    read(0, row(1, 1), 0, 560, kAllPads, kNone, true, 8);   // op 8 with a full address
    EXPECT_EQ(take_read(), b);
    expect_clean();

    // The page register survives a program, but strict mode flags the read that trusts it.
    program(0, row(1, 2), a);
    run();
    read(0, 0, 0, 560, kAllPads, kNone, false, 8);
    EXPECT_EQ(take_read(), b);
    EXPECT_TRUE(rig.has("read.open_page_after_program"));
    rig.violations.clear();
    program(0, row(1, 3), b);
    run();
    read(0, row(1, 3), 0, 560, kAllPads, kNone, true, 8);
    EXPECT_EQ(take_read(), b);
    EXPECT_FALSE(rig.has("read.open_page_after_program")) << "a full address reloads the page register";

    rig.violations.clear();
    reset_bank(0);
    read(0, 0, 0, 56, kAllPads, kNone, false, 8);
    take_read();
    EXPECT_TRUE(rig.has("read.no_open_page"));
}

TEST_F(MediaTest, ThresholdApplyTakesTheWordsQueuedForItsBank) {
    // Two thresholds, each two words of four pads.
    w(0x1824, 0x03020100);
    w(0x1828, 0x07060504);
    w(0x1824, 0x13121110);
    w(0x1828, 0x17161514);
    w(0x1820, 1);
    w(0x1824, 0xAAAAAAAA);   // queued for a later set: not part of bank 1's
    w(kBankCmd, word(1, 13, false));
    run();
    EXPECT_EQ(media->applied_thresholds(1, 5), (std::vector<uint8_t>{0x05, 0x15}));
    EXPECT_EQ(media->applied_thresholds(1, 0), (std::vector<uint8_t>{0x00, 0x10}));
    EXPECT_TRUE(media->applied_thresholds(0, 0).empty());
    EXPECT_EQ(media->completed(1), 1u);
    expect_clean();
}

TEST_F(MediaTest, ThreadedModeWaitsForEachBanksLatency) {
    rig.cfg.run_mode = nrvcard::RunMode::threaded;
    build();
    w(0x098, 1250);   // tERASE: 10 us at the default 125 MHz tick clock = 100 units
    erase(0, 1);
    erase(0, 2);
    erase(1, 1);
    EXPECT_EQ(media->next_ready(), 100u);
    EXPECT_FALSE(media->run(99));
    EXPECT_TRUE(media->run(100));
    EXPECT_TRUE(media->run(100));
    EXPECT_FALSE(media->run(100)) << "bank 0's second erase starts when the first ends";
    EXPECT_EQ(media->next_ready(), 200u);
    EXPECT_TRUE(media->run(200));
    EXPECT_EQ(media->completed(0), 2u);
    EXPECT_EQ(media->completed(1), 1u);
    expect_clean();
}

TEST_F(MediaTest, RefusedReadTakesItsLayoutWithIt) {
    read(0, row(1, 0), 0, 64, kAllPads, 20);   // rebuild pad beyond the pads: refused
    EXPECT_TRUE(rig.has("bank_cmd.rebuild_pad"));
    EXPECT_EQ(media->head_read_slot(), nullptr);
    rig.violations.clear();
    read(0, row(1, 0), 0, 128);
    EXPECT_EQ(take_read().size(), 128u) << "only the second read's own layout";
    expect_clean();
}

namespace {

// A two-plane part: plane p of a pair is block 2x + p.
class TwoPlaneTest : public MediaTest {
protected:
    void use_dialect(unsigned dialect) {
        rig.cfg.part.planes = 2;
        rig.cfg.part.dialect = dialect;
        rig.violations.clear();
        rig.posted.clear();
        build();
    }
    static uint32_t pair_row(uint32_t pair, unsigned plane, uint32_t page) { return row(2 * pair + plane, page); }
    void col(unsigned bank, uint32_t c) {
        w(bank_addr(bank), cycle(c & 0xFF));
        w(bank_addr(bank), cycle(c >> 8));
    }
    // Dialect 2 marks its plane rows with the plane-select bit (the top block-address bit, 12 here).
    uint32_t marked(uint32_t rw) const { return rig.cfg.part.dialect == 2 ? rw | 1u << 12 : rw; }
    void erase2(unsigned bank, uint32_t pair) {
        row_cycles(bank, marked(pair_row(pair, 0, 0)));
        row_cycles(bank, marked(pair_row(pair, 1, 0)));
        w(0x18C, kAllPads);
        w(kPadMask1, kAllPads);
        w(kBankCmd, word(bank, 7));
    }
    void program2(unsigned bank, uint32_t pair, uint32_t page, const std::vector<uint8_t>& d0,
                  const std::vector<uint8_t>& d1, uint32_t plane1_row_override = 0) {
        for (const auto* d : {&d0, &d1}) {
            const uint32_t u = static_cast<uint32_t>(d->size()), t = (u + 6) / 7 * kPads;
            w(0x1548, u / 8 | (t / 8) << 16);
            w(0x1580, kDataPads);
            w(0x1584, kParityPad);
        }
        w(kFlushLen0, (static_cast<uint32_t>(d0.size()) + 6) / 7);
        w(0xD08, (static_cast<uint32_t>(d1.size()) + 6) / 7);
        const uint32_t rows[2] = {marked(pair_row(pair, 0, page)),
                                  plane1_row_override ? plane1_row_override : marked(pair_row(pair, 1, page))};
        for (unsigned p = 0; p < 2; ++p) {
            for (unsigned i = 0; i < 3; ++i) w(0xDC0 + 12 * p + 4 * i, cycle(static_cast<uint8_t>(rows[p] >> (8 * i))));
        }
        w(0xDBC, kAllPads);
        w(kFlushMask1, kAllPads);
        w(kFlushCmd, bank << 28 | 0x07EFFFF0 | 6);
        w(kFlushReq, 55);
        media->program_input(d0.data(), d0.size());
        media->program_input(d1.data(), d1.size());
    }
    // A plane's layout; its transfer goes to read_len0 (a plane read) or read_len1 (plane 1 of op 5).
    void layout(uint32_t m, uint32_t len_reg = kReadLen0) {
        w(0x1558, m / 8 | ((m + 6) / 7) << 16);
        w(0x1588, kDataPads);
        w(0x158C, 0);
        w(len_reg, (m + 6) / 7);
    }
    // Both planes from column 0, in the dialect's cycle order.
    void read2(unsigned bank, uint32_t pair, uint32_t page, uint32_t m0, uint32_t m1) {
        layout(m0);
        layout(m1, 0x184);
        const uint32_t r0 = pair_row(pair, 0, page), r1 = pair_row(pair, 1, page);
        if (rig.cfg.part.dialect == 1) {
            for (int i = 0; i < 2; ++i) {
                col(bank, 0), row_cycles(bank, r0), col(bank, 0), row_cycles(bank, r1);
            }
        } else if (rig.cfg.part.dialect == 2) {
            row_cycles(bank, marked(r0)), row_cycles(bank, marked(r1));
            col(bank, 0), row_cycles(bank, marked(r0)), col(bank, 0);
            col(bank, 0), row_cycles(bank, marked(r1)), col(bank, 0);
        } else {
            row_cycles(bank, r0), row_cycles(bank, r1), col(bank, 0), row_cycles(bank, r0);
            col(bank, 0), col(bank, 0), row_cycles(bank, r1), col(bank, 0);
        }
        w(0x18C, kAllPads);
        w(kPadMask1, kAllPads);
        w(kBankCmd, word(bank, 5, false));
    }
    // One plane of the pair (op 9).
    void read_one(unsigned bank, uint32_t rw, uint32_t m) {
        layout(m);
        col(bank, 0);
        row_cycles(bank, marked(rw));
        if (rig.cfg.part.dialect != 1) col(bank, 0);
        w(0x18C, kAllPads);
        w(kPadMask1, kAllPads);
        w(kBankCmd, word(bank, 9, false));
    }
};

}  // namespace

TEST_F(TwoPlaneTest, ProgramReadAndEraseBothPlanesInEveryDialect) {
    for (unsigned dialect : {1u, 2u, 3u}) {
        SCOPED_TRACE(dialect);
        use_dialect(dialect);
        const auto d0 = pattern(560, 1), d1 = pattern(704, 2);
        program2(1, 3, 0, d0, d1);
        run();
        EXPECT_EQ(media->completed(1), 1u);
        ASSERT_NE(page(1, pair_row(3, 1, 0)), nullptr) << "plane 1 is block 7";
        read2(1, 3, 0, 560, 704);
        auto both = d0;
        both.insert(both.end(), d1.begin(), d1.end());
        EXPECT_EQ(take_read(), both);
        read_one(1, pair_row(3, 1, 0), 704);
        EXPECT_EQ(take_read(), d1);

        // A plane-1 pad failure lands in the plane-1 row of the record.
        rig.posted.clear();
        rig.inject(FaultKind::erase_failure, 1, 2, false, 7);
        erase2(1, 3);
        run();
        ASSERT_EQ(rig.posted.size(), 2u);
        EXPECT_EQ(rig.posted[0], failure_record(1, 4, {0xE0E0E0E0, 0xE0E0E0E0, 0xE0E1E0E0, 0xE0E0E0E0}));
        EXPECT_EQ(page(1, pair_row(3, 0, 0)), nullptr);
        EXPECT_NE(page(1, pair_row(3, 1, 0)), nullptr);
        expect_clean();
    }
}

TEST_F(TwoPlaneTest, TwoPlaneOpsNeedADialectAndRowsOfOnePair) {
    use_dialect(1);
    program2(0, 2, 0, pattern(560, 1), pattern(560, 2), pair_row(4, 1, 0));
    run();
    EXPECT_TRUE(rig.has("bank_addr.planes"));

    use_dialect(1);
    row_cycles(0, row(4, 0));
    row_cycles(0, row(5, 0));
    row_cycles(0, row(4, 0));   // 9 cycles: not the 6 of an erase
    w(kBankCmd, word(0, 7));
    EXPECT_TRUE(rig.has("bank_addr.count"));

    use_dialect(0);
    erase2(0, 1);
    EXPECT_TRUE(rig.has("bank_cmd.unsupported"));
    EXPECT_EQ(media->submitted(0), 0u);
}

// The process died with the power-cut flush on, in a two-plane program whose plane 0 was in the array and
// plane 1 not yet: the next attach programs plane 1 and leaves plane 0 as it stands.
TEST_F(TwoPlaneTest, TheNextAttachProgramsThePlaneADeadProgramLeft) {
    use_dialect(1);
    const std::string folder = root() + "/flash";
    std::string refused;
    ASSERT_TRUE(nand->attach(folder, rig.clock, &refused)) << nand->error();
    erase2(1, 3);
    run();
    w(0xC10, 1);
    const auto d0 = pattern(560, 1), d1 = pattern(704, 2);
    program2(1, 3, 0, d0, d1);   // requested with all its data, not yet run
    // Plane 0 in the array, as the program left it when the process died between its planes.
    nrvcard::NandArray::Page& plane0 = nand->page_for_program(1, pair_row(3, 0, 0));
    plane0.pads_programmed = kAllPads;
    plane0.programmed = 1;

    auto dead_media = std::move(media);
    auto dead_nand = std::move(nand);
    build();
    ASSERT_TRUE(nand->attach(folder, rig.clock, &refused)) << nand->error();
    media->run_holdup_journal();
    ASSERT_NE(page(1, pair_row(3, 1, 0)), nullptr) << "plane 1 lost with the process";
    read_one(1, pair_row(3, 1, 0), 704);
    EXPECT_EQ(take_read(), d1);
    expect_clean();
}
