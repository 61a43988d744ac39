// The path translator: Windows names to Linux paths or errors, and names matched case-insensitively on a
// real machine root, through the translator and through CreateFile.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scripted_device.h"
#include "win32/paths.h"
#include "win32/windows.h"

namespace {

std::string narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

class Paths : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* dir : {"Windows/System32/drivers", "Program Files/Common Files/HXL Utils", "Case"})
            std::filesystem::create_directories(root_.path() + "/" + dir);
        for (const char* file : {"Windows/System32/drivers/quarneta_hxl.sys", "Windows/System32/makecab",
                                 "Windows/System32/both", "Windows/System32/both.exe", "Case/Mixed", "Case/mixed"})
            std::ofstream(root_.path() + "/" + file) << "x";
    }
    ScriptedRoot root_;
};

TEST_F(Paths, WindowsNamesToLinuxPaths) {
    const std::string r = root_.path();
    const struct {
        std::u16string name;
        std::string path;  // expected when error is 0
        DWORD error;
    } cases[] = {
        // The system drive is the root; names take the entries they match, new ones stay as written.
        {u"C:\\Windows\\System32\\drivers\\quarneta_hxl.sys", r + "/Windows/System32/drivers/quarneta_hxl.sys", 0},
        {u"c:\\WINDOWS\\system32\\DRIVERS\\Quarneta_HXL.SYS", r + "/Windows/System32/drivers/quarneta_hxl.sys", 0},
        {u"C:/program files/common files/hxl utils/", r + "/Program Files/Common Files/HXL Utils", 0},
        {u"C:\\windows\\New Folder\\Sub\\x.TXT", r + "/Windows/New Folder/Sub/x.TXT", 0},
        {u"C:\\Case\\mixed", r + "/Case/mixed", 0},  // the exact name first
        {u"C:\\Case\\Mixed", r + "/Case/Mixed", 0},
        {u"C:\\case\\MIXED", r + "/Case/Mixed", 0},  // of several matches, the first in byte order
        {u"C:", r, 0},
        {u"C:\\", r, 0},
        {u"C:relative\\f", r + "/relative/f", 0},  // C:'s current folder is its root
        // Nothing climbs out of the root.
        {u"C:\\..\\..\\etc\\passwd", r + "/etc/passwd", 0},
        {u"C:\\Windows\\.\\..\\..\\x", r + "/x", 0},
        // Our executables have no suffix.
        {u"C:\\Windows\\System32\\makecab.exe", r + "/Windows/System32/makecab", 0},
        {u"c:\\windows\\system32\\MAKECAB.EXE", r + "/Windows/System32/makecab", 0},
        {u"C:\\Windows\\System32\\both.exe", r + "/Windows/System32/both.exe", 0},
        {u"C:\\Windows\\System32\\other.exe", r + "/Windows/System32/other.exe", 0},
        {u"C:\\Windows\\System32\\.exe", r + "/Windows/System32/.exe", 0},
        // Long names.
        {u"\\\\?\\C:\\Windows\\system32", r + "/Windows/System32", 0},
        {u"\\\\?\\C:\\..\\..\\etc\\passwd", r + "/etc/passwd", 0},  // nor does a long name
        {u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x", "", ERROR_PATH_NOT_FOUND},
        {u"\\\\?\\UNC\\server\\share", "", ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\f", "", ERROR_PATH_NOT_FOUND},
        // Linux's own names, on Z: and on the current drive.
        {u"Z:\\tmp\\f", "/tmp/f", 0},
        {u"z:\\", "/", 0},
        {u"\\usr\\bin", "/usr/bin", 0},
        {u"/a/./b//c/../d", "/a/b/d", 0},
        {u"\\..\\etc", "/etc", 0},
        {u"Z:rel\\f", "rel/f", 0},
        {u"Z:" + wide(r) + u"/Windows/System32/makecab.exe", r + "/Windows/System32/makecab", 0},
        {u"Z:" + wide(r) + u"/windows", r + "/windows", 0},  // Linux's names are taken as they are
        {u"rel\\sub\\f.txt", "rel/sub/f.txt", 0},
        {u"..\\up", "../up", 0},
        {u"a\\..\\..\\b", "../b", 0},
        {u".", ".", 0},
        // The null device, in any folder and any case.
        {u"NUL", "/dev/null", 0},
        {u"C:\\Windows\\nul", "/dev/null", 0},
        {u"z:\\tmp\\Nul", "/dev/null", 0},
        {u"sub/nUl", "/dev/null", 0},
        // Other drives, and names Windows refuses.
        {u"D:\\x", "", ERROR_PATH_NOT_FOUND},
        {u"e:", "", ERROR_PATH_NOT_FOUND},
        {u"", "", ERROR_PATH_NOT_FOUND},
        {u"a\"b", "", ERROR_INVALID_NAME},
        {u"C:\\a<b", "", ERROR_INVALID_NAME},
        {u"a>b", "", ERROR_INVALID_NAME},
        {u"a|b", "", ERROR_INVALID_NAME},
        {u"a?b", "", ERROR_INVALID_NAME},
        {u"D:\\a*b", "", ERROR_INVALID_NAME},
        {u"a\x1f" u"b", "", ERROR_INVALID_NAME},
        {u"C:\\a:b", "", ERROR_INVALID_NAME},
        {u"ab:", "", ERROR_INVALID_NAME},
        {u"1:\\x", "", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\a?b", "", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        nrvwin32::LinuxPath out;
        EXPECT_EQ(nrvwin32::translate_path(c.name, &out), c.error) << narrow(c.name);
        EXPECT_FALSE(out.device) << narrow(c.name);
        if (c.error == 0) {
            EXPECT_EQ(out.path, c.path) << narrow(c.name);
        }
    }
}

TEST_F(Paths, DeviceNames) {
    const struct {
        std::u16string name;
        std::string path;
        std::u16string rest;
        DWORD error;
    } cases[] = {
        {u"\\\\.\\vrc0", root_.dev() + "/vrc0", u"", 0},
        {u"\\\\.\\VRC1\\1", root_.dev() + "/vrc1", u"\\1", 0},
        {u"\\\\.\\PhysicalDrive2", root_.dev() + "/physicaldrive2", u"", 0},
        {u"\\\\.\\", "", u"", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\..\\x", "", u"", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\vrc0/..", "", u"", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\vr?0", "", u"", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        nrvwin32::LinuxPath out;
        EXPECT_EQ(nrvwin32::translate_path(c.name, &out), c.error) << narrow(c.name);
        if (c.error != 0) continue;
        EXPECT_TRUE(out.device);
        EXPECT_EQ(out.path, c.path);
        EXPECT_TRUE(out.rest == c.rest) << narrow(c.name);
    }
}

// The system drive needs the machine; Linux's names and NUL do not.
TEST_F(Paths, WithoutTheMachineRoot) {
    unsetenv("NRV_SIM_ROOT");
    nrvwin32::LinuxPath out;
    EXPECT_EQ(nrvwin32::translate_path(u"C:\\Windows", &out), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(nrvwin32::translate_path(u"\\\\.\\vrc0", &out), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(nrvwin32::translate_path(u"Z:\\tmp", &out), ERROR_SUCCESS);
    EXPECT_EQ(out.path, "/tmp");
    EXPECT_EQ(nrvwin32::translate_path(u"C:\\x\\NUL", &out), ERROR_SUCCESS);
    EXPECT_EQ(out.path, "/dev/null");
}

TEST_F(Paths, CreateFileGoesThroughTheTranslator) {
    HANDLE h = CreateFileW(u"c:\\WINDOWS\\SYSTEM32\\DRIVERS\\QUARNETA_HXL.SYS", GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);

    // A new file lands in the folder its name matches, under the name as written.
    h = CreateFileW(u"C:\\windows\\system32\\Report.TXT", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    struct stat st;
    EXPECT_EQ(stat((root_.path() + "/Windows/System32/Report.TXT").c_str(), &st), 0);

    h = CreateFileW(u"nul", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    EXPECT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));  // still the device, not a file made in its place

    const struct {
        const char16_t* name;
        DWORD error;
    } refused[] = {
        {u"C:\\Windows\\\"quoted\".txt", ERROR_INVALID_NAME},
        {u"Q:\\file", ERROR_PATH_NOT_FOUND},
        {u"C:\\Windows\\missing\\f", ERROR_PATH_NOT_FOUND},
        {u"C:\\Windows\\missing", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(CreateFileW(c.name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << narrow(c.name);
    }
}

}  // namespace
