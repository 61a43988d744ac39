// The lifetime extender: enabling from the manufacturing data, the write rate against the allowed one
// (through and past the end of the lifespan), the target date, the attach state and the ceiling.
#include "board/lifetime.h"

#include "board/nv_data.h"
#include "board_monitor_rig.h"

namespace {

constexpr uint32_t kTprog = 1000;

class LifetimeTest : public BoardMonitorRigTest {
protected:
    nand_dev* extender(uint32_t days = 10, uint64_t endurance_gb = 1) {
        nrvcard::CardConfig config;
        config.register_image = {{0x94, kTprog}};
        make_card(config);
        nand_dev* d = monitored(0);
        mid_settings* mid = &d->channel.board.mid;
        mid->lifetime_capable = 1;
        mid->lifetime_allow_enable = 1;
        mid->lifetime_allow_disable = 1;
        mid->lifetime_allow_config = 1;
        mid->rated_lifespan_days = days;
        mid->rated_endurance_gb = endurance_gb;
        lifetime_extender_init(&d->channel);
        return d;
    }
};

TEST_F(LifetimeTest, EnabledOnlyWithLifespanAndEndurance) {
    nand_dev* d = extender();
    EXPECT_EQ(d->channel.board.lifetime.enabled, 1u);
    EXPECT_EQ(d->channel.board.lifetime.lifespan_minutes, 14400u);
    EXPECT_EQ(d->channel.board.lifetime.rated_bytes, 1000000000u);
    EXPECT_EQ(logged("vrc0: Lifetime extender enabled\n"), 1u);
    nand_dev* without = extender(0, 1);
    EXPECT_EQ(without->channel.board.lifetime.enabled, 0u);
    EXPECT_EQ(logged("vrc0: Lifetime extender disabled due to MID\n"), 1u);
}

// Lifespan 10 days (14,400 minutes), 10^9 bytes rated: 69,444 bytes a minute are allowed at the start.
TEST_F(LifetimeTest, RateAgainstTheAllowedRate) {
    struct Case {
        const char* what;
        uint64_t elapsed_minutes, written;
        int32_t rate;
        uint64_t allowed;
    } cases[] = {
        {"nothing written yet", 0, 0, -100, 69444},
        // The average holds the minute as 1/480 of itself: 69,444, against 67,129 allowed.
        {"one minute at 480 times the allowance", 0, 69444 * 480, 4, 67129},
        {"the end of the lifespan", 14400, 1000, 100, 0},
        // Past the end no minute is left: no allowance, rather than a quotient of a wrapped difference.
        {"past the end of the lifespan", 20000, 1000, 100, 0},
        // A minute's writes beyond the whole rating leave nothing to allow.
        {"beyond the rating", 100, 2000000000, 100, 0},
    };
    for (const Case& c : cases) {
        nand_dev* d = extender();
        board_lifetime* lt = &d->channel.board.lifetime;
        EXPECT_EQ(lifetime_extender_rate(lt, c.elapsed_minutes, c.written), c.rate) << c.what;
        EXPECT_EQ(lt->allowed_rate, c.allowed) << c.what;
    }
    // Steady writing at the allowance: once the average is full the rate is about 0.
    nand_dev* d = extender();
    board_lifetime* lt = &d->channel.board.lifetime;
    int32_t rate = 0;
    for (uint32_t minute = 0; minute < LIFETIME_SAMPLES; ++minute) rate = lifetime_extender_rate(lt, 0, 69444);
    EXPECT_GE(rate, 0);
    EXPECT_LE(rate, 1);
}

TEST_F(LifetimeTest, TargetDateWithinSixYearsOfFirstUse) {
    const uint64_t first_use = 1700000000, now = first_use + 86400;
    struct Case {
        uint64_t target;
        bool accepted;
        uint32_t days;
    } cases[] = {
        {first_use + LIFETIME_TARGET_SPAN_S - 86400, true, 2189},
        {first_use + LIFETIME_TARGET_SPAN_S, false, 10},
        {now - 1, false, 10},  // in the past
    };
    for (const Case& c : cases) {
        nand_dev* d = extender();
        tessela_channel* ch = &d->channel;
        nv_usage_stats stats = {};
        stats.first_use_date = first_use;
        stats.target_date = c.target;
        stats.power_on_seconds = 600;
        nrvplat::clear_debug_capture();
        lifetime_extender_evaluate(ch, &stats, now, kTprog);
        EXPECT_EQ(uint64_t{ch->board.lifetime.target_date}, c.accepted ? c.target : 0u) << c.target;
        EXPECT_EQ(ch->board.lifetime.lifespan_days, c.days) << c.target;
        EXPECT_EQ(ch->board.lifetime.lifespan_minutes, (uint64_t)c.days * 1440u) << c.target;
        if (!c.accepted) {
            EXPECT_EQ(logged("vrc0: Lifetime extender could not configure target date. Check system clock or target "
                             "date configuration.\n"),
                      1u);
        }
    }
}

TEST_F(LifetimeTest, ThrottleGrowsOnlyWhileAttachedAndStaysUnderTheCeiling) {
    nand_dev* d = extender();
    tessela_channel* ch = &d->channel;
    nv_usage_stats stats = {};
    stats.power_on_seconds = 60;
    stats.media_bytes_written = 1;
    // The first minute has no previous total: nothing counts as written.
    EXPECT_EQ(lifetime_extender_evaluate(ch, &stats, 1000, 2 * kTprog), kTprog) << "not attached: the base";
    knrv_state_init(&ch->attach_state, LIFETIME_ATTACHED);
    stats.media_bytes_written = 1 + 1000000000ull;
    EXPECT_EQ(lifetime_extender_evaluate(ch, &stats, 1060, 2 * kTprog), 4 * kTprog)
        << "a minute's writes of the whole rating: +100 %";

    // The poll clamps what it writes.
    ch->board.nv_ready = 1;
    ch->board.throttle.last[THROTTLE_LIFETIME][THROTTLE_TPROG] = 20000000;
    ch->board.lifetime.last_pass_us = now_us();
    uint32_t out[3] = {7, 7, 7};
    EXPECT_EQ(lifetime_extender_poll(ch, now_us(), out), 12500000u - kTprog);
    EXPECT_EQ(out[THROTTLE_TREAD], 0u);
    EXPECT_EQ(out[THROTTLE_TERASE], 0u);
    knrv_state_init(&ch->attach_state, 0);
    EXPECT_EQ(lifetime_extender_poll(ch, now_us(), out), 0u) << "detached: no throttle";
    // Without the usage history nothing is done at all.
    ch->board.nv_ready = 0;
    ch->board.throttle.last[THROTTLE_LIFETIME][THROTTLE_TPROG] = 500;
    EXPECT_EQ(lifetime_extender_poll(ch, now_us(), out), 0u);
}

// The extender reads the controller's loaded history: its bypass bit turns the extender off at the next
// minute's pass, and without a loaded history the extender does nothing.
TEST_F(LifetimeTest, TheLoadedHistorysBypassBitDisablesTheExtender) {
    nand_dev* d = extender();
    tessela_channel* ch = &d->channel;
    uint32_t out[3];
    EXPECT_EQ(lifetime_extender_poll(ch, now_us(), out), 0u);
    ASSERT_EQ(load_nv_data(d), 0);
    EXPECT_EQ(ch->board.nv_ready, 1u);
    ASSERT_TRUE(governor_disable(d));
    advance_ms(61000);
    lifetime_extender_poll(ch, now_us(), out);
    EXPECT_EQ(logged("vrc0: Lifetime extender disabled due to bypass flag\n"), 1u);
    EXPECT_EQ(ch->board.lifetime.enabled, 0u);
    ASSERT_TRUE(governor_enable(d));
    lifetime_extender_poll(ch, now_us(), out);
    EXPECT_EQ(ch->board.lifetime.enabled, 1u) << "enabled again once the bit is clear";
    nv_data_free(d);
    EXPECT_EQ(ch->board.nv_ready, 0u);
}

// A history whose total went back (its endurance meter was reset) wrote nothing that minute; the
// difference must not wrap into a write of nearly 2^64 bytes that throttles the card for hours.
TEST_F(LifetimeTest, SmallerTotalCountsAsNothingWritten) {
    nand_dev* d = extender();
    tessela_channel* ch = &d->channel;
    knrv_state_init(&ch->attach_state, LIFETIME_ATTACHED);
    nv_usage_stats stats = {};
    stats.power_on_seconds = 60;
    stats.media_bytes_written = 1000000000ull;
    lifetime_extender_evaluate(ch, &stats, 1000, 2 * kTprog);
    stats.media_bytes_written = 5;
    EXPECT_EQ(lifetime_extender_evaluate(ch, &stats, 1060, 2 * kTprog), 0) << "written below the allowance: -100 %";
    EXPECT_EQ(ch->board.lifetime.last_written, 5u) << "the new total is the next minute's start";
}

}  // namespace
