// Power monitoring and the shared power budget. The board's first pipeline measures its power and
// moves the throttle level kept in the board's registry entry; the other pipeline follows that level.
// Every chip access runs under the two-wire mutex on the master channel.
#include "board/power_monitor.h"

#include <cstring>

#include "board/board.h"
#include "board/smp.h"
#include "board/twowire.h"
#include "common/nand_dev.h"
#include "nand/completion_ring.h"
#include "nand/intr_config.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_sync.h"

// Reads the power monitor directly over the two-wire bus or through SMP commands, as the board's
// location table says, and turns its readings into throttle times. pcie_power_monitor_init has to
// come first, since it sets the averaging constants; pcie_power_monitor_poll then averages
// samples, takes pending alarms and calls power_throttle_level, which steps the level and scales
// the base times by it. The level passes between pipelines through a registry entry found by the
// adapter's serial number. Separate functions at the end handle resume, external power status and
// the adapter position.
#define ADAPTER_TYPE_STATUS 4u
#define HARDWARE_KIND_2 2u

// A channel with a null master stands for itself, so callers need no separate case for it.
static tessela_channel* master_of(tessela_channel* channel) { return channel->master ? channel->master : channel; }

static const mid_address* monitor_location(tessela_channel* channel) {
    return &master_of(channel)->board.locations.slot[BOARD_LOC_POWER_MONITOR].address;
}

bool power_monitor_via_smp(tessela_channel* channel) { return monitor_location(channel)->source == MID_SOURCE_SMP; }

static pmp_address monitor_node(tessela_channel* channel) {
    const mid_address* at = monitor_location(channel);
    pmp_address node;
    memset(&node, 0, sizeof(node));
    node.length = at->length > MID_ADDRESS_PATH_MAX ? (uint8_t)MID_ADDRESS_PATH_MAX : at->length;
    memcpy(node.path, at->path, node.length);
    return node;
}

static void page_write(tessela_channel* channel, uint32_t offset, uint32_t value) {
    knrv_reg_write32(channel->window->window_page + offset, value);
}

static uint32_t saturate32(uint64_t value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)value; }
static uint16_t saturate16(uint64_t value) { return value > 0xFFFFu ? (uint16_t)0xFFFFu : (uint16_t)value; }

// ---- Chip access ----

int __power_monitor_read_reg(tessela_channel* channel, uint8_t reg, uint16_t* value) {
    uint8_t bytes[2] = {0, 0};
    if (twowire_read_bytes_locked(channel, PM_DEVICE, reg, sizeof(bytes), bytes) != 0) return -1;
    *value = (uint16_t)(bytes[0] << 8 | bytes[1]);
    return 0;
}

// The switch is selected inside the lock, so that another user of the bus cannot move it between
// the selection and the read. The mutex is the master's, which makes channels with the same master
// take turns.
int power_monitor_read_reg(tessela_channel* channel, uint8_t reg, uint16_t* value) {
    tessela_channel* master = master_of(channel);
    knrv_mutex_lock(master->board.twowire_mutex);
    twowire_switch_select(master);
    const int rc = __power_monitor_read_reg(master, reg, value);
    knrv_mutex_unlock(master->board.twowire_mutex);
    return rc;
}

int power_monitor_write_reg(tessela_channel* channel, uint8_t reg, uint16_t value) {
    tessela_channel* master = master_of(channel);
    knrv_mutex_lock(master->board.twowire_mutex);
    twowire_switch_select(master);
    const int rc = twowire_write_reg16(master, PM_DEVICE, reg, value) == 0 ? 0 : -1;
    knrv_mutex_unlock(master->board.twowire_mutex);
    return rc;
}

// A failed read becomes 0, so the conversions built on this cannot tell a silent chip from a zero
// reading.
static uint32_t read_or_zero(tessela_channel* channel, uint8_t reg) {
    uint16_t value = 0;
    return power_monitor_read_reg(channel, reg, &value) == 0 ? value : 0u;
}

// Through SMP this only checks that the board names an address and sends nothing; a direct monitor
// has to answer a register read.
int power_monitor_present(tessela_channel* channel) {
    if (power_monitor_via_smp(channel)) return monitor_location(channel)->length != 0 ? 1 : 0;
    uint16_t value = 0;
    return power_monitor_read_reg(channel, PM_REG_CONFIG, &value) == 0 ? 1 : 0;
}

int power_monitor_set_limit(tessela_channel* channel, uint32_t limit_mw) {
    if (power_monitor_via_smp(channel)) {
        // The SMP form carries two little-endian words, the limit and then the limit less a
        // margin. The comparison stops a small limit from wrapping below zero.
        const uint32_t second = limit_mw > PM_SMP_LIMIT_MARGIN_MW ? limit_mw - PM_SMP_LIMIT_MARGIN_MW : 0u;
        uint8_t data[PM_SMP_LIMIT_BYTES];
        for (uint32_t i = 0; i < 4; ++i) {
            data[i] = (uint8_t)(limit_mw >> (8 * i));
            data[4 + i] = (uint8_t)(second >> (8 * i));
        }
        const pmp_address node = monitor_node(channel);
        return smp_write(channel, &node, SMP_CMD_POWER_LIMIT, 0, sizeof(data), data) == sizeof(data) ? 0 : -1;
    }
    // The register's high byte holds the limit in 1/20 of 12 W steps: a larger limit saturates there.
    uint64_t steps = (uint64_t)limit_mw * 20u / 12000u;
    if (steps > 0xFFu) steps = 0xFFu;
    // A limit of 25000 mW gives 41 whole steps and the register value 0x2902, which
    // limit_read_back turns into 24600 mW. The cap of 255 steps corresponds to 153000 mW.
    return power_monitor_write_reg(channel, PM_REG_LIMIT, (uint16_t)(steps * 256u + 2u));
}

// The configuration register is written twice, so PM_CONFIG_VALUE is what stays. A limit at or
// below the floor is replaced by the default. Only the limit write decides the result; failures of
// the earlier writes are not reported.
int power_monitor_init(tessela_channel* channel, uint32_t limit_mw) {
    if (!power_monitor_via_smp(channel)) {
        power_monitor_write_reg(channel, PM_REG_CONFIG, PM_CONFIG_RESET);
        power_monitor_write_reg(channel, PM_REG_CONFIG, PM_CONFIG_VALUE);
        power_monitor_write_reg(channel, PM_REG_ALERT_MASK, PM_ALERT_MASK_VALUE);
        power_monitor_write_reg(channel, PM_REG_CALIBRATION, PM_CALIBRATION_VALUE);
        power_monitor_write_reg(channel, PM_REG_21, PM_REG_21_VALUE);
    }
    return power_monitor_set_limit(channel, limit_mw <= PM_LIMIT_FLOOR_MW ? PM_LIMIT_DEFAULT_MW : limit_mw);
}

uint32_t power_monitor_shunt_microvolts(tessela_channel* channel) { return read_or_zero(channel, PM_REG_SHUNT) * 10u; }

uint32_t power_monitor_bus_millivolts(tessela_channel* channel) {
    if (power_monitor_via_smp(channel)) {
        uint32_t mv = 0;
        const pmp_address node = monitor_node(channel);
        smp_read_power(channel, &node, &mv, nullptr, nullptr);
        return mv;
    }
    // The register counts half millivolts: 24000 is 12000 mV.
    return read_or_zero(channel, PM_REG_BUS) >> 1;
}

uint32_t power_monitor_current_milliamps(tessela_channel* channel) {
    if (power_monitor_via_smp(channel)) {
        uint32_t ma = 0;
        const pmp_address node = monitor_node(channel);
        smp_read_power(channel, &node, nullptr, &ma, nullptr);
        return ma;
    }
    // Full scale, 32767, stands for 40000 mA, so 16384 gives 20000 mA. The product is formed in 64
    // bits because 65535 * 40000 is close to the 32-bit limit.
    return (uint32_t)((uint64_t)read_or_zero(channel, PM_REG_CURRENT) * 40000u / 32767u);
}

// A direct monitor's power is its current times the fixed PM_SUPPLY_MV, not times the measured bus
// voltage, so one register read is enough.
uint32_t power_monitor_power_milliwatts(tessela_channel* channel) {
    if (power_monitor_via_smp(channel)) {
        uint32_t mw = 0;
        const pmp_address node = monitor_node(channel);
        smp_read_power(channel, &node, nullptr, nullptr, &mw);
        return mw;
    }
    // The whole current: the chip reads up to 40 A, beyond a signed 16-bit number of milliamperes.
    return saturate32((uint64_t)power_monitor_current_milliamps(channel) * PM_SUPPLY_MV / 1000u);
}

uint32_t power_monitor_power_peak_milliwatts(tessela_channel* channel) {
    if (power_monitor_via_smp(channel)) return 0;
    // A count of 1000 gives 24415 mW.
    return (uint32_t)((uint64_t)read_or_zero(channel, PM_REG_POWER_PEAK) * 480000u / 19660u);
}

// Either pointer may be null. A failed read leaves its output untouched, so the caller should set
// both beforehand.
void power_monitor_shunt_peaks(tessela_channel* channel, uint32_t* positive_uv, uint32_t* negative_uv) {
    uint16_t value = 0;
    if (power_monitor_read_reg(channel, PM_REG_SHUNT_PEAK_POSITIVE, &value) == 0 && positive_uv) {
        *positive_uv = value * 10u;
    }
    if (power_monitor_read_reg(channel, PM_REG_SHUNT_PEAK_NEGATIVE, &value) == 0 && negative_uv) {
        *negative_uv = value * 10u;
    }
}

// Bit i selects registers[i], so 0x04 resets just the power peak, and bits past the table are
// ignored. A failure does not stop the remaining resets but makes the result -1.
int power_monitor_reset_peaks(tessela_channel* channel, uint32_t bits) {
    static const uint8_t registers[] = {PM_REG_BUS_PEAK_HIGH, PM_REG_BUS_PEAK_LOW, PM_REG_POWER_PEAK,
                                        PM_REG_SHUNT_PEAK_POSITIVE, PM_REG_SHUNT_PEAK_NEGATIVE};
    int rc = 0;
    for (uint32_t i = 0; i < sizeof(registers); ++i) {
        if ((bits & (1u << i)) && power_monitor_write_reg(channel, registers[i], PM_PEAK_RESET) != 0) rc = -1;
    }
    return rc;
}

// ---- The power budget ----

static board_identity* identity_of(tessela_channel* channel) { return &channel->dev->identity; }

static board_registry_entry* registry_entry(tessela_channel* channel) {
    return board_registry_find(identity_of(channel)->adapter_serial);
}

void pcie_power_monitor_init(tessela_channel* channel) {
    // Only a channel that is its own master holds budget state; for others, nothing is written.
    if (channel->master != channel || !channel->dev) return;
    board_power* p = &channel->board.power;
    p->divisor = PM_AVERAGE_DIVISOR;
    p->shift = PM_AVERAGE_SHIFT;
    p->average_mw = 0;
    p->accumulator = 0;
    p->level = 0;
    channel->board.throttle.last[THROTTLE_POWER][THROTTLE_TPROG] = 0;
    const board_identity* id = identity_of(channel);
    const char* name = controller_name(channel);
    if (!id->power_monitor_present) {
        page_write(channel, PM_REG_ENABLE, 0);
        return;
    }
    power_monitor_init(channel, id->power_limit_mw);
    p->throttling = 0;
    p->pending = 0;
    if (id->power_limit_enforced) {
        // Rearmed before it is enabled, the same rearm that the poll repeats after it has taken an
        // alarm.
        page_write(channel, PM_REG_REARM, 1);
        page_write(channel, PM_REG_ENABLE, 1);
        knrv_print(PM_MSG_ENABLED, KNRV_LEVEL_VERBOSE, name, channel->board.first_pipeline ? "master" : "slave",
                   (int)(id->power_limit_mw / 1000u), (int)(id->power_limit_mw % 1000u));
    } else {
        page_write(channel, PM_REG_ENABLE, 0);
        knrv_print(PM_MSG_DISABLED, KNRV_LEVEL_VERBOSE, name);
    }
}

static bool hardware_kind_2(const tessela_channel* channel) { return channel->firmware_kind == HARDWARE_KIND_2; }

// The level counts eighths of the base time: level 4 with a base of 100 gives 50, and level 8
// gives the full 100.
static uint32_t scaled(uint32_t level, uint32_t base) { return saturate32((uint64_t)level * base >> 3); }

// Returns 1 while the level is above 0. The read and erase times in out are written only for a low
// power limit on other hardware kinds, so the caller must fill out beforehand.
int power_throttle_level(tessela_channel* channel, uint32_t out[3]) {
    board_power* p = &channel->board.power;
    const board_identity* id = identity_of(channel);
    board_registry_entry* entry = registry_entry(channel);
    if (channel->board.first_pipeline) {
        const uint32_t step =
            !hardware_kind_2(channel) && (id->board_type == 2 || id->board_type == 14) ? PM_LEVEL_STEP_FAST : PM_LEVEL_STEP;
        // A pending alarm raises the level even when the average is still under the limit. Both
        // directions are clamped: with a step of 2, level 3 falls to 1 and then to 0.
        if (p->average_mw > id->power_limit_mw || p->pending) {
            p->level = p->level + step > PM_LEVEL_MAX ? PM_LEVEL_MAX : p->level + step;
        } else {
            p->level = p->level > step ? p->level - step : 0;
        }
        if (entry) entry->power_throttle_level = p->level;
    } else if (entry) {
        // Without a registry entry this pipeline keeps the level it had.
        p->level = entry->power_throttle_level;
    }
    const uint32_t* base = channel->board.throttle.base;
    out[THROTTLE_TPROG] = scaled(p->level, base[THROTTLE_TPROG]);
    if (!hardware_kind_2(channel) && id->power_limit_mw < PM_ALL_TIMES_BELOW_MW) {
        out[THROTTLE_TREAD] = scaled(p->level, base[THROTTLE_TREAD]);
        out[THROTTLE_TERASE] = scaled(p->level, base[THROTTLE_TERASE]);
    }
    if (p->level != 0) {
        ++p->events;
        p->last_event_s = (int64_t)board_unix_seconds();
    }
    return p->level != 0;
}

static void power_alarm_clear(tessela_channel* channel) {
    nand_dev* dev = channel->dev;
    knrv_spin_lock(&dev->lock);
    // Clears this alarm's own bit and record; a record of another kind stays for its own owner.
    dev->alarm.mask &= ~(uint32_t)PM_ALARM_KIND;
    if (dev->alarm.kind == PM_ALARM_RECORD_KIND) dev->alarm.kind = 0;
    knrv_spin_unlock(&dev->lock);
}

// The limit as the monitor holds it, 0 when it cannot be read.
static uint32_t limit_read_back(tessela_channel* channel) {
    if (power_monitor_via_smp(channel)) {
        uint8_t data[PM_SMP_LIMIT_BYTES];
        const pmp_address node = monitor_node(channel);
        if (smp_read_block(channel, &node, SMP_CMD_POWER_LIMIT, 0, sizeof(data), data) != sizeof(data)) return 0;
        return (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24;
    }
    uint16_t value = 0;
    if (power_monitor_read_reg(channel, PM_REG_LIMIT, &value) != 0) return 0;
    return (uint32_t)(value >> 8) * 12000u / 20u;
}

static void power_alarm_record(tessela_channel* channel) {
    nand_dev* dev = channel->dev;
    knrv_spin_lock(&dev->lock);
    dev->alarm.mask |= PM_ALARM_KIND;
    // The mask bit is set in either case, but an existing record is kept, and then the slow bus
    // reads are skipped.
    const bool first = dev->alarm.kind == 0;
    knrv_spin_unlock(&dev->lock);
    if (!first) return;
    // The bus reads go before the lock is taken again: the alarm lock is a spin lock.
    const uint32_t peak = power_monitor_power_peak_milliwatts(channel);
    const uint32_t limit = limit_read_back(channel);
    if (!power_monitor_via_smp(channel)) power_monitor_write_reg(channel, PM_REG_POWER_PEAK, PM_PEAK_RESET);
    knrv_spin_lock(&dev->lock);
    // Checked again because another alarm may have been recorded while the lock was free. Values
    // above 65535 mW are stored as 65535.
    if (dev->alarm.kind == 0) {
        dev->alarm.kind = PM_ALARM_RECORD_KIND;
        dev->alarm.time = board_unix_seconds();
        dev->alarm.raw = saturate16(peak);
        dev->alarm.low = 0;
        dev->alarm.high = saturate16(limit);
    }
    knrv_spin_unlock(&dev->lock);
}

// The data path notes the power alarm on the completion queue; the poll takes it from there.
static void take_pending(tessela_channel* channel) {
    tessela_completion_queue* cq = channel->completion_queue;
    // The exchange reads and clears the flag in one step, so an alarm noted at the same moment is
    // seen now or at the next poll, not lost.
    if (cq && knrv_atomic_exchange(&cq->brownout_seen, 0u)) channel->board.power.pending = 1;
}

uint32_t pcie_power_monitor_poll(tessela_channel* channel, uint64_t now_us, uint32_t out[3]) {
    board_power* p = &channel->board.power;
    // Starts from the last power values, so a poll that computes nothing new hands back the same
    // times.
    for (uint32_t r = 0; r < THROTTLE_REGS; ++r) out[r] = channel->board.throttle.last[THROTTLE_POWER][r];
    if (!identity_of(channel)->power_limit_enforced) {
        power_alarm_clear(channel);
        return 0;
    }
    take_pending(channel);
    bool sampled = false;
    if (now_us - p->last_sample_us >= PM_SAMPLE_US) {
        p->last_sample_us = now_us;
        // The other pipeline skips the measurement; its average plays no part, as its level comes
        // from the registry.
        const uint64_t mw = channel->board.first_pipeline ? power_monitor_power_milliwatts(channel) : 0u;
        const uint64_t n = p->divisor ? p->divisor : PM_AVERAGE_DIVISOR;
        // A running average with p->shift fraction bits. With a divisor and shift of 4, a first
        // sample of 1000 mW gives an accumulator of 4000 and an average of 250; a second gives
        // 7000 and 438. The rounding term needs a shift of at least 1.
        p->accumulator = (n - 1) * p->accumulator / n + (mw << p->shift) / n;
        p->average_mw = saturate32((p->accumulator + (1ull << (p->shift - 1))) >> p->shift);
        sampled = true;
    }
    if (p->throttling == 1) {
        // While throttling, the level moves once per sample or alarm, and throttling ends when it
        // reaches 0. pending is cleared only afterwards, since power_throttle_level reads it.
        if ((p->pending || sampled) && power_throttle_level(channel, out) == 0) {
            p->throttling = 0;
            power_alarm_clear(channel);
        }
        if (p->pending) {
            p->pending = 0;
            page_write(channel, PM_REG_REARM, 1);
        }
    } else if (p->throttling == 0) {
        // Only an alarm starts throttling: an average above the limit is not enough by itself. The
        // level is raised before pending is cleared, for the same reason as above.
        if (p->pending) {
            power_throttle_level(channel, out);
            p->throttling = 1;
            p->pending = 0;
            page_write(channel, PM_REG_REARM, 1);
            power_alarm_record(channel);
        }
    } else {
        p->throttling = 0;
    }
    return out[THROTTLE_TPROG];
}

void power_monitor_resume(tessela_channel* channel) {
    // These two writes go out even without a device, while the steps below need its identity or
    // settings.
    page_write(channel, PM_REG_RESUME, 1);
    page_write(channel, PM_REG_POWERCUT, 1);
    nand_dev* dev = channel->dev;
    if (dev && !nand_dev_minimal(dev)) {
        // A negative setting leaves it to the board: strict exactly when its power-cut hold-up is checked.
        const int32_t setting = nrv_param_strict_sync;
        channel->board.strict_sync = setting < 0 ? (master_of(channel)->board.mid.powercut_holdup == 1 ? 1 : 0)
                                                 : (setting ? 1 : 0);
        tessela_unmask_interrupts(channel, TESSELA_INTR_POWER);
    }
    if (dev && dev->identity.power_limit_enforced) page_write(channel, PM_REG_ENABLE, 1);
}

// ---- External power and the adapter position ----

int external_power_status(tessela_channel* channel, uint32_t* status) {
    // Sent as a write, followed by a stop and a new start for the four-byte answer, with the mutex
    // held across both halves so that no other transfer comes between them.
    static const uint8_t command[] = {0x04, 0x00, 0x3D, 0x8F};
    tessela_channel* master = master_of(channel);
    *status = 0;
    knrv_mutex_lock(master->board.twowire_mutex);
    twowire_switch_select(master);
    int rc = 0;
    twowire_transaction_begin(master);
    twowire_start(master);
    if (twowire_write_byte(master, PM_EXT_DEVICE)) {
        for (uint32_t i = 0; i < sizeof(command); ++i) {
            if (!twowire_write_byte(master, command[i])) {
                rc = PM_EXT_NO_ACK;
                break;
            }
        }
    }
    twowire_stop(master);
    twowire_start(master);
    if (!twowire_write_byte(master, (uint8_t)(PM_EXT_DEVICE | TWOWIRE_READ))) {
        rc = PM_EXT_NO_ANSWER;
    } else {
        uint32_t word = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            uint8_t byte = 0;
            twowire_read_byte(master, &byte, i == 3);
            // The high byte comes first: 00 00 01 02 gives 0x102. The word is read even after a
            // refused command byte, but is then discarded.
            word = word << 8 | byte;
        }
        if (rc == 0) *status = word;
    }
    rc = twowire_transaction_end(master, rc);
    knrv_mutex_unlock(master->board.twowire_mutex);
    return rc;
}

uint32_t adapter_position(tessela_channel* channel, uint32_t board_type) {
    tessela_channel* master = master_of(channel);
    const pmp_address* smp = &master->board.smp_address;
    int position = -1;
    for (uint32_t i = 0; i < smp->length && i < MID_ADDRESS_PATH_MAX; ++i) {
        // The highest path byte less one wins, so path 1, 3 gives position 2. Zero bytes give -1
        // and leave the choice to the switch owner.
        if ((int)smp->path[i] - 1 > position) position = (int)smp->path[i] - 1;
    }
    if (position < 0) {
        knrv_mutex_lock(master->board.twowire_mutex);
        twowire_switch_select(master);
        const int owner = twowire_switch_owner(master);
        knrv_mutex_unlock(master->board.twowire_mutex);
        position = owner < 0 ? 0 : owner;
    }
    if (board_type != ADAPTER_TYPE_STATUS) return (uint32_t)position;
    uint8_t status = 0;
    if (twowire_smp_status(master, &status) != 0) status = 0;
    // For this board type the status replaces the position found above: bits 0 and 1 stay and bit
    // 4 moves to bit 2, so 0x13 gives 7. A failed read gives 0.
    return (uint32_t)((status & 3u) + ((status >> 2) & 4u));
}
