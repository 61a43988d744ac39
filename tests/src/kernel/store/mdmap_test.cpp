// Tests of the metadata map: a model of random adds, updates with tags, removals and enumerations
// against a plain map of sector to packet over all three sub-ranges, also across checkpoints and
// allocation failures; the split across sub-ranges, callbacks, refusals and the statistics texts.
#include <atomic>
#include <random>
#include <thread>

#include "mdtree_rig.h"

namespace {

// Sub-range bounds: "lo" ends at sector 2^32 = 4294967296, where "hi" starts if the map has one.
constexpr uint64_t kLo = NRV_MDTREE_LO_END;
constexpr uint64_t kSys = NRV_MDTREE_SYS_START;

// What one enumeration reported, sector by sector in data and as delivered in runs. A walk adds to
// it without clearing it, so each walk needs a fresh one.
struct Seen {
    std::map<uint64_t, uint64_t> data;   // sector -> gpkt
    std::vector<nrv_mdtree_range> holes;
    std::vector<std::pair<nrv_mdtree_range, uint64_t>> runs;
    const nrv_log* log = nullptr;
};

// SetUp makes no map: each test calls create() itself, because the limit decides which sub-ranges
// exist.
class MapTest : public rig::TreeRig {
protected:
    // "hi" spans more than 2^32 sectors, so its keys are 48 bits wide.
    void create(uint64_t lbalimit = kLimit) {
        // Kept so that checkpoint() can build the new map with the same bounds as the saved one.
        lbalimit_ = lbalimit;
        ASSERT_EQ(mdtree_create(&map_, &log_, lbalimit, lbalimit), 0);
        ASSERT_EQ(mdtree_init_empty(map_), 0);
        nrv_mdtree_set_invalidate(map_, record, this);
    }
    void teardown_trees() override { mdtree_destroy(map_); }

    int add(uint64_t start, uint64_t n, gpkt x) {
        nrv_mdtree_range r = {start, n};
        return nrv_mdtree_add(map_, &r, x, &mapped_, nullptr);
    }
    // The tag selects the action: LRBTREE_TAG_ALL removes everything in the range, 0 maps the
    // range to the special gpkt 0, and another position removes only packets of older EBs.
    int update(uint64_t start, uint64_t n, uint64_t tag) {
        nrv_mdtree_range r = {start, n};
        return nrv_mdtree_update(map_, &r, tag, &mapped_, nullptr);
    }
    static int on_data(nrv_mdtree_range* r, void* u, uint64_t gp, nrv_mdtree_run* run) {
        (void)run;
        Seen* s = (Seen*)u;
        s->runs.push_back({*r, gp});
        // Values below 16 are special and hold for the whole run, so three sectors at gpkt 5 give
        // 5, 5, 5. A real packet address advances with the sector, and only the log knows how to
        // step it from one EB into the next.
        for (uint64_t k = 0; k < r->count; k++) s->data[r->start + k] = gp < 16 ? gp : nrv_gpkt_advance(s->log, gp, k);
        return 0;
    }
    static int on_empty(nrv_mdtree_range* r, void* u) {
        ((Seen*)u)->holes.push_back(*r);
        return 0;
    }
    // The result may be -2 when the range has nothing mapped, so callers decide whether that is
    // acceptable.
    int walk(uint64_t start, uint64_t n, Seen& s, uint32_t flags = 0) {
        s.log = &log_;
        nrv_mdtree_range r = {start, n};
        static const nrv_mdtree_range_ops ops = {on_data, on_empty};
        return nrv_mdtree_enumerate(map_, &r, &ops, &s, flags);
    }
    // With "hi" present, 0 is "lo", 1 is "hi" and 2 is "sys". A map created with kLo as its limit
    // has only two sub-ranges.
    lrbtree* tree(int i) { return map_->ranges[i].tree; }
    void check_all() {
        uint64_t nodes = 0;
        // check() verifies a tree and returns its node count; the 1 is the further block that each
        // tree owns. An empty map has one leaf and one index node per tree, so (2 + 1) * 3 = 9
        // blocks.
        for (uint32_t i = 0; i < map_->range_count; i++) nodes += check(tree(i)) + 1;
        // The node counts mean nothing once a tree check has failed, so the comparison would only
        // add a misleading second error.
        if (!HasFailure()) {
            EXPECT_EQ(log_.mblk_count, nodes) << "blocks the trees do not account for";
        }
    }
    // A checkpoint and the next attach: save, write the blocks out, load them back, attach.
    void checkpoint() {
        // The order matters: the trees are compacted and saved while the map exists, the map is
        // destroyed before its blocks are reloaded, and the new map attaches to what was stored
        // instead of starting empty.
        ASSERT_EQ(mdtree_compact(map_), 0);
        ASSERT_EQ(mdtree_save(map_), 0);
        mdtree_destroy(map_);
        // If a later ASSERT leaves this function early, teardown must not meet the destroyed map
        // again.
        map_ = nullptr;
        reload_blocks();
        ASSERT_EQ(mdtree_create(&map_, &log_, lbalimit_, lbalimit_), 0);
        ASSERT_EQ(mdtree_attach(map_), 0);
        // The callback belongs to the map object, so the new one needs it set again or later
        // invalidations would go unrecorded.
        nrv_mdtree_set_invalidate(map_, record, this);
    }

    // 2^40 sectors, so "hi" runs from 2^32 to 2^40.
    static constexpr uint64_t kLimit = 1ull << 40;
    nrv_mdtree* map_ = nullptr;
    uint64_t mapped_ = 0;
    uint64_t lbalimit_ = 0;
};

// The zones the model writes in: "lo", across the "lo"/"hi" boundary, and "sys".
struct Zone {
    uint64_t start, size;
};
// The middle zone has 3000 sectors on each side of the boundary, so random ranges regularly fall
// into two trees at once.
const Zone kZones[] = {{0, 6000}, {kLo - 3000, 6000}, {kSys, 5000}};

// The reference the trees are compared with: one entry per mapped sector, without runs or nodes.
// Each change first works out which packets it must invalidate and then edits the entries.
class Model {
public:
    explicit Model(const nrv_log* log) : log_(log) {}

    void add(uint64_t start, uint64_t n, gpkt x) {
        // A write replaces whatever was mapped, so the old packets are collected before the new
        // ones go in; the other order would report the new packets as removed.
        expect_removed(start, n, [](uint64_t) { return true; });
        for (uint64_t k = 0; k < n; k++) ref_[start + k] = x < 16 ? x : nrv_gpkt_advance(log_, x, k);
    }
    // Removes what the tag selects; EB of a sector's packet older than tag_eb, or everything.
    void remove(uint64_t start, uint64_t n, int tag_eb) {
        expect_removed(start, n, [&](uint64_t gp) { return tag_eb < 0 || gp < 16 || eb_of(gp) < (uint64_t)tag_eb; });
    }
    void zero(uint64_t start, uint64_t n) {
        expect_removed(start, n, [](uint64_t) { return true; });
        // The sectors stay mapped, to gpkt 0. They count as data in the comparison and not as
        // holes.
        for (uint64_t k = 0; k < n; k++) ref_[start + k] = 0;
    }
    // The invalidations the last change made, one per sector, in call order.
    std::vector<std::pair<uint64_t, uint64_t>> expected;
    std::map<uint64_t, uint64_t> ref_;

private:
    // The first 16 addresses are special, and each EB takes kArea + 1 addresses after them. With
    // an area of 1000, address 3919 gives (3919 - 16) / 1001 = 3.
    static uint64_t eb_of(uint64_t gp) { return (gp - 16) / (rig::kArea + 1); }
    // Visits the range in ascending sector order, so expected lists the invalidations in the order
    // the map has to make them. It is cleared first and thus describes the last change only.
    template <class F>
    void expect_removed(uint64_t start, uint64_t n, F selected) {
        expected.clear();
        auto it = ref_.lower_bound(start);
        while (it != ref_.end() && it->first < start + n) {
            if (selected(it->second)) {
                // Special gpkts name no stored packet, so removing them must not cause an
                // invalidation.
                if (it->second >= 16) expected.push_back(*it);
                it = ref_.erase(it);
            } else {
                ++it;
            }
        }
    }
    const nrv_log* log_;
};

class ModelTest : public MapTest {
protected:
    // Splits the recorded invalidations into single sectors. The model does not know where the
    // trees cut their runs, so only the per-sector form can be compared.
    std::vector<std::pair<uint64_t, uint64_t>> calls_per_sector() {
        std::vector<std::pair<uint64_t, uint64_t>> v;
        for (const auto& c : calls_) {
            for (uint64_t k = 0; k < c.count; k++) v.push_back({c.lba + k, adv(c.gpkt, k)});
        }
        return v;
    }
    void compare(Model& m) {
        for (const Zone& z : kZones) {
            Seen s;
            int rc = walk(z.start, z.size, s);
            // A zone without any mapped sector answers -2, which is right as long as the model has
            // nothing there either.
            ASSERT_TRUE(rc == 0 || rc == -2) << rc;
            std::map<uint64_t, uint64_t> want(m.ref_.lower_bound(z.start), m.ref_.lower_bound(z.start + z.size));
            ASSERT_EQ(s.data, want) << "zone " << z.start;
            uint64_t holes = 0;
            for (const auto& h : s.holes) holes += h.count;
            // Each sector must turn up either as data or in a hole; a gap or an overlap between
            // the two makes the sum differ from the zone's size.
            ASSERT_EQ(holes + s.data.size(), z.size);
            // Coalesced runs name the same packets.
            Seen c;
            rc = walk(z.start, z.size, c, NRV_MDTREE_ENUM_COALESCE);
            ASSERT_TRUE(rc == 0 || rc == -2) << rc;
            ASSERT_EQ(c.data, want);
            // Joining runs can only lower their number.
            ASSERT_LE(c.runs.size(), s.runs.size());
        }
    }
};

TEST_F(ModelTest, RandomChangesAgreeWithAPlainMapAcrossCheckpoints) {
    create();
    Model m(&log_);
    // A fixed seed, so the same generator sequence is used in each run and a failing step can be
    // found again.
    std::mt19937_64 rng(12345);
    uint64_t total = 0;
    for (int step = 0; step < 700; step++) {
        const Zone& z = kZones[rng() % 3];
        uint64_t start = z.start + rng() % z.size;
        uint64_t n = 1 + rng() % (rng() % 4 == 0 ? 400 : 40);
        // Cuts the range at the zone's end, since compare() looks only inside the zones. In the
        // first zone, start 5990 with n = 40 becomes n = 10.
        if (start + n > z.start + z.size) n = z.start + z.size - start;
        int op = (int)(rng() % 10);
        // The model keeps the invalidations of one change only, so the recorded calls must start
        // empty at each step too.
        calls_.clear();
        uint64_t before = mapped_;
        if (op < 6) {
            // Keeps kArea - n at 1 or more, as it is the divisor for the packet number below. At n
            // = 999 with an area of 1000 the only possible start is packet 0.
            n = std::min<uint64_t>(n, rig::kArea - 1);
            // A write whose packets stay inside one EB.
            uint16_t eb = (uint16_t)(rng() % 60);
            uint32_t pk = (uint32_t)(rng() % (rig::kArea - n));
            gpkt x = g(eb, pk);
            ASSERT_EQ(add(start, n, x), 0) << step;
            m.add(start, n, x);
        } else if (op < 8) {
            ASSERT_EQ(update(start, n, LRBTREE_TAG_ALL), 0) << step;
            m.remove(start, n, -1);
        } else if (op < 9) {
            int e = (int)(rng() % 60);
            // Removes packets in EBs before e and keeps those in e itself: with e = 7, a packet in
            // EB 6 goes and one in EB 7 stays. Sectors with a special gpkt are removed whatever e
            // is.
            ASSERT_EQ(update(start, n, pos((uint16_t)e, 0)), 0) << step;
            m.remove(start, n, e);
        } else {
            // A zero tag is refused for more than 64 sectors in one tree, and a range can lie in a
            // single tree.
            n = std::min<uint64_t>(n, 64);
            ASSERT_EQ(update(start, n, 0), 0) << step;
            m.zero(start, n);
        }
        ASSERT_EQ(calls_per_sector(), m.expected) << "step " << step;
        total = m.ref_.size();
        (void)before;
        check_all();
        ASSERT_FALSE(HasFailure()) << "step " << step;
        if (step % 50 == 0) compare(m);
        // True at steps 174, 349, 524 and 699, so three of the four checkpoints are followed by
        // further random changes on the reloaded trees.
        if (step % 175 == 174) {
            checkpoint();
            check_all();
            compare(m);
            ASSERT_FALSE(HasFailure()) << "after checkpoint at step " << step;
        }
    }
    compare(m);
    uint64_t in_trees = 0;
    // The mapped-sector count kept in each tree's root record must agree with the model as well,
    // including sectors mapped to gpkt 0.
    for (int i = 0; i < 3; i++) in_trees += lrbtree_rr_get(tree(i), LRBTREE_RR_OFF_MAPPED);
    EXPECT_EQ(in_trees, total);
}

TEST_F(ModelTest, DeepTreesAgreeWithAPlainMap) {
    create();
    Model m(&log_);
    std::mt19937_64 rng(777);
    // One-sector runs every other sector: enough leaves for a second index level in "hi" (48-bit
    // keys; the 32-bit tree's own tests grow and shrink a second level).
    const uint64_t span = 2 * 90000;
    for (uint64_t base : {kLo}) {
        // The unmapped sector between neighbours keeps them from joining, so 90,000 separate runs
        // remain. At 370 entries to a 48-bit leaf that takes at least 244 leaves.
        for (uint64_t s = 0; s < span; s += 2) {
            gpkt x = g((uint16_t)(s % 60), (uint32_t)((s / 2) % 997));
            ASSERT_EQ(add(base + s, 1, x), 0);
            m.add(base + s, 1, x);
        }
    }
    EXPECT_EQ(tree(1)->depth, 2);
    EXPECT_EQ(tree(1)->key_bits, 48u);
    check_all();
    // Compares one window instead of the whole map. The result of walk() is ignored because an
    // empty window answers -2 and the data comparison covers that case.
    auto same = [&](uint64_t start, uint64_t n) {
        Seen s;
        walk(start, n, s);
        std::map<uint64_t, uint64_t> want(m.ref_.lower_bound(start), m.ref_.lower_bound(start + n));
        return s.data == want;
    };
    for (int step = 0; step < 1200; step++) {
        uint64_t base = kLo;
        uint64_t start = base + rng() % span;
        // Every seventh step may reach 20,000 sectors. At first such a range holds up to 10,000
        // runs, about 27 full leaves, so whole leaves are emptied and merged and not just trimmed.
        uint64_t n = 1 + rng() % (step % 7 == 0 ? 20000 : 200);
        calls_.clear();
        if (rng() % 3 == 0) {
            // Leaves at least 100 possible start packets with an area of 1000, and keeps the whole
            // write inside one EB.
            n = std::min<uint64_t>(n, 900);
            gpkt x = g((uint16_t)(rng() % 60), (uint32_t)(rng() % (rig::kArea - n)));
            ASSERT_EQ(add(start, n, x), 0);
            m.add(start, n, x);
        } else {
            ASSERT_EQ(update(start, n, LRBTREE_TAG_ALL), 0);
            m.remove(start, n, -1);
        }
        ASSERT_EQ(calls_per_sector(), m.expected) << "step " << step;
        // The window reaches 100 sectors beyond the change on both sides, so damage to
        // neighbouring entries shows at the step that caused it.
        ASSERT_TRUE(same(start > 100 ? start - 100 : 0, n + 200)) << "step " << step;
        if (step % 300 == 0) {
            check_all();
            ASSERT_FALSE(HasFailure()) << "step " << step;
        }
        // The steps after this one work on a tree that was written out and loaded back.
        if (step == 600) {
            checkpoint();
            check_all();
        }
    }
    check_all();
    ASSERT_TRUE(same(kLo, span));
    // Emptying the trees merges every level back to one index node.
    ASSERT_EQ(update(kLo, span, LRBTREE_TAG_ALL), 0);
    check_all();
    EXPECT_EQ(tree(1)->depth, 1);
}

TEST_F(ModelTest, AllocationFailuresLatchTheErrorStateAndNeverAnswerWrongly) {
    for (int variant = 0; variant < 2; variant++) {
        SCOPED_TRACE(variant ? "pool failures" : "block limit");
        // Each variant starts over. The first one leaves a tree in its error state and the log
        // failed, so the map, its blocks and the log state all have to be replaced before the
        // second.
        mdtree_destroy(map_);
        map_ = nullptr;
        mblk_drop_all(&log_);
        knrv_state_init(&log_.state, NRV_LOG_RUNNING);
        create();
        Model m(&log_);
        std::mt19937_64 rng(99 + variant);
        if (variant == 0) {
            // Set after create(), which has made nine blocks for the empty trees. Only six more
            // can be made, and the next node split beyond them fails.
            nrv_param_max_md_blocks_per_device = (uint32_t)log_.mblk_count + 6;
        } else {
            nrvplat::PoolFailRule rule;
            rule.kind = nrvplat::PoolFailRule::Kind::chance;
            rule.tag = "NRVP";
            // Each page or descriptor allocation fails with a chance of one in five, so the
            // failure can hit at different points of an insertion.
            rule.chance = 0.2;
            nrvplat::add_pool_fail_rule(rule);
            nrvplat::PoolFailRule desc = rule;
            desc.tag = "NrvC";
            nrvplat::add_pool_fail_rule(desc);
        }
        int failed_tree = -1;
        for (int step = 0; step < 20000 && failed_tree < 0; step++) {
            int zone = (int)(rng() % 3);
            const Zone& z = kZones[zone];
            // Even offsets only, one sector each, so the entries do not join and the leaves fill
            // up until they must split.
            uint64_t start = z.start + 2 * (rng() % (z.size / 2));
            gpkt x = g((uint16_t)(rng() % 60), (uint32_t)(rng() % 900));
            int rc = add(start, 1, x);
            if (rc == 0) {
                // The model takes over successful writes only; the failed one is not expected in
                // any tree.
                m.add(start, 1, x);
                continue;
            }
            EXPECT_EQ(rc, -12);
            // add() does not tell which tree ran out of memory, so the one with a latched error is
            // looked up.
            for (int i = 0; i < 3; i++) {
                if (tree(i)->error != 0) failed_tree = i;
            }
            ASSERT_GE(failed_tree, 0) << "a failure without the error state";
            EXPECT_EQ(tree(failed_tree)->error, -12);
        }
        ASSERT_GE(failed_tree, 0);
        // Allocations work again from here on, so the refusals below come from the latched error
        // and not from a new shortage.
        nrvplat::clear_pool_fail_rules();
        nrv_param_max_md_blocks_per_device = 0;
        // The failed tree refuses everything; the others keep answering right.
        const nrv_mdtree_subrange& r = map_->ranges[failed_tree];
        Seen s;
        EXPECT_EQ(walk(r.start + 1, 10, s), -22);
        EXPECT_EQ(add(r.start, 1, g(1, 1)), -22);
        EXPECT_EQ(update(r.start, 1, LRBTREE_TAG_ALL), -22);
        // Compacting covers the whole map, so one failed tree is enough to make it refuse.
        EXPECT_EQ(mdtree_compact(map_), -22);
        for (int i = 0; i < 3; i++) {
            if (i == failed_tree) continue;
            const Zone& z = kZones[i];
            Seen t;
            // The middle zone begins inside "lo", so for tree 1 only its 3000 sectors from kLo on
            // are read. Otherwise a failed "lo" would spoil the answer for "hi".
            walk(i == 1 ? kLo : z.start, i == 1 ? 3000 : z.size, t);
            std::map<uint64_t, uint64_t> want(m.ref_.lower_bound(i == 1 ? kLo : z.start),
                                              m.ref_.lower_bound(i == 1 ? kLo + 3000 : z.start + z.size));
            if (i != 0 || failed_tree != 1) {
                EXPECT_EQ(t.data, want) << "tree " << i;
            }
        }
    }
}

TEST_F(MapTest, AWriteAcrossLoAndHiIsCutIntoRunsWithTheGpktAdvanced) {
    create();
    gpkt x = g(3, 900);  // crosses into EB 4 after 100 packets
    ASSERT_EQ(add(kLo - 100, 200, x), 0);
    // The boundary cuts the 200 sectors into 100 and 100. Within a tree a run holds at most 64
    // sectors, so each half becomes 64 + 36.
    std::vector<lrbtree_run> lo = runs(tree(0)), hi = runs(tree(1));
    ASSERT_EQ(lo.size(), 2u);
    ASSERT_EQ(hi.size(), 2u);
    EXPECT_EQ(lo[0].length, 64);
    EXPECT_EQ(lo[1].length, 36);
    EXPECT_EQ(hi[0].length, 64);
    EXPECT_EQ(hi[1].length, 36);
    // Each piece must start at the packet its first sector was written to: 64 packets on for the
    // second piece in "lo", then 100 and 100 + 64 = 164 in "hi".
    EXPECT_EQ(lo[1].gpkt, adv(x, 64));
    EXPECT_EQ(hi[0].start, kLo);
    EXPECT_EQ(hi[0].gpkt, adv(x, 100));
    EXPECT_EQ(hi[1].gpkt, adv(x, 164));
    // Packet 900 plus 100 is the end of EB 3, so the cut at the boundary falls exactly where the
    // packets move on to EB 4.
    EXPECT_EQ(hi[0].gpkt, g(4, 0));
    EXPECT_EQ(mapped_, 200u);
    check_all();
}

// Key widths follow the sub-ranges' bounds: "lo" and "sys" span the same 2^32 sectors, yet only "lo"
// has 32-bit keys, and "hi" has 48-bit keys however small it is.
TEST_F(MapTest, OnlyLoHas32BitKeys) {
    // The limits give "hi" one sector, then 2^32 sectors, then far more; only the bounds change,
    // and the key widths must not follow the size.
    for (uint64_t limit : {kLo + 1, 2 * kLo, kLimit}) {
        SCOPED_TRACE(limit);
        mdtree_destroy(map_);
        map_ = nullptr;
        ASSERT_EQ(mdtree_create(&map_, &log_, limit, limit), 0);
        ASSERT_EQ(map_->range_count, 3u);
        EXPECT_EQ(tree(0)->key_bits, 32u);
        EXPECT_EQ(tree(1)->key_bits, 48u);
        EXPECT_EQ(tree(2)->key_bits, 48u);
        // The wider keys cost room: 370 entries in a leaf, against 453 in a leaf of the 32-bit
        // "lo" tree.
        EXPECT_EQ(tree(2)->leaf_format.fanout, 370u);
    }
    // A limit whose "hi" keys would not fit 48 bits makes no map, instead of one that cuts keys short.
    mdtree_destroy(map_);
    map_ = nullptr;
    EXPECT_EQ(mdtree_create(&map_, &log_, 1ull << 50, 1ull << 50), -22);
    EXPECT_EQ(map_, nullptr);
}

TEST_F(MapTest, WithoutHiUserSectorsPastLoAreRefused) {
    // A limit at the end of "lo" leaves nothing for "hi", so the map has "lo" and "sys" only.
    create(kLo);
    EXPECT_EQ(map_->range_count, 2u);
    nrvplat::clear_debug_capture();
    EXPECT_EQ(add(kLo, 1, g(1, 1)), -22);
    EXPECT_EQ(rig::lines_with("data: Unable to add metadata for sectors 4294967296 - 4294967297"), 1u);
    // The first of the two sectors lies in "lo", yet the call as a whole is refused. The message
    // names just the part without a sub-range, the single sector 4294967296.
    EXPECT_EQ(update(kLo - 1, 2, LRBTREE_TAG_ALL), -22);
    EXPECT_EQ(rig::lines_with("Unable to update metadata for sectors 4294967296 - 4294967297"), 1u);
    ASSERT_EQ(add(kLo - 10, 10, g(1, 1)), 0);
    Seen s;
    // Reading is more lenient than changing: sectors that belong to no sub-range are reported as a
    // hole, so the walk over both sides of the limit succeeds.
    EXPECT_EQ(walk(kLo - 10, 20, s), 0);
    EXPECT_EQ(s.data.size(), 10u);
    ASSERT_EQ(s.holes.size(), 1u);
    EXPECT_EQ(s.holes[0].start, kLo);
    EXPECT_EQ(s.holes[0].count, 10u);
}

TEST_F(MapTest, EdgesOfTheMap) {
    create();
    // Nothing to do for no sectors.
    EXPECT_EQ(add(5, 0, g(1, 1)), 0);
    EXPECT_EQ(update(5, 0, LRBTREE_TAG_ALL), 0);
    // Still the nine blocks of the empty trees, so the calls for no sectors made none.
    EXPECT_EQ(log_.mblk_count, 3u * 3u);
    // A packet address that a leaf entry cannot hold is refused, not cut short.
    EXPECT_EQ(add(5, 1, LRBTREE_GPKT_LIMIT), -22);
    EXPECT_EQ(add(5, 1, LRBTREE_GPKT_LIMIT - 1), 0);
    // A zero tag inserts the special gpkt 0, for at most 64 sectors per tree and 2048 per call.
    EXPECT_EQ(update(100, 2049, 0), -22);
    // Within the 2048 allowed per call, but all 65 sectors are in "lo", one more than a single
    // tree takes.
    EXPECT_EQ(update(100, 65, 0), -22);
    EXPECT_EQ(update(100, 64, 0), 0);
    // A fourth sub-range has no place.
    nrvplat::clear_debug_capture();
    EXPECT_EQ(mdtree_add_range(map_, "x", 0, 1), -28);
    EXPECT_EQ(rig::lines_with("data: unable to add range x [0 - 1) to the medatata map"), 1u);
    // The first hole of a range.
    ASSERT_EQ(add(1000, 30, g(2, 2)), 0);
    uint64_t hole = 0;
    nrv_mdtree_range r = {1000, 100};
    // The data callback lets the walk pass over mapped runs; the hole callback stores the hole's
    // start through the context pointer and ends the walk with -11.
    nrv_mdtree_range_ops stop = {[](nrv_mdtree_range*, void*, uint64_t, nrv_mdtree_run*) { return 0; },
                                 mdtree_stop_at_hole};
    EXPECT_EQ(nrv_mdtree_enumerate(map_, &r, &stop, &hole, 0), -11);
    // Sectors 1000 to 1029 are mapped, so the first hole in the range starts at 1030.
    EXPECT_EQ(hole, 1030u);
    check_all();
}

TEST_F(MapTest, CallbacksSeeAbsoluteSectorsAndMayRewriteRuns) {
    create();
    ASSERT_EQ(add(kSys + 10, 5, g(2, 7)), 0);
    ASSERT_EQ(add(kLo + 10, 5, g(2, 20)), 0);
    for (uint64_t base : {kSys, kLo}) {
        // The callbacks are plain function pointers, so their lambdas cannot capture anything;
        // values go in and out through this context.
        struct Ctx {
            uint64_t start = 0, run_start = 0, new_gpkt = 0;
        } ctx;
        ctx.new_gpkt = g(5, 5);
        nrv_mdtree_range r = {base, 100};
        nrv_mdtree_range_ops ops = {[](nrv_mdtree_range* rr, void* u, uint64_t, nrv_mdtree_run* run) {
                                        Ctx* c = (Ctx*)u;
                                        c->start = rr->start;
                                        c->run_start = run->start;
                                        // Changing the run has an effect only together with the
                                        // return value NRV_MDTREE_STORE_RUN, which asks for it to
                                        // be written back. The walk is started with the exclusive
                                        // flag because it changes the tree.
                                        run->gpkt = c->new_gpkt;
                                        return NRV_MDTREE_STORE_RUN;
                                    },
                                    nullptr};
        EXPECT_EQ(nrv_mdtree_enumerate(map_, &r, &ops, &ctx, NRV_MDTREE_ENUM_EXCLUSIVE), 0);
        // Both the range and the run must carry the map's own sector number and not an offset from
        // the start of the sub-range.
        EXPECT_EQ(ctx.start, base + 10);
        EXPECT_EQ(ctx.run_start, base + 10);
        Seen s;
        walk(base, 100, s);
        EXPECT_EQ(s.data.at(base + 10), g(5, 5));
        // Only the gpkt of the run was replaced, so the fifth sector follows from it: packet 5 + 4
        // = 9.
        EXPECT_EQ(s.data.at(base + 14), g(5, 9));
    }
    check_all();
    // A rewritten run must still fit a leaf entry.
    nrv_mdtree_range r = {kSys, 100};
    nrv_mdtree_range_ops bad = {[](nrv_mdtree_range*, void*, uint64_t, nrv_mdtree_run* run) {
                                    run->gpkt = LRBTREE_GPKT_LIMIT;
                                    return NRV_MDTREE_STORE_RUN;
                                },
                                nullptr};
    EXPECT_EQ(nrv_mdtree_enumerate(map_, &r, &bad, nullptr, NRV_MDTREE_ENUM_EXCLUSIVE), -22);
    Seen s;
    walk(kSys, 100, s);
    // The refused rewrite left the entry as the loop above had stored it.
    EXPECT_EQ(s.data.at(kSys + 10), g(5, 5));
}

TEST_F(MapTest, CoalescingFollowsPacketsWithinOneEb) {
    create();
    // Three adjacent runs: the second continues the packets of the first in EB 2, while the third
    // goes to EB 3. Coalescing may therefore join the first two into 128 sectors but has to stop
    // at sector 128.
    ASSERT_EQ(add(0, 64, g(2, 0)), 0);
    ASSERT_EQ(add(64, 64, g(2, 64)), 0);
    ASSERT_EQ(add(128, 64, g(3, 0)), 0);
    Seen s;
    EXPECT_EQ(walk(0, 192, s, NRV_MDTREE_ENUM_COALESCE), 0);
    ASSERT_EQ(s.runs.size(), 2u);
    EXPECT_EQ(s.runs[0].first.count, 128u);
    EXPECT_EQ(s.runs[1].first.start, 128u);
    Seen plain;
    EXPECT_EQ(walk(0, 192, plain), 0);
    EXPECT_EQ(plain.runs.size(), 3u);
    // A stop from a callback is reported with the node and entry.
    nrvplat::clear_debug_capture();
    nrv_mdtree_range r = {0, 192};
    nrv_mdtree_range_ops fail = {[](nrv_mdtree_range*, void*, uint64_t, nrv_mdtree_run*) { return -5; }, nullptr};
    // The callback's own value is returned unchanged, which lets callers use codes of their own to
    // end a walk.
    EXPECT_EQ(nrv_mdtree_enumerate(map_, &r, &fail, nullptr, 0), -5);
    EXPECT_EQ(rig::lines_with("enumeration cancelled by on_data_range: -5"), 1u);
    EXPECT_EQ(rig::lines_with(" LFE   0:"), 1u);
}

TEST_F(MapTest, StatisticsTexts) {
    create();
    char text[4096];
    // The return value is the length of the text, used below to build the string.
    int n = nrv_mdtree_tree_stats(tree(0), text, sizeof(text));
    ASSERT_GT(n, 0);
    std::string t(text, (size_t)n);
    // For an empty tree the single leaf has 0 of 453 entries in use. The index node has 1 of 340,
    // about 0.3 percent, which is printed as 0%.
    for (const char* line : {"depth: 1\n", "bits : 32\n", "leaf fan out: 453\n", "index fan out: 340\n",
                             "leaf allocs: 1\n", "leaf nodes: 1 (453)\n", "index nodes: 1 (340)\n",
                             "leaf entries: 0 (0%)\n", "index entries: 1 (0%)\n", "total memory usage: 1MiB\n"}) {
        EXPECT_NE(t.find(line), std::string::npos) << line;
    }
    n = nrv_mdtree_stats(map_, text, sizeof(text));
    ASSERT_GT(n, 0);
    t.assign(text, (size_t)n);
    // The totals add up the trees' own capacities: one "lo" leaf of 453 entries and two leaves of
    // 370 make 1193. The capacity is the limit of 2^40 sectors.
    for (const char* line : {"capacity: 1099511627776\n", "sub-range 0: [             0 -     4294967296]\n",
                             "sub-range 1: [0x00000100000000 - 0x00010000000000]\n", "\tname: sys\n",
                             "\tbits:  48\n", "max depth: 1\n", "leaf nodes: 3 (1193)\n"}) {
        EXPECT_NE(t.find(line), std::string::npos) << line;
    }
}

}  // namespace

namespace {

TEST_F(MapTest, ReadersSeeEachWriteWholeWhileAWriterChangesTheMap) {
    create();
    // The two packet ranges are in different EBs and share no address, so a read that mixes two
    // writes matches neither of them.
    const gpkt a = g(2, 0), b = g(3, 100);
    // Mapped before the readers start; otherwise an early read of the empty map would count as
    // torn.
    ASSERT_EQ(add(0, 64, a), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    auto reader = [&] {
        while (!stop.load()) {
            Seen s;
            walk(0, 64, s);
            bool all_a = true, all_b = true;
            for (uint64_t k = 0; k < 64; k++) {
                auto it = s.data.find(k);
                // A sector missing from the walk clears both flags, so a moment in which the old
                // run is gone and the new one not yet visible is counted as torn too.
                all_a = all_a && it != s.data.end() && it->second == adv(a, k);
                all_b = all_b && it != s.data.end() && it->second == adv(b, k);
            }
            if (!all_a && !all_b) torn++;
            reads++;
        }
    };
    std::thread r1 = kernel_thread(reader, "reader-1");
    std::thread r2 = kernel_thread(reader, "reader-2");
    for (int i = 0; i < 2000; i++) {
        // Starts with b, as a is already in place, so each write really replaces the other
        // content.
        ASSERT_EQ(add(0, 64, i % 2 ? a : b), 0);
    }
    // Waits until the readers have completed more than ten walks, since zero torn reads would
    // prove nothing if hardly any had taken place.
    ASSERT_TRUE(eventually([&] { return reads.load() > 10; }));
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(torn.load(), 0);
    check_all();
}

}  // namespace
