// Hardware resource accounting: the 30 bounded queues of the card's command engines that every request
// reserves before it is selected, settles at issue and returns at completion.
#pragma once

#include <cstdint>

#include "common/channel.h"

struct tessela_request;

// tessela_resource_type: index into the per-request and per-channel counters.
enum tessela_resource_type {
    TESSELA_RES_BANK_CMD = 0,        // 0-7, one per bank
    TESSELA_RES_BANK_PARAM = 8,      // 8-15
    TESSELA_RES_BANK_EQ_DATA = 16,   // 16-23
    TESSELA_RES_NAND_BUSY = 24,
    TESSELA_RES_PACKETIZER = 25,
    TESSELA_RES_DEPACKETIZER = 26,
    TESSELA_RES_FLUSH_PAGES = 27,
    TESSELA_RES_DMA_WRITE = 28,
    TESSELA_RES_DMA_READ = 29,
};
static_assert(TESSELA_RESOURCE_KINDS == 30);

#define TESSELA_RES_LIMIT_BANK_CMD 462u
#define TESSELA_RES_LIMIT_BANK_PARAM 462u
#define TESSELA_RES_LIMIT_BANK_EQ_DATA 60u
#define TESSELA_RES_LIMIT_PACKETIZER 462u
#define TESSELA_RES_LIMIT_DEPACKETIZER 462u
#define TESSELA_RES_LIMIT_FLUSH_PAGES 126u
#define TESSELA_RES_LIMIT_DMA_WRITE 510u
#define TESSELA_RES_LIMIT_DMA_READ 510u

// READ_PIPE_DEPTH: the "NAND busy" limit; the parameter table binds to the variable.
#define TESSELA_READ_PIPE_DEPTH_DEFAULT 32
#define TESSELA_READ_PIPE_DEPTH_MIN 16
#define TESSELA_READ_PIPE_DEPTH_MAX 128
extern int32_t tessela_read_pipe_depth;

// Request resource states.
#define TESSELA_RES_STATE_NONE 0u
#define TESSELA_RES_STATE_RESERVED 1u
#define TESSELA_RES_STATE_ISSUED 2u

#define TESSELA_MSG_TOO_MANY_RESOURCES "tessela: too many (%d) %s resources requested (%d max)\n"
#define TESSELA_MSG_RESOURCE_LINE "%s: %d %s\n"

// The kind names, filled by init_resource_limits.
extern const char* tessela_resource_names[TESSELA_RESOURCE_KINDS];

// Limits from the table, everything available, nothing returned, not starved.
void init_resource_limits(tessela_channel* channel);
// At preparation: every need within its limit. Otherwise logs the request and the limits, clears the
// needs and answers false.
bool tessela_check_resource_limits(tessela_channel* channel, tessela_request* request);
// At selection, under the queue lock: takes every need, folding pending returns in on a shortage unless
// the channel is starved; false (and starved) when something is still short.
bool tessela_reserve_resources(tessela_channel* channel, tessela_request* request);
// A selected request that is not issued gives its reservation back. With wake, a starved channel with
// queued requests is asked to issue again.
void tessela_unreserve_resources(tessela_channel* channel, tessela_request* request, bool wake);
// At issue, under the command-queue lock: what was reserved but not used is available again at once.
void tessela_settle_resources(tessela_channel* channel, tessela_request* request);
// At completion, for a list of retired requests summed into amounts.
void tessela_return_resources(tessela_channel* channel, const uint32_t amounts[TESSELA_RESOURCE_KINDS]);
