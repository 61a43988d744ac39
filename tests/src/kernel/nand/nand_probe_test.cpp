// Pad geometry, the reading of the probe's status and ID bytes, bad pads and the module layouts, on the
// bytes the simulated card's pads answer.
#include <cstring>

#include "board_rig.h"
#include "engine_rig.h"
#include "nand/nand_probe.h"
#include "nrv-port/knrv_errno.h"

namespace {

// Tests the probe's decisions on a record that probe() fills from the card's real answers. The
// steps run in the order of a start: geometry, probe and analysis, check, bad pads, trimming,
// module layout. Some tests alter the record between two steps to reach a state directly.
class NandProbeTest : public BoardRigTest {
protected:
    // Keeps a copy of the configuration, since probe() takes its bank count from there. A test
    // that calls this in a loop unmaps the previous card first.
    void start(const nrvcard::CardConfig& card_config) {
        config = card_config;
        make_card(config);
        channel = &wired()->channel;
        channel->first_cs_banks = config.banks_first_cs;
    }
    uint32_t reg(uint32_t offset) { return bar_read32(bar_reg(channel->window, offset), channel->window); }

    // The probe as the bring-up runs it after the bank resets: every pad of every bank passed its reset
    // unless listed, and the status and ID bytes of every pad are read.
    nand_probe_record probe(uint32_t pads, uint32_t failed_reset_bank = 99, uint32_t failed_reset_pad = 99) {
        nand_probe_record record;
        // Banks and fields that are not filled below must read as absent and zero.
        memset(&record, 0, sizeof(record));
        record.pad_count = pads;
        record.banks_reset = config.banks;
        with_clock_running([&] {
            for (uint32_t b = 0; b < config.banks; ++b) {
                nand_probe_bank* bank = &record.bank[b];
                // The shift is done in 64 bits because shifting a 32-bit one by 32 is undefined.
                // Eight pads give 0xFF.
                bank->probed = (uint32_t)((1ull << pads) - 1);
                // The default bank 99 matches no bank of the card, so by default no pad is
                // dropped.
                if (b == failed_reset_bank) bank->probed &= ~(1u << failed_reset_pad);
                record.banks_present |= 1u << b;
                nand_read_status(channel, b, pads, bank->status);
                // The read writes a flat buffer with one row per ID byte, so the record is indexed
                // id[byte][pad].
                nand_read_id(channel, b, pads, &bank->id[0][0]);
            }
        });
        // Works on the record alone and needs the bytes of all banks, so it follows the loop.
        nand_probe_analyse("vrc0", &record);
        return record;
    }
    nrvcard::Fault pad_fault(nrvcard::FaultKind kind, int bank, int pad) {
        nrvcard::Fault f;
        f.kind = kind;
        f.where.bank = bank;
        f.where.pad = pad;
        f.sticky = true;
        return f;
    }

    nrvcard::CardConfig config;
    tessela_channel* channel = nullptr;
};

// Layout 1 splits 24 pads into three modules of 8 and layout 2 splits 8 pads into two of 4. Twelve
// pads are padded to 24 but keep 12 lanes. With 25 pads there are only 24 lanes and a module count
// of 0, and 30 pads use groups of 10.
TEST_F(NandProbeTest, EverySupportedPadCountProbesAndGetsItsModuleLayout) {
    const struct {
        unsigned data, parity, layout;
        uint32_t total, padded, lanes, modules, divisor, group;
    } cases[] = {
        {7, 1, 1, 8, 8, 8, 1, 8, 4},     {7, 1, 2, 8, 8, 8, 2, 8, 4},     {11, 1, 2, 12, 24, 12, 3, 8, 4},
        {15, 1, 1, 16, 16, 16, 2, 8, 4}, {23, 1, 1, 24, 24, 24, 3, 8, 4}, {24, 1, 1, 25, 24, 24, 0, 8, 4},
        {29, 1, 1, 30, 30, 30, 3, 10, 10},
    };
    for (const auto& c : cases) {
        nrvcard::CardConfig card_config;
        card_config.data_pads = c.data;
        card_config.parity_pads = c.parity;
        start(card_config);
        nand_pads geometry{};
        // The first register gives the data pads and bits 4-11 of the second the pads including
        // parity; their difference is the parity count.
        ASSERT_EQ(nand_pad_geometry("vrc0", reg(0xD4), (reg(0x1204) >> 4) & 0xFF, &geometry), 0) << c.total;
        EXPECT_EQ(geometry.total, c.total);
        EXPECT_EQ(geometry.parity, 1u);
        nand_probe_record record = probe(geometry.total);
        uint8_t id[NAND_ID_BYTES] = {};
        ASSERT_EQ(nand_probe_check("vrc0", &record, id), 0) << c.total;
        EXPECT_EQ(memcmp(id, config.part.id, sizeof(id)), 0);
        EXPECT_EQ(record.bank[0].matching, (uint32_t)((1ull << c.total) - 1));
        uint32_t mask[TESSELA_PAD_MASK_WORDS] = {};
        EXPECT_EQ(nand_mark_bad_pads("vrc0", &record, id, geometry.total, geometry.total, 1, mask), 0);
        // No pad is bad on a healthy card, so nothing is trimmed and the full count returns.
        EXPECT_EQ(nand_trim_pads(&record, geometry.total, 1, mask), c.total);
        nand_module_config modules{};
        ASSERT_EQ(nand_configure_modules("vrc0", geometry.total, c.layout, &modules), 0) << c.total;
        EXPECT_EQ(modules.padded_pads, c.padded) << c.total;
        EXPECT_EQ(modules.lane_count, c.lanes) << c.total;
        EXPECT_EQ(modules.modules, c.modules) << c.total;
        EXPECT_EQ(modules.layout_divisor, c.divisor) << c.total;
        EXPECT_EQ(modules.pad_group, c.group) << c.total;
        unmap();
    }
}

TEST_F(NandProbeTest, PadCountsBeyondTheProbeRecordAndOtherParityWidthsAreRefused) {
    // One parity pad is added to each, giving 31 and 32 pads; 30 in total is the largest count
    // accepted above.
    for (unsigned data : {30u, 31u}) {
        nrvcard::CardConfig card_config;
        card_config.data_pads = data;
        start(card_config);
        nand_pads geometry{};
        EXPECT_EQ(nand_pad_geometry("vrc0", reg(0xD4), (reg(0x1204) >> 4) & 0xFF, &geometry), -KNRV_EINVAL)
            << data + 1 << " pads";
        unmap();
    }
    nand_pads geometry{};
    // 9 pads less 7 data pads leave two for parity, and only one is supported. In the next call
    // the difference is 0, so one of the 8 is taken as parity and 7 remain for data.
    EXPECT_EQ(nand_pad_geometry("vrc0", 7, 9, &geometry), -KNRV_EINVAL) << "two parity pads";
    EXPECT_EQ(nand_pad_geometry("vrc0", 8, 8, &geometry), 0) << "all pads with parity: one of them is parity";
    EXPECT_EQ(geometry.data, 7u);
}

TEST_F(NandProbeTest, PadCountsWithoutALayoutAreRefused) {
    nand_module_config modules{};
    // Pad count and layout must fit together: 12 pads work with layout 2 and 16 with layout 1, but
    // not the other way round. Layout 3 is unknown.
    EXPECT_EQ(nand_configure_modules("vrc0", 12, 1, &modules), -KNRV_EHW_CHECK);
    EXPECT_EQ(nand_configure_modules("vrc0", 16, 2, &modules), -KNRV_EHW_CHECK);
    EXPECT_EQ(nand_configure_modules("vrc0", 8, 3, &modules), -KNRV_EHW_CHECK);
    uint32_t requested = 0;
    ASSERT_EQ(nand_requested_pads("vrc0", 8, 2, 1, &requested), 0);
    EXPECT_EQ(requested, 16u);
    // Two modules of 8 lanes ask for 16 pads, but the card has 8.
    EXPECT_EQ(nand_select_modules("vrc0", 8, requested, 2, 1, &modules), -KNRV_EINVAL) << "two modules asked, one there";
    EXPECT_EQ(nand_requested_pads("vrc0", 8, 4, 1, &requested), -KNRV_EINVAL);
}

TEST_F(NandProbeTest, AWriteProtectedPadFailsTheProbe) {
    start(nrvcard::CardConfig{});
    card().inject(pad_fault(nrvcard::FaultKind::write_protected_pad, 1, 2));
    nand_probe_record record = probe(config.total_pads());
    // The mask has one bit per pad and does not tell the bank, so pad 2 of bank 1 sets bit 2.
    EXPECT_EQ(record.pads_write_protected, 1u << 2);
    uint8_t id[NAND_ID_BYTES];
    EXPECT_EQ(nand_probe_check("vrc0", &record, id), -KNRV_EHW_CHECK);
}

TEST_F(NandProbeTest, DeadPadsAreFailedQuietlyAndTheTopOnesTrimmed) {
    start(nrvcard::CardConfig{});
    for (int bank = 0; bank < 4; ++bank) card().inject(pad_fault(nrvcard::FaultKind::dead_pad, bank, 7));
    // Pad 3 is dead in one bank only. It is marked bad there but must survive the trimming, as it
    // works elsewhere and is not at the top.
    card().inject(pad_fault(nrvcard::FaultKind::dead_pad, 2, 3));
    nand_probe_record record = probe(config.total_pads());
    uint8_t id[NAND_ID_BYTES];
    ASSERT_EQ(nand_probe_check("vrc0", &record, id), 0);
    uint32_t mask[TESSELA_PAD_MASK_WORDS] = {};
    EXPECT_EQ(nand_mark_bad_pads("vrc0", &record, id, 8, 8, 1, mask), 0) << "no pad answered another part";
    // The mask has 8 bits per bank in this geometry, so pad 3 of bank 2 is bit 3 + 8 * 2 = 19.
    EXPECT_TRUE(mask[0] & 1u << (3 + 8 * 2)) << "pad 3 of bank 2";
    EXPECT_FALSE(mask[0] & 1u << 3) << "pad 3 of bank 0";
    EXPECT_EQ(nand_trim_pads(&record, 8, 1, mask), 7u) << "pad 7 is dead in every bank";
}

TEST_F(NandProbeTest, APadOfAnotherPartFailsTheInitialisation) {
    start(nrvcard::CardConfig{});
    nand_probe_record record = probe(config.total_pads());
    // Changes ID byte 2 of pad 4 in bank 1 after the analysis. The check still passes, so the
    // wrong part has to be found when bad pads are marked, and there it is an error, unlike a dead
    // pad.
    record.bank[1].id[2][4] = 0x5A;
    uint8_t id[NAND_ID_BYTES];
    ASSERT_EQ(nand_probe_check("vrc0", &record, id), 0);
    uint32_t mask[TESSELA_PAD_MASK_WORDS] = {};
    EXPECT_EQ(nand_mark_bad_pads("vrc0", &record, id, 8, 8, 1, mask), -1);
}

TEST_F(NandProbeTest, BanksMustBePresentFromTheFirstWithoutGaps) {
    start(nrvcard::CardConfig{});
    nand_probe_record record = probe(config.total_pads());
    uint8_t id[NAND_ID_BYTES];
    // 0x5 has banks 0 and 2 present and bank 1 missing. The second value has no bank at all.
    record.banks_present = 0x5;
    EXPECT_EQ(nand_probe_check("vrc0", &record, id), -KNRV_EHW_CHECK);
    record.banks_present = 0;
    EXPECT_EQ(nand_probe_check("vrc0", &record, id), -KNRV_EHW_CHECK);
}

TEST_F(NandProbeTest, WithoutFourAgreeingPadsThereIsNoCanonicalPad) {
    start(nrvcard::CardConfig{});
    // Five dead pads leave pads 5-7, three that agree and one short of the four needed. Bank 1
    // keeps its canonical pad, yet the failure of bank 0 refuses the whole probe.
    for (int pad = 0; pad < 5; ++pad) card().inject(pad_fault(nrvcard::FaultKind::dead_pad, 0, pad));
    nand_probe_record record = probe(config.total_pads());
    EXPECT_EQ(record.bank[0].canonical, NAND_PROBE_NO_CANONICAL);
    EXPECT_NE(record.bank[1].canonical, NAND_PROBE_NO_CANONICAL);
    uint8_t id[NAND_ID_BYTES];
    EXPECT_EQ(nand_probe_check("vrc0", &record, id), -KNRV_EHW_CHECK);
}

}  // namespace

namespace {

// The probe's bank resets through the running request engine's rings.
class BankProbe : public EngineTest {
protected:
    nand_probe_record run() {
        nand_probe_record record;
        // The channel is marked as initialising for just the length of the probe. The flags are
        // changed atomically, bit by bit, so the other flags keep their values while the engine
        // runs.
        knrv_atomic_fetch_or(&ch->flags, TESSELA_CHF_HW_INIT);
        with_clock_running([&] { tessela_probe_banks(ch, &record, 4, ch->geometry.total_pads); });
        knrv_atomic_fetch_and(&ch->flags, ~(LONG)TESSELA_CHF_HW_INIT);
        return record;
    }
};

TEST_F(BankProbe, EveryBankAndPadOfTheDefaultCardIsProbed) {
    nand_probe_record record = run();
    EXPECT_EQ(record.banks_present, 0xFu);
    EXPECT_EQ(record.banks_timed_out, 0u);
    EXPECT_EQ(record.bank[3].probed, 0xFFu);
    // With all pads agreeing, the lowest one serves as the canonical pad.
    EXPECT_EQ(record.bank[3].canonical, 0);
    uint8_t id[NAND_ID_BYTES];
    ASSERT_EQ(nand_probe_check("vrc0", &record, id), 0);
    EXPECT_EQ(id[0], 0xEC);
}

TEST_F(BankProbe, AnAbsentPadIsNotProbedAndAHungBankTimesOut) {
    inject(nrvcard::FaultKind::dead_pad, 1, 6, true);
    // The whole bank hangs, whatever the pad, so it has to end in a timeout and must not keep the
    // other banks from being probed.
    inject(nrvcard::FaultKind::hung_bank, 3, nrvcard::any, true);
    nand_probe_record record = run();
    // Pad 6 is missing from the mask, 0xFF less 0x40 = 0xBF, but bank 1 still counts as present:
    // 0x7 below stands for banks 0-2.
    EXPECT_EQ(record.bank[1].probed, 0xFFu & ~(1u << 6));
    EXPECT_EQ(record.banks_timed_out, 1u << 3);
    EXPECT_EQ(record.banks_present, 0x7u);
}

}  // namespace
