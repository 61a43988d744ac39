// Scatter-gather lists: buffers described by physical address for the card's DMA engine, one entry per
// piece of a 4 KiB page, and maps that describe a byte range of a list.
#pragma once

#include <cstddef>

#include <nt/ntddk.h>

#define KNRV_SGL_PAGE_SIZE 4096u

struct knrv_sgl_entry {
    ULONG length;
    ULONG64 paddr;
};
static_assert(sizeof(knrv_sgl_entry) == 16);
static_assert(offsetof(knrv_sgl_entry, length) == 0 && offsetof(knrv_sgl_entry, paddr) == 8);

struct knrv_sgl {
    ULONG max_entries;
    ULONG num_entries;
    ULONG num_entries2;  // advanced with num_entries
    ULONG total;         // bytes
    knrv_sgl_entry entries[];
};
static_assert(offsetof(knrv_sgl, entries) == 16);

// Bytes of a list with room for max entries.
#define KNRV_SGL_BYTES(max) (offsetof(knrv_sgl, entries) + (size_t)(max) * sizeof(knrv_sgl_entry))

struct knrv_sgl_map {
    ULONG offset;
    ULONG size;
    ULONG count;       // entries
    ULONG first_skip;  // bytes skipped at the start of the first entry
    ULONG last_trunc;  // bytes cut from the end of the last entry
    knrv_sgl_entry* first;
    knrv_sgl_entry* last;
};

#define KNRV_MSG_SGL_NO_PADDR "knrv_sgl_map_buffer: no physical address for %p\n"
#define KNRV_MSG_ASSERT_STATISTICS "ASSERT STATISTICS: %d bad, %d good\n"
#define KNRV_MSG_SGL_DUMP "%s sglist %p num %u max %u size %u\n"
#define KNRV_MSG_SGL_DUMP_MAP "%s map %p offset %u size %u count %u\n"
#define KNRV_MSG_SGL_DUMP_ENTRY "%s        mvec %d: size: %d paddr: %p\n"
#define KNRV_MSG_SGL_DUMP_FIRST_SKIP "%s        map first skip %u\n"
#define KNRV_MSG_SGL_DUMP_LAST_TRUNC "%s        map last trunc %u\n"

// An empty list with room for max entries (the storage is KNRV_SGL_BYTES(max)).
void knrv_sgl_init(knrv_sgl* sgl, ULONG max_entries);
// Appends a kernel buffer's pages: 0; -12 when the list fills (entries added so far stay); -14 when a
// page has no physical address (nothing appended for it; the card must never be given address 0).
int knrv_sgl_map_buffer(knrv_sgl* sgl, const void* address, ULONG length);
// Appends the pages of a locked memory descriptor list from its byte offset: 0, -12 as above, -22 when
// the length runs past the list's byte count.
int knrv_sgl_map_mdl(knrv_sgl* sgl, MDL* mdl, ULONG length);
// Describes [offset, offset + size) of the list; always 0. A range past the end stops at the last entry.
int knrv_sgl_map_range(knrv_sgl* sgl, knrv_sgl_map* map, ULONG offset, ULONG size);
// Logs the list (and the map, when given) at level 0.
void knrv_sgl_dump(const knrv_sgl* sgl, const knrv_sgl_map* map, const char* label);
