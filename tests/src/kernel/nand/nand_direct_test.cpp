// Status, ID and feature operations over the direct NAND access, against the simulated card's pads.
#include <cstring>

#include "board_rig.h"
#include "nand/nand_direct.h"

namespace {

// Puts a card with the default configuration behind a channel for each test. The tests then call
// the direct operations on that channel inside with_clock_running and compare the answers with the
// card's configuration.
class NandDirectTest : public BoardRigTest {
protected:
    void SetUp() override {
        BoardRigTest::SetUp();
        // A fatal failure in the base SetUp returns from that function only. Without this check
        // the card would be built on a rig that is not ready.
        if (HasFatalFailure()) return;
        make_card(config);
        channel = &wired()->channel;
        // Taken from the card's own configuration, so that channel and card agree on the banks of
        // the first chip select.
        channel->first_cs_banks = config.banks_first_cs;
    }
    nrvcard::CardConfig config;
    tessela_channel* channel = nullptr;
};

TEST_F(NandDirectTest, ReadIdGivesEveryPadTheIdBytesOfItsPart) {
    uint8_t id[NAND_DIRECT_MAX_PADS * NAND_ID_BYTES];
    // A marker value, so that slots the read does not write can be recognised.
    memset(id, 0xAA, sizeof(id));
    with_clock_running([&] { nand_read_id(channel, 2, config.total_pads(), id); });
    for (uint32_t pad = 0; pad < config.total_pads(); ++pad) {
        for (uint32_t n = 0; n < NAND_ID_BYTES; ++n) {
            // The buffer holds one row per ID byte with a stride of NAND_DIRECT_MAX_PADS, whatever
            // the real pad count: byte 2 of pad 3 is at 2 * NAND_DIRECT_MAX_PADS + 3.
            EXPECT_EQ(id[NAND_DIRECT_MAX_PADS * n + pad], config.part.id[n]) << "pad " << pad << " byte " << n;
        }
    }
    EXPECT_EQ(id[config.total_pads()], 0xAA) << "pads beyond the count are left alone";
}

TEST_F(NandDirectTest, DeadPadsAnswerNothingAndWriteProtectedPadsSayItInTheirStatus) {
    nrvcard::Fault dead;
    dead.kind = nrvcard::FaultKind::dead_pad;
    dead.where.bank = 0;
    dead.where.pad = 3;
    dead.sticky = true;
    card().inject(dead);
    // Copying the first fault keeps its bank and its sticky flag; only the kind and the pad
    // differ.
    nrvcard::Fault protect = dead;
    protect.kind = nrvcard::FaultKind::write_protected_pad;
    protect.where.pad = 5;
    card().inject(protect);

    uint8_t id[NAND_DIRECT_MAX_PADS * NAND_ID_BYTES] = {};
    uint8_t status[NAND_DIRECT_MAX_PADS] = {};
    with_clock_running([&] {
        nand_read_id(channel, 0, config.total_pads(), id);
        nand_read_status(channel, 0, config.total_pads(), status);
    });
    for (uint32_t n = 0; n < NAND_ID_BYTES; ++n) {
        const uint8_t byte = id[NAND_DIRECT_MAX_PADS * n + 3];
        // An undriven pad may read as all zeros or all ones, so both count as no answer.
        EXPECT_TRUE(byte == 0x00 || byte == 0xFF) << "byte " << n << " of the dead pad: " << (int)byte;
    }
    EXPECT_EQ(id[5], config.part.id[0]) << "a write-protected pad still answers its ID";
    // Bit 7 of a NAND status byte is set when writing is allowed. Both accepted values have it
    // clear, and the healthy pad 0 must show neither of them.
    EXPECT_TRUE(status[5] == 0x40 || status[5] == 0x60) << (int)status[5];
    EXPECT_FALSE(status[0] == 0x40 || status[0] == 0x60) << (int)status[0];
}

TEST_F(NandDirectTest, SetFeatureReachesEveryTargetOfTheFirstChipSelectAndReadsBack) {
    // 0xEE differs from both expected values, so a read that stores nothing cannot pass. The read
    // before the write shows that the 2 was not there already.
    uint8_t before = 0xEE, after = 0xEE;
    with_clock_running([&] {
        before = nand_get_feature(channel, 0x91);
        nand_set_feature(channel, 0x91, 2);
        after = nand_get_feature(channel, 0x91);
    });
    EXPECT_EQ(before, 0x00);
    EXPECT_EQ(after, 2);
}

}  // namespace
