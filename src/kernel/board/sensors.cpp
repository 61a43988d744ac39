// The board's sensor caches and what reads and fills them. Only the board worker writes the rows; every
// reader takes the cache lock for one reading at a time, so readers at raised level never wait long.
#include "board/sensors.h"

#include <cstring>

#include "board/board.h"
#include "board/board_services.h"
#include "board/power_monitor.h"
#include "board/smp.h"
#include "board/twowire.h"
#include "common/channel.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_sync.h"

// Keeps the latest readings of each sensor kind in per-node rows and answers queries from memory
// instead of from the hardware. sensor_cache_alloc decides which rows exist, one of the two poll
// passes refills them through sensor_row_store, and the queries step over them with
// sensor_walk_next. Allocation must therefore come before a pass, and sensor_disable_invalid after
// one, since it judges stored readings. The state sits on the master channel, and a channel
// without a master counts as its own. Temperatures are in tenths of a degree, rails in millivolts
// and milliamps. The moving average is independent of the cache and takes no lock.
static tessela_channel* master_of(tessela_channel* channel) { return channel->master ? channel->master : channel; }

// ---- Moving average ----

int moving_average_init(moving_average* average, uint32_t count) {
    // Clearing first leaves samples null on both failure paths, so add and free cope with a failed
    // average. An earlier buffer is overwritten, not released: free a live average before
    // initialising it again.
    memset(average, 0, sizeof(*average));
    average->count = count;
    average->shift = MOVING_AVERAGE_SHIFT;
    if (count == 0) return -KNRV_EINVAL;
    average->samples = (uint64_t*)knrv_malloc((SIZE_T)count * sizeof(uint64_t), KNRV_TAG_SMALL);
    if (!average->samples) return -KNRV_ENOMEM;
    // The zeros stand for samples not yet taken: until the ring has gone round once, add subtracts
    // zeros and the mean climbs from 0.
    memset(average->samples, 0, (SIZE_T)count * sizeof(uint64_t));
    return 0;
}

// Nulling the pointer makes a second free do nothing and later adds answer 0. The structure must
// have been through moving_average_init or be zeroed.
void moving_average_free(moving_average* average) {
    if (average->samples) knrv_free(average->samples);
    average->samples = nullptr;
}

// Keeps a running sum of each sample's share instead of summing the ring again. With count 10 and
// a first sample of 25000, the share is (25000 << 15) / 10 = 81920000, and shifting back gives
// 2500; ten such samples give 25000.
uint64_t moving_average_add(moving_average* average, uint64_t sample) {
    if (!average->samples || average->count == 0) return 0;
    const uint64_t old = average->samples[average->next];
    average->samples[average->next] = sample;
    if (++average->next == average->count) average->next = 0;
    // Each share is divided on its own, so a sample leaves the sum with exactly the truncated
    // amount it came in with and rounding cannot build up over time. Dividing the difference of
    // the two samples instead would lose that.
    average->sum = average->sum + (sample << average->shift) / average->count - (old << average->shift) / average->count;
    return average->sum >> average->shift;
}

// ---- Names ----

static const char* const temperature_names[] = {
    "board",         "primary_front",    "primary_middle", "primary_rear",  "plx_cable",     "plx_main",
    "secondary_front", "secondary_middle", "secondary_rear", "NAND_0",      "NAND_1",        "NAND_2",
    "junction",      "NAND_0b",          "NAND_1b",        "NAND_2b",       "NAND_0_top",    "NAND_0_bottom",
    "NAND_1_top",    "NAND_1_bottom",    "NAND_2_top",     "NAND_2_bottom"};
// One name per pair of ids, an odd id for the voltage and the next even id for the current. The
// position is part of the rule: a new rail goes at the end.
static const char* const rail_names[] = {
    "0.9V",  "1.0V",     "1.1V",     "1.2V",     "1.4V",    "1.5V",  "1.8V",      "2.5V",      "3.0V",
    "3.3V",  "3.3Va",    "3.3Vb",    "4.5V",     "5.0V",    "12.0V", "12.0V_ext", "1.0V_MGT",  "1.2V_MGT",
    "3.3V_aux", "coreV", "auxV",     "1.0Vb_MGT", "1.2Vb_MGT", "1.0Vb", "12.0V_fan"};
static const char* const unknown_name = "unknown";

// Answers a static string, never null, so callers can print it directly and must not free it.
const char* sensor_name(uint32_t kind, uint32_t id) {
    switch (kind) {
    case SENSOR_KIND_TEMPERATURE: {
        // Id 140 gives index 12, "junction". An id from 0 to 127 wraps to 128 or more, past the
        // table's 22 names, so the one upper bound check covers both ends.
        const uint8_t index = (uint8_t)(id - SENSOR_ID_BOARD);
        return index < sizeof(temperature_names) / sizeof(temperature_names[0]) ? temperature_names[index]
                                                                                 : unknown_name;
    }
    case SENSOR_KIND_RAILS: {
        // Ids 29 and 30 both give index 14, "12.0V".
        const int32_t index = ((int32_t)id - 1) / 2;
        return index >= 0 && index < (int32_t)(sizeof(rail_names) / sizeof(rail_names[0])) ? rail_names[index]
                                                                                           : unknown_name;
    }
    case SENSOR_KIND_FANS: return id == SENSOR_ID_FAN0 ? "fan0" : unknown_name;
    default: return unknown_name;
    }
}

// ---- Rows ----

static bool board_has_smp(const tessela_channel* master) {
    return master->board.locations.slot[BOARD_LOC_SMP].address.source == MID_SOURCE_SMP;
}

// Makes a row's buffer once; a row that has one counts as success, so sensor_cache_alloc can be
// run again after a partial failure and only fills the gaps.
static int row_alloc(tessela_channel* master, uint32_t kind, uint32_t row) {
    board_sensors* s = &master->board.sensors;
    sensor_row* r = &s->rows[kind][row];
    if (r->readings) return 0;  // only the worker changes the rows
    sensor_reading* readings =
        (sensor_reading*)knrv_malloc(SENSOR_ROW_READINGS * sizeof(sensor_reading), KNRV_TAG_SMALL);
    if (readings) {
        // The allocation is done before the lock is taken, which keeps the spin lock short. Buffer
        // and count change together, so no reader sees a new buffer with an old count.
        knrv_spin_lock(&s->lock);
        r->readings = readings;
        r->count = 0;
        knrv_spin_unlock(&s->lock);
        return 0;
    }
    static const char* const messages[SENSOR_KINDS] = {SENSOR_MSG_ALLOC_TEMP, SENSOR_MSG_ALLOC_POWER,
                                                       SENSOR_MSG_ALLOC_TACH};
    knrv_print(messages[kind], KNRV_LEVEL_ERROR, controller_name(master), "smp_adc_cache_alloc");
    return -1;
}

// Stops at the first failure. With a management controller the node's capability bits choose the
// rows; otherwise the device table does, plus the fixed rows that sensors_poll_direct can fill
// without a listed device.
int sensor_cache_alloc(tessela_channel* master) {
    board_channel* b = &master->board;
    if (board_has_smp(master)) {
        const uint32_t length = b->smp_address.length;
        // The length of the controller's own address is the number of rows, so with length 0 there
        // is nothing to size the cache by.
        if (length == 0) return -1;
        for (uint32_t row = 0; row < length && row < BOARD_SENSOR_NODES; ++row) {
            const uint32_t caps = b->nodes[row].capabilities;
            if ((caps & SENSOR_CAP_TEMPERATURES) && row_alloc(master, SENSOR_KIND_TEMPERATURE, row) != 0) return -1;
            if ((caps & SENSOR_CAP_RAILS) && row_alloc(master, SENSOR_KIND_RAILS, row) != 0) return -1;
            if ((caps & SENSOR_CAP_FANS) && row_alloc(master, SENSOR_KIND_FANS, row) != 0) return -1;
        }
        return 0;
    }
    const board_sensor_devices* devices = &b->locations.slot[BOARD_LOC_SENSORS].sensors;
    for (uint32_t row = 0; row < BOARD_SENSOR_NODES; ++row) {
        // Rows 0 and 1 are made even without a device: they take the board sensor and the FPGA
        // die. Row 2 of the rails likewise takes the power monitor.
        if ((devices->temperature[row] || row == 0 || row == 1) && row_alloc(master, SENSOR_KIND_TEMPERATURE, row) != 0) {
            return -1;
        }
        if ((devices->rail[row] || row == 2) && row_alloc(master, SENSOR_KIND_RAILS, row) != 0) return -1;
    }
    return 0;
}

// Each buffer is unhooked under the lock and freed after it. Readers copy a reading while holding
// the lock, so none can still be using the buffer by then. Later stores and walks find null and
// pass over the row.
void sensor_cache_free(tessela_channel* master) {
    board_sensors* s = &master->board.sensors;
    for (uint32_t kind = 0; kind < SENSOR_KINDS; ++kind) {
        for (uint32_t row = 0; row < BOARD_SENSOR_NODES; ++row) {
            knrv_spin_lock(&s->lock);
            sensor_reading* readings = s->rows[kind][row].readings;
            s->rows[kind][row].readings = nullptr;
            s->rows[kind][row].count = 0;
            knrv_spin_unlock(&s->lock);
            if (readings) knrv_free(readings);
        }
    }
}

// Byte 0 of a record is the id; the value follows, least significant byte first. The bytes 2C 01
// 00 00 give 300, which as a temperature is 30.0 degrees.
static int32_t record_value(const uint8_t* record) {
    return (int32_t)((uint32_t)record[1] | (uint32_t)record[2] << 8 | (uint32_t)record[3] << 16 |
                     (uint32_t)record[4] << 24);
}

// Replaces the whole row; a count of 0 empties it but keeps the buffer. Kind and row are used as
// indexes unchecked, so the caller must keep both in range.
void sensor_row_store(tessela_channel* master, uint32_t kind, uint32_t row, const uint8_t* records, uint32_t count) {
    board_sensors* s = &master->board.sensors;
    const uint32_t n = count < SENSOR_ROW_READINGS ? count : SENSOR_ROW_READINGS;
    knrv_spin_lock(&s->lock);
    sensor_row* r = &s->rows[kind][row];
    // Tested under the lock, because an earlier row_cached answer no longer holds once its lock is
    // released.
    if (r->readings) {
        for (uint32_t i = 0; i < n; ++i) {
            r->readings[i].id = records[i * SENSOR_RECORD_BYTES];
            r->readings[i].value = record_value(records + i * SENSOR_RECORD_BYTES);
        }
        r->count = (uint8_t)n;
    }
    knrv_spin_unlock(&s->lock);
}

// Lets a pass skip the bus traffic for a row that has nowhere to store the answer.
static bool row_cached(tessela_channel* master, uint32_t kind, uint32_t row) {
    board_sensors* s = &master->board.sensors;
    knrv_spin_lock(&s->lock);
    const bool cached = s->rows[kind][row].readings != nullptr;
    knrv_spin_unlock(&s->lock);
    return cached;
}

// Packs the value in wire form so that it goes through sensor_row_store like device records. The
// row then holds this one reading only.
static void store_one(tessela_channel* master, uint32_t kind, uint32_t row, uint8_t id, int32_t value) {
    uint8_t record[SENSOR_RECORD_BYTES] = {id, (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                                           (uint8_t)(value >> 24)};
    sensor_row_store(master, kind, row, record, 1);
}

// ---- Passes ----

void sensors_poll_smp(tessela_channel* master) {
    // Indexed by sensor kind, so the order must match the kind constants, as for the messages in
    // row_alloc.
    static const uint32_t commands[SENSOR_KINDS] = {SMP_CMD_TEMPERATURES, SMP_CMD_RAILS, SMP_CMD_FANS};
    const pmp_address* own = &master->board.smp_address;
    uint8_t buffer[SENSOR_SMP_READ_BYTES];
    // Runs from the row before the controller's own address length down to 1: length 3 polls rows
    // 2 and 1, length 0 or 1 polls none. Row 0 is not polled here. Stopping at 1 also keeps the
    // unsigned counter from wrapping.
    for (uint32_t row = own->length > 0 ? own->length - 1u : 0; row >= 1; --row) {
        if (row >= BOARD_SENSOR_NODES) continue;
        pmp_address node = *own;
        // The row number is the length of the address: a node is reached by cutting the
        // controller's own address short.
        node.length = (uint8_t)row;
        for (uint32_t kind = 0; kind < SENSOR_KINDS; ++kind) {
            if (!row_cached(master, kind, row)) continue;
            // 15 bytes make 3 records; 12 bytes or none empty the row. This differs from
            // poll_device, where a failed read leaves the old readings.
            const uint32_t got = smp_read_block(master, &node, commands[kind], 0, sizeof(buffer), buffer);
            // A short or ragged answer cannot be cut into records: the row is emptied, not half-filled.
            sensor_row_store(master, kind, row, buffer, got % SENSOR_RECORD_BYTES ? 0 : got / SENSOR_RECORD_BYTES);
        }
    }
}

// A device's records through its count and records registers; the row keeps its readings on failure.
static void poll_device(tessela_channel* master, uint32_t kind, uint32_t row, uint8_t device, uint8_t count_reg,
                        uint8_t records_reg) {
    uint8_t count = 0;
    if (twowire_read_bytes(master, device, count_reg, 1, &count) != 0) return;
    // The count is in bytes and fits one byte, so 255 is the longest possible answer, or 51
    // records.
    uint8_t buffer[255];
    // A count of 0 skips the second read and still reaches the store, which empties the row.
    if (count && twowire_read_bytes(master, device, records_reg, count, buffer) != 0) return;
    sensor_row_store(master, kind, row, buffer, count / SENSOR_RECORD_BYTES);
}

// The FPGA die in tenths of a degree; 64-bit throughout, divisions truncating toward zero.
static int32_t fpga_die_tenths(tessela_channel* master) {
    // A raw 40000 scales to 307601 thousandths of a kelvin; less 273150 that is 34451, and the
    // result is 344, or 34.4 degrees. The product can pass 32 bits, hence the 64-bit type.
    const int64_t raw = knrv_reg_read32(master->window->window_page + SENSOR_REG_DIE_TEMPERATURE) & 0xFFFFu;
    return (int32_t)(((raw * 503975 / 1024) / 64 - 273150) / 100);
}

// A listed device takes precedence; the fixed sources serve only rows whose device entry is 0.
void sensors_poll_direct(tessela_channel* master) {
    const board_sensor_devices* devices = &master->board.locations.slot[BOARD_LOC_SENSORS].sensors;
    for (uint32_t row = 0; row < BOARD_SENSOR_NODES; ++row) {
        if (row_cached(master, SENSOR_KIND_TEMPERATURE, row)) {
            if (devices->temperature[row]) {
                poll_device(master, SENSOR_KIND_TEMPERATURE, row, devices->temperature[row],
                            SENSOR_DEV_TEMPERATURE_COUNT, SENSOR_DEV_TEMPERATURE_RECORDS);
            } else if (row == 0) {
                // The sensor's byte is a signed number of degrees.
                store_one(master, SENSOR_KIND_TEMPERATURE, row, SENSOR_ID_BOARD,
                          (int32_t)(int8_t)board_temperature_read(master) * 10);
            } else if (row == 1) {
                // Stored under the junction id, which nand_sensor leaves out, so the die does not
                // count in the NAND figures.
                store_one(master, SENSOR_KIND_TEMPERATURE, row, SENSOR_ID_FPGA, fpga_die_tenths(master));
            }
        }
        if (row_cached(master, SENSOR_KIND_RAILS, row)) {
            if (devices->rail[row]) {
                poll_device(master, SENSOR_KIND_RAILS, row, devices->rail[row], SENSOR_DEV_RAIL_COUNT,
                            SENSOR_DEV_RAIL_RECORDS);
            } else if (row == 2) {
                // A failed read gives 0 and is stored as a reading of 0, unlike a failed
                // poll_device, which keeps the previous values.
                const uint32_t mv = power_monitor_bus_millivolts(master);
                const uint32_t ma = power_monitor_current_milliamps(master);
                uint8_t records[2 * SENSOR_RECORD_BYTES] = {
                    (uint8_t)SMP_RAIL_12V_MV, (uint8_t)mv, (uint8_t)(mv >> 8), (uint8_t)(mv >> 16), (uint8_t)(mv >> 24),
                    (uint8_t)SMP_RAIL_12V_MA, (uint8_t)ma, (uint8_t)(ma >> 8), (uint8_t)(ma >> 16), (uint8_t)(ma >> 24)};
                sensor_row_store(master, SENSOR_KIND_RAILS, row, records, 2);
            }
        }
    }
}

// ---- Queries ----

bool sensor_walk_next(tessela_channel* channel, uint32_t kind, sensor_position* position, sensor_reading* reading) {
    // The lock is dropped between calls, so a walk may mix readings of two passes. The index is
    // checked against the current count each time, so a row that shrank or was freed in between
    // just ends early.
    board_sensors* s = &master_of(channel)->board.sensors;
    while (position->row < BOARD_SENSOR_NODES) {
        knrv_spin_lock(&s->lock);
        const sensor_row* r = &s->rows[kind][position->row];
        if (r->readings && position->index < r->count) {
            *reading = r->readings[position->index++];
            knrv_spin_unlock(&s->lock);
            return true;
        }
        knrv_spin_unlock(&s->lock);
        // The row moves on only when it has nothing more to give, so after a true answer
        // position->row is still the row of that reading. sensor_cache_next and sensors_print rely
        // on this to look up the node.
        ++position->row;
        position->index = 0;
    }
    return false;
}

int sensor_cache_next(tessela_channel* channel, sensor_position* position, uint8_t* node_kind, uint8_t* id,
                      int32_t* value) {
    sensor_reading reading;
    if (!sensor_walk_next(channel, SENSOR_KIND_TEMPERATURE, position, &reading)) return 0;
    // Each output is optional; pass null for those not wanted.
    if (node_kind) *node_kind = master_of(channel)->board.nodes[position->row].kind;
    if (id) *id = reading.id;
    if (value) *value = reading.value;
    return 1;
}

static bool sensor_disabled(const board_sensors* s, uint8_t id) {
    for (uint32_t i = 0; i < s->disabled_count && i < SENSOR_DISABLED_MAX; ++i) {
        if (s->disabled[i] == id) return true;
    }
    return false;
}

// Accepts ids 137 to 149 except 140, the junction id that lies inside the range, and except ids on
// the disabled list.
static bool nand_sensor(const board_sensors* s, uint8_t id) {
    return id >= SENSOR_ID_NAND_0 && id <= SENSOR_ID_NAND_LAST && id != SENSOR_ID_JUNCTION && !sensor_disabled(s, id);
}

int32_t sensor_nand_temp_max(tessela_channel* channel) {
    const board_sensors* s = &master_of(channel)->board.sensors;
    sensor_position position = {0, 0};
    sensor_reading reading;
    bool any = false;
    int32_t highest = 0;
    while (sensor_walk_next(channel, SENSOR_KIND_TEMPERATURE, &position, &reading)) {
        if (!nand_sensor(s, reading.id)) continue;
        // The flag lets the first reading in whatever its sign: -50 and -30 give -30, where a
        // plain comparison with the starting 0 would answer 0.
        if (!any || reading.value > highest) highest = reading.value;
        any = true;
    }
    return highest;
}

int32_t sensor_nand_temp_avg(tessela_channel* channel) {
    const board_sensors* s = &master_of(channel)->board.sensors;
    sensor_position position = {0, 0};
    sensor_reading reading;
    int64_t sum = 0;
    int64_t counted = 0;
    while (sensor_walk_next(channel, SENSOR_KIND_TEMPERATURE, &position, &reading)) {
        if (!nand_sensor(s, reading.id)) continue;
        sum += reading.value;
        // A reading of 0 counts as no reading and does not pull the mean down: 300, 0 and 420 give
        // 720 / 2 = 360.
        if (reading.value != 0) ++counted;
    }
    return counted ? (int32_t)(sum / counted) : 0;
}

// The first match in row order wins. A result of 0 can mean either a reading of 0 or no board
// reading in the cache.
int32_t sensor_board_temp(tessela_channel* channel) {
    sensor_position position = {0, 0};
    sensor_reading reading;
    while (sensor_walk_next(channel, SENSOR_KIND_TEMPERATURE, &position, &reading)) {
        if (reading.id == SENSOR_ID_BOARD) return reading.value;
    }
    return 0;
}

int32_t sensor_temp_min(tessela_channel* channel) {
    sensor_position position = {0, 0};
    sensor_reading reading;
    int32_t lowest = 0;
    while (sensor_walk_next(channel, SENSOR_KIND_TEMPERATURE, &position, &reading)) {
        // Zero marks "none yet" and is skipped as a reading: -50, 0 and 300 give -50. All
        // temperature ids take part, including the board, the junction and disabled sensors.
        if (reading.value != 0 && (lowest == 0 || reading.value < lowest)) lowest = reading.value;
    }
    return lowest;
}

void board_rail_from_cache(tessela_channel* channel, uint32_t* voltage_mv, uint32_t* current_ma, uint32_t* power_mw) {
    sensor_position position = {0, 0};
    sensor_reading reading;
    uint32_t voltage = 0;
    uint64_t current = 0;
    while (sensor_walk_next(channel, SENSOR_KIND_RAILS, &position, &reading)) {
        if (reading.id == SMP_RAIL_12V_MV) voltage = (uint32_t)reading.value;
        if (reading.id == SMP_RAIL_12V_MA) current += (uint32_t)reading.value;
    }
    // Millivolts times milliamps is microwatts, so 1000 brings it to milliwatts: 12100 mV with
    // 1500 and 500 mA gives 24200 mW. The 64-bit sum and product are capped, not wrapped, when
    // written out.
    const uint64_t power = (uint64_t)voltage * current / 1000u;
    if (voltage_mv) *voltage_mv = voltage;
    if (current_ma) *current_ma = current > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)current;
    if (power_mw) *power_mw = power > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)power;
}

// Entries go by id, not by row, so a disabled id is left out of the NAND maximum and mean wherever
// it appears. It stays in the cache and in the printed list.
void sensor_disable_invalid(tessela_channel* master) {
    board_sensors* s = &master->board.sensors;
    sensor_position position = {0, 0};
    sensor_reading reading;
    while (sensor_walk_next(master, SENSOR_KIND_TEMPERATURE, &position, &reading)) {
        if (reading.id < SENSOR_ID_NAND_0 || reading.id > SENSOR_ID_NAND_2) continue;
        // Taken unsigned on purpose: a negative reading is as impossible as 99 degrees.
        if ((uint32_t)reading.value < SENSOR_INVALID_TENTHS || s->disabled_count >= SENSOR_DISABLED_MAX) continue;
        // Keeps an id that shows up in several rows, or in a later call, from using a second place
        // in the list.
        if (sensor_disabled(s, reading.id)) continue;
        knrv_print(SENSOR_MSG_INVALID, KNRV_LEVEL_VERBOSE, controller_name(master),
                   sensor_name(SENSOR_KIND_TEMPERATURE, reading.id));
        s->disabled[s->disabled_count++] = reading.id;
    }
}

// ---- The "sensors" leaf ----

static const char* node_name(uint8_t kind) {
    static const char* const names[] = {"controller", "fpga", "adapter", "kesto", "mezz"};
    return kind < sizeof(names) / sizeof(names[0]) ? names[kind] : unknown_name;
}

// Prints one line per cached reading, kind by kind, and hands back the first negative kinfo_printf
// result at once.
int sensors_print(void* private_data, uint32_t op, kinfo_buf* buf) {
    (void)op;
    tessela_channel* master = (tessela_channel*)private_data;
    int n = kinfo_printf(buf, SENSOR_PRINT_HEADER);
    if (n < 0) return n;
    for (uint32_t kind = 0; kind < SENSOR_KINDS; ++kind) {
        sensor_position position = {0, 0};
        sensor_reading reading;
        while (sensor_walk_next(master, kind, &position, &reading)) {
            const uint32_t value = (uint32_t)reading.value;
            const char* unit = "rpm";
            uint32_t divisor = 1;
            if (kind == SENSOR_KIND_TEMPERATURE) {
                unit = "deg_C";
                divisor = 10;
            } else if (kind == SENSOR_KIND_RAILS) {
                // Follows the id pairing of rail_names: odd is a voltage, even a current.
                unit = (reading.id & 1u) ? "volts" : "amps";
                divisor = 1000;
            }
            n = kinfo_printf(buf, "%-10s 0x%02x %-16s %-6s %4d.", node_name(master->board.nodes[position.row].kind),
                                 (unsigned)reading.id, sensor_name(kind, reading.id), unit, (int)(value / divisor));
            if (n < 0) return n;
            if (divisor == 10) n = kinfo_printf(buf, "%-3d", (int)(value % 10));
            else if (divisor == 1000) n = kinfo_printf(buf, "%03d", (int)(value % 1000));
            else n = kinfo_printf(buf, "0  ");
            if (n < 0) return n;
            if ((n = kinfo_printf(buf, "\n")) < 0) return n;
        }
    }
    return 0;
}
