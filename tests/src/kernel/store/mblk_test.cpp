// Tests of metadata blocks: the three get modes, ids, release and eviction, the block limit and the
// out-of-memory paths that fail the log, the race of two creators, preallocation and the memory counters.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mblk_rig.h"
#include "nrvplat/services.h"
#include "store/validity_map.h"

namespace {

// The expected memory counters are built from this size, for instance 512 * kPage = 2,097,152
// bytes of reserve pages.
constexpr uint64_t kPage = 4096;

// Counts captured log lines that contain the text; a line holding it twice still counts once.
// SetUp empties the capture, so the counts belong to the running test.
size_t lines_with(const std::string& text) {
    size_t n = 0;
    for (const auto& l : nrvplat::debug_capture())
        n += l.text.find(text) != std::string::npos;
    return n;
}

// The file name is copied into a string, so a later comparison goes by its text and not by
// pointer.
struct FailCall {
    uint32_t reason;
    std::string file;
    int line;
};
// Global because the callback gets no context pointer that could lead to the fixture; SetUp
// empties it so that calls do not carry over between tests.
std::vector<FailCall> fail_calls;

// Only notes the call. The failed state that the test checks afterwards must therefore come from
// the code under test.
void record_failure(nrv_log*, uint32_t reason, const char* file, int line) {
    fail_calls.push_back({reason, file, line});
}
const nrv_log_fail_ops recording_ops = {record_failure, nullptr, nullptr, nullptr};

class MblkTest : public MblkLogTest {
protected:
    // The block limit is lifted before the base class sets up the log, so that set-up runs without
    // one. With two bitmap leaves per EB, the blocks of LEB n have the ids NRV_VBM_BASE_ID + 2n
    // and the one after it.
    void SetUp() override {
        nrvplat::clear_debug_capture();
        fail_calls.clear();
        nrv_param_max_md_blocks_per_device = 0;
        MblkLogTest::SetUp();
        log_.vbits_per_eb = 2 * NRV_VBM_BITS_PER_LEAF;
    }
    // The limit is a global that outlives the fixture. Resetting it here keeps it from reaching
    // later tests, even when an ASSERT left the test early.
    void TearDown() override {
        nrv_param_max_md_blocks_per_device = 0;
        MblkLogTest::TearDown();
    }
    int fail_every(const char* tag) {
        nrvplat::PoolFailRule r;
        r.tag = tag;
        return nrvplat::add_pool_fail_rule(r);
    }
    bool log_failed() { return log_.state.value == NRV_LOG_UNRECOVERABLE_ERROR; }
};

TEST_F(MblkTest, GetModesOnPresentAndAbsentIds) {
    mblk* b = nullptr;
    // A lookup creates nothing: the id is reported absent and the output stays null.
    EXPECT_EQ(mblk_get(&b, &log_, 7, MBLK_GET_LOOKUP), -2);
    EXPECT_EQ(b, nullptr);

    ASSERT_EQ(mblk_get(&b, &log_, 7, MBLK_GET_NEW), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->id, 7u);
    EXPECT_EQ(b->refs, 1);
    EXPECT_EQ(b->pins, 0);
    EXPECT_EQ(b->flags, 0u);
    const uint8_t* page = static_cast<const uint8_t*>(b->page);
    for (size_t i = 0; i < kPage; i++)
        ASSERT_EQ(page[i], 0) << i;

    mblk* again = nullptr;
    // A refused get hands out no pointer and takes no reference, so b still has the single
    // reference from its creation.
    EXPECT_EQ(mblk_get(&again, &log_, 7, MBLK_GET_NEW), -17);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(b->refs, 1);

    // Both modes find the existing block and each adds one reference: 1 from NEW, 1 from CREATE
    // and 1 from LOOKUP make the 3 checked below.
    ASSERT_EQ(mblk_get(&again, &log_, 7, MBLK_GET_CREATE), 0);
    EXPECT_EQ(again, b);
    ASSERT_EQ(mblk_get(&again, &log_, 7, MBLK_GET_LOOKUP), 0);
    EXPECT_EQ(again, b);
    EXPECT_EQ(b->refs, 3);

    mblk* other = nullptr;
    ASSERT_EQ(mblk_get(&other, &log_, 8, MBLK_GET_CREATE), 0);
    EXPECT_NE(other, b);
    EXPECT_EQ(log_.mblk_count, 2u);
    // The list keeps the order of creation.
    EXPECT_EQ(log_.mblk_first, b);
    EXPECT_EQ(log_.mblk_last, other);
    EXPECT_FALSE(log_failed());
}

TEST_F(MblkTest, ReleaseAndEvictRefuseReferencedBlocks) {
    mblk* b = nullptr;
    ASSERT_EQ(mblk_get(&b, &log_, 0x100, MBLK_GET_NEW), 0);
    // Making the first block also fills the page reserve, so 512 reserve pages are counted besides
    // the block's own page and descriptor: 513 * 4096 = 2,101,248 bytes plus MBLK_DESC_BYTES.
    const uint64_t with_block = (512 + 1) * kPage + MBLK_DESC_BYTES;
    EXPECT_EQ(channel_.md_memory_current, with_block);

    // The reference from the get is still held, so release by pointer and evict by id both refuse
    // and leave the block in place. An id that was never made gives -2 instead, which keeps "in
    // use" and "absent" apart.
    EXPECT_EQ(mblk_release(&log_, b), -16);
    EXPECT_EQ(mblk_evict(&log_, 0x100), -16);
    EXPECT_EQ(mblk_evict(&log_, 0x101), -2);
    EXPECT_EQ(log_.mblk_count, 1u);

    // Dropping the last reference does not free the block: the evict on the next line still finds
    // it under its id.
    mblk_unref(b);
    EXPECT_EQ(mblk_evict(&log_, 0x100), 0);
    EXPECT_EQ(log_.mblk_count, 0u);
    // The descriptor leaves the counters; the page joins the reserve, which was full, so it is freed.
    EXPECT_EQ(channel_.md_memory_current, 512 * kPage);
    EXPECT_EQ(mblk_get(&b, &log_, 0x100, MBLK_GET_LOOKUP), -2);

    // The same path through mblk_release, which takes the block itself where mblk_evict takes an
    // id.
    ASSERT_EQ(mblk_get(&b, &log_, 0x200, MBLK_GET_NEW), 0);
    mblk_unref(b);
    EXPECT_EQ(mblk_release(&log_, b), 0);
    EXPECT_EQ(log_.mblk_count, 0u);
}

TEST_F(MblkTest, BlockLimitFailsTheLogOnceWithoutMessage) {
    log_.fail_ops = &recording_ops;
    nrv_param_max_md_blocks_per_device = 2;
    mblk* b = nullptr;
    ASSERT_EQ(mblk_get(&b, &log_, 1, MBLK_GET_CREATE), 0);
    ASSERT_EQ(mblk_get(&b, &log_, 2, MBLK_GET_CREATE), 0);
    // b still points to block 2 from the call before, so the null below shows that a failed get
    // overwrites the caller's pointer.
    EXPECT_EQ(mblk_get(&b, &log_, 3, MBLK_GET_CREATE), -12);
    EXPECT_EQ(b, nullptr);
    // Existing blocks are still served.
    EXPECT_EQ(mblk_get(&b, &log_, 2, MBLK_GET_CREATE), 0);
    EXPECT_EQ(mblk_get(&b, &log_, 4, MBLK_GET_NEW), -12);

    EXPECT_TRUE(log_failed());
    ASSERT_EQ(fail_calls.size(), 1u);  // the second -12 finds the log failed already
    EXPECT_EQ(fail_calls[0].reason, (uint32_t)NRV_FAIL_OUT_OF_MEMORY);
    EXPECT_EQ(fail_calls[0].file, MBLK_FAIL_SOURCE);
    EXPECT_EQ(fail_calls[0].line, MBLK_FAIL_LINE);
    // Reaching the limit is silent, unlike the failed pool allocations of the parameterised test
    // below, which each log one message.
    EXPECT_EQ(lines_with("unable to allocate"), 0u);
    EXPECT_EQ(log_.mblk_count, 2u);
}

// One allocation to break, chosen by its pool tag, and the log line that its failure must produce.
struct OutOfMemoryCase {
    const char* tag;
    const char* message;
};

class MblkOutOfMemoryTest : public MblkTest, public ::testing::WithParamInterface<OutOfMemoryCase> {};

// Creation needs a descriptor and a page. Whichever of them fails, the counters must be back at
// zero and no block may stay linked.
TEST_P(MblkOutOfMemoryTest, CreationFailureGivesEverythingBackAndFailsTheLog) {
    fail_every(GetParam().tag);
    mblk* b = nullptr;
    EXPECT_EQ(mblk_get(&b, &log_, 42, MBLK_GET_CREATE), -12);
    EXPECT_EQ(log_.mblk_count, 0u);
    EXPECT_EQ(channel_.md_memory_current, 0u);
    EXPECT_EQ(lines_with(GetParam().message), 1u);
    EXPECT_EQ(lines_with("vrc??:data: log failed (software)"), 1u);
    EXPECT_TRUE(log_failed());

    // The rules are lifted first so that -2 can only mean that id 42 is absent, not that another
    // allocation failed.
    nrvplat::clear_pool_fail_rules();
    EXPECT_EQ(mblk_get(&b, &log_, 42, MBLK_GET_LOOKUP), -2);
}

INSTANTIATE_TEST_SUITE_P(
    Allocations, MblkOutOfMemoryTest,
    ::testing::Values(OutOfMemoryCase{"NrvC", "vrc??: unable to allocate metadata block structure"},
                      OutOfMemoryCase{"NRVP", "vrc??: unable to allocate metadata page (-12)"}));

TEST_F(MblkTest, AllocIdSkipsTakenIdsAndWrapsToLow) {
    mblk* b = nullptr;
    // The window used below is 10 to 14 with the upper end excluded, so taking 11 and 13 leaves 10
    // and 12 free.
    ASSERT_EQ(mblk_get(&b, &log_, 11, MBLK_GET_NEW), 0);
    ASSERT_EQ(mblk_get(&b, &log_, 13, MBLK_GET_NEW), 0);

    uint64_t hint = 3;  // below the window: starts at low
    ASSERT_EQ(mblk_alloc_id(&log_, &b, 10, 14, &hint), 0);
    EXPECT_EQ(b->id, 10u);
    EXPECT_EQ(b->refs, 1);
    EXPECT_EQ(hint, 11u);
    // The walk starts at the hint, 11, finds it taken, makes 12 and leaves the hint one past it at
    // 13.
    ASSERT_EQ(mblk_alloc_id(&log_, &b, 10, 14, &hint), 0);
    EXPECT_EQ(b->id, 12u);
    EXPECT_EQ(hint, 13u);

    // Full now: every id tried once, and the hint has come round to where it started.
    EXPECT_EQ(mblk_alloc_id(&log_, &b, 10, 14, &hint), -17);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(hint, 13u);
    EXPECT_EQ(log_.mblk_count, 4u);

    mblk* first = log_.mblk_first;  // id 11
    mblk_unref(first);
    ASSERT_EQ(mblk_release(&log_, first), 0);
    ASSERT_EQ(mblk_alloc_id(&log_, &b, 10, 14, &hint), 0);
    EXPECT_EQ(b->id, 11u);  // 13 taken, wrap to 10 taken, then 11
    EXPECT_EQ(hint, 12u);
    EXPECT_FALSE(log_failed());
}

TEST_F(MblkTest, AllocIdOutOfMemoryFailsTheLogAndStops) {
    // With id 50 made, the limit of one block is used up, so the next creation must fail although
    // 51 to 59 are free. Unlike a taken id, that failure ends the walk.
    nrv_param_max_md_blocks_per_device = 1;
    mblk* b = nullptr;
    ASSERT_EQ(mblk_get(&b, &log_, 50, MBLK_GET_NEW), 0);
    uint64_t hint = 50;
    EXPECT_EQ(mblk_alloc_id(&log_, &b, 50, 60, &hint), -12);
    EXPECT_EQ(hint, 52u);  // 50 taken, 51 could not be made: the walk stopped there
    EXPECT_TRUE(log_failed());
}

TEST_F(MblkTest, HashTakesAllEightBytesAndSpreadsConsecutiveIds) {
    // The mask keeps the low 18 bits, which gives 262,144 buckets: 0x9be17165 becomes 0x17165. A
    // change to the byte order or the number of hashed bytes would show in these three fixed
    // values.
    EXPECT_EQ(mblk_hash(0), 0x9be17165u & 0x3FFFFu);
    EXPECT_EQ(mblk_hash(0x0807060504030201ull), 0x2804678du & 0x3FFFFu);
    EXPECT_EQ(mblk_hash(0xefffff00000000ull), 0xdd7871fcu & 0x3FFFFu);
    std::set<uint32_t> buckets;
    for (uint64_t i = 0; i < 4096; i++)
        buckets.insert(mblk_hash(0xefffff00000000ull + i));
    // An even spread of 4096 ids over 262,144 buckets gives about 4096 * 4096 / 2 / 262,144 = 32
    // collisions, so some 4064 distinct buckets. The bound of 4000 leaves room for chance but
    // catches clustering.
    EXPECT_GT(buckets.size(), 4000u);
}

// Repeats the race on 200 fresh ids, since one attempt may not make the two creations overlap.
TEST_F(MblkTest, TwoCreatorsOfOneIdEndWithOneBlock) {
    for (uint64_t id = 1000; id < 1200; id++) {
        std::atomic<int> go{0};
        mblk* got[2] = {nullptr, nullptr};
        // Starts at 1, a value the checks below do not accept, so a call that never stored its
        // result cannot pass for success.
        int rc[2] = {1, 1};
        auto body = [&](int i) {
            // Both threads spin here until go is set, which brings their calls as close together
            // as possible.
            while (!go.load()) {
            }
            rc[i] = mblk_get(&got[i], &log_, id, MBLK_GET_CREATE);
        };
        std::thread a = kernel_thread([&] { body(0); });
        std::thread c = kernel_thread([&] { body(1); });
        go = 1;
        a.join();
        c.join();
        ASSERT_EQ(rc[0], 0);
        ASSERT_EQ(rc[1], 0);
        ASSERT_EQ(got[0], got[1]) << id;
        // The thread that lost the race gets its own reference to the winner's block, so each
        // caller has one to give back.
        ASSERT_EQ(got[0]->refs, 2);
    }
    EXPECT_EQ(log_.mblk_count, 200u);
    // Losers gave their descriptors back: one live descriptor per block.
    EXPECT_EQ(channel_.md_memory_current - log_.md_pages.count * kPage - 200 * kPage, 200 * MBLK_DESC_BYTES);
}

TEST_F(MblkTest, ZeroRangeClearsTheVbmBlocksOfOneLeb) {
    mblk* b[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(mblk_get(&b[i], &log_, NRV_VBM_BASE_ID + 2 + i, MBLK_GET_NEW), 0);  // LEB 1
        // Fills the page with a non-zero pattern, because a new page is zero already and would
        // hide a range that was never cleared.
        memset(b[i]->page, 0x5A, kPage);
    }
    ASSERT_EQ(mblk_zero_range(&log_, 1), 0);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(static_cast<uint8_t*>(b[i]->page)[0], 0);
        EXPECT_EQ(static_cast<uint8_t*>(b[i]->page)[kPage - 1], 0);
        // The cleared page differs from what was stored before and so must be marked for writing.
        // The counts below show that mblk_zero_range returned whatever references and pins it
        // took.
        EXPECT_TRUE(b[i]->flags & MBLK_DIRTY);
        EXPECT_EQ(b[i]->refs, 1);
        EXPECT_EQ(b[i]->pins, 0);
    }
    // LEB 2 would use the ids at offsets 4 and 5, which were never made, and the call does not
    // create them.
    EXPECT_EQ(mblk_zero_range(&log_, 2), -2);
}

TEST_F(MblkTest, DropAllFreesReferencedBlocks) {
    mblk* b = nullptr;
    for (uint64_t id = 1; id <= 5; id++)
        ASSERT_EQ(mblk_get(&b, &log_, id, MBLK_GET_NEW), 0);
    // The references from the loop are never given back, yet all five blocks go. Pointers obtained
    // before this call are dangling after it; b is only overwritten, not read.
    EXPECT_EQ(mblk_drop_all(&log_), 0);
    EXPECT_EQ(log_.mblk_count, 0u);
    EXPECT_EQ(log_.mblk_first, nullptr);
    EXPECT_EQ(mblk_get(&b, &log_, 3, MBLK_GET_LOOKUP), -2);
}

// The page writes themselves are the checkpoint's tests (checkpoint_test.cpp), on the card.
TEST_F(MblkTest, WriteAllOnAFailedChannelAnswersNoRequestAndKeepsReferences) {
    EXPECT_EQ(mblk_write_all(&log_), 0);
    mblk* b = nullptr;
    ASSERT_EQ(mblk_get(&b, &log_, 9, MBLK_GET_NEW), 0);
    // Set only after the block exists, so the failure below comes from the write and not from the
    // get.
    channel_.state.value = TESSELA_CHANNEL_FAILED;
    EXPECT_EQ(mblk_write_all(&log_), -12);
    EXPECT_EQ(b->refs, 1);
    // The refused write left nothing in flight, so the wait has nothing to report.
    EXPECT_EQ(mblk_wait_writes(&log_), 0);
}

TEST_F(MblkTest, PreallocatedBlocksUseTheReservesAndTeardownGivesThemBack) {
    channel_.preallocate_memory = 1;
    // Only what was asked for is counted here, three pages and three descriptors, without the
    // 512-page reserve that ordinary creation fills.
    ASSERT_EQ(mblk_preallocate(&log_, 3), 0);
    EXPECT_EQ(mblk_reserve_count(), 3u);
    EXPECT_EQ(channel_.md_memory_current, 3 * (kPage + MBLK_DESC_BYTES));

    mblk* b[4];
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(mblk_get(&b[i], &log_, 100 + i, MBLK_GET_NEW), 0);
    // The three blocks were served from the reserves, whose memory was counted when they were
    // filled, so the counter does not move.
    EXPECT_EQ(channel_.md_memory_current, 3 * (kPage + MBLK_DESC_BYTES));
    EXPECT_EQ(lines_with("preallocated memory footprint exceeded"), 0u);

    // Beyond the reserves: ordinary allocation, one page at a time, warned once.
    ASSERT_EQ(mblk_get(&b[3], &log_, 103, MBLK_GET_NEW), 0);
    EXPECT_EQ(channel_.md_memory_current, 4 * (kPage + MBLK_DESC_BYTES));
    EXPECT_EQ(lines_with("vrc??: preallocated memory footprint exceeded"), 1u);

    // In this mode a freed block's descriptor and page return to the reserves.
    mblk_unref(b[0]);
    ASSERT_EQ(mblk_release(&log_, b[0]), 0);
    EXPECT_EQ(mblk_reserve_count(), 1u);
    EXPECT_EQ(log_.md_pages.count, 1u);
    EXPECT_EQ(channel_.md_memory_current, 4 * (kPage + MBLK_DESC_BYTES));

    mblk_log_teardown(&log_);
    // The descriptor made beyond the reserve stays on the driver-wide reserve (counted) until unload.
    EXPECT_EQ(mblk_reserve_count(), 1u);
    EXPECT_EQ(channel_.md_memory_current, MBLK_DESC_BYTES);
    // Takes the leftover descriptor off the counter by hand, then initialises the log again so
    // that the fixture's TearDown gets an initialised one.
    tessela_md_memory_sub(&channel_, MBLK_DESC_BYTES);
    ASSERT_EQ(mblk_log_init(&log_), 0);
}

TEST_F(MblkTest, PreallocationThatCannotHaveItsPagesUndoesTheDescriptors) {
    channel_.preallocate_memory = 1;
    nrvplat::PoolFailRule r;
    r.kind = nrvplat::PoolFailRule::Kind::nth;
    r.tag = "NRVP";
    // Lets the first page allocation succeed and the second fail, so there is partial work to
    // undo: a page as well as the descriptors.
    r.n = 2;
    nrvplat::add_pool_fail_rule(r);
    EXPECT_EQ(mblk_preallocate(&log_, 4), -12);
    EXPECT_EQ(mblk_reserve_count(), 0u);
    EXPECT_EQ(log_.mblk_preallocated, 0u);
    EXPECT_EQ(channel_.md_memory_current, 0u);

    r.tag = "NrvC";
    r.kind = nrvplat::PoolFailRule::Kind::every;
    nrvplat::clear_pool_fail_rules();
    nrvplat::add_pool_fail_rule(r);
    EXPECT_EQ(mblk_reserve_fill(3), -12);
    EXPECT_EQ(mblk_reserve_count(), 0u);
    // Draining more descriptors than the reserve holds is refused; here it holds none.
    EXPECT_EQ(mblk_reserve_drain(1), -12);
}

}  // namespace
