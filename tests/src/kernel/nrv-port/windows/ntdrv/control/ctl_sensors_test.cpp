// The sensor and power controls' handlers on a controller set up for its monitoring, against the
// simulated card: the records field by field, the refusals and the alarm arming.
#include <cstring>

#include "board/power_monitor.h"
#include "board/thermal.h"
#include "board_monitor_rig.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/windows/ntdrv/control/control_handlers.h"
#include "nrv/sensors.h"

namespace {

// Calls the sensor, power, alert-setpoint and write-regulation handlers directly, without the
// dispatcher, on a controller whose card draws a known 2 A at 12 V. Each test starts with board(),
// which builds the card, brings up its monitoring and polls once, so that the handlers have
// readings to report. The tests then plant throttle state, cached rows or alarm flags in the
// channel and check the record that comes back. Records filled with 0xAA beforehand show whether
// the handler wrote a field or left it alone.
class CtlSensorsTest : public BoardMonitorRigTest {
protected:
    // The electrical values must be in the config before make_card, and the power monitor is
    // marked present before initialise runs. The poll comes last because it needs the sensor cache
    // allocated just before it. The returned controller is what the handlers take.
    nand_dev* board(nrvcard::CardConfig config = {}) {
        config.board.current_ma = 2000;
        config.board.bus_mv = 12000;
        make_card(config);
        nand_dev* d = monitored(0);
        d->identity.power_monitor_present = 1;
        initialise(d);
        EXPECT_EQ(sensor_cache_alloc(&d->channel), 0);
        sensors_poll_direct(&d->channel);
        return d;
    }
};

// The planted throttle state gives the derived fields: 400 of a base of 800 is 50 percent, and
// level 7 is reported as 8. Power follows from the card's config, 12000 mV times 2000 mA being
// 24000 mW. The temperature register holds the present value in its low 16 bits and the peak in
// its high 16 bits.
TEST_F(CtlSensorsTest, SensorsRecordCarriesTheAdcPowerMonitorAndThrottle) {
    nand_dev* d = board();
    tessela_channel* c = &d->channel;
    c->board.throttle.base[THROTTLE_TPROG] = 800;
    c->board.throttle.last[THROTTLE_THERMAL][THROTTLE_TPROG] = 400;
    c->board.power.level = 7;
    ctl_sensors s;
    memset(&s, 0xAA, sizeof(s));
    ASSERT_EQ(nrv_ioctl_get_sensors(d, &s), 0);
    const uint32_t temperature = card().mmio_read32(BAR_P0_WINDOW_PAGE + FPGA_REG_TEMPERATURE);
    EXPECT_EQ(s.temperature, (uint16_t)temperature);
    EXPECT_EQ(s.temperature_peak, (uint16_t)(temperature >> 16));
    EXPECT_EQ(s.core, card().mmio_read32(BAR_P0_WINDOW_PAGE + FPGA_REG_CORE) & 0xFFFF);
    EXPECT_EQ(s.aux, card().mmio_read32(BAR_P0_WINDOW_PAGE + FPGA_REG_AUX) & 0xFFFF);
    EXPECT_EQ(s.power_monitor_present, 1u);
    EXPECT_EQ(s.rail_mv, 12000u);
    EXPECT_EQ(s.rail_ma, 2000u);
    EXPECT_EQ(s.power_mw, 24000u);
    EXPECT_EQ(s.bus_peak_high, 12000u) << "register 9 halved: millivolts";
    EXPECT_EQ(s.shunt_uv, 4000u);
    EXPECT_EQ(s.power_peak_mw, 24000u);
    EXPECT_EQ(s.thermal_throttle, 400u);
    EXPECT_EQ(s.power_level, 8u);
    EXPECT_EQ(s.throttle_percent, 50u);
    EXPECT_EQ(s.reserved17, 0u) << "the record is cleared";
}

// Rows 3 and 4 are offered 40 records each, 80 in all, so the 64-entry record must cut the list
// off. Entry 1 is id 140, the 0x8C set as the location, and the first stored record, id 141,
// follows it. Entry 63 still belongs to node 4, so the cut falls inside the last row filled.
TEST_F(CtlSensorsTest, SensorValuesStopAtSixtyFour) {
    nand_dev* d = board();
    tessela_channel* c = &d->channel;
    c->board.locations.slot[BOARD_LOC_SENSORS].sensors.temperature[3] = 0x8C;
    c->board.locations.slot[BOARD_LOC_SENSORS].sensors.temperature[4] = 0x8C;
    // The cache was already allocated in board(); this second call comes after the two locations
    // are changed and before any rows are stored.
    ASSERT_EQ(sensor_cache_alloc(c), 0);
    for (uint32_t n = 0; n < BOARD_SENSOR_NODES; ++n) c->board.nodes[n].kind = (uint8_t)n;  // as without SMP
    std::vector<uint8_t> records;
    // Five bytes a record, the id first. The ids run from 141 to 149 and repeat, so equal ids
    // within a row still count as separate entries.
    for (uint32_t i = 0; i < 40; ++i) records.insert(records.end(), {(uint8_t)(141 + i % 9), (uint8_t)i, 0, 0, 0});
    sensor_row_store(c, SENSOR_KIND_TEMPERATURE, 3, records.data(), 40);
    sensor_row_store(c, SENSOR_KIND_TEMPERATURE, 4, records.data(), 40);
    ctl_sensor_values v;
    memset(&v, 0xAA, sizeof(v));
    ASSERT_EQ(nrv_ioctl_get_sensor_values(d, &v), 0);
    EXPECT_EQ(v.count, 64u);
    EXPECT_EQ(v.values[0].id, 128u) << "rows in order: the board sensor of row 0 first";
    EXPECT_EQ(v.values[1].id, 140u);
    EXPECT_EQ(v.values[2].id, 141u);
    EXPECT_EQ(v.values[2].node, 3u);
    EXPECT_EQ(v.values[2].reserved[0], 0u);
    EXPECT_EQ(v.values[63].node, 4u);
}

TEST_F(CtlSensorsTest, BoardPowerAndPowerPeaks) {
    nand_dev* d = board();
    ctl_board_power p;
    memset(&p, 0xAA, sizeof(p));
    ASSERT_EQ(nrv_ioctl_get_board_power(d, &p), 0);
    EXPECT_EQ(p.reserved0, 0u);
    EXPECT_EQ(p.power_mw, 24300u) << "2 A at the 12.15 V the chip's current is taken at";
    uint32_t mask = 0x1F;
    EXPECT_EQ(nrv_ioctl_reset_power_peaks(d, &mask), 0);
    nrvcard::Fault silent;
    silent.kind = nrvcard::FaultKind::twowire_silent;
    silent.where.device = 0x80;
    // Sticky keeps the chip silent for the rest of the test, not just for one transfer.
    silent.sticky = true;
    card().inject(silent);
    EXPECT_EQ(nrv_ioctl_reset_power_peaks(d, &mask), -KNRV_EPERM);
    // A board reporting its power through the management controller resets nothing and answers 0.
    d->channel.board.locations.slot[BOARD_LOC_POWER_MONITOR].address.source = MID_SOURCE_SMP;
    // The chip is still silent here, so the 0 also shows that this path does not depend on its
    // reply.
    EXPECT_EQ(nrv_ioctl_reset_power_peaks(d, &mask), 0);
}

// With no_write set the handler only reports the pair of limits; otherwise it stores high and
// returns it beside the low limit. The mask goes in as 7 and must come back 0. Kind 3 is refused
// both ways, but only the attempt to write it is logged.
TEST_F(CtlSensorsTest, AlertSetpointsReadWriteAndRefuse) {
    nand_dev* d = board();
    struct Case {
        uint32_t kind;
        uint8_t no_write;
        uint16_t high_in;
        int rc;
        uint16_t low, high;
    } cases[] = {
        {CTL_ALERT_KIND_CORE, 1, 0, 0, 0x5111, 0x5999},
        {CTL_ALERT_KIND_AUX, 1, 0, 0, 0xCAAA, 0xE000},
        {CTL_ALERT_KIND_TEMPERATURE, 0, 46000, 0, 35519, 46000},
        {CTL_ALERT_KIND_POWER, 0, 20000, 0, 0, 20000},
        {3, 0, 0, -KNRV_EINVAL, 0, 0},
        {3, 1, 0, -KNRV_EINVAL, 0, 0},
    };
    for (const Case& c : cases) {
        alarm_record r = {};
        r.kind = c.kind;
        r.mask = 7;
        r.high = c.high_in;
        r.no_write = c.no_write;
        // Cleared for each case, so that the log count below belongs to this case alone.
        nrvplat::clear_debug_capture();
        EXPECT_EQ(nrv_ioctl_alert_setpoint(d, &r), c.rc) << c.kind;
        if (c.rc == 0) {
            EXPECT_EQ(r.low, c.low) << c.kind;
            EXPECT_EQ(r.high, c.high) << c.kind;
            EXPECT_EQ(r.mask, 0u) << c.kind;
        }
        EXPECT_EQ(logged("vrc0: Attempt to set a non-settable setpoint (0x3).\n"), c.kind == 3 && !c.no_write ? 1u : 0u);
    }
    // In whole numbers 20000 * 20 / 12000 is 33, so the register must read 33 * 256 + 2 = 8450.
    EXPECT_EQ(card().twowire_register(0x80, 20), (20000u * 20 / 12000) * 256 + 2) << "the power limit went to the chip";
}

// Without a kind: flags arm an injected alarm (never spurious); no flags read the alarm record.
TEST_F(CtlSensorsTest, AlertFlagsArmAlarmsAndAnEmptyRecordReadsTheLastOne) {
    nand_dev* d = board();
    alarm_record r = {};
    r.mask = CTL_ALERT_ARM_TEMPERATURE | CTL_ALERT_ARM_CORE;
    ASSERT_EQ(nrv_ioctl_alert_setpoint(d, &r), 0);
    EXPECT_EQ(logged("vrc0: Setting alert temperature. completion record=0x15e\n"), 1u);
    EXPECT_EQ(logged("vrc0: Setting alert vccint. completion record=0x35e\n"), 1u);
    EXPECT_TRUE(tessela_channel_failed(&d->channel));
    alarm_record read;
    memset(&read, 0xAA, sizeof(read));
    // Kind and mask must both be zero to select the reading of the last alarm; the other fields
    // keep 0xAA, so a correct low limit can only have come from the handler.
    read.kind = 0;
    read.mask = 0;
    ASSERT_EQ(nrv_ioctl_alert_setpoint(d, &read), 0);
    EXPECT_EQ(read.kind, 1u) << "the temperature came last";
    EXPECT_EQ(read.mask, 3u);
    EXPECT_EQ(read.low, 35519u);
}

// Each statistic gets values made from its own index, so a group filled from the wrong one shows
// up. The average is the sum over the 60 s window: index 2 adds 180 and must report 3, with 12
// changes and a sum of 102.
TEST_F(CtlSensorsTest, WriteRegulationGroupsInTheirOrder) {
    nand_dev* d = board();
    board_throttle* t = &d->channel.board.throttle;
    for (uint32_t i = 0; i < THROTTLE_STATS; ++i) {
        t->changes[i] = 10 + i;
        t->sums[i] = 100 + i;
        moving_average_add(&t->average[i], 60 * (i + 1));
    }
    ctl_write_regulation w;
    memset(&w, 0xAA, sizeof(w));
    ASSERT_EQ(nrv_ioctl_get_write_regulation(d, &w), 0);
    const uint32_t order[4] = {THROTTLE_STAT_COMBINED, THROTTLE_POWER, THROTTLE_THERMAL, THROTTLE_LIFETIME};
    for (uint32_t g = 0; g < 4; ++g) {
        EXPECT_EQ(w.group[g].changes, 10u + order[g]) << g;
        EXPECT_EQ(w.group[g].sum, 100u + order[g]) << g;
        EXPECT_EQ(w.group[g].average, order[g] + 1) << g;
        EXPECT_EQ(w.group[g].window_s, 60u) << g;
        EXPECT_EQ(w.group[g].reserved[0], 0u) << g;
    }
}

}  // namespace
