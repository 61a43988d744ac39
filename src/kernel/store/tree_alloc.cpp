// Logical-range tree nodes: allocation inside the tree's id window, the circular slot array, entry
// codecs and moves, a new root over a balance set, and the right edge of a tree built in key order.
#include <cstring>

#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "store/mblk.h"
#include "store/tree.h"

namespace {

// The slots form a ring that starts at the page's first slot. One subtraction is enough while
// first is below fanout and i is at most fanout: with fanout 10 and first 8, entry 3 gives 11 and
// lands in slot 1.
inline uint32_t slot_of(const lrbtree_node_format* f, const uint8_t* page, uint32_t i) {
    uint32_t slot = lrbtree_node_first(page) + i;
    return slot >= f->fanout ? slot - f->fanout : slot;
}

inline uint8_t* slot_addr(const lrbtree_node_format* f, uint8_t* page, uint32_t slot) {
    return page + LRBTREE_NODE_OFF_SLOTS + (uint64_t)slot * f->entry_bytes;
}

// The entry counter of the root record that a node of this page's level feeds.
void count_entries(const lrbtree_node_format* f, const uint8_t* page, int64_t delta) {
    // A format with no tree behind it, or a tree with no root record, has nowhere to count, so the
    // entry change goes uncounted.
    if (f->tree != nullptr && f->tree->rr != nullptr) {
        lrbtree_rr_add(f->tree, lrbtree_is_leaf_page(page) ? LRBTREE_RR_OFF_LEAF_ENTRIES : LRBTREE_RR_OFF_INDEX_ENTRIES,
                       delta);
    }
}

mblk* alloc_node(lrbtree* tree, int level) {
    bool leaf = level == 0;
    mblk* block = nullptr;
    // The search hint lives in the root record. It is read here, updated by the block layer
    // through the pointer and stored back even when the allocation fails.
    uint64_t hint = lrbtree_rr_get(tree, LRBTREE_RR_OFF_NEXT_ID);
    // The window starts one past first_id, so first_id itself is not handed out as a node.
    int rc = mblk_alloc_id(tree->log, &block, tree->first_id + 1, tree->last_id, &hint);
    lrbtree_rr_set(tree, LRBTREE_RR_OFF_NEXT_ID, hint);
    if (rc != 0 || block == nullptr) {
        knrv_print(leaf ? LRBTREE_MSG_ALLOC_LEAF : LRBTREE_MSG_ALLOC_INDEX, KNRV_LEVEL_ERROR, lrbtree_name(tree), rc);
        // Whatever the block layer answered, the tree has run out of nodes.
        lrbtree_set_error(tree, -KNRV_ENOMEM, LRBTREE_SRC_ALLOC, leaf ? LRBTREE_LINE_ALLOC_LEAF : LRBTREE_LINE_ALLOC_INDEX);
        return nullptr;
    }
    // Two counters move together: the allocation count is raised here and has no matching
    // decrease, while the node count is lowered again when lrbtree_free_node succeeds.
    lrbtree_rr_add(tree, leaf ? LRBTREE_RR_OFF_LEAF_ALLOCS : LRBTREE_RR_OFF_INDEX_ALLOCS, 1);
    lrbtree_rr_add(tree, leaf ? LRBTREE_RR_OFF_LEAF_NODES : LRBTREE_RR_OFF_INDEX_NODES, 1);
    const lrbtree_node_format* f = leaf ? &tree->leaf_format : &tree->index_format;
    uint8_t* page = lrbtree_block_page(block);
    // Only the header is cleared. The slots keep whatever the block held before, so an entry must
    // be written before it is read.
    memset(page, 0, LRBTREE_HEADER_BYTES);
    page[LRBTREE_NODE_OFF_KIND] = (uint8_t)(leaf ? tree->leaf_kind : tree->index_kind);
    page[LRBTREE_NODE_OFF_LEVEL] = (uint8_t)(level & LRBTREE_LEVEL_MASK);
    lrbtree_node_set_first(page, f->fanout / 2);
    lrbtree_put64(page + LRBTREE_NODE_OFF_ID, block->id & LRBTREE_ID_MASK);
    if (leaf) {
        // The atomic OR adds the leaf bit without losing a change that someone else makes to the
        // other flag bits at the same moment.
        knrv_atomic_fetch_or(&block->flags, MBLK_LEAF);
    }
    mblk_set_dirty(block);
    return block;
}

}  // namespace

mblk* lrbtree_alloc_leaf(lrbtree* tree) { return alloc_node(tree, 0); }

mblk* lrbtree_alloc_index(lrbtree* tree, int level) { return alloc_node(tree, level); }

// The caller drops its own references before calling. A nonzero answer from the release leaves the
// counters alone, so the node still counts as part of the tree.
void lrbtree_free_node(lrbtree* tree, mblk* block, bool leaf) {
    if (mblk_release(tree->log, block) != 0) {
        return;  // still referenced: it stays in the hash until the log's blocks go
    }
    lrbtree_rr_add(tree, leaf ? LRBTREE_RR_OFF_LEAF_FREES : LRBTREE_RR_OFF_INDEX_FREES, 1);
    lrbtree_rr_add(tree, leaf ? LRBTREE_RR_OFF_LEAF_NODES : LRBTREE_RR_OFF_INDEX_NODES, -1);
}

// Positions i and j are logical, counted from each page's first slot. Neither first nor count is
// changed here, so the callers update those themselves, and whether they set first before or after
// the move decides what i and j mean.
void lrbtree_move_entries(const lrbtree_node_format* f, uint8_t* dst, uint32_t i, uint8_t* src, uint32_t j,
                          uint32_t n) {
    uint32_t fan = f->fanout;
    uint32_t esz = f->entry_bytes;
    if (n == 0) {
        return;
    }
    if (dst == src && i > j) {
        // Overlapping upward move: copy from the last piece back so no source is overwritten first.
        uint32_t left = n;
        while (left > 0) {
            // These are the slots just past the last entry still to move, so each also tells how
            // many entries lie before the ring's start. With fanout 10, first 7, i 3, j 1 and n 4,
            // dend is 4 and send is 2: slots 0 and 1 go to 2 and 3, then slots 8 and 9 go to 0 and
            // 1.
            uint32_t dend = slot_of(f, dst, i + left - 1) + 1;
            uint32_t send = slot_of(f, src, j + left - 1) + 1;
            uint32_t piece = left;
            if (piece > dend) piece = dend;
            if (piece > send) piece = send;
            memmove(slot_addr(f, dst, dend - piece), slot_addr(f, src, send - piece), (size_t)piece * esz);
            left -= piece;
        }
        return;
    }
    uint32_t done = 0;
    while (done < n) {
        uint32_t ds = slot_of(f, dst, i + done);
        uint32_t ss = slot_of(f, src, j + done);
        uint32_t piece = n - done;
        // A piece ends where either ring wraps, whichever comes first, so each copy covers
        // contiguous slots on both sides.
        if (piece > fan - ds) piece = fan - ds;
        if (piece > fan - ss) piece = fan - ss;
        memmove(slot_addr(f, dst, ds), slot_addr(f, src, ss), (size_t)piece * esz);
        done += piece;
    }
}

// Needs i no greater than count, and count + n within fanout. The opened slots hold old bytes
// until the caller fills them. The returned address is that of entry i only: with n above 1 the
// following entries may wrap to slot 0 and need their own address lookup.
uint8_t* lrbtree_make_room(const lrbtree_node_format* f, uint8_t* page, uint32_t i, uint32_t n) {
    uint32_t count = lrbtree_node_count(page);
    if (count == 0) {
        // An empty node is centred again, which leaves room to grow at both ends: fanout 10 and n
        // 1 give first 4.
        lrbtree_node_set_first(page, (f->fanout - n) / 2);
    } else if (i < count / 2) {
        // The shorter side moves. Here first steps back by n before the move, so the old entry 0
        // is now found at position n. With fanout 10, first 1, count 6, i 1 and n 2, first becomes
        // 9 and the entry in slot 1 moves to slot 9.
        uint32_t first = lrbtree_node_first(page);
        lrbtree_node_set_first(page, first >= n ? first - n : first + f->fanout - n);
        lrbtree_move_entries(f, page, 0, page, n, i);
    } else {
        // The tail shifts up and first stays. When appending, i equals count, so there is nothing
        // to move.
        lrbtree_move_entries(f, page, i + n, page, i, count - i);
    }
    lrbtree_node_set_count(page, count + n);
    count_entries(f, page, n);
    return lrbtree_entry(f, page, i);
}

// Needs i + n no greater than count. Closes the gap from whichever side has fewer entries to move;
// removing everything moves nothing and only lowers the count.
void lrbtree_remove_slots(const lrbtree_node_format* f, uint8_t* page, uint32_t i, uint32_t n) {
    if (n == 0) {
        return;
    }
    uint32_t count = lrbtree_node_count(page);
    uint32_t after = count - i - n;
    if (i < after) {
        // Unlike in lrbtree_make_room, the move comes before first changes, because both positions
        // are measured from the old first.
        lrbtree_move_entries(f, page, n, page, 0, i);
        uint32_t first = lrbtree_node_first(page) + n;
        lrbtree_node_set_first(page, first >= f->fanout ? first - f->fanout : first);
    } else if (after > 0) {
        lrbtree_move_entries(f, page, i, page, i + n, after);
    }
    lrbtree_node_set_count(page, count - n);
    // The cast comes before the minus sign: negating the unsigned n would widen to a large
    // positive delta.
    count_entries(f, page, -(int64_t)n);
}

void lrbtree_index_remove_entry(const lrbtree_node_format* f, uint8_t* page, uint32_t i) {
    lrbtree_remove_slots(f, page, i, 1);
}

// A refused run leaves the entry bytes untouched. The start is not checked, only cut to the 32 or
// 48 bits that the entry layout stores.
int lrbtree_run_encode(const lrbtree* tree, uint8_t* e, const lrbtree_run* run) {
    if (run->length == 0 || run->length > LRBTREE_RUN_MAX || run->gpkt >= LRBTREE_GPKT_LIMIT) {
        return -KNRV_EINVAL;
    }
    // The flag byte shares its bits between the length less one and the part of gpkt above bit 31.
    // A run of length 1 with gpkt below 2^32 therefore stores 0.
    uint8_t flags = (uint8_t)((run->length - 1) | ((run->gpkt >> 32) << LRBTREE_GPKT_HI_SHIFT));
    if (tree->key_bits == 32) {
        lrbtree_put32(e + LRBTREE_LEAF32_OFF_START, (uint32_t)run->start);
        e[LRBTREE_LEAF32_OFF_FLAGS] = flags;
        lrbtree_put32(e + LRBTREE_LEAF32_OFF_GPKT, (uint32_t)run->gpkt);
    } else {
        lrbtree_put32(e + LRBTREE_LEAF48_OFF_START, (uint32_t)run->start);
        lrbtree_put16(e + LRBTREE_LEAF48_OFF_START_HI, (uint16_t)(run->start >> 32));
        e[LRBTREE_LEAF48_OFF_FLAGS] = flags;
        lrbtree_put32(e + LRBTREE_LEAF48_OFF_GPKT, (uint32_t)run->gpkt);
    }
    return 0;
}

void lrbtree_run_decode(const lrbtree* tree, const uint8_t* e, lrbtree_run* run) {
    uint8_t flags;
    if (tree->key_bits == 32) {
        run->start = lrbtree_get32(e + LRBTREE_LEAF32_OFF_START);
        flags = e[LRBTREE_LEAF32_OFF_FLAGS];
        run->gpkt = lrbtree_get32(e + LRBTREE_LEAF32_OFF_GPKT);
    } else {
        run->start = lrbtree_get32(e + LRBTREE_LEAF48_OFF_START) |
                     (uint64_t)lrbtree_get16(e + LRBTREE_LEAF48_OFF_START_HI) << 32;
        flags = e[LRBTREE_LEAF48_OFF_FLAGS];
        run->gpkt = lrbtree_get32(e + LRBTREE_LEAF48_OFF_GPKT);
    }
    // Adding back the one that was subtracted on encoding means a decoded length is at least 1,
    // even from a zero byte.
    run->length = (uint16_t)((flags & LRBTREE_LEN_MASK) + 1);
    run->gpkt |= (uint64_t)(flags >> LRBTREE_GPKT_HI_SHIFT) << 32;
}

// Stores the bare reference value and takes no reference on the child; the caller must already own
// one to hand over.
void lrbtree_index_encode(const lrbtree* tree, uint8_t* e, uint64_t key, uint64_t child_ref) {
    lrbtree_index_set_key(tree, e, key);
    lrbtree_index_set_ref(tree, e, child_ref);
}

void lrbtree_index_set_key(const lrbtree* tree, uint8_t* e, uint64_t key) {
    if (tree->key_bits == 32) {
        lrbtree_put32(e + LRBTREE_INDEX32_OFF_KEY, (uint32_t)key);
    } else {
        lrbtree_put32(e + LRBTREE_INDEX48_OFF_KEY, (uint32_t)key);
        lrbtree_put16(e + LRBTREE_INDEX48_OFF_KEY_HI, (uint16_t)(key >> 32));
    }
}

void lrbtree_index_set_ref(const lrbtree* tree, uint8_t* e, uint64_t child_ref) {
    lrbtree_put64(e + (tree->key_bits == 32 ? LRBTREE_INDEX32_OFF_CHILD : LRBTREE_INDEX48_OFF_CHILD), child_ref);
}

uint64_t lrbtree_index_ref(const lrbtree* tree, const uint8_t* e) {
    return lrbtree_get64(e + (tree->key_bits == 32 ? LRBTREE_INDEX32_OFF_CHILD : LRBTREE_INDEX48_OFF_CHILD));
}

// The leaf flag must match the kind of page the entry came from, since the key's offset is chosen
// from it.
uint64_t lrbtree_entry_key(const lrbtree* tree, const uint8_t* e, bool leaf) {
    if (tree->key_bits == 32) {
        return lrbtree_get32(e + (leaf ? LRBTREE_LEAF32_OFF_START : LRBTREE_INDEX32_OFF_KEY));
    }
    if (leaf) {
        return lrbtree_get32(e + LRBTREE_LEAF48_OFF_START) | (uint64_t)lrbtree_get16(e + LRBTREE_LEAF48_OFF_START_HI) << 32;
    }
    return lrbtree_get32(e + LRBTREE_INDEX48_OFF_KEY) | (uint64_t)lrbtree_get16(e + LRBTREE_INDEX48_OFF_KEY_HI) << 32;
}

// Overwrites an entry whose room is already open. Counting the entry and marking the block dirty
// are left to the caller.
int lrbtree_leaf_put(lrbtree* tree, uint8_t* leaf, uint32_t position, const lrbtree_run* run) {
    return lrbtree_run_encode(tree, lrbtree_entry(&tree->leaf_format, leaf, position), run);
}

int lrbtree_leaf_put_runs(lrbtree* tree, uint8_t* leaf, uint32_t position, uint32_t n, const lrbtree_run* runs) {
    // Checked first, so a refused run leaves the node as it was.
    for (uint32_t k = 0; k < n; k++) {
        // These tests repeat those of lrbtree_run_encode, which is why the second loop can ignore
        // its result. Change both together.
        if (runs[k].length == 0 || runs[k].length > LRBTREE_RUN_MAX || runs[k].gpkt >= LRBTREE_GPKT_LIMIT) {
            return -KNRV_EINVAL;
        }
    }
    for (uint32_t k = 0; k < n; k++) {
        lrbtree_leaf_put(tree, leaf, position + k, &runs[k]);
    }
    return 0;
}

// Room for all n entries must be open already, and each child's reference passes to the node
// without being taken here.
void lrbtree_index_put_entries(lrbtree* tree, uint8_t* index, uint32_t position, uint32_t n,
                               const lrbtree_index_entry* entries) {
    for (uint32_t k = 0; k < n; k++) {
        lrbtree_index_encode(tree, lrbtree_entry(&tree->index_format, index, position + k), entries[k].key,
                             (uint64_t)(uintptr_t)entries[k].child);
    }
}

uint64_t lrbtree_index_key(const lrbtree* tree, uint8_t* index, uint32_t position) {
    return lrbtree_entry_key(tree, lrbtree_entry(&tree->index_format, index, position), false);
}

mblk* lrbtree_index_child(const lrbtree* tree, uint8_t* index, uint32_t position) {
    uint64_t ref = lrbtree_index_ref(tree, lrbtree_entry(&tree->index_format, index, position));
    // A saved reference is not a pointer, so it comes back as null. Callers have to treat null as
    // a child they cannot follow.
    return (ref & LRBTREE_REF_SAVED) ? nullptr : (mblk*)(uintptr_t)ref;
}

// A child that is not null comes back with a reference of its own, which the caller must drop.
mblk* lrbtree_index_child_ref(const lrbtree* tree, uint8_t* index, uint32_t position) {
    mblk* child = lrbtree_index_child(tree, index, position);
    if (child != nullptr) {
        mblk_ref(child);
    }
    return child;
}

void lrbtree_loader_init(lrbtree_loader* loader) {
    memset(loader, 0, sizeof(*loader));
    for (int l = 0; l < LRBTREE_PATH_LEVELS; l++) {
        // Holds the position of the level's last entry; -1 stands for an empty node, so the first
        // loader_put lands at position 0.
        loader->last[l] = -1;
    }
}

namespace {

// Opens the slot after the level's last entry and writes {key, node}; the node gets a reference.
void loader_put(lrbtree* tree, lrbtree_loader* loader, int level, uint64_t key, mblk* node) {
    uint8_t* page = lrbtree_block_page(loader->right[level]);
    loader->last[level]++;
    // The position equals the node's current count, so this appends. It relies on last staying one
    // below the count.
    uint8_t* e = lrbtree_make_room(&tree->index_format, page, (uint32_t)loader->last[level], 1);
    mblk_ref(node);
    lrbtree_index_encode(tree, e, key, (uint64_t)(uintptr_t)node);
    mblk_set_dirty(loader->right[level]);
}

}  // namespace

// Nodes have to arrive in key order, because entries are added only at the right edge. The loader
// keeps one reference on the open index node of each level.
int lrbtree_append_right(lrbtree* tree, lrbtree_loader* loader, mblk* node, uint32_t limit) {
    uint64_t key = lrbtree_first_key(tree, lrbtree_block_page(node));
    // The node appended last may come again after its first key has changed. Its level 1 separator
    // is then rewritten in place, with no second entry.
    if (node == loader->last_appended && loader->right[1] != nullptr && loader->last[1] >= 0) {
        uint8_t* e = lrbtree_entry(&tree->index_format, lrbtree_block_page(loader->right[1]), (uint32_t)loader->last[1]);
        lrbtree_index_set_key(tree, e, key);
        mblk_set_dirty(loader->right[1]);
        return 0;
    }
    if (limit == 0 || limit > tree->index_format.fanout) {
        limit = tree->index_format.fanout;
    }
    mblk* appended = node;
    int level = 1;
    // Climbs while the open node is full. With limit 3 and last 2, a new node t takes the entry as
    // its first, and t itself becomes the entry to add one level up.
    while (loader->right[level] != nullptr && (uint32_t)(loader->last[level] + 1) >= limit) {
        if (level + 1 > LRBTREE_MAX_DEPTH) {
            return -KNRV_ENOSPC;
        }
        mblk* t = lrbtree_alloc_index(tree, level);
        if (t == nullptr) {
            return -KNRV_ENOMEM;
        }
        mblk* full = loader->right[level];
        loader->right[level] = t;
        loader->last[level] = -1;
        loader_put(tree, loader, level, key, node);
        // The full node was the top so far. The new level takes it as entry 0 before t is added,
        // which keeps the children in key order.
        if (loader->right[level + 1] == nullptr) {
            mblk* e = lrbtree_alloc_index(tree, level + 1);
            if (e == nullptr) {
                return -KNRV_ENOMEM;
            }
            loader->depth = level + 1;
            loader->right[level + 1] = e;
            loader->last[level + 1] = -1;
            loader_put(tree, loader, level + 1, lrbtree_first_key(tree, lrbtree_block_page(full)), full);
        }
        // A parent now holds the full node, so the loader's own reference can go.
        mblk_unref(full);
        node = t;
        key = lrbtree_first_key(tree, lrbtree_block_page(t));
        level++;
    }
    // Reached at level 1 on the first append: the loop above creates the next level before it
    // climbs to it.
    if (loader->right[level] == nullptr) {
        mblk* first = lrbtree_alloc_index(tree, level);
        if (first == nullptr) {
            return -KNRV_ENOMEM;
        }
        loader->right[level] = first;
        loader->last[level] = -1;
        if (loader->depth < level) {
            loader->depth = level;
        }
    }
    loader_put(tree, loader, level, key, node);
    // Remembers the node the caller passed, since node may by now be an index node from the climb.
    loader->last_appended = appended;
    return 0;
}
