// Tests of the chunk manager: start and its sizes, page service across chunks, giving chunks back,
// refused pages, failed starts and the halving of the chunk size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "nrv-port/knrv_chunk.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_mem.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace {

using Rule = nrvplat::PoolFailRule;
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint32_t pages_per_4mib_chunk = 1022;

bool logged(const std::string& text) {
    for (const auto& l : nrvplat::debug_capture()) {
        if (l.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

knrv_chunk_stats stats() {
    knrv_chunk_stats s;
    knrv_chunk_query(&s);
    return s;
}

nrvplat::TagStats chunk_pool() { return nrvplat::pool_stats("NVRP"); }

class ChunkTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        knrv_read_system_version();
        nrvplat::clear_debug_capture();
    }
    void TearDown() override {
        nrvplat::clear_pool_fail_rules();
        knrv_chunk_exit(false);
        KernelTest::TearDown();
    }
};

TEST_F(ChunkTest, InitClampsTheChunkSizeAndSizesTheSearchTable) {
    struct Case {
        ULONG mb;
        ULONG chunk_mb;
        ULONG table_capacity;
    };
    const Case cases[] = {{2, 4, 262144}, {4, 4, 262144}, {16, 16, 65536}, {500, 128, 8192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mb);
        nrvplat::clear_debug_capture();
        // Only the table and the first chunk: keeps the 128 MiB cases to one chunk of memory.
        int rule = nrvplat::add_pool_fail_rule({Rule::Kind::after_nth, "NVRP", 2});
        ASSERT_EQ(knrv_chunk_init(c.mb), 1);
        nrvplat::remove_pool_fail_rule(rule);
        knrv_chunk_stats s = stats();
        EXPECT_EQ(s.state, KNRV_CHUNK_RUNNING);
        EXPECT_EQ(s.chunk_size, c.chunk_mb * MiB);
        EXPECT_EQ(s.table_capacity, c.table_capacity);
        EXPECT_EQ(s.chunk_count, 1u);
        EXPECT_EQ(s.free_pages, c.chunk_mb * MiB / 4096 - 2);
        std::string size_line = "Memory chunk size = " + std::to_string(c.chunk_mb) + " MB, " +
                                std::to_string(c.chunk_mb * MiB) + " bytes";
        EXPECT_TRUE(logged(size_line)) << size_line;
        knrv_chunk_exit(false);
        EXPECT_EQ(chunk_pool().live_count, 0u);
    }
}

TEST_F(ChunkTest, InitMakesTwoChunksAndALaterInitAllocatesNothing) {
    ASSERT_EQ(knrv_chunk_init(2), 1);
    knrv_chunk_stats s = stats();
    EXPECT_EQ(s.chunk_count, 2u);
    EXPECT_EQ(s.table_count, 2u);
    EXPECT_EQ(s.free_pages, 2u * pages_per_4mib_chunk);
    EXPECT_EQ(chunk_pool().live_count, 3u);
    EXPECT_EQ(chunk_pool().live_bytes, 2 * 4 * MiB + 262144 * sizeof(void*));

    const uint64_t allocations = chunk_pool().total;
    EXPECT_EQ(knrv_chunk_init(2), 1);
    EXPECT_EQ(knrv_chunk_init(128), 1);
    EXPECT_EQ(chunk_pool().total, allocations);
    EXPECT_EQ(stats().chunk_size, 4 * MiB);
    EXPECT_EQ(stats().chunk_count, 2u);

    knrv_chunk_exit(false);
    EXPECT_EQ(stats().state, KNRV_CHUNK_UNINITIALIZED);
    EXPECT_EQ(stats().start_count, 0);
    EXPECT_EQ(chunk_pool().live_count, 0u);
    EXPECT_EQ(knrv_chunk_page_get(), nullptr);
}

TEST_F(ChunkTest, ExhaustingTheChunksAddsOneAndOnlyAThirdChunkIsGivenBack) {
    ASSERT_EQ(knrv_chunk_init(4), 1);
    std::vector<char*> pages;
    std::set<char*> distinct;
    for (uint32_t i = 0; i < 2 * pages_per_4mib_chunk; i++) {
        char* page = static_cast<char*>(knrv_chunk_page_get());
        ASSERT_NE(page, nullptr) << i;
        ASSERT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
        memset(page, 0x3C, 4096);
        pages.push_back(page);
        distinct.insert(page);
    }
    EXPECT_EQ(distinct.size(), pages.size());
    EXPECT_EQ(stats().chunk_count, 2u);
    EXPECT_EQ(stats().free_pages, 0u);

    nrvplat::clear_debug_capture();
    char* extra = static_cast<char*>(knrv_chunk_page_get());
    ASSERT_NE(extra, nullptr);
    EXPECT_FALSE(distinct.count(extra));
    EXPECT_EQ(stats().chunk_count, 3u);
    EXPECT_TRUE(logged("size = 4194304 bytes, pages = 1024"));

    // The third chunk's only page: returning it gives the chunk back.
    nrvplat::clear_debug_capture();
    EXPECT_TRUE(knrv_chunk_page_put(extra));
    EXPECT_EQ(stats().chunk_count, 2u);
    EXPECT_EQ(chunk_pool().live_count, 3u);
    EXPECT_TRUE(logged("Free memory chunk"));

    // With two chunks left, emptied chunks stay.
    for (char* page : pages) {
        ASSERT_TRUE(knrv_chunk_page_put(page));
    }
    EXPECT_EQ(stats().chunk_count, 2u);
    EXPECT_EQ(stats().free_pages, 2u * pages_per_4mib_chunk);

    // Both chunks serve again after being emptied.
    for (uint32_t i = 0; i < 2 * pages_per_4mib_chunk; i++) {
        pages[i] = static_cast<char*>(knrv_chunk_page_get());
        ASSERT_NE(pages[i], nullptr);
    }
    EXPECT_EQ(stats().chunk_count, 2u);
    for (char* page : pages) {
        ASSERT_TRUE(knrv_chunk_page_put(page));
    }
}

TEST_F(ChunkTest, PutRefusesHeaderPagesAndForeignPages) {
    ASSERT_EQ(knrv_chunk_init(4), 1);
    char* page = static_cast<char*>(knrv_chunk_page_get());
    ASSERT_NE(page, nullptr);
    char* chunk = page - 2 * 4096;  // the first page served follows the two header pages

    struct Case {
        const char* what;
        void* address;
        const char* message;
    };
    void* pool_page = knrv_malloc(4096, KNRV_TAG_PAGE);
    ASSERT_NE(pool_page, nullptr);
    const Case cases[] = {
        {"signature page", chunk, "The calculated page idx 0"},
        {"bitmap page", chunk + 4096 + 100, "The calculated page idx 1"},
        {"null", nullptr, "Free page address is NULL!"},
        {"pool page", pool_page, nullptr},
    };
    for (const Case& c : cases) {
        nrvplat::clear_debug_capture();
        EXPECT_FALSE(knrv_chunk_page_put(c.address)) << c.what;
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.what;
        } else {
            EXPECT_TRUE(nrvplat::debug_capture().empty()) << c.what;
        }
    }
    knrv_free(pool_page);
    EXPECT_EQ(stats().free_pages, 2u * pages_per_4mib_chunk - 1);

    EXPECT_TRUE(knrv_chunk_page_put(page));
    EXPECT_EQ(stats().free_pages, 2u * pages_per_4mib_chunk);
    // A second put must not count the page twice (that would free chunks under live pages).
    nrvplat::clear_debug_capture();
    EXPECT_TRUE(knrv_chunk_page_put(page));
    EXPECT_TRUE(logged("is already free"));
    EXPECT_EQ(stats().free_pages, 2u * pages_per_4mib_chunk);
}

TEST_F(ChunkTest, AFailedStartLeavesTheManagerOffUntilTheCounterIsReset) {
    struct Case {
        const char* what;
        Rule rule;
        const char* message;
        uint64_t failures;  // chunk sizes tried: 4 MiB down to 16 KiB, never 8 KiB
    };
    const Case cases[] = {
        {"search table", {Rule::Kind::every, "NVRP"}, "Failed to allocate 2097152 bytes for the search table", 1},
        {"first chunk", {Rule::Kind::after_nth, "NVRP", 1}, "Failed to allocate initial memory chunk 0", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nrvplat::clear_debug_capture();
        const uint64_t failures = chunk_pool().failures;
        int rule = nrvplat::add_pool_fail_rule(c.rule);
        EXPECT_EQ(knrv_chunk_init(4), 0);
        nrvplat::remove_pool_fail_rule(rule);
        EXPECT_TRUE(logged(c.message));
        EXPECT_EQ(chunk_pool().failures - failures, c.failures);
        EXPECT_EQ(chunk_pool().live_count, 0u);
        EXPECT_EQ(stats().state, KNRV_CHUNK_UNINITIALIZED);
        EXPECT_EQ(knrv_chunk_page_get(), nullptr);

        // The start counter is kept: later device adds do not try again.
        EXPECT_EQ(knrv_chunk_init(4), 1);
        EXPECT_EQ(knrv_chunk_page_get(), nullptr);
        EXPECT_EQ(chunk_pool().live_count, 0u);

        knrv_chunk_exit(false);  // unload
        ASSERT_EQ(knrv_chunk_init(4), 1);
        void* page = knrv_chunk_page_get();
        EXPECT_NE(page, nullptr);
        EXPECT_TRUE(knrv_chunk_page_put(page));
        knrv_chunk_exit(false);
    }
}

TEST_F(ChunkTest, AFailedChunkAllocationIsRetriedAtHalfTheSize) {
    nrvplat::add_pool_fail_rule({Rule::Kind::nth, "NVRP", 2});  // the first chunk's first try
    ASSERT_EQ(knrv_chunk_init(8), 1);
    EXPECT_TRUE(logged("size = 4194304 bytes, pages = 1024"));
    EXPECT_TRUE(logged("size = 8388608 bytes, pages = 2048"));
    knrv_chunk_stats s = stats();
    EXPECT_EQ(s.chunk_count, 2u);
    EXPECT_EQ(s.chunk_size, 8 * MiB);
    EXPECT_EQ(s.free_pages, 1022u + 2046u);
    EXPECT_EQ(chunk_pool().live_bytes, 4 * MiB + 8 * MiB + 131072 * sizeof(void*));
}

TEST_F(ChunkTest, ExitOrphansAChunkWithPagesInUse) {
    ASSERT_EQ(knrv_chunk_init(4), 1);
    char* page = static_cast<char*>(knrv_chunk_page_get());
    ASSERT_NE(page, nullptr);
    knrv_chunk_exit(false);
    EXPECT_TRUE(logged("has a free page count 1021 that should be 1022! This memory is now orphaned!"));
    EXPECT_EQ(chunk_pool().live_count, 1u);
    EXPECT_EQ(chunk_pool().live_bytes, 4 * MiB);
    knrv_free(page - 2 * 4096);  // the orphan, so the kernel's leak check stays quiet
}

// The largest chunk uses its whole bitmap: 32,766 data pages, the last in the bitmap's final word. When
// it is exhausted and no new chunk can be had (every halved size tried), a request answers none.
TEST_F(ChunkTest, ALargestChunkServesAllItsPagesThenNoneWithoutANewChunk) {
    nrvplat::add_pool_fail_rule({Rule::Kind::after_nth, "NVRP", 2});  // the table and one chunk
    ASSERT_EQ(knrv_chunk_init(500), 1);
    ASSERT_EQ(stats().chunk_count, 1u);
    constexpr uint32_t per_chunk = 32766;
    std::vector<char*> pages;
    pages.reserve(per_chunk);
    for (uint32_t i = 0; i < per_chunk; i++) {
        char* page = static_cast<char*>(knrv_chunk_page_get());
        ASSERT_NE(page, nullptr) << i;
        pages.push_back(page);
    }
    std::set<char*> distinct(pages.begin(), pages.end());
    EXPECT_EQ(distinct.size(), pages.size());
    char* chunk = pages[0] - 2 * 4096;
    EXPECT_TRUE(distinct.count(chunk + (per_chunk + 1) * 4096ull));

    const uint64_t failures = chunk_pool().failures;
    EXPECT_EQ(knrv_chunk_page_get(), nullptr);
    EXPECT_EQ(chunk_pool().failures - failures, 14u);  // 128 MiB down to 16 KiB
    EXPECT_EQ(stats().chunk_count, 1u);

    for (char* page : pages) {
        ASSERT_TRUE(knrv_chunk_page_put(page));
    }
    EXPECT_EQ(stats().chunk_count, 1u);
    EXPECT_EQ(stats().free_pages, per_chunk);
}

// A damaged header is reported and its chunk kept out of service and never freed; a corrupted link is
// not followed (the free list's neighbour of such a chunk cannot be vouched for and is kept too).
TEST_F(ChunkTest, DamagedChunkHeadersAreIsolated) {
    struct Case {
        const char* what;
        bool bad_signature;
        std::vector<const char*> messages;
        uint64_t orphans;
    };
    const Case cases[] = {
        {"signature",
         true,
         {"has invalid signature! 0xDEADBEEF should be 0x4B4E4843!",
          "Free: Chunk header signature is not correct! Signature 0xDEADBEEF should be 0x4B4E4843. Orphaning page.",
          "Free Chunk: Invalid chunk signature found on chunk"},
         1},
        {"free-list link", false, {"Free Chunk: Invalid free_chunk_list entry in chunk", "flink = "}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nrvplat::clear_debug_capture();
        ASSERT_EQ(knrv_chunk_init(4), 1);
        char* page = static_cast<char*>(knrv_chunk_page_get());
        ASSERT_NE(page, nullptr);
        auto* first = reinterpret_cast<knrv_chunk_header*>(page - 2 * 4096);
        char* second = nullptr;
        if (c.bad_signature) {
            first->signature = 0xDEADBEEF;
            EXPECT_EQ(knrv_chunk_page_get(), nullptr);  // the damaged chunk heads the free list
            EXPECT_FALSE(knrv_chunk_page_put(page));
        } else {
            EXPECT_TRUE(knrv_chunk_page_put(page));
            second = reinterpret_cast<char*>(first->free_link.Flink) - offsetof(knrv_chunk_header, free_link);
            first->free_link.Flink = reinterpret_cast<LIST_ENTRY*>(uintptr_t{0x40});
        }
        knrv_chunk_exit(false);
        for (const char* m : c.messages) {
            EXPECT_TRUE(logged(m)) << m;
        }
        EXPECT_EQ(chunk_pool().live_count, c.orphans);
        knrv_free(first);  // the orphans, so the kernel's leak check stays quiet
        if (c.orphans == 2) {
            knrv_free(second);
        }
    }
}

TEST_F(ChunkTest, PagesAreServedAtDispatchAndFromManyThreads) {
    ASSERT_EQ(knrv_chunk_init(4), 1);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    void* page = knrv_chunk_page_get();
    EXPECT_NE(page, nullptr);
    EXPECT_TRUE(knrv_chunk_page_put(page));
    KeLowerIrql(old);

    // Each thread stamps the pages it holds; a page served twice shows as a foreign stamp.
    // 4 x 560 held pages overrun the two chunks, so a third one comes and goes while they race.
    constexpr int threads = 4, rounds = 12, held = 560;
    std::vector<std::thread> workers;
    std::atomic<int> errors{0};
    for (int t = 0; t < threads; t++) {
        workers.push_back(KernelTest::kernel_thread([t, &errors] {
            std::vector<uint32_t*> mine;
            for (int r = 0; r < rounds; r++) {
                while ((int)mine.size() < held) {
                    auto* p = static_cast<uint32_t*>(knrv_chunk_page_get());
                    if (!p) {
                        errors++;
                        return;
                    }
                    p[0] = (uint32_t)t;
                    p[1023] = (uint32_t)r;
                    mine.push_back(p);
                }
                for (size_t i = 0; i < mine.size(); i += 2) {
                    if (mine[i][0] != (uint32_t)t || !knrv_chunk_page_put(mine[i])) {
                        errors++;
                    }
                }
                std::vector<uint32_t*> kept;
                for (size_t i = 1; i < mine.size(); i += 2) {
                    kept.push_back(mine[i]);
                }
                mine.swap(kept);
            }
            for (uint32_t* p : mine) {
                if (p[0] != (uint32_t)t || !knrv_chunk_page_put(p)) {
                    errors++;
                }
            }
        }));
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(stats().free_pages, 2u * pages_per_4mib_chunk);
}

}  // namespace
