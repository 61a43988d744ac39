// The board worker against the simulated card: the throttle it writes to 0x90, 0x94 and 0x98 from the
// largest of its controllers (0x94 on every pipeline), the write-regulation statistics, lock mode, the
// fan warning, the endurance report, the named values and the thread's start and stop.
#include "board/smp_worker.h"

#include "board/smp.h"
#include "board/thermal.h"
#include "board_monitor_rig.h"
#include "nand/completion_ring.h"
#include "nrv-port/kinfo.h"

namespace {

// Checks how the board worker turns temperature, power and fan readings into register writes, log
// lines and reports. Most tests run no thread: pass moves the simulated clock on by a second and
// calls smp_worker_poll itself, so the number of polls is exact. The three constants are the
// timings the card's registers hold at the start, and a throttle is added to them. The last test
// starts the real thread and waits for its results under a running clock.
constexpr uint32_t kTread = 400, kTprog = 800, kTerase = 1600;

// Sets up a board whose die temperature and current are chosen to make the thermal and power
// controllers act, and steps the worker's work by hand.
class SmpWorkerTest : public BoardMonitorRigTest {
protected:
    nrvcard::CardConfig config_at(int64_t die_dc, uint32_t tprog = kTprog) {
        nrvcard::CardConfig config;
        config.pipelines = 2;
        // In tenths of a degree: 840 is 84.0 degrees.
        config.board.die_temperature_dc = die_dc;
        config.board.current_ma = 2500;  // 30 W against 24.75
        config.register_image = {{0x90, kTread}, {0x94, tprog}, {0x98, kTerase}};
        return config;
    }
    // The master enforcing a power limit on a type 2 board, and the board's second pipeline.
    nand_dev* board_of_two(const nrvcard::CardConfig& config) {
        make_card(config);
        nand_dev* d = monitored(0);
        d->identity.board_type = 2;
        d->identity.power_monitor_present = 1;
        d->identity.power_limit_enforced = 1;
        d->identity.power_limit_mw = 24750;
        // The identity, the power limit and the queue are in place before initialise runs. The
        // second pipeline is attached afterwards, with d as its master.
        d->channel.completion_queue = &cq_;
        initialise(d);
        second_ = monitored(1, d);
        return d;
    }
    void pass(tessela_channel* c, uint32_t seconds = 1) {
        // One poll for each second, not one jump over the whole time: the averages and the
        // once-a-second samples need the steps between.
        for (uint32_t i = 0; i < seconds; ++i) {
            advance_ms(1000);
            smp_worker_poll(c, now_us());
        }
    }
    // Kept in the fixture because the channel holds a pointer to it for the length of a test.
    tessela_completion_queue cq_ = {};
    nand_dev* second_ = nullptr;
};

TEST_F(SmpWorkerTest, LargestControllerGoesToTheRegistersTprogToEveryPipeline) {
    nand_dev* d = board_of_two(config_at(840));
    tessela_channel* c = &d->channel;
    clear_writes();
    pass(c, 12);  // the thermal average settles into its throttle range
    const board_throttle* t = &c->board.throttle;
    ASSERT_GT(t->last[THROTTLE_THERMAL][THROTTLE_TPROG], 0u);
    // The register receives the base timing plus the throttle, not the throttle alone.
    EXPECT_EQ(written(0x94, 0).back(), kTprog + t->last[THROTTLE_THERMAL][THROTTLE_TPROG]);
    EXPECT_EQ(written(0x94, 1), written(0x94, 0)) << "tPROG goes to the board's every pipeline";
    EXPECT_TRUE(written(0x90, 0).empty()) << "the thermal controller stretches tPROG only";

    cq_.brownout_seen = 1;  // the power alarm: the budget throttles all three times
    pass(c);
    const uint32_t power_read = t->last[THROTTLE_POWER][THROTTLE_TREAD];
    // 10 x 400 / 8 = 500, so 0x90 becomes 900. By the same rule tERASE gains 2000 and 0x98 becomes
    // 3600.
    ASSERT_EQ(power_read, 10u * kTread / 8);
    EXPECT_EQ(written(0x90, 0), std::vector<uint32_t>{kTread + power_read});
    EXPECT_EQ(written(0x98, 0), std::vector<uint32_t>{kTerase + 10u * kTerase / 8});
    EXPECT_TRUE(written(0x90, 1).empty()) << "tREAD and tERASE are the master's only";
    EXPECT_TRUE(written(0x98, 1).empty());
    // The controllers are not added together: for each timing the larger throttle wins.
    const uint32_t largest = std::max(t->last[THROTTLE_THERMAL][THROTTLE_TPROG], t->last[THROTTLE_POWER][THROTTLE_TPROG]);
    EXPECT_EQ(written(0x94, 0).back(), kTprog + largest);
    // Ties the statistics to the bus: one counted change of the combined throttle for each write
    // to 0x94.
    EXPECT_EQ(t->changes[THROTTLE_STAT_COMBINED], written(0x94, 0).size());
    // The single change came with the alarm. Drawing 30 W against the limit had added no throttle
    // in the twelve passes before it.
    EXPECT_EQ(t->changes[THROTTLE_POWER], 1u);
}

// Throttles above 1,000,000 ticks count as that much in the statistics, but are written whole.
TEST_F(SmpWorkerTest, StatisticsCapLargeThrottlesTheRegisterDoesNot) {
    // The throttle grows with the base: at 84 degrees it heads for 6 x 4 x 100000 = 2,400,000,
    // well over the cap.
    const uint32_t base = 100000;
    nand_dev* d = board_of_two(config_at(840, base));
    tessela_channel* c = &d->channel;
    const board_throttle* t = &c->board.throttle;
    uint64_t expected_sum = 0, changes = 0;
    uint32_t last = 0;
    bool capped = false;
    for (int i = 0; i < 20; ++i) {
        pass(c);
        const uint32_t value = t->last[THROTTLE_THERMAL][THROTTLE_TPROG];
        // A pass that leaves the throttle as it was must add nothing to the count or the sum.
        if (value != last) {
            ++changes;
            // The cap and above adds 100000, and half the cap adds 50000. The product reaches
            // 10^11, so it needs 64 bits.
            expected_sum += (uint64_t)std::min<uint32_t>(value, 1000000) * 100000 / 1000000;
            last = value;
            capped |= value > 1000000;
            EXPECT_EQ(written(0x94, 0).back(), base + value);
        }
    }
    // Without this the test could pass on small throttles and never reach the cap.
    ASSERT_TRUE(capped);
    EXPECT_EQ(t->changes[THROTTLE_THERMAL], changes);
    EXPECT_EQ(t->sums[THROTTLE_THERMAL], expected_sum);
    EXPECT_GT(t->average[THROTTLE_THERMAL].sum, 0u) << "sampled once a second";
}

TEST_F(SmpWorkerTest, LockModeDoesNoControllerOrSensorWork) {
    nand_dev* d = board_of_two(config_at(840));
    tessela_channel* c = &d->channel;
    // The cache exists before the lock is set, so the empty walk below means that nothing was
    // stored, not that there was nowhere to store it.
    ASSERT_EQ(sensor_cache_alloc(c), 0);
    c->board.lock_mode_count = 1;
    clear_writes();
    // Longer than the twelve passes after which the first test sees a throttle on the same board.
    pass(c, 15);
    EXPECT_TRUE(written(0x94, 0).empty());
    sensor_position p = {0, 0};
    sensor_reading r;
    EXPECT_FALSE(sensor_walk_next(c, SENSOR_KIND_TEMPERATURE, &p, &r));
    c->board.lock_mode_count = 0;
    pass(c);
    // The walk keeps its place in p, so it has to begin again from the start.
    p = {0, 0};
    EXPECT_TRUE(sensor_walk_next(c, SENSOR_KIND_TEMPERATURE, &p, &r));
}

TEST_F(SmpWorkerTest, FanBelowItsMinimumWarnsOnceInTwelveHours) {
    make_card(config_at(400));
    nand_dev* d = monitored(0);
    tessela_channel* c = &d->channel;
    c->board.mid.fan_min_rpm = 3000;
    // The row borrows this array from the test's stack. The last line takes the pointer back
    // before the array goes out of scope, so later cleanup cannot touch it.
    sensor_reading fans[1];
    c->board.sensors.rows[SENSOR_KIND_FANS][1].readings = fans;
    // The speed is stored low byte first: 0x09C4 is 2500.
    const uint8_t slow[] = {0, 0xC4, 0x09, 0, 0};  // 2500 rpm
    sensor_row_store(c, SENSOR_KIND_FANS, 1, slow, 1);
    const std::string warning = "vrc0: Fan 2500 RPM less than minimum threshold 3000\n";
    const uint64_t start = 10 * SMP_WORKER_FAN_CHECK_US;
    for (uint64_t check = 0; check < 20; ++check) fan_check(c, start + check * SMP_WORKER_FAN_CHECK_US);
    EXPECT_EQ(logged(warning), 1u);
    // One check interval short of the twelve hours, so still silent. The next call lands exactly
    // on the limit, which already counts as over.
    fan_check(c, start + SMP_WORKER_FAN_WARNING_US - SMP_WORKER_FAN_CHECK_US);
    EXPECT_EQ(logged(warning), 1u);
    fan_check(c, start + SMP_WORKER_FAN_WARNING_US);
    EXPECT_EQ(logged(warning), 2u) << "twelve hours after the first";
    c->board.sensors.rows[SENSOR_KIND_FANS][1].readings = nullptr;
}

TEST_F(SmpWorkerTest, EnduranceReportGoesToTheRootNode) {
    nrvcard::CardConfig config;
    config.smp_present = true;
    config.board.smp_nodes = nrvcard::default_smp_nodes();
    config.board.smp_nodes[0].flags |= 0x80000;
    make_card(config);
    nand_dev* d = monitored(0);
    d->controller_number = 3;
    tessela_channel* c = &d->channel;
    with_clock_running([&] {
        // The hello comes first, as discovery needs a controller that has answered.
        smp_init(c);
        smp_discover(d);
    });
    c->board.mid.rated_endurance_tb = 1000;
    c->bytes_written = 5000000000000ull;  // 0.5 % of 1000 TB
    with_clock_running([&] { endurance_report(c); });
    std::vector<uint8_t> object = card().smp_object({5}, SMP_CMD_ENDURANCE);
    // Eight bytes of data written, one of life left in percent, and one holding the controller's
    // number.
    ASSERT_EQ(object.size(), 10u);
    uint64_t written = 0;
    memcpy(&written, object.data(), 8);
    EXPECT_EQ(written, 5000000000000ull);
    // 0.5 rounds up to 1. Cutting it off would leave 100 here.
    EXPECT_EQ(object[8], 99u) << "100 - (0.5 % rounded)";
    EXPECT_EQ(object[9], 3u);
}

TEST_F(SmpWorkerTest, ThreadFillsTheCachesMakesItsNamedValuesAndStops) {
    ASSERT_EQ(kinfo_init(), 0);
    make_card(config_at(400));
    nand_dev* d = monitored(0);
    tessela_channel* c = &d->channel;
    ASSERT_EQ(kinfo_mkdir(kinfo_root(), "vrc0", &d->kinfo_nodes[0]), 0);
    initialise(d);
    ASSERT_EQ(smp_worker_start(c), 0);
    EXPECT_NE(knrv_atomic_load(&c->flags) & (LONG)BOARD_CHF_SMP_WORKER, 0);
    auto made = [&] {
        // The worker thread may be adding entries at the same moment, so the search holds the
        // lock.
        kinfo_lock();
        // The directory comes before its leaf: wait for the leaf.
        const bool found = kinfo_find_child(kinfo_find_child(d->kinfo_nodes[0], "smp"), "sensors") != nullptr;
        kinfo_unlock();
        return found;
    };
    with_clock_running([&] {
        while (sensor_board_temp(c) == 0 || !made()) knrv_delay_us(20000);
    });
    EXPECT_EQ(sensor_board_temp(c), 300);
    EXPECT_NE(kinfo_find_child(kinfo_find_child(d->kinfo_nodes[0], "smp"), "sensors"), nullptr);
    // The clock must run here too, since the thread may be in a timed sleep when it is told to
    // stop.
    with_clock_running([&] { smp_worker_stop(c); });
    EXPECT_EQ(knrv_atomic_load(&c->flags) & (LONG)BOARD_CHF_SMP_WORKER, 0);
    EXPECT_EQ(sensor_board_temp(c), 0) << "the caches go with the worker";
    with_clock_running([&] { smp_worker_stop(c); });  // a second stop finds it stopped
    // Another pipeline starts no worker of its own.
    nand_dev* other = monitored(1, d);
    // Success is reported although nothing was started, so a caller cannot tell from the result:
    // the flag shows it.
    EXPECT_EQ(smp_worker_start(&other->channel), 0);
    EXPECT_EQ(knrv_atomic_load(&other->channel.flags) & (LONG)BOARD_CHF_SMP_WORKER, 0);
    // The nodes go before kinfo itself is closed down.
    kinfo_remove_tree(&d->kinfo_nodes[0]);
    kinfo_exit();
}

}  // namespace
