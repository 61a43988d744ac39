// The interrupt controller: connections of ISRs to vectors, one interrupt thread per processor that
// presents raised vectors, level lines with storm detection, and synchronisation with an ISR.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "internal.h"
#include "nrvplat/hardware.h"

namespace nrvplat::detail {

namespace {

constexpr uint32_t storm_limit = 100000;

struct Connection {
    int id = 0;
    uint32_t vector = 0;
    IsrFn isr = nullptr;
    void* context = nullptr;
    KIRQL irql = 0;
    uint32_t message = 0;
    uint32_t processor = 0;
    std::mutex lock;  // the interrupt lock: held while the ISR or a synchronised call runs
    bool connected = true;  // under g_mu and lock
    std::atomic<uint64_t> calls{0};
};

struct Line {
    std::vector<std::shared_ptr<Connection>> connections;  // connection order
    bool pending = false;
    bool asserted = false;
    bool masked = false;
    uint32_t unclaimed = 0;
};

struct IrqCpu {
    uint32_t index = 0;
    std::deque<uint32_t> queue;  // pending vectors
    bool busy = false;
    std::condition_variable cv;
    std::thread thread;
};

std::mutex g_mu;
std::condition_variable g_idle_cv;
std::map<uint32_t, Line> g_lines;
std::map<int, std::shared_ptr<Connection>> g_connections;
std::map<uint32_t, std::unique_ptr<IrqCpu>> g_cpus;
int g_next_id = 0;
bool g_running = false;
bool g_stopping = false;

thread_local Connection* t_in_isr = nullptr;

IrqCpu* irq_cpu_for(uint32_t index);

// Queues the vector on its first connection's processor (caller holds g_mu).
void present(uint32_t vector, Line& line) {
    if (line.pending || line.masked || line.connections.empty()) return;
    line.pending = true;
    IrqCpu* cpu = irq_cpu_for(line.connections.front()->processor);
    cpu->queue.push_back(vector);
    cpu->cv.notify_one();
}

// One ISR call under the connection's lock, at its level, as an ISR of this processor.
bool call_isr(KThread* t, Connection* c) {
    std::lock_guard<std::mutex> il(c->lock);
    if (!c->connected) return false;
    set_in_dpc_or_isr(true);  // first, so the raise takes no token: ISRs pre-empt
    set_irql(t, c->irql);
    t_in_isr = c;
    bool claimed = c->isr(c->context, c->message);
    t_in_isr = nullptr;
    ++c->calls;
    if (!halted()) check_returned_clean(t, c->irql, "interrupt service routine");
    set_irql(t, PASSIVE_LEVEL);
    set_in_dpc_or_isr(false);
    return claimed;
}

void irq_thread(IrqCpu* cpu) {
    char name[32];
    snprintf(name, sizeof name, "interrupt-%u", cpu->index);
    attach_thread(name);
    KThread* t = thread_if_attached();
    bind_engine_thread(t, cpu->index);
    std::unique_lock<std::mutex> l(g_mu);
    for (;;) {
        cpu->cv.wait(l, [cpu] { return g_stopping || !cpu->queue.empty(); });
        if (g_stopping) break;
        if (halted()) {
            cpu->queue.clear();  // no ISR runs once the power is gone
            g_idle_cv.notify_all();
            continue;
        }
        uint32_t vector = cpu->queue.front();
        cpu->queue.pop_front();
        auto it = g_lines.find(vector);
        if (it == g_lines.end()) {
            g_idle_cv.notify_all();  // the line went with its last connection
            continue;
        }
        it->second.pending = false;  // a raise from here on is a new presentation
        std::vector<std::shared_ptr<Connection>> conns = it->second.connections;
        cpu->busy = true;
        l.unlock();
        bool claimed = false;
        dpc_isr_begin(cpu->index);
        for (auto& c : conns) {
            if (call_isr(t, c.get())) {
                claimed = true;
                break;
            }
        }
        l.lock();
        cpu->busy = false;
        it = g_lines.find(vector);
        if (it != g_lines.end() && it->second.asserted) {
            Line& line = it->second;
            line.unclaimed = claimed ? 0 : line.unclaimed + 1;
            if (line.unclaimed >= storm_limit) {
                line.masked = true;
                l.unlock();
                report_fault("interrupt storm", 0, FaultClass::checked, "interrupt controller", vector, storm_limit,
                             0, 0, "vector %u stayed asserted while every ISR answered FALSE %u times; masked",
                             vector, storm_limit);
                l.lock();
            } else {
                present(vector, line);
            }
        }
        g_idle_cv.notify_all();
        // The DPCs the ISR queued here run after the controller counts the ISR as done, so a DPC that
        // disconnects or synchronises with the interrupt never waits for itself.
        l.unlock();
        dpc_isr_end(t);
        l.lock();
    }
    l.unlock();
    detach_thread();
}

IrqCpu* irq_cpu_for(uint32_t index) {
    auto& slot = g_cpus[index];
    if (!slot) {
        slot = std::make_unique<IrqCpu>();
        slot->index = index;
        slot->thread = std::thread(irq_thread, slot.get());
    }
    return slot.get();
}

// The lowest active processor of (group, mask); mask 0 or none active there: the lowest active one.
uint32_t pick_processor(uint16_t group, uint64_t mask) {
    uint32_t fallback = INVALID_PROCESSOR_INDEX;
    for (uint32_t i = 0; i < possible_processors(); ++i) {
        if (!processor_is_active(i)) continue;
        if (fallback == INVALID_PROCESSOR_INDEX) fallback = i;
        uint16_t g = 0;
        uint8_t n = 0;
        if (mask && index_to_number(i, &g, &n) && g == group && (mask >> n & 1)) return i;
    }
    return fallback == INVALID_PROCESSOR_INDEX ? 0 : fallback;
}

void detach_connection(Connection* c) {
    auto it = g_lines.find(c->vector);
    if (it == g_lines.end()) return;
    auto& v = it->second.connections;
    for (auto i = v.begin(); i != v.end(); ++i) {
        if (i->get() == c) {
            v.erase(i);
            break;
        }
    }
    if (v.empty() && !it->second.asserted) g_lines.erase(it);
}

}  // namespace

void interrupts_start(const KernelConfig& config) {
    (void)config;
    std::lock_guard<std::mutex> l(g_mu);
    g_lines.clear();
    g_connections.clear();
    g_next_id = 0;
    g_running = true;
    g_stopping = false;
}

void interrupts_stop() {
    std::map<uint32_t, std::unique_ptr<IrqCpu>> cpus;
    std::map<int, std::shared_ptr<Connection>> conns;
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_running = false;
        g_stopping = true;
        for (auto& [i, c] : g_cpus) c->cv.notify_all();
        cpus.swap(g_cpus);
        conns.swap(g_connections);
        g_lines.clear();
    }
    for (auto& [i, c] : cpus) join_or_abandon(c->thread);
    if (halted()) {
        // An ISR that blocked for good holds its connection's lock: the connections are abandoned with
        // the image.
        static auto* abandoned = new std::vector<std::shared_ptr<Connection>>;
        for (auto& [id, c] : conns) abandoned->push_back(std::move(c));
        std::lock_guard<std::mutex> l(g_mu);
        g_stopping = false;
        return;
    }
    // The ISR of a connection left at stop belongs to an image about to go away.
    if (!conns.empty()) {
        report_fault("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS", 0xCE, FaultClass::checked,
                     "kernel_stop", 0, 0, 0, conns.size(), "%u interrupt(s) still connected", (unsigned)conns.size());
    }
    for (auto& [id, c] : conns) {
        std::lock_guard<std::mutex> il(c->lock);
        c->connected = false;
    }
    std::lock_guard<std::mutex> l(g_mu);
    g_stopping = false;
}

uint32_t interrupt_connections() {
    std::lock_guard<std::mutex> l(g_mu);
    return (uint32_t)g_connections.size();
}

}  // namespace nrvplat::detail

namespace nrvplat {

using namespace detail;

int irq_connect(uint32_t vector, uint16_t group, uint64_t mask, IsrFn isr, void* context, KIRQL irql,
                uint32_t message) {
    static const char* R = "irq_connect";
    if (!current_thread(R)) return 0;
    if (!isr || irql <= DISPATCH_LEVEL || irql > HIGH_LEVEL) {
        report_fault("unsupported call", 0, FaultClass::checked, R, vector, irql, 0, 0,
                     "an ISR and a device IRQL above DISPATCH are needed (IRQL %u)", irql);
        return 0;
    }
    auto c = std::make_shared<Connection>();
    c->vector = vector;
    c->isr = isr;
    c->context = context;
    c->irql = irql;
    c->message = message;
    c->processor = pick_processor(group, mask);
    std::lock_guard<std::mutex> l(g_mu);
    if (!g_running) return 0;
    c->id = ++g_next_id;
    g_connections[c->id] = c;
    Line& line = g_lines[vector];
    line.connections.push_back(c);
    if (line.asserted) present(vector, line);
    return c->id;
}

void irq_disconnect(int connection) {
    static const char* R = "irq_disconnect";
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> l(g_mu);
        auto it = g_connections.find(connection);
        if (it == g_connections.end()) return;
        c = it->second;
        if (t_in_isr == c.get()) {
            report_fault("unsupported call", 0, FaultClass::checked, R, (uint64_t)connection, 0, 0, 0,
                         "an interrupt is disconnected from inside its own ISR");
            return;
        }
        g_connections.erase(it);
        detach_connection(c.get());
    }
    // Waits for an ISR running now; any presentation after this finds the connection gone.
    std::lock_guard<std::mutex> il(c->lock);
    c->connected = false;
}

void irq_raise(uint32_t vector) {
    std::lock_guard<std::mutex> l(g_mu);
    if (!g_running) return;
    auto it = g_lines.find(vector);
    if (it == g_lines.end()) return;
    present(vector, it->second);
}

void irq_set_level(uint32_t vector, bool asserted) {
    std::lock_guard<std::mutex> l(g_mu);
    if (!g_running) return;
    Line& line = g_lines[vector];
    line.asserted = asserted;
    if (!asserted) {
        line.masked = false;
        line.unclaimed = 0;
        if (line.connections.empty() && !line.pending) g_lines.erase(vector);
        return;
    }
    present(vector, line);
}

namespace {

std::shared_ptr<Connection> find_connection(int connection, const char* routine) {
    {
        std::lock_guard<std::mutex> l(g_mu);
        auto it = g_connections.find(connection);
        if (it != g_connections.end()) return it->second;
    }
    report_fault("unsupported call", 0, FaultClass::checked, routine, (uint64_t)connection, 0, 0, 0,
                 "synchronisation with an interrupt that is not connected");
    return nullptr;
}

// Raise first, then lock: the raise takes the processor's token, so a DPC of this processor that wants
// the same lock cannot be holding the token while this thread holds the lock.
KIRQL lock_connection(KThread* t, Connection* c) {
    KIRQL old = t->irql;
    if (old < c->irql) set_irql(t, c->irql);
    c->lock.lock();
    return old;
}

void unlock_connection(KThread* t, Connection* c, KIRQL old) {
    c->lock.unlock();
    if (old < c->irql) set_irql(t, old);
}

}  // namespace

bool irq_synchronize(int connection, const std::function<bool()>& fn) {
    static const char* R = "irq_synchronize";
    KThread* t = current_thread(R);
    if (!t) return false;
    std::shared_ptr<Connection> c = find_connection(connection, R);
    if (!c || t_in_isr == c.get()) return fn();  // unknown (reported), or already under this lock
    KIRQL old = lock_connection(t, c.get());
    bool r = fn();
    unlock_connection(t, c.get(), old);
    return r;
}

KIRQL irq_acquire_lock(int connection) {
    static const char* R = "irq_acquire_lock";
    KThread* t = current_thread(R);
    if (!t) return PASSIVE_LEVEL;
    std::shared_ptr<Connection> c = find_connection(connection, R);
    if (!c) return t->irql;
    return lock_connection(t, c.get());
}

void irq_release_lock(int connection, KIRQL old_irql) {
    static const char* R = "irq_release_lock";
    KThread* t = current_thread(R);
    if (!t) return;
    std::shared_ptr<Connection> c = find_connection(connection, R);
    if (!c) return;
    unlock_connection(t, c.get(), old_irql);
}

uint32_t irq_target_processor(int connection) {
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_connections.find(connection);
    return it == g_connections.end() ? INVALID_PROCESSOR_INDEX : it->second->processor;
}

uint64_t irq_isr_calls(int connection) {
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_connections.find(connection);
    if (it == g_connections.end()) return 0;
    return it->second->calls.load();
}

void irq_settle() {
    std::unique_lock<std::mutex> l(g_mu);
    g_idle_cv.wait(l, [] {
        for (auto& [i, c] : g_cpus)
            if (c->busy || !c->queue.empty()) return false;
        return true;
    });
}

}  // namespace nrvplat
