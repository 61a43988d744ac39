// The in-flight range tree: insert, remove and the overlap query, each under the tree's spin lock.
#include "store/inflight.h"

#include "store/log.h"

// Keeps sector ranges [start, end) in a red-black tree ordered by start, each node also holding
// the largest end below it so that an overlap is found in one descent. Ranges with an equal start
// share one tree node: the others hang on a circular ring around it, and that node's end is the
// longest of the ring while its length stays its own. Nodes are the caller's storage and nothing
// is allocated here. Insert raises the maxima on the way down; removal recomputes them upwards,
// before any rebalancing.
typedef nrv_inflight_node node_t;

static inline uint64_t max_u64(uint64_t a, uint64_t b) { return a > b ? a : b; }
// A missing child counts as black, so the fixups can test nephews and uncles without a null check.
static inline bool is_black(const node_t* n) { return !n || n->color == NRV_INFLIGHT_BLACK; }
static inline bool is_red(const node_t* n) { return n && n->color == NRV_INFLIGHT_RED; }

// An empty range covers no sector; letting its end count in the maxima could steer the query away from
// a real overlap, so it counts as nothing.
static inline uint64_t reach(const node_t* n) { return n->end > n->start ? n->end : 0; }

// Reads only the node and its direct children, so the children's maxima must already be right.
static void recompute(node_t* n) {
    uint64_t m = reach(n);
    if (n->left)
        m = max_u64(m, n->left->subtree_max);
    if (n->right)
        m = max_u64(m, n->right->subtree_max);
    n->subtree_max = m;
}

// Climbs to the root without stopping early; a null node is accepted and does nothing.
static void recompute_up(node_t* n) {
    for (; n; n = n->parent)
        recompute(n);
}

// Changes only the downward link; the caller sets new_child's parent. A null parent means
// old_child was the root.
static void replace_child(nrv_inflight_tree* t, node_t* parent, node_t* old_child, node_t* new_child) {
    if (!parent)
        t->root = new_child;
    else if (parent->left == old_child)
        parent->left = new_child;
    else
        parent->right = new_child;
}

// Rotations keep every subtree maximum right: only the two rotated nodes change their subtrees.
static void rotate_left(nrv_inflight_tree* t, node_t* x) {
    node_t* y = x->right;
    x->right = y->left;
    if (y->left)
        y->left->parent = x;
    y->parent = x->parent;
    replace_child(t, x->parent, x, y);
    y->left = x;
    x->parent = y;
    // x is now y's child, so its maximum has to be computed first.
    recompute(x);
    recompute(y);
}

static void rotate_right(nrv_inflight_tree* t, node_t* x) {
    node_t* y = x->left;
    x->left = y->right;
    if (y->right)
        y->right->parent = x;
    y->parent = x->parent;
    replace_child(t, x->parent, x, y);
    y->right = x;
    x->parent = y;
    recompute(x);
    recompute(y);
}

// Removes a red node under a red parent after an insert. The grandparent always exists inside the
// loop, because a red parent cannot be the root, which is kept black.
static void insert_fixup(nrv_inflight_tree* t, node_t* z) {
    while (is_red(z->parent)) {
        node_t* p = z->parent;
        node_t* g = p->parent;
        if (p == g->left) {
            node_t* u = g->right;
            // With a red uncle, recolouring is enough here, but the grandparent turns red and may
            // now clash with its own parent.
            if (is_red(u)) {
                p->color = u->color = NRV_INFLIGHT_BLACK;
                g->color = NRV_INFLIGHT_RED;
                z = g;
                continue;
            }
            // An inner grandchild is first turned into an outer one; z and p then name the lower
            // and upper red node again for the final rotation.
            if (z == p->right) {
                z = p;
                rotate_left(t, z);
                p = z->parent;
            }
            p->color = NRV_INFLIGHT_BLACK;
            g->color = NRV_INFLIGHT_RED;
            rotate_right(t, g);
        } else {
            node_t* u = g->left;
            if (is_red(u)) {
                p->color = u->color = NRV_INFLIGHT_BLACK;
                g->color = NRV_INFLIGHT_RED;
                z = g;
                continue;
            }
            if (z == p->left) {
                z = p;
                rotate_right(t, z);
                p = z->parent;
            }
            p->color = NRV_INFLIGHT_BLACK;
            g->color = NRV_INFLIGHT_RED;
            rotate_left(t, g);
        }
    }
    t->root->color = NRV_INFLIGHT_BLACK;
}

// Restores equal black counts when the side at x is one black short. x may be null, so its parent
// comes separately in xp.
static void delete_fixup(nrv_inflight_tree* t, node_t* x, node_t* xp) {
    while (x != t->root && is_black(x)) {
        if (x == xp->left) {
            node_t* w = xp->right;
            // A red sibling is rotated above xp, which leaves a black sibling for the cases below.
            if (is_red(w)) {
                w->color = NRV_INFLIGHT_BLACK;
                xp->color = NRV_INFLIGHT_RED;
                rotate_left(t, xp);
                w = xp->right;
            }
            // Taking one black from the sibling's side evens out both sides, and the shortage
            // moves up to xp. If xp is red, the loop ends and it is painted black.
            if (is_black(w->left) && is_black(w->right)) {
                w->color = NRV_INFLIGHT_RED;
                x = xp;
                xp = x->parent;
            } else {
                // Only the near nephew is red: rotating it up gives the sibling a red far child,
                // which the last rotation needs.
                if (is_black(w->right)) {
                    w->left->color = NRV_INFLIGHT_BLACK;
                    w->color = NRV_INFLIGHT_RED;
                    rotate_right(t, w);
                    w = xp->right;
                }
                w->color = xp->color;
                xp->color = NRV_INFLIGHT_BLACK;
                w->right->color = NRV_INFLIGHT_BLACK;
                rotate_left(t, xp);
                x = t->root;
                break;
            }
        } else {
            node_t* w = xp->left;
            if (is_red(w)) {
                w->color = NRV_INFLIGHT_BLACK;
                xp->color = NRV_INFLIGHT_RED;
                rotate_right(t, xp);
                w = xp->left;
            }
            if (is_black(w->left) && is_black(w->right)) {
                w->color = NRV_INFLIGHT_RED;
                x = xp;
                xp = x->parent;
            } else {
                if (is_black(w->left)) {
                    w->right->color = NRV_INFLIGHT_BLACK;
                    w->color = NRV_INFLIGHT_RED;
                    rotate_left(t, w);
                    w = xp->left;
                }
                w->color = xp->color;
                xp->color = NRV_INFLIGHT_BLACK;
                w->left->color = NRV_INFLIGHT_BLACK;
                rotate_right(t, xp);
                x = t->root;
                break;
            }
        }
    }
    // Pays off the shortage at a red x, or keeps the root black; x is null when the tree has
    // become empty.
    if (x)
        x->color = NRV_INFLIGHT_BLACK;
}

static void transplant(nrv_inflight_tree* t, node_t* u, node_t* v) {
    replace_child(t, u->parent, u, v);
    if (v)
        v->parent = u->parent;
}

// Takes out a tree node that has no duplicates. A node with two children is replaced by its
// successor, the leftmost node of its right subtree, which is relinked rather than copied because
// nodes belong to callers.
static void rb_erase(nrv_inflight_tree* t, node_t* z) {
    node_t* y = z;
    int32_t removed_color = y->color;
    node_t* x;
    node_t* xp;
    if (!z->left) {
        x = z->right;
        xp = z->parent;
        transplant(t, z, z->right);
    } else if (!z->right) {
        x = z->left;
        xp = z->parent;
        transplant(t, z, z->left);
    } else {
        y = z->right;
        while (y->left)
            y = y->left;
        removed_color = y->color;
        x = y->right;
        if (y->parent == z) {
            // The successor is z's own child and moves up with its right subtree, so the gap lies
            // directly below y itself.
            xp = y;
        } else {
            xp = y->parent;
            transplant(t, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        transplant(t, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->color = z->color;
    }
    // Must come before the fixup: rotations recompute just the two nodes they turn and rely on
    // correct maxima beneath. The climb from xp also passes a moved successor.
    recompute_up(xp);
    if (removed_color == NRV_INFLIGHT_BLACK)
        delete_fixup(t, x, xp);
}

static void dup_unlink(node_t* n) {
    n->dup_prev->dup_next = n->dup_next;
    n->dup_next->dup_prev = n->dup_prev;
    n->dup_next = n->dup_prev = n;
}

static void insert_locked(nrv_inflight_tree* t, node_t* n, uint64_t start, uint64_t length) {
    uint64_t end = start + length;
    n->start = start;
    n->length = length;
    n->end = end;
    n->subtree_max = length ? end : 0;
    n->left = n->right = n->parent = nullptr;
    n->dup_next = n->dup_prev = n;

    node_t* parent = nullptr;
    node_t* cur = t->root;
    while (cur) {
        // The new range will end up at or below cur, so its maximum can be raised at once. An
        // empty range must not count.
        if (length && cur->subtree_max < end)
            cur->subtree_max = end;
        // For a node at 100 with length 4, inserting 100 with length 8 raises its end from 104 to
        // 108 and leaves its length at 4. The new node joins the ring's tail, with parent naming
        // the ring's tree node.
        if (start == cur->start) {
            if (cur->end < end)
                cur->end = end;
            n->color = NRV_INFLIGHT_DUPLICATE;
            n->parent = cur;
            n->dup_prev = cur->dup_prev;
            n->dup_next = cur;
            cur->dup_prev->dup_next = n;
            cur->dup_prev = n;
            return;
        }
        parent = cur;
        cur = start < cur->start ? cur->left : cur->right;
    }
    n->parent = parent;
    n->color = NRV_INFLIGHT_RED;
    if (!parent)
        t->root = n;
    else if (start < parent->start)
        parent->left = n;
    else
        parent->right = n;
    insert_fixup(t, n);
}

static void remove_locked(nrv_inflight_tree* t, node_t* n) {
    if (n->color == NRV_INFLIGHT_DUPLICATE) {
        node_t* owner = n->parent;
        dup_unlink(n);
        // Only a duplicate that reached the shared end can shorten it. Lengths are compared
        // because the owner's end is not its own: with owner 4 and duplicates 8 and 6, removing
        // the 8 leaves start + 6.
        if (owner->end == n->end) {
            uint64_t longest = owner->length;
            for (node_t* d = owner->dup_next; d != owner; d = d->dup_next)
                longest = max_u64(longest, d->length);
            uint64_t end = owner->start + longest;
            if (end != owner->end) {
                owner->end = end;
                recompute_up(owner);
            }
        }
    } else if (n->dup_next != n) {
        // The first duplicate takes the node's place in the tree and heads the other duplicates.
        node_t* d = n->dup_next;
        // Unlinked first, so that n's ring then shows whether other duplicates remain to be handed
        // over.
        dup_unlink(d);
        d->left = n->left;
        d->right = n->right;
        d->parent = n->parent;
        d->color = n->color;
        replace_child(t, n->parent, n, d);
        if (d->left)
            d->left->parent = d;
        if (d->right)
            d->right->parent = d;
        uint64_t end = d->start + d->length;
        if (n->dup_next != n) {
            d->dup_next = n->dup_next;
            d->dup_prev = n->dup_prev;
            d->dup_next->dup_prev = d;
            d->dup_prev->dup_next = d;
            for (node_t* e = d->dup_next; e != d; e = e->dup_next) {
                // Removing a duplicate later finds its tree node through parent, so each one must
                // point to the new head.
                e->parent = d;
                end = max_u64(end, e->end);
            }
        }
        d->end = end;
        recompute_up(d);
    } else {
        rb_erase(t, n);
    }
    n->left = n->right = n->parent = nullptr;
    n->dup_next = n->dup_prev = n;
}

// Returns how many sectors the query shares with the first overlapping tree node in start order,
// or 0, leaving distance untouched. A query of 8 sectors at 100 against 104 to 112 gives 4, with
// distance 4.
static uint64_t overlap_locked(nrv_inflight_tree* t, uint64_t start, uint64_t count, uint64_t* distance) {
    uint64_t qend = start + count;
    node_t* n = t->root;
    while (n) {
        // Going left without returning is enough: some range there ends after start, and if it
        // misses the query it begins at or after qend, as does everything further right.
        if (n->left && start < n->left->subtree_max) {
            n = n->left;
            continue;
        }
        // Only a range that shares a sector with the query counts: an empty range or query must not
        // answer 0 while another range overlaps.
        uint64_t lo = max_u64(start, n->start);
        uint64_t hi = n->end < qend ? n->end : qend;
        if (lo < hi) {
            if (distance)
                *distance = lo - start;
            return hi - lo;
        }
        n = n->right;
    }
    return 0;
}

// Keeps only the pointer to the lock, which the caller provides and must keep valid as long as the
// tree is used.
void nrv_inflight_init(nrv_inflight_tree* tree, knrv_spinlock* lock) {
    tree->root = nullptr;
    tree->lock = lock;
}

void nrv_inflight_insert(nrv_inflight_tree* tree, nrv_inflight_node* node, uint64_t start, uint64_t length) {
    knrv_spin_lock(tree->lock);
    insert_locked(tree, node, start, length);
    knrv_spin_unlock(tree->lock);
}

// For callers that already hold the tree's lock.
void nrv_inflight_insert_locked(nrv_inflight_tree* tree, nrv_inflight_node* node, uint64_t start, uint64_t length) {
    insert_locked(tree, node, start, length);
}

// The node must currently be in this tree, since a null parent is taken to mean the root.
void nrv_inflight_remove_node(nrv_inflight_tree* tree, nrv_inflight_node* node) {
    knrv_spin_lock(tree->lock);
    remove_locked(tree, node);
    knrv_spin_unlock(tree->lock);
}

void nrv_inflight_remove(nrv_log* log, nrv_inflight_node* node) { nrv_inflight_remove_node(&log->inflight, node); }

uint64_t nrv_inflight_overlap(nrv_inflight_tree* tree, uint64_t start, uint64_t count, uint64_t* distance) {
    knrv_spin_lock(tree->lock);
    uint64_t r = overlap_locked(tree, start, count, distance);
    knrv_spin_unlock(tree->lock);
    return r;
}
