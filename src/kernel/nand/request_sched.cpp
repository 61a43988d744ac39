// Scheduling and selection: the queues of a channel, selection of the next request with read batching,
// groomer throttling and read merging, and the dispatcher.
#include "nand/request_sched.h"

#include <cstring>

#include "nand/flush_record.h"
#include "nand/request.h"
#include "nand/request_issue.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_time.h"

namespace {

// The lock is only recorded, as several queues share one. A null count table means the queue keeps
// no address counts; the client read queues get theirs after this call.
void queue_init(tessela_request_queue* queue, const char* name, knrv_spinlock* lock) {
    queue->lock = lock;
    queue->name = name;
    queue->count = 0;
    knrv_list_init(&queue->list);
    queue->address_counts = nullptr;
}

// Hashes a read's start into a table index; the shift keeps the top TESSELA_READ_ADDRESS_BITS
// bits, so the index stays below 2 to that power. Two addresses may share a slot, which costs a
// useless queue scan but no wrong match, because merge_reads compares the real fields.
uint32_t address_slot(uint16_t leb, uint32_t offset, uint64_t log_header) {
    const uint64_t key = ((uint64_t)leb << 32 | offset) * 0x9E3779B97F4A7C15ull ^ log_header * 0xC2B2AE3D27D4EB4Full;
    return (uint32_t)((key ^ key >> 29) * 0xBF58476D1CE4E5B9ull >> (64 - TESSELA_READ_ADDRESS_BITS));
}

// LEB, offset and log header must not change while a read is on a queue with counts: dequeuing
// hashes them again and would lower another slot's count.
uint32_t address_slot_of(const tessela_request* request) {
    return address_slot(request->leb, request->offset, request->log_header);
}

// A request of this LEB, offset and log header may be on the queue (never false when one is).
bool may_hold(const tessela_request_queue* queue, uint16_t leb, uint32_t offset, uint64_t log_header) {
    return queue->address_counts[address_slot(leb, offset, log_header)] != 0;
}

tessela_request* queue_head(tessela_request_queue* queue) {
    if (knrv_list_empty(&queue->list)) return nullptr;
    return KNRV_CONTAINER(queue->list.Flink, tessela_request, queue_link);
}

// The request must be off other queues first, since it has a single queue link. The ordered queues
// are filled by tessela_enqueue_request directly, as a chain may go into the middle.
void queue_put(tessela_request_queue* queue, tessela_request* request, bool at_front) {
    if (at_front) knrv_list_push_head(&queue->list, &request->queue_link);
    else knrv_list_push_tail(&queue->list, &request->queue_link);
    queue->count++;
    request->queue = queue;
    if (queue->address_counts) queue->address_counts[address_slot_of(request)]++;
}

uint32_t banks_of(const tessela_channel* channel) { return channel->geometry.banks ? channel->geometry.banks : 1u; }

tessela_request* chain_head_of(tessela_request* request) {
    return request->chain_head ? request->chain_head : request;
}

// The next member of request's chain, none after the last.
tessela_request* next_member(tessela_request* request) {
    tessela_request* head = chain_head_of(request);
    LIST_ENTRY* next = request == head ? head->chain_link.Flink : request->chain_link.Flink;
    return next == &head->chain_link ? nullptr : KNRV_CONTAINER(next, tessela_request, chain_link);
}

// Undoes the counting of tessela_enqueue_request. Dequeuing does not do it, so a path that takes a
// counted request out of scheduling must call this once.
void uncount(tessela_channel* channel, tessela_request* request) {
    knrv_atomic_dec(&channel->queued_requests);
    if (request->flags & TESSELA_REQ_COUNTED) knrv_atomic_dec(&channel->counted_requests);
}

void set_flag(tessela_channel* channel, uint32_t bit) { knrv_atomic_fetch_or(&channel->flags, (LONG)bit); }
void clear_flag(tessela_channel* channel, uint32_t bit) { knrv_atomic_fetch_and(&channel->flags, ~(LONG)bit); }

// Failed heads go to the Fail Q marked issued; completion takes them without any hardware command.
tessela_request* ordered_candidate(tessela_channel* channel, tessela_request_queue* queue) {
    for (;;) {
        tessela_request* head = queue_head(queue);
        if (!head || !(head->flags & TESSELA_REQ_FAILED)) return head;
        tessela_dequeue_request(head);
        uncount(channel, head);
        knrv_atomic_fetch_or(&head->flags, TESSELA_REQ_ISSUED);
        queue_put(&channel->queues->fail, head, false);
        set_flag(channel, TESSELA_CHF_NEEDS_COMPLETION);
    }
}

struct read_pick {
    tessela_request* request;
    uint32_t probes;
};

// Selection goes round the banks, beginning after the one commanded last: with 8 banks and bank 7
// last, it starts at bank 0.
uint32_t start_bank(const tessela_channel* channel) { return (channel->last_cmd_bank + 1) % banks_of(channel); }

read_pick read_at_start(tessela_channel* channel, tessela_request_queue* set) {
    return read_pick{queue_head(&set[start_bank(channel)]), 1};
}

read_pick read_round_robin(tessela_channel* channel, tessela_request_queue* set) {
    const uint32_t banks = banks_of(channel), start = start_bank(channel);
    // Starts at 1 because read_at_start has already tried the start bank. With 4 banks and start 2
    // it looks at 3, 0 and 1, giving probe counts 2, 3 and 4.
    for (uint32_t i = 1; i < banks; ++i) {
        tessela_request* head = queue_head(&set[(start + i) % banks]);
        if (head) return read_pick{head, i + 1};
    }
    return read_pick{nullptr, 0};
}

bool groomer_queues_empty(tessela_channel* channel) {
    tessela_queues* q = channel->queues;
    if (q->groomer_ordered.count) return false;
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
        if (q->groomer_read[b].count) return false;
    }
    return true;
}

// Holds reads back briefly while the banks are busy, so that more of them can be merged and issued
// together. True: hold back now.
bool batch_holds_back(tessela_channel* channel) {
    if (!nrv_param_use_new_io_sched || !groomer_queues_empty(channel)) return false;
    const uint32_t banks = banks_of(channel);
    const uint32_t queued = (uint32_t)knrv_atomic_load(&channel->queued_requests);
    uint32_t busy = 0;
    for (uint32_t b = 0; b < banks; ++b) busy += (uint32_t)knrv_atomic_load(&channel->inflight_ring->bank_outstanding[b]);
    // With 8 banks, a hold needs fewer than 16 queued requests and an outstanding sum of at least
    // 8 over the banks. Once the hold limit is used up, holding goes on only when the queue has
    // grown since the last hold.
    if (queued < 2 * banks && busy >= banks &&
        (channel->batch_holds < TESSELA_BATCH_HOLD_LIMIT || queued > channel->batch_mark)) {
        channel->batch_mark = queued;
        knrv_atomic_store(&channel->redispatch, 1);
        channel->batch_holds++;
        return true;
    }
    channel->batch_holds = 0;
    return false;
}

// State of one selection pass, filled by gather_candidates under the queue lock and read by the
// handlers. A candidate's mask bit promises that its pointer is set, except that a waiting
// zero-fill read sets the read bit while read.request stays null.
struct selection {
    tessela_channel* channel;
    uint32_t mask;
    int hint;
    tessela_request* groomer_ordered;
    read_pick groomer_read;
    tessela_request* ordered;
    read_pick read;
};

// Called before resources are reserved, so an attempt that then fails still lengthens the run. A
// run of writes beyond the limit gives up the preference for writes; a write chosen with no reads
// waiting and no preference set turns it on.
void count_write_selection(selection* s) {
    tessela_channel* channel = s->channel;
    channel->write_runs++;
    channel->read_runs = 0;
    if (channel->write_runs > TESSELA_RUN_LIMIT) clear_flag(channel, TESSELA_CHF_PREFER_WRITES);
    if (!(s->mask & (TESSELA_SEL_GROOMER_READ | TESSELA_SEL_READ | TESSELA_SEL_PREFER_WRITES)))
        set_flag(channel, TESSELA_CHF_PREFER_WRITES);
}

void count_read_selection(selection* s) {
    tessela_channel* channel = s->channel;
    channel->read_runs++;
    channel->write_runs = 0;
    if (channel->read_runs > TESSELA_RUN_LIMIT) set_flag(channel, TESSELA_CHF_PREFER_WRITES);
    if ((s->mask & TESSELA_SEL_PREFER_WRITES) && !(s->mask & (TESSELA_SEL_GROOMER_ORDERED | TESSELA_SEL_ORDERED)))
        clear_flag(channel, TESSELA_CHF_PREFER_WRITES);
}

tessela_request* take_reserved(tessela_channel* channel, tessela_request* request) {
    if (!tessela_reserve_resources(channel, request)) return nullptr;
    tessela_dequeue_request(request);
    return request;
}

bool mergeable(const tessela_request* request) {
    // A payload size of 0 must be ruled out here, as read_end divides by it.
    return !(request->flags & TESSELA_REQ_NO_MERGE_FLAGS) && request->data_op == TESSELA_DATA_PACKETS &&
           request->packet_count != 0 && request->packet_format.payload_bytes != 0;
}

uint32_t read_end(const tessela_request* request) {
    const tessela_packet_format* f = &request->packet_format;
    // The size counts payload only, the offset counts whole packets. With a payload of 4096,
    // packets of 4224, offset 1000 and size 8192, the read ends at 1000 + 2 * 4224 = 9448.
    return request->offset + request->size / f->payload_bytes * f->packet_bytes;
}

// Needs that a merged read's commands share with the read it joins.
bool shared_kind(uint32_t kind) {
    // Depends on the order of the resource kinds: one added below TESSELA_RES_NAND_BUSY becomes
    // shared.
    return kind < TESSELA_RES_NAND_BUSY || kind == TESSELA_RES_DEPACKETIZER;
}

// Reserves the candidate, then keeps joining queued reads that carry on exactly where the group
// ends, each with its own reservation. The group is a list through merge_next in address order,
// with the candidate first. Null means a shortage, with the candidate still queued.
tessela_request* merge_reads(tessela_channel* channel, tessela_request* candidate, uint32_t probes) {
    if (!tessela_reserve_resources(channel, candidate)) {
        channel->resource_shortages++;
        return nullptr;
    }
    const uint32_t leb_size = tessela_leb_size(channel, candidate->leb);
    if (mergeable(candidate) && read_end(candidate) < leb_size) {
        tessela_request* previous = candidate;
        uint32_t end = read_end(candidate), examined = 0, merged = 0;
        while (examined < TESSELA_MERGE_SCAN_LIMIT) {
            tessela_leb_pos pos;
            if (tessela_leb_offset_split(channel, tessela_leb_addr_make(candidate->leb, end), &pos) < 0) break;
            // The group's end fixes the page and so the one bank whose queue is searched. Only
            // client queues are looked at, also when the candidate is a groomer read.
            tessela_request_queue* queue = &channel->queues->read[pos.page % banks_of(channel)];
            // Log headers run on with the packets: after a read of 16 packets starting at header
            // 500 the next must start at 516.
            const uint64_t log_header = previous->log_header + previous->packet_count;
            if (!may_hold(queue, candidate->leb, end, log_header)) break;
            tessela_request* match = nullptr;
            for (LIST_ENTRY* l = queue->list.Flink; l != &queue->list && examined < TESSELA_MERGE_SCAN_LIMIT;
                 l = l->Flink) {
                tessela_request* r = KNRV_CONTAINER(l, tessela_request, queue_link);
                if (r->leb == candidate->leb && r->offset == end && r->log_header == log_header && mergeable(r)) {
                    match = r;
                    break;
                }
                ++examined;
            }
            if (!match || read_end(match) >= leb_size) break;
            if (!tessela_reserve_resources(channel, match)) {
                // Waiting makes sense only if both can fit at all: with a limit of 64, needs of 40
                // and 20 wait until there is room for both, while 40 and 30 let the candidate go
                // alone. A group that has already merged goes as it is.
                const uint32_t both = candidate->resource_needs[TESSELA_RES_DMA_READ] +
                                      match->resource_needs[TESSELA_RES_DMA_READ];
                if (merged == 0 && both <= channel->resource_limit[TESSELA_RES_DMA_READ]) {
                    // Wait until both fit rather than issue the candidate alone.
                    tessela_unreserve_resources(channel, candidate, false);
                    channel->resource_shortages++;
                    return nullptr;
                }
                break;
            }
            tessela_dequeue_request(match);
            // Shared needs move to the candidate, so the group's total is unchanged and nothing is
            // counted twice.
            for (uint32_t k = 0; k < TESSELA_RESOURCE_KINDS; ++k) {
                if (!shared_kind(k)) continue;
                candidate->resource_needs[k] += match->resource_needs[k];
                match->resource_needs[k] = 0;
            }
            previous->merge_next = match;
            match->merge_head = candidate;
            candidate->merge_head = candidate;
            channel->read_merges++;
            ++merged;
            previous = match;
            end = read_end(match);
        }
    }
    channel->probe_selections[probes <= TESSELA_MAX_BANKS ? probes : TESSELA_MAX_BANKS]++;
    channel->batch_holds = 0;
    tessela_dequeue_request(candidate);
    return candidate;
}

tessela_request* select_groomer_ordered(selection* s) {
    count_write_selection(s);
    return take_reserved(s->channel, s->groomer_ordered);
}

// Orders the two write queues against each other by enqueue sequence, except while a mixed chain
// is partly selected, when the chain goes on undisturbed.
tessela_request* select_ordered(selection* s) {
    tessela_channel* channel = s->channel;
    count_write_selection(s);
    tessela_request* chosen = s->ordered;
    const bool chain_active = channel->ordered_chain_active != 0;
    if (s->groomer_ordered && chosen && s->groomer_ordered->enqueue_sequence < chosen->enqueue_sequence &&
        !chain_active)
        chosen = s->groomer_ordered;
    // Under strong pressure with enough already outstanding, a client write waits even if
    // resources are free, provided no groomer write is a candidate and no mixed chain is open.
    if (chosen == s->ordered && !s->groomer_ordered && !chain_active && s->hint > TESSELA_PRESSURE_HOLD_HINT &&
        tessela_outstanding_requests(channel) > TESSELA_PRESSURE_HOLD_OUTSTANDING)
        return nullptr;
    if (!take_reserved(channel, chosen)) return nullptr;
    // The mark is the chain's, on its head: a tail without it must still end the hold on the groomer.
    if (chosen == s->ordered && (chain_head_of(chosen)->flags & TESSELA_REQ_MIXED_CHAIN))
        channel->ordered_chain_active = (chosen->flags & TESSELA_REQ_CHAIN_TAIL) ? 0 : 1;
    return chosen;
}

tessela_request* select_read(selection* s) {
    count_read_selection(s);
    // Zero-fill reads go first and are not merged. The test is on the mask because read.request is
    // null in this case.
    if (s->mask & TESSELA_SEL_ZERO) return take_reserved(s->channel, queue_head(&s->channel->queues->zero));
    return merge_reads(s->channel, s->read.request, s->read.probes);
}

tessela_request* select_groomer_read(selection* s) {
    tessela_channel* channel = s->channel;
    // With no counted request queued, a waiting client read takes precedence although the table
    // chose the groomer.
    if ((s->read.request || channel->queues->zero.count) && knrv_atomic_load(&channel->counted_requests) == 0)
        return select_read(s);
    count_read_selection(s);
    return merge_reads(channel, s->groomer_read.request, s->groomer_read.probes);
}

typedef tessela_request* (*select_handler)(selection* s);

// Indexed by the low 6 bits of the candidate mask.
constexpr select_handler N = nullptr, G = select_groomer_ordered, R = select_read, GR = select_groomer_read,
                         O = select_ordered;
// Each row covers the 16 sets of candidates, and the rows differ in the two upper bits: index 12
// picks R in the first row, index 28 picks O in the second. The handlers use their candidate
// without a null check, so an entry may name only one whose bit is in its index.
const select_handler select_table[64] = {
    N, G, GR, GR, O, O, O, O, R, R, R, R, R, R, R, R,        // 0-15
    N, G, GR, G, O, O, O, O, R, R, R, R, O, O, O, O,         // 16-31
    N, G, GR, GR, O, G, GR, GR, R, G, GR, GR, R, G, GR, GR,  // 32-47
    N, G, GR, G, O, G, GR, G, R, G, GR, G, O, G, GR, G,      // 48-63
};

bool throttled(selection* s) {
    tessela_channel* channel = s->channel;
    // A positive hint also sets the pressure bit, so throttling acts only on negative hints, and
    // only when groomer requests are the sole candidates.
    if (s->hint == 0 || !(s->mask & (TESSELA_SEL_GROOMER_ORDERED | TESSELA_SEL_GROOMER_READ)) ||
        (s->mask & (TESSELA_SEL_ORDERED | TESSELA_SEL_READ | TESSELA_SEL_PRESSURE)))
        return false;
    // Taken inside the queue lock, which the caller holds; nesting the two the other way round
    // elsewhere could deadlock.
    knrv_spin_lock(&channel->dispatch_lock);
    const uint32_t n = tessela_outstanding_requests(channel);
    const uint64_t b = tessela_outstanding_bytes(channel);
    const int magnitude = s->hint < 0 ? -s->hint : s->hint;
    bool hold;
    if (magnitude > TESSELA_THROTTLE_HINT) {
        // The more requests are outstanding, the fewer bytes it takes to hold: two hold above
        // 400000 bytes, three above 200000, four above 100000, and eleven at any size. A single
        // one does not hold here.
        hold = (b > 400000 && n > 1) || (b > 200000 && n > 2) || (b > 100000 && n > 3) || n > 10;
    } else {
        hold = n > 0 && channel->throttle_count < TESSELA_THROTTLE_ROUNDS;
    }
    if (hold) {
        channel->throttle_count++;
        knrv_atomic_store(&channel->redispatch, 1);
    } else {
        channel->throttle_count = 0;
    }
    knrv_spin_unlock(&channel->dispatch_lock);
    return hold;
}

// With a positive hint the groomer is looked at first, its reads on all banks; otherwise the
// client is. With a hint of 0 no groomer read becomes a candidate, and with a negative one the
// banks beyond the start bank are searched for groomer reads only if the client has nothing.
void gather_candidates(selection* s) {
    tessela_channel* channel = s->channel;
    tessela_queues* q = channel->queues;
    const bool chain_active = channel->ordered_chain_active != 0;
    auto client_read = [&] {
        if (s->mask & TESSELA_SEL_READ) return;
        s->read = read_at_start(channel, q->read);
        // A read at the start bank is taken at once; only the search of the other banks can be
        // held back for batching.
        if (!s->read.request && (!groomer_queues_empty(channel) || !batch_holds_back(channel)))
            s->read = read_round_robin(channel, q->read);
        if (s->read.request) s->mask |= TESSELA_SEL_READ;
    };
    if (s->hint > 0) {
        // While a mixed chain is partly selected, groomer writes are not even offered, so none can
        // fall between its members.
        if (!chain_active && (s->groomer_ordered = ordered_candidate(channel, &q->groomer_ordered)))
            s->mask |= TESSELA_SEL_GROOMER_ORDERED;
        s->groomer_read = read_at_start(channel, q->groomer_read);
        if (!s->groomer_read.request) s->groomer_read = read_round_robin(channel, q->groomer_read);
        if (s->groomer_read.request) s->mask |= TESSELA_SEL_GROOMER_READ;
        if ((s->ordered = ordered_candidate(channel, &q->ordered))) s->mask |= TESSELA_SEL_ORDERED;
        if (q->zero.count) s->mask |= TESSELA_SEL_ZERO | TESSELA_SEL_READ;
        client_read();
        return;
    }
    if ((s->ordered = ordered_candidate(channel, &q->ordered))) s->mask |= TESSELA_SEL_ORDERED;
    if (q->zero.count) s->mask |= TESSELA_SEL_ZERO | TESSELA_SEL_READ;
    client_read();
    if (!chain_active && (s->groomer_ordered = ordered_candidate(channel, &q->groomer_ordered)))
        s->mask |= TESSELA_SEL_GROOMER_ORDERED;
    if (s->hint < 0) {
        s->groomer_read = read_at_start(channel, q->groomer_read);
        if (!s->groomer_read.request &&
            !(s->mask & (TESSELA_SEL_ORDERED | TESSELA_SEL_READ)))
            s->groomer_read = read_round_robin(channel, q->groomer_read);
        if (s->groomer_read.request) s->mask |= TESSELA_SEL_GROOMER_READ;
    }
}

// Undoes the selection of a read or merged group: counts, resources and merge links. Each read
// gets the head's flush sequence, as the dispatcher tested only the head. The Flush Q belongs to
// the command-queue lock, which must be held during dispatch.
void park_for_flush(tessela_channel* channel, tessela_request* head) {
    const uint32_t sequence = head->flush_sequence[1];
    const uint64_t now = knrv_uptime_us();
    for (tessela_request* r = head; r;) {
        tessela_request* next = r->merge_next;
        uncount(channel, r);
        tessela_unreserve_resources(channel, r, true);
        r->flush_sequence[1] = sequence;
        r->merge_head = r->merge_next = nullptr;
        r->issue_us = now;
        queue_put(&channel->queues->flush, r, false);
        r = next;
    }
}

bool chains_ordered_issue(const tessela_request* request) {
    return request->type == TESSELA_REQ_APPEND || request->type == TESSELA_REQ_NOOP;
}

}  // namespace

// All allocations are made before the channel's pointers are touched, so on -KNRV_ENOMEM they are
// as they were. They are set only when the structures are ready.
int init_request_queues(tessela_channel* channel) {
    const uint32_t slots = channel->max_requests ? channel->max_requests : (uint32_t)tessela_num_request_structures;
    tessela_queues* queues = (tessela_queues*)knrv_malloc(sizeof(tessela_queues), KNRV_TAG_SMALL);
    tessela_inflight_ring* inflight = (tessela_inflight_ring*)knrv_malloc(sizeof(tessela_inflight_ring), KNRV_TAG_SMALL);
    tessela_ordered_ring* ordered = (tessela_ordered_ring*)knrv_malloc(sizeof(tessela_ordered_ring), KNRV_TAG_SMALL);
    tessela_request** ordered_slots = (tessela_request**)knrv_malloc(sizeof(tessela_request*) * slots, KNRV_TAG_SMALL);
    tessela_flush_record* records =
        (tessela_flush_record*)knrv_malloc(sizeof(tessela_flush_record) * TESSELA_FLUSH_RECORDS, KNRV_TAG_SMALL);
    if (!queues || !inflight || !ordered || !ordered_slots || !records) {
        knrv_free(records);
        knrv_free(ordered_slots);
        knrv_free(ordered);
        knrv_free(inflight);
        knrv_free(queues);
        return -KNRV_ENOMEM;
    }
    knrv_spinlock* q = &channel->queue_lock;
    queue_init(&queues->ordered, "Ordered Q", q);
    queue_init(&queues->groomer_ordered, "Groomer Ordered Q", q);
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
        queue_init(&queues->read[b], "Read Q", q);
        queues->read[b].address_counts = queues->read_address_counts[b];
        queue_init(&queues->groomer_read[b], "Read Q", q);
    }
    queue_init(&queues->fail, "Fail Q", q);
    queue_init(&queues->zero, "Zero Q", q);
    queue_init(&queues->flush, "Flush Q", &channel->hcq_lock);
    queue_init(&queues->rr, "RR Q", &channel->read_retry_lock);
    queue_init(&queues->hold, "Hold Q", q);
    memset(queues->read_address_counts, 0, sizeof(queues->read_address_counts));
    memset(inflight, 0, sizeof(*inflight));
    memset(ordered, 0, sizeof(*ordered));
    memset(ordered_slots, 0, sizeof(tessela_request*) * slots);
    memset(records, 0, sizeof(tessela_flush_record) * TESSELA_FLUSH_RECORDS);
    ordered->slots = ordered_slots;
    ordered->size = slots;
    channel->queues = queues;
    channel->inflight_ring = inflight;
    channel->ordered_ring = ordered;
    channel->flush_records = records;
    channel->flush_completed = channel->flush_requested = channel->flush_needed = channel->flush_reserved = 0;
    channel->enqueue_counter = 0;
    knrv_atomic_store(&channel->queued_requests, 0);
    knrv_atomic_store(&channel->counted_requests, 0);
    return 0;
}

// The slot array is reached through the ordered ring and must be freed before it. Queued or issued
// requests are not completed here, so they must be gone by now.
void tessela_free_request_queues(tessela_channel* channel) {
    if (channel->ordered_ring) knrv_free(channel->ordered_ring->slots);
    knrv_free(channel->ordered_ring);
    knrv_free(channel->inflight_ring);
    knrv_free(channel->queues);
    knrv_free(channel->flush_records);
    channel->ordered_ring = nullptr;
    channel->inflight_ring = nullptr;
    channel->queues = nullptr;
    channel->flush_records = nullptr;
}

// Puts a request, or with whole_chain its whole chain, on the queues its class and flags choose.
// No lock is taken here; the queue lock must be held. The counts raised here are lowered by
// uncount when requests are issued, parked or found failed.
void tessela_enqueue_request(tessela_channel* channel, tessela_request* request, bool whole_chain, bool at_front) {
    tessela_queues* q = channel->queues;
    request->enqueue_sequence = ++channel->enqueue_counter;
    int32_t queued = 0;
    bool filled_empty = false;
    if (request->read_class != TESSELA_READ_ORDERED) {
        for (tessela_request* m = request; m; m = whole_chain ? next_member(m) : nullptr) {
            tessela_request_queue* queue = m->read_class == TESSELA_READ_ZERO_FILL ? &q->zero
                                           : (m->flags & TESSELA_REQ_GROOMER) ? &q->groomer_read[m->read_bank % TESSELA_MAX_BANKS]
                                                                              : &q->read[m->read_bank % TESSELA_MAX_BANKS];
            m->flags |= TESSELA_REQ_QUEUED;
            if (m->flags & TESSELA_REQ_FAILED) {
                queue_put(&q->fail, m, false);
                set_flag(channel, TESSELA_CHF_NEEDS_COMPLETION);
                continue;
            }
            filled_empty = filled_empty || queue->count == 0;
            queue_put(queue, m, at_front);
            if (m->flags & TESSELA_REQ_COUNTED) knrv_atomic_inc(&channel->counted_requests);
            ++queued;
        }
    } else {
        tessela_request_queue* queue = (request->flags & TESSELA_REQ_GROOMER) ? &q->groomer_ordered : &q->ordered;
        LIST_ENTRY* where = queue->list.Blink;
        const bool front = at_front || (request->flags & TESSELA_REQ_FRONT);
        if (front) {
            where = &queue->list;
            tessela_request* first = queue_head(queue);
            // A mixed chain being issued stays whole: a client request goes in after its last member.
            if (first && channel->ordered_chain_active && !(request->flags & TESSELA_REQ_GROOMER)) {
                tessela_request* owner = chain_head_of(first);
                where = &first->queue_link;
                // With A2 and A3 of an open chain in front of B, a request X put in front ends up
                // as A2, A3, X, B.
                for (LIST_ENTRY* l = first->queue_link.Flink; l != &queue->list; l = l->Flink) {
                    if (chain_head_of(KNRV_CONTAINER(l, tessela_request, queue_link)) != owner) break;
                    where = l;
                }
            }
        }
        filled_empty = queue->count == 0;
        for (tessela_request* m = request; m; m = whole_chain ? next_member(m) : nullptr) {
            m->flags |= TESSELA_REQ_QUEUED;
            knrv_list_insert_after(where, &m->queue_link);
            where = &m->queue_link;
            queue->count++;
            m->queue = queue;
            if (m->flags & TESSELA_REQ_COUNTED) knrv_atomic_inc(&channel->counted_requests);
            ++queued;
        }
        // The two ordered queues are merged by sequence: one that goes in front takes the sequence of
        // the request it passes, or a client write queued after that one would pass it too and reach
        // the log first (an older groomer copy after a newer write wins at replay).
        if (front && where->Flink != &queue->list)
            request->enqueue_sequence =
                chain_head_of(KNRV_CONTAINER(where->Flink, tessela_request, queue_link))->enqueue_sequence;
    }
    if (queued) knrv_atomic_add(&channel->queued_requests, queued);
    if (filled_empty && queued) set_flag(channel, TESSELA_CHF_NEEDS_ISSUE);
}

// Does nothing for a request on no queue. The caller must hold that queue's lock, and the
// channel's queued count is left to uncount.
void tessela_dequeue_request(tessela_request* request) {
    tessela_request_queue* queue = request->queue;
    if (!queue) return;
    knrv_list_remove(&request->queue_link);
    queue->count--;
    request->queue = nullptr;
    if (queue->address_counts) queue->address_counts[address_slot_of(request)]--;
}

// Returns a request off its queue with resources held, or null. left_behind tells the dispatcher
// that candidates remain, that none could go and that no other dispatch has been asked for.
tessela_request* tessela_select_next_request(tessela_channel* channel, bool* left_behind) {
    *left_behind = false;
    selection s{};
    s.channel = channel;
    const tessela_client_ops* ops = channel->client_ops;
    // Asked before the queue lock is taken, so the client's callback does not run under it.
    s.hint = ops && ops->pressure_hint ? ops->pressure_hint(channel->client_context) : 0;
    knrv_spin_lock(&channel->queue_lock);
    if (knrv_atomic_load(&channel->flags) & (LONG)TESSELA_CHF_PREFER_WRITES) s.mask |= TESSELA_SEL_PREFER_WRITES;
    if (s.hint > 0) s.mask |= TESSELA_SEL_PRESSURE;
    gather_candidates(&s);
    tessela_request* request = nullptr;
    if (!throttled(&s)) {
        const select_handler handler = select_table[s.mask & 0x3F];
        if (handler) request = handler(&s);
        // The groomer-read handler came back empty; a client write with a lower sequence is tried
        // instead, when no counted request is queued. The mask is cut down so that the run count
        // sees a write with no reads waiting.
        if (!request && handler == GR && s.ordered && knrv_atomic_load(&channel->counted_requests) == 0 &&
            s.groomer_read.request && s.ordered->enqueue_sequence < s.groomer_read.request->enqueue_sequence) {
            s.mask = (s.mask & TESSELA_SEL_PRESSURE) | TESSELA_SEL_ORDERED;
            request = select_ordered(&s);
        }
        if (!request && (s.mask & 0xF) && !knrv_atomic_load(&channel->redispatch)) *left_behind = true;
    }
    knrv_spin_unlock(&channel->queue_lock);
    return request;
}

// Selects and issues until nothing more can go or the channel fails. The command-queue lock must
// be held, as issue and the Flush Q need it. The result counts merged reads one by one; parked
// reads are not in it.
int tessela_dispatch_requests(tessela_channel* channel) {
    channel->dispatch_calls++;
    if (tessela_channel_failed(channel)) return 0;
    int issued = 0;
    bool left_behind = false;
    for (;;) {
        tessela_request* request = tessela_select_next_request(channel, &left_behind);
        if (!request) break;
        if ((request->type == TESSELA_REQ_READ || request->type == TESSELA_REQ_MASKED_PAGE_READ) &&
            tessela_read_waits_for_flush(channel, request)) {
            park_for_flush(channel, request);
            continue;
        }
        for (tessela_request* r = request; r;) {
            tessela_request* next = r->merge_next;
            uncount(channel, r);
            tessela_request* head = chain_head_of(r);
            // For a chain of three the flag goes up at 3 of 3 unissued, before the first goes out,
            // and down after the third, when unissued is 0.
            if (chains_ordered_issue(r) && head->unissued == head->members)
                set_flag(channel, TESSELA_CHF_ORDERED_CHAIN_ISSUING);
            tessela_issue_request(channel, r);
            ++issued;
            if (chains_ordered_issue(r) && head->unissued == 0) clear_flag(channel, TESSELA_CHF_ORDERED_CHAIN_ISSUING);
            r = next;
        }
        if (tessela_channel_failed(channel)) break;
    }
    // Reflects the last selection only, since each one resets it. The flag and redispatch are set
    // together under the dispatch lock.
    if (left_behind) {
        knrv_spin_lock(&channel->dispatch_lock);
        set_flag(channel, TESSELA_CHF_NEEDS_ISSUE);
        knrv_atomic_store(&channel->redispatch, 1);
        knrv_spin_unlock(&channel->dispatch_lock);
    }
    return issued;
}
