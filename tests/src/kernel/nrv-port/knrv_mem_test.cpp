// Tests of the driver's pool, object caches, DMA buffer and user copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_mem.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace {

// The result points into the caller's vector, so that vector has to outlive it. The tests
// therefore keep the captured lines in a named local and don't pass the capture call straight in.
// The first match wins, and null means that no line holds the text.
const nrvplat::DebugLine* find_line(const std::vector<nrvplat::DebugLine>& lines, const std::string& text) {
    for (const auto& l : lines) {
        if (l.text.find(text) != std::string::npos) {
            return &l;
        }
    }
    return nullptr;
}

uint64_t live(const char* tag) { return nrvplat::pool_stats(tag).live_count; }
uint64_t live_bytes(const char* tag) { return nrvplat::pool_stats(tag).live_bytes; }

class MemTest : public KernelTest {
protected:
    // The capture is cleared last, so lines logged while the fixture starts can't satisfy a later
    // find_line.
    void SetUp() override {
        KernelTest::SetUp();
        knrv_read_system_version();
        nrvplat::clear_debug_capture();
    }
    // Fail rules are dropped only here, since the tests that add them never remove them. A test
    // that leaves early at an ASSERT also gets cleaned up this way.
    void TearDown() override {
        nrvplat::set_thread_process(nullptr);
        nrvplat::clear_pool_fail_rules();
        KernelTest::TearDown();
    }
};

struct VersionCase {
    uint32_t major, minor;
    POOL_TYPE pool_type;
};

class MemVersionTest : public MemTest, public ::testing::WithParamInterface<VersionCase> {
protected:
    // Puts the parameter's version into the kernel configuration, so one test body runs once for
    // each listed system version.
    void configure(nrvplat::KernelConfig& config) override {
        config.version.major = GetParam().major;
        config.version.minor = GetParam().minor;
    }
};

// The stand-in refuses no-execute pool before 6.2, so a wrong pool type shows as a fault here.
TEST_P(MemVersionTest, PoolAndCachesUseThePoolTypeOfTheVersion) {
    EXPECT_EQ(knrv_globals.pool_type, GetParam().pool_type);

    void* p = knrv_malloc(100, KNRV_TAG_LARGE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(live("NRVV"), 1u);
    knrv_free(p);
    // Freeing null must be accepted and must not disturb the count, which has to be back at zero
    // from the one real free.
    knrv_free(nullptr);
    EXPECT_EQ(live("NRVV"), 0u);

    knrv_cache cache;
    ASSERT_EQ(__knrv_create_cache(&cache, "mblk", 64), 0);
    void* obj = knrv_cache_alloc(&cache);
    ASSERT_NE(obj, nullptr);
    // Writing all 64 bytes makes the test touch the whole object and not just its first bytes.
    memset(obj, 0x5A, 64);
    knrv_cache_free(&cache, obj);
    knrv_cache_destroy(&cache);
}

// 6.1 and 6.2 sit on either side of the switch to no-execute pool. 5.2 and 10.0 catch a comparison
// of the minor number alone: 5.2 has the minor of 6.2 but needs the old type, and 10.0 has a
// smaller minor but needs the new one.
INSTANTIATE_TEST_SUITE_P(Versions, MemVersionTest,
                         ::testing::Values(VersionCase{5, 2, NonPagedPool}, VersionCase{6, 1, NonPagedPool},
                                           VersionCase{6, 2, NonPagedPoolNx}, VersionCase{10, 0, NonPagedPoolNx}));

TEST_F(MemTest, CacheObjectsAreCountedUnderTheirTagAndDestroyFreesAll) {
    knrv_cache cache;
    ASSERT_EQ(__knrv_create_cache(&cache, "a_cache_name_that_runs_well_past_thirty_nine_characters", 200), 0);
    // The name given has 55 characters. The cache keeps the first 39 and a terminator, so the
    // stored name ends in "thirty".
    EXPECT_EQ(strlen(cache.name), 39u);
    EXPECT_EQ(std::string(cache.name), std::string("a_cache_name_that_runs_well_past_thirty_nine_characters", 39));
    // Creation alone takes one block, the header, under its own tag. Objects are counted under
    // "NrvC", so the two kinds can be checked separately.
    EXPECT_EQ(live("NrvL"), 1u);
    EXPECT_EQ(live_bytes("NrvL"), KNRV_CACHE_HEADER_SIZE);

    std::vector<void*> objects;
    for (int i = 0; i < 6; i++) {
        void* obj = knrv_cache_alloc(&cache);
        ASSERT_NE(obj, nullptr);
        memset(obj, i, 200);
        objects.push_back(obj);
    }
    EXPECT_EQ(live("NrvC"), 6u);
    for (void* obj : objects) {
        knrv_cache_free(&cache, obj);
    }
    knrv_cache_destroy(&cache);
    // The null list marks the cache as destroyed, the same state that a failed creation leaves
    // behind.
    EXPECT_EQ(cache.list, nullptr);
    EXPECT_EQ(live("NrvL"), 0u);
    EXPECT_EQ(live("NrvC"), 0u);
    knrv_cache_destroy(&cache);  // a second destroy is harmless
}

TEST_F(MemTest, CacheCreationFailureIsLoggedAndAnswersENOMEM) {
    // Every allocation under the header's tag now fails, so creation can't get past its first
    // block.
    nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::every, "NrvL"});
    knrv_cache cache;
    EXPECT_EQ(__knrv_create_cache(&cache, "tessela_request", 200), -12);
    EXPECT_EQ(cache.list, nullptr);
    auto lines = nrvplat::debug_capture();
    const auto* line = find_line(lines, "__knrv_create_cache failed because of memory allocation failure (200 bytes)");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, DPFLTR_ERROR_LEVEL);
    // Destroying a cache whose creation failed must be accepted too, so callers need no separate
    // cleanup path.
    knrv_cache_destroy(&cache);
}

TEST_F(MemTest, DmaBufferIsZeroedAndPhysicallyContiguous) {
    ULONG64 physical = 0;
    auto* buffer = static_cast<unsigned char*>(knrv_alloc_dma_buffer(&physical));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(physical, nrvplat::virtual_to_physical(buffer));
    EXPECT_NE(physical, 0u);
    EXPECT_EQ(physical % 4096, 0u);
    // Neighbouring virtual pages may lie anywhere in physical memory, so each page is translated
    // by itself. Page 3, for example, must be at physical + 12288. The ASSERT stops at the first
    // gap.
    for (uint32_t page = 0; page < KNRV_DMA_BUFFER_SIZE / 4096; page++) {
        ASSERT_EQ(nrvplat::virtual_to_physical(buffer + page * 4096), physical + page * 4096) << "page " << page;
    }
    std::vector<unsigned char> zeros(KNRV_DMA_BUFFER_SIZE, 0);
    EXPECT_EQ(memcmp(buffer, zeros.data(), zeros.size()), 0);
    knrv_free_dma_buffer(buffer);
}

TEST_F(MemTest, DmaBufferFailureIsLoggedAtLevelZero) {
    nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::every, "Cont"});
    // A nonzero start value shows that the failing call itself writes 0 to the address.
    ULONG64 physical = 0x1234;
    EXPECT_EQ(knrv_alloc_dma_buffer(&physical), nullptr);
    EXPECT_EQ(physical, 0u);
    auto lines = nrvplat::debug_capture();
    const auto* line = find_line(lines, "Alloc contig buffer of size 1048576 failed");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, DPFLTR_INFO_LEVEL + 1);  // level 0: one past informational
}

// A copy answers 0 or the whole length, never the part that was left over. With offset 32 and
// length 64 the first 32 bytes are readable, yet the answer is 64 and not 32.
TEST_F(MemTest, UserCopiesAnswerTheFullLengthOnAnyFault) {
    char user_memory[64];
    for (int i = 0; i < 64; i++) {
        user_memory[i] = (char)i;
    }
    nrvplat::InProcessUser user;
    user.add_range(user_memory, sizeof(user_memory));
    nrvplat::set_thread_process(&user);

    struct Case {
        const char* what;
        size_t offset, length;
        size_t expected;
    };
    const Case cases[] = {
        {"inside the range", 0, 64, 0},
        {"tail of the range", 60, 4, 0},
        {"runs past the range", 32, 64, 64},
        {"unmapped", 128, 16, 16},
    };
    for (const Case& c : cases) {
        char kernel[128] = {};
        EXPECT_EQ(knrv_copy_from_user(kernel, user_memory + c.offset, c.length), c.expected) << c.what;
        // Contents are compared only for copies that should succeed; for the others the test would
        // itself read past user_memory.
        if (c.expected == 0) {
            EXPECT_EQ(memcmp(kernel, user_memory + c.offset, c.length), 0) << c.what;
        }
        memset(kernel, 0x77, sizeof(kernel));
        EXPECT_EQ(knrv_copy_to_user(user_memory + c.offset, kernel, c.length), c.expected) << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(memcmp(kernel, user_memory + c.offset, c.length), 0) << c.what;
        }
    }
    // user is a local and is gone before TearDown runs, so the pointer to it has to be cleared
    // here.
    nrvplat::set_thread_process(nullptr);
}

}  // namespace
