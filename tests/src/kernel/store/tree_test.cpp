// Tests of one logical-range tree: entry formats, slot arithmetic, the in-node searches, empty trees,
// the head cases of update, splits, merges, root growth and collapse, compaction, attach and the
// right-edge loader.
#include <algorithm>
#include <random>

#include "mdtree_rig.h"

namespace {

using rig::Invalidation;

// Fixture for tests of a single tree. make builds an empty tree, and shape lays its leaves out by
// hand where a test needs exact fill levels. insert and remove both go through lrbtree_update,
// which adds the change in mapped sectors to mapped_. The tests then compare runs, leaf counts,
// counters and recorded invalidations, with check run on the tree after the change.
class TreeTest : public rig::TreeRig {
protected:
    // Overwrites tree_, so a test that builds several trees must destroy the old one first. An
    // ASSERT that fails here leaves only this helper; the calling test goes on.
    void make(uint32_t bits) {
        ASSERT_EQ(lrbtree_create(&tree_, &log_, bits, kFirst, kFirst + 100000), 0);
        ASSERT_EQ(lrbtree_init_empty(tree_, LRBTREE_RR_ID_BASE), 0);
        install(tree_);
    }
    void teardown_trees() override { lrbtree_destroy(tree_); }

    // x is the packet of the first sector, and sector start + k lies k packets further on. The
    // whole range becomes one run, so n is bound by the longest run an entry can hold.
    int insert(uint64_t start, uint64_t n, gpkt x) {
        nrv_mdtree_range r = {start, n};
        return lrbtree_update(tree_, &r, x, LRBTREE_TAG_INSERT, &mapped_, nullptr);
    }
    // The tag decides which runs may go: LRBTREE_TAG_ALL removes whatever the range covers, while
    // a log position spares the runs written after it. The packet argument has no meaning for a
    // removal and is passed as 0.
    int remove(uint64_t start, uint64_t n, uint64_t tag = LRBTREE_TAG_ALL) {
        nrv_mdtree_range r = {start, n};
        return lrbtree_update(tree_, &r, 0, tag, &mapped_, nullptr);
    }
    // Back-to-back 1-sector runs whose packets do not follow each other, so nothing merges.
    void fill(uint64_t from, uint32_t n) {
        // Sectors from, from + 2, from + 4 go to packets 0, 7, 14 of EB 1, so neighbours touch
        // neither in sectors nor in packets. The modulo keeps the packet index inside the EB.
        for (uint32_t i = 0; i < n; i++) {
            ASSERT_EQ(insert(from + 2 * i, 1, g(1, (i * 7) % rig::kArea)), 0);
        }
    }
    // Takes the root's children for leaves, which holds only at depth 1. In a deeper tree it would
    // count the entries of an index node.
    uint32_t leaf_count(int child) {
        uint8_t* root = lrbtree_block_page(tree_->root_block);
        return lrbtree_node_count(lrbtree_block_page(lrbtree_index_child(tree_, root, (uint32_t)child)));
    }
    uint32_t root_entries() { return lrbtree_node_count(lrbtree_block_page(tree_->root_block)); }
    // Entries per leaf from left to right, at depth 1 only, as for leaf_count.
    std::vector<uint32_t> leaf_counts() {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < root_entries(); i++) v.push_back(leaf_count((int)i));
        return v;
    }

    // A depth-1 tree whose leaves hold the given numbers of 1-sector runs, 2 sectors apart.
    void shape(const std::vector<uint32_t>& counts) {
        make(32);
        uint8_t* root = lrbtree_block_page(tree_->root_block);
        uint64_t s = 0;
        for (size_t j = 0; j < counts.size(); j++) {
            // The first leaf is the empty one that make hung under the root. Later ones are new
            // and stay unlinked until their entry is put into the root below.
            mblk* leaf = j == 0 ? lrbtree_index_child(tree_, root, 0) : lrbtree_alloc_leaf(tree_);
            ASSERT_NE(leaf, nullptr);
            uint8_t* page = lrbtree_block_page(leaf);
            // Taken before the loop moves s on: the index key of a leaf is the start of its first
            // run. With counts {300, 300} the second leaf gets key 600.
            uint64_t key = s;
            for (uint32_t i = 0; i < counts[j]; i++, s += 2) {
                // lrbtree_make_room also raises the node's entry count, so the slot has to be
                // opened before the run is written into it.
                lrbtree_make_room(&tree_->leaf_format, page, i, 1);
                lrbtree_run r = {s, 1, g(1, (uint32_t)(s % 997))};
                ASSERT_EQ(lrbtree_leaf_put(tree_, page, i, &r), 0);
            }
            // These runs bypass lrbtree_update, so the mapped counter has to be raised by hand.
            // Each run is one sector long, which makes the number of runs the number of sectors
            // too.
            lrbtree_rr_add(tree_, LRBTREE_RR_OFF_MAPPED, counts[j]);
            if (j > 0) {
                uint8_t* e = lrbtree_make_room(&tree_->index_format, root, (uint32_t)j, 1);
                // The child reference of a node in memory is the block's address. It is even,
                // which tells it from the odd form that holds a block id after a save. The
                // reference got from lrbtree_alloc_leaf is not dropped here; it stays with the
                // entry.
                lrbtree_index_encode(tree_, e, key, (uint64_t)(uintptr_t)leaf);
            }
        }
        check(tree_);
    }

    // First id of the node id window. The id itself is not handed out: the root of a new tree gets
    // kFirst + 1 and its leaf kFirst + 2.
    static constexpr uint64_t kFirst = 0xefffff00000000ull;
    lrbtree* tree_ = nullptr;
    // Running sum of the changes lrbtree_update reports. It is unsigned, so a net removal wraps,
    // and tests cast it to int64_t before comparing.
    uint64_t mapped_ = 0;
};

TEST_F(TreeTest, EntryFormatsHoldTheirFieldsAndRefuseRunsThatDoNotFit) {
    make(48);
    uint8_t e[LRBTREE_LEAF48_BYTES] = {};
    lrbtree_run run = {0x123456789ABull, 64, 0x3FFFFFFFEull};
    // The entry is little-endian: start bits 0-31 in bytes 0-3, bits 32-47 in bytes 4-5. Byte 6
    // joins length - 1 in its low six bits with packet bits 32-33 above them, here 63 | 3 << 6 =
    // 0xFF. The low 32 packet bits follow from byte 7.
    ASSERT_EQ(lrbtree_run_encode(tree_, e, &run), 0);
    EXPECT_EQ(lrbtree_get32(e + 0), 0x456789ABu);
    EXPECT_EQ(lrbtree_get16(e + 4), 0x123u);
    EXPECT_EQ(e[6], 0xFF);
    EXPECT_EQ(lrbtree_get32(e + 7), 0xFFFFFFFEu);
    lrbtree_run back;
    lrbtree_run_decode(tree_, e, &back);
    EXPECT_EQ(back.start, run.start);
    EXPECT_EQ(back.length, run.length);
    EXPECT_EQ(back.gpkt, run.gpkt);

    // Length is stored less one in six bits, so 1 to 64 fit and 0 and 65 do not. The packet
    // address has 34 bits, but the all-ones value 0x3FFFFFFFF is refused as well, which leaves
    // 0x3FFFFFFFE as the largest.
    struct Case {
        uint16_t length;
        uint64_t gpkt;
        int rc;
    } cases[] = {{1, 0, 0}, {64, 0x3FFFFFFFEull, 0}, {0, 100, -22}, {65, 100, -22}, {1, 0x3FFFFFFFFull, -22},
                 {1, 0x400000000ull, -22}};
    for (const Case& c : cases) {
        lrbtree_run r = {7, c.length, c.gpkt};
        EXPECT_EQ(lrbtree_run_encode(tree_, e, &r), c.rc) << c.length << " " << c.gpkt;
    }
    // The 32-bit leaf keeps gpkt bits 32-33 beside the length.
    lrbtree* t32 = nullptr;
    // Only the entry format of this tree is used. No node is allocated, so a window without a
    // usable id is enough.
    ASSERT_EQ(lrbtree_create(&t32, &log_, 32, 0, 1), 0);
    uint8_t e32[LRBTREE_LEAF32_BYTES] = {};
    lrbtree_run r32 = {0xFFFFFFF0u, 3, 0x2ABCDEF01ull};
    ASSERT_EQ(lrbtree_run_encode(t32, e32, &r32), 0);
    // Length 3 is stored as 2, and bits 32-33 of 0x2ABCDEF01 are 2, so the byte is 0x82.
    EXPECT_EQ(e32[4], (uint8_t)(2 | (2 << 6)));
    lrbtree_run_decode(t32, e32, &back);
    EXPECT_EQ(back.gpkt, r32.gpkt);
    EXPECT_EQ(back.start, r32.start);
    lrbtree_destroy(t32);
}

// A node of integers standing for entries: checks slot moves against a plain vector.
class SlotModel {
public:
    // Borrows the format from the tree, so the model must not outlive it.
    explicit SlotModel(lrbtree* tree) : f_(&tree->index_format), tree_(tree) { memset(page_, 0, sizeof(page_)); }
    // The first slot is set before the entries are written, because entry i is found by counting
    // from the first slot and wrapping at the fanout.
    void set(uint32_t first, const std::vector<uint32_t>& v) {
        lrbtree_node_set_first(page_, first);
        lrbtree_node_set_count(page_, (uint32_t)v.size());
        for (uint32_t i = 0; i < v.size(); i++) put(i, v[i]);
    }
    // The integer is stored as the entry's key. The child reference is a constant that is not
    // followed.
    void put(uint32_t i, uint32_t v) { lrbtree_index_encode(tree_, lrbtree_entry(f_, page_, i), v, 2); }
    // Reads by entry index, so the result is the logical order wherever the node's first slot
    // lies.
    std::vector<uint32_t> get(uint32_t from, uint32_t n) {
        std::vector<uint32_t> v;
        for (uint32_t i = from; i < from + n; i++) v.push_back((uint32_t)lrbtree_index_key(tree_, page_, i));
        return v;
    }
    std::vector<uint32_t> all() { return get(0, lrbtree_node_count(page_)); }
    const lrbtree_node_format* f_;
    lrbtree* tree_;
    uint8_t page_[LRBTREE_PAGE_BYTES];
};

// Entries sit in a ring of slots, so room can be made by shifting those before the gap down or
// those after it up. After two worked cases, random openings and closings are compared with the
// same change to a vector.
TEST_F(TreeTest, SlotsOpenAndCloseOnTheShorterSide) {
    make(32);
    SlotModel m(tree_);
    uint32_t fan = m.f_->fanout;
    // Opening at 0 with first slot 0 and two entries wraps the first slot and moves nothing.
    m.set(0, {10, 20});
    lrbtree_make_room(m.f_, m.page_, 0, 1);
    // The first slot steps back from 0 to the last slot of the page. The old entries keep their
    // slots but become entries 1 and 2, leaving the new entry 0 to be filled.
    EXPECT_EQ(lrbtree_node_first(m.page_), fan - 1);
    m.put(0, 5);
    EXPECT_EQ(m.all(), (std::vector<uint32_t>{5, 10, 20}));
    // With one entry the entry moves up instead.
    m.set(0, {10});
    lrbtree_make_room(m.f_, m.page_, 0, 1);
    EXPECT_EQ(lrbtree_node_first(m.page_), 0u);
    m.put(0, 5);
    EXPECT_EQ(m.all(), (std::vector<uint32_t>{5, 10}));

    // The seed is fixed, so a failing round comes back on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        uint32_t count = rng() % 60;
        std::vector<uint32_t> v(count);
        // Old entries count from 1000 and new ones from 1, so a misplaced entry shows in the
        // comparison.
        for (uint32_t i = 0; i < count; i++) v[i] = 1000 + i;
        uint32_t first = rng() % fan;
        m.set(first, v);
        // i may equal count, which opens room after the last entry. An empty node can only be
        // opened at 0.
        uint32_t i = count ? rng() % (count + 1) : 0, n = 1 + rng() % 5;
        if (rng() % 2) {
            lrbtree_make_room(m.f_, m.page_, i, n);
            for (uint32_t k = 0; k < n; k++) m.put(i + k, 1u + k);
            std::vector<uint32_t> want = v;
            std::vector<uint32_t> ins;
            for (uint32_t k = 0; k < n; k++) ins.push_back(1u + k);
            want.insert(want.begin() + i, ins.begin(), ins.end());
            ASSERT_EQ(m.all(), want) << "open " << n << " at " << i << " of " << count << " first " << first;
        } else if (count > 0) {
            i = rng() % count;
            // Keeps the closed range inside the node: with 10 entries, i = 8 and n = 5, only 2 are
            // removed.
            n = std::min<uint32_t>(n, count - i);
            uint32_t before = lrbtree_node_first(m.page_);
            lrbtree_remove_slots(m.f_, m.page_, i, n);
            std::vector<uint32_t> want = v;
            want.erase(want.begin() + i, want.begin() + i + n);
            ASSERT_EQ(m.all(), want) << "close " << n << " at " << i << " of " << count;
            if (i + n == count) {
                EXPECT_EQ(lrbtree_node_first(m.page_), before) << "closing the tail moves nothing";
            }
        }
    }
}

TEST_F(TreeTest, MovesWithinANodeAreOverlapSafeAcrossTheWrap) {
    make(32);
    SlotModel m(tree_);
    uint32_t fan = m.f_->fanout;
    // With 30 entries, a first slot of fan - 8 puts entry 8 into slot 0, fan - 3 does so with
    // entry 3 and fan - 1 with entry 1. The wrap thus falls inside the moved pieces as well as
    // outside them.
    for (uint32_t first : {0u, 100u, fan - 8, fan - 3, fan - 1}) {
        // Ten entries move each time. 5 to 6 is right only if copied from the last entry down, 6
        // to 5 only from the first up. 0 to 9 and 9 to 0 overlap in a single entry, and 3 to 3
        // must change nothing.
        for (auto [from, to] : {std::pair<uint32_t, uint32_t>{5, 6}, {6, 5}, {0, 9}, {9, 0}, {3, 3}}) {
            std::vector<uint32_t> v(30);
            for (uint32_t i = 0; i < 30; i++) v[i] = i;
            m.set(first, v);
            // The destination comes before the source in the arguments. Source entries outside the
            // destination keep their values, which is why want starts as a copy of v.
            lrbtree_move_entries(m.f_, m.page_, to, m.page_, from, 10);
            std::vector<uint32_t> want = v;
            std::vector<uint32_t> piece(v.begin() + from, v.begin() + from + 10);
            std::copy(piece.begin(), piece.end(), want.begin() + to);
            EXPECT_EQ(m.all(), want) << "first " << first << " from " << from << " to " << to;
        }
    }
}

TEST_F(TreeTest, InNodeSearchesAgreeWithALinearScan) {
    make(32);
    std::mt19937 rng(11);
    uint8_t page[LRBTREE_PAGE_BYTES];
    for (int round = 0; round < 200; round++) {
        memset(page, 0, sizeof(page));
        uint32_t count = rng() % 80;
        lrbtree_node_set_first(page, rng() % tree_->leaf_format.fanout);
        lrbtree_node_set_count(page, count);
        std::vector<uint64_t> ends, keys;
        uint64_t at = rng() % 50;
        for (uint32_t i = 0; i < count; i++) {
            // Odd rounds leave gaps of 0 to 2 sectors, so many runs touch; even rounds leave wide
            // holes for the probes to hit.
            at += rng() % (round % 2 ? 3 : 5000);
            lrbtree_run r = {at, (uint16_t)(1 + rng() % 64), 20};
            lrbtree_leaf_put(tree_, page, i, &r);
            at += r.length;
            ends.push_back(at);
        }
        for (int probe = 0; probe < 50; probe++) {
            uint64_t key = rng() % (at + 10);
            // A leaf search gives the first run that ends after the key. With ends {10, 20}, key
            // 10 gives 1, a key in a hole gives the run behind the hole, and a key past the last
            // run gives count.
            uint32_t want = (uint32_t)(std::upper_bound(ends.begin(), ends.end(), key) - ends.begin());
            ASSERT_EQ(lrbtree_leaf_search(tree_, page, key), want) << key;
        }
        // Index entries: the first key may be smaller than the rest (0 in a fresh root).
        memset(page, 0, sizeof(page));
        page[LRBTREE_NODE_OFF_LEVEL] = 1;
        lrbtree_node_set_first(page, rng() % tree_->index_format.fanout);
        lrbtree_node_set_count(page, count);
        keys.clear();
        uint64_t k = 0;
        for (uint32_t i = 0; i < count; i++) {
            keys.push_back(k);
            lrbtree_index_encode(tree_, lrbtree_entry(&tree_->index_format, page, i), k, 2);
            // The added 1 keeps the keys strictly ascending, so exactly one entry is the right
            // answer.
            k += 1 + rng() % (round % 3 ? 4 : 100000);
        }
        for (int probe = 0; probe < 50; probe++) {
            uint64_t key = rng() % (k + 10);
            // The last entry whose key is not above the probe, with entry 0 as the answer when no
            // later one qualifies. Its key is not compared: keys {0, 5, 9} and probe 7 give 1, and
            // an empty node gives 0.
            uint32_t want = 0;
            for (uint32_t i = 1; i < count; i++) {
                if (keys[i] <= key) want = i;
            }
            ASSERT_EQ(lrbtree_index_search(tree_, page, key), want) << key;
        }
    }
}

TEST_F(TreeTest, AnEmptyTreeHasOneIndexNodeOverOneEmptyLeaf) {
    make(32);
    EXPECT_EQ(tree_->depth, 1);
    EXPECT_EQ(root_entries(), 1u);
    // Key 0 lets the only leaf take every sector, so the first insertion needs no change to the
    // index.
    EXPECT_EQ(lrbtree_index_key(tree_, lrbtree_block_page(tree_->root_block), 0), 0u);
    EXPECT_EQ(leaf_count(0), 0u);
    const std::pair<uint32_t, uint64_t> counters[] = {
        {LRBTREE_RR_OFF_LEAF_NODES, 1},   {LRBTREE_RR_OFF_INDEX_NODES, 1},   {LRBTREE_RR_OFF_INDEX_ENTRIES, 1},
        {LRBTREE_RR_OFF_LEAF_ENTRIES, 0}, {LRBTREE_RR_OFF_LEAF_ALLOCS, 1},   {LRBTREE_RR_OFF_INDEX_ALLOCS, 1},
        {LRBTREE_RR_OFF_NEXT_ID, kFirst + 3}, {LRBTREE_RR_OFF_FIRST_ID, kFirst}};
    for (auto [offset, value] : counters) {
        EXPECT_EQ(lrbtree_rr_get(tree_, offset), value) << offset;
    }
    // The window's first id is never used; the next ids follow the hint.
    EXPECT_EQ(tree_->root_block->id, kFirst + 1);
    EXPECT_EQ(lrbtree_index_child(tree_, lrbtree_block_page(tree_->root_block), 0)->id, kFirst + 2);
    uint8_t* rr = tree_->rr;
    EXPECT_EQ(rr[0], 2);
    EXPECT_EQ(rr[2] & 0xF, 15);
    check(tree_);

    // Only the hole callback is given, since an empty tree has no run to report. The whole range
    // has to come back as a single hole.
    nrv_mdtree_range all = {0, 1000};
    std::vector<nrv_mdtree_range> holes;
    nrv_mdtree_range_ops ops = {nullptr, [](nrv_mdtree_range* r, void* u) {
                                    ((std::vector<nrv_mdtree_range>*)u)->push_back(*r);
                                    return 0;
                                }};
    EXPECT_EQ(lrbtree_enumerate(tree_, &all, &ops, &holes, 0), 0);
    ASSERT_EQ(holes.size(), 1u);
    EXPECT_EQ(holes[0].start, 0u);
    EXPECT_EQ(holes[0].count, 1000u);
}

TEST_F(TreeTest, NodeIdsWrapInsideTheWindow) {
    // Neither end of the window is handed out, so first to first + 5 leaves four usable ids. The
    // root and its leaf have taken + 1 and + 2.
    ASSERT_EQ(lrbtree_create(&tree_, &log_, 32, kFirst, kFirst + 5), 0);
    ASSERT_EQ(lrbtree_init_empty(tree_, LRBTREE_RR_ID_BASE), 0);
    // Moves the hint to the last usable id, so the next allocation takes it and the one after has
    // to wrap.
    lrbtree_rr_set(tree_, LRBTREE_RR_OFF_NEXT_ID, kFirst + 4);
    mblk* a = lrbtree_alloc_leaf(tree_);
    mblk* b = lrbtree_alloc_leaf(tree_);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->id, kFirst + 4);
    EXPECT_EQ(b->id, kFirst + 3);  // wrapped to first + 1 and 2, taken; then 3
    // The window is now full: the tree latches -12.
    EXPECT_EQ(lrbtree_alloc_leaf(tree_), nullptr);
    EXPECT_EQ(tree_->error, -12);
    // A run in the empty leaf would need no new node; the insertion fails because the latched
    // error is returned first.
    EXPECT_EQ(insert(0, 1, g(0, 0)), -12);
    // These leaves were not linked into the tree, so the test drops their references itself.
    mblk_unref(a);
    mblk_unref(b);
}

struct HeadCase {
    const char* name;
    std::vector<lrbtree_run> before;   // gpkt as packet index of EB 2 (or a special value below 16)
    uint64_t start, count, tag;        // tag 0 inserts at packet 500 of EB 3
    std::vector<lrbtree_run> after;    // gpkt 0 means the inserted run
    std::vector<Invalidation> calls;   // gpkt as packet index of EB 2
    // Mapped sectors afterwards less those before. Overwriting mapped sectors adds nothing:
    // inserting 25 sectors over 15 mapped ones gives 10.
    int64_t delta;
};

TEST_F(TreeTest, UpdateHeadCases) {
    const uint64_t ALL = LRBTREE_TAG_ALL;
    // The first case traced: sectors 90-129 lie at packets 100-139. Inserting 100-109 leaves 90-99
    // at packet 100, and 110-129 now start at packet 100 + 20 = 120. The ten packets from 110 are
    // invalidated for sector 100, and the mapped count stays.
    const HeadCase cases[] = {
        {"insert inside a run splits it in three", {{90, 40, 100}}, 100, 10, 0,
         {{90, 10, 100}, {100, 10, 0}, {110, 20, 120}}, {{100, 110, 10}}, 0},
        {"insert over exactly one run replaces it", {{90, 40, 100}, {130, 5, 300}}, 90, 40, 0,
         {{90, 40, 0}, {130, 5, 300}}, {{90, 100, 40}}, 0},
        {"insert over the tail of a run", {{90, 40, 100}}, 120, 10, 0, {{90, 30, 100}, {120, 10, 0}}, {{120, 130, 10}}, 0},
        {"insert over the head of a run", {{90, 40, 100}}, 80, 20, 0, {{80, 20, 0}, {100, 30, 110}}, {{90, 100, 10}}, 10},
        {"insert into a hole", {{10, 5, 100}, {90, 5, 200}}, 40, 8, 0, {{10, 5, 100}, {40, 8, 0}, {90, 5, 200}}, {}, 8},
        {"insert across runs and holes", {{10, 10, 100}, {25, 5, 200}, {35, 10, 300}}, 15, 25, 0,
         {{10, 5, 100}, {15, 25, 0}, {40, 5, 305}}, {{15, 105, 5}, {25, 200, 5}, {35, 300, 5}}, 10},
        {"remove inside a run", {{90, 40, 100}}, 100, 10, ALL, {{90, 10, 100}, {110, 20, 120}}, {{100, 110, 10}}, -10},
        {"remove a whole run", {{90, 40, 100}, {200, 1, 5}}, 90, 40, ALL, {{200, 1, 5}}, {{90, 100, 40}}, -40},
        {"remove the head", {{90, 40, 100}}, 0, 100, ALL, {{100, 30, 110}}, {{90, 100, 10}}, -10},
        {"special gpkt is never invalidated", {{90, 40, 3}}, 90, 40, ALL, {}, {}, -40},
        {"tagged removal keeps newer runs", {{10, 10, 100}, {20, 10, 600}, {30, 10, 100}}, 0, 100, 0x1,
         {{20, 10, 600}}, {{10, 100, 10}, {30, 100, 10}}, -20},
        {"remove the tail of a run", {{90, 40, 100}}, 120, 10, ALL, {{90, 30, 100}}, {{120, 130, 10}}, -10},
        // A run newer than the tag stays whole however the range lies against it.
        {"tagged removal keeps a newer run whose tail it covers", {{90, 40, 600}}, 120, 10, 0x1, {{90, 40, 600}}, {}, 0},
        {"tagged removal keeps a newer run it covers", {{90, 40, 600}}, 90, 40, 0x1, {{90, 40, 600}}, {}, 0},
        {"tagged removal keeps a newer run whose head it covers", {{90, 40, 600}}, 80, 20, 0x1, {{90, 40, 600}}, {}, 0},
        {"tagged removal keeps a newer run it lies inside", {{90, 40, 600}}, 100, 10, 0x1, {{90, 40, 600}}, {}, 0},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The tree goes before its blocks are dropped, and the pointer is cleared so that teardown
        // cannot destroy the same tree twice if make fails.
        lrbtree_destroy(tree_);
        tree_ = nullptr;
        mblk_drop_all(&log_);
        make(32);
        // Values below 16 are passed as they are, being special addresses. A removal unmaps such a
        // run, so the count falls, but makes no invalidation call.
        auto gp = [&](uint64_t v) { return v < 16 ? v : g(2, (uint32_t)v); };
        for (const lrbtree_run& r : c.before) ASSERT_EQ(insert(r.start, r.length, gp(r.gpkt)), 0);
        // Building the starting runs also goes through lrbtree_update, so its traces are wiped and
        // only the step under test is measured.
        calls_.clear();
        mapped_ = 0;
        gpkt fresh = g(3, 500);
        // The tagged case: keep runs of EB 2 from packet 500 on.
        uint64_t tag = c.tag == 0x1 ? pos(2, 500) : c.tag;
        // In the tagged cases the limit is packet 500 of EB 2: runs at packet 100 are older and
        // go, runs at packet 600 are newer and stay.
        int rc = tag == 0 ? insert(c.start, c.count, fresh) : remove(c.start, c.count, tag);
        ASSERT_EQ(rc, 0);
        std::vector<lrbtree_run> got = runs(tree_);
        ASSERT_EQ(got.size(), c.after.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].start, c.after[i].start) << i;
            EXPECT_EQ(got[i].length, c.after[i].length) << i;
            EXPECT_EQ(got[i].gpkt, c.after[i].gpkt == 0 ? fresh : gp(c.after[i].gpkt)) << i;
        }
        ASSERT_EQ(calls_.size(), c.calls.size());
        for (size_t i = 0; i < calls_.size(); i++) {
            EXPECT_EQ(calls_[i].lba, c.calls[i].lba) << i;
            EXPECT_EQ(calls_[i].gpkt, gp(c.calls[i].gpkt)) << i;
            EXPECT_EQ(calls_[i].count, c.calls[i].count) << i;
        }
        EXPECT_EQ((int64_t)mapped_, c.delta);
        check(tree_);
    }
}

TEST_F(TreeTest, InsertionRefusesRunsThatDoNotFitAndChangesNothing) {
    make(32);
    ASSERT_EQ(insert(0, 10, g(0, 0)), 0);
    EXPECT_EQ(insert(0, 65, g(0, 0)), -22);
    EXPECT_EQ(insert(0, 1, LRBTREE_GPKT_LIMIT), -22);
    EXPECT_EQ(insert(20, 1, LRBTREE_GPKT_LIMIT - 1), 0);
    // Refused arguments do not latch an error, unlike a failure in the middle of an update, so the
    // tree goes on taking insertions.
    EXPECT_EQ(tree_->error, 0);
    EXPECT_EQ(runs(tree_).size(), 2u);
    EXPECT_EQ(remove(0, 0), 0);
}

TEST_F(TreeTest, RemovalOverManyLeavesInvalidatesInOrder) {
    make(32);
    // [0, 2000) as 64-sector runs, then leaves split by 1-sector runs so the range spans several leaves.
    for (uint64_t s = 0; s < 2000; s += 1) ASSERT_EQ(insert(s, 1, g(1 + (s % 2), (uint32_t)(s % 900))), 0);
    // More than three leaves ensures that the removal below crosses from one leaf to another. The
    // runs could not join, because neighbouring sectors lie in EBs 1 and 2 in turn.
    ASSERT_GT(lrbtree_rr_get(tree_, LRBTREE_RR_OFF_LEAF_NODES), 3u);
    calls_.clear();
    mapped_ = 0;
    ASSERT_EQ(remove(0, 1000), 0);
    EXPECT_EQ((int64_t)mapped_, -1000);
    ASSERT_EQ(calls_.size(), 1000u);
    // One call per sector in ascending order shows that no run is skipped or repeated where one
    // leaf ends and the next begins.
    for (size_t i = 0; i < calls_.size(); i++) EXPECT_EQ(calls_[i].lba, i);
    auto left = runs(tree_);
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.front().start, 1000u);
    check(tree_);
}

TEST_F(TreeTest, AFullLeafWithRoomyNeighboursSpreadsWithoutANewNode) {
    const uint32_t fan = LRBTREE_FANOUT(LRBTREE_LEAF32_BYTES);
    shape({300, fan, 300, 300});
    // Sector 2 x 300 + 1 lies inside the full second leaf.
    ASSERT_EQ(insert(2 * 300 + 1, 1, g(5, 1)), 0);
    check(tree_);
    std::vector<uint32_t> c = leaf_counts();
    ASSERT_EQ(c.size(), 4u);
    // The set is the full leaf and its neighbour on each side. Their 600 + fan entries and the new
    // one are shared out to within one entry per leaf, and the fourth leaf lies outside the set.
    EXPECT_EQ(c[0] + c[1] + c[2], 600 + fan + 1);
    EXPECT_LE(std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}), 1u);
    EXPECT_EQ(c[3], 300u);
}

TEST_F(TreeTest, AFullSetAddsOneLeafAfterTheFocus) {
    const uint32_t fan = LRBTREE_FANOUT(LRBTREE_LEAF32_BYTES);
    shape({fan, fan, fan});
    // An odd sector in the middle leaf, which is full like both its neighbours. The 3 * fan + 1
    // entries cannot fit in three leaves, so a fourth has to be allocated.
    ASSERT_EQ(insert(2 * fan + 1, 1, g(5, 1)), 0);
    check(tree_);
    std::vector<uint32_t> c = leaf_counts();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0] + c[1] + c[2] + c[3], 3 * fan + 1);
    EXPECT_EQ(lrbtree_rr_get(tree_, LRBTREE_RR_OFF_LEAF_NODES), 4u);
}

TEST_F(TreeTest, ASetThatFitsInFewerLeavesGivesOneOrTwoUp) {
    struct Case {
        std::vector<uint32_t> counts;
        // The leaf holding this sector is the focus. Runs are two sectors apart, so 2 * 300 is the
        // first run of the second leaf and brings both neighbours into the set, while 0 lies in
        // the first leaf, which has a neighbour only on its right.
        uint64_t remove_from;  // one run removed here starts the rebalance
        size_t leaves_after;
    } cases[] = {
        {{300, 300, 300}, 2 * 300, 2},   // 899 entries fit in two leaves
        {{150, 150, 150}, 2 * 150, 1},   // one leaf's worth: the focus and the next go
        {{300, 301, 453}, 0, 3},         // the set of the first two leaves only spreads
        {{1, 453}, 0, 1},                // two members that fit in one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counts.size());
        lrbtree_destroy(tree_);
        tree_ = nullptr;
        mblk_drop_all(&log_);
        shape(c.counts);
        uint64_t total = 0;
        for (uint32_t n : c.counts) total += n;
        ASSERT_EQ(remove(c.remove_from, 1), 0);
        check(tree_);
        std::vector<uint32_t> after = leaf_counts();
        EXPECT_EQ(after.size(), c.leaves_after);
        uint64_t sum = 0;
        for (uint32_t n : after) sum += n;
        EXPECT_EQ(sum, total - 1);
    }
}

TEST_F(TreeTest, AOneLeafTreeNeverMerges) {
    shape({5});
    // The leaf is emptied but has no sibling to merge with, so it stays as the root's only child,
    // ready for the next insertion.
    ASSERT_EQ(remove(0, 100), 0);
    check(tree_);
    EXPECT_EQ(root_entries(), 1u);
    EXPECT_EQ(leaf_count(0), 0u);
    ASSERT_EQ(insert(7, 3, g(1, 1)), 0);
    EXPECT_EQ(runs(tree_).size(), 1u);
}

TEST_F(TreeTest, RootGrowsAndCollapses) {
    make(32);
    const uint32_t fan = tree_->leaf_format.fanout;
    const uint32_t ifan = tree_->index_format.fanout;
    // Enough one-sector runs to need more leaves than one index node can hold.
    uint32_t n = (ifan + 10) * fan;
    for (uint32_t i = 0; i < n; i++) {
        // Neighbouring runs lie two sectors apart and in different EBs, so none join. Even with
        // every leaf full, the runs need ifan + 10 leaves, more than one index node can point to,
        // and the root must gain a level.
        ASSERT_EQ(insert(2ull * i, 1, g((uint16_t)(i % 60), (i * 13) % rig::kArea)), 0);
    }
    EXPECT_EQ(tree_->depth, 2);
    check(tree_);
    // Removing almost everything merges leaves and index nodes and shrinks the root back.
    ASSERT_EQ(remove(0, 2ull * n - 10), 0);
    check(tree_);
    EXPECT_EQ(tree_->depth, 1);
    // The removal stopped 10 sectors short of 2n, which leaves the runs at 2n - 10, 2n - 8, 2n -
    // 6, 2n - 4 and 2n - 2.
    EXPECT_EQ(runs(tree_).size(), 5u);
    ASSERT_EQ(remove(0, 2ull * n), 0);
    check(tree_);
    EXPECT_EQ(root_entries(), 1u);
    EXPECT_EQ(leaf_count(0), 0u);
}

TEST_F(TreeTest, CompactionPacksLeavesFull) {
    make(32);
    const uint32_t fan = tree_->leaf_format.fanout;
    fill(0, 900);
    check(tree_);
    std::vector<lrbtree_run> before = runs(tree_);
    ASSERT_EQ(lrbtree_compact(tree_), 0);
    check(tree_);
    std::vector<lrbtree_run> after = runs(tree_);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++) {
        EXPECT_EQ(after[i].start, before[i].start);
        EXPECT_EQ(after[i].gpkt, before[i].gpkt);
    }
    // Leaves are filled from the left, so only the last may have room: 900 entries become fan and
    // 900 - fan.
    ASSERT_EQ(root_entries(), 2u);
    EXPECT_EQ(leaf_count(0), fan);
    EXPECT_EQ(leaf_count(1), 900 - fan);
    EXPECT_EQ(lrbtree_rr_get(tree_, LRBTREE_RR_OFF_LEAF_NODES), 2u);
    // The tree stays usable.
    ASSERT_EQ(insert(1, 1, g(9, 9)), 0);
    // Sector 1 belongs to the first leaf, which compaction left full, so that insertion had to
    // rebalance at once.
    check(tree_);
}

TEST_F(TreeTest, CompactionOfThreeLeavesOf300) {
    const uint32_t fan = LRBTREE_FANOUT(LRBTREE_LEAF32_BYTES);
    shape({300, 300, 300});
    ASSERT_EQ(lrbtree_compact(tree_), 0);
    EXPECT_EQ(leaf_counts(), (std::vector<uint32_t>{fan, 900 - fan}));
    EXPECT_EQ(lrbtree_rr_get(tree_, LRBTREE_RR_OFF_LEAF_NODES), 2u);
    // Three leaves became two, yet this counter reads 0, so it does not show the leaves that
    // compaction gives up.
    EXPECT_EQ(lrbtree_rr_get(tree_, LRBTREE_RR_OFF_LEAF_FREES), 0u);
    check(tree_);
}

TEST_F(TreeTest, SaveAndAttachGiveBackTheSameTree) {
    make(48);
    const uint32_t fan = tree_->leaf_format.fanout;
    // The starts lie above 32 bits and need the 48-bit key. Each run of two sectors is followed by
    // a hole of one, so no runs join and at least three leaves are filled.
    for (uint32_t i = 0; i < 3 * fan; i++) ASSERT_EQ(insert(0x10000000000ull + 3ull * i, 2, g(4, i % 900)), 0);
    check(tree_);
    std::vector<lrbtree_run> before = runs(tree_);
    ASSERT_EQ(lrbtree_save(tree_), 0);
    uint8_t* root = lrbtree_block_page(tree_->root_block);
    for (uint32_t i = 0; i < lrbtree_node_count(root); i++) {
        // Saving replaces the child addresses in the root with block ids. The id is shifted up by
        // one and bit 0 is set to mark the form, so ref >> 1 gives the id back.
        uint64_t ref = lrbtree_index_ref(tree_, lrbtree_entry(&tree_->index_format, root, i));
        ASSERT_EQ(ref & 1, 1u);
        mblk* child = nullptr;
        ASSERT_EQ(mblk_get(&child, &log_, ref >> 1, MBLK_GET_LOOKUP), 0);
        mblk_unref(child);
    }
    lrbtree_destroy(tree_);
    reload_blocks();
    // The id window is left empty here because attach takes it from the saved root record, as the
    // check of first_id below shows.
    ASSERT_EQ(lrbtree_create(&tree_, &log_, 48, 0, 0), 0);
    ASSERT_EQ(lrbtree_attach(tree_, LRBTREE_RR_ID_BASE), 0);
    EXPECT_EQ(tree_->first_id, kFirst);
    check(tree_);
    std::vector<lrbtree_run> after = runs(tree_);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++) {
        EXPECT_EQ(after[i].start, before[i].start);
        EXPECT_EQ(after[i].gpkt, before[i].gpkt);
    }
}

TEST_F(TreeTest, AttachWithAMissingChildFails) {
    make(32);
    fill(0, 10);
    mblk* leaf = lrbtree_index_child(tree_, lrbtree_block_page(tree_->root_block), 0);
    // Copied while the tree still exists, because the leaf pointer must not be used once the tree
    // is destroyed and the blocks are reloaded.
    uint64_t leaf_id = leaf->id;
    lrbtree_save(tree_);
    lrbtree_destroy(tree_);
    tree_ = nullptr;
    reload_blocks();
    ASSERT_EQ(mblk_evict(&log_, leaf_id), 0);
    ASSERT_EQ(lrbtree_create(&tree_, &log_, 32, 0, 0), 0);
    nrvplat::clear_debug_capture();
    EXPECT_EQ(lrbtree_attach(tree_, LRBTREE_RR_ID_BASE), -2);
    EXPECT_EQ(rig::lines_with("Unable to attach: Could not find metadata block"), 1u);
    EXPECT_EQ(rig::lines_with("Unable to attach: (-2)"), 1u);
    // A failed attach leaves neither block set, so the tree does not look half attached when it is
    // destroyed.
    EXPECT_EQ(tree_->root_block, nullptr);
    EXPECT_EQ(tree_->rr_block, nullptr);
    // A root record that names no root node cannot be attached either.
    lrbtree* other = nullptr;
    ASSERT_EQ(lrbtree_create(&other, &log_, 32, 0, 0), 0);
    mblk* rr = nullptr;
    ASSERT_EQ(mblk_get(&rr, &log_, LRBTREE_RR_ID_BASE + 8, MBLK_GET_NEW), 0);
    ((uint8_t*)rr->page)[0] = 2;
    // Just the first byte and the key width are filled in, with the values that a 32-bit tree's
    // record has. Nothing here sets a root id.
    lrbtree_put32((uint8_t*)rr->page + LRBTREE_RR_OFF_KEY_BITS, 32);
    mblk_unref(rr);
    EXPECT_EQ(lrbtree_attach(other, LRBTREE_RR_ID_BASE + 8), -2);
    lrbtree_destroy(other);
}

TEST_F(TreeTest, AFailedInvalidationLatchesTheErrorState) {
    make(32);
    ASSERT_EQ(insert(0, 10, g(2, 0)), 0);
    ASSERT_EQ(insert(20, 10, g(2, 100)), 0);
    invalidate_result_ = -5;
    nrvplat::clear_debug_capture();
    mapped_ = 0;
    EXPECT_EQ(remove(0, 30), -5);
    EXPECT_EQ(tree_->error, -5);
    EXPECT_EQ(rig::lines_with("invalidation failed for range 0-10"), 1u);
    // The match includes the place named after the @, so changing that text in the tree code means
    // changing it here.
    EXPECT_EQ(rig::lines_with("setting lrbtree to error state (@ update:117)"), 1u);
    EXPECT_EQ(rig::lines_with("------ Print Path ------"), 1u);
    // Nothing was removed: the failing run keeps its mapping and the count did not move.
    EXPECT_EQ(runs(tree_).size(), 2u);
    EXPECT_EQ(mapped_, 0u);
    invalidate_result_ = 0;
    // Invalidation works again by now, but the latched error still turns the insertion away.
    EXPECT_EQ(insert(40, 1, g(3, 3)), -5);
}

TEST_F(TreeTest, AnInvalidationFailingInsideAnInsertionLeavesNoOverlap) {
    make(32);
    ASSERT_EQ(insert(0, 10, g(2, 0)), 0);
    ASSERT_EQ(insert(20, 10, g(2, 100)), 0);
    // Calls are counted from 0, so the invalidation of the first run succeeds and that of the run
    // at sector 20 fails.
    fail_call_ = 1;
    EXPECT_EQ(insert(0, 40, g(3, 0)), -5);
    EXPECT_EQ(tree_->error, -5);
    // The first run was invalidated and goes; the failing one stays, and the new run is not entered
    // over it.
    std::vector<lrbtree_run> got = runs(tree_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].start, 20u);
    EXPECT_EQ(got[0].gpkt, g(2, 100));
}

// A run whose packets would pass the end of the chain (EB 63 is the last) cannot be cut: no piece
// of it is invalidated or stored, and the tree refuses from then on.
TEST_F(TreeTest, APieceBeyondTheChainLatchesTheErrorState) {
    struct Case {
        const char* name;
        uint64_t start, count, tag;
    };
    const Case cases[] = {
        {"insert over the head", 0, 30, LRBTREE_TAG_INSERT},
        {"remove inside", 20, 10, LRBTREE_TAG_ALL},
        {"remove the tail", 40, 24, LRBTREE_TAG_ALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lrbtree_destroy(tree_);
        tree_ = nullptr;
        mblk_drop_all(&log_);
        make(32);
        // Only the first ten sectors lie within the last EB. The cuts need the packet of sector
        // 30, 20 or 40, which would be kArea + 20, + 10 or + 30. Storing the uncut run works, as
        // its entry holds only the first packet.
        const gpkt x = g(rig::kEbs - 1, rig::kArea - 10);
        ASSERT_EQ(insert(0, 64, x), 0);
        calls_.clear();
        int rc = c.tag == LRBTREE_TAG_INSERT ? insert(c.start, c.count, g(3, 0)) : remove(c.start, c.count, c.tag);
        EXPECT_EQ(rc, -22);
        EXPECT_EQ(tree_->error, -22);
        // The address of the piece has to be worked out before the first invalidation; otherwise
        // packets would be given up while the run still maps them.
        EXPECT_TRUE(calls_.empty());
        std::vector<lrbtree_run> got = runs(tree_);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].start, 0u);
        EXPECT_EQ(got[0].length, 64u);
        EXPECT_EQ(got[0].gpkt, x);
    }
}

TEST_F(TreeTest, TheRightEdgeLoaderStartsNewNodesAtTheLimit) {
    make(32);
    lrbtree_loader loader;
    lrbtree_loader_init(&loader);
    std::vector<mblk*> leaves;
    for (int i = 0; i < 4; i++) {
        mblk* leaf = lrbtree_alloc_leaf(tree_);
        ASSERT_NE(leaf, nullptr);
        lrbtree_run r = {100ull * i, 1, 20};
        lrbtree_make_room(&tree_->leaf_format, lrbtree_block_page(leaf), 0, 1);
        ASSERT_EQ(lrbtree_leaf_put(tree_, lrbtree_block_page(leaf), 0, &r), 0);
        // The last argument limits an index node to three entries. Leaves 0 to 2 fill the first
        // node of level 1; leaf 3 starts a second one, and the two need a node at level 2 above
        // them.
        ASSERT_EQ(lrbtree_append_right(tree_, &loader, leaf, 3), 0);
        leaves.push_back(leaf);
    }
    ASSERT_EQ(loader.depth, 2);
    uint8_t* top = lrbtree_block_page(loader.right[2]);
    ASSERT_EQ(lrbtree_node_count(top), 2u);
    uint8_t* first = lrbtree_block_page(lrbtree_index_child(tree_, top, 0));
    uint8_t* second = lrbtree_block_page(lrbtree_index_child(tree_, top, 1));
    EXPECT_EQ(lrbtree_node_count(first), 3u);
    EXPECT_EQ(lrbtree_node_count(second), 1u);
    // The key of the second node is the start of its first leaf, 100 * 3.
    EXPECT_EQ(lrbtree_index_key(tree_, top, 1), 300u);
    // The bulk loader's leaves refuse packet addresses that do not fit as well.
    lrbtree_run bad = {1000, 1, LRBTREE_GPKT_LIMIT};
    EXPECT_EQ(lrbtree_leaf_put_runs(tree_, lrbtree_block_page(leaves[0]), 0, 1, &bad), -22);
    for (mblk* l : leaves) mblk_unref(l);
    // loader.right is indexed by level and holds the rightmost node of each. These nodes were not
    // made the root of tree_, so the test drops the loader's references as well as its own on the
    // leaves.
    for (int l = 1; l <= loader.depth; l++) mblk_unref(loader.right[l]);
}

}  // namespace
