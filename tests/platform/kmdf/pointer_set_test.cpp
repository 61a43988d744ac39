// The handle table's set: members come and go in any order, with probe runs that wrap and collide, and
// every answer matches an ordinary set's.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_set>
#include <vector>

#include "../../../platform/kmdf/src/pointer_set.h"

namespace {

using nrvkmdf::detail::PointerSet;

const void* address(uint64_t n) { return reinterpret_cast<const void*>((uintptr_t)(n * 16 + 16)); }

TEST(PointerSetTest, RandomInsertsAndErasesAnswerAsAnOrdinarySet) {
    // Few distinct addresses keep the table crowded (long runs, erasures inside them); many make it grow.
    for (uint64_t universe : {64u, 700u, 5000u}) {
        std::mt19937_64 draw(universe);
        PointerSet set;
        std::unordered_set<const void*> expected;
        for (int step = 0; step < 200000; ++step) {
            const void* p = address(draw() % universe);
            switch (draw() % 3) {
            case 0:
            case 1:
                if (expected.size() < universe / 2 + 400) {
                    set.insert(p);
                    expected.insert(p);
                }
                break;
            default:
                set.erase(p);
                expected.erase(p);
                break;
            }
            ASSERT_EQ(set.contains(p), expected.count(p) != 0) << "universe " << universe << " step " << step;
            ASSERT_EQ(set.size(), expected.size());
        }
        for (uint64_t n = 0; n < universe; ++n)
            ASSERT_EQ(set.contains(address(n)), expected.count(address(n)) != 0) << n;
        set.clear();
        EXPECT_EQ(set.size(), 0u);
        EXPECT_FALSE(set.contains(address(0)));
    }
}

TEST(PointerSetTest, AnEmptySetHoldsNothingAndErasesNothing) {
    PointerSet set;
    EXPECT_FALSE(set.contains(address(3)));
    set.erase(address(3));
    set.insert(address(3));
    set.insert(address(3));
    EXPECT_EQ(set.size(), 1u);
    set.erase(address(4));
    EXPECT_TRUE(set.contains(address(3)));
}

TEST(PointerSetTest, NullIsNeverAMember) {
    PointerSet set;
    set.insert(address(1));
    set.insert(nullptr);
    EXPECT_FALSE(set.contains(nullptr));
    set.erase(nullptr);
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.contains(address(1)));
}

}  // namespace
