// The board's sensors as the driver reads them (ADC registers following their ramps in virtual time,
// extremes, the sensor devices of board types 4 and 5), the alarm words the readings raise and their
// masks, alarms made genuine or left spurious, the power alarm, and the board's images across a reboot.
#include <filesystem>
#include <fstream>

#include "bounded_memory.h"
#include "card_fixture.h"
#include "nrvplat/kernel.h"

using namespace cardtest;

namespace {

constexpr uint64_t kMs = 10000;   // 100 ns units
constexpr uint32_t kAlarm = 0x5E, kPowerAlarm = 0x62;

// The driver's conversions.
int temperature(uint32_t raw) { return static_cast<int8_t>((raw & 0xFFFF) * 63 / 8192 - 273); }
int millivolts(uint32_t raw) { return static_cast<int>(((raw & 0xFFFF) / 64) * 3000 / 1024); }

class BoardTest : public CardTest {
protected:
    void configure_card(nrvcard::CardConfig& c) override {
        c.board.die_temperature_dc.points = {{0, 400}, {1000, 900}, {2000, 400}};
        configure_board(c);
    }
    virtual void configure_board(nrvcard::CardConfig& c) { (void)c; }
    void SetUp() override {
        CardTest::SetUp();
        if (HasFatalFailure()) return;
        start_engines(0);
    }
    void restart(const nrvcard::CardConfig& c) {
        make_card(c);
        start_engines(0);
    }
    void at_ms(uint64_t ms) {
        const uint64_t now = nrvplat::clock_elapsed();
        if (ms * kMs > now) nrvplat::clock_advance(ms * kMs - now);
    }
    std::vector<uint32_t> words_now() {
        reg_read(0, 0x38);   // any read lets the readings move
        return take_words(0);
    }
};

class SensorDeviceTest : public BoardTest {
    void configure_board(nrvcard::CardConfig& c) override {
        c.board.mezz_sensors = true;
        c.board.mezz_temperatures = {{141, 512}, {142, nrvcard::Ramp{}}};
        c.board.mezz_rails = {{3, 1200}};
        c.board.adapter_sensors = true;
        c.board.adapter_temperatures = {{128, 250}};
    }
};

}  // namespace

TEST_F(BoardTest, ReadingsFollowTheirRampsInVirtualTime) {
    EXPECT_EQ(temperature(reg_read(0, 0x510)), 40);
    at_ms(500);
    EXPECT_EQ(temperature(reg_read(0, 0x510)), 65);
    at_ms(1500);
    const uint32_t die = reg_read(0, 0x510);
    EXPECT_EQ(temperature(die), 65);
    EXPECT_EQ(temperature(die >> 16), 90) << "the highest so far";
    EXPECT_NEAR(millivolts(reg_read(0, 0x514)), 1000, 2);
    EXPECT_NEAR(millivolts(reg_read(0, 0x518)), 2500, 2);
    const uint32_t core = reg_read(0, 0x55C);
    EXPECT_EQ(core & 0xFFFF, reg_read(0, 0x514)) << "extremes consistent with the reading";
    EXPECT_EQ(core >> 16, reg_read(0, 0x514));
    EXPECT_EQ(reg_read(0, 0x550), 24000u) << "the hold-up reading";
    EXPECT_EQ(reg_read(0, 0x51C), 0xC7B40000u | 46528) << "85 degrees at power-on";
    EXPECT_TRUE(words_now().empty()) << "every reading inside its window";
}

// Each reading leaving its window raises one '^' with its flag (bits of the whole word); the mask
// 0x1000000 holds new ones back; re-entering rearms.
TEST_F(BoardTest, ReadingsRaiseAlarmWords) {
    at_ms(900);   // 85 degrees
    EXPECT_EQ(words_now(), (std::vector<uint32_t>{kAlarm | 0x100}));
    at_ms(1000);
    EXPECT_TRUE(words_now().empty()) << "one edge, one word";
    ack(0);
    at_ms(1800);
    words_now();   // back inside: rearmed
    reg_write(0, 0x500, 0x1000000);
    at_ms(2500);
    EXPECT_TRUE(words_now().empty());

    // An over-temperature of 130 degrees, with the mask cleared: temperature and over-temperature.
    reg_write(0, 0x500, 0);
    nrvcard::CardConfig c;
    c.board.die_temperature_dc.points = {{0, 400}, {3000, 400}, {3001, 1300}, {4000, -500}};
    c.board.core_mv.points = {{0, 1000}, {5000, 1000}, {5001, 1100}};
    c.board.aux_mv.points = {{0, 2500}, {6000, 2500}, {6001, 2350}};
    restart(c);
    at_ms(3001);
    EXPECT_EQ(words_now(), (std::vector<uint32_t>{kAlarm | 0x100 | 0x800}));
    at_ms(3990);   // under 0 degrees: the window's bottom
    words_now();
    at_ms(5001);
    EXPECT_EQ(words_now(), (std::vector<uint32_t>{kAlarm | 0x200}));
    at_ms(6001);
    EXPECT_EQ(words_now(), (std::vector<uint32_t>{kAlarm | 0x400}));
}

TEST_F(BoardTest, SubZeroTemperatureIsAnAlarm) {
    nrvcard::CardConfig c;
    c.board.die_temperature_dc.points = {{0, 50}, {100, -20}};
    restart(c);
    at_ms(100);
    EXPECT_EQ(words_now(), (std::vector<uint32_t>{kAlarm | 0x100}));
    EXPECT_EQ(temperature(reg_read(0, 0x510)), -2);
}

// Once the driver programs the window, the hold-up reading leaving it is "bad" and coming back "good".
TEST_F(BoardTest, HoldUpReadingCrossingItsWindow) {
    nrvcard::CardConfig c;
    c.board.holdup.points = {{0, 24000}, {100, 24000}, {101, 10000}, {200, 10000}, {201, 24000}};
    restart(c);
    reg_write(0, 0x54C, 0x4A00);
    reg_write(0, 0x548, 0x71C0);
    EXPECT_TRUE(words_now().empty()) << "programming the window raises nothing";
    at_ms(101);
    EXPECT_EQ(words_now(), (std::vector<uint32_t>{kAlarm | 0x1000}));
    at_ms(201);
    EXPECT_EQ(words_now(), (std::vector<uint32_t>{kAlarm | 0x2000}));
}

// An injected alarm word: the genuine flags move their readings out of the window, the others stay as
// they are, so the driver judges those spurious.
TEST_F(BoardTest, InjectedAlarmWithGenuineAndSpuriousFlags) {
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::board_alarm;
    f.flags = 0x100 | 0x400;
    f.genuine = 0x100;
    card().inject(f);
    EXPECT_EQ(take_words(0), (std::vector<uint32_t>{kAlarm | 0x500}));
    EXPECT_GE(temperature(reg_read(0, 0x510)), 85) << "at or above the threshold: genuine";
    const uint32_t aux = reg_read(0, 0x518), extremes = reg_read(0, 0x560);
    EXPECT_TRUE(aux >= 51883 && aux <= 57343 && (extremes & 0xFFFF) > 51882 && (extremes >> 16) < 0xE000)
        << "aux readings inside: spurious";
    EXPECT_TRUE(words_now().empty()) << "the moved reading raises no second word";

    f.flags = f.genuine = 0x200;
    card().inject(f);
    EXPECT_EQ(take_words(0), (std::vector<uint32_t>{kAlarm | 0x200}));
    const uint32_t core = reg_read(0, 0x514);
    EXPECT_TRUE(core < 20754 && (reg_read(0, 0x55C) & 0xFFFF) <= 20753) << "core and its minimum outside";
}

// Above the power monitor's limit with 0xC00 bit 0 set: 0x73C bit 14 and one 'b', until 0xC04 re-arms.
TEST_F(BoardTest, PowerAlarmFollowsThePowerMonitor) {
    nrvcard::CardConfig c;
    c.board.current_ma.points = {{0, 1000}, {100, 1000}, {101, 2500}};
    restart(c);
    TwoWireDriver bus = twowire();
    ASSERT_TRUE(bus.write16(0x80, 20, 10498));   // 41 x 600 = 24600 mW
    reg_write(0, 0xC00, 1);
    at_ms(101);   // 2.5 A at 12.15 V: 30375 mW
    EXPECT_EQ(words_now(), (std::vector<uint32_t>{kPowerAlarm}));
    EXPECT_TRUE(reg_read(0, 0x73C) & (1u << 14));
    EXPECT_TRUE(words_now().empty()) << "latched";
    reg_write(0, 0xC04, 1);
    EXPECT_EQ(words_now(), (std::vector<uint32_t>{kPowerAlarm})) << "re-armed while still above";
    reg_write(0, 0x500, 0x4000000);
    reg_write(0, 0xC04, 1);
    EXPECT_TRUE(words_now().empty()) << "the word masked";
    EXPECT_TRUE(reg_read(0, 0x73C) & (1u << 14)) << "the bit set all the same";

    reg_write(0, 0x500, 0);
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::power_alarm;
    restart(nrvcard::CardConfig{});
    EXPECT_FALSE(reg_read(0, 0x73C) & (1u << 14));
    card().inject(f);
    EXPECT_TRUE(reg_read(0, 0x73C) & (1u << 14));
    EXPECT_EQ(take_words(0), (std::vector<uint32_t>{kPowerAlarm}));
}

TEST_F(SensorDeviceTest, SensorDevicesOfBoardTypesFourAndFive) {
    TwoWireDriver bus = twowire();
    uint8_t count = 0;
    ASSERT_TRUE(bus.read_reg(0x88, 16, &count));
    EXPECT_EQ(count, 10) << "two temperature records";
    uint8_t rec[10] = {};
    ASSERT_TRUE(bus.read_bytes(0x88, 17, rec, count));
    EXPECT_EQ(rec[0], 141);
    EXPECT_EQ(rec[1] | rec[2] << 8, 512);
    EXPECT_EQ(rec[5], 142);
    ASSERT_TRUE(bus.read_reg(0x88, 18, &count));
    EXPECT_EQ(count, 5);
    ASSERT_TRUE(bus.read_bytes(0x8C, 17, rec, 5));
    EXPECT_EQ(rec[0], 128);
    EXPECT_EQ(rec[1], 250);
    ASSERT_TRUE(bus.read_reg(0x8C, 18, &count));
    EXPECT_EQ(count, 0) << "no rails on the adapter device";
}

// What the driver wrote to an EEPROM and to the controller's slots lives in <folder>/board.img and comes
// back on the next card; a damaged file is refused whole and kept aside.
TEST_F(BoardTest, BoardImagesSurviveAReboot) {
    const std::string flash = root() + "/flash";
    nrvcard::CardConfig c;
    c.smp_present = true;
    make_card(c);
    card().set_flash_folder(flash);
    reg_write(0, 0x100C, 0);
    ASSERT_TRUE(twowire().write_reg(0xA2, 0x05, 0x77));
    card().flush_flash();
    ASSERT_TRUE(std::filesystem::exists(flash + "/board.img"));

    make_card(c);
    EXPECT_EQ(card().eeprom_image(0xA0)[0x105], 0xFF) << "a card without the folder has the scenario's image";
    card().set_flash_folder(flash);
    EXPECT_EQ(card().eeprom_image(0xA0)[0x105], 0x77);
    EXPECT_EQ(card().smp_object({5}, 7, 0), nrvcard::default_mid_image());

    make_card(c);   // the card before saved its images as it went
    {
        std::fstream f(flash + "/board.img", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('x');
    }
    card().allow_violations(true);
    card().set_flash_folder(flash);
    EXPECT_TRUE(has_violation("flash.refused"));
    EXPECT_EQ(card().eeprom_image(0xA0)[0x105], 0xFF) << "nothing of a damaged file is taken";
    EXPECT_TRUE(std::filesystem::exists(flash + "/board.img.refused"));
}

// A board file far larger than its records can be (a sparse one costs no disk) is refused from its header
// and size, or at its first record, without being read whole.
TEST_F(BoardTest, AHugeBoardFileIsRefusedWithoutBeingReadWhole) {
    const std::string flash = root() + "/flash", file = flash + "/board.img";
    constexpr uint64_t kRecordBytes = 16 + nrvcard::kMidImageBytes + 8;
    const struct {
        const char* name;
        uint32_t records;
        uint64_t size;
        const char* reason;
    } cases[] = {
        {"one record and a huge file", 1, uint64_t(64) << 30, "its length does not match its records"},
        {"records of zeros filling a huge file", 1u << 26, 16 + (uint64_t(1) << 26) * kRecordBytes,
         "record 0 checksum mismatch"},
    };
    nrvcard::CardConfig c;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The card before is gone first: it saves its state into its flash folder as it goes.
        make_card(c);
        card().allow_violations(true);
        std::filesystem::remove_all(flash);
        std::filesystem::create_directories(flash);
        {
            std::ofstream f(file, std::ios::binary);
            const uint8_t header[16] = {'N', 'R', 'V', 'B', 'O', 'A', 'R', 'D', 1, 0, 0, 0,
                                        uint8_t(k.records), uint8_t(k.records >> 8), uint8_t(k.records >> 16),
                                        uint8_t(k.records >> 24)};
            f.write(reinterpret_cast<const char*>(header), sizeof header);
        }
        std::filesystem::resize_file(file, k.size);
        EXPECT_TRUE(within_bounded_memory([&] {
            card().set_flash_folder(flash);
            for (const nrvcard::Violation& v : card().violations()) {
                if (v.check == "flash.refused" && v.detail.find(k.reason) != std::string::npos) return true;
            }
            return false;
        }));
    }
}
