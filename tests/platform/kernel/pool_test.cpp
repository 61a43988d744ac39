// The tagged pool and lookaside lists: layout and fill rules, accounting, failure injection, the pool
// faults and the leak report at stop.
#include <errno.h>

#include <cstring>
#include <vector>

#include "kernel_fixture.h"
#include "nrvplat/memory.h"
#include "nt/ntddk.h"

namespace {

// The allocator takes these numeric tags, while pool_stats, the fail rules and the leak text use
// the four characters. A changed literal here must also change in the "NrvC" and "NrvL" strings of
// the tests.
constexpr ULONG tagA = nt_pool_tag("NrvC");
constexpr ULONG tagB = nt_pool_tag("NrvL");

// True for n = 0 without reading p, so the zero-size allocation passes the fill check.
bool all_bytes(const void* p, size_t n, uint8_t v) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != v) return false;
    }
    return true;
}

// A call site's text starts with the image it lies in: whether that is this test's executable.
bool in_this_executable(const std::string& site) {
    // The glibc name carries no directory, which is the form the call sites are compared in.
    const std::string self = program_invocation_short_name;
    // rfind with position 0 matches only at the start of the text. The character after the name
    // must be '+' or '!', so with an executable called "pool", "pool+0x10" matches and
    // "pool_x+0x10" does not.
    return site.rfind(self, 0) == 0 && site.size() > self.size() && (site[self.size()] == '+' || site[self.size()] == '!');
}

class PoolTest : public KernelTest {};

TEST_F(PoolTest, BlocksAreAlignedFilledAndTranslatable) {
    // The sizes sit around two limits: the empty block, and the step from 4095 to 4096 where page
    // alignment begins. The last one, 12293 bytes, ends five bytes into a fourth page.
    for (size_t size : {size_t{0}, size_t{1}, size_t{24}, size_t{4032}, size_t{4095}, size_t{4096}, size_t{4097},
                        size_t{3 * 4096 + 5}}) {
        SCOPED_TRACE(size);
        auto* p = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, size, tagA));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        // Below a page only 16-byte alignment is asked for; from 4096 bytes on the block has to
        // start on a page boundary.
        if (size >= PAGE_SIZE) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % PAGE_SIZE, 0u);
        }
        EXPECT_TRUE(all_bytes(p, size, 0xA5));
        // Every page the block touches has a frame.
        for (size_t off = 0; off < size; off += 512) {
            // A physical address of 0 counts as no translation. For 4097 bytes the offsets run 0,
            // 512, ... 4096, so the single byte on the second page is looked up too.
            EXPECT_NE(MmGetPhysicalAddress(p + off).QuadPart, 0) << off;
        }
        // The 512-byte steps can stop short of the last byte, so it is checked separately. With
        // size 0 the subtraction would wrap, hence the guard.
        if (size) {
            EXPECT_NE(MmGetPhysicalAddress(p + size - 1).QuadPart, 0);
        }
        ExFreePoolWithTag(p, tagA);
    }
}

TEST_F(PoolTest, FreedBlockLosesItsFrames) {
    // Two whole pages make the frame count predictable: the free has to lower frames_live by
    // exactly 2.
    void* p = ExAllocatePoolWithTag(NonPagedPool, 2 * PAGE_SIZE, tagA);
    // The physical address is taken while the block is live, since it is the old address that the
    // DMA read below has to try.
    const uint64_t phys = MmGetPhysicalAddress(p).QuadPart;
    ASSERT_NE(phys, 0u);
    const uint64_t live = nrvplat::frame_counters().frames_live;
    ExFreePool(p);
    EXPECT_EQ(nrvplat::frame_counters().frames_live, live - 2);
    // The card reaching the old address sees a master abort, not the host's reused memory.
    expect_fault("DMA outside registered memory");
    // Starts at 0 so that the 0xFF found afterwards must have been written by the failed read.
    uint8_t b = 0;
    EXPECT_FALSE(nrvplat::dma_read(phys, &b, 1));
    EXPECT_EQ(b, 0xFF);
}

TEST_F(PoolTest, AccountingPerTag) {
    void* a1 = ExAllocatePoolWithTag(NonPagedPool, 100, tagA);
    void* a2 = ExAllocatePoolWithTagPriority(NonPagedPool, 200, tagA, HighPoolPriority);
    void* a3 = ExAllocatePoolWithTag(NonPagedPool, 300, tagA);
    void* b1 = ExAllocatePoolWithTag(NonPagedPool, 50, tagB);
    // One block is freed with its tag and one without, and both must be booked under the tag the
    // block was allocated with.
    ExFreePoolWithTag(a3, tagA);
    ExFreePool(a1);

    const nrvplat::TagStats a = nrvplat::pool_stats("NrvC");
    EXPECT_EQ(a.live_count, 1u);
    EXPECT_EQ(a.live_bytes, 200u);
    // The peak is the moment when 100 + 200 + 300 bytes were live together; the two frees bring
    // live_bytes down to 200 but leave the peak and the total of 3 alone.
    EXPECT_EQ(a.peak_bytes, 600u);
    EXPECT_EQ(a.total, 3u);
    EXPECT_EQ(a.failures, 0u);
    EXPECT_EQ(nrvplat::pool_stats("NrvL").live_bytes, 50u);
    // An unknown tag gives zeroed statistics rather than an error.
    EXPECT_EQ(nrvplat::pool_stats("none").total, 0u);

    const auto live = nrvplat::live_blocks();
    // The indexes below rely on the list being in allocation order: the 200-byte block came before
    // the 50-byte one. The count is asserted so that they stay in range.
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].tag, "NrvC");
    EXPECT_EQ(live[0].size, 200u);
    EXPECT_EQ(live[0].kind, "pool");
    // The call site is this test, not the pool's own code.
    EXPECT_TRUE(in_this_executable(live[0].call_site)) << live[0].call_site;
    EXPECT_EQ(live[1].tag, "NrvL");
    ExFreePool(a2);
    ExFreePool(b1);
    EXPECT_TRUE(nrvplat::live_blocks().empty());
}

// One rule with the allocations to run against it. tags and fails are read with the same index, so
// they need the same length.
struct InjectionCase {
    const char* name;
    nrvplat::PoolFailRule rule;
    std::vector<ULONG> tags;   // allocation sequence
    std::vector<bool> fails;  // expected outcome of each
};

class PoolInjectionTest : public KernelTest, public ::testing::WithParamInterface<InjectionCase> {};

TEST_P(PoolInjectionTest, RuleFailsExactlyTheExpectedAllocations) {
    const InjectionCase& c = GetParam();
    const int id = nrvplat::add_pool_fail_rule(c.rule);
    std::vector<void*> keep;
    uint64_t failed_a = 0;
    for (size_t i = 0; i < c.tags.size(); ++i) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, 32, c.tags[i]);
        EXPECT_EQ(p == nullptr, c.fails[i]) << "allocation " << i + 1;
        if (p) keep.push_back(p);
        // Only tagA refusals are added up because the statistics are read for "NrvC". In the
        // "count" case the refused third allocation carries tagB, so the expected number there is
        // 0.
        if (!p && c.tags[i] == tagA) ++failed_a;
    }
    EXPECT_EQ(nrvplat::pool_stats("NrvC").failures, failed_a);
    nrvplat::remove_pool_fail_rule(id);
    // With the rule gone the same tag must be served again, even after "every" or "after_nth",
    // which would have refused this call.
    void* after = ExAllocatePoolWithTag(NonPagedPool, 32, tagA);
    EXPECT_NE(after, nullptr);
    keep.push_back(after);
    for (void* p : keep) ExFreePool(p);
}

using K = nrvplat::PoolFailRule::Kind;
// A rule with a tag counts matching allocations only. In "nth" with 2, the sequence A, B, A, A
// fails at its third call, the second A; in "after_nth" with 1, the first A passes and both later
// ones fail. The case name becomes part of the test name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, PoolInjectionTest,
    ::testing::Values(
        InjectionCase{"every", {K::every, "NrvC", 0, 0}, {tagA, tagB, tagA}, {true, false, true}},
        InjectionCase{"nth", {K::nth, "NrvC", 2, 0}, {tagA, tagB, tagA, tagA}, {false, false, true, false}},
        InjectionCase{"after_nth", {K::after_nth, "NrvC", 1, 0}, {tagA, tagB, tagA, tagA}, {false, false, true, true}},
        // By count: the n-th allocation whatever its tag.
        InjectionCase{"count", {K::nth, "", 3, 0}, {tagA, tagB, tagB, tagA}, {false, false, true, false}},
        InjectionCase{"other_tag", {K::every, "NrvX", 0, 0}, {tagA, tagB}, {false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PoolTest, ChanceIsSeededAndRepeatable) {
    // Adds a fresh rule on each call and removes it again. The second run can equal the first only
    // if a new rule starts the random sequence over.
    auto pattern = [] {
        const int id = nrvplat::add_pool_fail_rule({K::chance, "NrvC", 0, 0.5});
        std::vector<bool> fails;
        for (int i = 0; i < 200; ++i) {
            void* p = ExAllocatePoolWithTag(NonPagedPool, 16, tagA);
            fails.push_back(p == nullptr);
            if (p) ExFreePool(p);
        }
        nrvplat::remove_pool_fail_rule(id);
        return fails;
    };
    const std::vector<bool> first = pattern();
    EXPECT_EQ(pattern(), first);
    const auto failed = std::count(first.begin(), first.end(), true);
    // At 0.5 about 100 of 200 calls fail, with a standard deviation near 7. The limits lie more
    // than five deviations away, so they catch a rule that ignores its probability, not an unlucky
    // seed.
    EXPECT_GT(failed, 60);
    EXPECT_LT(failed, 140);
}

TEST_F(PoolTest, AllocationAboveDispatchIsReportedAndStillServed) {
    expect_fault("IRQL_NOT_LESS_OR_EQUAL");
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    void* p = ExAllocatePoolWithTag(NonPagedPool, 64, tagA);
    // The level goes back down before the free, so the one report counted below belongs to the
    // allocation.
    KeLowerIrql(old);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(fault_count("IRQL_NOT_LESS_OR_EQUAL"), 1u);
    ExFreePool(p);
}

TEST_F(PoolTest, AllocationAtDispatchIsAllowed) {
    KIRQL old;
    // DISPATCH_LEVEL itself is still permitted, so no fault is announced here, unlike in the test
    // above.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    void* p = ExAllocatePoolWithTag(NonPagedPool, 64, tagA);
    KeLowerIrql(old);
    EXPECT_NE(p, nullptr);
    ExFreePool(p);
}

// Each fatal fault halts the kernel, so each gets its own test.
TEST_F(PoolTest, DoubleFreeIsBadPoolCaller) {
    expect_fault("BAD_POOL_CALLER");
    void* p = ExAllocatePoolWithTag(NonPagedPool, 64, tagA);
    ExFreePool(p);
    ExFreePool(p);
    // Asserted rather than expected, because the next line indexes the first fault.
    ASSERT_EQ(fault_count("BAD_POOL_CALLER"), 1u);
    EXPECT_NE(faults()[0].detail.find("double free"), std::string::npos) << faults()[0].detail;
}

// After a fatal fault the test calls no kernel routine; the block it kept shows as a leak at stop.
TEST_F(PoolTest, TagMismatchIsBadPoolCallerAndKeepsTheBlock) {
    expect_fault("BAD_POOL_CALLER");
    expect_fault("DRIVER_VERIFIER_DETECTED_VIOLATION");
    void* p = ExAllocatePoolWithTag(NonPagedPool, 64, tagA);
    ExFreePoolWithTag(p, tagB);
    ASSERT_EQ(fault_count("BAD_POOL_CALLER"), 1u);
    EXPECT_EQ(faults()[0].fault_class, nrvplat::FaultClass::fatal);
    // The refused free changes nothing in the books: the block still counts as live under its own
    // tag.
    EXPECT_EQ(nrvplat::pool_stats("NrvC").live_count, 1u);
}

TEST_F(PoolTest, FreeOfNonPoolAddressIsBadPoolCaller) {
    expect_fault("BAD_POOL_CALLER");
    expect_fault("DRIVER_VERIFIER_DETECTED_VIOLATION");
    char* p = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 64, tagA));
    // The offset keeps the 16-byte alignment of a real block, so alignment cannot give the address
    // away. The block itself stays allocated, which is why a leak report is announced as well.
    ExFreePool(p + 16);  // inside a block, not its start
    EXPECT_EQ(fault_count("BAD_POOL_CALLER"), 1u);
}

TEST_F(PoolTest, FreeOfStackAddressIsBadPoolCaller) {
    expect_fault("BAD_POOL_CALLER");
    char stack_block[64];
    ExFreePool(stack_block);
    EXPECT_EQ(fault_count("BAD_POOL_CALLER"), 1u);
}

TEST_F(PoolTest, NoExecutePoolBefore62IsBadPoolCaller) {
    expect_fault("BAD_POOL_CALLER");
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 64, tagA), nullptr);
    EXPECT_EQ(fault_count("BAD_POOL_CALLER"), 1u);
}

// Runs the kernel as version 6.2, where NonPagedPoolNx exists, in place of the default version
// under which the test above sees it refused.
class PoolOn62Test : public KernelTest {
    void configure(nrvplat::KernelConfig& config) override { config.version = {6, 2, 9200, 0, 0}; }
};

TEST_F(PoolOn62Test, NoExecutePoolIsServed) {
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 64, tagA);
    EXPECT_NE(p, nullptr);
    ExFreePool(p);
}

TEST_F(PoolTest, LeaksAreReportedAtStopAndReleased) {
    expect_fault("DRIVER_VERIFIER_DETECTED_VIOLATION");
    // The result is dropped on purpose: this is the pool leak the first report must name.
    ExAllocatePoolWithTag(NonPagedPool, 100, tagA);
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 48, tagB, 0);
    // A highest address of -1 has every bit set, so it places no upper limit on where the memory
    // may lie.
    void* c = MmAllocateContiguousMemorySpecifyCache(PAGE_SIZE, {}, {.QuadPart = -1}, {}, MmCached);
    ASSERT_NE(c, nullptr);
    // Stopped by hand so that the reports can be read inside the test. They come in the order pool
    // block, lookaside list, contiguous memory.
    nrvplat::kernel_stop();
    std::vector<std::string> details;
    for (const auto& f : faults()) {
        EXPECT_EQ(f.fault_class, nrvplat::FaultClass::checked);
        details.push_back(f.detail);
    }
    ASSERT_EQ(details.size(), 3u);
    EXPECT_NE(details[0].find("pool tag 'NrvC' size 100"), std::string::npos) << details[0];
    const size_t at = details[0].find("allocated at ");
    ASSERT_NE(at, std::string::npos) << details[0];
    // The text behind "allocated at " has to begin with the image name, so it is cut out before
    // the prefix check.
    EXPECT_TRUE(in_this_executable(details[0].substr(at + strlen("allocated at ")))) << details[0];
    EXPECT_NE(details[1].find("lookaside list tag 'NrvL' size 48"), std::string::npos) << details[1];
    EXPECT_NE(details[2].find("contiguous tag 'Cont' size 4096"), std::string::npos) << details[2];
    EXPECT_EQ(nrvplat::frame_counters().frames_live, 0u);
    EXPECT_TRUE(nrvplat::live_blocks().empty());
}

// Lookaside lists.

TEST_F(PoolTest, LookasideEntriesAreCountedUnderTheTagWithACacheOfFour) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, tagB, 0);
    void* e[6];
    for (auto& p : e) {
        p = ExAllocateFromNPagedLookasideList(&list);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(all_bytes(p, 40, 0xA5));
    }
    EXPECT_EQ(nrvplat::pool_stats("NrvL").live_count, 6u);
    // The frees run from e[0] on, so e[0] to e[3] fill the cache and e[4] and e[5] find it full.
    // That is why e[0] may still be read below.
    for (void* p : e) ExFreeToNPagedLookasideList(&list, p);
    // Four stay cached (still live pool blocks, filled as freed); two went back to the pool.
    EXPECT_EQ(nrvplat::pool_stats("NrvL").live_count, 4u);
    EXPECT_TRUE(all_bytes(e[0], 40, 0xEE));
    void* again = ExAllocateFromNPagedLookasideList(&list);
    // The cache hands out the entry freed last. e[3] was the last one to fit, so it comes back
    // first, refilled with the fresh pattern.
    EXPECT_EQ(again, e[3]);  // from the cache
    EXPECT_TRUE(all_bytes(again, 40, 0xA5));
    // Reuse from the cache is no new pool allocation, so the total stays at the six from the loop.
    EXPECT_EQ(nrvplat::pool_stats("NrvL").total, 6u);
    ExFreeToNPagedLookasideList(&list, again);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(nrvplat::pool_stats("NrvL").live_count, 0u);
}

TEST_F(PoolTest, LookasideInjectionCoversCachedEntries) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, tagB, 0);
    // Leaves one entry in the cache, so the next allocation could be served without asking the
    // pool. The rule must refuse it all the same.
    ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));
    const int id = nrvplat::add_pool_fail_rule({K::every, "NrvL", 0, 0});
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
    nrvplat::remove_pool_fail_rule(id);
    EXPECT_EQ(nrvplat::pool_stats("NrvL").failures, 1u);
    ExDeleteNPagedLookasideList(&list);
}

// The free callback gets nothing but the block, so the count lives outside the test, which resets
// it before use.
int custom_frees = 0;
void* custom_allocate(POOL_TYPE type, SIZE_T size, ULONG tag) { return ExAllocatePoolWithTag(type, size, tag); }
void custom_free(void* p) {
    ++custom_frees;
    ExFreePool(p);
}

TEST_F(PoolTest, LookasideUsesTheCallersFunctions) {
    custom_frees = 0;
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, custom_allocate, custom_free, 0, 40, tagB, 0);
    void* p = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, p);
    // The freed entry went into the cache, so the caller's function has not run yet.
    EXPECT_EQ(custom_frees, 0);
    ExDeleteNPagedLookasideList(&list);  // the cache goes through the list's free function
    EXPECT_EQ(custom_frees, 1);
}

TEST_F(PoolTest, LookasideEntryFreedTwiceIsBadPoolCaller) {
    expect_fault("BAD_POOL_CALLER");
    expect_fault("DRIVER_VERIFIER_DETECTED_VIOLATION");  // the list, never deleted after the fault
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, tagB, 0);
    void* p = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, p);
    // A cached entry is still a live block to the pool, so this second free has to be caught by
    // the list.
    ExFreeToNPagedLookasideList(&list, p);
    EXPECT_EQ(fault_count("BAD_POOL_CALLER"), 1u);
}

// A smaller block in the cache would later be filled and used as a full entry, past its end.
TEST_F(PoolTest, LookasideRefusesABlockSmallerThanItsEntries) {
    expect_fault("BAD_POOL_CALLER");
    expect_fault("DRIVER_VERIFIER_DETECTED_VIOLATION");  // the list and the block, left after the fault
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 200, tagB, 0);
    // It carries the list's own tag, which leaves the size, 16 against 200 bytes, as the
    // difference to be refused.
    void* small = ExAllocatePoolWithTag(NonPagedPool, 16, tagB);
    ExFreeToNPagedLookasideList(&list, small);
    ASSERT_EQ(fault_count("BAD_POOL_CALLER"), 1u);
    EXPECT_NE(faults()[0].detail.find("200-byte entries"), std::string::npos) << faults()[0].detail;
}

}  // namespace
