// Hardware resource accounting: limits, the check at preparation, reservation with the fold of returns
// on a shortage and the starved flag, settling at issue and return at completion.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kernel_fixture.h"
#include "nand/request.h"
#include "nand/resource.h"
#include "nrv-port/knrv_globals.h"
#include "nrvplat/services.h"

namespace {

// Requests declare amounts in resource_needs, and the tests follow those amounts through the
// channel's counters. Reserving takes them out of resource_available; a return lands in
// resource_returned and becomes usable only when a later reservation runs short and folds it in. A
// reservation that still cannot be met sets resource_starved, which stops further folding until a
// return clears it. Each test starts from a new channel whose limits SetUp fills in, so the
// expected values are plain sums from the full limits.
class ResourceTest : public KernelTest {
protected:
    std::unique_ptr<tessela_channel> ch{new tessela_channel{}};
    tessela_request a{}, b{};
    void SetUp() override {
        KernelTest::SetUp();
        knrv_read_system_version();
        nrvplat::clear_debug_capture();
        init_resource_limits(ch.get());
    }
    uint32_t avail(int kind) { return ch->resource_available[kind]; }
};

TEST_F(ResourceTest, LimitsAndNames) {
    // Per-bank kinds occupy runs of indexes, so the rows probe their ends: 0 and 7 share one name,
    // and 8 already has the next.
    struct Case {
        int kind;
        const char* name;
        uint32_t limit;
    } cases[] = {
        {0, "bank NAND command", 462},          {7, "bank NAND command", 462},
        {8, "bank NAND param", 462},            {16, "bank equalization data queue", 60},
        {23, "bank equalization data queue", 60}, {24, "NAND busy", 32},
        {25, "packetizer command", 462},        {26, "depacketizer command", 462},
        {27, "flush pages", 126},               {28, "dma write descriptors", 510},
        {29, "dma read descriptors", 510},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(tessela_resource_names[c.kind], c.name);
        EXPECT_EQ(ch->resource_limit[c.kind], c.limit);
        EXPECT_EQ(avail(c.kind), c.limit);
    }
    // The NAND busy limit is taken from this global at init. It has to be put back afterwards,
    // because a leftover 64 would let the 33 asked for in ReservationIsAllOrNothing fit.
    tessela_read_pipe_depth = 64;
    init_resource_limits(ch.get());
    EXPECT_EQ(ch->resource_limit[TESSELA_RES_NAND_BUSY], 64u);
    tessela_read_pipe_depth = TESSELA_READ_PIPE_DEPTH_DEFAULT;
}

TEST_F(ResourceTest, RequestBeyondALimitFailsPreparationWithTheCountersLogged) {
    // The limit itself is still allowed: 462 passes and 463 fails.
    a.resource_needs[TESSELA_RES_BANK_CMD + 2] = 462;
    a.resource_needs[TESSELA_RES_DMA_READ] = 7;
    EXPECT_TRUE(tessela_check_resource_limits(ch.get(), &a));
    a.resource_needs[TESSELA_RES_BANK_CMD + 2] = 463;
    EXPECT_FALSE(tessela_check_resource_limits(ch.get(), &a));
    // A refusal clears every need of the request, not just the excessive one; the log below still
    // shows the counts from before the clearing.
    for (uint32_t v : a.resource_needs) EXPECT_EQ(v, 0u);
    auto lines = nrvplat::debug_capture();
    ASSERT_EQ(lines.size(), 61u);
    EXPECT_EQ(lines[0].text, "tessela: too many (463) bank NAND command resources requested (462 max)\n");
    EXPECT_EQ(lines[0].level, DPFLTR_ERROR_LEVEL);
    EXPECT_EQ(lines[3].text, "req: 463 bank NAND command\n");
    EXPECT_EQ(lines[30].text, "req: 7 dma read descriptors\n");
    EXPECT_EQ(lines[31].text, "chan: 462 bank NAND command\n");
    EXPECT_EQ(lines[60].text, "chan: 510 dma read descriptors\n");
}

TEST_F(ResourceTest, ShortageFoldsReturnsOnceThenStarvesUntilAReturn) {
    a.resource_needs[TESSELA_RES_FLUSH_PAGES] = 100;
    ASSERT_TRUE(tessela_reserve_resources(ch.get(), &a));
    EXPECT_EQ(a.resource_state, TESSELA_RES_STATE_RESERVED);
    EXPECT_EQ(avail(TESSELA_RES_FLUSH_PAGES), 26u);

    // A completion returned 80 that reservation has not seen yet: the shortage folds them in.
    uint32_t back[TESSELA_RESOURCE_KINDS] = {};
    back[TESSELA_RES_FLUSH_PAGES] = 80;
    tessela_return_resources(ch.get(), back);
    b.resource_needs[TESSELA_RES_FLUSH_PAGES] = 50;
    ASSERT_TRUE(tessela_reserve_resources(ch.get(), &b));
    // 26 left plus 80 returned makes 106, and taking 50 leaves 56. The fold empties
    // resource_returned, so the same pages cannot be counted twice.
    EXPECT_EQ(avail(TESSELA_RES_FLUSH_PAGES), 56u);
    EXPECT_EQ(ch->resource_returned[TESSELA_RES_FLUSH_PAGES], 0u);

    // Short with nothing to fold: starved.
    tessela_request c{};
    c.resource_needs[TESSELA_RES_FLUSH_PAGES] = 60;
    EXPECT_FALSE(tessela_reserve_resources(ch.get(), &c));
    EXPECT_EQ(ch->resource_starved, 1u);
    EXPECT_EQ(c.resource_state, TESSELA_RES_STATE_NONE);
    // An unreserve while starved only parks its resources; they are not folded while starved.
    tessela_unreserve_resources(ch.get(), &b, false);
    EXPECT_EQ(b.resource_state, TESSELA_RES_STATE_NONE);
    EXPECT_FALSE(tessela_reserve_resources(ch.get(), &c));
    EXPECT_EQ(avail(TESSELA_RES_FLUSH_PAGES), 56u);
    // A completion's return clears the flag and tells completion to issue again.
    uint32_t none[TESSELA_RESOURCE_KINDS] = {};
    // Even a return of nothing lifts the starvation: the call matters here, not the amounts.
    tessela_return_resources(ch.get(), none);
    EXPECT_EQ(ch->resource_starved, 0u);
    EXPECT_EQ(ch->resources_returned, 1u);
    ASSERT_TRUE(tessela_reserve_resources(ch.get(), &c));
    // The 50 pages parked by b are folded in at last, leaving 46.
    EXPECT_EQ(avail(TESSELA_RES_FLUSH_PAGES), 56u + 50 - 60);
}

TEST_F(ResourceTest, ReservationIsAllOrNothing) {
    a.resource_needs[TESSELA_RES_BANK_CMD] = 10;
    a.resource_needs[TESSELA_RES_NAND_BUSY] = 33;
    EXPECT_FALSE(tessela_reserve_resources(ch.get(), &a));
    // Bank commands alone would have fitted, but busy needs 33 of 32, so not even the 10 commands
    // are taken.
    EXPECT_EQ(avail(TESSELA_RES_BANK_CMD), 462u);
}

TEST_F(ResourceTest, IssueGivesBackTheUnusedPartAndCompletionTheRest) {
    a.resource_needs[TESSELA_RES_DMA_WRITE] = 40;
    a.resource_needs[TESSELA_RES_PACKETIZER] = 4;
    ASSERT_TRUE(tessela_reserve_resources(ch.get(), &a));
    a.resource_used[TESSELA_RES_DMA_WRITE] = 25;
    a.resource_used[TESSELA_RES_PACKETIZER] = 4;
    // Of 40 reserved only 25 were used, so 15 go straight back into resource_available, which
    // rises from 470 to 485. The needs are cut to the used amounts so that the return at
    // completion gives back exactly what is still held.
    tessela_settle_resources(ch.get(), &a);
    EXPECT_EQ(a.resource_state, TESSELA_RES_STATE_ISSUED);
    EXPECT_EQ(avail(TESSELA_RES_DMA_WRITE), 510u - 25);
    EXPECT_EQ(a.resource_needs[TESSELA_RES_DMA_WRITE], 25u);
    tessela_return_resources(ch.get(), a.resource_needs);
    EXPECT_EQ(ch->resource_returned[TESSELA_RES_DMA_WRITE], 25u);
    EXPECT_EQ(ch->resource_returned[TESSELA_RES_PACKETIZER], 4u);
    EXPECT_EQ(ch->resources_returned, 0u);  // nobody was starved
}

TEST_F(ResourceTest, UnreserveWithWakeAsksAStarvedChannelToIssue) {
    a.resource_needs[TESSELA_RES_FLUSH_PAGES] = 126;
    ASSERT_TRUE(tessela_reserve_resources(ch.get(), &a));
    b.resource_needs[TESSELA_RES_FLUSH_PAGES] = 1;
    EXPECT_FALSE(tessela_reserve_resources(ch.get(), &b));
    ch->queued_requests = 1;
    // Passing true makes the difference from the earlier unreserve: the starved flag is cleared,
    // so b can then get its one page out of the 126 that a gave up.
    tessela_unreserve_resources(ch.get(), &a, true);
    EXPECT_EQ(ch->resource_starved, 0u);
    EXPECT_NE(ch->flags & TESSELA_CHF_NEEDS_ISSUE, 0);
    EXPECT_TRUE(tessela_reserve_resources(ch.get(), &b));
}

}  // namespace
