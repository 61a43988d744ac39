// The rebuild map's radix array: growing, freeing and addressing three levels of 4 KiB nodes, with
// leaves that are plain pool pages or, for the validity map, metadata blocks.
#include "store/radix.h"

#include <cstring>

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_mem.h"
#include "store/log.h"
#include "store/mblk.h"
#include "store/page_pool.h"

// A 4 KiB leaf holds 256 elements of 16 bytes (shift 8) or 1024 of 4 bytes (shift 10). With the 9
// bits of the mid index on top, one top slot covers 131072 or 524288 elements.
static uint32_t leaf_shift(const nrv_radix* a) { return a->elem_bytes == 16 ? 8u : 10u; }
static uint32_t top_shift(const nrv_radix* a) { return leaf_shift(a) + NRV_RADIX_MID_SHIFT; }

uint32_t nrv_radix_leaf_elems(const nrv_radix* array) { return 1u << leaf_shift(array); }

void nrv_radix_init(nrv_radix* array, nrv_log* owner, uint32_t elem_bytes, uint64_t base_id, bool create) {
    memset(array, 0, sizeof(*array));
    array->elem_bytes = elem_bytes == 16 ? 16u : 4u;
    array->owner = owner;
    array->base_id = base_id;
    array->create = base_id && create ? 1 : 0;
}

// Reads the leaf's place from the cursor, so grow and free must set both cursor entries before
// they reach a backed leaf. Top 2 and mid 5 give base_id + 1029.
static uint64_t backed_leaf_id(const nrv_radix* a) {
    return a->base_id + (uint64_t)a->cursor[0] * NRV_RADIX_MID_SLOTS + a->cursor[1];
}

static int node_alloc(nrv_radix* a, int level, void** out) {
    *out = nullptr;
    if (level == NRV_RADIX_LEVEL_TOP) {
        void* top = knrv_malloc(a->top_bytes, KNRV_TAG_LARGE);
        if (!top)
            return -KNRV_ENOMEM;
        // A null slot means "no child" to grow, free and lookup alike, so a node must start
        // zeroed; pool pages already come that way.
        memset(top, 0, a->top_bytes);
        *out = top;
        return 0;
    }
    if (level == NRV_RADIX_LEVEL_LEAF && a->base_id) {
        mblk* b = nullptr;
        int rc = mblk_get(&b, a->owner, backed_leaf_id(a), a->create ? MBLK_GET_CREATE : MBLK_GET_LOOKUP);
        if (rc)
            return rc;
        // The reference from mblk_get and this pin stay while the array holds the leaf.
        mblk_pin(b);
        *out = b->page;
        return 0;
    }
    return knrv_page_pool_get(out, &a->owner->md_pages);
}

static void node_free(nrv_radix* a, int level, void* node) {
    if (level == NRV_RADIX_LEVEL_TOP) {
        knrv_free(node);
        return;
    }
    if (level == NRV_RADIX_LEVEL_LEAF && a->base_id) {
        mblk* b = nullptr;
        // The lookup adds a reference of its own, so two are dropped: this one and the one
        // node_alloc kept. The pin goes first, while the block is still held.
        if (mblk_get(&b, a->owner, backed_leaf_id(a), MBLK_GET_LOOKUP) == 0) {
            mblk_unpin(b);
            mblk_unref(b);
            mblk_unref(b);
        }
        return;
    }
    knrv_page_pool_put(&a->owner->md_pages, node);
}

int nrv_radix_grow(nrv_radix* array, uint64_t n) {
    // The first grow fixes the capacity unless the owner set one before. For n = 1000000 and
    // 4-byte elements, 1000000 >> 19 is 1, so the top gets two slots, 16 bytes.
    if (array->capacity == 0) {
        array->capacity = n;
        array->top_bytes = (uint32_t)((n >> top_shift(array)) * sizeof(void*) + sizeof(void*));
    }
    if (n > array->capacity)
        return -KNRV_ENOSPC;
    // Also catches n = 0, for which n - 1 below would wrap.
    if (n <= array->size)
        return 0;
    int rc;
    if (!array->top) {
        rc = node_alloc(array, NRV_RADIX_LEVEL_TOP, reinterpret_cast<void**>(&array->top));
        if (rc)
            return rc;
    }
    uint32_t ls = leaf_shift(array);
    // Leaves below the size exist; a grow that failed part-way left others that are skipped here.
    for (uint64_t leaf = array->size >> ls; leaf <= (n - 1) >> ls; leaf++) {
        // Leaf 1030 splits into top slot 2 and mid slot 6.
        uint32_t t = (uint32_t)(leaf >> NRV_RADIX_MID_SHIFT);
        uint32_t m = (uint32_t)(leaf & (NRV_RADIX_MID_SLOTS - 1));
        array->cursor[0] = t;
        array->cursor[1] = m;
        if (!array->top[t]) {
            rc = node_alloc(array, NRV_RADIX_LEVEL_MID, &array->top[t]);
            if (rc)
                return rc;
        }
        void** mid = static_cast<void**>(array->top[t]);
        if (!mid[m]) {
            rc = node_alloc(array, NRV_RADIX_LEVEL_LEAF, &mid[m]);
            if (rc)
                return rc;
        }
    }
    // Set only once every leaf exists: after a failed grow, lookups still stop at the old size and
    // a retry picks up the nodes already made.
    array->size = n;
    return 0;
}

void nrv_radix_free(nrv_radix* array, void** slot, int level, uint32_t last) {
    void* node = *slot;
    if (!node)
        return;
    if (level == NRV_RADIX_LEVEL_LEAF) {
        node_free(array, level, node);
        *slot = nullptr;
        return;
    }
    // A caller may start at a single top slot, as nrv_rmap_to_tree does; the top index is then
    // worked out from the slot's address, or backed leaf ids would come from a stale cursor.
    if (level == NRV_RADIX_LEVEL_MID && array->top && slot >= array->top &&
        slot < array->top + array->top_bytes / sizeof(void*))
        array->cursor[0] = (uint32_t)(slot - array->top);
    uint32_t span = level == NRV_RADIX_LEVEL_TOP ? array->top_bytes / (uint32_t)sizeof(void*) : NRV_RADIX_MID_SLOTS;
    if (last >= span)
        last = span - 1;
    void** children = static_cast<void**>(node);
    // The index is signed so that the walk down can end after 0.
    for (int64_t i = last; i >= 0; i--) {
        array->cursor[level] = (uint32_t)i;
        nrv_radix_free(array, &children[i], level + 1, NRV_RADIX_MID_SLOTS - 1);
    }
    // After a partial walk the children above last are still in use, so the node stays.
    if (last == span - 1) {
        node_free(array, level, node);
        *slot = nullptr;
    }
}

void nrv_radix_destroy(nrv_radix* array) {
    if (array->top)
        nrv_radix_free(array, reinterpret_cast<void**>(&array->top), NRV_RADIX_LEVEL_TOP,
                       array->top_bytes / (uint32_t)sizeof(void*) - 1);
    array->size = 0;
}

void* nrv_radix_leaf(const nrv_radix* array, uint64_t i) {
    if (i >= array->size || !array->top)
        return nullptr;
    // The size check above keeps the top index inside the array. The mid node can still be null
    // when its top slot was freed on its own.
    void** mid = static_cast<void**>(array->top[i >> top_shift(array)]);
    if (!mid)
        return nullptr;
    return mid[(i >> leaf_shift(array)) & (NRV_RADIX_MID_SLOTS - 1)];
}

void* nrv_radix_elem(const nrv_radix* array, uint64_t i) {
    uint8_t* leaf = static_cast<uint8_t*>(nrv_radix_leaf(array, i));
    if (!leaf)
        return nullptr;
    // With 4-byte elements, i = 1500 lies in leaf 1 at element 476, byte 1904.
    return leaf + (i & (nrv_radix_leaf_elems(array) - 1)) * array->elem_bytes;
}
