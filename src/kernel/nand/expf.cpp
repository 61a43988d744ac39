// Binary32 exponential in the software arithmetic of softfloat.h.
// The algorithm is that of expf in the FreeBSD msun library (e_expf.c r1.16): reduction by ln 2 split
// into a high and a low part, a degree-2 rational approximation, and scaling by 2^k. Every step is one
// round-toward-zero operation in the order the algorithm writes it, so results match it bit for bit.
#include "nand/softfloat.h"

namespace {

// The algorithm's constants as fixed bit patterns; index 0 for positive x, 1 for negative.
const uint32_t EXPF_HALF[2] = {0x3F000000u, 0xBF000000u};
const uint32_t EXPF_LN2HI[2] = {0x3F317200u, 0xBF317200u};
const uint32_t EXPF_LN2LO[2] = {0x35BFBE8Eu, 0xB5BFBE8Eu};
#define EXPF_HUGE 0x7149F2CAu
#define EXPF_TWOM100 0x0D800000u
#define EXPF_TWO127 0x7F000000u
#define EXPF_INVLN2 0x3FB8AA3Bu
#define EXPF_P1 0x3E2AAA8Fu
#define EXPF_P2 0xBB355215u
#define EXPF_O_THRESHOLD 0x42B17180u
#define EXPF_U_THRESHOLD 0xC2CFF1B5u

// Bounds on |x| (bit patterns) that choose the path.
#define EXPF_BIG 0x42B17218u        // |x| >= 88.72...: overflow, underflow or special
#define EXPF_HALF_LN2 0x3EB17218u   // reduction needed above 0.5 ln 2
#define EXPF_THREE_HALF_LN2 0x3F851592u  // k = +-1 below 1.5 ln 2
#define EXPF_TINY 0x39000000u       // 2^-14: 1 + x is the answer below

inline sf32 F(uint32_t bits) { return sf32{bits}; }

}  // namespace

sf32 sf32_expf(sf32 x) {
    const uint32_t hx = x.v;
    const int s = (int)(hx >> 31);
    const uint32_t ax = hx & 0x7FFFFFFFu;
    const sf32 one = F(SF32_ONE);
    sf32 hi = F(SF32_ZERO);
    sf32 lo = F(SF32_ZERO);
    int k = 0;

    if (ax >= EXPF_BIG) {
        if (ax > SF32_EXP_MASK) {
            return sf32_add(x, x);  // NaN
        }
        if (ax == SF32_EXP_MASK) {
            return s == 0 ? x : F(SF32_ZERO);
        }
        if (sf32_lt(F(EXPF_O_THRESHOLD), x)) {
            return sf32_mul(F(EXPF_HUGE), F(EXPF_HUGE));
        }
        if (sf32_lt(x, F(EXPF_U_THRESHOLD))) {
            return sf32_mul(F(EXPF_TWOM100), F(EXPF_TWOM100));
        }
    }

    if (ax > EXPF_HALF_LN2) {
        if (ax < EXPF_THREE_HALF_LN2) {
            hi = sf32_sub(x, F(EXPF_LN2HI[s]));
            lo = F(EXPF_LN2LO[s]);
            k = 1 - s - s;
        } else {
            k = sf32_to_i32(sf32_add(sf32_mul(F(EXPF_INVLN2), x), F(EXPF_HALF[s])));
            const sf32 t = sf32_from_i32(k);
            hi = sf32_sub(x, sf32_mul(t, F(EXPF_LN2HI[0])));
            lo = sf32_mul(t, F(EXPF_LN2LO[0]));
        }
        x = sf32_sub(hi, lo);
    } else if (ax < EXPF_TINY) {
        if (sf32_lt(one, sf32_add(F(EXPF_HUGE), x))) {
            return sf32_add(one, x);
        }
    }

    const sf32 t = sf32_mul(x, x);
    // k stays within -150..128 here, so the exponent field arithmetic cannot leave its range.
    const uint32_t twopk_bits = k >= -125 ? SF32_ONE + ((uint32_t)k << 23) : SF32_ONE + ((uint32_t)(k + 100) << 23);
    const sf32 twopk = F(twopk_bits);
    const sf32 c = sf32_sub(x, sf32_mul(t, sf32_add(F(EXPF_P1), sf32_mul(t, F(EXPF_P2)))));
    if (k == 0) {
        return sf32_sub(one, sf32_sub(sf32_div(sf32_mul(x, c), sf32_sub(c, F(SF32_TWO))), x));
    }
    const sf32 y =
        sf32_sub(one, sf32_sub(sf32_sub(lo, sf32_div(sf32_mul(x, c), sf32_sub(F(SF32_TWO), c))), hi));
    if (k >= -125) {
        if (k == 128) {
            return sf32_mul(sf32_mul(y, F(SF32_TWO)), F(EXPF_TWO127));
        }
        return sf32_mul(y, twopk);
    }
    return sf32_mul(sf32_mul(y, twopk), F(EXPF_TWOM100));
}
