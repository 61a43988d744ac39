// The media side inside the whole card, driven through the command ring as the driver drives it: the
// bank probe's resets with their records in the host ring, the checker on a disabled bank, and NAND
// contents surviving a reboot of the machine (a new card on the same flash folder).
#include <filesystem>
#include <fstream>

#include "../../../platform/card/src/card_impl.h"
#include "card_fixture.h"

namespace {

constexpr uint32_t kBankCmd = 0x190, kPadMask1 = 0x194, kBankEnable = 0x124;
uint32_t reset_word(unsigned bank) { return bank << 28 | 0x07CFFFF2; }
uint32_t erase_word(unsigned bank) { return bank << 28 | 0x07EFFFF3; }
uint32_t cycle(uint8_t b) { return b * 0x01010101u; }

class MediaCardTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        if (HasFatalFailure()) return;
        start_engines(0);
        reg_write(0, kBankEnable, 0xF);
    }
    void reset_bank(unsigned bank) {
        queue_reg(0, kPadMask1, 0xFFFFFFFF);
        queue_reg(0, kBankCmd, reset_word(bank));
        kick(0);
    }
};

}  // namespace

TEST_F(MediaCardTest, ProbeResetsPostTheAbsentPadsRecordBeforeTheCount) {
    nrvcard::Fault dead;
    dead.kind = nrvcard::FaultKind::dead_pad;
    dead.where.bank = 2;
    dead.where.pad = 6;
    dead.sticky = true;
    card().inject(dead);
    for (unsigned b = 0; b < 4; ++b) reset_bank(b);
    card().run_to_quiescence();
    EXPECT_EQ(take_word(0), 0x20u | 1 << 8);
    EXPECT_EQ(take_word(0), 0x21u | 1 << 8);
    ASSERT_EQ(take_word(0), 0x12u) << "bank 2's failure record first";
    const auto body = take_body(0, failure_record_words(8));
    EXPECT_EQ(body, (std::vector<uint32_t>{1, 0xE0E0E0E0, 0xE000E0E0, 0xE0E0E0E0, 0xE0E0E0E0}));
    EXPECT_EQ(take_word(0), 0x22u | 1 << 8);
    EXPECT_EQ(take_word(0), 0x23u | 1 << 8);
    EXPECT_EQ(reg_read(0, 0x208), 1u);
    EXPECT_EQ(reg_read(0, 0x008), 1u);
}

TEST_F(MediaCardTest, CommandToADisabledBankIsCaught) {
    allow_violations();
    reg_write(0, kBankEnable, 0x3);
    reset_bank(3);
    card().run_to_quiescence();
    EXPECT_TRUE(has_violation("bank_cmd.bank_disabled"));
    EXPECT_EQ(card().bank_submitted(0, 3), 0u);
}

TEST_F(MediaCardTest, NandContentsSurviveAReboot) {
    const std::string flash = root() + "/flash";
    // The previous life of the machine left two programmed pages in bank 1, block 3 and one in block 4.
    {
        nrvcard::NandArray before(8, 2112, 64);
        for (uint32_t rw : {3u << 6, 3u << 6 | 1, 4u << 6}) {
            auto& pg = before.page_for_program(1, rw);
            pg.pads[0].assign(2112, 0x5A);
            pg.pads_programmed = 1;
            pg.programmed = true;
        }
        ASSERT_TRUE(before.save(flash, 0)) << before.error();
    }
    card().set_flash_folder(flash);
    ASSERT_NE(card().impl().nand().page(1, 3u << 6), nullptr);
    // Erase block 3 of bank 1 through the ring; the card saves its NAND when it goes away.
    queue_reg(0, 0x91C + 32, cycle(3 << 6));
    queue_reg(0, 0x91C + 32, cycle(0));
    queue_reg(0, 0x91C + 32, cycle(0));
    queue_reg(0, kPadMask1, 0xFF);
    queue_reg(0, kBankCmd, erase_word(1));
    kick(0);
    card().run_to_quiescence();
    EXPECT_EQ(take_word(0), 0x21u | 1 << 8);

    nrvcard::CardConfig config;
    make_card(config);   // reboot: the old card is destroyed, a new one opens the same folder
    card().set_flash_folder(flash);
    auto& nand = card().impl().nand();
    EXPECT_EQ(nand.page(1, 3u << 6), nullptr);
    EXPECT_EQ(nand.page(1, 3u << 6 | 1), nullptr);
    ASSERT_NE(nand.page(1, 4u << 6), nullptr);
    EXPECT_EQ(nand.page(1, 4u << 6)->pads[0][100], 0x5A);
}

TEST_F(MediaCardTest, ARefusedFlashImageIsReportedAndKeptAside) {
    const std::string flash = root() + "/flash";
    std::filesystem::create_directories(flash);
    {
        std::ofstream damaged(flash + "/nand.img", std::ios::binary);
        damaged << "not an image";
    }
    card().allow_violations(true);
    card().set_flash_folder(flash);
    const auto seen = card().violations();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].check, "flash.refused");
    EXPECT_FALSE(std::filesystem::exists(flash + "/nand.img"));
    std::ifstream kept(flash + "/nand.img.refused", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "not an image");

    // The card runs erased and saves a good image of its own beside the refused one.
    nrvcard::CardConfig config;
    make_card(config);
    card().set_flash_folder(flash);
    EXPECT_TRUE(card().violations().empty());
    EXPECT_TRUE(std::filesystem::exists(flash + "/nand.img.refused"));
}

TEST_F(MediaCardTest, AnImageWithoutWearLoadsAndIsReportedOnce) {
    const std::string flash = root() + "/flash";
    std::filesystem::create_directories(flash);
    {
        // A first-version header of the default card's geometry and no pages.
        const uint32_t header[6] = {1, 8, 2112, 64, 0, 0};
        std::ofstream old(flash + "/nand.img", std::ios::binary);
        old << "NRVNAND1";
        old.write(reinterpret_cast<const char*>(header), sizeof header);
    }
    card().set_flash_folder(flash);
    const auto seen = card().violations();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].check, "flash.old_version");
    EXPECT_TRUE(seen[0].warning);
    card().flush_flash();   // saved in the current version: the next load says nothing
    make_card(nrvcard::CardConfig{});
    card().set_flash_folder(flash);
    EXPECT_TRUE(card().violations().empty());
}
