// Part identification on the card's part profiles, the refusals, the timing registers, the bus clock,
// and the pairing, conversion and timing-mode rules.
#include <cstring>

#include "board_rig.h"
#include "nand/nand_ident.h"
#include "nrv-port/knrv_params.h"

namespace {

// k is the index of a lower page and upper selects its partner. Lower pages run 0-3, then in
// pairs, 6, 7, 10, so index 4 is page 6. Partners lie at 2k + 4 for even k and 2k + 3 for odd k: k
// = 3 gives 9. The last k below n is a case of its own: it gives 191, where the pattern would give
// 257.
TEST(NandPagePair, LowerPagesAndTheirUpperPartners) {
    const struct {
        uint32_t k, n, upper, expected;
    } cases[] = {
        {0, 128, 1, 4}, {1, 128, 1, 5}, {2, 128, 1, 8}, {3, 128, 1, 9}, {127, 128, 1, 191},
        {0, 128, 0, 0}, {3, 128, 0, 3}, {4, 128, 0, 6}, {5, 128, 0, 7}, {6, 128, 0, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nand_page_pair(c.k, c.n, c.upper), c.expected) << c.k << " " << c.upper;
    }
}

// At 1 GHz a nanosecond is one tick. 10 ticks give 4, six less, while 5 and 6 ticks still give 1
// and 4 or fewer give 0. In the 125 MHz case 9 ticks less six give 3.
TEST(NandTiming, NanosecondsBecomeRegisterValuesLessTheControllersOwnTicks) {
    const struct {
        uint32_t ns, expected;
    } cases[] = {{0, 0}, {4, 0}, {5, 1}, {6, 1}, {7, 1}, {10, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(nand_ns_register_value(c.ns, 1000000000u), c.expected) << c.ns;
    }
    EXPECT_EQ(nand_ns_register_value(70, 125000000u), 3u) << "70 ns at 125 MHz are 9 ticks (8.75 up)";
}

// Periods are in picoseconds, and a limit belongs to the slower mode: 29999 is still mode 2 and
// 30000 is mode 1. A period of 50000 has no mode and gives -1.
TEST(NandTiming, OnfiTimingModeFollowsTheClockPeriod) {
    const struct {
        uint32_t period;
        int mode;
    } cases[] = {{11000, 5}, {12000, 4}, {13000, 4}, {15000, 3}, {29999, 2}, {30000, 1}, {50000, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(nand_onfi_timing_mode(c.period), c.mode) << c.period;
    }
}

// start() builds the card and a channel with default settings, and identify() runs the
// identification on it. A test that needs other settings must change them between the two calls.
class NandIdentTest : public BoardRigTest {
protected:
    tessela_channel* start(const nrvcard::CardConfig& config) {
        make_card(config);
        tessela_channel* c = &wired()->channel;
        snprintf(c->name, sizeof(c->name), "vrc0");
        c->first_cs_banks = config.banks_first_cs;
        c->geometry.total_pads = config.total_pads();
        // With -1 the MLC part below keeps its native mode, while 1 asks for SLC mode.
        c->board.mid.nand_slc_mode = -1;
        c->board.mid.dual_plane = 2;
        return c;
    }
    // The ID bytes are passed in and not read from the card, so a test can offer parts the card
    // does not have. The timing defaults are set first, because the identification builds on the
    // channel they prepare.
    int identify(tessela_channel* c, const uint8_t* id) {
        // Starts at a value that is not success, so that a call that never ran cannot look like
        // one.
        int rc = 1;
        with_clock_running([&] {
            nand_timing_defaults(c);
            rc = nand_identify(c, id);
        });
        return rc;
    }
};

TEST_F(NandIdentTest, TheDefaultSlcPartGivesItsGeometryAndProgramsItsTimes) {
    nrvcard::CardConfig config;
    tessela_channel* c = start(config);
    ASSERT_EQ(identify(c, config.part.id), 0);
    EXPECT_EQ(c->nand.cell, NAND_CELL_SLC);
    EXPECT_EQ(c->nand.page_bytes, 2048u);
    EXPECT_EQ(c->nand.raw_page_bytes, 2112u);
    EXPECT_EQ(c->nand.log2_pages_per_block, 6u);
    EXPECT_EQ(c->nand.blocks, 128u);
    // 128 blocks need 7 address bits, as 2 to the 7th is 128.
    EXPECT_EQ(c->nand.block_address_bits, 7u);
    EXPECT_EQ(c->nand.luns, 1u);
    EXPECT_EQ(c->nand.planes, 1u);
    EXPECT_EQ(c->two_plane_mode, 0u);
    EXPECT_EQ(c->nand.page_pair, &nand_page_pair);
    EXPECT_EQ(c->cmd_hooks.block_remap, nullptr);
    EXPECT_EQ(c->data_rate_factor, 1u);
    EXPECT_EQ(c->nand.tick_hz, NAND_DEFAULT_TICK_HZ);
    EXPECT_EQ(c->nand.timing_row, NAND_TIMING_ROW_DEFAULT_SLC) << "not in the timing table: the SLC default";
    // Looks at bits 1 and 2 alone and expects the first set and the second clear.
    EXPECT_EQ(c->nand.controller_config & 0x6u, 0x2u);
    EXPECT_EQ(c->nand.eq.enable, 0);

    // Identification fills in the times, and this call writes them to the registers, so it has to
    // come after identify().
    nand_timing_program(c);
    // 24 us, 190 us and 1.3 ms in ticks of 125 MHz.
    ASSERT_FALSE(card().register_writes(0, 0x90).empty());
    // A microsecond is 125 ticks: 24 x 125 = 3000, 190 x 125 = 23750 and 1300 x 125 = 162500.
    // back() takes the latest write, which is why the list is first checked not to be empty.
    EXPECT_EQ(card().register_writes(0, 0x90).back(), 3000u);
    EXPECT_EQ(card().register_writes(0, 0x94).back(), 23750u);
    EXPECT_EQ(card().register_writes(0, 0x98).back(), 162500u);
    EXPECT_EQ(written(0x19C).back(), 8192u);
    EXPECT_EQ(written(NAND_REG_TSEL).back(), 260u) << "b18 + b19 x 16 + b20 x 256 of the asynchronous record";
}

TEST_F(NandIdentTest, RefusedPartsFailWithTheUnusableMediumNumber) {
    const uint8_t ids[][5] = {
        {0xEC, 0xD7, 0xD5, 0x29, 0x38},  // timed, but not a supported part
        {0xAD, 0xDE, 0x95, 0x9A, 0x78},  // Hynix: decoded and refused
        {0x45, 0x58, 0x95, 0x32, 0x7A},  // SanDisk
        {0x89, 0x11, 0x22, 0x33, 0x44},  // unlisted Intel
        {0x2C, 0xDE, 0x00, 0x15, 0x10},  // unlisted Micron
        {0x11, 0xDE, 0x00, 0x15, 0x10},  // unknown maker
    };
    nrvcard::CardConfig config;
    tessela_channel* c = start(config);
    // The card and channel stay the same and only the ID bytes change, so the refusal must follow
    // from the bytes.
    for (const auto& id : ids) {
        EXPECT_EQ(identify(c, id), NAND_IDENT_REFUSED) << std::hex << (int)id[0] << " " << (int)id[1];
    }
}

TEST_F(NandIdentTest, SlcModeRefusesPartsWithoutTheFeature) {
    nrvcard::CardConfig config;
    tessela_channel* c = start(config);
    // The default test accepts this very part with -1 here, so the setting alone causes the
    // refusal.
    c->board.mid.nand_slc_mode = 1;
    EXPECT_EQ(identify(c, config.part.id), NAND_IDENT_REFUSED);
}

// Adds the configuration of the MLC part that has an equalisation profile, for the tests that
// compare its native mode with SLC mode.
class NandEqualisationPartTest : public NandIdentTest {
protected:
    nrvcard::CardConfig eq_config() {
        nrvcard::CardConfig config;
        config.part = nrvcard::part_profile("equalisation");
        config.windowed = true;
        config.threshold_tables = true;
        return config;
    }
};

// With two planes a block number covers one block in each plane, so the count halves from 4096 to
// 2048 while the capacity stays the same. Settings 1 and 2 both give two planes on this part. The
// two upload words differ only in bit 11, which is set with one plane.
TEST_F(NandEqualisationPartTest, TheMlcPartKeepsItsProfileAndPlanesFollowTheSetting) {
    const struct {
        int32_t dual_plane;
        uint32_t planes, blocks, upload_word;
    } cases[] = {{0, 1, 4096, 199151}, {1, 2, 2048, 197103}, {2, 2, 2048, 197103}};
    for (const auto& k : cases) {
        nrvcard::CardConfig config = eq_config();
        tessela_channel* c = start(config);
        c->board.mid.dual_plane = k.dual_plane;
        // Set before the identification, which keeps it for this part; in SLC mode the same
        // request is dropped.
        c->nand.eq.enable = 1;
        ASSERT_EQ(identify(c, config.part.id), 0) << k.dual_plane;
        EXPECT_EQ(c->nand.cell, NAND_CELL_MLC);
        EXPECT_EQ(c->nand.log2_pages_per_block, 8u);
        EXPECT_EQ(c->nand.planes, k.planes);
        EXPECT_EQ(c->two_plane_mode, k.planes == 2 ? 1u : 0u);
        EXPECT_EQ(c->nand.blocks, k.blocks);
        EXPECT_EQ(c->nand.reserved_page, 1);
        EXPECT_EQ(c->nand.eq.enable, 1);
        EXPECT_EQ(c->nand.eq.upload_word, k.upload_word);
        EXPECT_EQ(c->nand.eq.sweep_start, -24);
        EXPECT_EQ(c->nand.eq.default_delta, -8);
        EXPECT_EQ(c->nand.timing[NAND_IF_NVDDR].bytes[23], 1);
        EXPECT_EQ(c->nand.timing[NAND_IF_NVDDR].bytes[25], 0);
        EXPECT_EQ(c->nand.timing_row, 22u);
        EXPECT_EQ(written(NAND_REG_INTERFACE).back(), 1u) << "the Micron interface code";
        // Releases this card before the next round builds another; c must not be used after it.
        unmap();
    }
}

TEST_F(NandEqualisationPartTest, SlcModeSwitchesThePartAndDropsTheProfile) {
    nrvcard::CardConfig config = eq_config();
    tessela_channel* c = start(config);
    c->board.mid.nand_slc_mode = 1;
    c->nand.eq.enable = 1;
    ASSERT_EQ(identify(c, config.part.id), 0);
    EXPECT_EQ(c->nand.cell, NAND_CELL_SLC);
    // 128 pages instead of 256, since a cell then holds one bit and not two.
    EXPECT_EQ(c->nand.log2_pages_per_block, 7u);
    EXPECT_EQ(c->nand.reserved_page, 0);
    EXPECT_EQ(c->nand.eq.enable, 0);
}

// Adds nothing to the base fixture; it gives the clock tests a suite name of their own.
class NandClockTest : public NandIdentTest {};

TEST_F(NandClockTest, TheProgrammableClockTakesAValidPeriodAndRefusesOthers) {
    nrvcard::CardConfig config;
    config.firmware_kind = 3;
    config.part = nrvcard::part_profile("clock");
    tessela_channel* c = start(config);
    // Set by hand, because this test calls nand_set_clock without identifying the part first.
    c->nand.fw_programmable_clock = 1;
    int rc = 1;
    with_clock_running([&] { rc = nand_set_clock(c, 13000, 1750, 4, false); });
    ASSERT_EQ(rc, 0);
    // One second is 10 to the 12th picoseconds; divided by 13000 that is 76923076.9, rounded down.
    EXPECT_EQ(c->nand.tick_hz, 76923076u);
    EXPECT_EQ(c->nand.clock_period_ps, 13000u);
    // The fourth argument, 4, ends up four bits higher in the register.
    EXPECT_EQ(written(NAND_REG_CLOCK_MODE).back(), 4u * 16);
    const struct {
        uint32_t period, delay;
    } refused[] = {{0, 0}, {12500, 1000}, {13000, 1800}};
    for (const auto& r : refused) {
        // Without this the commands of the successful call would still be listed and the check for
        // no commands would fail.
        clear_writes();
        with_clock_running([&] { rc = nand_set_clock(c, r.period, r.delay, 4, false); });
        EXPECT_EQ(rc, -1) << r.period << " " << r.delay;
        EXPECT_TRUE(written(NAND_REG_DRP_CMD).empty()) << "refused before the clock manager is touched";
    }
}

}  // namespace
