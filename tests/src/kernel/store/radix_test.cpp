// Tests of the radix array: addressing of both element sizes, growth within the capacity, failure part
// way and resumption, freeing, and leaves backed by metadata blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "mblk_rig.h"
#include "nrv-port/knrv_mem.h"
#include "store/radix.h"

namespace {

class RadixTest : public MblkLogTest {
protected:
    // Pages counted in the metadata memory that are not on the reserve.
    uint64_t pages_in_use() const {
        return (channel_.md_memory_current - log_.mblk_count * MBLK_DESC_BYTES) / 4096 - log_.md_pages.count;
    }
};

struct Shape {
    uint32_t elem_bytes;
    uint64_t n;
    uint32_t top_bytes;
    uint64_t pages;   // mid nodes and leaves
};

class RadixShapeTest : public RadixTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(RadixShapeTest, GrowBacksEveryElementOnce) {
    const Shape& s = GetParam();
    nrv_radix a;
    nrv_radix_init(&a, &log_, s.elem_bytes, 0, false);
    ASSERT_EQ(nrv_radix_grow(&a, s.n), 0);
    EXPECT_EQ(a.capacity, s.n);
    EXPECT_EQ(a.size, s.n);
    EXPECT_EQ(a.top_bytes, s.top_bytes);
    EXPECT_EQ(pages_in_use(), s.pages);
    // Every element has its own zeroed place: write each one's index, then read them all back.
    for (uint64_t i = 0; i < s.n; i += 97) {
        uint8_t* e = static_cast<uint8_t*>(nrv_radix_elem(&a, i));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e[0], 0);
        memcpy(e, &i, 4);
    }
    for (uint64_t i = 0; i < s.n; i += 97) {
        uint32_t v;
        memcpy(&v, nrv_radix_elem(&a, i), 4);
        ASSERT_EQ(v, (uint32_t)i);
    }
    EXPECT_EQ(nrv_radix_elem(&a, s.n), nullptr);
    EXPECT_EQ(nrv_radix_grow(&a, s.n + 1), -28);
    nrv_radix_destroy(&a);
    EXPECT_EQ(pages_in_use(), 0u);
}

// 4-byte: 1024 per leaf, 2^19 per top slot; 16-byte: 256 per leaf, 2^17 per top slot.
INSTANTIATE_TEST_SUITE_P(Shapes, RadixShapeTest,
                         ::testing::Values(Shape{4, 1, 8, 2}, Shape{4, 1024, 8, 2}, Shape{4, 1025, 8, 3},
                                           Shape{4, (1u << 19) + 1, 16, 512 + 1 + 2}, Shape{16, 256, 8, 2},
                                           Shape{16, (1u << 17) + 300, 16, 513 + 3}));

TEST_F(RadixTest, GrowthInStepsAndAfterAFailureResumes) {
    nrv_radix a;
    nrv_radix_init(&a, &log_, 16, 0, false);
    a.capacity = 4 * 65536;
    a.top_bytes = (uint32_t)((a.capacity >> 17) * 8 + 8);
    ASSERT_EQ(nrv_radix_grow(&a, 65536), 0);
    uint64_t after_one = pages_in_use();
    EXPECT_EQ(after_one, 1u + 256u);
    memset(nrv_radix_elem(&a, 65535), 0x77, 16);

    // The reserve runs dry and the pool gives nothing: -12, the size stays, nodes made stay.
    nrvplat::PoolFailRule r;
    r.tag = "NRVP";
    nrvplat::add_pool_fail_rule(r);
    while (log_.md_pages.count > 10) {
        void* p = nullptr;
        ASSERT_EQ(knrv_page_pool_take(&p, &log_.md_pages), 0);
        knrv_free(p);
        tessela_md_memory_sub(&channel_, 4096);
    }
    EXPECT_EQ(nrv_radix_grow(&a, 3 * 65536), -12);
    EXPECT_EQ(a.size, 65536u);
    nrvplat::clear_pool_fail_rules();
    ASSERT_EQ(nrv_radix_grow(&a, 3 * 65536), 0);
    EXPECT_EQ(a.size, 3u * 65536);
    EXPECT_EQ(static_cast<uint8_t*>(nrv_radix_elem(&a, 65535))[15], 0x77);  // old leaves untouched
    EXPECT_EQ(pages_in_use(), 2u + 768u);
    nrv_radix_destroy(&a);
    EXPECT_EQ(pages_in_use(), 0u);
}

TEST_F(RadixTest, FreeingOneTopSlotFreesItsMidNodeAndLeavesOnly) {
    nrv_radix a;
    nrv_radix_init(&a, &log_, 4, 0, false);
    ASSERT_EQ(nrv_radix_grow(&a, 3u << 19), 0);
    EXPECT_EQ(pages_in_use(), 3u * 513);
    nrv_radix_free(&a, &a.top[0], NRV_RADIX_LEVEL_MID, NRV_RADIX_MID_SLOTS - 1);
    EXPECT_EQ(a.top[0], nullptr);
    EXPECT_EQ(pages_in_use(), 2u * 513);
    EXPECT_NE(nrv_radix_elem(&a, 1u << 19), nullptr);
    nrv_radix_destroy(&a);
    EXPECT_EQ(pages_in_use(), 0u);
    nrv_radix_destroy(&a);  // nothing left: harmless
}

TEST_F(RadixTest, BackedLeavesAreMetadataBlocksHeldWhileTheArrayHoldsThem) {
    const uint64_t base = 0xfffffffef70000ull;
    nrv_radix a;
    nrv_radix_init(&a, &log_, 4, base, true);
    ASSERT_EQ(nrv_radix_grow(&a, (1u << 19) + 1024 + 1), 0);
    EXPECT_EQ(log_.mblk_count, 512u + 2u);
    mblk* b = nullptr;
    // Leaf of top slot 1 and mid slot 1 has id base + 1 x 512 + 1.
    ASSERT_EQ(mblk_get(&b, &log_, base + 513, MBLK_GET_LOOKUP), 0);
    EXPECT_EQ(b->refs, 2);
    EXPECT_EQ(b->pins, 1);
    EXPECT_EQ(b->page, nrv_radix_leaf(&a, (1u << 19) + 1024));
    mblk_unref(b);
    nrv_radix_destroy(&a);
    EXPECT_EQ(b->refs, 0);
    EXPECT_EQ(b->pins, 0);
    EXPECT_EQ(mblk_release(&log_, b), 0);

    // Without the create flag a missing block stops the growth.
    nrv_radix c;
    nrv_radix_init(&c, &log_, 4, 0x1000, false);
    EXPECT_EQ(nrv_radix_grow(&c, 10), -2);
    nrv_radix_destroy(&c);
}

}  // namespace
