// nrv-win-syslog's pieces in a child of the test: the query table, one line from hand-made event XML
// (missing parts, levels, data), the render buffers' growth, and the export over a hand-made log.
#include "structured.h"

#include <gtest/gtest.h>

#include <string>

#include "nrvstore/event_store.h"
#include "program_run.h"
#include "scripted_device.h"

namespace {

using nrvsyslog::print_event;

// The line print_event writes for the XML, and whether it answered true ("false" when it did not).
ProgramResult line_of(const std::string& xml) {
    // Parsing and printing both run in the child, so its output is the event's line alone and a
    // crash on odd XML does not end the test program.
    return run_in_child([&] {
        TiXmlDocument document;
        document.Parse(xml.c_str(), nullptr, TIXML_ENCODING_UTF8);
        return print_event(document) ? 0 : 1;
    });
}

// event_data brings its own EventData element, or is empty for an event that has none.
std::string event_xml(const std::string& system, const std::string& event_data) {
    return "<Event><System>" + system + "</System>" + event_data + "</Event>";
}

const std::string kProvider = "<Provider Name='NorvanEventDriver' Guid='{6E1F3A52-9C4B-4D7E-A2B8-5F0C13D7E941}'/>";
// All seven digits of the fraction have to come out as they stand here; the expected lines repeat
// this text unchanged.
const std::string kTime = "<TimeCreated SystemTime='2024-01-17T21:20:00.0182627Z'/>";
const std::string kOneData = "<EventData><Data Name='EventString'>vrc0: attached</Data></EventData>";

TEST(StructuredQueries, TheTableHoldsEveryScopeAndLevel) {
    // Until the table is built, even a valid scope and level give null.
    EXPECT_EQ(nrvsyslog::query_text(0, 1), nullptr);
    nrvsyslog::build_query_table();
    const std::u16string driver_info = nrvsyslog::query_text(nrvsyslog::scope_driver, 1);
    EXPECT_TRUE(driver_info ==
                u"*[System/Provider[(@Name='NorvanEventDriver') or (@Name='nrvdrive') or (@Name='Norvan Quarneta HXL')]"
                u" and System/Level<=4]");
    // A higher level number gives a narrower query: 0 lets through levels up to 5, 1 up to 4, 2 up
    // to 3, and 3 those below 3. For the driver scope the end alone is compared, as the provider
    // part is checked in full above.
    const struct {
        int scope, level;
        std::u16string tail;
    } cases[] = {
        {0, 0, u" and System/Level<=5]"}, {0, 2, u" and System/Level<=3]"}, {0, 3, u" and System/Level<3]"},
        {1, 0, u"*[System/Level<=5]"},    {1, 1, u"*[System/Level<=4]"},    {1, 3, u"*[System/Level<3]"},
    };
    for (const auto& c : cases) {
        const std::u16string text = nrvsyslog::query_text(c.scope, c.level);
        // The size is compared first, since the subtraction would wrap on a text shorter than the
        // tail.
        EXPECT_TRUE(text.size() >= c.tail.size() && text.compare(text.size() - c.tail.size(), c.tail.size(), c.tail) == 0)
            << c.scope << " " << c.level;
    }
    // Scopes are 0 and 1 and levels 0 to 3; both calls go one past the end and must get null.
    EXPECT_EQ(nrvsyslog::query_text(2, 0), nullptr);
    EXPECT_EQ(nrvsyslog::query_text(0, 4), nullptr);
    nrvsyslog::free_query_table();
    // Freeing brings back the state before the build, so a later call gets null and not a pointer
    // to released text.
    EXPECT_EQ(nrvsyslog::query_text(0, 1), nullptr);
}

TEST(StructuredLine, LevelsNameTheirWordAndAnythingElseIsDebug) {
    // Levels 1 and 2 share ERROR, and anything outside 1 to 4 becomes DEBUG, including 0 and a
    // text that is no number.
    const struct {
        std::string level;
        std::string word;
    } cases[] = {
        {"<Level>1</Level>", "ERROR"}, {"<Level>2</Level>", "ERROR"}, {"<Level>3</Level>", "WARN"},
        {"<Level>4</Level>", "INFO"},  {"<Level>0</Level>", "DEBUG"}, {"<Level>5</Level>", "DEBUG"},
        {"<Level>77</Level>", "DEBUG"}, {"<Level>four</Level>", "DEBUG"},
        // No text names no level: it takes the fallback too, and does not bring the program down.
        {"<Level></Level>", "DEBUG"},  {"<Level/>", "DEBUG"},
    };
    for (const auto& c : cases) {
        const ProgramResult r = line_of(event_xml(kProvider + c.level + kTime, kOneData));
        EXPECT_EQ(r.status, 0) << c.level;
        EXPECT_EQ(r.out, "2024-01-17T21:20:00.0182627Z - " + c.word + " - NorvanEventDriver - vrc0: attached\n")
            << c.level;
    }
}

TEST(StructuredLine, DataTextsJoinWithTwoBlanksAndAbsentDataReadsAsBinary) {
    const std::string system = kProvider + "<Level>4</Level>" + kTime;
    // An empty Data between two others adds neither text nor a separator, so "a" and "c" stand two
    // blanks apart, not four. A lone empty Data gives an empty text, while an event with no Data
    // at all gives "<Binary>". Blanks inside a text are condensed by the parser; the two between
    // texts come from the exporter.
    const struct {
        std::string event_data;
        std::string shown;
    } cases[] = {
        {"<EventData><Data>a</Data><Data>b</Data></EventData>", "a  b"},
        {"<EventData><Data>a</Data><Data/><Data>c</Data></EventData>", "a  c"},
        {"<EventData><Binary>01AB</Binary></EventData>", "<Binary>"},
        {"<EventData/>", "<Binary>"},
        {"", "<Binary>"},
        {"<EventData><Data/></EventData>", ""},
        {"<EventData><Data>  spaced \n text </Data></EventData>", "spaced text"},
    };
    for (const auto& c : cases) {
        const ProgramResult r = line_of(event_xml(system, c.event_data));
        EXPECT_EQ(r.status, 0) << c.event_data;
        EXPECT_EQ(r.out, "2024-01-17T21:20:00.0182627Z - INFO - NorvanEventDriver - " + c.shown + "\n") << c.event_data;
    }
    // A Provider element without a name is no reason to drop the event: a placeholder takes the
    // name's place.
    const ProgramResult nameless = line_of(event_xml("<Provider/><Level>2</Level>" + kTime, kOneData));
    EXPECT_EQ(nameless.out, "2024-01-17T21:20:00.0182627Z - ERROR - ?Unknown Provider? - vrc0: attached\n");
}

TEST(StructuredLine, AnEventWithoutARequiredPartPrintsNothing) {
    const std::string level = "<Level>4</Level>";
    // In order, these lack the level, the provider, the time, the time's attribute, the whole
    // System element and any element at all.
    for (const std::string& xml : {
             event_xml(kProvider + kTime, kOneData),
             event_xml(level + kTime, kOneData),
             event_xml(kProvider + level, kOneData),
             event_xml(kProvider + level + "<TimeCreated/>", kOneData),
             std::string("<Event>") + kOneData + "</Event>",
             std::string(""),
         }) {
        const ProgramResult r = line_of(xml);
        EXPECT_EQ(r.status, 1) << xml;
        // Nothing may be left of a refused event, not even the start of a line.
        EXPECT_EQ(r.out, "") << xml;
    }
}

class StructuredLog : public ::testing::Test {
protected:
    void add(const std::string& provider, uint8_t level, const std::string& text) {
        nrvstore::EventRecord r;
        r.time_created = 133'500'000'000'000'000ull;
        r.provider = provider;
        r.level = level;
        r.computer = "NRVSIM";
        r.strings = {text};
        ASSERT_EQ(nrvstore::EventStore(root_.path()).append(nrvstore::EventLogName::system, &r), 0);
    }
    // The XML size of the event the query gives at position index, as the render names it.
    static DWORD rendered_size(size_t index) {
        // The query takes levels up to 5, so with the events added here the index counts in the
        // order they were written. It has to name an event that the log holds.
        EVT_HANDLE q = EvtQuery(nullptr, u"System", u"*[System/Level<=5]", EvtQueryChannelPath);
        EVT_HANDLE event = nullptr;
        DWORD returned = 0, used = 0, properties = 0;
        // Each step closes the event before it, so one handle is left open after the loop, the one
        // at index.
        for (size_t i = 0; i <= index; ++i) {
            if (event) EvtClose(event);
            EvtNext(q, 1, &event, 5000, 0, &returned);
        }
        // Without a buffer the render fails on purpose and leaves the number of bytes it needs in
        // used.
        EvtRender(nullptr, event, EvtRenderEventXml, 0, nullptr, &used, &properties);
        EvtClose(event);
        EvtClose(q);
        return used;
    }
    ScriptedRoot root_;
};

TEST_F(StructuredLog, BuffersGrowOnceForTheFirstEventAndAgainOnlyForALargerOne) {
    add("NorvanEventDriver", 4, std::string(600, 'x'));
    add("NorvanEventDriver", 4, "short");
    add("NorvanEventDriver", 4, std::string(900, 'y'));
    const DWORD first = rendered_size(0), third = rendered_size(2);
    const ProgramResult r = run_in_child([&] {
        EVT_HANDLE q = EvtQuery(nullptr, u"System", u"*[System/Level<=4]", EvtQueryChannelPath);
        // Null buffers and a size of 0 are the starting state; render_event allocates through
        // these pointers and keeps the size up to date between calls.
        WCHAR* wide = nullptr;
        char* narrow = nullptr;
        DWORD size = 0;
        std::vector<DWORD> sizes;
        EVT_HANDLE event = nullptr;
        DWORD returned = 0;
        while (EvtNext(q, 1, &event, 5000, 0, &returned)) {
            // Status 9 stands for a failed render, so it can be told from status 1, which means
            // the sizes were wrong.
            if (!nrvsyslog::render_event(event, &wide, &narrow, &size)) return 9;
            sizes.push_back(size);
            EvtClose(event);
        }
        // The buffers outlive the single events and belong to the caller, who frees them once
        // after the last one.
        free(wide);
        free(narrow);
        EvtClose(q);
        // The short second event leaves the size as it was, and the third one, with 900 characters
        // against 600, raises it to its own need.
        return sizes == std::vector<DWORD>{first, first, third} ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << first << " " << third;
    // The time takes 28 characters and the separator 3, which makes the 31 compared here.
    EXPECT_EQ(r.out.substr(0, 31), "2024-01-17T21:20:00.0000000Z - ");
    EXPECT_NE(r.out.find(" - " + std::string(900, 'y') + "\n"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST_F(StructuredLog, TextBeyondAsciiIsPrintedWhole) {
    // Each euro sign takes three bytes narrow against two wide: the narrow text outgrows the buffers.
    std::string text;
    // A thousand signs make 3000 bytes of narrow text against 2000 bytes of wide text, so a narrow
    // buffer sized by the wide text would be too small.
    for (int i = 0; i < 1000; ++i) text += "\xe2\x82\xac";
    add("NorvanEventDriver", 3, text);
    // The table is built before the child starts, since export_events takes its query from there,
    // and it is freed again so that other tests start without one.
    nrvsyslog::build_query_table();
    const ProgramResult r = run_in_child([] { return nrvsyslog::export_events(nrvsyslog::scope_driver) ? 0 : 1; });
    nrvsyslog::free_query_table();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2024-01-17T21:20:00.0000000Z - WARN - NorvanEventDriver - " + text + "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(StructuredLog, TheDriverScopeKeepsTheDriversProvidersAndAllKeepsEveryOne) {
    add("NorvanEventDriver", 4, "from the provider");
    add("Service Control Manager", 4, "another provider");
    add("nrvdrive", 2, "from the classic source");
    // Neither scope shows this one: the export stops at level 4 even when all providers are asked
    // for.
    add("NorvanEventDriver", 5, "verbose, never shown");
    add("Norvan Quarneta HXL", 3, "from the product");
    nrvsyslog::build_query_table();
    const ProgramResult driver = run_in_child([] { return nrvsyslog::export_events(nrvsyslog::scope_driver) ? 0 : 1; });
    const ProgramResult all = run_in_child([] { return nrvsyslog::export_events(nrvsyslog::scope_all) ? 0 : 1; });
    nrvsyslog::free_query_table();
    const std::string t = "2024-01-17T21:20:00.0000000Z - ";
    // The driver counts under three names, its tracing provider, its classic source and its
    // product name, and the lines keep the order of writing across them.
    EXPECT_EQ(driver.out, t + "INFO - NorvanEventDriver - from the provider\n" + t +
                              "ERROR - nrvdrive - from the classic source\n" + t +
                              "WARN - Norvan Quarneta HXL - from the product\n");
    EXPECT_EQ(all.out, t + "INFO - NorvanEventDriver - from the provider\n" + t +
                           "INFO - Service Control Manager - another provider\n" + t +
                           "ERROR - nrvdrive - from the classic source\n" + t +
                           "WARN - Norvan Quarneta HXL - from the product\n");
}

}  // namespace
