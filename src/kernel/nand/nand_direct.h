// Direct NAND access: bus cycles driven through the controller's direct-access register, for the
// status, ID and feature operations of the channel's bring-up.
#pragma once

#include <cstdint>

#include "common/channel.h"

#define NAND_REG_DIRECT_ENABLE 0x1780u
#define NAND_REG_DIRECT 0x1784u
#define NAND_REG_DIRECT_DATA 0x1788u

// Bits of a direct-access write.
#define NAND_DIRECT_TARGET_SHIFT 28u
#define NAND_DIRECT_BYTE_SHIFT 16u
#define NAND_DIRECT_HELD 0x100u
#define NAND_DIRECT_CLE 0x20u
#define NAND_DIRECT_ALE 0x10u
#define NAND_DIRECT_READ 0x2u
#define NAND_DIRECT_WRITE 0x1u

#define NAND_CMD_READ_STATUS 0x70u
#define NAND_CMD_READ_ID 0x90u
#define NAND_CMD_GET_FEATURES 0xEEu
#define NAND_CMD_SET_FEATURES 0xEFu

#define NAND_ID_BYTES 8u
#define NAND_DIRECT_MAX_PADS 30u            // the probe record's width
#define NAND_DIRECT_SETTLE_US 10000u
#define NAND_DIRECT_STROBE_STALL_US 10u

// One status byte per pad of the bank.
void nand_read_status(tessela_channel* channel, uint32_t bank, uint32_t pads, uint8_t* status);
// ID byte n of pad p at NAND_DIRECT_MAX_PADS x n + p; pads is at most NAND_DIRECT_MAX_PADS.
void nand_read_id(tessela_channel* channel, uint32_t bank, uint32_t pads, uint8_t* id);
// Pad 0's first byte of the feature on target 1.
uint8_t nand_get_feature(tessela_channel* channel, uint8_t feature);
// Sets the feature on every target of the first chip select.
void nand_set_feature(tessela_channel* channel, uint8_t feature, uint8_t value);
// Sends one command to targets 1..targets in direct-command mode.
void nand_direct_commands(tessela_channel* channel, uint8_t command, uint32_t targets);
