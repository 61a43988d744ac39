// Starting children and finding files as the collector relies on: the Windows command-line rules, bare
// names found only in the program's and the system's folders (never the current one), environment
// expansion, exclusive creation, private folders and text-mode C-runtime files.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>

#include "scripted_device.h"
#include "win32/synchapi.h"
#include "win32/windows.h"

namespace {

namespace fs = std::filesystem;

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }
std::string narrow(const std::u16string& w) { return std::string(w.begin(), w.end()); }

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void script(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

// The child's standard output and error go to a file; answers the exit code, or -1 when it did not start
// (with the error in *error).
int run(const std::u16string& command_line, const std::string& output, DWORD* error = nullptr,
        const WCHAR* folder = nullptr) {
    SECURITY_ATTRIBUTES inherit{24, nullptr, TRUE};
    const std::u16string out = wide(output);
    HANDLE file = CreateFileW(out.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -2;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = startup.hStdError = file;
    PROCESS_INFORMATION info{};
    std::u16string line = command_line;
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, folder, &startup, &info);
    if (error != nullptr) *error = started ? 0 : GetLastError();
    CloseHandle(file);
    if (!started) return -1;
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_TRUE(CloseHandle(info.hThread));
    EXPECT_TRUE(CloseHandle(info.hProcess));
    return static_cast<int>(code);
}

class Children : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/nrvproc-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        work_ = dir;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        previous_ = cwd;
        ASSERT_EQ(chdir(work_.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(previous_.c_str()), 0);
        std::error_code ec;
        fs::remove_all(work_, ec);
    }
    ScriptedRoot root_;
    std::string work_, previous_;
};

TEST_F(Children, CommandLinesAreSplitByTheWindowsRulesAndTheExitCodeComesBack) {
    const std::u16string line =
        u"\"Z:\\bin\\sh\" -c \"printf '[%s]' \\\"$@\\\"; exit 7\" zero \"a b\" c\\\"d e\\\\f \"g\\\\\\\"h\" \"\"";
    EXPECT_EQ(run(line, work_ + "/out"), 7);
    EXPECT_EQ(read(work_ + "/out"), "[a b][c\"d][e\\\\f][g\\\"h][]");
    // Death by a signal reads as exit code 3.
    EXPECT_EQ(run(u"Z:\\bin\\sh -c \"kill -9 $$\"", work_ + "/out"), 3);
}

// A caller started without standard input gets descriptor 0 for its output file: the child's input is
// then made /dev/null only after its output and error took the file.
TEST_F(Children, AnOutputFileOnDescriptorZeroStillTakesTheOutput) {
    const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(close(0), 0);
    const int code = run(u"Z:\\bin\\sh -c \"echo out; echo err >&2; cat\"", work_ + "/out");
    ASSERT_EQ(dup2(saved, 0), 0);
    close(saved);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read(work_ + "/out"), "out\nerr\n");
}

TEST_F(Children, BareNamesAreNeverFoundInTheCurrentDirectory) {
    const std::string marker = work_ + "/planted-ran";
    for (const char* planted : {"tool", "tool.exe", "sub/tool"}) script(work_ + "/" + planted, "touch " + marker);
    DWORD error = 0;
    EXPECT_EQ(run(u"tool", work_ + "/out", &error), -1);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    // A relative name with a folder part would be found from the current directory: refused.
    EXPECT_EQ(run(u"sub\\tool", work_ + "/out", &error), -1);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    WCHAR found[260];
    EXPECT_EQ(SearchPathW(nullptr, u"tool.exe", nullptr, 260, found, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    script(root_.path() + "/Windows/System32/tool", "echo system; pwd");
    EXPECT_EQ(run(u"tool -x", work_ + "/out"), 0);
    EXPECT_EQ(read(work_ + "/out"), "system\n" + work_ + "\n");
    // In the given folder when one is given.
    fs::create_directories(work_ + "/elsewhere");
    EXPECT_EQ(run(u"tool", work_ + "/out", nullptr, wide("Z:" + work_ + "/elsewhere").c_str()), 0);
    EXPECT_EQ(read(work_ + "/out"), "system\n" + work_ + "/elsewhere\n");
    EXPECT_FALSE(fs::exists(marker));

    const DWORD n = SearchPathW(nullptr, u"tool.exe", nullptr, 260, found, nullptr);
    EXPECT_EQ(narrow(std::u16string(found, n)), "C:\\Windows\\System32\\tool.exe");
    // A name with a folder part is a data file looked up as given, shown below the current directory.
    std::ofstream(work_ + "/sub/data.txt") << "x";
    const DWORD m = SearchPathW(nullptr, u"sub/data.txt", nullptr, 260, found, nullptr);
    std::string expected = "Z:" + work_ + "/sub/data.txt";
    for (char& c : expected)
        if (c == '/') c = '\\';
    EXPECT_EQ(narrow(std::u16string(found, m)), expected);
}

TEST_F(Children, UnsetVariablesStayAsWritten) {
    setenv("NRV_TEST_SET", "value", 1);
    unsetenv("NRV_TEST_UNSET");
    WCHAR out[64];
    const std::u16string text = u"%NRV_TEST_SET%\\%NRV_TEST_UNSET%\\100%";
    const DWORD n = ExpandEnvironmentStringsW(text.c_str(), out, 64);
    EXPECT_EQ(narrow(out), "value\\%NRV_TEST_UNSET%\\100%");
    EXPECT_EQ(n, narrow(out).size() + 1);
    EXPECT_EQ(ExpandEnvironmentStringsW(text.c_str(), out, 4), n);
    unsetenv("NRV_TEST_SET");
}

TEST_F(Children, NewFilesPrivateFoldersAndTextFiles) {
    const std::u16string name = u"made.txt";
    HANDLE f = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    EXPECT_EQ(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // A link planted under a new file's name is not followed.
    fs::create_symlink(work_ + "/target", work_ + "/link.txt");
    EXPECT_EQ(CreateFileW(u"link.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(fs::exists(work_ + "/target"));
    EXPECT_EQ(_wfopen(u"link.txt", u"wx"), nullptr);
    EXPECT_FALSE(fs::exists(work_ + "/target"));
    f = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(f);

    PVOID descriptor = nullptr;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                                      nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;OICI;GA;;;OW)", SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    ASSERT_TRUE(CreateDirectoryW(u"private", &security));
    EXPECT_FALSE(CreateDirectoryW(u"private", &security));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(LocalFree(descriptor), nullptr);
    struct stat st;
    ASSERT_EQ(stat((work_ + "/private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(GetFileAttributesW(u"private"), FILE_ATTRIBUTE_DIRECTORY);

    FILE* text = _wfopen(u"private\\lines.txt", u"wx");
    ASSERT_NE(text, nullptr);
    fputs("one\ntwo\r\n\n", text);
    fclose(text);
    EXPECT_EQ(read(work_ + "/private/lines.txt"), "one\r\ntwo\r\r\n\r\n");
    EXPECT_EQ(_wfopen(u"private\\lines.txt", u"wx"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    text = _wfopen(u"private\\lines.txt", u"rt");
    ASSERT_NE(text, nullptr);
    std::string back;
    for (int c; (c = fgetc(text)) != EOF;) back.push_back(static_cast<char>(c));
    fclose(text);
    EXPECT_EQ(back, "one\ntwo\r\n\n");
    // Lone carriage returns fall at every place of the stream's reads, one held back from the last read.
    std::string lone;
    while (lone.size() < 100000) lone += "a\rb";
    std::ofstream(work_ + "/private/lone.txt", std::ios::binary) << lone << "\r\n";
    // Read through a stream buffer smaller than a read of the file: a held-back carriage return must
    // still fit in what the stream asked for.
    for (const size_t buffer_size : {size_t{8192}, size_t{16}, size_t{1}}) {
        text = _wfopen(u"private\\lone.txt", u"rt");
        ASSERT_NE(text, nullptr);
        std::unique_ptr<char[]> buffer(new char[buffer_size]);
        ASSERT_EQ(setvbuf(text, buffer.get(), _IOFBF, buffer_size), 0);
        back.clear();
        for (int c; (c = fgetc(text)) != EOF;) back.push_back(static_cast<char>(c));
        fclose(text);
        EXPECT_EQ(back, lone + "\n") << buffer_size;
    }
    EXPECT_TRUE(DeleteFileW(u"private\\lone.txt"));
    EXPECT_TRUE(DeleteFileW(u"private\\lines.txt"));
    EXPECT_TRUE(RemoveDirectoryW(u"private"));
}

}  // namespace
