// The activity lights: brightness levels of bytes and erases, the states from the levels, the beacon and
// the forced pattern, and the register the two-wire light driver gets on the simulated card.
#include "board/leds.h"

#include "board/board.h"
#include "board_monitor_rig.h"

namespace {

// Checks the lights in three stages: counts become levels, levels become four light states, and
// led_activity_update packs those states into the driver's register. The first two tests call the
// pure functions with tables. The card tests raise a channel's counters, run an update and read
// back both the remembered states and the register. Counters keep growing, and an update shows
// what was added since the one before.
TEST(LedLevels, BytesAndErasesOfASecond) {
    // The expected levels fit two slopes: up to 235 at 300,000,000 bytes, then up to 246 at
    // 600,000,000. So 100,000,000 gives 78.3, cut to 78, and 450,000,000 gives 235 + 5.5, cut to
    // 240. The largest count must stay at 246 and not wrap.
    struct Case {
        uint64_t bytes;
        uint32_t level;
    } bytes[] = {{0, 0}, {100000000, 78}, {300000000, 235}, {450000000, 240}, {600000000, 246}, {600000001, 246},
                 {~0ull, 246}};
    for (const Case& c : bytes) EXPECT_EQ(led_level_bytes(c.bytes), c.level) << c.bytes;
    // The same curve with its knee at 300 erases and its top at 500: 150 gives 117.5, cut to 117.
    Case erases[] = {{0, 0}, {150, 117}, {300, 235}, {400, 240}, {500, 246}, {501, 246}};
    for (const Case& c : erases) EXPECT_EQ(led_level_erases(c.bytes), c.level) << c.bytes;
}

TEST(LedStates, FromLevelsBeaconAndForce) {
    volatile uint32_t off = BOARD_BEACON_OFF, on = BOARD_BEACON_ON, none = BOARD_BEACON_NONE;
    struct Case {
        const char* what;
        uint32_t write, read;
        bool force;
        // A pointer, so that a channel without a bound beacon can be told from one whose beacon is
        // off.
        const volatile uint32_t* beacon;
        uint8_t states[4];
    } cases[] = {
        {"idle", 0, 0, false, &off, {0, 0, 1, 0}},
        {"dim writes, bright reads", 100, 200, false, &off, {0, 2, 3, 3}},
        {"bright writes, dim reads", 200, 100, false, &off, {0, 3, 2, 3}},
        {"equal levels light 3 as light 1", 150, 150, false, &off, {0, 3, 3, 3}},
        {"beacon on whatever the activity", 246, 246, false, &on, {1, 1, 1, 1}},
        {"beacon on while forced", 0, 0, true, &on, {1, 1, 1, 1}},
        {"forced: a failed channel", 200, 200, true, &off, {1, 0, 0, 0}},
        {"no beacon bound yet", 200, 200, false, nullptr, {1, 0, 0, 0}},
        {"beacon state 0", 200, 200, false, &none, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        uint8_t s[4];
        led_states(c.write, c.read, c.force, c.beacon, s);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(s[i], c.states[i]) << c.what << " light " << i;
    }
}

class LedTest : public BoardMonitorRigTest {};

TEST_F(LedTest, TwoWireDriverGetsTheStatesOfTheLastSecond) {
    make_card({});
    nand_dev* d = monitored(0);
    tessela_channel* c = &d->channel;
    volatile uint32_t beacon = BOARD_BEACON_OFF;
    c->board.beacon_state = &beacon;
    c->bytes_written += 300000000;  // level 235 on light 1 and 3
    led_activity_update(c);
    EXPECT_EQ(card().twowire_register(BOARD_TW_LEDS, LED_TW_REGISTER), 3u << 6 | 1u << 4 | 3u << 2 | 1u)
        << "status light 0 is sent as code 1";
    led_activity_update(c);  // a quiet second
    EXPECT_EQ(card().twowire_register(BOARD_TW_LEDS, LED_TW_REGISTER), 1u << 4 | 1u);
    // 100 of 300 erases is a third of 235, so 78 again. Level 78 gives state 2 where 235 gave 3.
    c->erases += 100;
    c->bytes_read += 100000000;  // level 78, as the erases
    led_activity_update(c);
    EXPECT_EQ(card().twowire_register(BOARD_TW_LEDS, LED_TW_REGISTER), 2u << 6 | 2u << 4 | 2u << 2 | 1u);
    beacon = BOARD_BEACON_ON;
    led_activity_update(c);
    EXPECT_EQ(card().twowire_register(BOARD_TW_LEDS, LED_TW_REGISTER), 1u << 6 | 1u << 4 | 1u << 2 | 0u);
    // The beacon goes off first because a lit beacon wins over the forced pattern as well.
    beacon = BOARD_BEACON_OFF;
    knrv_state_set(&c->state, TESSELA_CHANNEL_FAILED, 0);
    led_activity_update(c);
    EXPECT_EQ(card().twowire_register(BOARD_TW_LEDS, LED_TW_REGISTER), 0u) << "status light 1 alone";
    // The register reads 0 because status state 1 is sent as code 0; the remembered state still
    // holds 1.
    EXPECT_EQ(c->board.led_states[0], 1u);
}

TEST_F(LedTest, MinimalBoardShowsTheForcedPatternAndOnlyTheMasterSends) {
    nrvcard::CardConfig config;
    config.pipelines = 2;
    make_card(config);
    nand_dev* d = monitored(0);
    tessela_channel* c = &d->channel;
    volatile uint32_t beacon = BOARD_BEACON_OFF;
    c->board.beacon_state = &beacon;
    d->minimal_mode_reason = NRV_MMR_ACTIVE | NRV_MMR_CHANNEL_INIT;
    c->bytes_read += 300000000;
    led_activity_update(c);
    EXPECT_EQ(c->board.led_states[0], 1u);
    // These reads would light it at level 235 on a working board.
    EXPECT_EQ(c->board.led_states[2], 0u);
    nand_dev* second = monitored(1, d);
    second->channel.board.beacon_state = &beacon;
    second->channel.bytes_written += 300000000;
    led_activity_update(&second->channel);
    EXPECT_EQ(second->channel.board.led_states[1], 3u) << "remembered";
    EXPECT_EQ(card().twowire_register(BOARD_TW_LEDS, LED_TW_REGISTER), 0u) << "but not sent from another pipeline";
    EXPECT_FALSE(led_set_smp(c, 0, 4)) << "no state above 3";
}

}  // namespace
