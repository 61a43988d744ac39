// nrv-win-syslog-legacy's pieces in a child of the test, with the driver file's message table: the
// line of a record, the record walk over hand-made and damaged buffers, inserts the record lacks, and
// the parameter inserts.
#include "classic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "message_module.h"
#include "program_run.h"
#include "scripted_device.h"

namespace {

using nrvsyslog::message_module;

// 2013-05-01T12:00:00Z.
constexpr DWORD may_first_noon = 1367409600;
constexpr DWORD info_code = 0x60070002;
// The text of this message takes eight inserts, as the expected line in the test of lacking
// inserts shows: one before "():", one between the quotes and six behind commas.
constexpr DWORD debug_trace_message = 0xB0000007;

// A record as the classic log lays it out; the fields a damaged record gets wrong are set after.
struct Record {
    std::u16string source = u"nrvdrive";
    WORD type = EVENTLOG_INFORMATION_TYPE;
    DWORD event_id = info_code;
    std::vector<std::u16string> strings;

    // The header is filled in last, because its length and offsets are known only once the rest is
    // laid out. With the one string "mine", 56 header bytes, 18 for "nrvdrive" and 14 for "NRVSIM"
    // put the strings at 88; they end at 98, padding takes that to 100 and the closing length
    // makes 104.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b(sizeof(EVENTLOGRECORD), 0);
        auto put_wide = [&](const std::u16string& s) {
            // The terminator is stored with the text, low byte first, so the next name or string
            // begins right behind it.
            for (char16_t c : s + u'\0') {
                b.push_back(static_cast<uint8_t>(c));
                b.push_back(static_cast<uint8_t>(c >> 8));
            }
        };
        put_wide(source);
        put_wide(u"NRVSIM");
        const size_t strings_at = b.size();
        for (const std::u16string& s : strings) put_wide(s);
        while (b.size() % 4) b.push_back(0);
        // Room for the copy of the length that closes a record; it has to be added before the size
        // goes into h.Length.
        b.resize(b.size() + 4);
        EVENTLOGRECORD h{};
        h.Length = static_cast<DWORD>(b.size());
        h.Reserved = 0x654C664C;
        h.TimeGenerated = h.TimeWritten = may_first_noon;
        h.EventID = event_id;
        h.EventType = type;
        h.NumStrings = static_cast<WORD>(strings.size());
        // The record has no user SID and no data, and their lengths stay zero, so all three
        // offsets may name the place where the strings begin.
        h.StringOffset = h.UserSidOffset = h.DataOffset = static_cast<DWORD>(strings_at);
        std::memcpy(b.data(), &h, sizeof h);
        std::memcpy(b.data() + b.size() - 4, &h.Length, 4);
        return b;
    }
};

// The offset counts from the start of the buffer, so a record is damaged while it still stands
// alone, before join.
void set32(std::vector<uint8_t>* b, size_t at, DWORD v) { std::memcpy(b->data() + at, &v, 4); }

std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>>& records) {
    std::vector<uint8_t> all;
    for (const auto& r : records) all.insert(all.end(), r.begin(), r.end());
    return all;
}

const std::string kPrefix = "2013-05-01:T12:00:00.000Z - ";

class Classic : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::u16string path(NRV_DRIVER_IMAGE, NRV_DRIVER_IMAGE + std::strlen(NRV_DRIVER_IMAGE));
        // Loaded as a data file, the driver image serves for its message table and none of its
        // code runs.
        message_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    static void TearDownTestSuite() {
        FreeLibrary(message_module);
        message_module = nullptr;
    }
    void SetUp() override { ASSERT_NE(message_module, nullptr) << GetLastError(); }

    // What print_records writes for the bytes.
    static std::string printed(const std::vector<uint8_t>& buffer) {
        const ProgramResult r = run_in_child([&] {
            nrvsyslog::print_records(buffer.data(), static_cast<DWORD>(buffer.size()));
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        return r.out;
    }
};

TEST_F(Classic, ARecordOfTheDriverPrintsItsTimeTypeAndMessage) {
    // Types 16 and 0 are neither information, warning nor error, and both are expected to fall
    // back to ERROR.
    const struct {
        WORD type;
        std::string word;
    } cases[] = {{EVENTLOG_INFORMATION_TYPE, "INFO"}, {EVENTLOG_WARNING_TYPE, "WARNING"},
                 {EVENTLOG_ERROR_TYPE, "ERROR"},      {16, "ERROR"}, {0, "ERROR"}};
    for (const auto& c : cases) {
        Record r;
        r.type = c.type;
        r.strings = {u"vrc0: attached"};
        EXPECT_EQ(printed(r.bytes()), kPrefix + c.word + " - nrvdrive - vrc0: attached\r\n") << c.type;
    }
}

TEST_F(Classic, RecordsOfOtherSourcesAreSkipped) {
    Record driver, other, other_case;
    driver.strings = {u"mine"};
    other.source = u"Service Control Manager";
    other.strings = {u"theirs"};
    // This name differs from the driver's in case alone, so the source comparison has to be
    // case-sensitive.
    other_case.source = u"NRVDRIVE";
    other_case.strings = {u"not quite"};
    EXPECT_EQ(printed(join({other.bytes(), driver.bytes(), other_case.bytes()})),
              kPrefix + "INFO - nrvdrive - mine\r\n");
}

TEST_F(Classic, TheWalkStopsAtARecordThatCannotBeStepped) {
    Record before, after;
    before.strings = {u"before"};
    after.strings = {u"after"};
    const std::string first = kPrefix + "INFO - nrvdrive - before\r\n";
    // A length of 0 would keep the walk on the same record, 4 would step into the header, and 55
    // is one byte short of the fixed part. The whole record behind the bad one stays unprinted,
    // since nothing tells where it begins.
    for (DWORD bad_length : {0u, 4u, 55u}) {
        std::vector<uint8_t> bad = after.bytes();
        set32(&bad, 0, bad_length);
        EXPECT_EQ(printed(join({before.bytes(), bad, after.bytes()})), first) << bad_length;
    }
    // A length past the buffer's end, and a buffer that ends inside a fixed part.
    std::vector<uint8_t> long_one = after.bytes();
    set32(&long_one, 0, static_cast<DWORD>(long_one.size() + 4));
    EXPECT_EQ(printed(join({before.bytes(), long_one})), first);
    std::vector<uint8_t> cut = join({before.bytes(), after.bytes()});
    // 30 bytes of the second record are left, fewer than the 56 of its fixed part, so not even its
    // header may be read whole.
    cut.resize(before.bytes().size() + 30);
    EXPECT_EQ(printed(cut), first);
    // A source name that runs to the record's end is no source of ours.
    std::vector<uint8_t> unended = before.bytes();
    // The record is 64 bytes long, and its last eight hold "nrvd" with no terminator. Its length
    // is still valid, so the walk steps over it and prints the next record.
    unended.resize(sizeof(EVENTLOGRECORD) + 8);
    std::memcpy(unended.data() + sizeof(EVENTLOGRECORD), u"nrvd", 8);
    set32(&unended, 0, static_cast<DWORD>(unended.size()));
    EXPECT_EQ(printed(join({unended, after.bytes()})), kPrefix + "INFO - nrvdrive - after\r\n");
}

TEST_F(Classic, InsertsTheRecordLacksReadAsEmpty) {
    Record none, one_of_eight, past_the_end, overcounted;
    one_of_eight.event_id = debug_trace_message;
    one_of_eight.strings = {u"fn"};
    past_the_end.strings = {u"lost"};
    overcounted.strings = {u"only"};
    std::vector<uint8_t> past = past_the_end.bytes();
    // Byte 36 of the header is StringOffset; it now points 100 bytes behind the end of the record.
    set32(&past, 36, static_cast<DWORD>(past.size() + 100));
    std::vector<uint8_t> counted = overcounted.bytes();
    const WORD many = 40;
    // Byte 26 is NumStrings: the header claims 40 strings where one was written.
    std::memcpy(counted.data() + 26, &many, 2);
    EXPECT_EQ(printed(none.bytes()), kPrefix + "INFO - nrvdrive - \r\n");
    EXPECT_EQ(printed(one_of_eight.bytes()), kPrefix + "INFO - nrvdrive - fn(): '', , , , , , \r\n");
    EXPECT_EQ(printed(past), kPrefix + "INFO - nrvdrive - \r\n");
    EXPECT_EQ(printed(counted), kPrefix + "INFO - nrvdrive - only\r\n");
}

TEST_F(Classic, AnIdWithoutAMessageSaysSoAfterThePrefix) {
    Record r;
    // The table has no message for this id. The prefix is already out by then, so the error text
    // ends the line, with "\n" instead of the table's "\r\n".
    r.event_id = 0x12345;
    r.strings = {u"text"};
    EXPECT_EQ(printed(r.bytes()), kPrefix + "INFO - nrvdrive - Format message failed with 317\n");
}

TEST_F(Classic, ParameterInsertsTakeTheTextOfTheirMessage) {
    // A percent sign without a number directly behind it stays as it is, which covers "100% done",
    // a sign at the very end, "%%" and "% 5".
    const struct {
        std::u16string insert;
        std::string shown;
    } cases[] = {
        {u"copy 100% done", "copy 100% done\r\n"},
        {u"ends in 100%", "ends in 100%\r\n"},
        {u"%% and % 5", "%% and % 5\r\n"},
        // Message 4 is "%1\r\n": it stands in for "%4" as written, inserts untouched.
        {u"a %4 b", "a %1\r\n b\r\n"},
        {u"%4%4", "%1\r\n%1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        Record r;
        r.strings = {c.insert};
        EXPECT_EQ(printed(r.bytes()), kPrefix + "INFO - nrvdrive - " + c.shown);
    }
    // A number that names no message leaves the message as formatted, after saying which insert.
    Record unknown;
    // Message 4 exists and 77 does not. One failed lookup drops the whole replacement, so "%4"
    // stays as well; inserts are counted from 0, which makes "%77" insert 1.
    unknown.strings = {u"%4 and %77"};
    EXPECT_EQ(printed(unknown.bytes()),
              kPrefix + "INFO - nrvdrive - Format message failed with 317\n"
                        "GetMessageString could not find parameter string for insert 1.\n"
                        "%4 and %77\r\n");
}

TEST_F(Classic, ReplacingAnswersItsCodeAndTheNewText) {
    const ProgramResult r = run_in_child([] {
        // Starting from a pointer that is not null proves that the function clears the result
        // itself when there is nothing to replace.
        LPWSTR result = reinterpret_cast<LPWSTR>(1);
        if (nrvsyslog::replace_parameter_inserts(u"nothing to do 100%", &result) != 0 || result != nullptr) return 1;
        if (nrvsyslog::replace_parameter_inserts(u"x%5y", &result) != 0 || result == nullptr) return 2;
        const bool replaced = std::u16string(result) == u"x%1\r\ny";
        // The new text belongs to the caller, who releases it with free.
        free(result);
        if (!replaced) return 3;
        // The number does not fit in 32 bits. The caller gets 87, while the failed lookup itself
        // is reported as 317 in the output checked below.
        if (nrvsyslog::replace_parameter_inserts(u"%99999999999", &result) != 87 || result != nullptr) return 4;
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Format message failed with 317\nGetMessageString could not find parameter string for insert 0.\n");
}

}  // namespace
