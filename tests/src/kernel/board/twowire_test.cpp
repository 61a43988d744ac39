// The two-wire bus against the simulated card's bus engine: EEPROM reads across the pages, register
// devices, clock stretching, devices that never answer with the retries, and the bus master selector
// shared by a board's two pipelines.
#include <cstring>
#include <vector>

#include "board/twowire.h"
#include "board_rig.h"
#include "nrv-port/knrv_errno.h"
#include "nrvplat/kernel.h"

namespace {

class TwoWireTest : public BoardRigTest {
protected:
    void SetUp() override {
        BoardRigTest::SetUp();
        init_twowire_mutex();
    }
    // Under the mutex, with the bus taken.
    template <class F>
    auto on_bus(nand_dev* d, F body) {
        knrv_mutex_lock(&twowire_mutex_);
        twowire_switch_select(&d->channel);
        auto result = body(&d->channel);
        knrv_mutex_unlock(&twowire_mutex_);
        return result;
    }
};

std::vector<uint8_t> pattern(uint8_t step, uint8_t start) {
    std::vector<uint8_t> image(1024);
    for (size_t i = 0; i < image.size(); ++i) image[i] = (uint8_t)(i * step + start);
    return image;
}

TEST_F(TwoWireTest, EepromReadsTheWholeImageAcrossItsFourPagesWithOrWithoutClockStretching) {
    for (uint32_t stretch_us : {0u, 120u}) {
        SCOPED_TRACE(stretch_us);
        nrvcard::CardConfig config;
        config.board.twowire_stretch_us = stretch_us;
        config.board.eeproms = {{0xA0, pattern(7, 3)}, {0xA8, pattern(0, 0x11)}};
        make_card(config);
        nand_dev* d = wired();
        std::vector<uint8_t> got(1024, 0);
        EXPECT_EQ(on_bus(d, [&](tessela_channel* ch) { return eeprom_read(ch, 0xA0, got.data(), 1024); }), 0);
        EXPECT_EQ(got, pattern(7, 3));
        EXPECT_EQ(on_bus(d, [&](tessela_channel* ch) { return eeprom_read(ch, 0xA8, got.data(), 16); }), 0);
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 16), std::vector<uint8_t>(16, 0x11));
    }
    // Past its 1,024 bytes the addressing would reach the EEPROM at 0xA8: refused.
    nand_dev* d = wired();
    std::vector<uint8_t> over(1025, 0);
    EXPECT_EQ(on_bus(d, [&](tessela_channel* ch) { return eeprom_read(ch, 0xA0, over.data(), 1025); }), -KNRV_EPERM);
    // Byte 300 of the image at 0xA0 is word 0x2C of its second page, device 0xA2.
    EXPECT_EQ(TWOWIRE_EEPROM_DEVICE(0xA0, 300), 0xA2);
    EXPECT_EQ(TWOWIRE_EEPROM_WORD(300), 0x2C);
}

TEST_F(TwoWireTest, RegisterDevicesAreWrittenAndReadBack) {
    nrvcard::CardConfig config;
    config.board.temperature_sensor_address = 0x90;
    config.board.board_temperature_dc = nrvcard::Ramp(455);
    make_card(config);
    nand_dev* d = wired();
    tessela_channel* ch = &d->channel;
    EXPECT_EQ(on_bus(d, [](tessela_channel* c) {
                  return twowire_write_reg(c, 0xC4, 1, 0x60) | twowire_write_reg(c, 0xC4, 2, 0x80) |
                         twowire_write_reg(c, 0xC4, 3, 0x21);
              }),
              0);
    EXPECT_EQ(card().twowire_register(0xC4, 2), 0x80u);
    uint8_t value = 0;
    EXPECT_EQ(on_bus(d, [&](tessela_channel* c) { return twowire_read_reg(c, 0xC4, 3, &value); }), 0);
    EXPECT_EQ(value, 0x21);
    uint8_t three[3] = {};
    EXPECT_EQ(twowire_read_bytes(ch, 0xC4, 1, 3, three), 0);
    EXPECT_EQ(three[0], 0x60);
    EXPECT_EQ(three[1], 0x80);
    EXPECT_EQ(three[2], 0x21);
    EXPECT_EQ(twowire_read_bytes(ch, 0xC4, 1, 3, nullptr), 0) << "the bytes may be discarded";

    // The board temperature sensor answers at the address the manufacturing data gave, else at 0x98.
    EXPECT_EQ(board_temperature_read(ch), 0) << "nothing at 0x98 on this board";
    ch->board.locations.board_temp_sensor = 0x90;
    EXPECT_EQ(board_temperature_read(ch), 45);
}

TEST_F(TwoWireTest, ADeviceThatNeverAcknowledgesFailsEveryKindOfAccess) {
    nrvcard::CardConfig config;
    config.board.temperature_sensor = false;
    make_card(config);
    nand_dev* d = wired();
    tessela_channel* ch = &d->channel;
    EXPECT_EQ(twowire_probe(ch, 0x98), 0);
    EXPECT_EQ(twowire_probe(ch, 0xC4), 1);
    uint8_t value = 0;
    EXPECT_EQ(twowire_read_bytes(ch, 0x98, 0, 1, &value), -KNRV_EPERM);
    EXPECT_EQ(on_bus(d, [&](tessela_channel* c) { return twowire_read_reg(c, 0x98, 0, &value); }), -KNRV_EPERM);
    EXPECT_EQ(on_bus(d, [](tessela_channel* c) { return twowire_write_reg(c, 0x98, 0, 1); }), -KNRV_EPERM);
    EXPECT_EQ(on_bus(d, [&](tessela_channel* c) { return eeprom_read(c, 0xB0, &value, 1); }), -KNRV_EPERM);

    // The retrying read sleeps between its tries and answers 0; the block read gives up with -ENODEV.
    const uint64_t before = nrvplat::clock_elapsed();
    uint8_t got = 0xAA;
    with_clock_running([&] { got = twowire_read_byte_retry(ch, 0x98, 0); });
    EXPECT_EQ(got, 0);
    EXPECT_GE(nrvplat::clock_elapsed() - before, 4u * TWOWIRE_RETRY_WAIT_US * 10);
    std::vector<uint8_t> block(256);
    EXPECT_EQ(twowire_read_block256(ch, 0x98, 0, block.data()), -KNRV_ENODEV);
    EXPECT_EQ(twowire_read_block256(ch, 0xC4, 0, block.data()), 0);
}

TEST_F(TwoWireTest, SelectorStatesMapToWhatIsWrittenAndWhoOwnsTheBus) {
    struct Case {
        uint8_t state, write;
        int owner;
    } cases[] = {{4, 0xFF, 0}, {9, 0x00, 0}, {2, 0x05, -1}, {15, 0x01, -1}, {5, 0x04, 1}, {8, 0xFF, 1}, {0, 0x04, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(twowire_selector_write_for(c.state), c.write) << (int)c.state;
        EXPECT_EQ(twowire_selector_owner_of(c.state), c.owner) << (int)c.state;
    }
}

TEST_F(TwoWireTest, TwoPipelinesTakeTheBusInTurnAndTheSameOneTwiceAsksTheSelectorOnce) {
    nrvcard::CardConfig config;
    config.pipelines = 2;
    config.board.selector_stateful = true;
    make_card(config);
    nand_dev* p0 = wired(0);
    nand_dev* p1 = wired(1, p0);
    volatile int32_t owner = -1;
    p0->channel.board.bus_owner = &owner;
    p1->channel.board.bus_owner = &owner;
    // Only the owner reaches the EEPROM behind the selector.
    auto reaches_eeprom = [&](nand_dev* d) {
        knrv_mutex_lock(&twowire_mutex_);
        uint8_t value = 0;
        const int rc = twowire_read_reg(&d->channel, 0xA0, 0, &value);
        knrv_mutex_unlock(&twowire_mutex_);
        return rc == 0;
    };
    auto take = [&](nand_dev* d) {
        knrv_mutex_lock(&twowire_mutex_);
        EXPECT_EQ(twowire_switch_select(&d->channel), 0);
        const int who = twowire_switch_owner(&d->channel);
        knrv_mutex_unlock(&twowire_mutex_);
        return who;
    };
    EXPECT_FALSE(reaches_eeprom(p0)) << "nobody owns the bus at first";
    EXPECT_EQ(take(p0), 0);
    EXPECT_EQ(owner, 1) << "the first pipeline's flag";
    EXPECT_TRUE(reaches_eeprom(p0));
    EXPECT_FALSE(reaches_eeprom(p1));
    EXPECT_EQ(take(p1), 1);
    EXPECT_EQ(owner, 0);
    EXPECT_TRUE(reaches_eeprom(p1));
    EXPECT_FALSE(reaches_eeprom(p0));

    // Pipeline 0 recorded as the last to take it: the selector is not asked, so the bus stays pipeline 1's.
    owner = 1;
    take(p0);
    EXPECT_FALSE(reaches_eeprom(p0));
    owner = 0;
    take(p0);
    EXPECT_TRUE(reaches_eeprom(p0));
}

}  // namespace
