// knrv_print's destinations by level, verbose setting and system version; the provider registration
// and enable callback; the verbose setting read from the registry.
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "nrv-port/knrv_etw.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace {

// Stands for the driver object: the error log needs one to write for.
alignas(16) unsigned char fake_driver_object[256];

// Gives each test a registered provider, a consumer that takes events up to level 4, verbose
// logging switched on and empty captures. Derived fixtures change the reported system version,
// which moves knrv_print's output from events to the error log.
class LogTest : public KernelTest {
protected:
    // Called through configure() while the fixture is being set up, when the object is complete,
    // so an override in a derived fixture takes effect. The default version is one on which
    // messages are written as events.
    virtual nrvplat::OsVersion version() const { return nrvplat::OsVersion{}; }

    void configure(nrvplat::KernelConfig& config) override { config.version = version(); }

    // The simulated version has to be in place before knrv_read_system_version picks it up, and
    // the consumer is set before the provider registers. Captures are cleared last, so output from
    // the setup itself does not upset the counts in the tests.
    void SetUp() override {
        KernelTest::SetUp();
        knrv_read_system_version();
        knrv_globals.log_verbose = 1;
        knrv_globals.driver_object = reinterpret_cast<DRIVER_OBJECT*>(fake_driver_object);
        nrvplat::set_system_log_consumer(false);
        listen(4, KNRV_KEYWORD_SYSTEM);
        ASSERT_EQ(knrv_etw_register(), 0);
        nrvplat::clear_debug_capture();
        nrvplat::clear_captured_events();
    }

    // knrv_globals outlives a test, so the fields changed here are put back. The pool check shows
    // that each event's text buffer was freed, also in tests where the message was cut or dropped.
    // Some tests have already unregistered the provider, so the first call may find nothing to do.
    void TearDown() override {
        knrv_etw_unregister();
        nrvplat::set_capture_consumer(nrvplat::ConsumerState{});
        knrv_globals.driver_object = nullptr;
        knrv_globals.log_verbose = 1;
        EXPECT_EQ(nrvplat::pool_stats("nrve").live_count, 0u);
        KernelTest::TearDown();
    }

    // The level is the highest event level the consumer takes, and lower numbers are more severe:
    // 4 admits information, warnings and errors, 3 only the last two. match_any is the keyword
    // mask an event has to match.
    static void listen(uint8_t level, uint64_t match_any) {
        nrvplat::ConsumerState state;
        state.enabled = true;
        state.level = level;
        state.match_any = match_any;
        nrvplat::set_capture_consumer(state);
    }

    // The terminating null is part of the event's data and stays in the returned string, which is
    // why the expected texts append '\0'.
    static std::string text_of(const nrvplat::TraceEvent& event) {
        const std::vector<uint8_t>& item = event.data.at(0);
        return std::string(item.begin(), item.end());
    }
};

class LogPreVista : public LogTest {
protected:
    nrvplat::OsVersion version() const override {
        // Version 5.2 lies below 6.0, the first with this kind of event, so messages go to the
        // error log instead.
        nrvplat::OsVersion v;
        v.major = 5;
        v.minor = 2;
        v.build = 3790;
        return v;
    }
};

// Verbose messages travel one level past informational, so a reader (the machine's console) can leave
// them out; the event log still sees them as information.
constexpr uint32_t kVerboseDebugLevel = DPFLTR_INFO_LEVEL + 1;

// One call of knrv_print and where it should arrive: the verbose setting in force, the level seen
// in debug output and the identifier of the record written.
struct PrintCase {
    int level;
    int verbose;
    uint32_t debug_level;
    int event;  // 0: none written
};

// Lets the test framework print a failing case in words instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const PrintCase& c) {
    return os << "level " << c.level << " verbose " << c.verbose;
}

class PrintVista : public LogTest, public ::testing::WithParamInterface<PrintCase> {};

// Debug output is expected in each case, whatever the verbose setting, whereas the event depends
// on level and setting. The error log has to stay empty on this system version.
TEST_P(PrintVista, ReachesDebugOutputAndTheEventForItsLevel) {
    const PrintCase c = GetParam();
    knrv_globals.log_verbose = c.verbose;
    knrv_print("disk %s at %d\n", c.level, "vrc0", 3);

    const auto lines = nrvplat::debug_capture();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].component, 77u);
    EXPECT_EQ(lines[0].level, c.debug_level);
    EXPECT_EQ(lines[0].text, "disk vrc0 at 3\n");

    const auto events = nrvplat::captured_events();
    EXPECT_TRUE(nrvplat::error_log_capture().empty());
    if (c.event == 0) {
        EXPECT_TRUE(events.empty());
        return;
    }
    ASSERT_EQ(events.size(), 1u);
    const EVENT_DESCRIPTOR& d = events[0].descriptor;
    EXPECT_EQ(memcmp(&events[0].provider, &knrv_provider_guid, sizeof(GUID)), 0);
    EXPECT_EQ(d.Id, c.event);
    EXPECT_EQ(d.Version, 0);
    EXPECT_EQ(d.Channel, 8);
    // The event's own level follows from its identifier: 4 is information (4), 5 a warning (3) and
    // 6 an error (2). The consumer's level is compared with this number, not with the level given
    // to knrv_print.
    EXPECT_EQ(d.Level, c.event == 4 ? 4 : c.event == 5 ? 3 : 2);
    EXPECT_EQ(d.Opcode, 11);
    EXPECT_EQ(d.Task, 2);
    EXPECT_EQ(d.Keyword, 0x8000000000000000ull);
    ASSERT_EQ(events[0].data.size(), 1u);
    EXPECT_EQ(text_of(events[0]), std::string("disk vrc0 at 3\n") + '\0');
}

// Only level 0 depends on the verbose setting, and level 1 is written even with it off. Levels
// outside 0 to 3, here 7 and -1, appear as errors in debug output but are written as event 4, the
// informational one.
INSTANTIATE_TEST_SUITE_P(Levels, PrintVista,
                         ::testing::Values(PrintCase{0, 0, kVerboseDebugLevel, 0}, PrintCase{0, 1, kVerboseDebugLevel, 4},
                                           PrintCase{1, 0, DPFLTR_INFO_LEVEL, 4}, PrintCase{1, 1, DPFLTR_INFO_LEVEL, 4},
                                           PrintCase{2, 0, DPFLTR_WARNING_LEVEL, 5},
                                           PrintCase{3, 0, DPFLTR_ERROR_LEVEL, 6},
                                           PrintCase{7, 0, DPFLTR_ERROR_LEVEL, 4},
                                           PrintCase{-1, 0, DPFLTR_ERROR_LEVEL, 4}));

class PrintPreVista : public LogPreVista, public ::testing::WithParamInterface<PrintCase> {};

// On these systems `event` holds the error-log code instead (0: nothing written).
TEST_P(PrintPreVista, ReachesDebugOutputAndTheErrorLog) {
    const PrintCase c = GetParam();
    knrv_globals.log_verbose = c.verbose;
    knrv_print("disk %s at %d\n", c.level, "vrc0", 3);

    const auto lines = nrvplat::debug_capture();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.debug_level);
    EXPECT_TRUE(nrvplat::captured_events().empty());
    const auto records = nrvplat::error_log_capture();
    if (c.event == 0) {
        EXPECT_TRUE(records.empty());
        return;
    }
    ASSERT_EQ(records.size(), 1u);
    // Codes such as 0xE0070004 do not fit a positive int and are held as negative numbers in the
    // case, so they are cast back before comparing.
    EXPECT_EQ(records[0].error_code, (uint32_t)c.event);
    ASSERT_EQ(records[0].strings.size(), 1u);
    EXPECT_EQ(records[0].strings[0], u"disk vrc0 at 3\n");
    EXPECT_TRUE(records[0].dump_data.empty());
}

// Verbose and informational messages share one code, so the error log cannot tell them apart. Only
// debug output keeps the difference.
INSTANTIATE_TEST_SUITE_P(
    Levels, PrintPreVista,
    ::testing::Values(PrintCase{0, 0, kVerboseDebugLevel, 0}, PrintCase{0, 1, kVerboseDebugLevel, (int)0x60070002},
                      PrintCase{1, 0, DPFLTR_INFO_LEVEL, (int)0x60070002},
                      PrintCase{2, 0, DPFLTR_WARNING_LEVEL, (int)0xA0070003},
                      PrintCase{3, 0, DPFLTR_ERROR_LEVEL, (int)0xE0070004}));

// The letters cycle, so a copy starting at the wrong place would not match. Only the error-log
// string is shortened, and debug output keeps all 200 characters.
TEST_F(LogPreVista, LongMessageKeepsFirst95Characters) {
    std::string message;
    for (int i = 0; i < 200; i++) {
        message += (char)('a' + i % 26);
    }
    knrv_print("%s", KNRV_LEVEL_ERROR, message.c_str());
    const auto records = nrvplat::error_log_capture();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].strings.size(), 1u);
    const std::u16string expected(message.begin(), message.begin() + 95);
    EXPECT_EQ(records[0].strings[0], expected);
    EXPECT_EQ(nrvplat::debug_capture().at(0).text, message);
}

// Two separate reasons for a missing record: no driver object to write for, and no memory for the
// log entry. Neither may stop the debug output, hence the two captured lines.
TEST_F(LogPreVista, NothingWithoutDriverObjectOrEntry) {
    knrv_globals.driver_object = nullptr;
    knrv_print("no object\n", KNRV_LEVEL_ERROR);
    // Restored so that the second message can fail only because of the refused allocation.
    knrv_globals.driver_object = reinterpret_cast<DRIVER_OBJECT*>(fake_driver_object);
    nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::every, "ElogE", 0, 0});
    knrv_print("no entry\n", KNRV_LEVEL_ERROR);
    nrvplat::clear_pool_fail_rules();
    EXPECT_TRUE(nrvplat::error_log_capture().empty());
    EXPECT_EQ(nrvplat::debug_capture().size(), 2u);
}

// With the terminating null, 4095 characters make 4096 bytes, so a 5000-character message loses
// its last 905.
TEST_F(LogTest, LongMessageIsCutTo4095Characters) {
    const std::string message(5000, 'm');
    knrv_print("%s", KNRV_LEVEL_WARNING, message.c_str());
    const auto events = nrvplat::captured_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(text_of(events[0]), std::string(4095, 'm') + '\0');
}

TEST_F(LogTest, NullTextTravelsAsNULL) {
    knrv_print(nullptr, KNRV_LEVEL_INFO);
    const auto events = nrvplat::captured_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(text_of(events[0]), std::string("NULL") + '\0');
}

// The event's text is built in a buffer from the "nrve" pool, while debug output does not need
// one. When that allocation is refused, the event is dropped and the message still shows up for a
// debugger.
TEST_F(LogTest, MessageWithoutBufferReachesOnlyDebugOutput) {
    nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::every, "nrve", 0, 0});
    knrv_print("dropped\n", KNRV_LEVEL_ERROR);
    nrvplat::clear_pool_fail_rules();
    EXPECT_TRUE(nrvplat::captured_events().empty());
    ASSERT_EQ(nrvplat::debug_capture().size(), 1u);
    EXPECT_EQ(nrvplat::debug_capture()[0].text, "dropped\n");
}

// The consumer changes while the provider stays registered, so the new level and keywords have to
// reach it through the enable callback and apply from the next message on.
TEST_F(LogTest, EnableCallbackDecidesPerEvent) {
    // A consumer at warning level takes warnings and errors only.
    listen(3, KNRV_KEYWORD_SYSTEM);
    knrv_print("info\n", KNRV_LEVEL_INFO);
    knrv_print("warn\n", KNRV_LEVEL_WARNING);
    knrv_print("err\n", KNRV_LEVEL_ERROR);
    auto events = nrvplat::captured_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].descriptor.Id, 5);
    EXPECT_EQ(events[1].descriptor.Id, 6);

    // Keywords that do not match the events' keyword switch all of them off, as does disabling.
    nrvplat::clear_captured_events();
    listen(4, KNRV_KEYWORD_DEBUG);
    knrv_print("err\n", KNRV_LEVEL_ERROR);
    nrvplat::set_capture_consumer(nrvplat::ConsumerState{});
    knrv_print("err\n", KNRV_LEVEL_ERROR);
    EXPECT_TRUE(nrvplat::captured_events().empty());
}

// A second registration reports success without adding another one, so a single unregister is
// enough to remove it. Messages printed afterwards write no event.
TEST_F(LogTest, ProviderRegistersOnceAndUnregisters) {
    EXPECT_EQ(nrvplat::live_trace_registrations(), 1u);
    EXPECT_EQ(knrv_etw_register(), 0);
    EXPECT_EQ(nrvplat::live_trace_registrations(), 1u);
    knrv_etw_unregister();
    EXPECT_EQ(nrvplat::live_trace_registrations(), 0u);
    EXPECT_FALSE(knrv_etw_registered());
    knrv_print("after unload\n", KNRV_LEVEL_ERROR);
    EXPECT_TRUE(nrvplat::captured_events().empty());
    // The provider is already gone here, and TearDown unregisters once more, so repeated calls
    // have to be harmless.
    knrv_etw_unregister();
}

// The consumer from SetUp would accept an informational event, so the empty capture shows that
// none was written.
TEST_F(LogTest, DebugPrintGoesToDebugOutputOnly) {
    knrv_debug_print("trace %u\n", 9u);
    const auto lines = nrvplat::debug_capture();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].component, 77u);
    EXPECT_EQ(lines[0].level, DPFLTR_INFO_LEVEL);
    EXPECT_EQ(lines[0].text, "trace 9\n");
    EXPECT_TRUE(nrvplat::captured_events().empty());
}

class VerboseSetting : public KernelTest {
protected:
    static constexpr const char16_t* service = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\nrvdrive";

    // The caller owns the returned handle and closes it. The attributes refer to the characters of
    // path without copying them, so path has to outlive the create call. An existing key is
    // opened, which allows several set_value calls in one test.
    static HANDLE create_key(const std::u16string& path) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key = nullptr;
        ULONG disposition = 0;
        EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition),
                  STATUS_SUCCESS);
        return key;
    }

    // Creates the service key and its Parameters key one level at a time, as the kernel requires.
    static void set_value(ULONG type, const void* data, ULONG size) {
        std::u16string path = u"\\Registry\\Machine";
        HANDLE key = nullptr;
        for (const char16_t* part : {u"SYSTEM", u"CurrentControlSet", u"Services", u"nrvdrive", u"Parameters"}) {
            // Closes the parent before its child is created. The child is named by its full path,
            // so the parent's handle is not needed.
            if (key != nullptr) {
                ZwClose(key);
            }
            path += u"\\";
            path += part;
            key = create_key(path);
        }
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, KNRV_VERBOSE_VALUE_NAME);
        EXPECT_EQ(ZwSetValueKey(key, &name, 0, type, const_cast<void*>(data), size), STATUS_SUCCESS);
        ZwClose(key);
    }

    // Passes the path of the service key, not of Parameters, which the reader has to find beneath
    // it.
    static int read_setting() {
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, service);
        return knrv_log_read_verbose(&path);
    }

    // The "temp" pool holds the reader's buffers, and the count shows that its failure paths free
    // them too.
    void TearDown() override {
        knrv_globals.log_verbose = 1;
        EXPECT_EQ(nrvplat::pool_stats("temp").live_count, 0u);
        KernelTest::TearDown();
    }
};

TEST_F(VerboseSetting, ReadsFirstFourDataBytes) {
    const ULONG zero = 0;
    set_value(REG_DWORD, &zero, sizeof(zero));
    knrv_globals.log_verbose = 1;
    EXPECT_EQ(read_setting(), 0);
    EXPECT_EQ(knrv_globals.log_verbose, 0);

    // The first four bytes, read in little-endian order, give 5. Had the two 0xFF bytes been taken
    // in, the result would differ.
    const uint8_t binary[6] = {5, 0, 0, 0, 0xFF, 0xFF};
    set_value(REG_BINARY, binary, sizeof(binary));
    EXPECT_EQ(read_setting(), 0);
    EXPECT_EQ(knrv_globals.log_verbose, 5);

    // Longer than the first answer holds: its leading bytes still count.
    uint8_t blob[40] = {};
    // The marker sits in the fifth byte, just past those that count. The setting still holds 5
    // from the previous step, so reading 0 proves that it was updated.
    blob[4] = 0x77;
    set_value(REG_BINARY, blob, sizeof(blob));
    EXPECT_EQ(read_setting(), 0);
    EXPECT_EQ(knrv_globals.log_verbose, 0);
}

// A missing key is an error, but a value shorter than four bytes is ignored and the call still
// succeeds. The two bytes are zero, so using them by mistake would turn the setting from 1 to 0.
TEST_F(VerboseSetting, MissingOrShortValueKeepsDefault) {
    knrv_globals.log_verbose = 1;
    EXPECT_LT(read_setting(), 0);  // no Parameters key at all
    EXPECT_EQ(knrv_globals.log_verbose, 1);

    const uint8_t short_value[2] = {0, 0};
    set_value(REG_BINARY, short_value, sizeof(short_value));
    EXPECT_EQ(read_setting(), 0);
    EXPECT_EQ(knrv_globals.log_verbose, 1);
}

// Refuses each "temp" allocation at first, so not even the key's path can be built, and the reader
// answers -12, out of memory. The setting keeps the value it had before the call.
TEST_F(VerboseSetting, WithoutMemoryKeepsDefault) {
    nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::every, "temp", 0, 0});
    knrv_globals.log_verbose = 1;
    EXPECT_EQ(read_setting(), -12);
    nrvplat::clear_pool_fail_rules();
    EXPECT_EQ(knrv_globals.log_verbose, 1);

    // A long value needs a second buffer after the path's.
    const uint8_t blob[40] = {};
    set_value(REG_BINARY, blob, sizeof(blob));
    // Lets the path's buffer through and refuses only the second allocation, the one for the
    // 40-byte value.
    nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::nth, "temp", 2, 0});
    EXPECT_EQ(read_setting(), -12);
    nrvplat::clear_pool_fail_rules();
    EXPECT_EQ(knrv_globals.log_verbose, 1);
}

}  // namespace
