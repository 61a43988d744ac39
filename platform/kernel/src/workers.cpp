// System worker threads of the System process and the I/O work items that run on them.
#include <condition_variable>
#include <deque>
#include <thread>

#include "internal.h"
#include "nrvplat/objects.h"

namespace nrvplat::detail {

namespace {

// Runs queued functions on a fixed set of worker threads that share one queue under g_mu.
// workers_start must come first, since queue_system_work drops work while the workers are not
// running. IoQueueWorkItem wraps a driver routine in such a function, and drain_system_work waits
// until the queue is empty and no item is running. workers_stop discards what has not started and
// then joins the threads.
constexpr unsigned worker_count = 4;

std::mutex g_mu;
std::condition_variable g_cv;       // work arrived or stop
std::condition_variable g_idle_cv;  // an item finished
std::deque<std::function<void()>> g_queue;
// Items taken from the queue but not yet finished; guarded by g_mu like the queue, so both can be
// judged together.
unsigned g_busy = 0;
bool g_stopping = false;
bool g_running = false;
std::vector<std::thread> g_threads;
thread_local bool t_is_worker = false;

// Holds g_mu except while an item runs, so items can queue more work and run in parallel on other
// workers.
void worker(unsigned n) {
    char name[32];
    snprintf(name, sizeof name, "system-worker-%u", n);
    attach_thread(name);
    t_is_worker = true;
    KThread* t = thread_if_attached();
    std::unique_lock<std::mutex> l(g_mu);
    for (;;) {
        g_cv.wait(l, [] { return g_stopping || !g_queue.empty(); });
        // Tested before the queue is looked at, so a stop wins over waiting work.
        if (g_stopping) break;
        if (halted()) {
            g_queue.clear();  // no work item starts once the power is gone
            g_idle_cv.notify_all();
            continue;
        }
        std::function<void()> fn = std::move(g_queue.front());
        g_queue.pop_front();
        // Raised before the lock is released; otherwise a drain could see an empty queue and no
        // busy worker while this item is still to run.
        ++g_busy;
        l.unlock();
        fn();
        if (!halted()) check_returned_clean(t, PASSIVE_LEVEL, "work item");
        // The next item must start at PASSIVE_LEVEL. This comes after the check, which would
        // otherwise see the corrected level.
        if (t->irql != PASSIVE_LEVEL) set_irql(t, PASSIVE_LEVEL);
        migrate_after_wait(t);
        l.lock();
        --g_busy;
        g_idle_cv.notify_all();
    }
    l.unlock();
    detach_thread();
}

}  // namespace

void workers_start(const KernelConfig& config) {
    (void)config;
    std::lock_guard<std::mutex> l(g_mu);
    g_stopping = false;
    g_running = true;
    g_queue.clear();
    for (unsigned i = 0; i < worker_count; ++i) g_threads.emplace_back(worker, i);
}

void workers_stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_running = false;
        g_stopping = true;
        g_queue.clear();
        // The threads are moved out so they can be joined without g_mu, which each worker needs in
        // order to leave its loop.
        threads.swap(g_threads);
        g_cv.notify_all();
    }
    for (auto& t : threads) join_or_abandon(t);
    std::lock_guard<std::mutex> l(g_mu);
    // Cleared only after the joins; a worker that had not yet seen the flag would otherwise go
    // back to waiting.
    g_stopping = false;
    g_busy = 0;  // a worker that blocked for good in a halted kernel never finishes its item
}

// Three queued and two running items give 5.
uint32_t work_items_pending() {
    std::lock_guard<std::mutex> l(g_mu);
    return (uint32_t)g_queue.size() + g_busy;
}

}  // namespace nrvplat::detail

namespace nrvplat {

using namespace detail;

void queue_system_work(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(g_mu);
    if (!g_running) return;
    g_queue.push_back(std::move(fn));
    g_cv.notify_one();
}

void drain_system_work() {
    // A worker's own item is counted in g_busy, so waiting here for zero would never end.
    if (t_is_worker) {
        report_fault("unsupported call", 0, FaultClass::checked, "drain_system_work", 0, 0, 0, 0,
                     "a system worker waits for the system workers");
        return;
    }
    std::unique_lock<std::mutex> l(g_mu);
    // An item that blocked for good in a halted kernel never finishes: the wait ends with the halt.
    wait_on_driver(l, g_idle_cv, [] { return g_queue.empty() && g_busy == 0; });
}

uint32_t pending_system_work() { return work_items_pending(); }

}  // namespace nrvplat

// The work item: its device stays referenced from queueing until the routine has returned.
struct IO_WORKITEM {
    DEVICE_OBJECT* device;
    // Guarded by g_mu; true from queueing until just before the routine is called.
    bool queued;
    bool free_after_run;
};

using namespace nrvplat;
using namespace nrvplat::detail;

extern "C" {

IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* DeviceObject) {
    static const char* R = "IoAllocateWorkItem";
    if (!current_thread(R)) return nullptr;
    require_irql_at_most(DISPATCH_LEVEL, R);
    if (!DeviceObject) return nullptr;
    return new IO_WORKITEM{DeviceObject, false, false};
}

// A queued item is only marked, because the queued function still uses it and deletes it after the
// routine has returned.
void IoFreeWorkItem(IO_WORKITEM* IoWorkItem) {
    static const char* R = "IoFreeWorkItem";
    if (!current_thread(R) || !IoWorkItem) return;
    {
        std::lock_guard<std::mutex> l(g_mu);
        if (IoWorkItem->queued) {
            IoWorkItem->free_after_run = true;
            return;
        }
    }
    delete IoWorkItem;
}

void IoQueueWorkItem(IO_WORKITEM* IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
    static const char* R = "IoQueueWorkItem";
    if (!current_thread(R) || !IoWorkItem || !WorkerRoutine) return;
    (void)QueueType;
    require_irql_at_most(DISPATCH_LEVEL, R);
    {
        std::lock_guard<std::mutex> l(g_mu);
        if (IoWorkItem->queued) {
            report_fault("DRIVER_VERIFIER_DETECTED_VIOLATION", 0xC4, FaultClass::checked, R, 0x0E, (uint64_t)IoWorkItem,
                         0, 0, "a work item is queued again before it ran");
            return;
        }
        IoWorkItem->queued = true;
    }
    // Taken before the work is queued, as a worker may run the item and drop the reference at
    // once.
    ObReferenceObject(IoWorkItem->device);
    queue_system_work([IoWorkItem, WorkerRoutine, Context] {
        DEVICE_OBJECT* device = IoWorkItem->device;
        bool free_now;
        {
            std::lock_guard<std::mutex> l(g_mu);
            // Cleared before the routine runs, so the routine may queue its own item again or free
            // it. For that reason the device and the free flag are copied to locals, and the item
            // is not read afterwards.
            IoWorkItem->queued = false;
            free_now = IoWorkItem->free_after_run;
        }
        WorkerRoutine(device, Context);
        ObDereferenceObject(device);
        if (free_now) delete IoWorkItem;
    });
}

}  // extern "C"
