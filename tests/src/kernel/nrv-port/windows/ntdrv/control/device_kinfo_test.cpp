// A controller's named values: the subtree under the root, what its leaves answer, and its removal.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/nand_dev.h"
#include "kernel_fixture.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_pci.h"
#include "nrv-port/windows/ntdrv/control/device_kinfo.h"
#include "nrvplat/memory.h"

namespace {

// Builds a controller's subtree of named values and reads it back through info_ioctl_proc, the way
// a caller would. SetUp starts the tree and fills in a one-channel controller; each test then
// creates the subtree, reads leaves by their dotted path with text() or number(), and destroys it
// again. The leaves answer from the live controller, so a test can change a counter or a geometry
// field between two reads and see the difference. TearDown closes the tree and requires that its
// pool holds no allocation, which makes every test a leak check as well.
class DeviceKinfoTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(kinfo_init(), 0);
        dev = std::make_unique<nand_dev>();
        strcpy(dev->name, "vrc3");
        strcpy(dev->short_name, "vrc3");
        strcpy(pci.location, "(4,2)");
        dev->pci = &pci;
        dev->channel_ptrs[0] = &dev->channel;
        dev->channels = dev->channel_ptrs;
        dev->channel_count = 1;
        dev->channel.geometry.page_size = 16384;
        dev->channel.geometry.ecc_hw_correction = 40;
    }
    void TearDown() override {
        kinfo_exit();
        EXPECT_EQ(nrvplat::pool_stats("NRVK").live_count, 0u);
        KernelTest::TearDown();
    }

    static int request(proc_key_header* h, void* data = nullptr) { return info_ioctl_proc(h, data); }
    static std::string text(const char* name) {
        proc_key_header h = {};
        strcpy(h.name, name);
        if (request(&h) != 0) return "<none>";
        std::string out(h.size, '\0');
        return request(&h, out.data()) == 0 ? out.substr(0, h.size) : "<failed>";
    }
    // An integer comes back in the header itself, so no buffer is passed, but size, type and
    // operation must be set beforehand.
    static uint32_t number(const char* name) {
        proc_key_header h = {};
        strcpy(h.name, name);
        h.size = 4;
        h.type = KINFO_UINT32;
        h.mode = KINFO_OP_READ;
        EXPECT_EQ(request(&h), 0) << name;
        return (uint32_t)h.value;
    }

    // Declared before dev, which points at it, so it is destroyed after dev.
    pci_dev pci = {};
    std::unique_ptr<nand_dev> dev;
};

// Read twice in a row (each read measured, then printed), "interval-stats" shows the increase once and
// then nothing: the measuring pass does not take the increase away from the printing one.
TEST_F(DeviceKinfoTest, IntervalStatsReadTwiceGiveARealInterval) {
    ASSERT_EQ(device_kinfo_create(dev.get()), 0);
    dev->channel.stats.completed[2] = 5;
    dev->channel.stats.bytes[2] = 4096;
    const std::string blank20(20, ' ');
    const std::string first = text("norvan.vrc3.channels.0.interval-stats");
    // Columns are 20 wide and a zero prints as blanks: 19 spaces and the 5, three empty columns,
    // then 16 spaces and 4096.
    const std::string line2 = "2 " + std::string(19, ' ') + "5 " + blank20 + " " + blank20 + " " + blank20 + " " +
                              std::string(16, ' ') + "4096 ";
    EXPECT_NE(first.find(line2), std::string::npos) << first;
    const std::string second = text("norvan.vrc3.channels.0.interval-stats");
    EXPECT_EQ(second.find("2 " + std::string(19, ' ') + "5"), std::string::npos) << second;
    EXPECT_EQ(second.find("4096"), std::string::npos);
    // The last interval ended at 5 completions, so 8 must show as 3, not 8.
    dev->channel.stats.completed[2] = 8;
    EXPECT_NE(text("norvan.vrc3.channels.0.interval-stats").find("2 " + std::string(19, ' ') + "3 "), std::string::npos);
    device_kinfo_destroy(dev.get());
}

TEST_F(DeviceKinfoTest, SubtreeShowsTheBoardAndTheChannel) {
    ASSERT_EQ(device_kinfo_create(dev.get()), 0);
    EXPECT_EQ(text("norvan.vrc3.bus_id"), "(4,2)\n");
    EXPECT_EQ(text("norvan.vrc3.channels.0.client"), "\n");
    EXPECT_EQ(number("norvan.vrc3.channels.0.geom.page-size"), 16384u);
    EXPECT_EQ(number("norvan.vrc3.channels.0.geom.ecc_hw_correction"), 40u);
    // The geometry is read when asked, not copied at creation.
    dev->channel.geometry.banks = 8;
    EXPECT_EQ(number("norvan.vrc3.channels.0.geom.banks"), 8u);

    const std::string blank20(20, ' ');
    // A stats line has an extra 5-wide column after the first count, which an interval line lacks;
    // with all counters zero both are blank but for the type digit. That makes 154 characters
    // against 148, for ten types.
    std::string stats_line = "0 " + blank20 + " " + std::string(5, ' ');
    for (int i = 0; i < 6; i++) stats_line += " " + blank20;
    std::string interval_line = "0 " + blank20;
    for (int i = 0; i < 6; i++) interval_line += " " + blank20;
    const std::string stats = text("norvan.vrc3.channels.0.stats");
    const std::string interval = text("norvan.vrc3.channels.0.interval-stats");
    std::string expected_stats, expected_interval;
    for (int type = 0; type < 10; type++) {
        stats_line[0] = interval_line[0] = (char)('0' + type);
        expected_stats += stats_line + "\n";
        expected_interval += interval_line + "\n";
    }
    EXPECT_EQ(stats, expected_stats);
    EXPECT_EQ(interval, expected_interval);

    // Another "stats" in the channel's directory is refused.
    EXPECT_EQ(kinfo_add_callback_leaf(dev->channel.info_dir, "stats", kinfo_show_bus_id, &pci), -17);
    device_kinfo_destroy(dev.get());
}

TEST_F(DeviceKinfoTest, DestroyRemovesEverythingAndClearsThePointers) {
    ASSERT_EQ(device_kinfo_create(dev.get()), 0);
    EXPECT_NE(dev->channel.geom_dir, nullptr);
    device_kinfo_destroy(dev.get());
    EXPECT_EQ(dev->kinfo_dir, nullptr);
    EXPECT_EQ(dev->channel.info_dir, nullptr);
    EXPECT_EQ(dev->channel.geom_dir, nullptr);
    // The lookup and the listing are made under the tree's lock.
    kinfo_lock();
    EXPECT_EQ(kinfo_lookup("norvan.vrc3"), nullptr);
    // With no buffer the call returns the length needed: 15 characters for the one name left, plus
    // one, is 16.
    EXPECT_EQ(kinfo_list_names(nullptr, 0), (int)strlen(".norvan.version") + 1);
    kinfo_unlock();
    device_kinfo_destroy(dev.get());  // twice: nothing left to do
}

// An empty short_name must still give a subtree called vrc3. The second controller then collides
// with it and gets -17, with its kinfo_dir left null; destroy is called on it all the same, and
// the pool check in TearDown would catch anything the failed creation left allocated.
TEST_F(DeviceKinfoTest, UnnamedControllerTakesTheFrontEndsNameAndADuplicateFails) {
    dev->short_name[0] = '\0';
    ASSERT_EQ(device_kinfo_create(dev.get()), 0);
    EXPECT_EQ(text("norvan.vrc3.bus_id"), "(4,2)\n");
    auto other = std::make_unique<nand_dev>();
    strcpy(other->short_name, "vrc3");
    EXPECT_EQ(device_kinfo_create(other.get()), -17);
    EXPECT_EQ(other->kinfo_dir, nullptr);
    device_kinfo_destroy(other.get());
    device_kinfo_destroy(dev.get());
}

}  // namespace
