// Replay at attach on the simulated card: the map, validity bits and valid counts a replay rebuilds
// from the log match what the running device held, whatever the rebuild method and scan.
#include <gtest/gtest.h>

#include "crash_rig.h"
#include "nrvplat/services.h"
#include "store/rebuild_map.h"

namespace {

class ReplayTest : public CrashRigTest {
protected:
    // Writes across several EBs, with overwrites, then a flush.
    void workload() {
        uint32_t gen = 1;
        for (uint64_t lba = 0; lba + 200 <= 8000; lba += 200) ASSERT_EQ(write(lba, 200, gen++), 0);
        ASSERT_EQ(write(100, 700, gen++), 0);
        ASSERT_EQ(write(2500, 1, gen++), 0);
        ASSERT_EQ(write(5000, 256, gen++), 0);
        ASSERT_EQ(flush_bio(0), 0);
    }
    // The model over [lo, hi), read in pieces a read takes.
    void check_all(uint64_t lo, uint64_t hi) {
        const int32_t extra = extra_valid();
        for (uint64_t at = lo; at < hi && !HasFatalFailure(); at += 250) check_model(at, std::min(hi, at + 250), extra);
    }
    bool logged(const char* text) {
        for (auto& l : nrvplat::debug_capture())
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(ReplayTest, EveryRebuildMethodAndScanGivesTheMapTheDeviceHeld) {
    workload();
    if (HasFatalFailure()) return;
    const uint16_t first = 1;
    ASSERT_GT(log->append_eb, first + 1) << "the workload crosses EBs";
    const std::map<uint64_t, uint64_t> before = mapped();
    const std::vector<int32_t> counts = valid_counts();
    for (uint32_t fast : {0u, 1u}) {
        for (int method : {NRV_REBUILD_DIRECT, NRV_REBUILD_RMAP, NRV_REBUILD_RSORT, NRV_REBUILD_CHOOSE}) {
            SCOPED_TRACE(testing::Message() << "index " << fast << " method " << method);
            log->desc.fast_rescan = fast;
            nrvplat::clear_debug_capture();
            ASSERT_EQ(replay(method), 0);
            EXPECT_TRUE(logged("unclean shutdown detected"));
            EXPECT_TRUE(logged("Successfully reattached after unclean shutdown"));
            EXPECT_EQ(log->rmap, nullptr);
            EXPECT_EQ(log->rsort, nullptr);
            EXPECT_EQ(mapped(), before);
            EXPECT_EQ(valid_counts(), counts);
            check_all(0, 8000);
            
        }
    }
}

TEST_F(ReplayTest, ADeviceReplayedTwiceAndWrittenBetweenKeepsTheNewestData) {
    workload();
    if (HasFatalFailure()) return;
    ASSERT_EQ(replay(), 0);
    ASSERT_EQ(write(150, 300, 90), 0);
    ASSERT_EQ(flush_bio(0), 0);
    ASSERT_EQ(replay(NRV_REBUILD_RMAP), 0);
    check_all(0, 8000);
}

TEST_F(ReplayTest, RefusalsBeforeTheScan) {
    workload();
    if (HasFatalFailure()) return;
    // A clean-only attach of an unclean log.
    ASSERT_EQ(restart_store(), 0);
    nrvplat::clear_debug_capture();
    EXPECT_EQ(nrv_log_recover(bdev, NRV_ATTACH_CLEAN_ONLY), -11);
    EXPECT_TRUE(logged("Unable to recover drive data"));
    // An abort requested before the replay began.
    knrv_state_init(&ch->attach_state, NRV_ATTACH_ABORT_REQUESTED);
    EXPECT_EQ(nrv_log_recover(bdev, 0), -22);
    // Packet addresses a leaf entry cannot hold.
    knrv_state_init(&ch->attach_state, NRV_ATTACH_STARTING);
    const gpkt saved = log->max_gpkt;
    log->max_gpkt = 1ull << NRV_LEAF_GPKT_BITS;
    nrvplat::clear_debug_capture();
    EXPECT_EQ(nrv_log_recover(bdev, 0), -22);
    EXPECT_TRUE(logged("do not fit a leaf entry"));
    log->max_gpkt = saved;
    log->max_gpkt = (1ull << NRV_LEAF_GPKT_BITS) - 1;
    EXPECT_EQ(nrv_log_recover(bdev, 0), 0);
    log->max_gpkt = saved;
}

}  // namespace
