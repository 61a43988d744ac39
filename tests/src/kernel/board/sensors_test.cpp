// The board's sensor caches against the simulated card: the passes through the management controller
// and from the board's own devices, walks past empty and failed rows, the NAND figures with the
// disabled sensors, the names, the "sensors" text and the moving average.
#include "board/sensors.h"

#include <string>

#include "board/smp.h"
#include "board_monitor_rig.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_errno.h"
#include "nrvplat/memory.h"

namespace {

using nrvcard::SensorRecord;

class SensorsTest : public BoardMonitorRigTest {
protected:
    // A management controller of two nodes: the adapter {5} (board temperature), and below it the
    // controller {5, 1} with the NAND temperatures; the driver hangs off the controller.
    nrvcard::CardConfig smp_card() {
        nrvcard::CardConfig config;
        config.smp_present = true;
        nrvcard::SmpNode adapter;
        adapter.address = {5};
        adapter.kind = SMP_NODE_ADAPTER;
        adapter.flags = 0x3;
        adapter.mids.clear();
        adapter.temperatures = {SensorRecord{128, 315}};
        adapter.rails = {SensorRecord{29, 12100}, SensorRecord{30, 800}};
        // The controller starts from the rig's default node, so whatever is not overridden here
        // keeps its default, while the adapter is built up from an empty node.
        nrvcard::SmpNode controller = nrvcard::default_smp_nodes().front();
        controller.address = {5, 1};
        controller.kind = SMP_NODE_CONTROLLER;
        controller.flags = 0x2;
        controller.temperatures = {SensorRecord{137, 512}, SensorRecord{138, 498}, SensorRecord{140, 700}};
        config.board.smp_nodes = {adapter, controller};
        return config;
    }
    nand_dev* smp_board(const nrvcard::CardConfig& config) {
        make_card(config);
        nand_dev* d = monitored(0);
        // Calls that talk to the management controller run inside with_clock_running throughout
        // these tests; direct passes are called without it. Discovery comes before the cache is
        // allocated, and callers rely on that order.
        with_clock_running([&] {
            smp_init(&d->channel);
            smp_discover(d);
        });
        // The driver hangs one level below the controller {5, 1}, so its own address has three
        // bytes.
        EXPECT_EQ(d->channel.board.smp_address.length, 3u);
        EXPECT_EQ(sensor_cache_alloc(&d->channel), 0);
        return d;
    }
    static std::vector<std::pair<uint32_t, int32_t>> walk(tessela_channel* c, uint32_t kind) {
        std::vector<std::pair<uint32_t, int32_t>> out;
        // The walk keeps its place in this position, which must start at zero. Readings of all
        // rows come out as one list in row order, so tests can compare order and content at once.
        sensor_position p = {0, 0};
        sensor_reading r;
        while (sensor_walk_next(c, kind, &p, &r)) out.push_back({r.id, r.value});
        return out;
    }
};

TEST_F(SensorsTest, ManagementControllerPassFillsEachNodesRow) {
    nand_dev* d = smp_board(smp_card());
    tessela_channel* c = &d->channel;
    with_clock_running([&] { sensors_poll_smp(c); });
    std::vector<std::pair<uint32_t, int32_t>> expected = {{128, 315}, {137, 512}, {138, 498}, {140, 700}};
    EXPECT_EQ(walk(c, SENSOR_KIND_TEMPERATURE), expected);
    // Values are tenths of a degree. The average is (512 + 498) / 2 = 505; counting the junction's
    // 700 would give 570, and would make the maximum 700.
    EXPECT_EQ(sensor_nand_temp_max(c), 512);
    EXPECT_EQ(sensor_nand_temp_avg(c), 505) << "the junction (140) is no NAND sensor";
    EXPECT_EQ(sensor_board_temp(c), 315);
    EXPECT_EQ(sensor_temp_min(c), 315);
    uint8_t node = 0xFF, id = 0;
    int32_t value = 0;
    // The same position is passed to both calls: the first returns the adapter's only temperature,
    // the second moves on to the controller's row.
    sensor_position p = {0, 0};
    ASSERT_EQ(sensor_cache_next(c, &p, &node, &id, &value), 1);
    EXPECT_EQ(node, SMP_NODE_ADAPTER);
    ASSERT_EQ(sensor_cache_next(c, &p, &node, &id, &value), 1);
    EXPECT_EQ(node, SMP_NODE_CONTROLLER);
    EXPECT_EQ(id, 137u);
    uint32_t mv = 0, ma = 0, mw = 0;
    // Power is not a cached record but the product of the two rails: 12,100 mV * 800 mA / 1000 =
    // 9680 mW.
    board_rail_from_cache(c, &mv, &ma, &mw);
    EXPECT_EQ(mv, 12100u);
    EXPECT_EQ(ma, 800u);
    EXPECT_EQ(mw, 9680u);
}

// A node whose temperature read fails is emptied, and the walk goes on to the NAND readings after it.
TEST_F(SensorsTest, AFailedOrEmptyRowHidesNoLaterRow) {
    nrvcard::CardConfig config = smp_card();
    nand_dev* d = smp_board(config);
    tessela_channel* c = &d->channel;
    nrvcard::Fault drop;
    drop.kind = nrvcard::FaultKind::smp_drop;
    drop.where.command = SMP_CMD_TEMPERATURES;
    // Node 1 is the adapter in this numbering, as the expected list shows: its 128 is gone and the
    // controller's three readings remain. Only the temperature command is dropped, so the
    // adapter's rails are still fetched.
    drop.where.node = 1;
    drop.sticky = true;
    card().inject(drop);
    with_clock_running([&] { sensors_poll_smp(c); });
    std::vector<std::pair<uint32_t, int32_t>> expected = {{137, 512}, {138, 498}, {140, 700}};
    EXPECT_EQ(walk(c, SENSOR_KIND_TEMPERATURE), expected);
    EXPECT_EQ(sensor_nand_temp_max(c), 512);
    EXPECT_EQ(sensor_board_temp(c), 0) << "the board reading went with its row";
    // Rails of the adapter still came.
    EXPECT_EQ(walk(c, SENSOR_KIND_RAILS).size(), 2u);
}

TEST_F(SensorsTest, RaggedAnswerEmptiesTheRow) {
    nand_dev* d = smp_board(smp_card());
    tessela_channel* c = &d->channel;
    const uint8_t ragged[7] = {137, 1, 0, 0, 0, 138, 2};
    // One record is an id byte and a four-byte value, so a count of 1 takes the first five bytes
    // and ignores the two left over.
    sensor_row_store(c, SENSOR_KIND_TEMPERATURE, 2, ragged, 1);
    EXPECT_EQ(walk(c, SENSOR_KIND_TEMPERATURE).size(), 1u);
    // Seven bytes leave a remainder of 2, so the count passed is 0. Storing no records must empty
    // the row, not keep the reading stored just before.
    sensor_row_store(c, SENSOR_KIND_TEMPERATURE, 2, ragged, sizeof(ragged) % SENSOR_RECORD_BYTES ? 0 : 1);
    EXPECT_TRUE(walk(c, SENSOR_KIND_TEMPERATURE).empty());
}

TEST_F(SensorsTest, DirectPassReadsTheBoardsOwnDevices) {
    nrvcard::CardConfig config;
    config.board.board_temperature_dc = -55;      // -5.5 degrees: the sensor says -6 (a signed byte)
    config.board.die_temperature_dc = 400;
    config.board.current_ma = 40000;              // beyond a signed 16-bit number of milliamperes
    config.board.bus_mv = 12150;
    make_card(config);
    nand_dev* d = monitored(0);
    tessela_channel* c = &d->channel;
    ASSERT_EQ(sensor_cache_alloc(c), 0);
    sensors_poll_direct(c);
    std::vector<std::pair<uint32_t, int32_t>> temps = walk(c, SENSOR_KIND_TEMPERATURE);
    ASSERT_EQ(temps.size(), 2u);
    EXPECT_EQ(temps[0].first, 128u);
    EXPECT_LT(temps[0].second, 0) << "a cold board reads below 0, not near 255 degrees";
    EXPECT_EQ(temps[1].first, 140u);
    // The die temperature passes through the device's own scale, so it is compared within 0.2
    // degrees instead of exactly.
    EXPECT_NEAR(temps[1].second, 400, 2);
    std::vector<std::pair<uint32_t, int32_t>> rails = {{29, 12150}, {30, 40000}};
    EXPECT_EQ(walk(c, SENSOR_KIND_RAILS), rails);
    // Compared as unsigned numbers, the negative board reading would be the largest value and 400
    // would wrongly come out as the minimum.
    EXPECT_EQ(sensor_temp_min(c), temps[0].second) << "compared signed";
}

TEST_F(SensorsTest, DirectDeviceThatStopsAnsweringKeepsItsReadings) {
    nrvcard::CardConfig config;
    config.board.adapter_sensors = true;
    config.board.adapter_temperatures = {SensorRecord{141, 455}};
    make_card(config);
    nand_dev* d = monitored(0);
    tessela_channel* c = &d->channel;
    // The sensor's address is entered before the cache is allocated and the pass is run. The fault
    // below names the same address, so it silences just this device.
    c->board.locations.slot[BOARD_LOC_SENSORS].sensors.temperature[BOARD_SENSOR_NODE_ADAPTER] = 0x8C;
    ASSERT_EQ(sensor_cache_alloc(c), 0);
    sensors_poll_direct(c);
    EXPECT_EQ(sensor_nand_temp_max(c), 455);
    nrvcard::Fault silent;
    silent.kind = nrvcard::FaultKind::twowire_silent;
    silent.where.device = 0x8C;
    silent.sticky = true;
    card().inject(silent);
    // Unlike the management controller pass, where a failed read empties the row, a direct pass
    // leaves the earlier 455 standing.
    sensors_poll_direct(c);
    EXPECT_EQ(sensor_nand_temp_max(c), 455);
}

TEST_F(SensorsTest, InvalidNandSensorsAreDisabledOnceAndLeftOutOfTheFigures) {
    make_card({});
    nand_dev* d = monitored(0);
    tessela_channel* c = &d->channel;
    c->board.locations.slot[BOARD_LOC_SENSORS].sensors.temperature[3] = 0x8C;
    ASSERT_EQ(sensor_cache_alloc(c), 0);
    const int32_t values[] = {995, -10, 500, 989, 620};
    const uint8_t ids[] = {137, 138, 139, 141, 142};
    std::vector<uint8_t> records;
    for (size_t i = 0; i < 5; ++i) {
        // The value goes in low byte first, and the cast keeps negative numbers well defined while
        // shifting: -10 is 0xFFFFFFF6 and is stored as F6 FF FF FF.
        const uint32_t v = (uint32_t)values[i];
        records.insert(records.end(), {ids[i], (uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
    }
    sensor_row_store(c, SENSOR_KIND_TEMPERATURE, 3, records.data(), 5);
    sensor_disable_invalid(c);
    // The second call must find both sensors already disabled, or the count would grow to 4 and
    // each message would be logged twice.
    sensor_disable_invalid(c);
    ASSERT_EQ(c->board.sensors.disabled_count, 2u);
    EXPECT_EQ(logged("vrc0: Thermal sensor NAND_0 appears invalid, disabling."), 1u);
    EXPECT_EQ(logged("vrc0: Thermal sensor NAND_1 appears invalid, disabling."), 1u);
    EXPECT_EQ(sensor_nand_temp_max(c), 989) << "NAND_0b is not among the sensors checked";
    // The 995 and -10 are left out of both sum and divisor: 2109 / 3 = 703. With all five readings
    // the average would be 618.
    EXPECT_EQ(sensor_nand_temp_avg(c), (500 + 989 + 620) / 3);
}

TEST_F(SensorsTest, NamesByKindAndId) {
    struct Case {
        uint32_t kind, id;
        const char* name;
    } cases[] = {
        {0, 128, "board"},   {0, 137, "NAND_0"},        {0, 140, "junction"}, {0, 149, "NAND_2_bottom"},
        {0, 150, "unknown"}, {0, 127, "unknown"},       {1, 1, "0.9V"},       {1, 2, "0.9V"},
        {1, 29, "12.0V"},    {1, 30, "12.0V"},          {1, 49, "12.0V_fan"}, {1, 51, "unknown"},
        {1, 0, "0.9V"},      {2, 0, "fan0"},            {2, 1, "unknown"},    {3, 0, "unknown"},
    };
    // The table probes the edges of each kind: temperature ids 127 and 150 lie just outside the
    // named range, and 3 is no known kind. Ids 29 and 30 share one name, being voltage and current
    // of the same rail.
    for (const Case& c : cases) EXPECT_STREQ(sensor_name(c.kind, c.id), c.name) << c.kind << "/" << c.id;
}

TEST_F(SensorsTest, SensorsTextListsEveryKind) {
    make_card({});
    nand_dev* d = monitored(0);
    tessela_channel* c = &d->channel;
    c->board.nodes[1].kind = SMP_NODE_FPGA;
    c->board.locations.slot[BOARD_LOC_SENSORS].sensors.temperature[1] = 0x8C;
    c->board.locations.slot[BOARD_LOC_SENSORS].sensors.rail[1] = 0x8C;
    ASSERT_EQ(sensor_cache_alloc(c), 0);
    sensor_reading fans[1];
    // The fan row borrows an array from this test's stack, with room for the single record stored
    // below.
    c->board.sensors.rows[SENSOR_KIND_FANS][1].readings = fans;
    const uint8_t temperature[] = {128, 0x2F, 0x01, 0, 0};      // 30.3 degrees
    const uint8_t rails[] = {29, 0x5E, 0x2F, 0, 0, 30, 0xD2, 0x04, 0, 0};  // 12.126 V, 1.234 A
    const uint8_t fan[] = {0, 0xB8, 0x0B, 0, 0};                // 3000 rpm
    sensor_row_store(c, SENSOR_KIND_TEMPERATURE, 1, temperature, 1);
    sensor_row_store(c, SENSOR_KIND_RAILS, 1, rails, 2);
    sensor_row_store(c, SENSOR_KIND_FANS, 1, fan, 1);
    char text[1024] = {};
    kinfo_buf buf = {nullptr, text, sizeof(text), 0, 0, 0};
    ASSERT_EQ(sensors_print(c, 0, &buf), 0);
    // The id is printed in hexadecimal, 29 as 0x1d. Temperatures and fan speeds get one decimal
    // and rails three, after scaling from thousandths: 12126 becomes 12.126. Since both rails are
    // called 12.0V, the unit column tells them apart.
    EXPECT_EQ(std::string(text),
              "Node       ID   Name             Units    Value\n"
              "fpga       0x80 board            deg_C    30.3  \n"
              "fpga       0x1d 12.0V            volts    12.126\n"
              "fpga       0x1e 12.0V            amps      1.234\n"
              "fpga       0x00 fan0             rpm    3000.0  \n");
    // The pointer must be cleared before the array goes out of scope, or the cache would keep an
    // address into a dead stack frame.
    c->board.sensors.rows[SENSOR_KIND_FANS][1].readings = nullptr;
}

TEST_F(SensorsTest, MovingAverageOfFixedPointSamples) {
    moving_average a;
    ASSERT_EQ(moving_average_init(&a, 4), 0);
    // The sum is divided by the full window of 4 from the first sample on, so a single 100 gives
    // 25 and the true level appears only once the window is full. The fifth sample replaces the
    // first: (3 * 100 + 0) / 4 = 75.
    EXPECT_EQ(moving_average_add(&a, 100), 25u);
    EXPECT_EQ(moving_average_add(&a, 100), 50u);
    EXPECT_EQ(moving_average_add(&a, 100), 75u);
    EXPECT_EQ(moving_average_add(&a, 100), 100u);
    EXPECT_EQ(moving_average_add(&a, 0), 75u) << "the oldest sample leaves";
    moving_average_free(&a);
    moving_average none;
    nrvplat::PoolFailRule rule;
    rule.tag = "NRVK";
    // The rule makes the allocation inside the next init fail. It is removed by its id straight
    // after, so that later allocations in the process are not affected.
    const int id = nrvplat::add_pool_fail_rule(rule);
    EXPECT_EQ(moving_average_init(&none, 4), -KNRV_ENOMEM);
    nrvplat::remove_pool_fail_rule(id);
    // A failed init must leave the object in a state that moving_average_add can still take,
    // giving 0 instead of touching samples that were never allocated.
    EXPECT_EQ(moving_average_add(&none, 100), 0u) << "an average without samples is never sampled";
}

}  // namespace
