// nrv-proctl as a user runs it against a running nrv-machine: listing, dumping, reading the driver's
// named values in their spellings, its errors and exit statuses, and its options.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "machine_process.h"
#include "nrvtools/release.h"
#include "program_run.h"
#include "scripted_device.h"

namespace {

// The separator must match to the character, as whole lines are compared with it.
const std::string kDashes(79, '-');
// A numeric key that allows no writes, used for the number formats and for the refused writes.
const std::string kGeomLeaf = "norvan/vrc0/channels/0/geom/planes";
// The whole help text, compared exactly: on standard output when help is asked for, and after the
// message on standard error when the options are wrong.
const std::string kUsage =
    "Norvan proctl utility (v" NRV_TOOLS_VERSION_TEXT ")\n"
    "usage: nrv-proctl [<proc key>] [<proc value>]\n"
    "  Options:\n"
    "   -a, --all           Print all key names and key values.\n"
    "   -b, --binary        Print data as a binary blob.\n"
    "   -V, --verbose       Print name, type, and read/write properties.\n"
    "   -v, --version       Print version information.\n"
    "   -x, --hex           Print numeric values in hex.\n"
    "   -h, --help          Print the help menu.\n\n"
    "If no key is provided, the entire key space is dumped.\n\n";

// A final newline does not start another line, but an empty line before the end is kept: "a\n\n"
// gives "a" and "".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One machine serves the whole suite, started before the first test and stopped after the last.
// The tests therefore share its state and must leave the keys as they found them.
class ProctlMachine : public testing::Test {
protected:
    static void SetUpTestSuite() {
        machine_ = new MachineProcess(NRV_MACHINE_BIN);
        booted_ = machine_->start_minimal();
    }
    static void TearDownTestSuite() {
        // The exit status of the machine is part of the check, so it is stopped explicitly before
        // the object goes away.
        EXPECT_EQ(machine_->stop(), 0) << machine_->err_text();
        delete machine_;
        machine_ = nullptr;
    }
    // A fatal failure here keeps the test body from running, so a machine that did not boot is
    // reported with its own error text in every test.
    void SetUp() override { ASSERT_TRUE(booted_) << machine_->err_text(); }

    // The program finds the machine through NRV_SIM_ROOT alone; each call is a fresh process.
    static ProgramResult proctl(const std::vector<std::string>& args) {
        ProgramOptions options;
        options.env["NRV_SIM_ROOT"] = machine_->root();
        return run_program(NRV_PROCTL_BIN, args, options);
    }
    // The names of the listing, one a line.
    static std::vector<std::string> names() {
        const ProgramResult r = proctl({});
        std::vector<std::string> lines = lines_of(r.out);
        // The listing closes with an empty line, which is not a name: "a\nb\n\n" splits into "a",
        // "b" and "".
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }

    static MachineProcess* machine_;
    static bool booted_;
};
MachineProcess* ProctlMachine::machine_ = nullptr;
bool ProctlMachine::booted_ = false;

TEST_F(ProctlMachine, WithoutArgumentsEveryNameStandsOnItsOwnLine) {
    const ProgramResult r = proctl({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> list = names();
    std::string expected;
    for (const std::string& name : list) expected += name + "\n";
    // The expected text comes from a second run, so this also requires two listings to agree in
    // content and order.
    EXPECT_EQ(r.out, expected + "\n");
    for (const std::string& wanted : {std::string("norvan/version"), std::string("norvan/vrc0/bus_id"), kGeomLeaf,
                                      std::string("norvan/vrc0/channels/0/client")}) {
        EXPECT_NE(std::find(list.begin(), list.end(), wanted), list.end()) << wanted;
    }
    // Names are printed with slashes between their parts and none in front, a form that can be
    // passed back as a key.
    for (const std::string& name : list) {
        EXPECT_FALSE(name.empty());
        EXPECT_NE(name[0], '/') << name;
        EXPECT_EQ(name.find('.'), std::string::npos) << name;
    }
}

TEST_F(ProctlMachine, AllPrintsEachNameWithItsValueBetweenDashLines) {
    const std::vector<std::string> list = names();
    const ProgramResult r = proctl({"-a"});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t dash_lines = 0;
    // The comparison adds 1 for a match and 0 otherwise; one dash line per name shows that no key
    // was skipped.
    for (const std::string& line : lines_of(r.out)) dash_lines += line == kDashes;
    EXPECT_EQ(dash_lines, list.size());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the version must be the first key, and its text value is followed by an empty line.
    EXPECT_EQ(r.out.rfind(kDashes + "\nnorvan/version\n" NRV_TOOLS_VERSION_TEXT "\n\n" + kDashes + "\n", 0), 0u)
        << r.out.substr(0, 200);
    EXPECT_NE(r.out.find(kDashes + "\n" + kGeomLeaf + "\n0\n"), std::string::npos);
    // Each value as the key's own read prints it.
    const ProgramResult bus = proctl({"norvan/vrc0/bus_id"});
    EXPECT_NE(r.out.find(kDashes + "\nnorvan/vrc0/bus_id\n" + bus.out), std::string::npos);
}

TEST_F(ProctlMachine, AGeometryLeafReadsAsAnUnsigned32BitNumber) {
    ProgramResult r = proctl({"-V", "-x", kGeomLeaf});
    EXPECT_EQ(r.status, 0) << r.err;
    // The board is in minimal mode: its geometry is not read, so every leaf holds 0.
    EXPECT_EQ(r.out, "/" + kGeomLeaf + " R UINT32\nsize=4\nmode=292\n0x0\n");
    // Options are also accepted after the key.
    r = proctl({kGeomLeaf, "--hex"});
    EXPECT_EQ(r.out, "0x0\n");
}

TEST_F(ProctlMachine, TheBusIdIsTextEndedByAnExtraNewlineUnlessBinary) {
    const ProgramResult plain = proctl({"norvan/vrc0/bus_id"});
    const ProgramResult binary = proctl({"-b", "norvan/vrc0/bus_id"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(binary.status, 0) << binary.err;
    ASSERT_GT(binary.out.size(), 1u);
    EXPECT_EQ(binary.out.back(), '\n');
    // Binary output is the value's bytes as they are, including their own newline; plain output
    // adds one more.
    EXPECT_EQ(plain.out, binary.out + "\n");
    const ProgramResult verbose = proctl({"-V", "norvan/vrc0/bus_id"});
    // The size counts the bytes of the value, without the newline added for printing.
    EXPECT_EQ(verbose.out, "/norvan/vrc0/bus_id R TEXT\nsize=" + std::to_string(binary.out.size()) + "\nmode=292\n" +
                               plain.out);
}

TEST_F(ProctlMachine, AKeyMayBeSpelledWithSlashesOrDots) {
    // The first newline belongs to the value, the second is the one added after text.
    const std::string expected = NRV_TOOLS_VERSION_TEXT "\n\n";
    for (const char* key :
         {"norvan/version", "norvan.version", "/norvan/version", ".norvan.version", "norvan.version/"}) {
        const ProgramResult r = proctl({key});
        EXPECT_EQ(r.status, 0) << key << ": " << r.err;
        EXPECT_EQ(r.out, expected) << key;
    }
}

// The cases fail at different points: an unknown key, a key of a type that cannot be printed, a
// key without write access, and a value that is no number. For "abc" the number error wins
// although the key is read-only too, so the value is checked first.
TEST_F(ProctlMachine, FailuresPrintOneLineAndExitOne) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{"norvan/vrc0/nothing"}, "Error: '\\\\.\\vrc0' the device returned ioctl error 2.\n"},
        {{"norvan"}, "Error: Unknown type 1 returned by ioctl.\n"},
        {{kGeomLeaf, "7"}, "Error: the key .norvan.vrc0.channels.0.geom.planes does not allow writes.\n"},
        {{kGeomLeaf, "abc"}, "Error: the value abc is not a number.\n"},
    };
    for (const Case& c : cases) {
        const ProgramResult r = proctl(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // The refused writes left the value unchanged.
    EXPECT_EQ(proctl({kGeomLeaf}).out, "0\n");
}

TEST_F(ProctlMachine, OptionsAnswerVersionHelpAndWrongUse) {
    ProgramResult r = proctl({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, NRV_TOOLS_VERSION_TEXT "\n");
    // A long option may be shortened as long as it stays unique. "--versi" fits only --version,
    // while "--ver" below also fits --verbose and is refused.
    r = proctl({"--versi"});
    EXPECT_EQ(r.out, NRV_TOOLS_VERSION_TEXT "\n");

    for (const char* help : {"-h", "--help", "--hel"}) {
        r = proctl({help});
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_EQ(r.out, kUsage) << help;
        EXPECT_EQ(r.err, "");
    }

    struct Wrong {
        const char* arg;
        std::string message;
    } const wrong[] = {
        {"-q", "Unknown option -- q\n"},
        {"--ver", "Ambiguous option -- ver\n"},
        {"--hex=1", "Option doesn't take an argument -- hex\n"},
        {"--nothing", "Unknown option -- nothing\n"},
    };
    // Wrong use exits with 2, apart from the 1 of a failed access. A valid key is passed as well,
    // and the empty output shows that it is not read.
    for (const Wrong& w : wrong) {
        r = proctl({w.arg, "norvan/version"});
        EXPECT_EQ(r.status, 2) << w.arg;
        EXPECT_EQ(r.err, w.message + kUsage) << w.arg;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ProctlMachine, AUserWhoIsNotAnAdministratorFindsNoControlDevice) {
    // Only root can switch the child to another user, so the test is skipped for anyone else.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    ProgramOptions options;
    options.env["NRV_SIM_ROOT"] = machine_->root();
    options.as_nobody = true;
    const ProgramResult r = run_program(NRV_PROCTL_BIN, {"norvan/version"}, options);
    EXPECT_EQ(r.status, 1);
    // The same message as when no machine runs at all: the user is not told that a device exists.
    EXPECT_EQ(r.err, "Error: could not open control device\n");
    EXPECT_EQ(r.out, "");
}

// Uses no fixture, as no machine may be serving these roots. Each row ends in the same error line
// and status 1; the last one expects the reason printed ahead of it.
TEST(ProctlNoMachine, NoControlDeviceOpens) {
    ScriptedRoot root;  // a machine root with nothing serving it
    MissingRoot missing;
    const std::string none = "Error: could not open control device\n";
    const struct {
        std::string root, err;
    } rows[] = {
        {root.path(), none},
        {missing.path(), none},
        {"", "NRV_SIM_ROOT is not set: the simulated machine cannot be reached\n" + none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.root);
        ProgramOptions options;
        options.env["NRV_SIM_ROOT"] = row.root;
        const ProgramResult r = run_program(NRV_PROCTL_BIN, {"norvan/version"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
