// The card's ECC chunk code and its checkbyte records (written from the card contract, independent of
// the driver's decoder).
#include "media_ecc.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NRVCARD_AVX2 1
#endif

#include "card_internal.h"

namespace nrvcard {

namespace {

uint32_t roundup8(uint32_t v) { return (v + 7) / 8 * 8; }

constexpr uint64_t kHashBasis = 0xCBF29CE484222325ull, kHashPrime = 0x100000001B3ull;

// Little-endian 64-bit words of a keystream or parity area, as bytes v, v >> 8, ... in memory order.
uint64_t load_le(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
void store_le(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

#if NRVCARD_AVX2
// 4 x V hashes in the lanes of V vectors. A lane keeps its hash as halves H and L, each in the low
// 32 bits of a 64-bit lane: with x = L ^ byte, (H 2^32 + x)(2^40 + 0x1B3) mod 2^64 has the low half
// x 0x1B3 mod 2^32 and the high half H 0x1B3 + (x << 8) + (x 0x1B3 >> 32) mod 2^32, so two 32 x 32-bit
// multiplies make a step and the L chain, one multiply deep, sets the pace. The loops over the vectors
// are unrolled so that the states stay in registers.
template <unsigned V>
__attribute__((target("avx2"))) void hash_lanes(const uint8_t* const* data, uint32_t length, uint64_t* out) {
    const __m256i prime = _mm256_set1_epi64x(kHashPrime & 0xFFFFFFFF), byte = _mm256_set1_epi64x(0xFF);
    __m256i l[V], h[V], v[V];
    for (unsigned q = 0; q < V; ++q) {
        l[q] = _mm256_set1_epi64x(kHashBasis & 0xFFFFFFFF);
        h[q] = _mm256_set1_epi64x(kHashBasis >> 32);
    }
    for (uint32_t i = 0; i < length; i += 8) {
#pragma GCC unroll 4
        for (unsigned q = 0; q < V; ++q) {
            const uint8_t* const* d = data + 4 * q;
            v[q] = _mm256_set_epi64x(static_cast<long long>(load_le(d[3] + i)), static_cast<long long>(load_le(d[2] + i)),
                                     static_cast<long long>(load_le(d[1] + i)), static_cast<long long>(load_le(d[0] + i)));
        }
#pragma GCC unroll 8
        for (unsigned j = 0; j < 8; ++j) {
#pragma GCC unroll 4
            for (unsigned q = 0; q < V; ++q) {
                const __m256i x = _mm256_xor_si256(l[q], _mm256_and_si256(v[q], byte));
                l[q] = _mm256_mul_epu32(x, prime);
                h[q] = _mm256_add_epi64(_mm256_mul_epu32(h[q], prime),
                                        _mm256_add_epi64(_mm256_slli_epi64(x, 8), _mm256_srli_epi64(l[q], 32)));
                v[q] = _mm256_srli_epi64(v[q], 8);
            }
        }
    }
    const __m256i low = _mm256_set1_epi64x(0xFFFFFFFF);
    for (unsigned q = 0; q < V; ++q) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * q),
                            _mm256_or_si256(_mm256_slli_epi64(h[q], 32), _mm256_and_si256(l[q], low)));
    }
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

}  // namespace

uint64_t mix_seed(std::initializer_list<uint64_t> parts) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint64_t p : parts) {
        SeededRng r(h ^ p);
        h = r.next();
    }
    return h;
}

EccCode::EccCode(const EccConfig& c) : poly_(c.polynomial & 0xFFFF), cw_bits_(c.codeword_bits), t_(c.t),
                                        hwcap_(c.hwcap) {
    if (t_ == 0 || poly_ < 2) {
        t_ = 0;
        return;
    }
    m_ = 31 - static_cast<uint32_t>(__builtin_clz(poly_));
    n_ = (1u << m_) - 1;
    alpha_.assign(n_, 0);
    index_.assign(n_ + 1, 0);
    uint32_t h = 1;
    for (uint32_t i = 0; i < n_; ++i) {
        alpha_[i] = h;
        index_[h] = i;
        h <<= 1;
        if (h & (1u << m_)) h ^= poly_;
    }
    chunk_ = std::max<uint32_t>(roundup8((c.data_bits + 7) / 8), 8);
    const uint32_t parity_bits = c.codeword_bits > c.data_bits ? c.codeword_bits - c.data_bits : 0;
    raw_ = chunk_ + roundup8((parity_bits + 7) / 8);
    checkbytes_ = 8 * (((m_ * t_ + 7) / 8 + 7) / 8);
}

uint64_t EccCode::data_hash(const uint8_t* data) const {
    uint64_t h = kHashBasis;
    for (uint32_t i = 0; i < chunk_; ++i) h = (h ^ data[i]) * kHashPrime;
    return h;
}

void EccCode::data_hashes(const uint8_t* const* data, size_t count, uint64_t* out) const {
    size_t k = 0;
#if NRVCARD_AVX2
    // Eight lanes beat four chains from five chunks on, twelve beat eight and four from nine; missing
    // lanes repeat the group's first chunk.
    if (have_avx2()) {
        while (k + 4 < count) {
            const size_t n = std::min<size_t>(12, count - k);
            const uint8_t* group[12];
            uint64_t h[12];
            for (size_t j = 0; j < 12; ++j) group[j] = data[k + (j < n ? j : 0)];
            if (n > 8) {
                hash_lanes<3>(group, chunk_, h);
            } else {
                hash_lanes<2>(group, chunk_, h);
            }
            std::copy(h, h + n, out + k);
            k += n;
        }
    }
#endif
    // Four chains at once hide the multiply's latency; the last group's missing chains repeat its first
    // chunk, which costs no more time than hashing the rest one by one.
    for (; k < count; k += 4) {
        const size_t n = std::min<size_t>(4, count - k);
        const uint8_t *a = data[k], *b = data[k + (n > 1)], *c = data[k + (n > 2 ? 2 : 0)], *d = data[k + (n > 3 ? 3 : 0)];
        uint64_t ha = kHashBasis, hb = kHashBasis, hc = kHashBasis, hd = kHashBasis;
        for (uint32_t i = 0; i < chunk_; ++i) {
            ha = (ha ^ a[i]) * kHashPrime;
            hb = (hb ^ b[i]) * kHashPrime;
            hc = (hc ^ c[i]) * kHashPrime;
            hd = (hd ^ d[i]) * kHashPrime;
        }
        const uint64_t h[4] = {ha, hb, hc, hd};
        for (size_t j = 0; j < n; ++j) out[k + j] = h[j];
    }
}

void EccCode::parity_of(uint64_t hash, uint8_t* out) const {
    SeededRng r(hash);
    const uint32_t area = raw_ - chunk_;
    uint32_t i = 0;
    for (; i + 8 <= area; i += 8) store_le(out + i, r.next());
    if (i < area) {
        const uint64_t v = r.next();
        for (uint32_t j = 0; i + j < area; ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
}

bool EccCode::parity_matches(uint64_t hash, const uint8_t* area) const {
    SeededRng r(hash);
    const uint32_t size = raw_ - chunk_;
    uint32_t i = 0;
    for (; i + 8 <= size; i += 8) {
        if (load_le(area + i) != r.next()) return false;
    }
    if (i < size) {
        const uint64_t v = r.next();
        for (uint32_t j = 0; i + j < size; ++j) {
            if (area[i + j] != static_cast<uint8_t>(v >> (8 * j))) return false;
        }
    }
    return true;
}

void EccCode::parity(const uint8_t* data, uint8_t* out) const { parity_of(data_hash(data), out); }

bool EccCode::intact(const uint8_t* raw) const { return parity_matches(data_hash(raw), raw + chunk_); }

bool EccCode::exponent(uint32_t reported, uint32_t* p) const {
    const uint32_t b = reported / 64 * 64 + 63 - reported % 64;
    if (b >= cw_bits_) return false;
    *p = cw_bits_ - 1 - b;
    return true;
}

std::vector<uint32_t> EccCode::odd_syndromes(const std::vector<uint32_t>& exponents) const {
    std::vector<uint32_t> s(t_, 0);
    for (uint32_t i = 0; i < t_; ++i) {
        const uint64_t j = 2 * i + 1;
        for (uint32_t p : exponents) s[i] ^= alpha_[(j * p) % n_];
    }
    return s;
}

std::vector<uint32_t> EccCode::record(uint32_t tag, const std::vector<uint32_t>& odd) const {
    std::vector<uint32_t> body(1 + checkbytes_ / 4, 0);
    body[0] = tag & 0xFFFFFF;
    uint32_t k = 0;
    for (uint32_t v : odd) {
        for (uint32_t bit = 0; bit < m_; ++bit, ++k) {
            if (v >> bit & 1) body[1 + k / 32] |= 1u << (k % 32);
        }
    }
    std::vector<uint32_t> words{kCodeCheckbytes};
    words.insert(words.end(), body.begin(), body.end());
    words.push_back(kEndMarker);
    return words;
}

// x^(2^m) = x modulo lambda exactly when lambda divides x^(2^m) - x, the product of (x - a) over the
// field: when it is a product of distinct linear factors.
bool EccCode::splits(const std::vector<uint32_t>& lambda, uint32_t degree) const {
    if (degree == 0) return true;
    if (lambda[0] == 0) return false;   // a root at 0 is no error position
    const uint32_t lead_inv = alpha_[(n_ - index_[lambda[degree]]) % n_];
    std::vector<uint32_t> x(degree, 0), r(2 * degree, 0);
    if (degree == 1) {
        x[0] = mul(lambda[0], lead_inv);
    } else {
        x[1] = 1;
    }
    std::vector<uint32_t> cur = x;
    for (uint32_t k = 0; k < m_; ++k) {
        // Squaring is linear in characteristic 2: the square of sum c_i x^i is sum c_i^2 x^2i.
        std::fill(r.begin(), r.end(), 0);
        for (uint32_t i = 0; i < degree; ++i) r[2 * i] = mul(cur[i], cur[i]);
        for (uint32_t j = 2 * degree - 1; j-- > degree;) {
            if (!r[j]) continue;
            const uint32_t f = mul(r[j], lead_inv);
            for (uint32_t i = 0; i <= degree; ++i) r[j - degree + i] ^= mul(f, lambda[i]);
        }
        std::copy(r.begin(), r.begin() + degree, cur.begin());
    }
    return cur == x;
}

bool EccCode::decodes(const std::vector<uint32_t>& odd, std::vector<uint32_t>* roots) const {
    const uint32_t two_t = 2 * t_;
    std::vector<uint32_t> s(two_t + 1, 0);
    for (uint32_t i = 0; i < t_; ++i) s[2 * i + 1] = odd[i];
    for (uint32_t j = 2; j <= two_t; j += 2) s[j] = mul(s[j / 2], s[j / 2]);
    // Inversionless Berlekamp-Massey: lambda <- gamma * lambda - delta * x * b.
    std::vector<uint32_t> lambda(two_t + 2, 0), b(two_t + 2, 0), next(two_t + 2, 0);
    lambda[0] = b[0] = 1;
    uint32_t gamma = 1, l = 0;
    for (uint32_t r = 0; r < two_t; ++r) {
        uint32_t delta = 0;
        for (uint32_t i = 0; i <= l && i <= r; ++i) delta ^= mul(lambda[i], s[r + 1 - i]);
        for (uint32_t i = 0; i < next.size(); ++i) {
            next[i] = mul(gamma, lambda[i]) ^ (i ? mul(delta, b[i - 1]) : 0);
        }
        if (delta && 2 * l <= r) {
            b = lambda;
            l = r + 1 - l;
            gamma = delta;
        } else {
            for (size_t i = b.size() - 1; i > 0; --i) b[i] = b[i - 1];
            b[0] = 0;
        }
        lambda.swap(next);
    }
    uint32_t degree = 0;
    for (uint32_t i = 0; i < lambda.size(); ++i) {
        if (lambda[i]) degree = i;
    }
    if (degree != l || l > t_) return false;
    // A locator of l errors has l distinct non-zero roots. Most syndromes of an uncorrectable chunk give
    // one that does not split; telling so costs m squarings modulo lambda, where the search below costs
    // n evaluations, and a read decodes every uncorrectable chunk of it under the card's lock.
    if (!splits(lambda, degree)) return false;
    root_searches_.fetch_add(1, std::memory_order_relaxed);
    // Chien search: an error at exponent p makes lambda(alpha^-p) vanish.
    std::vector<uint32_t> found;
    for (uint32_t p = 0; p < n_ && found.size() < l; ++p) {
        const uint32_t x_inv = (n_ - p) % n_;
        uint32_t v = 0;
        for (uint32_t i = 0; i <= degree; ++i) {
            if (lambda[i]) v ^= mul(lambda[i], alpha_[(uint64_t(x_inv) * i) % n_]);
        }
        if (v == 0) found.push_back(p);
    }
    if (found.size() != l) return false;
    for (uint32_t p : found) {
        if (p >= cw_bits_) return false;   // a root outside the chunk is no correction
    }
    if (roots) *roots = found;
    return true;
}

// ---- Scrambler ------------------------------------------------------------------------------------

namespace {

constexpr uint64_t kFixedKey = 0x5C3A11F0D00DF00Dull;

#if NRVCARD_AVX2
// The generator's words four at a time: word k of the state s is the mix of s + (k + 1) x the
// increment, and a 64 x 64-bit product is three 32 x 32-bit ones. Returns the bytes done (whole 32s).
constexpr uint64_t kIncrement = 0x9E3779B97F4A7C15ull, kMix1 = 0xBF58476D1CE4E5B9ull, kMix2 = 0x94D049BB133111EBull;

__attribute__((target("avx2"))) inline __m256i mul64(__m256i a, __m256i lo, __m256i hi) {
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), lo), _mm256_mul_epu32(a, hi));
    return _mm256_add_epi64(_mm256_mul_epu32(a, lo), _mm256_slli_epi64(cross, 32));
}

__attribute__((target("avx2"))) size_t xor_keystream_avx2(uint8_t* p, size_t n, uint64_t s) {
    const __m256i step = _mm256_set1_epi64x(static_cast<long long>(4 * kIncrement));
    const __m256i m1lo = _mm256_set1_epi64x(kMix1 & 0xFFFFFFFF), m1hi = _mm256_set1_epi64x(kMix1 >> 32);
    const __m256i m2lo = _mm256_set1_epi64x(kMix2 & 0xFFFFFFFF), m2hi = _mm256_set1_epi64x(kMix2 >> 32);
    __m256i state = _mm256_set_epi64x(static_cast<long long>(s + 4 * kIncrement), static_cast<long long>(s + 3 * kIncrement),
                                      static_cast<long long>(s + 2 * kIncrement), static_cast<long long>(s + kIncrement));
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i z = state;
        state = _mm256_add_epi64(state, step);
        z = mul64(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), m1lo, m1hi);
        z = mul64(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), m2lo, m2hi);
        z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
        __m256i* at = reinterpret_cast<__m256i*>(p + i);
        _mm256_storeu_si256(at, _mm256_xor_si256(_mm256_loadu_si256(at), z));
    }
    return i;
}
#endif

void xor_keystream(uint8_t* p, size_t n, uint64_t key) {
    SeededRng r(key);
    size_t i = 0;
#if NRVCARD_AVX2
    if (n >= 32 && have_avx2()) {
        i = xor_keystream_avx2(p, n, r.s);
        r.s += i / 8 * kIncrement;
    }
#endif
    for (; i + 8 <= n; i += 8) store_le(p + i, load_le(p + i) ^ r.next());
    if (i < n) {
        const uint64_t v = r.next();
        for (size_t j = 0; i + j < n; ++j) p[i + j] ^= static_cast<uint8_t>(v >> (8 * j));
    }
}

}  // namespace

void scramble(std::vector<uint8_t>& data, const std::vector<uint32_t>& seeds, uint32_t unit,
              const std::vector<bool>* skip) {
    if (!unit) return;
    size_t chunk = 0;   // chunk index in the data stream
    for (uint32_t w : seeds) {
        const uint32_t span = w & 0x7FFF;
        const bool fixed = (w >> 15) & 1, on = (w >> 31) & 1;
        const uint32_t seed = (w >> 16) & 0x7FFF;
        for (uint32_t k = 0; k < span; ++k, ++chunk) {
            const size_t at = chunk * unit;
            if (at >= data.size()) return;
            if (!on || (skip && chunk < skip->size() && (*skip)[chunk])) continue;
            const size_t n = std::min<size_t>(unit, data.size() - at);
            // Fixed: depends only on the byte index in the chunk; seeded: on seed + chunk in the span,
            // modulo 2^15 as the seed field wraps, so a read starting mid-span names the same chunk seed.
            const uint64_t key = fixed ? kFixedKey : mix_seed({0x5EED, (seed + k) & 0x7FFFu});
            xor_keystream(&data[at], n, key);
        }
    }
}

}  // namespace nrvcard
