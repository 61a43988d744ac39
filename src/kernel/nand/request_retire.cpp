// Retirement in issue order: read-class requests by the card's read-descriptor and bit-flip report
// counts, ordered requests by their banks' completion counts, flush pages, taken write data and flushes.
#include "nand/request_retire.h"

#include "nand/flush_record.h"
#include "nand/request.h"
#include "nand/request_issue.h"
#include "nand/request_sched.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_list.h"

namespace {

// The last read merged to request: the group's DMA ends with it.
tessela_request* last_merged(tessela_request* request) {
    tessela_request* last = request;
    while (last->merge_next) last = last->merge_next;
    return last;
}

// Done when the last read of the merged group has its data and this request's own bit-flip reports
// are in. A group of A, B and C therefore holds A until C's DMA has completed.
bool read_done(tessela_channel* channel, tessela_request* request) {
    tessela_request* last = last_merged(request);
    // The group is issued one request at a time, so the first may already be in the ring while the
    // last still carries tags from before its issue.
    if (!(knrv_atomic_load(&last->flags) & TESSELA_REQ_ISSUED)) return false;
    if (!tessela_tag24_reached(knrv_atomic_load(&channel->dma_read_completed), last->dma_tags[3])) return false;
    // The last report tag is end - 1: for a range of 40 to 44 it is 43, and a completed count of
    // 43 is enough.
    return tessela_tag24_reached(knrv_atomic_load(&channel->rber_completed), request->rber_tags[1] - 1);
}

bool ordered_done(tessela_channel* channel, tessela_request* request) {
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
        // A bank the request did not use has equal ends; waiting for that tag would mean waiting
        // for other requests' commands.
        if (request->bank_cmd_tags[0][b] == request->bank_cmd_tags[1][b]) continue;
        if (!tessela_tag24_reached(knrv_atomic_load(&channel->bank_completed[b]), request->bank_cmd_tags[1][b]))
            return false;
    }
    if (request->flush_pages_tags[0] != request->flush_pages_tags[1] &&
        !tessela_tag23_reached(knrv_atomic_load(&channel->flush_pages_completed), request->flush_pages_tags[1]))
        return false;
    // Write data must be in the card before its buffer goes back to the caller. The card takes it at
    // the doorbell, so the count moves with each kick; a card that fetched later would report it.
    if (request->dma_tags[0] != request->dma_tags[2] &&
        !tessela_tag24_reached(knrv_atomic_load(&channel->dma_write_completed), request->dma_tags[2]))
        return false;
    if (!(knrv_atomic_load(&request->flags) & TESSELA_REQ_FLUSH_WAIT)) return true;
    knrv_spin_lock(&channel->flush_lock);
    // When the two indexes meet no record is outstanding, and there is no oldest one to compare
    // with.
    bool flushed = channel->flush_completed == channel->flush_reserved;
    if (!flushed) {
        const uint32_t oldest = channel->flush_records[channel->flush_completed].sequence;
        // The oldest outstanding record must be newer than the request's flush: with sequence 7
        // the request waits while the oldest is 7 and goes at 8. The signed difference keeps this
        // true across the wrap.
        flushed = (int32_t)(oldest - request->flush_sequence[1]) > 0;
    }
    knrv_spin_unlock(&channel->flush_lock);
    return flushed;
}

}  // namespace

void tessela_retire_inflight(tessela_channel* channel, LIST_ENTRY* list) {
    tessela_inflight_ring* ring = channel->inflight_ring;
    if (!ring) return;
    for (;;) {
        const uint32_t consumer = ring->consumer;
        tessela_request* request = knrv_atomic_load(&ring->slots[consumer]);
        // The first read not yet done stops the pass even if later ones are, which keeps
        // retirement in issue order.
        if (!request || !read_done(channel, request)) break;
        knrv_atomic_add(&ring->retired_bytes, request->size);
        knrv_atomic_store(&ring->slots[consumer], (tessela_request*)nullptr);
        knrv_atomic_store(&ring->consumer, (consumer + 1) & TESSELA_INFLIGHT_MASK);
        knrv_list_push_tail(list, &request->queue_link);
        for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
            if (request->bank_mask & (1u << b)) knrv_atomic_dec(&ring->bank_outstanding[b]);
        }
    }
}

uint32_t tessela_retire_completed(tessela_channel* channel) {
    LIST_ENTRY list;
    knrv_list_init(&list);
    uint32_t retired = 0;
    tessela_ordered_ring* ring = channel->ordered_ring;
    for (;;) {
        const uint32_t consumer = ring->consumer;
        tessela_request* request = knrv_atomic_load(&ring->slots[consumer]);
        if (!request || !ordered_done(channel, request)) break;
        knrv_atomic_add(&ring->retired_bytes, request->size);
        knrv_atomic_store(&ring->consumer, (consumer + 1) % ring->size);
        knrv_atomic_store(&ring->slots[consumer], (tessela_request*)nullptr);
        knrv_list_push_tail(&list, &request->queue_link);
        ++retired;
    }
    // Failed requests join the same list after the ordered ones; they are not counted in the
    // returned number.
    tessela_request_queue* fail = &channel->queues->fail;
    knrv_spin_lock(&channel->queue_lock);
    while (!knrv_list_empty(&fail->list)) {
        tessela_request* request = KNRV_CONTAINER(fail->list.Flink, tessela_request, queue_link);
        tessela_dequeue_request(request);
        knrv_list_push_tail(&list, &request->queue_link);
    }
    knrv_spin_unlock(&channel->queue_lock);
    // Runs after the queue lock is dropped; the list is local by now.
    tessela_complete_request_list(channel, &list);
    return retired;
}
