// The parameter controls as a program sees them: the count, the names in slot order, get and set within
// and beyond the bounds, read-only refusals and their source flags, the longest text, an unknown name, and
// a value the registry held before the driver started.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "control_machine.h"
#include "nrv/ioctl.h"

using json = nrvmachine::Json;

namespace {

// In this file kEacces means a value was refused, kEnomem that the size given for the name list
// was wrong, kEnotty that no parameter has that name, and kEfault that the buffer could not be
// reached.
constexpr NTSTATUS kEacces = NTS(0xC0000022);
constexpr NTSTATUS kEnomem = NTS(0xC000009A);
constexpr NTSTATUS kEnotty = NTS(0xC0000010);
constexpr NTSTATUS kEfault = NTS(0xC0000005);

// Offsets of the get record (8896 bytes) and the set record (4320 bytes).
constexpr size_t kGetSize = 8896, kSetSize = 4320;
// The offsets follow from the field sizes: two 81-byte names end at 162 and the next word sits at
// 164. The default's 4224 bytes run from 168 to 4392, the 256-byte help from 4400 to 4656, and the
// current value from 4664 to 8888, where the 8-byte source completes 8896.
constexpr size_t kGetName = 81, kGetReadOnly = 164, kGetDefault = 168, kGetVisible = 4392, kGetType = 4396,
                 kGetHelp = 4400, kGetMin = 4656, kGetMax = 4660, kGetCurrent = 4664, kGetSource = 8888;
// An 81-byte name is padded to 84, the value runs from 88 to 4312, and the 8-byte source brings
// the record to 4320.
constexpr size_t kSetForm = 84, kSetValue = 88, kSetSource = 4312;
// Includes the terminator, so the longest text that fits is 4223 characters.
constexpr size_t kValueSize = 4224;



// get() checks the status itself and returns the record. The setters return the status instead,
// because many of the tests expect a refusal and then read the parameter back.
class ParamMachine : public ControlMachineTest {
protected:

    std::vector<uint8_t> get(const std::string& name, NTSTATUS expected = STATUS_SUCCESS) {
        std::vector<uint8_t> r(kGetSize, 0);
        // The zeroed record supplies the terminator. There is no length check here, so a name must
        // be shorter than its 81-byte field.
        memcpy(r.data(), name.data(), name.size());
        EXPECT_EQ(client_.ioctl(NRV_IOCTL_GET_PARAM, r.data()), expected) << name;
        return r;
    }
    NTSTATUS set_int(const std::string& name, int32_t value, uint64_t source = 0) {
        std::vector<uint8_t> r = set_record(name, 0, source);
        // An integer uses just the first four bytes of the value field, and the rest stay zero.
        memcpy(r.data() + kSetValue, &value, 4);
        return client_.ioctl(NRV_IOCTL_SET_PARAM, r.data());
    }
    NTSTATUS set_text(const std::string& name, const std::string& value) {
        std::vector<uint8_t> r = set_record(name, 2, 0);
        // The limit is the full field and not one less, so a 4224-character value goes out without
        // a terminator. One test depends on that.
        memcpy(r.data() + kSetValue, value.data(), std::min(value.size(), kValueSize));
        return client_.ioctl(NRV_IOCTL_SET_PARAM, r.data());
    }
    static std::vector<uint8_t> set_record(const std::string& name, int32_t form, uint64_t source) {
        std::vector<uint8_t> r(kSetSize, 0);
        // Likewise allows all 81 bytes, which lets a test send a name with no terminator.
        memcpy(r.data(), name.data(), std::min<size_t>(name.size(), 81));
        memcpy(r.data() + kSetForm, &form, 4);
        memcpy(r.data() + kSetSource, &source, 8);
        return r;
    }
};

TEST_F(ParamMachine, CountAndNamesInSlotOrder) {
    start();
    std::vector<uint8_t> count(8, 0xAA);
    ASSERT_EQ(client_.ioctl(NRV_IOCTL_GET_PARAM_COUNT, count.data()), STATUS_SUCCESS);
    EXPECT_EQ(at<uint32_t>(count, 0), 55u);
    // The size is 55 names times the 81 bytes a name may take, an upper bound and not the length
    // of the packed list.
    EXPECT_EQ(at<uint32_t>(count, 4), 4455u);

    std::vector<uint8_t> names(8 + 4455, 0xAA);
    const uint32_t header[2] = {4455, 0x12345678};
    memcpy(names.data(), header, 8);
    ASSERT_EQ(client_.ioctl(NRV_IOCTL_GET_PARAM_NAMES, names.data(), names.size()), STATUS_SUCCESS);
    EXPECT_EQ(at<uint32_t>(names, 0), 4455u);
    EXPECT_EQ(at<uint32_t>(names, 4), 0x12345678u) << "the header is not written back";
    std::vector<std::string> list;
    // Names are packed one after another, each with its NUL, so the next starts at length + 1. The
    // walk stops at the first untouched 0xAA, a byte that plain ASCII names cannot contain.
    size_t p = 8;
    while (p < names.size() && names[p] != 0xAA) {
        list.push_back(text(names, p, names.size() - p));
        p += list.back().size() + 1;
    }
    ASSERT_EQ(list.size(), 55u);
    EXPECT_EQ(list.front(), "WIN_ENABLE_CHECK_DRIVE");
    EXPECT_EQ(list[1], "STRICT_SYNC");
    EXPECT_EQ(list[13], "NRV_AFFINITY");
    EXPECT_EQ(list.back(), "DISABLE_MSI");
    // p now stands just past the last name, so the byte before it must be that name's terminator.
    EXPECT_EQ(names[p - 1], 0u);
}

TEST_F(ParamMachine, NamesNeedTheExactAreaSizeAndAReachableArea) {
    start();
    for (uint32_t size : {0u, 4454u, 4456u, 81u}) {
        // Big enough for the largest size tried, 4456, so the refusal must come from the size word
        // and not from a short buffer.
        std::vector<uint8_t> names(8 + 4456, 0xAA);
        memcpy(names.data(), &size, 4);
        EXPECT_EQ(client_.ioctl(NRV_IOCTL_GET_PARAM_NAMES, names.data(), names.size()), kEnomem) << size;
        EXPECT_EQ(names[8], 0xAA) << "nothing written";
    }
    // Only the header is the program's: the names cannot be delivered.
    std::vector<uint8_t> header(8 + 4455, 0);
    const uint32_t size = 4455;
    memcpy(header.data(), &size, 4);
    ControlClient other;
    ASSERT_EQ(other.open(u"\\DosDevices\\vrc0"), STATUS_SUCCESS);
    // Shares just the 8 header bytes. The driver can read the correct size of 4455 but has nowhere
    // to write the names.
    other.share(header.data(), 8);
    EXPECT_EQ(other.raw(ControlClient::windows_code(NRV_IOCTL_GET_PARAM_NAMES), header.data(), 8), kEfault);
    other.close();
}

TEST_F(ParamMachine, GetReportsTheCatalogueEntry) {
    start();
    std::vector<uint8_t> r = get("WIN_BLOCK_SIZE");
    EXPECT_EQ(text(r, 0, 81), "WIN_BLOCK_SIZE");
    // The record also returns the parameter's other name, which need not be the lookup name in
    // lower case: the second entry below drops its whole prefix.
    EXPECT_EQ(text(r, kGetName, 81), "win_block_size");
    EXPECT_EQ(at<uint32_t>(r, kGetReadOnly), 0u);
    EXPECT_EQ(at<int32_t>(r, kGetDefault), 512);
    EXPECT_EQ(at<uint32_t>(r, kGetVisible), 1u);
    EXPECT_EQ(at<int32_t>(r, kGetType), 0);
    EXPECT_EQ(text(r, kGetHelp, 256), "Number of bytes in a sector");
    EXPECT_EQ(at<int32_t>(r, kGetMin), 0);
    EXPECT_EQ(at<int32_t>(r, kGetMax), 2147483647);
    EXPECT_EQ(at<int32_t>(r, kGetCurrent), 512);
    EXPECT_EQ(at<uint64_t>(r, kGetSource), 0u);

    std::vector<uint8_t> t = get("TESSELA_THROTTLE_CAPACITY_WARNING_THRESHOLD");
    EXPECT_EQ(text(t, kGetName, 81), "capacity_warning_threshold");
    EXPECT_EQ(at<int32_t>(t, kGetMax), 9900);
}

TEST_F(ParamMachine, SetKeepsIntegersWithinTheirBounds) {
    start();
    // Rows run in order against one driver and build on each other. After 3 is accepted for
    // USE_MODULES, the refused -2 and 4 must both leave 3. A refused first write leaves the
    // starting value, as with 1023 and 5000.
    const struct {
        const char* name;
        int32_t value;
        NTSTATUS status;
        int32_t after;
    } cases[] = {
        {"USE_MODULES", -1, STATUS_SUCCESS, -1},
        {"USE_MODULES", 3, STATUS_SUCCESS, 3},
        {"USE_MODULES", -2, kEacces, 3},
        {"USE_MODULES", 4, kEacces, 3},
        {"TESSELA_NUM_REQUEST_STRUCTURES", 1023, kEacces, 5000},
        {"TESSELA_NUM_REQUEST_STRUCTURES", 16384, STATUS_SUCCESS, 16384},
        {"WIN_BLOCK_SIZE", 4096, STATUS_SUCCESS, 4096},
        {"WIN_BLOCK_SIZE", INT32_MIN, kEacces, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " = " << c.value);
        EXPECT_EQ(set_int(c.name, c.value), c.status);
        std::vector<uint8_t> r = get(c.name);
        EXPECT_EQ(at<int32_t>(r, kGetCurrent), c.after);
    }
    EXPECT_EQ(at<int32_t>(get("WIN_BLOCK_SIZE"), kGetDefault), 512) << "the default never changes";
}

TEST_F(ParamMachine, ReadOnlyIsRefusedButKeepsTheRequestsSourceFlags) {
    start();
    // The value and the flags are handled separately: 50 is refused and the current value stays
    // 100, yet the 0x5 sent with it is recorded as the source.
    EXPECT_EQ(set_int("TESSELA_MAX_EBMAP_PROBE", 50, 0x5), kEacces);
    std::vector<uint8_t> r = get("TESSELA_MAX_EBMAP_PROBE");
    EXPECT_EQ(at<uint32_t>(r, kGetReadOnly), 1u);
    EXPECT_EQ(at<int32_t>(r, kGetCurrent), 100);
    EXPECT_EQ(at<uint64_t>(r, kGetSource), 0x5u);
    // Out of bounds too: refused, flags taken.
    EXPECT_EQ(set_int("USE_MODULES", 9, 0x1), kEacces);
    EXPECT_EQ(at<uint64_t>(get("USE_MODULES"), kGetSource), 0x1u);
}

TEST_F(ParamMachine, TextOfTheLongestLengthIsTakenOneMoreIsRefused) {
    start();
    // 4223 characters and a terminator fill the 4224-byte field exactly.
    const std::string longest(4223, 'a');
    ASSERT_EQ(set_text("NRV_AFFINITY", longest), STATUS_SUCCESS);
    std::vector<uint8_t> r = get("NRV_AFFINITY");
    EXPECT_EQ(text(r, kGetCurrent, kValueSize), longest);
    EXPECT_EQ(text(r, kGetDefault, kValueSize), "");
    // 4224 characters fill the field without a terminator.
    EXPECT_EQ(set_text("NRV_AFFINITY", std::string(4224, 'b')), kEacces);
    EXPECT_EQ(text(get("NRV_AFFINITY"), kGetCurrent, kValueSize), longest);
    // A short text after the longest one must read back alone, with none of the old characters
    // behind it.
    ASSERT_EQ(set_text("NRV_AFFINITY", "0:0x3"), STATUS_SUCCESS);
    EXPECT_EQ(text(get("NRV_AFFINITY"), kGetCurrent, kValueSize), "0:0x3");
}

TEST_F(ParamMachine, UnknownNamesFallThroughAndLeaveTheRecord) {
    start();
    std::vector<uint8_t> sent(kGetSize, 0x5A);
    const std::string name = "NO_SUCH_PARAMETER";
    // Copies the terminator as well, because the record is filled with 0x5A and not with zeros.
    memcpy(sent.data(), name.c_str(), name.size() + 1);
    std::vector<uint8_t> r = sent;
    EXPECT_EQ(client_.ioctl(NRV_IOCTL_GET_PARAM, r.data()), kEnotty);
    EXPECT_EQ(r, sent);
    EXPECT_TRUE(debug_has(": Unhandled ioctl: windows: 0x"));
    // Case matters, and a name that fills its field without a terminator names nothing.
    get("win_block_size", kEnotty);
    EXPECT_EQ(set_int("win_block_size", 1), kEnotty);
    // The name takes all 81 bytes, so any zero that ends it lies in the padding behind the field.
    std::vector<uint8_t> unterminated = set_record(std::string(81, 'W'), 0, 0);
    EXPECT_EQ(client_.ioctl(NRV_IOCTL_SET_PARAM, unterminated.data()), kEnotty);
}

TEST_F(ParamMachine, ABufferTheProgramDoesNotOwnFaults) {
    start();
    for (uint32_t portable : {NRV_IOCTL_GET_PARAM_COUNT, NRV_IOCTL_GET_PARAM, NRV_IOCTL_SET_PARAM,
                              NRV_IOCTL_GET_PARAM_NAMES}) {
        // The record is zeroed and never shared. For the name list and the named controls this
        // means a size of 0 and an empty name, yet kEfault is expected and not kEnomem or kEnotty,
        // so the fault must come first.
        std::vector<uint8_t> r(ControlClient::record_size(portable), 0);
        EXPECT_EQ(client_.raw(ControlClient::windows_code(portable), r.data(), (uint32_t)r.size()), kEfault)
            << std::hex << portable;
    }
}

TEST_F(ParamMachine, RegistryValueBeforeBootIsSeenWithItsSource) {
    json scenario = default_scenario();
    // One integer and one text, so both kinds are covered. The text is made of digits but must
    // come back as text.
    scenario["driver"]["parameters"] = {{"WIN_BLOCK_SIZE", 4096}, {"NRV_EXTERNAL_POWER_OVERRIDE", "1234567"}};
    start(scenario);
    std::vector<uint8_t> r = get("WIN_BLOCK_SIZE");
    EXPECT_EQ(at<int32_t>(r, kGetDefault), 512);
    EXPECT_EQ(at<int32_t>(r, kGetCurrent), 4096);
    // Tests just the lowest source bit, the one set for a value that came from the registry, and
    // leaves the others open.
    EXPECT_EQ(at<uint64_t>(r, kGetSource) & 1u, 1u);
    std::vector<uint8_t> a = get("NRV_EXTERNAL_POWER_OVERRIDE");
    EXPECT_EQ(text(a, kGetCurrent, kValueSize), "1234567");
    EXPECT_EQ(at<uint64_t>(a, kGetSource) & 1u, 1u);
    EXPECT_EQ(at<uint64_t>(get("USE_MODULES"), kGetSource), 0u) << "no registry value";
}

}  // namespace
