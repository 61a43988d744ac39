// Metadata blocks: 4 KiB pages of the store's metadata cached per log under a 64-bit id, with the
// per-log hash of them, their references and pins, and the driver-wide descriptor cache and reserve.
#pragma once

#include <cstdint>

struct nrv_log;

#define MBLK_DIRTY 0x1u
#define MBLK_LEAF 0x2u

// mblk_get modes
#define MBLK_GET_LOOKUP 0   // absent: -2
#define MBLK_GET_CREATE 1   // absent: made
#define MBLK_GET_NEW 2      // present: -17; absent: made

// Every descriptor counts this much in the channel's metadata memory.
#define MBLK_DESC_BYTES 64u
#define MBLK_PAGE_BYTES 4096u
#define MBLK_HASH_BITS 18u
#define MBLK_HASH_BUCKETS (1u << MBLK_HASH_BITS)
#define MBLK_CACHE_NAME "mblk"
// 32-bit FNV-1a.
#define MBLK_FNV_OFFSET_BASIS 2166136261u
#define MBLK_FNV_PRIME 16777619u
// Where an out-of-memory creation fails the log.
#define MBLK_FAIL_SOURCE "mblk"
#define MBLK_FAIL_LINE 485

#define MBLK_MSG_NO_DESCRIPTOR "%s: unable to allocate metadata block structure\n"
#define MBLK_MSG_NO_PAGE "%s: unable to allocate metadata page (%d)\n"

struct mblk {
    uint64_t id;
    mblk* hash_next;
    mblk** hash_pprev;
    mblk* list_next;
    mblk* list_prev;
    volatile int32_t refs;          // atomic
    volatile int32_t pins;          // atomic
    void* page;                     // 4096 bytes
    volatile uint32_t flags;        // atomic MBLK_* bits
};
static_assert(sizeof(mblk) == MBLK_DESC_BYTES);

// Driver parameter MAX_MD_BLOCKS_PER_DEVICE (0 = no limit): nrv_param_max_md_blocks_per_device.
#include "nrv-port/knrv_params.h"

int mblk_get(mblk** out, nrv_log* log, uint64_t id, int mode);
int mblk_alloc_id(nrv_log* log, mblk** out, uint64_t low, uint64_t high, uint64_t* hint);
int mblk_release(nrv_log* log, mblk* block);
int mblk_evict(nrv_log* log, uint64_t id);
// Unlinks the block from the log's hash and list and gives its page and descriptor back. The caller holds
// the hash lock (mblk_hash_lock) and has counted the block off (log->mblk_count - 1).
void mblk_free(nrv_log* log, mblk* block);
int mblk_drop_all(nrv_log* log);
int mblk_zero_range(nrv_log* log, uint32_t leb);
int mblk_log_init(nrv_log* log);
int mblk_log_teardown(nrv_log* log);
int mblk_preallocate(nrv_log* log, uint64_t n);
// The checkpoint's page writes: every block of the log, in order of creation, as one 0x8A entry each,
// submitted without waiting. 0, or the first submission error (the blocks after it are not written).
#define MBLK_PAGE_OPCODE 0x8Au
int mblk_write_all(nrv_log* log);
// Waits until every page write has completed: 0, or the first error among them.
int mblk_wait_writes(nrv_log* log);

// Driver-wide descriptor cache and reserve.
int mblk_cache_create(void);
void mblk_cache_destroy(void);
int mblk_reserve_fill(uint64_t n);
int mblk_reserve_drain(uint64_t n);
mblk* mblk_reserve_take(void);
void mblk_desc_put(mblk* desc, bool preallocating);
uint64_t mblk_reserve_count(void);

// Bucket of an id: FNV-1a of its 8 bytes from the least significant up, low 18 bits.
uint32_t mblk_hash(uint64_t id);
// The log's hash lock, for code that frees blocks itself (the tree's node freeing).
void mblk_hash_lock(nrv_log* log);
void mblk_hash_unlock(nrv_log* log);
// Looks an id up with the hash lock held; no reference taken.
mblk* mblk_find_locked(nrv_log* log, uint64_t id);

// Reference and pin helpers every holder uses.
void mblk_ref(mblk* block);
void mblk_unref(mblk* block);
void mblk_pin(mblk* block);
void mblk_unpin(mblk* block);
void mblk_set_dirty(mblk* block);
