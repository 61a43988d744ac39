// CreateFile without a device to reach: the machine root unset, no socket, a refused dev folder, names
// that cannot be devices; and plain files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "scripted_device.h"
#include "win32/windows.h"

namespace {

HANDLE open_device(const char16_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs in a fresh copy of the test program, so this is the process's first machine-backed call: two
// failed opens, then exit 0 when both said 2 and standard error holds exactly one line naming the variable.
void open_twice_without_root() {
    unsetenv("NRV_SIM_ROOT");
    int capture = memfd_create("stderr", 0);
    dup2(capture, 2);
    const bool first = open_device(u"\\\\.\\vrc0") == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND;
    const bool second = open_device(u"\\\\.\\vrc1\\1") == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND;
    char text[512] = {};
    if (pread(capture, text, sizeof text - 1, 0) < 0) _exit(3);
    const std::string s(text);
    const bool one_line = s.find("NRV_SIM_ROOT") != std::string::npos && s.find('\n') == s.size() - 1;
    _exit(first && second && one_line ? 0 : 1);
}

TEST(OpenDeathTest, UnsetRootFailsWithOneLineOnStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(open_twice_without_root(), ::testing::ExitedWithCode(0), "");
}

TEST(Open, PlainFilesNeedNoRoot) {
    char dir[] = "/tmp/nrvf-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/out.txt";
    unsetenv("NRV_SIM_ROOT");
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    DWORD returned = 0;
    uint32_t record = 0;
    EXPECT_FALSE(DeviceIoControl(h, 0x0068A05F, &record, 4, &record, 4, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(CloseHandle(h));

    { std::ofstream(path) << "old contents"; }
    h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);  // CREATE_ALWAYS truncates
    CloseHandle(h);

    const struct {
        std::string name;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {path + ".missing", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {std::string(dir) + "/no-folder/x", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {std::string(dir) + "/no-folder/x", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {path, CREATE_NEW, ERROR_FILE_EXISTS},  // only a new file
        {path, 4 /* OPEN_ALWAYS: not offered */, ERROR_INVALID_PARAMETER},
        {dir, OPEN_EXISTING, ERROR_ACCESS_DENIED},  // a folder, even for reading
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CreateFileA(c.name.c_str(), GENERIC_READ, 0, nullptr, c.disposition, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    unlink(path.c_str());

    // Names cross as UTF-8, from the narrow form (the code page is UTF-8) and the wide one alike.
    const std::string d(dir);
    const struct {
        std::string narrow;
        std::u16string wide;
        std::string on_disk;
    } names[] = {
        {"\xc3\xa9t\xc3\xa9.txt", u"", "\xc3\xa9t\xc3\xa9.txt"},
        {"", u"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"", u"\U0001F600", "\xf0\x9f\x98\x80"},
        {"", std::u16string(u"x") + char16_t(0xD800), "x\xef\xbf\xbd"},  // a lone surrogate
        {"y\xff", u"", "y\xef\xbf\xbd"},                                 // not UTF-8
    };
    for (const auto& n : names) {
        const std::u16string wide = std::u16string(d.begin(), d.end()) + u"/" + n.wide;
        h = n.narrow.empty() ? CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)
                             : CreateFileA((d + "/" + n.narrow).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << n.on_disk;
        CloseHandle(h);
        EXPECT_EQ(unlink((d + "/" + n.on_disk).c_str()), 0) << n.on_disk;
    }
    rmdir(dir);
}

TEST(Open, NoDeviceBehindTheName) {
    ScriptedRoot root;
    { std::ofstream(root.dev() + "/vrc1") << "not a socket"; }
    const struct {
        const char16_t* name;
        DWORD error;
    } cases[] = {
        {u"\\\\.\\vrc0", ERROR_FILE_NOT_FOUND},       // no socket
        {u"\\\\.\\vrc1", ERROR_FILE_NOT_FOUND},       // a file that is not a socket
        {u"\\\\.\\", ERROR_FILE_NOT_FOUND},           // no name
        {u"\\\\.\\\\1", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\..\\dev\\vrc0", ERROR_FILE_NOT_FOUND},  // nothing climbs out of the dev folder
        {u"\\\\.\\vrc0/..", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\vr?0", ERROR_INVALID_NAME},
        {u"\\\\.\\vrc0:", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(open_device(c.name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)).c_str();
    }
    // A name whose socket path does not fit the address is a device that does not exist, as any other
    // missing name of a length Windows accepts ("\\.\vrc" and 251 characters), and so is every name
    // under a root too deep for one.
    const std::u16string long_name = u"\\\\.\\vrc" + std::u16string(251, u'0');
    SetLastError(0);
    EXPECT_EQ(open_device(long_name.c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    setenv("NRV_SIM_ROOT", (root.path() + "/" + std::string(120, 'd')).c_str(), 1);
    SetLastError(0);
    EXPECT_EQ(open_device(u"\\\\.\\vrc0"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The socket folder belongs to the machine's owner; anyone else cannot even connect.
TEST(Open, DevFolderOfAnotherUserIsRefused) {
    ScriptedRoot root;
    ScriptedDevice device(root.path(), "vrc0");
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(root.dev().c_str(), 0700), 0);
    if (geteuid() != 0) {
        // The folder is our own: take our own way in away instead.
        ASSERT_EQ(chmod(root.dev().c_str(), 0), 0);
        EXPECT_EQ(open_device(u"\\\\.\\vrc0"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        return;
    }
    // As root the folder cannot keep us out: try as nobody in a child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const bool refused = open_device(u"\\\\.\\vrc0") == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(device.opens().empty());
}

}  // namespace
