// Scatter-gather lists: building them from kernel buffers and memory descriptor lists, maps of a byte
// range, and the dump.
#include "nrv-port/knrv_sgl.h"

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"

namespace {

constexpr ULONG page_rest(ULONG_PTR address) {
    // Bytes from address to the end of its page: 0x1FF0 gives 16. An aligned address gives 4096,
    // never 0, so a loop advancing by this amount always makes progress.
    return KNRV_SGL_PAGE_SIZE - (ULONG)(address & (KNRV_SGL_PAGE_SIZE - 1));
}

// A full list is refused before anything changes, so the counts and the total keep matching the
// stored entries.
int append(knrv_sgl* sgl, ULONG length, ULONG64 paddr) {
    if (sgl->num_entries >= sgl->max_entries) {
        return -KNRV_ENOMEM;
    }
    knrv_sgl_entry* e = &sgl->entries[sgl->num_entries];
    e->length = length;
    e->paddr = paddr;
    sgl->num_entries++;
    sgl->num_entries2++;
    sgl->total += length;
    return 0;
}

}  // namespace

// Only the header is reset; old entries stay in memory but are unreachable through the zero count.
// max_entries must not exceed the room really allocated, since it is the only bound append checks.
void knrv_sgl_init(knrv_sgl* sgl, ULONG max_entries) {
    sgl->max_entries = max_entries;
    sgl->num_entries = 0;
    sgl->num_entries2 = 0;
    sgl->total = 0;
}

int knrv_sgl_map_buffer(knrv_sgl* sgl, const void* address, ULONG length) {
    ULONG_PTR va = reinterpret_cast<ULONG_PTR>(address);
    // One entry per page touched, even when physical pages are adjacent: 0x1200 bytes at 0x1F00
    // become pieces of 0x100, 0x1000 and 0x100. A zero length adds nothing and succeeds.
    while (length) {
        // Tested ahead of the translation, which also means the append below cannot fail and its
        // result can be ignored.
        if (sgl->num_entries >= sgl->max_entries) {
            return -KNRV_ENOMEM;
        }
        ULONG seg = page_rest(va);
        if (seg > length) {
            seg = length;
        }
        // The lookup does not pin the page, so the buffer must stay resident for as long as the
        // list is in use.
        ULONG64 paddr = (ULONG64)MmGetPhysicalAddress(reinterpret_cast<PVOID>(va)).QuadPart;
        // Physical page 0 is never ours: a segment there would send the card's DMA to wherever it lands.
        if (!knrv_kassert_count(paddr != 0)) {
            knrv_print(KNRV_MSG_SGL_NO_PADDR, KNRV_LEVEL_ERROR, reinterpret_cast<void*>(va));
            if (knrv_globals.make_assert_nonfatal) {
                knrv_print(KNRV_MSG_ASSERT_STATISTICS, KNRV_LEVEL_ERROR, (int)knrv_globals.assert_bad,
                           (int)knrv_globals.assert_good);
            }
            return -KNRV_EFAULT;
        }
        append(sgl, seg, paddr);
        va += seg;
        length -= seg;
    }
    return 0;
}

int knrv_sgl_map_mdl(knrv_sgl* sgl, MDL* mdl, ULONG length) {
    // The frame array holds only the pages of the byte count; a longer walk would read past it.
    if (length > MmGetMdlByteCount(mdl)) {
        return -KNRV_EINVAL;
    }
    const PFN_NUMBER* frames = MmGetMdlPfnArray(mdl);
    ULONG offset = MmGetMdlByteOffset(mdl);
    for (ULONG page = 0; length; page++) {
        ULONG seg = KNRV_SGL_PAGE_SIZE - offset;
        if (seg > length) {
            seg = length;
        }
        // Frame 0x12345 with byte offset 0x200 gives 0x12345200. Entries appended before the list
        // fills remain in it.
        if (append(sgl, seg, (ULONG64)frames[page] * KNRV_SGL_PAGE_SIZE + offset) != 0) {
            return -KNRV_ENOMEM;
        }
        // Only the first page starts part-way in; each later one is taken from its beginning.
        offset = 0;
        length -= seg;
    }
    return 0;
}

// The map points into the list's own entries and copies none, so it is valid only while that list
// stays in place and unchanged.
int knrv_sgl_map_range(knrv_sgl* sgl, knrv_sgl_map* map, ULONG offset, ULONG size) {
    map->offset = offset;
    map->size = 0;
    map->count = 0;
    map->first_skip = 0;
    map->last_trunc = 0;
    map->first = nullptr;
    map->last = nullptr;

    ULONG i = 0;
    ULONG rest = offset;
    // With >=, an offset exactly on a boundary moves to the next entry with nothing to skip,
    // rather than to the end of the previous one.
    while (i < sgl->num_entries && rest >= sgl->entries[i].length) {
        rest -= sgl->entries[i].length;
        i++;
    }
    if (i == sgl->num_entries) {
        return 0;  // the offset lies at or past the end: an empty map
    }
    knrv_sgl_entry* e = &sgl->entries[i];
    map->first = map->last = e;
    map->first_skip = rest;
    map->count = 1;
    // Counts bytes from the offset to the end of the last entry taken. With three 4096-byte
    // entries, offset 5000 and size 6000, entry 1 has skip 904 and yields 3192; entry 2 brings it
    // to 7288, so 1288 are truncated.
    ULONG reached = e->length - rest;
    while (reached < size && ++i < sgl->num_entries) {
        map->last = &sgl->entries[i];
        map->count++;
        reached += sgl->entries[i].length;
    }
    // A size of 0 also lands here: the map holds one entry whose whole remainder is truncated.
    if (reached >= size) {
        map->last_trunc = reached - size;
        map->size = size;
    } else {
        // The list ended first, so the size shrinks to what was found and last_trunc stays 0.
        map->size = reached;
    }
    return 0;
}

void knrv_sgl_dump(const knrv_sgl* sgl, const knrv_sgl_map* map, const char* label) {
    knrv_print(KNRV_MSG_SGL_DUMP, KNRV_LEVEL_VERBOSE, label, sgl, sgl->num_entries, sgl->max_entries, sgl->total);
    if (map) {
        knrv_print(KNRV_MSG_SGL_DUMP_MAP, KNRV_LEVEL_VERBOSE, label, map, map->offset, map->size, map->count);
    }
    for (ULONG i = 0; i < sgl->num_entries; i++) {
        const knrv_sgl_entry* e = &sgl->entries[i];
        knrv_print(KNRV_MSG_SGL_DUMP_ENTRY, KNRV_LEVEL_VERBOSE, label, (int)i, (int)e->length,
                   reinterpret_cast<void*>(e->paddr));
        // Matched by pointer, so the map must have been made from this list; a map of one entry
        // prints both its skip and its truncation under that entry.
        if (map && e == map->first) {
            knrv_print(KNRV_MSG_SGL_DUMP_FIRST_SKIP, KNRV_LEVEL_VERBOSE, label, map->first_skip);
        }
        if (map && e == map->last) {
            knrv_print(KNRV_MSG_SGL_DUMP_LAST_TRUNC, KNRV_LEVEL_VERBOSE, label, map->last_trunc);
        }
    }
}
