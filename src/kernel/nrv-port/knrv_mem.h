// Driver memory services: tagged nonpaged pool, object caches over lookaside lists, the DMA buffer and
// the copies between kernel memory and a calling program's buffer.
#pragma once

#include <nt/ntddk.h>

// Pool tags by kind, each written in memory order (as a pool dump shows it).
constexpr ULONG KNRV_TAG_SMALL = nt_pool_tag("NRVK");         // small allocations, scratch text
constexpr ULONG KNRV_TAG_LARGE = nt_pool_tag("NRVV");         // arrays, tables, variable sizes
constexpr ULONG KNRV_TAG_PAGE = nt_pool_tag("NRVP");          // 4 KiB pages the chunk manager did not serve
constexpr ULONG KNRV_TAG_CHUNK = nt_pool_tag("NVRP");         // chunks and the chunk search table
constexpr ULONG KNRV_TAG_THREAD = nt_pool_tag("nrvt");        // thread start records
constexpr ULONG KNRV_TAG_MESSAGE = nt_pool_tag("nrve");       // message buffers of the log call
constexpr ULONG KNRV_TAG_SCRATCH = nt_pool_tag("NRVD");       // front end's registry and identity reads
constexpr ULONG KNRV_TAG_BOUNCE = nt_pool_tag("NRVR");        // bounce buffers of disk requests
constexpr ULONG KNRV_TAG_TEMP = nt_pool_tag("temp");          // registry path of the verbose-logging read
constexpr ULONG KNRV_TAG_PARAM_NAMES = nt_pool_tag("SMVK");   // parameter names read at device add
constexpr ULONG KNRV_TAG_CACHE_HEADER = nt_pool_tag("NrvL");  // object cache headers
constexpr ULONG KNRV_TAG_CACHE_OBJECT = nt_pool_tag("NrvC");  // objects of object caches

// Nonpaged, high priority, of the pool type chosen at driver entry; null on failure.
void* knrv_malloc(SIZE_T size, ULONG tag);
// Frees a block of any tag; null is ignored so unwind paths can free unconditionally.
void knrv_free(void* pointer);

// Object caches: fixed-size objects from a nonpaged lookaside list.
#define KNRV_CACHE_NAME_SIZE 40u      // 39 characters and the terminating zero
#define KNRV_CACHE_HEADER_SIZE 128u   // the lookaside list's allocation
#define KNRV_MSG_CREATE_CACHE_FAILED "__knrv_create_cache failed because of memory allocation failure (%u bytes)"

struct knrv_cache {
    NPAGED_LOOKASIDE_LIST* list;
    char name[KNRV_CACHE_NAME_SIZE];
};
static_assert(sizeof(NPAGED_LOOKASIDE_LIST) <= KNRV_CACHE_HEADER_SIZE);

// 0, or -12 (logged) when the cache header cannot be allocated.
int __knrv_create_cache(knrv_cache* cache, const char* name, SIZE_T object_size);
void* knrv_cache_alloc(knrv_cache* cache);
void knrv_cache_free(knrv_cache* cache, void* object);
// Deletes the list and frees the header; a cache never created (or already destroyed) is left alone.
void knrv_cache_destroy(knrv_cache* cache);

// The hardware's one physically contiguous buffer.
#define KNRV_DMA_BUFFER_SIZE 1048576u
#define KNRV_MSG_DMA_BUFFER_FAILED "Alloc contig buffer of size %d failed"

// Zeroed, cached, contiguous, anywhere in physical memory; null and physical 0 on failure (logged).
void* knrv_alloc_dma_buffer(ULONG64* physical);
void knrv_free_dma_buffer(void* buffer);

// User copies: 0, or the full length when the probe or the copy faults (nothing counts as copied).
// Callers turn a non-zero answer into -14. PASSIVE level, in the caller's thread.
SIZE_T knrv_copy_from_user(void* kernel_destination, const void* user_source, SIZE_T length);
SIZE_T knrv_copy_to_user(void* user_destination, const void* kernel_source, SIZE_T length);
