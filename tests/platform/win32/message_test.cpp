// LoadLibraryExW as a data file and FormatMessageW over its message table: the driver file's own
// table, hand-made and damaged tables, the inserts and escapes, the system's texts, and the errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_module.h"
#include "scripted_device.h"
#include "win32/windows.h"

namespace {

// Turns message tables into module files, loads them as data and compares the text formatted from
// them. load() wraps a table's bytes in an ELF image under the test's root, and format() has
// FormatMessageW allocate the text, copies it to a narrow string and frees it. Failures come back
// as "error N", so texts and errors are compared in the same way. Each test frees the modules it
// loaded, and a module must stay loaded while its messages are read.
constexpr DWORD from_module = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE;

// Widens byte by byte without decoding UTF-8, so it is right only for ASCII paths.
std::u16string wide_path(const std::string& linux_path) { return std::u16string(linux_path.begin(), linux_path.end()); }

// Gives each test a root of its own to hold the module files, so tables written by one test are
// not seen by another.
class Messages : public ::testing::Test {
protected:
    // A module of its own file under the root; the messages given, or the section's bytes as they are.
    HMODULE load(const std::string& section, const std::string& name = "driver.sys") {
        const std::string path = root_.path() + "/" + name;
        // The section bytes are written without any check, which lets a test pass a cut or altered
        // table. Tests that keep several modules loaded give each its own file name.
        EXPECT_TRUE(write_binary_file(path, elf_image({{".nrv_msgtbl", section}})));
        return LoadLibraryExW(wide_path(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    // The formatted text, or "error N".
    static std::string format(HMODULE module, DWORD id, std::vector<const char16_t*> inserts,
                              DWORD flags = from_module | FORMAT_MESSAGE_ARGUMENT_ARRAY) {
        // With the argument-array flag, the va_list parameter is really a pointer to an array of
        // pointer-sized values, hence the casts here and in the call. With no inserts a null
        // pointer is passed.
        std::vector<DWORD_PTR> args;
        for (const char16_t* s : inserts) args.push_back(reinterpret_cast<DWORD_PTR>(s));
        LPWSTR text = nullptr;
        // Because of the allocate flag, the buffer parameter is the address of the pointer to
        // fill, cast to a string type, and the size of 0 is a minimum and not a limit.
        const DWORD n = FormatMessageW(flags, module, id, 0, reinterpret_cast<LPWSTR>(&text), 0,
                                       args.empty() ? nullptr : reinterpret_cast<va_list*>(args.data()));
        if (n == 0) return "error " + std::to_string(GetLastError());
        std::string out;
        // The count leaves out the NUL, which is checked just below at index n. A unit outside
        // ASCII becomes '?', so it shows up as a mismatch.
        for (DWORD i = 0; i < n; ++i) out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
        EXPECT_EQ(text[n], 0);
        // LocalFree answers null on success and hands the pointer back on failure.
        EXPECT_EQ(LocalFree(text), nullptr);
        return out;
    }
    ScriptedRoot root_;
};

TEST_F(Messages, TheDriverFileReadsAsItsMessages) {
    HMODULE driver = LoadLibraryExW(wide_path(NRV_DRIVER_IMAGE).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(driver, nullptr) << GetLastError();
    EXPECT_EQ(format(driver, 4, {u"vrc0: attached"}), "vrc0: attached\r\n");
    EXPECT_EQ(format(driver, 0x60070002, {u"an error-log text"}), "an error-log text\r\n");
    EXPECT_EQ(format(driver, 0x50000002, {}, from_module), "Error\r\n");
    EXPECT_EQ(format(driver, 0xB0000007, {u"f", u"x", u"1", u"2", u"3", u"4", u"5", u"6"}),
              "f(): 'x', 1, 2, 3, 4, 5, 6\r\n");
    // An id the table does not hold gives 317, message not found, whereas a module without a
    // usable table gives 1813 further down.
    EXPECT_EQ(format(driver, 0x12345, {}, from_module), "error 317");
    EXPECT_TRUE(FreeLibrary(driver));
    // The first call ended the handle, so a second must be refused and not counted as another
    // release.
    EXPECT_FALSE(FreeLibrary(driver));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Messages, InsertsAndEscapesExpandAndInsertedTextIsNotScannedAgain) {
    HMODULE m = load(message_table_section({
        {1, u"[%1] [%2!s!] [%10]"},
        {2, u"a%nb%tc%rd%%e%.f%!g%0never"},
        {3, u"%1"},
        {4, u"%1!d!"},
        {5, u"100%"},
    }));
    ASSERT_NE(m, nullptr) << GetLastError();
    // Ten inserts show that %10 is read as one number: taken as %1 followed by a 0, it would give
    // "one0".
    std::vector<const char16_t*> ten = {u"one", u"two", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"ten"};
    EXPECT_EQ(format(m, 1, ten), "[one] [two] [ten]");
    // Here %n gives a carriage return and line feed, %t a tab, %r a carriage return alone, and %%,
    // %. and %! the character itself. %0 ends the text, so "never" must not appear.
    EXPECT_EQ(format(m, 2, {}, from_module), "a\r\nb\tc\rd%e.f!g");
    // Only one insert is given, so if the inserted text were scanned again its %2 would have
    // nothing to fill it and the call would fail.
    EXPECT_EQ(format(m, 3, {u"%2 stays"}), "%2 stays");
    EXPECT_EQ(format(m, 1, {}, from_module | FORMAT_MESSAGE_IGNORE_INSERTS), "[%1] [%2!s!] [%10]");
    // A lone % at the very end starts no escape and stays as it is.
    EXPECT_EQ(format(m, 5, {}, from_module), "100%");
    // An insert with nothing to fill it, or a form other than !s!, is refused.
    EXPECT_EQ(format(m, 3, {}, from_module), "error 87");
    EXPECT_EQ(format(m, 4, {u"x"}), "error 87");
    FreeLibrary(m);
}

TEST_F(Messages, TablesInOtherLanguagesOrDamagedFindNothing) {
    // The same id exists, but under language 1031, and asking with language 0 does not fall back
    // to it.
    HMODULE other_language = load(message_table_section({{1, u"ein Text", 1031}}));
    EXPECT_EQ(format(other_language, 1, {}, from_module), "error 317");
    std::string cut = message_table_section({{1, u"text"}});
    cut.resize(cut.size() - 4);  // the text runs past the section
    HMODULE damaged = load(cut, "cut.sys");
    // The table itself still counts as present, so only the message is missing: 317. The altered
    // entry count below spoils the whole table, which gives 1813 as an empty section does.
    EXPECT_EQ(format(damaged, 1, {}, from_module), "error 317");
    std::string too_many = message_table_section({{1, u"text"}});
    too_many[8] = '\x7F';  // more entries than the section holds
    HMODULE no_table = load(too_many, "many.sys");
    EXPECT_EQ(format(no_table, 1, {}, from_module), "error 1813");
    HMODULE empty = load("", "empty.sys");
    EXPECT_EQ(format(empty, 1, {}, from_module), "error 1813");
    // The system's own texts answer when the module has none.
    EXPECT_EQ(format(empty, ERROR_FILE_NOT_FOUND, {}, from_module | FORMAT_MESSAGE_FROM_SYSTEM),
              "The file was not found.\r\n");
    for (HMODULE m : {other_language, damaged, no_table, empty}) FreeLibrary(m);
}

TEST_F(Messages, ModulesThatAreMissingOrNotModulesDoNotLoad) {
    const std::string text_file = root_.path() + "/notes.txt";
    ASSERT_TRUE(write_binary_file(text_file, "not a module"));
    const struct {
        std::u16string name;
        DWORD error;
    } cases[] = {
        {wide_path(root_.path() + "/missing.sys"), ERROR_MOD_NOT_FOUND},
        {u"C:\\Windows\\System32\\drivers\\missing.sys", ERROR_MOD_NOT_FOUND},
        {wide_path(text_file), ERROR_BAD_EXE_FORMAT},
        {wide_path(root_.path()), ERROR_ACCESS_DENIED},
        {u"\\\\.\\vrc0", ERROR_MOD_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Clears the last error so that a code left by the case before cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExW(c.name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Code is never loaded: any other way of loading is refused.
    EXPECT_EQ(LoadLibraryExW(wide_path(NRV_DRIVER_IMAGE).c_str(), nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Messages, CallsOutsideWhatIsOfferedAreRefused) {
    // Id 1 exists and its insert can be filled, so each refusal below comes from how the call is
    // made.
    HMODULE m = load(message_table_section({{1, u"text %1"}}));
    ASSERT_NE(m, nullptr);
    // Larger than both sizes passed below, so the limit tested is the size argument and not the
    // array.
    WCHAR buffer[8];
    DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(u"x")};
    // Into the caller's buffer: it must hold the text and its NUL.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, m, 1, 0, buffer, 6,
                             reinterpret_cast<va_list*>(args)),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, m, 1, 0, buffer, 7,
                             reinterpret_cast<va_list*>(args)),
              6u);
    // "text x" is 6 units and its NUL makes 7: a size of 6 fails, while 7 succeeds and returns 6,
    // the length without the NUL.
    EXPECT_TRUE(std::u16string(buffer) == u"text x");
    // Each row spoils one thing in an otherwise valid request. The va_list row passes the same
    // array as above but without the argument-array flag, so it would be taken for a real va_list.
    const struct {
        const char* what;
        DWORD flags;
        HMODULE module;
        DWORD language;
        va_list* arguments;
        DWORD error;
    } cases[] = {
        {"no source", FORMAT_MESSAGE_ALLOCATE_BUFFER, m, 0, nullptr, ERROR_INVALID_PARAMETER},
        {"a caller's va_list", from_module, m, 0, reinterpret_cast<va_list*>(args), ERROR_INVALID_PARAMETER},
        {"another language", from_module, m, 1031, nullptr, ERROR_INVALID_PARAMETER},
        {"an unknown flag", from_module | 0x400, m, 0, nullptr, ERROR_INVALID_PARAMETER},
        {"a module not loaded", from_module, reinterpret_cast<HMODULE>(0x4444), 0, nullptr, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        LPWSTR text = nullptr;
        SetLastError(0);
        EXPECT_EQ(FormatMessageW(c.flags, c.module, 1, c.language, reinterpret_cast<LPWSTR>(&text), 0, c.arguments), 0u)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // LocalFree takes only what FormatMessageW allocated.
    int not_ours = 0;
    // A refused pointer comes back unchanged, which tells the caller it was not freed. Null is
    // accepted and answers null.
    EXPECT_EQ(LocalFree(&not_ours), &not_ours);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    FreeLibrary(m);
}

}  // namespace
