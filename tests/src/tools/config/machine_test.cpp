// nrv-config run as a shell runs it against nrv-machine in its own process: every command line, its
// output and its exit status (the low 8 bits), with one machine shared by the cases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "machine_process.h"
#include "nrvstore/registry_store.h"
#include "program_run.h"

namespace {

// Where the driver's persisted parameters live; the tests read it directly to check what the tool
// really wrote.
const std::string kParametersKey = "SYSTEM\\CurrentControlSet\\Services\\nrvdrive\\Parameters";

// Compared as a whole, version line included, so any new option or version has to be entered here
// as well.
const std::string kUsage =
    "Norvan nrv-config utility (3.2.6.1212 pinnacles@a1b2c3d4e5f0)\n"
    "usage: nrv-config [option] [parameter [value]] [<device-node> (for instance parameters only)]\n"
    "  Options:\n"
    "   -s, --set            Set configuration parameter in memory only.\n"
    "   -p, --persist        Set and persist configuration parameter\n"
    "   -g, --get            Get configuration parameter\n"
    "   -e, --enumerate      Enumerate configuration parameter names and values\n"
    "   -f, --force          If the driver is not loaded, operate directly on the\n"
    "                        Windows Registry\n"
    "   -V, --verbose        Print detailed information\n"
    "   -v, --version        Print version information\n"
    "   -h, --help           Print the help menu\n";

const std::string kNoDriver =
    "Error: the driver is not loaded\nPlease use the -f option to force Windows Registry operations.\n";

// One machine process serves the whole suite, so a value set by one test is still there for the
// next. Several tests expect READ_PIPE_DEPTH to be 32: a test that changes it must put it back or
// restart the machine, as the persist test does.
class ConfigOnMachine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        machine_ = new MachineProcess(NRV_MACHINE_BIN);
        ASSERT_TRUE(machine_->start()) << machine_->err_text();
    }
    static void TearDownTestSuite() {
        // The machine must also end cleanly: a nonzero status fails the suite, and its error text
        // is read before the object is deleted.
        EXPECT_EQ(machine_->stop(), 0) << machine_->err_text();
        delete machine_;
        machine_ = nullptr;
    }
    void SetUp() override {
        // A test that stops the machine and then fails an assertion leaves it down. Starting it
        // again here keeps that failure from spreading to the tests after it.
        if (!machine_->running()) {
            ASSERT_TRUE(machine_->start()) << machine_->err_text();
        }
    }

    static ProgramResult config(const std::vector<std::string>& args, bool as_nobody = false) {
        ProgramOptions options;
        // The tool finds its machine through this variable alone; no option on the command line
        // names the root.
        options.env["NRV_SIM_ROOT"] = machine_->root();
        options.as_nobody = as_nobody;
        return run_program(NRV_CONFIG_BIN, args, options);
    }
    // Reads the registry from the machine's root without going through the tool or the driver, so
    // it works with the machine up or down. A value that can't be read is recorded as a failure
    // and comes back as a default one, which lets the test run on.
    static nrvstore::RegValue stored(const std::string& name) {
        nrvstore::RegistryStore store(machine_->root());
        nrvstore::RegValue value;
        EXPECT_EQ(store.query_value(kParametersKey, name, &value), 0) << name;
        return value;
    }

    static MachineProcess* machine_;
};
MachineProcess* ConfigOnMachine::machine_ = nullptr;

TEST_F(ConfigOnMachine, UsageVersionAndBadCommandLines) {
    // Asked-for help and a bad command line print the same usage text; the exit status tells them
    // apart, 0 for the first and 1 for the second. A shortened long option is taken only if it
    // fits one name: "--ver" fits two and is refused, whereas "--enum" and "--verb" work in the
    // enumerate test.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{}, 1, kUsage},
        {{"-h"}, 0, kUsage},
        {{"--help"}, 0, kUsage},
        {{"-v"}, 0, "3.2.6.1212 pinnacles@a1b2c3d4e5f0\n"},
        {{"-x"}, 1, kUsage},
        {{"--ver"}, 1, kUsage},  // verbose or version
        {{"-g"}, 1, kUsage},
        {{"-V"}, 1, "Error: Specify one of set, get, persist, or enumerate.\n" + kUsage},
        {{"-V", "-s"}, 1, "Error: parameter (null) has invalid type.\n" + kUsage},
        {{"-V", "-g"}, 1, kUsage},
        {{"-e", "-g", "READ_PIPE_DEPTH"}, 1, "Error: Specify one of set, get, persist, or enumerate.\n" + kUsage},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const ProgramResult r = config(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    // The parser's messages go to the error stream.
    EXPECT_EQ(config({"-x"}).err, "Unknown option -- x\n");
}

TEST_F(ConfigOnMachine, EnumerateListsEveryParameter) {
    const ProgramResult r = config({"-e"});
    EXPECT_EQ(r.status, 0);
    std::istringstream in(r.out);
    int lines = 0;
    // In the brief form each parameter takes exactly one line, so the line count is the parameter
    // count. A parameter added to the driver changes the 55 below.
    for (std::string line; std::getline(in, line);) {
        ++lines;
        EXPECT_NE(line.find(" = "), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 55);
    EXPECT_NE(r.out.find("READ_PIPE_DEPTH = 32\n"), std::string::npos);
    // A parameter without a value is still listed, with a marker in place of the value.
    EXPECT_NE(r.out.find("NRV_PREALLOCATE_MEMORY = <not set>\n"), std::string::npos);

    const ProgramResult verbose = config({"--enum", "--verb"});
    EXPECT_EQ(verbose.status, 0);
    EXPECT_NE(verbose.out.find("LOG_SCAN_YIELD_INTERVAL_MSECS = 2000\n\tDefault Value = 2000\n\tAccess Type   = Read only\n"),
              std::string::npos);
}

TEST_F(ConfigOnMachine, GetPrintsTheBriefOrDetailedForm) {
    ProgramResult r = config({"-g", "READ_PIPE_DEPTH"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "READ_PIPE_DEPTH = 32\n");
    r = config({"-V", "-g", "READ_PIPE_DEPTH"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "READ_PIPE_DEPTH = 32\n\tDefault Value = 32\n\tAccess Type   = Read / write\n"
              "\tDeclared Type = Integer\n\tMinimum = 16\n\tMaximum = 128\n"
              "\tMax number of read requests outstanding in hardware.\n");
    r = config({"-V", "-g", "INCLUDE_DEVICES"});
    EXPECT_EQ(r.status, 0);
    // Compares what stands before the access line. Should that line be missing, find returns npos,
    // substr gives the whole output and the comparison fails, as it should.
    EXPECT_EQ(r.out.substr(0, r.out.find("\tAccess")),
              "INCLUDE_DEVICES = <not set>\n\tDefault Value = <not set>\n");
    EXPECT_NE(r.out.find("\tDeclared Type = Debug\n"), std::string::npos);
    // Bounds are printed for the integer parameter above but not for this type.
    EXPECT_EQ(r.out.find("Minimum"), std::string::npos);
    // The node in its place after the name.
    r = config({"-g", "READ_PIPE_DEPTH", "/dev/vrc0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "READ_PIPE_DEPTH = 32\n");
}

TEST_F(ConfigOnMachine, GetOfAnUnknownNameExitsWithTheDriversError) {
    const ProgramResult r = config({"-g", "NO_SUCH_PARAMETER"});
    // The driver's error becomes the exit status, cut to 8 bits: 256 - 25 = 231.
    EXPECT_EQ(r.status, 231);  // -25
    EXPECT_EQ(r.out, "Get failed - Invalid configuration parameter:NO_SUCH_PARAMETER \n");
}

TEST_F(ConfigOnMachine, ANodeThatIsNoDeviceStopsTheTool) {
    const ProgramResult r = config({"-g", "READ_PIPE_DEPTH", "/dev/vrc9"});
    // The parameter name is a good one, so only the node can be what stops the tool.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Error: /dev/vrc9 is not a valid tessela device.\n");
}

TEST_F(ConfigOnMachine, SetWithinAndOutsideTheBounds) {
    // The 7 set here is the baseline for the refusals below, each of which must leave it in place.
    ProgramResult r = config({"-s", "TESSELA_TINTR_HW_WAIT", "7"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "TESSELA_TINTR_HW_WAIT = 7\n");
    // A second process reads the value, which shows that it is kept by the driver and not just
    // echoed by the tool that set it.
    EXPECT_EQ(config({"-g", "TESSELA_TINTR_HW_WAIT"}).out, "TESSELA_TINTR_HW_WAIT = 7\n");

    // Refused: the set's error is the status, though the read-back worked.
    r = config({"-s", "TESSELA_TINTR_HW_WAIT", "256"});
    // 256 - 13 = 243. The output has three parts: the refusal with the bounds, the value read
    // back, and the mismatch between the two.
    EXPECT_EQ(r.status, 243);  // -13
    EXPECT_EQ(r.out,
              "Set failed - 256 is out of range for TESSELA_TINTR_HW_WAIT: from 0 to 255.\nTESSELA_TINTR_HW_WAIT = 7\n"
              "ERROR: set value 256 not equal to get value 7\n");

    // Beyond 32 bits: refused before anything is sent, not the value the low bits would make (7).
    r = config({"-s", "TESSELA_TINTR_HW_WAIT", "4294967303"});
    // 4294967303 is 2^32 + 7, so cutting it to 32 bits would store the 7 that is already there.
    // The read-back alone could not reveal that; the status and the message do.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Error: the value 4294967303 of TESSELA_TINTR_HW_WAIT is not a decimal number from -2147483648 to "
              "2147483647.\n");
    EXPECT_EQ(config({"-g", "TESSELA_TINTR_HW_WAIT"}).out, "TESSELA_TINTR_HW_WAIT = 7\n");

    // A read-only parameter.
    r = config({"-s", "LOG_SCAN_YIELD_INTERVAL_MSECS", "5"});
    EXPECT_EQ(r.status, 243);
    // The first 36 characters are the first line with its newline. The lines after it are checked
    // in full with the other refused sets.
    EXPECT_EQ(r.out.substr(0, 36), "Set failed - Invalid access rights.\n");

    // A negative value is a value, not an option; other options may stand before the name.
    r = config({"-V", "-s", "USE_MODULES", "-1", "/dev/vrc0"});
    EXPECT_EQ(r.status, 0);
    // The -V before the action leaves the output of a set in its brief form.
    EXPECT_EQ(r.out, "USE_MODULES = -1\n");
    r = config({"-s", "USE_MODULES", "2", "-V"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "USE_MODULES = 2\n");
}

TEST_F(ConfigOnMachine, AStringParameterIsSetAndReadBack) {
    ProgramResult r = config({"-s", "NRV_EXTERNAL_POWER_OVERRIDE", "1234,5678"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "NRV_EXTERNAL_POWER_OVERRIDE = 1234,5678\n");
    // Asked again in a new run, so the text comes from the driver and not from the set's own
    // arguments.
    EXPECT_EQ(config({"-g", "NRV_EXTERNAL_POWER_OVERRIDE"}).out, "NRV_EXTERNAL_POWER_OVERRIDE = 1234,5678\n");
    // Not one of the three string names: sent as an integer, and the read-back shows what the driver made
    // of it (65, read as text, is "A").
    r = config({"-s", "EXCLUDE_DEVICES", "65"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "EXCLUDE_DEVICES = A\n");
    // A zero sent as an integer is a terminator when read as text, so the string is empty. It also
    // clears the "A" left by the line before.
    EXPECT_EQ(config({"-s", "EXCLUDE_DEVICES", "0"}).out, "EXCLUDE_DEVICES = \n");
    // Too long to take: the value stays empty.
    r = config({"-s", "NRV_EXTERNAL_POWER_OVERRIDE", std::string(4224, 'a')});
    // The status is 0 although the text was not stored: only the printed read-back shows it. The
    // earlier "1234,5678" is gone too.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "NRV_EXTERNAL_POWER_OVERRIDE = \n");
}

// What an administrator meets first: each answer and exit status as the user sees them, and the value
// left as it was whenever a set is refused.
TEST_F(ConfigOnMachine, RefusedSetsSayWhyAndChangeNothing) {
    const std::string bad_number = " is not a decimal number from -2147483648 to 2147483647.\n";
    // Refusals come from two places. Text that is no 32-bit decimal is stopped by the tool: status
    // 1 and no read-back. A number that fits goes to the driver, whose error becomes the status:
    // 99999999 fits in 32 bits, so it is the driver's range check that turns it down with 243. An
    // unknown name gives 231 and has nothing to read back.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } rows[] = {
        {{"-s", "READ_PIPE_DEPTH", "8"}, 243,
         "Set failed - 8 is out of range for READ_PIPE_DEPTH: from 16 to 128.\nREAD_PIPE_DEPTH = 32\n"
         "ERROR: set value 8 not equal to get value 32\n"},
        {{"-s", "READ_PIPE_DEPTH", "99999999"}, 243,
         "Set failed - 99999999 is out of range for READ_PIPE_DEPTH: from 16 to 128.\nREAD_PIPE_DEPTH = 32\n"
         "ERROR: set value 99999999 not equal to get value 32\n"},
        {{"-s", "READ_PIPE_DEPTH", "-1"}, 243,
         "Set failed - -1 is out of range for READ_PIPE_DEPTH: from 16 to 128.\nREAD_PIPE_DEPTH = 32\n"
         "ERROR: set value -1 not equal to get value 32\n"},
        {{"-s", "READ_PIPE_DEPTH", "abc"}, 1, "Error: the value abc of READ_PIPE_DEPTH" + bad_number},
        {{"-p", "READ_PIPE_DEPTH", "16x"}, 1, "Error: the value 16x of READ_PIPE_DEPTH" + bad_number},
        {{"-s", "READ_PIPE_DEPTH", ""}, 1, "Error: the value  of READ_PIPE_DEPTH" + bad_number},
        {{"-s", "LOG_SCAN_YIELD_INTERVAL_MSECS", "5"}, 243,
         "Set failed - Invalid access rights.\nLOG_SCAN_YIELD_INTERVAL_MSECS = 2000\n"
         "ERROR: set value 5 not equal to get value 2000\n"},
        {{"-s", "NO_SUCH_PARAMETER", "5"}, 231, "Set failed - Invalid configuration parameter:NO_SUCH_PARAMETER \n"},
    };
    for (const auto& row : rows) {
        // The label uses the second and third arguments, so a row needs at least three.
        SCOPED_TRACE(row.args[1] + " " + row.args[2]);
        const ProgramResult r = config(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        // The refusals go to standard output; the error stream stays empty.
        EXPECT_EQ(r.err, "");
    }
    // Checked once after all the rows: none of the refused values may have reached the driver's
    // copy.
    EXPECT_EQ(config({"-g", "READ_PIPE_DEPTH"}).out, "READ_PIPE_DEPTH = 32\n");
}

// Without a machine there is nothing to be refused by: the tool says what is missing.
TEST(ConfigWithoutMachine, SaysSoInsteadOfDenyingAccess) {
    // The expected messages are those an administrator gets, so other users skip the case.
    if (geteuid() != 0) GTEST_SKIP() << "an administrator's view: needs root";
    const std::string no_machine =
        "Error: nrv-config finds no machine: NRV_SIM_ROOT must name the root folder of a machine that nrv-machine "
        "has booted.\n";
    MissingRoot missing;
    const struct {
        std::string root;
        std::string err;
    } rows[] = {
        {"", "NRV_SIM_ROOT is not set: the simulated machine cannot be reached\n" + no_machine},
        {missing.path(), no_machine},
    };
    for (const auto& row : rows) {
        // Force is tried as well: it replaces a driver that is down, as in the persist test, but
        // not a machine that does not exist.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"-g", "READ_PIPE_DEPTH"},
                                                     std::vector<std::string>{"-f", "-e"}}) {
            SCOPED_TRACE(row.root + " " + args[0]);
            ProgramOptions options;
            options.env["NRV_SIM_ROOT"] = row.root;
            const ProgramResult r = run_program(NRV_CONFIG_BIN, args, options);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, row.err);
        }
        // Neither run, the forced one included, may create the missing root folder as a side
        // effect.
        EXPECT_FALSE(std::filesystem::exists(missing.path()));
    }
}

TEST_F(ConfigOnMachine, ANonAdministratorIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    const ProgramResult r = config({"-g", "READ_PIPE_DEPTH"}, true);
    // This status is the access refusal's own: the other failures in these tests end with 1, 2 or
    // a driver error.
    EXPECT_EQ(r.status, 4);
    // The refusal comes before any work, so not even the parameter's value is printed.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Access Denied. Administrator permissions are needed to run nrv-config.\n"
              "Use an administrator command prompt to run this application.\n");
}

TEST_F(ConfigOnMachine, PersistSurvivesARestartAndForceWorksWithTheMachineDown) {
    ProgramResult r = config({"-p", "COMPACTION_TIMEOUT_MS", "1234"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "COMPACTION_TIMEOUT_MS = 1234\n");
    // Persisting writes the registry at once, not at shutdown: the machine is still running here.
    // The comparison covers the type too, a number as a dword and the affinity text below as a
    // string.
    EXPECT_EQ(stored("COMPACTION_TIMEOUT_MS"), nrvstore::RegValue::dword("COMPACTION_TIMEOUT_MS", 1234));
    r = config({"-p", "NRV_AFFINITY", "0-3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stored("NRV_AFFINITY"), nrvstore::RegValue::sz("NRV_AFFINITY", "0-3"));
    // In memory only: gone after the restart, which shows the driver started afresh.
    EXPECT_EQ(config({"-s", "READ_PIPE_DEPTH", "64"}).status, 0);

    // From here until the restart no driver answers. The assertion ends the test if the stop
    // fails, since a running driver would make the checks below meaningless.
    ASSERT_EQ(machine_->stop(), 0) << machine_->err_text();
    r = config({"-g", "COMPACTION_TIMEOUT_MS"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kNoDriver);
    // With -f the set goes straight to the registry, and the value printed is read from there as
    // well.
    r = config({"-f", "-p", "EXPECTED_IO_SIZE", "4096"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "EXPECTED_IO_SIZE = 4096\n");
    EXPECT_EQ(stored("EXPECTED_IO_SIZE"), nrvstore::RegValue::dword("EXPECTED_IO_SIZE", 4096));
    EXPECT_EQ(config({"-f", "-g", "NRV_AFFINITY"}).out, "NRV_AFFINITY = 0-3\n");
    // The registry holds no description, bounds or default: the brief form also with -V.
    EXPECT_EQ(config({"-f", "-V", "-g", "EXPECTED_IO_SIZE"}).out, "EXPECTED_IO_SIZE = 4096\n");
    r = config({"-f", "-g", "EXCLUDE_DEVICES"});
    EXPECT_EQ(r.status, 2);  // not in the registry
    EXPECT_EQ(r.out, "Get failed. Error code:2 \n");

    // The same machine object starts again on the same root, so the registry written before and
    // during the stop is what it boots from.
    ASSERT_TRUE(machine_->start()) << machine_->err_text();
    EXPECT_EQ(config({"-g", "COMPACTION_TIMEOUT_MS"}).out, "COMPACTION_TIMEOUT_MS = 1234\n");
    // The 64 was never persisted, so the driver is back at 32, the value the other tests of this
    // suite rely on.
    EXPECT_EQ(config({"-g", "READ_PIPE_DEPTH"}).out, "READ_PIPE_DEPTH = 32\n");
    // Written only while the machine was down, and answered by the driver (its default and access type
    // are not in the registry): read at boot.
    r = config({"-V", "-g", "EXPECTED_IO_SIZE"});
    // The 73 characters are the first three lines; the declared type and description that may
    // follow are left open.
    EXPECT_EQ(r.out.substr(0, 73),
              "EXPECTED_IO_SIZE = 4096\n\tDefault Value = 0\n\tAccess Type   = Read / write\n");
    EXPECT_EQ(config({"-g", "NRV_AFFINITY"}).out, "NRV_AFFINITY = 0-3\n");
}

}  // namespace
