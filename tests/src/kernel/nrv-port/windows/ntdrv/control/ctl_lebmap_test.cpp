// The LEB-map controls without a record on the simulated card: a rewrite lays down the copies a blank
// channel lacks, so that a later load finds the map; a failed copy puts the log in reduced write; and
// neither lock mode nor minimal mode lets them through.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "common/nand_dev.h"
#include "lebmap_rig.h"
#include "media/lebmap.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "store/format.h"
#include "nrv/ident.h"

namespace {

uint32_t g_write_mode_reason = 0;

class CtlLebmapTest : public LebmapRigTest {
protected:
    void SetUp() override {
        LebmapRigTest::SetUp();
        if (HasFatalFailure()) return;
        dev_ = std::make_unique<nand_dev>();
        channels_[0] = ch;
        dev_->channels = channels_;
        nrv_format_channel_init(ch);  // the lock flag's mutex
        g_write_mode_reason = 0;
    }
    int control(uint32_t portable) { return control_ioctl(dev_.get(), portable, nullptr); }
    std::unique_ptr<nand_dev> dev_;
    tessela_channel* channels_[1] = {};
};

TEST_F(CtlLebmapTest, RewriteGivesABlankChannelItsCopies) {
    ASSERT_EQ(reload(), -KNRV_ENOENT);  // blank media
    ASSERT_TRUE(ch->lebmap_pending);
    ASSERT_EQ(control(NRV_IOCTL_REWRITE_LEB_MAP), 0);
    EXPECT_FALSE(ch->lebmap_pending);
    EXPECT_EQ(map->copy[0].eb, 0u);
    EXPECT_EQ(map->copy[1].eb, 1u);
    EXPECT_EQ(map->rows[0].status, LEBMAP_ROW_COPY);
    EXPECT_EQ(map->rows[1].status, LEBMAP_ROW_COPY);
    EXPECT_EQ(map->rows[2].status, 0u);
    // What the next channel start reads.
    EXPECT_EQ(reload(), 0);
    EXPECT_EQ(map->copy[0].eb, 0u);
    EXPECT_EQ(map->copy[1].eb, 1u);
}

TEST_F(CtlLebmapTest, VersionInfoTellsBlankMediaByBothMapBytes) {
    auto bytes = [&] {
        version_info v{};
        EXPECT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_VERSION_INFO, &v), 0);
        return std::pair<int, int>(v.lebmap_clean, v.lebmap_upgrade);
    };
    ASSERT_EQ(reload(), -KNRV_ENOENT);
    EXPECT_EQ(bytes(), std::make_pair(1, 1));
    ASSERT_EQ(control(NRV_IOCTL_REWRITE_LEB_MAP), 0);
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(bytes(), std::make_pair(1, 0));
    ch->lebmap_pending = 1;
    EXPECT_EQ(bytes(), std::make_pair(0, 0));
}

TEST_F(CtlLebmapTest, ClearReservedThenRewritePlacesCopiesInTheFirstEbs) {
    ASSERT_EQ(sync(1), 0);
    map->copy_counters = 0x1234;
    ASSERT_EQ(control(NRV_IOCTL_CLEAR_RESERVED_LEBS), 0);
    EXPECT_TRUE(ch->lebmap_pending);
    EXPECT_EQ(map->copy[0].eb, LEBMAP_NO_COPY_EB);
    EXPECT_EQ(map->copy[1].eb, LEBMAP_NO_COPY_EB);
    EXPECT_EQ(map->copy_counters, 0u);
    ASSERT_EQ(control(NRV_IOCTL_REWRITE_LEB_MAP), 0);
    EXPECT_FALSE(ch->lebmap_pending);
    EXPECT_EQ(map->copy[0].eb, 0u);
    EXPECT_EQ(map->copy[1].eb, 1u);
    EXPECT_EQ(map->rows[1].status, LEBMAP_ROW_COPY);
    EXPECT_EQ(reload(), 0);
}

TEST_F(CtlLebmapTest, ResetForgetsTheMapUntilARewrite) {
    ASSERT_EQ(sync(1), 0);
    ASSERT_FALSE(ch->lebmap_pending);
    ASSERT_EQ(control(NRV_IOCTL_RESET_LEB_MAP), 0);
    EXPECT_TRUE(ch->lebmap_pending);
    ASSERT_EQ(control(NRV_IOCTL_REWRITE_LEB_MAP), 0);
    EXPECT_FALSE(ch->lebmap_pending);
    EXPECT_EQ(reload(), 0);
}

// The reset forgets the media header ids by which an attach tells written EBs from erased ones: while
// a log or a hold has the channel it would program written EBs again, so it is refused then.
TEST_F(CtlLebmapTest, ResetIsRefusedWhileTheChannelIsHeld) {
    ASSERT_EQ(sync(1), 0);
    map->rows[5].header_id = 0x2345;  // a written EB of the log
    struct Case {
        const char* what;
        int32_t exclusive, open_count;
    };
    for (const Case c : {Case{"attached, attaching or formatting", 1, 0}, Case{"held", 0, 1}}) {
        SCOPED_TRACE(c.what);
        ch->exclusive = c.exclusive;
        ch->open_count = c.open_count;
        EXPECT_EQ(control(NRV_IOCTL_RESET_LEB_MAP), -KNRV_EBUSY);
        EXPECT_EQ(map->rows[5].header_id, 0x2345);
        EXPECT_EQ(map->rows[0].status, LEBMAP_ROW_COPY);
        EXPECT_FALSE(ch->lebmap_pending);
        EXPECT_EQ(ch->exclusive, c.exclusive);
    }
    ch->exclusive = ch->open_count = 0;
    EXPECT_EQ(control(NRV_IOCTL_RESET_LEB_MAP), 0);
    EXPECT_EQ(map->rows[5].header_id, 0);
    EXPECT_TRUE(ch->lebmap_pending);
    EXPECT_EQ(ch->exclusive, 0);  // the lock flag ends with the reset
}

TEST_F(CtlLebmapTest, AFailedSecondCopyLeavesThePendingFlagAndReducesWrites) {
    ASSERT_EQ(sync(1), 0);
    map->log_write_mode = [](tessela_channel*, uint32_t reason) { g_write_mode_reason = reason; };
    ch->lebmap_pending = 1;
    map->copy[1].eb = (uint16_t)map->eb_count;  // no such EB: every try fails
    EXPECT_EQ(control(NRV_IOCTL_REWRITE_LEB_MAP), 0);
    EXPECT_TRUE(ch->lebmap_pending);
    EXPECT_EQ(g_write_mode_reason, LEBMAP_REDUCED_WRITE_REASON);
    map->log_write_mode = nullptr;
}

TEST_F(CtlLebmapTest, RefusedInLockModeAndInMinimalMode) {
    ASSERT_EQ(sync(1), 0);
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode == 0 ? "lock mode" : "minimal mode");
        if (mode == 0) ch->board.lock_mode_count = 1;
        else dev_->minimal_mode_reason = NRV_MMR_ACTIVE;
        for (uint32_t portable : {NRV_IOCTL_RESET_LEB_MAP, NRV_IOCTL_REWRITE_LEB_MAP, NRV_IOCTL_CLEAR_RESERVED_LEBS})
            EXPECT_EQ(control(portable), -KNRV_EINVAL);
        EXPECT_FALSE(ch->lebmap_pending);
        EXPECT_EQ(map->copy[0].eb, 0u);
        ch->board.lock_mode_count = 0;
        dev_->minimal_mode_reason = 0;
    }
}

}  // namespace
