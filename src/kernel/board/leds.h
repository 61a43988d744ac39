// The board's activity and beacon lights: the last second's writes, erases and reads as brightness
// levels, the levels and the beacon as light states, sent to the management controller or to the
// two-wire light driver.
#pragma once

#include <cstdint>

struct tessela_channel;

#define LED_LIGHTS 4u                     // 0 status, 1 write and erase, 2 read, 3 the busier (two-wire only)
#define LED_SMP_LIGHTS 3u
#define LED_LEVEL_MAX 246u
#define LED_LEVEL_KNEE 235u
#define LED_LEVEL_BRIGHT 128u
#define LED_BYTES_KNEE 300000000ull       // bytes a second
#define LED_ERASES_KNEE 300u
#define LED_ERASES_TOP 500u
#define LED_SMP_COMMAND 10u
#define LED_TW_REGISTER 5u
#define LED_STATE_MAX 3u

#define LED_MSG_SWITCH "Unable to set the switch master\n"

// Brightness of a second's bytes and of its erases, 0..246.
uint32_t led_level_bytes(uint64_t bytes);
uint32_t led_level_erases(uint64_t erases);
// The four states from the levels, the beacon (null: no beacon bound) and the forced pattern.
void led_states(uint32_t write_level, uint32_t read_level, bool force, const volatile uint32_t* beacon,
                uint8_t states[LED_LIGHTS]);

// Sets the lights from the channel's activity and the board's beacon state.
void led_activity_update(tessela_channel* channel);
// Sends the states derived from the levels when they differ from the last ones sent.
void led_update(tessela_channel* channel, uint32_t write_level, uint32_t read_level, bool force);
// Sends the states (master pipeline only).
void led_set(tessela_channel* channel, uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3);
// True when the management controller took the light's state.
bool led_set_smp(tessela_channel* channel, uint32_t index, uint8_t state);
void led_set_twowire(tessela_channel* channel, uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3);
