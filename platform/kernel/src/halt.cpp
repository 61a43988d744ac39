// The halted kernel of an in-process power cut: the threads that block for good, the one thread that goes
// on to tear the machine down, and the joins that let a blocked thread go.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "internal.h"

namespace nrvplat::detail {

namespace {

struct HaltState {
    std::mutex mu;
    std::condition_variable parked_cv;  // a thread has blocked for good
    std::condition_variable never;      // what the blocked threads wait on
    std::set<std::thread::id> parked;
    std::set<std::thread::id> left;  // kernel threads that detached while the kernel was halted
};

constexpr int join_grace_ms = 100;

// Never destroyed: blocked threads wait on it until the process ends, through any later kernels.
HaltState& state() {
    static HaltState* s = new HaltState;
    return *s;
}

std::atomic<bool> g_halted{false};
std::atomic<std::thread::id> g_survivor{};

const void* host_base() {
    static const void* base = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<void*>(&host_base), &info) ? info.dli_fbase : nullptr;
    }();
    return base;
}

}  // namespace

bool from_image(const void* caller) {
    Dl_info info{};
    return caller && dladdr(caller, &info) && info.dli_fbase && info.dli_fbase != host_base();
}

bool halt_blocks_caller() {
    // Sequentially consistent, as word_wait's note that it sleeps and halt()'s look for sleepers are.
    return g_halted.load() && thread_if_attached() &&
           std::this_thread::get_id() != g_survivor.load();
}

void park(KThread* t) {
    if (t) {
        // What it held of the processors goes back, so the survivor can still raise its level.
        drop_token(t);
        forget_thread(t);
    }
    HaltState& s = state();
    std::unique_lock<std::mutex> lk(s.mu);
    s.parked.insert(std::this_thread::get_id());
    s.parked_cv.notify_all();
    for (;;) s.never.wait(lk);
}

}  // namespace nrvplat::detail

namespace nrvplat {

using namespace detail;

void halt(std::thread::id survivor) {
    {
        std::lock_guard<std::mutex> lk(state().mu);
        g_survivor = survivor;
        g_halted = true;
    }
    wake_waiters_for_halt();
    // Threads asleep on a spin lock or a processor token look again and block for good. One that noted
    // its sleep before the halt but was not asleep yet misses a wake-up: a later round wakes it. The
    // survivor sleeps on; it may wait for what the caller gives back only once it blocks.
    while (wake_word_sleepers(survivor)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool halted() { return g_halted.load(std::memory_order_acquire); }

void park_if_halted() {
    if (halt_blocks_caller()) park(thread_if_attached());
}

bool parked(std::thread::id thread) {
    HaltState& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.parked.count(thread) != 0;
}

void join_or_abandon(std::thread& thread) {
    if (!thread.joinable()) return;
    const std::thread::id id = thread.get_id();
    if (!halted()) {
        thread.join();
        return;
    }
    HaltState& s = state();
    std::unique_lock<std::mutex> lk(s.mu);
    // A kernel thread runs until it blocks or leaves the kernel; a thread that has not become one within
    // the grace never will and ends without the driver.
    const auto grace_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(join_grace_ms);
    while (!s.parked.count(id) && !s.left.count(id) &&
           (thread_registered(id) || std::chrono::steady_clock::now() < grace_end))
        s.parked_cv.wait_for(lk, std::chrono::milliseconds(2));
    const bool blocked = s.parked.count(id) != 0;
    s.left.erase(id);
    lk.unlock();
    if (blocked) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace nrvplat

namespace nrvplat::detail {

// Called by kernel_start: a new kernel begins unhalted.
void halt_reset() {
    std::lock_guard<std::mutex> lk(state().mu);
    g_halted = false;
    g_survivor = std::thread::id{};
    state().left.clear();
}

void note_thread_left() {
    if (!halted()) return;
    HaltState& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.left.insert(std::this_thread::get_id());
    s.parked_cv.notify_all();
}

}  // namespace nrvplat::detail
