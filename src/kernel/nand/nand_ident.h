// NAND part identification and timing: the part table, the operation-time table, the default bus
// timing records, the bus clock, and the programming of the controller's timing registers.
#pragma once

#include <cstdint>

#include "common/channel.h"
#include "nrv-port/knrv_errno.h"

// A refused part, or a bus clock that could not be set up, fails the channel with the number the
// data path keeps for an unusable medium.
#define NAND_IDENT_REFUSED (-KNRV_EUNCORRECTABLEECC)

#define NAND_MAKER_MICRON 0x2Cu
#define NAND_MAKER_SANDISK 0x45u
#define NAND_MAKER_INTEL 0x89u
#define NAND_MAKER_TOSHIBA 0x98u
#define NAND_MAKER_HYNIX 0xADu
#define NAND_MAKER_SAMSUNG 0xECu

// Controller registers.
#define NAND_REG_INTERFACE 0x80u
#define NAND_REG_CYCLE_CLOCK 0x1230u
#define NAND_REG_TICK_CLOCK 0x1234u
#define NAND_REG_PLATFORM_VERSION 0x1224u
#define NAND_REG_CLOCK_MODE 0x1600u
#define NAND_REG_DRP_CMD 0x1608u
#define NAND_REG_DRP_STATUS 0x160Cu
#define NAND_REG_TIMES 0x90u                  // eight times, 4 bytes apart
#define NAND_REG_TSEL 0x8Cu
#define NAND_REG_TMISC 0x128u
#define NAND_REG_TCAD 0x1604u
#define NAND_REG_TDELAY1 0x180Cu
#define NAND_REG_TFEAT 0x1810u
#define NAND_REG_TADL_NS 0x1814u
#define NAND_REG_TWRITE 0x1818u
#define NAND_REG_BUS_HOLD 0x19Cu

#define NAND_DEFAULT_TICK_HZ 125000000u
#define NAND_DEFAULT_CYCLE_HZ 200000000u
#define NAND_TIMING_TIMES 8u
#define NAND_TIMING_PRINTED 5u                // tREAD, tPROG, tERASE, (0x9C), tSTAT
#define NAND_TIMING_ROW_DEFAULT_SLC 0u
#define NAND_TIMING_ROW_DEFAULT_MLC 1u
#define NAND_CELL_END 2u

struct nand_timing_row {
    uint8_t id[5];
    uint8_t padding[3];
    uint32_t cell;                   // NAND_CELL_*, NAND_CELL_END ends the table
    uint32_t ns[NAND_TIMING_TIMES];
};
static_assert(sizeof(nand_timing_row) == 44);

extern const nand_timing_row nand_timing_table[];
extern const nand_interface_timing nand_default_timing[NAND_IF_MODES];

// Features.
#define NAND_FEATURE_TIMING_MODE 0x01u
#define NAND_FEATURE_PROGRAM_10 0x10u
#define NAND_FEATURE_SLC_MODE 0x91u
#define NAND_FEATURE_92 0x92u
#define NAND_ONFI_SYNC 0x10u
#define NAND_ONFI_ASYNC_MODE4 4u

// The card's transfer buffer holds this many raw pages of every pad.
#define NAND_XFER_BUFFER_PAGES_PER_PAD 2u

// Messages.
#define NAND_MSG_UNKNOWN_MAKER "%s: unknown NAND manufacturer ID 0x%x.\n"
#define NAND_MSG_UNSUPPORTED_INTEL "%s: unsupported%s part. ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n"
#define NAND_MSG_UNSUPPORTED_TOSHIBA "%s: unsupported%s part, ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n"
#define NAND_MSG_UNSUPPORTED_SANDISK "%s: unsupported%s part: ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n"
#define NAND_MSG_SPARE_ENCODING "%s: unsupported spare area size encoding (0x%x)\n"
#define NAND_MSG_SPARE_TOO_LARGE "%s: spare area size (%d) too large for firmware.  Setting to 448.\n"
#define NAND_MSG_BLOCK_ENCODING "%s: unsupported block size encoding (0x%x)\n"
#define NAND_MSG_ONFI_TIMING "%s: Unsupported ONFi timing\n"
#define NAND_MSG_CLOCK_PERIOD "%s: Invalid NAND clock period - %u\n"
#define NAND_MSG_MMCM_PERIOD "%s: MMCM Period invalid - %u\n"
#define NAND_MSG_MMCM_DELAY "%s: MMCM Delay invalid - %u\n"
#define NAND_MSG_DRP_CLOCK "%s: Failed to set DRP clock\n"

// Writes the three default records and clears the bus clock.
void nand_timing_defaults(tessela_channel* channel);
// 0, or NAND_IDENT_REFUSED.
int nand_identify(tessela_channel* channel, const uint8_t id[5]);
void nand_timing_select(tessela_channel* channel, bool mlc);
void nand_timing_program(tessela_channel* channel);
void nand_print_timings(tessela_channel* channel, uint32_t bus_bytes);
uint32_t nand_page_pair(uint32_t k, uint32_t n, uint32_t upper);
uint32_t nand_block_remap(tessela_channel* channel, uint32_t block);
bool nand_feature_verify(tessela_channel* channel, uint8_t feature, uint8_t value);
// Register value of a time in ns: ticks of the tick clock, less the six the controller adds itself.
uint32_t nand_ns_register_value(uint32_t ns, uint32_t tick_hz);
// ONFi timing mode for a bus clock period; -1 when the period is too slow for any.
int nand_onfi_timing_mode(uint32_t period_ps);
// 0, or -1 when the clock cannot be set.
int nand_set_clock(tessela_channel* channel, uint32_t period_ps, uint32_t delay_ps, uint32_t code, bool phase);
