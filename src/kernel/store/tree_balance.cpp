// Logical-range tree balancing: balance sets of up to three neighbours, insertion with overflow and
// root growth, rebalancing and merging after removals, node removal, root collapse, and compaction.
#include <cstring>

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "store/mblk.h"
#include "store/tree.h"

namespace {

// Looks only at the ancestors, not at the index within the node itself. For the root's level the
// loop does not run and the answer is true.
bool path_leftmost(const lrbtree_path* path, int level) {
    for (int a = level + 1; a <= path->depth; a++) {
        if (path->level[a].index != 0) {
            return false;
        }
    }
    return true;
}

// The mirror of path_leftmost: every ancestor must stand on its last entry, which depends on its
// current count.
bool path_rightmost(const lrbtree_path* path, int level) {
    for (int a = level + 1; a <= path->depth; a++) {
        uint32_t count = lrbtree_node_count(lrbtree_block_page(path->level[a].block));
        if ((uint32_t)path->level[a].index + 1 < count) {
            return false;
        }
    }
    return true;
}

// Takes no reference. The caller must already hold one on the block, and drop_set gives it back
// later.
void set_member(lrbtree_balance_set* set, int j, mblk* block) {
    set->member[j].block = block;
    set->member[j].count = lrbtree_node_count(lrbtree_block_page(block));
    set->member[j].target = 0;
}

void drop_set(lrbtree_balance_set* set) {
    for (int j = 0; j < set->members; j++) {
        // A null block is a member whose reference was passed on, as in grow_root. Setting members
        // to 0 afterwards makes a second drop do nothing.
        if (set->member[j].block != nullptr) {
            mblk_unref(set->member[j].block);
            set->member[j].block = nullptr;
        }
    }
    set->members = 0;
}

// Moves the path along the set's level to member j.
int move_to(lrbtree* tree, lrbtree_balance_set* set, int j) {
    // The current field records which member the path stands on and changes only after a step
    // succeeds, so it still matches the path if a step fails midway.
    while (set->current < j) {
        int rc = lrbtree_path_next(tree, set->path, set->level);
        if (rc != 0) return rc;
        set->current++;
    }
    while (set->current > j) {
        int rc = lrbtree_path_prev_node(tree, set->path, set->level);
        if (rc != 0) return rc;
        set->current--;
    }
    return 0;
}

// Rewrites the separators of every member with entries, leaves the path on the focus and drops the
// set's references.
int finish_set(lrbtree* tree, lrbtree_balance_set* set) {
    int rc = 0;
    for (int j = 0; j < set->members && rc == 0; j++) {
        rc = move_to(tree, set, j);
        // A member without entries has no first key to write into its parent, so its separator is
        // left alone. The merge relies on this for the nodes it has emptied and is about to
        // remove.
        if (rc == 0 && set->member[j].count > 0) {
            lrbtree_fix_keys(tree, set->path, set->level);
        }
    }
    if (rc == 0) {
        rc = move_to(tree, set, set->focus);
    }
    // Runs on failure too, so callers must not use or drop the set's members after this.
    drop_set(set);
    return rc;
}

void even_targets(lrbtree_balance_set* set, uint32_t total) {
    uint32_t k = (uint32_t)set->members;
    for (uint32_t j = 0; j < k; j++) {
        // The first total % k members take one extra entry: 20 entries over three members become
        // 7, 7 and 6.
        set->member[j].target = total / k + (j < total % k ? 1 : 0);
    }
}

// Unrolls a stretch of the ring into a flat buffer with at most two copies. With fanout 10, first
// 7, from 1 and n 4, slots 8 and 9 are copied first, then slots 0 and 1.
void copy_out(const lrbtree_node_format* f, uint8_t* page, uint32_t from, uint32_t n, uint8_t* dst) {
    uint32_t slot = lrbtree_node_first(page) + from;
    if (slot >= f->fanout) slot -= f->fanout;
    uint32_t first_piece = n < f->fanout - slot ? n : f->fanout - slot;
    memcpy(dst, page + LRBTREE_NODE_OFF_SLOTS + (uint64_t)slot * f->entry_bytes, (size_t)first_piece * f->entry_bytes);
    if (first_piece < n) {
        memcpy(dst + (size_t)first_piece * f->entry_bytes, page + LRBTREE_NODE_OFF_SLOTS,
               (size_t)(n - first_piece) * f->entry_bytes);
    }
}

// Deals the set's entries, in key order and with n new ones at position p of member m, out to the
// members by their targets. Answers -22 without a change when the targets do not add up.
int spread(lrbtree* tree, lrbtree_balance_set* set, int m, uint32_t p, uint32_t n, const uint8_t* entries) {
    const lrbtree_node_format* f = set->format;
    uint32_t esz = f->entry_bytes;
    uint32_t total = n, targets = 0;
    for (int j = 0; j < set->members; j++) {
        total += set->member[j].count;
        targets += set->member[j].target;
        if (set->member[j].target > f->fanout) {
            // A target above fanout cannot fit in a page, so targets gets a value that will not
            // match the total and the set is refused below.
            targets = ~0u;
            break;
        }
    }
    if (targets != total) {
        // Dealing would run past the last member: say so and leave the set as it is.
        knrv_print(LRBTREE_MSG_SPREAD_PAST, KNRV_LEVEL_VERBOSE, set->members, (int)total);
        for (int j = 0; j < set->members; j++) {
            knrv_print(LRBTREE_MSG_SPREAD_MEMBER, KNRV_LEVEL_VERBOSE, j, (int)set->member[j].count,
                       (int)set->member[j].target);
        }
        return -KNRV_EINVAL;
    }
    // All entries go to the scratch buffer before any page is written, because each page is both a
    // source and a destination. The buffer must hold the whole total, and no one else may use it
    // until the second loop ends.
    uint8_t* s = tree->scratch;
    size_t off = 0;
    for (int j = 0; j < set->members; j++) {
        uint8_t* page = lrbtree_block_page(set->member[j].block);
        uint32_t count = set->member[j].count;
        // Callers that only redistribute pass -1 for m, which matches no member, so p, n and
        // entries are then unused in this loop.
        if (j == m) {
            copy_out(f, page, 0, p, s + off);
            off += (size_t)p * esz;
            memcpy(s + off, entries, (size_t)n * esz);
            off += (size_t)n * esz;
            copy_out(f, page, p, count - p, s + off);
            off += (size_t)(count - p) * esz;
        } else {
            copy_out(f, page, 0, count, s + off);
            off += (size_t)count * esz;
        }
    }
    off = 0;
    for (int j = 0; j < set->members; j++) {
        uint8_t* page = lrbtree_block_page(set->member[j].block);
        uint32_t t = set->member[j].target;
        // Entries are laid out centred and without wrapping: fanout 10 and a target of 7 give
        // first 1 and slots 1 to 7. The single copy below depends on that.
        uint32_t first = (f->fanout - t) / 2;
        lrbtree_node_set_first(page, first);
        lrbtree_node_set_count(page, t);
        memcpy(page + LRBTREE_NODE_OFF_SLOTS + (uint64_t)first * esz, s + off, (size_t)t * esz);
        off += (size_t)t * esz;
        set->member[j].count = t;
        mblk_set_dirty(set->member[j].block);
    }
    // Only the new entries change the tree's entry counter; those that moved between members were
    // counted before.
    if (n > 0) {
        lrbtree_rr_add(tree, set->level == 0 ? LRBTREE_RR_OFF_LEAF_ENTRIES : LRBTREE_RR_OFF_INDEX_ENTRIES, n);
    }
    return 0;
}

// Copies one entry at a time because the opened positions may wrap around the end of the ring,
// while the input is flat.
void write_entries(const lrbtree_node_format* f, uint8_t* page, uint32_t p, uint32_t n, const uint8_t* entries) {
    for (uint32_t i = 0; i < n; i++) {
        memcpy(lrbtree_entry(f, page, p + i), entries + (size_t)i * f->entry_bytes, f->entry_bytes);
    }
}

}  // namespace

// Collects the path's node and its neighbours, each with a reference owned by the set. On success
// the path is back on the node it started from, which is member number focus. On failure the set
// may be partly filled, so the caller still has to call drop_set.
int lrbtree_gather_set(lrbtree* tree, lrbtree_path* path, int level, lrbtree_balance_set* set) {
    memset(set, 0, sizeof(*set));
    set->path = path;
    set->level = level;
    set->format = level == 0 ? &tree->leaf_format : &tree->index_format;
    mblk* node = path->level[level].block;
    // The root has no neighbours, so it forms a set of one.
    if (level >= path->depth) {
        mblk_ref(node);
        set_member(set, 0, node);
        set->members = 1;
        return 0;
    }
    lrbtree_path_level* parent = &path->level[level + 1];
    uint8_t* ppage = lrbtree_block_page(parent->block);
    uint32_t pcount = lrbtree_node_count(ppage);
    // With a sibling on both sides under the same parent, the neighbours are read straight from
    // the parent and the path does not move.
    if (parent->index > 0 && (uint32_t)parent->index + 1 < pcount) {
        set_member(set, 0, lrbtree_index_child_ref(tree, ppage, (uint32_t)parent->index - 1));
        mblk_ref(node);
        set_member(set, 1, node);
        set_member(set, 2, lrbtree_index_child_ref(tree, ppage, (uint32_t)parent->index + 1));
        set->members = 3;
        set->focus = set->current = 1;
        return 0;
    }
    // At the edge of a parent, neighbours may belong to another parent, so the path itself walks
    // to them. This answer is taken now because walking back changes it, and the second step back
    // depends on it.
    bool rightmost = path_rightmost(path, level);
    int back = 0;
    if (!path_leftmost(path, level)) {
        if (lrbtree_path_prev_node(tree, path, level) == 0) {
            back = 1;
            if (rightmost && !path_leftmost(path, level) && lrbtree_path_prev_node(tree, path, level) == 0) {
                back = 2;
            }
        }
    }
    // Member 0 is where the walk back stopped, so the starting node lies back steps further on. In
    // a long enough level, the leftmost node gets focus 0, the rightmost focus 2, and any other
    // node at a parent's edge focus 1.
    set->focus = back;
    mblk_ref(path->level[level].block);
    set_member(set, 0, path->level[level].block);
    set->members = 1;
    set->current = 0;
    // Walks right until there are three members or the level ends. A failed step just leaves a
    // smaller set, which the callers can work with.
    while (set->members < 3 && !path_rightmost(path, level)) {
        if (lrbtree_path_next(tree, path, level) != 0) {
            break;
        }
        set->current++;
        mblk_ref(path->level[level].block);
        set_member(set, set->members++, path->level[level].block);
    }
    return move_to(tree, set, set->focus);
}

namespace {

// Grows a root of the given level over the set's members in an index block already allocated.
void grow_root(lrbtree* tree, lrbtree_balance_set* set, int level, mblk* root) {
    // Members are appended in set order, which is key order, so the new root is sorted without a
    // search.
    uint8_t* page = lrbtree_block_page(root);
    for (int j = 0; j < set->members; j++) {
        mblk* member = set->member[j].block;
        uint8_t* e = lrbtree_make_room(&tree->index_format, page, (uint32_t)j, 1);
        // The set's reference on the member becomes the new root's.
        lrbtree_index_encode(tree, e, lrbtree_first_key(tree, lrbtree_block_page(member)), (uint64_t)(uintptr_t)member);
        set->member[j].block = nullptr;
    }
    set->members = 0;
    mblk_set_dirty(root);
    // Gives up the tree's reference on the old root, which stays alive through the entry just
    // written. The new root's allocation reference becomes the tree's.
    mblk_unref(tree->root_block);
    tree->root_block = root;
    lrbtree_rr_set(tree, LRBTREE_RR_OFF_ROOT_ID, root->id);
    tree->depth = level;
    lrbtree_rr_set(tree, LRBTREE_RR_OFF_DEPTH, (uint32_t)level);
}

}  // namespace

// On failure the set is untouched and still belongs to the caller. On success its references have
// moved into the new root and the set is empty.
int lrbtree_new_root(lrbtree* tree, lrbtree_balance_set* set, int level) {
    if (level > LRBTREE_MAX_DEPTH) {
        return -KNRV_ENOSPC;
    }
    mblk* root = lrbtree_alloc_index(tree, level);
    if (root == nullptr) {
        return -KNRV_ENOMEM;
    }
    grow_root(tree, set, level, root);
    return 0;
}

int lrbtree_insert_entries(lrbtree* tree, lrbtree_path* path, int level, uint32_t position, uint32_t n,
                           const uint8_t* entries) {
    // Holds the separator carried to the next level. It sits outside the loop because entries
    // points to it during the following round.
    uint8_t up[LRBTREE_MAX_ENTRY_BYTES];
    for (;;) {
        const lrbtree_node_format* f = level == 0 ? &tree->leaf_format : &tree->index_format;
        mblk* node = path->level[level].block;
        uint8_t* page = lrbtree_block_page(node);
        uint32_t count = lrbtree_node_count(page);
        // The node has room, so the insertion ends here at whichever level it has reached.
        if (f->fanout - count >= n) {
            lrbtree_make_room(f, page, position, n);
            write_entries(f, page, position, n, entries);
            mblk_set_dirty(node);
            // A new first entry changes the node's smallest key, and the separators above must
            // follow it.
            if (position == 0) {
                lrbtree_fix_keys(tree, path, level);
            }
            return 0;
        }
        lrbtree_balance_set set;
        int rc = lrbtree_gather_set(tree, path, level, &set);
        if (rc != 0) {
            drop_set(&set);
            return rc;
        }
        uint32_t total = n;
        for (int j = 0; j < set.members; j++) {
            total += set.member[j].count;
        }
        mblk* fresh = nullptr;
        mblk* root = nullptr;
        bool top = level == path->depth;
        // A node is added only when the whole set cannot hold the entries. With fanout 10, three
        // members hold 30, so a total of 31 brings in a fourth node and the targets become 8, 8, 8
        // and 7.
        if ((uint64_t)set.members * f->fanout < total) {
            if (top && level + 1 > LRBTREE_MAX_DEPTH) {
                drop_set(&set);
                return -KNRV_ENOSPC;
            }
            // Every node the step needs is had before any entry moves, so a failure changes nothing.
            fresh = level == 0 ? lrbtree_alloc_leaf(tree) : lrbtree_alloc_index(tree, level);
            if (fresh != nullptr && top) {
                root = lrbtree_alloc_index(tree, level + 1);
                if (root == nullptr) {
                    // The fresh node has only its allocation reference. It is dropped first, since
                    // lrbtree_free_node cannot release a block that is still referenced.
                    mblk_unref(fresh);
                    lrbtree_free_node(tree, fresh, level == 0);
                    fresh = nullptr;
                }
            }
            if (fresh == nullptr) {
                drop_set(&set);
                return -KNRV_ENOMEM;
            }
            // Shifts the members to the right of the focus up by one, so the fresh node stands
            // directly after the focus in key order. The member array therefore needs space for
            // one more than the three gathered.
            for (int j = set.members; j > set.focus + 1; j--) {
                set.member[j] = set.member[j - 1];
            }
            set.member[set.focus + 1].block = fresh;
            set.member[set.focus + 1].count = 0;
            set.members++;
        }
        even_targets(&set, total);
        rc = spread(tree, &set, set.focus, position, n, entries);
        if (rc != 0) {
            drop_set(&set);
            return rc;
        }
        // Without a new node the entries were only dealt out again among linked nodes, so
        // correcting the separators completes the insertion.
        if (fresh == nullptr) {
            return finish_set(tree, &set);
        }
        if (top) {
            // The set is the old root and the fresh node; the new root takes both references.
            grow_root(tree, &set, level + 1, root);
            path->depth = level + 1;
            // The path holds a reference of its own on each node, separate from the tree's
            // reference on the same root. The old root is the new root's first child, hence index
            // 0.
            mblk_ref(root);
            path->level[level + 1].block = root;
            path->level[level + 1].index = 0;
            path->level[level + 1].ceiling = 0;
            path->level[level].ceiling = 0;
            return 0;
        }
        // The key can be read only now, because the spread decided which entry comes first in the
        // fresh node.
        uint64_t key = lrbtree_first_key(tree, lrbtree_block_page(fresh));
        // The fresh node is not linked yet: out of the set, its allocation reference goes to its parent.
        for (int j = set.focus + 1; j + 1 < set.members; j++) {
            set.member[j] = set.member[j + 1];
        }
        // The path steps through linked nodes only. With the fresh node still in the set, move_to
        // would count one member too many and separators would be written for the wrong nodes.
        set.members--;
        rc = finish_set(tree, &set);
        if (rc != 0) {
            return rc;
        }
        lrbtree_index_encode(tree, up, key, (uint64_t)(uintptr_t)fresh);
        entries = up;
        n = 1;
        // finish_set left the path on the focus, so the fresh node's separator belongs right after
        // the focus's entry in the parent. The parent may be full as well, and then the next round
        // splits it the same way.
        position = (uint32_t)path->level[level + 1].index + 1;
        level++;
    }
}

namespace {

// Removes the path's node at level; *went_right tells where the path was left.
int remove_node(lrbtree* tree, lrbtree_path* path, int level, bool to_right, bool* went_right) {
    // The root has no parent entry to take out, so it cannot be removed this way.
    if (level >= path->depth) {
        return -KNRV_EINVAL;
    }
    mblk* node = path->level[level].block;
    lrbtree_path_level* parent = &path->level[level + 1];
    uint8_t* ppage = lrbtree_block_page(parent->block);
    uint32_t idx = (uint32_t)parent->index;
    // A removal that would empty every ancestor up to the root is refused before anything changes:
    // the root keeps its last child.
    for (int a = level + 1; a <= path->depth; a++) {
        if (lrbtree_node_count(lrbtree_block_page(path->level[a].block)) > 1) {
            break;
        }
        if (a == path->depth) {
            return -KNRV_EINVAL;
        }
    }
    lrbtree_index_remove_entry(&tree->index_format, ppage, idx);
    mblk_set_dirty(parent->block);
    // Cleared before the references are dropped, so the path does not keep a pointer to a block
    // that may be released.
    path->level[level].block = nullptr;
    mblk_unref(node);  // the path's
    mblk_unref(node);  // the parent's
    lrbtree_free_node(tree, node, level == 0);
    uint32_t pcount = lrbtree_node_count(ppage);
    // The parent lost its last entry and has to go too. The recursion removes it and puts the path
    // on a neighbouring parent; this level then takes the child nearest to the gap, the first one
    // if the path went right and the last if it went left.
    if (pcount == 0) {
        bool right = to_right;
        int rc = remove_node(tree, path, level + 1, to_right, &right);
        if (rc != 0) {
            return rc;
        }
        *went_right = right;
        uint32_t count = lrbtree_node_count(lrbtree_block_page(path->level[level + 1].block));
        path->level[level + 1].index = right ? 0 : (int32_t)count - 1;
        path->level[level].block = nullptr;
        // descend through the parent's index at this level only
        lrbtree_path_level* p = &path->level[level + 1];
        path->level[level].block = lrbtree_index_child_ref(tree, lrbtree_block_page(p->block), (uint32_t)p->index);
        uint8_t* pp = lrbtree_block_page(p->block);
        // The ceiling is the next separator in the parent. The parent's last child has none, so it
        // takes over the parent's own ceiling.
        path->level[level].ceiling = (uint32_t)p->index + 1 < lrbtree_node_count(pp)
                                         ? lrbtree_index_key(tree, pp, (uint32_t)p->index + 1)
                                         : p->ceiling;
        path->level[level].index = 0;
        return 0;
    }
    // Entry 0 is gone, so the parent's smallest key has changed and the separators above it must
    // be rewritten before the path moves away.
    if (idx == 0) {
        lrbtree_fix_keys(tree, path, level + 1);
    }
    bool right;
    if (to_right) {
        // After the removal, idx already names the former right neighbour: taking entry 2 out of 5
        // leaves the old entry 3 at position 2. If idx equals pcount, the removed child was the
        // last, and the path moves to the next parent or, without one, falls back to the left.
        if (idx < pcount) {
            parent->index = (int32_t)idx;
            right = true;
        } else if (lrbtree_path_next(tree, path, level + 1) == 0) {
            path->level[level + 1].index = 0;
            right = true;
        } else {
            parent->index = (int32_t)pcount - 1;
            right = false;
        }
    } else {
        // The mirror case: the left neighbour sits at idx - 1, or is the last child of the
        // previous parent. If nothing lies to the left, the path goes to the entry that moved into
        // position 0.
        if (idx > 0) {
            parent->index = (int32_t)idx - 1;
            right = false;
        } else if (lrbtree_path_prev_node(tree, path, level + 1) == 0) {
            uint32_t count = lrbtree_node_count(lrbtree_block_page(path->level[level + 1].block));
            path->level[level + 1].index = (int32_t)count - 1;
            right = false;
        } else {
            parent->index = 0;
            right = true;
        }
    }
    *went_right = right;
    lrbtree_path_level* p = &path->level[level + 1];
    uint8_t* pp = lrbtree_block_page(p->block);
    // If a block is stored at this level by now, its reference is dropped before the new child
    // takes the place, so the path holds one reference per level.
    if (path->level[level].block != nullptr) {
        mblk_unref(path->level[level].block);
    }
    path->level[level].block = lrbtree_index_child_ref(tree, pp, (uint32_t)p->index);
    path->level[level].ceiling = (uint32_t)p->index + 1 < lrbtree_node_count(pp)
                                     ? lrbtree_index_key(tree, pp, (uint32_t)p->index + 1)
                                     : p->ceiling;
    path->level[level].index = 0;
    return 0;
}

// Merges a sparse set: one or two members give up their entries and leave the tree.
int merge(lrbtree* tree, lrbtree_balance_set* set, uint32_t total) {
    const lrbtree_node_format* f = set->format;
    int k = set->members;
    int fo = set->focus;
    int e1, e2 = -1;
    // Counts the free slots in the set. With fanout 10 and three members, a total of 18 leaves 12
    // free, so one node can go and the others hold 9 each. A total of 9 leaves 21 free, and two
    // can go unless the focus is the last member.
    uint64_t room = (uint64_t)k * f->fanout - total;
    // The last member has no right neighbour within the set, so it is the one to leave.
    if (fo == k - 1) {
        e1 = fo;
    } else if (room < 2ull * f->fanout) {
        e1 = fo + 1;
    } else {
        e1 = fo;
        e2 = fo + 1;
    }
    uint32_t rest = (uint32_t)(k - (e2 >= 0 ? 2 : 1));
    uint32_t given = 0;
    for (int j = 0; j < k; j++) {
        if (j == e1 || j == e2) {
            set->member[j].target = 0;
        } else {
            // The division is reached only for members that stay, and given counts those, so the
            // extra entries are not assigned to a node that is leaving.
            set->member[j].target = total / rest + (given < total % rest ? 1 : 0);
            given++;
        }
    }
    int rc = spread(tree, set, -1, 0, 0, nullptr);
    if (rc != 0) {
        drop_set(set);
        return rc;
    }
    rc = finish_set(tree, set);
    if (rc != 0) {
        return rc;
    }
    bool right;
    int level = set->level;
    lrbtree_path* path = set->path;
    // The right neighbour goes first. The path steps onto it, and removing it with to_right false
    // brings the path back to the focus, which is where the next removal expects it.
    if (e1 == fo + 1 || e2 == fo + 1) {
        rc = lrbtree_path_next(tree, path, level);
        if (rc == 0) {
            rc = remove_node(tree, path, level, false, &right);
        }
        if (rc != 0) {
            return rc;
        }
    }
    if (e1 == fo) {
        rc = remove_node(tree, path, level, false, &right);
    }
    return rc;
}

}  // namespace

// The direction is a preference: if there is no neighbour on the wanted side, the path ends up on
// the other one, and this wrapper does not report which.
int lrbtree_remove_node(lrbtree* tree, lrbtree_path* path, int level, bool to_right) {
    bool right;
    return remove_node(tree, path, level, to_right, &right);
}

void lrbtree_collapse_root(lrbtree* tree, lrbtree_path* path) {
    // Repeats while the root has a single child, since the child may be such a node itself. It
    // stops at depth 1, so an index root over one leaf stays.
    while (tree->depth >= 2) {
        mblk* old = tree->root_block;
        uint8_t* page = lrbtree_block_page(old);
        if (lrbtree_node_count(page) != 1) {
            break;
        }
        mblk* child = lrbtree_index_child_ref(tree, page, 0);
        // A saved child has no block in memory to become the root, so the tree keeps its present
        // height.
        if (child == nullptr) {
            break;
        }
        mblk_unref(child);  // the old root's reference; the tree keeps the new one
        int old_depth = tree->depth;
        tree->root_block = child;
        tree->depth = old_depth - 1;
        lrbtree_rr_set(tree, LRBTREE_RR_OFF_ROOT_ID, child->id);
        lrbtree_rr_set(tree, LRBTREE_RR_OFF_DEPTH, (uint32_t)tree->depth);
        // The last entry is taken off by hand, so the entry counter is lowered here too. The
        // child's reference has already been settled above.
        lrbtree_node_set_count(page, 0);
        lrbtree_rr_add(tree, LRBTREE_RR_OFF_INDEX_ENTRIES, -1);
        if (path != nullptr) {
            // The path's reference on the old root has to go before lrbtree_free_node below, or
            // the block would still be in use and not be released.
            if (path->level[old_depth].block != nullptr) {
                mblk_unref(path->level[old_depth].block);
                path->level[old_depth].block = nullptr;
            }
            path->depth = tree->depth;
            path->level[tree->depth].ceiling = 0;
        }
        mblk_unref(old);  // the tree's
        lrbtree_free_node(tree, old, false);
    }
}

// Works upward from the leaves, because a merge at one level takes entries from the level above.
// The path is dropped on every return, so callers must look up their position again.
int lrbtree_rebalance(lrbtree* tree, lrbtree_path* path) {
    int rc = 0;
    // The root is left out: it has no neighbours, and lrbtree_collapse_root deals with it when it
    // shrinks to one child.
    for (int level = 0; level < tree->depth && rc == 0; level++) {
        if (path->level[level].block == nullptr) {
            break;
        }
        lrbtree_balance_set set;
        rc = lrbtree_gather_set(tree, path, level, &set);
        if (rc != 0) {
            drop_set(&set);
            break;
        }
        if (set.members <= 1) {
            drop_set(&set);
            break;
        }
        const lrbtree_node_format* f = set.format;
        uint32_t k = (uint32_t)set.members;
        // A node counts as sparse below (k - 1) / k of fanout: with fanout 10 that is fewer than 6
        // entries in a set of three, and fewer than 5 in a set of two.
        uint32_t low = (k - 1) * f->fanout / k;
        uint32_t total = 0;
        bool sound = true;
        for (int j = 0; j < set.members; j++) {
            total += set.member[j].count;
            if (set.member[j].count < low) {
                sound = false;
            }
        }
        // A well-filled level does not end the loop, so the levels above are still examined.
        if (sound) {
            drop_set(&set);
            continue;
        }
        // Less than one node's worth of free slots means no node can be spared, so the entries are
        // only evened out. With fanout 10 and three members, a total of 21 leaves 9 free and gives
        // 7 each; a total of 20 leaves 10 free and goes to the merge.
        if ((uint64_t)k * f->fanout - total < f->fanout) {
            even_targets(&set, total);
            rc = spread(tree, &set, -1, 0, 0, nullptr);
            if (rc != 0) {
                drop_set(&set);
                break;
            }
            rc = finish_set(tree, &set);
        } else {
            rc = merge(tree, &set, total);
        }
    }
    lrbtree_collapse_root(tree, path);
    lrbtree_path_drop(path);
    return rc;
}

// Moves the first n entries of one member behind the last entry of another. The caller makes sure
// that n entries exist and fit, and corrects the separators. The tree's entry counter stays as it
// is because the total does not change.
void lrbtree_shift_left(lrbtree_balance_set* set, int from, int to, uint32_t n) {
    const lrbtree_node_format* f = set->format;
    uint8_t* src = lrbtree_block_page(set->member[from].block);
    uint8_t* dst = lrbtree_block_page(set->member[to].block);
    uint32_t d = lrbtree_node_count(dst);
    uint32_t s = lrbtree_node_count(src);
    if (d == 0) {
        lrbtree_node_set_first(dst, 0);
    }
    // Position 0 is measured from the source's old first, so the move has to come before first
    // advances.
    lrbtree_move_entries(f, dst, d, src, 0, n);
    lrbtree_node_set_count(dst, d + n);
    uint32_t first = lrbtree_node_first(src) + n;
    lrbtree_node_set_first(src, first >= f->fanout ? first - f->fanout : first);
    lrbtree_node_set_count(src, s - n);
    set->member[from].count = s - n;
    set->member[to].count = d + n;
    mblk_set_dirty(set->member[from].block);
    mblk_set_dirty(set->member[to].block);
}

void lrbtree_shift_right(lrbtree_balance_set* set, int from, int to, uint32_t n) {
    const lrbtree_node_format* f = set->format;
    uint8_t* src = lrbtree_block_page(set->member[from].block);
    uint8_t* dst = lrbtree_block_page(set->member[to].block);
    uint32_t d = lrbtree_node_count(dst);
    uint32_t s = lrbtree_node_count(src);
    uint32_t first = lrbtree_node_first(dst);
    // The target's first steps back by n before the move, so its old entries now begin at position
    // n and the moved ones fill 0 to n - 1. With fanout 10, first 1 and n 3, first becomes 8 and
    // slots 8, 9 and 0 are filled.
    lrbtree_node_set_first(dst, d == 0 ? 0 : (first >= n ? first - n : first + f->fanout - n));
    lrbtree_move_entries(f, dst, 0, src, s - n, n);
    lrbtree_node_set_count(dst, d + n);
    lrbtree_node_set_count(src, s - n);
    set->member[from].count = s - n;
    set->member[to].count = d + n;
    mblk_set_dirty(set->member[from].block);
    mblk_set_dirty(set->member[to].block);
}

namespace {

// Each block in the list carries one reference. A null entry means that the reference was handed
// on or the block was taken for reuse.
struct node_list {
    mblk** blocks;
    uint32_t count;
    uint32_t capacity;
};

// The lists are indexed by node level, with leaves at 0. The flag selects between the two passes
// of the walk: first count, then fill.
struct compact_ctx {
    node_list level[LRBTREE_PATH_LEVELS];
    bool counting;
};

int collect(lrbtree* tree, mblk* block, void* user) {
    (void)tree;
    compact_ctx* c = (compact_ctx*)user;
    node_list* l = &c->level[lrbtree_node_level(lrbtree_block_page(block))];
    if (c->counting) {
        l->capacity++;
        return 0;
    }
    // The arrays were sized by the counting pass; a second walk that meets more nodes is refused
    // so it does not write past the end.
    if (l->count >= l->capacity) {
        return -KNRV_EINVAL;
    }
    mblk_ref(block);
    l->blocks[l->count++] = block;
    return 0;
}

void release_lists(compact_ctx* c) {
    for (int l = 0; l < LRBTREE_PATH_LEVELS; l++) {
        for (uint32_t i = 0; i < c->level[l].count; i++) {
            if (c->level[l].blocks[i] != nullptr) {
                mblk_unref(c->level[l].blocks[i]);
            }
        }
        knrv_free(c->level[l].blocks);
    }
}

}  // namespace

// Packs the leaves and rebuilds the whole index above them, reusing the old index blocks. A
// failure before the references are dropped leaves the tree as it was; a later one marks the tree
// with an error.
int lrbtree_compact(lrbtree* tree) {
    if (tree->depth <= 0 || tree->root_block == nullptr) {
        return 0;
    }
    const lrbtree_node_format* lf = &tree->leaf_format;
    const lrbtree_node_format* xf = &tree->index_format;
    knrv_print(LRBTREE_MSG_COMPACT, KNRV_LEVEL_VERBOSE, lrbtree_name(tree), 100, (int)lf->fanout, (int)xf->fanout);
    compact_ctx c;
    memset(&c, 0, sizeof(c));
    c.counting = true;
    int rc = lrbtree_walk_levels(tree, ~0u, collect, &c);
    c.counting = false;
    for (int l = 0; rc == 0 && l <= tree->depth; l++) {
        // The extra element keeps the request above zero bytes for a level without nodes.
        c.level[l].blocks = (mblk**)knrv_malloc((c.level[l].capacity + 1) * sizeof(mblk*), KNRV_TAG_LARGE);
        if (c.level[l].blocks == nullptr) {
            rc = -KNRV_ENOMEM;
        }
    }
    if (rc == 0) {
        rc = lrbtree_walk_levels(tree, ~0u, collect, &c);
    }
    if (rc != 0 || c.level[0].count == 0) {
        knrv_print(LRBTREE_MSG_FIRST_LEAF, KNRV_LEVEL_ERROR, lrbtree_name(tree));
        release_lists(&c);
        return rc != 0 ? rc : -KNRV_ENOENT;
    }
    // From here on the lists hold the only references the rebuild needs: parents let go of children.
    int depth = tree->depth;
    for (int l = 1; l <= depth; l++) {
        for (uint32_t i = 0; i < c.level[l].count; i++) {
            uint8_t* page = lrbtree_block_page(c.level[l].blocks[i]);
            uint32_t count = lrbtree_node_count(page);
            for (uint32_t e = 0; e < count; e++) {
                mblk* child = lrbtree_index_child(tree, page, e);
                if (child != nullptr) {
                    // The lists keep every collected node alive, so the parents' references can
                    // go. The old entries still hold the pointers, so each index page must be
                    // refilled or have its count cleared later.
                    mblk_unref(child);
                }
            }
        }
    }
    mblk_unref(tree->root_block);
    tree->root_block = nullptr;

    // Pack the leaves left to right.
    node_list* leaves = &c.level[0];
    uint32_t done = 0, freed_leaves = 0;
    mblk* d = leaves->blocks[0];
    // Finished leaves are written back into the same array. At most one is stored per step and i
    // starts at 1, so done stays below i and no unread entry is overwritten.
    for (uint32_t i = 1; i < leaves->count; i++) {
        mblk* s = leaves->blocks[i];
        uint8_t* dp = lrbtree_block_page(d);
        uint8_t* sp = lrbtree_block_page(s);
        uint32_t dn = lrbtree_node_count(dp), sn = lrbtree_node_count(sp);
        if (dn >= lf->fanout) {
            leaves->blocks[done++] = d;
            d = s;
            continue;
        }
        // With fanout 10, leaves of 6, 7 and 5 entries pack like this: 4 move and leave 10 and 3,
        // the node with 3 becomes the target, then all 5 move into it. The result is 10 and 8, and
        // the third leaf goes.
        uint32_t t = lf->fanout - dn < sn ? lf->fanout - dn : sn;
        if (dn == 0) {
            lrbtree_node_set_first(dp, 0);
        }
        lrbtree_move_entries(lf, dp, dn, sp, 0, t);
        lrbtree_node_set_count(dp, dn + t);
        uint32_t first = lrbtree_node_first(sp) + t;
        lrbtree_node_set_first(sp, first >= lf->fanout ? first - lf->fanout : first);
        lrbtree_node_set_count(sp, sn - t);
        mblk_set_dirty(d);
        mblk_set_dirty(s);
        if (sn - t == 0) {
            mblk_unref(s);
            mblk_release(tree->log, s);
            freed_leaves++;
        } else {
            leaves->blocks[done++] = d;
            d = s;
        }
    }
    // The leaf being filled when the input ends has not been stored by the loop, even if it is the
    // only one.
    leaves->blocks[done++] = d;
    leaves->count = done;

    // New index levels over the finished nodes, in the blocks of the old index nodes of each level.
    node_list* children = leaves;
    // For each level, borrowed counts how many old index nodes have been taken over, and so points
    // at the next one available.
    uint32_t index_entries = 0, borrowed[LRBTREE_PATH_LEVELS] = {0};
    int64_t allocated = 0;
    int level = 1;
    mblk* root = nullptr;
    // Each round builds one level over the previous one. It runs at least once, so even a single
    // leaf gets an index root at level 1.
    for (;;) {
        if (level > LRBTREE_MAX_DEPTH) {
            knrv_print(LRBTREE_MSG_BAD_LEVEL, KNRV_LEVEL_ERROR, "lrbtree_cursor_borrow", level);
            rc = -KNRV_EINVAL;
            break;
        }
        node_list* mine = &c.level[level];
        // Rounds up: 21 children with fanout 10 need three nodes, holding 10, 10 and 1.
        uint32_t need = (children->count + xf->fanout - 1) / xf->fanout;
        node_list built = {nullptr, 0, 0};
        built.blocks = (mblk**)knrv_malloc((need + 1) * sizeof(mblk*), KNRV_TAG_LARGE);
        if (built.blocks == nullptr) {
            rc = -KNRV_ENOMEM;
            break;
        }
        for (uint32_t q = 0; q < need; q++) {
            mblk* b;
            // Old nodes of the same level are used first. Clearing the list entry moves its
            // reference along and keeps the later passes from releasing a block now in use. Levels
            // above the old depth have empty lists, so they allocate.
            if (borrowed[level] < mine->count) {
                b = mine->blocks[borrowed[level]];
                mine->blocks[borrowed[level]++] = nullptr;
            } else {
                b = lrbtree_alloc_index(tree, level);
                if (b == nullptr) {
                    rc = -KNRV_ENOMEM;
                    break;
                }
                allocated++;
            }
            uint8_t* page = lrbtree_block_page(b);
            page[LRBTREE_NODE_OFF_KIND] = (uint8_t)tree->index_kind;
            page[LRBTREE_NODE_OFF_LEVEL] = (uint8_t)level;
            // A reused page still has its old header, so kind, level, first and count are all set
            // again. Filling starts at slot 0, so a node does not wrap.
            lrbtree_node_set_first(page, 0);
            uint32_t from = q * xf->fanout;
            uint32_t n = children->count - from < xf->fanout ? children->count - from : xf->fanout;
            lrbtree_node_set_count(page, n);
            for (uint32_t e = 0; e < n; e++) {
                mblk* child = children->blocks[from + e];
                // The list's reference on the child becomes the parent's.
                lrbtree_index_encode(tree, lrbtree_entry(xf, page, e),
                                     lrbtree_first_key(tree, lrbtree_block_page(child)), (uint64_t)(uintptr_t)child);
                children->blocks[from + e] = nullptr;
            }
            index_entries += n;
            mblk_set_dirty(b);
            built.blocks[built.count++] = b;
        }
        if (rc != 0) {
            knrv_free(built.blocks);
            break;
        }
        // The leaf list belongs to the context and is freed by release_lists, so only its count is
        // cleared. Lists from later rounds were allocated here and are freed as soon as their
        // parents are built.
        if (children != leaves) {
            knrv_free(children->blocks);
            knrv_free(children);
        } else {
            children->count = 0;
        }
        node_list* next = (node_list*)knrv_malloc(sizeof(node_list), KNRV_TAG_SMALL);
        if (next == nullptr) {
            knrv_free(built.blocks);
            rc = -KNRV_ENOMEM;
            break;
        }
        *next = built;
        children = next;
        // A level of one node is the root. The reference held by the list passes to the tree, so
        // the entry is cleared before the list is freed.
        if (built.count == 1) {
            root = built.blocks[0];
            built.blocks[0] = nullptr;
            knrv_free(next->blocks);
            knrv_free(next);
            break;
        }
        level++;
    }
    if (rc != 0) {
        // Only a lost allocation gets here; the tree cannot be trusted any more.
        lrbtree_set_error(tree, rc, LRBTREE_SRC_ALLOC, __LINE__);
        release_lists(&c);
        return rc;
    }
    // Old index nodes not taken over.
    int64_t freed_index = 0;
    for (int l = 1; l <= depth; l++) {
        for (uint32_t i = 0; i < c.level[l].count; i++) {
            mblk* b = c.level[l].blocks[i];
            if (b != nullptr) {
                c.level[l].blocks[i] = nullptr;
                // The child references behind these entries were dropped earlier, so the node is
                // emptied before it is released and its stale pointers no longer count as entries.
                lrbtree_node_set_count(lrbtree_block_page(b), 0);
                mblk_unref(b);
                if (mblk_release(tree->log, b) == 0) {
                    freed_index++;
                }
            }
        }
    }
    release_lists(&c);
    tree->root_block = root;
    tree->depth = level;
    lrbtree_rr_add(tree, LRBTREE_RR_OFF_LEAF_NODES, -(int64_t)freed_leaves);
    lrbtree_rr_add(tree, LRBTREE_RR_OFF_INDEX_NODES, -freed_index);
    (void)allocated;  // counted by the allocation itself
    // The counter is set, not adjusted, because the rebuild wrote its entries directly and skipped
    // the counting in lrbtree_make_room. Leaf entries only moved, so their counter remains right.
    lrbtree_rr_set(tree, LRBTREE_RR_OFF_INDEX_ENTRIES, index_entries);
    lrbtree_rr_set(tree, LRBTREE_RR_OFF_DEPTH, (uint32_t)level);
    lrbtree_rr_set(tree, LRBTREE_RR_OFF_ROOT_ID, root->id);
    return 0;
}
