// Submission of requests to a channel, holds, the channel service routine that dispatches, retires,
// flushes and watches for stuck hardware, the channel's worker thread and the drain of a failed channel.
#pragma once

#include <cstdint>

#include "common/channel.h"

struct tessela_request;

#define TESSELA_WORKER_SLEEP_US 1000000ull
#define TESSELA_PROGRESS_US 10000000ull          // idle this long, the worker looks for stuck work
#define TESSELA_WATCHDOG_QUIET_US 50000000ull    // stuck when issued this long ago with no completion since
#define TESSELA_WATCHDOG_LIMIT_US 300000000ull   // stuck whatever completed meanwhile
#define TESSELA_PCI_SNAPSHOT_US 120000000ull
#define TESSELA_BUSY_EVAL_US 1000000ull
#define TESSELA_BUSY_RATIO 3u
// Any register reads all ones once the card has left the bus; the version word never does otherwise.
#define TESSELA_REG_BUS_ENUMERATION 0x1208u
#define TESSELA_BUS_LOST 0xFFFFFFFFu

#define TESSELA_MSG_LOST_BUS "%s: Detected lost bus enumeration.\n"
#define TESSELA_MSG_WATCHDOG_LIMIT "%s: Watchdog fired - %s stuck issued %llu (%llu, %llu) us ago\n"
#define TESSELA_MSG_WATCHDOG_QUIET "%s: Watchdog fired - %s stuck issued %llu us ago last completion %llu us ago\n"
#define TESSELA_MSG_STUCK_REQ "stuck req\n"
#define TESSELA_MSG_STUCK_ORDERED "stuck ordered req\n"
#define TESSELA_MSG_STUCK_FLUSH "stuck flush %u:%u(%u) bank %u tag 0x%x seq %u bcomp 0x%x comp %u req %u.\n"
#define TESSELA_MSG_PIPELINE_FLUSH_FAILED "%s: pipeline flush failed.\n"
#define TESSELA_MSG_FAILED_FROM_BAD_STATE "%s: failed %d requests from bad state\n"
#define TESSELA_MSG_STILL_HANDLING "Still handling interrupts\n"
#define TESSELA_DUMP_STUCK "    "

// The preparation result; the chain is queued (and completes) either way.
int tessela_submit_request(tessela_request* request);
// For the block layer's chains; a preparation failure completes the members with their error.
void tessela_submit_block_request(tessela_request* request);
// Drops one hold; the last one queues what it held.
void tessela_release_held_requests(tessela_channel* channel);
// Microseconds the worker may sleep.
uint64_t tessela_channel_service(tessela_channel* channel, bool is_worker);
void tessela_wake_worker(tessela_channel* channel);
bool tessela_worker_has_work(tessela_channel* channel);
bool tessela_channel_busy(tessela_channel* channel);
// The worker thread's body; its argument is the channel.
int tessela_channel_worker(void* channel);
void tessela_check_bus_enumeration(tessela_channel* channel);
void tessela_fail_queued_requests(tessela_channel* channel, uint64_t* sleep_us);
