// Kernel start and stop over every area, the configuration, the kernel handle table and
// RtlInitUnicodeString.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "internal.h"
#include "nrvplat/objects.h"

namespace nrvplat {

namespace {

KernelConfig g_config;
std::atomic<bool> g_running{false};

struct HandleEntry {
    detail::HandleKind kind;
    void* object;
    void (*closer)(void*);
};
std::mutex g_handles_mu;
std::map<uintptr_t, HandleEntry> g_handles;
uintptr_t g_next_handle = 0;

constexpr int halted_threads_bound_s = 10;

// Kernel handles carry the high bit, as on Windows, so they never pass for a user handle or for null.
constexpr uintptr_t kernel_handle_base = 0xFFFFFFFF80000000ull;

void clear_handles() {
    std::map<uintptr_t, HandleEntry> left;
    {
        std::lock_guard<std::mutex> l(g_handles_mu);
        left.swap(g_handles);
        g_next_handle = 0;
    }
    // Registry handles belong to a store already stopped; only thread objects are ours to release.
    for (auto& [h, e] : left) {
        if (e.kind == detail::HandleKind::thread && e.closer) e.closer(e.object);
    }
}

// Work of the image still pending at stop: the image would stay mapped.
void report_pending_work() {
    // A thread whose function has returned is still on its way out for a moment (the driver's own count
    // of its threads drops before the thread ends): such threads are ending, not pending.
    for (int i = 0; i < 200 && live_system_threads() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (uint32_t n = live_system_threads()) {
        report_fault("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS", 0xCE, FaultClass::checked,
                     "kernel_stop", 0, 0, 0, n, "%u system thread(s) still running", n);
    }
    if (uint32_t n = detail::processor_callbacks_registered()) {
        report_fault("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS", 0xCE, FaultClass::checked,
                     "kernel_stop", 0, 0, 0, n, "%u processor-change callback registration(s) left", n);
    }
    if (uint32_t n = detail::dpcs_pending()) {
        report_fault("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS", 0xCE, FaultClass::checked,
                     "kernel_stop", 0, 0, 0, n, "%u DPC(s) still queued", n);
    }
    if (uint32_t n = detail::work_items_pending()) {
        report_fault("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS", 0xCE, FaultClass::checked,
                     "kernel_stop", 0, 0, 0, n, "%u work item(s) still queued or running", n);
    }
    if (uint32_t n = live_device_objects()) {
        report_fault("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS", 0xCE, FaultClass::checked,
                     "kernel_stop", 0, 0, 0, n, "%u device object(s) left", n);
    }
}

// After a power cut the stand-in's state goes only once no kernel thread can touch it any more: each has
// blocked for good or ended. A thread that does neither within the bound is named and left running.
void wait_for_halted_threads() {
    using clock = std::chrono::steady_clock;
    const auto give_up = clock::now() + std::chrono::seconds(halted_threads_bound_s);
    std::vector<std::string> left;
    while (!(left = detail::other_kernel_threads()).empty() && clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (left.empty()) return;
    std::string names;
    for (const std::string& n : left) names += (names.empty() ? "" : ", ") + n;
    fprintf(stderr, "kernel: after the power cut %zu kernel thread(s) still run: %s\n", left.size(), names.c_str());
}

}  // namespace

void kernel_start(const KernelConfig& config) {
    if (g_running.exchange(true)) {
        report_fault("unsupported call", 0, FaultClass::fatal, "kernel_start", 0, 0, 0, 0,
                     "a kernel is running already; one kernel per process at a time");
        return;
    }
    g_config = config;
    detail::halt_reset();
    clear_handles();
    detail::routines_start(config);
    detail::threads_start(config);
    detail::spinlocks_start();
    detail::clock_start(config);
    detail::memory_start(config);
    detail::registry_start(config);
    detail::logging_start(config);
    detail::pci_start(config);
    detail::objects_start(config);
    detail::workers_start(config);
    detail::mmio_start(config);
    detail::interrupts_start(config);
    detail::dpc_start(config);
}

void kernel_stop() {
    if (!g_running.load()) return;
    // A machine whose power went has no unload to check.
    const bool cut = halted();
    if (!cut) report_pending_work();
    // Interrupts first, so no ISR queues a DPC into an engine already gone; objects last.
    detail::interrupts_stop();
    detail::dpc_stop();
    detail::workers_stop();
    if (cut) wait_for_halted_threads();
    detail::mmio_stop();
    detail::objects_stop();
    detail::pci_stop();
    detail::logging_stop();
    detail::registry_stop();
    detail::memory_stop();
    detail::clock_stop();
    clear_handles();
    detail::threads_stop();
    detail::routines_stop();
    g_running = false;
}

bool kernel_running() { return g_running.load(); }

const KernelConfig& kernel_config() { return g_config; }

}  // namespace nrvplat

namespace nrvplat::detail {

HANDLE handle_insert(HandleKind kind, void* object, void (*closer)(void* object)) {
    std::lock_guard<std::mutex> l(g_handles_mu);
    g_next_handle += 4;
    uintptr_t h = kernel_handle_base + g_next_handle;
    g_handles[h] = HandleEntry{kind, object, closer};
    return (HANDLE)h;
}

void* handle_lookup(HANDLE handle, HandleKind kind) {
    std::lock_guard<std::mutex> l(g_handles_mu);
    auto it = g_handles.find((uintptr_t)handle);
    return it != g_handles.end() && it->second.kind == kind ? it->second.object : nullptr;
}

}  // namespace nrvplat::detail

using namespace nrvplat;
using namespace nrvplat::detail;

extern "C" {

NTSTATUS ZwClose(HANDLE Handle) {
    static const char* R = "ZwClose";
    if (!current_thread(R)) return STATUS_UNSUCCESSFUL;
    require_irql_at_most(PASSIVE_LEVEL, R);
    HandleEntry e;
    {
        std::lock_guard<std::mutex> l(g_handles_mu);
        auto it = g_handles.find((uintptr_t)Handle);
        if (it == g_handles.end()) return STATUS_INVALID_HANDLE;
        e = it->second;
        g_handles.erase(it);
    }
    if (e.closer) e.closer(e.object);
    return STATUS_SUCCESS;
}

void RtlInitUnicodeString(UNICODE_STRING* DestinationString, const WCHAR* SourceString) {
    if (!DestinationString) return;
    DestinationString->Buffer = const_cast<WCHAR*>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t n = 0;
    while (SourceString[n]) ++n;
    // A counted string holds at most 0xFFFE bytes with its terminator.
    size_t bytes = n * 2 > 0xFFFC ? 0xFFFC : n * 2;
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + 2);
}

}  // extern "C"
