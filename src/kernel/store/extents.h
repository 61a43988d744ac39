// The mapped-extent listing: the extents of a range that hold data, adjacent runs merged, filled into
// the list-extents control's record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/mdmap.h"

struct nrv_extent {
    uint64_t first;
    uint64_t count;
};
static_assert(sizeof(nrv_extent) == 16);

// The control's record; capacity extents follow it. Little-endian, as the control copies it.
struct nrv_extent_list {
    uint64_t first;         // relative to the VSU's logical base when a VSU is named
    uint64_t count;
    uint32_t capacity;
    uint32_t filled;        // out; the index of the extent being built during the walk
    uint32_t overflow;      // out: runs that found no free slot
    int32_t vsu;            // NRV_EXTENT_LIST_DEVICE for the whole device
};
static_assert(sizeof(nrv_extent_list) == 32);
static_assert(offsetof(nrv_extent_list, first) == 0 && offsetof(nrv_extent_list, count) == 8);
static_assert(offsetof(nrv_extent_list, capacity) == 16 && offsetof(nrv_extent_list, filled) == 20);
static_assert(offsetof(nrv_extent_list, overflow) == 24 && offsetof(nrv_extent_list, vsu) == 28);

#define NRV_EXTENT_LIST_DEVICE (-1)
#define NRV_EXTENT_LIST_MAX_BYTES 16384u
#define NRV_EXTENT_LIST_MAX_CAPACITY ((NRV_EXTENT_LIST_MAX_BYTES - sizeof(nrv_extent_list)) / sizeof(nrv_extent))

inline nrv_extent* nrv_extent_list_extents(nrv_extent_list* record) { return (nrv_extent*)(record + 1); }

// on_data_range of the listing (user = the record): 0, or NRV_MDTREE_STOP when the list is full.
int nrv_extent_list_add(nrv_mdtree_range* run, void* record, uint64_t gpkt, nrv_mdtree_run* entry);

// Lists the record's range of the map. vsu_base is the logical base of the VSU the record names when
// that VSU was found, else null (the range is taken as given). 0, or the enumeration's error (-2
// when nothing in the range is mapped).
int nrv_mdtree_list_extents(nrv_mdtree* map, nrv_extent_list* record, const uint64_t* vsu_base);
