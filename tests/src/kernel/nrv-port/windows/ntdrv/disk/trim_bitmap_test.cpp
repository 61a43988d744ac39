// The trim of a volume's free clusters over a running block device: the start's checks, the apply that
// trims clear clusters only, the clusters written since the start kept, and the records refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "disk_rig.h"
#include "common/trim_tracker.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "nrv/bdev.h"

namespace {

class TrimBitmapTest : public DiskRigTest {
protected:
    int start(uint64_t first_cluster, uint32_t count, uint32_t sectors_per_cluster, uint64_t first_sector) {
        nrv_trim_bitmap_start_record r{first_cluster, count, sectors_per_cluster, first_sector};
        return windows_only_ioctl(ch->dev, NRV_WIN_IOCTL_TRIM_BITMAP_START, &r);
    }
    // The apply record with its bitmap: in_use lists the clusters in use.
    int apply(uint32_t count, uint32_t in_flight, const std::vector<uint32_t>& in_use) {
        std::vector<uint64_t> words((count + 63) / 64 + 1, 0);
        nrv_trim_bitmap_apply_record r{count, in_flight};
        std::memcpy(words.data(), &r, sizeof(r));
        for (uint32_t c : in_use) words[1 + c / 64] |= 1ull << (c % 64);
        const int rc = windows_only_ioctl(ch->dev, NRV_WIN_IOCTL_TRIM_BITMAP_APPLY, words.data());
        EXPECT_TRUE(eventually([&] { return knrv_atomic_load(&bdev->bios_in_flight) == 0; }));
        return rc;
    }
    bool active() const { return bdev->trim_tracker && bdev->trim_tracker->active; }
};

TEST_F(TrimBitmapTest, StartRefusesRecordsItCannotTrack) {
    const struct {
        const char* name;
        uint64_t first_cluster;
        uint32_t count, sectors_per_cluster;
        uint64_t first_sector;
        int rc;
    } cases[] = {
        {"three sectors per cluster", 0, 8, 3, 0, -KNRV_EINVAL},
        {"256 sectors per cluster", 0, 8, 256, 0, -KNRV_EINVAL},
        {"no clusters", 0, 0, 2, 0, -KNRV_EINVAL},
        {"one cluster past the disk", 0, kCapacity / 2, 2, 2, -KNRV_EINVAL},
        {"first cluster that wraps the sum", ~0ull - 3, 8, 1, 0, -KNRV_EINVAL},
        {"product that wraps", 1ull << 62, 1, 128, 0, -KNRV_EINVAL},
        {"first sector that wraps", 0, 1, 1, ~0ull, -KNRV_EINVAL},
        {"the whole disk", 0, kCapacity / 2, 2, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(start(c.first_cluster, c.count, c.sectors_per_cluster, c.first_sector), c.rc) << c.name;
        EXPECT_EQ(active(), c.rc == 0) << c.name;
    }
}

TEST_F(TrimBitmapTest, SecondStartCancelsTheFirst) {
    ASSERT_EQ(start(0, 8, 2, 0), 0);
    EXPECT_EQ(start(0, 8, 2, 0), -KNRV_EPERM);
    EXPECT_FALSE(active());
    EXPECT_EQ(apply(8, 2, {}), -KNRV_EPERM);
}

TEST_F(TrimBitmapTest, ApplyTrimsOnlyClearClusters) {
    ASSERT_EQ(write(0, 20), 0);
    // Clusters of 2 sectors from sector 4: cluster c covers sectors 4 + 2c and 5 + 2c.
    ASSERT_EQ(start(0, 8, 2, 4), 0);
    ASSERT_EQ(apply(8, 2, {0, 3, 4, 6, 7}), 0);
    for (uint64_t lba : {6, 7, 8, 9, 14, 15}) model.erase(lba);
    check_model(0, 20);
    EXPECT_FALSE(active());

    // A bitmap that marks every cluster in use trims nothing.
    ASSERT_EQ(start(0, 8, 2, 4), 0);
    ASSERT_EQ(apply(8, 10, {0, 1, 2, 3, 4, 5, 6, 7}), 0);
    check_model(0, 20);
}

TEST_F(TrimBitmapTest, ClustersWrittenSinceTheStartAreKept) {
    ASSERT_EQ(write(0, 16), 0);
    ASSERT_EQ(start(1, 6, 2, 0), 0);  // clusters 1..6: sectors 2..13
    ASSERT_EQ(write(9, 1, 2), 0);      // cluster 4
    ASSERT_EQ(apply(6, 3, {}), 0);
    for (uint64_t lba = 2; lba < 14; ++lba)
        if (lba != 8 && lba != 9) model.erase(lba);
    check_model(0, 16);
}

TEST_F(TrimBitmapTest, ApplyRefusesRecordsThatCannotProgress) {
    ASSERT_EQ(write(0, 8), 0);
    ASSERT_EQ(start(0, 4, 2, 0), 0);
    EXPECT_EQ(apply(4, 0, {}), -KNRV_EINVAL);  // nothing in flight: the walk would never advance
    EXPECT_TRUE(active());
    EXPECT_EQ(apply(0, 2, {}), -KNRV_EINVAL);
    EXPECT_EQ(apply(5, 2, {}), -KNRV_EINVAL);  // not the started count: the start is cancelled
    EXPECT_FALSE(active());
    check_model(0, 8);
}

}  // namespace
