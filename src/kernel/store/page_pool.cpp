// The metadata page pool of a log: zero-filled pages, the reserve and the channel's page accounting.
#include "nrv-port/knrv_atomic.h"
#include "store/page_pool.h"

#include <cstring>

#include "common/channel.h"
#include "nrv-port/knrv_chunk.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "store/log.h"

// Read afresh on every call, so the pool follows a change of the channel's mode. A pool without an
// owner is treated as not preallocating.
static bool pool_preallocating(const knrv_page_pool* pool) {
    return pool->owner && pool->owner->preallocate_memory != 0;
}

// The channel is charged for a page from its allocation until its release, whether it is in use or
// waiting in the reserve. Moving pages between the two therefore changes nothing here.
static void pool_memory_add(knrv_page_pool* pool, uint64_t pages) {
    if (pool->owner && pages)
        tessela_md_memory_add(pool->owner, pages * KNRV_PAGE_SIZE);
}

static void pool_memory_sub(knrv_page_pool* pool, uint64_t pages) {
    if (pool->owner && pages)
        tessela_md_memory_sub(pool->owner, pages * KNRV_PAGE_SIZE);
}

// Tries the chunk allocator first and the general one second, and prints nothing, leaving the
// message to the caller.
static void* page_alloc_quiet(void) {
    void* page = knrv_chunk_page_get();
    if (!page)
        page = knrv_malloc(KNRV_PAGE_SIZE, KNRV_TAG_PAGE);
    if (page)
        memset(page, 0, KNRV_PAGE_SIZE);
    return page;
}

// A page does not record which allocator it came from: the chunk allocator is asked first, and a
// page it does not accept goes to the general one.
static void page_release(void* page) {
    if (!knrv_chunk_page_put(page))
        knrv_free(page);
}

static bool reserve_empty(const knrv_pool_page* head) { return head->next == head; }

static void list_init(knrv_pool_page* head) {
    head->next = head->prev = head;
    head->self = nullptr;
}

// The list links are written into the page itself, so the reserve needs no memory of its own, but
// the page's first bytes are lost. Pages join at the tail and leave at the head.
static void list_push(knrv_pool_page* head, uint64_t* count, void* page) {
    knrv_pool_page* p = static_cast<knrv_pool_page*>(page);
    p->self = page;
    p->next = head;
    p->prev = head->prev;
    head->prev->next = p;
    head->prev = p;
    (*count)++;
}

static void* list_pop(knrv_pool_page* head, uint64_t* count) {
    if (reserve_empty(head))
        return nullptr;
    knrv_pool_page* p = head->next;
    head->next = p->next;
    p->next->prev = head;
    (*count)--;
    return p->self;
}

static void reserve_push(knrv_page_pool* pool, void* page) { list_push(&pool->reserve, &pool->count, page); }
static void* reserve_pop(knrv_page_pool* pool) { return list_pop(&pool->reserve, &pool->count); }

void* knrv_alloc_0_page(void) {
    void* page = page_alloc_quiet();
    if (!page)
        knrv_print(KNRV_MSG_ALLOC_0_PAGE_FAILED, KNRV_LEVEL_ERROR);
    return page;
}

void knrv_page_pool_init(knrv_page_pool* pool, nrv_log* log) {
    pool->owner = log ? log->channel : nullptr;
    knrv_spin_lock_init(&pool->lock);
    list_init(&pool->reserve);
    pool->count = 0;
    pool->log = log;
    pool->footprint_warned = 0;
    pool->active = 1;
}

// Serves from the reserve alone and does not allocate. The page is cleared after the lock is
// dropped, as it already belongs to this caller.
int knrv_page_pool_take(void** out, knrv_page_pool* pool) {
    knrv_spin_lock(&pool->lock);
    void* page = reserve_pop(pool);
    knrv_spin_unlock(&pool->lock);
    if (!page) {
        *out = nullptr;
        return -KNRV_ENOMEM;
    }
    // The reserve's links lived in the first bytes; a served page is all zero.
    memset(page, 0, KNRV_PAGE_SIZE);
    *out = page;
    return 0;
}

// When preallocating, the reserve comes first and a new page is the fallback. Otherwise a new page
// comes first, and the reserve is kept for when memory runs out.
int knrv_page_pool_get(void** out, knrv_page_pool* pool) {
    uint64_t allocated = 0;
    void* page = nullptr;

    if (pool_preallocating(pool)) {
        if (knrv_page_pool_take(out, pool) == 0)
            return 0;
        // Several contexts may find the reserve empty at once; only one of them logs.
        if (knrv_atomic_exchange(&pool->footprint_warned, 1) == 0) {
            knrv_print(KNRV_MSG_FOOTPRINT_EXCEEDED, KNRV_LEVEL_VERBOSE, tessela_channel_name(pool->owner));
        }
        page = knrv_alloc_0_page();
        if (page)
            allocated++;
    } else {
        page = knrv_alloc_0_page();
        if (page) {
            allocated++;
            // Refill the reserve while memory is there, so later shortages are served from it.
            knrv_spin_lock(&pool->lock);
            // One page is always in hand: it goes into the reserve and a new one replaces it. With
            // two places free, three pages are allocated, two kept and the third served. If an
            // allocation fails midway, page is null and the caller is served from the reserve
            // below.
            while (page && pool->count < KNRV_PAGE_POOL_RESERVE_LIMIT) {
                reserve_push(pool, page);
                page = knrv_alloc_0_page();
                if (page)
                    allocated++;
            }
            knrv_spin_unlock(&pool->lock);
        }
    }
    pool_memory_add(pool, allocated);

    if (!page)
        return knrv_page_pool_take(out, pool);
    *out = page;
    return 0;
}

void knrv_page_pool_put(knrv_page_pool* pool, void* page) {
    if (!page)
        return;
    knrv_spin_lock(&pool->lock);
    // A preallocating pool keeps every page whatever the limit, so the memory set aside stays with
    // it. Pages kept stay charged; just a released page is taken off the channel's account.
    if (pool_preallocating(pool) || pool->count < KNRV_PAGE_POOL_RESERVE_LIMIT) {
        reserve_push(pool, page);
        knrv_spin_unlock(&pool->lock);
        return;
    }
    knrv_spin_unlock(&pool->lock);
    page_release(page);
    pool_memory_sub(pool, 1);
}

// Adds n pages or none: they are gathered on a local list without the lock, and a failure releases
// them before the pool or the account has changed. The reserve limit does not apply here.
int knrv_page_pool_fill(knrv_page_pool* pool, uint64_t n) {
    knrv_pool_page local;
    uint64_t local_count = 0;
    list_init(&local);

    for (uint64_t i = 0; i < n; i++) {
        void* page = page_alloc_quiet();
        if (!page) {
            knrv_print(KNRV_MSG_ALLOC_0_PAGE_FAILED, KNRV_LEVEL_ERROR);
            while (void* p = list_pop(&local, &local_count))
                page_release(p);
            return -KNRV_ENOMEM;
        }
        list_push(&local, &local_count, page);
    }

    knrv_spin_lock(&pool->lock);
    while (void* p = list_pop(&local, &local_count))
        reserve_push(pool, p);
    knrv_spin_unlock(&pool->lock);
    pool_memory_add(pool, n);
    return 0;
}

// Releases the pages in the reserve; pages still handed out are not tracked and must come back
// first. active makes a second call do nothing.
void knrv_page_pool_destroy(knrv_page_pool* pool) {
    if (!pool->active)
        return;
    uint64_t freed = 0;
    knrv_spin_lock(&pool->lock);
    while (void* p = reserve_pop(pool)) {
        page_release(p);
        freed++;
    }
    knrv_spin_unlock(&pool->lock);
    pool_memory_sub(pool, freed);
    pool->active = 0;
}
