// Identity controls on a controller built by hand: the PCI Express capability walk (bounded, never past
// offset 255), which bytes of the caller's record each control writes, the channel state's reason bits
// and the channel index checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/nand_dev.h"
#include "kernel_fixture.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_pci.h"
#include "nrv-port/knrv_ratelimit.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "nrv-port/windows/ntdrv/control/ctl_ident.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace {

constexpr uint8_t kBus = 4, kDevice = 0, kFunction = 0;

// Builds one device with a single channel and an emulated PCI configuration space. Most tests set
// fields or capability bytes, send a control through control_ioctl and check the caller's record
// at fixed byte offsets. Records are often filled with 0xAA first, so that a byte the control
// writes can be told from one it leaves alone.
class CtlIdentTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        dev_ = std::make_unique<nand_dev>();
        memset(dev_.get(), 0, sizeof(nand_dev));
        strcpy(dev_->name, "vrc7");
        strcpy(dev_->short_name, "vrc7");
        dev_->channel_ptrs[0] = &dev_->channel;
        dev_->channels = dev_->channel_ptrs;
        dev_->channel_count = 1;
        // The table, the count and the back pointer must agree: channel index 0 resolves to this
        // embedded channel, and index 1 is already out of range.
        dev_->channel.dev = dev_.get();
        pci_ = std::make_unique<pci_dev>();
        memset(pci_.get(), 0, sizeof(pci_dev));
        pci_->bus = kBus;
        pci_->slot = kDevice;
        pci_->function = kFunction;
        dev_->pci = pci_.get();
        // Held by shared pointer, so one space can be attached at a second address, as the PCIe
        // error test does.
        space_ = std::make_shared<nrvplat::PlainConfigSpace>(0x1AED, 0x3001);
        nrvplat::pci_attach(kBus, kDevice, kFunction, space_);
        nrvplat::clear_debug_capture();
    }
    void TearDown() override {
        // Clears the whole emulated bus rather than one address, which also removes the additional
        // attachment made by the PCIe error test.
        nrvplat::pci_clear();
        KernelTest::TearDown();
    }
    static std::string log() {
        std::string all;
        for (const nrvplat::DebugLine& l : nrvplat::debug_capture()) all += l.text;
        return all;
    }
    // Copies the bytes instead of casting the pointer, since a byte array gives no alignment
    // guarantee for a 32-bit read.
    static uint32_t u32(const uint8_t* record, size_t offset) {
        uint32_t v;
        memcpy(&v, record + offset, 4);
        return v;
    }
    // The PCI Express capability at `at`, reached from 0x34 through a power-management entry at 0x40.
    void pcie_capability_at(uint8_t at) {
        space_->set8(0x34, 0x40);
        space_->set8(0x40, 0x01);
        // The list therefore runs 0x34 to 0x40 to at. Making the capability the second entry
        // forces a walk instead of a single lookup.
        space_->set8(0x41, at);
        space_->set8(at, NRV_PCI_CAP_ID_PCIE);
        space_->set8(at + 1, 0);
    }

    std::unique_ptr<nand_dev> dev_;
    std::unique_ptr<pci_dev> pci_;
    std::shared_ptr<nrvplat::PlainConfigSpace> space_;
};

TEST_F(CtlIdentTest, PcieLinkReadsTheCapabilityAndItsSlotPowerSource) {
    // The power limit is a value times a scale of 1, 0.1, 0.01 or 0.001 watt, reported in
    // milliwatts: 250 at scale 2 is 2.5 W, hence 2500, and 99 at scale 3 is 99 mW. Slot
    // capabilities count only if the slot is implemented; the third case leaves 75 W there and
    // must still report the captured 25 W.
    struct Case {
        const char* what;
        bool slot_implemented;
        uint32_t slot_caps, device_caps, expected_mw;
    } cases[] = {
        {"slot capabilities, scale 0", true, 75u << 7, 0, 75000},
        {"slot capabilities, scale 2", true, (250u << 7) | (2u << 15), 0, 2500},
        {"captured limit, scale 1", false, 75u << 7, (250u << 18) | (1u << 26), 25000},
        {"captured limit, scale 3", false, 0, (99u << 18) | (3u << 26), 99},
    };
    dev_->channel.bus_check_enabled = 1;
    pcie_capability_at(0x60);
    space_->set16(0x60 + NRV_PCIE_DEVICE_STATUS, 0x00F5);  // only bits 0-3 are errors
    // Speed sits in the low four bits and width starts at bit 4. The capabilities' 3 and 8 and the
    // status register's 2 and 4 all differ, so mixing up the four record fields would be caught.
    space_->set32(0x60 + NRV_PCIE_LINK_CAPS, (8u << 4) | 3u);
    space_->set16(0x60 + NRV_PCIE_LINK_STATUS, (4u << 4) | 2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        space_->set16(0x60 + NRV_PCIE_CAP_FLAGS, c.slot_implemented ? NRV_PCIE_CAP_SLOT_IMPLEMENTED : 0);
        space_->set32(0x60 + NRV_PCIE_SLOT_CAPS, c.slot_caps);
        space_->set32(0x60 + NRV_PCIE_DEVICE_CAPS, c.device_caps);
        uint8_t record[88];
        memset(record, 0xAA, sizeof(record));
        ASSERT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_PCIE_LINK, record), 0);
        EXPECT_EQ(record[0], kBus);
        EXPECT_EQ(u32(record, 16), 5u);
        EXPECT_EQ(u32(record, 20), 3u);
        EXPECT_EQ(u32(record, 24), 8u);
        EXPECT_EQ(u32(record, 28), 2u);
        EXPECT_EQ(u32(record, 32), 4u);
        EXPECT_EQ(u32(record, 36), c.expected_mw);
        EXPECT_EQ(record[3], 0u) << "the record is cleared first";
        EXPECT_EQ(record[60], 0u);
    }
}

TEST_F(CtlIdentTest, PcieControlsAreNotServedWithoutBusCheckOrCapability) {
    uint8_t record[88] = {};
    // The capability is valid here but the bus check is still off, so both controls refuse. The
    // second half turns the check on and takes the capability out of the list instead.
    pcie_capability_at(0x60);
    EXPECT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_PCIE_LINK, record), -KNRV_ENOTTY);
    EXPECT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_PCIE_ERRORS, record), -KNRV_ENOTTY);

    dev_->channel.bus_check_enabled = 1;
    // A list that points at itself and never reaches an entry 0x10: the walk ends on its bound.
    space_->set8(0x34, 0x40);
    space_->set8(0x40, 0x01);
    space_->set8(0x41, 0x40);
    EXPECT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_PCIE_LINK, record), -KNRV_ENOTTY);
    EXPECT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_PCIE_ERRORS, record), -KNRV_ENOTTY);
    // 0xFF ends the list like 0.
    space_->set8(0x41, 0xFF);
    EXPECT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_PCIE_LINK, record), -KNRV_ENOTTY);
}

TEST_F(CtlIdentTest, CapabilityNearTheEndIsNotReadPastOffset255) {
    // The registers of a capability at 0xF8 would lie at 0x102 and beyond; the ports would wrap them onto
    // the header (device id 0x3001 at 0x02), so any value seen there is a read that must not be made.
    dev_->channel.bus_check_enabled = 1;
    pcie_capability_at(0xF8);
    // The flags, at 0xFA, still fit in the space. With no slot implemented, the power limit comes
    // from the device capabilities at 0xFC, the last double word, which is zero here.
    space_->set16(0xF8 + NRV_PCIE_CAP_FLAGS, 0);
    // Left uninitialised on purpose of the check below: the control clears the record itself, so
    // the six fields at 16 to 36 must read 0 and the call still succeeds.
    uint8_t record[88];
    ASSERT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_PCIE_LINK, record), 0);
    for (size_t at = 16; at < 40; at += 4) EXPECT_EQ(u32(record, at), 0u) << at;
}

TEST_F(CtlIdentTest, PcieErrorsWritesOnlyTheAddressAndTheFlags) {
    dev_->channel.bus_check_enabled = 1;
    pci_->slot = 3;
    pci_->function = 1;
    // The same space is attached again at the device's new address, because SetUp attached it at
    // slot 0, function 0 only.
    nrvplat::pci_attach(kBus, 3, 1, space_);
    pcie_capability_at(0x70);
    space_->set16(0x70 + NRV_PCIE_DEVICE_STATUS, 0x000A);
    uint8_t record[40];
    memset(record, 0xAA, sizeof(record));
    ASSERT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_PCIE_ERRORS, record), 0);
    EXPECT_EQ(record[0], kBus);
    EXPECT_EQ(record[1], 3u);
    EXPECT_EQ(record[2], 1u);
    EXPECT_EQ(u32(record, 16), 0xAu);
    // Unlike the link control, this one does not clear the record. The samples lie just past the
    // address bytes, just before and after the flags, and at the record's end.
    for (size_t at : {3u, 15u, 20u, 39u}) EXPECT_EQ(record[at], 0xAA) << at;
}

TEST_F(CtlIdentTest, ChannelStateReportsReasonsInTheControlsOwnBitOrder) {
    struct Case {
        const char* what;
        uint32_t reasons;
        int32_t init_result;
        uint32_t expected;
        uint8_t minimal;
    } cases[] = {
        {"running", 0, 0, 0, 0},
        {"firmware", NRV_MMR_ACTIVE | NRV_MMR_FIRMWARE, 0, 0x1, 1},
        {"LEB map and forced", NRV_MMR_ACTIVE | NRV_MMR_LEB_MAP | NRV_MMR_FORCED, 0, 0x18, 1},
        {"SMP and channel init stay in place", NRV_MMR_ACTIVE | NRV_MMR_SMP | NRV_MMR_CHANNEL_INIT, 0, 0x2100, 1},
        {"out of memory at channel init", 0, -KNRV_ENOMEM, 0x80, 1},
        {"another channel init failure", 0, -KNRV_EIO, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev_->minimal_mode_reason = c.reasons;
        dev_->channel_init_result = c.init_result;
        uint8_t record[40];
        memset(record, 0xAA, sizeof(record));
        // The first four bytes are input, the channel index; left at 0xAA they would name a
        // channel out of range and the control would refuse.
        memset(record, 0, 4);
        ASSERT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_CHANNEL_STATE, record), 0);
        EXPECT_EQ(u32(record, 28), c.expected);
        EXPECT_EQ(record[32], c.minimal);
        EXPECT_EQ((int32_t)u32(record, 8), -1) << "no client reports progress";
        EXPECT_EQ(record[33], 0xAA) << "bytes after the flag keep the caller's";
    }
}

TEST_F(CtlIdentTest, ChannelStateOfAFailedChannelIsTenWhateverTheAttachState) {
    // The first call shows that the attach state is passed through. It is still 6 in the second
    // call, so the 10 can only come from the failed channel state taking precedence.
    dev_->channel.attach_state.value = 6;
    uint8_t record[40] = {};
    ASSERT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_CHANNEL_STATE, record), 0);
    EXPECT_EQ(u32(record, 4), 6u);
    dev_->channel.state.value = TESSELA_CHANNEL_FAILED;
    ASSERT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_CHANNEL_STATE, record), 0);
    EXPECT_EQ(u32(record, 4), 10u);
}

TEST_F(CtlIdentTest, ChannelIndexBeyondTheCountIsRefused) {
    for (uint32_t portable : {NRV_IOCTL_GET_CHANNEL_STATE, NRV_IOCTL_GET_CHANNEL_INFO, NRV_IOCTL_GET_LEB_MAP_CLEAN}) {
        SCOPED_TRACE(testing::Message() << std::hex << portable);
        nrvplat::clear_debug_capture();
        uint8_t record[240] = {};
        // The device has one channel, so 1 is the smallest index that must be refused, the spot
        // where a check with the wrong comparison would let it through.
        record[0] = 1;
        EXPECT_EQ(control_ioctl(dev_.get(), portable, record), -KNRV_EINVAL);
        if (portable == NRV_IOCTL_GET_LEB_MAP_CLEAN) {
            EXPECT_EQ(log(), "vrc7: Channel number too high\n");
        }
    }
}

// The refusal is an error-level line, an event each: a program repeating it at will is held to its burst.
TEST_F(CtlIdentTest, AChannelNumberRefusedAgainAndAgainIsLoggedOnlyUpToTheBurst) {
    // The limiter keeps its count between tests, and the test above also triggers this line.
    // Resetting it first makes the full burst available, and the reset at the end gives later
    // tests a fresh one.
    knrv_ratelimit_reset();
    nrvplat::clear_debug_capture();
    uint8_t record[8] = {};
    record[0] = 9;
    // Each of the calls must still be refused; only the logging stops, 50 calls before the loop
    // ends.
    for (uint32_t i = 0; i < KNRV_RATELIMIT_BURST + 50; ++i) {
        ASSERT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_LEB_MAP_CLEAN, record), -KNRV_EINVAL);
    }
    size_t lines = 0;
    for (const nrvplat::DebugLine& l : nrvplat::debug_capture()) lines += l.text == "vrc7: Channel number too high\n";
    EXPECT_EQ(lines, KNRV_RATELIMIT_BURST);
    knrv_ratelimit_reset();
}

TEST_F(CtlIdentTest, LebMapCleanFollowsThePendingRewrite) {
    uint8_t record[8] = {};
    // The answer at offset 4 is the inverse of the flag: a pending rewrite gives 0 and none gives
    // 1.
    dev_->channel.lebmap_pending = 1;
    ASSERT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_LEB_MAP_CLEAN, record), 0);
    EXPECT_EQ(u32(record, 4), 0u);
    dev_->channel.lebmap_pending = 0;
    ASSERT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_LEB_MAP_CLEAN, record), 0);
    EXPECT_EQ(u32(record, 4), 1u);
}

TEST_F(CtlIdentTest, GeometryOfADetachedChannel) {
    // The erase block count is the only geometry set. It comes back unchanged at offset 40 and as
    // one less, 2047, at offsets 48 and 52. The 0xAA fill shows that the zeros for capacity, name
    // and the tail are really written.
    dev_->channel.geometry.num_erase_blocks = 2048;
    uint8_t record[80];
    memset(record, 0xAA, sizeof(record));
    ASSERT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_GEOMETRY, record), 0);
    EXPECT_EQ(u32(record, 0) | (uint64_t)u32(record, 4) << 32, 0u) << "capacity";
    for (size_t at = 8; at < 40; ++at) EXPECT_EQ(record[at], 0u) << "no client name at " << at;
    EXPECT_EQ(u32(record, 40), 2048u);
    EXPECT_EQ(u32(record, 44), 1u);
    EXPECT_EQ(u32(record, 48), 2047u);
    EXPECT_EQ(u32(record, 52), 2047u);
    EXPECT_EQ(u32(record, 56), 1u);
    for (size_t at = 60; at < 80; at += 4) EXPECT_EQ(u32(record, at), 0u) << at;
}

TEST_F(CtlIdentTest, ChannelInfoPlacesTheGeometryAndWritesPlaneModeOnlyInRange) {
    tessela_geometry& g = dev_->channel.geometry;
    // The values checked below all differ from one another, so two fields swapped in the record
    // cannot cancel out.
    g.num_erase_blocks = 1001;
    g.planes = 2;
    g.banks = 8;
    g.data_pads = 24;
    g.total_pads = 25;
    g.block_num_pages = 4096;
    g.page_size = 16384;
    g.ecc_correctable = 40;
    g.ecc_hw_correction = 20;
    g.ecc_chunk_size = 1024;
    g.ecc_chunk_size_raw = 1100;
    g.ecc_expected_bits = 12;
    // Modes 2 and 3 are stored at offset 216. Mode 4 is out of range, so the control leaves that
    // word alone and the caller's 0xAAAAAAAA remains.
    const struct {
        uint32_t plane_mode;
        uint32_t expected_216;
    } cases[] = {{2, 2}, {3, 3}, {4, 0xAAAAAAAAu}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plane_mode);
        dev_->channel.two_plane_mode = c.plane_mode;
        uint8_t record[240];
        memset(record, 0xAA, sizeof(record));
        memset(record, 0, 4);
        ASSERT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_CHANNEL_INFO, record), 0);
        const struct {
            size_t at;
            uint32_t value;
        } fields[] = {{8, 1001}, {12, 2},   {24, 8},   {28, 24},    {36, 25},    {60, 4096},
                      {96, 16384}, {148, 40}, {152, 20}, {160, 1024}, {164, 1100}, {172, 12}};
        for (const auto& f : fields) EXPECT_EQ(u32(record, f.at), f.value) << f.at;
        EXPECT_EQ(u32(record, 216), c.expected_216);
        EXPECT_EQ(u32(record, 224), 256u);
    }
}

TEST_F(CtlIdentTest, KernelCopiesThatCannotBeAllocatedAnswerEnomem) {
    const struct {
        uint32_t portable;
        const char* tag;
    } cases[] = {
        {NRV_IOCTL_GET_CHANNEL_INFO, "NRVK"}, {NRV_IOCTL_GET_BOARD_INFO, "NRVK"}, {NRV_IOCTL_GET_PARAM, "NRVV"},
        {NRV_IOCTL_SET_PARAM, "NRVV"},        {NRV_IOCTL_GET_PARAM_NAMES, "NRVV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.portable);
        // The rule makes pool allocations with this tag fail, so each case must name the tag under
        // which its control allocates the kernel copy. With the wrong tag the allocation would
        // succeed and ENOMEM would not come back.
        nrvplat::PoolFailRule rule;
        rule.tag = c.tag;
        const int id = nrvplat::add_pool_fail_rule(rule);
        // The buffer takes its size from the control code itself, so each control gets a record as
        // long as the one it declares.
        std::vector<uint8_t> record(NRV_IOCTL_SIZE(c.portable), 0);
        EXPECT_EQ(control_ioctl(dev_.get(), c.portable, record.data()), -KNRV_ENOMEM);
        // Removed within the loop so that it does not affect the next case. The check above is an
        // EXPECT, so this line is reached even when it fails.
        nrvplat::remove_pool_fail_rule(id);
    }
}

}  // namespace
