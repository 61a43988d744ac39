// The card's JTAG port and option-ROM EEPROM at the register level: the TAP controller's registers and
// the EEPROM's answer only on a card whose interface code names it.
#include "card_fixture.h"

namespace {

using cardtest::page;

class Jtag : public CardTest {
protected:
    void tck(uint32_t tms, uint32_t tdi = 0) {
        card().mmio_write32(page(0) + 0x808, tms);
        card().mmio_write32(page(0) + 0x80C, tdi);
        card().mmio_write32(page(0) + 0x804, 0);
        card().mmio_write32(page(0) + 0x804, 1);
    }
    uint32_t tdo() { return card().mmio_read32(page(0) + 0x810) & 1; }
    // From any state to shift-IR or shift-DR through reset and idle.
    void to_shift(bool ir) {
        for (int i = 0; i < 5; ++i) tck(1);
        tck(0);  // idle
        tck(1);  // DR select
        if (ir) tck(1);
        tck(0);  // capture
        tck(0);  // shift
    }
};

TEST_F(Jtag, TheInstructionRegisterCapturesZeroOneAndBypassDelaysOneBit) {
    to_shift(true);
    uint32_t captured = 0;
    for (int bit = 0; bit < 8; ++bit) {
        captured |= tdo() << bit;
        tck(bit == 7, 1);  // all ones: bypass
    }
    EXPECT_EQ(captured, 0x01u);
    tck(1);  // update IR
    tck(1);  // DR select
    tck(0);
    tck(0);  // shift DR through the one-bit bypass register
    EXPECT_EQ(tdo(), 0u);  // what capture put there
    tck(0, 1);
    EXPECT_EQ(tdo(), 1u);
    tck(0, 0);
    EXPECT_EQ(tdo(), 0u);
}

TEST_F(Jtag, ResetSelectsTheIdcode) {
    to_shift(false);
    uint32_t id = 0;
    for (int bit = 0; bit < 32; ++bit) {
        id |= tdo() << bit;
        tck(bit == 31);
    }
    EXPECT_EQ(id, nrvcard::CardConfig{}.jtag_idcode);
    EXPECT_EQ(tdo(), 1u);  // nothing shifts in exit-DR
}

TEST_F(Jtag, TheOptionRomAnswersOnlyBehindItsInterfaceCode) {
    // Kind 2: the registers are plain stored ones.
    EXPECT_EQ(card().mmio_read32(page(0) + 0x1248), 0u);
    nrvcard::CardConfig config;
    config.firmware_kind = 3;
    config.optrom_base = 0x100;
    config.optrom_image = {0x55, 0xAA, 0x34, 0x12};
    make_card(config);
    EXPECT_EQ(card().mmio_read32(page(0) + 0x1248), 0x100u);
    auto word = [&](uint32_t address, unsigned out_strobes) {
        card().mmio_write32(page(0) + 0x1400, address);
        card().mmio_write32(page(0) + 0x1404, 0xFF);
        for (int i = 0; i < 9; ++i) card().mmio_write32(page(0) + 0x1408, 3);
        card().mmio_write32(page(0) + 0x1408, 1);
        for (unsigned i = 0; i < out_strobes; ++i) card().mmio_write32(page(0) + 0x1408, 5);
        const uint32_t v = card().mmio_read32(page(0) + 0x1404);
        card().mmio_write32(page(0) + 0x1408, 1);
        return v;
    };
    EXPECT_EQ(word(0x80, 9), 0xAA55u);
    EXPECT_EQ(word(0x81, 9), 0x1234u);
    EXPECT_EQ(word(0x82, 9), 0xFFFFu);  // past the image
    EXPECT_EQ(word(0x80, 8), 0xFFu);    // a strobe short: the data register keeps what was written
}

}  // namespace
