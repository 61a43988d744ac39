// Tests of the mapped-extent listing: merging of touching runs, an unmapped range, a full list, the
// VSU-relative form and a record without slots.
#include <vector>

#include "mdtree_rig.h"
#include "store/extents.h"

namespace {

class ExtentsTest : public rig::TreeRig {
protected:
    void SetUp() override {
        rig::TreeRig::SetUp();
        ASSERT_EQ(mdtree_create(&map_, &log_, 1ull << 40, 1ull << 40), 0);
        ASSERT_EQ(mdtree_init_empty(map_), 0);
    }
    void teardown_trees() override { mdtree_destroy(map_); }

    void add(uint64_t start, uint64_t n, gpkt x) {
        nrv_mdtree_range r = {start, n};
        ASSERT_EQ(nrv_mdtree_add(map_, &r, x, nullptr, nullptr), 0);
    }
    // A record of the given capacity whose slots start out as junk, as a control's buffer may.
    nrv_extent_list* record(uint64_t first, uint64_t count, uint32_t capacity) {
        buffer_.assign(sizeof(nrv_extent_list) + capacity * sizeof(nrv_extent) + sizeof(nrv_extent), 0xA5);
        nrv_extent_list* r = (nrv_extent_list*)buffer_.data();
        r->first = first;
        r->count = count;
        r->capacity = capacity;
        r->vsu = NRV_EXTENT_LIST_DEVICE;
        return r;
    }
    std::vector<std::pair<uint64_t, uint64_t>> extents(nrv_extent_list* r) {
        std::vector<std::pair<uint64_t, uint64_t>> v;
        for (uint32_t i = 0; i < r->filled; i++) v.push_back({nrv_extent_list_extents(r)[i].first, nrv_extent_list_extents(r)[i].count});
        return v;
    }

    nrv_mdtree* map_ = nullptr;
    std::vector<uint8_t> buffer_;
};

using Extents = std::vector<std::pair<uint64_t, uint64_t>>;

TEST_F(ExtentsTest, TouchingRunsComeBackAsOneExtent) {
    add(10, 100, g(1, 0));     // two runs of the tree: 64 + 36
    add(110, 5, g(7, 500));    // touches, other packets
    add(200, 3, g(2, 0));
    add(1ull << 33, 4, g(3, 3));  // in "hi"
    nrv_extent_list* r = record(0, 1ull << 34, 8);
    EXPECT_EQ(nrv_mdtree_list_extents(map_, r, nullptr), 0);
    EXPECT_EQ(extents(r), (Extents{{10, 105}, {200, 3}, {1ull << 33, 4}}));
    EXPECT_EQ(r->overflow, 0u);
}

TEST_F(ExtentsTest, AnUnmappedRangeListsNothing) {
    add(10, 5, g(1, 0));
    nrv_extent_list* r = record(100, 50, 4);
    EXPECT_EQ(nrv_mdtree_list_extents(map_, r, nullptr), -2);
    EXPECT_EQ(r->filled, 0u);
    EXPECT_EQ(r->overflow, 0u);
}

TEST_F(ExtentsTest, AFullListStopsTheWalkAndCountsTheOverflow) {
    add(10, 5, g(1, 0));
    add(20, 5, g(1, 10));
    add(30, 5, g(1, 20));
    for (uint32_t capacity : {1u, 2u}) {
        nrv_extent_list* r = record(0, 100, capacity);
        EXPECT_EQ(nrv_mdtree_list_extents(map_, r, nullptr), 0);
        EXPECT_EQ(r->filled, capacity);
        EXPECT_EQ(r->overflow, 1u);
        EXPECT_EQ(nrv_extent_list_extents(r)[0].first, 10u);
    }
    // No slot at all: nothing is written past the record.
    nrv_extent_list* r = record(0, 100, 0);
    EXPECT_EQ(nrv_mdtree_list_extents(map_, r, nullptr), 0);
    EXPECT_EQ(r->filled, 0u);
    EXPECT_EQ(r->overflow, 1u);
    EXPECT_EQ(buffer_[sizeof(nrv_extent_list)], 0xA5);
}

TEST_F(ExtentsTest, VsuExtentsAreRelativeToItsBase) {
    add(1000, 5, g(1, 0));
    add(1010, 5, g(1, 10));
    add(1020, 5, g(1, 20));
    uint64_t base = 1000;
    nrv_extent_list* r = record(0, 100, 2);
    r->vsu = 3;
    EXPECT_EQ(nrv_mdtree_list_extents(map_, r, &base), 0);
    EXPECT_EQ(extents(r), (Extents{{0, 5}, {10, 5}}));
    EXPECT_EQ(r->overflow, 1u);
    // A VSU that was not found lists the range as given.
    r = record(1000, 100, 4);
    r->vsu = 9;
    EXPECT_EQ(nrv_mdtree_list_extents(map_, r, nullptr), 0);
    EXPECT_EQ(extents(r), (Extents{{1000, 5}, {1010, 5}, {1020, 5}}));
}

}  // namespace
