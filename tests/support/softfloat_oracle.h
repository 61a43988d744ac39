// Host-FPU oracle of the software binary32 arithmetic: each basic operation and the exponential and
// logarithm algorithms in host floats. Meaningful only with the FPU in round-toward-zero and in files
// built with -frounding-math -ffp-contract=off; every operation sits in a noinline function on
// volatile operands so that none is folded or moved across the mode change.
#pragma once

#include <cfenv>
#include <cstdint>
#include <cstring>

namespace oracle {

inline float bf(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
inline uint32_t fb(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

#define HOST inline __attribute__((noinline))

HOST uint32_t host_add(uint32_t a, uint32_t b) {
    volatile float x = bf(a), y = bf(b);
    volatile float r = x + y;
    return fb(r);
}
HOST uint32_t host_sub(uint32_t a, uint32_t b) {
    volatile float x = bf(a), y = bf(b);
    volatile float r = x - y;
    return fb(r);
}
HOST uint32_t host_mul(uint32_t a, uint32_t b) {
    volatile float x = bf(a), y = bf(b);
    volatile float r = x * y;
    return fb(r);
}
HOST uint32_t host_div(uint32_t a, uint32_t b) {
    volatile float x = bf(a), y = bf(b);
    volatile float r = x / y;
    return fb(r);
}
HOST bool host_lt(uint32_t a, uint32_t b) {
    volatile float x = bf(a), y = bf(b);
    return x < y;
}
HOST uint32_t host_from_i32(int32_t a) {
    volatile int32_t x = a;
    volatile float r = (float)x;
    return fb(r);
}
// C leaves out-of-range conversions undefined, so the saturation rule is written out here.
HOST int32_t host_to_i32(uint32_t a) {
    volatile float x = bf(a);
    if (x != x) return INT32_MAX;
    if (x >= 2147483648.0f) return INT32_MAX;
    if (x < -2147483648.0f) return INT32_MIN;
    return (int32_t)x;
}

// The exponential and logarithm algorithms as their source writes them, in host floats. Constants are
// bit patterns so that no compile-time conversion can round them differently.
HOST float host_expf(float x) {
    const float halF[2] = {bf(0x3F000000), bf(0xBF000000)};
    const float ln2HI[2] = {bf(0x3F317200), bf(0xBF317200)};
    const float ln2LO[2] = {bf(0x35BFBE8E), bf(0xB5BFBE8E)};
    const volatile float one = bf(0x3F800000), huge = bf(0x7149F2CA), twom100 = bf(0x0D800000);
    const volatile float invln2 = bf(0x3FB8AA3B), P1 = bf(0x3E2AAA8F), P2 = bf(0xBB355215);
    const volatile float o_threshold = bf(0x42B17180), u_threshold = bf(0xC2CFF1B5);
    const volatile float two = bf(0x40000000), p127 = bf(0x7F000000), zero = bf(0);
    volatile float y, hi = zero, lo = zero, c, t, twopk;
    int32_t k = 0;
    uint32_t hx = fb(x);
    const int xsb = (int)(hx >> 31);
    hx &= 0x7FFFFFFF;
    if (hx >= 0x42B17218) {
        if (hx > 0x7F800000) return x + x;
        if (hx == 0x7F800000) return xsb == 0 ? x : zero;
        if (x > o_threshold) return huge * huge;
        if (x < u_threshold) return twom100 * twom100;
    }
    if (hx > 0x3EB17218) {
        if (hx < 0x3F851592) {
            hi = x - ln2HI[xsb];
            lo = ln2LO[xsb];
            k = 1 - xsb - xsb;
        } else {
            k = (int32_t)(invln2 * x + halF[xsb]);
            t = (float)k;
            hi = x - t * ln2HI[0];
            lo = t * ln2LO[0];
        }
        x = hi - lo;
    } else if (hx < 0x39000000) {
        if (huge + x > one) return one + x;
    }
    t = x * x;
    twopk = k >= -125 ? bf(0x3F800000 + ((uint32_t)k << 23)) : bf(0x3F800000 + ((uint32_t)(k + 100) << 23));
    c = x - t * (P1 + t * P2);
    if (k == 0) return one - ((x * c) / (c - two) - x);
    y = one - ((lo - (x * c) / (two - c)) - hi);
    if (k >= -125) {
        if (k == 128) return y * two * p127;
        return y * twopk;
    }
    return y * twopk * twom100;
}

HOST float host_logf(float x) {
    const volatile float ln2_hi = bf(0x3F317180), ln2_lo = bf(0x3717F7D1), two25 = bf(0x4C000000);
    const volatile float Lg1 = bf(0x3F2AAAAA), Lg2 = bf(0x3ECCCE13), Lg3 = bf(0x3E91E9EE), Lg4 = bf(0x3E789E26);
    const volatile float third = bf(0x3EAAAAAB), half = bf(0x3F000000), one = bf(0x3F800000);
    const volatile float two = bf(0x40000000), zero = bf(0);
    volatile float hfsq, f, s, z, R, w, t1, t2, dk;
    int32_t k = 0, ix, i, j;
    ix = (int32_t)fb(x);
    if (ix < 0x00800000) {
        if ((ix & 0x7FFFFFFF) == 0) return -two25 / zero;
        if (ix < 0) return (x - x) / zero;
        k -= 25;
        x *= two25;
        ix = (int32_t)fb(x);
    }
    if (ix >= 0x7F800000) return x + x;
    k += (ix >> 23) - 127;
    ix &= 0x007FFFFF;
    i = (ix + 0x4AFB20) & 0x800000;
    x = bf((uint32_t)(ix | (i ^ 0x3F800000)));
    k += (i >> 23);
    f = x - one;
    if ((0x007FFFFF & (0x8000 + ix)) < 0xC000) {
        if (f == zero) {
            if (k == 0) return zero;
            dk = (float)k;
            return dk * ln2_hi + dk * ln2_lo;
        }
        R = f * f * (half - third * f);
        if (k == 0) return f - R;
        dk = (float)k;
        return dk * ln2_hi - ((R - dk * ln2_lo) - f);
    }
    s = f / (two + f);
    dk = (float)k;
    z = s * s;
    i = ix - 0x30A3D0;
    w = z * z;
    j = 0x35C288 - ix;
    t1 = w * (Lg2 + w * Lg4);
    t2 = z * (Lg1 + w * Lg3);
    i |= j;
    R = t2 + t1;
    if (i > 0) {
        hfsq = half * f * f;
        if (k == 0) return f - (hfsq - s * (hfsq + R));
        return dk * ln2_hi - ((hfsq - (s * (hfsq + R) + dk * ln2_lo)) - f);
    }
    if (k == 0) return f - s * (f - R);
    return dk * ln2_hi - ((s * (f - R) - dk * ln2_lo) - f);
}

// Switches the FPU to round-toward-zero for the life of the object.
class RtzScope {
public:
    RtzScope() : saved_(fegetround()) { ok_ = fesetround(FE_TOWARDZERO) == 0; }
    ~RtzScope() { fesetround(saved_); }
    // The mode took, and the known pair 1/3 truncates to ...AAAA (the default rounding gives ...AAAB).
    bool working() const { return ok_ && host_div(0x3F800000, 0x40400000) == 0x3EAAAAAAu; }

private:
    int saved_;
    bool ok_ = false;
};

}  // namespace oracle
