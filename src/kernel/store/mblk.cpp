// Metadata blocks: the per-log hash and list, creation and freeing, ids, the descriptor cache and the
// preallocation reserve.
#include "nrv-port/knrv_atomic.h"
#include "store/mblk.h"

#include <cstring>

#include "common/channel.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "store/log.h"
#include "store/page_pool.h"
#include "store/validity_map.h"
#include "nand/request.h"
#include "nand/request_submit.h"
#include "nrv-port/knrv_sgl.h"

// Driver-wide: the descriptor cache, and the reserve (a list through list_next) with its lock.
static knrv_cache mblk_cache;
// All logs share this reserve. mblk_free returns descriptors while its caller holds a log's
// mblk_lock, so the order is mblk_lock first and this lock second; taking them the other way round
// could deadlock.
static knrv_spinlock mblk_reserve_lock;
static mblk* mblk_reserve_head;
static uint64_t mblk_reserve_n;

static bool log_preallocating(const nrv_log* log) { return log->channel && log->channel->preallocate_memory != 0; }

static void md_memory_add(nrv_log* log, uint64_t bytes) {
    if (log->channel)
        tessela_md_memory_add(log->channel, bytes);
}

static void md_memory_sub(nrv_log* log, uint64_t bytes) {
    if (log->channel)
        tessela_md_memory_sub(log->channel, bytes);
}

// An FNV-1a hash over the id's eight bytes, lowest first: id 0x1234 feeds in 0x34, then 0x12, then
// six zero bytes. The final mask reaches every bucket only if MBLK_HASH_BUCKETS is a power of two.
uint32_t mblk_hash(uint64_t id) {
    uint32_t h = MBLK_FNV_OFFSET_BASIS;
    for (int i = 0; i < 8; i++) {
        h ^= (uint32_t)(id >> (8 * i)) & 0xFFu;
        h *= MBLK_FNV_PRIME;
    }
    return h & (MBLK_HASH_BUCKETS - 1);
}

// Take a first reference under the hash lock, as mblk_get does. Without the lock, mblk_evict could
// free the block between finding it and counting the reference.
void mblk_ref(mblk* block) { knrv_atomic_inc(&block->refs); }
void mblk_unref(mblk* block) { knrv_atomic_dec(&block->refs); }
// Pins are counted apart from references, and mblk_release and mblk_evict look only at references.
// A pin alone therefore does not keep a block alive.
void mblk_pin(mblk* block) { knrv_atomic_inc(&block->pins); }
void mblk_unpin(mblk* block) { knrv_atomic_dec(&block->pins); }
void mblk_set_dirty(mblk* block) { knrv_atomic_fetch_or(&block->flags, MBLK_DIRTY); }

void mblk_hash_lock(nrv_log* log) { knrv_spin_lock(&log->mblk_lock); }
void mblk_hash_unlock(nrv_log* log) { knrv_spin_unlock(&log->mblk_lock); }

// The caller holds the hash lock. The result carries no reference, so it is good only until the
// lock is dropped unless mblk_ref is called first.
mblk* mblk_find_locked(nrv_log* log, uint64_t id) {
    for (mblk* b = log->mblk_buckets[mblk_hash(id)]; b; b = b->hash_next) {
        if (b->id == id)
            return b;
    }
    return nullptr;
}

// ---- descriptor cache and reserve ----

int mblk_cache_create(void) {
    knrv_spin_lock_init(&mblk_reserve_lock);
    mblk_reserve_head = nullptr;
    mblk_reserve_n = 0;
    return __knrv_create_cache(&mblk_cache, MBLK_CACHE_NAME, MBLK_DESC_BYTES);
}

void mblk_cache_destroy(void) {
    knrv_spin_lock(&mblk_reserve_lock);
    // The reserved descriptors came from the cache, so they go back to it before the cache itself
    // is destroyed.
    while (mblk* d = mblk_reserve_head) {
        mblk_reserve_head = d->list_next;
        knrv_cache_free(&mblk_cache, d);
    }
    mblk_reserve_n = 0;
    knrv_spin_unlock(&mblk_reserve_lock);
    knrv_cache_destroy(&mblk_cache);
}

// Read without the lock, so the number may be out of date as soon as it is returned.
uint64_t mblk_reserve_count(void) { return mblk_reserve_n; }

// Builds a private chain first and takes the lock only to splice it in, so the reserve gains all n
// descriptors or none. For n = 3 the chain runs third, second, first; tail stays on the first and
// is linked to the old head.
int mblk_reserve_fill(uint64_t n) {
    mblk* head = nullptr;
    mblk* tail = nullptr;
    for (uint64_t i = 0; i < n; i++) {
        mblk* d = static_cast<mblk*>(knrv_cache_alloc(&mblk_cache));
        if (!d) {
            while (head) {
                mblk* next = head->list_next;
                knrv_cache_free(&mblk_cache, head);
                head = next;
            }
            return -KNRV_ENOMEM;
        }
        d->list_next = head;
        head = d;
        if (!tail)
            tail = d;
    }
    if (!head)
        return 0;
    knrv_spin_lock(&mblk_reserve_lock);
    tail->list_next = mblk_reserve_head;
    mblk_reserve_head = head;
    mblk_reserve_n += n;
    knrv_spin_unlock(&mblk_reserve_lock);
    return 0;
}

// Unlike the fill, this is not all or nothing. Draining 3 from a reserve of 2 frees both and
// returns -KNRV_ENOMEM.
int mblk_reserve_drain(uint64_t n) {
    int rc = 0;
    knrv_spin_lock(&mblk_reserve_lock);
    for (uint64_t i = 0; i < n; i++) {
        mblk* d = mblk_reserve_head;
        if (!d) {
            rc = -KNRV_ENOMEM;
            break;
        }
        mblk_reserve_head = d->list_next;
        mblk_reserve_n--;
        knrv_cache_free(&mblk_cache, d);
    }
    knrv_spin_unlock(&mblk_reserve_lock);
    return rc;
}

// Returns null when the reserve is empty. A descriptor taken here still carries the contents of
// its last use, which mblk_create clears.
mblk* mblk_reserve_take(void) {
    knrv_spin_lock(&mblk_reserve_lock);
    mblk* d = mblk_reserve_head;
    if (d) {
        mblk_reserve_head = d->list_next;
        mblk_reserve_n--;
    }
    knrv_spin_unlock(&mblk_reserve_lock);
    return d;
}

void mblk_desc_put(mblk* desc, bool preallocating) {
    if (!preallocating) {
        knrv_cache_free(&mblk_cache, desc);
        return;
    }
    knrv_spin_lock(&mblk_reserve_lock);
    // The reserve reuses list_next as its link, so a descriptor must already be out of its log's
    // list, as mblk_free ensures.
    desc->list_next = mblk_reserve_head;
    mblk_reserve_head = desc;
    mblk_reserve_n++;
    knrv_spin_unlock(&mblk_reserve_lock);
}

// Outside preallocation mode a descriptor leaves the metadata memory with its return to the cache.
static void desc_give_back(nrv_log* log, mblk* desc) {
    // Read once, so that where the descriptor goes and whether its bytes are subtracted follow
    // from the same answer.
    bool prealloc = log_preallocating(log);
    mblk_desc_put(desc, prealloc);
    if (!prealloc)
        md_memory_sub(log, MBLK_DESC_BYTES);
}

// ---- blocks ----

void mblk_free(nrv_log* log, mblk* block) {
    // The caller holds the hash lock, has lowered mblk_count and has decided that the block may
    // go; references are not checked here.
    if (block->list_prev)
        block->list_prev->list_next = block->list_next;
    else
        log->mblk_first = block->list_next;
    if (block->list_next)
        block->list_next->list_prev = block->list_prev;
    else
        log->mblk_last = block->list_prev;

    *block->hash_pprev = block->hash_next;
    // hash_pprev is the address of the pointer that led to this block, either the bucket itself or
    // the previous block's hash_next. Unlinking therefore needs no walk of the chain, but the
    // successor has to inherit that address.
    if (block->hash_next)
        block->hash_next->hash_pprev = block->hash_pprev;

    // The page goes first because its address is read from the descriptor, which must not be
    // touched once it has been given back.
    knrv_page_pool_put(&log->md_pages, block->page);
    desc_give_back(log, block);
}

// With the hash lock held, which it drops while allocating. 0 with *out the new block or, for modes 0
// and 1, a block another thread made meanwhile; no reference is taken here.
static int mblk_create(nrv_log* log, uint64_t id, int mode, mblk** out) {
    // A parameter of 0 means no limit. Reaching the limit returns the same code as a failed
    // allocation, so mblk_get and mblk_alloc_id mark the log failed in this case too.
    if (nrv_param_max_md_blocks_per_device != 0 && log->mblk_count >= (uint32_t)nrv_param_max_md_blocks_per_device)
        return -KNRV_ENOMEM;
    // Every return after this point has to take the lock again, because the callers unlock
    // unconditionally.
    knrv_spin_unlock(&log->mblk_lock);

    bool prealloc = log_preallocating(log);
    // Reserved descriptors were added to the metadata memory by mblk_preallocate, so only one that
    // comes from the cache is added here.
    mblk* d = prealloc ? mblk_reserve_take() : nullptr;
    if (!d) {
        d = static_cast<mblk*>(knrv_cache_alloc(&mblk_cache));
        if (d)
            md_memory_add(log, MBLK_DESC_BYTES);
    }
    if (!d) {
        knrv_print(MBLK_MSG_NO_DESCRIPTOR, KNRV_LEVEL_ERROR, tessela_channel_name(log->channel));
        knrv_spin_lock(&log->mblk_lock);
        return -KNRV_ENOMEM;
    }
    // A reused descriptor still holds old links, flags and counts. Clearing it also starts refs at
    // 0, and the caller adds the first reference.
    memset(d, 0, sizeof(*d));
    void* page = nullptr;
    int rc = knrv_page_pool_get(&page, &log->md_pages);
    if (rc) {
        knrv_print(MBLK_MSG_NO_PAGE, KNRV_LEVEL_ERROR, tessela_channel_name(log->channel), rc);
        desc_give_back(log, d);
        knrv_spin_lock(&log->mblk_lock);
        return rc;
    }

    knrv_spin_lock(&log->mblk_lock);
    if (mblk* other = mblk_find_locked(log, id)) {
        // Another thread made this id while the lock was free; ours was never entered.
        knrv_page_pool_put(&log->md_pages, page);
        desc_give_back(log, d);
        if (mode == MBLK_GET_NEW)
            return -KNRV_EEXIST;
        *out = other;
        return 0;
    }
    log->mblk_count++;
    d->id = id;
    d->page = page;
    mblk** bucket = &log->mblk_buckets[mblk_hash(id)];
    d->hash_next = *bucket;
    if (*bucket)
        (*bucket)->hash_pprev = &d->hash_next;
    d->hash_pprev = bucket;
    *bucket = d;
    // New blocks go to the end of the log's list, so mblk_write_all writes pages in order of
    // creation.
    d->list_prev = log->mblk_last;
    if (log->mblk_last)
        log->mblk_last->list_next = d;
    else
        log->mblk_first = d;
    log->mblk_last = d;
    *out = d;
    return 0;
}

// An existing block is returned with a reference unless the mode is MBLK_GET_NEW, which gives
// -KNRV_EEXIST. A missing one is created unless the mode is MBLK_GET_LOOKUP, which gives
// -KNRV_ENOENT. On failure *out stays null; on success the caller owes one mblk_unref.
int mblk_get(mblk** out, nrv_log* log, uint64_t id, int mode) {
    mblk* b = nullptr;
    int rc;
    *out = nullptr;
    knrv_spin_lock(&log->mblk_lock);
    b = mblk_find_locked(log, id);
    if (b) {
        if (mode == MBLK_GET_NEW) {
            rc = -KNRV_EEXIST;
        } else {
            mblk_ref(b);
            rc = 0;
        }
    } else if (mode == MBLK_GET_LOOKUP) {
        rc = -KNRV_ENOENT;
    } else {
        rc = mblk_create(log, id, mode, &b);
        if (rc == 0)
            mblk_ref(b);
    }
    knrv_spin_unlock(&log->mblk_lock);
    if (rc == -KNRV_ENOMEM)
        nrv_log_set_failed(log, NRV_FAIL_OUT_OF_MEMORY, MBLK_FAIL_SOURCE, MBLK_FAIL_LINE);
    if (rc == 0)
        *out = b;
    return rc;
}

int mblk_alloc_id(nrv_log* log, mblk** out, uint64_t low, uint64_t high, uint64_t* hint) {
    *out = nullptr;
    // The window runs from low up to but not including high, so an empty or reversed one has no id
    // to give.
    if (low >= high)
        return -KNRV_EINVAL;
    // A hint outside the window (a corrupt root record) restarts at its bottom instead of leaving it.
    if (*hint < low || *hint >= high)
        *hint = low;
    // Remembers where the search began, so that it stops after one full round. With low 10, high
    // 13 and hint 12, it tries 12, 10 and 11; the hint is then back at 12 and a full window
    // returns -KNRV_EEXIST.
    uint64_t start = *hint;
    int rc;
    do {
        uint64_t e = *hint;
        *hint = e + 1 >= high ? low : e + 1;
        mblk* b = nullptr;
        knrv_spin_lock(&log->mblk_lock);
        // mblk_create would notice a used id only after allocating a descriptor and a page, so the
        // lookup comes first.
        if (mblk_find_locked(log, e)) {
            rc = -KNRV_EEXIST;
        } else {
            rc = mblk_create(log, e, MBLK_GET_NEW, &b);
            if (rc == 0)
                mblk_ref(b);
        }
        knrv_spin_unlock(&log->mblk_lock);
        if (rc == 0) {
            *out = b;
            return 0;
        }
        if (rc == -KNRV_ENOMEM) {
            nrv_log_set_failed(log, NRV_FAIL_OUT_OF_MEMORY, MBLK_FAIL_SOURCE, MBLK_FAIL_LINE);
            return rc;
        }
    } while (rc == -KNRV_EEXIST && *hint != start);
    return rc;
}

int mblk_release(nrv_log* log, mblk* block) {
    int rc = -KNRV_EBUSY;
    knrv_spin_lock(&log->mblk_lock);
    // The caller must have dropped its own reference before this call, otherwise the block stays
    // and the result is -KNRV_EBUSY. The check and the removal share one hold of the lock, so no
    // lookup can take a reference in between.
    if (knrv_atomic_load(&block->refs) == 0) {
        log->mblk_count--;
        mblk_free(log, block);
        rc = 0;
    }
    knrv_spin_unlock(&log->mblk_lock);
    return rc;
}

int mblk_evict(nrv_log* log, uint64_t id) {
    int rc;
    knrv_spin_lock(&log->mblk_lock);
    mblk* b = mblk_find_locked(log, id);
    if (!b) {
        rc = -KNRV_ENOENT;
    } else if (knrv_atomic_load(&b->refs) != 0) {
        rc = -KNRV_EBUSY;
    } else {
        log->mblk_count--;
        mblk_free(log, b);
        rc = 0;
    }
    knrv_spin_unlock(&log->mblk_lock);
    return rc;
}

int mblk_drop_all(nrv_log* log) {
    // Frees blocks whatever their reference counts, so nobody may still be using one. The bucket
    // array stays, and the log can create blocks again.
    knrv_spin_lock(&log->mblk_lock);
    while (mblk* b = log->mblk_first) {
        log->mblk_count--;
        mblk_free(log, b);
    }
    knrv_spin_unlock(&log->mblk_lock);
    return 0;
}

int mblk_zero_range(nrv_log* log, uint32_t leb) {
    // Each leaf block covers NRV_VBM_BITS_PER_LEAF bits. If an EB had 4 leaves, LEB 3 would own
    // the ids NRV_VBM_BASE_ID + 12 to + 15.
    uint64_t per_leb = log->vbits_per_eb / NRV_VBM_BITS_PER_LEAF;
    for (uint64_t i = 0; i < per_leb; i++) {
        mblk* b = nullptr;
        // Lookup mode creates nothing, so the first leaf that is not in the hash ends the call
        // with -KNRV_ENOENT, and the leaves before it are already zeroed and dirty.
        int rc = mblk_get(&b, log, NRV_VBM_BASE_ID + (uint64_t)leb * per_leb + i, MBLK_GET_LOOKUP);
        if (rc)
            return rc;
        mblk_pin(b);
        memset(b->page, 0, MBLK_PAGE_BYTES);
        mblk_unpin(b);
        mblk_set_dirty(b);
        mblk_unref(b);
    }
    return 0;
}

int mblk_log_init(nrv_log* log) {
    // These fields and the page pool are set up before the allocation that can fail, so
    // mblk_log_teardown can also run after a failed init.
    log->mblk_preallocated = 0;
    log->mblk_count = 0;
    log->mblk_first = nullptr;
    log->mblk_last = nullptr;
    knrv_page_pool_init(&log->md_pages, log);
    knrv_spin_lock_init(&log->mblk_lock);
    log->mblk_buckets = static_cast<mblk**>(knrv_malloc(MBLK_HASH_BUCKETS * sizeof(mblk*), KNRV_TAG_LARGE));
    if (!log->mblk_buckets)
        return -KNRV_ENOMEM;
    memset(log->mblk_buckets, 0, MBLK_HASH_BUCKETS * sizeof(mblk*));
    uint32_t s = log->geometry.sector_size;
    // Rounds up, so a partly filled last sector counts: a 4096-byte page takes (4096 + 519) / 520
    // = 8 sectors of 520 bytes. A sector size of 0 gives 0 instead of a division by zero.
    log->mblk_packets_per_page = s ? (MBLK_PAGE_BYTES + s - 1) / s : 0;
    return 0;
}

int mblk_log_teardown(nrv_log* log) {
    if (log->mblk_buckets) {
        knrv_spin_lock(&log->mblk_lock);
        while (mblk* b = log->mblk_first) {
            log->mblk_count--;
            mblk_free(log, b);
        }
        knrv_spin_unlock(&log->mblk_lock);
        knrv_free(log->mblk_buckets);
        log->mblk_buckets = nullptr;
    }
    // The pool is destroyed only after the loop above has returned each block's page to it.
    knrv_page_pool_destroy(&log->md_pages);
    if (log->mblk_preallocated) {
        // Comes after the blocks are freed, because in preallocation mode their descriptors return
        // to the reserve through mblk_free and are needed to make up the number drained here.
        mblk_reserve_drain(log->mblk_preallocated);
        md_memory_sub(log, log->mblk_preallocated * MBLK_DESC_BYTES);
        log->mblk_preallocated = 0;
    }
    return 0;
}

int mblk_preallocate(nrv_log* log, uint64_t n) {
    int rc = mblk_reserve_fill(n);
    if (rc)
        return rc;
    md_memory_add(log, n * MBLK_DESC_BYTES);
    rc = knrv_page_pool_fill(&log->md_pages, n);
    if (rc) {
        // Undoes the descriptor half, so a failed call leaves mblk_preallocated unchanged.
        // Successful calls add up, and teardown drains the total.
        mblk_reserve_drain(n);
        md_memory_sub(log, n * MBLK_DESC_BYTES);
        return rc;
    }
    log->mblk_preallocated += n;
    return 0;
}

// Completion of one checkpoint page: the first failure is kept for the checkpoint, which writes its end
// note only when every page made it; each new EB the pages reach counts once.
static void mblk_write_done(tessela_request* head, LIST_ENTRY* finished) {
    (void)finished;
    nrv_log* log = static_cast<nrv_log*>(head->data);
    // The exchange succeeds only while the stored value is 0, so later failures do not replace the
    // first.
    if (head->error)
        knrv_atomic_cmpxchg(&log->ckpt_write_error, 0, head->error);
    if (head->leb != log->ckpt_last_eb) {
        log->ckpt_leb_count++;
        log->ckpt_last_eb = head->leb;
        log->progress_done++;
    }
    // Comes last because mblk_wait_writes reads the error once the count has run down. Lowering it
    // earlier could let the waiter miss this page's failure.
    knrv_state_dec(&log->ckpt_writes);
}

// One page as one 4 KiB packet whose header carries the block's id; submitted, not waited for. The
// reference taken for the write is dropped once the request is on its way.
static int mblk_write_page(nrv_log* log, mblk* block) {
    norvan_ioctx* ioctx = tessela_request_alloc(log->channel, TESSELA_ALLOC_WAIT);
    // Every exit of this function drops the reference that mblk_write_all took, failures included,
    // so the caller must not drop it again.
    if (!ioctx) {
        mblk_unref(block);
        return -KNRV_ENOMEM;
    }
    tessela_request* request = ioctx->request;
    knrv_sgl_init(request->sgl, request->sgl->max_entries);
    int rc = knrv_sgl_map_buffer(request->sgl, block->page, MBLK_PAGE_BYTES);
    if (rc >= 0)
        rc = tessela_request_map_sgl(request);
    if (rc < 0) {
        tessela_request_free(request);
        mblk_unref(block);
        return rc;
    }
    const nrv_log_geometry* g = &log->md_geometry;
    request->type = TESSELA_REQ_APPEND;
    request->data_op = TESSELA_DATA_PACKETS;
    request->size = MBLK_PAGE_BYTES;
    request->packet_format = {g->header_area, g->index_area, g->sector_size, g->packet_bytes};
    request->log_header = block->id;
    request->header_opcode = MBLK_PAGE_OPCODE;
    // Back to back, without alignment: the log's reader walks entries by their sizes and skips space
    // only up to the data packets' grid, which a 4 KiB page's own alignment would leave.
    request->callback = mblk_write_done;
    request->data = log;
    // Counted before the submit, since the completion may run before tessela_submit_request
    // returns and lowers the same counter.
    knrv_spin_lock(&log->ckpt_writes.lock);
    log->ckpt_writes.value++;
    knrv_spin_unlock(&log->ckpt_writes.lock);
    tessela_submit_request(request);
    mblk_unref(block);
    return 0;
}

int mblk_write_all(nrv_log* log) {
    // Clears the result of the previous round, so that round's writes must have finished before a
    // new one starts.
    knrv_atomic_store(&log->ckpt_write_error, 0);
    // The list is walked without the hash lock, so no block may be created or freed meanwhile. A
    // page that fails to submit stops the loop while earlier pages may still be in flight, so
    // mblk_wait_writes is needed after a failure too.
    for (mblk* b = log->mblk_first; b; b = b->list_next) {
        mblk_ref(b);
        int rc = mblk_write_page(log, b);
        if (rc)
            return rc == 1 ? 0 : rc;
    }
    return 0;
}

int mblk_wait_writes(nrv_log* log) {
    knrv_state_wait_any(&log->ckpt_writes, 1, "0", 0);
    // The wait returns with the counter's lock held, so it is released here. The result is the
    // first error recorded by mblk_write_done, or 0 if every completed page succeeded.
    knrv_spin_unlock(&log->ckpt_writes.lock);
    return knrv_atomic_load(&log->ckpt_write_error);
}
