// The classic event log over the event store: which log a source opens, the record layout byte by byte,
// newest first as many as fit, a buffer too small for the next record, the end, and refused calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nrvstore/event_store.h"
#include "nrvstore/registry_store.h"
#include "scripted_device.h"
#include "win32/windows.h"

namespace {

using nrvstore::EventKind;
using nrvstore::EventLogName;
using nrvstore::EventRecord;

// 2013-05-01T12:00:00Z in 100 ns units since 1601, and in seconds since 1970.
constexpr uint64_t may_first_noon = 130'118'832'000'000'000ull;
// The same moment as above: 130118832000000000 / 10000000 = 13011883200 seconds since 1601, less
// the 11644473600 seconds between 1601 and 1970.
constexpr DWORD may_first_noon_unix = 1367409600;
constexpr DWORD read_backwards = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ;

// The whole 32-bit code is kept as the event id and its upper half again as the qualifiers:
// 0xA0070003 gives 0xA007.
EventRecord errorlog_record(uint32_t code, uint8_t level, std::vector<std::string> strings) {
    EventRecord r;
    r.time_created = may_first_noon;
    r.provider = "nrvdrive";
    r.event_id = code;
    r.qualifiers = code >> 16;
    r.level = level;
    r.task = 3;
    r.computer = "NRVSIM";
    r.strings = std::move(strings);
    r.kind = EventKind::errorlog;
    return r;
}

// Copies the bytes instead of casting the pointer, so the offset need not be aligned.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
// The text as it stands in a record: 16-bit units, low byte first, with the closing NUL included.
std::vector<uint8_t> wide(const std::u16string& s) {
    std::vector<uint8_t> b;
    for (char16_t c : s + u'\0') {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

// Fixture with a store of its own. Tests append records through EventStore and read them back
// through the classic calls, so both sides must agree on the root folder.
class ClassicLog : public ::testing::Test {
protected:
    void SetUp() override {
        // Registers nrvdrive as a source under the System log; without this key it would open the
        // application log like an unknown name.
        ASSERT_EQ(nrvstore::RegistryStore(root_.path())
                      .create_key("SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\nrvdrive", false, nullptr,
                                  nullptr),
                  0);
    }
    void add(EventRecord r, EventLogName log = EventLogName::system) {
        ASSERT_EQ(nrvstore::EventStore(root_.path()).append(log, &r), 0);
    }
    // Every record of the source's log, newest first, read with buffers of the size given.
    static std::vector<std::vector<uint8_t>> read_all(const char16_t* source, DWORD size, int* reads = nullptr) {
        HANDLE log = OpenEventLogW(nullptr, source);
        EXPECT_NE(log, nullptr) << GetLastError();
        std::vector<std::vector<uint8_t>> records;
        std::vector<uint8_t> buffer(size);
        DWORD read = 0, needed = 0;
        int calls = 0;
        while (ReadEventLogW(log, read_backwards, 0, buffer.data(), size, &read, &needed)) {
            calls++;
            // One read can bring several records back to back. Each begins with its own length,
            // which is the step to the next one.
            for (DWORD at = 0; at < read; at += u32(buffer, at))
                records.emplace_back(buffer.begin() + at, buffer.begin() + at + u32(buffer, at));
        }
        // Checked before the log is closed, while the error is still that of the last read. A
        // buffer too small for a record would also end the loop, and this line tells the two
        // apart.
        EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
        EXPECT_TRUE(CloseEventLog(log));
        if (reads) *reads = calls;
        return records;
    }
    ScriptedRoot root_;
};

// The expected offsets are computed, then compared with the bytes. The two names take 18 + 14 = 32
// bytes behind the fixed 56, so the strings start at 88, already a multiple of 4. They take 20 + 2
// bytes, which puts the data at 110. Its 3 bytes end at 113, padded to 116, and the closing length
// makes 120.
TEST_F(ClassicLog, ARecordHasTheClassicLayout) {
    EventRecord r = errorlog_record(0xA0070003, 3, {"vrc0: hot", ""});
    r.data = {0x11, 0x22, 0x33};
    add(r);
    const auto records = read_all(u"nrvdrive", 65536);
    ASSERT_EQ(records.size(), 1u);
    const std::vector<uint8_t>& b = records[0];
    std::vector<uint8_t> names = wide(u"nrvdrive");
    const std::vector<uint8_t> computer = wide(u"NRVSIM");
    names.insert(names.end(), computer.begin(), computer.end());
    const size_t strings_at = (56 + names.size() + 3) & ~size_t{3};
    std::vector<uint8_t> strings = wide(u"vrc0: hot");
    // The second string is empty, so it adds just its NUL, two zero bytes; it still counts as one
    // of the 2 strings.
    strings.push_back(0);
    strings.push_back(0);
    const size_t data_at = strings_at + strings.size();
    const size_t length = ((data_at + 3 + 3) & ~size_t{3}) + 4;
    ASSERT_EQ(b.size(), length);
    EXPECT_EQ(u32(b, 0), length);
    EXPECT_EQ(u32(b, 4), 0x654C664Cu);
    EXPECT_EQ(u32(b, 8), 1u);
    EXPECT_EQ(u32(b, 12), may_first_noon_unix);
    EXPECT_EQ(u32(b, 16), may_first_noon_unix);
    EXPECT_EQ(u32(b, 20), 0xA0070003u);
    EXPECT_EQ(u16(b, 24), EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(u16(b, 26), 2u);
    EXPECT_EQ(u16(b, 28), 3u);
    EXPECT_EQ(u32(b, 36), strings_at);
    EXPECT_EQ(u32(b, 40), 0u);
    EXPECT_EQ(u32(b, 48), 3u);
    EXPECT_EQ(u32(b, 52), data_at);
    EXPECT_TRUE(std::equal(names.begin(), names.end(), b.begin() + 56));
    EXPECT_TRUE(std::equal(strings.begin(), strings.end(), b.begin() + static_cast<long>(strings_at)));
    EXPECT_EQ(b[data_at], 0x11);
    EXPECT_EQ(b[data_at + 2], 0x33);
    // The length stands at both ends of the record, so a reader can also step backwards from its
    // end.
    EXPECT_EQ(u32(b, length - 4), length);
}

// Levels 1 and 2 both read as errors, 3 as a warning, and 4, 0 and 5 as information.
TEST_F(ClassicLog, RecordsComeNewestFirstWithTheirTypesAsManyAsFit) {
    const struct {
        uint8_t level;
        WORD type;
    } levels[] = {{1, EVENTLOG_ERROR_TYPE}, {2, EVENTLOG_ERROR_TYPE}, {3, EVENTLOG_WARNING_TYPE},
                  {4, EVENTLOG_INFORMATION_TYPE}, {0, EVENTLOG_INFORMATION_TYPE}, {5, EVENTLOG_INFORMATION_TYPE}};
    for (const auto& l : levels) add(errorlog_record(0x60070002, l.level, {"text"}));
    int reads = 0;
    const auto together = read_all(u"nrvdrive", 65536, &reads);
    EXPECT_EQ(reads, 1);
    ASSERT_EQ(together.size(), std::size(levels));
    for (size_t i = 0; i < together.size(); ++i) {
        // Record numbers start at 1 and follow the order of writing. Read backwards, the six
        // records come as 6 down to 1, and their types in the reverse of the table.
        EXPECT_EQ(u32(together[i], 8), std::size(levels) - i);
        EXPECT_EQ(u16(together[i], 24), levels[std::size(levels) - 1 - i].type);
    }
    // A buffer of one record and a half takes one at a time.
    const auto one_by_one = read_all(u"nrvdrive", static_cast<DWORD>(together[0].size() * 3 / 2), &reads);
    // All six records carry the same texts and so have the same size; one fits into a buffer of
    // one and a half, two do not, and it takes six reads.
    EXPECT_EQ(reads, static_cast<int>(std::size(levels)));
    EXPECT_EQ(one_by_one, together);
}

// The short record is written last, so it is the next one backwards. Even it cannot fit in 64
// bytes, as the fixed part and the two names alone need 88. The failed read must report the size
// without moving on.
TEST_F(ClassicLog, ABufferTooSmallForTheNextRecordNamesItsSize) {
    add(errorlog_record(0x60070002, 4, {"a long text to make the record longer than a small buffer"}));
    add(errorlog_record(0x60070002, 4, {"short"}));
    HANDLE log = OpenEventLogW(nullptr, u"nrvdrive");
    ASSERT_NE(log, nullptr);
    std::vector<uint8_t> buffer(64);
    DWORD read = 7, needed = 0;
    EXPECT_FALSE(ReadEventLogW(log, read_backwards, 0, buffer.data(), 64, &read, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(read, 0u);
    // Grown to exactly the size reported, which must then be enough.
    buffer.resize(needed);
    ASSERT_TRUE(ReadEventLogW(log, read_backwards, 0, buffer.data(), needed, &read, &needed));
    EXPECT_EQ(u32(buffer, 8), 2u);  // the same record, not the one after it
    EXPECT_EQ(read, u32(buffer, 0));
    CloseEventLog(log);
}

// The registered source is found in any case and sees the one system record; a name without a key
// gets the two application records.
TEST_F(ClassicLog, ASourceOfTheSystemLogOpensItAndAnyOtherTheApplicationLog) {
    add(errorlog_record(0x60070002, 4, {"system"}));
    add(errorlog_record(0x60070002, 4, {"application"}), EventLogName::application);
    add(errorlog_record(0x60070002, 4, {"application 2"}), EventLogName::application);
    EXPECT_EQ(read_all(u"NRVDRIVE", 65536).size(), 1u);
    EXPECT_EQ(read_all(u"SomeApplication", 65536).size(), 2u);
}

TEST_F(ClassicLog, CallsOutsideWhatIsOfferedAreRefused) {
    EXPECT_EQ(OpenEventLogW(u"\\\\otherhost", u"nrvdrive"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenEventLogW(nullptr, u""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE log = OpenEventLogW(nullptr, u"nrvdrive");
    ASSERT_NE(log, nullptr);
    uint8_t buffer[256];
    DWORD read = 0, needed = 0;
    // Reading without the backwards flag is refused.
    EXPECT_FALSE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ, 0, buffer, 256, &read, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Nothing was added in this test, so the first read is already at the end.
    EXPECT_FALSE(ReadEventLogW(log, read_backwards, 0, buffer, 256, &read, &needed));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_TRUE(CloseEventLog(log));
    EXPECT_FALSE(CloseEventLog(log));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Kept for last, because from here on OpenEventLogW has no root folder to look in, and the
    // source it opened above is refused.
    unsetenv("NRV_SIM_ROOT");
    EXPECT_EQ(OpenEventLogW(nullptr, u"nrvdrive"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
