// The board's port in its adapter, as the manufacturing-data parser asks for it: from the management
// controller's address, from the bus master that owns the two-wire bus, and for type 4 boards from the
// management controller's status byte.
#include "board/power_monitor.h"
#include "board_rig.h"

namespace {

// The base rig is set up first and the two-wire mutex after it, so the mutex is ready before a
// test body makes a card and calls adapter_position.
class AdapterPositionTest : public BoardRigTest {
protected:
    void SetUp() override {
        BoardRigTest::SetUp();
        init_twowire_mutex();
    }
};

TEST_F(AdapterPositionTest, FromTheSmpAddressTheBusOwnerOrTheSmpStatus) {
    nrvcard::CardConfig config;
    config.pipelines = 2;
    config.smp_present = true;
    config.board.smp_status = 0x16;
    make_card(config);
    nand_dev* p0 = wired(0);
    nand_dev* p1 = wired(1, p0);
    // No SMP address: the selector tells which master asks (every master owns the bus in its own view).
    EXPECT_EQ(adapter_position(&p0->channel, 7), 0u);
    // A virtual controller asks on its master's channel.
    EXPECT_EQ(adapter_position(&p1->channel, 7), 0u);
    pmp_address& smp = p0->channel.board.smp_address;
    smp.length = 3;
    // With the largest byte in the middle, the result tells the rule apart: 5 - 1 gives 4, while
    // the first byte would give 1 and the last 0.
    smp.path[0] = 2;
    smp.path[1] = 5;
    smp.path[2] = 1;
    EXPECT_EQ(adapter_position(&p0->channel, 7), 4u) << "the largest path byte less one";
    // Type 4: status 0x16 gives (0x16 & 3) + ((0x16 >> 2) & 4).
    EXPECT_EQ(adapter_position(&p0->channel, 4), 6u);

    nrvcard::CardConfig without;
    make_card(without);
    nand_dev* lone = wired(0);
    EXPECT_EQ(adapter_position(&lone->channel, 4), 0u) << "no status byte to read";
}

}  // namespace

// ---- The power-monitor chip and the shared power budget ----

#include "board/board.h"
#include "board_monitor_rig.h"
#include "nand/completion_ring.h"
#include "nand/intr_config.h"
#include "nrv-port/knrv_params.h"

namespace {

// card_config loads these times into the register image. The stretch is checked as level * time /
// 8, so level 10 with kTprog 800 gives 1000.
constexpr uint32_t kTread = 400, kTprog = 800, kTerase = 1600;

class PowerBudgetTest : public BoardMonitorRigTest {
protected:
    nrvcard::CardConfig card_config(int64_t current_ma) {
        nrvcard::CardConfig config;
        config.board.current_ma = current_ma;
        config.register_image = {{0x90, kTread}, {0x94, kTprog}, {0x98, kTerase}};
        return config;
    }
    // A master that enforces the limit with the chip, as bring-up leaves a type 2 board.
    nand_dev* enforcing(uint32_t limit_mw = 24750, nand_dev* first = nullptr) {
        // The pointer is tested for null and not used further: with a first controller given, the
        // device is made with an explicit null argument and comes out with first_pipeline 0, which
        // the level test asserts before relying on it.
        nand_dev* d = first ? monitored(0, nullptr) : monitored(0);
        // The identity must be filled in before initialise, since the enabling of the monitor and
        // the limit it logs follow from these fields.
        d->identity.board_type = 2;
        d->identity.power_monitor_present = 1;
        d->identity.power_limit_enforced = 1;
        d->identity.power_limit_mw = limit_mw;
        // The controller with first_pipeline set gets cq_[0] and the other cq_[1]. A test plays
        // the alarm by setting brownout_seen in these queues, so the mapping decides which
        // controller sees it.
        d->channel.completion_queue = &cq_[d->channel.board.first_pipeline ? 0 : 1];
        initialise(d);
        return d;
    }
    // One sample of the poll: the uptime moves in whole ticks of 15.625 ms, so 110 ms is always past 100.
    uint32_t sample(tessela_channel* c, uint32_t out[3]) {
        // 110 ms moves the uptime by at least 7 ticks, 109.375 ms. A step of exactly 100 ms could
        // come out as 6 ticks, 93.75 ms, and the poll might then take no sample.
        advance_ms(110);
        return pcie_power_monitor_poll(c, now_us(), out);
    }
    tessela_completion_queue cq_[2] = {};
};

TEST_F(PowerBudgetTest, ChipScalesAndLimitRegister) {
    make_card(card_config(10000));
    nand_dev* d = monitored(0);
    tessela_channel* c = &d->channel;
    EXPECT_EQ(power_monitor_present(c), 1);
    // The register's high byte counts steps of 600 mW and its low byte stays 2: 24750 / 600 gives
    // 41, and 41 * 256 + 2 is 10498; 5001 / 600 gives 8, and 8 * 256 + 2 is 2050. Limits of 5000
    // and below end up with the same register value as 24750.
    struct Limit {
        uint32_t asked, reg20;
    } limits[] = {{24750, 10498}, {4000, 10498}, {5001, 2050}, {5000, 10498}};
    // Order matters here: 5000 follows 5001, so reading 10498 again proves that a limit too low is
    // replaced by a default and written, not skipped with the previous value left in the chip.
    for (const Limit& l : limits) {
        ASSERT_EQ(power_monitor_init(c, l.asked), 0);
        EXPECT_EQ(card().twowire_register(0x80, 20), l.reg20) << l.asked;
    }
    // The three readings must agree with each other: 10,000 mA at 12,150 mV is 121,500 mW.
    EXPECT_EQ(power_monitor_current_milliamps(c), 10000u);
    EXPECT_EQ(power_monitor_power_milliwatts(c), 121500u);
    EXPECT_EQ(power_monitor_bus_millivolts(c), 12150u);

    // 40 A reads whole: beyond a signed 16-bit number of milliamperes.
    make_card(card_config(40000));
    d = monitored(0);
    EXPECT_EQ(power_monitor_current_milliamps(&d->channel), 40000u);
    EXPECT_EQ(power_monitor_power_milliwatts(&d->channel), 486000u);
}

TEST_F(PowerBudgetTest, PeakResetsBySelectedBitsAndAFailedWrite) {
    make_card(card_config(1000));
    nand_dev* d = monitored(0);
    EXPECT_EQ(power_monitor_reset_peaks(&d->channel, 0x11), 0);
    uint32_t positive = 7, negative = 7;
    power_monitor_shunt_peaks(&d->channel, &positive, &negative);
    EXPECT_EQ(positive, 2000u) << "1 A through the shunt";
    // The fault is aimed at the monitor's own address and is sticky, so it holds for all the calls
    // below, not just the next transfer.
    nrvcard::Fault silent;
    silent.kind = nrvcard::FaultKind::twowire_silent;
    silent.where.device = 0x80;
    silent.sticky = true;
    card().inject(silent);
    EXPECT_EQ(power_monitor_reset_peaks(&d->channel, 0x1), -1);
    EXPECT_EQ(power_monitor_reset_peaks(&d->channel, 0), 0) << "nothing selected, nothing fails";
    positive = negative = 7;
    power_monitor_shunt_peaks(&d->channel, &positive, &negative);
    EXPECT_EQ(positive, 7u) << "a failed read leaves the out alone";
    // Presence and power have no separate error result: with the chip silent both return 0,
    // whereas the peak call above leaves its out parameters as they were.
    EXPECT_EQ(power_monitor_present(&d->channel), 0);
    EXPECT_EQ(power_monitor_power_milliwatts(&d->channel), 0u);
}

TEST_F(PowerBudgetTest, InitEnablesTheMonitorOnlyWithAnEnforcedLimit) {
    make_card(card_config(1000));
    nand_dev* d = enforcing();
    // Comparing the whole write list, not its last entry, also proves that initialisation writes
    // each register exactly once.
    EXPECT_EQ(card().register_writes(0, 0xC04), std::vector<uint32_t>{1});
    EXPECT_EQ(card().register_writes(0, 0xC00), std::vector<uint32_t>{1});
    EXPECT_EQ(logged("vrc0: PCIe power monitor enabled (master). Limit set to 24.750 watts.\n"), 1u);
    // This device has the chip but no enforced limit, which is enough to keep the monitor disabled
    // and to make the later poll return 0.
    nand_dev* free_running = monitored(0, nullptr, 77);
    free_running->identity.power_monitor_present = 1;
    pcie_power_monitor_init(&free_running->channel);
    EXPECT_EQ(logged("vrc0: PCIe power monitor: disabled\n"), 1u);
    uint32_t out[3] = {9, 9, 9};
    EXPECT_EQ(pcie_power_monitor_poll(&free_running->channel, now_us(), out), 0u);
    (void)d;
}

// 26 W against 24.75 W on a type 2 board: the level climbs by 10 a sample to 256 once the alarm came,
// and falls by 10 to 0 below the limit; the board's other controller feeds 0 mW and copies the level.
TEST_F(PowerBudgetTest, LevelStepsAndIsSharedWithTheBoardsOtherController) {
    nrvcard::CardConfig config = card_config(2140);  // 26,001 mW at 12.15 V
    // Two points 1 ms apart make the drop a step, so no sample falls on a slope between 26 W and
    // 1.2 W.
    config.board.current_ma.points = {{0, 2140}, {30000, 2140}, {30001, 100}};  // then 1.2 W from 30 s
    make_card(config);
    nand_dev* first = enforcing();
    nand_dev* second = enforcing(24750, first);
    tessela_channel* a = &first->channel;
    tessela_channel* b = &second->channel;
    ASSERT_EQ(a->board.first_pipeline, 1u);
    ASSERT_EQ(b->board.first_pipeline, 0u);
    uint32_t out[3], other[3];
    // 60 samples cover 6.6 s. The load is only about 5% over the limit, so an average still
    // holding more than a few zero samples would stay below 24,750 mW.
    for (int i = 0; i < 60; ++i) {
        sample(a, out);
        pcie_power_monitor_poll(b, now_us(), other);
    }
    EXPECT_GT(a->board.power.average_mw, 24750u);
    EXPECT_EQ(b->board.power.average_mw, 0u) << "the other controller never measures";
    EXPECT_EQ(a->board.power.level, 0u) << "no throttle before the alarm";

    cq_[0].brownout_seen = 1;
    cq_[1].brownout_seen = 1;  // the alarm reaches both controllers' interrupt handling
    EXPECT_EQ(sample(a, out), 10u * kTprog / 8);
    pcie_power_monitor_poll(b, now_us(), other);
    EXPECT_EQ(b->board.power.level, 10u);
    EXPECT_EQ(a->board.power.throttling, 1u);
    // The alarm reports 41 * 600 = 24,600 mW rather than the 24,750 asked for, because the
    // register rounds the limit down to whole steps.
    EXPECT_EQ(first->alarm.kind, 16u);
    EXPECT_EQ(first->alarm.mask, 0x10u);
    EXPECT_EQ(first->alarm.high, 24600u) << "the limit as register 20 holds it";
    EXPECT_EQ(card().register_writes(0, 0xC04).back(), 1u);
    uint32_t level = 10;
    while (level < 256) {
        sample(a, out);
        // The last step is shorter: 250 + 10 would be 260, so the level stops at 256, and the
        // extra sample after the loop shows that it stays there.
        level = level + 10 > 256 ? 256 : level + 10;
        ASSERT_EQ(a->board.power.level, level);
        pcie_power_monitor_poll(b, now_us(), other);
        EXPECT_EQ(b->board.power.level, level);
    }
    EXPECT_EQ(out[THROTTLE_TPROG], 256u * kTprog / 8);
    EXPECT_EQ(out[THROTTLE_TREAD], 256u * kTread / 8) << "below 34.75 W all three times stretch";
    EXPECT_EQ(out[THROTTLE_TERASE], 256u * kTerase / 8);
    sample(a, out);
    EXPECT_EQ(a->board.power.level, 256u);

    ASSERT_LT(now_us(), 30000000u);
    // The assertion before this keeps the unsigned subtraction from wrapping. The next sample adds
    // 110 ms and so lands behind the drop at 30,001 ms.
    advance_ms(30000 - now_us() / 1000);
    uint32_t samples = 0;
    // The bound ends the loop if the throttle never clears, and the checks below then fail instead
    // of the test hanging. On the way down 256 reaches 6 after 25 steps, and the next must stop at
    // 0 without wrapping.
    while (a->board.power.throttling && samples < 200) {
        sample(a, out);
        ++samples;
    }
    EXPECT_EQ(a->board.power.level, 0u);
    EXPECT_EQ(a->board.power.throttling, 0u);
    EXPECT_EQ(first->alarm.kind, 0u) << "the power alarm is cleared with the throttle";
    EXPECT_EQ(first->alarm.mask, 0u);
    EXPECT_EQ(out[THROTTLE_TPROG], 0u);
    pcie_power_monitor_poll(b, now_us(), other);
    EXPECT_EQ(b->board.power.level, 0u);
}

TEST_F(PowerBudgetTest, ExternalPowerStatus) {
    struct Case {
        bool device, external;
        int rc;
        uint32_t bit;
    } cases[] = {{true, true, 0, 4}, {true, false, 0, 0}, {false, false, -2, 0}};
    for (const Case& c : cases) {
        nrvcard::CardConfig config;
        config.board.external_power_device = c.device;
        config.board.external_power = c.external;
        make_card(config);
        // The last argument differs for each case: 101, 100 and, as the unsigned sum wraps, 98 for
        // rc -2.
        nand_dev* d = monitored(0, nullptr, 100 + (uint64_t)c.rc + (c.external ? 1 : 0));
        // Starting with all low bits set shows that bit 4 is cleared in both cases without
        // external power, even when the call returns -2.
        uint32_t status = 0xFFFF;
        EXPECT_EQ(external_power_status(&d->channel, &status), c.rc);
        EXPECT_EQ(status & 4u, c.bit);
    }
}

TEST_F(PowerBudgetTest, ResumeRestoresTheRegistersAndStrictSync) {
    make_card(card_config(1000));
    nand_dev* d = enforcing();
    tessela_channel* c = &d->channel;
    // The setting is global to the process, so it is saved here and put back at the end. The loop
    // uses EXPECT, not ASSERT, because an early return would leave the changed value to later
    // tests.
    const int32_t saved = nrv_param_strict_sync;
    struct Case {
        int32_t setting;
        uint32_t holdup;
        int32_t strict;
    } cases[] = {{-1, 1, 1}, {-1, 2, 0}, {0, 1, 0}, {1, 0, 1}};
    // A setting of -1 lets the hold-up value decide, 1 giving strict and 2 not. Settings 0 and 1
    // override it, shown with hold-up values that would not explain the result by themselves.
    for (const Case& k : cases) {
        nrv_param_strict_sync = k.setting;
        c->board.mid.powercut_holdup = k.holdup;
        // Masking the power interrupt first gives the last check its meaning: the bit can be clear
        // there only if the resume unmasked it.
        tessela_mask_interrupts(c, TESSELA_INTR_POWER);
        power_monitor_resume(c);
        EXPECT_EQ(c->board.strict_sync, k.strict) << k.setting << "/" << k.holdup;
        EXPECT_EQ(card().register_writes(0, 0xC14).back(), 1u);
        EXPECT_EQ(card().register_writes(0, 0xC10).back(), 1u);
        EXPECT_EQ(card().register_writes(0, 0xC00).back(), 1u);
        EXPECT_EQ(card().mmio_read32(BAR_P0_WINDOW_PAGE + TESSELA_REG_INT_MSK) & TESSELA_INTR_POWER, 0u);
    }
    nrv_param_strict_sync = saved;
}

}  // namespace
