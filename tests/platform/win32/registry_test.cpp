// The registry routines over the machine's store: round trips of each type as Windows lays the data out,
// the size query and a buffer too small, the errors the programs see, and agreement with the store the
// driver reads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "nrvstore/registry_store.h"
#include "scripted_device.h"
#include "win32/windows.h"

namespace {

// Calls the registry routines in the test's own process on a fresh machine root and checks the
// status each call returns and the exact bytes it hands back. The fixture owns the root and
// creates keys; data goes in through RegSetValueExW and mostly comes back through query, which
// asks for the size before the data. One test also opens a RegistryStore on the same root, writing
// on one side and reading on the other. Expected data is built byte by byte, so it does not depend
// on how this machine lays out numbers.
const char16_t parameters_path[] = u"SYSTEM\\CurrentControlSet\\Services\\nrvdrive\\Parameters";
// The same key as parameters_path, in the narrow form the store takes; the two must stay equal or
// the comparison with the store looks at another key.
const char parameters_store_path[] = "SYSTEM\\CurrentControlSet\\Services\\nrvdrive\\Parameters";

// Low byte first, so U+00E9 becomes E9 00. No terminator is added: a caller who wants one puts the
// NUL in the string, and gives an explicit length when a literal holds NULs, since construction
// from a plain literal stops at the first.
std::vector<uint8_t> wide_bytes(const std::u16string& s) {
    std::vector<uint8_t> b;
    for (char16_t c : s) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

// The n lowest bytes of v, lowest first: le_bytes(1, 4) is 01 00 00 00. n may be at most 8, as a
// shift by 64 bits is undefined.
std::vector<uint8_t> le_bytes(uint64_t v, int n) {
    std::vector<uint8_t> b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

class Registry : public ::testing::Test {
protected:
    // A failure is recorded but does not stop the test, because gtest's ASSERT macros cannot be
    // used in a function that returns a value; the caller then gets a null key. The caller closes
    // the key.
    HKEY create(const char16_t* path = parameters_path, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                                  &key, disposition),
                  ERROR_SUCCESS);
        return key;
    }
    // The value's type and bytes through the size query, then a buffer of exactly that size.
    LONG query(HKEY key, const char16_t* name, DWORD* type, std::vector<uint8_t>* data) {
        DWORD size = 0;
        // ERROR_SUCCESS is 0, so any other status goes straight back to the caller, with data
        // untouched.
        if (LONG rc = RegQueryValueExW(key, name, nullptr, type, nullptr, &size)) return rc;
        // The 0xEE filling exposes bytes the second call claims but does not write. For a value
        // without bytes data() may be null, which turns the second call into another size query;
        // the size must still be 0.
        data->assign(size, 0xEE);
        DWORD got = size;
        if (LONG rc = RegQueryValueExW(key, name, nullptr, type, data->data(), &got)) return rc;
        EXPECT_EQ(got, size);
        return ERROR_SUCCESS;
    }
    // A new store over the fixture's root at each call, so what it reports comes from that root
    // and not from an object the test already holds.
    nrvstore::RegistryStore store() { return nrvstore::RegistryStore(root_.path()); }

    ScriptedRoot root_;
};

TEST_F(Registry, EachTypeRoundTripsAsWindowsLaysItOut) {
    DWORD disposition = 0;
    HKEY key = create(parameters_path, KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // Eight units, 16 bytes: the accented letter is one UTF-16 unit and the emoji a surrogate
    // pair, so the conversion to and from the store's UTF-8 is tried beyond ASCII.
    const std::vector<uint8_t> sz = wide_bytes(std::u16string(u"caf\u00e9 \U0001F600") + u'\0');
    // The count 9 is needed to carry the inner NULs: three letters and a NUL, twice, then the NUL
    // that ends the list.
    const std::vector<uint8_t> multi = wide_bytes(std::u16string(u"one\0two\0\0", 9));
    const struct {
        const char16_t* name;
        DWORD type;
        std::vector<uint8_t> data;
        // Left empty, it means the same bytes as data. Strings come back terminated: the 6 bytes
        // of abc return as 8, and a string set with no bytes returns as a single NUL of 2 bytes.
        // An empty list given as two NULs returns as one.
        std::vector<uint8_t> back;  // when it differs from data
    } cases[] = {
        {u"NRV_PREALLOCATE_MEMORY", REG_DWORD, le_bytes(0xFFFFFFFEu, 4), {}},
        {u"Text", REG_SZ, sz, {}},
        {u"NoTerminator", REG_SZ, wide_bytes(u"abc"), wide_bytes(std::u16string(u"abc\0", 4))},
        {u"Empty", REG_SZ, {}, wide_bytes(std::u16string(1, u'\0'))},
        {u"Expand", REG_EXPAND_SZ, wide_bytes(std::u16string(u"%SystemRoot%\\x\0", 15)), {}},
        {u"Big", REG_QWORD, le_bytes(0x0123456789ABCDEFull, 8), {}},
        {u"Blob", REG_BINARY, {0, 1, 0xFF, 0x80}, {}},
        {u"NoBytes", REG_BINARY, {}, {}},
        {u"List", REG_MULTI_SZ, multi, {}},
        {u"EmptyList", REG_MULTI_SZ, wide_bytes(std::u16string(2, u'\0')), wide_bytes(std::u16string(1, u'\0'))},
        {u"", REG_SZ, wide_bytes(std::u16string(u"default\0", 8)), {}},  // the key's default value
    };
    for (const auto& c : cases) {
        const std::string label(c.name, c.name + std::char_traits<char16_t>::length(c.name));
        // The size is in bytes and includes the terminator when the data has one.
        ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS)
            << label;
        DWORD type = 0;
        std::vector<uint8_t> data;
        ASSERT_EQ(query(key, c.name, &type, &data), ERROR_SUCCESS) << label;
        EXPECT_EQ(type, c.type) << label;
        EXPECT_EQ(data, c.back.empty() ? c.data : c.back) << label;
    }
    // A replaced value keeps nothing of the old one; the default value is also the null name's.
    const DWORD one = 1;
    // Text held 16 bytes of string; now the type must change and the size shrink to 4.
    ASSERT_EQ(RegSetValueExW(key, u"Text", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
    DWORD type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(query(key, u"text", &type, &data), ERROR_SUCCESS);  // names are found case-insensitively
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(data, le_bytes(1, 4));
    ASSERT_EQ(query(key, nullptr, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, wide_bytes(std::u16string(u"default\0", 8)));
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // The same path in another case must open the existing key, not make a second one. disposition
    // still says created from the first call, so this call has to overwrite it.
    key = create(u"system\\currentcontrolset\\services\\NRVDRIVE\\parameters", KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(Registry, SizeQueryAndBufferTooSmall) {
    HKEY key = create();
    // The longest text the programs read: 4225 wide characters and the NUL.
    std::u16string text(4225, u'x');
    // This letter takes two bytes in UTF-8 but one unit in UTF-16, so a size worked out from the
    // length of the stored text would come out wrong.
    text[0] = u'\u00e9';
    std::vector<uint8_t> bytes = wide_bytes(text + u'\0');
    ASSERT_EQ(RegSetValueExW(key, u"LONG", 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"LONG", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    // 4225 characters and the NUL make 4226 units of two bytes.
    EXPECT_EQ(size, 8452u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(RegQueryValueExW(key, u"LONG", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);  // exists

    // Too small by one byte: 234, the size needed, and the caller's buffer left alone.
    std::vector<uint8_t> buffer(8451, 0xEE);
    size = 8451;
    EXPECT_EQ(RegQueryValueExW(key, u"LONG", nullptr, &type, buffer.data(), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8452u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(8451, 0xEE));

    // A larger buffer gets the data and the size used.
    buffer.assign(9000, 0xEE);
    size = 9000;
    EXPECT_EQ(RegQueryValueExW(key, u"LONG", nullptr, &type, buffer.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8452u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin()));
    // The first byte past the data keeps its filling, so the routine writes no further than the
    // size it reports.
    EXPECT_EQ(buffer[8452], 0xEE);

    const DWORD word = 7;
    ASSERT_EQ(RegSetValueExW(key, u"W", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4), ERROR_SUCCESS);
    uint8_t small[3] = {};
    size = 3;
    // type still holds REG_SZ from the queries above, so the check below proves that this failing
    // call set it.
    EXPECT_EQ(RegQueryValueExW(key, u"W", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(type, REG_DWORD);  // reported even when the data does not fit
    RegCloseKey(key);
}

TEST_F(Registry, ErrorsTheProgramsSee) {
    HKEY key = nullptr;
    // This has to come before create() below, while the key does not exist yet. The failed open
    // must leave the null in key.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, parameters_path, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);

    HKEY writable = create();
    const DWORD word = 5;
    const BYTE* w = reinterpret_cast<const BYTE*>(&word);
    ASSERT_EQ(RegSetValueExW(writable, u"A", 0, REG_DWORD, w, 4), ERROR_SUCCESS);

    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, parameters_path, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0, size = 4, got = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"missing", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size),
              ERROR_FILE_NOT_FOUND);
    // KEY_READ carries neither the right to set values nor the right to create subkeys, and rights
    // belong to the handle: writable, open on the same key, can still set.
    EXPECT_EQ(RegSetValueExW(key, u"A", 0, REG_DWORD, w, 4), ERROR_ACCESS_DENIED);  // opened for reading
    HKEY child = nullptr;
    EXPECT_EQ(RegCreateKeyExW(key, u"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
              ERROR_ACCESS_DENIED);  // nor may it create under it

    HKEY write_only = nullptr;
    // With the right to set alone, even asking for the size is refused.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, parameters_path, 0, KEY_SET_VALUE, &write_only), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(write_only, u"A", nullptr, &type, nullptr, &size), ERROR_ACCESS_DENIED);
    RegCloseKey(write_only);

    // One and a half UTF-16 units, a size no string can have.
    const uint8_t odd[3] = {'a', 0, 0};
    // The calls run in order while the array is being filled, and the loop below only compares the
    // results. Apart from the fault its label names, a call is otherwise well formed, so the
    // status can be traced to one argument.
    const struct {
        const char* what;
        LONG rc;
    } invalid[] = {
        {"open options", RegOpenKeyExW(HKEY_LOCAL_MACHINE, parameters_path, 1, KEY_READ, &child)},
        {"open result", RegOpenKeyExW(HKEY_LOCAL_MACHINE, parameters_path, 0, KEY_READ, nullptr)},
        {"empty component", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\\\CurrentControlSet", 0, KEY_READ, &child)},
        {"create reserved", RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"X", 1, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr)},
        {"create options", RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"X", 0, nullptr, 4, KEY_ALL_ACCESS, nullptr, &child, nullptr)},
        {"create subkey", RegCreateKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr)},
        {"query reserved", RegQueryValueExW(writable, u"A", &size, &type, nullptr, &size)},
        {"query data without size", RegQueryValueExW(writable, u"A", nullptr, &type, reinterpret_cast<BYTE*>(&got), nullptr)},
        {"set reserved", RegSetValueExW(writable, u"A", 1, REG_DWORD, w, 4)},
        {"set dword of 3 bytes", RegSetValueExW(writable, u"A", 0, REG_DWORD, w, 3)},
        {"set qword of 4 bytes", RegSetValueExW(writable, u"A", 0, REG_QWORD, w, 4)},
        {"set text of odd size", RegSetValueExW(writable, u"A", 0, REG_SZ, odd, 3)},
        {"set without data", RegSetValueExW(writable, u"A", 0, REG_BINARY, nullptr, 4)},
        {"set type none", RegSetValueExW(writable, u"A", 0, REG_NONE, w, 4)},
        {"set type 8", RegSetValueExW(writable, u"A", 0, 8, w, 4)},
    };
    for (const auto& c : invalid) EXPECT_EQ(c.rc, ERROR_INVALID_PARAMETER) << c.what;
    // Refused sets left the value as it was.
    size = 4;
    // The set of 3 bytes and those with another type must not have replaced or removed the DWORD.
    EXPECT_EQ(RegQueryValueExW(writable, u"A", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size), ERROR_SUCCESS);
    EXPECT_EQ(got, 5u);

    // Handles of other kinds, or closed, are not keys.
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // The first close ends the handle, so closing or querying through it again is reported as an
    // error.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(key, u"A", nullptr, &type, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueExW(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)), u"A", 0, REG_DWORD, w, 4),
              ERROR_INVALID_HANDLE);
    // HKEY_LOCAL_MACHINE is predefined and not opened by the program; closing it succeeds, and the
    // calls below go on using it.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    RegCloseKey(writable);

    // A root that is not there is not made by asking for a key in it.
    const std::string missing = root_.path() + "/missing";
    // The routines look the variable up again for later calls: keys were opened under the old root
    // a moment ago, yet the next call must already fail.
    setenv("NRV_SIM_ROOT", missing.c_str(), 1);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_FILE_NOT_FOUND);
    struct stat st;
    EXPECT_NE(stat(missing.c_str(), &st), 0);
    unsetenv("NRV_SIM_ROOT");
    // With no root set at all, the status is the same as for a missing key.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, parameters_path, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, SubkeysRelativeToAnOpenKey) {
    HKEY services = create(u"SYSTEM\\CurrentControlSet\\Services");
    HKEY parameters = nullptr;
    DWORD disposition = 0;
    // Neither nrvdrive nor Parameters exists under services yet, so one call makes both levels,
    // and the result counts as new.
    ASSERT_EQ(RegCreateKeyExW(services, u"nrvdrive\\Parameters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parameters,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    const DWORD word = 9;
    ASSERT_EQ(RegSetValueExW(parameters, u"X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4), ERROR_SUCCESS);
    HKEY again = nullptr;
    ASSERT_EQ(RegOpenKeyExW(services, u"NRVDRIVE\\parameters", 0, KEY_READ, &again), ERROR_SUCCESS);
    DWORD got = 0, size = 4, type = 0;
    EXPECT_EQ(RegQueryValueExW(again, u"X", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size), ERROR_SUCCESS);
    EXPECT_EQ(got, 9u);
    // An empty subkey opens the key itself again.
    HKEY same = nullptr;
    ASSERT_EQ(RegOpenKeyExW(again, u"", 0, KEY_READ, &same), ERROR_SUCCESS);
    // Opening a key again gives a separate handle, which needs its own close.
    EXPECT_NE(same, again);
    EXPECT_EQ(RegQueryValueExW(same, u"X", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(parameters, u"missing", 0, KEY_READ, &same), ERROR_FILE_NOT_FOUND);
    for (HKEY k : {services, parameters, again, same}) RegCloseKey(k);
}

// What a program writes is what the driver's side of the store reads, and the reverse.
TEST_F(Registry, AgreesWithTheStoreTheDriverReads) {
    HKEY key = create();
    // 127 characters in all, the N and 126 letters.
    const std::u16string name = u"N" + std::u16string(126, u'a');  // the longest name the programs use
    const DWORD word = 0x12345678;
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4), ERROR_SUCCESS);
    const std::vector<uint8_t> text = wide_bytes(std::u16string(u"1,2,3\0", 6));
    ASSERT_EQ(RegSetValueExW(key, u"NRV_ARRAY", 0, REG_SZ, text.data(), static_cast<DWORD>(text.size())), ERROR_SUCCESS);
    // Five units: a, NUL, U+00FC, NUL and the NUL that ends the list. The store must show the
    // second string as the UTF-8 bytes C3 BC.
    const std::vector<uint8_t> list = wide_bytes(std::u16string(u"a\0\u00fc\0\0", 5));
    ASSERT_EQ(RegSetValueExW(key, u"L", 0, REG_MULTI_SZ, list.data(), static_cast<DWORD>(list.size())), ERROR_SUCCESS);
    RegCloseKey(key);

    std::vector<nrvstore::RegValue> values;
    ASSERT_EQ(store().list_values(parameters_store_path, &values), 0);
    // The order is the one in which the values were set; sorted by name, L would come first.
    const std::vector<nrvstore::RegValue> expected = {
        nrvstore::RegValue::dword("N" + std::string(126, 'a'), word),
        nrvstore::RegValue::sz("NRV_ARRAY", "1,2,3"),
        nrvstore::RegValue::multi_sz("L", {"a", "\xc3\xbc"}),
    };
    EXPECT_EQ(values, expected);

    nrvstore::RegistryStore s = store();
    // The store's paths name no root: this key is the one opened below under HKEY_LOCAL_MACHINE.
    ASSERT_EQ(s.create_key("SOFTWARE\\Norvan", false, nullptr, nullptr), 0);
    // The three UTF-8 bytes E2 82 AC are one character, U+20AC, so the value is read back as six
    // units: four ASCII characters, this one and the NUL.
    ASSERT_EQ(s.set_value("SOFTWARE\\Norvan", nrvstore::RegValue::sz("Path", "C:\\x\xe2\x82\xac", nrvstore::reg_expand_sz)), 0);
    // Bit 40 lies beyond 32 bits, so a value cut to a DWORD would read as 0; in the eight bytes
    // read back, the sixth is 01.
    ASSERT_EQ(s.set_value("SOFTWARE\\Norvan", nrvstore::RegValue::qword("Q", 1ull << 40)), 0);
    ASSERT_EQ(s.set_value("SOFTWARE\\Norvan", nrvstore::RegValue::multi_sz("None", {})), 0);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\norvan", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(query(key, u"Path", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(data, wide_bytes(std::u16string(u"C:\\x\u20ac\0", 6)));
    ASSERT_EQ(query(key, u"Q", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_QWORD);
    EXPECT_EQ(data, le_bytes(1ull << 40, 8));
    ASSERT_EQ(query(key, u"None", &type, &data), ERROR_SUCCESS);
    // A list without strings is just its closing NUL, two bytes, the same form EmptyList takes in
    // the round-trip test.
    EXPECT_EQ(data, wide_bytes(std::u16string(1, u'\0')));
    RegCloseKey(key);
}

}  // namespace
