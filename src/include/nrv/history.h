// The records of the history controls (QUERY_HISTORY, GET_USAGE_STATS, GET_NV_DATA_FLAGS, GET_NV_DATA_DATES,
// GET_LIFETIME_INFO; SET_LIFETIME's is in nrv/hw.h), as the driver fills them and the programs read them
// (little-endian, byte offsets within the caller's buffer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nrv/ioctl.h"

// QUERY_HISTORY: the query, then the caller's points from +56.
#define CTL_HISTORY_TYPE_MEDIA_READ 1
#define CTL_HISTORY_TYPE_MEDIA_WRITTEN 2
#define CTL_HISTORY_TYPE_HOST_WRITTEN 3
#define CTL_HISTORY_TYPE_CORE 4
#define CTL_HISTORY_TYPE_LOWEST 5
struct ctl_history_query {
    int32_t type;                  // CTL_HISTORY_TYPE_*
    int32_t points;                // in: points the caller's area holds; out without points: table count
    int64_t start;                 // POSIX seconds, 0 = from the first entry
    int64_t end;                   // 0 = to the last entry
    uint64_t history_start;        // out
    uint64_t first;                // out: first time returned
    uint64_t last;                 // out: last time returned
    uint32_t count;                // out: points returned (entries in the window)
    uint32_t left;                 // out: points left (without points: the count again)
};
static_assert(sizeof(ctl_history_query) == NRV_IOCTL_SIZE(NRV_IOCTL_QUERY_HISTORY));
static_assert(offsetof(ctl_history_query, start) == 8);
static_assert(offsetof(ctl_history_query, history_start) == 24);
static_assert(offsetof(ctl_history_query, first) == 32);
static_assert(offsetof(ctl_history_query, count) == 48);
static_assert(offsetof(ctl_history_query, left) == 52);

// A point: usage series {time, value, 0}; temperature series {end, start, the entry's two bytes}.
struct ctl_history_point {
    uint64_t time;
    uint64_t value;
    uint64_t zero;
};
static_assert(sizeof(ctl_history_point) == 24);

// GET_NV_DATA_FLAGS.
struct ctl_nv_data_flags {
    uint8_t meter_reset;           // the endurance meter was reset
    uint8_t scan_skipped;          // the NV data scan was skipped
    uint8_t reserved[6];
};
static_assert(sizeof(ctl_nv_data_flags) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_NV_DATA_FLAGS));

// GET_NV_DATA_DATES.
struct ctl_nv_data_dates {
    uint64_t start_time;
    uint64_t first_use;
};
static_assert(sizeof(ctl_nv_data_dates) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_NV_DATA_DATES));

// GET_LIFETIME_INFO.
struct ctl_lifetime_info {
    uint8_t scanned;               // 1 unless the NV data scan was skipped
    uint8_t governor;              // the MID's governor flag
    uint8_t allow_disable;
    uint8_t allow_enable;
    uint8_t allow_config;          // the target date can be configured
    uint8_t reserved[3];
    uint64_t target_date;
};
static_assert(sizeof(ctl_lifetime_info) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_LIFETIME_INFO));
static_assert(offsetof(ctl_lifetime_info, target_date) == 8);


// GET_USAGE_STATS.
struct ctl_usage_stats {
    uint64_t media_bytes_written;  // the channel's lifetime totals
    uint64_t host_bytes_written;
    uint64_t media_bytes_read;
    uint64_t host_bytes_read;
    uint64_t writes_submitted;     // of an attached data log
    uint64_t reads_submitted;
    uint64_t log_counters[2];
    uint64_t channel_counters[2];
    uint32_t lifespan_days;        // rated
    uint32_t power_on_seconds;
};
static_assert(sizeof(ctl_usage_stats) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_USAGE_STATS));
static_assert(offsetof(ctl_usage_stats, channel_counters) == 64);
static_assert(offsetof(ctl_usage_stats, lifespan_days) == 80);
static_assert(offsetof(ctl_usage_stats, power_on_seconds) == 84);
