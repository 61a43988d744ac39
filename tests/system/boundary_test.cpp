// The control device reached as a program reaches it: nrv-machine runs as its own process, and this test
// opens "\\.\vrc0" and sends controls through the Windows services, over the device socket, into the
// driver's dispatch and back.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "machine_process.h"
#include "nrvstore/registry_store.h"
#include "win32/windows.h"

namespace {

// Drives controls from this process into a driver that lives in another one. The fixture boots a
// machine in minimal mode, points this process at the machine's root and opens one handle;
// control() then turns a portable number into a Windows code plus a length and reports the Win32
// error. Tests judge the outcome by that error, by bytes at fixed offsets in the record and by
// lines in the machine's debug log. A test that closes the handle or restarts the machine must
// open again before its next control.
struct Entry {
    const char* name;
    // Packed as direction in bits 31-30, record size in bits 29-16, type in bits 15-8 and number
    // in bits 7-0. GET_SENSOR_VALUES, 0xC2086812, is direction 3, size 0x208 (520 bytes), type
    // 0x68 and number 0x12.
    uint32_t portable;
    // False means the driver must refuse the number before any handler is looked for, so such an
    // entry is judged without looking at served.
    bool minimal_allowed;
    bool served;  // answered by a handler that exists now
};

// The size is part of each number, so a record that grows or shrinks needs a new value here even
// though its low byte stays. Entries with size 0, such as RESET_LEB_MAP, are sent with length 0.
// The digits in names like RETIRED_96 are the low byte in decimal: 0x60 is 96.
const Entry kEntries[] = {
    {"GET_CHANNEL_COUNT", 0x80046800u, true, true},
    {"GET_CHANNEL_INFO", 0xC0F06801u, true, true},
    {"LL_REQUEST", 0xCF786802u, false, false},
    {"ECC_EVENT", 0x43F86804u, false, false},
    {"GET_LEB_MAP_ENTRY", 0x40706805u, false, false},
    {"SET_LEB_MAP_OPTION", 0x40046806u, false, false},
    {"RESET_LEB_MAP", 0x00006807u, false, true},
    {"DUMP_HW_STATE", 0x00006808u, false, true},
    {"SET_INTR_THRESHOLD", 0x4004680Au, false, true},
    {"CHANNEL_HOLD", 0x4004680Bu, false, false},
    {"CHANNEL_RELEASE", 0x4004680Cu, false, false},
    {"RESET_CHANNEL", 0x4004680Du, false, false},
    {"EXPORT_LEB_MAP", 0xC008680Eu, false, false},
    {"REWRITE_LEB_MAP", 0x0000680Fu, false, true},
    {"GET_PCI_LOCATION", 0x80106810u, true, true},
    {"BEACON", 0xC0086811u, true, true},
    {"GET_SENSOR_VALUES", 0xC2086812u, true, true},
    {"GET_CHANNEL_STATE", 0xC0286815u, true, true},
    {"GET_VERSION_STRING", 0x84006816u, true, true},
    {"GET_API_VERSION", 0x80086817u, true, true},
    {"GET_SENSORS", 0x80386819u, true, true},
    {"GET_BOARD_INFO", 0xC388681Bu, true, true},
    {"GET_GEOMETRY", 0xC050681Cu, false, true},
    {"GET_NAND_ID", 0x8010681Du, true, true},
    {"GET_ZERO16", 0x8010681Eu, true, true},
    {"GET_DEVICE_IDENT", 0xC058681Fu, true, true},
    {"GET_FIRMWARE_VERSION", 0x80186820u, true, true},
    {"MID_IMAGE", 0x44206826u, true, false},
    {"MID_CLEAR", 0x44206827u, false, false},
    {"GET_WRITE_THROTTLING", 0x80286828u, false, true},
    {"GET_LEB_MAP_CLEAN", 0xC0086829u, false, true},
    {"RELOAD_MID", 0x0000682Au, false, false},
    {"GET_USAGE_STATS", 0xC058682Bu, false, false},
    {"GET_MODULE_STATUS", 0xC018682Cu, true, false},
    {"PCI_CFG_READ", 0xC028682Du, true, true},
    {"PCI_CFG_WRITE", 0xC028682Eu, true, true},
    {"REG_READ", 0xC028682Fu, true, true},
    {"REG_WRITE", 0xC0286830u, true, true},
    {"GET_VERSION_INFO", 0x84286832u, true, true},
    {"LOCK", 0xC0086833u, true, true},
    {"ALERT_SETPOINT", 0xC0196834u, false, true},
    {"GET_PARAM_COUNT", 0x80086835u, true, true},
    {"GET_PARAM", 0xE2C06836u, true, true},
    {"SET_PARAM", 0x50E06837u, true, true},
    {"QUERY_HISTORY", 0x80386838u, false, false},
    {"RESET_POWER_PEAKS", 0x40046839u, false, true},
    {"GET_PARAM_NAMES", 0x4008683Au, true, true},
    {"GET_BOARD_POWER", 0x8010683Bu, false, true},
    {"SET_HW_THRESHOLDS", 0x4010683Cu, false, true},
    {"GET_HW_THRESHOLDS", 0x8010683Du, false, true},
    {"SET_WRITE_MODE", 0x4028683Eu, false, true},
    {"GET_MID_DESCRIPTORS", 0x8080683Fu, true, false},
    {"FORMAT_GEOMETRY", 0xC038684Au, false, true},
    {"FORMAT", 0xC038684Bu, false, true},
    {"GET_FORMAT_INFO", 0xC030684Du, false, true},
    {"RETIRED_96", 0x40016860u, true, false},
    {"GET_PCIE_LINK", 0x80586861u, true, true},
    {"GET_PCIE_ERRORS", 0x80286862u, true, true},
    {"GET_GROOMER_STATUS", 0x80306863u, false, true},
    {"TRIM", 0x40186865u, false, true},
    {"INFO_PROC", 0xC1186866u, true, true},
    {"NAND_TIMEOUTS", 0x80306867u, false, false},
    {"GET_PAD_MASK", 0x803C6868u, false, true},
    {"SET_PAD_MASK", 0xC03C6869u, false, true},
    {"RETIRED_106", 0x8002686Au, false, false},
    {"RETIRE_EB", 0x4002686Bu, false, false},
    {"RETIRE_CURRENT_EB", 0x8002686Cu, false, false},
    {"GET_CURRENT_EB", 0x8002686Du, false, false},
    {"GET_RESERVE_STATUS", 0x4010686Eu, true, true},
    {"COUNT_GOOD_LEBS", 0xC0106872u, false, false},
    {"GET_NV_DATA_FLAGS", 0x80086873u, false, false},
    {"GET_NV_DATA_DATES", 0x80106874u, false, false},
    {"LIST_EXTENTS", 0xC0306875u, false, true},
    {"STUB_118", 0xC0206876u, false, false},
    {"GET_LEB_PAGES", 0x80106880u, false, false},
    {"LEB_PAGE_LAYOUT", 0x80206881u, false, false},
    {"ADDR_CONVERT_B", 0x80206882u, false, false},
    {"ADDR_CONVERT_C", 0x80206883u, false, false},
    {"GET_LIFETIME_INFO", 0x80106884u, false, false},
    {"SET_LIFETIME", 0x40106885u, false, false},
    {"GET_WRITE_REGULATION", 0x80606886u, false, true},
    {"GET_ERASE_COUNTS", 0x80106888u, false, false},
    {"SET_ERASE_COUNTS", 0x40106889u, false, false},
    {"RETIRED_138", 0x8008688Au, false, false},
    {"IMPORT_LEB_MAP", 0x4008688Bu, false, false},
    {"RETIRED_140", 0x4008688Cu, false, false},
    {"GET_EB_COUNTERS", 0x8010688Du, false, false},
    {"RETIRED_142", 0x4010688Eu, false, false},
    {"SET_LEB_VALUE", 0x40046890u, false, false},
    {"GET_LEB_VALUE", 0xC0046891u, false, false},
    {"GET_SMP_VERSIONS", 0x80186892u, true, true},
    {"CLEAR_RESERVED_LEBS", 0x00006893u, false, true},
    {"RETIRED_148", 0x80206894u, false, false},
    {"ATTACH", 0x40046895u, false, true},
    {"DETACH", 0x40046896u, false, true},
    {"QUERY_DETACHABLE", 0x40046897u, false, true},
    {"GET_HISTORY", 0xBE9C6898u, false, false},
    {"SET_HISTORY", 0x7E9C6899u, false, false},
    {"PPS_INFO", 0x801868E0u, false, false},
    {"PPS_FORMAT", 0x401068E1u, false, false},
    {"PPS_WRITE", 0x401068E2u, false, false},
    {"PPS_READ", 0x801068E3u, false, false},
    {"PPS_DELETE", 0x401068E4u, false, false},
    {"PPS_FIRST_KEY", 0xC02868E5u, false, false},
    {"PPS_NEXT_KEY", 0xC02868E6u, false, false},
    {"PPS_CLIENT_ID", 0xC01868E7u, false, false},
    {"VSU_CREATE", 0xC03868E8u, false, false},
    {"VSU_DELETE", 0x400868E9u, false, false},
    {"VSU_INFO", 0xC14868EAu, false, false},
    {"VSU_ITERATE", 0xC01068EBu, false, false},
    {"VSU_ERASE", 0xC00868ECu, false, false},
    {"VSU_USAGE", 0x801868EDu, false, false},
};

// Moves the type to the device field, the direction to the access bits and the number to function
// 0x800 and up; the final 3 is METHOD_NEITHER. 0x80086817 becomes 0x680000 | 0x8000 | 0x817 << 2 |
// 3 = 0x68A05F. The record size has no place in the result, so the length passed with the call is
// what carries it to the driver.
uint32_t windows_code(uint32_t portable) {
    return ((portable >> 8) & 0xFFu) << 16 | (portable >> 30) << 14 | (0x800u + (portable & 0xFFu)) << 2 | 3u;
}
// The 14-bit mask drops the two direction bits: 0xE2C06836 gives 0xE2C0 & 0x3FFF = 0x22C0, or
// 8896. No record can therefore exceed 16383 bytes.
uint32_t record_size(uint32_t portable) { return (portable >> 16) & 0x3FFFu; }

// Lower case without leading zeros, to match the driver's log text: 0x00006807 prints as "0x6807".
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

// Compares only the end of each line, so whatever prefix the log puts before the message does not
// matter, while extra digits after a code do prevent a match.
bool has_line_ending(const std::string& log, const std::string& tail) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) return true;
    }
    return false;
}

class Boundary : public ::testing::Test {
public:
    // The machine must be running before its root is exported, and the root must be exported
    // before the device is opened. A failed start returns here, so no open is tried against a
    // machine that is not there.
    void SetUp() override {
        ASSERT_TRUE(machine_.start_minimal()) << machine_.err_text();
        setenv("NRV_SIM_ROOT", machine_.root().c_str(), 1);
        open();
    }
    // Lets go of the device before the machine stops, and demands exit code 0, so a machine that
    // ends badly fails the test even when its own checks passed.
    void TearDown() override {
        close();
        EXPECT_EQ(machine_.stop(), 0) << machine_.err_text();
        unsetenv("NRV_SIM_ROOT");
    }
    void open() {
        handle_ = CreateFileW(u"\\\\.\\vrc0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    // May be called twice: the handle is reset to INVALID_HANDLE_VALUE, so TearDown closes nothing
    // when a test has already closed it.
    void close() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    // One control with the one-buffer convention; 0 on success, else the Win32 error.
    DWORD control(uint32_t portable, void* buffer, uint32_t length = UINT32_MAX) {
        if (length == UINT32_MAX) length = record_size(portable);
        DWORD returned = 0;
        if (DeviceIoControl(handle_, windows_code(portable), buffer, length, buffer, length, &returned, nullptr)) return 0;
        return GetLastError();
    }

    MachineProcess machine_{NRV_MACHINE_BIN};
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Offsets of the records this test fills as a program does.
constexpr size_t kParamRecord = 8896, kParamSetRecord = 4320, kProcHeader = 280;

TEST_F(Boundary, EveryNumberCrossesBothWaysAndMeetsTheMinimalModeList) {
    // One buffer serves every entry, as 32768 bytes is more than the 14-bit size field can ask
    // for.
    std::vector<uint8_t> buffer(32768);
    std::vector<DWORD> errors;
    for (const Entry& e : kEntries) {
        // Cleared for each entry, so an answer left by one control is not taken as the request of
        // the next.
        std::fill(buffer.begin(), buffer.end(), 0);
        errors.push_back(control(e.portable, buffer.data()));
    }
    // The board runs in minimal mode: the driver names each number it refused, and each number it had no
    // handler for, as it rebuilt it from the Windows code and the input length.
    const std::string log = machine_.debug_log();
    // Errors were pushed in table order, so index i ties each one to its entry. All controls are
    // sent before the log is fetched, and one copy of it serves every check.
    for (size_t i = 0; i < std::size(kEntries); ++i) {
        const Entry& e = kEntries[i];
        const bool refused = has_line_ending(log, "IOCTL " + hex(e.portable) + " unsupported in minimal mode");
        const bool unhandled = has_line_ending(log, "linux: " + hex(e.portable));
        SCOPED_TRACE(e.name);
        const uint32_t nr = e.portable & 0xFF;
        if (!e.minimal_allowed) {
            EXPECT_TRUE(refused);
            EXPECT_EQ(errors[i], ERROR_INVALID_PARAMETER);
        } else if (nr == 96) {
            // Retired: the dispatcher itself answers EINVAL.
            EXPECT_FALSE(refused);
            EXPECT_FALSE(unhandled);
            EXPECT_EQ(errors[i], ERROR_INVALID_PARAMETER);
        } else if (!e.served) {
            EXPECT_FALSE(refused);
            EXPECT_TRUE(unhandled);
            EXPECT_EQ(errors[i], ERROR_INVALID_FUNCTION);  // ENOTTY
        } else {
            EXPECT_FALSE(refused);
            // An all-zero record names no parameter, and the link controls need the bus check.
            if (nr != 54 && nr != 55 && nr != 97 && nr != 98) {
                EXPECT_FALSE(unhandled);
                EXPECT_NE(errors[i], ERROR_INVALID_FUNCTION);
            }
        }
    }
}

TEST_F(Boundary, AWrongLengthIsAnotherNumber) {
    uint8_t buffer[16] = {};
    const uint32_t api = 0x80086817u;
    EXPECT_EQ(control(api, buffer), 0u);
    uint32_t level = 0;
    std::memcpy(&level, buffer, 4);
    EXPECT_EQ(level, 61u);
    // The board runs in minimal mode, whose list holds no number of that size.
    EXPECT_EQ(control(api, buffer, 16), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(has_line_ending(machine_.debug_log(), "IOCTL 0x80106817 unsupported in minimal mode"));
}

TEST_F(Boundary, ABadBufferFaultsAndHarmsNeitherSide) {
    DWORD returned = 0;
    // An address in the lowest page, which a process normally has unmapped, so the record can be
    // neither read nor written.
    void* bad = reinterpret_cast<void*>(uintptr_t{0x10});
    EXPECT_FALSE(DeviceIoControl(handle_, windows_code(0x80086817u), bad, 8, bad, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    uint32_t api[2] = {};
    // Goes through the same handle after the fault, so a right answer shows that the connection
    // and the machine both outlived it.
    EXPECT_EQ(control(0x80086817u, api), 0u);
    EXPECT_EQ(api[0], 61u);
}

TEST_F(Boundary, OnlyAnAdministratorOpens) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    // Closed before the fork so that the child starts without a copy of the open device and has to
    // open it afresh.
    close();
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, because after setuid the child would no longer have the right to
        // change it. Exit code 10 marks a failure to drop root, which keeps it apart from a wrong
        // answer to the open.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
        HANDLE h = CreateFileW(u"\\\\.\\vrc0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // _exit skips the test framework's exit handlers and buffered output, which belong to the
        // parent. Code 11 means the open succeeded or failed with another error; the parent would
        // print it as raw status 2816, that is 11 * 256.
        _exit(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 11);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    open();
}

// GET_PARAM of one name: current value, default and source flags.
struct ParamAnswer {
    DWORD error;
    int32_t current, def;
    uint64_t source;
};

// Sends a zeroed record with the name at offset 0, so the name is terminated, and picks the answer
// from fixed offsets. The source flags fill the last 8 bytes, 8888 to 8895. The fields are copied
// even on failure, so check error before using them.
ParamAnswer get_param(Boundary* t, const char* name) {
    std::vector<uint8_t> record(kParamRecord);
    std::strcpy(reinterpret_cast<char*>(record.data()), name);
    ParamAnswer a{};
    a.error = t->control(0xE2C06836u, record.data());
    std::memcpy(&a.def, &record[168], 4);
    std::memcpy(&a.current, &record[4664], 4);
    std::memcpy(&a.source, &record[8888], 8);
    return a;
}

TEST_F(Boundary, ParametersSetWithinTheirBoundsAndPersistedValuesAreReadAtBoot) {
    // Builds a SET_PARAM record: name at offset 0, 32-bit value at offset 88, the rest zero.
    auto set = [&](const char* name, int32_t value) {
        std::vector<uint8_t> record(kParamSetRecord);
        std::strcpy(reinterpret_cast<char*>(record.data()), name);
        std::memcpy(&record[88], &value, 4);
        return control(0x50E06837u, record.data());
    };
    EXPECT_EQ(set("USE_MODULES", -1), 0u);
    EXPECT_EQ(set("USE_MODULES", 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(set("TESSELA_MAX_EBMAP_PROBE", 5), ERROR_ACCESS_DENIED);
    // An unknown name gives the error of a missing handler, not the one for a refused value.
    EXPECT_EQ(set("NO_SUCH_PARAMETER", 1), ERROR_INVALID_FUNCTION);
    ParamAnswer a = get_param(this, "WIN_BLOCK_SIZE");
    EXPECT_EQ(a.error, 0u);
    EXPECT_EQ(a.def, 512);
    EXPECT_EQ(a.current, 512);

    // A persisted value (what a program writes to the service's Parameters key) is applied at the next boot.
    close();
    ASSERT_EQ(machine_.stop(), 0) << machine_.err_text();
    {
        nrvstore::RegistryStore store(machine_.root());
        ASSERT_EQ(store.set_value("System\\CurrentControlSet\\Services\\nrvdrive\\Parameters",
                                  nrvstore::RegValue::dword("WIN_BLOCK_SIZE", 4096)),
                  0);
    }
    ASSERT_TRUE(machine_.start()) << machine_.err_text();
    open();
    a = get_param(this, "WIN_BLOCK_SIZE");
    EXPECT_EQ(a.error, 0u);
    // The persisted value replaces the current one only; the default still reads 512.
    EXPECT_EQ(a.def, 512);
    EXPECT_EQ(a.current, 4096);
    EXPECT_EQ(a.source & 1, 1u);
}

// INFO_PROC of one name with the data area behind the header.
struct Info {
    DWORD error = 0;
    uint32_t size = 0, type = 0, mode = 0;
    uint64_t value = 0;
    std::string data;
};

// A first pass with size 0 learns the type and size of a value, and a second pass with that size
// fetches the data.
TEST_F(Boundary, NamedValuesAreListedAndReadInTwoPasses) {
    auto info = [&](const std::string& name, uint32_t size, uint32_t type, uint32_t mode) {
        // The extra byte keeps &buffer[kProcHeader] a valid element when size is 0. The zero fill
        // also terminates the name, which is copied without its NUL and has to stay shorter than
        // the 256 bytes before the size field.
        std::vector<uint8_t> buffer(kProcHeader + size + 1);
        std::memcpy(buffer.data(), name.data(), name.size());
        std::memcpy(&buffer[256], &size, 4);
        std::memcpy(&buffer[260], &type, 4);
        std::memcpy(&buffer[264], &mode, 4);
        Info r;
        // The length covers the header alone, though the data area follows it in memory; adding
        // the data size would make it another number.
        r.error = control(0xC1186866u, buffer.data(), 280);
        std::memcpy(&r.size, &buffer[256], 4);
        std::memcpy(&r.type, &buffer[260], 4);
        std::memcpy(&r.mode, &buffer[264], 4);
        std::memcpy(&r.value, &buffer[272], 8);
        // Takes the size that was asked for, not the one answered, so it cannot read past the
        // buffer when the driver reports a larger value.
        r.data.assign(reinterpret_cast<const char*>(&buffer[kProcHeader]), size);
        return r;
    };
    Info list = info("", 0, 0, 0);
    ASSERT_EQ(list.error, 0u);
    EXPECT_EQ(list.type, 5u);
    ASSERT_GT(list.size, 0u);
    list = info("", list.size, 0, 0);
    ASSERT_EQ(list.error, 0u);
    // The explicit length of 16 keeps the NUL after the 15 characters, which proves that the entry
    // ends there. Names are listed with a leading dot but asked for without it.
    EXPECT_NE(list.data.find(std::string(".norvan.version\0", 16)), std::string::npos);
    EXPECT_NE(list.data.find(".norvan.vrc0.bus_id"), std::string::npos);

    Info version = info("norvan.version", 0, 0, 0);
    ASSERT_EQ(version.error, 0u);
    EXPECT_EQ(version.type, 6u);
    version = info("norvan.version", version.size, 6, 0x100);
    ASSERT_EQ(version.error, 0u);
    // The data has the length reported by the first pass, so this also checks that size: 34 bytes
    // with the newline and no NUL.
    EXPECT_EQ(version.data, "3.2.6.1212 pinnacles@a1b2c3d4e5f0\n");

    Info pages = info("norvan.vrc0.channels.0.geom.page-size", 0, 0, 0);
    ASSERT_EQ(pages.error, 0u);
    EXPECT_EQ(pages.type, 3u);
    EXPECT_EQ(pages.size, 4u);
    EXPECT_EQ(info("norvan.vrc0.channels.0.geom.page-size", 4, 3, 0x100).error, 0u);
    // Same node, size and type as the accepted call above; only the mode differs, so the refusal
    // comes from the mode.
    EXPECT_EQ(info("norvan.vrc0.channels.0.geom.page-size", 4, 3, 0x80).error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(info("norvan.vrc0.channels.0.geom.page-size", 2, 3, 0x100).error, 1450u);  // ENOMEM
    EXPECT_EQ(info("norvan.no.such.node", 0, 0, 0).error, 1168u);  // ENOENT
    EXPECT_NE(machine_.debug_log().find("Cannot find node norvan.no.such.node."), std::string::npos);
}

TEST_F(Boundary, IdentityAndRegisterControlsAnswerFromTheCard) {
    uint32_t firmware[6] = {};
    ASSERT_EQ(control(0x80186820u, firmware), 0u);
    uint8_t reg[40] = {};
    const uint32_t offset = 0x8000 + 0x1208, width = 2;  // the probe register, in pipeline 0's page
    std::memcpy(&reg[16], &offset, 4);
    std::memcpy(&reg[20], &width, 4);
    ASSERT_EQ(control(0xC028682Fu, reg), 0u);
    uint32_t value = 0;
    std::memcpy(&value, &reg[32], 4);
    // The first firmware word and a direct read of the probe register must agree, which ties the
    // two controls to the same card.
    EXPECT_EQ(value, firmware[0]);
    EXPECT_EQ(firmware[2], 7341069u);
    EXPECT_EQ(firmware[3], 0x700800u);

    // Lock mode admits only its own list.
    uint32_t lock[2] = {1, 77};
    ASSERT_EQ(control(0xC0086833u, lock), 0u);
    uint8_t sensors[56] = {};
    // GET_SENSORS is allowed in minimal mode, so this refusal can only come from the lock.
    EXPECT_EQ(control(0x80386819u, sensors), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(has_line_ending(machine_.debug_log(), "IOCTL 0x80386819 unsupported in lock mode"));
    uint32_t api[2] = {};
    EXPECT_EQ(control(0x80086817u, api), 0u);
    uint32_t leave[2] = {3, 0};
    EXPECT_EQ(control(0xC0086833u, leave), 0u);
    // The holder comes back as -1, seen here as unsigned, once the lock has ended.
    EXPECT_EQ(leave[1], 0xFFFFFFFFu);
}

}  // namespace
