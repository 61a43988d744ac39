// Preparation and issue of requests, the rings issued requests wait in, their lookups by hardware tag
// and the drains of a failing channel.
#include "nand/request_issue.h"

#include "nand/chan_cmd.h"

#include <cstring>

#include "board/board_services.h"
#include "nand/completion_ring.h"
#include "nand/flush_record.h"
#include "nand/hcq.h"
#include "nand/request.h"
#include "nand/request_sched.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_time.h"

// Takes a request from preparation to its place in a retirement ring, where it can be found by
// hardware tag, or drained if the channel fails. Preparation clears the resource fields and runs
// the type's prepare slot. Issue copies the channel's counters into the request, runs the type's
// issue slot, which moves the range ends, and then publishes the request in the ordered ring or
// the read ring. Retirement and the tag lookups rely on those ranges, so they must be final before
// the request is marked issued.
static_assert(TESSELA_REQUEST_SLOTS == TESSELA_REQUEST_TYPES);

namespace {

int prepare_nothing(tessela_channel* channel, tessela_request* request) {
    (void)channel;
    (void)request;
    return 0;
}

// No command is written, yet the request still enters the ordered ring, so a barrier or noop
// retires only after the ordered requests issued before it.
void issue_nothing(tessela_channel* channel, tessela_request* request) {
    (void)channel;
    (void)request;
}

bool mixed_member_allowed(int32_t head, int32_t member) {
    if (head == TESSELA_REQ_APPEND) return member == TESSELA_REQ_NOOP;
    if (head == TESSELA_REQ_NOOP) return member == TESSELA_REQ_APPEND;
    return false;
}

// Every counter the request may wait for, copied into both ends of its ranges: the issue slot moves the
// ends of what it uses.
void stamp_ranges(tessela_channel* channel, tessela_request* request) {
    // The bank ranges are read as (first, end]: with 100 commands submitted and three more written
    // by the issue slot, the range 100 to 103 covers tags 101, 102 and 103. A bank the request
    // does not use keeps both ends equal, which retirement takes as nothing to wait for.
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b)
        request->bank_cmd_tags[0][b] = request->bank_cmd_tags[1][b] = channel->bank_submitted[b];
    // For reads, place_in_ring counts each set bit in the read ring and retirement or a drain
    // uncounts the same bits, so the mask must not change in between.
    request->bank_mask = 0;
    // Entries 0 and 2 are the start and end for data going to the card, entries 1 and 3 for data
    // coming from it; retirement checks them against separate completion counters.
    request->dma_tags[0] = request->dma_tags[2] = channel->dma_stats[0].emitted;
    request->dma_tags[1] = request->dma_tags[3] = channel->dma_stats[1].emitted;
    request->flush_pages_tags[0] = request->flush_pages_tags[1] = channel->flush_pages_issued;
    request->ecc_chunk_tags[0] = request->ecc_chunk_tags[1] = channel->ecc_chunk_tag;
    request->depacketizer_tags[0] = request->depacketizer_tags[1] = channel->depacketizer_tag;
    request->rber_tags[0] = request->rber_tags[1] = channel->rber_issued;
    request->flush_sequence[0] = request->flush_sequence[1] = channel->flush_sequence;
    request->issue_us = knrv_uptime_us();
}

bool reads_by_dma(int32_t type) {
    return type == TESSELA_REQ_APPEND || type == TESSELA_REQ_READ || type == TESSELA_REQ_MASKED_PAGE_READ;
}

// Bank ranges of data transfers are left to their DMA tags; for the others a completion count must be
// posted for the request's last command on each bank, which only a reporting command guarantees.
bool close_bank_ranges(tessela_channel* channel, tessela_request* request, const tessela_request* head) {
    const bool failed = (request->flags & TESSELA_REQ_FAILED) != 0;
    bool waits = false;
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
        if (request->bank_cmd_tags[0][b] == request->bank_cmd_tags[1][b]) continue;
        if (reads_by_dma(request->type)) {
            // Moving the start up to the end makes the range empty, so retirement skips the bank
            // and a lookup by bank tag no longer matches this request.
            request->bank_cmd_tags[0][b] = request->bank_cmd_tags[1][b];
            continue;
        }
        if (failed) continue;
        waits = true;
        // The barrier is kept for the chain's last member: tessela_issue_request has already
        // lowered unissued, so 0 here means nothing of the chain is left to issue. Erases get no
        // barrier.
        if (request->type != TESSELA_REQ_ERASE && head->unissued == 0) tessela_hcq_barrier(channel, request, b);
    }
    if (failed) return false;
    // Data the card fetches for an append must be taken before the request may complete: the caller
    // reuses its buffer then.
    if (request->dma_tags[0] != request->dma_tags[2]) waits = true;
    if (request->dma_tags[1] != request->dma_tags[3]) waits = true;
    if (request->flush_pages_tags[0] != request->flush_pages_tags[1]) waits = true;
    return waits;
}

void place_in_ring(tessela_channel* channel, tessela_request* request) {
    if (request->read_class == TESSELA_READ_ORDERED) {
        tessela_ordered_ring* ring = channel->ordered_ring;
        ring->issued_bytes += request->size;
        knrv_atomic_store(&ring->slots[ring->producer], request);
        knrv_mb();
        knrv_atomic_store(&ring->producer, (ring->producer + 1) % ring->size);
        return;
    }
    // Reads in flight are bounded by their read descriptors (at most 510), well inside the ring.
    tessela_inflight_ring* ring = channel->inflight_ring;
    ring->issued_bytes += request->size;
    knrv_atomic_store(&ring->slots[ring->producer], request);
    knrv_mb();
    knrv_atomic_store(&ring->producer, (ring->producer + 1) & TESSELA_INFLIGHT_MASK);
    uint32_t banks = 0;
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
        if (!(request->bank_mask & (1u << b))) continue;
        knrv_atomic_inc(&ring->bank_outstanding[b]);
        ++banks;
    }
    if (banks == 1) ring->single_bank++;
    else ring->multi_bank++;
}

// A [first, end) range of 24-bit tags that holds tag.
bool range24_holds(const uint32_t range[2], uint32_t tag) {
    // Equal ends mean an empty range and hold nothing. Across the wrap, the range 0xFFFFFE to 2
    // holds 0xFFFFFE, 0xFFFFFF, 0 and 1; tag 2 has reached the end and falls outside.
    return range[0] != range[1] && tessela_tag24_reached(tag, range[0]) && !tessela_tag24_reached(tag, range[1]);
}

// Walks from the oldest read towards the producer and returns the first issued one the predicate
// accepts. An empty slot ends the walk, as occupied slots follow one another from the consumer.
template <typename Covers>
tessela_request* find_inflight(tessela_channel* channel, Covers covers) {
    tessela_inflight_ring* ring = channel->inflight_ring;
    if (!ring) return nullptr;
    const uint32_t consumer = knrv_atomic_load(&ring->consumer);
    for (uint32_t i = 0; i < TESSELA_INFLIGHT_SLOTS; ++i) {
        tessela_request* request = knrv_atomic_load(&ring->slots[(consumer + i) & TESSELA_INFLIGHT_MASK]);
        if (!request) break;
        if ((knrv_atomic_load(&request->flags) & TESSELA_REQ_ISSUED) && covers(request)) return request;
    }
    return nullptr;
}

}  // namespace

// The first row prepares, the second issues, and both are indexed by request type, so an entry
// moved in one must move in the other. Setting, advancing and closing an append point share one
// preparation but have separate issue functions.
tessela_request_ops_table tessela_request_ops = {
    // erase, append, read, set append point, barrier, noop, page program, advance, close, masked read
    {tessela_prepare_erase, tessela_prepare_append, tessela_prepare_read, tessela_prepare_append_point,
     prepare_nothing, prepare_nothing, tessela_prepare_page_program, tessela_prepare_append_point,
     tessela_prepare_append_point, tessela_prepare_masked_read},
    {tessela_issue_erase, tessela_issue_append, tessela_issue_read, tessela_issue_set_append_point, issue_nothing,
     issue_nothing, tessela_issue_page_program, tessela_issue_advance_append_point, tessela_issue_close_append_point,
     tessela_issue_masked_read},
};

int tessela_prepare_request(tessela_request* request) {
    tessela_channel* channel = request->channel;
    memset(request->resource_needs, 0, sizeof(request->resource_needs));
    memset(request->resource_used, 0, sizeof(request->resource_used));
    request->resource_state = TESSELA_RES_STATE_NONE;
    request->read_class = TESSELA_READ_ORDERED;
    if (tessela_channel_failed(channel) || (knrv_atomic_load(&channel->flags) & (LONG)TESSELA_CHF_STOP))
        return -KNRV_EIO;
    const char* name = tessela_channel_name(channel);
    if (request->type < 0 || request->type >= TESSELA_REQUEST_TYPES) {
        knrv_print(TESSELA_MSG_BAD_TYPE, KNRV_LEVEL_ERROR, name, request->type);
        return -KNRV_EINVAL;
    }
    // Only a chain head may carry a callback, so the head flag has to be set before preparation;
    // tessela_prepare_chain does that first.
    if (!(request->flags & TESSELA_REQ_CHAIN_HEAD) && request->callback) {
        knrv_print(TESSELA_MSG_SUBORDINATE_CALLBACK, KNRV_LEVEL_ERROR, name);
        return -KNRV_EINVAL;
    }
    const tessela_prepare_fn prepare = tessela_request_ops.prepare[request->type];
    const int rc = prepare ? prepare(channel, request) : -KNRV_ENOTTY;
    if (rc < 0) {
        knrv_print(TESSELA_MSG_PREPARE_FAILED, KNRV_LEVEL_ERROR, name, tessela_request_type_name(request->type),
                   request, rc);
        return rc;
    }
    if (!tessela_check_resource_limits(channel, request)) {
        knrv_print(TESSELA_MSG_TOO_MANY, KNRV_LEVEL_ERROR, name, tessela_request_type_name(request->type), request);
        return -KNRV_EINVAL;
    }
    return 0;
}

// Walks the circular chain list once to prepare each member and check its type, and a second time,
// only after an error, to turn the whole chain into failed noops. One refused member therefore
// fails the chain as a unit, and all its requests carry the same error.
int tessela_prepare_chain(tessela_request* head) {
    head->flags |= TESSELA_REQ_CHAIN_HEAD;
    // pending must already hold the number of requests in the chain, head included; the issue path
    // counts unissued down from it to recognise the last member.
    head->members = head->unissued = head->pending;
    int result = 0;
    tessela_request* last = head;
    for (tessela_request* member = head;;) {
        member->chain_head = head;
        const int rc = tessela_prepare_request(member);
        if (rc < 0) result = rc;
        if (result == 0 && member->type != head->type &&
            (!(head->flags & TESSELA_REQ_MIXED_CHAIN) || !mixed_member_allowed(head->type, member->type)))
            result = -KNRV_EINVAL;
        last = member;
        LIST_ENTRY* next = member == head ? head->chain_link.Flink : member->chain_link.Flink;
        if (next == &head->chain_link) break;
        member = KNRV_CONTAINER(next, tessela_request, chain_link);
    }
    last->flags |= TESSELA_REQ_CHAIN_TAIL;
    if (result == 0) return 0;
    for (tessela_request* member = head;;) {
        member->flags |= TESSELA_REQ_FAILED;
        member->type = TESSELA_REQ_NOOP;
        member->error = result;
        if (member != head) request_progress_dump(member, TESSELA_DUMP_RELATED);
        LIST_ENTRY* next = member == head ? head->chain_link.Flink : member->chain_link.Flink;
        if (next == &head->chain_link) break;
        member = KNRV_CONTAINER(next, tessela_request, chain_link);
    }
    return result;
}

// Runs once for each request, chain members included. The order is fixed: stamp the starting tags,
// write the commands, close the ranges, settle resources, mark issued, publish in the ring.
// Publishing earlier would let retirement read tags that are still moving.
void tessela_issue_request(tessela_channel* channel, tessela_request* request) {
    channel->issued_requests++;
    tessela_request* head = request->chain_head ? request->chain_head : request;
    head->unissued--;
    stamp_ranges(channel, request);

    const tessela_issue_fn issue = tessela_request_ops.issue[request->type];
    // A failed request skips its hardware commands but still passes through a ring, so it
    // completes in order.
    if (issue && !(request->flags & TESSELA_REQ_FAILED)) issue(channel, request);

    if (request->flags & TESSELA_REQ_FLUSH_WAIT) {
        // Stamped again after the issue slot, because the commands just written may have advanced
        // the flush sequence the request must wait for.
        request->flush_sequence[1] = channel->flush_sequence;
        if (channel->flush_requested != channel->flush_reserved) tessela_request_sync(channel, request);
    }
    const bool waits = close_bank_ranges(channel, request, head);
    tessela_settle_resources(channel, request);
    knrv_atomic_fetch_or(&request->flags, TESSELA_REQ_ISSUED);
    place_in_ring(channel, request);
    if (waits) return;
    knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_NEEDS_COMPLETION);
    // A read that waits for nothing is retired by the next drain, which needs a word or this mark.
    if (request->read_class != TESSELA_READ_ORDERED && channel->completion_queue)
        knrv_atomic_store(&channel->completion_queue->retire_reads, 1);
}

// Hands the request to the worker through the Fail Q, outside the rings: tessela_retire_completed
// completes it whatever its tags say. It must not be on another queue, since the same queue link
// is used.
void tessela_fail_request(tessela_channel* channel, tessela_request* request) {
    // An error the request met already (a read's ECC result) says more than the generic one.
    if (request->error == 0) request->error = -KNRV_EIO;
    knrv_atomic_fetch_or(&request->flags, TESSELA_REQ_FAILED);
    tessela_request_queue* fail = &channel->queues->fail;
    knrv_spin_lock(&channel->queue_lock);
    knrv_list_push_tail(&fail->list, &request->queue_link);
    fail->count++;
    request->queue = fail;
    knrv_spin_unlock(&channel->queue_lock);
}

tessela_request* tessela_find_request_by_ecc_chunk(tessela_channel* channel, uint32_t tag) {
    tessela_request* found =
        find_inflight(channel, [tag](tessela_request* r) { return range24_holds(r->ecc_chunk_tags, tag); });
    if (!found) knrv_print(TESSELA_MSG_NO_ECC_CHUNK, KNRV_LEVEL_ERROR, tessela_channel_name(channel), tag);
    return found;
}

tessela_request* tessela_find_request_by_depacketizer_cmd(tessela_channel* channel, uint32_t tag) {
    // Depacketizer tags are compared in 16 bits, the distance from the start against the length of
    // the range: with start 0xFFFE and end 3 the length is 5, and tag 1 lies at distance 3,
    // inside.
    tessela_request* found = find_inflight(channel, [tag](tessela_request* r) {
        const uint16_t first = (uint16_t)r->depacketizer_tags[0], end = (uint16_t)r->depacketizer_tags[1];
        return first != end && (uint16_t)(tag - first) < (uint16_t)(end - first);
    });
    if (!found) knrv_print(TESSELA_MSG_NO_DEPACKETIZER_CMD, KNRV_LEVEL_ERROR, tessela_channel_name(channel), tag);
    return found;
}

tessela_request* tessela_find_request_by_sequence(tessela_channel* channel, uint32_t tag) {
    return find_inflight(channel, [tag](tessela_request* r) { return range24_holds(r->rber_tags, tag); });
}

tessela_request* tessela_scan_ordered(tessela_channel* channel, bool (*match)(tessela_request* request, void* arg),
                                      void* arg) {
    tessela_ordered_ring* ring = channel->ordered_ring;
    if (!ring || !ring->size) return nullptr;
    // The consumer first: a stale one only makes the scan start at slots already emptied. A ring with a
    // request in every slot has its producer back at its consumer: the first slot is always looked at.
    const uint32_t consumer = knrv_atomic_load(&ring->consumer);
    const uint32_t producer = knrv_atomic_load(&ring->producer);
    for (uint32_t i = 0, index = consumer; i < ring->size; ++i, index = (index + 1) % ring->size) {
        if (i > 0 && index == producer) break;
        tessela_request* r = knrv_atomic_load(&ring->slots[index]);
        if (r && (knrv_atomic_load(&r->flags) & TESSELA_REQ_ISSUED) && match(r, arg)) return r;
    }
    return nullptr;
}

// A record is posted before the count that retires its request, so the one looked for is still in the
// ring; the ones before it may go meanwhile.
tessela_request* tessela_find_request_by_bank_tag(tessela_channel* channel, uint32_t bank, uint32_t tag) {
    if (bank >= TESSELA_MAX_BANKS) return nullptr;
    struct wanted {
        uint32_t bank, tag;
    } want{bank, tag};
    return tessela_scan_ordered(
        channel,
        [](tessela_request* r, void* arg) {
            const wanted* w = (const wanted*)arg;
            // Unlike the ranges of the read lookups, this one leaves out its start and includes
            // its end: with 100 to 103, tag 100 belongs to earlier work and 103 is the request's
            // last.
            return tessela_tag24_within(w->tag, r->bank_cmd_tags[0][w->bank], r->bank_cmd_tags[1][w->bank]);
        },
        &want);
}

// Empties the ring without looking at completion counts, but keeps its books as normal retirement
// does, bytes and bank counts included. Completing the requests on list is left to the caller.
void tessela_drain_inflight(tessela_channel* channel, LIST_ENTRY* list) {
    tessela_inflight_ring* ring = channel->inflight_ring;
    for (;;) {
        tessela_request* r = ring->slots[ring->consumer];
        if (!r) break;
        knrv_atomic_store(&ring->slots[ring->consumer], (tessela_request*)nullptr);
        knrv_atomic_store(&ring->consumer, (ring->consumer + 1) & TESSELA_INFLIGHT_MASK);
        knrv_atomic_add(&ring->retired_bytes, r->size);
        for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
            if (r->bank_mask & (1u << b)) knrv_atomic_dec(&ring->bank_outstanding[b]);
        }
        knrv_list_push_tail(list, &r->queue_link);
    }
}

void tessela_drain_ordered(tessela_channel* channel, LIST_ENTRY* list) {
    tessela_ordered_ring* ring = channel->ordered_ring;
    for (;;) {
        tessela_request* r = ring->slots[ring->consumer];
        if (!r) break;
        knrv_atomic_store(&ring->slots[ring->consumer], (tessela_request*)nullptr);
        knrv_atomic_store(&ring->consumer, (ring->consumer + 1) % ring->size);
        knrv_atomic_add(&ring->retired_bytes, r->size);
        knrv_list_push_tail(list, &r->queue_link);
    }
}

uint32_t tessela_outstanding_requests(tessela_channel* channel) {
    const tessela_ordered_ring* o = channel->ordered_ring;
    const tessela_inflight_ring* f = channel->inflight_ring;
    // Adding the size first keeps the unsigned difference from wrapping: in a ring of 100,
    // producer 3 and consumer 98 give (3 + 100 - 98) % 100 = 5.
    const uint32_t ordered = (knrv_atomic_load(&o->producer) + o->size - knrv_atomic_load(&o->consumer)) % o->size;
    const uint32_t reads = (knrv_atomic_load(&f->producer) - knrv_atomic_load(&f->consumer)) & TESSELA_INFLIGHT_MASK;
    return ordered + reads;
}

uint64_t tessela_outstanding_bytes(tessela_channel* channel) {
    const tessela_ordered_ring* o = channel->ordered_ring;
    const tessela_inflight_ring* f = channel->inflight_ring;
    // Issued is read before retired with no lock, so a request issued and retired between the two
    // loads can make retired the larger; the sum below then counts that ring as 0.
    const uint64_t oi = knrv_atomic_load(&o->issued_bytes), orr = knrv_atomic_load(&o->retired_bytes);
    const uint64_t fi = knrv_atomic_load(&f->issued_bytes), fr = knrv_atomic_load(&f->retired_bytes);
    return (oi > orr ? oi - orr : 0) + (fi > fr ? fi - fr : 0);
}
