// The chunk manager: chunks of pool with a per-chunk free bitmap, found by binary search of a sorted
// table of chunk addresses, all under one spin lock that may be taken at DISPATCH.
#include "nrv-port/knrv_chunk.h"

#include <cstddef>
#include <cstring>

#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"

namespace {

struct chunk_manager {
    LONG state;
    LONG start_count;
    ULONG chunk_size;
    LIST_ENTRY all_chunks;
    LIST_ENTRY free_chunks;  // chunks with a free page; the first one serves
    ULONG chunk_count;
    ULONG_PTR* table;  // chunk addresses, ascending
    ULONG table_count;
    ULONG table_capacity;
    KSPIN_LOCK lock;
};

chunk_manager mgr;

struct lock_token {
    KIRQL old_irql;
    bool raised;
};

// Callers at DISPATCH (completion paths) must not raise again.
lock_token mgr_lock(void) {
    lock_token t{PASSIVE_LEVEL, false};
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        KeAcquireSpinLockAtDpcLevel(&mgr.lock);
    } else {
        KeAcquireSpinLock(&mgr.lock, &t.old_irql);
        t.raised = true;
    }
    return t;
}

void mgr_unlock(lock_token t) {
    if (t.raised) {
        KeReleaseSpinLock(&mgr.lock, t.old_irql);
    } else {
        KeReleaseSpinLockFromDpcLevel(&mgr.lock);
    }
}

LONG mgr_state(void) { return __atomic_load_n(&mgr.state, __ATOMIC_ACQUIRE); }
void set_state(LONG s) { __atomic_store_n(&mgr.state, s, __ATOMIC_RELEASE); }

void list_init(LIST_ENTRY* head) { head->Flink = head->Blink = head; }
bool list_empty(const LIST_ENTRY* head) { return head->Flink == head; }
void list_append(LIST_ENTRY* head, LIST_ENTRY* e) {
    e->Flink = head;
    e->Blink = head->Blink;
    head->Blink->Flink = e;
    head->Blink = e;
}
void list_unlink(LIST_ENTRY* e) {
    e->Blink->Flink = e->Flink;
    e->Flink->Blink = e->Blink;
    e->Flink = e->Blink = e;
}

knrv_chunk_header* from_all_link(LIST_ENTRY* e) {
    return reinterpret_cast<knrv_chunk_header*>(reinterpret_cast<char*>(e) - offsetof(knrv_chunk_header, all_link));
}
knrv_chunk_header* from_free_link(LIST_ENTRY* e) {
    return reinterpret_cast<knrv_chunk_header*>(reinterpret_cast<char*>(e) - offsetof(knrv_chunk_header, free_link));
}

ULONG data_pages(const knrv_chunk_header* c) { return c->page_count - KNRV_CHUNK_HEADER_PAGES; }

// Index of the first entry above the address.
ULONG table_upper_bound(ULONG_PTR address) {
    ULONG lo = 0, hi = mgr.table_count;
    while (lo < hi) {
        ULONG mid = lo + (hi - lo) / 2;
        if (mgr.table[mid] <= address) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Room for one more entry, doubling the table when it is full.
bool table_reserve(void) {
    if (mgr.table_count < mgr.table_capacity) {
        return true;
    }
    ULONG capacity = mgr.table_capacity * 2;
    auto* grown = static_cast<ULONG_PTR*>(knrv_malloc((SIZE_T)capacity * sizeof(ULONG_PTR), KNRV_TAG_CHUNK));
    if (!grown) {
        knrv_print(KNRV_MSG_CHUNK_TABLE_REALLOC_FAILED, KNRV_LEVEL_ERROR, (int)capacity);
        return false;
    }
    memset(grown, 0, (SIZE_T)capacity * sizeof(ULONG_PTR));
    memcpy(grown, mgr.table, (SIZE_T)mgr.table_count * sizeof(ULONG_PTR));
    knrv_free(mgr.table);
    mgr.table = grown;
    mgr.table_capacity = capacity;
    return true;
}

void table_insert(knrv_chunk_header* c) {
    ULONG_PTR address = reinterpret_cast<ULONG_PTR>(c);
    ULONG at = table_upper_bound(address);
    memmove(&mgr.table[at + 1], &mgr.table[at], (SIZE_T)(mgr.table_count - at) * sizeof(ULONG_PTR));
    mgr.table[at] = address;
    mgr.table_count++;
}

void table_remove(knrv_chunk_header* c) {
    ULONG_PTR address = reinterpret_cast<ULONG_PTR>(c);
    ULONG at = table_upper_bound(address);
    if (at == 0 || mgr.table[at - 1] != address) {
        return;
    }
    at--;
    memmove(&mgr.table[at], &mgr.table[at + 1], (SIZE_T)(mgr.table_count - at - 1) * sizeof(ULONG_PTR));
    mgr.table_count--;
}

// The chunk whose address range holds the page, or null.
knrv_chunk_header* chunk_find(const void* page) {
    if (!page) {
        knrv_print(KNRV_MSG_CHUNK_XLAT_NULL, KNRV_LEVEL_ERROR);
        return nullptr;
    }
    if (!mgr.table) {
        knrv_print(KNRV_MSG_CHUNK_XLAT_NO_TABLE, KNRV_LEVEL_ERROR);
        return nullptr;
    }
    if (mgr.table_capacity == 0) {
        knrv_print(KNRV_MSG_CHUNK_XLAT_NO_SIZE, KNRV_LEVEL_ERROR);
        return nullptr;
    }
    if (mgr.table_count == 0) {
        knrv_print(KNRV_MSG_CHUNK_XLAT_NO_ENTRIES, KNRV_LEVEL_ERROR);
        return nullptr;
    }
    ULONG_PTR address = reinterpret_cast<ULONG_PTR>(page);
    ULONG at = table_upper_bound(address);
    if (at == 0) {
        return nullptr;
    }
    auto* c = reinterpret_cast<knrv_chunk_header*>(mgr.table[at - 1]);
    return address < mgr.table[at - 1] + c->size ? c : nullptr;
}

// A new chunk on both lists and in the table. The table is grown before the chunk is linked so that a
// failure leaves nothing half-registered: a page of a chunk missing from the table could never be put back.
knrv_chunk_header* chunk_new(void) {
    ULONG size = mgr.chunk_size;
    void* memory;
    while (!(memory = knrv_malloc(size, KNRV_TAG_CHUNK))) {
        size /= 2;
        if (size <= KNRV_CHUNK_RETRY_FLOOR) {
            return nullptr;
        }
    }
    if (!table_reserve()) {
        knrv_free(memory);
        return nullptr;
    }
    memset(memory, 0, size);
    auto* c = static_cast<knrv_chunk_header*>(memory);
    c->signature = KNRV_CHUNK_SIGNATURE;
    c->size = size;
    c->page_count = size / KNRV_CHUNK_PAGE_SIZE;
    c->free_count = data_pages(c);
    for (ULONG i = KNRV_CHUNK_HEADER_PAGES; i < c->page_count; i++) {
        c->bitmap[i / 64] |= 1ull << (i % 64);
    }
    list_append(&mgr.all_chunks, &c->all_link);
    list_append(&mgr.free_chunks, &c->free_link);
    c->on_free_list = 1;
    mgr.chunk_count++;
    table_insert(c);
    knrv_print(KNRV_MSG_CHUNK_ALLOC, KNRV_LEVEL_VERBOSE, c, (int)c->size, (int)c->page_count);
    return c;
}

// Unlinks, zeroes and frees a chunk whose pages are all free.
void chunk_release(knrv_chunk_header* c) {
    list_unlink(&c->all_link);
    if (c->on_free_list) {
        list_unlink(&c->free_link);
    }
    table_remove(c);
    mgr.chunk_count--;
    knrv_print(KNRV_MSG_CHUNK_FREE, KNRV_LEVEL_VERBOSE, c, (int)c->size, (int)c->page_count);
    memset(c, 0, c->size);
    knrv_free(c);
}

// First free page at or after the hint, wrapping; clears its bit. -1 when none.
LONG bitmap_take(knrv_chunk_header* c) {
    const ULONG words = (c->page_count + 63) / 64;
    const ULONG start = c->hint / 64;
    const ULONG64 at_or_after = ~0ull << (c->hint % 64);
    for (ULONG i = 0; i <= words; i++) {
        ULONG w = (start + i) % words;
        ULONG64 bits = c->bitmap[w];
        if (i == 0) {
            bits &= at_or_after;
        } else if (i == words) {
            bits &= ~at_or_after;  // back at the start word: the pages below the hint
        }
        if (bits) {
            ULONG b = (ULONG)__builtin_ctzll(bits);
            c->bitmap[w] &= ~(1ull << b);
            return (LONG)(w * 64 + b);
        }
    }
    return -1;
}

bool bit_is_set(const knrv_chunk_header* c, ULONG index) { return (c->bitmap[index / 64] >> (index % 64)) & 1; }

// A free-list link may lead only to the list head or to a chunk still in the table; a corrupted pointer
// is never followed, so a damaged header cannot crash the unload that isolates it.
bool free_link_target_known(const LIST_ENTRY* target) {
    if (target == &mgr.free_chunks) {
        return true;
    }
    ULONG_PTR chunk = reinterpret_cast<ULONG_PTR>(target) - offsetof(knrv_chunk_header, free_link);
    ULONG at = table_upper_bound(chunk);
    return at > 0 && mgr.table[at - 1] == chunk;
}

bool free_link_intact(knrv_chunk_header* c) {
    LIST_ENTRY* e = &c->free_link;
    return free_link_target_known(e->Flink) && free_link_target_known(e->Blink) && e->Flink->Blink == e &&
           e->Blink->Flink == e;
}

}  // namespace

int knrv_chunk_init(ULONG chunk_size_mb) {
    // A later call leaves the manager alone: tearing down a start still in progress on another device add
    // would free chunks under it, and after a finished start there is nothing to check.
    if (InterlockedIncrement(&mgr.start_count) != 1) {
        return 1;
    }
    if (mgr_state() != KNRV_CHUNK_UNINITIALIZED) {
        knrv_print(KNRV_MSG_CHUNK_NOT_UNINIT, KNRV_LEVEL_ERROR);
        goto out_fail;
    }

    set_state(KNRV_CHUNK_STARTING);
    list_init(&mgr.all_chunks);
    list_init(&mgr.free_chunks);
    mgr.chunk_count = 0;
    if (chunk_size_mb < KNRV_CHUNK_MIN_MB) {
        chunk_size_mb = KNRV_CHUNK_MIN_MB;
    } else if (chunk_size_mb > KNRV_CHUNK_MAX_MB) {
        chunk_size_mb = KNRV_CHUNK_MAX_MB;
    }
    mgr.chunk_size = chunk_size_mb << 20;
    knrv_print(KNRV_MSG_CHUNK_SIZE, KNRV_LEVEL_VERBOSE, (int)chunk_size_mb, (int)mgr.chunk_size);

    {
        const ULONG capacity = KNRV_CHUNK_TABLE_SPAN / chunk_size_mb;
        const SIZE_T bytes = (SIZE_T)capacity * sizeof(ULONG_PTR);
        mgr.table = static_cast<ULONG_PTR*>(knrv_malloc(bytes, KNRV_TAG_CHUNK));
        if (!mgr.table) {
            knrv_print(KNRV_MSG_CHUNK_TABLE_FAILED, KNRV_LEVEL_ERROR, (int)bytes);
            goto out_fail;
        }
        memset(mgr.table, 0, bytes);
        mgr.table_count = 0;
        mgr.table_capacity = capacity;
    }

    if (!chunk_new()) {
        knrv_print(KNRV_MSG_CHUNK_INITIAL_FAILED, KNRV_LEVEL_ERROR, 0);
        goto out_fail;
    }
    (void)chunk_new();  // the second chunk only keeps pages warm; the manager runs without it
    set_state(KNRV_CHUNK_RUNNING);
    return 1;

out_fail:
    if (mgr_state() != KNRV_CHUNK_RUNNING) {
        knrv_chunk_exit(true);
    }
    return 0;
}

void knrv_chunk_exit(bool keep_start_counter) {
    if (mgr_state() == KNRV_CHUNK_UNINITIALIZED) {
        // A failed start left the counter raised; unload must still clear it for the next load.
        if (!keep_start_counter) {
            __atomic_store_n(&mgr.start_count, 0, __ATOMIC_RELEASE);
        }
        return;
    }
    lock_token t = mgr_lock();
    set_state(KNRV_CHUNK_UNINITIALIZED);
    LIST_ENTRY* e = mgr.all_chunks.Flink;
    while (e && e != &mgr.all_chunks) {
        LIST_ENTRY* next = e->Flink;
        knrv_chunk_header* c = from_all_link(e);
        knrv_print(KNRV_MSG_CHUNK_FREE, KNRV_LEVEL_VERBOSE, c, (int)c->size, (int)c->page_count);
        const bool link_intact = !c->on_free_list || free_link_intact(c);
        // Unlink before freeing: the next chunk's checks read its neighbours' links.
        list_unlink(&c->all_link);
        if (c->on_free_list && link_intact) {
            list_unlink(&c->free_link);
        }
        if (c->signature != KNRV_CHUNK_SIGNATURE) {
            knrv_print(KNRV_MSG_CHUNK_EXIT_SIGNATURE, KNRV_LEVEL_ERROR, c);
        } else if (c->free_count != data_pages(c)) {
            knrv_print(KNRV_MSG_CHUNK_EXIT_IN_USE, KNRV_LEVEL_ERROR, c, (int)c->free_count, (int)data_pages(c));
        } else if (!link_intact) {
            knrv_print(KNRV_MSG_CHUNK_EXIT_LINK, KNRV_LEVEL_ERROR, c, c->free_link.Flink, c->free_link.Blink);
        } else {
            table_remove(c);
            memset(c, 0, c->size);
            knrv_free(c);
        }
        e = next;
    }
    // Orphaned chunks are dropped with the lists: nothing of the manager points at them any more.
    list_init(&mgr.all_chunks);
    list_init(&mgr.free_chunks);
    mgr.chunk_count = 0;
    knrv_free(mgr.table);
    mgr.table = nullptr;
    mgr.table_count = 0;
    mgr.table_capacity = 0;
    if (!keep_start_counter) {
        __atomic_store_n(&mgr.start_count, 0, __ATOMIC_RELEASE);
    }
    mgr_unlock(t);
}

void* knrv_chunk_page_get(void) {
    if (mgr_state() != KNRV_CHUNK_RUNNING) {
        return nullptr;
    }
    void* page = nullptr;
    knrv_chunk_header* c;
    LONG index;
    lock_token t = mgr_lock();

    if (mgr_state() != KNRV_CHUNK_RUNNING) {
        goto out;  // stopped while this call waited for the lock
    }
    if (list_empty(&mgr.free_chunks)) {
        c = chunk_new();
        if (!c) {
            goto out;
        }
    } else {
        c = from_free_link(mgr.free_chunks.Flink);
    }
    if (c->signature != KNRV_CHUNK_SIGNATURE) {
        knrv_print(KNRV_MSG_CHUNK_GET_SIGNATURE, KNRV_LEVEL_ERROR, c, c->signature, KNRV_CHUNK_SIGNATURE);
        goto out;
    }
    if (!c->on_free_list) {
        knrv_print(KNRV_MSG_CHUNK_GET_NOT_FREE_LIST, KNRV_LEVEL_ERROR, c);
        goto out;
    }
    if (c->free_count == 0) {
        knrv_print(KNRV_MSG_CHUNK_GET_NO_FREE, KNRV_LEVEL_ERROR, c);
        goto out;
    }
    index = bitmap_take(c);
    if (index < 0) {
        knrv_print(KNRV_MSG_CHUNK_GET_NO_BIT, KNRV_LEVEL_ERROR, c);
        goto out;
    }
    c->hint = (ULONG)index;
    if (--c->free_count == 0) {
        list_unlink(&c->free_link);
        c->on_free_list = 0;
    }
    page = reinterpret_cast<char*>(c) + (SIZE_T)index * KNRV_CHUNK_PAGE_SIZE;

out:
    mgr_unlock(t);
    return page;
}

bool knrv_chunk_page_put(void* page) {
    if (mgr_state() != KNRV_CHUNK_RUNNING) {
        return false;
    }
    if (!page) {
        knrv_print(KNRV_MSG_CHUNK_PUT_NULL, KNRV_LEVEL_ERROR);
        return false;
    }
    bool taken = false;
    ULONG_PTR index;
    knrv_chunk_header* c = nullptr;
    lock_token t = mgr_lock();

    if (mgr_state() != KNRV_CHUNK_RUNNING) {
        goto out;
    }
    c = chunk_find(page);
    if (!c) {
        goto out;
    }
    if (c->signature != KNRV_CHUNK_SIGNATURE) {
        knrv_print(KNRV_MSG_CHUNK_PUT_SIGNATURE, KNRV_LEVEL_ERROR, c->signature, KNRV_CHUNK_SIGNATURE);
        goto out;
    }
    index = (reinterpret_cast<ULONG_PTR>(page) - reinterpret_cast<ULONG_PTR>(c)) / KNRV_CHUNK_PAGE_SIZE;
    if (index < KNRV_CHUNK_HEADER_PAGES || index >= c->page_count) {
        knrv_print(KNRV_MSG_CHUNK_PUT_RANGE, KNRV_LEVEL_ERROR, (int)index, page, c, (int)KNRV_CHUNK_HEADER_PAGES,
                   (int)c->page_count);
        goto out;
    }
    // A second put of the same page would count it twice and could free the chunk under live pages. The
    // page is the chunk's either way, so it is reported as taken and the caller does not free it to pool.
    if (bit_is_set(c, (ULONG)index)) {
        knrv_print(KNRV_MSG_CHUNK_PUT_REFREE, KNRV_LEVEL_ERROR, page, c);
        taken = true;
        goto out;
    }
    c->bitmap[index / 64] |= 1ull << (index % 64);
    c->free_count++;
    taken = true;

    // Two chunks stay warm even when empty.
    if (c->free_count == data_pages(c) && mgr.chunk_count > 2) {
        chunk_release(c);
    } else if (!c->on_free_list) {
        if (c->free_count != 1) {
            knrv_print(KNRV_MSG_CHUNK_PUT_NOT_LISTED, KNRV_LEVEL_ERROR, c, (int)c->free_count);
        }
        list_append(&mgr.free_chunks, &c->free_link);
        c->on_free_list = 1;
    }

out:
    mgr_unlock(t);
    return taken;
}

void knrv_chunk_query(knrv_chunk_stats* stats) {
    memset(stats, 0, sizeof(*stats));
    lock_token t = mgr_lock();
    stats->state = mgr_state();
    stats->start_count = __atomic_load_n(&mgr.start_count, __ATOMIC_ACQUIRE);
    if (stats->state != KNRV_CHUNK_UNINITIALIZED) {
        stats->chunk_size = mgr.chunk_size;
        stats->chunk_count = mgr.chunk_count;
        stats->table_count = mgr.table_count;
        stats->table_capacity = mgr.table_capacity;
        for (LIST_ENTRY* e = mgr.all_chunks.Flink; e != &mgr.all_chunks; e = e->Flink) {
            stats->free_pages += from_all_link(e)->free_count;
        }
    }
    mgr_unlock(t);
}
