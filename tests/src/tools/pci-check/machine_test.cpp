// nrv-pci-check as a user runs it against a running nrv-machine: the report of a healthy x8 card, of a
// degraded link, of a bridge chain and its bandwidth, error bits cleared and kept, the changes each
// option writes, the question, the exit statuses, and a disabled link as the disk's client sees it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machine_process.h"
#include "nrvstore/registry_store.h"
#include "nrvtools/release.h"
#include "program_run.h"
#include "scripted_device.h"

namespace {

const std::string kUsage =
    "Norvan nrv-pci-check utility (" NRV_TOOLS_VERSION_TEXT ")\n"
    "Summary: nrv-pci-check checks for errors on the PCI bus tree, specifically for Tesselas.\n"
    "   It is perfectly normal to see a few correctable errors when nrv-pci-check is initially\n"
    "   run.  Subsequent runs should only reveal one or two errors for several hours of operation.\n"
    "\n"
    "   nrv-pci-check MUST be used while the driver is loaded.\n"
    "\n"
    "usage: nrv-pci-check -[hvfrnyod]\n"
    "        -h  Usage\n"
    "        -e  Enable PCI-e error reporting.\n"
    "        -v  Print extra data about the hardware\n"
    "        -f  Scan every device in the system\n"
    "        -r  Force link to retrain\n"
    "        -n  Perform no config space writes\n"
    "        -y  Yes is forced when asked to continue. (Windows)\n"
    "        -d  1 disable link, or 0 bring link up\n"
    "        -o  optimize link settings\n";
const std::string kQuestion =
    "This utility directly probes the pci configuration ports.\n"
    "There are possible system stability risks in doing this.\n"
    "Do you wish to continue [y/n]? ";
const std::string kIndent1(6, ' '), kIndent2(12, ' ');

// The default machine's report: host bridge, one root port at x8 5 GT/s, the card behind it.
const std::string kHealthyReport =
    "\nRoot Bridge PCIe 4000 MB/sec needed max\n"
    "Host bridge\n" +
    kIndent1 + "\n" + kIndent1 + "Bridge 00:01.00 (01-01) (8086:0c01)\n" + kIndent1 + "PCI Express Root Port\n" +
    kIndent1 + "    Needed 4000 MB/sec Avail 4000 MB/sec\n" + kIndent2 + "\n" + kIndent2 +
    "Tessela 01:00.0 (3001) Firmware 109400\n" + kIndent2 + "Mass storage controller\n\n";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class PciCheckMachine : public testing::Test {
protected:
    // Boots a machine on the scenario (the default one when empty); false with the reason in the log.
    static MachineProcess* boot(const std::string& scenario) {
        auto* machine = new MachineProcess(NRV_MACHINE_BIN);
        std::vector<std::string> extra;
        if (!scenario.empty()) {
            char path[] = "/tmp/nrv-pcicheck-XXXXXX";
            const int fd = mkstemp(path);
            if (fd >= 0) {
                const ssize_t written = write(fd, scenario.data(), scenario.size());
                close(fd);
                if (written == (ssize_t)scenario.size()) extra = {"--scenario", path};
            }
        }
        if (!machine->start(extra)) ADD_FAILURE() << machine->err_text();
        if (!extra.empty()) unlink(extra[1].c_str());
        return machine;
    }
    static void shut(MachineProcess*& machine) {
        if (!machine) return;
        EXPECT_EQ(machine->stop(), 0) << machine->err_text();
        delete machine;
        machine = nullptr;
    }
    static ProgramResult run(const MachineProcess* machine, const std::vector<std::string>& args,
                             const std::string& input = "") {
        ProgramOptions options;
        options.env["NRV_SIM_ROOT"] = machine->root();
        options.input = input;
        return run_program(NRV_PCI_CHECK_BIN, args, options);
    }
};

class PciCheckDefault : public PciCheckMachine {
protected:
    static void SetUpTestSuite() { machine_ = boot(""); }
    static void TearDownTestSuite() { shut(machine_); }
    void SetUp() override { ASSERT_TRUE(machine_ && machine_->running()); }
    static ProgramResult check(const std::vector<std::string>& args, const std::string& input = "") {
        return run(machine_, args, input);
    }
    static MachineProcess* machine_;
};
MachineProcess* PciCheckDefault::machine_ = nullptr;

TEST_F(PciCheckDefault, AHealthyX8CardBehindItsRootPort) {
    const ProgramResult r = check({"-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kHealthyReport);
    // One -v adds every register's reading; nothing is wrong, so nothing is marked.
    const ProgramResult v = check({"-y", "-v"});
    EXPECT_EQ(v.status, 0);
    for (const char* line : {"  Current control settings: 0x2810\n", "    Max read size: 512\n", "    Payload size: 128\n",
                             "    Correctable Error(s): None\n", "    Maximum link speed: 5.0 Gb/s per lane\n",
                             "    Maximum link width: 8 lanes\n", "    Link width is 8 lanes\n",
                             "    Not modifying link enabled state\n", "    Not forcing retrain of link\n"}) {
        EXPECT_TRUE(contains(v.out, line)) << line;
    }
    EXPECT_FALSE(contains(v.out, "WARNING"));
    EXPECT_FALSE(contains(v.out, "DEBUG"));
    EXPECT_FALSE(contains(v.out, "000:"));
}

TEST_F(PciCheckDefault, MoreVerbosityAddsTheDumpThenTheDebugLines) {
    const ProgramResult dump = check({"-y", "--verbose", "-v"});
    EXPECT_TRUE(contains(dump.out, "000: ed 1a 01 30")) << dump.out;  // the card's vendor and device id
    EXPECT_TRUE(contains(dump.out, "*\n"));                          // zero rows are folded
    EXPECT_FALSE(contains(dump.out, "DEBUG"));
    const ProgramResult debug = check({"-y", "-vvvvv"});
    for (const char* line : {"DEBUG: off starts at 0x60\n", "DEBUG: control off passed as 0x60\n",
                             "DEBUG: control off read as 0x68\n", "DEBUG: link_control off read as 0x70\n",
                             "DEBUG val=0, wrt=0\n", "DEBUG: writing 0x0\n"}) {
        EXPECT_TRUE(contains(debug.out, line)) << line;
    }
}

TEST_F(PciCheckDefault, FindallReportsEveryFunction) {
    // The host bridge stands for the root; every other function is listed with its identity.
    const ProgramResult r = check({"-y", "-f"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHealthyReport);  // the default machine has nothing but the card and its bridges
}

TEST_F(PciCheckDefault, ErrorReportingIsEnabledOnTheCardAndItsBridgeAndStays) {
    const ProgramResult dry = check({"-y", "-v", "-e", "-n"});
    EXPECT_EQ(count_of(dry.out, "disabled, enabling now\n"), 8u);  // four bits, card and bridge
    const ProgramResult set = check({"-y", "-v", "-e"});
    EXPECT_EQ(count_of(set.out, "disabled, enabling now\n"), 8u);
    const ProgramResult after = check({"-y", "-v"});
    EXPECT_EQ(count_of(after.out, " Reporting: enabled\n"), 8u) << after.out;
    EXPECT_TRUE(contains(after.out, "  Current control settings: 0x281f\n"));
}

TEST_F(PciCheckDefault, OptimiseRaisesTheCardsReadRequestSize) {
    // 512 bytes already: -o alone changes nothing.
    EXPECT_FALSE(contains(check({"-y", "-o"}).out, "Changing"));
    // -O 9 is capped at 4096 bytes; -n only says so.
    const ProgramResult dry = check({"-y", "-O", "9", "-n"});
    EXPECT_TRUE(contains(dry.out, kIndent2 + "    Changing max read request size from 512 to 4096\n")) << dry.out;
    EXPECT_TRUE(contains(check({"-y", "-v"}).out, "    Max read size: 512\n"));
    EXPECT_TRUE(contains(check({"-y", "--optimize=9"}).out, "from 512 to 4096\n"));
    EXPECT_TRUE(contains(check({"-y", "-v"}).out, "    Max read size: 4096\n"));
    // A code given is written even when it lowers the size; a negative one is the smallest code.
    EXPECT_TRUE(contains(check({"-y", "-O", "-3"}).out, "from 4096 to 128\n"));
    const ProgramResult low = check({"-y", "-v"});
    EXPECT_TRUE(contains(low.out, "    Max read size: 128\n"));
    EXPECT_TRUE(contains(low.out, "    WARNING: Performance reduced with max read request size 128\n"));
    EXPECT_TRUE(contains(check({"-y", "-o"}).out, "from 128 to 512\n"));
    EXPECT_TRUE(contains(check({"-y", "-v"}).out, "    Max read size: 512\n"));
}

TEST_F(PciCheckDefault, TheCardsLinkIsDisabledEnabledAndRetrained) {
    const ProgramResult down = check({"-y", "-d", "1"});
    EXPECT_TRUE(contains(down.out, kIndent2 + "    Disabling link\n")) << down.out;
    const ProgramResult off = check({"-y", "-v"});
    EXPECT_TRUE(contains(off.out, "  Current link_control: 0x00000010\n")) << off.out;
    EXPECT_TRUE(contains(off.out, "  Current link_status: 0x00001002\n"));  // no lanes while down
    EXPECT_TRUE(contains(check({"-y", "--disable", "0"}).out, "    Enabling link\n"));
    const ProgramResult retrain = check({"-y", "-r", "-v"});
    EXPECT_TRUE(contains(retrain.out, "    Forcing retrain of link\n"));
    EXPECT_TRUE(contains(retrain.out, "  Current link_status: 0x00001082\n"));  // trained again at x8
    // Retrain reads back as 0, so nothing is left set.
    EXPECT_TRUE(contains(check({"-y", "-v"}).out, "  Current link_control: 0x00000000\n"));
    // Any other value is refused before anything is read, text that is no number too (it is not a 0).
    for (const char* value : {"7", "-1", "on", "", "1x"}) {
        SCOPED_TRACE(value);
        const ProgramResult other = check({"-y", "-v", "-d", value});
        EXPECT_EQ(other.status, 1);
        EXPECT_EQ(other.out, "");
        EXPECT_EQ(other.err, "Error: -d takes 1 (disable the link) or 0 (bring it up), not " + std::string(value) +
                                 ".\n" + kUsage);
    }
    EXPECT_TRUE(contains(check({"-y", "-v"}).out, "  Current link_control: 0x00000000\n"));
}

// A disabled link leaves the card behind a dead bus, as a real client of the disk sees it: the data
// path fails over as for a lost bus and the disk's I/O fails; enabling the link brings the card back to
// the tools. The machine is this test's own: its channel stays failed until the next boot.
TEST(PciCheckLink, ADisabledLinkLosesTheCardAndEnablingItBringsItBack) {
    const std::string qemu_io = "/usr/bin/qemu-io";
    if (access(qemu_io.c_str(), X_OK) != 0) GTEST_SKIP() << "qemu-io is not installed";
    MachineProcess machine(NRV_MACHINE_BIN);
    ASSERT_TRUE(machine.start()) << machine.err_text();
    ProgramOptions options;
    options.env["NRV_SIM_ROOT"] = machine.root();
    const std::string disk = "nbd+unix:///?socket=" + machine.root() + "/dev/physicaldrive1.nbd";
    const auto io = [&](const std::string& command) {
        const ProgramResult r = run_program(qemu_io, {"-f", "raw", "-c", command, disk}, options);
        return r.out + r.err;
    };
    ASSERT_TRUE(contains(io("write -P 0x5a 0 64k"), "wrote 65536/65536 bytes at offset 0")) << machine.err_text();
    // On the flash before the link goes: a clean power-down puts it there, whatever the timing.
    ASSERT_EQ(machine.stop(), 0) << machine.err_text();
    ASSERT_TRUE(machine.start()) << machine.err_text();

    const ProgramResult down = run_program(NRV_PCI_CHECK_BIN, {"-y", "-d", "1"}, options);
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_TRUE(contains(down.out, "    Disabling link\n"));
    // A write at once, before the driver has found the bus lost: the card takes none of it, so it is
    // not acknowledged.
    EXPECT_TRUE(contains(io("write -P 0x77 1M 64k"), "write failed: Input/output error"));
    // The driver's registers read all ones: its next check of the bus finds it lost and fails the channel.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!contains(machine.debug_log(), "vrc0:0: Detected lost bus enumeration.") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(contains(machine.debug_log(), "vrc0:0: Detected lost bus enumeration."));
    EXPECT_TRUE(contains(io("read -P 0x5a 0 64k"), "read failed: Input/output error"));
    EXPECT_TRUE(contains(io("write -P 0x33 64k 4k"), "write failed: Input/output error"));

    const ProgramResult up = run_program(NRV_PCI_CHECK_BIN, {"-y", "-d", "0"}, options);
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_TRUE(contains(up.out, "    Enabling link\n"));
    // The card answers again: its link trained at x8, its firmware read through its registers.
    const ProgramResult back = run_program(NRV_PCI_CHECK_BIN, {"-y", "-v"}, options);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(contains(back.out, "  Current link_status: 0x00001082\n")) << back.out;
    EXPECT_TRUE(contains(back.out, "Tessela 01:00.0 (3001) Firmware 109400\n")) << back.out;
    // The failed channel left no clean shutdown: the next boot attaches with a full scan when asked, and
    // what was acknowledged is there.
    EXPECT_EQ(run_program(NRV_CONFIG_BIN, {"-p", "AUTO_ATTACH", "2"}, options).status, 0);
    EXPECT_EQ(machine.stop(), 0) << machine.err_text();
    ASSERT_TRUE(machine.start()) << machine.err_text();
    EXPECT_TRUE(contains(io("read -P 0x5a 0 64k"), "read 65536/65536 bytes at offset 0"));
    EXPECT_EQ(machine.stop(), 0) << machine.err_text();
}

TEST_F(PciCheckDefault, TheQuestionGoesOnOnlyForYes) {
    // A line longer than the answer's 128 bytes is one answer: what follows its beginning is not asked.
    const std::string overlong = std::string(127, 'a') + "y\n";
    const struct {
        std::string input;
        int status;
        int questions;
    } cases[] = {
        {"y\n", 0, 1}, {"Yes please\n", 0, 1}, {"n\n", 1, 1},         {"No\n", 1, 1},
        {"", 1, 1},    {"maybe\nok\nY\n", 0, 3}, {overlong, 1, 2}, {overlong + "y\n", 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const ProgramResult r = check({}, c.input);
        EXPECT_EQ(r.status, c.status);
        std::string expected;
        for (int i = 0; i < c.questions; ++i) expected += kQuestion;
        if (c.status != 0) expected += "Aborted.\n";
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.out, c.status == 0 ? kHealthyReport : "");
    }
}

TEST_F(PciCheckDefault, HelpWrongOptionsAndExtraArguments) {
    const ProgramResult help = check({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, kUsage);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(check({"--help"}).out, kUsage);
    const ProgramResult wrong = check({"-x"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, "Unknown option -- x\n" + kUsage);
    const ProgramResult missing = check({"-d"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Option requires an argument -- d\n" + kUsage);
    // A read-request code that is no number changes nothing.
    const ProgramResult code = check({"-y", "-O", "big"});
    EXPECT_EQ(code.status, 1);
    EXPECT_EQ(code.err, kUsage);
    EXPECT_EQ(code.out, "");
    const ProgramResult extra = check({"-y", "now"});
    EXPECT_EQ(extra.status, 1);
    EXPECT_EQ(extra.err, kUsage);
    EXPECT_EQ(extra.out, "");
}

TEST_F(PciCheckDefault, AUserWhoIsNotAnAdministratorReachesNoConfigurationSpace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    ProgramOptions options;
    options.env["NRV_SIM_ROOT"] = machine_->root();
    options.as_nobody = true;
    const ProgramResult r = run_program(NRV_PCI_CHECK_BIN, {"-y", "-f"}, options);
    EXPECT_EQ(r.status, 1);
    // The bus and its control devices stay the administrator's: nothing is read, the root is all there is.
    EXPECT_EQ(r.err, "\nTo get bus bandwidth and PCIe information you must run this utility as root.\n");
    EXPECT_EQ(r.out, "Error (-1) getting pci information\n\nRoot Bridge PCIe 0 MB/sec needed max\n\n");
}

// Without a machine, or with one whose bus shows no card, the report says so and fails.
TEST(PciCheckNoMachine, WithoutADriverOnlyTheRootIsReported) {
    const std::string no_card = "Error: no Tessela was found on the PCI bus.\n";
    const std::string no_machine =
        "Error: nrv-pci-check finds no machine: NRV_SIM_ROOT must name the root folder of a machine that "
        "nrv-machine has booted.\n";
    ScriptedRoot root;  // a machine root with nothing serving it
    MissingRoot missing;
    const struct {
        std::string root;
        std::vector<std::string> args;
        std::string out, err;
    } rows[] = {
        {root.path(), {"-y"}, "\n", no_card},
        {root.path(), {"-y", "-f"}, "\nRoot Bridge PCIe 0 MB/sec needed max\n\n", no_card},
        {missing.path(), {"-y"}, "", no_machine},
        {"", {"-y"}, "", "NRV_SIM_ROOT is not set: the simulated machine cannot be reached\n" + no_machine},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.root + " " + row.args.back());
        ProgramOptions each;
        each.env["NRV_SIM_ROOT"] = row.root;
        const ProgramResult r = run_program(NRV_PCI_CHECK_BIN, row.args, each);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
    ProgramOptions options;
    options.env["NRV_SIM_ROOT"] = root.path();
    // A function listed on the bus whose space no control device reads: the enumeration fails.
    nrvstore::RegistryStore store(root.path());
    nrvstore::RegKeyInfo info;
    bool created = false;
    const std::string key = "System\\CurrentControlSet\\Enum\\PCI\\VEN_8086&DEV_0C01\\3&1";
    ASSERT_EQ(store.create_key(key, false, &info, &created), 0);
    ASSERT_EQ(store.set_value(key, nrvstore::RegValue::dword("BusNumber", 0)), 0);
    ASSERT_EQ(store.set_value(key, nrvstore::RegValue::dword("Address", 1u << 16)), 0);
    ASSERT_EQ(store.create_key(key + "\\Control", true, &info, &created), 0);
    const ProgramResult failed = run_program(NRV_PCI_CHECK_BIN, {"-y", "-f"}, options);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "Error (-1) getting pci information\n\nRoot Bridge PCIe 0 MB/sec needed max\n\n");
}

// host bridge; 0:1.0 -> 1:0.0 (x4 5 GT/s) -> two x4 2.5 GT/s functions and a plain PCI one on bus 2;
// 0:2.0 (x4 5 GT/s) with three such functions and a function of another product of the card's maker on
// bus 3; 0:3.0 trained at x2 2.5 GT/s with errors latched and the card below, itself at x2 (its latched
// errors the driver's hardware reset clears at power-up); 0:4.0 with a card the driver does not serve.
const char kTopology[] = R"({
  "pci": {
    "functions": [
      { "vendor_id": "0x8086", "device_id": "0x0C00", "class": "0x060000", "description": "Host bridge",
        "interrupt": "line", "capabilities": { "pcie": false } },
      { "bus": 2, "device": 0, "vendor_id": "0x10DE", "device_id": "0x0001", "description": "Slot two",
        "capabilities": { "pcie": { "link_capabilities": "0x41", "link_status": "0x1041", "device_capabilities": "0x7e88001" } } },
      { "bus": 2, "device": 1, "vendor_id": "0x10DE", "device_id": "0x0001",
        "capabilities": { "pcie": { "link_capabilities": "0x41", "link_status": "0x1041" } } },
      { "bus": 2, "device": 2, "vendor_id": "0x10DE", "device_id": "0x0003", "description": "FULL_RECORD",
        "interrupt": "line", "capabilities": { "pcie": false } },
      { "bus": 3, "device": 0, "vendor_id": "0x10DE", "device_id": "0x0002",
        "capabilities": { "pcie": { "link_capabilities": "0x41", "link_status": "0x1041", "device_capabilities": "0x3c08001" } } },
      { "bus": 3, "device": 1, "vendor_id": "0x10DE", "device_id": "0x0002", "description": "DESCRIPTION",
        "capabilities": { "pcie": { "link_capabilities": "0x41", "link_status": "0x1041" } } },
      { "bus": 3, "device": 2, "vendor_id": "0x10DE", "device_id": "0x0002",
        "capabilities": { "pcie": { "link_capabilities": "0x41", "link_status": "0x1041" } } },
      { "bus": 3, "device": 2, "function": 1, "vendor_id": "0x1AED", "device_id": "0x1005" },
      { "bus": 4, "slot": 1, "card": 0,
        "capabilities": { "pcie": { "link_status": "0x1021", "errors": 3, "device_capabilities": "0x9a48001" } } },
      { "bus": 5, "vendor_id": "0x1AED", "device_id": "0x3002" }
    ],
    "bridges": [
      { "bus": 0, "device": 1, "secondary": 1, "subordinate": 2 },
      { "bus": 1, "device": 0, "secondary": 2, "subordinate": 2, "link": { "speed": 2, "width": 4 } },
      { "bus": 0, "device": 2, "secondary": 3, "subordinate": 3, "link": { "speed": 2, "width": 4 } },
      { "bus": 0, "device": 3, "secondary": 4, "subordinate": 4,
        "link": { "speed": 2, "width": 8, "trained_speed": 1, "trained_width": 2 }, "errors": 1 },
      { "bus": 0, "device": 4, "secondary": 5, "subordinate": 5 }
    ]
  },
  "cards": [ { "pipelines": 1 } ]
})";

// Two-byte characters past what a record holds: 70 of them, where 63 fit.
std::string long_description() {
    std::string text;
    for (int i = 0; i < 70; ++i) text += "\u00e9";
    return text;
}

// 127 characters: 254 bytes wide with the end, 127 bytes and the end in the record.
std::string full_record_description() { return std::string(126, 'd') + "!"; }

class PciCheckTopology : public PciCheckMachine {
protected:
    static void SetUpTestSuite() {
        std::string scenario = kTopology;
        scenario.replace(scenario.find("DESCRIPTION"), 11, long_description());
        scenario.replace(scenario.find("FULL_RECORD"), 11, full_record_description());
        machine_ = boot(scenario);
    }
    static void TearDownTestSuite() { shut(machine_); }
    void SetUp() override { ASSERT_TRUE(machine_ && machine_->running()); }
    static ProgramResult check(const std::vector<std::string>& args) { return run(machine_, args); }
    static MachineProcess* machine_;
};
MachineProcess* PciCheckTopology::machine_ = nullptr;

TEST_F(PciCheckTopology, TheBridgeChainWeighsNeededAgainstAvailableBandwidth) {
    const ProgramResult r = check({"-y", "-f", "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 0:1.0 holds the chain; 1:0.0 below it offers 2000 MB/s to two functions that can use 1000 each.
    EXPECT_TRUE(contains(r.out, "\n" + kIndent1 + "Bridge 00:01.00 (01-02) (8086:0c01)\n" + kIndent1 +
                                    "PCI Express Root Port\n" + kIndent1 + "    Needed 2000 MB/sec Avail 4000 MB/sec\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, kIndent2 + "Bridge 01:00.00 (02-02) (8086:0c01)\n" + kIndent2 +
                                    "PCI Express Root Port\n" + kIndent2 + "    Needed 2000 MB/sec Avail 2000 MB/sec\n"));
    EXPECT_TRUE(contains(r.out, std::string(18, ' ') + "Device 02:00.0 (10de:0001)\n" + std::string(18, ' ') +
                                    "Slot two\n"));
    // Three of them on 2000 MB/s are too many; function 1 of a device shares function 0's link.
    EXPECT_TRUE(contains(r.out, kIndent1 + "Bridge 00:02.00 (03-03) (8086:0c01)\n" + kIndent1 +
                                    "PCI Express Root Port\n" + kIndent1 + "  * Needed 3000 MB/sec Avail 2000 MB/sec\n"));
    // A description too long for the record keeps the whole characters that fit.
    EXPECT_TRUE(contains(r.out, kIndent2 + "Device 03:01.0 (10de:0002)\n" + kIndent2 +
                                    long_description().substr(0, 126) + "\n"));
    // A description that fills both the property's 256 bytes and the record is kept whole.
    EXPECT_TRUE(contains(r.out, std::string(18, ' ') + "Device 02:02.0 (10de:0003)\n" + std::string(18, ' ') +
                                    full_record_description() + "\n"));
    // The maker's other product is not taken for a card.
    EXPECT_TRUE(contains(r.out, kIndent2 + "Device 03:02.1 (1aed:1005)\n"));
    EXPECT_EQ(count_of(r.out, "Tessela "), 2u);
    // The root's needed bandwidth is what its bridges' functions need (the two cards at x8 5 GT/s).
    EXPECT_TRUE(contains(r.out, "Root Bridge PCIe 13000 MB/sec needed max\n"));
    // Without -f the bridges with no card below are left out.
    const ProgramResult cards_only = check({"-y", "-n"});
    EXPECT_FALSE(contains(cards_only.out, "Bridge 01:00.00"));
    EXPECT_FALSE(contains(cards_only.out, "Device "));
    EXPECT_TRUE(contains(cards_only.out, "Bridge 00:02.00"));  // the other product counts as a card below
}

TEST_F(PciCheckTopology, ADegradedLinkIsMarkedAndTheCardWarned) {
    const ProgramResult r = check({"-y", "-v", "-n"});
    EXPECT_TRUE(contains(r.out, kIndent1 + "Bridge 00:03.00 (04-04) (8086:0c01)\n" + kIndent1 +
                                    "PCI Express Root Port\n" + kIndent1 + "  * Needed 4000 MB/sec Avail 500 MB/sec\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, kIndent1 + "  Current link_status: 0x00001021\n"));
    EXPECT_TRUE(contains(r.out, kIndent1 + "    Link speed: 2.5 Gb/s per lane\n"));
    EXPECT_TRUE(contains(r.out, kIndent2 + "Tessela 04:00.0 (3001) Firmware 109400\n"));
    EXPECT_TRUE(contains(r.out, kIndent2 + "    Link width is 2 lanes\n"));
    // The card below 4 lanes is warned; its bridge at x2 is not.
    EXPECT_EQ(count_of(r.out, "    WARNING: All PCIe lanes are not in service.\n"), 1u);
    EXPECT_TRUE(contains(r.out, kIndent2 + "    WARNING: All PCIe lanes are not in service.\n"));
    // The slot power limits as the functions captured them.
    EXPECT_TRUE(contains(r.out, kIndent2 + "    Slot Power limit: 1.05W (1050mw)\n"));
    const ProgramResult all = check({"-y", "-f", "-n"});
    EXPECT_TRUE(contains(all.out, "    Slot Power limit: 25.0W (25000mw)\n"));
    EXPECT_TRUE(contains(all.out, "    Slot Power limit: 250.0W (250000mw)\n"));
}

TEST_F(PciCheckTopology, ACardTheDriverDoesNotServeIsNamedAndSkipped) {
    const ProgramResult r = check({"-y", "-n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, kIndent2 + "Tessela 05:00.0 (3002) ")) << r.out;
    EXPECT_TRUE(contains(r.err, "unable to open device for bus 0x05 (errno = ")) << r.err;
    EXPECT_TRUE(contains(r.err, ")\nIs the driver loaded?\n"));
}

TEST_F(PciCheckTopology, ErrorBitsAreReportedAndClearedUnlessWritesAreOff) {
    const ProgramResult kept = check({"-y", "-n"});
    EXPECT_TRUE(contains(kept.out, kIndent1 + "  * Correctable Error(s): Detected\n" + kIndent1 + "    Clearing Errors\n" +
                                       kIndent1 + "    Errors 0x1 not cleared\n"))
        << kept.out;  // the degraded port's
    EXPECT_FALSE(contains(kept.out, kIndent2 + "  * ")) << "the driver cleared the card's own at power-up";
    EXPECT_TRUE(contains(check({"-y", "-n"}).out, "    Errors 0x1 not cleared\n"));  // still there
    const ProgramResult cleared = check({"-y"});
    EXPECT_EQ(count_of(cleared.out, "    Clearing Errors\n"), 1u);
    EXPECT_FALSE(contains(cleared.out, "not cleared"));
    const ProgramResult after = check({"-y", "-v"});
    EXPECT_FALSE(contains(after.out, "Detected"));
    EXPECT_FALSE(contains(after.out, "Clearing"));
}

}  // namespace
