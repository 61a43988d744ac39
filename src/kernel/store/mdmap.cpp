// The metadata map: its sub-ranges and their trees, the split of every range across them under the
// map's reader-writer spin lock, add, update, enumerate, set-up, save and compaction, statistics texts.
#include <cstdarg>
#include <cstring>

#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "store/log.h"
#include "store/mblk.h"
#include "store/mdmap.h"
#include "store/tree.h"

// A map made without a log still needs a string for the "%s" of its messages, so LRBTREE_NO_NAME
// stands in.
static const char* map_name(const nrv_mdtree* map) {
    return map->log != nullptr ? map->log->name : LRBTREE_NO_NAME;
}

// Builds the map and its sub-ranges in one go. *out stays null until everything has succeeded, so
// a caller cannot pick up a half-made map after an error.
int mdtree_create(nrv_mdtree** out, nrv_log* log, uint64_t capacity, uint64_t lbalimit) {
    *out = nullptr;
    nrv_mdtree* map = (nrv_mdtree*)knrv_malloc(sizeof(nrv_mdtree), KNRV_TAG_SMALL);
    if (map == nullptr) {
        return -KNRV_ENOMEM;
    }
    // The zeroing matters beyond the counters: a slot whose tree could not be made keeps start and
    // end at 0, so it matches no sector in change_held and is skipped by the enumeration.
    memset(map, 0, sizeof(*map));
    map->capacity = capacity;
    map->lbalimit = lbalimit;
    map->log = log;
    knrv_rwlock_ops.init(&map->lock, NRV_MDTREE_LOCK_NAME);
    // Sub-ranges are added in ascending order of sectors, because change_held and
    // nrv_mdtree_enumerate walk the array once from front to back. With lbalimit at or below
    // NRV_MDTREE_LO_END there is no "hi", and "sys" moves from slot 2 to slot 1, which also
    // changes its rr_id.
    int rc = mdtree_add_range(map, NRV_MDTREE_LO_NAME, 0, NRV_MDTREE_LO_END);
    if (rc == 0 && lbalimit > NRV_MDTREE_LO_END) {
        rc = mdtree_add_range(map, NRV_MDTREE_HI_NAME, NRV_MDTREE_LO_END, lbalimit);
    }
    if (rc == 0) {
        rc = mdtree_add_range(map, NRV_MDTREE_SYS_NAME, NRV_MDTREE_SYS_START, NRV_MDTREE_SYS_END);
    }
    // mdtree_destroy walks range_count slots, so it also takes down the sub-ranges made before the
    // failing one, along with the lock and the map itself.
    if (rc != 0) {
        mdtree_destroy(map);
        return rc;
    }
    *out = map;
    return 0;
}

// Takes the next slot of the map and gives it a tree covering [start, end). The lock is not taken
// here, so this belongs to set-up, before others can reach the map.
int mdtree_add_range(nrv_mdtree* map, const char* name, uint64_t start, uint64_t end) {
    if (map->range_count >= NRV_MDTREE_MAX_RANGES) {
        knrv_print(NRV_MSG_MDTREE_RANGE_FULL, KNRV_LEVEL_ERROR, map_name(map), name, (unsigned long long)start,
                   (unsigned long long)end);
        return -KNRV_ENOSPC;
    }
    // The width follows the sub-range's bounds, not its span: "lo" and "sys" span the same 2^32
    // sectors, yet only "lo" has 32-bit keys.
    uint32_t bits = end <= NRV_MDTREE_KEY32_END ? 32 : 48;
    // Keys past 48 bits would be cut short in every entry and fall out of order.
    if (end <= start || end - start > NRV_MDTREE_KEY48_SPAN) {
        return -KNRV_EINVAL;
    }
    // The slot is claimed after both checks have passed, so a refused range leaves range_count as
    // it was.
    nrv_mdtree_subrange* r = &map->ranges[map->range_count++];
    // Each sub-range gets its own span of node ids, one per 16 sectors, so trees sharing the log's
    // block ids do not collide. "lo" ends at 0x100000000 >> 4 = 0x10000000 above the base, which
    // is exactly where the ids of "hi" begin.
    uint64_t first = (start >> NRV_MDTREE_NODE_ID_SHIFT) + NRV_MDTREE_NODE_ID_BASE;
    uint64_t last = (end >> NRV_MDTREE_NODE_ID_SHIFT) + NRV_MDTREE_NODE_ID_BASE;
    lrbtree* tree = nullptr;
    int rc = lrbtree_create(&tree, map->log, bits, first, last);
    if (rc != 0) {
        return rc;  // the slot stays counted, without a tree
    }
    r->start = start;
    r->end = end;
    r->tree = tree;
    r->name = name;
    // Callers of the tree pass sectors relative to start, so base is what turns its keys back into
    // absolute sectors.
    tree->base = start;
    return 0;
}

// Takes no lock and frees it at the end, so nobody else may be using the map by now. A null map is
// accepted and ignored.
void mdtree_destroy(nrv_mdtree* map) {
    if (map == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < map->range_count; i++) {
        lrbtree_destroy(map->ranges[i].tree);
        map->ranges[i].tree = nullptr;
    }
    knrv_rwlock_ops.destroy(&map->lock);
    knrv_free(map);
}

namespace {

// Keeps the interrupt level that write_lock saved next to the map it belongs to, because the
// matching write_unlock has to hand back that same level. It lives on the stack of the function
// holding the lock; nothing unlocks it automatically, so every path out must call write_unlock.
struct write_guard {
    nrv_mdtree* map;
    KIRQL irql;
};

void write_lock(write_guard* g, nrv_mdtree* map) {
    g->map = map;
    knrv_rwlock_ops.write_lock(&map->lock, &g->irql);
}

void write_unlock(write_guard* g) { knrv_rwlock_ops.write_unlock(&g->map->lock, g->irql); }

// Id of the root record of the tree in slot i. It depends on the slot alone, so mdtree_attach
// finds what mdtree_init_empty made just as long as the sub-ranges were added in the same order
// and number.
uint64_t rr_id(uint32_t i) { return LRBTREE_RR_ID_BASE + LRBTREE_RR_ID_STRIDE * i; }

}  // namespace

// Gives every tree a fresh, empty root under its slot's id. The loop stops at the first error, a
// slot without a tree counting as one (-KNRV_EINVAL), and trees already initialised stay so.
int mdtree_init_empty(nrv_mdtree* map) {
    write_guard g;
    write_lock(&g, map);
    int rc = 0;
    for (uint32_t i = 0; i < map->range_count && rc == 0; i++) {
        lrbtree* tree = map->ranges[i].tree;
        rc = tree != nullptr ? lrbtree_init_empty(tree, rr_id(i)) : -KNRV_EINVAL;
    }
    write_unlock(&g);
    return rc;
}

// The counterpart of mdtree_init_empty for a log that already holds the trees: same slots, same
// ids, same stop at the first error. After a failure some trees may be attached and others not,
// which mdtree_detach clears up.
int mdtree_attach(nrv_mdtree* map) {
    write_guard g;
    write_lock(&g, map);
    int rc = 0;
    for (uint32_t i = 0; i < map->range_count && rc == 0; i++) {
        lrbtree* tree = map->ranges[i].tree;
        rc = tree != nullptr ? lrbtree_attach(tree, rr_id(i)) : -KNRV_EINVAL;
    }
    write_unlock(&g);
    return rc;
}

// Saves all trees under one hold of the write lock, so no add or update can fall between two of
// them and the saved roots belong to the same state of the map.
int mdtree_save(nrv_mdtree* map) {
    write_guard g;
    write_lock(&g, map);
    for (uint32_t i = 0; i < map->range_count; i++) {
        if (map->ranges[i].tree != nullptr) {
            lrbtree_save(map->ranges[i].tree);
        }
    }
    write_unlock(&g);
    return 0;
}

// Compacts the trees one after the other with the write lock held throughout, so changes and
// enumerations wait until it is done. Slots without a tree are passed over, while the first error
// ends the loop and leaves the later trees unpacked.
int mdtree_compact(nrv_mdtree* map) {
    write_guard g;
    write_lock(&g, map);
    int rc = 0;
    for (uint32_t i = 0; i < map->range_count && rc == 0; i++) {
        lrbtree* tree = map->ranges[i].tree;
        if (tree == nullptr) {
            continue;
        }
        // A tree in its error state is not worth packing: the checkpoint refuses it anyway.
        rc = tree->error != 0 ? -KNRV_EINVAL : lrbtree_compact(tree);
    }
    write_unlock(&g);
    return rc;
}

namespace {

// The map's change of one range, cut across the sub-ranges; add and update differ in the piece step.
typedef int (*piece_fn)(lrbtree* tree, uint64_t start, uint64_t count, uint64_t* gpkt, uint64_t tag,
                        uint64_t* counter, void* arg);

// Inserts consecutive sectors as runs of at most LRBTREE_RUN_MAX, moving the packet address on by
// each run's length. With a maximum of M, a count of 2M + 5 becomes runs of M, M and 5. If a run
// fails, the ones before it are not taken back.
int add_piece(lrbtree* tree, uint64_t start, uint64_t count, uint64_t* gpkt, uint64_t tag, uint64_t* counter,
              void* arg) {
    (void)tag;
    while (count > 0) {
        uint64_t len = count < LRBTREE_RUN_MAX ? count : LRBTREE_RUN_MAX;
        nrv_mdtree_range run = {start, len};
        int rc = lrbtree_update(tree, &run, *gpkt, LRBTREE_TAG_INSERT, counter, arg);
        if (rc != 0) {
            return rc;
        }
        *gpkt = *gpkt < LRBTREE_GPKT_SPECIAL ? *gpkt : nrv_gpkt_advance(tree->log, *gpkt, len);
        // The packet address has already moved on here, also after the last run, because
        // change_held hands the same variable to the next sub-range. Addresses below
        // LRBTREE_GPKT_SPECIAL are repeated unchanged for every run.
        start += len;
        count -= len;
    }
    return 0;
}

// Hands the whole piece to the tree in one call with packet address 0; what happens to the sectors
// is decided by tag. The caller's gpkt is left alone.
int update_piece(lrbtree* tree, uint64_t start, uint64_t count, uint64_t* gpkt, uint64_t tag, uint64_t* counter,
                 void* arg) {
    (void)gpkt;
    nrv_mdtree_range piece = {start, count};
    return lrbtree_update(tree, &piece, 0, tag, counter, arg);
}

// Needs the map's write lock held and a range that does not wrap. Walks the sub-ranges in order
// and calls step on the part of the range inside each. For 16 sectors from 0xfffffff8, "lo" gets 8
// at offset 0xfffffff8 and "hi" gets 8 at offset 0. An error leaves the pieces already changed as
// they are.
int change_held(nrv_mdtree* map, nrv_mdtree_range* range, uint64_t gpkt, uint64_t tag, uint64_t* counter, void* arg,
                piece_fn step, const char* failed) {
    uint64_t first = range->start;
    uint64_t end = range->start + range->count;
    uint64_t current = first;
    int rc = 0;
    for (uint32_t i = 0; i < map->range_count && current < end && rc == 0; i++) {
        nrv_mdtree_subrange* r = &map->ranges[i];
        // stop is at most r->end, so a successful step moves current either to the end of the
        // range or out of this sub-range, and the body runs at most once per sub-range.
        while (rc == 0 && current < end && r->start <= current && current < r->end) {
            if (r->tree == nullptr || r->tree->error != 0 || r->tree->depth < 0) {
                rc = -KNRV_EINVAL;
                break;
            }
            uint64_t stop = end < r->end ? end : r->end;
            // The tree sees offsets within its sub-range, which is what lets "sys" use narrow keys
            // although its sectors start at 0xffffff00000000.
            rc = step(r->tree, current - r->start, stop - current, &gpkt, tag, counter, arg);
            if (rc == 0) {
                current = stop;
            }
        }
    }
    // Sectors are left over when the range runs into a gap between sub-ranges or past the last
    // one. The message names the first sector without a home, not the start of the range.
    if (rc == 0 && current < end) {
        knrv_print(failed, KNRV_LEVEL_ERROR, map_name(map), (unsigned long long)current, (unsigned long long)end);
        rc = -KNRV_EINVAL;
    }
    return rc;
}

// Unsigned addition wraps, so an end below the start shows a range running past the last 64-bit
// sector. Without this test change_held would see current >= end at once and report success with
// nothing changed. A range ending exactly at 2^64 also counts as wrapped, since its end becomes 0.
bool range_wraps(nrv_mdtree* map, const nrv_mdtree_range* range, const char* failed) {
    const uint64_t first = range->start, end = range->start + range->count;
    if (end >= first) return false;
    knrv_print(failed, KNRV_LEVEL_ERROR, map_name(map), (unsigned long long)first, (unsigned long long)end);
    return true;
}

// The locked form of change_held, shared by add and update. An empty range succeeds without
// touching the lock, and a wrapped one is refused before it is taken.
int change(nrv_mdtree* map, nrv_mdtree_range* range, uint64_t gpkt, uint64_t tag, uint64_t* counter, void* arg,
           piece_fn step, const char* failed) {
    if (range->count == 0) {
        return 0;
    }
    if (range_wraps(map, range, failed)) return -KNRV_EINVAL;
    write_guard g;
    write_lock(&g, map);
    const int rc = change_held(map, range, gpkt, tag, counter, arg, step, failed);
    write_unlock(&g);
    return rc;
}

}  // namespace

int nrv_mdtree_add(nrv_mdtree* map, nrv_mdtree_range* range, uint64_t gpkt, uint64_t* counter, void* arg) {
    // A packet address that no leaf entry can hold is refused, never cut to 34 bits.
    if (range->count != 0 && gpkt >= LRBTREE_GPKT_LIMIT) {
        return -KNRV_EINVAL;
    }
    return change(map, range, gpkt, LRBTREE_TAG_INSERT, counter, arg, add_piece, NRV_MSG_MDTREE_ADD_FAILED);
}

// The lock is already held while fn runs, so fn must change the map through nrv_mdtree_add_held:
// nrv_mdtree_add and nrv_mdtree_update would try to take the same lock again. As it is a spin
// lock, fn should be short and must not sleep.
int nrv_mdtree_with_write_lock(nrv_mdtree* map, int (*fn)(void* context), void* context) {
    write_guard g;
    write_lock(&g, map);
    const int rc = fn(context);
    write_unlock(&g);
    return rc;
}

// Does the same checks as nrv_mdtree_add and change, in an order that lets an empty range succeed
// whatever its gpkt, but leaves the locking to nrv_mdtree_with_write_lock.
int nrv_mdtree_add_held(nrv_mdtree* map, nrv_mdtree_range* range, uint64_t gpkt, uint64_t* counter, void* arg) {
    if (range->count == 0) return 0;
    if (gpkt >= LRBTREE_GPKT_LIMIT) return -KNRV_EINVAL;
    if (range_wraps(map, range, NRV_MSG_MDTREE_ADD_FAILED)) return -KNRV_EINVAL;
    return change_held(map, range, gpkt, LRBTREE_TAG_INSERT, counter, arg, add_piece, NRV_MSG_MDTREE_ADD_FAILED);
}

int nrv_mdtree_update(nrv_mdtree* map, nrv_mdtree_range* range, uint64_t tag, uint64_t* counter, void* arg) {
    // The limit applies to the whole request before it is split across sub-ranges: 2048 sectors
    // with the insert tag pass, 2049 are refused. Other tags have no such limit.
    if (tag == LRBTREE_TAG_INSERT && range->count > NRV_MDTREE_UPDATE_ZERO_TAG_MAX) {
        return -KNRV_EINVAL;
    }
    return change(map, range, 0, tag, counter, arg, update_piece, NRV_MSG_MDTREE_UPDATE_FAILED);
}

// Reaches just the trees that exist at the time of the call, so it has to come after
// mdtree_create.
void nrv_mdtree_set_invalidate(nrv_mdtree* map, nrv_mdtree_invalidate_fn fn, void* user) {
    for (uint32_t i = 0; i < map->range_count; i++) {
        if (map->ranges[i].tree != nullptr) {
            map->ranges[i].tree->invalidate = fn;
            map->ranges[i].tree->invalidate_user = user;
        }
    }
}

// An on_empty_range callback for finding the first unmapped sector. The enumeration passes the
// stop code on as its result, so -KNRV_EAGAIN tells the caller that a hole was found and the value
// at user is set; with other results it was not written.
int mdtree_stop_at_hole(nrv_mdtree_range* range, void* user) {
    *(uint64_t*)user = range->start;
    return NRV_MDTREE_STOP;
}

namespace {

// Callbacks of a sub-range that does not start at sector 0 see absolute sector numbers.
struct wrap_ctx {
    const nrv_mdtree_range_ops* ops;
    void* user;
    uint64_t base;
};

int wrap_data(nrv_mdtree_range* range, void* user, uint64_t gpkt, nrv_mdtree_run* run) {
    wrap_ctx* w = (wrap_ctx*)user;
    nrv_mdtree_range abs = {range->start + w->base, range->count};
    if (run != nullptr) {
        run->start += w->base;
    }
    // The caller gets a copy of the range, so whatever it does to it stays out of the tree's walk.
    // The run, in contrast, is the tree's own record and is passed through.
    int rc = w->ops->on_data_range(&abs, w->user, gpkt, run);
    // The run goes back to the tree in relative sectors, because NRV_MDTREE_STORE_RUN makes the
    // tree store it. Left absolute, its key would be off by base.
    if (run != nullptr) {
        run->start -= w->base;
    }
    return rc;
}

int wrap_empty(nrv_mdtree_range* range, void* user) {
    wrap_ctx* w = (wrap_ctx*)user;
    nrv_mdtree_range abs = {range->start + w->base, range->count};
    return w->ops->on_empty_range(&abs, w->user);
}

}  // namespace

// Walks the range in ascending order, reporting data and holes, including the holes between and
// after the sub-ranges. Returns 0 once something was reported, -KNRV_ENOENT if nothing was, or the
// code that stopped the walk. Callbacks run with the map's lock held, so they must not call
// functions that take it.
int nrv_mdtree_enumerate(nrv_mdtree* map, nrv_mdtree_range* range, const nrv_mdtree_range_ops* ops, void* user,
                         uint32_t flags) {
    KIRQL irql;
    // Callbacks that store runs back change the tree and need the exclusive lock; the shared one
    // lets several readers walk at once.
    bool exclusive = (flags & NRV_MDTREE_ENUM_EXCLUSIVE) != 0;
    if (exclusive) {
        knrv_rwlock_ops.write_lock(&map->lock, &irql);
    } else {
        knrv_rwlock_ops.read_lock(&map->lock, &irql);
    }
    int result = -KNRV_ENOENT;
    uint64_t current = range->start;
    uint64_t end = range->start + range->count;
    if (end < current) {
        end = ~0ull;  // a range past the last sector ends there
    }
    bool stopped = false;
    for (uint32_t i = 0; i < map->range_count && current < end && !stopped; i++) {
        nrv_mdtree_subrange* r = &map->ranges[i];
        if (r->end <= current) {
            continue;
        }
        // The range starts or continues in a gap before this sub-range, which is reported as a
        // hole. With lbalimit 0x200000000, 32 sectors from 0x1fffffff0 give 16 to "hi", then a
        // hole of 16 from 0x200000000 cut off at the end of the range, before "sys" is reached.
        if (current < r->start) {
            uint64_t stop = end < r->start ? end : r->start;
            if (ops->on_empty_range != nullptr) {
                nrv_mdtree_range hole = {current, stop - current};
                int rc = ops->on_empty_range(&hole, user);
                result = rc;
                if (rc != 0) {
                    stopped = true;
                    break;
                }
            }
            current = stop;
            if (current >= end) {
                break;
            }
        }
        if (r->tree == nullptr || r->tree->error != 0 || r->tree->depth < 0) {
            result = -KNRV_EINVAL;
            stopped = true;
            break;
        }
        uint64_t stop = end < r->end ? end : r->end;
        nrv_mdtree_range piece = {current - r->start, stop - current};
        wrap_ctx w = {ops, user, r->start};
        // A missing callback stays missing in the wrapped set, so the tree sees which kinds the
        // caller wants and the wrappers do not call through a null pointer.
        nrv_mdtree_range_ops wrapped = {ops->on_data_range != nullptr ? wrap_data : nullptr,
                                        ops->on_empty_range != nullptr ? wrap_empty : nullptr};
        // "lo" starts at sector 0, where relative and absolute sectors are the same, so its tree
        // calls the caller's callbacks directly.
        const nrv_mdtree_range_ops* use = r->start != 0 ? &wrapped : ops;
        void* use_user = r->start != 0 ? (void*)&w : user;
        int rc = lrbtree_enumerate(r->tree, &piece, use, use_user, (flags & NRV_MDTREE_ENUM_COALESCE) != 0);
        // -KNRV_ENOENT from one tree means that it had nothing to report, and the walk goes on.
        // Any other nonzero code, a callback's stop included, ends it and becomes the result.
        if (rc != 0 && rc != -KNRV_ENOENT) {
            result = rc;
            stopped = true;
            break;
        }
        // Once a tree gave data or holes, a later tree with nothing to report does not undo that.
        if (rc == 0) {
            result = 0;
        }
        current = stop;
    }
    // What remains lies beyond the last sub-range and is one more hole. The callback's answer
    // replaces the result so far.
    if (!stopped && current < end && ops->on_empty_range != nullptr) {
        nrv_mdtree_range hole = {current, end - current};
        result = ops->on_empty_range(&hole, user);
    }
    if (exclusive) {
        knrv_rwlock_ops.write_unlock(&map->lock, irql);
    } else {
        knrv_rwlock_ops.read_unlock(&map->lock, irql);
    }
    return result;
}

namespace {

// A text being built up in a fixed buffer. used does not pass size, and the first formatting error
// stays in failed and silences all later output, so the callers can print line after line and
// check once in finish_text.
struct text {
    char* buffer;
    uint32_t size;
    uint32_t used;
    int failed;
};

void put(text* t, const char* format, ...) {
    if (t->failed != 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    char* at = t->buffer != nullptr && t->used < t->size ? t->buffer + t->used : nullptr;
    uint32_t room = at != nullptr ? t->size - t->used : 0;
    int n = at != nullptr ? knrv_vsnprintf(at, room, format, args) : 0;
    va_end(args);
    if (n < 0) {
        t->failed = n;
        return;
    }
    // Counts at most the room there was. With size 10 and used 8, a line of 5 characters brings
    // used to 10; from then on at is null and later lines are dropped. A null buffer gives a
    // length of 0.
    t->used += (uint32_t)n < room ? (uint32_t)n : room;
}

struct tree_figures {
    uint64_t leaf_allocs, index_allocs, leaf_frees, index_frees;
    uint64_t leaf_nodes, index_nodes, leaf_cap, index_cap, leaf_entries, index_entries;
};

// Adds to f instead of setting it, so nrv_mdtree_stats can sum several trees; the caller zeroes f
// first. tree->rr must not be null, which both callers check.
void figures(const lrbtree* tree, tree_figures* f) {
    f->leaf_allocs += lrbtree_rr_get(tree, LRBTREE_RR_OFF_LEAF_ALLOCS);
    f->index_allocs += lrbtree_rr_get(tree, LRBTREE_RR_OFF_INDEX_ALLOCS);
    f->leaf_frees += lrbtree_rr_get(tree, LRBTREE_RR_OFF_LEAF_FREES);
    f->index_frees += lrbtree_rr_get(tree, LRBTREE_RR_OFF_INDEX_FREES);
    uint64_t ln = lrbtree_rr_get(tree, LRBTREE_RR_OFF_LEAF_NODES);
    uint64_t in = lrbtree_rr_get(tree, LRBTREE_RR_OFF_INDEX_NODES);
    f->leaf_nodes += ln;
    f->index_nodes += in;
    // Capacity is worked out per tree, since each has its own fan-out; multiplying the summed
    // nodes afterwards would mix them up.
    f->leaf_cap += ln * tree->leaf_format.fanout;
    f->index_cap += in * tree->index_format.fanout;
    f->leaf_entries += lrbtree_rr_get(tree, LRBTREE_RR_OFF_LEAF_ENTRIES);
    f->index_entries += lrbtree_rr_get(tree, LRBTREE_RR_OFF_INDEX_ENTRIES);
}

void put_figures(text* t, const tree_figures* f) {
    put(t, "leaf allocs: %llu\n", (unsigned long long)f->leaf_allocs);
    put(t, "index allocs: %llu\n", (unsigned long long)f->index_allocs);
    put(t, "leaf frees: %llu\n", (unsigned long long)f->leaf_frees);
    put(t, "index frees: %llu\n", (unsigned long long)f->index_frees);
    put(t, "leaf nodes: %llu (%llu)\n", (unsigned long long)f->leaf_nodes, (unsigned long long)f->leaf_cap);
    put(t, "index nodes: %llu (%llu)\n", (unsigned long long)f->index_nodes, (unsigned long long)f->index_cap);
    // Fill level in whole percent, rounded down: 3 entries in room for 8 show as 37%. Without
    // nodes the capacity is 0, and the test avoids dividing by it.
    put(t, "leaf entries: %llu (%llu%%)\n", (unsigned long long)f->leaf_entries,
        (unsigned long long)(f->leaf_cap != 0 ? f->leaf_entries * 100 / f->leaf_cap : 0));
    put(t, "index entries: %llu (%llu%%)\n", (unsigned long long)f->index_entries,
        (unsigned long long)(f->index_cap != 0 ? f->index_entries * 100 / f->index_cap : 0));
    uint64_t bytes = (f->leaf_nodes + f->index_nodes) * LRBTREE_PAGE_BYTES;
    // Rounds up to whole MiB, so a small tree does not show as 0: 1 MiB plus one page is printed
    // as 2MiB.
    put(t, "total memory usage: %lluMiB\n", (unsigned long long)((bytes + (1ull << 20) - 1) >> 20));
}

int finish_text(const text* t) { return t->failed != 0 ? t->failed : (int)t->used; }

}  // namespace

int nrv_mdtree_tree_stats(const lrbtree* tree, char* buffer, uint32_t size) {
    text t = {buffer, size, 0, 0};
    put(&t, "depth: %u\n", (unsigned)tree->depth);
    put(&t, "bits : %u\n", tree->key_bits);
    // The fan-outs and figures are left out while the tree has no root record, as the counters are
    // read from it.
    if (tree->rr == nullptr) {
        return finish_text(&t);
    }
    put(&t, "leaf fan out: %d\n", (int)tree->leaf_format.fanout);
    put(&t, "index fan out: %d\n", (int)tree->index_format.fanout);
    tree_figures f;
    memset(&f, 0, sizeof(f));
    figures(tree, &f);
    put_figures(&t, &f);
    return finish_text(&t);
}

int nrv_mdtree_stats(const nrv_mdtree* map, char* buffer, uint32_t size) {
    text t = {buffer, size, 0, 0};
    put(&t, "capacity: %llu\n", (unsigned long long)map->capacity);
    put(&t, "lbalimit: %llu\n", (unsigned long long)map->lbalimit);
    tree_figures f;
    memset(&f, 0, sizeof(f));
    uint32_t max_depth = 0;
    for (uint32_t i = 0; i < map->range_count; i++) {
        const nrv_mdtree_subrange* r = &map->ranges[i];
        // "lo" starts at 0 and prints in decimal; "hi" starts at 0x100000000, above the limit, and
        // prints in hexadecimal like "sys". The line comes before the tree test, so a sub-range
        // without a tree is still listed.
        if (r->start > NRV_MDTREE_HEX_START) {
            put(&t, "sub-range %d: [0x%14.14llx - 0x%14.14llx]\n", (int)i, (unsigned long long)r->start,
                (unsigned long long)r->end);
        } else {
            put(&t, "sub-range %d: [%14llu - %14llu]\n", (int)i, (unsigned long long)r->start,
                (unsigned long long)r->end);
        }
        const lrbtree* tree = r->tree;
        if (tree == nullptr) {
            continue;
        }
        put(&t, "\tname: %s\n", r->name);
        put(&t, "\tdepth: %u\n", (unsigned)tree->depth);
        put(&t, "\tbits:  %u\n", tree->key_bits);
        put(&t, "\tleaf fan out: %d\n", (int)tree->leaf_format.fanout);
        put(&t, "\tindex fan out: %d\n", (int)tree->index_format.fanout);
        if (tree->rr == nullptr) {
            continue;
        }
        // depth is signed, and a negative one cast to unsigned would become a huge maximum, hence
        // the test for > 0 first.
        if (tree->depth > 0 && (uint32_t)tree->depth > max_depth) {
            max_depth = (uint32_t)tree->depth;
        }
        figures(tree, &f);
    }
    put(&t, "max depth: %u\n", max_depth);
    put_figures(&t, &f);
    return finish_text(&t);
}

namespace {

// Both texts stay far below one print of the named-value read.
const uint32_t kStatsTextBytes = 2048;

// Formats into a temporary buffer through fill and copies it to the node's output. fill's positive
// length is turned into 0 for success; negative errors are passed on.
int show_text(kinfo_buf* buf, const void* object, int (*fill)(const void*, char*, uint32_t)) {
    char* text = (char*)knrv_malloc(kStatsTextBytes, KNRV_TAG_SMALL);
    if (text == nullptr) {
        return -KNRV_ENOMEM;
    }
    int rc = fill(object, text, kStatsTextBytes);
    if (rc >= 0) {
        // The text contains percent signs of its own, so it goes through "%s" and must not be used
        // as the format.
        rc = kinfo_printf(buf, "%s", text);
    }
    knrv_free(text);
    return rc < 0 ? rc : 0;
}

int fill_tree(const void* tree, char* text, uint32_t size) {
    return nrv_mdtree_tree_stats((const lrbtree*)tree, text, size);
}

int fill_map(const void* map, char* text, uint32_t size) {
    return nrv_mdtree_stats((const nrv_mdtree*)map, text, size);
}

int show_tree_stats(void* tree, uint32_t op, kinfo_buf* buf) {
    (void)op;
    return show_text(buf, tree, fill_tree);
}

int show_map_stats(void* map, uint32_t op, kinfo_buf* buf) {
    (void)op;
    return show_text(buf, map, fill_map);
}

}  // namespace

// The nodes keep plain pointers to the trees and the map, so they have to be gone before
// mdtree_destroy. A null parent or map is no error: the device just has no statistics.
int nrv_mdtree_kinfo_create(kinfo_node* parent, nrv_mdtree* map) {
    if (parent == nullptr || map == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < map->range_count; i++) {
        const nrv_mdtree_subrange* r = &map->ranges[i];
        kinfo_node* dir = nullptr;
        if (r->tree == nullptr || kinfo_mkdir(parent, r->name, &dir) != 0) {
            continue;
        }
        (void)kinfo_add_callback_leaf(dir, NRV_MDTREE_STATS_NAME, show_tree_stats, r->tree);
    }
    (void)kinfo_add_callback_leaf(parent, NRV_MDTREE_STATS_NAME, show_map_stats, map);
    return 0;
}

// The write lock keeps walks and changes out while the roots go. The trees stay in their slots, so
// mdtree_init_empty or mdtree_attach can give them roots again.
void mdtree_detach(nrv_mdtree* map) {
    write_guard g;
    write_lock(&g, map);
    for (uint32_t i = 0; i < map->range_count; i++) {
        if (map->ranges[i].tree != nullptr) {
            lrbtree_detach(map->ranges[i].tree);
        }
    }
    write_unlock(&g);
}
