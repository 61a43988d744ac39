// Device enumeration over the machine's Enum\PCI tree: present instances only, in bus, device and
// function order, their three properties with the sizes and errors the programs handle.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "nrvstore/registry_store.h"
#include "scripted_device.h"
#include "win32/setupapi.h"

namespace {

// Writes a small Enum\PCI tree into the registry store under the ScriptedRoot, then reads it back
// through the SetupDi calls. These form a chain: open returns a set, SetupDiEnumDeviceInfo fills
// an SP_DEVINFO_DATA for an index, and that struct picks the device for the property reads. An
// index past the last device ends the walk with ERROR_NO_MORE_ITEMS.
const std::string kEnum = "System\\CurrentControlSet\\Enum\\PCI\\";

class SetupApi : public ::testing::Test {
protected:
    // Makes one instance key, with the device number in the high 16 bits of Address and the
    // function in the low ones: device 1, function 0 gives 0x10000. The Control subkey alone marks
    // the device present. A failed ASSERT leaves only this method, not the calling test.
    void add(const std::string& id, const std::string& instance, uint32_t bus, uint32_t device, uint32_t function,
             const std::string& description, bool present) {
        nrvstore::RegistryStore store(root.path());
        nrvstore::RegKeyInfo info;
        bool created = false;
        const std::string key = kEnum + id + "\\" + instance;
        ASSERT_EQ(store.create_key(key, false, &info, &created), 0);
        ASSERT_EQ(store.set_value(key, nrvstore::RegValue::dword("BusNumber", bus)), 0);
        ASSERT_EQ(store.set_value(key, nrvstore::RegValue::dword("Address", device << 16 | function)), 0);
        ASSERT_EQ(store.set_value(key, nrvstore::RegValue::sz("DeviceDesc", description)), 0);
        if (present) {
            ASSERT_EQ(store.create_key(key + "\\Control", true, &info, &created), 0);
        }
    }
    HDEVINFO open() { return SetupDiGetClassDevsW(nullptr, u"PCI", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES); }
    // Reads a 4-byte property. It uses EXPECT because ASSERT needs a void function, so after a
    // failed read it still returns value, which starts at 0.
    DWORD dword(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property) {
        DWORD value = 0, type = 0, required = 0;
        EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, data, property, &type, reinterpret_cast<BYTE*>(&value),
                                                      sizeof value, &required));
        EXPECT_EQ(type, REG_DWORD);
        EXPECT_EQ(required, 4u);
        return value;
    }

    ScriptedRoot root;
};

TEST_F(SetupApi, PresentFunctionsComeInLocationOrderWithTheirProperties) {
    // The locations go in as 2.0.0, 0.1.0, 0.0.1 and 0.3.0 and must come out as 0.0.1, 0.1.0,
    // 2.0.0; the last one added has no Control key and is left out.
    add("VEN_1AED&DEV_3001&SUBSYS_10101AED&REV_00", "3&1", 2, 0, 0, "Mass storage controller", true);
    add("VEN_8086&DEV_0C01", "3&2", 0, 1, 0, "PCI Express Root Port", true);
    add("VEN_8086&DEV_0C00", "3&3", 0, 0, 1, "Host bridge", true);
    add("VEN_1234&DEV_5678", "3&4", 0, 3, 0, "Gone", false);
    HDEVINFO set = open();
    ASSERT_NE(set, INVALID_HDEVINFO);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    const uint32_t expected[][2] = {{0, 1}, {0, 1u << 16}, {2, 0}};
    for (DWORD i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(SetupDiEnumDeviceInfo(set, i, &data));
        EXPECT_EQ(dword(set, &data, SPDRP_BUSNUMBER), expected[i][0]);
        EXPECT_EQ(dword(set, &data, SPDRP_ADDRESS), expected[i][1]);
    }
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 3, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    // The description: too small a buffer says how much it needs.
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 2, &data));
    char16_t text[64] = {};
    DWORD type = 0, required = 0;
    // 8 bytes hold 4 units, while the text needs 23 and a NUL: required comes back as 48, in bytes
    // and not in units.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_DEVICEDESC, &type, reinterpret_cast<BYTE*>(text),
                                                   8, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, sizeof(u"Mass storage controller"));
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_DEVICEDESC, &type, reinterpret_cast<BYTE*>(text),
                                                  sizeof text, &required));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(text), u"Mass storage controller");
    // The buffer has room here, so the failure comes from the property asked for.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &data, 0x09, &type, reinterpret_cast<BYTE*>(text),
                                                   sizeof text, &required));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // Index 0 exists, so the refusal comes from the wrong cbSize.
    data.cbSize = 8;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The first call ends the life of the handle, so destroying it again is an error and not a
    // silent success.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SetupApi, OnlyThePciEnumeratorOfPresentDevicesIsOffered) {
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, u"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES), INVALID_HDEVINFO);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, u"PCI", nullptr, DIGCF_ALLCLASSES), INVALID_HDEVINFO);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A machine that never booted has no tree: an empty set.
    HDEVINFO set = open();
    ASSERT_NE(set, INVALID_HDEVINFO);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    SetupDiDestroyDeviceInfoList(set);
    // With no root at all open fails, whereas a root without a tree gives a valid, empty set.
    unsetenv("NRV_SIM_ROOT");
    EXPECT_EQ(open(), INVALID_HDEVINFO);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
