// The logical-range tree: a B+tree of sector runs over log packets whose nodes are 4 KiB metadata
// blocks. Node kinds, the node page with its circular slots, entries, the root record, and the tree.
#pragma once

#include <cstdint>
#include <cstring>

#include "store/mblk.h"
#include "store/mdmap.h"

struct nrv_log;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "node pages are little-endian in memory");

// Node page: the same layout in memory and in the saved 0x8A entry.
#define LRBTREE_PAGE_BYTES 4096u
#define LRBTREE_HEADER_BYTES 16u
#define LRBTREE_SLOT_BYTES (LRBTREE_PAGE_BYTES - LRBTREE_HEADER_BYTES)
#define LRBTREE_NODE_OFF_ZERO 0u
#define LRBTREE_NODE_OFF_KIND 1u
#define LRBTREE_NODE_OFF_LEVEL 2u       // bits 0-3
#define LRBTREE_NODE_OFF_COUNT 4u       // u16
#define LRBTREE_NODE_OFF_FIRST 6u       // u16, slot of entry 0
#define LRBTREE_NODE_OFF_ID 8u          // u64, bits 0-55
#define LRBTREE_NODE_OFF_SLOTS 16u
#define LRBTREE_LEVEL_MASK 0x0fu
#define LRBTREE_ID_MASK 0x00ffffffffffffffull
static_assert(LRBTREE_NODE_OFF_SLOTS == LRBTREE_HEADER_BYTES);
static_assert(LRBTREE_NODE_OFF_ID + 8 == LRBTREE_NODE_OFF_SLOTS);
static_assert(LRBTREE_NODE_OFF_FIRST + 2 == LRBTREE_NODE_OFF_ID);

// Node kinds.
#define LRBTREE_KIND_LEAF32 1u
#define LRBTREE_KIND_INDEX32 2u
#define LRBTREE_KIND_LEAF48 3u
#define LRBTREE_KIND_INDEX48 4u

// Entries. Leaf: start, flag byte (bits 0-5 length - 1, bits 6-7 gpkt bits 32-33), gpkt bits 0-31.
#define LRBTREE_LEAF32_BYTES 9u
#define LRBTREE_LEAF32_OFF_START 0u
#define LRBTREE_LEAF32_OFF_FLAGS 4u
#define LRBTREE_LEAF32_OFF_GPKT 5u
#define LRBTREE_LEAF48_BYTES 11u
#define LRBTREE_LEAF48_OFF_START 0u     // u32 bits 0-31
#define LRBTREE_LEAF48_OFF_START_HI 4u  // u16 bits 32-47
#define LRBTREE_LEAF48_OFF_FLAGS 6u
#define LRBTREE_LEAF48_OFF_GPKT 7u
#define LRBTREE_INDEX32_BYTES 12u
#define LRBTREE_INDEX32_OFF_KEY 0u
#define LRBTREE_INDEX32_OFF_CHILD 4u
#define LRBTREE_INDEX48_BYTES 14u
#define LRBTREE_INDEX48_OFF_CHILD 0u
#define LRBTREE_INDEX48_OFF_KEY 8u      // u32 bits 0-31
#define LRBTREE_INDEX48_OFF_KEY_HI 12u  // u16 bits 32-47
static_assert(LRBTREE_LEAF32_OFF_GPKT + 4 == LRBTREE_LEAF32_BYTES);
static_assert(LRBTREE_LEAF48_OFF_GPKT + 4 == LRBTREE_LEAF48_BYTES);
static_assert(LRBTREE_INDEX32_OFF_CHILD + 8 == LRBTREE_INDEX32_BYTES);
static_assert(LRBTREE_INDEX48_OFF_KEY_HI + 2 == LRBTREE_INDEX48_BYTES);
#define LRBTREE_LEN_MASK 0x3fu
#define LRBTREE_GPKT_HI_SHIFT 6u

#define LRBTREE_FANOUT(entry_bytes) (LRBTREE_SLOT_BYTES / (entry_bytes))
#define LRBTREE_FILL_MIN(fanout) ((2u * (fanout) + 2u) / 3u)
static_assert(LRBTREE_FANOUT(LRBTREE_LEAF32_BYTES) == 453 && LRBTREE_FILL_MIN(453) == 302);
static_assert(LRBTREE_FANOUT(LRBTREE_INDEX32_BYTES) == 340 && LRBTREE_FILL_MIN(340) == 227);
static_assert(LRBTREE_FANOUT(LRBTREE_LEAF48_BYTES) == 370 && LRBTREE_FILL_MIN(370) == 247);
static_assert(LRBTREE_FANOUT(LRBTREE_INDEX48_BYTES) == 291 && LRBTREE_FILL_MIN(291) == 194);
#define LRBTREE_MAX_FANOUT 453u
#define LRBTREE_MAX_ENTRY_BYTES 14u

// Runs: 1..64 sectors; a gpkt must lie below the limit (34 bits, all ones excluded).
#define LRBTREE_RUN_MAX 64u
#define LRBTREE_GPKT_LIMIT 0x3ffffffffull
#define LRBTREE_GPKT_SPECIAL 16u        // below: no packets, never advanced or invalidated

// Child references: an mblk address while attached (even), (id << 1) | 1 when saved; 1 = none.
#define LRBTREE_REF_SAVED 1ull
#define LRBTREE_REF_NONE 1ull

// Update tags.
#define LRBTREE_TAG_INSERT 0ull
#define LRBTREE_TAG_ALL (~0ull)

// Root record: the first 160 bytes of its block's page; the rest of the page is 0.
#define LRBTREE_RR_BYTES 160u
#define LRBTREE_RR_MAGIC 2u             // byte 0
#define LRBTREE_RR_MARK 15u             // byte 2 bits 0-3
#define LRBTREE_RR_OFF_MAGIC 0u
#define LRBTREE_RR_OFF_MARK 2u
#define LRBTREE_RR_OFF_DEPTH 8u         // u32
#define LRBTREE_RR_OFF_KEY_BITS 12u     // u32
#define LRBTREE_RR_OFF_ROOT_ID 32u
#define LRBTREE_RR_OFF_LEAF_NODES 40u
#define LRBTREE_RR_OFF_INDEX_NODES 48u
#define LRBTREE_RR_OFF_LEAF_ENTRIES 56u
#define LRBTREE_RR_OFF_INDEX_ENTRIES 64u
#define LRBTREE_RR_OFF_LEAF_ALLOCS 72u
#define LRBTREE_RR_OFF_INDEX_ALLOCS 80u
#define LRBTREE_RR_OFF_LEAF_FREES 88u
#define LRBTREE_RR_OFF_INDEX_FREES 96u
#define LRBTREE_RR_OFF_MAPPED 104u
#define LRBTREE_RR_OFF_NEXT_ID 136u
#define LRBTREE_RR_OFF_FIRST_ID 144u
#define LRBTREE_RR_OFF_LAST_ID 152u
static_assert(LRBTREE_RR_OFF_LAST_ID + 8 == LRBTREE_RR_BYTES);
static_assert(LRBTREE_RR_OFF_MAPPED + 8 + 24 == LRBTREE_RR_OFF_NEXT_ID);
static_assert(LRBTREE_RR_OFF_KEY_BITS + 4 + 16 == LRBTREE_RR_OFF_ROOT_ID);
// The root record of the tree of sub-range i.
#define LRBTREE_RR_ID_BASE 0xffffffffff6e30ull
#define LRBTREE_RR_ID_STRIDE 8ull

#define LRBTREE_MAX_DEPTH 4
#define LRBTREE_PATH_LEVELS 5

// Source lines the error state names.
#define LRBTREE_SRC_TREE "tree"
#define LRBTREE_SRC_UPDATE "update"
#define LRBTREE_SRC_ALLOC "alloc"
#define LRBTREE_LINE_EMPTY 360
#define LRBTREE_LINE_INVALIDATE 117
#define LRBTREE_LINE_ALLOC_LEAF 63
#define LRBTREE_LINE_ALLOC_INDEX 98
#define LRBTREE_NO_NAME "vrc??"

#define LRBTREE_MSG_ERROR_STATE "%s: setting lrbtree to error state (@ %s:%d)\n"
#define LRBTREE_MSG_NO_ROOT "Unable to attach: could not find root metadata node (%d)\n"
#define LRBTREE_MSG_NO_BLOCK "Unable to attach: Could not find metadata block\n"
#define LRBTREE_MSG_ATTACH_FAILED "Unable to attach: (%d)\n"
#define LRBTREE_MSG_LEAF_ENTRY " LFE %3u: %15llu, %5u, %10llu\n"
#define LRBTREE_MSG_PATH_HEAD "------ Print Path ------ \n"
#define LRBTREE_MSG_PATH_LEVEL \
    "%Id: index=%d of %d (based at %d): ceiling: %llunode: %llu base: %llu entry base: %llu\n"
#define LRBTREE_MSG_PATH_INVALID "%Id: invalid index\n"
#define LRBTREE_MSG_PATH_NO_BLOCK "%Id: NO BLOCK - index=%d ceiling = %d \n"
#define LRBTREE_MSG_PATH_TAIL "------------------------ \n"
#define LRBTREE_MSG_INVALIDATE_FAILED "invalidation failed for range %llu-%llu called from gpkt %llu %u,%u\n"
#define LRBTREE_MSG_ENUM_EMPTY_TAIL "%s: enumeration cancelled by on_empty_range: %d -- node %llu entry %d\n"
#define LRBTREE_MSG_ENUM_EMPTY_HOLE \
    "%s: enumeration cancelled by on_empty_range: %d -- node %llu entry %d base %llu len %u\n"
#define LRBTREE_MSG_ENUM_DATA "%s: enumeration cancelled by on_data_range: %d -- node %llu entry %d base %llu len %u\n"
#define LRBTREE_MSG_ENUM_COALESCED \
    "%s: enumeration cancelled by on_data_range: %d -- node %llu entry %d base %llu len %llu\n"
#define LRBTREE_MSG_ALLOC_LEAF "%s: failed to allocate leaf node: %d\n"
#define LRBTREE_MSG_ALLOC_INDEX "%s: failed to allocate index node: %d\n"
#define LRBTREE_MSG_COMPACT "%s: Compacting tree to %d%% full blocks (%d leaf and %d index entries per block)\n"
#define LRBTREE_MSG_FIRST_LEAF "%s: failed to get first leaf\n"
#define LRBTREE_MSG_BAD_LEVEL "%s() called with invalid level: %d.\n"
#define LRBTREE_MSG_SPREAD_PAST "i: %d j: %d\n"
#define LRBTREE_MSG_SPREAD_MEMBER "entry: %d current: %d desired: %d\n"

struct lrbtree;

struct lrbtree_node_format {
    uint32_t fanout;
    uint32_t entry_bytes;
    uint32_t header_bytes;
    uint32_t fill_min;
    lrbtree* tree;
};

// (tree, user data, absolute first sector, gpkt, sector count, invalidation argument); negative fails.
typedef int (*lrbtree_invalidate_fn)(lrbtree* tree, void* user, uint64_t lba, uint64_t gpkt, uint64_t count,
                                     void* arg);

struct lrbtree {
    int32_t depth;                  // level of the root; -1 until attached or initialised
    uint32_t key_bits;              // 32 or 48
    uint64_t first_id;
    uint64_t last_id;
    mblk* rr_block;                 // referenced and pinned while attached
    mblk* root_block;               // referenced
    lrbtree_node_format index_format;
    lrbtree_node_format leaf_format;
    uint32_t index_kind;
    uint32_t leaf_kind;
    uint8_t* rr;                    // page of the root record block
    lrbtree_invalidate_fn invalidate;
    void* invalidate_user;
    nrv_log* log;
    int32_t error;                  // latched; nothing clears it
    uint64_t base;
    uint8_t* scratch;               // a balance set's entries in key order (the map's lock guards it)
};

struct lrbtree_run {
    uint64_t start;
    uint16_t length;
    uint64_t gpkt;
};

struct lrbtree_index_entry {
    uint64_t key;
    mblk* child;
};

struct lrbtree_path_level {
    mblk* block;                    // one reference held by the path
    int32_t index;
    uint64_t ceiling;               // exclusive bound of keys below the node; 0 = none
};

struct lrbtree_path {
    int32_t depth;
    uint32_t flags;
    lrbtree_path_level level[LRBTREE_PATH_LEVELS];
};

// Little-endian fields of a page.
inline uint16_t lrbtree_get16(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }
inline uint32_t lrbtree_get32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
inline uint64_t lrbtree_get64(const uint8_t* p) { uint64_t v; memcpy(&v, p, 8); return v; }
inline void lrbtree_put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
inline void lrbtree_put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
inline void lrbtree_put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// Node header.
inline uint32_t lrbtree_node_count(const uint8_t* page) { return lrbtree_get16(page + LRBTREE_NODE_OFF_COUNT); }
inline uint32_t lrbtree_node_first(const uint8_t* page) { return lrbtree_get16(page + LRBTREE_NODE_OFF_FIRST); }
inline uint32_t lrbtree_node_level(const uint8_t* page) { return page[LRBTREE_NODE_OFF_LEVEL] & LRBTREE_LEVEL_MASK; }
inline uint64_t lrbtree_node_id(const uint8_t* page) { return lrbtree_get64(page + LRBTREE_NODE_OFF_ID) & LRBTREE_ID_MASK; }
inline void lrbtree_node_set_count(uint8_t* page, uint32_t n) { lrbtree_put16(page + LRBTREE_NODE_OFF_COUNT, (uint16_t)n); }
inline void lrbtree_node_set_first(uint8_t* page, uint32_t s) { lrbtree_put16(page + LRBTREE_NODE_OFF_FIRST, (uint16_t)s); }
inline uint8_t* lrbtree_block_page(const mblk* block) { return (uint8_t*)block->page; }

// Address of entry i: slot (first + i) modulo the fan-out.
inline uint8_t* lrbtree_entry(const lrbtree_node_format* f, uint8_t* page, uint32_t i) {
    uint32_t slot = lrbtree_node_first(page) + i;
    if (slot >= f->fanout) {
        slot -= f->fanout;
    }
    return page + LRBTREE_NODE_OFF_SLOTS + (uint64_t)slot * f->entry_bytes;
}

// Root record fields.
uint64_t lrbtree_rr_get(const lrbtree* tree, uint32_t offset);
void lrbtree_rr_set(lrbtree* tree, uint32_t offset, uint64_t value);
void lrbtree_rr_add(lrbtree* tree, uint32_t offset, int64_t delta);

// Tree object, persistence, walks and diagnostics.
int lrbtree_create(lrbtree** out, nrv_log* log, uint32_t key_bits, uint64_t first_id, uint64_t last_id);
// Drops the tree's references on its root record and root node blocks and frees it; null is ignored.
void lrbtree_destroy(lrbtree* tree);
// Drops the references on the root record and root node blocks and leaves the tree unattached.
void lrbtree_detach(lrbtree* tree);
int lrbtree_init_empty(lrbtree* tree, uint64_t rr_id);
int lrbtree_attach(lrbtree* tree, uint64_t rr_id);
int lrbtree_save(lrbtree* tree);
typedef int (*lrbtree_walk_fn)(lrbtree* tree, mblk* block, void* user);
int lrbtree_walk_levels(lrbtree* tree, uint32_t level_mask, lrbtree_walk_fn callback, void* user);
const char* lrbtree_name(const lrbtree* tree);
void lrbtree_set_error(lrbtree* tree, int error, const char* file, int line);
void lrbtree_print_leaf(const lrbtree* tree, uint8_t* leaf, int mode);
void lrbtree_print_path(const lrbtree* tree, const lrbtree_path* path);
inline bool lrbtree_is_leaf_page(const uint8_t* page) { return lrbtree_node_level(page) == 0; }
inline const lrbtree_node_format* lrbtree_format(const lrbtree* tree, const uint8_t* page) {
    return lrbtree_is_leaf_page(page) ? &tree->leaf_format : &tree->index_format;
}

// Lookup, update and enumeration (keys relative to the tree's base).
int lrbtree_find_path(lrbtree* tree, lrbtree_path* path, uint64_t key);
// The same, stopping at a level (0 = leaf).
int lrbtree_find_path_level(lrbtree* tree, lrbtree_path* path, uint64_t key, int level);
void lrbtree_path_drop(lrbtree_path* path);
uint32_t lrbtree_leaf_search(const lrbtree* tree, uint8_t* leaf, uint64_t key);
uint32_t lrbtree_index_search(const lrbtree* tree, uint8_t* index, uint64_t key);
int lrbtree_path_next(lrbtree* tree, lrbtree_path* path, int level);
int lrbtree_path_prev_node(lrbtree* tree, lrbtree_path* path, int level);
int lrbtree_fix_keys(lrbtree* tree, lrbtree_path* path, int level);
int lrbtree_update(lrbtree* tree, nrv_mdtree_range* range, uint64_t gpkt, uint64_t tag, uint64_t* counter, void* arg);
int lrbtree_enumerate(lrbtree* tree, nrv_mdtree_range* range, const nrv_mdtree_range_ops* ops, void* user,
                      int coalesce);
// First key of a node: its first start (leaf), its first key (index), 0 when empty.
uint64_t lrbtree_first_key(const lrbtree* tree, uint8_t* page);
// True when the run was written before the tag's log position (see the update).
bool lrbtree_run_older(const lrbtree* tree, uint64_t gpkt, uint64_t tag);

// Balancing and compaction.
struct lrbtree_balance_member {
    mblk* block;                    // one reference held by the set
    uint32_t count;
    uint32_t target;
};

struct lrbtree_balance_set {
    lrbtree_path* path;
    int level;
    const lrbtree_node_format* format;
    lrbtree_balance_member member[4];
    int members;
    int focus;
    int current;                    // the member the path is on
};

int lrbtree_gather_set(lrbtree* tree, lrbtree_path* path, int level, lrbtree_balance_set* set);
// n entries already encoded in the level's format, inserted at position of the path's node at level.
int lrbtree_insert_entries(lrbtree* tree, lrbtree_path* path, int level, uint32_t position, uint32_t n,
                           const uint8_t* entries);
int lrbtree_rebalance(lrbtree* tree, lrbtree_path* path);
// Leaves the path on the removed node's left neighbour, or right with to_right (the update's walk).
int lrbtree_remove_node(lrbtree* tree, lrbtree_path* path, int level, bool to_right);
void lrbtree_collapse_root(lrbtree* tree, lrbtree_path* path);
int lrbtree_compact(lrbtree* tree);
void lrbtree_shift_left(lrbtree_balance_set* set, int from, int to, uint32_t n);
void lrbtree_shift_right(lrbtree_balance_set* set, int from, int to, uint32_t n);

// Node allocation and node primitives.
mblk* lrbtree_alloc_leaf(lrbtree* tree);
mblk* lrbtree_alloc_index(lrbtree* tree, int level);
// Frees a node block nobody references any more and counts it off the root record.
void lrbtree_free_node(lrbtree* tree, mblk* block, bool leaf);
uint8_t* lrbtree_make_room(const lrbtree_node_format* f, uint8_t* page, uint32_t i, uint32_t n);
void lrbtree_remove_slots(const lrbtree_node_format* f, uint8_t* page, uint32_t i, uint32_t n);
void lrbtree_index_remove_entry(const lrbtree_node_format* f, uint8_t* page, uint32_t i);
void lrbtree_move_entries(const lrbtree_node_format* f, uint8_t* dst, uint32_t i, uint8_t* src, uint32_t j,
                          uint32_t n);
// Entry codecs. Encoding a run refuses (-22) a length outside 1..64 or a gpkt at or above the limit.
int lrbtree_run_encode(const lrbtree* tree, uint8_t* entry, const lrbtree_run* run);
void lrbtree_run_decode(const lrbtree* tree, const uint8_t* entry, lrbtree_run* run);
void lrbtree_index_encode(const lrbtree* tree, uint8_t* entry, uint64_t key, uint64_t child_ref);
uint64_t lrbtree_entry_key(const lrbtree* tree, const uint8_t* entry, bool leaf);
uint64_t lrbtree_index_ref(const lrbtree* tree, const uint8_t* entry);
void lrbtree_index_set_ref(const lrbtree* tree, uint8_t* entry, uint64_t child_ref);
void lrbtree_index_set_key(const lrbtree* tree, uint8_t* entry, uint64_t key);
int lrbtree_leaf_put(lrbtree* tree, uint8_t* leaf, uint32_t position, const lrbtree_run* run);
int lrbtree_leaf_put_runs(lrbtree* tree, uint8_t* leaf, uint32_t position, uint32_t n, const lrbtree_run* runs);
void lrbtree_index_put_entries(lrbtree* tree, uint8_t* index, uint32_t position, uint32_t n,
                               const lrbtree_index_entry* entries);
uint64_t lrbtree_index_key(const lrbtree* tree, uint8_t* index, uint32_t position);
mblk* lrbtree_index_child_ref(const lrbtree* tree, uint8_t* index, uint32_t position);
// The child without a new reference.
mblk* lrbtree_index_child(const lrbtree* tree, uint8_t* index, uint32_t position);
int lrbtree_new_root(lrbtree* tree, lrbtree_balance_set* set, int level);

// The bulk loader's right edge: per index level 1.. the rightmost node and its last entry index.
struct lrbtree_loader {
    mblk* right[LRBTREE_PATH_LEVELS];
    int32_t last[LRBTREE_PATH_LEVELS];
    mblk* last_appended;
    int32_t depth;
};
void lrbtree_loader_init(lrbtree_loader* loader);
int lrbtree_append_right(lrbtree* tree, lrbtree_loader* loader, mblk* node, uint32_t limit);
