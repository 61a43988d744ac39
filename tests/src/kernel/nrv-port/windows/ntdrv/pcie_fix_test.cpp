// The keeper of the card's PCI Express Device Control register, over the simulated card's
// configuration space and the driver's Parameters key.
#include <gtest/gtest.h>

#include <memory>

#include "card_fixture.h"
#include "nrv-port/windows/ntdrv/pcie_fix.h"

namespace {

// Third argument of nrv_pcie_fix_apply: it decides whether a call stores the register in the key
// or writes the stored value back. The tests need 100 and 110 to count as early and 300 as late.
constexpr ULONG kEarly = 100, kLate = 300;

// The standard bus interface over one configuration space.
ULONG get_data(PVOID context, ULONG, PVOID buffer, ULONG offset, ULONG length) {
    auto* fn = static_cast<nrvplat::PciFunction*>(context);
    for (ULONG i = 0; i < length; ++i) {
        // Configuration space is read in aligned dwords, so each byte is shifted out of its own:
        // offset 0x35 reads the dword at 0x34 and shifts by 8.
        const uint32_t dword = fn->config_read32((uint16_t)((offset + i) & ~3u));
        static_cast<UCHAR*>(buffer)[i] = (UCHAR)(dword >> (8 * ((offset + i) & 3)));
    }
    return length;
}
ULONG set_data(PVOID context, ULONG, PVOID buffer, ULONG offset, ULONG length) {
    auto* fn = static_cast<nrvplat::PciFunction*>(context);
    for (ULONG i = 0; i < length; ++i) {
        const ULONG at = offset + i;
        // One byte per write, with a mask naming its lane: at 0x7A it goes to dword 0x78, shifted
        // by 16, mask 4. The neighbours must stay untouched, as Device Status shares a dword with
        // Device Control and has bits that clear when written with one.
        fn->config_write32((uint16_t)(at & ~3u), (uint32_t)static_cast<UCHAR*>(buffer)[i] << (8 * (at & 3)),
                           (uint8_t)(1u << (at & 3)));
    }
    return length;
}

class PcieFixTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        space_ = card().config_space();
        bus_ = {};
        bus_.Context = space_.get();
        bus_.GetBusData = get_data;
        bus_.SetBusData = set_data;
        // The express capability: walk the list as the driver does.
        for (uint8_t cap = read8(0x34); cap; cap = read8(cap + 1)) {
            if (read8(cap) == 0x10) express_ = cap;
        }
        // Zero means the walk met no capability with ID 0x10. Setup then stops before the key is
        // opened, which is why TearDown checks key_.
        ASSERT_NE(express_, 0);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Software");
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        ULONG disposition = 0;
        ASSERT_EQ(ZwCreateKey(&key_, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        if (key_) ZwClose(key_);
        CardTest::TearDown();
    }
    uint8_t read8(ULONG off) {
        uint8_t v = 0;
        get_data(space_.get(), 0, &v, off, 1);
        return v;
    }
    uint16_t devctl() {
        uint16_t v = 0;
        get_data(space_.get(), 0, &v, express_ + PCIE_FIX_DEVCTL_OFFSET, 2);
        return v;
    }
    void set_devctl(uint16_t v) { set_data(space_.get(), 0, &v, express_ + PCIE_FIX_DEVCTL_OFFSET, 2); }
    bool stored(ULONG* value) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"REINITIALIZE_PCIE_DEVICE_CONTROL_REGISTER_VALUE");
        // The information struct ends in a one-byte Data array, so the union adds aligned room for
        // the four bytes of the value.
        union {
            KEY_VALUE_PARTIAL_INFORMATION info;
            UCHAR bytes[32];
        } b;
        ULONG length = 0;
        if (!NT_SUCCESS(ZwQueryValueKey(key_, &name, KeyValuePartialInformation, &b, sizeof(b), &length))) return false;
        memcpy(value, b.info.Data, 4);
        return true;
    }

    // Keeps the function alive while bus_.Context holds a bare pointer to it.
    std::shared_ptr<nrvplat::PciFunction> space_;
    BUS_INTERFACE_STANDARD bus_{};
    HANDLE key_ = nullptr;
    uint8_t express_ = 0;
};

TEST_F(PcieFixTest, EarlyPowerUpRemembersTheRegisterAndChangesNothing) {
    const uint16_t firmware = devctl();
    nrv_pcie_fix_apply(&bus_, key_, kEarly);
    ULONG value = 0;
    ASSERT_TRUE(stored(&value));
    EXPECT_EQ(value, firmware);
    EXPECT_EQ(devctl(), firmware);
}

TEST_F(PcieFixTest, LatePowerUpPutsTheRememberedValueBack) {
    const uint16_t firmware = devctl();
    nrv_pcie_fix_apply(&bus_, key_, kEarly);
    set_devctl((uint16_t)(firmware ^ 0x0010));  // e.g. a disable and enable lost the setting
    // Proves the register took the flipped bit; otherwise the last check would pass without any
    // restore.
    ASSERT_NE(devctl(), firmware);
    nrv_pcie_fix_apply(&bus_, key_, kLate);
    EXPECT_EQ(devctl(), firmware);
}

TEST_F(PcieFixTest, EarlyPowerUpWithAStoredValueStoresTheCurrentOne) {
    nrv_pcie_fix_apply(&bus_, key_, kEarly);
    const uint16_t now = (uint16_t)(devctl() ^ 0x0010);
    set_devctl(now);
    // The key already holds the first value here, so the two checks below tell storing anew from
    // putting the old value back.
    nrv_pcie_fix_apply(&bus_, key_, kEarly + 10);
    ULONG value = 0;
    ASSERT_TRUE(stored(&value));
    EXPECT_EQ(value, now);
    EXPECT_EQ(devctl(), now);
}

}  // namespace
