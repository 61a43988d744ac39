// Hardware resource accounting of the channel: limits, reservation with the fold of returned resources
// on a shortage, settling at issue and return at completion.
#include "nand/resource.h"

#include "nand/request.h"
#include "nand/request_submit.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_log.h"

// Keeps per-channel counters for the bounded hardware queues, so that a request goes ahead only
// when everything it needs is free. Each kind has two counters: one that reservation and settling
// work on directly, and one that gathers returns under resource_lock and is folded into the first
// when a reservation comes up short. Limits are set up first; a request is then checked, reserved
// and settled to its real use, and its amounts come back at completion or through unreserve. A
// failed reservation marks the channel starved, and a later return can clear that mark.
int32_t tessela_read_pipe_depth = TESSELA_READ_PIPE_DEPTH_DEFAULT;

const char* tessela_resource_names[TESSELA_RESOURCE_KINDS];

void init_resource_limits(tessela_channel* channel) {
    for (uint32_t i = 0; i < TESSELA_RESOURCE_KINDS; i++) {
        const char* name;
        uint32_t limit;
        // The first 24 indexes are three runs of eight, so the order of the range tests picks the
        // group: index 9 fails this test, passes the next one and gets the param limit.
        if (i < TESSELA_RES_BANK_PARAM) {
            name = "bank NAND command";
            limit = TESSELA_RES_LIMIT_BANK_CMD;
        } else if (i < TESSELA_RES_BANK_EQ_DATA) {
            name = "bank NAND param";
            limit = TESSELA_RES_LIMIT_BANK_PARAM;
        } else if (i < TESSELA_RES_NAND_BUSY) {
            name = "bank equalization data queue";
            limit = TESSELA_RES_LIMIT_BANK_EQ_DATA;
        } else {
            switch (i) {
            case TESSELA_RES_NAND_BUSY:
                name = "NAND busy";
                // Read when the channel is initialised; a later change of the variable leaves this
                // channel's limit as it is until the next call.
                limit = (uint32_t)tessela_read_pipe_depth;
                break;
            case TESSELA_RES_PACKETIZER:
                name = "packetizer command";
                limit = TESSELA_RES_LIMIT_PACKETIZER;
                break;
            case TESSELA_RES_DEPACKETIZER:
                name = "depacketizer command";
                limit = TESSELA_RES_LIMIT_DEPACKETIZER;
                break;
            case TESSELA_RES_FLUSH_PAGES:
                name = "flush pages";
                limit = TESSELA_RES_LIMIT_FLUSH_PAGES;
                break;
            case TESSELA_RES_DMA_WRITE:
                name = "dma write descriptors";
                limit = TESSELA_RES_LIMIT_DMA_WRITE;
                break;
            default:
                name = "dma read descriptors";
                limit = TESSELA_RES_LIMIT_DMA_READ;
                break;
            }
        }
        tessela_resource_names[i] = name;
        channel->resource_limit[i] = limit;
        channel->resource_available[i] = limit;
        channel->resource_returned[i] = 0;
    }
    channel->resource_starved = 0;
    knrv_atomic_store(&channel->resources_returned, 0);
}

// A need above the limit could not be met however long the request waited, since available starts
// at the limit and returns only restore what was taken. With a limit of 32, a need of 32 passes
// and 33 is refused.
bool tessela_check_resource_limits(tessela_channel* channel, tessela_request* request) {
    for (uint32_t i = 0; i < TESSELA_RESOURCE_KINDS; i++) {
        if (request->resource_needs[i] <= channel->resource_limit[i])
            continue;
        knrv_print(TESSELA_MSG_TOO_MANY_RESOURCES, KNRV_LEVEL_ERROR, (int)request->resource_needs[i],
                   tessela_resource_names[i], (int)channel->resource_limit[i]);
        for (uint32_t j = 0; j < TESSELA_RESOURCE_KINDS; j++)
            knrv_print(TESSELA_MSG_RESOURCE_LINE, KNRV_LEVEL_VERBOSE, "req", (int)request->resource_needs[j],
                       tessela_resource_names[j]);
        for (uint32_t j = 0; j < TESSELA_RESOURCE_KINDS; j++)
            knrv_print(TESSELA_MSG_RESOURCE_LINE, KNRV_LEVEL_VERBOSE, "chan", (int)channel->resource_limit[j],
                       tessela_resource_names[j]);
        // With the needs at zero, a later unreserve of the refused request adds nothing, so it
        // cannot give back amounts it did not take.
        for (uint32_t j = 0; j < TESSELA_RESOURCE_KINDS; j++)
            request->resource_needs[j] = 0;
        return false;
    }
    return true;
}

// Checks every kind before subtracting anything, so a failure leaves no kind partly taken.
bool tessela_reserve_resources(tessela_channel* channel, tessela_request* request) {
    bool locked = false;
    for (uint32_t i = 0; i < TESSELA_RESOURCE_KINDS; i++) {
        if (channel->resource_available[i] >= request->resource_needs[i])
            continue;
        // The lock is taken at the first shortage only, and one fold serves all kinds. Kinds that
        // already passed stay valid because the fold only adds. With 3 available, 5 returned and a
        // need of 6, the fold gives 8 and 2 remain after the subtraction.
        if (!locked) {
            knrv_spin_lock(&channel->resource_lock);
            locked = true;
            // While starved, returns wait for a completion to clear the flag before they are folded.
            if (!channel->resource_starved) {
                for (uint32_t j = 0; j < TESSELA_RESOURCE_KINDS; j++) {
                    channel->resource_available[j] += channel->resource_returned[j];
                    channel->resource_returned[j] = 0;
                }
            }
        }
        if (channel->resource_available[i] < request->resource_needs[i]) {
            // Raised under the lock that returns take, so a completion arriving after this failure
            // sees the flag. Amounts already folded stay in available.
            channel->resource_starved = 1;
            knrv_spin_unlock(&channel->resource_lock);
            return false;
        }
    }
    if (locked)
        knrv_spin_unlock(&channel->resource_lock);
    for (uint32_t i = 0; i < TESSELA_RESOURCE_KINDS; i++)
        channel->resource_available[i] -= request->resource_needs[i];
    request->resource_state = TESSELA_RES_STATE_RESERVED;
    return true;
}

// The amounts go to the returned counters, not to available, because reserve and settle change
// available without holding resource_lock.
void tessela_unreserve_resources(tessela_channel* channel, tessela_request* request, bool wake) {
    bool starved = false;
    knrv_spin_lock(&channel->resource_lock);
    for (uint32_t i = 0; i < TESSELA_RESOURCE_KINDS; i++)
        channel->resource_returned[i] += request->resource_needs[i];
    if (wake) {
        // The old value is taken out under the lock and acted on after the unlock, so only the
        // call that cleared the flag wakes the worker. Without wake the flag stays as it was.
        starved = channel->resource_starved != 0;
        channel->resource_starved = 0;
    }
    knrv_spin_unlock(&channel->resource_lock);
    request->resource_state = TESSELA_RES_STATE_NONE;
    if (starved && knrv_atomic_load(&channel->queued_requests) > 0) {
        knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_NEEDS_ISSUE);
        // Through the worker's own routine: a bare broadcast could fall between its look and its wait.
        tessela_wake_worker(channel);
    }
}

// Trims a reservation to its real use: with 10 reserved and 7 used, available gains 3 and
// resource_needs becomes 7, the amount still owed.
void tessela_settle_resources(tessela_channel* channel, tessela_request* request) {
    for (uint32_t i = 0; i < TESSELA_RESOURCE_KINDS; i++) {
        uint32_t used = request->resource_used[i];
        // An issue slot never consumes more than it reserved; should it, only what was reserved is owed.
        if (used > request->resource_needs[i])
            used = request->resource_needs[i];
        channel->resource_available[i] += request->resource_needs[i] - used;
        request->resource_needs[i] = used;
    }
    request->resource_state = TESSELA_RES_STATE_ISSUED;
}

void tessela_return_resources(tessela_channel* channel, const uint32_t amounts[TESSELA_RESOURCE_KINDS]) {
    knrv_spin_lock(&channel->resource_lock);
    for (uint32_t i = 0; i < TESSELA_RESOURCE_KINDS; i++)
        channel->resource_returned[i] += amounts[i];
    // Clearing the flag lets the next short reservation fold again, and resources_returned is
    // raised only when a reservation had failed. Both follow the additions within one lock hold,
    // so that fold finds these amounts.
    if (channel->resource_starved) {
        channel->resource_starved = 0;
        knrv_atomic_store(&channel->resources_returned, 1);
    }
    knrv_spin_unlock(&channel->resource_lock);
}
