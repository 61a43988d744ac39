// The channel's life cycle: initialisation of queues and NAND hardware, start, stop and exit, the drain
// of outstanding work, and the pipeline's hardware reset.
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
#define TESSELA_REG_POWER_MONITOR_ENABLE 0xC00u
#define TESSELA_REG_LINE_INTERRUPTS 0xFCu
#define TESSELA_REG_CMPL_DISABLE 0x64u          // of the completion interrupt block
#define TESSELA_REG_DMA_RESET 0x1F0u            // of the DMA queue page: the DMA control block
#define TESSELA_REG_DMA_OPTION 0x1F4u
#define TESSELA_REG_DMA_CONTROL 0x1F8u
#define TESSELA_DMA_RESET_PULSE 0x80000000u
#define TESSELA_DMA_OPTION_DEFAULT 0x800000u
#define TESSELA_DMA_CONTROL_START 3u
#define TESSELA_RESET_WAIT_US 10000
#define TESSELA_DRAIN_TRIES 800u
#define TESSELA_DRAIN_SLEEP_US 1000u
#define TESSELA_EXIT_WAIT_STEP_US 100000u
#define TESSELA_EXIT_WAIT_STEPS 300u
#define TESSELA_POOL_A_BUFFERS 8u
#define TESSELA_POOL_B_BUFFERS 10u
#define TESSELA_POOL_B_BYTES 18200u
#define TESSELA_POOL_C_BUFFERS 32u
#define TESSELA_RBER_NONE 0xFFFFFFFFu

#define TESSELA_MSG_INCOMPLETE_RESET "%s: incomplete reset detected - flushing.\n"
#define TESSELA_MSG_NO_HCQ "%s: failed to allocate hardware command queue\n"
#define TESSELA_MSG_NO_CQ "%s: failed to allocate hardware completions queue\n"
#define TESSELA_MSG_ALLOCATOR "%s: tessela_initialize_request_allocator failed\n"
#define TESSELA_MSG_NO_LEB_MAP "%s MINIMAL MODE DRIVER: Failed to create LEB map\n"
#define TESSELA_MSG_STARTUP_FAILED "%s: channel failed during startup.\n"
#define TESSELA_MSG_STARTUP_STATE "%s: channel in unexpected state during startup.\n"
#define TESSELA_TEXT_INIT_ERROR "Failing Channel due to error interrupt during initialization."
#define TESSELA_MSG_ECC_BYPASS "%s: ECC bypass mode, disabling LEB map and attach.\n"
#define TESSELA_MSG_ADAPTIVE "%s: Adaptive initialization problem.\n"
#define TESSELA_MSG_NO_MAP_READ "%s: Unable to read LEB map.  Disabling attach.\n"
#define TESSELA_MSG_UPGRADE "%s: Upgrade: attach disabled.\n"
#define TESSELA_MSG_WORKER_TIMEOUT "%s: Timed out waiting for WORKER1 to exit\n"

// What the channel's life cycle calls above the data path; the driver's entry installs them. Without
// them a loaded map has no log headers to read, a stop has no format job to abort, and the front end
// never takes the channel's interrupts.
struct tessela_lifecycle_hooks {
    int (*load_eb_headers)(tessela_channel* channel);
    // What the store keeps on the channel for attach and the format (its mutex), set up once per init.
    void (*store_init)(tessela_channel* channel);
    void (*format_abort)(tessela_channel* channel);
    // The pipeline's interrupts are the channel's from now on (ready), or no longer.
    void (*interrupts_ready)(nand_dev* dev, bool ready);
};
extern tessela_lifecycle_hooks tessela_lifecycle_hooks_table;

// 0 or a negative error: -4096 FPGA voltage check, -4 dual-plane mode, -1024 unsupported NAND, -12 no
// LEB map (0x21 set in the controller's minimal_mode_reason), -5 a failure during start-up, other
// negative errors otherwise. A failure leaves nothing allocated.
int tessela_channel_init(tessela_channel* channel, nand_dev* dev);
// 0, -1028 (error interrupt during initialisation) or another negative error.
int tessela_channel_start(tessela_channel* channel);
int tessela_channel_load_lebmap(tessela_channel* channel);
void tessela_channel_stop(tessela_channel* channel, nand_dev* dev);
// Frees everything, but never while the worker still runs.
void tessela_channel_exit(tessela_channel* channel);
// Waits for outstanding work and flushes the command queue; returns at once on a failed channel.
void drain_channel(tessela_channel* channel);
// Stops the DMA engines, empties both rings and starts the engines again (the channel reset's).
void tessela_channel_restart_engines(tessela_channel* channel);
// Resets the pipeline's hardware through the controller's register window; nothing when unmapped.
void tessela_hw_reset(nand_dev* dev);
