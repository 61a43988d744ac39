// The control device's sensor and power controls: the FPGA's readings with the power monitor and the
// throttle, the cached sensor values, the board's power, the power monitor's peaks, the alert setpoints
// and alarm record, and the write-regulation statistics. Board-wide state is the master channel's.
#include <cstring>

#include "board/board.h"
#include "board/board_services.h"
#include "board/power_monitor.h"
#include "board/sensors.h"
#include "board/smp.h"
#include "board/smp_worker.h"
#include "board/thermal.h"
#include "common/nand_dev.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_sync.h"
#include "nrv-port/windows/ntdrv/control/control_handlers.h"
#include "nrv/sensors.h"

// Serves the sensor and power requests: a handler finds the master channel, gathers its readings
// into a record and copies that record to the caller's buffer. Readings come from three places:
// FPGA registers read on the spot, values cached on the board structure, and the power monitor.
// Temperature setpoints and the alarm record are the exception to the master rule, as they use the
// calling device's own channel and its lock. Failures come back as negative error codes, and
// records too large for the stack are allocated and freed within the same call.
#define CTL_ALERT_CODE_TEMPERATURE 350u  // the code an armed temperature alarm starts from
#define CTL_ALERT_CODE_BASE 94u          // ... and the one without it
#define CTL_ALERT_AUX_LOW 0xCAAAu
#define CTL_ALERT_AUX_HIGH 0xE000u
#define CTL_ALERT_CORE_LOW 0x5111u
#define CTL_ALERT_CORE_HIGH 0x5999u
#define CTL_ALERT_NO_TRIGGER 0xFFFFu
#define CTL_WRITE_REGULATION_WINDOW_S SMP_WORKER_AVERAGE_SAMPLES
#define CTL_MSG_NOT_SETTABLE "%s: Attempt to set a non-settable setpoint (0x%x).\n"

// Takes channel 0 of the array when there is one, else the channel embedded in the device, then
// follows its master pointer. A channel without a master stands for itself, so the result is never
// null.
static tessela_channel* master_of(nand_dev* dev) {
    tessela_channel* channel = (dev->channels && dev->channels[0]) ? dev->channels[0] : &dev->channel;
    return channel->master ? channel->master : channel;
}

static int copy_in(void* kernel, const void* user, SIZE_T length) {
    return knrv_copy_from_user(kernel, user, length) ? -KNRV_EFAULT : 0;
}

static int copy_out(void* user, const void* kernel, SIZE_T length) {
    return knrv_copy_to_user(user, kernel, length) ? -KNRV_EFAULT : 0;
}

static uint32_t page_read(tessela_channel* channel, uint32_t offset) {
    return bar_read32(bar_reg(channel->window, offset), channel->window);
}

static void page_write(tessela_channel* channel, uint32_t offset, uint32_t value) {
    knrv_reg_write32(channel->window->window_page + offset, value);
}

// Clamps instead of truncating: 70000 becomes 65535, where a plain cast would give 4464.
static uint16_t saturate16(uint64_t value) { return value > 0xFFFFu ? (uint16_t)0xFFFFu : (uint16_t)value; }

// ---- GET_SENSORS ----

int nrv_ioctl_get_sensors(nand_dev* dev, void* buffer) {
    tessela_channel* master = master_of(dev);
    ctl_sensors s;
    // The whole structure is copied out, so fields skipped below must read as zero and not as old
    // stack contents.
    memset(&s, 0, sizeof(s));
    // Both halves come from a single register read, so a value and its peak belong together:
    // 0x12345678 gives temperature 0x5678 and peak 0x1234. The extremes registers hold the minimum
    // low and the maximum high.
    const uint32_t temperature = page_read(master, FPGA_REG_TEMPERATURE);
    const uint32_t core_extremes = page_read(master, FPGA_REG_CORE_EXTREMES);
    const uint32_t aux_extremes = page_read(master, FPGA_REG_AUX_EXTREMES);
    s.temperature = (uint16_t)temperature;
    s.temperature_peak = (uint16_t)(temperature >> 16);
    s.core = (uint16_t)page_read(master, FPGA_REG_CORE);
    s.core_min = (uint16_t)core_extremes;
    s.core_max = (uint16_t)(core_extremes >> 16);
    s.aux = (uint16_t)page_read(master, FPGA_REG_AUX);
    s.aux_min = (uint16_t)aux_extremes;
    s.aux_max = (uint16_t)(aux_extremes >> 16);
    const nand_dev* board = master->dev ? master->dev : dev;
    s.power_monitor_present = board->identity.power_monitor_present;
    if (!nand_dev_minimal(dev)) {
        uint32_t mv = 0, ma = 0, mw = 0;
        board_rail_from_cache(master, &mv, &ma, &mw);
        s.rail_mv = saturate16(mv);
        s.rail_ma = saturate16(ma);
        s.power_mw = mw;
    }
    // These values need direct access to the monitor. When it is reached through the management
    // controller they stay zero.
    if (!power_monitor_via_smp(master)) {
        uint16_t value = 0;
        // A failed read leaves the field at zero. The raw value is halved, so 24000 is stored as
        // 12000.
        if (power_monitor_read_reg(master, PM_REG_BUS_PEAK_HIGH, &value) == 0) s.bus_peak_high = (uint16_t)(value >> 1);
        if (power_monitor_read_reg(master, PM_REG_BUS_PEAK_LOW, &value) == 0) s.bus_peak_low = (uint16_t)(value >> 1);
        power_monitor_shunt_peaks(master, &s.shunt_peak_positive, &s.shunt_peak_negative);
        s.power_peak_mw = saturate16(power_monitor_power_peak_milliwatts(master));
        s.shunt_uv = power_monitor_shunt_microvolts(master);
    }
    const board_throttle* t = &master->board.throttle;
    s.thermal_throttle = t->last[THROTTLE_THERMAL][THROTTLE_TPROG];
    // Reported counting from one: stored level 0 goes out as 1.
    s.power_level = master->board.power.level + 1;
    // The strongest controller decides, so this is the largest of their values and not the sum.
    uint32_t combined = 0;
    for (uint32_t c = 0; c < THROTTLE_CONTROLLERS; ++c) {
        if (t->last[c][THROTTLE_TPROG] > combined) combined = t->last[c][THROTTLE_TPROG];
    }
    const uint32_t base = t->base[THROTTLE_TPROG];
    // Adding half the base rounds to the nearest percent: 200 of 300 gives (20000 + 150) / 300 =
    // 67, not 66. The product is 64-bit so it cannot overflow, and a zero base yields 0 instead of
    // a division by zero.
    s.throttle_percent = base ? (uint32_t)(((uint64_t)combined * 100u + base / 2u) / base) : 0u;
    return copy_out(buffer, &s, sizeof(s));
}

// ---- GET_SENSOR_VALUES ----

int nrv_ioctl_get_sensor_values(nand_dev* dev, void* buffer) {
    ctl_sensor_values* v = (ctl_sensor_values*)knrv_malloc(sizeof(*v), KNRV_TAG_SMALL);
    if (!v) return -KNRV_ENOMEM;
    // The contents read here are wiped at once; the copy only makes an unreadable buffer fail
    // before the cache is walked.
    int rc = copy_in(v, buffer, sizeof(*v));
    if (rc == 0) {
        memset(v, 0, sizeof(*v));
        sensor_position position = {0, 0};
        tessela_channel* master = master_of(dev);
        // The position carries the walk from one call to the next. The count grows only after a
        // successful fetch, and entries beyond the array's size are left out.
        while (v->count < CTL_SENSOR_VALUES_MAX) {
            ctl_sensor_value* e = &v->values[v->count];
            if (!sensor_cache_next(master, &position, &e->node, &e->id, &e->value)) break;
            ++v->count;
        }
        rc = copy_out(buffer, v, sizeof(*v));
    }
    knrv_free(v);
    return rc;
}

// ---- Board power ----

// The board's power: through the management controller, the 12 V rails of every node on the path that
// has power sensors, deepest first; else the power monitor's.
static uint32_t board_power_milliwatts(tessela_channel* master) {
    const pmp_address* path = &master->board.smp_address;
    if (path->length == 0) return power_monitor_power_milliwatts(master);
    uint64_t total = 0;
    for (uint32_t length = path->length; length >= 1; --length) {
        // The slot bound must be tested first, since the length then indexes the node array.
        if (length >= SMP_NODE_SLOTS || !(master->board.nodes[length].capabilities & SENSOR_CAP_RAILS)) continue;
        // Shortening a copy of the path addresses a node nearer the root: a path of length 3 is
        // read at lengths 3, 2 and 1.
        pmp_address node = *path;
        node.length = (uint8_t)length;
        uint32_t mw = 0;
        smp_read_power(master, &node, nullptr, nullptr, &mw);
        total += mw;
    }
    return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)total;
}

int nrv_ioctl_get_board_power(nand_dev* dev, void* buffer) {
    ctl_board_power p;
    memset(&p, 0, sizeof(p));
    p.power_mw = board_power_milliwatts(master_of(dev));
    return copy_out(buffer, &p, sizeof(p));
}

int nrv_ioctl_reset_power_peaks(nand_dev* dev, void* buffer) {
    uint32_t mask = 0;
    if (copy_in(&mask, buffer, sizeof(mask))) return -KNRV_EFAULT;
    tessela_channel* master = master_of(dev);
    if (power_monitor_via_smp(master)) return 0;
    // Whatever error the monitor gives, the caller sees -KNRV_EPERM.
    return power_monitor_reset_peaks(master, mask) == 0 ? 0 : -KNRV_EPERM;
}

// ---- ALERT_SETPOINT ----

static int alert_write(nand_dev* dev, tessela_channel* master, const alarm_record* r, uint32_t kind) {
    if (kind == CTL_ALERT_KIND_TEMPERATURE) {
        // The no-trigger value leaves the alarm register as it is and still succeeds. Only the
        // high threshold can be set; the low one is ignored.
        if (r->high != CTL_ALERT_NO_TRIGGER) page_write(&dev->channel, FPGA_REG_TEMPERATURE_ALARM, FPGA_TEMPERATURE_ALARM_TAG + r->high);
        return 0;
    }
    if (kind == CTL_ALERT_KIND_POWER) {
        // Without a power monitor the request succeeds and changes nothing. With one, the limit is
        // also kept on the board, which is where alert_read gets it.
        if (master->dev && master->dev->identity.power_monitor_present) {
            power_monitor_set_limit(master, r->high);
            master->board.power.limit_mw = r->high;
        }
        return 0;
    }
    knrv_print(CTL_MSG_NOT_SETTABLE, KNRV_LEVEL_ERROR, dev->name, kind);
    return -KNRV_EINVAL;
}

// Fills in only what the kind has; other fields go back as the caller's record left them. Aux and
// core thresholds are fixed constants, which is why alert_write refuses them and a caller must set
// no_write to read them.
static int alert_read(nand_dev* dev, tessela_channel* master, alarm_record* r, uint32_t kind) {
    switch (kind) {
    case CTL_ALERT_KIND_TEMPERATURE:
        alarm_threshold_pair(&dev->channel, ALARM_KIND_TEMPERATURE, &r->low, &r->high);
        r->raw = page_read(&dev->channel, FPGA_REG_TEMPERATURE) & FPGA_RAW_MASK;
        return 0;
    case CTL_ALERT_KIND_POWER: {
        uint32_t mw = 0;
        board_rail_from_cache(master, nullptr, nullptr, &mw);
        r->raw = mw;
        r->low = 0;
        if (master->dev && master->dev->identity.power_monitor_present) r->high = saturate16(master->board.power.limit_mw);
        return 0;
    }
    case CTL_ALERT_KIND_AUX:
        r->low = CTL_ALERT_AUX_LOW;
        r->high = CTL_ALERT_AUX_HIGH;
        return 0;
    case CTL_ALERT_KIND_CORE:
        r->low = CTL_ALERT_CORE_LOW;
        r->high = CTL_ALERT_CORE_HIGH;
        return 0;
    default:
        return -KNRV_EINVAL;
    }
}

struct alert_arm {
    uint32_t flag, code;
    const char* message;
};
// Temperature has no row because it changes the starting code instead of adding a bit from this
// table.
static const alert_arm alert_arms[] = {
    {CTL_ALERT_ARM_CORE, ALARM_FLAG_CORE, "%s: Setting alert vccint. completion record=0x%x\n"},
    {CTL_ALERT_ARM_AUX, ALARM_FLAG_AUX, "%s: Setting alert vccaux. completion record=0x%x\n"},
    {CTL_ALERT_ARM_OVERTEMP, ALARM_FLAG_OVERTEMP, "%s: Setting alert overtemp. completion record=0x%x\n"},
    {CTL_ALERT_ARM_VCAP_GOOD, ALARM_FLAG_HOLDUP_GOOD, "%s: Setting alert vcap good. completion record=0x%x\n"},
    {CTL_ALERT_ARM_VCAP_BAD, ALARM_FLAG_HOLDUP_BAD, "%s: Setting alert vcap bad. completion record=0x%x\n"},
};

// The alarms named by the flags go to the alarm handling as an injected alarm, which is never spurious.
static void alert_arm_flags(nand_dev* dev, uint32_t flags) {
    // The two starting codes, 94 (0x5E) and 350 (0x15E), differ only in bit 8.
    uint32_t code = CTL_ALERT_CODE_BASE;
    if (flags & CTL_ALERT_ARM_TEMPERATURE) {
        code = CTL_ALERT_CODE_TEMPERATURE;
        knrv_print("%s: Setting alert temperature. completion record=0x%x\n", KNRV_LEVEL_VERBOSE, dev->name, code);
    }
    for (const alert_arm& arm : alert_arms) {
        if (!(flags & arm.flag)) continue;
        // Bits accumulate, so a message shows the code so far and only the last one shows the
        // value injected.
        code |= arm.code;
        knrv_print(arm.message, KNRV_LEVEL_VERBOSE, dev->name, code);
    }
    alarm_interrupt(&dev->channel, code, 0);
}

// The record's contents choose the operation. A nonzero kind sets or reads a setpoint. With kind
// zero, a mask alone arms alarms, while an empty mask or a nonzero time or raw reads the current
// alarm record. Sending back a fetched record that has its time set therefore reads again and arms
// nothing.
int nrv_ioctl_alert_setpoint(nand_dev* dev, void* buffer) {
    alarm_record* r = (alarm_record*)knrv_malloc(sizeof(*r), KNRV_TAG_SMALL);
    if (!r) return -KNRV_ENOMEM;
    int rc = copy_in(r, buffer, sizeof(*r));
    tessela_channel* master = master_of(dev);
    const uint32_t kind = r->kind & CTL_ALERT_KIND_MASK;
    if (rc != 0) {
        // nothing more
    } else if (kind) {
        r->mask = 0;
        r->time = 0;
        r->raw = 0;
        if (!r->no_write) rc = alert_write(dev, master, r, kind);
        // Reading after the write makes the reply show the resulting state. If either step fails,
        // the caller's buffer stays untouched.
        if (rc == 0) rc = alert_read(dev, master, r, kind);
        if (rc == 0) rc = copy_out(buffer, r, sizeof(*r));
    } else if (r->mask == 0 || r->time != 0 || r->raw != 0) {
        knrv_spin_lock(&dev->lock);
        // Copied to the stack under the lock so the record is consistent; copying to user memory
        // can page-fault and must wait until the spin lock is released.
        alarm_record current = dev->alarm;
        knrv_spin_unlock(&dev->lock);
        rc = copy_out(buffer, &current, sizeof(current));
    } else {
        alert_arm_flags(dev, r->mask);
    }
    knrv_free(r);
    return rc;
}

// ---- GET_WRITE_REGULATION ----

int nrv_ioctl_get_write_regulation(nand_dev* dev, void* buffer) {
    // Maps reply positions to throttle indices. Callers know the groups by position, so reordering
    // this table changes what they read.
    static const uint32_t order[CTL_WRITE_REGULATION_GROUPS] = {THROTTLE_STAT_COMBINED, THROTTLE_POWER,
                                                                THROTTLE_THERMAL, THROTTLE_LIFETIME};
    const board_throttle* t = &master_of(dev)->board.throttle;
    ctl_write_regulation w;
    memset(&w, 0, sizeof(w));
    for (uint32_t g = 0; g < CTL_WRITE_REGULATION_GROUPS; ++g) {
        const uint32_t i = order[g];
        const moving_average* a = &t->average[i];
        // The shift divides by the number of samples as a power of two: a sum of 4096 with shift 4
        // averages 256. This sum belongs to the moving average and is separate from the throttle's
        // own sums reported below.
        const uint64_t average = a->sum >> a->shift;
        w.group[g].average = average > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)average;
        w.group[g].window_s = CTL_WRITE_REGULATION_WINDOW_S;
        w.group[g].sum = t->sums[i];
        w.group[g].changes = t->changes[i];
    }
    return copy_out(buffer, &w, sizeof(w));
}
