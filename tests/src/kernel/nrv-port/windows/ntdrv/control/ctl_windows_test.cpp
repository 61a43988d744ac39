// The Windows-only configuration controls against the machine's PCI bus: any function that is there,
// read and written at every width, and every record the ports cannot serve refused before it reaches
// them.
#include <gtest/gtest.h>

#include <memory>

#include "common/nand_dev.h"
#include "kernel_fixture.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "nrv/hw.h"
#include "nrvplat/services.h"

namespace {

void* const kBadBuffer = reinterpret_cast<void*>(0x7FFFFFFFFFF0ull);

hw_access_record cfg(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t width,
                     uint64_t value = 0) {
    hw_access_record r{};
    r.bus = bus;
    r.device = device;
    r.function = function;
    r.offset = offset;
    r.width = width;
    r.count = HW_ACCESS_CFG_COUNT;
    r.value = value;
    return r;
}

class CtlWindowsTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        if (HasFatalFailure()) return;
        // A function that is not the card: the controls reach any function of the bus.
        space = std::make_shared<nrvplat::PlainConfigSpace>(0x8086, 0x1234);
        space->set32(0x40, 0x11223344);
        space->writable[0x44] = 0xFF;
        space->writable[0x45] = 0xFF;
        space->write1_clear[0x46] = 0x0F;
        space->set8(0x46, 0x0B);
        nrvplat::pci_attach(3, 2, 1, space);
        dev = std::make_unique<nand_dev>();
    }
    void TearDown() override {
        nrvplat::pci_clear();
        KernelTest::TearDown();
    }
    int read(hw_access_record* r) { return windows_only_ioctl(dev.get(), NRV_WIN_IOCTL_PCI_CFG_READ, r); }
    int write(hw_access_record* r) { return windows_only_ioctl(dev.get(), NRV_WIN_IOCTL_PCI_CFG_WRITE, r); }

    std::shared_ptr<nrvplat::PlainConfigSpace> space;
    std::unique_ptr<nand_dev> dev;
};

TEST_F(CtlWindowsTest, ReadsAnyFunctionAtEachWidth) {
    const struct {
        uint32_t offset, width;
        uint64_t value;
    } cases[] = {
        {0x00, HW_ACCESS_CFG_32, 0x12348086}, {0x40, HW_ACCESS_CFG_32, 0x11223344},
        {0x42, HW_ACCESS_CFG_16, 0x1122},     {0x43, HW_ACCESS_CFG_8, 0x11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        hw_access_record r = cfg(3, 2, 1, c.offset, c.width, 0xAAAAAAAAAAAAAAAAull);
        ASSERT_EQ(read(&r), 0);
        EXPECT_EQ(r.value, c.value);  // the whole value word is the answer
        EXPECT_EQ(r.count, HW_ACCESS_CFG_COUNT);
    }
}

TEST_F(CtlWindowsTest, WritesOnlyTheBytesOfTheWidthAndKeepTheSpacesRules) {
    hw_access_record r = cfg(3, 2, 1, 0x44, HW_ACCESS_CFG_8, 0xFFFFFF5A);
    ASSERT_EQ(write(&r), 0);
    EXPECT_EQ(space->bytes[0x44], 0x5A);
    EXPECT_EQ(space->bytes[0x45], 0x00);
    // Status bits written as 1 clear; zero is a value like any other.
    r = cfg(3, 2, 1, 0x44, HW_ACCESS_CFG_32, 0x00090000);
    ASSERT_EQ(write(&r), 0);
    EXPECT_EQ(space->bytes[0x44], 0x00);
    EXPECT_EQ(space->bytes[0x46], 0x02);
}

TEST_F(CtlWindowsTest, RecordsThePortsCannotServeAreRefusedWithoutAnAccess) {
    const struct {
        const char* what;
        hw_access_record record;
        int expected;
    } cases[] = {
        {"offset past 255", cfg(3, 2, 1, 256, HW_ACCESS_CFG_8), -KNRV_EINVAL},
        {"4 bytes at 0x42", cfg(3, 2, 1, 0x42, HW_ACCESS_CFG_32), -KNRV_EINVAL},
        {"2 bytes at an odd offset", cfg(3, 2, 1, 0x41, HW_ACCESS_CFG_16), -KNRV_EINVAL},
        {"size code 3", cfg(3, 2, 1, 0x40, 3), -KNRV_EINVAL},
        {"bus past 255", cfg(0x103, 2, 1, 0x40, HW_ACCESS_CFG_32), -KNRV_EINVAL},
        // The ports keep 5 bits of the device and 3 of the function: 34 would reach device 2.
        {"device past 31", cfg(3, 34, 1, 0x40, HW_ACCESS_CFG_32), -KNRV_EINVAL},
        {"function past 7", cfg(3, 2, 9, 0x40, HW_ACCESS_CFG_32), -KNRV_EINVAL},
        {"no function there", cfg(3, 2, 0, 0x40, HW_ACCESS_CFG_32), -KNRV_ENODEV},
        {"empty bus", cfg(9, 0, 0, 0x00, HW_ACCESS_CFG_16), -KNRV_ENODEV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hw_access_record r = c.record;
        r.value = 0x5555;
        EXPECT_EQ(read(&r), c.expected);
        EXPECT_EQ(r.value, 0x5555u);
        r = c.record;
        r.value = 0xFF;
        EXPECT_EQ(write(&r), c.expected);
    }
    hw_access_record r = cfg(3, 2, 1, 0x40, HW_ACCESS_CFG_32);
    r.count = 2;
    EXPECT_EQ(read(&r), -KNRV_EINVAL);
    EXPECT_EQ(space->bytes[0x44], 0x00);  // no refused write reached the space
}

TEST_F(CtlWindowsTest, FaultingBuffersAndOtherCodes) {
    EXPECT_EQ(windows_only_ioctl(dev.get(), NRV_WIN_IOCTL_PCI_CFG_READ, kBadBuffer), -KNRV_EFAULT);
    EXPECT_EQ(windows_only_ioctl(dev.get(), NRV_WIN_IOCTL_PCI_CFG_WRITE, kBadBuffer), -KNRV_EFAULT);
    hw_access_record r = cfg(3, 2, 1, 0, HW_ACCESS_CFG_32);
    // A pipeline without its disk has no trim of free clusters.
    EXPECT_EQ(windows_only_ioctl(dev.get(), NRV_WIN_IOCTL_TRIM_BITMAP_START, &r), -KNRV_EPERM);
    EXPECT_EQ(windows_only_ioctl(dev.get(), NRV_IOCTL_GET_API_VERSION, &r), -KNRV_ENOTTY);
}

}  // namespace
