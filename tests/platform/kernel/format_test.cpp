// Bounded formatting with the kernel's rules: conversions, sizes, widths and precisions, the kernel's
// string forms, truncation and the refused conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "nt/ntddk.h"

namespace {

// Checks the kernel's bounded formatter against literal texts and statuses. Tables of conversions
// go through fmt, which formats into a 512-byte buffer, expects STATUS_SUCCESS and returns the
// text. Truncation, bad sizes and refused conversions call RtlStringCbPrintfA directly, because
// there the status and what is left in the buffer are what matters.
std::string fmt(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    NTSTATUS st = RtlStringCbVPrintfA(buf, sizeof buf, format, ap);
    va_end(ap);
    EXPECT_EQ(st, STATUS_SUCCESS) << format;
    return buf;
}

WCHAR params_buffer[] = u"Parameters-and-more";
// Length counts bytes, not characters: ten UTF-16 units of two bytes make 20, so "-and-more" stays
// out of the output.
UNICODE_STRING params{20, sizeof params_buffer, params_buffer};  // "Parameters": the count rules, not the NUL
WCHAR accented_buffer[] = u"caf\u00e9";
// Four units make 8 bytes here, but the accented letter becomes two bytes in the UTF-8 output, so
// the expected text is five bytes long.
UNICODE_STRING accented{8, sizeof accented_buffer, accented_buffer};

}  // namespace

// Less obvious cases: a precision switches off zero padding, so %08.3d of 5 is "005" after five
// spaces; a negative star width means left-justify; %hd keeps 16 bits, 70000 - 65536 = 4464; %hhd
// keeps 8, 200 - 256 = -56.
TEST(KernelFormat, ConversionsSizesAndFlags) {
    struct {
        std::string got;
        const char* want;
    } cases[] = {
        {fmt("%d|%i|%u", -5, 7, 0xFFFFFFFFu), "-5|7|4294967295"},
        {fmt("%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 3, 3), "   42|42   |00042|+3| 3"},
        {fmt("%.3d|%.0d|%08.3d", 7, 0, 5), "007||     005"},
        {fmt("%*d|%-*d|%*d", 4, 1, 3, 2, -3, 9), "   1|2  |9  "},
        {fmt("%x|%X|%#x|%#o|%o", 0xBEEFu, 0xBEEFu, 255u, 8u, 8u), "beef|BEEF|0xff|010|10"},
        // "l" is 32 bits as on Windows: it must not swallow the next argument.
        {fmt("%lx %d", 0xDEADBEEFu, 5), "deadbeef 5"},
        {fmt("%ld", (LONG)-2), "-2"},
        {fmt("%I64x|%I64d|%llu|%I64X", 0x123456789ABCDEF0ull, -1ll, 18446744073709551615ull, 0xABull),
         "123456789abcdef0|-1|18446744073709551615|AB"},
        {fmt("%I32u|%Iu|%zx", 4000000000u, (size_t)1 << 40, (size_t)0xABCDEF012ull), "4000000000|1099511627776|abcdef012"},
        {fmt("%hd|%hu|%hhx|%hhd", 70000, -1, 0x1FF, 200), "4464|65535|ff|-56"},
        {fmt("%p|%p", (void*)0x1234, nullptr), "0000000000001234|0000000000000000"},
        {fmt("%p", (void*)0xFFFFF80012345678ull), "FFFFF80012345678"},
        {fmt("%c%c|%3c|%%|100%%", 'o', 'k', 'x'), "ok|  x|%|100%"},
        {fmt("%s|%10s|%-4s|%.3s|%.*s", "a", "right", "l", "abcdef", 2, "xyz"), "a|     right|l   |abc|xy"},
        {fmt("%s", (const char*)nullptr), "(null)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// In the expected text the f after the accented letter is written \x66, because a plain f would be
// read as one more digit of the \xA9 escape.
TEST(KernelFormat, KernelStringForms) {
    struct {
        std::string got;
        const char* want;
    } cases[] = {
        {fmt("%wZ\\Parameters", &params), "Parameters\\Parameters"},
        {fmt("[%12wZ]|%.4wZ", &params, &params), "[  Parameters]|Para"},
        {fmt("%wZ", &accented), "caf\xC3\xA9"},
        {fmt("%wZ", (UNICODE_STRING*)nullptr), "(null)"},
        {fmt("%ws|%S|%ls", u"abc", u"d\u00e9f", u"g"), "abc|d\xC3\xA9\x66|g"},
        {fmt("%.2ws|%-4ws|", u"abcd", u"z"), "ab|z   |"},
        {fmt("%ws", (const WCHAR*)nullptr), "(null)"},
        {fmt("%wc%C", (int)u'\u00e9', (int)u'x'), "\xC3\xA9x"},
        {fmt("%hs|%hS", "narrow", "also"), "narrow|also"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(KernelFormat, TruncationKeepsSizeMinusOneAndTerminates) {
    char buf[6];
    // The non-zero fill means a terminator found later must have been written by the formatter.
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%s", "hello world"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%d", 12345), STATUS_SUCCESS);  // exactly fits
    EXPECT_STREQ(buf, "12345");
    // One byte has room for the terminator alone, so even a single character overflows and the
    // earlier "12345" becomes empty.
    EXPECT_EQ(RtlStringCbPrintfA(buf, 1, "x"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buf, "");
}

TEST(KernelFormat, BadSizesAreRefused) {
    char buf[8] = "keep";
    // With size 0 not even a terminator may be written, so the old text must survive.
    EXPECT_EQ(RtlStringCbPrintfA(buf, 0, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buf, "keep");
    // The claimed size is far beyond the 8-byte array, so it must be refused on its value; only
    // the text's start is cleared.
    EXPECT_EQ(RtlStringCbPrintfA(buf, (size_t)NTSTRSAFE_MAX_CCH + 1, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(KernelFormat, RefusedConversionsStopTheTextAndNeverWrite) {
    char buf[64];
    // A sentinel: an honoured %n would replace it with 2, the length of "ab".
    int written = 1234;
    EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "ab%ncd", &written), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(written, 1234);
    EXPECT_STREQ(buf, "ab");
    struct {
        const char* format;
        const char* kept;
    } refused[] = {{"x%Zy", "x"}, {"%f", ""}, {"n=%d %q", "n=1 "}, {"tail%", "tail"}};
    // The single argument 1 is printed only by "n=%d %q", whose text before the refused %q is kept
    // as "n=1 ".
    for (const auto& r : refused) {
        EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, r.format, 1), STATUS_INVALID_PARAMETER) << r.format;
        EXPECT_STREQ(buf, r.kept) << r.format;
    }
}

// Widths and precisions are the caller's numbers: huge or overflowing ones are cut at the buffer, never
// turned into gigabytes of padding or a wrapped count.
TEST(KernelFormat, HugeWidthsAndPrecisionsAreCutAtTheBuffer) {
    // Each expected text is seven characters, the 8-byte buffer less its terminator. The
    // twenty-digit numbers do not fit in 64 bits, so they also test overflow while the format is
    // parsed.
    struct {
        const char* format;
        int star;
        const char* want;
    } cases[] = {
        {"%*d", INT32_MAX, "       "},
        {"%-*d|", INT32_MAX, "1      "},
        {"%99999999999999999999d", 0, "       "},
        {"%.*d", INT32_MAX, "0000000"},
        {"%.99999999999999999999x", 0, "0000000"},
    };
    for (const auto& c : cases) {
        char buf[8];
        // A star takes its own argument before the value. Passing c.star to a format without one
        // would print it in place of the 1.
        NTSTATUS st = std::strchr(c.format, '*') ? RtlStringCbPrintfA(buf, sizeof buf, c.format, c.star, 1)
                                                 : RtlStringCbPrintfA(buf, sizeof buf, c.format, 1);
        EXPECT_EQ(st, STATUS_BUFFER_OVERFLOW) << c.format;
        EXPECT_STREQ(buf, c.want) << c.format;
    }
}

