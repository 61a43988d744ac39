// Tests of the validity map's bit operations: word and leaf boundaries, searches, and concurrent changes
// of bits that share words.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "mblk_rig.h"
#include "store/validity_map.h"

namespace {

constexpr uint64_t kLeaf = NRV_VBM_BITS_PER_LEAF;

class ValidityMapTest : public MblkLogTest {
protected:
    void SetUp() override {
        MblkLogTest::SetUp();
        ASSERT_EQ(nrv_validity_map_create(&map_, 4 * kLeaf, &log_), 0);
    }
    void TearDown() override {
        nrv_validity_map_destroy(&map_);
        EXPECT_EQ(map_, nullptr);
        MblkLogTest::TearDown();
    }
    uint32_t word(uint64_t w) {
        mblk* b = nullptr;
        EXPECT_EQ(mblk_get(&b, &log_, NRV_VBM_BASE_ID + w / 1024, MBLK_GET_LOOKUP), 0);
        uint32_t v = static_cast<uint32_t*>(b->page)[w % 1024];
        mblk_unref(b);
        return v;
    }

    nrv_validity_map* map_ = nullptr;
};

TEST_F(ValidityMapTest, LeavesAreTheVbmBlocks) {
    // bits / 32 + 1 words: four full leaves and the leaf of the extra word.
    EXPECT_EQ(log_.mblk_count, 5u);
    ASSERT_EQ(nrv_validity_set(map_, 2 * kLeaf + 3, 1), 1);
    EXPECT_EQ(word(2 * 1024), 1u << 3);
}

TEST_F(ValidityMapTest, SetAndClearMaskPartialAndWholeWords) {
    // Each call answers how many bits it changed; bits already so are not counted again.
    ASSERT_EQ(nrv_validity_set(map_, 30, 40), 40);
    EXPECT_EQ(nrv_validity_set(map_, 30, 40), 0);
    EXPECT_EQ(word(0), 0xC0000000u);
    EXPECT_EQ(word(1), 0xFFFFFFFFu);
    EXPECT_EQ(word(2), 0x3Fu);
    EXPECT_EQ(word(3), 0u);

    ASSERT_EQ(nrv_validity_clear(map_, 33, 3), 3);
    EXPECT_EQ(nrv_validity_clear(map_, 32, 5), 2);
    EXPECT_EQ(word(1), 0xFFFFFFE0u);
    ASSERT_EQ(nrv_validity_set(map_, 64, 32), 26);  // exactly one whole word, six bits already set
    EXPECT_EQ(word(2), 0xFFFFFFFFu);
    ASSERT_EQ(nrv_validity_clear(map_, 0, 128), 2 + 27 + 32);
    for (int w = 0; w < 4; w++)
        EXPECT_EQ(word(w), 0u) << w;

    // A run across a leaf boundary changes both leaves.
    ASSERT_EQ(nrv_validity_set(map_, kLeaf - 5, 10), 10);
    EXPECT_EQ(word(1023), 0xF8000000u);
    EXPECT_EQ(word(1024), 0x1Fu);

    // Bits outside the map are refused, not written past it.
    EXPECT_EQ(nrv_validity_set(map_, 5 * kLeaf, 1), -22);
}

struct SearchCase {
    uint64_t set_first, set_count;  // the only set bits
    uint64_t first, count;
    uint64_t find_set, set_run;
};

class ValiditySearchTest : public ValidityMapTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(ValiditySearchTest, FindSetAndSetRun) {
    const SearchCase& c = GetParam();
    ASSERT_EQ(nrv_validity_set(map_, c.set_first, c.set_count), (int)c.set_count);
    EXPECT_EQ(nrv_validity_find_set(map_, c.first, c.count), c.find_set);
    EXPECT_EQ(nrv_validity_set_run(map_, c.first, c.count), c.set_run);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValiditySearchTest,
    ::testing::Values(SearchCase{99, 1, 0, 100, 99, 0},                    // only the last bit set
                      SearchCase{0, 0, 0, 100, 100, 0},                    // all clear
                      SearchCase{5, 10, 7, 0, 0, 0},                       // count 0
                      SearchCase{10, 70000, 10, 65536, 0, 65536},          // long run, capped
                      SearchCase{10, 70000, 5, 100, 5, 0},                 // starts on a clear bit
                      SearchCase{kLeaf + 40, 1, 100, 2 * kLeaf, kLeaf - 60, 0},  // found in the next leaf
                      SearchCase{kLeaf - 3, 40, kLeaf - 3, 100, 0, 40},    // run across a leaf boundary
                      SearchCase{64, 31, 64, 100, 0, 31},                  // run ends inside a word
                      SearchCase{200, 1, 0, 150, 150, 0}));                // set bit beyond the range

// Completion contexts change neighbouring bits of the same words at once; no change may be lost.
TEST_F(ValidityMapTest, ConcurrentChangesOfSharedWordsAreNotLost) {
    constexpr int kThreads = 4;
    constexpr uint64_t kBits = 4096;
    // Thread t owns bits with b % kThreads == t; it sets them all, then clears its odd-numbered ones.
    // What the calls report changing must add up to the bits left set: a valid count built from them
    // drifts otherwise.
    std::vector<std::thread> threads;
    std::vector<int64_t> net(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        threads.push_back(kernel_thread([this, t, &net] {
            for (int round = 0; round < 20; round++) {
                for (uint64_t b = t; b < kBits; b += kThreads)
                    net[t] += nrv_validity_set(map_, b, 1);
                for (uint64_t b = t; b < kBits; b += kThreads)
                    if ((b / kThreads) % 2)
                        net[t] -= nrv_validity_clear(map_, b, 1);
            }
        }));
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(net[0] + net[1] + net[2] + net[3], (int64_t)kBits / 2);
    for (uint64_t b = 0; b < kBits; b++) {
        bool expect = (b / kThreads) % 2 == 0;
        ASSERT_EQ(nrv_validity_set_run(map_, b, 1), expect ? 1u : 0u) << b;
    }
}

}  // namespace
