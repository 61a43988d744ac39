// What the memory files of the kernel stand-in (pool, lookaside, contiguous, frames, MDLs, user copies)
// call of each other. Not for driver code or tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nrvplat/memory.h"

namespace nrvplat::detail {

constexpr uint32_t stop_bad_pool_caller = 0xC2;
constexpr uint32_t stop_verifier_violation = 0xC4;

// First parameter of a BAD_POOL_CALLER report: what was wrong.
constexpr uint64_t bad_pool_double_free = 0x07;
constexpr uint64_t bad_pool_wrong_tag = 0x0A;
constexpr uint64_t bad_pool_bad_type = 0x0B;
constexpr uint64_t bad_pool_not_live = 0x46;
constexpr uint64_t bad_pool_nx_unsupported = 0x9B;
constexpr uint64_t bad_pool_bad_object = 0x99;  // an MDL, list or buffer the stand-in never handed out

// First parameter of a DRIVER_VERIFIER_DETECTED_VIOLATION report from this area.
constexpr uint64_t verifier_leak = 0x62;
constexpr uint64_t verifier_mdl_misuse = 0x101;
constexpr uint64_t verifier_lookaside_misuse = 0x102;

constexpr size_t pool_header_size = 64;  // keeps the 16-byte alignment of the block after it
constexpr size_t lookaside_cache_depth = 4;

// Pseudo-tags of allocations that are not pool blocks.
inline constexpr const char* tag_contiguous = "Cont";
inline constexpr const char* tag_mdl = "Mdl ";
inline constexpr const char* tag_mapping = "Map ";

// Accounting per tag (pool.cpp).
std::string tag_text(ULONG tag);
void account_alloc(const std::string& tag, uint64_t bytes);
void account_free(const std::string& tag, uint64_t bytes);
void account_failure(const std::string& tag);
// "image!symbol+0x12" for a return address.
std::string call_site_text(const void* return_address);

// The pool (pool.cpp). pool_allocate answers NULL on an injected or host failure; routine names the
// entry point for fault reports.
void* pool_allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* call_site, const char* routine);
// tag null: an untagged free.
void pool_free(void* block, const ULONG* tag, const char* routine);
// Size of a live pool block, or false.
bool pool_block_size(const void* block, size_t* size);
// True on 6.2 and later, where no-execute pool and mappings exist.
bool nx_supported();

// The page-frame registry (frames.cpp). Pages are page-aligned host addresses.
void frames_start(const KernelConfig& config);
void frames_stop();
// Frames for the pages of an allocation (the allocation owns them; they replace any host registration).
// run: adjacent frame numbers whatever the placement; lowest/highest/boundary (physical) bound a run.
bool frames_register_owned(uintptr_t first_page, size_t pages, bool run, uint64_t lowest = 0,
                           uint64_t highest = ~0ull, uint64_t boundary = 0);
void frames_withdraw_owned(uintptr_t first_page, size_t pages);
// A counted registration of host memory. False when an allocation owns the page (nothing to release).
bool frames_hold_host(uintptr_t page);
void frames_release_host(uintptr_t page);
// The same for a run of pages and a list of them, under one hold of the registry: frames[i] is the
// page's frame, held[i] whether a hold was counted (false: an allocation owns the page).
void frames_hold_host_run(uintptr_t first_page, size_t pages, uint64_t* frames, bool* held);
void frames_release_host_list(const uintptr_t* pages, size_t count);
// Frame of a registered page, 0 when none.
uint64_t frames_lookup(uintptr_t page);

// Each kind of record: its live entries for the leak report, and release of everything at stop.
void pool_collect(std::vector<LiveBlock>& out);
void pool_release_all();
void lookaside_collect(std::vector<LiveBlock>& out);
void lookaside_release_all();
void contiguous_collect(std::vector<LiveBlock>& out);
void contiguous_release_all();
void mdl_collect(std::vector<LiveBlock>& out);
void mdl_release_all();
void contiguous_start();

inline uintptr_t page_of(uintptr_t address) { return address & ~(uintptr_t)(PAGE_SIZE - 1); }
inline size_t pages_spanned(uintptr_t address, size_t length) {
    return ((address & (PAGE_SIZE - 1)) + length + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

}  // namespace nrvplat::detail
