// Scheduling: the named queues of a channel where submitted requests wait, selection of the next request
// (reads against writes, client against groomer, batching, throttling, read merging) and the dispatcher
// that issues the selected requests or parks reads of unflushed data.
#pragma once

#include <cstdint>

#include "common/channel.h"

struct tessela_request;

struct tessela_request_queue {
    knrv_spinlock* lock;            // the lock that guards the queue
    const char* name;
    uint32_t count;
    LIST_ENTRY list;                // through the requests' queue links
    uint16_t* address_counts;       // client Read Qs: requests on the queue by address hash
};

// A merge scan looks in a client Read Q only when a request of its LEB, offset and log header may be there.
#define TESSELA_READ_ADDRESS_BITS 12u
#define TESSELA_READ_ADDRESS_SLOTS (1u << TESSELA_READ_ADDRESS_BITS)

struct tessela_queues {
    tessela_request_queue ordered;
    tessela_request_queue read[TESSELA_MAX_BANKS];
    tessela_request_queue groomer_ordered;
    tessela_request_queue groomer_read[TESSELA_MAX_BANKS];
    tessela_request_queue fail;
    tessela_request_queue zero;
    tessela_request_queue flush;    // under the command-queue lock
    tessela_request_queue rr;       // under the read-retry lock
    tessela_request_queue hold;
    uint16_t read_address_counts[TESSELA_MAX_BANKS][TESSELA_READ_ADDRESS_SLOTS];
};

// Candidate mask of selection; its low 6 bits index the handler table.
#define TESSELA_SEL_GROOMER_ORDERED 0x1u
#define TESSELA_SEL_GROOMER_READ 0x2u
#define TESSELA_SEL_ORDERED 0x4u
#define TESSELA_SEL_READ 0x8u
#define TESSELA_SEL_PREFER_WRITES 0x10u
#define TESSELA_SEL_PRESSURE 0x20u
#define TESSELA_SEL_ZERO 0x40u

#define TESSELA_RUN_LIMIT 50u               // selections in a row before the other side is preferred
#define TESSELA_MERGE_SCAN_LIMIT 32u        // non-matching reads examined over one merge
#define TESSELA_BATCH_HOLD_LIMIT 5u
#define TESSELA_THROTTLE_HINT 1200
#define TESSELA_THROTTLE_ROUNDS 4u
#define TESSELA_PRESSURE_HOLD_HINT 2000
#define TESSELA_PRESSURE_HOLD_OUTSTANDING 3u

// Names and empties every queue, allocates the rings (the ordered one with a slot per request of the
// pools) and the flush records, zeroes their indexes and counters: 0 or -12 (nothing kept).
int init_request_queues(tessela_channel* channel);
void tessela_free_request_queues(tessela_channel* channel);

// With the queue lock held. The whole chain when asked; at the front when asked (or, for ordered
// requests, when the head carries TESSELA_REQ_FRONT).
void tessela_enqueue_request(tessela_channel* channel, tessela_request* request, bool whole_chain, bool at_front);
void tessela_dequeue_request(tessela_request* request);

// The next request with its resources reserved, out of its queue; none otherwise, with left_behind true
// when candidates were passed over that the next dispatch must retry.
tessela_request* tessela_select_next_request(tessela_channel* channel, bool* left_behind);
// With the command-queue lock held: the number of requests issued.
int tessela_dispatch_requests(tessela_channel* channel);
