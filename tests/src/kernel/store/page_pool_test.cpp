// Tests of the metadata page pool: the reserve refill, serving from the reserve without memory, the
// reserve limit, preallocation mode, all-or-nothing filling and the channel's memory counters.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "kernel_fixture.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_mem.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"
#include "store/log.h"
#include "store/page_pool.h"

namespace {

constexpr uint64_t kPage = KNRV_PAGE_SIZE;

// Counts captured lines, not occurrences: a line that holds the text twice still adds one. The
// checks for exactly one message depend on this.
size_t lines_with(const std::string& text) {
    size_t n = 0;
    for (const auto& l : nrvplat::debug_capture())
        n += l.text.find(text) != std::string::npos;
    return n;
}

bool all_zero(const void* page) {
    const uint8_t* p = static_cast<const uint8_t*>(page);
    for (size_t i = 0; i < kPage; i++)
        if (p[i])
            return false;
    return true;
}

// Each test gets its own channel and log, with the pool embedded in the log. TearDown demands zero
// counted memory and no live "NRVP" allocation, so a test must put back each page it got, or free
// it and lower the counter itself.
class PagePoolTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        knrv_read_system_version();
        nrvplat::clear_debug_capture();
        log_.channel = &channel_;
        knrv_page_pool_init(&log_.md_pages, &log_);
    }
    void TearDown() override {
        // Fail rules are registered outside the fixture object, so one left in place could make
        // allocations fail in a later test.
        nrvplat::clear_pool_fail_rules();
        knrv_page_pool_destroy(pool());
        EXPECT_EQ(channel_.md_memory_current, 0u);
        EXPECT_EQ(nrvplat::pool_stats("NRVP").live_count, 0u);
        KernelTest::TearDown();
    }
    knrv_page_pool* pool() { return &log_.md_pages; }
    // Only the tag is set and the other fields keep their defaults. The tests rely on page
    // allocations failing from here until TearDown clears the rule.
    void fail_pages() {
        nrvplat::PoolFailRule r;
        r.tag = "NRVP";
        nrvplat::add_pool_fail_rule(r);
    }

    tessela_channel channel_{};
    nrv_log log_{};
};

TEST_F(PagePoolTest, FirstPageFillsTheReserveAndCountsEveryPage) {
    void* page = nullptr;
    ASSERT_EQ(knrv_page_pool_get(&page, pool()), 0);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(all_zero(page));
    EXPECT_EQ(pool()->count, KNRV_PAGE_POOL_RESERVE_LIMIT);
    // The page in the caller's hands counts as well as those on the reserve, hence the limit plus
    // one.
    EXPECT_EQ(channel_.md_memory_current, (KNRV_PAGE_POOL_RESERVE_LIMIT + 1) * kPage);
    EXPECT_EQ(channel_.md_memory_peak, channel_.md_memory_current);

    // The reserve is full, so the page given back is freed and leaves the counters.
    knrv_page_pool_put(pool(), page);
    EXPECT_EQ(pool()->count, KNRV_PAGE_POOL_RESERVE_LIMIT);
    EXPECT_EQ(channel_.md_memory_current, KNRV_PAGE_POOL_RESERVE_LIMIT * kPage);
    EXPECT_EQ(channel_.md_memory_peak, (KNRV_PAGE_POOL_RESERVE_LIMIT + 1) * kPage);
}

TEST_F(PagePoolTest, WithoutMemoryPagesComeFromTheReserveUntilItIsEmpty) {
    ASSERT_EQ(knrv_page_pool_fill(pool(), 3), 0);
    // A page given back carries junk and, on the reserve, the list's links; it is served zeroed.
    void* dirty = nullptr;
    // Taking and putting back leaves the count at three. The loop below then drains all three
    // pages, so the dirtied one is among those checked for zeroes, whatever the order.
    ASSERT_EQ(knrv_page_pool_take(&dirty, pool()), 0);
    memset(dirty, 0xAB, kPage);
    knrv_page_pool_put(pool(), dirty);

    fail_pages();
    for (int i = 0; i < 3; i++) {
        void* p = nullptr;
        ASSERT_EQ(knrv_page_pool_get(&p, pool()), 0) << i;
        EXPECT_TRUE(all_zero(p)) << i;
        knrv_free(p);  // outside the pool, so the reserve really empties
        // knrv_free bypasses the pool's accounting, so the counter is lowered by hand; otherwise
        // the check in TearDown would fail.
        tessela_md_memory_sub(&channel_, kPage);
    }
    // Starts non-null so that the check below proves the failing call itself clears the pointer.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(knrv_page_pool_get(&p, pool()), -12);
    EXPECT_EQ(p, nullptr);
    EXPECT_GE(lines_with(KNRV_MSG_ALLOC_0_PAGE_FAILED), 1u);
}

TEST_F(PagePoolTest, PreallocationModeWarnsOnceAndDoesNotRefill) {
    channel_.preallocate_memory = 1;
    ASSERT_EQ(knrv_page_pool_fill(pool(), 1), 0);
    void* a = nullptr;
    ASSERT_EQ(knrv_page_pool_get(&a, pool()), 0);
    EXPECT_EQ(channel_.md_memory_current, kPage);  // from the reserve: no new memory
    EXPECT_EQ(lines_with("preallocated memory footprint exceeded"), 0u);

    void* b = nullptr;
    void* c = nullptr;
    // The single reserve page went to a, so b and c each need new memory: 1 + 2 = 3 pages counted,
    // nothing added to the reserve, and one warning for two overruns.
    ASSERT_EQ(knrv_page_pool_get(&b, pool()), 0);
    ASSERT_EQ(knrv_page_pool_get(&c, pool()), 0);
    EXPECT_EQ(pool()->count, 0u);
    EXPECT_EQ(channel_.md_memory_current, 3 * kPage);
    EXPECT_EQ(lines_with("vrc??: preallocated memory footprint exceeded"), 1u);

    // Without a limit in this mode every page given back stays on the reserve.
    knrv_page_pool_put(pool(), a);
    knrv_page_pool_put(pool(), b);
    knrv_page_pool_put(pool(), c);
    EXPECT_EQ(pool()->count, 3u);
    // Pages on the reserve stay counted, so putting three back does not lower the figure.
    EXPECT_EQ(channel_.md_memory_current, 3 * kPage);
}

// Several contexts that find the preallocated reserve empty at once must still log only once.
TEST_F(PagePoolTest, PreallocationWarningIsLoggedOnceUnderConcurrency) {
    channel_.preallocate_memory = 1;
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; round++) {
        // Destroy and init arm the warning again, and clearing the capture restarts the count;
        // without both, a later round could not expect exactly one line.
        knrv_page_pool_destroy(pool());
        knrv_page_pool_init(pool(), &log_);
        nrvplat::clear_debug_capture();
        std::atomic<int> go{0};
        void* pages[kThreads] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.push_back(kernel_thread([&, t] {
                // The threads spin until all have been created, so that their calls overlap as
                // much as possible.
                while (!go.load()) {
                }
                // Each thread writes only its own slot, and the slots are read after the joins, so
                // the array needs no lock. A failed ASSERT leaves just this lambda.
                ASSERT_EQ(knrv_page_pool_get(&pages[t], pool()), 0);
            }));
        go = 1;
        for (auto& th : threads)
            th.join();
        ASSERT_EQ(lines_with("preallocated memory footprint exceeded"), 1u) << round;
        for (void* p : pages)
            knrv_page_pool_put(pool(), p);
    }
}

TEST_F(PagePoolTest, FillIsAllOrNothing) {
    nrvplat::PoolFailRule r;
    r.kind = nrvplat::PoolFailRule::Kind::nth;
    r.tag = "NRVP";
    // The failure comes at the fourth of six pages, so the fill already holds pages it must give
    // back.
    r.n = 4;
    nrvplat::add_pool_fail_rule(r);
    EXPECT_EQ(knrv_page_pool_fill(pool(), 6), -12);
    EXPECT_EQ(pool()->count, 0u);
    EXPECT_EQ(channel_.md_memory_current, 0u);
    EXPECT_EQ(nrvplat::pool_stats("NRVP").live_count, 0u);
    EXPECT_EQ(lines_with(KNRV_MSG_ALLOC_0_PAGE_FAILED), 1u);

    // The rule is still installed, but its one allocation has passed, so the same request now
    // succeeds.
    ASSERT_EQ(knrv_page_pool_fill(pool(), 6), 0);
    EXPECT_EQ(pool()->count, 6u);
    EXPECT_EQ(channel_.md_memory_current, 6 * kPage);
}

TEST_F(PagePoolTest, DestroyFreesTheReserveOnce) {
    ASSERT_EQ(knrv_page_pool_fill(pool(), 5), 0);
    knrv_page_pool_destroy(pool());
    EXPECT_EQ(pool()->active, 0);
    // The counter shows the accounting and live_count the allocator's own view; checking both
    // catches pages that were uncounted but not freed.
    EXPECT_EQ(channel_.md_memory_current, 0u);
    EXPECT_EQ(nrvplat::pool_stats("NRVP").live_count, 0u);
    knrv_page_pool_destroy(pool());  // the fixture's second destroy must change nothing
}

// Calls the allocator directly, without the pool, so the single message comes from the allocation
// itself.
TEST_F(PagePoolTest, AllocZeroPageReportsFailure) {
    fail_pages();
    EXPECT_EQ(knrv_alloc_0_page(), nullptr);
    EXPECT_EQ(lines_with(KNRV_MSG_ALLOC_0_PAGE_FAILED), 1u);
}

}  // namespace
