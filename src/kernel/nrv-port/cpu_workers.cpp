// The per-processor completion workers and the barrier fan-out across them.
#include "nrv-port/cpu_workers.h"

#include <cstddef>
#include <cstring>

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_thread.h"

// The objects of one start, freed by whoever lets go last: the stop, or a thread the stop gave up on.
struct cpu_worker_set {
    nrv_cpu_var** vars;
    ULONG count;
    knrv_cache cache;
    volatile LONG refs;              // the stop's one, plus one per abandoned object
    volatile LONG restart_wanted;
};

// A barrier's pending counter first, then its items.
struct cpu_barrier_items {
    volatile LONG pending;
    LIST_ENTRY* barrier;
    cpu_barrier_item items[1];
};

LIST_ENTRY nrv_idle_channels;
knrv_spinlock nrv_idle_channels_lock;

static cpu_worker_set* volatile cpu_workers;
static const cpu_completion_ops* volatile cpu_ops;

// Worker threads not yet past their last step, of every start: the join waits for none to be left.
// Apart from the sets, so that a thread the stop gave up on can still count itself out; zero-filled,
// they need no set-up, and a start never resets them under a thread still counting out.
static knrv_spinlock cpu_threads_lock;
static knrv_cv cpu_threads_gone;
static LONG cpu_threads_alive;

static_assert(offsetof(cpu_barrier_item, marker) == sizeof(LIST_ENTRY));
static_assert(offsetof(cpu_barrier_item, marker_again) == offsetof(cpu_barrier_item, marker) + sizeof(uint32_t));

static void list_init(LIST_ENTRY* head) { head->Flink = head->Blink = head; }
static bool list_empty(const LIST_ENTRY* head) { return head->Flink == head; }
static void list_append(LIST_ENTRY* head, LIST_ENTRY* entry) {
    entry->Flink = head;
    entry->Blink = head->Blink;
    head->Blink->Flink = entry;
    head->Blink = entry;
}
static LIST_ENTRY* list_pop(LIST_ENTRY* head) {
    if (list_empty(head)) return nullptr;
    LIST_ENTRY* entry = head->Flink;
    head->Flink = entry->Flink;
    entry->Flink->Blink = head;
    return entry;
}
// Moves every entry of from to the tail of to; from is left empty.
static void list_take(LIST_ENTRY* to, LIST_ENTRY* from) {
    if (list_empty(from)) return;
    from->Flink->Blink = to->Blink;
    to->Blink->Flink = from->Flink;
    from->Blink->Flink = to;
    to->Blink = from->Blink;
    list_init(from);
}

static bool is_barrier_item(LIST_ENTRY* link) {
    uint64_t tag;
    memcpy(&tag, (const char*)link + sizeof(LIST_ENTRY), sizeof(tag));
    return tag == NRV_CPU_BARRIER_TAG;
}

void cpu_workers_register_ops(const cpu_completion_ops* ops) { cpu_ops = ops; }

static void cpu_worker_set_release(cpu_worker_set* set) {
    if (InterlockedDecrement(&set->refs) != 0) return;
    knrv_cache_destroy(&set->cache);
    knrv_free(set->vars);
    knrv_free(set);
}

nrv_cpu_var* cpu_worker(ULONG cpu) {
    cpu_worker_set* set = cpu_workers;
    return set && cpu < set->count ? set->vars[cpu] : nullptr;
}

ULONG cpu_worker_count(void) {
    cpu_worker_set* set = cpu_workers;
    return set ? set->count : 0;
}

// ---- Completing ----

static void complete_group(tessela_channel* channel, LIST_ENTRY* group) {
    if (!channel || list_empty(group)) return;
    cpu_ops->complete(channel, group);
    cpu_ops->wake_worker(channel);
}

// Returns whether anything was taken.
static bool complete_requests(LIST_ENTRY* taken) {
    bool did = false;
    LIST_ENTRY group;
    list_init(&group);
    tessela_channel* group_channel = nullptr;
    LIST_ENTRY* link;
    while ((link = list_pop(taken)) != nullptr) {
        did = true;
        if (is_barrier_item(link)) {
            // What came before the item completes first.
            complete_group(group_channel, &group);
            group_channel = nullptr;
            cpu_barrier_item* item = (cpu_barrier_item*)link;
            if (InterlockedDecrement(item->pending) == 0) {
                cpu_barrier_items* array = (cpu_barrier_items*)item->pending;
                LIST_ENTRY* barrier = array->barrier;
                knrv_free(array);
                LIST_ENTRY alone;
                list_init(&alone);
                list_append(&alone, barrier);
                complete_group(cpu_ops->channel_of(barrier), &alone);
            }
            continue;
        }
        tessela_channel* channel = cpu_ops->channel_of(link);
        if (group_channel && channel != group_channel) {
            complete_group(group_channel, &group);
        }
        group_channel = channel;
        list_append(&group, link);
    }
    complete_group(group_channel, &group);
    return did;
}

static bool run_block_work(LIST_ENTRY* taken) {
    bool did = false;
    LIST_ENTRY* link;
    while ((link = list_pop(taken)) != nullptr) {
        did = true;
        cpu_block_work* work = (cpu_block_work*)((char*)link - offsetof(cpu_block_work, link));
        const uint32_t flags = work->flags;
        norvan_ioctx* ioctx = work->ioctx;
        if (work->complete) work->complete(work, work->bytes_done, work->status);
        if (ioctx) cpu_ops->finish_work(ioctx, flags);
    }
    return did;
}

// The list is read only under its lock, which channels joining or leaving hold too. A pass that finds
// the lock taken is skipped: aging can wait for the next quiet pass, a worker must not spin for it.
static void idle_pass(void) {
    if (!knrv_spin_trylock(&nrv_idle_channels_lock)) return;
    for (LIST_ENTRY* l = nrv_idle_channels.Flink; l != &nrv_idle_channels; l = l->Flink) {
        cpu_idle_channel* idle = (cpu_idle_channel*)((char*)l - offsetof(cpu_idle_channel, link));
        cpu_ops->age_idle(idle->channel);
    }
    knrv_spin_unlock(&nrv_idle_channels_lock);
}

// ---- Threads ----

static int cpu_worker_thread(void* arg);

static void count_thread(LONG change) {
    knrv_spin_lock(&cpu_threads_lock);
    cpu_threads_alive += change;
    if (cpu_threads_alive == 0) knrv_cv_broadcast(&cpu_threads_gone);
    knrv_spin_unlock(&cpu_threads_lock);
}

// Starts the worker's thread, claimed by the caller; a thread that will not run gives the claim back, so
// the stop never waits for it.
static int start_thread(nrv_cpu_var* var) {
    count_thread(1);
    const int rc = knrv_kthread_create_on_cpu(cpu_worker_thread, var, nullptr, (ULONG)var->index,
                                              NRV_CPU_THREAD_NAME, var->index);
    if (rc != 0) {
        knrv_spin_lock(&var->lock);
        var->thread = 0;
        knrv_spin_unlock(&var->lock);
        count_thread(-1);
    }
    return rc;
}

static void restart_worker(knrv_work* work) {
    nrv_cpu_var* var = (nrv_cpu_var*)((char*)work - offsetof(nrv_cpu_var, restart));
    (void)start_thread(var);  // logged; the processor stays without a worker until it is added again
}

// A processor added at run time gets its thread from a running worker, at passive level, whether or not
// a device exists to run a work item for it. The claim is made under the object's lock, so the stop
// either sees the restart still pending (no thread will come) or a thread that will reach state 3.
static void run_pending_restarts(cpu_worker_set* set) {
    if (!InterlockedExchange(&set->restart_wanted, 0)) return;
    for (ULONG i = 0; i < set->count; ++i) {
        nrv_cpu_var* var = set->vars[i];
        // Creating a thread on an inactive processor does nothing: no claim for it. Asked before the
        // lock, since at raised level an older system answers every processor active.
        if (!var || !knrv_cpu_online(i)) continue;
        knrv_spin_lock(&var->lock);
        void (*func)(knrv_work*) = nullptr;
        if (var->restart_pending && !var->thread && var->state == NRV_CPU_NEW && var->restart.func) {
            func = var->restart.func;
            var->restart_pending = 0;
            var->thread = 1;
        }
        knrv_spin_unlock(&var->lock);
        if (func) func(&var->restart);
    }
}

// Whether the worker still runs normally: once stopping it leaves other objects alone, since the stop
// may free them while it is still finishing.
static bool worker_running(nrv_cpu_var* var) {
    knrv_spin_lock(&var->lock);
    const bool running = var->state == NRV_CPU_RUNNING;
    knrv_spin_unlock(&var->lock);
    return running;
}

static int cpu_worker_thread(void* arg) {
    nrv_cpu_var* var = (nrv_cpu_var*)arg;
    cpu_worker_set* set = var->set;
    knrv_spin_lock(&var->lock);
    if (var->state == NRV_CPU_NEW) var->state = NRV_CPU_RUNNING;
    knrv_spin_unlock(&var->lock);

    for (;;) {
        LIST_ENTRY completions, work;
        list_init(&completions);
        list_init(&work);
        knrv_spin_lock(&var->lock);
        if (var->state == NRV_CPU_STOP) {
            knrv_spin_unlock(&var->lock);
            break;
        }
        if (list_empty(&var->completions)) {
            while (list_empty(&var->work) && var->state != NRV_CPU_STOP && list_empty(&var->completions) &&
                   !InterlockedCompareExchange(&set->restart_wanted, 0, 0)) {
                if (knrv_cv_wait(&var->wake, &var->lock, NRV_CPU_WAIT_US, TRUE) == KNRV_WAIT_TIMED_OUT) break;
            }
        }
        list_take(&completions, &var->completions);
        list_take(&work, &var->work);
        var->busy = !list_empty(&completions) || !list_empty(&work);
        const bool busy = var->busy != 0;
        knrv_spin_unlock(&var->lock);

        bool did = complete_requests(&completions);
        did = run_block_work(&work) || did;
        if (busy) {
            knrv_spin_lock(&var->lock);
            var->busy = 0;
            knrv_spin_unlock(&var->lock);
        }
        if (!did) idle_pass();
        if (worker_running(var)) run_pending_restarts(set);
    }

    knrv_spin_lock(&var->lock);
    var->state = NRV_CPU_STOPPED;
    var->thread = 0;
    const bool abandoned = var->abandoned != 0;
    knrv_cv_broadcast(&var->wake);
    knrv_spin_unlock(&var->lock);
    if (abandoned) {
        knrv_cache_free(&set->cache, var);
        cpu_worker_set_release(set);
    }
    // The last step: the join may let everything go once the count reaches 0.
    count_thread(-1);
    return 0;
}

// ---- Queueing ----

int cpu_select(tessela_channel* channel, int preferred) {
    const ULONG count = cpu_worker_count();
    if (preferred < 0 || (ULONG)preferred >= count) preferred = -1;
    if (preferred >= 0) {
        if (knrv_cpu_online((ULONG)preferred)) return preferred;
        if (channel) cpu_ops->count_offline(channel);
    }
    return (int)knrv_current_cpu();
}

// Appends under the worker's lock; true when its list was empty (the caller signals).
static bool append_completion(nrv_cpu_var* var, LIST_ENTRY* link) {
    knrv_spin_lock(&var->lock);
    const bool was_empty = list_empty(&var->completions);
    list_append(&var->completions, link);
    knrv_spin_unlock(&var->lock);
    return was_empty;
}

static void barrier_fan_out(cpu_worker_set* set, LIST_ENTRY* barrier, ULONG target) {
    const ULONG n = set->count;
    const size_t bytes = offsetof(cpu_barrier_items, items) + (size_t)n * sizeof(cpu_barrier_item);
    cpu_barrier_items* array = (cpu_barrier_items*)knrv_malloc(bytes, KNRV_TAG_SMALL);
    if (!array) {
        // Without items the barrier can only keep its order on its own worker.
        if (append_completion(set->vars[target], barrier)) knrv_cv_signal(&set->vars[target]->wake);
        return;
    }
    array->pending = (LONG)n;
    array->barrier = barrier;
    LONG skipped = 0;
    for (ULONG i = 0; i < n; ++i) {
        cpu_barrier_item* item = &array->items[i];
        item->marker = item->marker_again = NRV_CPU_MARK_BARRIER;
        item->pending = &array->pending;
        if (i == target) continue;
        nrv_cpu_var* var = set->vars[i];
        knrv_spin_lock(&var->lock);
        // A worker still completing what it took counts as pending even with an empty list.
        const bool idle = var->state != NRV_CPU_RUNNING || (list_empty(&var->completions) && !var->busy);
        bool signal = false;
        if (idle) {
            ++skipped;
        } else {
            signal = list_empty(&var->completions);
            list_append(&var->completions, &item->link);
        }
        knrv_spin_unlock(&var->lock);
        if (signal) knrv_cv_signal(&var->wake);
    }
    InterlockedExchangeAdd(&array->pending, -skipped);
    if (append_completion(set->vars[target], &array->items[target].link)) knrv_cv_signal(&set->vars[target]->wake);
}

void cpu_queue_completions(LIST_ENTRY* list) {
    cpu_worker_set* set = cpu_workers;
    if (!set) {
        // No workers: complete in place, channel by channel.
        while (!list_empty(list)) {
            LIST_ENTRY group;
            list_init(&group);
            tessela_channel* channel = cpu_ops->channel_of(list->Flink);
            while (!list_empty(list) && cpu_ops->channel_of(list->Flink) == channel) {
                list_append(&group, list_pop(list));
            }
            complete_group(channel, &group);
        }
        return;
    }
    nrv_cpu_var* pending_signal = nullptr;
    LIST_ENTRY* link;
    while ((link = list_pop(list)) != nullptr) {
        const ULONG cpu = (ULONG)cpu_select(cpu_ops->channel_of(link), cpu_ops->preferred_cpu(link));
        nrv_cpu_var* var = set->vars[cpu < set->count ? cpu : 0];
        if (pending_signal && pending_signal != var) {
            knrv_cv_signal(&pending_signal->wake);
            pending_signal = nullptr;
        }
        if (cpu_ops->is_barrier(link)) {
            barrier_fan_out(set, link, (ULONG)var->index);
            continue;
        }
        append_completion(var, link);
        pending_signal = var;
    }
    if (pending_signal) knrv_cv_signal(&pending_signal->wake);
}

void cpu_queue_work(tessela_channel* channel, cpu_block_work* work, uint32_t bytes_done, int32_t status) {
    work->bytes_done = bytes_done;
    work->status = status;
    cpu_worker_set* set = cpu_workers;
    if (!set) {
        LIST_ENTRY alone;
        list_init(&alone);
        list_append(&alone, &work->link);
        run_block_work(&alone);
        return;
    }
    const ULONG cpu = (ULONG)cpu_select(channel, work->cpu);
    nrv_cpu_var* var = set->vars[cpu < set->count ? cpu : 0];
    knrv_spin_lock(&var->lock);
    const bool was_empty = list_empty(&var->work);
    list_append(&var->work, &work->link);
    knrv_spin_unlock(&var->lock);
    if (was_empty) knrv_cv_signal(&var->wake);
}

// Marks a processor without a thread for a restart; false when it already has one.
static bool mark_restart(nrv_cpu_var* var) {
    knrv_spin_lock(&var->lock);
    const bool mark = !var->thread && var->restart.func;
    if (mark) {
        var->state = NRV_CPU_NEW;
        var->restart_pending = 1;
    }
    knrv_spin_unlock(&var->lock);
    return mark;
}

// Wakes the running workers under their locks, so none misses the restart between its check and its wait.
static void wake_for_restarts(cpu_worker_set* set) {
    InterlockedExchange(&set->restart_wanted, 1);
    for (ULONG i = 0; i < set->count; ++i) {
        nrv_cpu_var* var = set->vars[i];
        knrv_spin_lock(&var->lock);
        if (var->state == NRV_CPU_RUNNING) knrv_cv_broadcast(&var->wake);
        knrv_spin_unlock(&var->lock);
    }
}

void cpu_hotplug_callback(int event, ULONG cpu) {
    cpu_worker_set* set = cpu_workers;
    if (event != KNRV_CPU_HOTPLUG_ADDED || !set || cpu >= set->count) return;
    // A processor whose worker already runs keeps it: a second thread would share its object.
    if (mark_restart(set->vars[cpu])) wake_for_restarts(set);
}

// ---- Start and stop ----

int cpu_workers_start(void) {
    if (!cpu_ops) return -KNRV_EINVAL;
    list_init(&nrv_idle_channels);
    knrv_spin_lock_init(&nrv_idle_channels_lock);
    const ULONG count = knrv_possible_cpu_count();
    const size_t slots = count ? count : 1;
    int rc = -KNRV_ENOMEM;
    cpu_worker_set* set = (cpu_worker_set*)knrv_malloc(sizeof(cpu_worker_set), KNRV_TAG_SMALL);
    if (!set) return -KNRV_ENOMEM;
    memset(set, 0, sizeof(*set));
    set->refs = 1;
    set->vars = (nrv_cpu_var**)knrv_malloc(sizeof(nrv_cpu_var*) * slots, KNRV_TAG_LARGE);
    if (!set->vars) goto out_free_set;
    memset(set->vars, 0, sizeof(nrv_cpu_var*) * slots);
    if (__knrv_create_cache(&set->cache, NRV_CPU_VAR_CACHE_NAME, NRV_CPU_VAR_OBJECT_SIZE) != 0) goto out_free_vars;
    for (ULONG i = 0; i < count; ++i) {
        nrv_cpu_var* var = (nrv_cpu_var*)knrv_cache_alloc(&set->cache);
        if (!var) goto out_free_objects;
        memset(var, 0, sizeof(*var));
        var->index = (int32_t)i;
        knrv_cv_init(&var->wake);
        knrv_spin_lock_init(&var->lock);
        list_init(&var->completions);
        list_init(&var->work);
        var->restart.func = restart_worker;
        var->state = NRV_CPU_NEW;
        var->set = set;
        set->vars[i] = var;
    }
    set->count = count;
    cpu_workers = set;
    for (ULONG i = 0; i < count; ++i) {
        if (!knrv_cpu_online(i)) continue;
        set->vars[i]->thread = 1;
        // Completions for this processor would wait for a worker that never comes.
        rc = start_thread(set->vars[i]);
        if (rc != 0) goto out_stop_workers;
    }
    rc = knrv_cpu_hotplug_register(cpu_hotplug_callback);
    if (rc != 0) goto out_stop_workers;
    {
        // A processor added between the scan and joining the list was told to no member.
        bool missed = false;
        for (ULONG i = 0; i < count; ++i) {
            if (knrv_cpu_online(i) && mark_restart(set->vars[i])) missed = true;
        }
        if (missed) wake_for_restarts(set);
    }
    return 0;

out_stop_workers:
    // The threads started run: the stop takes them and every object back.
    cpu_workers_stop();
    cpu_workers_join();
    return rc;
out_free_objects:
    for (ULONG i = 0; i < count; ++i) {
        if (set->vars[i]) knrv_cache_free(&set->cache, set->vars[i]);
    }
    knrv_cache_destroy(&set->cache);
out_free_vars:
    knrv_free(set->vars);
out_free_set:
    knrv_free(set);
    return rc;
}

void cpu_workers_stop(void) {
    cpu_worker_set* set = cpu_workers;
    if (!set) return;
    knrv_cpu_hotplug_unregister(cpu_hotplug_callback);
    for (ULONG i = 0; i < set->count; ++i) {
        nrv_cpu_var* var = set->vars[i];
        knrv_spin_lock(&var->lock);
        var->restart.func = nullptr;
        var->restart_pending = 0;
        if (!var->thread) {
            var->state = NRV_CPU_STOPPED;
        } else {
            var->state = NRV_CPU_STOP;
            knrv_cv_broadcast(&var->wake);
        }
        knrv_spin_unlock(&var->lock);
    }
    for (ULONG i = 0; i < set->count; ++i) {
        nrv_cpu_var* var = set->vars[i];
        knrv_spin_lock(&var->lock);
        int timeouts = 0;
        while (var->state != NRV_CPU_STOPPED && timeouts < NRV_CPU_STOP_WAITS) {
            if (knrv_cv_wait(&var->wake, &var->lock, NRV_CPU_WAIT_US, FALSE) == KNRV_WAIT_TIMED_OUT) ++timeouts;
        }
        if (var->state != NRV_CPU_STOPPED) {
            // Its thread still runs: it keeps the object and gives it back when it ends.
            var->abandoned = 1;
            InterlockedIncrement(&set->refs);
        }
        const bool abandoned = var->abandoned != 0;
        knrv_spin_unlock(&var->lock);
        if (abandoned) {
            knrv_print(NRV_CPU_MSG_STOP_TIMEOUT, KNRV_LEVEL_ERROR);
            set->vars[i] = nullptr;
        }
    }
    cpu_workers = nullptr;
    for (ULONG i = 0; i < set->count; ++i) {
        if (set->vars[i]) knrv_cache_free(&set->cache, set->vars[i]);
    }
    cpu_worker_set_release(set);
}

void cpu_workers_join(void) {
    knrv_spin_lock(&cpu_threads_lock);
    while (cpu_threads_alive != 0) knrv_cv_wait(&cpu_threads_gone, &cpu_threads_lock, KNRV_WAIT_FOREVER, FALSE);
    knrv_spin_unlock(&cpu_threads_lock);
}
