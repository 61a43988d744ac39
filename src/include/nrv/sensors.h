// The records of the sensor and power controls (GET_SENSORS, GET_SENSOR_VALUES, GET_BOARD_POWER,
// RESET_POWER_PEAKS, ALERT_SETPOINT, GET_WRITE_REGULATION), as the driver fills them and the programs
// read them (little-endian, byte offsets within the caller's buffer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nrv/ioctl.h"

#pragma pack(push, 1)

// GET_SENSORS: the FPGA's ADC registers of the master pipeline, the power monitor and the throttle.
struct ctl_sensors {
    uint16_t temperature;          // 0x510 low half: the die temperature now (raw)
    uint16_t temperature_peak;     // 0x510 high half
    uint16_t core;                 // 0x514
    uint16_t core_min, core_max;   // 0x55C halves
    uint16_t aux;                  // 0x518
    uint16_t aux_min, aux_max;     // 0x560 halves
    uint8_t power_monitor_present;
    uint8_t reserved17;
    uint16_t rail_mv;              // 12 V rail
    uint32_t shunt_uv;
    uint32_t shunt_peak_positive, shunt_peak_negative;
    uint32_t power_mw;
    uint16_t bus_peak_high, bus_peak_low;  // power-monitor registers 9 and 10, halved
    uint16_t power_peak_mw;
    uint16_t rail_ma;
    uint32_t thermal_throttle;     // the thermal controller's tPROG value
    uint32_t power_level;          // the board's power level + 1
    uint32_t throttle_percent;     // the tPROG throttle as a rounded percentage of its base
};
static_assert(sizeof(ctl_sensors) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_SENSORS));
static_assert(offsetof(ctl_sensors, power_monitor_present) == 16);
static_assert(offsetof(ctl_sensors, rail_mv) == 18);
static_assert(offsetof(ctl_sensors, shunt_uv) == 20);
static_assert(offsetof(ctl_sensors, power_mw) == 32);
static_assert(offsetof(ctl_sensors, bus_peak_high) == 36);
static_assert(offsetof(ctl_sensors, power_peak_mw) == 40);
static_assert(offsetof(ctl_sensors, rail_ma) == 42);
static_assert(offsetof(ctl_sensors, thermal_throttle) == 44);
static_assert(offsetof(ctl_sensors, throttle_percent) == 52);

// GET_SENSOR_VALUES: the cached temperature readings, at most 64.
#define CTL_SENSOR_VALUES_MAX 64u
struct ctl_sensor_value {
    uint8_t node;                  // the node kind of the reading's row
    uint8_t id;
    uint8_t reserved[2];
    int32_t value;
};
struct ctl_sensor_values {
    uint32_t count;
    uint32_t reserved;
    ctl_sensor_value values[CTL_SENSOR_VALUES_MAX];
};
static_assert(sizeof(ctl_sensor_value) == 8);
static_assert(sizeof(ctl_sensor_values) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_SENSOR_VALUES));
static_assert(offsetof(ctl_sensor_values, values) == 8);

// GET_BOARD_POWER.
struct ctl_board_power {
    uint32_t reserved0;
    uint32_t power_mw;
    uint8_t reserved8[8];
};
static_assert(sizeof(ctl_board_power) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_BOARD_POWER));
static_assert(offsetof(ctl_board_power, power_mw) == 4);

// RESET_POWER_PEAKS: one u32 whose bits 0 to 4 select the power monitor's registers 9, 10, 11, 7, 8.
#define CTL_POWER_PEAKS_RECORD_SIZE 4u
static_assert(CTL_POWER_PEAKS_RECORD_SIZE == NRV_IOCTL_SIZE(NRV_IOCTL_RESET_POWER_PEAKS));

// ALERT_SETPOINT's record, which is also the controller's alarm record: the kind of the last alarm and
// the mask of the kinds its interrupt saw (in the control: the kind asked for and the alert flags), the
// time of the alarm, the raw reading and the kind's raw window.
struct alarm_record {
    uint32_t kind;
    uint32_t mask;
    uint64_t time;
    uint32_t raw;
    uint16_t low;
    uint16_t high;
    uint8_t no_write;              // the control only: read the setpoint, write nothing
};
static_assert(sizeof(alarm_record) == NRV_IOCTL_SIZE(NRV_IOCTL_ALERT_SETPOINT));
static_assert(offsetof(alarm_record, time) == 8);
static_assert(offsetof(alarm_record, raw) == 16);
static_assert(offsetof(alarm_record, low) == 20);
static_assert(offsetof(alarm_record, high) == 22);
static_assert(offsetof(alarm_record, no_write) == 24);

#define CTL_ALERT_KIND_MASK 0x7Fu
#define CTL_ALERT_KIND_TEMPERATURE 1u
#define CTL_ALERT_KIND_CORE 2u
#define CTL_ALERT_KIND_AUX 4u
#define CTL_ALERT_KIND_POWER 0x10u
// Alert flags of a record without a kind: the alarms to arm.
#define CTL_ALERT_ARM_TEMPERATURE 0x1u
#define CTL_ALERT_ARM_CORE 0x2u
#define CTL_ALERT_ARM_AUX 0x4u
#define CTL_ALERT_ARM_OVERTEMP 0x8u
#define CTL_ALERT_ARM_VCAP_BAD 0x20u
#define CTL_ALERT_ARM_VCAP_GOOD 0x40u

// GET_WRITE_REGULATION: four groups, in this order in the record.
#define CTL_WRITE_REGULATION_GROUPS 4u
#define CTL_WRITE_REGULATION_TOTAL 0u
#define CTL_WRITE_REGULATION_POWER 1u
#define CTL_WRITE_REGULATION_THERMAL 2u
#define CTL_WRITE_REGULATION_LIFESPAN 3u
struct ctl_write_regulation_group {
    uint32_t average;              // thousandths
    uint16_t window_s;             // seconds the average spans
    uint8_t reserved[2];
    uint64_t sum;                  // summed sizes of the changes
    uint64_t changes;
};
struct ctl_write_regulation {
    ctl_write_regulation_group group[CTL_WRITE_REGULATION_GROUPS];
};
static_assert(sizeof(ctl_write_regulation_group) == 24);
static_assert(offsetof(ctl_write_regulation_group, sum) == 8);
static_assert(sizeof(ctl_write_regulation) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_WRITE_REGULATION));

#pragma pack(pop)
