// Binary32 add, subtract, multiply, divide, the int32 conversions and less-than, rounding toward zero.
// Written from IEEE 754: with this rounding a result is the exact value with its magnitude truncated,
// so each operation forms the exact value (or its truncation) in integers and packs it once.
#include "nand/softfloat.h"

namespace {

inline uint32_t sf32_exp_field(uint32_t bits) { return (bits & SF32_EXP_MASK) >> 23; }

inline bool sf32_is_inf_bits(uint32_t bits) { return (bits & ~SF32_SIGN_BIT) == SF32_EXP_MASK; }

int sf32_msb64(uint64_t x) { return 63 - __builtin_clzll(x); }

// The value sign x sig x 2^scale, sig non-zero, truncated to binary32 (overflow gives the largest finite).
uint32_t sf32_pack_rtz(uint32_t sign, int scale, uint64_t sig) {
    const int top = sf32_msb64(sig);
    const int biased = top + scale + 127;
    if (biased >= 255) {
        return sign | SF32_MAX_FINITE;
    }
    if (biased >= 1) {
        const uint64_t mant = top >= 23 ? sig >> (top - 23) : sig << (23 - top);
        return sign | ((uint32_t)biased << 23) | ((uint32_t)mant & SF32_FRAC_MASK);
    }
    // Subnormal or zero: count in units of the smallest subnormal, 2^-149.
    const int shift = scale + 149;
    uint64_t units;
    if (shift >= 0) {
        units = sig << shift;  // below 2^23 here, since the value is below 2^-126
    } else {
        units = -shift >= 64 ? 0 : sig >> -shift;
    }
    return sign | (uint32_t)units;
}

// Significand and exponent such that |value| = sig x 2^(exp - 150); subnormals keep exp 1.
struct sf32_parts {
    uint32_t sig;
    int exp;
};

sf32_parts sf32_unpack(uint32_t bits) {
    const uint32_t e = sf32_exp_field(bits);
    if (e == 0) {
        return sf32_parts{bits & SF32_FRAC_MASK, 1};
    }
    return sf32_parts{(bits & SF32_FRAC_MASK) | SF32_HIDDEN_BIT, (int)e};
}

// Moves a non-zero subnormal significand up to the hidden bit.
void sf32_normalise(sf32_parts* p) {
    while ((p->sig & SF32_HIDDEN_BIT) == 0) {
        p->sig <<= 1;
        p->exp -= 1;
    }
}

uint32_t sf32_propagate_nan(uint32_t a, uint32_t b) {
    if (sf32_is_nan(sf32{a})) {
        return a | SF32_QUIET_BIT;
    }
    return b | SF32_QUIET_BIT;
}

// Room below a significand while aligning: differences of up to this many bits stay exact.
#define SF32_ADD_GUARD 38

uint32_t sf32_add_bits(uint32_t a, uint32_t b) {
    if (sf32_is_nan(sf32{a}) || sf32_is_nan(sf32{b})) {
        return sf32_propagate_nan(a, b);
    }
    const uint32_t sa = a & SF32_SIGN_BIT;
    const uint32_t sb = b & SF32_SIGN_BIT;
    if (sf32_is_inf_bits(a)) {
        return sf32_is_inf_bits(b) && sa != sb ? SF32_DEFAULT_NAN : a;
    }
    if (sf32_is_inf_bits(b)) {
        return b;
    }
    if (sf32_is_zero(sf32{a}) && sf32_is_zero(sf32{b})) {
        return sa & sb;  // -0 only when both are -0
    }
    if (sf32_is_zero(sf32{a})) {
        return b;
    }
    if (sf32_is_zero(sf32{b})) {
        return a;
    }
    // Let a be the larger magnitude; the bit patterns order magnitudes.
    if ((b & ~SF32_SIGN_BIT) > (a & ~SF32_SIGN_BIT)) {
        const uint32_t t = a;
        a = b;
        b = t;
    }
    const uint32_t sign = a & SF32_SIGN_BIT;
    const sf32_parts pa = sf32_unpack(a);
    const sf32_parts pb = sf32_unpack(b);
    const int diff = pa.exp - pb.exp;
    const uint64_t big = (uint64_t)pa.sig << SF32_ADD_GUARD;
    uint64_t small = (uint64_t)pb.sig << SF32_ADD_GUARD;
    if (diff >= 64) {
        small = 1;  // far below the result's last bit: only its presence (a sticky bit) matters
    } else if (diff > 0) {
        const uint64_t lost = small & ((1ull << diff) - 1);
        small = (small >> diff) | (lost != 0 ? 1u : 0u);
    }
    const uint64_t sum = (sa == sb) ? big + small : big - small;
    if (sum == 0) {
        return 0;  // exact cancellation is +0 when rounding toward zero
    }
    return sf32_pack_rtz(sign, pa.exp - 150 - SF32_ADD_GUARD, sum);
}

}  // namespace

sf32 sf32_add(sf32 a, sf32 b) { return sf32{sf32_add_bits(a.v, b.v)}; }

sf32 sf32_sub(sf32 a, sf32 b) {
    if (sf32_is_nan(b)) {
        return sf32{sf32_propagate_nan(a.v, b.v)};
    }
    return sf32{sf32_add_bits(a.v, b.v ^ SF32_SIGN_BIT)};
}

sf32 sf32_mul(sf32 a, sf32 b) {
    if (sf32_is_nan(a) || sf32_is_nan(b)) {
        return sf32{sf32_propagate_nan(a.v, b.v)};
    }
    const uint32_t sign = (a.v ^ b.v) & SF32_SIGN_BIT;
    if (sf32_is_inf_bits(a.v) || sf32_is_inf_bits(b.v)) {
        if (sf32_is_zero(a) || sf32_is_zero(b)) {
            return sf32{SF32_DEFAULT_NAN};
        }
        return sf32{sign | SF32_EXP_MASK};
    }
    if (sf32_is_zero(a) || sf32_is_zero(b)) {
        return sf32{sign};
    }
    const sf32_parts pa = sf32_unpack(a.v);
    const sf32_parts pb = sf32_unpack(b.v);
    const uint64_t product = (uint64_t)pa.sig * pb.sig;  // exact: at most 48 bits
    return sf32{sf32_pack_rtz(sign, pa.exp + pb.exp - 300, product)};
}

// Quotient bits formed beyond the 24 of the divisor: with both significands normalised the integer
// quotient has at least 40 bits, and its truncation is the truncation of the exact quotient.
#define SF32_DIV_EXTRA 40

sf32 sf32_div(sf32 a, sf32 b) {
    if (sf32_is_nan(a) || sf32_is_nan(b)) {
        return sf32{sf32_propagate_nan(a.v, b.v)};
    }
    const uint32_t sign = (a.v ^ b.v) & SF32_SIGN_BIT;
    if (sf32_is_inf_bits(a.v)) {
        return sf32{sf32_is_inf_bits(b.v) ? SF32_DEFAULT_NAN : (sign | SF32_EXP_MASK)};
    }
    if (sf32_is_inf_bits(b.v)) {
        return sf32{sign};
    }
    if (sf32_is_zero(b)) {
        return sf32{sf32_is_zero(a) ? SF32_DEFAULT_NAN : (sign | SF32_EXP_MASK)};
    }
    if (sf32_is_zero(a)) {
        return sf32{sign};
    }
    sf32_parts pa = sf32_unpack(a.v);
    sf32_parts pb = sf32_unpack(b.v);
    sf32_normalise(&pa);
    sf32_normalise(&pb);
    const uint64_t quotient = ((uint64_t)pa.sig << SF32_DIV_EXTRA) / pb.sig;
    return sf32{sf32_pack_rtz(sign, pa.exp - pb.exp - SF32_DIV_EXTRA, quotient)};
}

sf32 sf32_from_i32(int32_t a) {
    if (a == 0) {
        return sf32{0};
    }
    const uint32_t sign = a < 0 ? SF32_SIGN_BIT : 0;
    const uint64_t magnitude = a < 0 ? (uint64_t)(-(int64_t)a) : (uint64_t)a;
    return sf32{sf32_pack_rtz(sign, 0, magnitude)};
}

int32_t sf32_to_i32(sf32 a) {
    if (sf32_is_nan(a)) {
        return SF32_I32_POSITIVE_LIMIT;
    }
    const bool negative = (a.v & SF32_SIGN_BIT) != 0;
    const uint32_t e = sf32_exp_field(a.v);
    if (e < 127) {
        return 0;  // below one in magnitude, subnormals and zeros included
    }
    if (e >= 127 + 31) {
        // 2^31 and above; -2^31 itself is representable and is also the negative limit.
        return negative ? SF32_I32_NEGATIVE_LIMIT : SF32_I32_POSITIVE_LIMIT;
    }
    const uint64_t sig = (a.v & SF32_FRAC_MASK) | SF32_HIDDEN_BIT;
    const int shift = (int)e - 150;
    const uint64_t magnitude = shift >= 0 ? sig << shift : sig >> -shift;
    return negative ? (int32_t)(-(int64_t)magnitude) : (int32_t)magnitude;
}

bool sf32_lt(sf32 a, sf32 b) {
    if (sf32_is_nan(a) || sf32_is_nan(b)) {
        return false;
    }
    const bool na = (a.v & SF32_SIGN_BIT) != 0;
    const bool nb = (b.v & SF32_SIGN_BIT) != 0;
    if (na != nb) {
        return na && !(sf32_is_zero(a) && sf32_is_zero(b));
    }
    if (na) {
        return a.v > b.v;
    }
    return a.v < b.v;
}
