// The activity lights. The counters are read without a lock: each update takes 32-bit differences.
#include "board/leds.h"

#include <cstring>

#include "board/board.h"
#include "board/smp.h"
#include "board/twowire.h"
#include "common/nand_dev.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_log.h"

// Turns a channel's byte and erase counters into brightness levels, combines the levels with the
// board's beacon into four light states, and sends those to the lights. led_activity_update takes
// the differences since its last call, and led_update passes the states on to led_set only when
// they changed. led_set sends for a master channel only, to the management controller or the
// two-wire driver. Levels rise steeply up to a knee and slowly after it: 150,000,000 bytes give
// 117, 450,000,000 give 240.
uint32_t led_level_bytes(uint64_t x) {
    if (x <= LED_BYTES_KNEE) return (uint32_t)(x * LED_LEVEL_KNEE / LED_BYTES_KNEE);
    if (x <= 2 * LED_BYTES_KNEE)
        return LED_LEVEL_KNEE + (uint32_t)((x - LED_BYTES_KNEE) * (LED_LEVEL_MAX - LED_LEVEL_KNEE) / LED_BYTES_KNEE);
    return LED_LEVEL_MAX;
}

// The same two-slope curve for erases: 400 give 235 + 100 * 11 / 200 = 240, and 500 or more give
// 246.
uint32_t led_level_erases(uint64_t e) {
    if (e <= LED_ERASES_KNEE) return (uint32_t)(e * LED_LEVEL_KNEE / LED_ERASES_KNEE);
    if (e <= LED_ERASES_TOP)
        return LED_LEVEL_KNEE +
               (uint32_t)((e - LED_ERASES_KNEE) * (LED_LEVEL_MAX - LED_LEVEL_KNEE) / (LED_ERASES_TOP - LED_ERASES_KNEE));
    return LED_LEVEL_MAX;
}

static uint8_t led_activity_state(uint32_t level) { return level < LED_LEVEL_BRIGHT ? 2 : 3; }

void led_states(uint32_t a, uint32_t b, bool force, const volatile uint32_t* beacon, uint8_t s[LED_LIGHTS]) {
    // Read once, so that both tests below see the same value even if the beacon changes meanwhile.
    const uint32_t state = beacon ? *beacon : 0;
    if (beacon && state == BOARD_BEACON_ON) {
        s[0] = s[1] = s[2] = s[3] = 1;
    } else if (beacon && state != 0 && !force) {
        s[0] = 0;
        s[1] = a == 0 ? 0 : led_activity_state(a);
        s[2] = b == 0 ? 1 : led_activity_state(b);
        // On a tie the write state wins. Levels 50 and 200 give the states 0, 2, 3, 3; two idle
        // levels give 0, 0, 1, 0.
        s[3] = b > a ? s[2] : s[1];
    } else {
        s[0] = 1;
        s[1] = s[2] = s[3] = 0;
    }
}

static tessela_channel* led_master(tessela_channel* channel) { return channel->master ? channel->master : channel; }

bool led_set_smp(tessela_channel* channel, uint32_t index, uint8_t state) {
    if (state > LED_STATE_MAX) return false;
    const mid_address* at = &led_master(channel)->board.locations.slot[BOARD_LOC_LEDS].address;
    pmp_address node;
    memset(&node, 0, sizeof(node));
    node.length = at->length > MID_ADDRESS_PATH_MAX ? (uint8_t)MID_ADDRESS_PATH_MAX : at->length;
    memcpy(node.path, at->path, node.length);
    return smp_write_block(channel, &node, LED_SMP_COMMAND, 1u << index, 1, &state) == 1;
}

// The driver's status light is lit at code 0, dark at 1.
static uint8_t led_status_code(uint8_t s0) { return s0 == 0 ? 1 : s0 == 1 ? 0 : s0; }

void led_set_twowire(tessela_channel* channel, uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3) {
    knrv_mutex* bus = channel->board.twowire_mutex ? channel->board.twowire_mutex : &board_twowire_mutex;
    knrv_mutex_lock(bus);
    // The switch selection and the register write share one hold of the bus lock, so no other
    // holder can move the switch in between.
    if (twowire_switch_select(channel) != 0) {
        knrv_mutex_unlock(bus);
        knrv_print(LED_MSG_SWITCH, KNRV_LEVEL_VERBOSE);
        return;
    }
    // Two bits a light, light 0 lowest: states 0, 2, 3, 3 pack to 0xC0 | 0x30 | 0x08 | 1 = 0xF9.
    const uint8_t value = (uint8_t)((s3 & 3) << 6 | (s2 & 3) << 4 | (s1 & 3) << 2 | led_status_code(s0));
    twowire_write_reg(channel, BOARD_TW_LEDS, LED_TW_REGISTER, value);
    knrv_mutex_unlock(bus);
}

void led_set(tessela_channel* channel, uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3) {
    if (led_master(channel) != channel) return;
    if (channel->board.locations.slot[BOARD_LOC_LEDS].address.source == MID_SOURCE_SMP) {
        led_set_smp(channel, 0, s0);
        led_set_smp(channel, 1, s1);
        led_set_smp(channel, 2, s2);
    } else {
        led_set_twowire(channel, s0, s1, s2, s3);
    }
}

void led_update(tessela_channel* channel, uint32_t write_level, uint32_t read_level, bool force) {
    uint8_t s[LED_LIGHTS];
    led_states(write_level, read_level, force, led_master(channel)->board.beacon_state, s);
    // A failed send is not retried: the next change is sent again.
    if (memcmp(s, channel->board.led_states, sizeof(s)) == 0) return;
    led_set(channel, s[0], s[1], s[2], s[3]);
    memcpy(channel->board.led_states, s, sizeof(s));
}

void led_activity_update(tessela_channel* channel) {
    board_channel* b = &channel->board;
    // The counters are copied first and the copies become the snapshots, so whatever is counted
    // during this pass falls into the next one. No time is measured here: the levels are right
    // only when the calls come a second apart.
    const uint64_t written = channel->bytes_written, read = channel->bytes_read, erases = channel->erases;
    const uint32_t w = (uint32_t)(written - b->led_written_snap);
    const uint32_t r = (uint32_t)(read - b->led_read_snap);
    const uint32_t e = (uint32_t)(erases - b->led_erases_snap);
    const uint32_t wl = led_level_bytes(w), el = led_level_erases(e);
    const bool force = tessela_channel_failed(channel) ||
                       (knrv_atomic_load(&channel->flags) & (LONG)TESSELA_CHF_STOP) != 0 ||
                       (channel->dev && nand_dev_minimal(channel->dev));
    led_update(channel, wl > el ? wl : el, led_level_bytes(r), force);
    b->led_written_snap = written;
    b->led_read_snap = read;
    b->led_erases_snap = erases;
}
