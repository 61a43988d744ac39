// The records of the block-device and format controls that are not the store's own (its format
// parameters, format geometry and extent list): write mode, write throttling, reserve status and
// format information; little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nrv/ioctl.h"

// SET_WRITE_MODE: bytes past the reason are not read.
#define NRV_WRITE_MODE_RECORD_BYTES 40u
struct nrv_write_mode_record {
    uint32_t mode;       // 0 normal, 1 reduced write, 2 read only
    uint32_t reason;
    uint8_t unused[32];
};
static_assert(sizeof(nrv_write_mode_record) == NRV_IOCTL_SIZE(NRV_IOCTL_SET_WRITE_MODE));

struct nrv_write_throttling_record {
    uint32_t write_mode;
    uint32_t write_reason;
    uint64_t power_events;
    int64_t power_last_s;      // Unix time of the last power throttle
    uint64_t thermal_events;
    int64_t thermal_last_s;
};
static_assert(sizeof(nrv_write_throttling_record) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_WRITE_THROTTLING));
static_assert(offsetof(nrv_write_throttling_record, power_events) == 8);
static_assert(offsetof(nrv_write_throttling_record, thermal_last_s) == 32);

struct nrv_reserve_status_record {
    uint64_t reserve;          // packets
    uint16_t good_pad_valid;   // 1 when good_pad_pct holds a percentage
    uint8_t good_pad_pct;
    uint8_t zero[5];
};
static_assert(sizeof(nrv_reserve_status_record) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_RESERVE_STATUS));
static_assert(offsetof(nrv_reserve_status_record, good_pad_valid) == 8);
static_assert(offsetof(nrv_reserve_status_record, good_pad_pct) == 10);

#define NRV_FORMAT_INFO_FAST_RESCAN 2u
#define NRV_FORMAT_INFO_PLAIN 1u
struct nrv_format_info_record {
    uint16_t format_version;
    uint8_t flag_a;
    uint8_t flag_b;
    uint32_t rescan;           // NRV_FORMAT_INFO_FAST_RESCAN or NRV_FORMAT_INFO_PLAIN
    uint8_t volume_id[16];
    uint32_t sector_size;
    uint32_t zero;
    uint64_t sector_count;
    uint8_t flag_c;
    uint8_t zero2[7];
};
static_assert(sizeof(nrv_format_info_record) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_FORMAT_INFO));
static_assert(offsetof(nrv_format_info_record, rescan) == 4);
static_assert(offsetof(nrv_format_info_record, volume_id) == 8);
static_assert(offsetof(nrv_format_info_record, sector_size) == 24);
static_assert(offsetof(nrv_format_info_record, sector_count) == 32);
static_assert(offsetof(nrv_format_info_record, flag_c) == 40);

// LIST_EXTENTS: the request is the extent list's head and its first slot.
#define NRV_LIST_EXTENTS_REQUEST_BYTES 48u
#define NRV_LIST_EXTENTS_SLOT_BYTES 16u
#define NRV_LIST_EXTENTS_HEAD_SLOTS 2u   // the head takes two slots' room
#define NRV_LIST_EXTENTS_MAX_BYTES 16384u

// TRIM_BITMAP_START: clusters and sectors in the disk's (external) sectors.
struct nrv_trim_bitmap_start_record {
    uint64_t first_cluster;
    uint32_t cluster_count;        // not 0
    uint32_t sectors_per_cluster;  // 1, 2, 4, ... 128
    uint64_t first_sector;
};
static_assert(sizeof(nrv_trim_bitmap_start_record) == NRV_IOCTL_SIZE(NRV_WIN_IOCTL_TRIM_BITMAP_START));
static_assert(offsetof(nrv_trim_bitmap_start_record, sectors_per_cluster) == 12);
static_assert(offsetof(nrv_trim_bitmap_start_record, first_sector) == 16);
#define NRV_TRIM_BITMAP_MAX_SECTORS_PER_CLUSTER 128u

// TRIM_BITMAP_APPLY: the bitmap follows the record, ceil(count / 64) little-endian words, bit i of
// word w for cluster 64w + i, set = in use.
struct nrv_trim_bitmap_apply_record {
    uint32_t cluster_count;        // the started count
    uint32_t in_flight;            // discards at a time, at most NRV_TRIM_BITMAP_MAX_IN_FLIGHT used
};
static_assert(sizeof(nrv_trim_bitmap_apply_record) == NRV_IOCTL_SIZE(NRV_WIN_IOCTL_TRIM_BITMAP_APPLY));
#define NRV_TRIM_BITMAP_MAX_IN_FLIGHT 10u
