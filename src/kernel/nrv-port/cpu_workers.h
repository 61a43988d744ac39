// The per-processor completion workers: one bound thread per processor that finishes retired requests
// and deferred block-request completions on the processor that submitted them, and the barrier fan-out
// that completes a barrier only after every worker finished what was queued before it.
#pragma once

#include <cstdint>

#include <nt/ntddk.h>

#include "nrv-port/knrv_sync.h"
#include "nrv-port/knrv_work.h"

// Opaque here: the data path owns both and says what the workers need of them through its operations.
struct tessela_channel;
struct norvan_ioctx;

#define NRV_CPU_VAR_CACHE_NAME "nrv_cpu_var"
#define NRV_CPU_VAR_OBJECT_SIZE 448u
#define NRV_CPU_THREAD_NAME "nrv-wq/%d"
#define NRV_CPU_MARK_REQUEST 0x10011001u
#define NRV_CPU_MARK_BARRIER 0x20022002u
#define NRV_CPU_WAIT_US 5000000ll
#define NRV_CPU_STOP_WAITS 2
#define NRV_CPU_MSG_STOP_TIMEOUT "Timeout waiting for bound cpu thread to terminate.\n"

enum nrv_cpu_state {
    NRV_CPU_NEW = 0,
    NRV_CPU_RUNNING = 1,
    NRV_CPU_STOP = 2,
    NRV_CPU_STOPPED = 3,
};

struct cpu_worker_set;

// One per possible processor.
struct nrv_cpu_var {
    volatile LONG state;             // nrv_cpu_state
    int32_t index;
    knrv_cv wake;
    knrv_spinlock lock;              // state, both lists, busy, restart_pending, thread, abandoned
    LIST_ENTRY completions;          // retired requests (queue links) and barrier items
    LIST_ENTRY work;                 // cpu_block_work links
    knrv_work restart;               // starts a new thread for a processor added at run time
    LONG busy;                       // completing what it took: its lists look empty meanwhile
    volatile LONG restart_pending;
    LONG thread;                     // a thread runs, or is being started, for this object
    LONG abandoned;                  // stop gave up waiting: the thread gives the object back itself
    cpu_worker_set* set;
};
static_assert(sizeof(nrv_cpu_var) <= NRV_CPU_VAR_OBJECT_SIZE);

// Barrier fan-out item: one per processor.
struct cpu_barrier_item {
    LIST_ENTRY link;
    uint32_t marker;                 // NRV_CPU_MARK_BARRIER
    uint32_t marker_again;           // NRV_CPU_MARK_BARRIER: with marker, never a pointer's value
    volatile LONG* pending;          // the barrier's counter
};
static_assert(sizeof(cpu_barrier_item) == 32);

// A completion list holds the data path's requests and barrier items, told apart by the eight bytes
// after the link: an item has its marker twice there, which is no canonical address. So a request
// queued here must keep a pointer (or null) in the eight bytes after its link.
#define NRV_CPU_BARRIER_TAG (((uint64_t)NRV_CPU_MARK_BARRIER << 32) | NRV_CPU_MARK_BARRIER)
static_assert(sizeof(void*) == sizeof(uint64_t));
static_assert((NRV_CPU_BARRIER_TAG >> 47) != 0 && (NRV_CPU_BARRIER_TAG >> 47) != 0x1FFFF);

// The part of a block request that a deferred completion needs; the block layer embeds it.
#define CPU_WORK_SUBMITTER_WAITS 0x10u
struct cpu_block_work {
    LIST_ENTRY link;
    norvan_ioctx* ioctx;             // handed to finish_work, null for none
    int32_t cpu;                     // submitter's processor, -1 for any
    uint32_t flags;                  // CPU_WORK_*
    uint32_t bytes_done;
    int32_t status;
    void (*complete)(cpu_block_work* work, uint32_t bytes_done, int32_t status);
};

// What the workers need of the data path, which registers it before the workers start. A queued
// request is known by its link alone; the workers never look inside it.
struct cpu_completion_ops {
    tessela_channel* (*channel_of)(LIST_ENTRY* link);
    // The processor that should complete the request, -1 for none.
    int (*preferred_cpu)(LIST_ENTRY* link);
    bool (*is_barrier)(LIST_ENTRY* link);
    // Completes retired requests of one channel linked on the list; the list is emptied.
    void (*complete)(tessela_channel* channel, LIST_ENTRY* list);
    // Wakes the channel's worker when it has work; called after each completed group.
    void (*wake_worker)(tessela_channel* channel);
    // Counts a completion whose preferred processor was offline.
    void (*count_offline)(tessela_channel* channel);
    // After a deferred block completion ran: wakes its submitter when flags has CPU_WORK_SUBMITTER_WAITS,
    // else gives back its request and I/O context. The work itself may be gone already.
    void (*finish_work)(norvan_ioctx* ioctx, uint32_t flags);
    // Returns the channel's idle per-processor free lists of the calling processor.
    void (*age_idle)(tessela_channel* channel);
};

// Every slot must be set. The table stays registered across stop and start; null withdraws it.
void cpu_workers_register_ops(const cpu_completion_ops* ops);

// Channels whose idle per-processor free lists a quiet worker returns.
struct cpu_idle_channel {
    LIST_ENTRY link;
    tessela_channel* channel;
};
extern LIST_ENTRY nrv_idle_channels;
extern knrv_spinlock nrv_idle_channels_lock;

// 0, -12, -22 without registered operations, or the error of starting a worker's thread or of joining
// the processor-change list; a failed start has stopped the threads it started and freed what it made.
int cpu_workers_start(void);
void cpu_workers_stop(void);
// Waits until every worker thread started has taken its last step, those the stop gave up on included,
// so that nothing of the workers runs once it returns. PASSIVE, after cpu_workers_stop.
void cpu_workers_join(void);
// Hands each retired request (linked through its queue link; the list is emptied) to its worker.
void cpu_queue_completions(LIST_ENTRY* list);
void cpu_queue_work(tessela_channel* channel, cpu_block_work* work, uint32_t bytes_done, int32_t status);
int cpu_select(tessela_channel* channel, int preferred);
void cpu_hotplug_callback(int event, ULONG cpu);

// The worker object of a processor, null outside the set or when no workers run.
nrv_cpu_var* cpu_worker(ULONG cpu);
ULONG cpu_worker_count(void);
