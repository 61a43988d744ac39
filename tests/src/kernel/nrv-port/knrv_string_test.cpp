// Bounded formatting (the safe-string bound, measuring with a scratch buffer) and number parsing.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"
#include "nrvplat/memory.h"

namespace {

struct ParseCase {
    const char* text;
    unsigned base;
    uint64_t value;
    size_t end;  // offset of the end output
};

// GoogleTest prints a parameter through this operator, so a failing case shows its text and base.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << '"' << c.text << "\" base " << c.base; }

class Strtoul : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Strtoul, ParsesToValueAndEnd) {
    const ParseCase c = GetParam();
    const char* end = nullptr;
    // The table holds 64-bit values for both parsers, so the expected value is narrowed to the
    // ULONG this one returns.
    EXPECT_EQ(knrv_strtoul(c.text, &end, c.base), (ULONG)c.value);
    EXPECT_EQ((size_t)(end - c.text), c.end);
    // The end output is optional, and passing null must not change the value.
    EXPECT_EQ(knrv_strtoul(c.text, nullptr, c.base), (ULONG)c.value);
}

// The end offset shows where parsing stopped. "19" in base 8 stops at the 9 and gives 1 with end
// 1, while a leading space or minus sign stops it at once with 0. Leading zeros count as digits,
// so "00000000001" is too long although its value is 1. The all-ones answer is also the true value
// of "4294967295", so the value alone does not reveal an overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, Strtoul,
    ::testing::Values(ParseCase{"0x1F", 16, 31, 4}, ParseCase{"0X1f", 16, 31, 4}, ParseCase{"1F", 16, 31, 2},
                      ParseCase{"12ab", 10, 12, 2}, ParseCase{"777", 8, 511, 3}, ParseCase{"19", 8, 1, 1},
                      ParseCase{"101", 2, 5, 3}, ParseCase{"", 10, 0, 0}, ParseCase{" 5", 10, 0, 0},
                      ParseCase{"-5", 10, 0, 0}, ParseCase{"4294967295", 10, 0xFFFFFFFF, 10},
                      // More digits than the width allows, when they run to the end: all ones.
                      ParseCase{"12345678901", 10, 0xFFFFFFFF, 11}, ParseCase{"00000000001", 10, 0xFFFFFFFF, 11},
                      ParseCase{"0x123456789", 16, 0xFFFFFFFF, 11}, ParseCase{"0x12345678", 16, 0x12345678, 10},
                      ParseCase{"777777777777", 8, 0xFFFFFFFF, 12},
                      ParseCase{"111111111111111111111111111111111", 2, 0xFFFFFFFF, 33},
                      ParseCase{"12", 7, 0xFFFFFFFF, 2}, ParseCase{"12 ", 7, 9, 2},
                      // A value past 32 bits is all ones, never a wrapped small number.
                      ParseCase{"4294967296", 10, 0xFFFFFFFF, 10}, ParseCase{"99999999999,", 10, 0xFFFFFFFF, 11},
                      // Above base 16 nothing is parsed.
                      ParseCase{"abc", 17, 0, 0}, ParseCase{"123", 36, 0, 0}));

class Strtoull : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Strtoull, ParsesToValueAndEnd) {
    const ParseCase c = GetParam();
    const char* end = nullptr;
    EXPECT_EQ(knrv_strtoull(c.text, &end, c.base), c.value);
    EXPECT_EQ((size_t)(end - c.text), c.end);
}

// The same rules at 64 bits: 20 decimal digits are accepted and 21 are not, even when they are
// mostly zeros. Sixteen hex digits plus the prefix end at 18. The octal case, a 1 and twenty-one
// 7s, is 1 + 21 * 3 = 64 one bits and therefore a real value, not an overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, Strtoull,
    ::testing::Values(ParseCase{"12345678901", 10, 12345678901ull, 11},
                      ParseCase{"18446744073709551615", 10, ~0ull, 20},
                      ParseCase{"18446744073709551616", 10, ~0ull, 20},
                      ParseCase{"000000000000000000001", 10, ~0ull, 21},
                      ParseCase{"0x1234567890abcdef", 16, 0x1234567890ABCDEFull, 18},
                      ParseCase{"0x1234567890abcdef0", 16, ~0ull, 19},
                      ParseCase{"1777777777777777777777", 8, 01777777777777777777777ull, 22},
                      ParseCase{"0x1F:", 16, 31, 4}, ParseCase{"abc", 17, 0, 0}));

class Format : public KernelTest {
protected:
    // Passes its variable arguments on as a va_list, so that knrv_vsnprintf is tested directly as
    // well.
    static int format(char* buffer, SIZE_T size, const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        const int n = knrv_vsnprintf(buffer, size, fmt, args);
        va_end(args);
        return n;
    }
};

TEST_F(Format, StoresAtMostSizeMinusOneAndTerminates) {
    char buffer[8];
    memset(buffer, 'z', sizeof(buffer));
    // The result is the number of characters stored, 7, not the 11 that the full text needs as C's
    // snprintf would report. A caller cannot detect truncation by comparing the result with the
    // size.
    EXPECT_EQ(knrv_snprintf(buffer, sizeof(buffer), "%s %d", "hello", 12345), 7);
    EXPECT_STREQ(buffer, "hello 1");
    EXPECT_EQ(format(buffer, sizeof(buffer), "%u-%x", 42u, 0xabu), 5);
    EXPECT_STREQ(buffer, "42-ab");
}

TEST_F(Format, SizeZeroWithBufferMeansDefaultSize) {
    std::string big(5000, 'x');
    std::string buffer(KNRV_FORMAT_DEFAULT_SIZE, 'z');
    // With a real buffer, size 0 does not mean no room: up to 4095 characters and a terminator are
    // written, so the buffer must have the full default size.
    EXPECT_EQ(knrv_snprintf(buffer.data(), 0, "%s", big.c_str()), 4095);
    EXPECT_EQ(buffer[4095], '\0');
    EXPECT_EQ(strlen(buffer.c_str()), 4095u);
}

TEST_F(Format, HugeSizeStoresEmptyText) {
    char buffer[4] = {'z', 'z', 'z', 'z'};
    // Above the safe-string limit only the terminator is written and the result is 0. The second
    // byte keeps its filler.
    EXPECT_EQ(knrv_snprintf(buffer, (SIZE_T)NTSTRSAFE_MAX_CCH + 1, "%s", "abc"), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'z');
}

TEST_F(Format, MeasuringUsesScratchBufferAndFreesIt) {
    std::string big(5000, 'x');
    const uint64_t before = nrvplat::pool_stats("NRVK").total;
    // Measuring formats into a temporary buffer, so its result is capped too: 4095 for a
    // 5000-character text, or 9 when the size given is 10.
    EXPECT_EQ(knrv_snprintf(nullptr, 0, "%s", big.c_str()), 4095);
    EXPECT_EQ(knrv_snprintf(nullptr, 10, "%s", big.c_str()), 9);
    const nrvplat::TagStats stats = nrvplat::pool_stats("NRVK");
    // One pool allocation for each measuring call, and both are freed again.
    EXPECT_EQ(stats.total, before + 2);
    EXPECT_EQ(stats.live_count, 0u);
}

TEST_F(Format, MeasureThenFormatKeepsLastCharacter) {
    // The measured length leaves out the terminator, so the second call needs n + 1. With n alone
    // the final 0 of the name would be cut off.
    const int n = knrv_snprintf(nullptr, 0, "id=%d name=%s", 77, "vrc0");
    ASSERT_EQ(n, 15);
    std::string out(n + 1, 'z');
    EXPECT_EQ(knrv_snprintf(out.data(), n + 1, "id=%d name=%s", 77, "vrc0"), n);
    EXPECT_STREQ(out.c_str(), "id=77 name=vrc0");
}

TEST_F(Format, MeasuringWithoutScratchMemoryFails) {
    nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::every, "NRVK", 0, 0});
    // The failure comes back as a negative number, so a caller must check it before adding 1 and
    // using it as a size.
    EXPECT_EQ(knrv_snprintf(nullptr, 0, "%s", "abc"), -12);
    nrvplat::clear_pool_fail_rules();
    char buffer[8];
    EXPECT_EQ(knrv_snprintf(buffer, sizeof(buffer), "%s", "abc"), 3);
}

}  // namespace
