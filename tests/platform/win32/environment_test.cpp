// GetEnvironmentVariableW: the process environment by any case, the machine's Windows variables, the
// defaults, and the size rules of the buffer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "scripted_device.h"
#include "win32/windows.h"

namespace {

// Gives the value as a string, or an empty one both when the call returns 0 and when it returns
// 256 or more, which is a size being asked for and not a length. The raw number goes to result for
// tests that must tell these apart.
std::u16string variable(const char16_t* name, DWORD* result = nullptr) {
    WCHAR buffer[256];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 256);
    if (result) *result = n;
    return n == 0 || n >= 256 ? std::u16string() : std::u16string(buffer, n);
}

TEST(Environment, ProcessVariablesComeFirstAndMatchInAnyCase) {
    ScriptedRoot root;
    setenv("NrvTestVariable", "from the process", 1);
    EXPECT_TRUE(variable(u"NRVTESTVARIABLE") == u"from the process");
    // The process value must win over the C:\Windows that the next test gets when the variable is
    // not set.
    setenv("SystemRoot", "D:\\Elsewhere", 1);
    EXPECT_TRUE(variable(u"systemroot") == u"D:\\Elsewhere");
    unsetenv("SystemRoot");
    unsetenv("NrvTestVariable");
}

TEST(Environment, TheMachineNamesItsWindowsFoldersAndTheDefaultsFillTheRest) {
    ScriptedRoot root;
    unsetenv("SystemRoot");
    unsetenv("ProgramFiles");
    EXPECT_TRUE(variable(u"SystemRoot") == u"C:\\Windows");
    // Written after the first lookup, so the file has to be noticed later than that. The temporary
    // stream closes at the end of the statement, and the text is on disk before the next lookup.
    std::ofstream(root.path() + "/machine.json")
        << R"({"windows": {"environment": {"PROGRAMFILES": "C:\\Programs", "Other": 7}}})";
    EXPECT_TRUE(variable(u"ProgramFiles") == u"C:\\Programs");
    EXPECT_TRUE(variable(u"COMMONPROGRAMW6432") == u"C:\\Program Files\\Common Files");
    DWORD n = 1;
    SetLastError(0);
    EXPECT_TRUE(variable(u"Other", &n).empty());  // not a text: not a variable
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

// C:\Windows has 10 characters. A short buffer returns 11, counting the NUL; success returns 10,
// without it.
TEST(Environment, ABufferTooSmallAsksForTheSizeWithTheNul) {
    ScriptedRoot root;
    unsetenv("SystemRoot");
    EXPECT_EQ(GetEnvironmentVariableW(u"SystemRoot", nullptr, 0), 11u);
    // Room for the text but not for its NUL, the closest miss. The mark shows that nothing is
    // written in that case.
    WCHAR small[10] = {u'#'};
    EXPECT_EQ(GetEnvironmentVariableW(u"SystemRoot", small, 10), 11u);
    EXPECT_EQ(small[0], u'#');
    WCHAR exact[11];
    EXPECT_EQ(GetEnvironmentVariableW(u"SystemRoot", exact, 11), 10u);
    EXPECT_TRUE(std::u16string(exact) == u"C:\\Windows");
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(u"NoSuchVariableAnywhere", exact, 11), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    EXPECT_EQ(GetEnvironmentVariableW(nullptr, exact, 11), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
