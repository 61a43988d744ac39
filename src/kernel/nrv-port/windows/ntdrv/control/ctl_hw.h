// Records and constants of the register, configuration-space, indicator, dump, threshold, pad-mask and
// lock controls of the control device.
#pragma once

#include <cstddef>
#include <cstdint>

// Shared by the register and the configuration-space controls; little-endian.
struct hw_access_record {
    uint32_t segment;    // the Windows-only configuration controls only
    uint32_t bus;
    uint32_t device;
    uint32_t function;
    uint32_t offset;     // offset in the mapped BAR, or configuration-space offset
    uint32_t width;      // HW_ACCESS_CFG_* or HW_ACCESS_REG_*
    uint32_t count;      // in: 1 for configuration access; out: HW_ACCESS_DONE or HW_ACCESS_FAILED
    uint32_t reserved;
    uint64_t value;      // in the low bytes for the narrower widths
};
static_assert(sizeof(hw_access_record) == 40);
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
static_assert(sizeof(ctl_lock_request) == 8);
static_assert(offsetof(ctl_lock_request, holder) == 4);

#define CTL_LOCK_LEAVE 0u
#define CTL_LOCK_ENTER 1u
#define CTL_LOCK_QUERY 2u
#define CTL_LOCK_FORCE_LEAVE 3u

// While the board is locked the NAND program time of every pipeline is held here, and the pipeline's
// brownout and power-cut flush are switched off.
#define CTL_LOCK_THROTTLE 1000000u
#define CTL_LOCK_BROWNOUT_OFF 0u
#define CTL_LOCK_POWERCUT_OFF 2u

// The indicator record {u32 op, u32 0}.
#define CTL_BEACON_RECORD_SIZE 8u

// DUMP_HW_STATE's word: 0 or bit 0 dumps; bit 1 alone asks for nothing.
#define CTL_DUMP_WORD_DUMP 0x1u
#define CTL_DUMP_WORD_NONE 0x2u

// Registers of the pipeline page the threshold controls reach.
#define CTL_HW_REG_TIMING_PROG 0x94u     // NAND program time (the power throttle raises it)
#define CTL_HW_REG_TIMING_ERASE 0x98u
#define CTL_HW_REG_TEMPERATURE 0x510u    // low 16 bits: the die temperature reading
#define CTL_HW_TEMPERATURE_MASK 0xFFFFu

// SET_HW_THRESHOLDS {u32 program time, u32 erase time, u32, u32}; GET_HW_THRESHOLDS {u32 0x94, u32 0,
// u32 temperature, u32 0}.
#define CTL_HW_THRESHOLD_WORDS 4u
