// nrv-bugreport as an administrator runs it against a running machine: the report folder and its files,
// the cabinet read back with gcab, the runs without an agent, without outside programs or a template,
// in the same second and as a user who is not an administrator, and the programs planted in the
// current folder that it must never run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "machine_process.h"
#include "nrvtools/release.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;

const char* const kSuiteTools[] = {"nrv-status", "nrv-agent", "nrv-get-erase-count", "nrv-read-lebmap", "murel-status"};
const char* const kOwnTools[] = {"nrv-config", "nrv-proctl", "nrv-pci-check", "nrv-win-syslog", "nrv-win-syslog-legacy"};
const char* const kPlanted[] = {"makecab", "makecab.exe", "cmd", "cmd.exe", "regedit", "regedit.exe", "msinfo32",
                                "nrv-status", "nrv-status.exe", "nrv-config.exe", "nrv-win-syslog.exe",
                                "nrv-win-dump-reg.cmd"};
const char kUpgradeCode[] = "{6F1C0A52-3E1B-4D5A-9C1E-7A5B2D8E4F10}";
const char kOtherUpgradeCode[] = "{B3E2D7A1-58C4-4F0B-A6D9-2C7E1F9A3B64}";

std::string read(const std::string& path) { return program_read_file(path); }

void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

std::string stamp(time_t t) {
    struct tm utc;
    gmtime_r(&t, &utc);
    char buffer[32];
    strftime(buffer, sizeof buffer, "nrv-bugreport-%Y%m%d_%H%M%S", &utc);
    return buffer;
}

// A suite tool: it prints its name and arguments; the agent also writes the file its -o names.
std::string fixture(const std::string& name) {
    std::string s = "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\"\n";
    if (name == "nrv-agent")
        s += "out=$(printf '%s' \"$2\" | tr '\\\\' '/')\necho 'agent snapshot' > \"$out\"\n";
    return s;
}

class BugreportMachine : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char dir[] = "/tmp/nrvbr-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        base_ = dir;
        chmod(dir, 0755);
        const std::string scenario = base_ + "/scenario.json";
        write(scenario, MachineProcess::minimal_scenario(
                            std::string(R"("products": [{"upgrade_code": ")") + kUpgradeCode +
                            R"(", "product_code": "{11111111-2222-3333-4444-555555555555}", )"
                            R"("installed_product_name": "Norvan Suite"}, {"upgrade_code": ")" + kOtherUpgradeCode +
                            R"(", "product_code": "{66666666-2222-3333-4444-555555555555}", )"
                            R"("installed_product_name": "..\\escape"}], )"));
        machine_ = new MachineProcess(NRV_MACHINE_BIN);
        booted_ = machine_->start({"--scenario", scenario});
        // The collector installed as in its own folder, with this system's tools beside it.
        bin_ = base_ + "/bin";
        fs::create_directories(bin_);
        fs::copy_file(NRV_BUGREPORT_BIN, bin_ + "/nrv-bugreport");
        chmod((bin_ + "/nrv-bugreport").c_str(), 0755);
        const std::string built = fs::path(NRV_BUGREPORT_BIN).parent_path().string();
        for (const char* tool : kOwnTools) fs::create_symlink(built + "/" + tool, bin_ + "/" + tool);
    }
    static void TearDownTestSuite() {
        if (machine_ != nullptr) {
            EXPECT_EQ(machine_->stop(), 0) << machine_->err_text();
        }
        delete machine_;
        machine_ = nullptr;
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    void SetUp() override {
        ASSERT_TRUE(booted_) << machine_->err_text();
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        work_ = base_ + "/" + name + "/work";
        temp_ = base_ + "/" + name + "/temp";
        fs::create_directories(work_);
        fs::create_directories(temp_);
        write(temp_ + "/Norvan Suite-installer-log.txt", "installed\n");
        // Where the product named "..\escape" would lead from the temporary folder.
        write(fs::path(temp_).parent_path().string() + "/escape-installer-log.txt", "must not be taken\n");
        suite_ = machine_->root() + "/Program Files/Common Files/HXL Utils";
        std::error_code ec;
        fs::remove_all(suite_, ec);
        for (const char* tool : kSuiteTools) write(suite_ + "/" + tool, fixture(tool), 0755);
        write(suite_ + "/cab_directive.ddf", ".Option Explicit\n.Set Compress=on\n");
        // Programs of the same names in the current folder, which would leave a mark if run, and a
        // template that would pack a file from outside the report.
        for (const char* p : kPlanted) write(work_ + "/" + p, "#!/bin/sh\ntouch " + marker() + "\n", 0755);
        write(work_ + "/cab_directive.ddf", "/etc/hostname\n");
        fs::create_directories(work_ + "/rel/HXL Utils");
        write(work_ + "/rel/HXL Utils/nrv-status", "#!/bin/sh\ntouch " + marker() + "\n", 0755);
    }

    std::string marker() const { return fs::path(work_).parent_path().string() + "/planted-ran"; }

    ProgramResult collect(const std::vector<std::string>& args, ProgramOptions options = {}) const {
        if (options.env.count("NRV_SIM_ROOT") == 0) options.env["NRV_SIM_ROOT"] = machine_->root();
        options.env["TMP"] = temp_;
        std::string program = bin_ + "/nrv-bugreport";
        // Another user runs a copy staged where that user can reach it.
        std::unique_ptr<StagedProgram> staged;
        if (options.as_nobody) {
            staged = std::make_unique<StagedProgram>(program);
            program = staged->binary();
            options.env["LD_LIBRARY_PATH"] = staged->library_dir();
        }
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        const std::string work = work_;
        return run_in_child(
            [&] {
                std::vector<char*> argv;
                for (std::string& a : all) argv.push_back(a.data());
                argv.push_back(nullptr);
                if (chdir(work.c_str()) != 0) return 125;
                execve(argv[0], argv.data(), environ);
                return 127;
            },
            options);
    }

    // The one report folder the run left in the current folder.
    std::string report_folder() const {
        for (const std::string& e : entries(work_))
            if (e.rfind("nrv-bugreport-", 0) == 0) return e;
        return "";
    }

    static std::set<std::string> cabinet_list(const std::string& cab) {
        const ProgramResult r = run_program("/usr/bin/gcab", {"-t", cab});
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> names;
        for (const std::string& l : lines_of(r.out))
            if (!l.empty()) names.insert(l);
        return names;
    }

    static MachineProcess* machine_;
    static bool booted_;
    static std::string base_, bin_;
    std::string work_, temp_, suite_;
};
MachineProcess* BugreportMachine::machine_ = nullptr;
bool BugreportMachine::booted_ = false;
std::string BugreportMachine::base_, BugreportMachine::bin_;

TEST_F(BugreportMachine, FullRunCollectsEveryFileAndPacksThemInOneCabinet) {
    const time_t before = time(nullptr);
    const ProgramResult r = collect({});
    const time_t after = time(nullptr);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string folder = report_folder();
    ASSERT_EQ(folder.size(), stamp(before).size()) << folder;
    ASSERT_EQ(folder[22], '_') << folder;
    EXPECT_GE(folder, stamp(before));
    EXPECT_LE(folder, stamp(after));

    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_GE(out.size(), 10u) << r.out;
    EXPECT_EQ(out[0], "Report output: " + folder + ".cab");
    EXPECT_EQ(out[1], "Generating bug report.  Please wait, this may take awhile...");
    EXPECT_EQ(out[2], std::string(60, '-'));
    EXPECT_EQ(out[3], "Gathering all Windows Event Logs...DONE");
    EXPECT_EQ(out[4], "Gathering Norvan Windows Event Logs...DONE");
    EXPECT_EQ(out[5], "Gathering System Information...DONE");
    EXPECT_EQ(out[6], "Gathering installer logs...DONE");
    // The agent's redirect file cannot be made (its name holds quotation marks): it speaks here.
    EXPECT_NE(r.out.find("Running nrv utilities...nrv-agent -o " + folder + "\\nrv-agent_-o_CON.txt\nDONE\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Compressing to CAB file...DONE\n"
                         "Bug report has successfully been created: " + folder + ".cab\n"
                         "  Please attach this file to your support case.\n"
                         "  If you do not have an open support case for this issue, please open a support\n"
                         "  case with a problem description and then attach this file to your new case.\n"),
              std::string::npos)
        << r.out;

    const std::string dir = work_ + "/" + folder;
    const std::set<std::string> collected = {
        "nrv-syslog-all.txt", "nrv-syslog.txt", "sysinfo.txt", "nrv-status_-a.txt", "nrv-status_-fj_-U.txt",
        "nrv-pci-check_-y.txt", "nrv-pci-check_-y_-v.txt", "nrv-pci-check_-y_-f.txt", "nrv-pci-check_-y_-vvf.txt",
        "nrv-agent_-o_CON.txt", "murel-status_-v.txt", "murel-status_-b_-fj_-U.txt", "nrv-proctl_-a.txt",
        "nrv-config_-e.txt", "nrv-win-dump-reg.cmd.txt", "nrv-get-erase-count__dev_vrc0.txt",
        "nrv-get-erase-count_-b__dev_vrc0.txt", "nrv-read-lebmap__dev_vrc0.txt", "nrv-read-lebmap_-m__dev_vrc0.txt"};
    std::set<std::string> expected = collected;
    expected.insert(folder + ".cab");
    EXPECT_EQ(entries(dir), expected);

    const struct {
        const char* file;
        std::vector<std::string> first_lines;
    } firsts[] = {
        {"nrv-status_-a.txt", {"nrv-status -a"}},
        {"nrv-status_-fj_-U.txt", {"nrv-status -fj -U"}},
        {"murel-status_-b_-fj_-U.txt", {"murel-status -b -fj -U"}},
        {"nrv-get-erase-count_-b__dev_vrc0.txt", {"nrv-get-erase-count -b /dev/vrc0"}},
        {"nrv-read-lebmap_-m__dev_vrc0.txt", {"nrv-read-lebmap -m /dev/vrc0"}},
        {"nrv-agent_-o_CON.txt", {"agent snapshot"}},
        {"sysinfo.txt", {"System Information report", "", "[System Summary]"}},
        {"nrv-win-dump-reg.cmd.txt",
         {std::string(79, '='), "Registry dump of HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\nrvdrive",
          std::string(79, '='), "Windows Registry Editor Version 5.00", ""}},
    };
    for (const auto& f : firsts) {
        const std::vector<std::string> lines = lines_of(read(dir + "/" + f.file));
        ASSERT_GE(lines.size(), f.first_lines.size()) << f.file;
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + f.first_lines.size()), f.first_lines)
            << f.file;
    }
    for (const char* f : {"nrv-proctl_-a.txt", "nrv-config_-e.txt", "nrv-pci-check_-y.txt"})
        EXPECT_FALSE(read(dir + "/" + f).empty()) << f;
    // Every key of the script has its banner, and the missing one says so.
    const std::string dump = read(dir + "/nrv-win-dump-reg.cmd.txt");
    EXPECT_NE(dump.find("Failed to dump registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvan\r\n"), std::string::npos);
    // Keys are shown as the machine first wrote them.
    std::string folded = dump;
    std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* key : {"[hkey_local_machine\\system\\currentcontrolset\\services\\nrvdrive]\r\n",
                            "[hkey_local_machine\\system\\currentcontrolset\\enum\\pci]\r\n",
                            "registry dump of hkey_local_machine\\system\\currentcontrolset\\enum\\pcie\r\n"})
        EXPECT_NE(folded.find(key), std::string::npos) << key;

    // The cabinet holds each collected file and the suite's installer log, and gcab gives them back.
    const std::string cab = dir + "/" + folder + ".cab";
    std::set<std::string> packed;
    for (const std::string& f : collected) packed.insert(folder + "\\" + f);
    packed.insert(folder + "\\Norvan Suite-installer-log.txt");
    EXPECT_EQ(cabinet_list(cab), packed);
    const std::string out_dir = fs::path(work_).parent_path().string() + "/extracted";
    fs::create_directories(out_dir);
    const ProgramResult x = run_program("/usr/bin/gcab", {"-x", "-C", out_dir, cab});
    ASSERT_EQ(x.status, 0) << x.err;
    for (const std::string& f : collected)
        EXPECT_EQ(read(out_dir + "/" + folder + "/" + f), read(dir + "/" + f)) << f;
    EXPECT_EQ(read(out_dir + "/" + folder + "/Norvan Suite-installer-log.txt"), "installed\n");

    // Nothing planted in the current folder ran, and the run left there only its folder and the maker's
    // output; the private temporary folder is gone.
    EXPECT_FALSE(fs::exists(marker()));
    std::set<std::string> left = entries(work_);
    for (const char* p : kPlanted) left.erase(p);
    left.erase("cab_directive.ddf");
    left.erase("rel");
    EXPECT_EQ(left, (std::set<std::string>{folder, "cab_output.txt"}));
    EXPECT_NE(read(work_ + "/cab_output.txt").find(folder + ".cab"), std::string::npos);
    std::set<std::string> temp_left = entries(temp_);
    EXPECT_EQ(temp_left, (std::set<std::string>{"Norvan Suite-installer-log.txt"}));
}

// Without the agent, and with a system information program that writes no report: that report is
// recorded (its program started) but, never written, not packed.
TEST_F(BugreportMachine, WithoutTheAgentEveryOtherRowStillRuns) {
    const std::string msinfo = machine_->root() + "/Program Files/Common Files/Microsoft Shared/MSInfo/msinfo32";
    const std::string real = fs::read_symlink(msinfo).string();
    fs::remove(msinfo);
    write(msinfo, "#!/bin/sh\nexit 0\n", 0755);
    const ProgramResult r = collect({"-n"});
    fs::remove(msinfo);
    fs::create_symlink(real, msinfo);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Gathering System Information...DONE\n"), std::string::npos) << r.out;
    const std::string folder = report_folder();
    const std::string dir = work_ + "/" + folder;
    const std::set<std::string> packed = cabinet_list(dir + "/" + folder + ".cab");
    EXPECT_EQ(packed.count(folder + "\\sysinfo.txt"), 0u);
    EXPECT_EQ(packed.count(folder + "\\nrv-status_-a.txt"), 1u);
    const std::set<std::string> files = entries(dir);
    EXPECT_EQ(files.count("sysinfo.txt"), 0u);
    EXPECT_EQ(files.count("nrv-agent_-o_CON.txt"), 0u);
    EXPECT_EQ(r.out.find("nrv-agent"), std::string::npos) << r.out;
    for (const char* f : {"nrv-status_-a.txt", "murel-status_-v.txt", "nrv-config_-e.txt", "nrv-win-dump-reg.cmd.txt",
                          "nrv-read-lebmap_-m__dev_vrc0.txt"})
        EXPECT_EQ(files.count(f), 1u) << f;
    EXPECT_NE(r.out.find("Running nrv utilities...DONE\n"), std::string::npos) << r.out;
}

// Missing suite tools, a suite folder variable that is not absolute (nothing below the current folder is
// searched), no template in a trusted folder (the current folder's is not read) and a cabinet maker that
// fails: the run goes on, says what failed, and still exits 0.
TEST_F(BugreportMachine, MissingProgramsAndTemplateAreReportedAndTheRunGoesOn) {
    for (const char* gone : {"nrv-status", "nrv-agent", "murel-status", "cab_directive.ddf"}) fs::remove(suite_ + "/" + gone);
    // The event-log exporter and the system information program are gone too.
    const std::string msinfo = machine_->root() + "/Program Files/Common Files/Microsoft Shared/MSInfo/msinfo32";
    const std::string msinfo_real = fs::read_symlink(msinfo).string(), syslog = bin_ + "/nrv-win-syslog";
    const std::string syslog_real = fs::read_symlink(syslog).string();
    fs::remove(msinfo);
    fs::remove(syslog);
    ProgramOptions options;
    options.env["COMMONPROGRAMW6432"] = "rel";
    const ProgramResult r = collect({}, options);
    fs::create_symlink(msinfo_real, msinfo);
    fs::create_symlink(syslog_real, syslog);
    EXPECT_NE(r.out.find("Gathering all Windows Event Logs...FAILED\n"
                         "Gathering Norvan Windows Event Logs...FAILED\n"
                         "Gathering System Information...FAILED\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "\nFailed to find nrv utility nrv-status\nFailed to find nrv utility nrv-status"
                     "\nFailed to find nrv utility nrv-get-erase-count\nFailed to find nrv utility nrv-get-erase-count"
                     "\nFailed to find nrv utility nrv-read-lebmap\nFailed to find nrv utility nrv-read-lebmap"
                     "Failed to open cab directive template file: cab_directive.ddf\n");
    EXPECT_NE(r.out.find("\nAt lease one nrv utility failed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Compressing to CAB file...Failed to generate dynamic CAB directive file."
                         "Failed to create bug report.  Please contact customer support.\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(marker()));
    const std::string folder = report_folder();
    EXPECT_FALSE(fs::exists(work_ + "/" + folder + "/" + folder + ".cab"));
    const std::set<std::string> files = entries(work_ + "/" + folder);
    for (const char* f : {"murel-status_-v.txt", "nrv-syslog.txt", "nrv-syslog-all.txt", "sysinfo.txt"})
        EXPECT_EQ(files.count(f), 0u) << f;
    EXPECT_EQ(files.count("nrv-config_-e.txt"), 1u);
}

// The maker's word and the cabinet's file must both be there: each alone is not enough.
TEST_F(BugreportMachine, ACabinetTheMakerDidNotMakeIsNotReportedAsMade) {
    const struct {
        const char* maker;
        const char* said;
    } cases[] = {
        {"echo 'ERROR: disk full'\nexit 1", "ERROR: disk full\n"},
        {"echo 'made nothing'\nexit 0", "made nothing\n"},
        // It wrote the cabinet (DestinationDir=F gives F/F.cab) yet says it failed.
        {"d=${4#DestinationDir=}\necho 'ERROR: late' && : > \"$d/$d.cab\"\nexit 1", "ERROR: late\n"},
    };
    const std::string makecab = machine_->root() + "/Windows/System32/makecab";
    const std::string real = fs::read_symlink(makecab).string();
    for (const auto& c : cases) {
        fs::remove(makecab);
        write(makecab, std::string("#!/bin/sh\n") + c.maker + "\n", 0755);
        const ProgramResult r = collect({"-n"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Compressing to CAB file...FAILED\n"
                             "Failed to create bug report.  Please contact customer support.\n"),
                  std::string::npos)
            << c.maker << "\n" << r.out;
        EXPECT_EQ(r.out.find("successfully"), std::string::npos) << c.maker;
        EXPECT_EQ(read(work_ + "/cab_output.txt"), c.said);
        // The next run may fall in the same second: its folder must be free.
        const std::string folder = report_folder();
        if (!folder.empty()) fs::remove_all(work_ + "/" + folder);
    }
    fs::remove(makecab);
    fs::create_symlink(real, makecab);
}

TEST_F(BugreportMachine, ASecondRunInTheSameSecondCannotMakeItsFolder) {
    // The names of the next two minutes are taken, as a run a moment before would have taken its own.
    const time_t now = time(nullptr);
    for (time_t t = now - 1; t < now + 120; ++t) fs::create_directory(work_ + "/" + stamp(t));
    const std::set<std::string> before = entries(work_);
    const ProgramResult r = collect({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Failed to create output directory, exiting...\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entries(work_), before);
}

TEST_F(BugreportMachine, OptionsAndTheAdministratorCheck) {
    const std::string usage = "Norvan nrv-bugreport utility (" NRV_TOOLS_VERSION_TEXT ")\n"
                              "  Problem reporting utility for Norvan devices.\n"
                              "usage: nrv-bugreport [<options>]\n"
                              "  Options:\n"
                              "   -n          --no-agent  Do not collect a runonce snapshot from nrv-agent\n"
                              "   -v          --version   Print version information\n"
                              "   -h          --help      Print the help menu\n";
    const struct {
        std::vector<std::string> args;
        bool as_nobody;
        int status;
        std::string out, err;
    } cases[] = {
        {{"-n", "-h"}, false, 0, usage, ""},
        {{"--version"}, false, 0, NRV_TOOLS_VERSION_TEXT "\n", ""},
        // An unknown option is refused before the administrator check.
        {{"-x"}, true, 2, "Invalid option ?\n", "Unknown option -- x\n" + usage},
    };
    for (const auto& c : cases) {
        ProgramOptions options;
        options.as_nobody = c.as_nobody;
        const ProgramResult r = collect(c.args, options);
        EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.args[0];
    }
    chmod(work_.c_str(), 0777);
    ProgramOptions nobody;
    nobody.as_nobody = true;
    const ProgramResult r = collect({}, nobody);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
    EXPECT_EQ(report_folder(), "");
}

// A root with the programs and the scenario but no machine running on it: no control device answers.
// With `unset`, the scenario removes the suite folder's variable.
std::string bare_root(const std::string& at, const std::string& machine_root, bool unset) {
    fs::create_directories(at + "/Windows");
    fs::copy(machine_root + "/Windows/System32", at + "/Windows/System32",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(machine_root + "/Program Files", at + "/Program Files",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::string scenario = read(machine_root + "/machine.json");
    if (unset) scenario = R"({"windows": {"environment": {"COMMONPROGRAMW6432": null}}, )" + scenario.substr(1);
    write(at + "/machine.json", scenario);
    return at;
}

TEST_F(BugreportMachine, WithoutACardOnlyTheLogsAndTheSystemReportAreCollected) {
    const std::string bare = bare_root(fs::path(work_).parent_path().string() + "/bare-root", machine_->root(), false);
    ProgramOptions options;
    options.env["NRV_SIM_ROOT"] = bare;
    const ProgramResult r = collect({}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Running nrv utilities"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Bug report has successfully been created"), std::string::npos) << r.out;
    const std::string folder = report_folder();
    EXPECT_EQ(entries(work_ + "/" + folder),
              (std::set<std::string>{"nrv-syslog-all.txt", "nrv-syslog.txt", "sysinfo.txt", folder + ".cab"}));
    EXPECT_EQ(cabinet_list(work_ + "/" + folder + "/" + folder + ".cab"),
              (std::set<std::string>{folder + "\\nrv-syslog-all.txt", folder + "\\nrv-syslog.txt",
                                     folder + "\\sysinfo.txt", folder + "\\Norvan Suite-installer-log.txt"}));
}

// An unset suite variable skips the suite folder: no literal "%...%" folder below the current one is
// searched, so its template is not read (nor the suite's, which that folder would have been).
TEST_F(BugreportMachine, AnUnsetSuiteVariableSkipsTheSuiteFolder) {
    const std::string bare = bare_root(fs::path(work_).parent_path().string() + "/bare-root", machine_->root(), true);
    write(work_ + "/%COMMONPROGRAMW6432%/HXL Utils/cab_directive.ddf", "/etc/hostname\n");
    ProgramOptions options;
    options.env["NRV_SIM_ROOT"] = bare;
    const ProgramResult r = collect({}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "Failed to open cab directive template file: cab_directive.ddf\n");
    EXPECT_NE(r.out.find("Failed to create bug report.  Please contact customer support.\n"), std::string::npos)
        << r.out;
}

}  // namespace
