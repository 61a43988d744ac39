// MultiByteToWideChar and WideCharToMultiByte: the size query, lengths with and without the NUL, a buffer
// too small (nothing written wide, the whole characters that fit narrow), invalid input, and the code
// pages and arguments that are refused.
#include <gtest/gtest.h>

#include <string>

#include "win32/windows.h"

namespace {

// Runs both conversions over tables of input, length and expected output. A row goes through up to
// three calls: the size query with a null buffer, a call with enough room, and one a unit short,
// which must fail. Buffers are filled with '#' beforehand, so units a call left alone can be told
// from those it wrote. A length of -1 makes the returned count include the NUL; an explicit length
// adds none.
TEST(Text, NarrowToWide) {
    const struct {
        std::string text;
        int length;  // -1: up to and with the NUL
        std::u16string wide;
    } cases[] = {
        {"NRV_PREALLOCATE_MEMORY", -1, std::u16string(u"NRV_PREALLOCATE_MEMORY") + u'\0'},
        {"abc", 2, u"ab"},
        {std::string("a\0b", 3), 3, std::u16string(u"a\0b", 3)},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", -1, std::u16string(u"caf\u00e9 \U0001F600") + u'\0'},
        {"x\xff", 2, u"x\uFFFD"},          // not UTF-8
        {"\xc3", 1, u"\uFFFD"},            // cut short
        {"\xed\xa0\x80", 3, u"\uFFFD"},    // an encoded surrogate
    };
    for (UINT code_page : {CP_ACP, CP_UTF8}) {
        for (const auto& c : cases) {
            // The count is in UTF-16 units, not characters. An emoji takes two, so the fourth row
            // gives 3 + 1 + 1 + 2 and 1 for the NUL, 8.
            const int n = static_cast<int>(c.wide.size());
            EXPECT_EQ(MultiByteToWideChar(code_page, 0, c.text.c_str(), c.length, nullptr, 0), n) << c.text;
            // One spare unit, whose '#' must survive to show that nothing is written past n.
            std::u16string out(n + 1, u'#');
            EXPECT_EQ(MultiByteToWideChar(code_page, 0, c.text.c_str(), c.length, out.data(), n + 1), n);
            EXPECT_TRUE(out == c.wide + u'#') << c.text;
            // One unit short (a size of 0 would be the size query): nothing is written.
            if (n > 1) {
                std::u16string small(n - 1, u'#');
                SetLastError(0);
                EXPECT_EQ(MultiByteToWideChar(code_page, 0, c.text.c_str(), c.length, small.data(), n - 1), 0);
                EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
                EXPECT_TRUE(small == std::u16string(n - 1, u'#'));
            }
        }
    }
}

TEST(Text, WideToNarrow) {
    const struct {
        std::u16string wide;
        int length;
        std::string text;
    } cases[] = {
        {u"Parameters", -1, std::string("Parameters", 11)},
        {u"\u00fc\u20ac\U0001F600", -1, std::string("\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", 10)},
        {u"abc", 1, "a"},
        {std::u16string(u"x") + char16_t(0xDC00), 2, "x\xef\xbf\xbd"},  // a lone surrogate
    };
    for (UINT code_page : {CP_ACP, CP_UTF8}) {
        for (const auto& c : cases) {
            // Counts UTF-8 bytes: the second row is 2 + 3 + 4 and 1 for the NUL, 10.
            const int n = static_cast<int>(c.text.size());
            EXPECT_EQ(WideCharToMultiByte(code_page, 0, c.wide.c_str(), c.length, nullptr, 0, nullptr, nullptr), n);
            std::string out(n, '#');
            EXPECT_EQ(WideCharToMultiByte(code_page, 0, c.wide.c_str(), c.length, out.data(), n, nullptr, nullptr), n);
            EXPECT_EQ(out, c.text);
            if (n > 1) {
                SetLastError(0);
                EXPECT_EQ(WideCharToMultiByte(code_page, 0, c.wide.c_str(), c.length, out.data(), n - 1, nullptr, nullptr),
                          0);
                EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
            }
        }
    }
    // The ANSI code page may be asked whether a default character was used: never, here.
    BOOL used = TRUE;
    char out[8];
    // The flag starts as TRUE, so the FALSE checked next must have been written by this call. The
    // 3 is the two letters and the NUL.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ok", -1, out, 8, nullptr, &used), 3);
    EXPECT_FALSE(used);
}

// The characters end at bytes 1, 3, 6, 7 and 8. Room for 5 leaves 2 after e-acute, too few for the
// euro sign, so 3 are kept; room for 7 keeps all the text and still fails for want of the NUL.
TEST(Text, WideToNarrowInABufferTooSmallKeepsTheWholeCharactersThatFit) {
    // "a", e-acute (2 bytes), the euro sign (3 bytes), "b" and the NUL: 8 bytes.
    const char16_t* text = u"a\u00e9\u20acb";
    const struct {
        int room;
        std::string kept;
    } cases[] = {{1, "a"}, {2, "a"}, {3, "a\xc3\xa9"}, {5, "a\xc3\xa9"}, {6, "a\xc3\xa9\xe2\x82\xac"},
                 {7, "a\xc3\xa9\xe2\x82\xac" "b"}};
    for (const auto& c : cases) {
        std::string out(8, '#');
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), c.room, nullptr, nullptr), 0) << c.room;
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        // The '#' after the kept part shows that neither a NUL nor a piece of the next character
        // is written.
        EXPECT_EQ(out, c.kept + std::string(8 - c.kept.size(), '#')) << c.room;
    }
}

// The calls run while the table is being filled, so the loop sees only their results. The last
// error is checked apart, on one more call after it.
TEST(Text, RefusedArguments) {
    char16_t wide[8];
    char narrow[8];
    // The same pointer is accepted with CP_ACP; with CP_UTF8 passing it makes the call fail.
    BOOL used = FALSE;
    const struct {
        const char* what;
        int result;
    } cases[] = {
        {"code page 1252", MultiByteToWideChar(1252, 0, "a", -1, wide, 8)},
        {"code page 437", WideCharToMultiByte(437, 0, u"a", -1, narrow, 8, nullptr, nullptr)},
        {"flags", MultiByteToWideChar(CP_UTF8, 8, "a", -1, wide, 8)},
        {"null text", MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, wide, 8)},
        {"length 0", MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 8)},
        {"length -2", WideCharToMultiByte(CP_UTF8, 0, u"a", -2, narrow, 8, nullptr, nullptr)},
        {"negative size", MultiByteToWideChar(CP_UTF8, 0, "a", -1, wide, -1)},
        {"null output with a size", WideCharToMultiByte(CP_UTF8, 0, u"a", -1, nullptr, 8, nullptr, nullptr)},
        {"UTF-8 with a default", WideCharToMultiByte(CP_UTF8, 0, u"a", -1, narrow, 8, "?", nullptr)},
        {"UTF-8 asked for defaults", WideCharToMultiByte(CP_UTF8, 0, u"a", -1, narrow, 8, nullptr, &used)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, 0) << c.what;
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(65000, 0, "a", -1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
