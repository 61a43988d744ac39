// The rebuild map: the rmap, the rsort and the direct path build the same tree from one replay's runs
// and trims (checked against a model of the log applied in order), the bulk loader's trees pass the
// consistency walk at every depth, runs cross 2^32 into the hi tree, and packet addresses that do not
// fit a leaf entry are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "mdtree_rig.h"
#include "store/rebuild_map.h"

namespace {

constexpr uint64_t kFirst = 0x1000;

// One thing the replay found, in log order.
struct Op {
    bool trim;
    uint64_t lba;
    uint32_t count;
    uint16_t eb;
    uint32_t packet;
};

class RebuildMapTest : public rig::TreeRig {
protected:
    void SetUp() override {
        rig::TreeRig::SetUp();
        if (HasFatalFailure()) return;
        log_.oldest_eb = 0;
        log_.linked_ebs = rig::kEbs;
    }
    void teardown_trees() override {
        for (lrbtree* t : trees_) lrbtree_destroy(t);
        trees_.clear();
        nrv_rmap_destroy(rmap_);
        rmap_ = nullptr;
        nrv_rsort_destroy(rsort_);
        rsort_ = nullptr;
    }
    lrbtree* make(uint32_t bits, uint64_t base = 0) {
        lrbtree* t = nullptr;
        const uint64_t first = kFirst + 200000 * trees_.size();
        EXPECT_EQ(lrbtree_create(&t, &log_, bits, first, first + 150000), 0);
        EXPECT_EQ(lrbtree_init_empty(t, LRBTREE_RR_ID_BASE + LRBTREE_RR_ID_STRIDE * trees_.size()), 0);
        t->base = base;
        trees_.push_back(t);
        return t;
    }
    // Sector -> gpkt of a tree.
    std::map<uint64_t, uint64_t> sectors(lrbtree* t) {
        std::map<uint64_t, uint64_t> m;
        for (const lrbtree_run& r : runs(t))
            for (uint32_t i = 0; i < r.length; ++i) m[r.start + i] = r.gpkt + i;
        return m;
    }
    // The log applied in order: the last write of a sector wins, a trim clears what came before it.
    std::map<uint64_t, uint64_t> model(const std::vector<Op>& ops) {
        std::map<uint64_t, uint64_t> m;
        for (const Op& o : ops)
            for (uint32_t i = 0; i < o.count; ++i) {
                if (o.trim) m.erase(o.lba + i);
                else m[o.lba + i] = g(o.eb, o.packet) + i;
            }
        return m;
    }
    std::vector<int32_t> valid_counts() {
        std::vector<int32_t> v;
        for (uint16_t e = 0; e < rig::kEbs; ++e) v.push_back((int32_t)log_.leb_table[e].valid_count);
        return v;
    }
    void clear_valid_counts() {
        for (uint16_t e = 0; e < rig::kEbs; ++e) log_.leb_table[e].valid_count = 0;
    }
    std::vector<int32_t> model_counts(const std::map<uint64_t, uint64_t>& m) {
        std::vector<int32_t> v(rig::kEbs, 0);
        for (const auto& [lba, gp] : m) v[nrv_gpkt_eb(&log_, gp)]++;
        return v;
    }
    // A replay's findings: runs and trims along the log, often over a hot range so that sectors are
    // written many times and runs overlap each other's heads and tails.
    std::vector<Op> workload(uint32_t seed, uint64_t span) {
        std::mt19937 rnd(seed);
        std::vector<Op> ops;
        uint16_t eb = 0;
        uint32_t packet = 0;
        while (eb < rig::kEbs) {
            const bool hot = rnd() % 3 != 0;
            const uint64_t lba = hot ? rnd() % 5000 : rnd() % span;
            if (rnd() % 10 == 0) {
                ops.push_back({true, lba, 1 + (uint32_t)(rnd() % 300), eb, packet});
                packet++;
            } else {
                uint32_t n = 1 + (uint32_t)(rnd() % (rnd() % 4 ? 40 : 200));
                if (n > rig::kArea - packet) n = rig::kArea - packet;
                ops.push_back({false, lba, n, eb, packet});
                packet += n;
            }
            if (packet >= rig::kArea) {
                eb++;
                packet = 0;
            }
        }
        return ops;
    }

    std::vector<lrbtree*> trees_;
    nrv_rmap* rmap_ = nullptr;
    nrv_rsort* rsort_ = nullptr;
};

TEST_F(RebuildMapTest, TheThreeMethodsBuildTheSameTreeAsTheLogAppliedInOrder) {
    const uint64_t capacity = 1200000;   // past one top slot of the rmap: its pages go back while loading
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        teardown_trees();
        mblk_drop_all(&log_);
        const std::vector<Op> ops = workload(seed, capacity);
        const std::map<uint64_t, uint64_t> want = model(ops);
        const std::vector<int32_t> want_counts = model_counts(want);

        clear_valid_counts();
        lrbtree* a = make(32);
        ASSERT_EQ(nrv_rmap_create(&log_, capacity + 2, &rmap_), 0);
        for (const Op& o : ops) {
            if (o.trim) {
                nrv_mdtree_range r{o.lba, o.count};
                nrv_rmap_trim_before(rmap_, &r, pos(o.eb, o.packet));
                EXPECT_EQ(r.count, 0u);
            } else {
                ASSERT_EQ(nrv_rmap_set_run(rmap_, o.lba, o.count, o.eb, o.packet), 0);
            }
        }
        ASSERT_EQ(nrv_rmap_to_tree(rmap_, capacity + 2, a), 0);
        EXPECT_EQ(valid_counts(), want_counts);

        clear_valid_counts();
        lrbtree* b = make(32);
        ASSERT_EQ(nrv_rsort_create(&log_, nullptr, 10 * ops.size(), &rsort_), 0);
        for (const Op& o : ops) {
            const nrv_mdtree_range r{o.lba, o.count};
            if (o.trim) ASSERT_EQ(nrv_rsort_add_trim_at(rsort_, &r, pos(o.eb, o.packet)), 0);
            else ASSERT_EQ(nrv_rsort_add(rsort_, &r, false, o.eb, o.packet), 0);
        }
        ASSERT_EQ(nrv_rsort_sort(rsort_), 0);
        ASSERT_EQ(nrv_rsort_to_trees(rsort_, b, nullptr, 0), 0);
        EXPECT_EQ(valid_counts(), want_counts);

        lrbtree* c = make(32);
        uint64_t mapped = 0;
        for (const Op& o : ops) {
            // An insert takes at most one leaf entry's 64 sectors, as the map's add splits them.
            for (uint32_t done = 0; done < o.count;) {
                const uint32_t n = o.trim ? o.count : std::min(o.count - done, LRBTREE_RUN_MAX);
                nrv_mdtree_range r{o.lba + done, n};
                ASSERT_EQ(lrbtree_update(c, &r, o.trim ? 0 : g(o.eb, o.packet) + done,
                                         o.trim ? LRBTREE_TAG_ALL : LRBTREE_TAG_INSERT, &mapped, nullptr),
                          0);
                done += n;
            }
        }

        for (lrbtree* t : {a, b, c}) {
            check(t);
            EXPECT_EQ(sectors(t), want);
        }
        // Both loads fill leaves alike.
        EXPECT_EQ(lrbtree_rr_get(a, LRBTREE_RR_OFF_LEAF_NODES), lrbtree_rr_get(b, LRBTREE_RR_OFF_LEAF_NODES));
    }
}

// The rsort's resolution case by case: newest position wins, a trim hides only what is older, a run
// overlapping the head of a newer one keeps its tail, runs of more than 64 split, ties keep the first.
TEST_F(RebuildMapTest, TheSortResolvesOverlapsByPosition) {
    struct Case {
        const char* name;
        std::vector<Op> ops;
    };
    const std::vector<Case> cases = {
        {"a sector written several times", {{false, 10, 1, 0, 5}, {false, 10, 1, 1, 9}, {false, 10, 1, 3, 0}}},
        {"a newer trim hides the overlap", {{false, 100, 20, 0, 0}, {true, 105, 5, 0, 30}}},
        {"a newer run survives an older trim", {{true, 100, 50, 0, 0}, {false, 110, 5, 0, 1}}},
        {"an older run keeps its tail past a newer one", {{false, 0, 30, 0, 0}, {false, 10, 5, 2, 0}}},
        {"an older run under the head of a newer one", {{false, 20, 30, 0, 100}, {false, 10, 15, 4, 7}}},
        {"runs longer than 64 sectors", {{false, 1000, 200, 5, 0}, {false, 1100, 3, 6, 0}}},
        {"equal first LBAs, the newer shorter", {{false, 50, 40, 1, 0}, {false, 50, 10, 2, 0}}},
        {"equal first LBAs, the newer longer", {{false, 50, 10, 1, 0}, {false, 50, 40, 2, 0}}},
        {"a trim older than the whole log", {{false, 7, 3, 0, 0}}},
        // A tag is a position: what was written at it is not older than the trim and stays.
        {"a trim tagged at a packet's position, over it", {{true, 10, 20, 0, 5}, {false, 15, 1, 0, 5}}},
        {"a trim tagged at a packet's position, at its LBA", {{true, 15, 5, 0, 5}, {false, 15, 1, 0, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        teardown_trees();
        mblk_drop_all(&log_);
        lrbtree* t = make(32);
        ASSERT_EQ(nrv_rsort_create(&log_, nullptr, 100, &rsort_), 0);
        for (const Op& o : c.ops) {
            const nrv_mdtree_range r{o.lba, o.count};
            if (o.trim) ASSERT_EQ(nrv_rsort_add_trim_at(rsort_, &r, pos(o.eb, o.packet)), 0);
            else ASSERT_EQ(nrv_rsort_add(rsort_, &r, false, o.eb, o.packet), 0);
        }
        // A trim before the oldest EB's sequence: nothing the log holds is older.
        const nrv_mdtree_range early{7, 3};
        ASSERT_EQ(nrv_rsort_add_trim_at(rsort_, &early, nrv_log_pos_make(1, 0)), 0);
        ASSERT_EQ(nrv_rsort_sort(rsort_), 0);
        ASSERT_EQ(nrv_rsort_to_trees(rsort_, t, nullptr, 0), 0);
        check(t);
        EXPECT_EQ(sectors(t), model(c.ops));
        for (const lrbtree_run& r : runs(t)) EXPECT_LE(r.length, 64u);
    }
}

// A trim whose tag names a sequence no EB of the log carries (its EB was reclaimed) hides everything
// written before that sequence, the last packet of the EB before it too; a tag whose packet lies past
// its EB hides that whole EB and nothing newer. The rsort agrees with the rmap.
TEST_F(RebuildMapTest, ATrimTaggedBetweenTwoEbsHidesTheLastPacketOfTheOlderOne) {
    const uint64_t tags[] = {nrv_log_pos_make(log_.leb_table[1].sequence + 1, 0),
                             nrv_log_pos_make(log_.leb_table[1].sequence, 5 * rig::kArea)};
    for (uint64_t tag : tags) {
        SCOPED_TRACE(tag);
        teardown_trees();
        mblk_drop_all(&log_);
        const nrv_mdtree_range last{40, 1}, first{41, 1}, both{40, 2};
        lrbtree* a = make(32);
        ASSERT_EQ(nrv_rmap_create(&log_, 100, &rmap_), 0);
        ASSERT_EQ(nrv_rmap_set_run(rmap_, 40, 1, 1, rig::kArea - 1), 0);
        ASSERT_EQ(nrv_rmap_set_run(rmap_, 41, 1, 2, 0), 0);
        nrv_mdtree_range r = both;
        EXPECT_EQ(nrv_rmap_trim_before(rmap_, &r, tag), 1u);
        ASSERT_EQ(nrv_rmap_to_tree(rmap_, 100, a), 0);

        lrbtree* b = make(32);
        ASSERT_EQ(nrv_rsort_create(&log_, nullptr, 100, &rsort_), 0);
        ASSERT_EQ(nrv_rsort_add(rsort_, &last, false, 1, rig::kArea - 1), 0);
        ASSERT_EQ(nrv_rsort_add(rsort_, &first, false, 2, 0), 0);
        ASSERT_EQ(nrv_rsort_add_trim_at(rsort_, &both, tag), 0);
        ASSERT_EQ(nrv_rsort_sort(rsort_), 0);
        ASSERT_EQ(nrv_rsort_to_trees(rsort_, b, nullptr, 0), 0);
        const std::map<uint64_t, uint64_t> want{{41, g(2, 0)}};
        for (lrbtree* t : {a, b}) {
            check(t);
            EXPECT_EQ(sectors(t), want);
        }
    }
}

TEST_F(RebuildMapTest, ARunCrossingTwoToThe32GoesToBothTreesAndAnUnfilledMapLoadsEmpty) {
    lrbtree* lo = make(32);
    lrbtree* hi = make(48, NRV_MDTREE_LO_END);
    ASSERT_EQ(nrv_rsort_create(&log_, nullptr, 100, &rsort_), 0);
    const nrv_mdtree_range cross{NRV_MDTREE_LO_END - 10, 30}, high{NRV_MDTREE_LO_END + 1000, 5}, low{5, 5};
    ASSERT_EQ(nrv_rsort_add(rsort_, &cross, false, 2, 0), 0);
    ASSERT_EQ(nrv_rsort_add(rsort_, &high, false, 3, 0), 0);
    ASSERT_EQ(nrv_rsort_add(rsort_, &low, false, 1, 0), 0);
    ASSERT_EQ(nrv_rsort_sort(rsort_), 0);
    ASSERT_EQ(nrv_rsort_to_trees(rsort_, lo, hi, NRV_MDTREE_LO_END), 0);
    check(lo);
    check(hi);
    std::map<uint64_t, uint64_t> want_lo, want_hi;
    for (uint32_t i = 0; i < 5; ++i) want_lo[5 + i] = g(1, i);
    for (uint32_t i = 0; i < 10; ++i) want_lo[NRV_MDTREE_LO_END - 10 + i] = g(2, i);
    for (uint32_t i = 10; i < 30; ++i) want_hi[NRV_MDTREE_LO_END - 10 + i] = g(2, i);
    for (uint32_t i = 0; i < 5; ++i) want_hi[NRV_MDTREE_LO_END + 1000 + i] = g(3, i);
    EXPECT_EQ(sectors(lo), want_lo);
    EXPECT_EQ(sectors(hi), want_hi);

    // Neither form filled: empty trees that still pass the walk.
    lrbtree* e1 = make(32);
    lrbtree* e2 = make(32);
    nrv_rsort_destroy(rsort_);
    ASSERT_EQ(nrv_rsort_create(&log_, nullptr, 10, &rsort_), 0);
    ASSERT_EQ(nrv_rsort_sort(rsort_), 0);
    ASSERT_EQ(nrv_rsort_to_trees(rsort_, e1, nullptr, 0), 0);
    ASSERT_EQ(nrv_rmap_create(&log_, 100, &rmap_), 0);
    ASSERT_EQ(nrv_rmap_to_tree(rmap_, 100, e2), 0);
    for (lrbtree* t : {e1, e2}) {
        check(t);
        EXPECT_TRUE(runs(t).empty());
        EXPECT_EQ(t->depth, 1);
    }
}

// Many runs that do not merge: the loader's right edge starts a second index node and a root above.
TEST_F(RebuildMapTest, TheBulkLoaderBuildsDeepTreesFilledTo85Percent) {
    const uint64_t n = 150000;
    lrbtree* t = make(32);
    ASSERT_EQ(nrv_rmap_create(&log_, n, &rmap_), 0);
    std::map<uint64_t, uint64_t> want;
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t k = (uint32_t)((i * 7919) % (rig::kArea * rig::kEbs));
        ASSERT_EQ(nrv_rmap_set_run(rmap_, i, 1, (uint16_t)(k / rig::kArea), k % rig::kArea), 0);
        want[i] = g((uint16_t)(k / rig::kArea), k % rig::kArea);
    }
    ASSERT_EQ(nrv_rmap_to_tree(rmap_, n, t), 0);
    check(t);
    EXPECT_EQ(sectors(t), want);
    const uint32_t fill = LRBTREE_FANOUT(LRBTREE_LEAF32_BYTES) * 85 / 100;
    const uint32_t index_fill = LRBTREE_FANOUT(LRBTREE_INDEX32_BYTES) * 85 / 100;
    const uint64_t leaves = (n + fill - 1) / fill;
    ASSERT_GT(leaves, index_fill);
    EXPECT_EQ(lrbtree_rr_get(t, LRBTREE_RR_OFF_LEAF_NODES), leaves);
    EXPECT_EQ(t->depth, 2);
    uint8_t* root = lrbtree_block_page(t->root_block);
    ASSERT_EQ(lrbtree_node_count(root), 2u);
    EXPECT_EQ(lrbtree_node_count(lrbtree_block_page(lrbtree_index_child(t, root, 0))), index_fill);
    EXPECT_EQ(lrbtree_node_count(lrbtree_block_page(lrbtree_index_child(t, root, 1))), leaves - index_fill);
    // Runs past the map's capacity are refused, and nothing of them is set.
    EXPECT_EQ(nrv_rmap_set_run(rmap_, n - 1, 2, 0, 0), -22);
}

// A packet address beyond 34 bits does not fit a leaf entry: the sort refuses it as the direct path does.
TEST_F(RebuildMapTest, ThePacketAddressesThatDoNotFitALeafAreRefused) {
    log_.gpkt_stride = 1u << 30;   // EB 20 starts past 2^34
    const gpkt far = g(20, 0);
    ASSERT_GE(far, LRBTREE_GPKT_LIMIT);
    lrbtree* direct = make(32);
    nrv_mdtree_range r{0, 4};
    uint64_t mapped = 0;
    EXPECT_EQ(lrbtree_update(direct, &r, far, LRBTREE_TAG_INSERT, &mapped, nullptr), -22);

    lrbtree* t = make(32);
    ASSERT_EQ(nrv_rsort_create(&log_, nullptr, 10, &rsort_), 0);
    const nrv_mdtree_range near{0, 4}, at{10, 4};
    ASSERT_EQ(nrv_rsort_add(rsort_, &near, false, 1, 0), 0);
    ASSERT_EQ(nrv_rsort_add(rsort_, &at, false, 20, 0), 0);
    ASSERT_EQ(nrv_rsort_sort(rsort_), 0);
    EXPECT_EQ(nrv_rsort_to_trees(rsort_, t, nullptr, 0), -22);
    nrv_tree_loader loader;
    ASSERT_EQ(nrv_tree_loader_start(&loader, make(32), "rsort"), 0);
    EXPECT_EQ(nrv_tree_loader_put(&loader, 0, 1, LRBTREE_GPKT_LIMIT), -22);
    EXPECT_EQ(nrv_tree_loader_put(&loader, 0, 1, LRBTREE_GPKT_LIMIT - 1), 0);
    EXPECT_EQ(nrv_tree_loader_finish(&loader), 0);
}

}  // namespace

