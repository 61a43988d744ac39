// The rebuild map: the rmap (one gpkt per sector), the rsort (runs with log positions, LSD radix sort
// on 16-bit digits, newest position wins) and the bulk loader that builds a tree left to right.
#include "store/rebuild_map.h"

#include <cstring>

#include "common/channel.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_mem.h"
#include "store/log.h"
#include "store/validity_map.h"

// ---- Tree loader ----

namespace {

// The run's packets are live: their validity bits and the EB's valid count.
void count_valid(nrv_log* log, gpkt g, uint32_t n) {
    const uint16_t eb = nrv_gpkt_eb(log, g);
    // The bit index is the EB times the bits per EB, plus the packet: EB 3 and packet 10 at 1024
    // bits per EB give bit 3082. Only the EB of the first packet is counted, so the run must not
    // cross into another.
    if (log->vmap) nrv_validity_set(log->vmap, (uint64_t)eb * log->vbits_per_eb + nrv_gpkt_packet(log, g), n);
    if (log->leb_table && nrv_log_eb_in_range(log, eb)) knrv_atomic_add(&log->leb_table[eb].valid_count, (int32_t)n);
}

// The leaf's entry count as written, and its block dirty.
void close_leaf(nrv_tree_loader* l) { mblk_set_dirty(l->leaf); }

// Does nothing without a leaf, so finish and abort can both call it.
void drop_leaf(nrv_tree_loader* l) {
    if (!l->leaf) return;
    mblk_unpin(l->leaf);
    mblk_unref(l->leaf);
    l->leaf = nullptr;
}

// Hangs the full leaf under the right edge and opens an empty one. The old leaf is let go only
// after the new one exists; on failure the loader still holds it, and nrv_tree_loader_abort
// releases it.
int next_leaf(nrv_tree_loader* l) {
    close_leaf(l);
    int rc = lrbtree_append_right(l->tree, &l->edge, l->leaf, l->index_fill);
    if (rc) return rc;
    mblk* fresh = lrbtree_alloc_leaf(l->tree);
    if (!fresh) return -KNRV_ENOMEM;
    drop_leaf(l);
    mblk_pin(fresh);
    l->leaf = fresh;
    l->written = 0;
    l->leaves++;
    return 0;
}

}  // namespace

// Prepares to fill an empty tree from the left. The loader is zeroed before the first check, so
// nrv_tree_loader_abort can be called after any failure.
int nrv_tree_loader_start(nrv_tree_loader* loader, lrbtree* tree, const char* name) {
    memset(loader, 0, sizeof(*loader));
    loader->tree = tree;
    loader->name = name;
    loader->key32 = tree->key_bits == 32;
    // Leaves are filled to a percentage of the fanout, rounded down: a fanout of 200 at 90 percent
    // would give 180 entries.
    loader->fill = tree->leaf_format.fanout * NRV_LOADER_FILL_PCT / 100;
    loader->index_fill = tree->index_format.fanout * NRV_LOADER_FILL_PCT / 100;
    lrbtree_loader_init(&loader->edge);
    if (tree->error) return tree->error;
    if (tree->depth != 1 || !tree->root_block) return -KNRV_EINVAL;
    // The empty tree is a root index node over one empty leaf: the leaf is the first to fill and the
    // root the first node of the right edge.
    uint8_t* root = lrbtree_block_page(tree->root_block);
    if (lrbtree_node_count(root) != 1) return -KNRV_EINVAL;
    mblk* leaf = lrbtree_index_child_ref(tree, root, 0);
    if (!leaf || lrbtree_node_count(lrbtree_block_page(leaf)) != 0) {
        if (leaf) mblk_unref(leaf);
        return -KNRV_EINVAL;
    }
    mblk_pin(leaf);
    loader->leaf = leaf;
    loader->leaves = 1;
    // The edge holds a reference of its own on the root, apart from the tree's;
    // nrv_tree_loader_abort drops it.
    mblk_ref(tree->root_block);
    loader->edge.right[1] = tree->root_block;
    loader->edge.last[1] = 0;
    loader->edge.depth = 1;
    loader->edge.last_appended = leaf;
    return 0;
}

// Appends one run at the end of the current leaf. Runs must arrive in ascending LBA order without
// overlap, because each is written behind the last and the order is not checked here.
int nrv_tree_loader_put(nrv_tree_loader* loader, uint64_t lba, uint32_t sectors, uint64_t g) {
    lrbtree* tree = loader->tree;
    // A packet address that does not fit a leaf entry is refused, as the direct path refuses it.
    if (sectors == 0 || sectors > LRBTREE_RUN_MAX || g >= LRBTREE_GPKT_LIMIT) return -KNRV_EINVAL;
    if (loader->key32 ? lba > 0xFFFFFFFFull : lba >= NRV_MDTREE_KEY48_SPAN) return -KNRV_EINVAL;
    // A full leaf is closed only when another run arrives, so no empty leaf is opened after the
    // last run.
    if (loader->written >= loader->fill) {
        const int rc = next_leaf(loader);
        if (rc) return rc;
    }
    uint8_t* page = lrbtree_block_page(loader->leaf);
    lrbtree_make_room(&tree->leaf_format, page, loader->written, 1);
    const lrbtree_run run{lba, (uint16_t)sectors, g};
    const int rc = lrbtree_leaf_put(tree, page, loader->written, &run);
    if (rc) return rc;
    loader->written++;
    loader->sectors += sectors;
    return 0;
}

// Hangs the last leaf, which may be only partly filled, and then switches the tree to its new
// root. If that append fails, the tree's root, depth and mapped count stay as they were.
int nrv_tree_loader_finish(nrv_tree_loader* loader) {
    lrbtree* tree = loader->tree;
    close_leaf(loader);
    int rc = lrbtree_append_right(tree, &loader->edge, loader->leaf, loader->index_fill);
    drop_leaf(loader);
    if (rc == 0) {
        mblk* top = loader->edge.right[loader->edge.depth];
        if (top != tree->root_block) {
            // The old root is a child of the new top now, which holds it; the tree's reference moves.
            mblk_ref(top);
            mblk_unref(tree->root_block);
            tree->root_block = top;
        }
        tree->depth = loader->edge.depth;
        // Root id, depth and mapped sectors are recorded together, and the block holding them is
        // then marked dirty.
        lrbtree_rr_set(tree, LRBTREE_RR_OFF_ROOT_ID, top->id);
        lrbtree_rr_set(tree, LRBTREE_RR_OFF_DEPTH, (uint32_t)tree->depth);
        lrbtree_rr_add(tree, LRBTREE_RR_OFF_MAPPED, (int64_t)loader->sectors);
        mblk_set_dirty(tree->rr_block);
    }
    // Also the normal clean-up: it drops the edge's references. It comes last because top is read
    // through the edge above.
    nrv_tree_loader_abort(loader);
    return rc;
}

// Can be called twice, or on a zeroed loader never started: each pointer is cleared once its
// reference is dropped.
void nrv_tree_loader_abort(nrv_tree_loader* loader) {
    drop_leaf(loader);
    for (int l = 1; l < LRBTREE_PATH_LEVELS; l++) {
        if (loader->edge.right[l]) mblk_unref(loader->edge.right[l]);
        loader->edge.right[l] = nullptr;
    }
}

// ---- rmap ----

int nrv_rmap_create(nrv_log* log, uint64_t n, nrv_rmap** out) {
    *out = nullptr;
    auto* rmap = (nrv_rmap*)knrv_malloc(sizeof(nrv_rmap), KNRV_TAG_SMALL);
    if (!rmap) return -KNRV_ENOMEM;
    memset(rmap, 0, sizeof(*rmap));
    rmap->log = log;
    // Four bytes per sector hold a gpkt of 32 bits; 0 means the sector is unmapped.
    nrv_radix_init(&rmap->radix, log, 4, 0, false);
    const int rc = nrv_radix_grow(&rmap->radix, n);
    if (rc) {
        // Also frees the nodes a failed grow left behind.
        nrv_rmap_destroy(rmap);
        return rc;
    }
    *out = rmap;
    return 0;
}

void nrv_rmap_destroy(nrv_rmap* rmap) {
    if (!rmap) return;
    nrv_radix_destroy(&rmap->radix);
    knrv_free(rmap);
}

int nrv_rmap_set_run(nrv_rmap* rmap, uint64_t lba, uint32_t count, uint16_t eb, uint32_t packet) {
    const gpkt g = nrv_gpkt_make(rmap->log, eb, packet);
    // Testing lba first keeps size - lba from wrapping. With a size of 1000, lba 990 and count 20
    // fail because only 10 sectors remain. The last test keeps each gpkt within its 32-bit
    // element.
    if (lba > rmap->radix.size || count > rmap->radix.size - lba || g + count > 0xFFFFFFFFull) return -KNRV_EINVAL;
    // Overwrites what was there, so the latest call for a sector wins.
    for (uint32_t i = 0; i < count; i++) *(uint32_t*)nrv_radix_elem(&rmap->radix, lba + i) = (uint32_t)(g + i);
    return 0;
}

// Unmaps the sectors of the range whose packet is older than position and returns how many. A
// packet at that very position stays. The range is used up as it goes: with a size of 1000, 990 +
// 20 comes back as 1000 + 10, the part the rmap does not cover.
uint64_t nrv_rmap_trim_before(nrv_rmap* rmap, nrv_mdtree_range* range, uint64_t position) {
    nrv_log* log = rmap->log;
    const uint64_t limit = range->start + range->count < rmap->radix.size ? range->start + range->count : rmap->radix.size;
    uint64_t cleared = 0;
    for (; range->start < limit; range->start++, range->count--) {
        uint32_t* e = (uint32_t*)nrv_radix_elem(&rmap->radix, range->start);
        if (*e == 0) continue;
        const uint16_t eb = nrv_gpkt_eb(log, *e);
        // An element holds no age, so it is derived from the sequence of its EB and its packet
        // number.
        const uint64_t at = nrv_log_pos_make(log->leb_table[eb].sequence, nrv_gpkt_packet(log, *e));
        if (at < position) {
            *e = 0;
            cleared++;
        }
    }
    return cleared;
}

// Loads the rmap into an empty tree and frees it piece by piece on the way. Its pages may be gone
// afterwards even on failure, so the rmap cannot be used for lookups again.
int nrv_rmap_to_tree(nrv_rmap* rmap, uint64_t count, lrbtree* lo) {
    nrv_log* log = rmap->log;
    nrv_tree_loader loader;
    int rc = nrv_tree_loader_start(&loader, lo, "rmap");
    if (rc) {
        nrv_tree_loader_abort(&loader);
        return rc;
    }
    if (count > rmap->radix.size) count = rmap->radix.size;
    for (uint64_t i = 0; i < count;) {
        const uint32_t d = *(uint32_t*)nrv_radix_elem(&rmap->radix, i);
        if (d == 0) {
            i++;
            continue;
        }
        // Joins neighbouring sectors that have consecutive packets, up to LRBTREE_RUN_MAX:
        // elements 50, 51, 52, 90 from LBA 0 on become a run of 3 at gpkt 50 and a run of 1 at
        // gpkt 90.
        uint64_t j = i + 1;
        while (j < count && j - i < LRBTREE_RUN_MAX && *(uint32_t*)nrv_radix_elem(&rmap->radix, j) == d + (j - i)) j++;
        // The leaf change that nrv_tree_loader_put would make is done here, so that memory can be
        // freed at each new leaf; the put below then finds room.
        if (loader.written >= loader.fill) {
            rc = next_leaf(&loader);
            if (rc) break;
            // What lies wholly below the run is in the tree: its pages go back while the tree grows.
            if (j > NRV_RMAP_FREE_SPAN - 1) {
                // Each top slot covers 524288 sectors, so the first j >> 19 slots end at or below
                // j. The start of the current run may be among them, but i, j and d are already
                // held in locals. Slots freed earlier are null and are passed over.
                for (uint64_t t = 0; t < (j >> 19) && t < rmap->radix.top_bytes / sizeof(void*); t++)
                    nrv_radix_free(&rmap->radix, &rmap->radix.top[t], NRV_RADIX_LEVEL_MID, NRV_RADIX_MID_SLOTS - 1);
            }
        }
        rc = nrv_tree_loader_put(&loader, i, (uint32_t)(j - i), d);
        if (rc) break;
        // Counted only once the run is in the tree.
        count_valid(log, d, (uint32_t)(j - i));
        i = j;
    }
    if (rc) {
        nrv_tree_loader_abort(&loader);
        return rc;
    }
    return nrv_tree_loader_finish(&loader);
}

// ---- rsort ----

namespace {

// The position has 40 bits: the top 8 sit above the LBA in key, the rest in pos_low. Position
// 0x1200000034 stores 0x12 in the top byte of key and 0x34 in pos_low.
uint64_t entry_lba(const nrv_rsort_entry* e) { return e->key & NRV_RSORT_LBA_MASK; }
uint64_t entry_pos(const nrv_rsort_entry* e) { return (e->key >> 56) << 32 | e->pos_low; }
uint64_t entry_len(const nrv_rsort_entry* e) { return e->length & NRV_RSORT_LEN_MASK; }
// Cleared means that both LBA and length are 0; an entry at LBA 0 with a length is still live.
bool entry_cleared(const nrv_rsort_entry* e) { return entry_lba(e) + entry_len(e) == 0; }
void entry_set(nrv_rsort_entry* e, uint64_t lba, uint64_t pos, uint32_t length) {
    e->key = (lba & NRV_RSORT_LBA_MASK) | ((pos >> 32) & 0xFF) << 56;
    e->pos_low = (uint32_t)pos;
    e->length = length;
}
// Drops the trim flag along with the length but keeps the position.
void entry_clear(nrv_rsort_entry* e) { entry_set(e, 0, entry_pos(e), 0); }
// A trim hides what is older than its position: a packet written at that very position wins over it.
bool entry_newer(const nrv_rsort_entry* e, const nrv_rsort_entry* than) {
    return entry_pos(e) > entry_pos(than) ||
           (entry_pos(e) == entry_pos(than) && (than->length & NRV_RSORT_TRIM) && !(e->length & NRV_RSORT_TRIM));
}

// Sets the full capacity ahead of the first grow, which would otherwise fix it at its own smaller
// size. The shift of 17 is for 16-byte elements: 8 bits of leaf index and 9 of mid index.
void set_capacity(nrv_radix* a, uint64_t capacity) {
    a->capacity = capacity;
    a->top_bytes = (uint32_t)((capacity >> 17) * sizeof(void*) + sizeof(void*));
}

// Last index whose LBA is at most value.
uint64_t search(const nrv_radix* a, uint64_t count, uint64_t value) {
    // An empty array gives 0, and so does a value below the first LBA, so a result of 0 alone does
    // not prove a match. Among equal LBAs the last is found: 5, 9, 9, 20 searched for 9 gives
    // index 2.
    if (count == 0) return 0;
    if (value >= entry_lba(nrv_rsort_at(a, count - 1))) return count - 1;
    if (value < entry_lba(nrv_rsort_at(a, 0))) return 0;
    uint64_t lo = 0, hi = count - 1;   // lba(lo) <= value < lba(hi)
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (entry_lba(nrv_rsort_at(a, mid)) <= value) lo = mid;
        else hi = mid;
    }
    return lo;
}

// Writes the first n sectors of an entry to the tree. A trim writes nothing: it has done its work
// by hiding older entries, and its sectors stay unmapped.
int emit(nrv_rsort* rs, const nrv_rsort_entry* s, uint64_t n) {
    if (s->length & NRV_RSORT_TRIM) return 0;
    nrv_log* log = rs->log;
    // Undoes the position built by nrv_rsort_add: the quotient is the EB's place in age order, not
    // its number, so it is mapped back through ordinal_to_eb.
    const uint64_t pos = entry_pos(s) - NRV_GPKT_BASE;
    const uint64_t ordinal = pos / log->gpkt_stride;
    if (ordinal >= log->eb_count || !log->ordinal_to_eb || log->ordinal_to_eb[ordinal] == NRV_EB_NONE)
        return -KNRV_EINVAL;
    const gpkt first = nrv_gpkt_make(log, log->ordinal_to_eb[ordinal], (uint32_t)(pos % log->gpkt_stride));
    uint64_t lba = entry_lba(s);
    gpkt g = first;
    // An entry can be longer than a leaf run allows, so it is split, with LBA and gpkt advancing
    // together.
    for (uint64_t left = n; left;) {
        const uint32_t piece = left < LRBTREE_RUN_MAX ? (uint32_t)left : LRBTREE_RUN_MAX;
        // LBAs are stored relative to the tree's own start, which nrv_rsort_to_trees puts in
        // lba_base.
        const int rc = nrv_tree_loader_put(&rs->loader, lba - rs->lba_base, piece, g);
        if (rc) return rc;
        rs->emitted++;
        lba += piece;
        g += piece;
        left -= piece;
    }
    count_valid(log, first, (uint32_t)n);
    return 0;
}

// Loads one tree from entries [col, count); entry count only stops the scan. *resume gets where it
// stopped.
int load_tree(nrv_rsort* rs, lrbtree* tree, uint64_t col, uint64_t count, uint64_t* resume) {
    nrv_radix* a = &rs->output;
    int rc = nrv_tree_loader_start(&rs->loader, tree, "rsort");
    if (rc) {
        nrv_tree_loader_abort(&rs->loader);
        return rc;
    }
    // Each round settles the LBAs from the first live entry up to cut: the newest entry there is
    // emitted, then all entries considered lose what lies below cut. Every round moves forward,
    // and the array stays sorted.
    while (col < count) {
        nrv_rsort_entry* s = nrv_rsort_at(a, col);
        // Index col + 1 can equal count, so an entry must exist there; the end markers added by
        // nrv_rsort_sort provide it.
        const nrv_rsort_entry* after = nrv_rsort_at(a, col + 1);
        uint64_t i = col + 1;
        uint64_t cut;
        // Nothing overlaps s, so it goes out whole.
        if (entry_lba(after) >= entry_lba(s) + entry_len(s)) {
            rc = emit(rs, s, entry_len(s));
            cut = entry_lba(s) + entry_len(s);
        } else {
            bool head = false;
            int64_t gap = 0;
            bool stop = false;
            for (; i <= count; i++) {
                nrv_rsort_entry* e = nrv_rsort_at(a, i);
                if (entry_cleared(e)) continue;
                if (entry_lba(e) == entry_lba(s)) {
                    // Among entries with the same start, the newest takes over as s and the scan
                    // goes on against its length.
                    if (entry_newer(e, s)) {
                        s = e;
                        // A newer entry at count with the same LBA ends the load before anything
                        // from col on is consumed. Those entries begin where the next tree does,
                        // and *resume passes them on.
                        if (i == count) {
                            stop = true;
                            break;
                        }
                    }
                    continue;
                }
                // Negative when e starts inside s. An older e in there is passed over; its covered
                // part is removed below.
                gap = (int64_t)(entry_lba(e) - (entry_lba(s) + entry_len(s)));
                if (gap >= 0) break;
                if (entry_newer(e, s)) {
                    head = true;
                    break;
                }
            }
            if (stop) break;
            if (i > count) i = count;
            if (head) {
                // Only the part before the newer entry is written. For s at LBA 100 with length 50
                // and a newer e at 120, gap is -30, so 20 sectors go out and cut is 120.
                rc = emit(rs, s, (uint64_t)((int64_t)entry_len(s) + gap));
                cut = entry_lba(nrv_rsort_at(a, i));
            } else {
                rc = emit(rs, s, entry_len(s));
                cut = entry_lba(s) + entry_len(s);
            }
        }
        if (rc) break;
        for (uint64_t k = col; k < i; k++) {
            nrv_rsort_entry* e = nrv_rsort_at(a, k);
            if (entry_cleared(e)) continue;
            const uint64_t lba = entry_lba(e), end = lba + entry_len(e);
            if (end <= cut) {
                entry_clear(e);
            } else if (lba < cut) {
                const uint64_t diff = cut - lba;
                // The front is cut off, and a data entry's position moves along with it: LBA 100,
                // length 50, position 1000 cut at 120 becomes LBA 120, length 30, position 1020. A
                // trim has one position for its whole range and keeps it.
                const uint64_t pos = (e->length & NRV_RSORT_TRIM) ? entry_pos(e) : entry_pos(e) + diff;
                entry_set(e, cut, pos, (uint32_t)((e->length & NRV_RSORT_TRIM) | (entry_len(e) - diff)));
            }
        }
        while (col < count && entry_cleared(nrv_rsort_at(a, col))) col++;
    }
    *resume = col;
    if (rc) {
        nrv_tree_loader_abort(&rs->loader);
        return rc;
    }
    return nrv_tree_loader_finish(&rs->loader);
}

}  // namespace

nrv_rsort_entry* nrv_rsort_at(const nrv_radix* array, uint64_t i) { return (nrv_rsort_entry*)nrv_radix_elem(array, i); }

// Fixes the size limits and allocates the histogram; the entry pages come later, through
// nrv_rsort_reserve. nrv_rsort_destroy cleans up either failure.
int nrv_rsort_create(nrv_log* log, nrv_bdev* bdev, uint64_t n, nrv_rsort** out) {
    *out = nullptr;
    auto* rs = (nrv_rsort*)knrv_malloc(sizeof(nrv_rsort), KNRV_TAG_SMALL);
    if (!rs) return -KNRV_ENOMEM;
    memset(rs, 0, sizeof(*rs));
    rs->log = log;
    rs->bdev = bdev;
    // The 2 extra entries are the markers that nrv_rsort_sort adds.
    rs->capacity = (uint32_t)((n < NRV_RSORT_MAX_REQUEST ? n : NRV_RSORT_MAX_REQUEST) + 2);
    const uint64_t rounded = ((uint64_t)rs->capacity + NRV_RSORT_STEP - 1) / NRV_RSORT_STEP * NRV_RSORT_STEP;
    nrv_radix_init(&rs->input, log, 16, 0, false);
    nrv_radix_init(&rs->output, log, 16, 0, false);
    // Rounded up to whole steps, because nrv_rsort_reserve grows by steps and the last one would
    // otherwise exceed the capacity.
    set_capacity(&rs->input, rounded);
    set_capacity(&rs->output, rounded);
    rs->histogram = (uint32_t*)knrv_malloc(NRV_RSORT_HISTOGRAM_BYTES, KNRV_TAG_LARGE);
    if (!rs->histogram || nrv_log_order_index(log)) {
        nrv_rsort_destroy(rs);
        return -KNRV_ENOMEM;
    }
    *out = rs;
    return 0;
}

void nrv_rsort_destroy(nrv_rsort* rsort) {
    if (!rsort) return;
    nrv_tree_loader_abort(&rsort->loader);
    nrv_radix_destroy(&rsort->input);
    nrv_radix_destroy(&rsort->output);
    knrv_free(rsort->histogram);
    // The ordinal tables belong to the log but end with the rsort, so a second rsort on the same
    // log would lose them too. Cleared pointers make nrv_rsort_add and emit refuse.
    nrv_log* log = rsort->log;
    knrv_free(log->eb_to_ordinal);
    knrv_free(log->ordinal_to_eb);
    log->eb_to_ordinal = log->ordinal_to_eb = nullptr;
    knrv_free(rsort);
}

// Makes room for extra more entries plus the two markers. Both arrays grow alike because the sort
// copies between them.
int nrv_rsort_reserve(nrv_rsort* rsort, uint64_t extra) {
    const uint64_t need = (uint64_t)rsort->count + extra + 2;
    if (rsort->grown >= need) return 0;
    uint64_t steps = rsort->steps;
    while (steps * NRV_RSORT_STEP < need) steps++;
    // Keeps the entry count within the 32-bit fields it is stored in.
    if (steps * NRV_RSORT_STEP > 0xFFFDFFFEull) return -KNRV_ENOMEM;
    int rc = nrv_radix_grow(&rsort->input, steps * NRV_RSORT_STEP);
    if (rc == 0) rc = nrv_radix_grow(&rsort->output, steps * NRV_RSORT_STEP);
    if (rc) return rc;
    // Updated only after both arrays have grown. After a failure the next call tries again, and an
    // array that already has the size is left as it is.
    rsort->steps = (uint32_t)steps;
    rsort->grown = (uint32_t)(steps * NRV_RSORT_STEP);
    return 0;
}

// Appends one range in any LBA order; a later overlap is settled by position, not by the order of
// calls.
int nrv_rsort_add(nrv_rsort* rsort, const nrv_mdtree_range* range, bool trim, uint16_t eb, uint32_t packet) {
    nrv_log* log = rsort->log;
    if (range->count == 0 || range->count > NRV_RSORT_LEN_MASK || range->start >= NRV_RSORT_END ||
        !log->eb_to_ordinal || eb >= log->channel->geometry.num_erase_blocks || log->eb_to_ordinal[eb] == NRV_ORDINAL_NONE)
        return -KNRV_EINVAL;
    // Room for this entry and the two markers.
    if (rsort->grown < (uint64_t)rsort->count + 3) {
        const int rc = nrv_rsort_reserve(rsort, 1);
        if (rc) return rc;
    }
    // Ordinals rise with the age order of the EBs, so comparing two positions compares their ages.
    // Ordinal 2, packet 7 and a stride of 1000 give NRV_GPKT_BASE + 2007.
    const uint64_t pos = (uint64_t)log->eb_to_ordinal[eb] * log->gpkt_stride + packet + NRV_GPKT_BASE;
    entry_set(nrv_rsort_at(&rsort->input, rsort->count), range->start, pos,
              (uint32_t)range->count | (trim ? NRV_RSORT_TRIM : 0));
    rsort->count++;
    return 0;
}

// Adds a trim known only by its log position, whose EB may no longer be part of the log; it then
// goes to a place that hides the same packets.
int nrv_rsort_add_trim_at(nrv_rsort* rsort, const nrv_mdtree_range* range, uint64_t position) {
    nrv_log* log = rsort->log;
    const uint64_t sequence = nrv_log_pos_sequence(position);
    uint32_t n = 0;
    while (n < log->linked_ebs && log->ordinal_to_eb[n] != NRV_EB_NONE) n++;
    uint32_t lo = 0, hi = n;   // first ordinal whose sequence is not below
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (log->leb_table[log->ordinal_to_eb[mid]].sequence < sequence) lo = mid + 1;
        else hi = mid;
    }
    // With EBs of sequence 5, 7 and 9, a trim of sequence 7 finds its own EB. One of sequence 8
    // ends with lo at 2 and is placed behind the last packet of the EB with sequence 7, still
    // older than all of sequence 9.
    if (lo < n && log->leb_table[log->ordinal_to_eb[lo]].sequence == sequence) {
        // A packet past the EB (a tag from the media) would reach into the positions of newer EBs.
        const uint32_t packet = nrv_log_pos_index(position);
        return nrv_rsort_add(rsort, range, true, log->ordinal_to_eb[lo],
                             packet < log->packets_per_eb ? packet : log->packets_per_eb);
    }
    // Older than the oldest EB: nothing the log still holds is older, so it hides nothing.
    if (lo == 0) return 0;
    // Past the last packet of the EB before it (the stride leaves that position free): at the last
    // packet itself the trim would tie with a packet there and lose to it.
    return nrv_rsort_add(rsort, range, true, log->ordinal_to_eb[lo - 1], log->packets_per_eb);
}

// Sorts by LBA in three stable passes and leaves the result in output. Input is freed at the end,
// so nothing can be added or sorted again.
int nrv_rsort_sort(nrv_rsort* rsort) {
    nrv_radix* in = &rsort->input;
    nrv_radix* out = &rsort->output;
    int rc = nrv_rsort_reserve(rsort, 0);
    if (rc) return rc;
    // Added before the sort so that it moves to its place between the entries of the low and the
    // high tree.
    entry_set(nrv_rsort_at(in, rsort->count), NRV_RSORT_BOUNDARY, NRV_RSORT_POS_NONE, 1);
    rsort->count++;
    rsort->boundary = NRV_RSORT_BOUNDARY;
    uint32_t* h = rsort->histogram;
    memset(h, 0, NRV_RSORT_HISTOGRAM_BYTES);
    // One pass fills all three tables, since reordering entries does not change how often a digit
    // occurs.
    for (uint64_t i = 0; i < rsort->count; i++) {
        const uint64_t lba = entry_lba(nrv_rsort_at(in, i));
        h[lba & 0xFFFF]++;
        h[65536 + ((lba >> 16) & 0xFFFF)]++;
        h[131072 + ((lba >> 32) & 0xFFFF)]++;
    }
    // Turns counts into start indexes: counts 3, 0, 2 become 0, 3, 3.
    for (uint32_t t = 0; t < 3; t++) {
        uint32_t sum = 0;
        for (uint32_t k = 0; k < 65536; k++) {
            const uint32_t c = h[t * 65536 + k];
            h[t * 65536 + k] = sum;
            sum += c;
        }
    }
    // Three passes alternate between the arrays, so the last one writes to output.
    const nrv_radix* from[3] = {in, out, in};
    const nrv_radix* to[3] = {out, in, out};
    for (uint32_t pass = 0; pass < 3; pass++) {
        uint32_t* table = h + pass * 65536;
        // Entries are taken in order and each bucket fills upwards, so equal digits keep their
        // order; the later passes depend on that.
        for (uint64_t i = 0; i < rsort->count; i++) {
            const nrv_rsort_entry* e = nrv_rsort_at(from[pass], i);
            const uint32_t digit = (uint32_t)(entry_lba(e) >> (16 * pass)) & 0xFFFF;
            *nrv_rsort_at(to[pass], table[digit]++) = *e;
        }
    }
    // Can be appended unsorted: nrv_rsort_add refuses starts at or above NRV_RSORT_END. It gives
    // load_tree the entry it reads one past the last.
    entry_set(nrv_rsort_at(out, rsort->count), NRV_RSORT_END, NRV_RSORT_POS_NONE, 1);
    rsort->count++;
    nrv_radix_destroy(in);
    return 0;
}

// Builds the low tree from the entries up to the boundary marker and, if hi is given, the high
// tree from the rest, with LBAs counted from hi_start.
int nrv_rsort_to_trees(nrv_rsort* rsort, lrbtree* lo, lrbtree* hi, uint64_t hi_start) {
    nrv_radix* a = &rsort->output;
    const uint64_t b = search(a, rsort->count, NRV_RSORT_BOUNDARY);
    const uint64_t c = search(a, rsort->count, NRV_RSORT_END);
    uint64_t resume = 0;
    rsort->lba_base = 0;
    int rc = load_tree(rsort, lo, 0, b, &resume);
    if (rc) return rc;
    // The marker must not be loaded as data, so it is cleared and the second scan skips it.
    entry_set(nrv_rsort_at(a, b), 0, 0, 0);
    // If the low tree used up everything before the marker, the high tree starts behind it.
    // Otherwise it starts at the entries left over, which reach or begin at the boundary.
    if (resume == b) resume = b + 1;
    rsort->resume = (uint32_t)resume;
    if (!hi) return 0;
    rsort->lba_base = hi_start;
    return load_tree(rsort, hi, resume, c, &resume);
}
