// Power monitoring of the board: the external power status, the power-monitor chip, and the board's
// port in its adapter.
#pragma once

#include <cstdint>

struct tessela_channel;

// 0 with the 32-bit status word (bit 2: external power connected), else a negative error.
int external_power_status(tessela_channel* channel, uint32_t* status);
// 1 when the board's power-monitor chip answers, else 0.
int power_monitor_present(tessela_channel* channel);
// The board's port in its adapter for a board type: from the management controller's address, else
// from the bus master that owns the two-wire bus; type 4 boards read it from the SMP's status byte.
uint32_t adapter_position(tessela_channel* channel, uint32_t board_type);
