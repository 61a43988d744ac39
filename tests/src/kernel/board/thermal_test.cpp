// Thermal protection and the FPGA's alarms against the simulated card: the conversions, the start-up
// checks and windows, a temperature ramp through throttling, its messages and the shutdown, cold
// readings, and the alarm interrupt's judgement of each kind.
#include "board/thermal.h"

#include <string>

#include "board_monitor_rig.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_reg.h"

namespace {

// Feeds the thermal and alarm code with simulated die temperatures and voltages and checks the
// throttle, the log and the channel's failed state. The tests over time move the clock second by
// second and poll, so averages build up as they would in service. The alarm test calls
// alarm_interrupt directly and compares what it records with the injected readings. Temperatures
// given to the card are in tenths of a degree, those the driver reports in whole degrees.
constexpr uint32_t kTprog = 800;

// Builds a single pipeline on a card with a chosen die temperature and a known tPROG, so that a
// throttle shows as the difference from 800 in register 0x94.
class ThermalTest : public BoardMonitorRigTest {
protected:
    nrvcard::CardConfig config_with(const nrvcard::Ramp& die_dc) {
        nrvcard::CardConfig config;
        config.board.die_temperature_dc = die_dc;
        config.register_image = {{0x94, kTprog}};
        return config;
    }
    nand_dev* master_on(const nrvcard::CardConfig& config) {
        make_card(config);
        nand_dev* d = monitored(0);
        initialise(d);
        EXPECT_EQ(sensor_cache_alloc(&d->channel), 0);
        return d;
    }
    // Read from the card's register and not from the driver's own state. A set bit means the
    // interrupt is masked.
    uint32_t int_mask() { return card().mmio_read32(BAR_P0_WINDOW_PAGE + TESSELA_REG_INT_MSK); }
};

TEST_F(ThermalTest, ConversionsSaturate) {
    struct Case {
        uint32_t raw;
        int32_t celsius;
    } temperatures[] = {{0, -128}, {35519, 0}, {46421, 83}, {46528, 84}, {51776, 125}, {0xFFFF, 127}};
    for (const Case& c : temperatures) EXPECT_EQ(fpga_raw_to_celsius(c.raw), c.celsius) << c.raw;
    struct Trigger {
        int32_t celsius;
        uint32_t raw;
    } triggers[] = {{85, 46528}, {0, 35456}, {-400, 0}, {400, 0xFFFF}};
    for (const Trigger& t : triggers) EXPECT_EQ(fpga_celsius_to_raw(t.celsius), t.raw) << t.celsius;
    // A third of the 16-bit range on a 3000 mV scale is 999.98, and the fraction is cut off, not
    // rounded.
    EXPECT_EQ(fpga_raw_to_millivolts(21845), 999);
    EXPECT_EQ(fpga_holdup_to_millivolts(65535), 1000);
}

TEST_F(ThermalTest, StartUpChecksAndAlarmWindows) {
    struct Case {
        int64_t core_mv, aux_mv;
        int invalid;
        const char* message;
    } cases[] = {
        {1000, 2500, 0, nullptr},
        {900, 2500, 1, "vrc0: Invalid FPGA core voltage: 899mV\n"},
        {1000, 2700, 1, "vrc0: Invalid FPGA aux voltage: 2698mV\n"},
    };
    for (const Case& c : cases) {
        nrvcard::CardConfig config;
        config.board.core_mv = c.core_mv;
        config.board.aux_mv = c.aux_mv;
        make_card(config);
        nand_dev* d = monitored(0, nullptr, 200 + (uint64_t)c.core_mv + (uint64_t)c.aux_mv);
        // Each case starts with an empty log, so the count below belongs to that case alone.
        nrvplat::clear_debug_capture();
        EXPECT_EQ(fpga_voltage_check(&d->channel), c.invalid);
        if (c.message) {
            EXPECT_EQ(logged(c.message), 1u);
        }
    }
    // The default limit leaves the FPGA's temperature alarm; another one is written as its trigger.
    make_card({});
    nand_dev* d = monitored(0, nullptr, 300);
    alarm_thresholds_program(&d->channel);
    EXPECT_EQ(written(FPGA_REG_TEMPERATURE_ALARM).size(), 0u);
    d->channel.board.mid.thermal_threshold_c = 90;
    d->channel.board.mid.powercut_holdup = 1;
    alarm_thresholds_program(&d->channel);
    // The low half carries the trigger in raw units. The upper half is the same fixed pattern
    // whatever the limit.
    EXPECT_EQ(written(FPGA_REG_TEMPERATURE_ALARM), std::vector<uint32_t>{0xC7B40000u | fpga_celsius_to_raw(90)});
    EXPECT_EQ(written(FPGA_REG_HOLDUP_LOWER).size(), 1u);
    uint16_t low = 0, high = 0;
    ASSERT_EQ(alarm_threshold_pair(&d->channel, ALARM_KIND_TEMPERATURE, &low, &high), 0);
    // 35519 is the raw value that converts to 0 degrees in the conversion test, so the window runs
    // from 0 to 90 degrees.
    EXPECT_EQ(low, 35519u);
    EXPECT_EQ(high, fpga_celsius_to_raw(90));
    d->channel.powercut_flush = 1;
    ASSERT_EQ(alarm_threshold_pair(&d->channel, ALARM_KIND_HOLDUP_FLUSH, &low, &high), 0);
    EXPECT_EQ(low, 0x4A00u);
    EXPECT_EQ(high, 29120u);
    // The kinds used in these tests are single bits. 3 has two bits set and names no kind.
    EXPECT_EQ(alarm_threshold_pair(&d->channel, 3, &low, &high), -KNRV_EINVAL);
}

// 70 degrees, up to 84 (throttled), back to 70 (released), then up to 95 (over the maximum).
TEST_F(ThermalTest, RampThroughThrottleReleaseAndShutdown) {
    nrvcard::Ramp die;
    // Points are milliseconds and tenths of a degree: {20000, 840} is 84.0 degrees at 20 seconds.
    die.points = {{0, 700}, {10000, 700}, {20000, 840}, {100000, 840}, {110000, 700}, {130000, 700}, {140000, 950}};
    nand_dev* d = master_on(config_with(die));
    tessela_channel* c = &d->channel;
    // Drops the writes made during set-up, so that the check for no throttle sees only what the
    // polls wrote.
    clear_writes();
    std::vector<uint32_t> at_84, after_release, rising;
    for (uint32_t second = 1; second <= 160; ++second) {
        advance_ms(1000);
        smp_worker_poll(c, now_us());
        const uint32_t tprog = card().mmio_read32(BAR_P0_WINDOW_PAGE + 0x94);
        // Each sample is taken just before the next slope begins: 84 degrees holds until second
        // 100 and 70 degrees until second 130. The last group starts ten seconds after the die
        // reaches 95.
        if (second == 99) at_84.push_back(tprog);
        if (second == 129) after_release.push_back(tprog);
        if (second >= 150) rising.push_back(tprog);
        if (second < 14) {
            ASSERT_TRUE(written(0x94).empty()) << "no throttle at 70 degrees, second " << second;
        }
    }
    // At 84 degrees: (84 - 78) x 128 x base x 32 / 8 >> 7, up to the average's rounding.
    ASSERT_EQ(at_84.size(), 1u);
    // 800 + 6 x 800 x 4 = 20000, with 80 ticks allowed either way.
    EXPECT_NEAR((double)at_84[0], kTprog + 6.0 * kTprog * 4, kTprog * 0.1);
    // Exact, unlike the value at 84 degrees: once released, the register must return to the base
    // with no remainder.
    EXPECT_EQ(after_release, std::vector<uint32_t>{kTprog});
    size_t activated = 0, active = 0, deactivated = 0, over = 0;
    for (const nrvplat::DebugLine& line : nrvplat::debug_capture()) {
        // Matched in two parts because the core temperature printed between them depends on the
        // average at that moment.
        activated += line.text.find("Thermal throttling activated (core ") != std::string::npos &&
                     line.text.find(", nand 0 C), please increase your BIOS fan speed settings\n") != std::string::npos;
        active += line.text.find("Thermal throttling active (core") != std::string::npos;
        deactivated += line.text.find("Thermal throttling deactivated") != std::string::npos;
        over += line.text.find("over maximum (85 C) - disabling channel.") != std::string::npos;
    }
    EXPECT_EQ(activated, 2u) << "at the first rise and again at the second";
    EXPECT_EQ(active, 1u) << "one a minute while the throttle holds";
    EXPECT_EQ(deactivated, 1u);
    EXPECT_EQ(over, 1u) << "a failed channel is not failed again";
    EXPECT_TRUE(tessela_channel_failed(c));
    // Starts at 1 because each value is compared with the one before it. The throttle goes on
    // growing after the channel has failed.
    for (size_t i = 1; i < rising.size(); ++i) EXPECT_EQ(rising[i], rising[i - 1] + 1) << "one more each second";
}

// Below 0 degrees the averages are negative: compared signed they throttle nothing and fail nothing.
TEST_F(ThermalTest, ColdReadingsNeitherThrottleNorFail) {
    nand_dev* d = master_on(config_with(nrvcard::Ramp(-200)));
    tessela_channel* c = &d->channel;
    // The four value bytes, low byte first, are -50 in tenths of a degree. Read as unsigned they
    // would be over four thousand million.
    const uint8_t nand[] = {141, 0xCE, 0xFF, 0xFF, 0xFF};  // NAND_0b at -5.0 degrees
    c->board.locations.slot[BOARD_LOC_SENSORS].sensors.temperature[3] = 0x8C;
    // master_on allocated the cache before slot 3 had an address, so it is allocated again before
    // a reading is stored there.
    ASSERT_EQ(sensor_cache_alloc(c), 0);
    sensor_row_store(c, SENSOR_KIND_TEMPERATURE, 3, nand, 1);
    uint32_t out[3];
    for (int i = 0; i < 10; ++i) {
        advance_ms(1000);
        EXPECT_EQ(thermal_poll(c, now_us(), out), 0u);
    }
    // Checked so that the test cannot pass on averages that never left 0. In an unsigned
    // comparison -20 would exceed any limit.
    EXPECT_LT(c->board.thermal.core_average_c, 0);
    EXPECT_LT(c->board.thermal.nand_average_c, 0);
    EXPECT_FALSE(tessela_channel_failed(c));
}

// Each kind is judged on its own readings; the interrupt is armed again unless a genuine temperature or
// voltage alarm came.
TEST_F(ThermalTest, AlarmMatrix) {
    struct Case {
        const char* what;
        // flags are the alarms the interrupt reports, and genuine is the subset whose readings are
        // really out of range.
        uint32_t flags, genuine;
        // With verify 0 the readings are not consulted: the injected case fails the channel
        // although nothing is out of range.
        int verify;
        bool failed;
        // For the first four alarms the kind is the flag shifted right by 8, so 0x400 gives 4.
        // Hold-up breaks the pattern: 0x1000 gives 32.
        uint32_t kind;
        uint32_t mask;
    } cases[] = {
        {"aux spurious", 0x400, 0, 1, false, 0, 0},
        {"aux", 0x400, 0x400, 1, true, 4, 4},
        {"core", 0x200, 0x200, 1, true, 2, 2},
        {"temperature", 0x100, 0x100, 1, true, 1, 1},
        {"over-temperature", 0x800, 0x800, 1, true, 8, 8},
        {"spurious aux, genuine temperature", 0x500, 0x100, 1, true, 1, 1},
        {"spurious aux, genuine core", 0x600, 0x200, 1, true, 2, 2},
        {"genuine aux, spurious core", 0x600, 0x400, 1, true, 4, 4},
        {"all spurious", 0xF00, 0, 1, false, 0, 0},
        {"injected", 0x200, 0, 0, true, 2, 2},
        {"hold-up bad", 0x1000, 0, 1, false, 32, 32},
    };
    for (const Case& k : cases) {
        // A new card for each case, because a channel that has failed stays failed.
        nand_dev* d = master_on(config_with(nrvcard::Ramp(400)));
        tessela_channel* c = &d->channel;
        // Without an injected fault the readings stay normal, which is what makes the reported
        // flags spurious.
        if (k.genuine) {
            nrvcard::Fault alarm;
            alarm.kind = nrvcard::FaultKind::board_alarm;
            alarm.flags = k.flags;
            alarm.genuine = k.genuine;
            card().inject(alarm);
        }
        // The interrupt starts out masked, so an unmasked bit afterwards shows that
        // alarm_interrupt armed it again.
        tessela_mask_interrupts(c, TESSELA_INTR_ALARM);
        nrvplat::clear_debug_capture();
        alarm_interrupt(c, 0x5E | k.flags, k.verify);
        EXPECT_EQ(tessela_channel_failed(c), k.failed) << k.what;
        EXPECT_EQ(d->alarm.kind, k.kind) << k.what;
        EXPECT_EQ(d->alarm.mask, k.mask) << k.what;
        EXPECT_EQ((int_mask() & TESSELA_INTR_ALARM) != 0, k.failed) << k.what << ": masked only after a genuine one";
        // Kind 0 means no alarm was recorded, so there is no threshold pair to compare.
        if (k.kind) {
            uint16_t low = 0, high = 0;
            alarm_threshold_pair(c, k.kind, &low, &high);
            EXPECT_EQ(d->alarm.low, low) << k.what;
            EXPECT_EQ(d->alarm.high, high) << k.what;
        }
        // The warning is expected only where readings were checked and aux was found normal, even
        // if another alarm in the same interrupt was genuine.
        if (k.flags & 0x400 && !(k.genuine & 0x400) && k.verify) {
            EXPECT_EQ(logged("vrc0: Warning: Voltage 'aux' spurious intr.\n"), 1u) << k.what;
        }
    }
}

}  // namespace
