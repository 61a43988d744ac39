// The configuration ports over the simulated PCI bus: mechanism #1 addresses, byte and word data
// accesses, write masks, absent functions, other ports, and the one shared address latch.
#include <future>

#include "kernel_fixture.h"
#include "nrvplat/services.h"
#include "nt/ntddk.h"

namespace {

auto* const address_port = (ULONG*)(uintptr_t)PCI_CONFIG_ADDRESS_PORT;
ULONG* data32() { return (ULONG*)(uintptr_t)PCI_CONFIG_DATA_PORT; }
USHORT* data16(unsigned n) { return (USHORT*)(uintptr_t)(PCI_CONFIG_DATA_PORT + n); }
UCHAR* data8(unsigned n) { return (UCHAR*)(uintptr_t)(PCI_CONFIG_DATA_PORT + n); }

void select(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
    WRITE_PORT_ULONG(address_port, PCI_CONFIG_ADDRESS(bus, dev, fn, reg));
}

}  // namespace

class PciPortTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        card = std::make_shared<nrvplat::PlainConfigSpace>(0x1AED, 0x1005);
        card->set8(0x06, 0x10);  // capability list present
        card->set8(0x34, 0x40);
        card->set8(0x3D, 0x01);  // interrupt pin: read-only
        other = std::make_shared<nrvplat::PlainConfigSpace>(0x8086, 0x3C0A);
        nrvplat::pci_attach(3, 0, 0, card);
        nrvplat::pci_attach(0, 31, 7, other);
    }
    std::shared_ptr<nrvplat::PlainConfigSpace> card, other;
};

TEST_F(PciPortTest, MechanismOneAddressesReachEachFunctionAndRegister) {
    struct {
        unsigned bus, dev, fn, reg;
        ULONG want;
    } cases[] = {
        {3, 0, 0, 0x00, 0x10051AED}, {0, 31, 7, 0x00, 0x3C0A8086}, {3, 0, 0, 0x34, 0x40},
        {3, 0, 0, 0x06, 0x00100000},  // register bits 1-0 are ignored: the dword at 4
        {3, 1, 0, 0x00, 0xFFFFFFFF},  {3, 0, 1, 0x00, 0xFFFFFFFF}, {4, 0, 0, 0x00, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        WRITE_PORT_ULONG(address_port, PCI_CONFIG_ENABLE | c.bus << 16 | c.dev << 11 | c.fn << 8 | c.reg);
        EXPECT_EQ(READ_PORT_ULONG(data32()), c.want) << c.bus << ":" << c.dev << "." << c.fn << " @" << c.reg;
    }
    EXPECT_EQ(READ_PORT_ULONG(address_port), PCI_CONFIG_ADDRESS(4, 0, 0, 0));  // the latch reads back
}

TEST_F(PciPortTest, ByteAndWordAccessesAreCarvedFromTheDword) {
    select(3, 0, 0, 0);
    EXPECT_EQ(READ_PORT_UCHAR(data8(2)), 0x05);
    EXPECT_EQ(READ_PORT_UCHAR(data8(3)), 0x10);
    EXPECT_EQ(READ_PORT_UCHAR(data8(1)), 0x1A);
    EXPECT_EQ(READ_PORT_USHORT(data16(2)), 0x1005);
    EXPECT_EQ(READ_PORT_USHORT(data16(0)), 0x1AED);

    // Interrupt line is writable, the pin beside it is not.
    select(3, 0, 0, 0x3C);
    WRITE_PORT_USHORT(data16(0), 0xFFFF);
    EXPECT_EQ(READ_PORT_ULONG(data32()), 0x000001FFu);
    WRITE_PORT_UCHAR(data8(0), 0x0B);
    EXPECT_EQ(card->bytes[0x3C], 0x0B);
    EXPECT_EQ(card->bytes[0x3D], 0x01);

    // Status at 6: error bits clear when written with 1, the capability bit stays.
    card->set8(0x07, 0x81);
    select(3, 0, 0, 0x04);
    WRITE_PORT_UCHAR(data8(3), 0x80);
    WRITE_PORT_UCHAR(data8(2), 0xFF);
    EXPECT_EQ(READ_PORT_USHORT(data16(2)), 0x0110);
    // A byte write at 0xCFE reaches only that byte: the command register beside it is untouched.
    WRITE_PORT_USHORT(data16(0), 0x0006);
    WRITE_PORT_UCHAR(data8(2), 0x00);
    EXPECT_EQ(READ_PORT_USHORT(data16(0)), 0x0006);
}

// Tests poke any offset: the last bytes of the space take what fits, the rest is ignored.
TEST_F(PciPortTest, SettersStopAtTheEndOfTheSpace) {
    card->set32(0xFFE, 0xAABBCCDD);
    card->set16(0xFFFF, 0x1234);
    card->set8(0x1000, 0x55);
    EXPECT_EQ(card->bytes[0xFFE], 0xDD);
    EXPECT_EQ(card->bytes[0xFFF], 0xCC);
}

TEST_F(PciPortTest, DisabledLatchAndAbsentFunctionsReadOnesAndDropWrites) {
    WRITE_PORT_ULONG(address_port, PCI_CONFIG_ADDRESS(3, 0, 0, 0x3C) & ~PCI_CONFIG_ENABLE);
    EXPECT_EQ(READ_PORT_ULONG(data32()), 0xFFFFFFFFu);
    EXPECT_EQ(READ_PORT_USHORT(data16(2)), 0xFFFF);
    EXPECT_EQ(READ_PORT_UCHAR(data8(1)), 0xFF);
    WRITE_PORT_UCHAR(data8(0), 0x0B);
    EXPECT_EQ(card->bytes[0x3C], 0x00);

    nrvplat::pci_detach(3, 0, 0);
    select(3, 0, 0, 0);
    EXPECT_EQ(READ_PORT_ULONG(data32()), 0xFFFFFFFFu);
    nrvplat::pci_clear();
    select(0, 31, 7, 0);
    EXPECT_EQ(READ_PORT_UCHAR(data8(0)), 0xFF);
}

TEST_F(PciPortTest, OtherPortsReadOnesAndAreReportedOnce) {
    expect_fault("port access outside the configuration ports");
    EXPECT_EQ(READ_PORT_UCHAR((UCHAR*)(uintptr_t)0x80), 0xFF);
    EXPECT_EQ(READ_PORT_UCHAR((UCHAR*)(uintptr_t)0x80), 0xFF);
    EXPECT_EQ(fault_count("port access outside the configuration ports"), 1u);
    // Only dword accesses reach the latch; a byte there is another port. So is a word past 0xCFF.
    EXPECT_EQ(READ_PORT_UCHAR((UCHAR*)address_port), 0xFF);
    select(3, 0, 0, 0);
    EXPECT_EQ(READ_PORT_USHORT(data16(3)), 0xFFFF);
    EXPECT_EQ(fault_count("port access outside the configuration ports"), 3u);
}

TEST_F(PciPortTest, InterleavedLatchAccessesReachTheWrongRegister) {
    // The latch is one per machine and nothing serialises it: a thread that selects between another
    // thread's address write and data read redirects that read.
    std::promise<void> a_selected, b_selected;
    ULONG seen_by_a = 0;
    std::thread a = kernel_thread([&] {
        select(3, 0, 0, 0);
        a_selected.set_value();
        b_selected.get_future().wait();
        seen_by_a = READ_PORT_ULONG(data32());
    });
    std::thread b = kernel_thread([&] {
        a_selected.get_future().wait();
        select(0, 31, 7, 0);
        b_selected.set_value();
    });
    a.join();
    b.join();
    EXPECT_EQ(seen_by_a, 0x3C0A8086u);  // the other function's identity, not the card's
}

// The link control of a PCI Express capability acts on the link: retrain reads back 0, disable takes the
// link down in link status and enable brings back the link as it trained.
TEST(PlainConfigSpaceLink, RetrainAndDisableActOnTheLinkStatus) {
    nrvplat::PlainConfigSpace s(0x8086, 0x0C01);
    s.set8(0x06, 0x10);
    s.set8(0x34, 0x40);
    s.set8(0x40, 0x01);  // power management first, then PCI Express at 0x50
    s.set8(0x41, 0x50);
    s.set8(0x50, 0x10);
    s.writable[0x60] = 0xF3;
    s.set16(0x62, 0x3042);  // x4 at 5 GT/s, data link active, slot clock
    const auto link_status = [&] { return (uint16_t)(s.config_read32(0x60) >> 16); };
    s.config_write32(0x60, 0x23, 0x3);  // retrain with ASPM bits
    EXPECT_EQ(s.config_read32(0x60) & 0xFFFF, 0x03u);
    EXPECT_EQ(link_status(), 0x3042);
    s.config_write32(0x60, 0x13, 0x1);
    EXPECT_EQ(link_status(), 0x1002);  // no lanes, no active data link
    s.config_write32(0x60, 0x13, 0x1);  // staying disabled keeps the trained state to come back to
    s.config_write32(0x60, 0x03, 0x1);
    EXPECT_EQ(link_status(), 0x3042);
    // A write that does not reach the control byte leaves the link alone; link status is read-only.
    s.config_write32(0x60, 0x00100000, 0xC);
    EXPECT_EQ(link_status(), 0x3042);
    // Without the capability bit in the status register there is no list, so no link to act on.
    s.set8(0x06, 0x00);
    s.config_write32(0x60, 0x33, 0x1);
    EXPECT_EQ(s.config_read32(0x60) & 0xFFFF, 0x33u);
    EXPECT_EQ(link_status(), 0x3042);
}

TEST(PlainConfigSpaceLink, ACyclicCapabilityListIsNoLink) {
    nrvplat::PlainConfigSpace s(0x8086, 0x0C01);
    s.set8(0x06, 0x10);
    s.set8(0x34, 0x40);
    s.set8(0x40, 0x01);
    s.set8(0x41, 0x40);  // points at itself
    s.writable[0x50] = 0xFF;
    s.config_write32(0x50, 0x20, 0x1);
    EXPECT_EQ(s.config_read32(0x50) & 0xFF, 0x20u);
}
