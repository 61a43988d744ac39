// makecab, regedit and the batch interpreter as programs: cabinets that gcab lists and extracts to the
// same bytes, compressed or not, and the maker's refusals; the registry export's text form; and the
// interpreter's subset, with its refusal of any other line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "nrvstore/registry_store.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;

// Runs each tool as a separate process and judges it by its exit status, its captured output and
// the files it leaves. A test writes its inputs into a fresh folder under /tmp, starts the tool
// with that folder as current directory and NRV_SIM_ROOT naming the root subfolder, and reads the
// results back from the same place. The registry tests first fill that root through RegistryStore
// in the test process, so the disk is what carries the keys to the tool. Cabinets are listed and
// unpacked with /usr/bin/gcab, so the maker is not its own judge.
std::string read(const std::string& path) { return program_read_file(path); }

// Makes missing parent folders and replaces the whole file, so d.ddf and bad.cmd can be rewritten
// for each case without the tail of a longer earlier text.
void write(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string utf16_to_ascii(const std::string& bytes) {
    std::string out;
    // Starting at 2 steps over the byte-order mark, and the low byte of each little-endian unit is
    // kept: FF FE 57 00 69 00 gives "Wi". The high byte is dropped, so this suits ASCII text; an
    // odd last byte is ignored.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) out.push_back(bytes[i]);
    return out;
}

class Programs : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char dir[] = "/tmp/nrvprog-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // Left empty, so a test starts on a machine without keys and sees just what it creates.
        fs::create_directories(dir_ + "/root");
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form does not throw when a file cannot be removed.
        fs::remove_all(dir_, ec);
    }
    // A program run in the test folder, on the test's machine root.
    ProgramResult run(const std::string& binary, std::vector<std::string> args) const {
        ProgramOptions options;
        options.env["NRV_SIM_ROOT"] = dir_ + "/root";
        // The program itself comes first because this list becomes argv, where element 0 is the
        // program's name.
        std::vector<std::string> all{binary};
        all.insert(all.end(), args.begin(), args.end());
        const std::string dir = dir_;
        return run_in_child(
            [&] {
                std::vector<char*> argv;
                // The pointers lead into the strings of all, which must stay alive and unchanged
                // until execve; the null entry added next ends the list.
                for (std::string& a : all) argv.push_back(a.data());
                argv.push_back(nullptr);
                // 125 and 127 tell a folder that could not be entered from a program that could
                // not be started. Neither is the 0 or 1 the tests expect, so a tool that never ran
                // cannot pass for one that refused.
                if (chdir(dir.c_str()) != 0) return 125;
                // execve searches no PATH, and a relative name would be looked up from the folder
                // just entered, so binary must be an absolute path. It returns only on failure.
                execve(argv[0], argv.data(), environ);
                return 127;
            },
            options);
    }
    std::string dir_;
};

TEST_F(Programs, CabinetsReadBackWithGcabCompressedOrNot) {
    // The fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string noise(100000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::string text;
    while (text.size() < 150000) text += "line " + std::to_string(text.size() % 977) + " of a report\n";
    // A cabinet data block holds at most 32768 bytes before compression, so block.bin is exactly
    // one block long and block1.bin one byte more. noise.bin needs several blocks and hardly
    // compresses, text.txt compresses well, and empty.txt has no data at all.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.txt", ""},           {"one.txt", "x"},          {"block.bin", noise.substr(0, 32768)},
        {"block1.bin", noise.substr(0, 32769)}, {"noise.bin", noise}, {"text.txt", text}};
    for (const auto& [name, data] : files) write(dir_ + "/F/" + name, data);
    write(dir_ + "/other dir/spaced name.txt", "quoted\n");
    for (const char* compress : {"on", "off"}) {
        std::string directive = ".Option Explicit\n; the files\n.Set Compress=" + std::string(compress) + "\n";
        for (const auto& f : files) directive += "F/" + f.first + "\n";
        // The quotes keep a path with spaces together as one name; the second word is the name the
        // file takes in the cabinet.
        directive += "\"Z:" + dir_ + "/other dir/spaced name.txt\" renamed.txt\n";
        write(dir_ + "/d.ddf", directive);
        // Without this the pass with compression off could succeed on the cabinet left by the
        // first pass.
        fs::remove(dir_ + "/F/F.cab");
        const ProgramResult r = run(NRV_MAKECAB_BIN, {"/D", "MaxDiskSize=0", "/D", "DestinationDir=F", "/D",
                                                      "CabinetNameTemplate=F.cab", "/F", "d.ddf"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const ProgramResult list = run_program("/usr/bin/gcab", {"-t", dir_ + "/F/F.cab"});
        ASSERT_EQ(list.status, 0) << list.err;
        std::string expected;
        // Entries are expected in the order of the directive file, with the destination folder in
        // front and a backslash between: F\empty.txt comes first, F\renamed.txt last.
        for (const auto& f : files) expected += "F\\" + f.first + "\n";
        EXPECT_EQ(list.out, expected + "F\\renamed.txt\n") << compress;
        // Each mode unpacks into its own folder, x-on or x-off, so files from the first pass
        // cannot satisfy the second.
        const std::string out = dir_ + "/x-" + compress;
        fs::create_directories(out);
        const ProgramResult x = run_program("/usr/bin/gcab", {"-x", "-C", out, dir_ + "/F/F.cab"});
        ASSERT_EQ(x.status, 0) << x.err;
        for (const auto& [name, data] : files) EXPECT_EQ(read(out + "/F/" + name), data) << name << " " << compress;
        EXPECT_EQ(read(out + "/F/renamed.txt"), "quoted\n");
        if (std::string(compress) == "on") {
            // The inputs come to about 315,500 bytes and the bound to about 175,000 (100,000 of
            // noise plus half of the text), so a cabinet that merely stored them would fail here.
            EXPECT_LT(fs::file_size(dir_ + "/F/F.cab"), noise.size() + text.size() / 2);
        }
    }
}

TEST_F(Programs, TheCabinetMakerRefusesAndMakesNoCabinet) {
    // One readable file makes the first case fail after a good entry, which shows that no partly
    // written cabinet stays behind.
    write(dir_ + "/F/a.txt", "a");
    const struct {
        std::string directive;
        std::vector<std::string> extra;
        std::string message;
    } cases[] = {
        {"F/a.txt\nF/missing.txt\n", {}, "cannot read F/missing.txt"},
        {".Set Cabinet=on\nF/a.txt\n", {}, "unsupported variable Cabinet"},
        {".Set MaxDiskSize=1440\nF/a.txt\n", {}, "only MaxDiskSize=0"},
        {".Define x=1\n", {}, "unsupported directive"},
        {"%Unknown%\n", {}, "undefined variable Unknown"},
    };
    for (const auto& c : cases) {
        write(dir_ + "/d.ddf", c.directive);
        std::vector<std::string> args{"/D", "DestinationDir=F", "/D", "CabinetNameTemplate=F.cab", "/F", "d.ddf"};
        const ProgramResult r = run(NRV_MAKECAB_BIN, args);
        EXPECT_EQ(r.status, 1) << c.directive;
        // The maker's messages are looked for on standard output; the batch interpreter's, further
        // down, on standard error.
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(dir_ + "/F/F.cab")) << c.directive;
    }
}

TEST_F(Programs, RegistryExportWritesTheEditorsTextForm) {
    nrvstore::RegistryStore store(dir_ + "/root");
    nrvstore::RegKeyInfo info;
    bool created = false;
    // Sub is created before alpha but exported after it: keys come out in case-insensitive name
    // order, neither by creation nor by byte value, where S precedes a. The call also makes the
    // missing parents, so Norvan can take values below.
    ASSERT_EQ(store.create_key("SOFTWARE\\Norvan\\Sub", false, &info, &created), 0);
    ASSERT_EQ(store.create_key("SOFTWARE\\Norvan\\alpha", false, &info, &created), 0);
    ASSERT_EQ(store.set_value("SOFTWARE\\Norvan", nrvstore::RegValue::sz("Path", "C:\\x \"y\"")), 0);
    ASSERT_EQ(store.set_value("SOFTWARE\\Norvan", nrvstore::RegValue::dword("Count", 0x1234)), 0);
    // Eight different bytes make the order visible: the export must list them from 08 down to 01.
    ASSERT_EQ(store.set_value("SOFTWARE\\Norvan", nrvstore::RegValue::qword("Big", 0x0102030405060708ull)), 0);
    ASSERT_EQ(store.set_value("SOFTWARE\\Norvan", nrvstore::RegValue::binary("Raw", {0xde, 0xad})), 0);
    ASSERT_EQ(store.set_value("SOFTWARE\\Norvan\\Sub", nrvstore::RegValue::multi_sz("List", {"a", "b"})), 0);
    ASSERT_EQ(store.set_value("SOFTWARE\\Norvan\\Sub", nrvstore::RegValue::sz("Exp", "%A%", nrvstore::reg_expand_sz)), 0);
    // The short root name and lower-case path must still give headings with the full root name and
    // the case the keys were created with.
    const ProgramResult r = run(NRV_REGEDIT_BIN, {"-e", "out.reg", "hklm\\software\\norvan"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = read(dir_ + "/out.reg");
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    // Values keep the order in which they were set. The list a, b becomes ten bytes, two per
    // character, with a NUL after each string and one more at the end; %A% is exported unexpanded
    // with its NUL.
    EXPECT_EQ(utf16_to_ascii(bytes),
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvan]\r\n"
              "\"Path\"=\"C:\\\\x \\\"y\\\"\"\r\n"
              "\"Count\"=dword:00001234\r\n"
              "\"Big\"=hex(b):08,07,06,05,04,03,02,01\r\n"
              "\"Raw\"=hex:de,ad\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvan\\alpha]\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvan\\Sub]\r\n"
              "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
              "\"Exp\"=hex(2):25,00,41,00,25,00,00,00\r\n\r\n");
    // A missing key leaves no file.
    const ProgramResult missing = run(NRV_REGEDIT_BIN, {"/e", "none.reg", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(fs::exists(dir_ + "/none.reg"));
    EXPECT_EQ(run(NRV_REGEDIT_BIN, {"-e", "x.reg", "HKEY_CURRENT_USER\\Software"}).status, 1);
}

TEST_F(Programs, TheBatchInterpreterRunsItsSubsetAndRefusesTheRest) {
    nrvstore::RegistryStore store(dir_ + "/root");
    nrvstore::RegKeyInfo info;
    bool created = false;
    ASSERT_EQ(store.create_key("SOFTWARE\\Norvan", false, &info, &created), 0);
    // A script of every construct the collector's script uses, in the collector's shape.
    write(dir_ + "/s.cmd",
          "@echo off\r\n"
          "set TEMP_FILE=tmp.reg\r\n"
          "call :dump HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvan\r\n"
          "call :dump HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent\r\n"
          "goto:eof\r\n"
          "\r\n"
          ":dump\r\n"
          "echo Registry dump of %1 (%UNSET_VARIABLE%)\r\n"
          "if exist %TEMP_FILE% del %TEMP_FILE%\r\n"
          "regedit -e %TEMP_FILE% %1\r\n"
          "if not exist %TEMP_FILE% goto drk_error\r\n"
          "type %TEMP_FILE%\r\n"
          "del %TEMP_FILE%\r\n"
          "echo.\r\n"
          "goto:eof\r\n"
          ":drk_error\r\n"
          "echo Failed to dump registry key %1\r\n"
          "goto:eof\r\n");
    // The first call finds the key, so the export is typed and deleted. For the absent key regedit
    // leaves no file, and the script takes the drk_error branch. Each goto:eof inside dump returns
    // to the line after its call, while the one before the label keeps the main part from running
    // into dump.
    const ProgramResult r = run(NRV_CMD_BIN, {"s.cmd"});
    EXPECT_EQ(r.status, 0) << r.err;
    // An unset variable becomes nothing here, hence the empty parentheses, and the UTF-16 export
    // is typed as single-byte text without its byte-order mark.
    EXPECT_EQ(r.out,
              "Registry dump of HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvan ()\r\n"
              "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvan]\r\n\r\n"
              "\r\n"
              "Registry dump of HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent ()\r\n"
              "Failed to dump registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent\r\n");
    EXPECT_FALSE(fs::exists(dir_ + "/tmp.reg"));

    // The last three scripts open with a valid first line, so it is their second line that is
    // refused.
    const struct {
        std::string script;
        std::string message;
    } refused[] = {
        {"echo on\r\n", "must begin with @echo off"},
        {"@echo off\r\nfor %%i in (a) do echo %%i\r\n", "not a command this interpreter runs"},
        {"@echo off\r\ngoto nowhere\r\n", "no such label"},
        {"@echo off\r\nif errorlevel 1 echo x\r\n", "only if [not] exist"},
    };
    for (const auto& c : refused) {
        write(dir_ + "/bad.cmd", c.script);
        const ProgramResult b = run(NRV_CMD_BIN, {"bad.cmd"});
        EXPECT_EQ(b.status, 1) << c.script;
        EXPECT_NE(b.err.find(c.message), std::string::npos) << b.err;
    }
}

}  // namespace
