// Tests of reclaim driven by a small test groomer: the live data of the oldest EB moved by rewriting
// it, then the EB reclaimed onto the erased list (model, map and counts still right), the read-failure
// marking of a bank, an EB the erase or the LEB map leaves unusable kept off the erased list.
#include <gtest/gtest.h>

#include "bdev_rig.h"
#include "store/reclaim.h"

namespace {

class ReclaimTest : public BdevRigTest {
protected:
    void TearDown() override {
        nrv_reclaim_record_chip_failure = saved_;
        BdevRigTest::TearDown();
    }
    // Fills the first append EB and moves on into the next one; the model's sectors in it.
    uint16_t fill_first_eb() {
        const uint16_t first = log->append_eb;
        uint64_t lba = 0;
        for (uint32_t gen = 1; log->append_eb == first && gen < 100; ++gen, lba += kRun) {
            EXPECT_EQ(write(lba, kRun, gen), 0);
        }
        end_ = lba;
        return first;
    }
    // The test groomer: every sector whose packet lies in eb is written again, so eb holds nothing live.
    void groom(uint16_t eb) {
        for (auto [lba, g] : mapped()) {
            if (nrv_gpkt_eb(log, g) == eb) {
                ASSERT_EQ(write(lba, 1, 1000 + (uint32_t)lba % 7), 0);
            }
        }
        ASSERT_EQ(table_[eb].valid_count, 0);
        nrv_leb_set_proc_state(eb, log, NRV_LEB_PROC_GROOM);
    }
    bool on_erased_list(uint16_t eb) const {
        for (uint16_t e = log->erased_head; e != NRV_EB_NONE; e = table_[e].next_eb)
            if (e == eb) return true;
        return false;
    }
    bool in_chain(uint16_t eb) const {
        for (uint16_t e = log->oldest_eb; e != NRV_EB_NONE; e = table_[e].next_eb)
            if (e == eb) return true;
        return false;
    }
    // extra: the valid packets of the log's own records (a reclaimed EB's LEB record).
    void check_all(int32_t extra) {
        for (uint64_t at = 0; at < end_; at += kRun) check_model(at, at + kRun, extra);
    }
    static constexpr uint64_t kRun = 240;
    uint64_t end_ = 0;
    decltype(nrv_reclaim_record_chip_failure) saved_ = nrv_reclaim_record_chip_failure;
};

TEST_F(ReclaimTest, AGroomedEbIsErasedBetweenItsNotesAndJoinsTheErasedList) {
    const uint16_t eb = fill_first_eb();
    groom(eb);
    const uint32_t erased = log->erased_ebs;
    nrv_reclaim_eb(log, eb);
    EXPECT_EQ(table_[eb].func_state.value, NRV_LEB_FUNC_ERASED);
    EXPECT_EQ(table_[eb].proc_state.value, NRV_LEB_PROC_NORMAL);
    EXPECT_TRUE(on_erased_list(eb));
    EXPECT_FALSE(in_chain(eb));
    EXPECT_EQ(log->erased_ebs, erased + 1);
    EXPECT_EQ(log->reclaimed_ebs, 1u);
    EXPECT_EQ(log->eb_under_erase, NRV_EB_NONE);
    EXPECT_EQ(log->state.value, NRV_LOG_RUNNING);
    // The notes and the LEB record went to the log and the data is all still there.
    check_all(1);
}

TEST_F(ReclaimTest, AnEbTheEraseOrTheMapLeavesUnusableNeverJoinsTheErasedList) {
    const uint16_t eb = fill_first_eb();
    groom(eb);
    inject(nrvcard::FaultKind::erase_failure);   // the next erase: reclaim's
    nrv_reclaim_eb(log, eb);
    EXPECT_EQ(table_[eb].func_state.value, NRV_LEB_FUNC_RETIRED);
    EXPECT_FALSE(on_erased_list(eb));
    EXPECT_FALSE(in_chain(eb));
    EXPECT_EQ(log->reclaimed_ebs, 0u);
    check_all(1);
}

// The pads of a bank whose reads failed are marked before the erase; the map's bookkeeping sees them.
uint8_t seen_status[2];
TEST_F(ReclaimTest, EveryPadOfABankWithReadFailuresIsMarkedBeforeTheErase) {
    const uint16_t eb = fill_first_eb();
    groom(eb);
    tessela_eb_info(ch, eb)->read_failures[1] = 1;
    nrv_reclaim_record_chip_failure = [](tessela_channel* channel, uint16_t e, const uint8_t*) {
        const tessela_geometry& g = channel->geometry;
        seen_status[0] = tessela_eb_info(channel, e)->pad_status[(0 * g.planes) * g.total_pads];
        seen_status[1] = tessela_eb_info(channel, e)->pad_status[(1 * g.planes + g.planes - 1) * g.total_pads +
                                                                  g.total_pads - 1];
        return 0;   // retired
    };
    nrv_reclaim_eb(log, eb);
    EXPECT_EQ(seen_status[0], 0u);
    EXPECT_EQ(seen_status[1], NRV_RECLAIM_BANK_READ_FAILURE);
    EXPECT_EQ(table_[eb].func_state.value, NRV_LEB_FUNC_RETIRED);
    EXPECT_FALSE(on_erased_list(eb));
}

TEST_F(ReclaimTest, ANegativeMapAnswerStopsReclaimWithTheEbOffBothLists) {
    const uint16_t eb = fill_first_eb();
    groom(eb);
    nrv_reclaim_record_chip_failure = [](tessela_channel*, uint16_t, const uint8_t*) { return -5; };
    nrv_reclaim_eb(log, eb);
    EXPECT_FALSE(on_erased_list(eb));
    EXPECT_FALSE(in_chain(eb));
    EXPECT_EQ(log->reclaimed_ebs, 0u);
    EXPECT_EQ(log->state.value, NRV_LOG_RUNNING);
}

}  // namespace
