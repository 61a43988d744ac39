// Completion of retired requests: resources back, IOC buffers released, EB error reports, the chain's
// result, the caller's callback and waiter, statistics, and the chain freed unless its owner keeps it.
#include <cstring>

#include "media/media_services.h"
#include "nand/dma_queue.h"
#include "nand/lebmap_row.h"
#include "nand/read_retry.h"
#include "nand/request.h"
#include "nand/request_submit.h"
#include "nand/request_sync.h"
#include "nand/resource.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_time.h"

namespace {

void release_slot(ioc_pool* pool, int32_t slot) {
    if (!pool || slot < 0 || (uint32_t)slot >= pool->buffer_count) return;
    ioc_buffer* buffer = &pool->buffers[slot];
    if (!(knrv_atomic_load(&buffer->in_use) & IOC_BUFFER_TAKEN)) return;
    knrv_atomic_fetch_and(&buffer->in_use, ~(LONG)IOC_BUFFER_IN_TRANSFER);
    knrv_atomic_fetch_and(&buffer->in_use, ~(LONG)IOC_BUFFER_TAKEN);
}

// True when a slot of the first pool was given back.
bool release_ioc_buffers(tessela_channel* channel, tessela_request* request) {
    bool first_pool = false;
    if (request->flags & TESSELA_REQ_IOC_A) {
        release_slot(channel->ioc_pools[IOC_POOL_HEADERS], request->ioc_slot_a);
        first_pool = true;
    }
    if (request->flags & TESSELA_REQ_IOC_B) release_slot(channel->ioc_pools[IOC_POOL_FOOTERS], request->ioc_slot_b);
    if (request->flags & TESSELA_REQ_IOC_C) {
        for (uint32_t slot = 0; slot < IOC_POOL_MAX_BUFFERS; ++slot) {
            if (request->ioc_mask_c & (1u << slot)) release_slot(channel->ioc_pools[IOC_POOL_CHUNKS], (int32_t)slot);
        }
        request->ioc_mask_c = 0;
    }
    request->flags &= ~(TESSELA_REQ_IOC_A | TESSELA_REQ_IOC_B | TESSELA_REQ_IOC_C);
    return first_pool;
}

bool is_copy_eb(tessela_channel* channel, uint16_t leb) {
    const nrv_lebmap* map = channel->lebmap;
    return map && (map->copy[0].eb == leb || map->copy[1].eb == leb);
}

// EBs in which the request found failed pads go to media management: failed ones to be retired, the
// others to be checked. Without the client the EB info flags carry the report.
void report_failed_pad_lebs(tessela_channel* channel, tessela_request* request) {
    const tessela_client_ops* ops = channel->client_ops;
    const uint32_t count = request->failed_pad_leb_count < 2 ? request->failed_pad_leb_count : 2;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t leb = request->failed_pad_lebs[i];
        eb_info* info = tessela_eb_info(channel, leb);
        bool failed = false;
        if (info) {
            knrv_spin_lock(&channel->eb_info_lock);
            for (uint32_t w = 0; w < TESSELA_PAD_MASK_WORDS && !failed; ++w) failed = info->failed_pads[w] != 0;
            failed = failed || (info->flags & EB_INFO_FAILED);
            knrv_spin_unlock(&channel->eb_info_lock);
        }
        if (is_copy_eb(channel, leb)) {
            lebmap_copy_alert(channel, leb, failed);
        } else if (failed && ops && ops->eb_failure) {
            ops->eb_failure(channel, leb, 0);
        } else if (!failed && ops && ops->eb_suspect) {
            ops->eb_suspect(channel, leb);
        } else if (info) {
            knrv_atomic_fetch_or(&info->flags, failed ? EB_INFO_URGENT_GROOM : EB_INFO_URGENT_SCAN);
        }
    }
}

tessela_request* next_member(tessela_request* head, tessela_request* member) {
    LIST_ENTRY* next = member == head ? head->chain_link.Flink : member->chain_link.Flink;
    return next == &head->chain_link ? nullptr : KNRV_CONTAINER(next, tessela_request, chain_link);
}

void count_completion(tessela_channel* channel, int32_t type, uint64_t flags, uint64_t submit_us, uint32_t bytes) {
    if (type < 0 || type >= (int32_t)TESSELA_STAT_TYPES) return;
    tessela_request_stats* stats = &channel->stats;
    const uint32_t t = (uint32_t)type;
    const uint64_t now = knrv_uptime_us();
    knrv_atomic_add(&stats->completed[t], 1);
    knrv_atomic_add(&stats->bytes[t], bytes);
    knrv_atomic_add((flags & TESSELA_REQ_GROOMER) ? &stats->groomer_bytes[t] : &stats->other_bytes[t], bytes);
    if (submit_us && now > submit_us) knrv_atomic_add(&stats->latency_us[t], now - submit_us);
}

// The whole chain is done: its result goes to the caller. A chain its owner keeps may be freed by the
// callback, and a waiter may free it once told: neither touches the chain after that.
void complete_chain(tessela_channel* channel, tessela_request* head, LIST_ENTRY* finished) {
    uint32_t bytes = 0;
    for (tessela_request* m = head; m; m = next_member(head, m)) bytes += m->bytes_done;
    head->bytes_done = bytes;
    const int32_t type = head->type;
    const uint64_t flags = head->flags;
    norvan_ioctx* waiter = (flags & TESSELA_REQ_SIGNAL) ? head->ioctx : nullptr;
    if (type == TESSELA_REQ_APPEND || type == TESSELA_REQ_SET_APPEND_POINT) {
        knrv_spin_lock(&channel->append_point_lock);
        channel->completed_append_point = head->append_point_after;
        knrv_spin_unlock(&channel->append_point_lock);
    }
    count_completion(channel, type, flags, head->submit_us, bytes);
    if (head->callback) head->callback(head, finished);
    if (!(flags & TESSELA_REQ_KEEP)) {
        LIST_ENTRY* link;
        while ((link = knrv_list_pop_head(&head->chain_link)) != nullptr) {
            if (finished) knrv_list_push_tail(finished, link);
            else tessela_request_free(KNRV_CONTAINER(link, tessela_request, chain_link));
        }
        if (finished) knrv_list_push_tail(finished, &head->chain_link);
        else tessela_request_free(head);
    }
    if (waiter) tessela_request_signal(waiter);
}

}  // namespace

void tessela_complete_request(tessela_channel* channel, tessela_request* request, LIST_ENTRY* finished) {
    if (tessela_read_retry_check(channel, request)) tessela_complete_checked_request(channel, request, finished);
}

void tessela_complete_checked_request(tessela_channel* channel, tessela_request* request, LIST_ENTRY* finished) {
    knrv_atomic_fetch_or(&request->flags, TESSELA_REQ_DONE);
    const bool header_buffer_released = release_ioc_buffers(channel, request);
    report_failed_pad_lebs(channel, request);
    tessela_request* head = request->chain_head ? request->chain_head : request;
    if (request->error != 0) knrv_atomic_cmpxchg(&head->chain_errno, 0, request->error);
    // The client hears of the buffer before the chain's waiter wakes: a waiter that detaches the
    // client frees what the call would read.
    if (header_buffer_released && channel->client_ops && channel->client_ops->ioc_buffer_released)
        channel->client_ops->ioc_buffer_released(channel);
    // Counted before the chain can be freed.
    if (channel->client_ops && channel->client_ops->request_completed)
        channel->client_ops->request_completed(channel->client_context, request);
    if (knrv_atomic_dec(&head->pending) == 0) complete_chain(channel, head, finished);
}

bool tessela_complete_request_list(tessela_channel* channel, LIST_ENTRY* list) {
    uint32_t sums[TESSELA_RESOURCE_KINDS];
    memset(sums, 0, sizeof(sums));
    bool any = false;
    for (LIST_ENTRY* l = list->Flink; l != list; l = l->Flink) {
        tessela_request* request = KNRV_CONTAINER(l, tessela_request, queue_link);
        if (request->resource_state == TESSELA_RES_STATE_NONE) continue;
        for (uint32_t k = 0; k < TESSELA_RESOURCE_KINDS; ++k) sums[k] += request->resource_needs[k];
        request->resource_state = TESSELA_RES_STATE_NONE;
        any = true;
    }
    if (any) tessela_return_resources(channel, sums);
    // Resources came back to a starved channel, or selection left work behind: issue again.
    knrv_spin_lock(&channel->dispatch_lock);
    const bool reissue =
        knrv_atomic_exchange(&channel->resources_returned, 0) | knrv_atomic_exchange(&channel->redispatch, 0);
    if (reissue) knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_NEEDS_ISSUE);
    knrv_spin_unlock(&channel->dispatch_lock);
    // The worker issues with what came back while the clients' completions below still run.
    if (reissue) tessela_wake_worker(channel);

    LIST_ENTRY finished;
    knrv_list_init(&finished);
    LIST_ENTRY* link;
    while ((link = knrv_list_pop_head(list)) != nullptr)
        tessela_complete_request(channel, KNRV_CONTAINER(link, tessela_request, queue_link), &finished);
    knrv_atomic_store(&channel->last_completion_us, knrv_uptime_us());
    const bool freed = !knrv_list_empty(&finished);
    tessela_request_free_chain(&finished);
    return freed;
}
