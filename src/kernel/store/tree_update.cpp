// Logical-range tree lookup, update and enumeration: the search path and its moves along a level,
// the two in-node searches, separator keys, the update with its head cases and batch walk, and the
// enumeration with holes and coalescing.
#include <cstring>

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "store/log.h"
#include "store/mblk.h"
#include "store/tree.h"

void lrbtree_path_drop(lrbtree_path* path) {
    for (int l = 0; l < LRBTREE_PATH_LEVELS; l++) {
        if (path->level[l].block != nullptr) {
            mblk_unref(path->level[l].block);
            path->level[l].block = nullptr;
        }
    }
}

static inline uint64_t leaf_end(const lrbtree* tree, uint8_t* leaf, uint32_t i) {
    lrbtree_run run;
    lrbtree_run_decode(tree, lrbtree_entry(&tree->leaf_format, leaf, i), &run);
    return run.start + run.length;
}

uint32_t lrbtree_leaf_search(const lrbtree* tree, uint8_t* leaf, uint64_t key) {
    uint32_t count = lrbtree_node_count(leaf);
    if (count == 0 || key < leaf_end(tree, leaf, 0)) {
        return 0;
    }
    uint64_t k_hi = leaf_end(tree, leaf, count - 1);
    if (key >= k_hi) {
        return count;
    }
    // Invariant: end(lo) <= key < end(hi), so interpolation stays inside [lo, hi - 1].
    uint32_t lo = 0, hi = count - 1;
    uint64_t k_lo = leaf_end(tree, leaf, 0);
    for (uint32_t probe = 0; lo != hi; probe++) {
        uint32_t mid;
        if (probe == 0 || (probe & 1u) != 0) {
            mid = lo + (uint32_t)((key - k_lo) * (hi - lo) / (k_hi - k_lo));
        } else {
            mid = (lo + hi) / 2;
        }
        uint64_t end = leaf_end(tree, leaf, mid);
        if (key >= end) {
            lo = mid + 1;
            k_lo = leaf_end(tree, leaf, lo);
            if (k_lo > key) {
                return lo;
            }
        } else {
            hi = mid;
            k_hi = end;
        }
    }
    return lo;
}

uint32_t lrbtree_index_search(const lrbtree* tree, uint8_t* index, uint64_t key) {
    uint32_t count = lrbtree_node_count(index);
    if (count <= 1 || key < lrbtree_index_key(tree, index, 1)) {
        return 0;
    }
    uint64_t k_hi = lrbtree_index_key(tree, index, count - 1);
    if (key >= k_hi) {
        return count - 1;
    }
    // Invariant: key(lo) <= key < key(hi).
    uint32_t lo = 0, hi = count - 1;
    uint64_t k_lo = lrbtree_index_key(tree, index, 0);
    for (uint32_t probe = 0;; probe++) {
        uint32_t mid;
        if ((probe == 0 || (probe & 1u) != 0) && k_hi > k_lo && key >= k_lo) {
            mid = lo + (uint32_t)((key - k_lo) * (hi - lo) / (k_hi - k_lo));
        } else {
            mid = (lo + hi) / 2;
        }
        uint64_t k = lrbtree_index_key(tree, index, mid);
        if (key < k) {
            hi = mid;
            k_hi = k;
        } else if (mid == count - 1 || key < lrbtree_index_key(tree, index, mid + 1)) {
            return mid;
        } else {
            lo = mid + 1;
            k_lo = lrbtree_index_key(tree, index, lo);
        }
    }
}

// The ceiling of the child at the parent's path index.
static uint64_t child_ceiling(const lrbtree* tree, const lrbtree_path_level* parent) {
    uint8_t* page = lrbtree_block_page(parent->block);
    if ((uint32_t)parent->index + 1 < lrbtree_node_count(page)) {
        return lrbtree_index_key(tree, page, (uint32_t)parent->index + 1);
    }
    return parent->ceiling;
}

int lrbtree_find_path_level(lrbtree* tree, lrbtree_path* path, uint64_t key, int level) {
    memset(path, 0, sizeof(*path));
    if (tree->root_block == nullptr || tree->depth < level) {
        return -KNRV_EINVAL;
    }
    path->depth = tree->depth;
    mblk_ref(tree->root_block);
    path->level[tree->depth].block = tree->root_block;
    for (int l = tree->depth; l > level; l--) {
        lrbtree_path_level* pl = &path->level[l];
        uint8_t* page = lrbtree_block_page(pl->block);
        if (lrbtree_node_count(page) == 0) {
            lrbtree_path_drop(path);
            return -KNRV_ENOENT;
        }
        pl->index = (int32_t)lrbtree_index_search(tree, page, key);
        path->level[l - 1].block = lrbtree_index_child_ref(tree, page, (uint32_t)pl->index);
        path->level[l - 1].ceiling = child_ceiling(tree, pl);
        path->level[l - 1].index = -1;
        if (path->level[l - 1].block == nullptr) {
            lrbtree_path_drop(path);
            return -KNRV_EINVAL;  // a saved reference: the tree is not attached
        }
    }
    if (level > 0) {
        path->level[level].index = (int32_t)lrbtree_index_search(tree, lrbtree_block_page(path->level[level].block), key);
    }
    return 0;
}

int lrbtree_find_path(lrbtree* tree, lrbtree_path* path, uint64_t key) {
    return lrbtree_find_path_level(tree, path, key, 0);
}

// Puts the path's node at level from the parent's index, and its subtree path through the first or
// last entries down to stop (levels below stop are dropped).
static void descend(lrbtree* tree, lrbtree_path* path, int level, int stop, bool last) {
    for (int l = level; l >= stop; l--) {
        lrbtree_path_level* parent = &path->level[l + 1];
        lrbtree_path_level* pl = &path->level[l];
        if (pl->block != nullptr) {
            mblk_unref(pl->block);
        }
        pl->block = lrbtree_index_child_ref(tree, lrbtree_block_page(parent->block), (uint32_t)parent->index);
        pl->ceiling = child_ceiling(tree, parent);
        uint32_t count = pl->block != nullptr ? lrbtree_node_count(lrbtree_block_page(pl->block)) : 0;
        pl->index = (last && count > 0) ? (int32_t)count - 1 : 0;
    }
    for (int l = stop - 1; l >= 0; l--) {
        if (path->level[l].block != nullptr) {
            mblk_unref(path->level[l].block);
            path->level[l].block = nullptr;
        }
    }
}

int lrbtree_path_next(lrbtree* tree, lrbtree_path* path, int level) {
    int a = level + 1;
    while (a <= path->depth) {
        lrbtree_path_level* pl = &path->level[a];
        if ((uint32_t)pl->index + 1 < lrbtree_node_count(lrbtree_block_page(pl->block))) {
            break;
        }
        a++;
    }
    if (a > path->depth) {
        return -KNRV_ENOENT;
    }
    path->level[a].index++;
    descend(tree, path, a - 1, level, false);
    return 0;
}

int lrbtree_path_prev_node(lrbtree* tree, lrbtree_path* path, int level) {
    int a = level + 1;
    while (a <= path->depth && path->level[a].index <= 0) {
        a++;
    }
    if (a > path->depth) {
        return -KNRV_ENOENT;
    }
    path->level[a].index--;
    descend(tree, path, a - 1, level, true);
    return 0;
}

int lrbtree_fix_keys(lrbtree* tree, lrbtree_path* path, int level) {
    uint8_t* page = lrbtree_block_page(path->level[level].block);
    uint64_t key = lrbtree_first_key(tree, page);
    for (int l = level + 1; l <= path->depth; l++) {
        lrbtree_path_level* pl = &path->level[l];
        uint8_t* ppage = lrbtree_block_page(pl->block);
        uint8_t* e = lrbtree_entry(&tree->index_format, ppage, (uint32_t)pl->index);
        if (lrbtree_entry_key(tree, e, false) != key) {
            lrbtree_index_set_key(tree, e, key);
            mblk_set_dirty(pl->block);
        }
        if (pl->index != 0) {
            break;
        }
    }
    return 0;
}

bool lrbtree_run_older(const lrbtree* tree, uint64_t gpkt, uint64_t tag) {
    if (tag == LRBTREE_TAG_INSERT) {
        return true;
    }
    // A special gpkt has no packets and so no age; such placeholders go with any tagged removal.
    const nrv_log* log = tree->log;
    if (gpkt < LRBTREE_GPKT_SPECIAL || log == nullptr || log->gpkt_stride == 0 || log->leb_table == nullptr) {
        return true;
    }
    uint64_t eb = (gpkt - NRV_GPKT_BASE) / log->gpkt_stride;
    uint64_t packet = (gpkt - NRV_GPKT_BASE) % log->gpkt_stride;
    if (log->eb_count != 0 && eb >= (uint64_t)log->first_eb + log->eb_count) {
        return true;
    }
    uint64_t position = nrv_log_pos_make(log->leb_table[eb].sequence, (uint32_t)packet);
    return (int64_t)(position - tag) < 0;
}

static inline uint64_t advance(const lrbtree* tree, uint64_t gpkt, uint64_t sectors) {
    if (sectors == 0 || gpkt < LRBTREE_GPKT_SPECIAL) {
        return gpkt;
    }
    return nrv_gpkt_advance(tree->log, gpkt, sectors);
}

namespace {

// One update's working state: the range [range_start, range_end) and, for an insertion, the new run
// {range_start, range_count, new_gpkt}.
struct update_ctx {
    lrbtree* tree;
    lrbtree_path path;
    mblk* leaf;
    uint8_t* page;
    uint64_t range_start, range_end, range_count;
    uint64_t new_gpkt;
    uint64_t tag;
    bool insert;
    bool placed;            // the insertion's run is in the tree
    bool removed;           // entries were removed from the current leaf
    bool underfull;         // the current leaf fell below its fill minimum
    bool first_changed;     // the current leaf's first entry changed
    bool rebalance;         // the update ends by rebalancing from the path's leaf
    uint32_t position;      // where the update goes on in the current leaf
    int64_t delta;
    void* arg;
};

// Where the update goes on once the entry at the range's start has been dealt with.
enum head_next {
    HEAD_WALK,      // over the entries that end inside the range, from the position
    HEAD_FINISH,    // straight to placing an unplaced insertion at the position, or rebalancing
    HEAD_DONE,      // the update has ended
};

bool removable(update_ctx* u, uint64_t gpkt) {
    return u->tag == LRBTREE_TAG_ALL || lrbtree_run_older(u->tree, gpkt, u->tag);
}

int invalidate(update_ctx* u, uint64_t start, uint64_t gpkt, uint64_t count) {
    lrbtree* tree = u->tree;
    if (gpkt < LRBTREE_GPKT_SPECIAL || tree->invalidate == nullptr || count == 0) {
        return 0;
    }
    int rc = tree->invalidate(tree, tree->invalidate_user, tree->base + start, gpkt, count, u->arg);
    if (rc >= 0) {
        return 0;
    }
    const nrv_log* log = tree->log;
    uint32_t stride = log != nullptr && log->gpkt_stride != 0 ? log->gpkt_stride : 1;
    knrv_print(LRBTREE_MSG_INVALIDATE_FAILED, KNRV_LEVEL_ERROR, (unsigned long long)(tree->base + start),
               (unsigned long long)(tree->base + start + count), (unsigned long long)gpkt,
               (unsigned)((gpkt - NRV_GPKT_BASE) / stride), (unsigned)((gpkt - NRV_GPKT_BASE) % stride));
    lrbtree_set_error(tree, rc, LRBTREE_SRC_UPDATE, LRBTREE_LINE_INVALIDATE);
    lrbtree_print_path(tree, &u->path);
    return rc;
}

// The gpkt of a run's sector at offset, for a piece that stays mapped or is invalidated. A run whose
// packets would pass the end of the chain (or the entry's 34 bits) has no such piece: storing it
// would fail, leaving the old entry overlapping its neighbours, so the tree is put into its error
// state instead.
int piece_gpkt(update_ctx* u, uint64_t gpkt, uint64_t offset, uint64_t* out) {
    uint64_t advanced = advance(u->tree, gpkt, offset);
    if (advanced >= LRBTREE_GPKT_LIMIT) {
        lrbtree_set_error(u->tree, -KNRV_EINVAL, LRBTREE_SRC_UPDATE, __LINE__);
        return -KNRV_EINVAL;
    }
    *out = advanced;
    return 0;
}

void get_run(update_ctx* u, uint32_t i, lrbtree_run* run) {
    lrbtree_run_decode(u->tree, lrbtree_entry(&u->tree->leaf_format, u->page, i), run);
}

void put_run(update_ctx* u, uint32_t i, uint64_t start, uint64_t length, uint64_t gpkt) {
    lrbtree_run run = {start, (uint16_t)length, gpkt};
    lrbtree_leaf_put(u->tree, u->page, i, &run);
    mblk_set_dirty(u->leaf);
    if (i == 0) {
        u->first_changed = true;
    }
}

void put_new_run(update_ctx* u, uint32_t i) {
    put_run(u, i, u->range_start, u->range_count, u->new_gpkt);
    u->delta += (int64_t)u->range_count;
    u->placed = true;
}

void set_leaf(update_ctx* u) {
    u->leaf = u->path.level[0].block;
    u->page = lrbtree_block_page(u->leaf);
    u->removed = u->underfull = u->first_changed = false;
}

void remove_entries(update_ctx* u, uint32_t i, uint32_t n) {
    lrbtree_remove_slots(&u->tree->leaf_format, u->page, i, n);
    mblk_set_dirty(u->leaf);
    u->removed = true;
    if (lrbtree_node_count(u->page) < u->tree->leaf_format.fill_min) {
        u->underfull = true;
    }
    if (i == 0) {
        u->first_changed = true;
    }
}

// Closes a batch [batch_start, batch_start + batch_len): its entries go, except that an unplaced
// insertion takes the first slot. Answers the position after what is left.
uint32_t close_batch(update_ctx* u, uint32_t batch_start, uint32_t batch_len) {
    if (u->insert && !u->placed) {
        put_new_run(u, batch_start);
        remove_entries(u, batch_start + 1, batch_len - 1);
        return batch_start + 1;
    }
    remove_entries(u, batch_start, batch_len);
    return batch_start;
}

// Inserts k encoded runs at a position of the path's leaf.
int insert_runs(update_ctx* u, uint32_t position, const lrbtree_run* runs, uint32_t k) {
    uint8_t entries[2 * LRBTREE_MAX_ENTRY_BYTES];
    uint32_t esz = u->tree->leaf_format.entry_bytes;
    for (uint32_t j = 0; j < k; j++) {
        int rc = lrbtree_run_encode(u->tree, entries + j * esz, &runs[j]);
        if (rc != 0) {
            return rc;
        }
    }
    return lrbtree_insert_entries(u->tree, &u->path, 0, position, k, entries);
}

// The run starts before the range and ends inside it or with it: its end goes. After a run that ended
// with the range nothing of the range is left for a walk.
int head_run_ends_in_range(update_ctx* u, uint32_t index, const lrbtree_run* run, head_next* next) {
    *next = HEAD_WALK;
    if (!removable(u, run->gpkt)) {
        return 0;
    }
    uint64_t run_end = run->start + run->length;
    uint64_t cut_gpkt;
    int rc = piece_gpkt(u, run->gpkt, u->range_start - run->start, &cut_gpkt);
    if (rc != 0) {
        return rc;
    }
    rc = invalidate(u, u->range_start, cut_gpkt, run_end - u->range_start);
    if (rc != 0) {
        return rc;
    }
    put_run(u, index, run->start, u->range_start - run->start, run->gpkt);
    u->delta -= (int64_t)(run_end - u->range_start);
    u->position = index + 1;
    if (run_end == u->range_end) {
        *next = HEAD_FINISH;
    }
    return 0;
}

// The range covers the run and ends with it: an insertion takes the entry over in place, a removal
// deletes it.
int head_range_covers_run_to_end(update_ctx* u, uint32_t index, const lrbtree_run* run, head_next* next) {
    *next = HEAD_DONE;
    if (!removable(u, run->gpkt)) {
        return 0;
    }
    int rc = invalidate(u, run->start, run->gpkt, run->length);
    if (rc != 0) {
        return rc;
    }
    u->delta -= run->length;
    if (u->insert) {
        put_new_run(u, index);
        if (u->first_changed) {
            lrbtree_fix_keys(u->tree, &u->path, 0);
        }
        return 0;
    }
    remove_entries(u, index, 1);
    if (index == 0 && lrbtree_node_count(u->page) > 0) {
        lrbtree_fix_keys(u->tree, &u->path, 0);
    }
    u->rebalance = u->underfull;
    return 0;
}

// The run starts inside the range and ends after it: its front goes, and an insertion goes in front
// of what is left.
int head_run_starts_inside_range(update_ctx* u, uint32_t index, const lrbtree_run* run, head_next* next) {
    *next = HEAD_DONE;
    if (!removable(u, run->gpkt)) {
        return 0;
    }
    uint64_t run_end = run->start + run->length;
    uint64_t tail_gpkt;
    int rc = piece_gpkt(u, run->gpkt, u->range_end - run->start, &tail_gpkt);
    if (rc != 0) {
        return rc;
    }
    rc = invalidate(u, run->start, run->gpkt, u->range_end - run->start);
    if (rc != 0) {
        return rc;
    }
    u->delta -= (int64_t)(u->range_end - run->start);
    put_run(u, index, u->range_end, run_end - u->range_end, tail_gpkt);
    if (u->insert) {
        lrbtree_run new_run = {u->range_start, (uint16_t)u->range_count, u->new_gpkt};
        rc = insert_runs(u, index, &new_run, 1);
        if (rc == 0) {
            u->delta += (int64_t)u->range_count;
        }
        return rc;
    }
    if (index == 0) {
        lrbtree_fix_keys(u->tree, &u->path, 0);
    }
    return 0;
}

// The range lies strictly inside the run: the run keeps its head, and its tail (preceded by an
// insertion's run) becomes an entry of its own.
int head_range_inside_run(update_ctx* u, uint32_t index, const lrbtree_run* run, head_next* next) {
    *next = HEAD_DONE;
    if (!removable(u, run->gpkt)) {
        return 0;
    }
    uint64_t run_end = run->start + run->length;
    uint64_t cut_gpkt, tail_gpkt;
    int rc = piece_gpkt(u, run->gpkt, u->range_start - run->start, &cut_gpkt);
    if (rc != 0) {
        return rc;
    }
    rc = piece_gpkt(u, cut_gpkt, u->range_count, &tail_gpkt);
    if (rc != 0) {
        return rc;
    }
    rc = invalidate(u, u->range_start, cut_gpkt, u->range_count);
    if (rc != 0) {
        return rc;
    }
    u->delta -= (int64_t)u->range_count;
    lrbtree_run pieces[2] = {{u->range_start, (uint16_t)u->range_count, u->new_gpkt},
                             {u->range_end, (uint16_t)(run_end - u->range_end), tail_gpkt}};
    put_run(u, index, run->start, u->range_start - run->start, run->gpkt);
    rc = u->insert ? insert_runs(u, index + 1, pieces, 2) : insert_runs(u, index + 1, &pieces[1], 1);
    if (rc != 0) {
        // No node for the pieces: the entry keeps its whole run (the tree is in error now).
        put_run(u, index, run->start, run->length, run->gpkt);
        return rc;
    }
    if (u->insert) {
        u->delta += (int64_t)u->range_count;
    }
    return 0;
}

// Deals with the entry at index, the first that ends after the range's start, by how it lies against
// the range.
int update_head(update_ctx* u, uint32_t index, head_next* next) {
    lrbtree_run run;
    get_run(u, index, &run);
    uint64_t run_end = run.start + run.length;
    u->position = index;
    if (run_end <= u->range_end) {
        if (run.start < u->range_start) {
            return head_run_ends_in_range(u, index, &run, next);
        }
        if (run_end == u->range_end) {
            return head_range_covers_run_to_end(u, index, &run, next);
        }
        *next = HEAD_WALK;  // the walk starts with this run
        return 0;
    }
    if (run.start >= u->range_end) {
        *next = HEAD_FINISH;  // the run lies after the range
        return 0;
    }
    return run.start >= u->range_start ? head_run_starts_inside_range(u, index, &run, next)
                                       : head_range_inside_run(u, index, &run, next);
}

// The walk over entries that end at or before the range's end, leaf after leaf, from the position,
// then the head of an entry that straddles the range's end. Answers 0 with the position set after
// what is left, or an invalidation's error.
int walk(update_ctx* u) {
    lrbtree* tree = u->tree;
    bool real_tag = u->tag != LRBTREE_TAG_INSERT && u->tag != LRBTREE_TAG_ALL;
    bool batch_open = false;
    uint32_t pos = u->position, batch_start = 0, batch_len = 0;
    lrbtree_run run;
    int rc = 0;
    for (;;) {
        uint32_t count = lrbtree_node_count(u->page);
        if (pos >= count) {
            if (batch_open) {
                pos = close_batch(u, batch_start, batch_len);
                batch_open = false;
            }
            uint64_t ceiling = u->path.level[0].ceiling;
            if (ceiling == 0 || ceiling >= u->range_end) {
                break;
            }
            mblk_unpin(u->leaf);
            u->leaf = nullptr;
            if (u->removed && lrbtree_node_count(u->page) == 0) {
                rc = lrbtree_remove_node(tree, &u->path, 0, true);
            } else {
                if (u->first_changed) {
                    lrbtree_fix_keys(tree, &u->path, 0);
                }
                rc = lrbtree_path_next(tree, &u->path, 0);
            }
            if (rc != 0 || u->path.level[0].block == nullptr) {
                // The leaves are linked through their parents; losing the way is a broken tree.
                lrbtree_set_error(tree, rc != 0 ? rc : -KNRV_EINVAL, LRBTREE_SRC_UPDATE, __LINE__);
                return tree->error;
            }
            set_leaf(u);
            mblk_pin(u->leaf);
            pos = 0;
            continue;
        }
        get_run(u, pos, &run);
        if (run.start + run.length > u->range_end) {
            break;
        }
        if (real_tag && !removable(u, run.gpkt)) {
            if (batch_open) {
                pos = close_batch(u, batch_start, batch_len);
                batch_open = false;
            }
            pos++;
            continue;
        }
        rc = invalidate(u, run.start, run.gpkt, run.length);
        if (rc != 0) {
            // Entries already invalidated go; the failing one keeps its mapping, so an unplaced
            // insertion must not take a batch slot: its run would overlap the failing entry.
            if (batch_open) {
                remove_entries(u, batch_start, batch_len);
            }
            return rc;
        }
        u->delta -= run.length;
        if (!batch_open) {
            batch_open = true;
            batch_start = pos;
            batch_len = 0;
        }
        batch_len++;
        pos++;
    }
    if (batch_open) {
        pos = close_batch(u, batch_start, batch_len);
    }
    u->position = pos;
    if (pos < lrbtree_node_count(u->page)) {
        get_run(u, pos, &run);
        uint64_t run_end = run.start + run.length;
        if (run.start < u->range_end && run_end > u->range_end && removable(u, run.gpkt)) {
            uint64_t tail_gpkt;
            rc = piece_gpkt(u, run.gpkt, u->range_end - run.start, &tail_gpkt);
            if (rc == 0) {
                rc = invalidate(u, run.start, run.gpkt, u->range_end - run.start);
            }
            if (rc != 0) {
                return rc;
            }
            u->delta -= (int64_t)(u->range_end - run.start);
            put_run(u, pos, u->range_end, run_end - u->range_end, tail_gpkt);
        }
    }
    return 0;
}

// Places an insertion that is still unplaced at the position, or fixes the keys of the leaf where a
// removal ended and asks for its rebalancing.
int update_finish(update_ctx* u) {
    if (u->insert && !u->placed) {
        if (u->first_changed && lrbtree_node_count(u->page) > 0) {
            lrbtree_fix_keys(u->tree, &u->path, 0);
        }
        lrbtree_run new_run = {u->range_start, (uint16_t)u->range_count, u->new_gpkt};
        int rc = insert_runs(u, u->position, &new_run, 1);
        if (rc == 0) {
            u->delta += (int64_t)u->range_count;
        }
        return rc;
    }
    bool empty = u->removed && lrbtree_node_count(u->page) == 0;
    if (!empty && u->first_changed) {
        lrbtree_fix_keys(u->tree, &u->path, 0);
    }
    u->rebalance = u->removed || u->underfull;
    return 0;
}

}  // namespace

int lrbtree_update(lrbtree* tree, nrv_mdtree_range* range, uint64_t gpkt, uint64_t tag, uint64_t* counter, void* arg) {
    if (tree->error != 0) {
        return tree->error;
    }
    if (range->count == 0) {
        return 0;
    }
    update_ctx u;
    memset(&u, 0, sizeof(u));
    u.tree = tree;
    u.range_start = range->start;
    u.range_count = range->count;
    u.range_end = u.range_start + u.range_count;
    u.new_gpkt = gpkt;
    u.tag = tag;
    u.arg = arg;
    u.insert = tag == LRBTREE_TAG_INSERT;
    if (u.insert && (u.range_count > LRBTREE_RUN_MAX || gpkt >= LRBTREE_GPKT_LIMIT)) {
        return -KNRV_EINVAL;
    }
    int rc = lrbtree_find_path(tree, &u.path, u.range_start);
    if (rc != 0) {
        return rc;
    }
    set_leaf(&u);
    mblk_pin(u.leaf);
    u.position = lrbtree_leaf_search(tree, u.page, u.range_start);
    head_next next = HEAD_WALK;  // every entry ends at or before the range's start
    if (u.position < lrbtree_node_count(u.page)) {
        rc = update_head(&u, u.position, &next);
        if (rc != 0) goto out;
    }
    if (next == HEAD_WALK) {
        rc = walk(&u);
        if (rc != 0) goto out;
    }
    if (next != HEAD_DONE) {
        rc = update_finish(&u);
    }
    if (u.rebalance) {
        mblk_unpin(u.leaf);
        u.leaf = nullptr;
        rc = lrbtree_rebalance(tree, &u.path);
    }

out:
    lrbtree_rr_add(tree, LRBTREE_RR_OFF_MAPPED, u.delta);
    if (counter != nullptr) {
        *counter += (uint64_t)u.delta;
    }
    if (u.leaf != nullptr) {
        mblk_unpin(u.leaf);
    }
    lrbtree_path_drop(&u.path);
    return rc;
}

namespace {

struct enum_ctx {
    lrbtree* tree;
    nrv_mdtree_range* range;
    const nrv_mdtree_range_ops* ops;
    void* user;
    int result;
    bool called;
    // Pending coalesced run.
    bool pending;
    uint64_t p_start, p_len, p_gpkt, p_eb, p_next;
};

uint64_t node_id(mblk* leaf) { return lrbtree_node_id(lrbtree_block_page(leaf)); }

int flush(enum_ctx* c, mblk* leaf, uint32_t i) {
    if (!c->pending) {
        return 0;
    }
    c->pending = false;
    if (c->ops->on_data_range == nullptr) {
        return 0;
    }
    nrv_mdtree_range part = {c->p_start, c->p_len};
    int rc = c->ops->on_data_range(&part, c->user, c->p_gpkt, nullptr);
    c->called = true;
    c->result = rc < 0 ? rc : 0;
    if (rc < 0 && rc != NRV_MDTREE_STOP) {
        knrv_print(LRBTREE_MSG_ENUM_COALESCED, KNRV_LEVEL_ERROR, lrbtree_name(c->tree), rc,
                   (unsigned long long)node_id(leaf), (int)i, (unsigned long long)c->p_start,
                   (unsigned long long)c->p_len);
    }
    return c->result;
}

int empty_range(enum_ctx* c, uint64_t start, uint64_t count) {
    if (c->ops->on_empty_range == nullptr || count == 0) {
        return 0;
    }
    nrv_mdtree_range part = {start, count};
    int rc = c->ops->on_empty_range(&part, c->user);
    c->called = true;
    c->result = rc < 0 ? rc : 0;
    return c->result;
}

void consume(enum_ctx* c, uint64_t m) {
    c->range->start += m;
    c->range->count -= m;
}

}  // namespace

int lrbtree_enumerate(lrbtree* tree, nrv_mdtree_range* range, const nrv_mdtree_range_ops* ops, void* user,
                      int coalesce) {
    enum_ctx c;
    memset(&c, 0, sizeof(c));
    c.tree = tree;
    c.range = range;
    c.ops = ops;
    c.user = user;
    c.result = -KNRV_ENOENT;
    lrbtree_path path;
    int rc = lrbtree_find_path(tree, &path, range->start);
    if (rc == -KNRV_ENOENT) {
        if (ops->on_empty_range == nullptr) {
            return rc;
        }
        rc = ops->on_empty_range(range, user);
        return rc > 0 ? 0 : rc;
    }
    if (rc != 0) {
        return rc;
    }
    mblk* leaf = path.level[0].block;
    uint8_t* page = lrbtree_block_page(leaf);
    mblk_pin(leaf);
    uint32_t i = lrbtree_leaf_search(tree, page, range->start);
    lrbtree_run run;
    while (range->count > 0) {
        if (i >= lrbtree_node_count(page)) {
            if (path.level[0].ceiling == 0) {
                if ((rc = flush(&c, leaf, i)) < 0) break;
                uint64_t P = range->start, rest = range->count;
                rc = empty_range(&c, P, rest);
                if (rc < 0) {
                    if (rc != NRV_MDTREE_STOP) {
                        knrv_print(LRBTREE_MSG_ENUM_EMPTY_TAIL, KNRV_LEVEL_ERROR, lrbtree_name(tree), rc,
                                   (unsigned long long)node_id(leaf), (int)i);
                    }
                    break;
                }
                consume(&c, rest);
                break;
            }
            mblk_unpin(leaf);
            rc = lrbtree_path_next(tree, &path, 0);
            if (rc != 0) {
                leaf = nullptr;
                break;
            }
            leaf = path.level[0].block;
            page = lrbtree_block_page(leaf);
            mblk_pin(leaf);
            i = 0;
            continue;
        }
        uint8_t* e = lrbtree_entry(&tree->leaf_format, page, i);
        lrbtree_run_decode(tree, e, &run);
        uint64_t P = range->start;
        if (P < run.start) {
            if ((rc = flush(&c, leaf, i)) < 0) break;
            uint64_t hole = run.start - P < range->count ? run.start - P : range->count;
            rc = empty_range(&c, P, hole);
            if (rc < 0) {
                if (rc != NRV_MDTREE_STOP) {
                    knrv_print(LRBTREE_MSG_ENUM_EMPTY_HOLE, KNRV_LEVEL_ERROR, lrbtree_name(tree), rc,
                               (unsigned long long)node_id(leaf), (int)i, (unsigned long long)run.start,
                               (unsigned)run.length);
                }
                break;
            }
            consume(&c, hole);
            continue;
        }
        uint64_t end = run.start + run.length;
        uint64_t m = (end < P + range->count ? end : P + range->count) - P;
        uint64_t g = advance(tree, run.gpkt, P - run.start);
        if (!coalesce) {
            if (ops->on_data_range != nullptr) {
                nrv_mdtree_range part = {P, m};
                nrv_mdtree_run rec = {run.start, run.gpkt, run.length};
                rc = ops->on_data_range(&part, user, g, &rec);
                c.called = true;
                if (rc > 0) {
                    // The callback changed the run; its gpkt must still fit an entry.
                    lrbtree_run changed = {rec.start, run.length, rec.gpkt};
                    rc = lrbtree_run_encode(tree, e, &changed);
                    if (rc == 0) {
                        mblk_set_dirty(leaf);
                    }
                }
                c.result = rc;
                if (rc < 0) {
                    if (rc != NRV_MDTREE_STOP) {
                        knrv_print(LRBTREE_MSG_ENUM_DATA, KNRV_LEVEL_ERROR, lrbtree_name(tree), rc,
                                   (unsigned long long)node_id(leaf), (int)i, (unsigned long long)run.start,
                                   (unsigned)run.length);
                        if (rc == -KNRV_EIO) {
                            lrbtree_print_leaf(tree, page, 2);
                        }
                    }
                    break;
                }
            }
        } else {
            const nrv_log* log = tree->log;
            uint32_t stride = log != nullptr && log->gpkt_stride != 0 ? log->gpkt_stride : 1;
            bool special = g < LRBTREE_GPKT_SPECIAL;
            uint64_t eb = special ? ~0ull : (g - NRV_GPKT_BASE) / stride;
            uint64_t pk = special ? 0 : (g - NRV_GPKT_BASE) % stride;
            if (c.pending && !special && eb == c.p_eb && pk == c.p_next) {
                c.p_len += m;
                c.p_next += m;
            } else {
                if ((rc = flush(&c, leaf, i)) < 0) {
                    if (rc == -KNRV_EIO) {
                        lrbtree_print_leaf(tree, page, 2);
                    }
                    break;
                }
                c.pending = true;
                c.p_start = P;
                c.p_len = m;
                c.p_gpkt = g;
                c.p_eb = eb;
                c.p_next = special ? ~0ull : pk + m;
            }
        }
        consume(&c, m);
        i++;
    }
    if (rc >= 0 && leaf != nullptr) {
        rc = flush(&c, leaf, i);
    }
    if (leaf != nullptr) {
        mblk_unpin(leaf);
    }
    lrbtree_path_drop(&path);
    if (rc < 0) {
        return rc;
    }
    // Nothing mapped and no hole reported: the caller learns the range held no data.
    return c.called ? c.result : -KNRV_ENOENT;
}
