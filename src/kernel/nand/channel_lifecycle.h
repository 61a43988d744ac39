// The channel's life cycle: initialisation of queues and NAND hardware, start, stop and exit, and the
// pipeline's hardware reset.
#pragma once

#include <cstdint>

#include "common/channel.h"
#include "nand/request_submit.h"

struct nand_dev;

// Block reset register of the pipeline, and the incomplete-reset flag and flush of a reset.
#define TESSELA_REG_BLOCK_RESET 0x84u
#define TESSELA_REG_RESET_STATUS 0xC88u
#define TESSELA_REG_RESET_FLUSH 0xC84u
#define TESSELA_REG_POWER_CUT_ENABLE 0xC10u
#define TESSELA_RESET_WAIT_US 10000
#define TESSELA_MSG_INCOMPLETE_RESET "%s: incomplete reset detected - flushing.\n"

// 0 or a negative error: -4096 FPGA voltage check, -4 dual-plane mode, -1024 unsupported NAND, -12 no
// LEB map (0x21 set in the controller's minimal_mode_reason), other negative errors otherwise.
int tessela_channel_init(tessela_channel* channel, nand_dev* dev);
// 0, -11 (start refused), -1028 (channel failure) or another negative error.
int tessela_channel_start(tessela_channel* channel);
void tessela_channel_stop(tessela_channel* channel, nand_dev* dev);
void tessela_channel_exit(tessela_channel* channel);
// Resets the pipeline's hardware through the controller's register window; nothing when unmapped.
void tessela_hw_reset(nand_dev* dev);
