// The card's control registers through the control device, one 32-bit register per control, directly or
// through the indirect window (select register, then data register) that some boards need.
#pragma once

#include <cstdint>

#include "nrvtools/ctldev.h"

namespace nrvtools {

constexpr uint64_t regwin_window_offset = 0x8000;
constexpr uint32_t regwin_select_register = 0xFFC;
constexpr uint32_t regwin_data_register = 0x3C;
constexpr uint32_t regwin_probe_register = 0x1208;
constexpr uint32_t regwin_probe_windowed = 0xCAFECAFEu;
// Recorded at set-up; no window operation uses them.
constexpr uint64_t regwin_region_size_a = 0x2000;
constexpr uint64_t regwin_region_size_b = 0x4000;

struct register_window {
    uint64_t base;
    uint64_t window_offset;
    uint64_t zero;
    uint64_t region_size_a;
    uint64_t region_size_b;
    uint64_t os_handle;
    uint8_t windowed;
    uint64_t opener_word;  // 0x10000 for the PCIe link checker
    ctldev_handle* owner;
};

// Initialises the window (opener_word and owner are left to the opener), probes it, and answers the
// probe register's value.
uint32_t register_window_setup(register_window* window, HANDLE handle);
// One NRV_IOCTL_REG_WRITE: the control's result (0, or the negative error number with errno set).
int register_window_write(uint32_t value, uint32_t offset, HANDLE handle);
// One NRV_IOCTL_REG_READ: the value, or 0 with errno set when the control failed.
uint32_t register_window_read(uint32_t offset, HANDLE handle);
// Register r of the block, directly or through the window as the probe decided. Windowed, a failed
// select write ends the access: get answers 0 and put the select's error, with errno set.
uint32_t register_window_get(const register_window* window, uint32_t r);
int register_window_put(const register_window* window, uint32_t r, uint32_t value);

}  // namespace nrvtools
