// wprintf and fwprintf: 16-bit formats read as the Windows C runtime reads them, written as UTF-8 in
// order with the narrow output of the same stream, and the conversions they refuse.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "win32/windows.h"

namespace {

// What the stream holds after fn wrote to it.
template <typename Fn>
std::string written(Fn&& fn) {
    FILE* f = tmpfile();
    if (f == nullptr) return "<no file>";
    fn(f);
    std::string out;
    // Moves back to the start and ends the writing phase; C demands a positioning call or a flush
    // before a stream just written is read.
    rewind(f);
    // The result stays an int until it has been compared, so a 0xFF byte is not taken for EOF.
    for (int c; (c = fgetc(f)) != EOF;) out.push_back(static_cast<char>(c));
    fclose(f);
    return out;
}

// Each row formats into a temporary file of its own and compares bytes. In the row with widths,
// %-5.2s first cuts abc to ab by its precision and then pads it on the right to five. The last two
// rows ask for 200 and 160 digits or columns, so that long padding is covered too.
TEST(Console, ConversionsReadAsTheWindowsRuntimeReadsThem) {
    const struct {
        std::string want;
        std::string got;
    } cases[] = {
        {"wide caf\xc3\xa9", written([](FILE* f) { fwprintf(f, u"wide %s", u"caf\u00e9"); })},
        {"[ab]", written([](FILE* f) { fwprintf(f, u"[%ls]", u"ab"); })},
        {"narrow text", written([](FILE* f) { fwprintf(f, u"narrow %S", "text"); })},
        {"Error = 0x7a", written([](FILE* f) { fwprintf(f, u"Error = 0x%x", 122u); })},
        {"-5 4294967295 18446744073709551615",
         written([](FILE* f) { fwprintf(f, u"%d %lu %llu", -5, 4294967295ul, 18446744073709551615ull); })},
        {"|  abc|ab   |", written([](FILE* f) { fwprintf(f, u"|%5s|%-5.2s|", u"abc", u"abc"); })},
        {"100% \xe2\x82\xac", written([](FILE* f) { fwprintf(f, u"100%% %c", u'\u20ac'); })},
        {"(null)", written([](FILE* f) { fwprintf(f, u"%s", static_cast<const WCHAR*>(nullptr)); })},
        {std::string(199, ' ') + "7", written([](FILE* f) { fwprintf(f, u"%200d", 7); })},
        {"0x" + std::string(158, '0') + "7a", written([](FILE* f) { fwprintf(f, u"0x%.160x", 122u); })},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    int n = 0;
    // The accented letter takes two bytes in UTF-8, so the five characters make 6.
    written([&](FILE* f) { n = fwprintf(f, u"%s!", u"caf\u00e9"); });
    EXPECT_EQ(n, 6);  // bytes, not characters
}

TEST(Console, WideAndNarrowOutputKeepTheirOrder) {
    EXPECT_EQ(written([](FILE* f) {
                  fputs("one ", f);
                  fwprintf(f, u"two ");
                  fprintf(f, "three ");
                  fwprintf(f, u"%S", "four");
              }),
              "one two three four");
}

// One unknown letter and two formats that end before their conversion letter. Each must return -1
// with EINVAL and leave the stream empty; errno is cleared first so that a value from an earlier
// row cannot pass.
TEST(Console, AConversionItDoesNotReadIsRefused) {
    for (const char16_t* format : {u"%q", u"%", u"%5"}) {
        errno = 0;
        std::string out = written([&](FILE* f) { EXPECT_EQ(fwprintf(f, format, 1), -1); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(fwprintf(nullptr, u"x"), -1);
}

}  // namespace
