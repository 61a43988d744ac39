// The reduced LEB's page map built from the manufacturing data's last-word-line pages.
#include <initializer_list>
#include <vector>

#include "bare_channel.h"
#include "nand/last_wl_map.h"
#include "nrvplat/memory.h"

namespace {

// Checks the table that leads from the usable pages of a reduced erase block to its real pages. A
// test fills the page list with list(), runs the builder and reads the removed count, the pad
// pages and the table from the channel. Pages are interleaved over 4 banks, so block page p stands
// for EB pages 4p to 4p + 3 out of 32. usable() takes its length from the removed count and
// therefore belongs after a successful build.
class LastWlMap : public BareChannelTest {
protected:
    static constexpr uint32_t kBanks = 4, kBlockPages = 8, kPages = kBanks * kBlockPages;
    void SetUp() override {
        BareChannelTest::SetUp();
        if (HasFatalFailure()) return;
        channel->geometry.banks = kBanks;
    }
    void release() override { tessela_last_word_line_map_free(channel); }
    void list(std::initializer_list<uint16_t> pages) {
        // Replaces the earlier list. Duplicates and pages outside the block go in unchanged, which
        // one test relies on.
        channel->board.mid.last_wl_count = 0;
        for (uint16_t p : pages) channel->board.mid.last_wl_page[channel->board.mid.last_wl_count++] = p;
    }
    std::vector<uint16_t> usable() const {
        // With one block page removed, 32 - 4 leaves 28 entries.
        const uint32_t left = kPages - channel->geometry.last_wl_pages;
        return std::vector<uint16_t>(channel->last_wl_map, channel->last_wl_map + left);
    }
};

// Only removed pages behind the last usable one count as padding: of {3, 7}, both cost 4 pages,
// but just page 7's group lies at the end.
TEST_F(LastWlMap, RemovesEachListedPageFromEveryBankAndCountsThePadPagesAfterTheLastUsable) {
    struct Case {
        std::initializer_list<uint16_t> listed;
        uint32_t removed, pad_pages;
        uint16_t first_after_gap;  // the entry where the first removed group stood
    } cases[] = {
        {{7}, 4, 4, 0},        // the block's last page: the EB ends 4 pages early
        {{3}, 4, 0, 16},       // a middle page: nothing to pad, the map skips its group
        {{3, 7}, 8, 4, 16},
        {{6, 7}, 8, 8, 0},
    };
    for (const Case& c : cases) {
        list(c.listed);
        ASSERT_EQ(tessela_last_word_line_map(channel, kPages), 0);
        EXPECT_EQ(channel->geometry.last_wl_pages, c.removed);
        EXPECT_EQ(channel->last_wl_pad_pages, c.pad_pages);
        const std::vector<uint16_t> map = usable();
        EXPECT_EQ(map[0], 0);
        // A 0 means that the case has no gap in the middle. Otherwise entry 12, where page 3's
        // group 12 to 15 stood, leads to 16.
        if (c.first_after_gap) {
            EXPECT_EQ(map[12], c.first_after_gap) << "block page 3 is gone from all banks";
        }
        // Strictly rising, so no page appears twice or out of order.
        for (size_t i = 1; i < map.size(); ++i) EXPECT_LT(map[i - 1], map[i]);
    }
}

TEST_F(LastWlMap, WithoutAListThereIsNoMapAndNothingLost) {
    // Builds a real map first, so that the empty list has something to remove.
    list({7});
    ASSERT_EQ(tessela_last_word_line_map(channel, kPages), 0);
    list({});
    ASSERT_EQ(tessela_last_word_line_map(channel, kPages), 0);
    EXPECT_EQ(channel->last_wl_map, nullptr);
    EXPECT_EQ(channel->geometry.last_wl_pages, 0u);
    EXPECT_EQ(channel->last_wl_pad_pages, 0u);
}

TEST_F(LastWlMap, APageListedTwiceOrOutsideTheBlockIsSkipped) {
    // Valid pages are 0 to 7, so 8 is the first one outside. Page 7 counts once and costs one page
    // in each of the 4 banks.
    list({7, 7, kBlockPages});
    ASSERT_EQ(tessela_last_word_line_map(channel, kPages), 0);
    EXPECT_EQ(channel->geometry.last_wl_pages, kBanks);
    EXPECT_EQ(channel->last_wl_pad_pages, kBanks);
}

TEST_F(LastWlMap, RefusesSlcEmulationAnEmptiedBlockAndALostAllocation) {
    list({7});
    channel->board.mid.smlc_mode = 1;
    EXPECT_EQ(tessela_last_word_line_map(channel, kPages), -22);
    channel->board.mid.smlc_mode = 0;

    list({0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(tessela_last_word_line_map(channel, kPages), -22) << "no last usable page to pad after";
    EXPECT_EQ(channel->last_wl_map, nullptr);

    // A list that is valid again, so that the allocation is the only thing left to fail.
    list({7});
    nrvplat::PoolFailRule rule;
    rule.tag = "NRVV";
    nrvplat::add_pool_fail_rule(rule);
    EXPECT_EQ(tessela_last_word_line_map(channel, kPages), -12);
    EXPECT_EQ(channel->last_wl_map, nullptr);
    EXPECT_EQ(channel->geometry.last_wl_pages, 0u);
}

}  // namespace
