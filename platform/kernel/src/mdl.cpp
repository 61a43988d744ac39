// Memory descriptor lists over the page-frame registry, and their system mappings: allocation, build for
// nonpaged memory, probe and lock, partial MDLs, map and unmap. MDLs are "Mdl ", mappings "Map ".
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "internal.h"
#include "memory_internal.h"

namespace nrvplat::detail {
namespace {

// Keeps a table of the live MDLs handed out by IoAllocateMdl, recording which host pages each one
// registered and whether it carries a system mapping, and accepts only pointers found there. An
// allocated MDL gets its frames from MmBuildMdlForNonPagedPool, from MmProbeAndLockPages, or from
// a source MDL through IoBuildPartialMdl; it may then be mapped, unlocked and freed. One mutex
// guards the table and its records, and it is released before a fault is reported. At stop,
// mdl_collect lists what is still live for the leak report and mdl_release_all frees it.
struct Record {
    size_t bytes;     // the MDL with its frame array
    size_t capacity;  // frames the array holds
    const void* call_site;
    uint64_t sequence;
    std::vector<uintptr_t> held;  // host pages this MDL registered (build or probe), released by it
    // Not the same as a non-null MappedSystemVa: an MDL built for nonpaged memory has an address
    // there but no counted mapping, so this stays false for it.
    bool mapped = false;          // a system mapping made by MmGetSystemAddressForMdlSafe
    const void* map_call_site = nullptr;
    uint64_t map_sequence = 0;
};

struct Mdls {
    std::mutex mutex;
    std::map<MDL*, Record> mdls;
    // Shared by MDLs and mappings and raised only under the mutex, so creation order can be
    // compared across both.
    uint64_t sequence = 0;
};

// Allocated on first use and never deleted, so the table remains usable while static objects are
// being destroyed at exit.
Mdls& mdls() {
    static Mdls* m = new Mdls;
    return *m;
}

// Prints the pointer without reading through it, since it may point to freed memory or to no MDL
// at all.
void report_not_live(const char* routine, MDL* mdl) {
    report_fault("BAD_POOL_CALLER", stop_bad_pool_caller, FaultClass::fatal, routine, bad_pool_bad_object,
                 (uint64_t)(uintptr_t)mdl, 0, 0, "%p is not a live MDL", (void*)mdl);
}

// Reads MdlFlags, so the MDL's memory must still be allocated when this is called.
void report_misuse(const char* routine, MDL* mdl, FaultClass fault_class, const char* what) {
    report_fault("DRIVER_VERIFIER_DETECTED_VIOLATION", stop_verifier_violation, fault_class, routine,
                 verifier_mdl_misuse, (uint64_t)(uintptr_t)mdl, (uint64_t)mdl->MdlFlags, 0, "MDL %p: %s", (void*)mdl,
                 what);
}

uintptr_t first_page(const MDL* mdl) { return reinterpret_cast<uintptr_t>(mdl->StartVa); }
size_t page_count(const MDL* mdl) { return pages_spanned(mdl->ByteOffset, mdl->ByteCount); }

// Under the table lock. What the MDL registered itself is released; pages an allocation owns stay.
void release_held(Record& r) {
    frames_release_host_list(r.held.data(), r.held.size());
    r.held.clear();
}

// Call under the table lock and before ByteCount changes, because the bytes given back are read
// from it. Does nothing for a nonpaged MDL, whose MappedSystemVa therefore survives.
void unmap(MDL* mdl, Record& r) {
    if (r.mapped) {
        r.mapped = false;
        mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        mdl->MappedSystemVa = nullptr;
        account_free(tag_mapping, mdl->ByteCount);
    }
}

// Fills the frame array, registering host pages no allocation owns (the storage stand-in's buffers, an
// I/O manager copy), so the card reaches exactly this memory.
void fill_frames(MDL* mdl, Record& r) {
    // Drops the holds of an earlier build or probe first, so filling twice does not leave pages
    // counted twice.
    release_held(r);
    PFN_NUMBER* pfn = MmGetMdlPfnArray(mdl);
    // The MDL's fields are open to its user, so ByteCount may have grown since allocation; the
    // clamp keeps the frame writes inside the array.
    const size_t pages = std::min(page_count(mdl), r.capacity);
    // The frames land in the MDL's own array; the marks of an I/O-sized MDL stay on the stack.
    bool marks[64];
    std::unique_ptr<bool[]> more(pages > std::size(marks) ? new bool[pages] : nullptr);
    bool* held = more ? more.get() : marks;
    frames_hold_host_run(first_page(mdl), pages, pfn, held);
    // Only pages marked true go on the release list. A false mark means an allocation owns the
    // page, and releasing it here would give back a hold that was never counted.
    r.held.reserve((size_t)std::count(held, held + pages, true));
    for (size_t i = 0; i < pages; ++i) {
        if (held[i]) {
            r.held.push_back(first_page(mdl) + i * PAGE_SIZE);
        }
    }
}

// Runs body with the table locked and the record found. A body may unlock, as unique_lock tracks
// that, but from then on another thread can free the MDL, so the record must be looked up again
// before further use. The mutex is not recursive: calling with_record from a body that still holds
// it would deadlock.
template <typename Body>
void with_record(MDL* mdl, const char* routine, Body body) {
    Mdls& m = mdls();
    std::unique_lock lock(m.mutex);
    auto it = m.mdls.find(mdl);
    if (it == m.mdls.end()) {
        lock.unlock();
        report_not_live(routine, mdl);
        return;
    }
    body(it->second, lock);
}

}  // namespace

void mdl_collect(std::vector<LiveBlock>& out) {
    Mdls& m = mdls();
    std::vector<std::pair<uint64_t, LiveBlock>> list;
    {
        std::lock_guard lock(m.mutex);
        for (auto& [mdl, r] : m.mdls) {
            list.push_back({r.sequence, {tag_mdl, r.bytes, call_site_text(r.call_site), "MDL"}});
            if (r.mapped) {
                list.push_back({r.map_sequence, {tag_mapping, mdl->ByteCount, call_site_text(r.map_call_site), "mapping"}});
            }
        }
    }
    // The map is ordered by address, which varies from run to run; sorting by kind and then
    // sequence lists each kind in creation order.
    std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) {
        return a.second.kind != b.second.kind ? a.second.kind < b.second.kind : a.first < b.first;
    });
    for (auto& [seq, block] : list) {
        out.push_back(block);
    }
}

void mdl_release_all() {
    Mdls& m = mdls();
    std::lock_guard lock(m.mutex);
    for (auto& [mdl, r] : m.mdls) {
        // The holds must go before the record is cleared, since the list of held pages exists only
        // there.
        release_held(r);
        free(mdl);
    }
    m.mdls.clear();
}

}  // namespace nrvplat::detail

extern "C" {

// Must stay out of line: the return address taken below identifies the calling code only while
// this function has its own frame.
__attribute__((noinline)) MDL* IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                             BOOLEAN ChargeQuota, IRP* Irp) {
    using namespace nrvplat::detail;
    if (!current_thread("IoAllocateMdl")) {
        return nullptr;
    }
    const void* call_site = __builtin_return_address(0);
    (void)SecondaryBuffer;
    (void)ChargeQuota;  // quotas are not modelled
    require_irql_at_most(DISPATCH_LEVEL, "IoAllocateMdl");
    if (Irp) {
        // Attaching to a request is not offered: the system builds its MDLs apart from its requests.
        nrvplat::report_fault("DRIVER_VERIFIER_DETECTED_VIOLATION", stop_verifier_violation,
                              nrvplat::FaultClass::checked, "IoAllocateMdl", verifier_mdl_misuse, (uint64_t)(uintptr_t)Irp,
                              0, 0, "IoAllocateMdl with a request to attach to is not offered");
    }
    if (pool_should_fail(tag_mdl)) {
        return nullptr;
    }
    const auto va = reinterpret_cast<uintptr_t>(VirtualAddress);
    // Counts pages touched, not bytes divided by page size. With 4096-byte pages, 0x20 bytes at
    // 0x1FF0 give (0xFF0 + 0x20 + 0xFFF) >> 12 = 2 frames.
    const size_t pages = pages_spanned(va, Length);
    const size_t bytes = sizeof(MDL) + pages * sizeof(PFN_NUMBER);
    // With 8-byte frame numbers this limits an MDL to fewer than 4096 pages; a longer buffer gets
    // null and counts as a failed allocation.
    if (bytes > 0x7FFF) {  // MDL::Size is a SHORT
        account_failure(tag_mdl);
        return nullptr;
    }
    // Zeroed memory means the MDL starts with no flags, no mapped address and empty frames until a
    // build, probe or partial fills them.
    auto* mdl = static_cast<MDL*>(calloc(1, bytes));
    if (!mdl) {
        account_failure(tag_mdl);
        return nullptr;
    }
    mdl->Size = (SHORT)bytes;
    mdl->StartVa = reinterpret_cast<PVOID>(page_of(va));
    mdl->ByteOffset = (ULONG)(va & (PAGE_SIZE - 1));
    mdl->ByteCount = Length;
    {
        Mdls& m = mdls();
        std::lock_guard lock(m.mutex);
        Record r{bytes, pages, call_site, ++m.sequence, {}};
        m.mdls.emplace(mdl, std::move(r));
    }
    account_alloc(tag_mdl, bytes);
    return mdl;
}

void IoFreeMdl(MDL* Mdl) {
    using namespace nrvplat::detail;
    if (!current_thread("IoFreeMdl")) {
        return;
    }
    bool locked = false;
    size_t bytes = 0;
    with_record(Mdl, "IoFreeMdl", [&](Record& r, std::unique_lock<std::mutex>& lock) {
        locked = (Mdl->MdlFlags & MDL_PAGES_LOCKED) != 0;
        // A partial MDL's mapping goes with it; so do the pages a build or a forgotten unlock registered.
        unmap(Mdl, r);
        release_held(r);
        bytes = r.bytes;
        // Erasing ends the life of r, which is why bytes was copied out first. It happens before
        // the unlock so that a racing second free finds no entry.
        mdls().mdls.erase(Mdl);
        lock.unlock();
        account_free(tag_mdl, bytes);
        if (locked) {
            report_misuse("IoFreeMdl", Mdl, nrvplat::FaultClass::checked, "freed with its pages still locked");
        }
        // Comes after the misuse report, which still reads the flags. The fill pattern makes later
        // reads through a stale pointer stand out.
        memset(Mdl, 0xEE, bytes);
        free(Mdl);
    });
}

void MmBuildMdlForNonPagedPool(MDL* Mdl) {
    using namespace nrvplat::detail;
    if (!current_thread("MmBuildMdlForNonPagedPool")) {
        return;
    }
    with_record(Mdl, "MmBuildMdlForNonPagedPool", [&](Record& r, std::unique_lock<std::mutex>&) {
        fill_frames(Mdl, r);
        // Nonpaged memory is its own system mapping.
        Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
        Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    });
}

void MmProbeAndLockPages(MDL* Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    using namespace nrvplat::detail;
    if (!current_thread("MmProbeAndLockPages")) {
        return;
    }
    (void)Operation;
    require_irql_at_most(DISPATCH_LEVEL, "MmProbeAndLockPages");
    with_record(Mdl, "MmProbeAndLockPages", [&](Record& r, std::unique_lock<std::mutex>& lock) {
        if (AccessMode != KernelMode) {
            // User buffers reach the driver through the user copies only. Reported only for a live MDL,
            // since the report reads its flags; the probe then goes on.
            lock.unlock();
            report_misuse("MmProbeAndLockPages", Mdl, nrvplat::FaultClass::checked, "user-mode probe is not offered");
            lock.lock();
            // The MDL may have been freed while the lock was released for the report, so r can no
            // longer be used and the record is fetched afresh.
            auto again = mdls().mdls.find(Mdl);
            if (again == mdls().mdls.end()) {
                return;
            }
            if (Mdl->MdlFlags & MDL_PAGES_LOCKED) {
                lock.unlock();
                report_misuse("MmProbeAndLockPages", Mdl, nrvplat::FaultClass::checked, "pages are locked already");
                return;
            }
            fill_frames(Mdl, again->second);
            Mdl->MdlFlags |= MDL_PAGES_LOCKED;
            return;
        }
        // Locks do not nest: a second probe is reported and changes nothing, and a single
        // MmUnlockPages undoes the first.
        if (Mdl->MdlFlags & MDL_PAGES_LOCKED) {
            lock.unlock();
            report_misuse("MmProbeAndLockPages", Mdl, nrvplat::FaultClass::checked, "pages are locked already");
            return;
        }
        fill_frames(Mdl, r);
        Mdl->MdlFlags |= MDL_PAGES_LOCKED;
    });
}

void MmUnlockPages(MDL* Mdl) {
    using namespace nrvplat::detail;
    if (!current_thread("MmUnlockPages")) {
        return;
    }
    with_record(Mdl, "MmUnlockPages", [&](Record& r, std::unique_lock<std::mutex>& lock) {
        if (!(Mdl->MdlFlags & MDL_PAGES_LOCKED)) {
            lock.unlock();
            report_misuse("MmUnlockPages", Mdl, nrvplat::FaultClass::checked, "pages are not locked");
            return;
        }
        // Unlocking ends the mapping too, so a later MmUnmapLockedPages for it is reported as
        // misuse.
        unmap(Mdl, r);
        release_held(r);
        Mdl->MdlFlags &= ~MDL_PAGES_LOCKED;
    });
}

// Needs two records under one hold of the lock, so it searches the table itself instead of using
// with_record.
void IoBuildPartialMdl(MDL* SourceMdl, MDL* TargetMdl, PVOID VirtualAddress, ULONG Length) {
    using namespace nrvplat::detail;
    if (!current_thread("IoBuildPartialMdl")) {
        return;
    }
    Mdls& m = mdls();
    std::unique_lock lock(m.mutex);
    auto source = m.mdls.find(SourceMdl);
    auto target = m.mdls.find(TargetMdl);
    if (source == m.mdls.end() || target == m.mdls.end()) {
        lock.unlock();
        report_not_live("IoBuildPartialMdl", source == m.mdls.end() ? SourceMdl : TargetMdl);
        return;
    }
    const auto start = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(SourceMdl));
    const uintptr_t end = start + SourceMdl->ByteCount;
    const auto va = reinterpret_cast<uintptr_t>(VirtualAddress);
    // A start equal to end is let through; with Length 0 it yields an empty partial MDL.
    if (va < start || va > end) {
        lock.unlock();
        report_misuse("IoBuildPartialMdl", SourceMdl, nrvplat::FaultClass::fatal,
                      "the partial range starts outside the source MDL");
        return;
    }
    // Zero means the rest of the source. For a source at 0x10200 with 0x3000 bytes, end is
    // 0x13200, so a partial from 0x12100 gets 0x1100 bytes over 2 pages.
    const ULONG length = Length ? Length : (ULONG)(end - va);
    const size_t pages = pages_spanned(va, length);
    // The second test catches an address sum that wraps round and would otherwise look smaller
    // than end.
    if (va + length > end || va + length < va || pages > target->second.capacity) {
        lock.unlock();
        report_misuse("IoBuildPartialMdl", TargetMdl, nrvplat::FaultClass::fatal,
                      "the partial range passes the source MDL or the target's frame array");
        return;
    }
    // Must precede the new ByteCount: a mapping counted at 0x3000 bytes would otherwise be given
    // back at the partial's length.
    unmap(TargetMdl, target->second);
    release_held(target->second);
    TargetMdl->StartVa = reinterpret_cast<PVOID>(page_of(va));
    TargetMdl->ByteOffset = (ULONG)(va & (PAGE_SIZE - 1));
    TargetMdl->ByteCount = length;
    // Index of the partial's first page in the source's array. In the example above, (0x12000 -
    // 0x10000) >> 12 = 2, so frames 2 and 3 are copied.
    const size_t skip = (page_of(va) - first_page(SourceMdl)) >> PAGE_SHIFT;
    if (skip + pages > source->second.capacity) {
        // The source's descriptive fields were changed after it was built: its frame array is shorter.
        lock.unlock();
        report_misuse("IoBuildPartialMdl", SourceMdl, nrvplat::FaultClass::fatal,
                      "the partial range passes the source MDL's frame array");
        return;
    }
    // Copies frame numbers without taking holds, so the source must keep its pages registered for
    // as long as the partial is in use.
    memmove(MmGetMdlPfnArray(TargetMdl), MmGetMdlPfnArray(SourceMdl) + skip, pages * sizeof(PFN_NUMBER));
    // Assigns rather than adds, clearing the target's old flags. The source's locked state is not
    // inherited, so a partial MDL is freed without an unlock.
    TargetMdl->MdlFlags = MDL_PARTIAL | (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    TargetMdl->MappedSystemVa =
        (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) ? reinterpret_cast<PVOID>(va) : nullptr;
}

__attribute__((noinline)) PVOID MmGetSystemAddressForMdlSafe(MDL* Mdl, ULONG Priority) {
    using namespace nrvplat::detail;
    if (!current_thread("MmGetSystemAddressForMdlSafe")) {
        return nullptr;
    }
    const void* call_site = __builtin_return_address(0);
    if ((Priority & MdlMappingNoExecute) && !nx_supported()) {
        // Checked on every path, the reuse included, so the fault shows whatever the MDL's history.
        const nrvplat::OsVersion& v = nrvplat::kernel_config().version;
        nrvplat::report_fault("BAD_POOL_CALLER", stop_bad_pool_caller, nrvplat::FaultClass::fatal,
                              "MmGetSystemAddressForMdlSafe", bad_pool_nx_unsupported, (uint64_t)(uintptr_t)Mdl,
                              Priority, 0, "no-execute mapping requested on version %u.%u", v.major, v.minor);
        return nullptr;
    }
    PVOID result = nullptr;
    with_record(Mdl, "MmGetSystemAddressForMdlSafe", [&](Record&, std::unique_lock<std::mutex>& lock) {
        // A repeated request returns the same address and counts nothing, so one unmap ends the
        // mapping however many times it was asked for.
        if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
            result = Mdl->MappedSystemVa;
            return;
        }
        lock.unlock();
        if (pool_should_fail(tag_mapping)) {
            return;
        }
        lock.lock();
        // The lock was released for the failure check, so the MDL may be gone by now, or another
        // thread may have mapped it; the mapped test below prevents counting it twice.
        auto it = mdls().mdls.find(Mdl);
        if (it == mdls().mdls.end()) {
            return;
        }
        if (!it->second.mapped) {
            // The same host memory serves as the mapping; what matters is its life and its failure.
            it->second.mapped = true;
            it->second.map_call_site = call_site;
            it->second.map_sequence = ++mdls().sequence;
            Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
            Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
            account_alloc(tag_mapping, Mdl->ByteCount);
        }
        result = Mdl->MappedSystemVa;
    });
    return result;
}

void MmUnmapLockedPages(PVOID BaseAddress, MDL* Mdl) {
    using namespace nrvplat::detail;
    if (!current_thread("MmUnmapLockedPages")) {
        return;
    }
    with_record(Mdl, "MmUnmapLockedPages", [&](Record& r, std::unique_lock<std::mutex>& lock) {
        // Tests the record, not just the address: a nonpaged MDL's own address matches
        // MappedSystemVa but was never a counted mapping, so it is reported.
        if (!r.mapped || BaseAddress != Mdl->MappedSystemVa) {
            lock.unlock();
            report_misuse("MmUnmapLockedPages", Mdl, nrvplat::FaultClass::checked,
                          "the address is not a mapping made for this MDL");
            return;
        }
        unmap(Mdl, r);
    });
}

}  // extern "C"
