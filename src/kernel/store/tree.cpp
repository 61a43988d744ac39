// Logical-range tree object: creation, empty trees, attach and save of the node pages (child
// references swizzled between block addresses and saved ids), level walks, error state, diagnostics.
#include <cstring>

#include "common/channel.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "store/log.h"
#include "store/mblk.h"
#include "store/tree.h"

// A balance set holds at most four nodes' entries and the few an insertion adds.
#define LRBTREE_SCRATCH_BYTES (4u * LRBTREE_SLOT_BYTES + LRBTREE_RUN_MAX * LRBTREE_MAX_ENTRY_BYTES)

// Manages the life of a logical-range tree, which is created unattached and then either attached
// to a saved root record or given a fresh one with an index root over a single leaf. While
// attached, the tree holds references on its root record and root node, and index entries hold
// child block addresses. Attaching walks the levels from the root down and turns saved ids into
// addresses; saving walks from level 1 up to the root and turns them back. Both run a callback per
// node through the same level walk. Root record fields go through accessors that do nothing while
// no record page is set.
uint64_t lrbtree_rr_get(const lrbtree* tree, uint32_t offset) {
    if (tree->rr == nullptr) {
        return 0;
    }
    // These two fields are 4 bytes wide and adjacent, at offsets 8 and 12. An 8-byte read at 8
    // would merge them: depth 1 with 48 key bits would come back as 0x3000000001.
    if (offset == LRBTREE_RR_OFF_DEPTH || offset == LRBTREE_RR_OFF_KEY_BITS) {
        return lrbtree_get32(tree->rr + offset);
    }
    return lrbtree_get64(tree->rr + offset);
}

// Stores a field at its own width and marks the record's block dirty, so callers need no separate
// dirty call. Without a record page the value is dropped silently.
void lrbtree_rr_set(lrbtree* tree, uint32_t offset, uint64_t value) {
    if (tree->rr == nullptr) {
        return;
    }
    if (offset == LRBTREE_RR_OFF_DEPTH || offset == LRBTREE_RR_OFF_KEY_BITS) {
        lrbtree_put32(tree->rr + offset, (uint32_t)value);
    } else {
        lrbtree_put64(tree->rr + offset, value);
    }
    if (tree->rr_block != nullptr) {
        mblk_set_dirty(tree->rr_block);
    }
}

// A negative delta works through unsigned wraparound: adding -1 to 5 adds 2^64 - 1 and leaves 4.
// Nothing stops a counter from wrapping below 0.
void lrbtree_rr_add(lrbtree* tree, uint32_t offset, int64_t delta) {
    lrbtree_rr_set(tree, offset, lrbtree_rr_get(tree, offset) + (uint64_t)delta);
}

// Derives a node's capacity and minimum fill from the entry size. For 9-byte entries, 4080 / 9
// gives a fan-out of 453, and (2 * 453 + 2) / 3 gives a minimum of 302, two thirds rounded up.
static void fill_format(lrbtree_node_format* f, lrbtree* tree, uint32_t entry_bytes) {
    f->entry_bytes = entry_bytes;
    f->fanout = LRBTREE_FANOUT(entry_bytes);
    f->header_bytes = LRBTREE_HEADER_BYTES;
    f->fill_min = LRBTREE_FILL_MIN(f->fanout);
    f->tree = tree;
}

// Builds an unattached tree that the caller must free with lrbtree_destroy. On failure *out stays
// null and nothing remains allocated. The key width chosen here fixes the entry layouts, and
// attach refuses a record with a different width.
int lrbtree_create(lrbtree** out, nrv_log* log, uint32_t key_bits, uint64_t first_id, uint64_t last_id) {
    *out = nullptr;
    if (key_bits != 32 && key_bits != 48) {
        return -KNRV_EINVAL;
    }
    lrbtree* tree = (lrbtree*)knrv_malloc(sizeof(lrbtree), KNRV_TAG_SMALL);
    if (tree == nullptr) {
        return -KNRV_ENOMEM;
    }
    // Zeroing leaves the block pointers null, which detach relies on when a tree is destroyed
    // before it was ever attached.
    memset(tree, 0, sizeof(*tree));
    tree->scratch = (uint8_t*)knrv_malloc(LRBTREE_SCRATCH_BYTES, KNRV_TAG_LARGE);
    if (tree->scratch == nullptr) {
        knrv_free(tree);
        return -KNRV_ENOMEM;
    }
    // Depth 0 would mean a root at leaf level, so -1 marks the unattached state that walks and
    // save test for.
    tree->depth = -1;
    tree->key_bits = key_bits;
    tree->first_id = first_id;
    tree->last_id = last_id;
    tree->log = log;
    if (key_bits == 32) {
        tree->leaf_kind = LRBTREE_KIND_LEAF32;
        tree->index_kind = LRBTREE_KIND_INDEX32;
        fill_format(&tree->leaf_format, tree, LRBTREE_LEAF32_BYTES);
        fill_format(&tree->index_format, tree, LRBTREE_INDEX32_BYTES);
    } else {
        tree->leaf_kind = LRBTREE_KIND_LEAF48;
        tree->index_kind = LRBTREE_KIND_INDEX48;
        fill_format(&tree->leaf_format, tree, LRBTREE_LEAF48_BYTES);
        fill_format(&tree->index_format, tree, LRBTREE_INDEX48_BYTES);
    }
    *out = tree;
    return 0;
}

// Undoes what attach took: a pin and a reference on the root record, but only a reference on the
// root node. Clearing the fields makes a second call do nothing, and attach's failure path can
// call it with just the record held.
void lrbtree_detach(lrbtree* tree) {
    if (tree->rr_block != nullptr) {
        mblk_unpin(tree->rr_block);
        mblk_unref(tree->rr_block);
    }
    if (tree->root_block != nullptr) {
        mblk_unref(tree->root_block);
    }
    tree->rr_block = nullptr;
    tree->root_block = nullptr;
    tree->rr = nullptr;
    tree->depth = -1;
}

void lrbtree_destroy(lrbtree* tree) {
    if (tree == nullptr) {
        return;
    }
    lrbtree_detach(tree);
    knrv_free(tree->scratch);
    knrv_free(tree);
}

// Never returns null, so the result can go straight into a %s message even when the tree, log or
// channel is absent.
const char* lrbtree_name(const lrbtree* tree) {
    if (tree == nullptr || tree->log == nullptr || tree->log->channel == nullptr) {
        return LRBTREE_NO_NAME;
    }
    const char* name = tessela_channel_name(tree->log->channel);
    return name != nullptr ? name : LRBTREE_NO_NAME;
}

void lrbtree_set_error(lrbtree* tree, int error, const char* file, int line) {
    knrv_print(LRBTREE_MSG_ERROR_STATE, KNRV_LEVEL_ERROR, lrbtree_name(tree), file, line);
    tree->error = error;
}

uint64_t lrbtree_first_key(const lrbtree* tree, uint8_t* page) {
    if (lrbtree_node_count(page) == 0) {
        return 0;
    }
    const lrbtree_node_format* f = lrbtree_format(tree, page);
    return lrbtree_entry_key(tree, lrbtree_entry(f, page, 0), lrbtree_is_leaf_page(page));
}

// Walks one level left to right with a path from the root; the path's references go with each move.
static int walk_level(lrbtree* tree, int level, lrbtree_walk_fn callback, void* user) {
    lrbtree_path path;
    memset(&path, 0, sizeof(path));
    path.depth = tree->depth;
    // The path needs its own reference on the root, because dropping the path releases one per
    // level it holds; the tree's own reference must survive the walk.
    mblk_ref(tree->root_block);
    path.level[tree->depth].block = tree->root_block;
    // Descends through entry 0 of each node to reach the leftmost node of the wanted level. When
    // that level is the root's, the loop does not run.
    for (int l = tree->depth; l > level; l--) {
        uint8_t* page = lrbtree_block_page(path.level[l].block);
        if (lrbtree_node_count(page) == 0) {
            lrbtree_path_drop(&path);
            return 0;  // an empty index node has no level below it
        }
        mblk* child = lrbtree_index_child_ref(tree, page, 0);
        if (child == nullptr) {
            lrbtree_path_drop(&path);
            return -KNRV_EINVAL;  // a saved reference above the level walked
        }
        path.level[l].index = 0;
        path.level[l - 1].block = child;
    }
    int rc = 0;
    // The callback runs before the move, so the first node is visited too. A nonzero result stops
    // the walk and is returned; running out of nodes leaves rc at 0.
    for (;;) {
        rc = callback(tree, path.level[level].block, user);
        if (rc != 0) {
            break;
        }
        if (lrbtree_path_next(tree, &path, level) != 0) {
            break;
        }
    }
    lrbtree_path_drop(&path);
    return rc;
}

// Bit n of the mask selects level n, and levels are visited from the root down. Attach depends on
// that order: a level's references must already be addresses before the walk can descend through
// them to the next level.
int lrbtree_walk_levels(lrbtree* tree, uint32_t level_mask, lrbtree_walk_fn callback, void* user) {
    if (tree->root_block == nullptr || tree->depth < 0) {
        return -KNRV_EINVAL;
    }
    for (int level = tree->depth; level >= 0; level--) {
        if ((level_mask & (1u << level)) == 0) {
            continue;
        }
        int rc = walk_level(tree, level, callback, user);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Attach: saved child references become the children's blocks; the lookup's reference is the parent's.
static int swizzle(lrbtree* tree, mblk* block, void* user) {
    (void)user;
    uint8_t* page = lrbtree_block_page(block);
    uint32_t level = lrbtree_node_level(page);
    mblk_pin(block);
    if (level == 0) {
        // Leaves have no child references to convert; they only get their block flagged as a leaf.
        knrv_atomic_fetch_or(&block->flags, MBLK_LEAF);
        mblk_unpin(block);
        return 0;
    }
    int rc = 0;
    uint32_t count = lrbtree_node_count(page);
    // Checked before any slot is touched, because lrbtree_entry subtracts the fan-out at most
    // once. With a fan-out of 340, first 339 and entry 339 give 678 - 340 = slot 338; larger
    // values could land outside the page.
    if (count > tree->index_format.fanout || lrbtree_node_first(page) >= tree->index_format.fanout) {
        rc = -KNRV_EINVAL;
    }
    for (uint32_t i = 0; rc == 0 && i < count; i++) {
        uint8_t* e = lrbtree_entry(&tree->index_format, page, i);
        uint64_t ref = lrbtree_index_ref(tree, e);
        // An even value is already an address and keeps the reference it has. This is the case for
        // the leaf that lrbtree_init_empty links before it attaches.
        if ((ref & LRBTREE_REF_SAVED) == 0) {
            continue;
        }
        mblk* child = nullptr;
        // The id sits above the saved bit, so a stored 11 looks up block 5.
        rc = mblk_get(&child, tree->log, ref >> 1, MBLK_GET_LOOKUP);
        if (rc != 0) {
            knrv_print(LRBTREE_MSG_NO_BLOCK, KNRV_LEVEL_VERBOSE);
            break;
        }
        uint8_t* cpage = lrbtree_block_page(child);
        const lrbtree_node_format* cf = lrbtree_node_level(cpage) == 0 ? &tree->leaf_format : &tree->index_format;
        // A child of the wrong level or shape would make every later walk go astray.
        if (lrbtree_node_level(cpage) + 1 != level || lrbtree_node_count(cpage) > cf->fanout ||
            lrbtree_node_first(cpage) >= cf->fanout) {
            // The parent has not taken over this reference yet, so it must be dropped here.
            mblk_unref(child);
            rc = -KNRV_EINVAL;
            break;
        }
        lrbtree_index_set_ref(tree, e, (uint64_t)(uintptr_t)child);
    }
    mblk_set_dirty(block);
    mblk_unpin(block);
    return rc;
}

// Loads the tree named by a root record and replaces the id range given at creation with the
// recorded one. Once the record is held, each failure goes through detach, which leaves the tree
// unattached.
int lrbtree_attach(lrbtree* tree, uint64_t rr_id) {
    mblk* rr = nullptr;
    int rc = mblk_get(&rr, tree->log, rr_id, MBLK_GET_LOOKUP);
    if (rc != 0) {
        knrv_print(LRBTREE_MSG_ATTACH_FAILED, KNRV_LEVEL_ERROR, rc);
        return rc;
    }
    mblk_pin(rr);
    tree->rr_block = rr;
    tree->rr = lrbtree_block_page(rr);
    int32_t depth = (int32_t)lrbtree_rr_get(tree, LRBTREE_RR_OFF_DEPTH);
    uint64_t root_id = lrbtree_rr_get(tree, LRBTREE_RR_OFF_ROOT_ID);
    tree->first_id = lrbtree_rr_get(tree, LRBTREE_RR_OFF_FIRST_ID);
    tree->last_id = lrbtree_rr_get(tree, LRBTREE_RR_OFF_LAST_ID);
    if (root_id == 0) {
        // Nothing to walk: the record names no root node.
        rc = -KNRV_ENOENT;
        knrv_print(LRBTREE_MSG_NO_ROOT, KNRV_LEVEL_VERBOSE, rc);
        goto fail;
    }
    // The depth is read as signed, so a stored value with its top bit set is refused as negative.
    // The upper limit keeps the root's level inside the path's five-element array.
    if (depth < 0 || depth > LRBTREE_MAX_DEPTH || lrbtree_rr_get(tree, LRBTREE_RR_OFF_KEY_BITS) != tree->key_bits) {
        rc = -KNRV_EINVAL;
        goto fail;
    }
    rc = mblk_get(&tree->root_block, tree->log, root_id, MBLK_GET_LOOKUP);
    if (rc != 0) {
        // Detach drops a reference on any non-null root_block, so the field must be null when the
        // lookup gave none.
        tree->root_block = nullptr;
        knrv_print(LRBTREE_MSG_NO_ROOT, KNRV_LEVEL_VERBOSE, rc);
        goto fail;
    }
    if ((int32_t)lrbtree_node_level(lrbtree_block_page(tree->root_block)) != depth) {
        rc = -KNRV_EINVAL;
        goto fail;
    }
    // Set only once the root page agrees with the record, and before the walk, which refuses a
    // negative depth.
    tree->depth = depth;
    rc = lrbtree_walk_levels(tree, ~0u, swizzle, nullptr);
    if (rc != 0) {
        goto fail;
    }
    return 0;

fail:
    knrv_print(LRBTREE_MSG_ATTACH_FAILED, KNRV_LEVEL_ERROR, rc);
    lrbtree_detach(tree);
    return rc;
}

// Writes a new root record, an index root at level 1 and one empty leaf below it, then attaches to
// the result like any saved tree. Failures before that attach also put the tree in its error
// state.
int lrbtree_init_empty(lrbtree* tree, uint64_t rr_id) {
    mblk* rr = nullptr;
    mblk* index = nullptr;
    mblk* leaf = nullptr;
    // Declared without initialisers up here because C++ does not let a goto jump forward past an
    // initialised variable in the same scope.
    uint8_t* page;
    uint8_t* e;
    int rc = mblk_get(&rr, tree->log, rr_id, MBLK_GET_NEW);
    if (rc != 0) {
        lrbtree_set_error(tree, rc, LRBTREE_SRC_TREE, LRBTREE_LINE_EMPTY);
        return rc;
    }
    mblk_pin(rr);
    tree->rr_block = rr;
    tree->rr = lrbtree_block_page(rr);
    memset(tree->rr, 0, LRBTREE_RR_BYTES);
    // Direct byte writes do not mark the block dirty; the lrbtree_rr_set calls that follow do.
    tree->rr[LRBTREE_RR_OFF_MAGIC] = LRBTREE_RR_MAGIC;
    tree->rr[LRBTREE_RR_OFF_MARK] = LRBTREE_RR_MARK;
    lrbtree_rr_set(tree, LRBTREE_RR_OFF_DEPTH, 1);
    lrbtree_rr_set(tree, LRBTREE_RR_OFF_KEY_BITS, tree->key_bits);
    lrbtree_rr_set(tree, LRBTREE_RR_OFF_NEXT_ID, tree->first_id + 1);
    lrbtree_rr_set(tree, LRBTREE_RR_OFF_FIRST_ID, tree->first_id);
    lrbtree_rr_set(tree, LRBTREE_RR_OFF_LAST_ID, tree->last_id);

    index = lrbtree_alloc_index(tree, 1);
    if (index == nullptr) {
        rc = -KNRV_ENOMEM;
        goto fail;
    }
    lrbtree_rr_set(tree, LRBTREE_RR_OFF_ROOT_ID, index->id);
    leaf = lrbtree_alloc_leaf(tree);
    if (leaf == nullptr) {
        rc = -KNRV_ENOMEM;
        goto fail;
    }
    page = lrbtree_block_page(index);
    e = lrbtree_make_room(&tree->index_format, page, 0, 1);
    // The leaf's allocation reference becomes its parent's.
    lrbtree_index_encode(tree, e, 0, (uint64_t)(uintptr_t)leaf);
    mblk_set_dirty(index);
    mblk_unref(index);
    mblk_set_dirty(rr);
    // The record is given up before attaching, since attach looks it up again, takes its own
    // reference and pin, and overwrites these fields.
    tree->rr_block = nullptr;
    tree->rr = nullptr;
    mblk_unpin(rr);
    mblk_unref(rr);
    return lrbtree_attach(tree, rr_id);

fail:
    lrbtree_set_error(tree, rc, LRBTREE_SRC_TREE, LRBTREE_LINE_EMPTY);
    // Both jumps here happen before a leaf exists, so the index node is the only one to give back.
    if (index != nullptr) {
        mblk_unref(index);
        mblk_release(tree->log, index);
    }
    tree->rr_block = nullptr;
    tree->rr = nullptr;
    mblk_unpin(rr);
    mblk_unref(rr);
    return rc;
}

// The inverse of swizzle for one index node: the address of the block with id 5 becomes (5 << 1) |
// 1 = 11. References already saved are left alone, so a repeated pass changes none.
static int unswizzle(lrbtree* tree, mblk* block, void* user) {
    (void)user;
    uint8_t* page = lrbtree_block_page(block);
    mblk_pin(block);
    if (lrbtree_node_level(page) != 0) {
        uint32_t count = lrbtree_node_count(page);
        for (uint32_t i = 0; i < count; i++) {
            uint8_t* e = lrbtree_entry(&tree->index_format, page, i);
            uint64_t ref = lrbtree_index_ref(tree, e);
            if ((ref & LRBTREE_REF_SAVED) == 0) {
                mblk* child = (mblk*)(uintptr_t)ref;
                lrbtree_index_set_ref(tree, e, child != nullptr ? (child->id << 1) | LRBTREE_REF_SAVED : LRBTREE_REF_NONE);
            }
        }
    }
    mblk_set_dirty(block);
    mblk_unpin(block);
    return 0;
}

// Leaves are skipped because they hold no child references. Afterwards index entries hold ids, so
// the tree cannot be descended again until it is attached anew. An unattached tree has nothing to
// save and returns 0.
int lrbtree_save(lrbtree* tree) {
    if (tree->root_block == nullptr || tree->depth < 0) {
        return 0;
    }
    // Level j's walk reads only the references of levels above j, which are still addresses.
    for (int j = 1; j <= tree->depth; j++) {
        lrbtree_walk_levels(tree, 1u << j, unswizzle, nullptr);
    }
    lrbtree_rr_set(tree, LRBTREE_RR_OFF_DEPTH, (uint32_t)tree->depth);
    tree->rr[LRBTREE_RR_OFF_MAGIC] = LRBTREE_RR_MAGIC;
    lrbtree_rr_set(tree, LRBTREE_RR_OFF_KEY_BITS, tree->key_bits);
    return 0;
}

// Mode 0 prints nothing, 1 only a line break, and 2 or more a line break and then each run in key
// order.
void lrbtree_print_leaf(const lrbtree* tree, uint8_t* leaf, int mode) {
    if (mode != 0) {
        knrv_print("\n", KNRV_LEVEL_VERBOSE);
    }
    if (mode < 2) {
        return;
    }
    uint32_t count = lrbtree_node_count(leaf);
    for (uint32_t i = 0; i < count; i++) {
        lrbtree_run run;
        lrbtree_run_decode(tree, lrbtree_entry(&tree->leaf_format, leaf, i), &run);
        knrv_print(LRBTREE_MSG_LEAF_ENTRY, KNRV_LEVEL_VERBOSE, i, (unsigned long long)run.start, (unsigned)run.length,
                   (unsigned long long)run.gpkt);
    }
}

void lrbtree_print_path(const lrbtree* tree, const lrbtree_path* path) {
    knrv_print(LRBTREE_MSG_PATH_HEAD, KNRV_LEVEL_ERROR);
    // The index is signed so the loop can end below 0, and pointer-sized to match the %Id
    // conversion in the messages.
    for (ptrdiff_t l = path->depth; l >= 0; l--) {
        const lrbtree_path_level* pl = &path->level[l];
        if (pl->block == nullptr) {
            knrv_print(LRBTREE_MSG_PATH_NO_BLOCK, KNRV_LEVEL_ERROR, l, pl->index, (int)pl->ceiling);
            continue;
        }
        uint8_t* page = lrbtree_block_page(pl->block);
        int count = (int)lrbtree_node_count(page);
        const lrbtree_node_format* f = lrbtree_format(tree, page);
        // All ones stays in the printed line when the path's index is outside the node, so no
        // entry is read through a bad index.
        uint64_t entry_base = ~0ull;
        if (pl->index < 0 || pl->index >= count) {
            knrv_print(LRBTREE_MSG_PATH_INVALID, KNRV_LEVEL_ERROR, l);
        } else {
            entry_base = lrbtree_entry_key(tree, lrbtree_entry(f, page, (uint32_t)pl->index), l == 0);
        }
        knrv_print(LRBTREE_MSG_PATH_LEVEL, KNRV_LEVEL_ERROR, l, pl->index, count, (int)lrbtree_node_first(page),
                   (unsigned long long)pl->ceiling, (unsigned long long)pl->block->id,
                   (unsigned long long)lrbtree_first_key(tree, page), (unsigned long long)entry_base);
    }
    knrv_print(LRBTREE_MSG_PATH_TAIL, KNRV_LEVEL_ERROR);
}
