// Power cut after the N-th media operation: the open page lost, torn or (power-cut flush) programmed,
// a partly erased block, the dark pipeline until reset, and the NAND image across save and load; the
// whole card's cut keeps the array for the next driver instance.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "../../../platform/card/src/card_impl.h"
#include "card_fixture.h"
#include "media_rig.h"

using namespace mediatest;
using nrvcard::Fault;
using nrvcard::FaultKind;
using nrvcard::PowerCutMode;

namespace {

constexpr uint32_t kRaw = 576, kChunk = 512;

class PowerCutTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        w(0x41C, 4);
        w(0x420, 1);
        erase(0, 3);
        run();
    }
    std::vector<uint8_t> put(uint32_t page, uint8_t seed, bool request = true, size_t bytes = 2 * kChunk) {
        auto d = pattern(2 * kChunk, seed);
        arm(0, row(3, page), 2 * kRaw, request);
        media->program_input(d.data(), bytes);
        run();
        return d;
    }
    void cut_next(PowerCutMode mode) {
        Fault f;
        f.kind = FaultKind::power_cut;
        f.power_cut = mode;
        rig.faults.push_back(f);
    }
    nrvcard::ReadSlot get(uint32_t page) {
        rig.posted.clear();
        read(0, row(3, page), 0, 2 * kRaw);
        return take_slot();
    }
    size_t records() const {
        size_t n = 0;
        for (const auto& r : rig.posted) n += !r.empty() && r[0] == 0x0F;
        return n;
    }
};

}  // namespace

TEST_F(PowerCutTest, AtomicCutLosesTheOpenPageAndDarkensThePipeline) {
    const auto d0 = put(0, 1);
    cut_next(PowerCutMode::atomic);
    rig.posted.clear();
    put(1, 2);
    EXPECT_EQ(page(0, row(3, 1)), nullptr) << "the open page is lost";
    EXPECT_TRUE(rig.posted.empty()) << "no count for the cut program";
    EXPECT_TRUE(media->dark());
    reset_bank(0);
    EXPECT_EQ(media->submitted(0), 0u) << "a dark pipeline takes nothing";

    media->reset();   // the next driver's block reset
    EXPECT_FALSE(media->dark());
    EXPECT_EQ(get(0).data, d0);
    const auto d1 = put(1, 3);
    EXPECT_EQ(get(1).data, d1) << "the lost page is still erased and takes its program";
    expect_clean();
}

TEST_F(PowerCutTest, TornPageKeepsPartOfItsBitsAndReadsUncorrectable) {
    put(0, 1);
    cut_next(PowerCutMode::torn_page);
    const auto d1 = put(1, 2);
    const auto* torn = page(0, row(3, 1));
    ASSERT_NE(torn, nullptr) << "a torn page is partly programmed";
    media->reset();
    const auto s = get(1);
    EXPECT_NE(s.data, d1);
    EXPECT_EQ(records(), 2u);
    // The same page programmed in full elsewhere: the torn bytes only kept bits at 1 that it clears.
    erase(0, 5);
    run();
    arm(0, row(5, 0), 2 * kRaw);
    media->program_input(d1.data(), d1.size());
    run();
    const auto* full = page(0, row(5, 0));
    ASSERT_NE(full, nullptr);
    size_t differ = 0;
    for (unsigned pad = 0; pad < 8; ++pad) {
        for (uint32_t c = 0; c < (2 * kRaw + 6) / 7; ++c) {
            const uint8_t t = torn->pads[pad][c], f = full->pads[pad][c];
            EXPECT_EQ(t & f, f) << "pad " << pad << " column " << c;
            differ += t != f;
        }
    }
    EXPECT_GT(differ, 0u);
}

TEST_F(PowerCutTest, PartlyErasedBlockKeepsSomePages) {
    for (uint32_t p = 0; p < 8; ++p) put(p, static_cast<uint8_t>(p));
    cut_next(PowerCutMode::partly_erased);
    erase(0, 3);
    run();
    unsigned kept = 0;
    for (uint32_t p = 0; p < 8; ++p) kept += page(0, row(3, p)) != nullptr && page(0, row(3, p))->programmed;
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 8u);
}

TEST_F(PowerCutTest, FlushProgramsEveryFullyReceivedPageWhenEnabledAndHeldUp) {
    struct Case {
        uint32_t enable, reading, lower, upper;
        bool flushed;
    } cases[] = {
        {1, 24000, 20000, 30000, true},
        {1, 0, 0, 0, true},             // no window programmed
        {1, 10000, 20000, 30000, false},  // hold-up outside its window
        {2, 24000, 20000, 30000, false},  // disabled
        {0, 24000, 20000, 30000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.enable * 100000 + c.reading);
        media->reset();
        erase(0, 3);
        run();
        ASSERT_EQ(page(0, row(3, 0)), nullptr);
        w(0xC10, c.enable);
        w(0x550, c.reading);
        w(0x54C, c.lower);
        w(0x548, c.upper);
        const auto d0 = put(0, 1, false);            // fully received, never requested
        put(1, 2, false, kChunk);                    // half its data
        ASSERT_EQ(page(0, row(3, 0)), nullptr);
        media->power_cut(PowerCutMode::atomic);
        EXPECT_TRUE(media->dark());
        media->reset();
        EXPECT_EQ(page(0, row(3, 0)) != nullptr, c.flushed);
        EXPECT_EQ(page(0, row(3, 1)), nullptr) << "a page short of its data is lost";
        if (c.flushed) {
            EXPECT_EQ(get(0).data, d0);
        }
    }
}

// Bank 0 holds a waiting program, then an erase of block 6 and a program into it; block 6 was written
// before. The flush runs the FIFO in order up to the last program with all its data, so the page lands
// on the erased block; a trailing erase and a program still short of data are dropped with the power.
TEST_F(PowerCutTest, FlushRunsTheEraseQueuedAheadOfAFlushedProgram) {
    erase(0, 6);
    run();
    arm(0, row(6, 0), 2 * kRaw);
    const auto old_page = pattern(2 * kChunk, 7);
    media->program_input(old_page.data(), old_page.size());
    run();
    ASSERT_NE(page(0, row(6, 0)), nullptr);
    w(0xC10, 1);

    arm(0, row(3, 0), 2 * kRaw);   // waits at the head for its data
    erase(0, 6);
    arm(0, row(6, 0), 2 * kRaw);
    erase(0, 7);
    arm(0, row(3, 1), 2 * kRaw);   // never gets all of its data
    const auto d0 = pattern(2 * kChunk, 1), d6 = pattern(2 * kChunk, 2);
    media->power_cut(PowerCutMode::atomic);   // nothing has run: the first program had no data yet
    media->reset();
    EXPECT_NE(page(0, row(6, 0)), nullptr) << "no data arrived: nothing was flushed, the old page stays";

    // Again, this time with the data of the first two programs received.
    erase(0, 6);
    erase(0, 3);
    run();
    arm(0, row(6, 0), 2 * kRaw);
    media->program_input(old_page.data(), old_page.size());
    run();
    erase(0, 7);
    arm(0, row(7, 0), 2 * kRaw);
    media->program_input(old_page.data(), old_page.size());
    run();
    // Queued, and not run before the cut.
    arm(0, row(3, 0), 2 * kRaw);
    erase(0, 6);
    arm(0, row(6, 0), 2 * kRaw);
    erase(0, 7);
    arm(0, row(3, 1), 2 * kRaw);
    media->program_input(d0.data(), d0.size());
    media->program_input(d6.data(), d6.size());
    media->program_input(d6.data(), kChunk);
    rig.posted.clear();
    media->power_cut(PowerCutMode::atomic);
    media->reset();
    expect_clean();
    EXPECT_TRUE(rig.posted.empty()) << "nothing is posted for flushed work";
    EXPECT_EQ(get(0).data, d0);
    rig.posted.clear();
    read(0, row(6, 0), 0, 2 * kRaw);
    EXPECT_EQ(take_slot().data, d6) << "programmed on the block its erase cleared";
    EXPECT_NE(page(0, row(7, 0)), nullptr) << "the erase after the last flushed program was dropped";
    EXPECT_EQ(page(0, row(3, 1)), nullptr) << "a page short of its data is lost";
}

// The process dies with the power-cut flush enabled: nothing of it runs then, and the next attach of
// the flash folder runs it once, as the cut would have: the erase queued ahead, then the page that had
// all its data; the page short of its data is lost.
TEST_F(PowerCutTest, TheNextAttachRunsTheFlushOfAProcessThatDied) {
    const std::string folder = root() + "/flash";
    std::string refused;
    ASSERT_TRUE(nand->attach(folder, rig.clock, &refused)) << nand->error();
    erase(0, 3);
    const auto old_page = pattern(2 * kChunk, 7);
    arm(0, row(6, 0), 2 * kRaw);
    media->program_input(old_page.data(), old_page.size());
    run();
    ASSERT_NE(page(0, row(6, 0)), nullptr);
    w(0xC10, 1);
    // Queued, and never run: nothing steps the media before the process dies.
    erase(0, 6);
    const auto d6 = pattern(2 * kChunk, 2);
    arm(0, row(6, 0), 2 * kRaw, false);
    arm(0, row(3, 1), 2 * kRaw, false);
    media->program_input(d6.data(), d6.size());
    media->program_input(d6.data(), kChunk);
    ASSERT_NE(page(0, row(6, 0)), nullptr);

    auto dead_media = std::move(media);
    auto dead_nand = std::move(nand);
    for (int boot = 0; boot < 2; ++boot) {
        SCOPED_TRACE(boot);
        build();
        ASSERT_TRUE(nand->attach(folder, rig.clock, &refused)) << nand->error();
        media->run_holdup_journal();
        rig.posted.clear();
        read(0, row(6, 0), 0, 2 * kRaw);
        EXPECT_EQ(take_slot().data, d6) << "programmed on the block its erase cleared";
        EXPECT_EQ(page(0, row(3, 1)), nullptr) << "a page short of its data is lost";
        expect_clean();
    }
}

// The process dies again while the next attach runs the flush the first one left: the attach after that
// still runs it.
TEST_F(PowerCutTest, AFlushLeftByADeadProcessSurvivesADeathInItsReplay) {
    const std::string folder = root() + "/flash";
    std::string refused;
    ASSERT_TRUE(nand->attach(folder, rig.clock, &refused)) << nand->error();
    w(0xC10, 1);
    const auto d = pattern(2 * kChunk, 4);
    arm(0, row(3, 0), 2 * kRaw);   // requested with all its data, never run
    media->program_input(d.data(), d.size());
    auto dead_media = std::move(media);
    auto dead_nand = std::move(nand);
    const pid_t child = ::fork();
    if (child == 0) {
        build();
        if (!nand->attach(folder, rig.clock, &refused)) ::_exit(2);
        rig.on_take_fault = [] { ::_exit(0); };   // dies in the replay, before its program is made
        media->run_holdup_journal();
        ::_exit(1);
    }
    ASSERT_GT(child, 0);
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    build();
    ASSERT_TRUE(nand->attach(folder, rig.clock, &refused)) << nand->error();
    media->run_holdup_journal();
    ASSERT_NE(page(0, row(3, 0)), nullptr) << "the flush went with the second death";
    EXPECT_EQ(get(0).data, d);
    expect_clean();
}

TEST_F(PowerCutTest, ImageSaveAndLoadRoundTrip) {
    const auto d0 = put(0, 4), d1 = put(1, 5);
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("nrvcard-powercut-" + std::to_string(::getpid()))).string();
    ASSERT_TRUE(nand->save(folder, rig.clock)) << nand->error();
    build();   // a new card on the same flash
    w(0x41C, 4);
    EXPECT_EQ(page(0, row(3, 0)), nullptr);
    ASSERT_TRUE(nand->load(folder, rig.clock)) << nand->error();
    EXPECT_EQ(get(0).data, d0);
    EXPECT_EQ(get(1).data, d1);
    std::filesystem::remove_all(folder);
}

namespace {

class CardPowerCutTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        if (HasFatalFailure()) return;
        start_engines(0);
        reg_write(0, 0x124, 0xF);
    }
    void erase_block(unsigned bank, uint32_t block) {
        for (uint32_t b : {block << 6 & 0xFF, block >> 2 & 0xFF, 0u}) queue_reg(0, 0x91C + 32 * bank, b * 0x01010101u);
        queue_reg(0, 0x194, 0xFF);
        queue_reg(0, 0x190, bank << 28 | 0x07EFFFF3);
        kick(0);
        card().run_to_quiescence();
    }
    void program_page(uint32_t rw) {
        auto& pg = card().impl().nand().page_for_program(1, rw);
        pg.pads[0].assign(2112, 0x5A);
        pg.pads_programmed = 1;
        pg.programmed = true;
    }
};

}  // namespace

TEST_F(CardPowerCutTest, CutAfterTheFirstMediaOperationKeepsTheArrayForTheNextDriver) {
    program_page(3u << 6);
    program_page(4u << 6);
    Fault cut;
    cut.kind = FaultKind::power_cut;
    cut.when.kind = nrvcard::FaultWhen::Kind::after_media_ops;
    cut.when.media_ops = 1;
    card().inject(cut);
    erase_block(1, 3);
    EXPECT_EQ(take_word(0), 0x21u | 1 << 8);
    erase_block(1, 4);   // the second operation meets the cut
    auto& nand = card().impl().nand();
    EXPECT_EQ(nand.page(1, 3u << 6), nullptr);
    ASSERT_NE(nand.page(1, 4u << 6), nullptr) << "the interrupted erase never happened";
    EXPECT_EQ(card().bank_completed(0, 1), 0u) << "counts went with the power";

    // The next driver instance resets the pipeline and finds the array as the cut left it.
    reg_write(0, 0x84, 1);
    reg_write(0, 0x84, 0);
    start_engines(0);
    reg_write(0, 0x124, 0xF);
    erase_block(1, 4);
    EXPECT_EQ(card().bank_completed(0, 1), 1u);
    EXPECT_EQ(nand.page(1, 4u << 6), nullptr);
}

TEST_F(CardPowerCutTest, CutOnCallDropsBufferedPacketizerBytes) {
    program_page(5u << 6);
    card().power_cut();
    EXPECT_EQ(card().packetizer_input_bytes(0), 0u);
    reg_write(0, 0x84, 1);
    reg_write(0, 0x84, 0);
    EXPECT_NE(card().impl().nand().page(1, 5u << 6), nullptr);
}
