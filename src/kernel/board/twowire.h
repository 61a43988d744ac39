// The board's two-wire bus: probes, reads and writes of its devices and taking the shared bus.
#pragma once

#include <cstdint>

#include "nrv-port/knrv_errno.h"

struct tessela_channel;

#define TWOWIRE_NO_ACK (-KNRV_EIO)

// 0 when the device acknowledges its address, else TWOWIRE_NO_ACK.
int twowire_probe(tessela_channel* channel, uint8_t address);
// 0 when every byte was read, else a negative error.
int twowire_read_bytes(tessela_channel* channel, uint8_t address, uint8_t reg, uint8_t* buffer, uint32_t length);
// Takes the board's bus for this controller (the bus master selector): 0 or a negative error. The caller
// holds the two-wire mutex.
int twowire_switch_select(tessela_channel* channel);
int twowire_write_reg(tessela_channel* channel, uint8_t address, uint8_t reg, uint8_t value);
