// Both exporters as a user runs them, over the log a machine wrote while it booted, served a tool and
// powered down (Windows 7: tracing events; Windows Server 2003: classic error-log records), over a
// hand-made log with damaged and foreign records, and without a machine: every option, output and
// exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "machine_process.h"
#include "nrvstore/event_store.h"
#include "nrvstore/registry_store.h"
#include "nrvtools/release.h"
#include "program_run.h"
#include "scripted_device.h"

namespace {

// The structured exporter writes this to its error output, both for help and after a wrong option.
// The program name in it is the one the file was called by, which the test with a renamed copy
// relies on.
const std::string kUsage =
    "Norvan nrv-win-syslog utility (" NRV_TOOLS_VERSION_TEXT ")\n"
    "usage: nrv-win-syslog [OPTIONS]\n"
    "  Options:\n"
    "   -a, --all   Dump entire contents of system event log, not just Norvan entries\n"
    "   -h, --help  Print the help menu\n";

// Runs of blanks as one, none at the ends: how the XML parser hands over a text.
std::string condensed(const std::string& text) {
    // Blanks are written late: one goes out only behind a text and only if none stands there yet,
    // so " a \n b " becomes "a b " and the last step takes the end off.
    std::string out;
    for (char c : text) {
        // The cast keeps bytes above 127 from reaching isspace as negative values, for which its
        // behaviour is undefined.
        if (isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// A record's time as each exporter writes it, from 100 ns units since 1601: the classic one with a colon
// before the T and no fraction.
std::string record_time(uint64_t time_created, bool classic) {
    // Ten million units make a second, and 11,644,473,600 seconds lie between 1601 and 1970. For
    // 133,500,000,000,000,000 that gives 13,350,000,000 - 11,644,473,600 = 1,705,526,400, which is
    // 2024-01-17T21:20:00Z.
    const time_t t = static_cast<time_t>(time_created / 10'000'000 - 11'644'473'600ull);
    struct tm utc {};
    gmtime_r(&t, &utc);
    char text[64];
    // Adding ten million before cutting off the first digit keeps the leading zeros of the
    // fraction: 182627 becomes 10182627 and then "0182627". The classic form has the fixed text
    // "000Z" there, since its records count whole seconds.
    snprintf(text, sizeof text, "%.4d-%.2d-%.2d%sT%.2d:%.2d:%.2d.%s", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             classic ? ":" : "", utc.tm_hour, utc.tm_min, utc.tm_sec,
             classic ? "000Z" : (std::to_string(time_created % 10'000'000 + 10'000'000).substr(1) + "Z").c_str());
    return text;
}

ProgramResult run_on(const std::string& binary, const std::string& root, const std::vector<std::string>& args = {},
                     std::map<std::string, std::string> env = {}, bool as_nobody = false) {
    ProgramOptions options;
    options.env = std::move(env);
    // An entry already in env wins, because emplace does not replace it. An empty root still sets
    // the variable, to an empty text, and that is how the tests without a machine use it.
    options.env.emplace("NRV_SIM_ROOT", root);
    options.as_nobody = as_nobody;
    return run_program(binary, args, options);
}

// A machine booted on a scenario, served one tool call and powered down before the tests read its log.
class ExportedMachine {
public:
    // The whole life of the machine lies in the constructor: it boots, serves one tool call and
    // stops. The tests then read a log that no longer grows, so several exporter runs can be
    // compared with each other and with records().
    explicit ExportedMachine(const std::string& scenario) : machine_(NRV_MACHINE_BIN) {
        std::vector<std::string> args;
        if (!scenario.empty()) {
            // The scenario file stands beside the root folder, not in it, so copies of the root do
            // not carry it along.
            scenario_ = machine_.root() + ".json";
            // The unnamed stream is closed at the end of this statement, so the file is complete
            // before the machine starts.
            std::ofstream(scenario_) << scenario;
            args = {"--scenario", scenario_};
        }
        booted_ = machine_.start(args);
        if (booted_) tool_ = run_on(NRV_PROCTL_BIN, machine_.root(), {"norvan/version"});
        stopped_ = machine_.stop();
    }
    ~ExportedMachine() { std::filesystem::remove(scenario_); }
    // All three steps must have succeeded; otherwise the log may lack the events that the tests
    // look for, and why() gives the error output of the machine and the tool.
    bool ready() const { return booted_ && stopped_ == 0 && tool_.status == 0; }
    std::string why() const { return machine_.err_text() + tool_.err; }
    const std::string& root() const { return machine_.root(); }
    std::vector<nrvstore::EventRecord> records() const {
        // These come straight from the store, not through an exporter, so the expected lines do
        // not depend on the programs under test.
        std::vector<nrvstore::EventRecord> r;
        nrvstore::EventStore(root()).read(nrvstore::EventLogName::system, &r);
        return r;
    }

private:
    MachineProcess machine_;
    std::string scenario_;
    bool booted_ = false;
    int stopped_ = -1;
    ProgramResult tool_;
};

// One machine is booted for the whole suite and shared by its tests. A test that needs other log
// contents therefore works on a copy of the root and leaves this one as it is.
class Windows7Log : public ::testing::Test {
protected:
    // A minimal board logs its reason as an error event.
    static void SetUpTestSuite() { machine_ = new ExportedMachine(MachineProcess::minimal_scenario()); }
    static void TearDownTestSuite() {
        delete machine_;
        machine_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(machine_->ready()) << machine_->why(); }
    static ProgramResult syslog(const std::vector<std::string>& args = {}) {
        return run_on(NRV_WIN_SYSLOG_BIN, machine_->root(), args);
    }
    static ExportedMachine* machine_;
};
ExportedMachine* Windows7Log::machine_ = nullptr;

TEST_F(Windows7Log, EveryDriverEventIsOneLineInTheOrderWritten) {
    const ProgramResult r = syslog();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<nrvstore::EventRecord> records = machine_->records();
    // An empty log would make the comparison below succeed with two empty texts.
    ASSERT_GE(records.size(), 3u);
    std::string expected;
    for (const nrvstore::EventRecord& e : records) {
        EXPECT_EQ(e.provider, "NorvanEventDriver");
        // The structured exporter writes WARN where the classic one writes WARNING, so each test
        // builds its own words from the stored level.
        const char* word = e.level == 2 ? "ERROR" : e.level == 3 ? "WARN" : "INFO";
        // Events above level 4 may be in the log, but the exporter leaves them out, and so does
        // the expected text.
        if (e.level <= 4)
            expected += record_time(e.time_created, false) + " - " + word + " - NorvanEventDriver - " +
                        condensed(e.strings.at(0)) + "\n";
    }
    EXPECT_EQ(r.out, expected);
    EXPECT_NE(r.out.find(" - INFO - NorvanEventDriver - Norvan Quarneta HXL v " NRV_TOOLS_VERSION_TEXT), std::string::npos);
    EXPECT_NE(r.out.find(" - WARN - NorvanEventDriver - vrc0: "), std::string::npos);
    EXPECT_NE(r.out.find(" - ERROR - NorvanEventDriver - vrc0: "), std::string::npos);
    const std::string last = " - Tessela driver unloaded...\n";
    // Taking the smaller size keeps the start position from wrapping below zero when the output is
    // shorter than the text looked for; substr would throw on such a position.
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), last.size())), last);
}

TEST_F(Windows7Log, AllAddsTheOtherProvidersAndTheClassicExporterShowsTheDriversOwnNewestFirst) {
    nrvstore::EventRecord other;
    other.provider = "Service Control Manager";
    other.level = 4;
    other.time_created = 133'500'000'000'000'000ull;
    other.strings = {"The Norvan service entered the running state."};
    // The copy is a sibling of the root, so the foreign event added to it is not seen by the other
    // tests of the suite.
    const std::string copy = machine_->root() + "/../all-root";
    std::filesystem::copy(machine_->root(), copy, std::filesystem::copy_options::recursive);
    ASSERT_EQ(nrvstore::EventStore(copy).append(nrvstore::EventLogName::system, &other), 0);

    const ProgramResult driver = run_on(NRV_WIN_SYSLOG_BIN, copy);
    // Without an option the added event makes no difference: the output equals that of the
    // untouched root.
    EXPECT_EQ(driver.out, syslog().out);
    const std::string other_line = "2024-01-17T21:20:00.0000000Z - INFO - Service Control Manager - "
                                   "The Norvan service entered the running state.\n";
    // "--al" is an abbreviation that fits one long option alone, and it has to work like the full
    // name.
    for (const char* all : {"-a", "--all", "--al"}) {
        const ProgramResult r = run_on(NRV_WIN_SYSLOG_BIN, copy, {all});
        EXPECT_EQ(r.status, 0) << all;
        // The exporter goes from oldest to newest, so the event appended last is the last line.
        EXPECT_EQ(r.out, driver.out + other_line) << all;
    }
    // The classic interface names a tracing event's source by its provider: the driver's events, each
    // with its message and the table's line end, and no other provider's. Each line names the driver by
    // its source, whichever of its names the record stands under.
    const ProgramResult legacy = run_on(NRV_WIN_SYSLOG_LEGACY_BIN, copy);
    EXPECT_EQ(legacy.status, 0);
    EXPECT_EQ(legacy.err, "");
    // The records come from the original root, so the foreign event is not among them and the
    // expected text holds the driver's events alone.
    const std::vector<nrvstore::EventRecord> records = machine_->records();
    std::string newest_first;
    // Walking backwards gives the classic order, newest first. Unlike the structured exporter's
    // text, this one leaves out no level, and the event's text is not condensed: its own line end
    // stays, and "\r\n" follows it.
    for (auto e = records.rbegin(); e != records.rend(); ++e) {
        const char* word = e->level == 2 ? "ERROR" : e->level == 3 ? "WARNING" : "INFO";
        newest_first += record_time(e->time_created, true) + " - " + word + " - nrvdrive - " +
                        e->strings.at(0) + "\r\n";
    }
    EXPECT_EQ(legacy.out, newest_first);
    EXPECT_NE(legacy.out.find(" - ERROR - nrvdrive - vrc0: "), std::string::npos);
    EXPECT_EQ(legacy.out.find("Service Control Manager"), std::string::npos);
    std::filesystem::remove_all(copy);
}

TEST_F(Windows7Log, HelpAndWrongOptionsEndInTheUsage) {
    // Asking for help also ends with status 255 and writes to the error output, so a caller cannot
    // tell it from a wrong option by the status.
    for (const char* help : {"-h", "--help", "--he"}) {
        const ProgramResult r = syslog({help});
        EXPECT_EQ(r.status, 255) << help;
        EXPECT_EQ(r.out, "") << help;
        EXPECT_EQ(r.err, kUsage) << help;
    }
    // A wrong option is reported twice: as a single character on the normal output and by its name
    // on the error output. "--bogus" has no character and shows as "?", while "--all=yes" is
    // recognised as "a" and refused for its argument.
    const struct {
        const char* arg;
        std::string out, err;
    } wrong[] = {
        {"-x", "Invalid option x\n", "Unknown option -- x\n"},
        {"--bogus", "Invalid option ?\n", "Unknown option -- bogus\n"},
        {"--all=yes", "Invalid option a\n", "Option doesn't take an argument -- all\n"},
    };
    for (const auto& w : wrong) {
        const ProgramResult r = syslog({w.arg});
        EXPECT_EQ(r.status, 255) << w.arg;
        EXPECT_EQ(r.out, w.out) << w.arg;
        EXPECT_EQ(r.err, w.err + kUsage) << w.arg;
    }
    // The usage names the program as it was called.
    const std::string renamed = machine_->root() + "/../event-export";
    // The copy lies outside the root, so the shared machine's files stay unchanged.
    std::filesystem::copy_file(NRV_WIN_SYSLOG_BIN, renamed);
    const ProgramResult r = run_on(renamed, machine_->root(), {"-h"});
    // The first line is enough here, as it is the one compared for the changed name.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Norvan event-export utility (" NRV_TOOLS_VERSION_TEXT ")");
    std::filesystem::remove(renamed);
}

TEST_F(Windows7Log, AUserWhoMayNotReadTheLogIsToldSo) {
    // Switching the child to another user needs root, so without it the test is skipped instead of
    // failing.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    const ProgramResult r = run_on(NRV_WIN_SYSLOG_BIN, machine_->root(), {}, {}, true);
    EXPECT_EQ(r.status, 1);
    // Error 5 is access denied. The message goes to the normal output without a line end, and a
    // second one goes to the error output.
    EXPECT_EQ(r.out, "Failed to query the log!. Error = 0x5");
    EXPECT_EQ(r.err, "Failed to parse some log entries.\n");
    const ProgramResult legacy = run_on(NRV_WIN_SYSLOG_LEGACY_BIN, machine_->root(), {}, {}, true);
    EXPECT_EQ(legacy.status, 1);
    // The classic exporter already fails on opening the log and ends its message with a line end.
    EXPECT_EQ(legacy.out, "OpenEventLog failed with 0x5.\n");
}

class Windows2003Log : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The text is put among the other keys of the scenario, hence its closing comma. Version
        // 5.2 makes the machine a Windows Server 2003, whose driver events are stored as classic
        // records.
        machine_ = new ExportedMachine(
            MachineProcess::minimal_scenario(R"("windows": {"version": {"major": 5, "minor": 2, "build": 3790}}, )"));
    }
    static void TearDownTestSuite() {
        delete machine_;
        machine_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(machine_->ready()) << machine_->why(); }
    static ExportedMachine* machine_;
};
ExportedMachine* Windows2003Log::machine_ = nullptr;

TEST_F(Windows2003Log, TheClassicExporterPrintsEveryRecordNewestFirstWithItsMessage) {
    const ProgramResult r = run_on(NRV_WIN_SYSLOG_LEGACY_BIN, machine_->root());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<nrvstore::EventRecord> records = machine_->records();
    ASSERT_GE(records.size(), 3u);
    // Each message is the driver's text, with its own line end, and then the table's "\r\n".
    std::string expected;
    for (auto e = records.rbegin(); e != records.rend(); ++e) {
        // On this system the records stand under the classic source name, not under the tracing
        // provider that the Windows 7 suite expects.
        EXPECT_EQ(e->provider, "nrvdrive");
        const char* word = e->level == 2 ? "ERROR" : e->level == 3 ? "WARNING" : "INFO";
        expected += record_time(e->time_created, true) + " - " + word + " - nrvdrive - " + e->strings.at(0) + "\r\n";
    }
    EXPECT_EQ(r.out, expected);
    EXPECT_NE(r.out.find(" - INFO - nrvdrive - Norvan Quarneta HXL v " NRV_TOOLS_VERSION_TEXT), std::string::npos);
    EXPECT_NE(r.out.find(" - ERROR - nrvdrive - vrc0: "), std::string::npos);
    // The structured exporter shows the same records, oldest first, under their source's name.
    std::string oldest_first;
    for (const nrvstore::EventRecord& e : records) {
        const char* word = e.level == 2 ? "ERROR" : e.level == 3 ? "WARN" : "INFO";
        // The driver's text ends in its own line end; condensing removes it, so each record is one
        // line with a single "\n".
        oldest_first += record_time(e.time_created, false) + " - " + word + " - nrvdrive - " +
                        condensed(e.strings.at(0)) + "\n";
    }
    EXPECT_EQ(run_on(NRV_WIN_SYSLOG_BIN, machine_->root()).out, oldest_first);
}

TEST_F(Windows2003Log, WithoutTheDriverFileNoRecordIsRead) {
    // The driver file is missing in two ways: deleted from the root, or looked for under a
    // SystemRoot that does not exist. Both have to end the same way, with error 126, module not
    // found.
    const struct {
        std::map<std::string, std::string> env;
        bool remove_file;
    } cases[] = {
        {{}, true},
        {{{"SystemRoot", "C:\\Nowhere"}}, false},
    };
    for (const auto& c : cases) {
        const std::string copy = machine_->root() + "/../no-driver-root";
        // Each pass starts from a new copy, and the removal at the end of the loop clears the
        // place for the next one.
        std::filesystem::copy(machine_->root(), copy, std::filesystem::copy_options::recursive);
        if (c.remove_file) std::filesystem::remove(copy + "/Windows/System32/drivers/quarneta_hxl.sys");
        const ProgramResult r = run_on(NRV_WIN_SYSLOG_LEGACY_BIN, copy, {}, c.env);
        EXPECT_EQ(r.status, 1);
        // This is the whole output: without the message table no record is printed, not even its
        // prefix.
        EXPECT_EQ(r.out, "LoadLibrary failed with 126.\nGetMessageResources failed.\n");
        std::filesystem::remove_all(copy);
    }
    // SystemRoot given in another spelling still finds the file.
    const ProgramResult r = run_on(NRV_WIN_SYSLOG_LEGACY_BIN, machine_->root(), {}, {{"SYSTEMROOT", "c:\\WINDOWS"}});
    EXPECT_EQ(r.out, run_on(NRV_WIN_SYSLOG_LEGACY_BIN, machine_->root()).out);
    // Two runs that failed alike would also be equal, so this makes sure that records were printed
    // at all.
    EXPECT_NE(r.out.find(" - nrvdrive - "), std::string::npos);
}

// A log written by hand: records of the driver with messages the table lacks or inserts they lack,
// a foreign source, lines cut short or missing their fields, and the driver file in its place.
class HandMadeLog : public ::testing::Test {
protected:
    void SetUp() override {
        // No machine boots on this root, so the key of the event source and the driver file are
        // put in place by hand.
        ASSERT_EQ(nrvstore::RegistryStore(root_.path())
                      .create_key("SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\nrvdrive", false, nullptr,
                                  nullptr),
                  0);
        const std::string drivers = root_.path() + "/Windows/System32/drivers";
        std::filesystem::create_directories(drivers);
        std::filesystem::copy_file(NRV_DRIVER_IMAGE, drivers + "/quarneta_hxl.sys");
    }
    void add(uint32_t code, uint8_t level, std::vector<std::string> strings, const std::string& source = "nrvdrive") {
        nrvstore::EventRecord r;
        r.time_created = 130'118'832'000'000'000ull;  // 2013-05-01T12:00:00Z
        r.provider = source;
        r.event_id = code;
        // The upper half of the code is stored a second time as qualifiers: 0x60070002 gives
        // 0x6007.
        r.qualifiers = code >> 16;
        r.level = level;
        r.strings = std::move(strings);
        r.kind = nrvstore::EventKind::errorlog;
        // A failed assertion leaves this helper alone; the test that called it goes on and is
        // marked as failed.
        ASSERT_EQ(nrvstore::EventStore(root_.path()).append(nrvstore::EventLogName::system, &r), 0);
    }
    void add_line(const std::string& line) {
        // The text is appended exactly as given, without a line end, so that a line can be left
        // unfinished. Whatever is added after such a line would run into it, so a cut line has to
        // come last.
        std::ofstream(root_.path() + "/eventlog/System.jsonl", std::ios::app) << line;
    }
    ScriptedRoot root_;
};

TEST_F(HandMadeLog, DamagedAndForeignRecordsLeaveTheOthersWhole) {
    add(0x60070002, 4, {"first"});
    add_line("{\"record\": 2, \"time_created\": 1, \"provider\": \"nrvdrive\"}\n");  // fields missing
    add(0x12345, 4, {"no message has this id"});
    // A record without strings reads differently in the two exporters: the classic one formats the
    // message with an empty insert, the structured one shows "<Binary>".
    add(0xA0070003, 3, {});
    add(0x60070002, 4, {"someone else's"}, "Service Control Manager");
    add(0xE0070004, 2, {"last, 100% whole"});
    add_line("{\"record\": 7, \"time_cre");  // cut short by a writer that died

    const std::string prefix = "2013-05-01:T12:00:00.000Z - ";
    const ProgramResult legacy = run_on(NRV_WIN_SYSLOG_LEGACY_BIN, root_.path());
    EXPECT_EQ(legacy.status, 0);
    // Of the five whole records the foreign one is left out, and the two damaged lines appear
    // nowhere. The record whose id has no message still gets its prefix and an error text, and the
    // walk goes on to "first".
    EXPECT_EQ(legacy.out, prefix + "ERROR - nrvdrive - last, 100% whole\r\n" + prefix + "WARNING - nrvdrive - \r\n" +
                              prefix + "INFO - nrvdrive - Format message failed with 317\n" + prefix +
                              "INFO - nrvdrive - first\r\n");

    const std::string time = "2013-05-01T12:00:00.0000000Z - ";
    const ProgramResult structured = run_on(NRV_WIN_SYSLOG_BIN, root_.path());
    EXPECT_EQ(structured.status, 0);
    EXPECT_EQ(structured.err, "");
    // The record with the unknown id shows its own string here, because the structured exporter
    // prints the event's data and needs no message table for it.
    EXPECT_EQ(structured.out, time + "INFO - nrvdrive - first\n" + time + "INFO - nrvdrive - no message has this id\n" +
                                  time + "WARN - nrvdrive - <Binary>\n" + time +
                                  "ERROR - nrvdrive - last, 100% whole\n");
}

// Without a machine both exporters say so and fail; a root a machine never booted on has an empty log
// and, for the classic one, no driver file to format with.
TEST(NoMachine, BothExportersSayThereIsNone) {
    MissingRoot missing;
    ScriptedRoot empty;
    // This line comes before the common error, and only when the variable is empty; a root that
    // does not exist gives the common error alone.
    const std::string unset = "NRV_SIM_ROOT is not set: the simulated machine cannot be reached\n";
    const auto no_machine = [](const char* program) {
        return "Error: " + std::string(program) +
               " finds no machine: NRV_SIM_ROOT must name the root folder of a machine that nrv-machine has booted.\n";
    };
    // An existing but empty root separates the two programs: the structured one succeeds with
    // nothing to print, while the classic one fails because there is no driver file to load.
    const struct {
        std::string binary, root;
        int status;
        std::string out, err;
    } rows[] = {
        {NRV_WIN_SYSLOG_BIN, "", 1, "", unset + no_machine("nrv-win-syslog")},
        {NRV_WIN_SYSLOG_BIN, missing.path(), 1, "", no_machine("nrv-win-syslog")},
        {NRV_WIN_SYSLOG_BIN, empty.path(), 0, "", ""},
        {NRV_WIN_SYSLOG_LEGACY_BIN, "", 1, "", unset + no_machine("nrv-win-syslog-legacy")},
        {NRV_WIN_SYSLOG_LEGACY_BIN, missing.path(), 1, "", no_machine("nrv-win-syslog-legacy")},
        {NRV_WIN_SYSLOG_LEGACY_BIN, empty.path(), 1, "LoadLibrary failed with 126.\nGetMessageResources failed.\n", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.binary + " on " + row.root);
        const ProgramResult r = run_on(row.binary, row.root);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
}

// Help sends this to the normal output with status 0; a refused argument sends it to the error
// output with status 1. The structured exporter makes no such difference.
const std::string kLegacyUsage =
    "Norvan nrv-win-syslog-legacy utility (" NRV_TOOLS_VERSION_TEXT ")\n"
    "usage: nrv-win-syslog-legacy [OPTIONS]\n"
    "  Prints the driver's entries of the event log, newest first.\n"
    "  Options:\n"
    "   -h, --help  Print the help menu\n";

// The classic exporter takes -h alone: its usage, and every other option or argument refused with it.
TEST(LegacyOptions, HelpPrintsTheUsageAndAnythingElseIsRefused) {
    ScriptedRoot root;
    // "now" is not an option, so no line names it and the usage stands alone.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } rows[] = {
        {{"-h"}, 0, kLegacyUsage, ""},
        {{"--help"}, 0, kLegacyUsage, ""},
        {{"-a"}, 1, "", "Unknown option -- a\n" + kLegacyUsage},
        {{"--all"}, 1, "", "Unknown option -- all\n" + kLegacyUsage},
        {{"now"}, 1, "", kLegacyUsage},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[0]);
        const ProgramResult r = run_on(NRV_WIN_SYSLOG_LEGACY_BIN, root.path(), row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
}

}  // namespace
