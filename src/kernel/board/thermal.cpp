// Thermal protection: the FPGA's raw conversions, the start-up voltage check and alarm windows, and the
// thermal controller that the board worker runs once a second. Temperatures and their fixed-point
// averages are signed throughout: the card can run below 0 degrees, and a cold reading is no reason to
// throttle or to fail the channel.
#include "board/thermal.h"

#include "board/board.h"
#include "board/board_services.h"
#include "board/sensors.h"
#include "common/nand_dev.h"
#include "nand/completion_ring.h"
#include "nand/request_submit.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_time.h"

// Turns raw ADC readings into degrees and millivolts, programs alarm limits from the board's
// settings, and works out how far tPROG is stretched as the core or the NAND heats up.
// thermal_init has to set the weights and clear the accumulators before thermal_poll can average.
// Each due pass takes one sample through thermal_average, then compares the fixed-point
// accumulators, not the rounded averages, with the limits. The result is handed back rather than
// written to the registers here, and throttle.last stands for the values of the pass before.
// thermal_report compares against that same field, so it must run before the new value is stored
// there.
static uint32_t page_read(tessela_channel* channel, uint32_t offset) {
    return bar_read32(bar_reg(channel->window, offset), channel->window);
}

static void page_write(tessela_channel* channel, uint32_t offset, uint32_t value) {
    knrv_reg_write32(channel->window->window_page + offset, value);
}

// ---- Conversions ----

int32_t fpga_raw_to_celsius(uint32_t raw) {
    // The division truncates before 273 is taken off, so results round down below zero as well.
    // Raw 46000 gives 2898000 / 8192 = 353, which is 80 degrees; an all-ones read gives 230 and
    // saturates to 127.
    const int32_t c = (int32_t)((raw & FPGA_RAW_MASK) * 63u / 8192u) - 273;
    return c > 127 ? 127 : (c < -128 ? -128 : c);
}

// Dropping the low six bits leaves a 10-bit code on a 3000 mV scale: raw 20754 becomes 324, which
// is 949 mV.
int32_t fpga_raw_to_millivolts(uint32_t raw) { return (int32_t)(((raw & FPGA_RAW_MASK) / 64u) * 3000u / 1024u); }

int32_t fpga_holdup_to_millivolts(uint32_t raw) { return (int32_t)((raw & FPGA_RAW_MASK) * 1000u / 65535u); }

uint32_t fpga_celsius_to_raw(int32_t celsius) {
    // Works in thousandths in 64 bits and keeps a 10-bit code in the upper bits: 85 degrees gives
    // 366745600 / 503975 = 727, times 64 = 46528. Truncation means fpga_raw_to_celsius turns that
    // back into 84, not 85.
    const int64_t raw = (((int64_t)celsius * 1024000 + 279705600) / 503975) * 64;
    // An unsaturated result is a multiple of 64, so FPGA_RAW_MASK can only come from saturation;
    // alarm_thresholds_program relies on that.
    return raw < 0 ? 0u : (raw > FPGA_RAW_MASK ? FPGA_RAW_MASK : (uint32_t)raw);
}

// ---- Start-up ----

static bool outside(uint32_t value, uint32_t low, uint32_t high) { return value < low || value > high; }

int fpga_voltage_check(tessela_channel* channel) {
    const char* name = controller_name(channel);
    int invalid = 0;
    const uint32_t core = page_read(channel, FPGA_REG_CORE) & FPGA_RAW_MASK;
    if (outside(core, FPGA_CORE_VALID_LOW, FPGA_CORE_VALID_HIGH)) {
        knrv_print(THERMAL_MSG_CORE_VOLTAGE, KNRV_LEVEL_ERROR, name, fpga_raw_to_millivolts(core));
        invalid = 1;
    }
    // Aux is checked even after a bad core reading, so one call logs both faults. Both window ends
    // count as valid.
    const uint32_t aux = page_read(channel, FPGA_REG_AUX) & FPGA_RAW_MASK;
    if (outside(aux, FPGA_AUX_VALID_LOW, FPGA_AUX_VALID_HIGH)) {
        knrv_print(THERMAL_MSG_AUX_VOLTAGE, KNRV_LEVEL_ERROR, name, fpga_raw_to_millivolts(aux));
        invalid = 1;
    }
    return invalid;
}

static int32_t alarm_limit(const tessela_channel* channel) {
    // A channel without a master pointer uses its own settings. A configured threshold of 0 means
    // none is set and selects the default.
    const tessela_channel* master = channel->master ? channel->master : channel;
    const uint32_t mid = master->board.mid.thermal_threshold_c;
    return mid ? (int32_t)mid : THERMAL_DEFAULT_LIMIT_C;
}

void alarm_thresholds_program(tessela_channel* channel) {
    const int32_t limit = alarm_limit(channel);
    // The default limit leaves the alarm register as it is. A limit from 231 degrees up saturates
    // the conversion and is not written either.
    if (limit != THERMAL_DEFAULT_LIMIT_C) {
        const uint32_t raw = fpga_celsius_to_raw(limit);
        if (raw != FPGA_RAW_MASK) page_write(channel, FPGA_REG_TEMPERATURE_ALARM, FPGA_TEMPERATURE_ALARM_TAG | raw);
    }
    if (channel->board.mid.powercut_holdup) {
        const uint32_t reading = page_read(channel, FPGA_REG_HOLDUP);
        // The reading is not masked, so an all-ones read counts as not present. When present, the
        // alarm window widens to 18944..29120; otherwise it is the same 20928..27136 that is
        // tested here.
        const bool present = reading >= FPGA_HOLDUP_PRESENT_LOW && reading <= FPGA_HOLDUP_PRESENT_HIGH;
        page_write(channel, FPGA_REG_HOLDUP_LOWER, present ? FPGA_HOLDUP_FLUSH_LOWER : FPGA_HOLDUP_NO_FLUSH_LOWER);
        page_write(channel, FPGA_REG_HOLDUP_UPPER, present ? FPGA_HOLDUP_FLUSH_UPPER : FPGA_HOLDUP_NO_FLUSH_UPPER);
    }
}

void thermal_init(tessela_channel* channel) {
    // Only the master carries the controller's state; for other channels this does nothing.
    if (channel->master != channel) return;
    board_thermal* t = &channel->board.thermal;
    t->core_weight = t->nand_weight = THERMAL_WEIGHT;
    t->core_shift = t->nand_shift = THERMAL_SHIFT;
    // Averages start from 0 rather than from a first reading, so they climb over several passes: a
    // steady 60 degrees shows as 15 after the first sample.
    t->core_accumulator = t->nand_accumulator = 0;
    t->core_average_c = t->nand_average_c = 0;
    const char* name = controller_name(channel);
    knrv_print(THERMAL_MSG_MONITORING, KNRV_LEVEL_VERBOSE, name, "En");
    t->last_message_us = 0;
    t->limit_c = alarm_limit(channel);
    t->alarm_kind = 0;
    channel->board.throttle.last[THROTTLE_THERMAL][THROTTLE_TPROG] = 0;
    t->nand_limit_c = THERMAL_NAND_LIMIT_C;
    (void)page_read(channel, FPGA_REG_TEMPERATURE_ALARM);
    knrv_print(THERMAL_MSG_ALARM_SET, KNRV_LEVEL_VERBOSE, name, (unsigned)t->limit_c);
    thermal_average(channel);
}

// ---- The controller ----

static int32_t average_step(int32_t* accumulator, int32_t weight, int32_t shift, int32_t sample) {
    if (weight <= 0 || shift <= 0) return sample;  // not set up: no average to keep
    // The accumulator holds degrees times 2^shift and settles at the sample times that. With
    // weight 4 and shift 7, 7680 (60 degrees) and a sample of 64 give 5760 + 2048 = 7808, or 61
    // degrees. Multiplying by 1 << shift avoids left-shifting a negative sample.
    const int64_t a = (int64_t)(weight - 1) * *accumulator / weight + ((int64_t)sample * (1 << shift)) / weight;
    *accumulator = (int32_t)a;
    // Adding half a unit before the shift rounds to the nearest degree; the accumulator keeps the
    // fraction.
    return (int32_t)((a + (1 << (shift - 1))) >> shift);
}

void thermal_average(tessela_channel* channel) {
    board_thermal* t = &channel->board.thermal;
    const uint32_t raw = page_read(channel, FPGA_REG_TEMPERATURE);
    // All ones is what a PCI read returns when the device no longer answers, hence the check that
    // it is still on the bus.
    if (raw == 0xFFFFFFFFu) tessela_check_bus_enumeration(channel);
    t->core_sample_c = fpga_raw_to_celsius(raw);
    t->core_average_c = average_step(&t->core_accumulator, t->core_weight, t->core_shift, t->core_sample_c);
    const int32_t nand = sensor_nand_temp_max(channel) / 10;
    t->nand_average_c = average_step(&t->nand_accumulator, t->nand_weight, t->nand_shift, nand);
}

// The throttle of an accumulator above its range's start: proportional, stretching tPROG by
// THERMAL_STRETCH times its base at the top of the range (range degrees wide).
static uint32_t proportional(int32_t accumulator, int32_t start, int32_t shift, uint32_t base, uint32_t range) {
    // The caller must have checked that the accumulator is above the start, since a negative
    // difference would become huge as unsigned. With start 78, range 8, shift 7 and base 1000, a
    // core at 82 degrees gives over = 512 and a value of 16000, 16 times the base.
    const uint64_t over = (uint64_t)((int64_t)accumulator - ((int64_t)start << shift));
    const uint64_t value = (over * base * THERMAL_STRETCH / range) >> shift;
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)value;
}

static void over_maximum(tessela_channel* channel, int32_t accumulator, int32_t shift, int32_t limit) {
    // An accumulator that stays too high comes here on every pass; the message and the failure
    // happen only once.
    if (tessela_channel_failed(channel)) return;
    knrv_print(THERMAL_MSG_OVER_MAXIMUM, KNRV_LEVEL_ERROR, controller_name(channel), (unsigned)(accumulator >> shift),
               (unsigned)limit);
    tessela_fail_channel(channel, 1);
}

uint32_t thermal_poll(tessela_channel* channel, uint64_t now_us, uint32_t out[3]) {
    board_thermal* t = &channel->board.thermal;
    const uint32_t* last = channel->board.throttle.last[THROTTLE_THERMAL];
    // Between passes the last values are repeated, so a caller polling more often keeps the
    // throttle steady and adds no extra samples.
    if (now_us - t->last_pass_us < THERMAL_PASS_US) {
        for (uint32_t r = 0; r < THROTTLE_REGS; ++r) out[r] = last[r];
        return out[THROTTLE_TPROG];
    }
    t->last_pass_us = now_us;
    thermal_average(channel);
    for (uint32_t r = 0; r < THROTTLE_REGS; ++r) out[r] = 0;
    const uint32_t base = channel->board.throttle.base[THROTTLE_TPROG];
    const int32_t shift = t->core_shift;
    const int32_t core = t->core_accumulator, limit = t->limit_c;
    uint32_t value = 0;
    // The maximum is passed only above limit + 1, where the proportional range ends: for 85
    // degrees that is an accumulator over 11008. The range has to be one degree wider than
    // THERMAL_CORE_RANGE_C for the two to meet.
    if (core > (int32_t)((int64_t)(limit + 1) << shift)) {
        over_maximum(channel, core, shift, limit);
        // Past the maximum the throttle no longer follows the temperature but goes up by one from
        // the last value.
        value = last[THROTTLE_TPROG] + 1;
    } else if (core > (int32_t)((int64_t)(limit - THERMAL_CORE_RANGE_C) << shift)) {
        value = proportional(core, limit - THERMAL_CORE_RANGE_C, shift, base, THERMAL_CORE_RANGE_C + 1);
    }
    t->cause = THERMAL_CAUSE_CORE;
    t->cause_temperature_c = t->core_average_c;

    const int32_t nshift = t->nand_shift;
    const int32_t nand = t->nand_accumulator, nlimit = t->nand_limit_c;
    uint32_t candidate = 0;
    if (nand > (int32_t)((int64_t)(nlimit + 1) << nshift)) {
        over_maximum(channel, nand, nshift, nlimit);
        candidate = last[THROTTLE_TPROG] + 1;
    } else if (nand > (int32_t)((int64_t)(nlimit - THERMAL_NAND_RANGE_C) << nshift)) {
        candidate = proportional(nand, nlimit - THERMAL_NAND_RANGE_C, nshift, base, THERMAL_NAND_RANGE_C + 1);
    }
    // The stronger demand wins and names the cause; on a tie the core keeps it.
    if (candidate > value) {
        value = candidate;
        t->cause = THERMAL_CAUSE_NAND;
        t->cause_temperature_c = t->nand_average_c;
    }
    if (value != 0) {
        ++t->events;
        t->last_event_s = (int64_t)board_unix_seconds();
    } else {
        t->cause = 0;
        t->cause_temperature_c = 0;
    }
    // Heat stretches the program time only; the read and erase entries stay 0 on a due pass.
    out[THROTTLE_TPROG] = value;
    return value;
}

void thermal_report(tessela_channel* channel, uint32_t value) {
    if (tessela_channel_failed(channel)) return;
    board_thermal* t = &channel->board.thermal;
    // The last value is still the one from before this pass, which is how the start and end of
    // throttling are recognised. While it lasts, the message repeats at most once per
    // THERMAL_MESSAGE_US, counted from the last message of any of the three kinds.
    const uint32_t previous = channel->board.throttle.last[THROTTLE_THERMAL][THROTTLE_TPROG];
    const uint64_t now = knrv_uptime_us();
    const char* format = nullptr;
    if (previous == 0 && value != 0) {
        format = THERMAL_MSG_ACTIVATED;
    } else if (previous != 0 && value != 0 && now - t->last_message_us >= THERMAL_MESSAGE_US) {
        format = THERMAL_MSG_ACTIVE;
    } else if (previous != 0 && value == 0) {
        format = THERMAL_MSG_DEACTIVATED;
    }
    if (!format) return;
    knrv_print(format, KNRV_LEVEL_VERBOSE, controller_name(channel), (unsigned)t->core_average_c,
               (unsigned)t->nand_average_c);
    t->last_message_us = now;
}
