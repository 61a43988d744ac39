// The board's sensor caches: their rows per management-controller node, the passes that fill them
// (through the management controller or from the board's own devices), the queries on them, the sensor
// names, the "sensors" named value and the fixed-point moving average the board's statistics use.
#pragma once

#include <cstdint>

#include "common/board_channel.h"

struct tessela_channel;
struct kinfo_buf;

// Sensor ids.
#define SENSOR_ID_BOARD 128u
#define SENSOR_ID_NAND_0 137u
#define SENSOR_ID_NAND_2 139u
#define SENSOR_ID_JUNCTION 140u
#define SENSOR_ID_NAND_LAST 149u
#define SENSOR_ID_FPGA SENSOR_ID_JUNCTION
#define SENSOR_ID_FAN0 0u
#define SENSOR_INVALID_TENTHS 990u        // a NAND_0..2 reading this high (or negative) is no reading

// Capability bits of a node descriptor.
#define SENSOR_CAP_RAILS 0x1u
#define SENSOR_CAP_TEMPERATURES 0x2u
#define SENSOR_CAP_FANS 0x20000u
#define SENSOR_CAP_ENDURANCE 0x80000u

// Registers of the board's own sensor devices.
#define SENSOR_DEV_TEMPERATURE_COUNT 16u
#define SENSOR_DEV_TEMPERATURE_RECORDS 17u
#define SENSOR_DEV_RAIL_COUNT 18u
#define SENSOR_DEV_RAIL_RECORDS 19u
#define SENSOR_REG_DIE_TEMPERATURE 0x510u

#define SENSOR_SMP_READ_BYTES 256u
#define SENSOR_RECORD_BYTES 5u

#define MOVING_AVERAGE_SHIFT 15u

#define SENSOR_MSG_ALLOC_TEMP "%s: %s (temp) knrv_malloc() failed\n"
#define SENSOR_MSG_ALLOC_POWER "%s: %s (power) knrv_malloc() failed\n"
#define SENSOR_MSG_ALLOC_TACH "%s: %s (tach) knrv_malloc() failed\n"
#define SENSOR_MSG_INVALID "%s: Thermal sensor %s appears invalid, disabling."
#define SENSOR_PRINT_HEADER "Node       ID   Name             Units    Value\n"

// A place in a walk of one kind's cache: start at {0, 0}.
struct sensor_position {
    uint32_t row;
    uint32_t index;
};

// 0, or -KNRV_ENOMEM with the sample buffer left null (such an average is never sampled).
int moving_average_init(moving_average* average, uint32_t count);
void moving_average_free(moving_average* average);
// Adds a sample and answers the mean; 0 without a sample buffer.
uint64_t moving_average_add(moving_average* average, uint64_t sample);

const char* sensor_name(uint32_t kind, uint32_t id);

// The row buffers of the board's cache (master channel): 0, or -1 when the board's rows cannot be
// known or a buffer could not be had (the rows made stay until sensor_cache_free).
int sensor_cache_alloc(tessela_channel* master);
void sensor_cache_free(tessela_channel* master);
// Copies min(count, 128) 5-byte wire records into the row and sets its count; nothing for a row that
// is not cached.
void sensor_row_store(tessela_channel* master, uint32_t kind, uint32_t row, const uint8_t* records, uint32_t count);

// The sensor passes of a board with a management controller and of one without.
void sensors_poll_smp(tessela_channel* master);
void sensors_poll_direct(tessela_channel* master);
// Once, on the first pass: the NAND_0..2 readings that cannot be real go on the disabled list.
void sensor_disable_invalid(tessela_channel* master);

// The next reading of a kind's walk: true with it, false at the end. Rows without readings are passed
// over, so one empty or failed row hides none after it.
bool sensor_walk_next(tessela_channel* channel, uint32_t kind, sensor_position* position, sensor_reading* reading);
// The next temperature reading with its row's node kind: 1, or 0 at the end.
int sensor_cache_next(tessela_channel* channel, sensor_position* position, uint8_t* node_kind, uint8_t* id,
                      int32_t* value);
// NAND temperature figures in tenths of a degree (signed), 0 when there is none.
// (sensor_nand_temp_avg and sensor_board_temp, for the data path, are in board_services.h.)
int32_t sensor_nand_temp_max(tessela_channel* channel);
// The smallest non-zero temperature reading in tenths, 0 when none.
int32_t sensor_temp_min(tessela_channel* channel);
// The 12 V rail from the cache: the last voltage reading, the current readings summed, their product.
void board_rail_from_cache(tessela_channel* channel, uint32_t* voltage_mv, uint32_t* current_ma, uint32_t* power_mw);

// The "sensors" leaf: private data is the master channel.
int sensors_print(void* private_data, uint32_t op, kinfo_buf* buf);
