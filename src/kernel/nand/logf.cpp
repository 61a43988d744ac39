// Binary32 natural logarithm in the software arithmetic of softfloat.h.
// The algorithm is that of logf in the FreeBSD msun library (e_logf.c r1.11): x = 2^k (1 + f) with
// 1 + f near 1, log(1 + f) from s = f / (2 + f) and a degree-4 polynomial in s^2 (a shorter form near
// 1), and k ln 2 split into a high and a low part. Every step is one round-toward-zero operation in the
// order the algorithm writes it, and the integer steps work on the bit pattern, as there.
#include "nand/softfloat.h"

namespace {

#define LOGF_LN2_HI 0x3F317180u
#define LOGF_LN2_LO 0x3717F7D1u
#define LOGF_TWO25 0x4C000000u
#define LOGF_LG1 0x3F2AAAAAu
#define LOGF_LG2 0x3ECCCE13u
#define LOGF_LG3 0x3E91E9EEu
#define LOGF_LG4 0x3E789E26u
#define LOGF_THIRD 0x3EAAAAABu

// Integer steps on the fraction bits: the first picks x or x / 2 so that 1 + f lies in
// [sqrt(2)/2, sqrt(2)); the next two bound the fractions that take the shorter forms.
#define LOGF_NORMALISE_ADD 0x4AFB20
#define LOGF_NEAR_ONE_ADD 0x8000
#define LOGF_NEAR_ONE_LIMIT 0xC000
#define LOGF_POLY_LOW 0x30A3D0
#define LOGF_POLY_HIGH 0x35C288

inline sf32 F(uint32_t bits) { return sf32{bits}; }

}  // namespace

sf32 sf32_logf(sf32 x) {
    int32_t ix = (int32_t)x.v;
    int32_t k = 0;
    const sf32 zero = F(SF32_ZERO);

    if (ix < (int32_t)SF32_HIDDEN_BIT) {
        if ((ix & 0x7FFFFFFF) == 0) {
            return sf32_div(F(LOGF_TWO25 | SF32_SIGN_BIT), zero);  // -inf
        }
        if (ix < 0) {
            return sf32_div(sf32_sub(x, x), zero);  // NaN
        }
        k -= 25;  // subnormal: scale into the normal range
        x = sf32_mul(x, F(LOGF_TWO25));
        ix = (int32_t)x.v;
    }
    if (ix >= (int32_t)SF32_EXP_MASK) {
        return sf32_add(x, x);
    }
    k += (ix >> 23) - 127;
    ix &= (int32_t)SF32_FRAC_MASK;
    int32_t i = (ix + LOGF_NORMALISE_ADD) & (int32_t)SF32_HIDDEN_BIT;
    x = F((uint32_t)(ix | (i ^ (int32_t)SF32_ONE)));
    k += i >> 23;
    const sf32 f = sf32_sub(x, F(SF32_ONE));

    if (((LOGF_NEAR_ONE_ADD + ix) & (int32_t)SF32_FRAC_MASK) < LOGF_NEAR_ONE_LIMIT) {
        if (sf32_is_zero(f)) {
            if (k == 0) {
                return zero;
            }
            const sf32 dk = sf32_from_i32(k);
            return sf32_add(sf32_mul(dk, F(LOGF_LN2_HI)), sf32_mul(dk, F(LOGF_LN2_LO)));
        }
        const sf32 R = sf32_mul(sf32_mul(f, f), sf32_sub(F(SF32_HALF), sf32_mul(F(LOGF_THIRD), f)));
        if (k == 0) {
            return sf32_sub(f, R);
        }
        const sf32 dk = sf32_from_i32(k);
        return sf32_sub(sf32_mul(dk, F(LOGF_LN2_HI)), sf32_sub(sf32_sub(R, sf32_mul(dk, F(LOGF_LN2_LO))), f));
    }

    const sf32 s = sf32_div(f, sf32_add(F(SF32_TWO), f));
    const sf32 dk = sf32_from_i32(k);
    const sf32 z = sf32_mul(s, s);
    i = ix - LOGF_POLY_LOW;
    const sf32 w = sf32_mul(z, z);
    const int32_t j = LOGF_POLY_HIGH - ix;
    const sf32 t1 = sf32_mul(w, sf32_add(F(LOGF_LG2), sf32_mul(w, F(LOGF_LG4))));
    const sf32 t2 = sf32_mul(z, sf32_add(F(LOGF_LG1), sf32_mul(w, F(LOGF_LG3))));
    i |= j;
    const sf32 R = sf32_add(t2, t1);
    if (i > 0) {
        const sf32 hfsq = sf32_mul(sf32_mul(F(SF32_HALF), f), f);
        if (k == 0) {
            return sf32_sub(f, sf32_sub(hfsq, sf32_mul(s, sf32_add(hfsq, R))));
        }
        return sf32_sub(sf32_mul(dk, F(LOGF_LN2_HI)),
                        sf32_sub(sf32_sub(hfsq, sf32_add(sf32_mul(s, sf32_add(hfsq, R)), sf32_mul(dk, F(LOGF_LN2_LO)))), f));
    }
    if (k == 0) {
        return sf32_sub(f, sf32_mul(s, sf32_sub(f, R)));
    }
    return sf32_sub(sf32_mul(dk, F(LOGF_LN2_HI)),
                    sf32_sub(sf32_sub(sf32_mul(s, sf32_sub(f, R)), sf32_mul(dk, F(LOGF_LN2_LO))), f));
}
