// Tests of the software binary32 arithmetic against oracles that cannot share its mistakes: the host
// FPU switched to round-toward-zero for the basic operations and for the exponential and logarithm
// algorithms run in host floats, and MPFR for the error of the latter.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nand/softfloat.h"
#include "softfloat_oracle.h"

#if defined(__SANITIZE_ADDRESS__)
#define NRV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NRV_TEST_SANITIZED 1
#endif
#endif
#ifndef NRV_TEST_SANITIZED
#define NRV_TEST_SANITIZED 0
#endif

namespace {

using namespace oracle;

// Sanitized builds run the same sweeps thinner.
constexpr uint64_t kScale = NRV_TEST_SANITIZED ? 1 : 16;

bool is_nan(uint32_t bits) { return (bits & 0x7FFFFFFF) > 0x7F800000; }

// NaN payloads are not part of the contract (they never reach an integer or a comparison differently).
bool same(uint32_t a, uint32_t b) { return a == b || (is_nan(a) && is_nan(b)); }

// Values where operations change behaviour: zeros, subnormal edges, normal edges, integers near the
// conversion limits, infinities and NaNs.
const std::vector<uint32_t>& boundary_values() {
    static const std::vector<uint32_t> values = [] {
        std::vector<uint32_t> v;
        const uint32_t base[] = {0x00000000, 0x00000001, 0x00000002, 0x00000003, 0x003FFFFF, 0x00400000,
                                 0x007FFFFF, 0x00800000, 0x00800001, 0x00FFFFFF, 0x01000000, 0x0D800000,
                                 0x33800000, 0x34000000, 0x3EFFFFFF, 0x3F000000, 0x3F7FFFFF, 0x3F800000,
                                 0x3F800001, 0x3FB8AA3B, 0x3FFFFFFF, 0x40000000, 0x40400000, 0x41200000,
                                 0x4B000000, 0x4B7FFFFF, 0x4B800000, 0x4EFFFFFF, 0x4F000000, 0x4F000001,
                                 0x5F000000, 0x7149F2CA, 0x7E800000, 0x7EFFFFFF, 0x7F000000, 0x7F7FFFFE,
                                 0x7F7FFFFF, 0x7F800000, 0x7FC00000, 0x7F800001, 0x7FFFFFFF};
        for (uint32_t b : base) {
            v.push_back(b);
            v.push_back(b | 0x80000000u);
        }
        return v;
    }();
    return values;
}

// Random operands that exercise the hard parts: any bit pattern, nearby exponents (cancellation, carry
// into the next binade), subnormals, and exponents whose results over- or underflow.
class OperandSource {
public:
    explicit OperandSource(uint64_t seed) : rng_(seed) {}

    void pair(uint32_t* a, uint32_t* b) {
        const uint32_t x = (uint32_t)rng_();
        const uint32_t y = (uint32_t)rng_();
        switch (rng_() % 6) {
        case 0:  // anything
            *a = x;
            *b = y;
            break;
        case 1:  // same or neighbouring exponent, either sign
            *a = x;
            *b = (x & 0xFF800000u) + (((int32_t)(rng_() % 5) - 2) << 23);
            *b = (*b & 0xFF800000u) | (y & 0x807FFFFFu);
            break;
        case 2:  // near-equal magnitudes
            *a = x & 0x7FFFFFFFu;
            *b = (*a + (uint32_t)(rng_() % 64) - 32) | (y & 0x80000000u);
            break;
        case 3:  // subnormal against anything small
            *a = x & 0x807FFFFFu;
            *b = (y & 0x80FFFFFFu) ^ (uint32_t)((rng_() % 24) << 23);
            break;
        case 4:  // large exponents: overflow in mul and div by small
            *a = (x & 0x807FFFFFu) | (uint32_t)((200 + rng_() % 55) << 23);
            *b = (y & 0x807FFFFFu) | (uint32_t)((rng_() % 2 ? 60 + rng_() % 140 : rng_() % 60) << 23);
            break;
        default:  // small exponents: results at and below the subnormal range
            *a = (x & 0x807FFFFFu) | (uint32_t)((rng_() % 80) << 23);
            *b = (y & 0x807FFFFFu) | (uint32_t)((rng_() % 2 ? 60 + rng_() % 100 : 127 + rng_() % 60) << 23);
            break;
        }
    }

private:
    std::mt19937_64 rng_;
};

class SoftFloatOracle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rtz_.working()) << "the host FPU is not rounding toward zero";
        ASSERT_EQ(host_mul(0x7F7FFFFF, 0x40000000), 0x7F7FFFFFu);
    }

private:
    RtzScope rtz_;
};

struct BinaryOp {
    const char* name;
    sf32 (*soft)(sf32, sf32);
    uint32_t (*host)(uint32_t, uint32_t);
};
const BinaryOp kOps[] = {
    {"add", sf32_add, host_add},
    {"sub", sf32_sub, host_sub},
    {"mul", sf32_mul, host_mul},
    {"div", sf32_div, host_div},
};

// Checks one pair through every operation and less-than; counts failures and reports the first few.
void check_pair(uint32_t a, uint32_t b, int* failures) {
    for (const BinaryOp& op : kOps) {
        const uint32_t want = op.host(a, b);
        const uint32_t got = op.soft(sf32{a}, sf32{b}).v;
        if (!same(got, want) && ++*failures <= 10) {
            ADD_FAILURE() << std::hex << op.name << "(0x" << a << ", 0x" << b << ") = 0x" << got << ", host 0x" << want;
        }
    }
    if (sf32_lt(sf32{a}, sf32{b}) != host_lt(a, b) && ++*failures <= 10) {
        ADD_FAILURE() << std::hex << "lt(0x" << a << ", 0x" << b << ") differs from the host";
    }
}

TEST_F(SoftFloatOracle, BinaryOperationsMatchTheHostOnEveryBoundaryPair) {
    int failures = 0;
    for (uint32_t a : boundary_values()) {
        for (uint32_t b : boundary_values()) {
            check_pair(a, b, &failures);
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(SoftFloatOracle, BinaryOperationsMatchTheHostOnRandomPairs) {
    OperandSource source(0x5eed0001);
    const uint64_t pairs = 1000000 * kScale;
    int failures = 0;
    for (uint64_t n = 0; n < pairs && failures < 10; n++) {
        uint32_t a, b;
        source.pair(&a, &b);
        check_pair(a, b, &failures);
        check_pair(b, a, &failures);
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(SoftFloatOracle, ConversionFromInt32MatchesTheHost) {
    // Every integer whose conversion truncates most (|a| >= 2^24 in steps that reach every binade and
    // pattern of low bits) and every integer near zero.
    const uint64_t stride = NRV_TEST_SANITIZED ? 4099 : 257;
    int failures = 0;
    auto check = [&](int32_t a) {
        const uint32_t want = host_from_i32(a);
        const uint32_t got = sf32_from_i32(a).v;
        if (got != want && ++failures <= 10) ADD_FAILURE() << "from_i32(" << a << ") = 0x" << std::hex << got;
    };
    for (uint64_t u = 0; u <= 0xFFFFFFFFull; u += stride) check((int32_t)(uint32_t)u);
    for (int32_t a = -(1 << 20); a <= (1 << 20); a++) check(a);
    for (int32_t a : {INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 63, INT32_MAX - 64, (1 << 24) + 1, -(1 << 24) - 1}) {
        check(a);
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(SoftFloatOracle, ConversionToInt32TruncatesAndSaturates) {
    // Every pattern whose magnitude lies in [2^-1, 2^32), the binades where truncation and saturation
    // happen, both signs; a sample of the rest.
    int failures = 0;
    auto check = [&](uint32_t bits) {
        const int32_t want = host_to_i32(bits);
        const int32_t got = sf32_to_i32(sf32{bits});
        if (got != want && ++failures <= 10) ADD_FAILURE() << std::hex << "to_i32(0x" << bits << ") = " << std::dec << got;
    };
    const uint32_t step = NRV_TEST_SANITIZED ? 61 : 1;
    for (uint32_t bits = 0x3F000000u; bits < 0x4F800000u; bits += step) {
        check(bits);
        check(bits | 0x80000000u);
    }
    for (uint64_t u = 0; u <= 0xFFFFFFFFull; u += 65537) check((uint32_t)u);
    EXPECT_EQ(failures, 0);
    const struct {
        uint32_t bits;
        int32_t want;
    } table[] = {
        {0x7FC00000, INT32_MAX}, {0xFFC00000, INT32_MAX}, {0x7F800001, INT32_MAX}, {0x7F800000, INT32_MAX},
        {0xFF800000, INT32_MIN}, {0x4F000000, INT32_MAX}, {0xCF000000, INT32_MIN}, {0xCF000001, INT32_MIN},
        {0x4EFFFFFF, 2147483520}, {0xBFFFFFFF, -1},     {0x80000001, 0},         {0x3F7FFFFF, 0},
    };
    for (const auto& c : table) EXPECT_EQ(sf32_to_i32(sf32{c.bits}), c.want) << std::hex << c.bits;
}

// Results fixed by the rounding direction alone, so that a fault shows even where the host would agree
// with it by accident.
TEST(SoftFloat, RoundTowardZeroResults) {
    const struct {
        sf32 (*op)(sf32, sf32);
        uint32_t a, b, want;
    } table[] = {
        {sf32_div, SF32_ONE, SF32_TEN, 0x3DCCCCCC},                // 1 / 10
        {sf32_div, SF32_ONE, 0x40400000, 0x3EAAAAAA},              // 1 / 3
        {sf32_mul, 0x7F7FFFFF, SF32_TWO, 0x7F7FFFFF},              // overflow: largest finite
        {sf32_mul, 0xFF7FFFFF, SF32_TWO, 0xFF7FFFFF},
        {sf32_add, 0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF},
        {sf32_sub, SF32_ONE, SF32_ONE, 0x00000000},                // exact cancellation is +0
        {sf32_add, 0x80000000, 0x80000000, 0x80000000},            // -0 + -0
        {sf32_add, 0x80000000, 0x00000000, 0x00000000},
        {sf32_sub, SF32_ONE, 0x00000001, 0x3F7FFFFF},              // a tiny subtrahend still truncates
        {sf32_add, 0x00400000, 0x00400000, 0x00800000},            // subnormals carry into the normals
        {sf32_mul, 0x00800000, SF32_HALF, 0x00400000},             // and back, kept
        {sf32_mul, 0x00000001, SF32_HALF, 0x00000000},             // below the smallest: zero
        {sf32_div, SF32_ONE, 0x00000000, 0x7F800000},              // exact division by zero
        {sf32_div, 0x80000000, 0x00000000, SF32_DEFAULT_NAN},
        {sf32_sub, 0x7F800000, 0x7F800000, SF32_DEFAULT_NAN},
        {sf32_mul, 0x7F800000, 0x00000000, SF32_DEFAULT_NAN},
        {sf32_add, 0x7F800001, SF32_ONE, 0x7FC00001},              // a NaN operand comes back quieted
        {sf32_sub, SF32_ONE, 0xFF800001, 0xFFC00001},              // with its own sign
    };
    for (const auto& c : table) {
        EXPECT_EQ(c.op(sf32{c.a}, sf32{c.b}).v, c.want) << std::hex << c.a << " " << c.b;
    }
    EXPECT_EQ(sf32_from_i32(16777217).v, 0x4B800000u);
    EXPECT_EQ(sf32_from_i32(-16777219).v, 0xCB800001u);
    EXPECT_FALSE(sf32_lt(sf32{0x80000000}, sf32{0}));
    EXPECT_FALSE(sf32_lt(sf32{0x7FC00000}, sf32{SF32_ONE}));
    EXPECT_TRUE(sf32_lt(sf32{0xFF800000}, sf32{0xFF7FFFFF}));
}

using UnaryFn = sf32 (*)(sf32);
using HostUnaryFn = float (*)(float);

int compare_with_host_algorithm(UnaryFn soft, HostUnaryFn host, uint32_t from, uint32_t to, uint32_t step,
                                const char* name) {
    int failures = 0;
    for (uint64_t u = from; u <= to; u += step) {
        const uint32_t bits = (uint32_t)u;
        const uint32_t want = fb(host(bf(bits)));
        const uint32_t got = soft(sf32{bits}).v;
        if (!same(got, want) && ++failures <= 10) {
            ADD_FAILURE() << std::hex << name << "(0x" << bits << ") = 0x" << got << ", host algorithm 0x" << want;
        }
    }
    return failures;
}

TEST_F(SoftFloatOracle, ExponentialMatchesTheAlgorithmInHostFloats) {
    const uint32_t stride = NRV_TEST_SANITIZED ? 9973 : 997;
    int failures = compare_with_host_algorithm(sf32_expf, host_expf, 0, 0xFFFFFFFFu, stride, "expf");
    // Every pattern around each bound that picks a path, and the scale ends (k = 128, k = -125, -126).
    for (uint32_t edge : {0x42B17218u, 0x42B17180u, 0xC2CFF1B5u, 0x3EB17218u, 0x3F851592u, 0x39000000u,
                          0xBEB17218u, 0xBF851592u, 0xB9000000u, 0xC2AEAC50u, 0xC2B00000u, 0x42B00000u}) {
        failures += compare_with_host_algorithm(sf32_expf, host_expf, edge - 2000, edge + 2000, 1, "expf");
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(SoftFloatOracle, LogarithmMatchesTheAlgorithmInHostFloats) {
    const uint32_t stride = NRV_TEST_SANITIZED ? 9973 : 997;
    int failures = compare_with_host_algorithm(sf32_logf, host_logf, 0, 0xFFFFFFFFu, stride, "logf");
    // Around 1 (both short forms and the polynomial bounds) and the subnormal / normal border.
    for (uint32_t centre : {0x3F800000u, 0x3F7FFFFFu, 0x3F350000u, 0x3FB50000u, 0x00800000u, 0x00000000u,
                            0x3F7F0000u, 0x3F810000u}) {
        failures += compare_with_host_algorithm(sf32_logf, host_logf, centre < 4000 ? 0 : centre - 4000,
                                                centre + 4000, 1, "logf");
    }
    EXPECT_EQ(failures, 0);
}

// Error of a result in units in the last place of the exact value (subnormal results count 2^-149).
double ulp_error(uint32_t got, const mpfr_t exact) {
    mpfr_t diff, ulp;
    mpfr_inits2(128, diff, ulp, (mpfr_ptr)0);
    mpfr_set_flt(diff, bf(got), MPFR_RNDN);
    mpfr_sub(diff, diff, exact, MPFR_RNDN);
    mpfr_abs(diff, diff, MPFR_RNDN);
    long e = mpfr_get_exp(exact);  // exact = m x 2^e with 0.5 <= m < 1
    if (e - 24 < -149) e = -149 + 24;
    mpfr_set_ui_2exp(ulp, 1, e - 24, MPFR_RNDN);
    mpfr_div(diff, diff, ulp, MPFR_RNDN);
    const double r = mpfr_get_d(diff, MPFR_RNDN);
    mpfr_clears(diff, ulp, (mpfr_ptr)0);
    return r;
}

// Truncation in every step costs accuracy against the correctly rounded answer; the bound is what the
// algorithm keeps under this rounding.
constexpr double kUlpBound = 2.0;

TEST(SoftFloatAccuracy, ExponentialAndLogarithmStayWithinTheBoundOfMpfr) {
    mpfr_t x, exact;
    mpfr_inits2(128, x, exact, (mpfr_ptr)0);
    std::mt19937_64 rng(0x5eed0002);
    const int samples = 20000 * (int)kScale;
    double worst_exp = 0, worst_log = 0;
    for (int n = 0; n < samples; n++) {
        // exp over arguments with normal results, logs over all positive finite numbers.
        const uint32_t ebits = fb(-87.0f + 175.0f * (float)((rng() >> 11) * 0x1.0p-53));
        mpfr_set_flt(x, bf(ebits), MPFR_RNDN);
        mpfr_exp(exact, x, MPFR_RNDN);
        worst_exp = std::max(worst_exp, ulp_error(sf32_expf(sf32{ebits}).v, exact));

        const uint32_t lbits = 1 + (uint32_t)(rng() % 0x7F7FFFFFu);
        mpfr_set_flt(x, bf(lbits), MPFR_RNDN);
        mpfr_log(exact, x, MPFR_RNDN);
        worst_log = std::max(worst_log, ulp_error(sf32_logf(sf32{lbits}).v, exact));
    }
    mpfr_clears(x, exact, (mpfr_ptr)0);
    EXPECT_LT(worst_exp, kUlpBound);
    EXPECT_LT(worst_log, kUlpBound);
    RecordProperty("worst_expf_ulp", std::to_string(worst_exp));
    RecordProperty("worst_logf_ulp", std::to_string(worst_log));
}

TEST(SoftFloat, ExponentialAndLogarithmSpecialValues) {
    const struct {
        UnaryFn fn;
        uint32_t x, want;
    } table[] = {
        {sf32_expf, 0x00000000, SF32_ONE},   {sf32_expf, 0x80000000, SF32_ONE},
        {sf32_expf, 0x7F800000, 0x7F800000}, {sf32_expf, 0xFF800000, 0x00000000},
        {sf32_expf, 0x42B20000, 0x7F7FFFFF},  // overflow rounds to the largest finite
        {sf32_expf, 0xC2D00000, 0x00000000},  // underflow
        {sf32_logf, SF32_ONE, 0x00000000},   {sf32_logf, 0x00000000, 0xFF800000},
        {sf32_logf, 0x80000000, 0xFF800000}, {sf32_logf, 0x7F800000, 0x7F800000},
    };
    for (const auto& c : table) EXPECT_EQ(c.fn(sf32{c.x}).v, c.want) << std::hex << c.x;
    EXPECT_TRUE(sf32_is_nan(sf32_logf(sf32{0xBF800000})));
    EXPECT_TRUE(sf32_is_nan(sf32_logf(sf32{0x7FC00000})));
    EXPECT_TRUE(sf32_is_nan(sf32_expf(sf32{0x7FC00000})));
}

}  // namespace
