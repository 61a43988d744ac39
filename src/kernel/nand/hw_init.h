// NAND-side hardware initialisation of a channel: power and clock checks, software ECC, the controller's
// capabilities and firmware kind, the bank probe, the pads and modules, the part's identification and
// timing, and the channel geometry every other part of the data path reads. Also the channel reset.
#pragma once

#include <cstdint>

#include "common/channel.h"

// Registers of the pipeline page read or written here (the probe, timing and interrupt ones live with
// their own code).
#define HWI_REG_CONFIG 0x080u
#define HWI_REG_DATA_PADS 0x0D4u
#define HWI_REG_BANKS 0x0D8u
#define HWI_REG_BANK_CTRL 0x120u
#define HWI_REG_BANK_ENABLE 0x124u
#define HWI_REG_IDENT_DONE 0x198u
#define HWI_REG_FILL_A0 0x320u
#define HWI_REG_FILL_A1 0x324u
#define HWI_REG_FILL_B0 0x328u
#define HWI_REG_FILL_B1 0x32Cu
#define HWI_REG_358 0x358u
#define HWI_REG_35C 0x35Cu
#define HWI_REG_ECC_MODE 0x41Cu
#define HWI_REG_HOLDUP 0x550u
#define HWI_REG_BUS_STATUS0 0x73Cu
#define HWI_REG_C20 0xC20u
#define HWI_REG_FLUSH_THRESHOLD 0xC80u
#define HWI_REG_FIRMWARE_KIND 0x1200u
#define HWI_REG_CAPABILITIES 0x1204u
#define HWI_REG_CLOCK_PHASE 0x1238u
#define HWI_REG_FLUSH_COUNT 0x1524u
#define HWI_REG_VALIDATOR 0x1528u
#define HWI_REG_TOTAL_PADS 0x1538u
#define HWI_REG_MODULE_PRESENT 0x153Cu
#define HWI_REG_1540 0x1540u
#define HWI_REG_1700 0x1700u
#define HWI_REG_1700_LAST 0x1720u
#define HWI_REG_EQ_UPLOAD 0x1800u
#define HWI_REG_EQ_CMD0 0x1804u
#define HWI_REG_EQ_CMD1 0x1808u
#define HWI_REG_EQ_CMD2 0x181Cu
#define HWI_CMPL_HW_WAIT 0x24u              // of the completion block

#define HWI_FILL_A 0xF7F7F7F7u
#define HWI_FILL_B 0xF3F3F3F3u
#define HWI_35C_VALUE 0xFF0Fu
#define HWI_BUS_POWER_GOOD 0x8u
#define HWI_BUS_PGOOD_R1 0x10000u
#define HWI_BUS_DCM_LOCK 0x80000000u
#define HWI_CAP_THRESHOLD_TABLES 0x200000u
#define HWI_CAP_VALIDATOR 0x400000u
#define HWI_CAP_SEEDED_SCRAMBLE 0x80000000u
#define HWI_CAP_FIXED_SCRAMBLE_ABOVE 0x3FFFFFFFu
#define HWI_FIRMWARE_KIND_MASK 0x7Fu
#define HWI_CONFIG_PAIRED_PROBE 0x400u
#define HWI_CONFIG_30_PADS 0x1000u
#define HWI_CONFIG_OPTION_SHIFT 5u
#define HWI_CONFIG_OPTION_MASK (0x1Fu << HWI_CONFIG_OPTION_SHIFT)
#define HWI_PAIR_FOUR_BANKS 0xC3u
#define HWI_PAIR_ALL 0xFFu
#define HWI_PAIR_ALTERNATE 0xA5u
#define HWI_HOLDUP_LOW 20928u
#define HWI_HOLDUP_SPAN 6208u
#define HWI_UNIT 8u
#define HWI_LAYOUT_DIVISOR 8u
#define HWI_PAUSE_US 1000u
#define HWI_DEFAULT_OPCODE 0x90u
#define HWI_READ_DISTURB 750000u
#define HWI_READ_DISTURB_SECOND 20000u
#define HWI_MIN_EBS 10u
#define HWI_MAX_TRANSFER_UNITS 0xFFFFFFu
#define HWI_VALIDATOR_BASE 600u
#define HWI_GOOD_PAD_PERCENT 55u
#define HWI_PADS_LIMIT 35u                   // total pads rounded up to 4 may not exceed it
#define HWI_PADS_DRIVER 32u                  // printed as the driver's limit
#define HWI_HEADER_ID_FALLBACK 0x5A17C0DEu   // second seed word when the time's high half is 0
#define HWI_ECC_MODE_BYPASS_PARAM 3u
#define HWI_ECC_MODE_BYPASS 0u
#define HWI_ECC_MODE_NORMAL 4u
#define HWI_SCRAMBLE_BYPASS 3u

#define HWI_MSG_POWER_GOOD "%s: Power Good signal invalid : PG=0x%08x PGR1=0x%08x\n"
#define HWI_MSG_ECC_INIT "%s: cannot initialize ECC.\n"
#define HWI_MSG_CORRECTIONS "%s: out of memory allocating soft_ecc_corrections.\n"
#define HWI_MSG_POWERCUT_NONE "%s: Powercut flush: Not Supported.\n"
#define HWI_MSG_POWERCUT_DISABLED "%s: Powercut flush: Supported but Disabled (%d mV).\n"
#define HWI_MSG_POWERCUT_ON "%s: Powercut flush: Supported and Enabled\n"
#define HWI_MSG_POWERCUT_ENABLED "%s: Powercut flush: Enabled\n"
#define HWI_MSG_UNKNOWN_FIRMWARE "%s: Identified unknown firmware\n"
#define HWI_MSG_DCM "%s: Nand DCM not locked (%d)...exiting\n"
#define HWI_MSG_PROBE_MEMORY "%s: reset and configure channel: out of memory\n"
#define HWI_MSG_BANK_LIMIT "%s: limiting to %d banks instead of %d\n"
#define HWI_MSG_ECC_BYPASS "%s: ECC bypass mode.\n"
#define HWI_MSG_TWO_PLANE "%s: Failed to %sable two plane mode\n"
#define HWI_MSG_BANKS_POWER "%s: Number of banks %d is not an even power of 2\n"
#define HWI_MSG_RANGE_BASE "%s: block range base greater than num blocks %d > %d\n"
#define HWI_MSG_RANGE_NUM "%s: Block range num %d less than minimum 10\n"

// 0, or -4, -12, -22, -1, -4096, -1024 (part refused) or the error of the software ECC's start.
int tessela_channel_hw_init(tessela_channel* channel);
// Frees what the initialisation allocated (software ECC, equalisation, last-word-line map).
void tessela_channel_hw_free(tessela_channel* channel);
// Drains (unless failed), forgets the append point and runs the initialisation again: its result. A
// failure fails the channel with dumps; success returns it to running.
int tessela_reset_channel(tessela_channel* channel);
