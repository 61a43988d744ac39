// Messages to the board's management controller (SMP).
#pragma once

#include <cstdint>

struct tessela_channel;
struct mid_address;
struct pmp_address;

// Finds the SMP and leaves its address in the channel's board state (length 0: none).
void smp_init(tessela_channel* channel);
// Reads up to length bytes with the command at the offset from the node at path; the bytes read.
uint32_t smp_get(tessela_channel* channel, const uint8_t* path, uint32_t path_length, uint32_t command,
                 uint32_t offset, void* buffer, uint32_t length);
// Reads or writes size bytes with the command at the offset of the node at destination, in pieces;
// the bytes read or written.
uint32_t smp_read_block(tessela_channel* channel, const pmp_address* destination, uint32_t command, uint32_t offset,
                        uint32_t size, void* buffer);
uint32_t smp_write_block(tessela_channel* channel, const pmp_address* destination, uint32_t command, uint32_t offset,
                         uint32_t size, const void* data);
// 1 when the SMP reports external power, else 0.
int smp_external_power_present(tessela_channel* channel);
