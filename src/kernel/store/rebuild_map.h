// The rebuild map: what a full replay finds collected in memory and turned into the metadata map's
// trees in one left-to-right pass. The rmap keeps one gpkt per sector; the rsort keeps runs with their
// log positions, radix-sorted by LBA and resolved newest first. Both load the trees through the
// bulk loader, which fills leaves and index nodes to 85% and hands depth and root to the tree.
#pragma once

#include <cstdint>

#include "store/mdmap.h"
#include "store/radix.h"
#include "store/tree.h"

struct nrv_log;
struct nrv_bdev;

#define NRV_RMAP_MEMORY_LIMIT_MIB 3100u
#define NRV_RSORT_ENTRIES_PER_MIB 32768u
#define NRV_RSORT_MAX_REQUEST 0xFFFDFFFFu
#define NRV_RSORT_STEP 65536u
#define NRV_RSORT_HISTOGRAM_BYTES (3u * 65536u * 4u)
#define NRV_RSORT_TRIM 0x80000000u
#define NRV_RSORT_LEN_MASK 0x7FFFFFFFu
#define NRV_RSORT_LBA_MASK 0x00FFFFFFFFFFFFFFull
#define NRV_RSORT_POS_NONE 0xFFFFFFFFFFull   // 40 bits
#define NRV_RSORT_BOUNDARY NRV_MDTREE_LO_END   // the boundary entry between the lo and hi loads
#define NRV_RSORT_END NRV_MDTREE_KEY48_SPAN    // the end entry, past every user LBA
#define NRV_LOADER_FILL_PCT 85u
#define NRV_RMAP_FREE_SPAN 0x80000ull         // LBAs of one top slot of 4-byte elements
#define NRV_ORDINAL_NONE 0xFFFFu

struct nrv_rsort_entry {
    uint64_t key;        // bits 0-55 first LBA, 56-63 position bits 32-39
    uint32_t length;     // bit 31 trim
    uint32_t pos_low;
};
static_assert(sizeof(nrv_rsort_entry) == 16);

struct nrv_tree_loader {
    lrbtree* tree;
    lrbtree_loader edge;       // the tree's right edge (index levels)
    mblk* leaf;                // current leaf, pinned
    uint32_t written;          // entries in the current leaf
    uint32_t fill;             // leaf limit
    uint32_t index_fill;
    uint64_t leaves;
    uint64_t sectors;
    bool key32;
    const char* name;
};

struct nrv_rmap {
    nrv_radix radix;           // u32 gpkt per sector
    nrv_log* log;
};

struct nrv_rsort {
    nrv_radix input;
    nrv_radix output;
    nrv_log* log;
    nrv_bdev* bdev;
    uint32_t capacity;
    uint32_t count;
    uint32_t grown;
    uint32_t steps;
    uint64_t boundary;
    uint32_t resume;
    uint32_t* histogram;
    uint64_t lba_base;
    nrv_tree_loader loader;
    uint64_t emitted;
};

int nrv_rmap_create(nrv_log* log, uint64_t n, nrv_rmap** out);
// Runs must lie inside the capacity: -22 otherwise (nothing set).
int nrv_rmap_set_run(nrv_rmap* rmap, uint64_t lba, uint32_t count, uint16_t eb, uint32_t packet);
uint64_t nrv_rmap_trim_before(nrv_rmap* rmap, nrv_mdtree_range* range, uint64_t position);
int nrv_rmap_to_tree(nrv_rmap* rmap, uint64_t count, lrbtree* lo);
void nrv_rmap_destroy(nrv_rmap* rmap);

int nrv_rsort_create(nrv_log* log, nrv_bdev* bdev, uint64_t n, nrv_rsort** out);
int nrv_rsort_reserve(nrv_rsort* rsort, uint64_t extra);
int nrv_rsort_add(nrv_rsort* rsort, const nrv_mdtree_range* range, bool trim, uint16_t eb, uint32_t packet);
int nrv_rsort_add_trim_at(nrv_rsort* rsort, const nrv_mdtree_range* range, uint64_t position);
int nrv_rsort_sort(nrv_rsort* rsort);
int nrv_rsort_to_trees(nrv_rsort* rsort, lrbtree* lo, lrbtree* hi, uint64_t hi_start);
void nrv_rsort_destroy(nrv_rsort* rsort);
nrv_rsort_entry* nrv_rsort_at(const nrv_radix* array, uint64_t i);

// The bulk loader on an empty tree.
int nrv_tree_loader_start(nrv_tree_loader* loader, lrbtree* tree, const char* name);
// Appends one leaf entry (runs of at most 64 sectors), moving to a new leaf when the current is full.
int nrv_tree_loader_put(nrv_tree_loader* loader, uint64_t lba, uint32_t sectors, uint64_t gpkt);
int nrv_tree_loader_finish(nrv_tree_loader* loader);
// Drops what a failed load still holds.
void nrv_tree_loader_abort(nrv_tree_loader* loader);
