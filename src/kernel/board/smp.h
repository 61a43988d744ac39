// Requests to the board's management controller (SMP): set-up and hello, blocking reads and writes by
// command number with sequence numbers, answer matching, retries and the wait loop that serves the FIFO.
#pragma once

#include <cstdint>

#include "common/pmp_link.h"

struct tessela_channel;

// FIFO registers of the master pipeline's window page.
#define SMP_REG_DATA 0x1018u
#define SMP_REG_STATUS 0x1020u
#define SMP_STATUS_RX_EMPTY 0x1u
#define SMP_STATUS_TX_FULL 0x8u

// Commands (the key of a request).
#define SMP_CMD_ADDRESS 0u
#define SMP_CMD_DESCRIPTOR 1u
#define SMP_CMD_MID 7u
#define SMP_CMD_RAILS 8u
#define SMP_CMD_TEMPERATURES 9u
#define SMP_CMD_LIGHT 10u
#define SMP_CMD_POWER_LIMIT 32u
#define SMP_CMD_FANS 34u
#define SMP_CMD_ENDURANCE 43u

#define SMP_RAILS_READ_BYTES 640u
#define SMP_RECORD_BYTES 5u
#define SMP_RAIL_12V_MV 29u
#define SMP_RAIL_12V_MA 30u
#define SMP_RAIL_EXTERNAL_MV 31u
#define SMP_EXTERNAL_POWER_MIN_MV 8999u   // above this the external connector powers the board

#define SMP_ATTEMPTS 12u
#define SMP_WAIT_PASSES 13u
#define SMP_WAIT_PASS_US 20000u
#define SMP_WAIT_TURNS 16u        // drains and flushes in one pass; a frame takes at most 2 x 99 bytes

#define SMP_MSG_KV_INIT "%s: PMP failed to init kv handlers\n"

// 0, or 1 when the handlers cannot be installed or the SMP gave no address.
int smp_init(tessela_channel* channel);
// 0 when an address answer arrived, -1 otherwise.
int smp_hello(tessela_channel* channel);
// One read of at most size (<= 255) bytes; the bytes received, 0 on failure.
uint32_t smp_get(tessela_channel* channel, const pmp_address* destination, uint32_t command, uint32_t offset,
                 uint32_t size, void* buffer);
// Reads or writes size bytes in pieces of 64; the bytes read or written (fewer: it stopped there).
uint32_t smp_read_block(tessela_channel* channel, const pmp_address* destination, uint32_t command, uint32_t offset,
                        uint32_t size, void* buffer);
uint32_t smp_write(tessela_channel* channel, const pmp_address* destination, uint32_t command, uint32_t offset,
                   uint32_t size, const void* data);
uint32_t smp_write_block(tessela_channel* channel, const pmp_address* destination, uint32_t command, uint32_t offset,
                         uint32_t size, const void* data);
// 1 when an ancestor reports the external 12 V connector powered, else 0.
int smp_external_power_present(tessela_channel* channel);
// The 12 V input's mV, mA and mW (null outputs are not asked); true when every asked value is non-zero.
bool smp_read_power(tessela_channel* channel, const pmp_address* destination, uint32_t* voltage_mv,
                    uint32_t* current_ma, uint32_t* power_mw);
// 1 answered, 0 timed out.
int smp_wait_reply(tessela_channel* channel);
uint32_t smp_drain_rx(tessela_channel* channel);
uint32_t smp_transmit(pmp_link* link, const uint8_t* bytes, uint32_t count);
