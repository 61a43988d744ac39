// The structured event log over the event store: the query forms and what each keeps, events in order
// to the end, the XML of a tracing event and of an error-log record, the render's size rules, and the
// errors of a bad query, channel or handle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nrvstore/event_store.h"
#include "scripted_device.h"
#include "win32/windows.h"

namespace {

using nrvstore::EventKind;
using nrvstore::EventLogName;
using nrvstore::EventRecord;

// 2024-01-17T21:20:00Z plus a fraction, in 100 ns units since 1601.
constexpr uint64_t boot_time = 133'500'000'000'000'000ull;

// Builds the record most tests here store, varying just provider, level and text. The event id
// follows the level: 2 gives 6, 3 gives 5, anything else gives 4, so a level 3 record must render
// as EventID 5. The fixed time carries a fraction of 1234567 units of 100 ns, which has to come
// out as .1234567 seconds. The other fields are set to nonzero values so that a dropped one shows
// up in the XML.
EventRecord trace_event(const std::string& provider, uint8_t level, const std::string& text) {
    EventRecord r;
    r.time_created = boot_time + 1234567;
    r.provider = provider;
    r.provider_guid = "{6E1F3A52-9C4B-4D7E-A2B8-5F0C13D7E941}";
    r.event_id = level == 2 ? 6 : level == 3 ? 5 : 4;
    r.level = level;
    r.task = 2;
    r.opcode = 11;
    r.keywords = 0x8000000000000000ull;
    r.channel = 8;
    r.computer = "NRVSIM";
    r.strings = {text};
    return r;
}

// Each test gets its own root, so record ids start at 1 and a query finds only what that test
// added. Records go in through the store with add() and come back through the Evt calls with
// run(), which uses render() for each event. The two sides meet only in the files under the root.
class EventQuery : public ::testing::Test {
protected:
    // Opens the store afresh for each append, so nothing is carried over in memory between
    // records. The record is taken by value because append gets a pointer to it. A failed
    // assertion here leaves only this helper, and the test body goes on.
    void add(EventRecord r, EventLogName log = EventLogName::system) {
        ASSERT_EQ(nrvstore::EventStore(root_.path()).append(log, &r), 0);
    }
    // The XML of every event the query gives, in order; "error N" when the query fails.
    static std::vector<std::string> run(const char16_t* query, const char16_t* channel = u"System") {
        // A null handle is the failure sign, and the error is read before any other call can
        // replace it. An empty result therefore means a query that worked and matched nothing,
        // while a refused one gives exactly one "error N" string.
        EVT_HANDLE q = EvtQuery(nullptr, channel, query, EvtQueryChannelPath);
        if (q == nullptr) return {"error " + std::to_string(GetLastError())};
        std::vector<std::string> out;
        EVT_HANDLE event = nullptr;
        DWORD returned = 0;
        // Asks for one event at a time, so each handle is rendered and closed before the next is
        // fetched.
        while (EvtNext(q, 1, &event, 5000, 0, &returned)) {
            EXPECT_EQ(returned, 1u);
            out.push_back(render(event));
            EXPECT_TRUE(EvtClose(event));
        }
        // A false EvtNext means either the end or a failure; only this code tells them apart. It
        // must be read before EvtClose, which may change the last error.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        EXPECT_TRUE(EvtClose(q));
        return out;
    }
    // The size query, then a buffer of exactly the size it named.
    static std::string render(EVT_HANDLE event) {
        // The property count starts at 7 so that the later check for 0 proves the call wrote it.
        DWORD used = 0, properties = 7;
        EXPECT_FALSE(EvtRender(nullptr, event, EvtRenderEventXml, 0, nullptr, &used, &properties));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        // The size is in bytes and includes the NUL, while the string counts 16-bit units: 200
        // bytes make 100 units. The '#' filling makes sure the NUL checked below came from the
        // render.
        std::u16string xml(used / 2, u'#');
        DWORD again = 0;
        // One unit too few must fail and still name the full size, so a caller can retry from this
        // answer alone.
        EXPECT_FALSE(EvtRender(nullptr, event, EvtRenderEventXml, used - 2, xml.data(), &again, &properties));
        EXPECT_EQ(again, used);
        EXPECT_TRUE(EvtRender(nullptr, event, EvtRenderEventXml, used, xml.data(), &again, &properties));
        EXPECT_EQ(properties, 0u);
        EXPECT_EQ(xml.back(), u'\0');
        // Drops the rendered NUL, which would otherwise become part of the string and break every
        // comparison.
        xml.pop_back();
        return std::string(xml.begin(), xml.end());  // the tests' texts are ASCII
    }
    ScriptedRoot root_;
};

TEST_F(EventQuery, ATracingEventRendersWithItsSystemValuesAndText) {
    // The text holds the markup characters <, >, & and ', which must come back as entities, and a
    // newline, which must come back unchanged. The record's channel field is 8, yet the XML is
    // expected to name the log, System.
    add(trace_event("NorvanEventDriver", 3, "vrc0: a <warning> & 'more'\n"));
    const std::vector<std::string> xml = run(u"*[System/Level<=4]");
    ASSERT_EQ(xml.size(), 1u);
    EXPECT_EQ(xml[0],
              "<Event><System><Provider Name='NorvanEventDriver' Guid='{6E1F3A52-9C4B-4D7E-A2B8-5F0C13D7E941}'/>"
              "<EventID>5</EventID><Version>0</Version><Level>3</Level><Task>2</Task><Opcode>11</Opcode>"
              "<Keywords>0x8000000000000000</Keywords><TimeCreated SystemTime='2024-01-17T21:20:00.1234567Z'/>"
              "<EventRecordID>1</EventRecordID><Channel>System</Channel><Computer>NRVSIM</Computer></System>"
              "<EventData><Data Name='EventString'>vrc0: a &lt;warning&gt; &amp; &apos;more&apos;\n</Data>"
              "</EventData></Event>");
}

TEST_F(EventQuery, AnErrorLogRecordShowsItsCodeSplitWithInsertsAndDumpData) {
    EventRecord r;
    r.time_created = boot_time;
    r.provider = "nrvdrive";
    // The code splits in two: the low 16 bits, 0x0003, become EventID 3, and the high 16 bits,
    // 0xA007, become the Qualifiers attribute in decimal, 40967. No provider GUID is set, so the
    // Guid attribute must be absent.
    r.event_id = 0xA0070003;
    r.qualifiers = 0xA007;
    r.level = 3;
    r.computer = "NRVSIM";
    r.strings = {"first", "second"};
    // The bytes are expected as one run of two-digit uppercase hex, 01AB, after the inserts.
    r.data = {0x01, 0xAB};
    r.kind = EventKind::errorlog;
    add(r);
    const std::vector<std::string> xml = run(u"*[System/Level<=4]");
    ASSERT_EQ(xml.size(), 1u);
    EXPECT_EQ(xml[0],
              "<Event><System><Provider Name='nrvdrive'/><EventID Qualifiers='40967'>3</EventID><Version>0</Version>"
              "<Level>3</Level><Task>0</Task><Opcode>0</Opcode><Keywords>0x0</Keywords>"
              "<TimeCreated SystemTime='2024-01-17T21:20:00.0000000Z'/><EventRecordID>1</EventRecordID>"
              "<Channel>System</Channel><Computer>NRVSIM</Computer></System>"
              "<EventData><Data>first</Data><Data>second</Data><Binary>01AB</Binary></EventData></Event>");
}

TEST_F(EventQuery, EachQueryFormKeepsItsProvidersAndLevels) {
    // The levels stored are 4, 2, 4, 5 and 3, in that order. Every expected list below follows
    // from them and keeps the order of storing, not of level.
    add(trace_event("NorvanEventDriver", 4, "info"));
    add(trace_event("nrvdrive", 2, "error"));
    add(trace_event("Service Control Manager", 4, "other"));
    add(trace_event("NorvanEventDriver", 5, "verbose"));
    add(trace_event("norvan quarneta hxl", 3, "product"));
    auto texts = [&](const char16_t* query) {
        std::vector<std::string> out;
        for (const std::string& xml : run(query)) {
            // The 14 is the length of the marker searched for, so the text starts right after it.
            // It ends at the next '<', which cannot belong to the text because a literal one is
            // escaped.
            const size_t at = xml.find("'EventString'>") + 14;
            out.push_back(xml.substr(at, xml.find('<', at) - at));
        }
        return out;
    };
    const char16_t* driver =
        u"*[System/Provider[(@Name='NorvanEventDriver') or (@Name='nrvdrive') or (@Name='Norvan Quarneta HXL')] and "
        u"System/Level<=4]";
    // "product" is kept although its provider is stored in lower case and queried in mixed case,
    // so names compare without regard to case. "other" falls out by provider and "verbose" by its
    // level, 5.
    EXPECT_EQ(texts(driver), (std::vector<std::string>{"info", "error", "product"}));
    EXPECT_EQ(texts(u"*[System/Level<=4]"), (std::vector<std::string>{"info", "error", "other", "product"}));
    EXPECT_EQ(texts(u"*[System/Level<=5]").size(), 5u);
    // The strict form leaves out the bound itself: level 3 is dropped and only level 2 remains.
    EXPECT_EQ(texts(u"*[System/Level<3]"), (std::vector<std::string>{"error"}));
    EXPECT_EQ(texts(u"*[System/Provider[(@Name='nrvdrive')] and System/Level<=3]"),
              (std::vector<std::string>{"error"}));
    // The other log is a channel of its own.
    EXPECT_TRUE(run(u"*[System/Level<=5]", u"Application").empty());
}

TEST_F(EventQuery, QueriesChannelsAndHandlesItDoesNotKnowAreRefused) {
    // With one matching event stored, a malformed query that was accepted would also return one
    // string, so the loop below compares the text as well as the count.
    add(trace_event("NorvanEventDriver", 4, "info"));
    const struct {
        const char16_t* query;
        const char16_t* channel;
        std::string result;
    } cases[] = {
        {u"*", u"System", "error 15001"},
        {u"*[System/Level<=4", u"System", "error 15001"},
        {u"*[System/Level>=4]", u"System", "error 15001"},
        {u"*[System/Level<=four]", u"System", "error 15001"},
        {u"*[System/Provider[@Name='nrvdrive'] and System/Level<=4]", u"System", "error 15001"},
        {u"*[System/Provider[(@Name='nrvdrive')]and System/Level<=4]", u"System", "error 15001"},
        {u"*[System/Level<=4]", u"Security", "error 15007"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> got = run(c.query, c.channel);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.result);
    }
    // The path kind has to be given: the same query and channel with flags of 0 are refused.
    EXPECT_EQ(EvtQuery(nullptr, u"System", u"*[System/Level<=4]", 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD used = 0, properties = 0;
    EXPECT_FALSE(EvtRender(nullptr, reinterpret_cast<EVT_HANDLE>(0x4444), EvtRenderEventXml, 0, nullptr, &used,
                           &properties));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(EvtClose(reinterpret_cast<EVT_HANDLE>(0x4444)));
}

TEST(EventQueryNoMachine, WithoutARootTheLogIsNotFound) {
    ScriptedRoot root;
    // Cleared after the root object is built, so that nothing its constructor put in the variable
    // remains. The expected error differs from the 15007 of an unknown channel.
    unsetenv("NRV_SIM_ROOT");
    EXPECT_EQ(EvtQuery(nullptr, u"System", u"*[System/Level<=4]", EvtQueryChannelPath), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
