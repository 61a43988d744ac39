// The support library's export surface: every C routine and exact C++ name of the export list is
// there, the Windows services' and the stores' own functions stay inside, nothing else leaks, and the
// support code the programs call is reachable through the library.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elf_symbols.h"
#include "nrvtools/ctldev.h"
#include "nrvtools/getopt.h"
#include "nrvtools/support.h"

namespace {

// Opening in binary keeps the ELF image byte for byte. A file that cannot be opened gives an empty
// string and no error, so the tests check that what they parsed is not empty before they trust a
// loop over it.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names between `extern "C" {` and its `};` in the version script.
std::vector<std::string> c_names_of_map(const std::string& map) {
    std::vector<std::string> names;
    const size_t open = map.find("extern \"C\"");
    if (open == std::string::npos) return names;
    const size_t begin = map.find('{', open);
    // If there is no '{', begin is npos and this search gives npos too, so the check below covers
    // both cases.
    const size_t end = map.find('}', begin);
    if (begin == std::string::npos || end == std::string::npos) return names;
    std::string name;
    // Names end at ';' and white space is dropped wherever it stands, so " CreateFileA;\n
    // DeviceIoControl;" gives two names. A last name without its ';' is not taken, and a comment
    // inside the block would be glued onto the name after it.
    for (size_t i = begin + 1; i < end; i++) {
        const char c = map[i];
        if (c == ';') {
            if (!name.empty()) names.push_back(name);
            name.clear();
        } else if (!isspace(static_cast<unsigned char>(c))) {
            name += c;
        }
    }
    return names;
}

// The quoted (exact) names between `extern "C++" {` and its `};`.
std::vector<std::string> cxx_names_of_map(const std::string& map) {
    std::vector<std::string> names;
    const size_t open = map.find("extern \"C++\"");
    if (open == std::string::npos) return names;
    const size_t end = map.find('}', open);
    // at stands on an opening quote. After a name is taken it moves to the closing quote, so the
    // step finds the next opening one. Without any quote it is npos and the loop ends. The first
    // '}' ends the block, even one inside a quoted name.
    for (size_t at = map.find('"', map.find('{', open)); at < end; at = map.find('"', at + 1)) {
        const size_t close = map.find('"', at + 1);
        if (close == std::string::npos || close > end) break;
        names.push_back(map.substr(at + 1, close - at - 1));
        at = close;
    }
    return names;
}

// The handle and the file image are loaded once and shared by the tests of this suite, which only
// read them. handle_ stays null when the library does not load, so a test that looks names up
// through it asserts on it first.
class ExportsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // RTLD_NOW resolves the references here, so an unresolved function fails the load and not
        // some later call. RTLD_LOCAL keeps the names out of the global lookup scope.
        handle_ = dlopen(NRV_TOOLS_LIB, RTLD_NOW | RTLD_LOCAL);
        image_ = new std::string(read_file(NRV_TOOLS_LIB));
    }
    static void TearDownTestSuite() {
        if (handle_) dlclose(handle_);
        handle_ = nullptr;
        delete image_;
        image_ = nullptr;
    }
    static bool exported_here(const char* name) { return exported_by(handle_, NRV_TOOLS_LIB, name); }
    static void* handle_;
    static std::string* image_;
};
void* ExportsTest::handle_ = nullptr;
std::string* ExportsTest::image_ = nullptr;

TEST_F(ExportsTest, EveryCRoutineOfTheListIsExported) {
    ASSERT_NE(handle_, nullptr) << dlerror();
    const std::vector<std::string> names = c_names_of_map(read_file(NRV_TOOLS_EXPORTS));
    // An empty list would let the loop at the end pass without checking a single name. The count
    // and the three known names below rule that out.
    ASSERT_GE(names.size(), 20u) << "the export list did not parse";
    for (const char* name : {"CreateFileA", "DeviceIoControl", "nrv_enumerate_pordins"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    for (const std::string& name : names) EXPECT_TRUE(exported_here(name.c_str())) << name;
}

TEST_F(ExportsTest, EveryExactCxxNameOfTheListIsExported) {
    const std::vector<std::string> names = cxx_names_of_map(read_file(NRV_TOOLS_EXPORTS));
    // The version script holds these names in demangled form, so the text must match the
    // demangler's spelling to the character, spaces included. Finding this known name also shows
    // that the block was parsed.
    EXPECT_NE(std::find(names.begin(), names.end(), "wprintf(char16_t const*, ...)"), names.end());
    std::set<std::string> exported;
    for (const ElfSymbol& sym : defined_symbols(*image_, SHT_DYNSYM))
        if (sym.global) exported.insert(demangle(sym.name.c_str()));
    for (const std::string& name : names) EXPECT_TRUE(exported.count(name)) << name;
}

// Walks the full symbol table, which also holds names the library does not export, and asks the
// dynamic loader for each internal one.
TEST_F(ExportsTest, InternalFunctionsStayInside) {
    ASSERT_NE(handle_, nullptr) << dlerror();
    // Taken from the library's full symbol table, so the check cannot pass on names that are not there.
    std::set<std::string> seen_namespaces;
    for (const ElfSymbol& sym : defined_symbols(*image_, SHT_SYMTAB)) {
        const std::string text = demangle(sym.name.c_str());
        for (const char* internal : {"nrvwin32::", "nrvstore::", "nrvproto::"}) {
            // rfind with position 0 is a prefix test: the text must begin with the namespace. A
            // function that merely takes an nrvwin32:: type as a parameter is passed over.
            if (text.rfind(internal, 0) != 0) continue;
            seen_namespaces.insert(internal);
            // The lookup needs the mangled name; the demangled text is just for the message. dlsym
            // on a handle also searches the library's dependencies, so null means that none of
            // them offers the name either.
            EXPECT_EQ(dlsym(handle_, sym.name.c_str()), nullptr) << text;
        }
    }
    // Without these two checks a library stripped of its symbol table would pass, as the loop
    // above would have nothing to look up. nrvproto:: is checked above where it occurs but is not
    // required to occur.
    EXPECT_TRUE(seen_namespaces.count("nrvwin32::")) << "no nrvwin32:: function found in the library";
    EXPECT_TRUE(seen_namespaces.count("nrvstore::")) << "no nrvstore:: function found in the library";
}

// The reverse of the two list tests: it starts from the dynamic symbols and looks for a reason for
// each global one. C names are compared raw, C++ names demangled. Text such as "vtable for
// nrvtools::X" does not begin with the namespace and would need its own entry in the list.
TEST_F(ExportsTest, OnlyTheListedCNamesAndTheSupportNamespaceAreExported) {
    const std::vector<std::string> listed = c_names_of_map(read_file(NRV_TOOLS_EXPORTS));
    const std::set<std::string> c_names(listed.begin(), listed.end());
    const std::vector<std::string> exact = cxx_names_of_map(read_file(NRV_TOOLS_EXPORTS));
    const std::set<std::string> cxx_names(exact.begin(), exact.end());
    const std::vector<ElfSymbol> dynamic = defined_symbols(*image_, SHT_DYNSYM);
    ASSERT_FALSE(dynamic.empty());
    for (const ElfSymbol& sym : dynamic) {
        if (!sym.global) continue;
        const std::string text = demangle(sym.name.c_str());
        EXPECT_TRUE(c_names.count(sym.name) || cxx_names.count(text) || text.rfind("nrvtools::", 0) == 0)
            << sym.name << " (" << text << ")";
    }
}

// These resolve only when the library exports them: the test links against it like the programs do.
TEST(ExportsLinkTest, SupportCodeTheProgramsCallIsReachable) {
    EXPECT_EQ(nrvtools::map_windows_error(1117), -EPERM);
    EXPECT_EQ(errno, EPERM);

    char name[nrvtools::ctldev_name_buffer];
    // The result is the length without the NUL: four characters of prefix and four of "vrc7" make
    // 8.
    EXPECT_EQ(nrvtools::ctldev_index_name(7, name), 8);
    EXPECT_STREQ(name, "\\\\.\\vrc7");

    char path[] = "/opt/norvan/bin/nrv-proctl.exe";
    // Only the directories are dropped; the .exe ending stays.
    EXPECT_STREQ(nrvtools::program_basename(path), "nrv-proctl.exe");

    char arg0[] = "nrv-proctl", arg1[] = "-x", arg2[] = "key";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    const nrvtools::long_option options[] = {{"hex", nrvtools::no_argument, nullptr, 'x'}, {nullptr, 0, nullptr, 0}};
    // The parser keeps its position in globals shared by the whole program, so it is reset before
    // use and again after it.
    nrvtools::getopt_reset();
    EXPECT_EQ(nrvtools::getopt_long(3, argv, "x", options), 'x');
    // 'x' takes no argument, so "key" is an operand: the second call ends the parse and optind 2
    // is the index of "key".
    EXPECT_EQ(nrvtools::getopt_long(3, argv, "x", options), -1);
    EXPECT_EQ(nrvtools::optind, 2);
    nrvtools::getopt_reset();

    // No machine root here: the open fails with an error number instead of a handle.
    int error = 0;
    EXPECT_EQ(nrvtools::ctldev_open_name("\\\\.\\vrc254", &error), nullptr);
    EXPECT_NE(error, 0);
    EXPECT_EQ(nrvtools::ctldev_close(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    ctl_api_version api{};
    const int rc = nrvtools::ctldev_ioctl(INVALID_HANDLE_VALUE, NRV_IOCTL_GET_API_VERSION, &api);
    EXPECT_LT(rc, 0);
    // The failure is told twice, as a negative result and as the same positive number in errno,
    // and the two must agree.
    EXPECT_EQ(errno, -rc);
    // Clears what the failed control above left in errno, so the -5 passed in next is judged
    // without it and must come back as it is.
    errno = 0;
    EXPECT_EQ(nrvtools::ctldev_check_enotty(INVALID_HANDLE_VALUE, -5), -5);
}

}  // namespace
