// Software IEEE 754 binary32 arithmetic for driver code that must not touch the floating-point unit:
// every operation rounds toward zero, subnormals are kept, no exception flags exist.
#pragma once

#include <cstdint>

// A binary32 value as its bit pattern; a struct so that bit patterns and integers cannot be mixed up.
struct sf32 {
    uint32_t v;
};
static_assert(sizeof(sf32) == 4);

#define SF32_SIGN_BIT 0x80000000u
#define SF32_EXP_MASK 0x7F800000u
#define SF32_FRAC_MASK 0x007FFFFFu
#define SF32_HIDDEN_BIT 0x00800000u
#define SF32_MAX_FINITE 0x7F7FFFFFu  // what an overflow gives when rounding toward zero
#define SF32_DEFAULT_NAN 0xFFC00000u // the NaN an invalid operation makes up
#define SF32_QUIET_BIT 0x00400000u

// Exact constants the callers name often.
#define SF32_ZERO 0x00000000u
#define SF32_HALF 0x3F000000u
#define SF32_ONE 0x3F800000u
#define SF32_TWO 0x40000000u
#define SF32_TEN 0x41200000u

// Saturation limits of the conversion to int32: NaN and values at or above 2^31 give the first,
// values below -2^31 the second.
#define SF32_I32_POSITIVE_LIMIT 0x7FFFFFFF
#define SF32_I32_NEGATIVE_LIMIT (-0x7FFFFFFF - 1)

inline sf32 sf32_from_bits(uint32_t bits) { return sf32{bits}; }
inline bool sf32_is_nan(sf32 a) { return (a.v & ~SF32_SIGN_BIT) > SF32_EXP_MASK; }
inline bool sf32_is_zero(sf32 a) { return (a.v & ~SF32_SIGN_BIT) == 0; }

// A NaN operand comes back quieted (the first operand's when both are NaN); an invalid operation
// (inf - inf, 0 x inf, 0 / 0, inf / inf) gives SF32_DEFAULT_NAN.
sf32 sf32_add(sf32 a, sf32 b);
sf32 sf32_sub(sf32 a, sf32 b);
sf32 sf32_mul(sf32 a, sf32 b);
sf32 sf32_div(sf32 a, sf32 b);

// Exact when |a| < 2^24, truncated toward zero otherwise.
sf32 sf32_from_i32(int32_t a);
// Truncates; saturates as the limits above say.
int32_t sf32_to_i32(sf32 a);

// a < b; false when either is NaN; -0 and +0 are equal.
bool sf32_lt(sf32 a, sf32 b);

// Exponential and natural logarithm, each step one operation of this arithmetic (expf.cpp, logf.cpp).
sf32 sf32_expf(sf32 x);
sf32 sf32_logf(sf32 x);
