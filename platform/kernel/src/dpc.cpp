// The DPC engine: one DPC thread per processor (started when a DPC first targets it), FIFO, each DPC
// run at DISPATCH holding its processor's token, as a DPC of that processor.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "internal.h"
#include "nrvplat/hardware.h"

namespace nrvplat::detail {

namespace {

struct Cpu {
    uint32_t index = 0;
    std::deque<KDPC*> queue;
    KDPC* running = nullptr;
    std::condition_variable cv;
    std::thread thread;
};

std::mutex g_mu;
std::condition_variable g_idle_cv;  // a DPC finished
std::map<uint32_t, std::unique_ptr<Cpu>> g_cpus;
bool g_stopping = false;
bool g_running = false;
bool g_concurrency = false;

// The processor whose interrupt thread is running ISRs on this thread (-1: none), and whether they
// queued a DPC there that this thread is to run once they return.
thread_local int t_isr_processor = -1;
thread_local bool t_isr_queued = false;

// The thread record a processor's engine threads (DPC, interrupt) take: bound to that processor.
void bind_to(KThread* t, uint32_t index) {
    uint16_t group = 0;
    uint8_t number = 0;
    if (!index_to_number(index, &group, &number)) return;
    std::vector<uint64_t> affinity(group_count(), 0);
    if (group < affinity.size()) affinity[group] = 1ull << number;
    t->affinity = affinity;
    t->processor = index;
}

// Runs the head of the processor's queue on t, which holds the processor at DISPATCH, and returns to
// PASSIVE (g_mu held on entry and on return).
void run_front(Cpu* cpu, KThread* t, std::unique_lock<std::mutex>& l) {
    if (g_stopping || cpu->queue.empty()) {
        l.unlock();
        set_irql(t, PASSIVE_LEVEL);
        l.lock();
        return;
    }
    KDPC* dpc = cpu->queue.front();
    cpu->queue.pop_front();
    dpc->DpcData = nullptr;
    cpu->running = dpc;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
    l.unlock();
    set_in_dpc_or_isr(true);
    if (routine) routine(dpc, context, a1, a2);
    set_in_dpc_or_isr(false);
    if (!halted()) check_returned_clean(t, DISPATCH_LEVEL, "DPC routine");
    set_irql(t, PASSIVE_LEVEL);
    l.lock();
    cpu->running = nullptr;
    g_idle_cv.notify_all();
}

void dpc_thread(Cpu* cpu) {
    char name[32];
    snprintf(name, sizeof name, "dpc-%u", cpu->index);
    attach_thread(name);
    KThread* t = thread_if_attached();
    bind_to(t, cpu->index);
    std::unique_lock<std::mutex> l(g_mu);
    for (;;) {
        cpu->cv.wait(l, [cpu] { return g_stopping || !cpu->queue.empty(); });
        if (g_stopping) break;
        if (halted()) {
            // No DPC starts once the power is gone.
            for (KDPC* d : cpu->queue) d->DpcData = nullptr;
            cpu->queue.clear();
            continue;
        }
        // The DPC leaves its queue only once it holds the processor: until then a queueing answers
        // FALSE and a removal still cancels it, as when a real processor drains its DPC queue.
        l.unlock();
        set_irql(t, DISPATCH_LEVEL);  // waits for this processor's token: nothing else runs here at DISPATCH
        l.lock();
        run_front(cpu, t, l);
    }
    l.unlock();
    detach_thread();
}

// The processor's engine, started on first use (caller holds g_mu).
Cpu* cpu_for(uint32_t index) {
    auto& slot = g_cpus[index];
    if (!slot) {
        slot = std::make_unique<Cpu>();
        slot->index = index;
        slot->thread = std::thread(dpc_thread, slot.get());
    }
    return slot.get();
}

uint32_t first_active() {
    for (uint32_t i = 0; i < possible_processors(); ++i)
        if (processor_is_active(i)) return i;
    return 0;
}

// Another active processor than `busy`, the next one up (wrapping).
uint32_t other_active(uint32_t busy) {
    uint32_t n = possible_processors();
    for (uint32_t k = 1; k < n; ++k) {
        uint32_t i = (busy + k) % n;
        if (processor_is_active(i)) return i;
    }
    return busy;
}

bool is_running(KDPC* dpc, uint32_t* where) {
    for (auto& [i, c] : g_cpus) {
        if (c->running == dpc) {
            *where = i;
            return true;
        }
    }
    return false;
}

}  // namespace

void dpc_start(const KernelConfig& config) {
    (void)config;
    std::lock_guard<std::mutex> l(g_mu);
    g_stopping = false;
    g_running = true;
    g_concurrency = false;
}

void dpc_stop() {
    std::map<uint32_t, std::unique_ptr<Cpu>> cpus;
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_stopping = true;
        g_running = false;
        for (auto& [i, c] : g_cpus) {
            for (KDPC* d : c->queue) d->DpcData = nullptr;
            c->queue.clear();
            c->cv.notify_all();
        }
        cpus.swap(g_cpus);
    }
    for (auto& [i, c] : cpus) join_or_abandon(c->thread);
    std::lock_guard<std::mutex> l(g_mu);
    g_stopping = false;
}

uint32_t dpcs_pending() {
    std::lock_guard<std::mutex> l(g_mu);
    uint32_t n = 0;
    for (auto& [i, c] : g_cpus) n += (uint32_t)c->queue.size();
    return n;
}

void bind_engine_thread(KThread* t, uint32_t index) { bind_to(t, index); }

void dpc_isr_begin(uint32_t processor) {
    t_isr_processor = (int)processor;
    t_isr_queued = false;
}

void dpc_isr_end(KThread* t) {
    t_isr_processor = -1;
    if (!t_isr_queued) return;
    t_isr_queued = false;
    std::unique_lock<std::mutex> l(g_mu);
    auto it = g_cpus.find(t->processor);
    if (it == g_cpus.end()) return;
    Cpu* cpu = it->second.get();
    while (!g_stopping && !cpu->queue.empty()) {
        // Never waits for the processor: what it cannot run at once goes to the DPC thread, so a DPC
        // that waits for an interrupt of its processor still sees it served.
        if (halted() || !try_raise_to_dispatch(t)) {
            cpu->cv.notify_one();
            return;
        }
        run_front(cpu, t, l);
    }
}

}  // namespace nrvplat::detail

namespace nrvplat {

void set_dpc_concurrency(bool on) {
    std::lock_guard<std::mutex> l(detail::g_mu);
    detail::g_concurrency = on;
}

uint32_t pending_dpcs() { return detail::dpcs_pending(); }

}  // namespace nrvplat

using namespace nrvplat;
using namespace nrvplat::detail;

extern "C" {

void KeInitializeDpc(KDPC* Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    if (!current_thread("KeInitializeDpc") || !Dpc) return;
    *Dpc = KDPC{};
    Dpc->Type = 0x13;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

BOOLEAN KeInsertQueueDpc(KDPC* Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    static const char* R = "KeInsertQueueDpc";
    KThread* self = current_thread(R);
    if (!self || !Dpc) return FALSE;
    std::lock_guard<std::mutex> l(g_mu);
    if (!g_running) return FALSE;
    if (Dpc->DpcData) return FALSE;
    uint32_t target = Dpc->Number ? (uint32_t)Dpc->Number - 1 : self->processor;
    if (!processor_is_active(target)) target = first_active();
    uint32_t where = 0;
    if (g_concurrency && is_running(Dpc, &where) && where == target) target = other_active(where);
    Cpu* cpu = cpu_for(target);
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    Dpc->DpcData = cpu;
    cpu->queue.push_back(Dpc);
    if (t_isr_processor == (int)target) {
        t_isr_queued = true;  // the interrupt thread runs it once its ISR returns, without a wake-up
    } else {
        cpu->cv.notify_one();
    }
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(KDPC* Dpc) {
    if (!current_thread("KeRemoveQueueDpc") || !Dpc) return FALSE;
    std::lock_guard<std::mutex> l(g_mu);
    auto* cpu = static_cast<Cpu*>(Dpc->DpcData);
    if (!cpu) return FALSE;
    for (auto it = cpu->queue.begin(); it != cpu->queue.end(); ++it) {
        if (*it == Dpc) {
            cpu->queue.erase(it);
            break;
        }
    }
    Dpc->DpcData = nullptr;
    g_idle_cv.notify_all();  // a flush may be waiting for this queue to empty
    return TRUE;
}

NTSTATUS KeSetTargetProcessorDpcEx(KDPC* Dpc, PROCESSOR_NUMBER* ProcNumber) {
    static const char* R = "KeSetTargetProcessorDpcEx";
    if (!current_thread(R)) return STATUS_UNSUCCESSFUL;
    if (!Dpc || !ProcNumber) return STATUS_INVALID_PARAMETER;
    ULONG index = KeGetProcessorIndexFromNumber(ProcNumber);
    if (index == INVALID_PROCESSOR_INDEX || index >= 0xFFFF) return STATUS_INVALID_PARAMETER;
    Dpc->Number = (USHORT)(index + 1);
    return STATUS_SUCCESS;
}

void KeFlushQueuedDpcs(void) {
    static const char* R = "KeFlushQueuedDpcs";
    KThread* self = current_thread(R);
    if (!self) return;
    require_irql_at_most(PASSIVE_LEVEL, R);
    std::unique_lock<std::mutex> l(g_mu);
    auto idle = [self] {
        for (auto& [i, c] : g_cpus) {
            if (!c->queue.empty()) return false;
            if (c->running && !(self->in_dpc_or_isr && self->processor == i)) return false;
        }
        return true;
    };
    // A DPC that blocked at a power cut never ends: the waiter blocks for good as well.
    while (!g_idle_cv.wait_for(l, std::chrono::milliseconds(5), idle)) {
        if (halted()) {
            l.unlock();
            park_if_halted();
            return;
        }
    }
}

}  // extern "C"
