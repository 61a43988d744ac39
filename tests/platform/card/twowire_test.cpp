// The board's two-wire bus driven bit by bit as the driver drives it: each device's transactions, the
// register pointer kept across STOP, the selector's views in both modes, EEPROM reads, page writes and
// the write protect, the power monitor's 16-bit registers, clock stretching, and the protocol errors.
#include "card_fixture.h"

using cardtest::TwoWireDriver;

namespace {

class TwoWireTest : public CardTest {
protected:
    void configure_card(nrvcard::CardConfig& c) override {
        c.board.current_ma = 10000;
        c.board.external_power_device = true;
        c.board.external_power = true;
        configure_board(c);
    }
    virtual void configure_board(nrvcard::CardConfig& c) { (void)c; }
    // The driver's eeprom_read: byte i at base + ((i >> 7) & 0xFE), word i & 0xFF, one transaction each.
    std::vector<uint8_t> eeprom_read(uint8_t base, size_t from, size_t n) {
        TwoWireDriver bus = twowire();
        std::vector<uint8_t> out;
        for (size_t i = from; i < from + n; ++i) {
            uint8_t b = 0;
            EXPECT_TRUE(bus.read_reg(static_cast<uint8_t>(base + ((i >> 7) & 0xFE)), static_cast<uint8_t>(i), &b)) << i;
            out.push_back(b);
        }
        return out;
    }
};

class TwoMasterTest : public TwoWireTest {
    void configure_board(nrvcard::CardConfig& c) override { c.pipelines = 2; }
};
class StatefulSelectorTest : public TwoWireTest {
    void configure_board(nrvcard::CardConfig& c) override {
        c.pipelines = 2;
        c.board.selector_stateful = true;
    }
};
class StretchTest : public TwoWireTest {
    void configure_board(nrvcard::CardConfig& c) override { c.board.twowire_stretch_us = 60; }
};

}  // namespace

TEST_F(TwoWireTest, DevicesOfTheDefaultBoardAnswerAtTheirAddresses) {
    TwoWireDriver bus = twowire();
    for (uint8_t dev : {0xA0, 0xA2, 0xA4, 0xA6, 0x80, 0x98, 0xC4, 0xDE, 0xE0}) EXPECT_TRUE(bus.probe(dev)) << int(dev);
    for (uint8_t dev : {0xA8, 0xB0, 0x88, 0x8A, 0x8C, 0x90}) EXPECT_FALSE(bus.probe(dev)) << int(dev);
    uint8_t b = 0;
    EXPECT_FALSE(bus.read_reg(0xA8, 0, &b)) << "an absent device never acknowledges";
    EXPECT_EQ(bus.line() & 0x1Fu, 0x1Eu) << "both lines released and high after the transaction, bit 0 clear";

    // The board temperature sensor: register 0 in whole degrees.
    ASSERT_TRUE(bus.read_reg(0x98, 0, &b));
    EXPECT_EQ(b, 30);

    // The LED controller keeps what the driver's start-up writes.
    const uint8_t init[][2] = {{2, 0x80}, {1, 0x60}, {4, 0x80}, {3, 0x20}, {5, 0x4E}};
    for (const auto& w : init) EXPECT_TRUE(bus.write_reg(0xC4, w[0], w[1]));
    for (const auto& w : init) EXPECT_EQ(card().twowire_register(0xC4, w[0]), w[1]);

    // The external-power device: four command bytes, then its status most significant byte first.
    EXPECT_TRUE(bus.transaction([&] {
        bus.start();
        return bus.write_byte(0xDE) && bus.write_byte(0x04) && bus.write_byte(0x00) && bus.write_byte(0x3D) &&
               bus.write_byte(0x8F);
    }));
    uint8_t status[4] = {};
    EXPECT_TRUE(bus.transaction([&] {
        bus.start();
        if (!bus.write_byte(0xDF)) return false;
        for (int i = 0; i < 4; ++i) status[i] = bus.read_byte(i == 3);
        return true;
    }));
    EXPECT_EQ(status[3], 0x04) << "bit 2: external power";
    EXPECT_EQ(status[0] | status[1] | status[2], 0);
}

TEST_F(TwoWireTest, EepromHoldsTheImageWhereTheDriverAddressesIt) {
    const std::vector<uint8_t> image = nrvcard::default_mid_image();
    EXPECT_EQ(eeprom_read(0xA0, 0, 0x62), std::vector<uint8_t>(image.begin(), image.begin() + 0x62));
    // Byte 300 lives at device 0xA2, word 0x2C; the last byte at 0xA6, word 0xFF.
    EXPECT_EQ(eeprom_read(0xA0, 300, 1), std::vector<uint8_t>{0xFF});
    EXPECT_EQ(eeprom_read(0xA0, 1023, 1), std::vector<uint8_t>{0xFF});
    // A sequential read runs on through the page boundary.
    TwoWireDriver bus = twowire();
    uint8_t run[4] = {};
    ASSERT_TRUE(bus.read_bytes(0xA0, 0x5E, run, 4));
    EXPECT_EQ(std::vector<uint8_t>(run, run + 4), std::vector<uint8_t>(image.begin() + 0x5E, image.begin() + 0x62));
}

// Writes while 0x100C forbids them are acknowledged and dropped; allowed, a byte takes 5 ms, during
// which the EEPROM does not answer; bytes past a 16-byte write page wrap onto its start.
TEST_F(TwoWireTest, EepromWritesFollowTheProtectAndTheirPages) {
    TwoWireDriver bus = twowire();
    EXPECT_EQ(reg_read(0, 0x100C) >> 31, 1u) << "forbidden from power-on";
    EXPECT_TRUE(bus.write_reg(0xA2, 0x10, 0x11)) << "acknowledged";
    EXPECT_EQ(card().eeprom_image(0xA0)[0x110], 0xFF) << "and dropped";

    reg_write(0, 0x100C, 0);
    EXPECT_EQ(reg_read(0, 0x100C) >> 31, 0u);
    EXPECT_TRUE(bus.write_reg(0xA2, 0x10, 0x11));
    EXPECT_EQ(card().eeprom_image(0xA0)[0x110], 0x11);
    EXPECT_FALSE(bus.probe(0xA0)) << "inside the write cycle";
    TwoWireDriver::wait(5000);
    EXPECT_TRUE(bus.probe(0xA0));

    // Twenty bytes from word 0xA4: the write page is 0xA0-0xAF, so byte 12 wraps onto 0xA0 and bytes
    // 16-19 overwrite the first four.
    card().allow_violations(true);
    TwoWireDriver::wait(5000);
    EXPECT_TRUE(bus.transaction([&] {
        bus.start();
        bool ok = bus.write_byte(0xA0) && bus.write_byte(0xA4);
        for (int i = 0; i < 20 && ok; ++i) ok = bus.write_byte(static_cast<uint8_t>(0x40 + i));
        return ok;
    }));
    EXPECT_TRUE(has_violation("eeprom.page_overflow"));
    const std::vector<uint8_t> img = card().eeprom_image(0xA0);
    EXPECT_EQ(img[0xA4], 0x50);
    EXPECT_EQ(img[0xA7], 0x53);
    EXPECT_EQ(img[0xA8], 0x44);
    EXPECT_EQ(img[0xAF], 0x4B);
    EXPECT_EQ(img[0xA0], 0x4C) << "byte 12 landed on the page start";
    EXPECT_EQ(img[0xA3], 0x4F);
    EXPECT_EQ(img[0xB0], 0xFF) << "nothing past the page";

    reg_write(0, 0x100C, 1);
    EXPECT_EQ(reg_read(0, 0x100C) >> 31, 1u);
}

TEST_F(TwoWireTest, StuckWriteProtectKeepsItsState) {
    nrvcard::Fault stuck;
    stuck.kind = nrvcard::FaultKind::eeprom_protect_stuck;
    stuck.status = 1;   // stays forbidden
    stuck.sticky = true;
    const int id = card().inject(stuck);
    reg_write(0, 0x100C, 0);
    EXPECT_EQ(reg_read(0, 0x100C) >> 31, 1u);
    card().clear_fault(id);
    reg_write(0, 0x100C, 0);
    stuck.status = 0;   // stays allowed
    card().inject(stuck);
    reg_write(0, 0x100C, 1);
    EXPECT_EQ(reg_read(0, 0x100C) >> 31, 0u);
}

// 16-bit registers, most significant byte first; readings of the configured current; peaks reset by 1.
TEST_F(TwoWireTest, PowerMonitorRegisters) {
    TwoWireDriver bus = twowire();
    uint16_t v = 0;
    ASSERT_TRUE(bus.read16(0x80, 0, &v));
    EXPECT_EQ(v, 0x399F) << "configuration at power-on";
    EXPECT_TRUE(bus.write16(0x80, 0, 0x8000));
    EXPECT_TRUE(bus.write16(0x80, 0, 0x299F));
    EXPECT_TRUE(bus.write16(0x80, 20, 10498));   // 24750 mW
    ASSERT_TRUE(bus.read16(0x80, 0, &v));
    EXPECT_EQ(v, 0x299F);
    ASSERT_TRUE(bus.read16(0x80, 20, &v));
    EXPECT_EQ(v, 10498);
    ASSERT_TRUE(bus.read16(0x80, 6, &v));
    EXPECT_EQ(v * 40000 / 32767, 10000) << "the driver's mA";
    ASSERT_TRUE(bus.read16(0x80, 4, &v));
    EXPECT_EQ(v >> 1, 12150) << "bus millivolts";
    ASSERT_TRUE(bus.read16(0x80, 3, &v));
    EXPECT_EQ(v * 10, 20000) << "shunt microvolts over 2 milliohms";
    ASSERT_TRUE(bus.read16(0x80, 11, &v));
    EXPECT_NEAR(uint32_t(v) * 480000 / 19660, 121500, 25) << "power peak in mW: 10 A at 12.15 V";
    EXPECT_TRUE(bus.write16(0x80, 11, 1));
    // The register pointer stays across STOP: a plain read transfer reads register 11 again.
    EXPECT_TRUE(bus.transaction([&] {
        bus.start();
        if (!bus.write_byte(0x81)) return false;
        v = static_cast<uint16_t>(bus.read_byte(false) << 8);
        v |= bus.read_byte(true);
        return true;
    }));
    EXPECT_GT(v, 0);
    // A third data byte of a 16-bit write is refused.
    EXPECT_FALSE(bus.transaction([&] {
        bus.start();
        return bus.write_byte(0x80) && bus.write_byte(20) && bus.write_byte(1) && bus.write_byte(2) && bus.write_byte(3);
    }));
}

TEST_F(TwoMasterTest, TrivialSelectorGivesEachMasterTheBus) {
    uint8_t state = 0;
    ASSERT_TRUE(twowire(0).read_reg(0xE0, 1, &state));
    EXPECT_EQ(state & 0xF, 4);
    ASSERT_TRUE(twowire(1).read_reg(0xE0, 1, &state));
    EXPECT_EQ(state & 0xF, 8);
    EXPECT_TRUE(twowire(1).probe(0xA0));
    EXPECT_TRUE(twowire(0).probe(0xA0));
}

// The driver takes the bus by writing its table's value for the state it read: state 0 -> 0x04 for
// master 0; master 1 then sees 10 (owned by 0), writes 0x01 and owns it; master 0 sees 5.
TEST_F(StatefulSelectorTest, OwnerDecidesWhoReachesTheDevices) {
    TwoWireDriver m0 = twowire(0), m1 = twowire(1);
    uint8_t state = 0;
    ASSERT_TRUE(m0.read_reg(0xE0, 1, &state));
    EXPECT_EQ(state & 0xF, 0);
    ASSERT_TRUE(m1.read_reg(0xE0, 1, &state));
    EXPECT_EQ(state & 0xF, 2);
    EXPECT_FALSE(m0.probe(0xA0)) << "nobody owns the downstream bus";

    EXPECT_TRUE(m0.write_reg(0xE0, 1, 0x04));
    ASSERT_TRUE(m0.read_reg(0xE0, 1, &state));
    EXPECT_EQ(state & 0xF, 4);
    EXPECT_TRUE(m0.probe(0xA0));
    ASSERT_TRUE(m1.read_reg(0xE0, 1, &state));
    EXPECT_EQ(state & 0xF, 10);
    EXPECT_FALSE(m1.probe(0xA0));

    EXPECT_TRUE(m1.write_reg(0xE0, 1, 0x01));
    ASSERT_TRUE(m1.read_reg(0xE0, 1, &state));
    EXPECT_EQ(state & 0xF, 8);
    ASSERT_TRUE(m0.read_reg(0xE0, 1, &state));
    EXPECT_EQ(state & 0xF, 5);
    EXPECT_TRUE(m1.probe(0xA0));
    EXPECT_FALSE(m0.probe(0xA0));
}

// Before each byte it sends the EEPROM holds the clock low for 60 us; the driver's bits wait for the
// clock, so the reads come out right.
TEST_F(StretchTest, StretchedClockIsWaitedOut) {
    const std::vector<uint8_t> image = nrvcard::default_mid_image();
    EXPECT_EQ(eeprom_read(0xA0, 0, 8), std::vector<uint8_t>(image.begin(), image.begin() + 8));
    TwoWireDriver bus = twowire();
    EXPECT_TRUE(bus.transaction([&] {
        bus.start();
        if (!bus.write_byte(0xA1)) return false;
        bus.set(TwoWireDriver::kSda, true);
        bus.set(TwoWireDriver::kScl, true);
        EXPECT_FALSE(bus.line() & TwoWireDriver::kSclIn) << "held low by the device";
        TwoWireDriver::wait(60);
        EXPECT_TRUE(bus.line() & TwoWireDriver::kSclIn);
        TwoWireDriver::wait(3);
        bus.set(TwoWireDriver::kScl, false);
        for (int i = 1; i < 8; ++i) bus.read_bit();
        bus.write_bit(true);
        return true;
    }));
}

// What a real bus does with a driver's mistakes, and the checker's names for them.
TEST_F(TwoWireTest, ProtocolErrors) {
    card().allow_violations(true);
    TwoWireDriver bus = twowire();
    reg_write(0, 0x100C, 0);
    // A STOP three bits into the data byte: the write is abandoned.
    bus.transaction([&] {
        bus.start();
        bool ok = bus.write_byte(0xA0) && bus.write_byte(0x00);
        for (int i = 0; i < 3; ++i) bus.write_bit(0);
        return ok;
    });
    EXPECT_TRUE(has_violation("twowire.stop_in_byte"));
    EXPECT_EQ(card().eeprom_image(0xA0)[0], 0x02) << "nothing written";
    EXPECT_TRUE(bus.probe(0xA0)) << "no write cycle began";

    // Data bytes ended by a repeated START instead of a STOP: a write is made only at STOP.
    TwoWireDriver::wait(5000);
    bus.transaction([&] {
        bus.start();
        bool ok = bus.write_byte(0xA0) && bus.write_byte(0x00) && bus.write_byte(0x55);
        bus.start();
        return ok && bus.write_byte(0xA0);
    });
    EXPECT_EQ(card().eeprom_image(0xA0)[0], 0x02) << "nothing written at the repeated START";

    // Clocking bytes in without a START: nobody answers, all ones.
    bus.transaction([&] {
        EXPECT_EQ(bus.read_byte(true), 0xFF);
        return true;
    });
    EXPECT_TRUE(has_violation("twowire.no_start"));

    // A START in the middle of a byte.
    bus.transaction([&] {
        bus.start();
        bus.write_bit(1);
        bus.start();
        return bus.write_byte(0x98);
    });
    EXPECT_TRUE(has_violation("twowire.start_in_byte"));

    // A device made silent by a fault never acknowledges while the fault holds.
    nrvcard::Fault silent;
    silent.kind = nrvcard::FaultKind::twowire_silent;
    silent.where.device = 0x98;
    silent.sticky = true;
    const int id = card().inject(silent);
    uint8_t b = 0;
    EXPECT_FALSE(bus.read_reg(0x98, 0, &b));
    EXPECT_TRUE(bus.probe(0xA0));
    card().clear_fault(id);
    EXPECT_TRUE(bus.read_reg(0x98, 0, &b));
}
