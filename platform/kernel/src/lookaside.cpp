// Nonpaged lookaside lists: entries are pool blocks under the list's tag (so accounting and injection
// apply), with a cache of up to four freed entries per list.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "internal.h"
#include "memory_internal.h"

namespace nrvplat::detail {
namespace {

struct List {
    PALLOCATE_FUNCTION allocate;  // null: the pool, with the caller's call site
    PFREE_FUNCTION free;          // null: the pool
    POOL_TYPE type;
    ULONG tag;
    SIZE_T size;
    std::vector<void*> cache;
    const void* call_site;
    uint64_t sequence;
};

// Lists are found through this table, never through the caller's Impl field, so a list in corrupted
// or freed driver memory is reported instead of followed.
struct Lists {
    std::mutex mutex;
    std::map<NPAGED_LOOKASIDE_LIST*, List> lists;
    uint64_t sequence = 0;
};

Lists& lists() {
    static Lists* l = new Lists;
    return *l;
}

void report_misuse(const char* routine, NPAGED_LOOKASIDE_LIST* list, const void* entry, const char* what) {
    report_fault("DRIVER_VERIFIER_DETECTED_VIOLATION", stop_verifier_violation, FaultClass::fatal, routine,
                 verifier_lookaside_misuse, (uint64_t)(uintptr_t)list, (uint64_t)(uintptr_t)entry, 0,
                 "lookaside list %p: %s", (void*)list, what);
}

void free_entry(const List& l, void* entry) {
    if (l.free) {
        l.free(entry);
    } else {
        pool_free(entry, nullptr, "ExFreeToNPagedLookasideList");
    }
}

void drain(const List& l) {
    for (void* entry : l.cache) {
        free_entry(l, entry);
    }
}

}  // namespace

void lookaside_collect(std::vector<LiveBlock>& out) {
    Lists& ls = lists();
    std::vector<List> live;
    {
        std::lock_guard lock(ls.mutex);
        for (auto& [p, l] : ls.lists) {
            live.push_back(l);
        }
    }
    std::sort(live.begin(), live.end(), [](const List& a, const List& b) { return a.sequence < b.sequence; });
    for (const List& l : live) {
        out.push_back({tag_text(l.tag), l.size, call_site_text(l.call_site), "lookaside list"});
    }
}

void lookaside_release_all() {
    Lists& ls = lists();
    std::map<NPAGED_LOOKASIDE_LIST*, List> all;
    {
        std::lock_guard lock(ls.mutex);
        all.swap(ls.lists);
    }
    // The driver's free routine is not called at stop: its image may be gone. Pool entries go to the pool.
    for (auto& [p, l] : all) {
        for (void* entry : l.cache) {
            size_t size;
            if (pool_block_size(entry, &size)) {
                pool_free(entry, nullptr, "kernel_stop");
            }
        }
    }
}

}  // namespace nrvplat::detail

extern "C" {

__attribute__((noinline)) void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* Lookaside,
                                                               PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                                               ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) {
    using namespace nrvplat::detail;
    if (!current_thread("ExInitializeNPagedLookasideList")) {
        return;
    }
    (void)Depth;  // the system picks the depth
    const void* call_site = __builtin_return_address(0);
    List l{Allocate, Free, (Flags & POOL_NX_ALLOCATION) ? NonPagedPoolNx : NonPagedPool, Tag, Size, {}, call_site, 0};
    Lists& ls = lists();
    List old{};
    bool again = false;
    {
        std::lock_guard lock(ls.mutex);
        auto it = ls.lists.find(Lookaside);
        if (it != ls.lists.end()) {
            old = std::move(it->second);
            ls.lists.erase(it);
            again = true;
        }
        l.sequence = ++ls.sequence;
        // Impl shows the record for a debugger; the stand-in itself finds lists only through its table.
        Lookaside->Impl = &ls.lists.emplace(Lookaside, l).first->second;
    }
    if (again) {
        drain(old);
        report_fault("DRIVER_VERIFIER_DETECTED_VIOLATION", stop_verifier_violation, nrvplat::FaultClass::checked,
                     "ExInitializeNPagedLookasideList", verifier_lookaside_misuse, (uint64_t)(uintptr_t)Lookaside, 0, 0,
                     "lookaside list %p initialised again without being deleted", (void*)Lookaside);
    }
    Lookaside->Allocate = Allocate ? Allocate : ExAllocatePoolWithTag;
    Lookaside->Free = Free ? Free : ExFreePool;
    Lookaside->Type = l.type;
    Lookaside->Tag = Tag;
    Lookaside->Size = Size;
    Lookaside->Depth = (USHORT)lookaside_cache_depth;
}

void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* Lookaside) {
    using namespace nrvplat::detail;
    if (!current_thread("ExDeleteNPagedLookasideList")) {
        return;
    }
    Lists& ls = lists();
    List l{};
    {
        std::unique_lock lock(ls.mutex);
        auto it = ls.lists.find(Lookaside);
        if (it == ls.lists.end()) {
            lock.unlock();
            report_misuse("ExDeleteNPagedLookasideList", Lookaside, nullptr, "not a live list");
            return;
        }
        l = std::move(it->second);
        ls.lists.erase(it);
    }
    drain(l);
    Lookaside->Impl = nullptr;
}

__attribute__((noinline)) PVOID ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* Lookaside) {
    using namespace nrvplat::detail;
    if (!current_thread("ExAllocateFromNPagedLookasideList")) {
        return nullptr;
    }
    const void* call_site = __builtin_return_address(0);
    Lists& ls = lists();
    PALLOCATE_FUNCTION allocate;
    POOL_TYPE type;
    ULONG tag;
    SIZE_T size;
    {
        std::unique_lock lock(ls.mutex);
        auto it = ls.lists.find(Lookaside);
        if (it == ls.lists.end()) {
            lock.unlock();
            report_misuse("ExAllocateFromNPagedLookasideList", Lookaside, nullptr, "not a live list");
            return nullptr;
        }
        List& l = it->second;
        if (!l.cache.empty()) {
            // A cached entry is still a live pool block; the pool's rules apply to it as to a fresh one
            // (a miss meets them in the allocation itself).
            lock.unlock();
            require_irql_at_most(DISPATCH_LEVEL, "ExAllocateFromNPagedLookasideList");
            if (pool_should_fail(tag_text(l.tag).c_str())) {
                return nullptr;
            }
            lock.lock();
            it = ls.lists.find(Lookaside);
            if (it != ls.lists.end() && !it->second.cache.empty()) {
                void* entry = it->second.cache.back();
                it->second.cache.pop_back();
                const SIZE_T bytes = it->second.size;
                lock.unlock();
                memset(entry, 0xA5, bytes);
                return entry;
            }
            if (it == ls.lists.end()) {
                return nullptr;
            }
        }
        allocate = it->second.allocate;
        type = it->second.type;
        tag = it->second.tag;
        size = it->second.size;
    }
    return allocate ? allocate(type, size, tag)
                    : pool_allocate(type, size, tag, call_site, "ExAllocateFromNPagedLookasideList");
}

void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* Lookaside, PVOID Entry) {
    using namespace nrvplat::detail;
    if (!current_thread("ExFreeToNPagedLookasideList")) {
        return;
    }
    Lists& ls = lists();
    std::unique_lock lock(ls.mutex);
    auto it = ls.lists.find(Lookaside);
    if (it == ls.lists.end()) {
        lock.unlock();
        report_misuse("ExFreeToNPagedLookasideList", Lookaside, Entry, "not a live list");
        return;
    }
    List& l = it->second;
    if (std::find(l.cache.begin(), l.cache.end(), Entry) != l.cache.end()) {
        lock.unlock();
        report_fault("BAD_POOL_CALLER", stop_bad_pool_caller, nrvplat::FaultClass::fatal, "ExFreeToNPagedLookasideList",
                     bad_pool_double_free, (uint64_t)(uintptr_t)Entry, l.tag, 0,
                     "double free of lookaside entry %p", Entry);
        return;
    }
    if (l.cache.size() >= lookaside_cache_depth) {
        List copy{l.allocate, l.free, l.type, l.tag, l.size, {}, nullptr, 0};
        lock.unlock();
        free_entry(copy, Entry);
        return;
    }
    // Only pool blocks can be checked and filled; a driver's own allocator may hand out anything.
    size_t block;
    const bool pooled = pool_block_size(Entry, &block);
    if (!pooled && !l.allocate) {
        lock.unlock();
        report_fault("BAD_POOL_CALLER", stop_bad_pool_caller, nrvplat::FaultClass::fatal, "ExFreeToNPagedLookasideList",
                     bad_pool_not_live, (uint64_t)(uintptr_t)Entry, l.tag, 0,
                     "free of %p to a lookaside list; it is not a live pool block", Entry);
        return;
    }
    if (pooled && block < l.size) {
        // Handed out again it would be filled, and used, as a full entry past its end.
        lock.unlock();
        report_fault("BAD_POOL_CALLER", stop_bad_pool_caller, nrvplat::FaultClass::fatal, "ExFreeToNPagedLookasideList",
                     bad_pool_bad_object, (uint64_t)(uintptr_t)Entry, block, l.size,
                     "free of %p (%zu bytes) to a lookaside list of %zu-byte entries", Entry, block, (size_t)l.size);
        return;
    }
    if (pooled) {
        memset(Entry, 0xEE, l.size);
    }
    l.cache.push_back(Entry);
}

}  // extern "C"
