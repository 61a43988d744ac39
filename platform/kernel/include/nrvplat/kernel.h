// The kernel stand-in's own control surface, for the host (tests, the machine): configuration, start
// and stop, kernel-thread registration, fault reports, the clock, topology and optional routines.
// Driver code never includes this; it calls the routines of <nt/ntddk.h>.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nt/ke.h"

namespace nrvplat {

enum class ClockMode { real, manual };

struct ProcessorGroup {
    uint32_t possible = 8;       // processors the group can hold
    uint64_t active_mask = 0xFF;  // active ones; possible-but-inactive ones can be hot-added
};

struct NumaNode {
    uint16_t number = 0;
    uint16_t group = 0;
    uint64_t mask = 0xFF;
};

struct OsVersion {
    uint32_t major = 6, minor = 1, build = 7601;
    uint16_t service_pack_major = 1, service_pack_minor = 0;
};

enum class FramePlacement { scattered, contiguous };

struct KernelConfig {
    std::vector<ProcessorGroup> groups{ProcessorGroup{}};
    std::vector<NumaNode> nodes{NumaNode{}};
    OsVersion version{};
    // Overrides of the version's defaults for routines found by name (present from 6.1 on).
    std::map<std::string, bool> optional_routines;
    ClockMode clock_mode = ClockMode::manual;
    uint64_t boot_system_time = 133'500'000'000'000'000ull;  // 100 ns since 1601 (2024-01-16)
    std::string root;                     // machine root: registry/, registry-volatile/, eventlog/, lock/
    std::string computer_name = "NRVSIM";
    std::string service_name = "nrvdrive";  // the error log's source name
    FramePlacement frame_placement = FramePlacement::scattered;
    bool frames_above_4g = false;
    uint64_t seed = 1;
    // debug.log and each event log are rotated once they reach this size: the file becomes <name>.1
    // (the one before is dropped) and a new one begins, so the newest output is kept. 0: never.
    uint64_t log_rotate_bytes = default_log_rotate_bytes;
    static constexpr uint64_t default_log_rotate_bytes = 32ull << 20;
};

// Starts every area of the stand-in (threads and processors, clock, pool and frames, registry, logging,
// PCI). One kernel per process at a time.
void kernel_start(const KernelConfig& config);
void kernel_stop();
bool kernel_running();
const KernelConfig& kernel_config();

// Host threads that call kernel routines must be kernel threads. The host registers its own threads
// (a test's main thread) here; threads made by the stand-in are registered already.
void attach_thread(const char* name);
void detach_thread();
bool is_kernel_thread();

// Fault reports (stop codes as Windows names them, and our own).
enum class FaultClass { checked, fatal };

struct FaultReport {
    std::string name;        // "IRQL_NOT_LESS_OR_EQUAL", "foreign thread", ...
    uint32_t stop_code = 0;  // 0 for our own faults
    uint64_t params[4] = {0, 0, 0, 0};
    FaultClass fault_class = FaultClass::checked;
    std::string routine;  // the kernel routine that found it
    std::string detail;
    std::string thread;
    uint32_t irql = 0;
    uint32_t processor = 0;
    std::vector<std::string> held_locks;
    std::string backtrace;
    std::string text() const;  // the full report, as written to stderr and crash.txt
};

// The hook sees every report. Without a hook a report is printed to stderr and appended to
// <root>/crash.txt; then a checked fault goes on and a fatal one ends the process with status 4.
// When the hook returns for a fatal fault, the faulting routine returns without doing its work.
using FaultHook = std::function<void(const FaultReport&)>;
void set_fault_hook(FaultHook hook);
void report_fault(const char* name, uint32_t stop_code, FaultClass fault_class, const char* routine,
                  uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4, const char* detail_format, ...)
    __attribute__((format(printf, 9, 10)));

// The clock. Elapsed time since boot in 100 ns units; in manual mode only advance() and stalls move it.
uint64_t clock_elapsed();
void clock_advance(uint64_t units_100ns);
ClockMode clock_mode();
// Kernel threads blocked right now in a wait or delay (so a test can advance once a waiter is parked).
uint32_t blocked_waiters();

// Waits that are alertable answer STATUS_ALERTED: once (the next alertable wait) or always.
void inject_alert(bool every_time);
void clear_alert();

// Topology changes: make a possible processor active and tell the registered callbacks
// (start, then added completely, on a system thread at PASSIVE). False for an unknown index.
bool hot_add_processor(uint32_t index);

// Routines found by name, switchable at run time.
void set_optional_routine(const std::string& name, bool present);

// IoGetDeviceNumaNode answers from here; a device without an entry answers STATUS_NOT_FOUND.
void set_device_numa_node(DEVICE_OBJECT* device, uint16_t node);

// Running system threads created through PsCreateSystemThread (for pending-work checks).
uint32_t live_system_threads();

// The power cut of an in-process machine. From halt() on, every kernel thread but `survivor` blocks for
// good at its next kernel call (a call from driver code, a wait, a spin, a processor it waits for), as
// on a machine whose power went; no DPC, ISR or work item starts, and a request for a driver blocks its
// sender. The survivor (the machine's own thread) then tears the stand-ins down without calling the
// driver: kernel_stop skips the unload checks. The next kernel_start begins unhalted; the threads that
// blocked stay blocked until the process ends.
void halt(std::thread::id survivor);
bool halted();
// For the stand-ins' own waits on the driver's progress: a kernel thread other than the survivor blocks
// here for good once the kernel is halted; otherwise it returns at once.
void park_if_halted();
// Joins a thread of a stand-in; in a halted kernel it waits until the thread has either ended (joined)
// or blocked for good (let go: the thread and what it holds are abandoned).
void join_or_abandon(std::thread& thread);
// True when the thread blocked for good in a halted kernel.
bool parked(std::thread::id thread);

// A stand-in's own wait for something the driver does: true once done() holds (checked under lk). In a
// halted kernel nothing more comes of the driver: a kernel thread other than the survivor blocks for
// good, any other caller gets the answer done() gives then.
template <class Done>
bool wait_on_driver(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Done done) {
    while (!done()) {
        if (halted()) {
            lk.unlock();
            park_if_halted();
            lk.lock();
            return done();
        }
        // Woken by the condition as usual; the slice only bounds how late a halt is seen.
        cv.wait_for(lk, std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace nrvplat
