// The one clock of the kernel (real or manual), the waiters blocked on it with their deadlines, alert
// injection, and the time routines: tick count, system time, performance counter, stall and delay.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "internal.h"

namespace nrvplat::detail {

namespace {

constexpr uint64_t tick_increment = 156'250;  // 100 ns units per tick (15.625 ms)
constexpr uint64_t counter_frequency = 10'000'000;
constexpr uint64_t kLongestSleep = 36'000'000'000;  // an hour, in 100 ns units

enum class Alert { none, once, always };

std::mutex g_disp;
// Changed under g_disp; read without it, so that asking the time does not queue behind the waiters.
std::atomic<ClockMode> g_mode{ClockMode::manual};
std::atomic<uint64_t> g_manual{0};  // manual elapsed
std::atomic<uint64_t> g_offset{0};  // real mode: what advance() added to the host's time
uint64_t g_boot_time = 0;
std::atomic<int64_t> g_real_start{0};  // steady clock, nanoseconds
std::vector<WaitBlock*> g_waiters;  // every blocked waiter
Alert g_alert = Alert::none;
std::condition_variable g_ack_cv;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t host_elapsed() { return (uint64_t)(steady_ns() - g_real_start.load()) / 100; }

uint64_t elapsed() { return g_mode.load() == ClockMode::manual ? g_manual.load() : host_elapsed() + g_offset.load(); }

void unlink(WaitBlock& wb) {
    if (!wb.entry.Flink) return;
    wb.entry.Blink->Flink = wb.entry.Flink;
    wb.entry.Flink->Blink = wb.entry.Blink;
    wb.entry.Flink = wb.entry.Blink = nullptr;
}

}  // namespace

std::mutex& dispatcher_lock() { return g_disp; }

uint64_t clock_elapsed_locked() { return elapsed(); }

uint64_t deadline_after(uint64_t now, int64_t relative) {
    uint64_t span = (uint64_t)0 - (uint64_t)relative;
    return span > UINT64_MAX - now ? UINT64_MAX : now + span;
}

void complete_waiter(WaitBlock& wb, NTSTATUS status) {
    unlink(wb);
    wb.done = true;
    wb.status = status;
    wb.cv.notify_one();
}

NTSTATUS block_on(std::unique_lock<std::mutex>& lk, WaitBlock& wb) {
    if (wb.has_deadline && wb.deadline <= clock_elapsed_locked()) {
        unlink(wb);
        return STATUS_TIMEOUT;
    }
    if (wb.alertable && g_alert != Alert::none) {
        if (g_alert == Alert::once) g_alert = Alert::none;
        unlink(wb);
        return STATUS_ALERTED;
    }
    g_waiters.push_back(&wb);
    while (!wb.done) {
        if (halt_blocks_caller()) {
            // Whatever it waited for will not come: it leaves every list, and an advance waiting to see
            // it resume is let go, before it blocks for good.
            g_waiters.erase(std::find(g_waiters.begin(), g_waiters.end(), &wb));
            unlink(wb);
            if (wb.woken_ack) {
                *wb.woken_ack = true;
                g_ack_cv.notify_all();
            }
            lk.unlock();
            park(thread_if_attached());
        }
        if (g_mode == ClockMode::real && wb.has_deadline) {
            uint64_t now = clock_elapsed_locked();
            if (now >= wb.deadline) {
                complete_waiter(wb, STATUS_TIMEOUT);
                break;
            }
            // An advance() wakes every waiter to look again, so the wait can run to the deadline (capped,
            // so that the host's time arithmetic cannot overflow).
            const uint64_t left = std::min<uint64_t>(wb.deadline - now, kLongestSleep);
            wb.cv.wait_for(lk, std::chrono::nanoseconds(left * 100));
        } else {
            wb.cv.wait(lk);
        }
    }
    g_waiters.erase(std::find(g_waiters.begin(), g_waiters.end(), &wb));
    if (wb.woken_ack) {
        *wb.woken_ack = true;
        g_ack_cv.notify_all();
    }
    return wb.status;
}

void wake_waiters_for_halt() {
    std::lock_guard<std::mutex> l(g_disp);
    for (WaitBlock* w : g_waiters) w->cv.notify_one();
}

void clock_start(const KernelConfig& config) {
    std::lock_guard<std::mutex> l(g_disp);
    g_mode = config.clock_mode;
    g_manual = 0;
    g_offset = 0;
    g_boot_time = config.boot_system_time;
    g_real_start = steady_ns();
    g_alert = Alert::none;
}

void clock_stop() {
    std::lock_guard<std::mutex> l(g_disp);
    g_alert = Alert::none;
}

}  // namespace nrvplat::detail

namespace nrvplat {

using namespace detail;

uint64_t clock_elapsed() { return elapsed(); }

uint32_t blocked_waiters() {
    std::lock_guard<std::mutex> l(g_disp);
    uint32_t n = 0;
    for (WaitBlock* w : g_waiters) n += !w->done;
    return n;
}

ClockMode clock_mode() { return g_mode.load(); }

void clock_advance(uint64_t units_100ns) {
    std::unique_lock<std::mutex> lk(g_disp);
    if (g_mode == ClockMode::real) {
        g_offset += units_100ns;
        for (WaitBlock* w : g_waiters) w->cv.notify_one();
        return;
    }
    uint64_t target = g_manual.load() + units_100ns;
    // Wake expired waiters one at a time, earliest deadline first, each seeing the clock at its deadline
    // and resumed before the next is woken.
    for (;;) {
        WaitBlock* next = nullptr;
        for (WaitBlock* w : g_waiters) {
            if (!w->done && w->has_deadline && w->deadline <= target && (!next || w->deadline < next->deadline))
                next = w;
        }
        if (!next) break;
        g_manual = std::max(g_manual.load(), next->deadline);
        bool resumed = false;
        next->woken_ack = &resumed;
        complete_waiter(*next, STATUS_TIMEOUT);
        g_ack_cv.wait(lk, [&] { return resumed; });
    }
    g_manual = std::max(g_manual.load(), target);
}

void inject_alert(bool every_time) {
    std::lock_guard<std::mutex> l(g_disp);
    g_alert = every_time ? Alert::always : Alert::once;
    // Alertable waiters already blocked are broken too.
    for (WaitBlock* w : g_waiters) {
        if (w->done || !w->alertable) continue;
        complete_waiter(*w, STATUS_ALERTED);
        if (g_alert == Alert::once) {
            g_alert = Alert::none;
            break;
        }
    }
}

void clear_alert() {
    std::lock_guard<std::mutex> l(g_disp);
    g_alert = Alert::none;
}

}  // namespace nrvplat

using namespace nrvplat;
using namespace nrvplat::detail;

extern "C" {

void KeQueryTickCount(LARGE_INTEGER* CurrentCount) {
    if (!current_thread("KeQueryTickCount") || !CurrentCount) return;
    CurrentCount->QuadPart = (LONGLONG)(clock_elapsed() / tick_increment);
}

ULONG KeQueryTimeIncrement(void) {
    if (!current_thread("KeQueryTimeIncrement")) return 0;
    return (ULONG)tick_increment;
}

void KeQuerySystemTime(LARGE_INTEGER* CurrentTime) {
    if (!current_thread("KeQuerySystemTime") || !CurrentTime) return;
    std::lock_guard<std::mutex> l(g_disp);
    CurrentTime->QuadPart = (LONGLONG)(g_boot_time + clock_elapsed_locked());
}

LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* PerformanceFrequency) {
    LARGE_INTEGER v{};
    if (!current_thread("KeQueryPerformanceCounter")) return v;
    if (PerformanceFrequency) PerformanceFrequency->QuadPart = (LONGLONG)counter_frequency;
    v.QuadPart = (LONGLONG)clock_elapsed();  // clock units are 100 ns, the counter's period
    return v;
}

void KeStallExecutionProcessor(ULONG MicroSeconds) {
    if (!current_thread("KeStallExecutionProcessor")) return;
    if (clock_mode() == ClockMode::manual) {
        // The thread's own time passing: the clock moves, and the host core goes to whoever needs it.
        clock_advance((uint64_t)MicroSeconds * 10);
        sched_yield();
        return;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
    while (std::chrono::steady_clock::now() < end) {
    }
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, LARGE_INTEGER* Interval) {
    static const char* R = "KeDelayExecutionThread";
    KThread* t = current_thread(R);
    if (!t) return STATUS_UNSUCCESSFUL;
    if (!Interval || Interval->QuadPart > 0 || WaitMode != KernelMode) {
        report_fault("unsupported call", 0, FaultClass::checked, R, (uint64_t)WaitMode,
                     Interval ? (uint64_t)Interval->QuadPart : 0, 0, 0,
                     "only relative intervals (negative, 100 ns units) in kernel mode");
        return STATUS_INVALID_PARAMETER;
    }
    check_may_block(t, R);
    WaitBlock wb;
    wb.alertable = Alertable != 0;
    wb.has_deadline = true;
    NTSTATUS s;
    {
        std::unique_lock<std::mutex> lk(g_disp);
        wb.deadline = deadline_after(clock_elapsed_locked(), Interval->QuadPart);
        s = block_on(lk, wb);
    }
    migrate_after_wait(t);
    return s == STATUS_TIMEOUT ? STATUS_SUCCESS : s;
}

}  // extern "C"
