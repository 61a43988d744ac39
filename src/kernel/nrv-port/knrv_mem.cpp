// Driver memory services: tagged pool, object caches, the DMA buffer and the user copies.
#include "nrv-port/knrv_mem.h"

#include <cstring>

#include <nrvplat/memory.h>

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"

// Wraps kernel allocation: tagged pool of the type chosen in knrv_globals, lookaside caches whose
// headers come from that pool, a contiguous DMA buffer and copies across the user boundary. The
// pool and DMA frees accept null. A cache must be created successfully before use and destroyed
// only after its objects have come back.
void* knrv_malloc(SIZE_T size, ULONG tag) {
    return ExAllocatePoolWithTagPriority(knrv_globals.pool_type, size, tag, HighPoolPriority);
}

void knrv_free(void* pointer) {
    if (pointer) {
        ExFreePool(pointer);
    }
}

int __knrv_create_cache(knrv_cache* cache, const char* name, SIZE_T object_size) {
    // Cleared first, so that knrv_cache_destroy does nothing after a failed creation.
    cache->list = nullptr;
    // Longer names are cut to leave room for the zero.
    size_t n = strnlen(name, KNRV_CACHE_NAME_SIZE - 1);
    memcpy(cache->name, name, n);
    cache->name[n] = '\0';

    auto* list = static_cast<NPAGED_LOOKASIDE_LIST*>(knrv_malloc(KNRV_CACHE_HEADER_SIZE, KNRV_TAG_CACHE_HEADER));
    if (!list) {
        knrv_print(KNRV_MSG_CREATE_CACHE_FAILED, KNRV_LEVEL_ERROR, (unsigned)object_size);
        return -KNRV_ENOMEM;
    }
    // The list's entries follow the driver's pool type: no-execute above 6.1.
    const ULONG flags = knrv_globals.pool_type == NonPagedPoolNx ? POOL_NX_ALLOCATION : 0;
    ExInitializeNPagedLookasideList(list, nullptr, nullptr, flags, object_size, KNRV_TAG_CACHE_OBJECT, 0);
    cache->list = list;
    return 0;
}

// The list is not tested here, so creation must have succeeded; the result is null when memory
// runs out.
void* knrv_cache_alloc(knrv_cache* cache) { return ExAllocateFromNPagedLookasideList(cache->list); }

void knrv_cache_free(knrv_cache* cache, void* object) { ExFreeToNPagedLookasideList(cache->list, object); }

void knrv_cache_destroy(knrv_cache* cache) {
    if (!cache->list) {
        return;
    }
    // Must precede freeing the header, since deletion walks the list to release its cached
    // entries.
    ExDeleteNPagedLookasideList(cache->list);
    knrv_free(cache->list);
    cache->list = nullptr;
}

void* knrv_alloc_dma_buffer(ULONG64* physical) {
    PHYSICAL_ADDRESS lowest{}, highest{}, boundary{};
    // All 64 bits set, so no upper limit on the physical address.
    highest.QuadPart = ~0ll;
    void* buffer = MmAllocateContiguousMemorySpecifyCache(KNRV_DMA_BUFFER_SIZE, lowest, highest, boundary, MmCached);
    if (!buffer) {
        knrv_print(KNRV_MSG_DMA_BUFFER_FAILED, KNRV_LEVEL_VERBOSE, (int)KNRV_DMA_BUFFER_SIZE);
        *physical = 0;
        return nullptr;
    }
    memset(buffer, 0, KNRV_DMA_BUFFER_SIZE);
    *physical = (ULONG64)MmGetPhysicalAddress(buffer).QuadPart;
    return buffer;
}

void knrv_free_dma_buffer(void* buffer) {
    if (buffer) {
        MmFreeContiguousMemory(buffer);
    }
}

// Returns the bytes not copied, all or nothing: a 4096-byte request yields 0 on success and 4096
// on failure, with no partial count.
SIZE_T knrv_copy_from_user(void* kernel_destination, const void* user_source, SIZE_T length) {
    return nrvplat_copy_from_user(kernel_destination, user_source, length) ? length : 0;
}

SIZE_T knrv_copy_to_user(void* user_destination, const void* kernel_source, SIZE_T length) {
    return nrvplat_copy_to_user(user_destination, kernel_source, length) ? length : 0;
}
