// The rebuild map's foundation: nrv_radix, a three-level array of 4- or 16-byte elements in 4 KiB
// leaves, under the replay's rmap and rsort and the log's validity map.
#pragma once

#include <cstdint>

struct nrv_log;

#define NRV_RADIX_NODE_BYTES 4096u
#define NRV_RADIX_MID_SLOTS 512u
#define NRV_RADIX_MID_SHIFT 9u
// Levels as nrv_radix_free takes them.
#define NRV_RADIX_LEVEL_TOP 0
#define NRV_RADIX_LEVEL_MID 1
#define NRV_RADIX_LEVEL_LEAF 2

struct nrv_radix {
    void** top;              // pointer array from pool (NRVV), zeroed
    uint64_t capacity;       // elements; fixed by the first grow when 0
    uint64_t size;           // elements backed by leaves
    uint32_t top_bytes;      // (capacity >> (leaf shift + 9)) x 8 + 8
    uint32_t elem_bytes;     // 4 or 16
    uint64_t base_id;        // metadata-block id of leaf 0; 0 = leaves are plain pages
    uint8_t create;          // with base_id: a missing metadata block is made
    nrv_log* owner;          // whose page pool and metadata blocks serve the nodes
    uint32_t cursor[2];      // top and mid index of the node being grown or freed
};

// Zeroes the array and sets its element size (4 or 16), owner and, for backed leaves, base id and
// create flag. Allocates nothing.
void nrv_radix_init(nrv_radix* array, nrv_log* owner, uint32_t elem_bytes, uint64_t base_id, bool create);
// Backs elements 0..n-1: 0, -28 past the capacity, -12 out of memory (nodes made so far stay), or the
// metadata-block error for a missing backed leaf without the create flag.
int nrv_radix_grow(nrv_radix* array, uint64_t n);
// Frees from index last down to 0 every child below *slot, then the node itself when the walk covered
// its whole span. (&array->top, TOP, top_bytes / 8 - 1) frees the whole array.
void nrv_radix_free(nrv_radix* array, void** slot, int level, uint32_t last);
// Frees whatever the array holds; an array never grown is left alone.
void nrv_radix_destroy(nrv_radix* array);
// Element i, which must lie below the size.
void* nrv_radix_elem(const nrv_radix* array, uint64_t i);
// Leaf page of element i (whose first element is i rounded down to the leaf), null when not backed.
void* nrv_radix_leaf(const nrv_radix* array, uint64_t i);
uint32_t nrv_radix_leaf_elems(const nrv_radix* array);
