// The FPGA's alarm interrupt and the alarm windows. Each alarm kind of an interrupt is judged on its own
// readings: a spurious one (its readings back inside their window) neither hides nor stands for a
// genuine one of another kind. A genuine temperature or voltage alarm fails the channel and leaves the
// alarm interrupt masked; when every such alarm of the interrupt was spurious it is armed again.
#include "board/board.h"
#include "board/board_services.h"
#include "board/thermal.h"
#include "common/nand_dev.h"
#include "nand/completion_ring.h"
#include "nand/intr_config.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_sync.h"

// These four edges are only reported, by alarm_threshold_pair; whether a voltage alarm is genuine
// is decided in judge_voltage against the separate FPGA_*_VALID_* limits.
#define AUX_WINDOW_LOW 51882u
#define AUX_WINDOW_HIGH 0xE000u
#define CORE_WINDOW_LOW 20753u
#define CORE_WINDOW_HIGH 22937u

static uint32_t page_read(tessela_channel* channel, uint32_t offset) {
    return bar_read32(bar_reg(channel->window, offset), channel->window);
}

static void page_write(tessela_channel* channel, uint32_t offset, uint32_t value) {
    knrv_reg_write32(channel->window->window_page + offset, value);
}

// A channel without a master pointer counts as its own master, so callers need no null check.
static tessela_channel* master_of(tessela_channel* channel) { return channel->master ? channel->master : channel; }

// Gives the raw window that goes with one alarm kind. The kind is a single value, not a set: a
// combination that matches no case returns -KNRV_EINVAL and leaves both outputs untouched.
// ALARM_KIND_AUX, for example, yields 51882 and 57344.
int alarm_threshold_pair(tessela_channel* channel, uint32_t kind, uint16_t* low, uint16_t* high) {
    uint32_t lo = 0, hi = 0;
    switch (kind) {
    case ALARM_KIND_TEMPERATURE:
        lo = FPGA_TEMPERATURE_WINDOW_LOW;
        // The one edge read back from the hardware, so the report shows the limit programmed at
        // this moment.
        hi = page_read(channel, FPGA_REG_TEMPERATURE_ALARM) & FPGA_RAW_MASK;
        break;
    case ALARM_KIND_CORE:
        lo = CORE_WINDOW_LOW;
        hi = CORE_WINDOW_HIGH;
        break;
    case ALARM_KIND_AUX:
        lo = AUX_WINDOW_LOW;
        hi = AUX_WINDOW_HIGH;
        break;
    case ALARM_KIND_OVERTEMP:
        lo = FPGA_OVERTEMP_WINDOW_LOW;
        hi = FPGA_OVERTEMP_WINDOW_HIGH;
        break;
    case ALARM_KIND_HOLDUP_BAD:
    case ALARM_KIND_HOLDUP_FLUSH:
        // Without power-cut hold-up the whole raw range is reported. With it, powercut_flush picks
        // the window, not the kind, so in an interrupt holdup_alarm has to update that flag first.
        if (!channel->board.mid.powercut_holdup) {
            lo = 0;
            hi = FPGA_RAW_MASK;
        } else if (channel->powercut_flush) {
            lo = FPGA_HOLDUP_FLUSH_LOWER;
            hi = FPGA_HOLDUP_FLUSH_WINDOW_HIGH;
        } else {
            lo = FPGA_HOLDUP_PRESENT_LOW;
            hi = FPGA_HOLDUP_NO_FLUSH_UPPER;
        }
        break;
    default:
        return -KNRV_EINVAL;
    }
    // Either output may be null when the caller wants just one edge.
    if (low) *low = (uint16_t)lo;
    if (high) *high = (uint16_t)hi;
    return 0;
}

// Notes an alarm kind in the controller's record: the last kind, the kinds seen, the raw reading.
static void record(nand_dev* dev, uint32_t kind, uint32_t raw) {
    knrv_spin_lock(&dev->lock);
    // The mask collects while kind and raw are overwritten: an aux alarm followed by a core alarm
    // leaves both bits in the mask, but the kind and reading of the core alarm.
    dev->alarm.mask |= kind;
    dev->alarm.kind = kind;
    dev->alarm.raw = raw;
    knrv_spin_unlock(&dev->lock);
}

// Decides whether flushing on a power cut is possible by comparing the reading with the limits now
// in the registers. It neither fails the channel nor reports a genuine alarm, and it takes no
// verify flag.
static void holdup_alarm(tessela_channel* channel, nand_dev* dev) {
    const char* name = controller_name(channel);
    const uint32_t reading = page_read(channel, FPGA_REG_HOLDUP);
    const uint32_t lower = page_read(channel, FPGA_REG_HOLDUP_LOWER);
    const uint32_t upper = page_read(channel, FPGA_REG_HOLDUP_UPPER);
    const int32_t mv = fpga_holdup_to_millivolts(reading);
    uint32_t kind;
    // Both ends are inclusive. The old limits were read above because either branch replaces them,
    // and the next hold-up alarm is compared with the new pair.
    if (lower <= reading && reading <= upper) {
        channel->powercut_flush = 1;
        knrv_print(ALARM_MSG_FLUSH_ENABLED, KNRV_LEVEL_VERBOSE, name, mv);
        page_write(channel, FPGA_REG_HOLDUP_LOWER, FPGA_HOLDUP_FLUSH_LOWER);
        page_write(channel, FPGA_REG_HOLDUP_UPPER, FPGA_HOLDUP_FLUSH_UPPER);
        kind = ALARM_KIND_HOLDUP_FLUSH;
    } else {
        channel->powercut_flush = 0;
        knrv_print(ALARM_MSG_FLUSH_MISSING, KNRV_LEVEL_VERBOSE, name, mv);
        page_write(channel, FPGA_REG_HOLDUP_LOWER, FPGA_HOLDUP_NO_FLUSH_LOWER);
        page_write(channel, FPGA_REG_HOLDUP_UPPER, FPGA_HOLDUP_NO_FLUSH_UPPER);
        kind = ALARM_KIND_HOLDUP_BAD;
    }
    record(dev, kind, reading);
}

// Describes one supply rail, so that judge_voltage can serve both. The tables below are filled by
// position, so a new field has to be added to both in the same place.
struct voltage_alarm {
    uint32_t extremes_reg, reading_reg;
    uint32_t valid_low, valid_high;
    uint32_t kind;
    const char *spurious, *out_of_spec, *values;
};

static const voltage_alarm aux_alarm = {FPGA_REG_AUX_EXTREMES, FPGA_REG_AUX,    FPGA_AUX_VALID_LOW,
                                        FPGA_AUX_VALID_HIGH,   ALARM_KIND_AUX,  ALARM_MSG_AUX_SPURIOUS,
                                        ALARM_MSG_AUX_OUT,     ALARM_MSG_AUX_VALUES};
static const voltage_alarm core_alarm = {FPGA_REG_CORE_EXTREMES, FPGA_REG_CORE,   FPGA_CORE_VALID_LOW,
                                         FPGA_CORE_VALID_HIGH,   ALARM_KIND_CORE, ALARM_MSG_CORE_SPURIOUS,
                                         ALARM_MSG_CORE_OUT,     ALARM_MSG_CORE_VALUES};

// True when genuine: the channel is failed and the kind recorded.
static bool judge_voltage(tessela_channel* channel, nand_dev* dev, const voltage_alarm* a, int verify) {
    const char* name = controller_name(channel);
    const uint32_t extremes = page_read(channel, a->extremes_reg);
    // One register carries both extremes: 0xD000C800 has the maximum 0xD000 in its upper half and
    // the minimum in its lower part.
    const uint32_t minimum = extremes & FPGA_RAW_MASK, maximum = extremes >> 16;
    const uint32_t value = page_read(channel, a->reading_reg) & FPGA_RAW_MASK;
    // Spurious needs the minimum, the maximum and the present value all inside the inclusive
    // limits. A rail that has recovered is still genuine while the extremes show an excursion.
    // With verify zero the alarm is taken as genuine unchecked.
    if (verify && minimum >= a->valid_low && maximum <= a->valid_high && value >= a->valid_low &&
        value <= a->valid_high) {
        knrv_print(a->spurious, KNRV_LEVEL_VERBOSE, name);
        return false;
    }
    knrv_print(a->out_of_spec, KNRV_LEVEL_ERROR, name);
    knrv_print(a->values, KNRV_LEVEL_ERROR, name, fpga_raw_to_millivolts(minimum), fpga_raw_to_millivolts(maximum),
               fpga_raw_to_millivolts(value));
    tessela_fail_channel(channel, 1);
    // The record takes dev->lock itself, so the judges must be called without it.
    record(dev, a->kind, value);
    return true;
}

struct temperature_alarm {
    uint32_t kind, thermal_kind;
    const char *spurious, *detected;
};

// Only a temperature strictly below the trigger is spurious: with a trigger of 90, a reading of 89
// is dismissed and 90 is genuine. The caller passes the raw sample in, so both temperature kinds
// are judged on the same one.
static bool judge_temperature(tessela_channel* channel, nand_dev* dev, const temperature_alarm* a, int32_t trigger,
                              uint32_t raw, int verify) {
    const char* name = controller_name(channel);
    const int32_t celsius = fpga_raw_to_celsius(raw);
    if (verify && celsius < trigger) {
        knrv_print(a->spurious, KNRV_LEVEL_VERBOSE, name, celsius, trigger);
        return false;
    }
    knrv_print(a->detected, KNRV_LEVEL_ERROR, name, celsius);
    // The thermal state is kept on the master's board, shared by its pipelines. If both
    // temperature kinds are genuine, the overtemperature kind stays, being judged last.
    master_of(channel)->board.thermal.alarm_kind = a->thermal_kind;
    knrv_print(ALARM_MSG_THERMAL_IRQ, KNRV_LEVEL_VERBOSE, name, (int)a->thermal_kind);
    tessela_fail_channel(channel, 1);
    record(dev, a->kind, raw);
    return true;
}

static const temperature_alarm too_hot = {ALARM_KIND_TEMPERATURE, THERMAL_KIND_TEMPERATURE, ALARM_MSG_THERMAL_SPURIOUS,
                                          ALARM_MSG_TOO_HOT};
static const temperature_alarm overtemp = {ALARM_KIND_OVERTEMP, THERMAL_KIND_OVERTEMP, ALARM_MSG_OVERTEMP_SPURIOUS,
                                           ALARM_MSG_OVERTEMP};

void alarm_interrupt(tessela_channel* channel, uint32_t flags, int verify) {
    nand_dev* dev = channel->dev;
    // Masked before anything is read, and left masked if the channel has no device.
    tessela_mask_interrupts(channel, TESSELA_INTR_ALARM);
    if (!dev) return;
    knrv_spin_lock(&dev->lock);
    // Zero marks that nothing was recorded; the threshold step below relies on it, since spurious
    // alarms leave no record.
    dev->alarm.kind = 0;
    dev->alarm.mask = 0;
    dev->alarm.time = board_unix_seconds();
    knrv_spin_unlock(&dev->lock);

    if (flags & ALARM_FLAGS_HOLDUP) holdup_alarm(channel, dev);

    bool genuine = false;
    // The judges run through |= rather than a short-circuiting ||, so a genuine alarm does not
    // keep the later ones from being judged and recorded.
    if (flags & ALARM_FLAG_AUX) genuine |= judge_voltage(channel, dev, &aux_alarm, verify);
    if (flags & ALARM_FLAG_CORE) genuine |= judge_voltage(channel, dev, &core_alarm, verify);
    const uint32_t raw = page_read(channel, FPGA_REG_TEMPERATURE) & FPGA_RAW_MASK;
    // A limit of zero means none was set.
    const int32_t limit = master_of(channel)->board.thermal.limit_c ? master_of(channel)->board.thermal.limit_c
                                                                    : THERMAL_DEFAULT_LIMIT_C;
    if (flags & ALARM_FLAG_TEMPERATURE) genuine |= judge_temperature(channel, dev, &too_hot, limit, raw, verify);
    if (flags & ALARM_FLAG_OVERTEMP) genuine |= judge_temperature(channel, dev, &overtemp, ALARM_OVERTEMP_C, raw, verify);

    knrv_spin_lock(&dev->lock);
    // The lock is dropped between reading the kind and storing its window because
    // alarm_threshold_pair may read a device register. With several kinds recorded, the window
    // belongs to the last one.
    const uint32_t kind = dev->alarm.kind;
    knrv_spin_unlock(&dev->lock);
    uint16_t low = 0, high = 0;
    if (kind && alarm_threshold_pair(channel, kind, &low, &high) == 0) {
        knrv_spin_lock(&dev->lock);
        dev->alarm.low = low;
        dev->alarm.high = high;
        knrv_spin_unlock(&dev->lock);
    }
    // A hold-up alarm alone does not count as genuine, so it arms the interrupt again too.
    if (!genuine) tessela_unmask_interrupts(channel, TESSELA_INTR_ALARM);
}
