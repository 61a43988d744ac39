// The records of the register, configuration-space, indicator, lifetime, dump, threshold and lock controls,
// with the codes they carry; little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nrv/ioctl.h"

// Shared by the register and the configuration-space controls.
struct hw_access_record {
    uint32_t segment;    // the Windows-only configuration controls only
    uint32_t bus;
    uint32_t device;
    uint32_t function;
    uint32_t offset;     // offset in the mapped BAR, or configuration-space offset
    uint32_t width;      // HW_ACCESS_CFG_* or HW_ACCESS_REG_*
    uint32_t count;      // in: HW_ACCESS_CFG_COUNT for configuration access; out: HW_ACCESS_DONE or _FAILED
    uint32_t reserved;
    uint64_t value;      // in the low bytes for the narrower widths
};
static_assert(sizeof(hw_access_record) == NRV_IOCTL_SIZE(NRV_IOCTL_REG_READ));
static_assert(sizeof(hw_access_record) == NRV_IOCTL_SIZE(NRV_WIN_IOCTL_PCI_CFG_READ));
static_assert(offsetof(hw_access_record, bus) == 4);
static_assert(offsetof(hw_access_record, device) == 8);
static_assert(offsetof(hw_access_record, function) == 12);
static_assert(offsetof(hw_access_record, offset) == 16);
static_assert(offsetof(hw_access_record, width) == 20);
static_assert(offsetof(hw_access_record, count) == 24);
static_assert(offsetof(hw_access_record, reserved) == 28);
static_assert(offsetof(hw_access_record, value) == 32);

#define HW_ACCESS_CFG_8 0u
#define HW_ACCESS_CFG_16 1u
#define HW_ACCESS_CFG_32 2u
#define HW_ACCESS_REG_32 2u
#define HW_ACCESS_REG_64 3u
#define HW_ACCESS_CFG_COUNT 1u
#define HW_ACCESS_DONE 1u
#define HW_ACCESS_FAILED 0u

struct ctl_lock_request {
    uint32_t operation;  // CTL_LOCK_*
    int32_t holder;      // in on enter: the caller's identity; out: the current holder
};
static_assert(sizeof(ctl_lock_request) == NRV_IOCTL_SIZE(NRV_IOCTL_LOCK));
static_assert(offsetof(ctl_lock_request, holder) == 4);

#define CTL_LOCK_LEAVE 0u
#define CTL_LOCK_ENTER 1u
#define CTL_LOCK_QUERY 2u
#define CTL_LOCK_FORCE_LEAVE 3u

// The indicator record {u32 op, u32 0}: off, on, or a query answered in the op word (1 when lit).
#define CTL_BEACON_RECORD_SIZE 8u
static_assert(CTL_BEACON_RECORD_SIZE == NRV_IOCTL_SIZE(NRV_IOCTL_BEACON));
#define CTL_BEACON_OFF 0u
#define CTL_BEACON_ON 1u
#define CTL_BEACON_QUERY 2u

// SET_LIFETIME: the lifetime governor on (enable not 0) or off, and its target date (0 = first use plus
// the rated lifespan).
struct ctl_set_lifetime {
    uint8_t enable;
    uint8_t reserved[7];
    int64_t target_date;
};
static_assert(sizeof(ctl_set_lifetime) == NRV_IOCTL_SIZE(NRV_IOCTL_SET_LIFETIME));
static_assert(offsetof(ctl_set_lifetime, target_date) == 8);

// DUMP_HW_STATE's word: 0 or bit 0 dumps; bit 1 alone asks for nothing.
#define CTL_DUMP_WORD_DUMP 0x1u
#define CTL_DUMP_WORD_NONE 0x2u

// SET_HW_THRESHOLDS {u32 program time, u32 erase time, u32, u32}; GET_HW_THRESHOLDS {u32 program time,
// u32 0, u32 temperature, u32 0}.
#define CTL_HW_THRESHOLD_WORDS 4u
static_assert(CTL_HW_THRESHOLD_WORDS * 4 == NRV_IOCTL_SIZE(NRV_IOCTL_SET_HW_THRESHOLDS));
static_assert(CTL_HW_THRESHOLD_WORDS * 4 == NRV_IOCTL_SIZE(NRV_IOCTL_GET_HW_THRESHOLDS));
