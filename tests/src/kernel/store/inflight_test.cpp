// Tests of the in-flight range tree: random inserts and removals (equal starts included) checked against
// a plain list and the tree's own invariants, and the overlap query's cases.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "kernel_fixture.h"
#include "store/inflight.h"

namespace {

typedef nrv_inflight_node node_t;

// Checks colours, black heights, ordering, parent links, duplicate chains and every maximum; returns the
// black height, or -1 after recording a failure.
int check_subtree(const node_t* n, const node_t* parent, size_t* entries) {
    if (!n)
        return 1;
    EXPECT_EQ(n->parent, parent);
    EXPECT_TRUE(n->color == NRV_INFLIGHT_RED || n->color == NRV_INFLIGHT_BLACK);
    if (n->color == NRV_INFLIGHT_RED) {
        EXPECT_FALSE(n->left && n->left->color == NRV_INFLIGHT_RED);
        EXPECT_FALSE(n->right && n->right->color == NRV_INFLIGHT_RED);
    }
    if (n->left) {
        EXPECT_LT(n->left->start, n->start);
    }
    if (n->right) {
        EXPECT_GT(n->right->start, n->start);
    }
    uint64_t end = n->start + n->length;
    (*entries)++;
    for (const node_t* d = n->dup_next; d != n; d = d->dup_next) {
        EXPECT_EQ(d->color, NRV_INFLIGHT_DUPLICATE);
        EXPECT_EQ(d->parent, n);
        EXPECT_EQ(d->start, n->start);
        EXPECT_EQ(d->dup_next->dup_prev, d);
        end = std::max(end, d->start + d->length);
        (*entries)++;
    }
    EXPECT_EQ(n->end, end);
    int lh = check_subtree(n->left, n, entries);
    int rh = check_subtree(n->right, n, entries);
    uint64_t m = n->end > n->start ? n->end : 0;  // empty ranges reach nothing
    if (n->left)
        m = std::max(m, n->left->subtree_max);
    if (n->right)
        m = std::max(m, n->right->subtree_max);
    EXPECT_EQ(n->subtree_max, m);
    EXPECT_EQ(lh, rh);
    return lh + (n->color == NRV_INFLIGHT_BLACK ? 1 : 0);
}

struct Range {
    uint64_t start, length;
    node_t* node;
};

class InflightTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        knrv_spin_lock_init(&lock_);
        nrv_inflight_init(&tree_, &lock_);
    }
    void check(const std::vector<Range>& live) {
        size_t entries = 0;
        if (tree_.root) {
            EXPECT_EQ(tree_.root->color, NRV_INFLIGHT_BLACK);
            EXPECT_EQ(tree_.root->parent, nullptr);
        }
        check_subtree(tree_.root, nullptr, &entries);
        EXPECT_EQ(entries, live.size());
    }
    // The query answers 0 exactly when no live range meets the query, and otherwise the overlap with
    // the longest range of some start that meets it.
    void check_query(const std::vector<Range>& live, uint64_t start, uint64_t count) {
        uint64_t distance = 12345;
        uint64_t got = nrv_inflight_overlap(&tree_, start, count, &distance);
        bool any = false, match = false;
        for (const auto& r : live) {
            uint64_t end = r.start + r.length;
            bool hit = std::max(r.start, start) < std::min(end, start + count);
            if (!hit)
                continue;
            any = true;
            uint64_t longest = end;
            for (const auto& o : live)
                if (o.start == r.start)
                    longest = std::max(longest, o.start + o.length);
            uint64_t lo = std::max(start, r.start);
            uint64_t hi = std::min(longest, start + count);
            if (got == hi - lo && distance == lo - start)
                match = true;
        }
        if (any) {
            EXPECT_GT(got, 0u) << start << "+" << count;
        }
        if (!any) {
            EXPECT_EQ(got, 0u) << start << "+" << count;
            EXPECT_EQ(distance, 12345u);
        } else {
            EXPECT_TRUE(match) << start << "+" << count << " got " << got << " at " << distance;
        }
    }

    knrv_spinlock lock_{};
    nrv_inflight_tree tree_{};
};

TEST_F(InflightTest, RandomInsertRemoveAndQueryAgreeWithAList) {
    std::mt19937_64 rng(7);
    std::vector<std::unique_ptr<node_t>> pool;
    std::vector<Range> live;
    for (int step = 0; step < 4000; step++) {
        bool insert = live.empty() || rng() % 100 < 55;
        if (insert) {
            pool.push_back(std::make_unique<node_t>());
            // Few distinct starts, so equal starts and their chains are common; zero lengths too.
            uint64_t start = rng() % 200;
            uint64_t length = rng() % 24;
            nrv_inflight_insert(&tree_, pool.back().get(), start, length);
            live.push_back({start, length, pool.back().get()});
        } else {
            size_t i = rng() % live.size();
            nrv_inflight_remove_node(&tree_, live[i].node);
            live.erase(live.begin() + i);
        }
        if (step % 16 == 0)
            check(live);
        check_query(live, rng() % 230, rng() % 30);
        if (HasFailure())
            FAIL() << "at step " << step;
    }
    while (!live.empty()) {
        nrv_inflight_remove_node(&tree_, live.back().node);
        live.pop_back();
        check(live);
    }
    EXPECT_EQ(tree_.root, nullptr);
}

TEST_F(InflightTest, EqualStartsKeepTheLongestEnd) {
    node_t a{}, b{};
    nrv_inflight_insert(&tree_, &a, 1000, 8);
    nrv_inflight_insert(&tree_, &b, 1000, 16);
    EXPECT_EQ(tree_.root, &a);
    EXPECT_EQ(a.end, 1016u);
    EXPECT_EQ(nrv_inflight_overlap(&tree_, 1010, 10, nullptr), 6u);
    nrv_inflight_remove_node(&tree_, &b);
    EXPECT_EQ(a.end, 1008u);
    EXPECT_EQ(a.subtree_max, 1008u);
    EXPECT_EQ(nrv_inflight_overlap(&tree_, 1010, 10, nullptr), 0u);

    // Removing the tree node lets its duplicate take its place, children and all.
    node_t l{}, r{}, d{};
    nrv_inflight_insert(&tree_, &l, 500, 10);
    nrv_inflight_insert(&tree_, &r, 2000, 300);
    nrv_inflight_insert(&tree_, &d, 1000, 4);
    nrv_inflight_remove_node(&tree_, &a);
    check({{500, 10, &l}, {2000, 300, &r}, {1000, 4, &d}});
    EXPECT_EQ(d.color, NRV_INFLIGHT_BLACK);
    EXPECT_EQ(nrv_inflight_overlap(&tree_, 2200, 10, nullptr), 10u);
    EXPECT_EQ(nrv_inflight_overlap(&tree_, 505, 2, nullptr), 2u);
}

struct QueryCase {
    uint64_t in_start, in_length, start, count, overlap, distance;
};

class InflightQueryTest : public InflightTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(InflightQueryTest, OverlapAndDistance) {
    const QueryCase& c = GetParam();
    node_t n{};
    nrv_inflight_insert(&tree_, &n, c.in_start, c.in_length);
    uint64_t distance = 999;
    EXPECT_EQ(nrv_inflight_overlap(&tree_, c.start, c.count, &distance), c.overlap);
    EXPECT_EQ(distance, c.distance);
    nrv_inflight_remove_node(&tree_, &n);
}

INSTANTIATE_TEST_SUITE_P(Cases, InflightQueryTest,
                         ::testing::Values(QueryCase{105, 95, 100, 10, 5, 5},    // in-flight starts inside
                                           QueryCase{90, 14, 100, 10, 4, 0},     // ends inside
                                           QueryCase{100, 10, 100, 10, 10, 0},   // the same range
                                           QueryCase{90, 100, 100, 10, 10, 0},   // covers the query
                                           QueryCase{110, 5, 100, 10, 0, 999},   // just after
                                           QueryCase{90, 10, 100, 10, 0, 999},   // just before
                                           QueryCase{100, 0, 100, 10, 0, 999},   // zero length
                                           QueryCase{100, 10, 105, 0, 0, 999}));  // empty query

// An empty in-flight range at the query's start must not hide a real overlap behind it.
TEST_F(InflightTest, EmptyRangeDoesNotHideAnOverlap) {
    node_t empty{}, left{}, real{};
    nrv_inflight_insert(&tree_, &left, 50, 1);
    nrv_inflight_insert(&tree_, &empty, 100, 0);
    nrv_inflight_insert(&tree_, &real, 105, 95);
    ASSERT_EQ(tree_.root, &empty);
    uint64_t distance = 0;
    EXPECT_EQ(nrv_inflight_overlap(&tree_, 100, 10, &distance), 5u);
    EXPECT_EQ(distance, 5u);
    // An empty range in a left subtree must not pull the walk away from the right one either.
    node_t a{}, b{}, c{};
    nrv_inflight_init(&tree_, &lock_);
    nrv_inflight_insert(&tree_, &a, 100, 1);
    nrv_inflight_insert(&tree_, &b, 90, 0);
    nrv_inflight_insert(&tree_, &c, 120, 10);
    (void)b;
    EXPECT_EQ(nrv_inflight_overlap(&tree_, 85, 40, &distance), 1u);
    EXPECT_EQ(nrv_inflight_overlap(&tree_, 101, 40, &distance), 10u);
    EXPECT_EQ(distance, 19u);
}

}  // namespace
