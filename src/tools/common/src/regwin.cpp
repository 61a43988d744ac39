// The register window: one 32-bit register per control through the control device, and the choice,
// made once by the probe, between direct access and the select/data register pair.
#include "nrvtools/regwin.h"

#include <errno.h>

#include <cstdint>

#include "nrv/ioctl.h"
#include "nrv/hw.h"

namespace nrvtools {

namespace {

int register_access(HANDLE handle, uint32_t portable, hw_access_record* record) {
    errno = 0;
    return ctldev_check_enotty(handle, ctldev_ioctl(handle, portable, record));
}

HANDLE window_handle(const register_window* window) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(window->os_handle));
}

// The block's offset in the register space the controls address.
uint32_t block_offset(const register_window* window) {
    return static_cast<uint32_t>(window->window_offset - window->base);
}

}  // namespace

int register_window_write(uint32_t value, uint32_t offset, HANDLE handle) {
    hw_access_record record{};
    record.offset = offset;
    record.width = HW_ACCESS_REG_32;
    record.value = value;
    return register_access(handle, NRV_IOCTL_REG_WRITE, &record);
}

uint32_t register_window_read(uint32_t offset, HANDLE handle) {
    hw_access_record record{};
    record.offset = offset;
    record.width = HW_ACCESS_REG_32;
    if (register_access(handle, NRV_IOCTL_REG_READ, &record) < 0) return 0;
    return static_cast<uint32_t>(record.value);
}

uint32_t register_window_setup(register_window* window, HANDLE handle) {
    window->os_handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    window->base = 0;
    window->window_offset = regwin_window_offset;
    window->zero = 0;
    window->region_size_a = regwin_region_size_a;
    window->region_size_b = regwin_region_size_b;
    window->windowed = 0;
    // Firmware that needs the window answers the magic at the probe register once the select register
    // points at itself.
    register_window_write(regwin_select_register, static_cast<uint32_t>(window->window_offset) + regwin_select_register,
                          handle);
    const uint32_t probe = register_window_read(static_cast<uint32_t>(window->window_offset) + regwin_probe_register,
                                                handle);
    if (probe == regwin_probe_windowed) window->windowed = 1;
    return probe;
}

// A failed select leaves another register selected: the data register is then not touched, since it
// would answer, or take, the wrong register.
uint32_t register_window_get(const register_window* window, uint32_t r) {
    HANDLE handle = window_handle(window);
    const uint32_t block = block_offset(window);
    if (!window->windowed) return register_window_read(block + r, handle);
    if (register_window_write(r, block + regwin_select_register, handle) < 0) return 0;
    return register_window_read(block + regwin_data_register, handle);
}

int register_window_put(const register_window* window, uint32_t r, uint32_t value) {
    HANDLE handle = window_handle(window);
    const uint32_t block = block_offset(window);
    if (!window->windowed) return register_window_write(value, block + r, handle);
    const int selected = register_window_write(r, block + regwin_select_register, handle);
    if (selected < 0) return selected;
    return register_window_write(value, block + regwin_data_register, handle);
}

}  // namespace nrvtools
