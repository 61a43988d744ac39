// Physically contiguous memory (the driver's DMA buffer): page-aligned host memory whose frames are a
// run of adjacent numbers, accounted and injectable under the pseudo-tag "Cont".
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "internal.h"
#include "memory_internal.h"

namespace nrvplat::detail {
namespace {

// Hands out page-aligned host memory as contiguous buffers and keeps one record per live buffer in
// a map keyed by its start address. An allocation obtains the pages, registers their frames and
// only then records the buffer, so a record stands for memory that is fully set up. A free takes
// the record out under the lock first and tears the memory down afterwards. Buffers nobody freed
// can be listed, or released together, from the same map.
struct Buffer {
    size_t bytes;  // as asked
    size_t pages;
    const void* call_site;
    // Taken from a running count under the lock, so it gives the order of allocation, which the
    // address-ordered map cannot.
    uint64_t sequence;
};

// The mutex guards both the map and the counter.
struct Contiguous {
    std::mutex mutex;
    std::map<uintptr_t, Buffer> buffers;
    uint64_t sequence = 0;
};

// Allocated once and never deleted, so no static destructor can take the map away from code still
// running at process exit.
Contiguous& contiguous() {
    static Contiguous* c = new Contiguous;
    return *c;
}

void* allocate(SIZE_T bytes, PHYSICAL_ADDRESS lowest, PHYSICAL_ADDRESS highest, PHYSICAL_ADDRESS boundary,
               MEMORY_CACHING_TYPE cache, const void* call_site, const char* routine) {
    (void)cache;  // host memory is coherent whatever the caching asked
    require_irql_at_most(DISPATCH_LEVEL, routine);
    if (pool_should_fail(tag_contiguous)) {
        return nullptr;
    }
    if (bytes == 0 || bytes > max_pool_block) {
        account_failure(tag_contiguous);
        return nullptr;
    }
    // Rounds up to whole pages: with 4 KiB pages, 4096 bytes give 1 page and 4097 give 2. Zero was
    // refused above, so there is at least one.
    const size_t pages = (bytes + PAGE_SIZE - 1) >> PAGE_SHIFT;
    void* host = nullptr;
    if (posix_memalign(&host, PAGE_SIZE, pages * PAGE_SIZE) != 0) {
        account_failure(tag_contiguous);
        return nullptr;
    }
    // Not zeroed: the driver clears its DMA buffer itself, and a forgotten clear must show.
    memset(host, 0xA5, pages * PAGE_SIZE);
    const auto page = reinterpret_cast<uintptr_t>(host);
    if (!frames_register_owned(page, pages, true, (uint64_t)lowest.QuadPart, (uint64_t)highest.QuadPart,
                               (uint64_t)boundary.QuadPart)) {
        // No run fits the caller's physical window (frames above 4 GiB against a 32-bit limit).
        free(host);
        account_failure(tag_contiguous);
        return nullptr;
    }
    {
        Contiguous& c = contiguous();
        std::lock_guard lock(c.mutex);
        c.buffers[page] = {bytes, pages, call_site, ++c.sequence};
    }
    // Charges the size asked for, not the rounded one; the free must credit the same figure, which
    // is why the record keeps it.
    account_alloc(tag_contiguous, bytes);
    return host;
}

// The caller must already have removed the record from the map. Frames are withdrawn before the
// memory is freed, because the host allocator may hand the same address out again at once.
void release(uintptr_t page, const Buffer& b) {
    frames_withdraw_owned(page, b.pages);
    memset(reinterpret_cast<void*>(page), 0xEE, b.pages * PAGE_SIZE);
    free(reinterpret_cast<void*>(page));
}

// Found by name only (MmGetSystemRoutineAddress), so it has no external symbol. One node here.
PVOID allocate_node(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                    PHYSICAL_ADDRESS HighestAcceptableAddress, PHYSICAL_ADDRESS BoundaryAddressMultiple,
                    MEMORY_CACHING_TYPE CacheType, ULONG PreferredNode) {
    (void)PreferredNode;
    if (!current_thread("MmAllocateContiguousMemorySpecifyCacheNode")) {
        return nullptr;
    }
    return allocate(NumberOfBytes, LowestAcceptableAddress, HighestAcceptableAddress, BoundaryAddressMultiple,
                    CacheType, __builtin_return_address(0), "MmAllocateContiguousMemorySpecifyCacheNode");
}

}  // namespace

void contiguous_start() {
    // The typed pointer makes the compiler check the signature before the cast to void* discards
    // it.
    PMM_ALLOCATE_CONTIGUOUS_MEMORY_SPECIFY_CACHE_NODE node = allocate_node;
    register_optional_routine("MmAllocateContiguousMemorySpecifyCacheNode", reinterpret_cast<void*>(node));
}

void contiguous_collect(std::vector<LiveBlock>& out) {
    Contiguous& c = contiguous();
    std::vector<Buffer> list;
    {
        // Only the copying happens under the lock; sorting and call-site lookup work on the
        // copies.
        std::lock_guard lock(c.mutex);
        for (auto& [page, b] : c.buffers) {
            list.push_back(b);
        }
    }
    std::sort(list.begin(), list.end(), [](const Buffer& a, const Buffer& b) { return a.sequence < b.sequence; });
    for (const Buffer& b : list) {
        out.push_back({tag_contiguous, b.bytes, call_site_text(b.call_site), "contiguous"});
    }
}

void contiguous_release_all() {
    Contiguous& c = contiguous();
    std::map<uintptr_t, Buffer> buffers;
    {
        std::lock_guard lock(c.mutex);
        // The swap empties the map in one step, so a later free of one of these addresses finds no
        // record and is reported instead of freeing twice.
        buffers.swap(c.buffers);
    }
    for (auto& [page, b] : buffers) {
        release(page, b);
    }
}

}  // namespace nrvplat::detail

extern "C" {

// Kept out of line so that the return address read inside is the caller's own call site.
__attribute__((noinline)) PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes,
                                                                       PHYSICAL_ADDRESS LowestAcceptableAddress,
                                                                       PHYSICAL_ADDRESS HighestAcceptableAddress,
                                                                       PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                                                       MEMORY_CACHING_TYPE CacheType) {
    if (!nrvplat::detail::current_thread("MmAllocateContiguousMemorySpecifyCache")) {
        return nullptr;
    }
    return nrvplat::detail::allocate(NumberOfBytes, LowestAcceptableAddress, HighestAcceptableAddress,
                                     BoundaryAddressMultiple, CacheType, __builtin_return_address(0),
                                     "MmAllocateContiguousMemorySpecifyCache");
}

void MmFreeContiguousMemory(PVOID BaseAddress) {
    using namespace nrvplat::detail;
    if (!current_thread("MmFreeContiguousMemory")) {
        return;
    }
    Contiguous& c = contiguous();
    const auto page = reinterpret_cast<uintptr_t>(BaseAddress);
    Buffer b{};
    {
        std::unique_lock lock(c.mutex);
        // Only the exact start address matches; null or a pointer into the middle of a buffer
        // takes the fault path.
        auto it = c.buffers.find(page);
        if (it == c.buffers.end()) {
            // Unlocked first, so the mutex is not held while the fault is reported.
            lock.unlock();
            nrvplat::report_fault("BAD_POOL_CALLER", stop_bad_pool_caller, nrvplat::FaultClass::fatal,
                                  "MmFreeContiguousMemory", bad_pool_not_live, page, 0, 0,
                                  "free of %p, which is not a live contiguous buffer", BaseAddress);
            return;
        }
        b = it->second;
        // Found and erased under one lock, so of two threads freeing the same address only one
        // gets the record. Erasing must also come before the release: a new allocation could
        // receive this address and store its own record under the same key.
        c.buffers.erase(it);
    }
    account_free(tag_contiguous, b.bytes);
    release(page, b);
}

}  // extern "C"
