// Event tracing: enable callbacks at registration and on consumer changes, the enabled test by
// level, keyword and channel, the System consumer's records in the event store, and the capture.
#include <cstring>

#include "kernel_fixture.h"
#include "nrvplat/services.h"
#include "nrvstore/event_store.h"
#include "nt/ntddk.h"

namespace {

constexpr GUID provider = {0x1234ABCD, 0x0102, 0xA0B0, {0x8A, 0xBC, 0x01, 0x02, 0x03, 0x04, 0x05, 0xFE}};
// Bit 63 is the keyword mask the System consumer enables providers with, as the registration test
// checks.
constexpr ULONGLONG system_keyword = 0x8000000000000000ull;

struct Enable {
    ULONG code;
    UCHAR level;
    ULONGLONG any, all;
};

// The context must be a pointer to a vector of Enable, so a test that registers this callback
// passes &enables. Calls are appended in order, which lets a test check each change by index.
void record_enable(const GUID*, ULONG code, UCHAR level, ULONGLONG any, ULONGLONG all, EVENT_FILTER_DESCRIPTOR*,
                   PVOID context) {
    static_cast<std::vector<Enable>*>(context)->push_back({code, level, any, all});
}

// The defaults, channel 8 and the system keyword, make an event the System consumer takes when its
// level is 4 or lower. Task 2 and opcode 11 are fixed so that the stored record can be checked
// against them.
EVENT_DESCRIPTOR event(USHORT id, UCHAR level, UCHAR channel = 8, ULONGLONG keyword = system_keyword) {
    EVENT_DESCRIPTOR d{};
    d.Id = id;
    d.Channel = channel;
    d.Level = level;
    d.Opcode = 11;
    d.Task = 2;
    d.Keyword = keyword;
    return d;
}

NTSTATUS write_text(REGHANDLE h, const EVENT_DESCRIPTOR& d, const char* text) {
    // The descriptor carries the address as an integer and the size counts the NUL. The text must
    // stay alive until EtwWrite returns.
    EVENT_DATA_DESCRIPTOR item{(ULONGLONG)(uintptr_t)text, (ULONG)std::strlen(text) + 1, 0};
    return EtwWrite(h, &d, nullptr, 1, &item);
}

}  // namespace

class EtwTest : public KernelTest {
protected:
    void TearDown() override {
        // Unregistering comes before the base teardown, because a registration still live at that
        // point is reported as a fault.
        if (handle) EtwUnregister(handle);
        KernelTest::TearDown();
    }
    std::vector<nrvstore::EventRecord> system_log() {
        std::vector<nrvstore::EventRecord> r;
        EXPECT_EQ(nrvstore::EventStore(root()).read(nrvstore::EventLogName::system, &r), 0);
        return r;
    }
    // Zero means nothing is registered. A test that unregisters by itself must set this back to
    // zero, or TearDown would unregister a stale handle.
    REGHANDLE handle = 0;
    // The callback writes here through its context pointer, so this has to outlive the
    // registration. TearDown unregisters before the members are destroyed.
    std::vector<Enable> enables;
};

TEST_F(EtwTest, EnableCallbackAtRegistrationAndAtEveryChange) {
    ASSERT_EQ(EtwRegister(&provider, record_enable, &enables, &handle), STATUS_SUCCESS);
    ASSERT_EQ(enables.size(), 1u);  // the System consumer is on from boot
    EXPECT_EQ(enables[0].code, EVENT_CONTROL_CODE_ENABLE_PROVIDER);
    EXPECT_EQ(enables[0].level, 4);
    EXPECT_EQ(enables[0].any, system_keyword);

    // With the System consumer off no consumer is left, so the provider is told to disable.
    nrvplat::set_system_log_consumer(false);
    ASSERT_EQ(enables.size(), 2u);
    EXPECT_EQ(enables[1].code, EVENT_CONTROL_CODE_DISABLE_PROVIDER);

    // As the only consumer now, the capture passes its own level and masks to the callback: level
    // 5, any 0x3, all 0x1.
    nrvplat::set_capture_consumer({true, 5, 0x3, 0x1});
    ASSERT_EQ(enables.size(), 3u);
    EXPECT_EQ(enables[2].code, EVENT_CONTROL_CODE_ENABLE_PROVIDER);
    EXPECT_EQ(enables[2].level, 5);
    EXPECT_EQ(enables[2].any, 0x3u);
    EXPECT_EQ(enables[2].all, 0x1u);

    EXPECT_EQ(EtwUnregister(handle), STATUS_SUCCESS);
    handle = 0;
    nrvplat::set_system_log_consumer(true);
    EXPECT_EQ(enables.size(), 3u);  // an unregistered provider hears nothing
}

TEST_F(EtwTest, EnabledByLevelKeywordAndChannel) {
    ASSERT_EQ(EtwRegister(&provider, nullptr, nullptr, &handle), STATUS_SUCCESS);
    // An event passes a consumer when its level is not above the consumer's and its keyword is
    // zero or satisfies both masks. The System consumer also wants its own channel, so event(7, 4,
    // 16) fails there despite a matching level and keyword.
    struct {
        EVENT_DESCRIPTOR d;
        bool system_only, with_capture;
    } cases[] = {
        {event(4, 4), true, true},
        {event(6, 2), true, true},
        {event(7, 5), false, false},                     // above the System level; not the capture's keyword
        {event(7, 5, 16, 0x4), false, true},             // within the capture's level and keywords
        {event(7, 4, 16), false, false},                 // the debug channel, keyword not the capture's
        {event(7, 4, 16, 0x4), false, true},             // matches the capture's keywords
        {event(7, 4, 16, 0x2), false, false},            // lacks the capture's required bit
        {event(7, 6, 8, system_keyword), false, false},  // above both levels
        {event(7, 3, 8, 0), true, true},                 // no keyword matches any consumer
    };
    for (const auto& c : cases) EXPECT_EQ(EtwEventEnabled(handle, &c.d), c.system_only) << c.d.Id << "/" << (int)c.d.Level;
    // An event is enabled if either consumer takes it. Here the keyword needs a bit of 0x6 and
    // must contain 0x4, so 0x4 passes while 0x2 matches the first mask but fails the second.
    nrvplat::set_capture_consumer({true, 5, 0x6, 0x4});
    for (const auto& c : cases) EXPECT_EQ(EtwEventEnabled(handle, &c.d), c.with_capture) << c.d.Id << "/" << (int)c.d.Level;
    nrvplat::set_system_log_consumer(false);
    nrvplat::set_capture_consumer({});
    // The first case passed both rounds, so its refusal now shows that nothing is enabled without
    // a consumer.
    EXPECT_FALSE(EtwEventEnabled(handle, &cases[0].d));
}

TEST_F(EtwTest, SystemConsumerWritesEventStoreRecords) {
    // Without this name the record would carry the GUID text as its provider, as the capture test
    // shows.
    nrvplat::set_provider_name(provider, "NorvanEventDriver");
    ASSERT_EQ(EtwRegister(&provider, nullptr, nullptr, &handle), STATUS_SUCCESS);
    nrvplat::clock_advance(1'000'000);
    ASSERT_EQ(write_text(handle, event(5, 3), "vrc0: attached"), STATUS_SUCCESS);
    ASSERT_EQ(write_text(handle, event(7, 5), "too verbose"), STATUS_SUCCESS);  // not taken
    auto log = system_log();
    ASSERT_EQ(log.size(), 1u);
    const auto& r = log[0];
    EXPECT_EQ(r.record_number, 1u);
    EXPECT_EQ(r.provider, "NorvanEventDriver");
    // The last eight GUID bytes are split, the first two forming the fourth group: 8A and BC print
    // as 8ABC.
    EXPECT_EQ(r.provider_guid, "{1234ABCD-0102-A0B0-8ABC-0102030405FE}");
    EXPECT_EQ(r.event_id, 5u);
    EXPECT_EQ(r.level, 3);
    EXPECT_EQ(r.task, 2);
    EXPECT_EQ(r.opcode, 11);
    EXPECT_EQ(r.keywords, system_keyword);
    EXPECT_EQ(r.channel, 8);
    EXPECT_EQ(r.computer, "NRVSIM");
    EXPECT_EQ(r.strings, std::vector<std::string>{"vrc0: attached"});
    EXPECT_EQ(r.kind, nrvstore::EventKind::trace);
    EXPECT_EQ(r.time_created, nrvplat::kernel_config().boot_system_time + 1'000'000);

    nrvplat::set_system_log_consumer(false);
    // A write that no consumer takes still succeeds, so the status alone does not tell whether a
    // record was made.
    ASSERT_EQ(write_text(handle, event(4, 4), "dropped"), STATUS_SUCCESS);
    EXPECT_EQ(system_log().size(), 1u);
}

TEST_F(EtwTest, CaptureKeepsEveryDataItem) {
    const GUID unnamed = {0xFEEDF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    ASSERT_EQ(EtwRegister(&unnamed, nullptr, nullptr, &handle), STATUS_SUCCESS);
    // A zero any-mask lets every keyword through, so the event is captured although its system
    // keyword matches no mask bit.
    nrvplat::set_capture_consumer({true, 4, 0, 0});
    const char text[] = "NULL";
    const UCHAR raw[] = {1, 0, 2};
    // The sizes are explicit: 5 is four letters and the NUL, and 3 spans the zero in the middle of
    // the raw bytes. The capture goes by these sizes and keeps all three raw bytes.
    EVENT_DATA_DESCRIPTOR items[2] = {{(ULONGLONG)(uintptr_t)text, 5, 0}, {(ULONGLONG)(uintptr_t)raw, 3, 0}};
    EVENT_DESCRIPTOR d = event(6, 2);
    ASSERT_EQ(EtwWrite(handle, &d, nullptr, 2, items), STATUS_SUCCESS);
    auto events = nrvplat::captured_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::memcmp(&events[0].provider, &unnamed, sizeof unnamed), 0);
    EXPECT_EQ(events[0].descriptor.Id, 6);
    ASSERT_EQ(events[0].data.size(), 2u);
    EXPECT_EQ(events[0].data[0], (std::vector<uint8_t>{'N', 'U', 'L', 'L', 0}));
    EXPECT_EQ(events[0].data[1], (std::vector<uint8_t>{1, 0, 2}));
    // The System record of a provider without a name carries its GUID text, one insert string per item.
    auto log = system_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].provider, "{FEEDF00D-0001-0002-0304-05060708090A}");
    // Insert strings end at the first NUL, so the bytes 1, 0, 2 shrink to the single character 01,
    // while the capture above kept them whole.
    EXPECT_EQ(log[0].strings, (std::vector<std::string>{"NULL", std::string(1, '\x01')}));
    nrvplat::clear_captured_events();
    EXPECT_TRUE(nrvplat::captured_events().empty());
}

TEST_F(EtwTest, StaleHandlesAndBadData) {
    ASSERT_EQ(EtwRegister(&provider, nullptr, nullptr, &handle), STATUS_SUCCESS);
    EVENT_DESCRIPTOR d = event(4, 4);
    // A null address with a non-zero size is refused, and the handle stays valid, since the
    // unregister that follows succeeds.
    EVENT_DATA_DESCRIPTOR bad{0, 8, 0};
    EXPECT_EQ(EtwWrite(handle, &d, nullptr, 1, &bad), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EtwUnregister(handle), STATUS_SUCCESS);
    EXPECT_EQ(EtwUnregister(handle), STATUS_INVALID_HANDLE);
    EXPECT_FALSE(EtwEventEnabled(handle, &d));
    EXPECT_EQ(write_text(handle, d, "late"), STATUS_INVALID_HANDLE);
    handle = 0;
    EXPECT_EQ(nrvplat::live_trace_registrations(), 0u);
}

TEST_F(EtwTest, RegistrationLeftAtStopIsReported) {
    expect_fault("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS");
    // A local handle is used on purpose: TearDown looks only at the member, so this registration
    // is still live when the base teardown runs and raises the expected fault.
    REGHANDLE left = 0;
    ASSERT_EQ(EtwRegister(&provider, nullptr, nullptr, &left), STATUS_SUCCESS);
    EXPECT_EQ(nrvplat::live_trace_registrations(), 1u);
}
