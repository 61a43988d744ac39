// The register, configuration-space, indicator and lock controls as a program sends them to a booted
// machine (a two-pipeline card in minimal mode), checked against what reached the card.
#include <fstream>

#include "control_client.h"
#include "machine_fixture.h"
#include "nrvplat/hardware.h"
#include "nt/ntddk.h"

#include "nrv/hw.h"
#include "nrv/ioctl.h"

namespace {

// Checks each control against a second route to the same hardware: card_reg() reads the simulated
// card's registers without the driver, and config_read() goes through the PCI configuration ports.
// The fixture boots one board with two pipelines and opens a client on each, so the tests can tell
// effects on the whole board from effects on one pipeline. Refused requests are checked twice, by
// their status and by what the record holds afterwards.
constexpr NTSTATUS kEinval = (NTSTATUS)0xC00000FAu;
constexpr NTSTATUS kEbusy = (NTSTATUS)0x80000011u;
constexpr NTSTATUS kEfault = (NTSTATUS)0xC0000005u;
// Register pages of pipelines 0 and 1 within one BAR. Controls take offsets from the start of the
// BAR, so a test adds the page itself.
constexpr uint32_t kPage0 = 0x8000, kPage1 = 0x10000, kBarBytes = 0x20000;
constexpr uint32_t kVendorId = 0x1AED;
constexpr uint32_t kLockThrottle = 1000000;  // the NAND program time every pipeline holds while locked

// The address port selects the register that the data port then returns, so the write must come
// first and nothing may touch the address port in between.
ULONG config_read(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg) {
    WRITE_PORT_ULONG((ULONG*)(uintptr_t)PCI_CONFIG_ADDRESS_PORT, PCI_CONFIG_ADDRESS(bus, device, function, reg));
    return READ_PORT_ULONG((ULONG*)(uintptr_t)PCI_CONFIG_DATA_PORT);
}

// Walks the PCI capability list from the pointer at 0x34; each entry has its id in the low byte
// and the next offset in the byte above. Returns 0 when the id is absent.
uint8_t find_capability(uint8_t bus, uint8_t id) {
    uint8_t at = (uint8_t)(config_read(bus, 0, 0, 0x34) & 0xFC);
    // 48 is the number of 4-byte slots between 0x40 and 0x100, so a list that loops back on itself
    // still ends.
    for (int steps = 0; at && steps < 48; ++steps) {
        const ULONG head = config_read(bus, 0, 0, at);
        if ((head & 0xFF) == id) return at;
        at = (uint8_t)((head >> 8) & 0xFC);
    }
    return 0;
}

// The count defaults to 1 because configuration access refuses other counts; tests pass another
// one to provoke that.
hw_access_record access(uint32_t offset, uint32_t width, uint64_t value = 0, uint32_t count = 1) {
    hw_access_record r{};
    r.offset = offset;
    r.width = width;
    r.count = count;
    r.value = value;
    return r;
}

class ControlHw : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        if (HasFatalFailure()) return;
        if (!have_driver()) GTEST_SKIP() << "the driver image of this build (quarneta_hxl.sys) is not built";
        std::ifstream in(nrvmachine::build_default_scenario());
        nrvmachine::Json scenario = nrvmachine::Json::parse(in);
        // The second pipeline is what provides vrc1, which the second client opens below.
        scenario["cards"][0]["pipelines"] = 2;
        boot(scenario);
        if (HasFatalFailure()) return;
        ASSERT_EQ(client.open(u"\\DosDevices\\vrc0"), STATUS_SUCCESS);
        ASSERT_EQ(second.open(u"\\DosDevices\\vrc1"), STATUS_SUCCESS);
    }
    // Both handles are closed before the machine powers down.
    void TearDown() override {
        client.close();
        second.close();
        power_down();
        MachineTest::TearDown();
    }

    uint32_t card_reg(uint32_t bar_offset) { return machine().card(0).mmio_read32(bar_offset); }

    // The holder goes both ways: the caller's value is sent, and the record's value is copied back
    // whatever the status, so a busy answer still tells who holds the lock.
    NTSTATUS lock(ControlClient& c, uint32_t operation, int32_t* holder) {
        ctl_lock_request r{operation, *holder};
        const NTSTATUS st = c.ioctl(NRV_IOCTL_LOCK, &r);
        *holder = r.holder;
        return st;
    }

    ControlClient client;
    ControlClient second{4343};
};

TEST_F(ControlHw, RegisterReadAnswersTheRegisterOfEachPipeline) {
    // Offsets count from the start of the BAR, whatever the handle's pipeline.
    hw_access_record r = access(kPage0 + 0x1208, HW_ACCESS_REG_32, 0xFFFFFFFF00000000ull);
    ASSERT_EQ(client.ioctl(NRV_IOCTL_REG_READ, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.value, 0xFFFFFFFF00700414ull);  // the high half of a 32-bit read is left as sent

    r = access(kPage1 + 0x1240, HW_ACCESS_REG_32);
    ASSERT_EQ(second.ioctl(NRV_IOCTL_REG_READ, &r), STATUS_SUCCESS);
    EXPECT_EQ((uint32_t)r.value, card_reg(kPage1 + 0x1240));

    // The bound is the mapping's length, not the page's end.
    r = access(kBarBytes - 4, HW_ACCESS_REG_32);
    ASSERT_EQ(client.ioctl(NRV_IOCTL_REG_READ, &r), STATUS_SUCCESS);
    EXPECT_EQ((uint32_t)r.value, card_reg(kBarBytes - 4));
}

TEST_F(ControlHw, RegisterWriteReachesTheCardAndReadsBack) {
    hw_access_record w = access(kPage0 + 0x98, HW_ACCESS_REG_32, 0x1234);
    ASSERT_EQ(client.ioctl(NRV_IOCTL_REG_WRITE, &w), STATUS_SUCCESS);
    EXPECT_EQ(card_reg(kPage0 + 0x98), 0x1234u);

    // A 64-bit write puts its low half at the offset and its high half 4 bytes above, hence 0x1111
    // at 0x90 and 0xABCD at 0x94.
    w = access(kPage1 + 0x90, HW_ACCESS_REG_64, 0x0000ABCD00001111ull);
    ASSERT_EQ(second.ioctl(NRV_IOCTL_REG_WRITE, &w), STATUS_SUCCESS);
    EXPECT_EQ(card_reg(kPage1 + 0x90), 0x1111u);
    EXPECT_EQ(card_reg(kPage1 + 0x94), 0xABCDu);
    hw_access_record r = access(kPage1 + 0x90, HW_ACCESS_REG_64);
    ASSERT_EQ(second.ioctl(NRV_IOCTL_REG_READ, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.value, 0x0000ABCD00001111ull);
}

TEST_F(ControlHw, RegisterAccessOutsideTheMappingMisalignedOrOfAnotherWidthIsRefused) {
    struct Case {
        const char* name;
        ControlClient* c;
        uint32_t offset, width;
    } cases[] = {
        {"width code 1", &client, kPage0 + 0x1208, 1},
        {"width code 0", &client, kPage0 + 0x1208, 0},
        {"past the mapping", &client, kBarBytes, HW_ACCESS_REG_32},
        {"64-bit access past the mapping", &client, kBarBytes, HW_ACCESS_REG_64},
        {"32-bit offset that wraps in 32-bit arithmetic", &client, 0xFFFFFFFCu, HW_ACCESS_REG_32},
        {"64-bit offset that wraps in 32-bit arithmetic", &client, 0xFFFFFFF8u, HW_ACCESS_REG_64},
        {"pipeline 1 past the mapping", &second, kBarBytes, HW_ACCESS_REG_32},
        {"misaligned 32-bit", &client, kPage0 + 0x1209, HW_ACCESS_REG_32},
        {"misaligned 64-bit", &client, kPage0 + 0x1204, HW_ACCESS_REG_64},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (uint32_t code : {NRV_IOCTL_REG_READ, NRV_IOCTL_REG_WRITE}) {
            hw_access_record r = access(k.offset, k.width, 0x5A5A5A5A);
            EXPECT_EQ(k.c->ioctl(code, &r), kEinval);
            EXPECT_EQ(r.value, 0x5A5A5A5Au);  // not answered
        }
    }
    // A record the driver cannot read is a fault.
    hw_access_record r = access(kPage0 + 0x1208, HW_ACCESS_REG_32);
    ControlClient stranger;
    ASSERT_EQ(stranger.open(u"\\DosDevices\\vrc0"), STATUS_SUCCESS);
    EXPECT_EQ(stranger.raw(ControlClient::windows_code(NRV_IOCTL_REG_READ), &r, sizeof(r)), kEfault);
}

TEST_F(ControlHw, ConfigurationReadAnswersTheBoardsOwnSpace) {
    hw_access_record r = access(0, HW_ACCESS_CFG_16);
    ASSERT_EQ(client.ioctl(NRV_IOCTL_PCI_CFG_READ, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.value, kVendorId);
    EXPECT_EQ(r.count, HW_ACCESS_DONE);
    r = access(0, HW_ACCESS_CFG_32);
    ASSERT_EQ(client.ioctl(NRV_IOCTL_PCI_CFG_READ, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.value, config_read(1, 0, 0, 0));
    r = access(1, HW_ACCESS_CFG_8);
    ASSERT_EQ(client.ioctl(NRV_IOCTL_PCI_CFG_READ, &r), STATUS_SUCCESS);
    // Configuration space is little-endian: byte 0 of the vendor id 0x1AED is 0xED and byte 1 is
    // 0x1A.
    EXPECT_EQ(r.value, kVendorId >> 8);
}

// Here the record is answered even though the control fails: the count changes from 1 to
// HW_ACCESS_FAILED while the value stays as sent.
TEST_F(ControlHw, ConfigurationReadOfABadOffsetOrWidthAnswersStatusZero) {
    struct Case {
        const char* name;
        uint32_t offset, width;
    } cases[] = {
        {"offset 256", 256, HW_ACCESS_CFG_8},
        {"width code 3", 0, 3},
        {"odd offset of a 2-byte read", 1, HW_ACCESS_CFG_16},
        {"4-byte read not on a multiple of 4", 254, HW_ACCESS_CFG_32},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        hw_access_record r = access(k.offset, k.width, 0x77);
        EXPECT_EQ(client.ioctl(NRV_IOCTL_PCI_CFG_READ, &r), kEinval);
        EXPECT_EQ(r.count, HW_ACCESS_FAILED);  // the record came back
        EXPECT_EQ(r.value, 0x77u);
    }
    // A count other than 1 is refused without an answer.
    hw_access_record r = access(0, HW_ACCESS_CFG_16, 0x77, 2);
    EXPECT_EQ(client.ioctl(NRV_IOCTL_PCI_CFG_READ, &r), kEinval);
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.value, 0x77u);
}

TEST_F(ControlHw, ConfigurationWriteWritesOnlyWhatItMayAndNeverZero) {
    const uint8_t pcie = find_capability(1, 0x10);
    ASSERT_NE(pcie, 0);
    // Slot Control in the PCI Express capability. Its offset is a multiple of 4, so it is the low
    // half of the word config_read() returns.
    const uint8_t slot_control = pcie + 0x18;
    const ULONG before = config_read(1, 0, 0, slot_control) & 0xFFFF;

    hw_access_record w = access(slot_control, HW_ACCESS_CFG_16, 0);
    EXPECT_EQ(client.ioctl(NRV_IOCTL_PCI_CFG_WRITE, &w), kEinval);
    EXPECT_EQ(w.count, HW_ACCESS_FAILED);
    w = access(slot_control, HW_ACCESS_CFG_16, 0x10000);  // zero in the two bytes written
    EXPECT_EQ(client.ioctl(NRV_IOCTL_PCI_CFG_WRITE, &w), kEinval);
    w = access(slot_control + 1, HW_ACCESS_CFG_16, 0x8);
    EXPECT_EQ(client.ioctl(NRV_IOCTL_PCI_CFG_WRITE, &w), kEinval);
    w = access(256, HW_ACCESS_CFG_8, 0x8);
    EXPECT_EQ(client.ioctl(NRV_IOCTL_PCI_CFG_WRITE, &w), kEinval);
    w = access(slot_control, HW_ACCESS_CFG_16, 0x8, 0);
    EXPECT_EQ(client.ioctl(NRV_IOCTL_PCI_CFG_WRITE, &w), kEinval);
    EXPECT_EQ(w.count, 0u);
    // Read through the ports after all five refusals, to show that none of them changed the
    // register.
    EXPECT_EQ(config_read(1, 0, 0, slot_control) & 0xFFFF, before);

    w = access(slot_control, HW_ACCESS_CFG_16, 0x0008);
    ASSERT_EQ(client.ioctl(NRV_IOCTL_PCI_CFG_WRITE, &w), STATUS_SUCCESS);
    EXPECT_EQ(w.count, HW_ACCESS_DONE);
    EXPECT_EQ(config_read(1, 0, 0, slot_control) & 0xFFFF, 0x0008u);
}

TEST_F(ControlHw, BeaconTurnsOnAnswersAndTurnsOff) {
    uint32_t record[2] = {1, 0};
    ASSERT_EQ(client.ioctl(NRV_IOCTL_BEACON, record), STATUS_SUCCESS);
    // 2 asks for the state without changing it; the answer replaces the 2 in the same word.
    record[0] = 2;
    ASSERT_EQ(second.ioctl(NRV_IOCTL_BEACON, record), STATUS_SUCCESS);  // one indicator per board
    EXPECT_EQ(record[0], 1u);
    record[0] = 0;
    ASSERT_EQ(client.ioctl(NRV_IOCTL_BEACON, record), STATUS_SUCCESS);
    record[0] = 2;
    ASSERT_EQ(client.ioctl(NRV_IOCTL_BEACON, record), STATUS_SUCCESS);
    EXPECT_EQ(record[0], 0u);
}

TEST_F(ControlHw, LockEnteredTwiceKeepsTheFirstHolderUntilForcedOut) {
    // Saved before locking, as the register holds the throttled time while locked and the end of
    // the test must find these values again.
    const uint32_t tprog0 = card_reg(kPage0 + 0x94), tprog1 = card_reg(kPage1 + 0x94);
    int32_t holder = 77;
    ASSERT_EQ(lock(client, CTL_LOCK_ENTER, &holder), STATUS_SUCCESS);
    EXPECT_EQ(holder, 77);
    // The master throttles every pipeline of the board and the pipeline stops its power-loss handling.
    EXPECT_EQ(card_reg(kPage0 + 0x94), kLockThrottle);
    EXPECT_EQ(card_reg(kPage1 + 0x94), kLockThrottle);
    EXPECT_EQ(card_reg(kPage0 + 0xC00), 0u);
    EXPECT_EQ(card_reg(kPage0 + 0xC10), 2u);

    holder = 88;
    EXPECT_EQ(lock(client, CTL_LOCK_ENTER, &holder), kEbusy);
    EXPECT_EQ(holder, 77);
    holder = 0;
    // A query reports through its status too: busy while held, success when free.
    EXPECT_EQ(lock(client, CTL_LOCK_QUERY, &holder), kEbusy);
    EXPECT_EQ(holder, 77);

    // Only the lock-mode allow-list passes meanwhile.
    uint8_t sensors[56] = {};
    EXPECT_EQ(client.ioctl(NRV_IOCTL_GET_SENSORS, sensors), kEinval);
    EXPECT_TRUE(debug_has("IOCTL 0x80386819 unsupported in lock mode"));
    uint32_t api[2] = {};
    EXPECT_EQ(client.ioctl(NRV_IOCTL_GET_API_VERSION, api), STATUS_SUCCESS);
    EXPECT_EQ(api[0], 61u);

    // The lock is the pipeline's: the other pipeline is not filtered.
    EXPECT_NE(second.ioctl(NRV_IOCTL_GET_SENSORS, sensors), kEinval);

    // Any program may force the lock open; the throttled program times come back.
    ControlClient other(4444);
    ASSERT_EQ(other.open(u"\\DosDevices\\vrc0"), STATUS_SUCCESS);
    holder = 5;
    // Sent with holder 5 from another client while 77 holds the lock, so neither has to match for
    // a forced leave.
    ASSERT_EQ(lock(other, CTL_LOCK_FORCE_LEAVE, &holder), STATUS_SUCCESS);
    EXPECT_EQ(holder, -1);
    EXPECT_EQ(lock(client, CTL_LOCK_QUERY, &holder), STATUS_SUCCESS);
    EXPECT_EQ(card_reg(kPage0 + 0x94), tprog0);
    EXPECT_EQ(card_reg(kPage1 + 0x94), tprog1);
    EXPECT_NE(client.ioctl(NRV_IOCTL_GET_SENSORS, sensors), kEinval);
}

TEST_F(ControlHw, LeaveEndsTheLockOnlyFromACountOfOne) {
    int32_t holder = 0;
    EXPECT_EQ(lock(client, CTL_LOCK_LEAVE, &holder), kEinval);  // not locked: the count stays 0
    EXPECT_EQ(holder, -1);
    EXPECT_EQ(lock(client, CTL_LOCK_QUERY, &holder), STATUS_SUCCESS);

    holder = 9;
    ASSERT_EQ(lock(client, CTL_LOCK_ENTER, &holder), STATUS_SUCCESS);
    ASSERT_EQ(lock(client, CTL_LOCK_LEAVE, &holder), STATUS_SUCCESS);
    EXPECT_EQ(holder, -1);
    EXPECT_EQ(lock(client, CTL_LOCK_QUERY, &holder), STATUS_SUCCESS);

    // An unknown operation is refused and the record is not answered.
    ctl_lock_request r{7, 123};
    EXPECT_EQ(client.ioctl(NRV_IOCTL_LOCK, &r), kEinval);
    EXPECT_EQ(r.holder, 123);
}

}  // namespace
