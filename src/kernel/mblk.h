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
static_assert(sizeof(mblk) == 64);

int mblk_get(mblk** out, nrv_log* log, uint64_t id, int mode);
int mblk_alloc_id(nrv_log* log, mblk** out, uint64_t low, uint64_t high, uint64_t* hint);
int mblk_release(nrv_log* log, mblk* block);
int mblk_evict(nrv_log* log, uint64_t id);
void mblk_free(nrv_log* log, mblk* block);
int mblk_drop_all(nrv_log* log);
int mblk_zero_range(nrv_log* log, uint32_t leb);
int mblk_log_init(nrv_log* log);
int mblk_log_teardown(nrv_log* log);
int mblk_preallocate(nrv_log* log, uint64_t n);
int mblk_write_all(nrv_log* log);

// Reference and pin helpers every holder uses.
void mblk_ref(mblk* block);
void mblk_unref(mblk* block);
void mblk_pin(mblk* block);
void mblk_unpin(mblk* block);
void mblk_set_dirty(mblk* block);
