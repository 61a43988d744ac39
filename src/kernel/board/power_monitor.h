// Power monitoring of the board: the external power status and the power-monitor chip.
#pragma once

#include <cstdint>

struct tessela_channel;

// 0 with the 32-bit status word (bit 2: external power connected), else a negative error.
int external_power_status(tessela_channel* channel, uint32_t* status);
// 1 when the board's power-monitor chip answers, else 0.
int power_monitor_present(tessela_channel* channel);
