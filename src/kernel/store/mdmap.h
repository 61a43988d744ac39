// The metadata map of one block device: sector to log packet, in up to three sub-ranges ("lo", "hi",
// "sys"), each held by a logical-range tree, under one reader-writer spin lock; its statistics texts.
#pragma once

#include <cstdint>

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_sync.h"

struct nrv_log;
struct lrbtree;

// The records every operation of the map and its callbacks use (sectors, absolute for callers).
struct nrv_mdtree_range {
    uint64_t start;
    uint64_t count;
};

// A leaf entry as the enumeration hands it to on_data_range; the callback may change it.
struct nrv_mdtree_run {
    uint64_t start;
    uint64_t gpkt;
    uint16_t length;
};

// Callback answers: 0 goes on, a negative error stops (NRV_MDTREE_STOP quietly); from on_data_range
// with a run record, NRV_MDTREE_STORE_RUN stores the changed record back into the tree.
#define NRV_MDTREE_STOP (-KNRV_EAGAIN)
#define NRV_MDTREE_STORE_RUN 0x123456

struct nrv_mdtree_range_ops {
    int (*on_data_range)(nrv_mdtree_range* range, void* user, uint64_t gpkt, nrv_mdtree_run* run);
    int (*on_empty_range)(nrv_mdtree_range* range, void* user);
};

// nrv_mdtree_enumerate flags.
#define NRV_MDTREE_ENUM_EXCLUSIVE 0x1u
#define NRV_MDTREE_ENUM_COALESCE 0x2u

#define NRV_MDTREE_MAX_RANGES 3u
#define NRV_MDTREE_LOCK_NAME "nrv_mdtree"

// The sub-ranges mdtree_create makes.
#define NRV_MDTREE_LO_NAME "lo"
#define NRV_MDTREE_HI_NAME "hi"
#define NRV_MDTREE_SYS_NAME "sys"
#define NRV_MDTREE_LO_END 0x100000000ull
#define NRV_MDTREE_SYS_START 0xffffff00000000ull
#define NRV_MDTREE_SYS_END 0x100000000000000ull
// A tree's keys are 32 bits wide when its sub-range ends at or below this sector ("lo"); "hi" and
// "sys" take 48-bit keys whatever their span.
#define NRV_MDTREE_KEY32_END 0x100000000ull
// The most sectors a sub-range of 48-bit keys can span.
#define NRV_MDTREE_KEY48_SPAN 0x1000000000000ull
// Node ids of a sub-range [start, end): [start / 16 + base, end / 16 + base).
#define NRV_MDTREE_NODE_ID_BASE 0xefffff00000000ull
#define NRV_MDTREE_NODE_ID_SHIFT 4u
// The update's limit of sectors when it inserts the special gpkt 0 (tag 0).
#define NRV_MDTREE_UPDATE_ZERO_TAG_MAX 2048u
// Sub-ranges above this start print their bounds in hexadecimal.
#define NRV_MDTREE_HEX_START 0xc0000000ull

#define NRV_MSG_MDTREE_RANGE_FULL "%s: unable to add range %s [%llu - %llu) to the medatata map\n"
#define NRV_MSG_MDTREE_ADD_FAILED "%s: Unable to add metadata for sectors %llu - %llu\n"
#define NRV_MSG_MDTREE_UPDATE_FAILED "%s: Unable to update metadata for sectors %llu - %llu\n"

struct nrv_mdtree_subrange {
    uint64_t start;
    uint64_t end;       // exclusive
    lrbtree* tree;
    const char* name;
};

struct nrv_mdtree {
    knrv_rwlock lock;
    uint64_t capacity;
    uint64_t lbalimit;
    nrv_log* log;
    nrv_mdtree_subrange ranges[NRV_MDTREE_MAX_RANGES];
    uint32_t range_count;
};

int mdtree_create(nrv_mdtree** out, nrv_log* log, uint64_t capacity, uint64_t lbalimit);
int mdtree_add_range(nrv_mdtree* map, const char* name, uint64_t start, uint64_t end);
void mdtree_destroy(nrv_mdtree* map);
int mdtree_init_empty(nrv_mdtree* map);
int mdtree_attach(nrv_mdtree* map);
int mdtree_save(nrv_mdtree* map);
int mdtree_compact(nrv_mdtree* map);
// Forgets every tree's root blocks (a load that failed after the trees were attached), so that the
// log's blocks can be dropped and the trees made again.
void mdtree_detach(nrv_mdtree* map);

int nrv_mdtree_add(nrv_mdtree* map, nrv_mdtree_range* range, uint64_t gpkt, uint64_t* counter, void* arg);
// Runs fn with the map's write lock held, so that what fn looks at (the validity of the packets a change
// replaces, which the map's own changes clear under this lock) cannot change before fn's own changes,
// made with nrv_mdtree_add_held; fn's result is returned.
int nrv_mdtree_with_write_lock(nrv_mdtree* map, int (*fn)(void* context), void* context);
int nrv_mdtree_add_held(nrv_mdtree* map, nrv_mdtree_range* range, uint64_t gpkt, uint64_t* counter, void* arg);
int nrv_mdtree_update(nrv_mdtree* map, nrv_mdtree_range* range, uint64_t tag, uint64_t* counter, void* arg);
int nrv_mdtree_enumerate(nrv_mdtree* map, nrv_mdtree_range* range, const nrv_mdtree_range_ops* ops,
                         void* user, uint32_t flags);

// Installs the invalidation callback of every tree (the store's metadata setup gives the log's).
typedef int (*nrv_mdtree_invalidate_fn)(lrbtree* tree, void* user, uint64_t lba, uint64_t gpkt, uint64_t count,
                                        void* arg);
void nrv_mdtree_set_invalidate(nrv_mdtree* map, nrv_mdtree_invalidate_fn fn, void* user);

// Stores the start of the hole into the u64 at user and stops the walk quietly.
int mdtree_stop_at_hole(nrv_mdtree_range* range, void* user);

// The statistics texts of one tree and of the whole map, as the named-value nodes "stats" show them:
// the text's length (as knrv_snprintf counts it), or -12.
int nrv_mdtree_tree_stats(const lrbtree* tree, char* buffer, uint32_t size);
int nrv_mdtree_stats(const nrv_mdtree* map, char* buffer, uint32_t size);
// Under the device's "lrbtree" node: a directory per sub-range with its "stats" leaf, and the map's
// own "stats". Nodes that cannot be made are left out. 0.
#define NRV_MDTREE_STATS_NAME "stats"
struct kinfo_node;
int nrv_mdtree_kinfo_create(kinfo_node* parent, nrv_mdtree* map);
