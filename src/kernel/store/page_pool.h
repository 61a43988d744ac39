// The metadata page pool: zero-filled 4 KiB pages for a log's metadata blocks and work arrays, with the
// per-log reserve that serves them when the kernel has no memory (or always, when preallocating).
#pragma once

#include <cstdint>

#include "nrv-port/knrv_sync.h"

struct nrv_log;
struct tessela_channel;

#define KNRV_PAGE_SIZE 4096u
// Spare pages a log keeps outside preallocation mode (2 MiB).
#define KNRV_PAGE_POOL_RESERVE_LIMIT 512u

#define KNRV_MSG_ALLOC_0_PAGE_FAILED "knrv_alloc_0_page failed due to memory allocation failure"
#define KNRV_MSG_FOOTPRINT_EXCEEDED "%s: preallocated memory footprint exceeded\n"

// A page on the reserve carries the list's links and its own address in its first 24 bytes.
struct knrv_pool_page {
    knrv_pool_page* next;
    knrv_pool_page* prev;
    void* self;
};
static_assert(sizeof(knrv_pool_page) == 24);

struct knrv_page_pool {
    tessela_channel* owner;
    knrv_spinlock lock;
    knrv_pool_page reserve;   // list head; empty when it points at itself
    uint64_t count;           // pages on the reserve
    nrv_log* log;
    uint8_t footprint_warned;
    uint8_t active;
};

// One zero-filled page: chunk manager first, else pool (tag NRVP); null (logged) when neither has one.
void* knrv_alloc_0_page(void);
void knrv_page_pool_init(knrv_page_pool* pool, nrv_log* log);
// 0 with a zero-filled page, or -12 with none.
int knrv_page_pool_get(void** out, knrv_page_pool* pool);
void knrv_page_pool_put(knrv_page_pool* pool, void* page);
// Adds n fresh pages to the reserve, all or nothing: 0 or -12.
int knrv_page_pool_fill(knrv_page_pool* pool, uint64_t n);
// One page off the reserve, zero-filled again: 0, or -12 when the reserve is empty.
int knrv_page_pool_take(void** out, knrv_page_pool* pool);
void knrv_page_pool_destroy(knrv_page_pool* pool);
