// Memory-mapped registers: the registered ranges the machine's devices answer, I/O space mappings inside
// one reserved inaccessible region, the register accessors, and the signal handler that turns a direct
// dereference of a mapping into a fault report.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "internal.h"
#include "memory_internal.h"
#include "nrvplat/hardware.h"

namespace nrvplat::detail {

namespace {

// Below 4 GiB on purpose: register readers that carry an address in 32 bits (the window read) get the
// same address back when they widen it again.
constexpr uintptr_t region_hint = 0x40000000;
constexpr size_t region_size = 512u << 20;
constexpr const char* tag_io_mapping = "IoMp";

struct Range {
    uint64_t length;
    MmioRead32 read32;
    MmioWrite32 write32;
};

struct Mapping {
    size_t length;       // bytes asked for
    uint64_t physical;   // of the first byte
    size_t span;         // whole pages of the region it occupies
};

std::shared_mutex g_mu;  // ranges and mappings; shared while a handler runs
std::map<uint64_t, Range> g_ranges;
std::map<uintptr_t, Mapping> g_mappings;
uintptr_t g_region = 0;
size_t g_next = 0;  // bump offset into the region
struct sigaction g_previous_segv;
struct sigaction g_previous_bus;
bool g_handler_installed = false;

bool in_region(uintptr_t a) { return g_region && a >= g_region && a < g_region + region_size; }

void reserve_region() {
    if (g_region) return;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    void* p = mmap((void*)region_hint, region_size, PROT_NONE, flags | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || (uintptr_t)p != region_hint) {
        if (p != MAP_FAILED) munmap(p, region_size);
        p = mmap(nullptr, region_size, PROT_NONE, flags | MAP_32BIT, -1, 0);
    }
    if (p == MAP_FAILED) p = mmap(nullptr, region_size, PROT_NONE, flags, -1, 0);
    if (p == MAP_FAILED) return;
    g_region = (uintptr_t)p;
}

void chain(const struct sigaction& prev, int sig, siginfo_t* info, void* uctx) {
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) {
            prev.sa_sigaction(sig, info, uctx);
            return;
        }
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    // A crash of the process: say where, since a test run keeps no core.
    static const char head[] = "\nfatal signal in the machine's process; backtrace:\n";
    if (write(2, head, sizeof head - 1) < 0) {
    }
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
    signal(sig, SIG_DFL);
    raise(sig);
}

// A direct load or store through a mapping lands in inaccessible memory. The handler may only make
// async-signal-safe calls, so it hands the report to a reporter thread over a pipe and waits for its
// answer; if the host lets the machine go on (a test's hook), the page becomes all-ones memory so the
// access completes.
struct DerefNote {
    uintptr_t address;
    uint32_t irql, processor;
    char thread[48];
};
int g_note_pipe[2] = {-1, -1};
int g_ack_pipe[2] = {-1, -1};

void reporter() {
    for (;;) {
        DerefNote n;
        ssize_t got = read(g_note_pipe[0], &n, sizeof n);
        if (got != (ssize_t)sizeof n) {
            if (got < 0 && errno == EINTR) continue;
            return;
        }
        report_fault("register access outside a mapping", 0, FaultClass::fatal, "direct dereference", n.address,
                     n.irql, n.processor, 0,
                     "a mapped register address was dereferenced directly (address %p) by %s at IRQL %u on "
                     "processor %u; use the register accessors",
                     (void*)n.address, n.thread, n.irql, n.processor);
        char ack = 1;
        while (write(g_ack_pipe[1], &ack, 1) < 0 && errno == EINTR) {
        }
    }
}

void on_fault(int sig, siginfo_t* info, void* uctx) {
    uintptr_t a = (uintptr_t)info->si_addr;
    if (!in_region(a)) {
        chain(sig == SIGBUS ? g_previous_bus : g_previous_segv, sig, info, uctx);
        return;
    }
    int saved_errno = errno;
    DerefNote n;
    memset(&n, 0, sizeof n);
    n.address = a;
    if (KThread* t = thread_if_attached()) {
        n.irql = t->irql;
        n.processor = t->processor;
        strncpy(n.thread, t->name.c_str(), sizeof n.thread - 1);
    } else {
        strncpy(n.thread, "(not a kernel thread)", sizeof n.thread - 1);
    }
    if (write(g_note_pipe[1], &n, sizeof n) == (ssize_t)sizeof n) {
        char ack;
        while (read(g_ack_pipe[0], &ack, 1) < 0 && errno == EINTR) {
        }
    }
    void* page = (void*)(a & ~(uintptr_t)(PAGE_SIZE - 1));
    mprotect(page, PAGE_SIZE, PROT_READ | PROT_WRITE);
    memset(page, 0xFF, PAGE_SIZE);
    errno = saved_errno;
}

void install_handler() {
    if (g_handler_installed) return;
    if (pipe2(g_note_pipe, O_CLOEXEC) != 0 || pipe2(g_ack_pipe, O_CLOEXEC) != 0) return;
    std::thread(reporter).detach();
    void* frame;
    backtrace(&frame, 1);  // loads the unwinder now, not inside a crash's handler
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_previous_segv);
    sigaction(SIGBUS, &sa, &g_previous_bus);
    g_handler_installed = true;
}

// The mapping holding [a, a + size), or null (caller holds g_mu).
const Mapping* mapping_of(uintptr_t a, size_t size, uintptr_t* base) {
    auto it = g_mappings.upper_bound(a);
    if (it == g_mappings.begin()) return nullptr;
    --it;
    if (a + size > it->first + it->second.length) return nullptr;
    *base = it->first;
    return &it->second;
}

// The range holding physical, or null (caller holds g_mu).
Range* range_of(uint64_t physical, uint64_t* start) {
    auto it = g_ranges.upper_bound(physical);
    if (it == g_ranges.begin()) return nullptr;
    --it;
    if (physical + 4 > it->first + it->second.length) return nullptr;
    *start = it->first;
    return &it->second;
}

// A full barrier after each register write. A locked read-modify-write is one on x86-64, and unlike a
// bare fence the thread sanitizer understands it.
std::atomic<uint32_t> g_barrier{0};
void full_barrier() { g_barrier.fetch_add(0, std::memory_order_seq_cst); }

void report_outside(const char* routine, uintptr_t a) {
    report_fault("register access outside a mapping", 0, FaultClass::fatal, routine, a, 0, 0, 0,
                 "%s at %p, which is inside no live I/O mapping", routine, (void*)a);
}

// One 32-bit access. False when the address is inside no mapping (reported).
bool access32(const char* routine, const void* caller, const volatile void* address, bool write, uint32_t* value) {
    if (!write) *value = 0xFFFFFFFFu;
    if (!current_thread_at(routine, caller)) return false;
    uintptr_t a = (uintptr_t)address;
    std::shared_lock<std::shared_mutex> l(g_mu);
    uintptr_t base = 0;
    const Mapping* m = mapping_of(a, 4, &base);
    if (!m) {
        l.unlock();
        report_outside(routine, a);
        if (!write) *value = 0xFFFFFFFFu;
        return false;
    }
    uint64_t physical = m->physical + (a - base);
    uint64_t start = 0;
    Range* r = range_of(physical, &start);
    if (!r) {
        // Nothing answers there (an unregistered or withdrawn device): a dead bus.
        if (!write) *value = 0xFFFFFFFFu;
        return true;
    }
    if (write) {
        if (r->write32) r->write32(physical - start, *value);
    } else {
        *value = r->read32 ? r->read32(physical - start) : 0xFFFFFFFFu;
    }
    return true;
}

}  // namespace

void mmio_start(const KernelConfig& config) {
    (void)config;
    reserve_region();
    install_handler();
    std::unique_lock<std::shared_mutex> l(g_mu);
    g_ranges.clear();
    g_mappings.clear();
    g_next = 0;
}

void mmio_stop() {
    std::map<uintptr_t, Mapping> left;
    {
        std::unique_lock<std::shared_mutex> l(g_mu);
        left.swap(g_mappings);
        g_ranges.clear();
        g_next = 0;
    }
    // After a power cut the image's mappings are simply let go.
    if (halted()) left.clear();
    for (auto& [base, m] : left) {
        report_fault("DRIVER_VERIFIER_DETECTED_VIOLATION", stop_verifier_violation, FaultClass::checked, "kernel_stop",
                     verifier_leak, m.length, m.physical, left.size(),
                     "leak at unload: I/O mapping of %zu bytes at physical 0x%llx still live", m.length,
                     (unsigned long long)m.physical);
    }
    // Pages opened by a reported dereference go back to inaccessible.
    if (g_region) mprotect((void*)g_region, region_size, PROT_NONE);
}

uint32_t io_mappings_live() {
    std::shared_lock<std::shared_mutex> l(g_mu);
    return (uint32_t)g_mappings.size();
}

}  // namespace nrvplat::detail

namespace nrvplat {

using namespace detail;

bool mmio_register(uint64_t physical, uint64_t length, MmioRead32 read32, MmioWrite32 write32) {
    if (length == 0 || physical + length < physical) return false;
    std::unique_lock<std::shared_mutex> l(g_mu);
    auto next = g_ranges.lower_bound(physical);
    if (next != g_ranges.end() && next->first < physical + length) return false;
    if (next != g_ranges.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second.length > physical) return false;
    }
    g_ranges[physical] = Range{length, std::move(read32), std::move(write32)};
    return true;
}

void mmio_unregister(uint64_t physical) {
    std::unique_lock<std::shared_mutex> l(g_mu);
    g_ranges.erase(physical);
}

uint32_t live_io_mappings() { return io_mappings_live(); }

uint64_t mapped_to_physical(const volatile void* address) {
    std::shared_lock<std::shared_mutex> l(g_mu);
    uintptr_t base = 0;
    const Mapping* m = mapping_of((uintptr_t)address, 1, &base);
    return m ? m->physical + ((uintptr_t)address - base) : 0;
}

}  // namespace nrvplat

using namespace nrvplat;
using namespace nrvplat::detail;

extern "C" {

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType) {
    static const char* R = "MmMapIoSpace";
    if (!current_thread(R)) return nullptr;
    require_irql_at_most(DISPATCH_LEVEL, R);
    if (CacheType != MmNonCached) {
        report_fault("unsupported call", 0, FaultClass::checked, R, (uint64_t)CacheType, 0, 0, 0,
                     "registers are mapped uncached only (cache type %d)", (int)CacheType);
    }
    uint64_t physical = (uint64_t)PhysicalAddress.QuadPart;
    if (NumberOfBytes == 0 || physical + NumberOfBytes < physical) return nullptr;
    if (pool_should_fail(tag_io_mapping)) return nullptr;
    size_t lead = (size_t)(physical & (PAGE_SIZE - 1));
    // One inaccessible guard page after each mapping, so running off its end is never another mapping.
    size_t span = ((lead + NumberOfBytes + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1)) + PAGE_SIZE;
    std::unique_lock<std::shared_mutex> l(g_mu);
    if (!g_region || g_next + span > region_size) return nullptr;
    uintptr_t base = g_region + g_next + lead;
    g_next += span;
    g_mappings[base] = Mapping{NumberOfBytes, physical, span};
    return (PVOID)base;
}

void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    static const char* R = "MmUnmapIoSpace";
    if (!current_thread(R)) return;
    require_irql_at_most(DISPATCH_LEVEL, R);
    std::unique_lock<std::shared_mutex> l(g_mu);
    auto it = g_mappings.find((uintptr_t)BaseAddress);
    if (it == g_mappings.end() || it->second.length != NumberOfBytes) {
        size_t have = it == g_mappings.end() ? 0 : it->second.length;
        l.unlock();
        report_fault("unsupported call", 0, FaultClass::checked, R, (uint64_t)BaseAddress, NumberOfBytes, have, 0,
                     "unmap of %p (%zu bytes) does not match a live I/O mapping", BaseAddress, (size_t)NumberOfBytes);
        return;
    }
    g_mappings.erase(it);
}

ULONG READ_REGISTER_ULONG(volatile ULONG* Register) {
    uint32_t v = 0xFFFFFFFFu;
    access32("READ_REGISTER_ULONG", __builtin_return_address(0), Register, false, &v);
    return v;
}

void WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) {
    uint32_t v = Value;
    access32("WRITE_REGISTER_ULONG", __builtin_return_address(0), Register, true, &v);
    full_barrier();
}

ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* Register) {
    static const char* R = "READ_REGISTER_ULONG64";
    uint32_t lo = 0xFFFFFFFFu, hi = 0xFFFFFFFFu;
    const void* caller = __builtin_return_address(0);
    if (access32(R, caller, Register, false, &lo)) access32(R, caller, (volatile char*)Register + 4, false, &hi);
    return (ULONG64)hi << 32 | lo;
}

void WRITE_REGISTER_ULONG64(volatile ULONG64* Register, ULONG64 Value) {
    static const char* R = "WRITE_REGISTER_ULONG64";
    uint32_t lo = (uint32_t)Value, hi = (uint32_t)(Value >> 32);
    const void* caller = __builtin_return_address(0);
    if (access32(R, caller, Register, true, &lo)) access32(R, caller, (volatile char*)Register + 4, true, &hi);
    full_barrier();
}

}  // extern "C"
