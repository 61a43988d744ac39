// The completion workers' operations over the data path's requests, I/O contexts and channels.
#include "nand/completion_workers.h"

#include <cstddef>

#include "nand/channel_lifecycle.h"
#include "nand/request.h"
#include "nand/request_submit.h"
#include "nand/request_sync.h"
#include "nrv-port/cpu_workers.h"
#include "nrv-port/knrv_atomic.h"

tessela_request_processor_fn tessela_request_processor_hook = nullptr;

// A request is queued to the workers by its queue link; they tell it from a barrier item by the eight
// bytes after that link, which must hold a pointer: the chain head.
static_assert(offsetof(tessela_request, chain_head) == offsetof(tessela_request, queue_link) + sizeof(LIST_ENTRY));
static_assert(sizeof(tessela_request::chain_head) == sizeof(uint64_t));

static tessela_request* request_of(LIST_ENTRY* link) {
    return (tessela_request*)((char*)link - offsetof(tessela_request, queue_link));
}

static tessela_channel* channel_of(LIST_ENTRY* link) { return request_of(link)->channel; }

static int preferred_cpu(LIST_ENTRY* link) {
    return tessela_request_processor_hook ? tessela_request_processor_hook(request_of(link)) : -1;
}

static bool is_barrier(LIST_ENTRY* link) { return request_of(link)->type == TESSELA_REQ_BARRIER; }

static void complete(tessela_channel* channel, LIST_ENTRY* list) { tessela_complete_request_list(channel, list); }

static void count_offline(tessela_channel* channel) { knrv_atomic_inc(&channel->board.offline_cpu_completions); }

static void finish_work(norvan_ioctx* ioctx, uint32_t flags) {
    if (flags & CPU_WORK_SUBMITTER_WAITS) {
        tessela_request_signal(ioctx);
    } else if (ioctx->request) {
        tessela_request_free(ioctx->request);
    } else if (!tessela_ioctx_put_percpu(ioctx->channel, ioctx)) {
        tessela_ioctx_put(ioctx->channel, ioctx);
    }
}

static const cpu_completion_ops tessela_completion_ops = {
    .channel_of = channel_of,
    .preferred_cpu = preferred_cpu,
    .is_barrier = is_barrier,
    .complete = complete,
    .wake_worker = tessela_wake_worker,
    .count_offline = count_offline,
    .finish_work = finish_work,
    .age_idle = tessela_request_age_percpu,
};

void tessela_completion_workers_register(void) { cpu_workers_register_ops(&tessela_completion_ops); }
