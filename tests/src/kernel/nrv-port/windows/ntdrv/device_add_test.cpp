// A card's identity at device add: persistent board numbers in the registry's board-number map, and
// the pipeline that a handle's file name selects.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kernel_fixture.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/windows/ntdrv/fdo.h"

namespace {

const WCHAR kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\nrvdrive";

// Creates every missing key of a path, as the machine's installation of the service does.
void create_key_path(const std::u16string& path) {
    for (size_t at = path.find(u'\\', 1); at != std::u16string::npos || !path.empty(); at = path.find(u'\\', at + 1)) {
        const std::u16string part = path.substr(0, at == std::u16string::npos ? path.size() : at);
        UNICODE_STRING name;
        name.Buffer = const_cast<WCHAR*>(part.c_str());
        name.Length = name.MaximumLength = (USHORT)(part.size() * 2);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key = nullptr;
        ULONG disposition = 0;
        if (NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition))) {
            ZwClose(key);
        }
        if (at == std::u16string::npos) break;
    }
}

class BoardNumberTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        create_key_path(kServiceKey);
        RtlInitUnicodeString(&nrv_frontend.registry_path, kServiceKey);
        nrv_frontend.board_counter = 0;
    }
    void TearDown() override {
        nrv_frontend.registry_path = {};
        KernelTest::TearDown();
    }
    static pci_dev card(ULONG bus) {
        pci_dev p{};
        p.bus = bus;
        return p;
    }
    // A new load of the driver starts counting from 0 again.
    static void reload() { nrv_frontend.board_counter = 0; }
};

TEST_F(BoardNumberTest, NumbersAreKeptAcrossLoadsAndRenewedInAnotherSlot) {
    const pci_dev a = card(3), b = card(4);
    EXPECT_EQ(board_number_get(&a, 0), 0);
    EXPECT_EQ(board_number_get(&a, 1), 1);
    EXPECT_EQ(board_number_get(&b, 0), 2);

    reload();
    EXPECT_EQ(board_number_get(&b, 0), 2);  // found in the map, whatever the order of device adds
    EXPECT_EQ(board_number_get(&a, 0), 0);
    EXPECT_EQ(board_number_get(&a, 1), 1);

    // Card a moved to bus 5: new numbers; its old values stay and their numbers stay taken.
    reload();
    const pci_dev moved = card(5);
    EXPECT_EQ(board_number_get(&moved, 0), 3);
    EXPECT_EQ(board_number_get(&moved, 1), 4);
    EXPECT_EQ(board_number_get(&a, 0), 0);
}

TEST_F(BoardNumberTest, ValuesAreNamedByLocationAndPipeline) {
    pci_dev p = card(7);
    p.slot = 2;
    p.function = 1;
    ASSERT_EQ(board_number_get(&p, 1), 0);

    UNICODE_STRING path;
    WCHAR buffer[128];
    memcpy(buffer, kServiceKey, sizeof(kServiceKey));
    const WCHAR sub[] = u"\\vrcDevMap";
    memcpy(buffer + sizeof(kServiceKey) / 2 - 1, sub, sizeof(sub));
    RtlInitUnicodeString(&path, buffer);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"000:007:02.1-1");
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[64];
    } value;
    ULONG length = 0;
    ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, &value, sizeof(value), &length), STATUS_SUCCESS);
    EXPECT_EQ(value.info.Type, REG_DWORD);
    ZwClose(key);
}

// A map whose values file does not parse cannot be searched for a free number: the card gets none, at
// once, however the enumeration fails.
TEST_F(BoardNumberTest, AMapThatCannotBeReadGivesMinusOne) {
    const pci_dev a = card(3), b = card(4);
    ASSERT_EQ(board_number_get(&a, 0), 0);
    const std::string values = root() + "/registry/HKLM/System/CurrentControlSet/Services/nrvdrive/vrcDevMap/values.json";
    ASSERT_TRUE(std::filesystem::exists(values));
    std::ofstream(values, std::ios::trunc) << "{\"name\": \"vrcDevMap\", \"values\": [";
    int number = 0;
    must_return([&] { number = board_number_get(&b, 0); }, "board_number_get on a damaged map");
    EXPECT_EQ(number, -1);
}

TEST_F(BoardNumberTest, NoRegistryPathGivesMinusOne) {
    nrv_frontend.registry_path = {};
    const pci_dev a = card(3);
    EXPECT_EQ(board_number_get(&a, 0), -1);
}

using FileNameTest = KernelTest;

TEST_F(FileNameTest, TheNameAfterOneSeparatorSelectsAPipeline) {
    struct Case {
        const WCHAR* name;
        ULONG pipeline;
    } cases[] = {
        {u"\\1", 1}, {u"/1", 1}, {u"1", 1}, {u"\\0", 0}, {u"\\2", 0}, {u"\\10", 0},
        {u"\\1x", 1}, {u"\\", 0}, {u"", 0}, {u"\\\\1", 0}, {u"x1", 0},
    };
    for (const Case& c : cases) {
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, c.name);
        EXPECT_EQ(nrv_file_name_pipeline(&s), c.pipeline) << (int)s.Length;
    }
    EXPECT_EQ(nrv_file_name_pipeline(nullptr), 0u);
}

}  // namespace
