// The chunk manager: serves the metadata layer's 4 KiB pages out of large pool chunks, so the driver does
// not make one pool allocation per page. One spin lock covers its lists, search table and bitmaps.
#pragma once

#include <nt/ntddk.h>

#define KNRV_CHUNK_PAGE_SIZE 4096u
#define KNRV_CHUNK_HEADER_PAGES 2u
#define KNRV_CHUNK_MIN_MB 4u
#define KNRV_CHUNK_MAX_MB 128u
#define KNRV_CHUNK_MAX_PAGES (KNRV_CHUNK_MAX_MB * 1024u * 1024u / KNRV_CHUNK_PAGE_SIZE)
// A failed chunk allocation is retried at half the size while the half stays above this.
#define KNRV_CHUNK_RETRY_FLOOR 0x3000u
// Search-table entries per MiB of chunk size: 1 MiB / chunk size in MiB.
#define KNRV_CHUNK_TABLE_SPAN 1048576u
#define KNRV_CHUNK_SIGNATURE (0x43u | 0x48u << 8 | 0x4Eu << 16 | 0x4Bu << 24)  // "CHNK" in memory order

// Manager states.
#define KNRV_CHUNK_UNINITIALIZED 0
#define KNRV_CHUNK_STARTING 1
#define KNRV_CHUNK_RUNNING 2

// A chunk's header fills its first two pages; the bitmap has one bit per page, set = free.
struct knrv_chunk_header {
    ULONG signature;
    LIST_ENTRY all_link;
    LIST_ENTRY free_link;
    UCHAR on_free_list;
    ULONG size;
    ULONG page_count;
    ULONG free_count;
    ULONG hint;  // index of the last page handed out
    ULONG64 bitmap[KNRV_CHUNK_MAX_PAGES / 64];
};
static_assert(sizeof(knrv_chunk_header) <= KNRV_CHUNK_HEADER_PAGES * KNRV_CHUNK_PAGE_SIZE);

// Messages.
#define KNRV_MSG_CHUNK_NOT_UNINIT "Memory chunk management state not at the UNINITIALIZED state!\n"
#define KNRV_MSG_CHUNK_SIZE "Memory chunk size = %d MB, %d bytes\n"
#define KNRV_MSG_CHUNK_TABLE_FAILED "Failed to allocate %d bytes for the search table\n"
#define KNRV_MSG_CHUNK_INITIAL_FAILED "Failed to allocate initial memory chunk %d\n"
#define KNRV_MSG_CHUNK_TABLE_REALLOC_FAILED "Failed to reallocate search table to new size of %d pointers\n"
#define KNRV_MSG_CHUNK_ALLOC "Alloc memory chunk %p, size = %d bytes, pages = %d\n"
#define KNRV_MSG_CHUNK_FREE "Free memory chunk %p, size = %d bytes, pages = %d\n"
#define KNRV_MSG_CHUNK_GET_SIGNATURE "Get: Chunk header %p has invalid signature! 0x%X should be 0x%X!\n"
#define KNRV_MSG_CHUNK_GET_NOT_FREE_LIST "Get: Chunk header %p indicates it is not on the free list!\n"
#define KNRV_MSG_CHUNK_GET_NO_FREE "Get: Chunk %p has no free pages! This should never happen!\n"
#define KNRV_MSG_CHUNK_GET_NO_BIT "Cannot find and clear a bit for chunk header %p. This should never happen!\n"
#define KNRV_MSG_CHUNK_PUT_NULL "Free page address is NULL!\n"
#define KNRV_MSG_CHUNK_XLAT_NULL "xlat: Attempting to find a NULL page address!\n"
#define KNRV_MSG_CHUNK_XLAT_NO_TABLE "xlat: search table has not been allocated!\n"
#define KNRV_MSG_CHUNK_XLAT_NO_SIZE "xlat: search table has no size!\n"
#define KNRV_MSG_CHUNK_XLAT_NO_ENTRIES "xlat: search table has no entries!\n"
#define KNRV_MSG_CHUNK_PUT_SIGNATURE \
    "Free: Chunk header signature is not correct! Signature 0x%X should be 0x%X. Orphaning page.\n"
#define KNRV_MSG_CHUNK_PUT_RANGE \
    "Free page: The calculated page idx %d for page %p and chunk %p is not in the correct range of [%d,%d).\n"
#define KNRV_MSG_CHUNK_PUT_REFREE "Free page: page %p of chunk %p is already free!\n"
#define KNRV_MSG_CHUNK_PUT_NOT_LISTED \
    "Free page: Chunk %p has is not on the free list but has a free page count of %d\n"
#define KNRV_MSG_CHUNK_EXIT_SIGNATURE \
    "Free Chunk: Invalid chunk signature found on chunk %p! This memory is now orphaned!\n"
#define KNRV_MSG_CHUNK_EXIT_IN_USE \
    "Free Chunk: Chunk %p has a free page count %d that should be %d! This memory is now orphaned!\n"
#define KNRV_MSG_CHUNK_EXIT_LINK \
    "Free Chunk: Invalid free_chunk_list entry in chunk %p: flink = %p, blink = %p! Orphaning this memory.\n"

// 1 when the manager runs or an earlier call started it, 0 when it could not start (it then stays off,
// and page_get answers null, until an exit that resets the start counter).
int knrv_chunk_init(ULONG chunk_size_mb);
// Stops the manager and frees every chunk that is intact and unused; suspect chunks are orphaned.
void knrv_chunk_exit(bool keep_start_counter);
// One page, not zeroed; null when the manager is not running or no chunk can be had. Any IRQL <= DISPATCH.
void* knrv_chunk_page_get(void);
// True when the page belonged to a chunk and was taken back; false means the caller frees it to pool.
bool knrv_chunk_page_put(void* page);

// What the manager holds, for named values and tests.
struct knrv_chunk_stats {
    LONG state;
    LONG start_count;
    ULONG chunk_size;  // bytes
    ULONG chunk_count;
    ULONG table_count;
    ULONG table_capacity;
    ULONG64 free_pages;
};
void knrv_chunk_query(knrv_chunk_stats* stats);
