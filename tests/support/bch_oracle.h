// Oracle of the BCH codec: the straightforward stages, bit by bit and position by position, as stage
// descriptors that plug into bch_codec_create beside the driver's. They borrow the driver's setup and
// free, so their outputs land in the same slots, and keep their own work in host memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "nand/bch.h"

namespace oracle {

inline int bit_get(const uint8_t* buf, uint32_t bit) { return (buf[bit >> 3] >> (bit & 7)) & 1; }
inline void bit_set(uint8_t* buf, uint32_t bit) { buf[bit >> 3] = static_cast<uint8_t>(buf[bit >> 3] | (1u << (bit & 7))); }

inline uint32_t parity_bits(const bch_codec* c) { return c->codeword_bits - c->data_bits; }

// Systematic encoding into out, one data bit at a time through the parity register.
inline int encode_into(const bch_codec* c, const uint8_t* in, uint8_t* out) {
    const uint32_t k = c->data_bits;
    const uint32_t p = parity_bits(c);
    const uint32_t words = (p + 63) / 64;
    uint64_t reg[BCH_MAX_PARITY_BITS / 64] = {};
    uint64_t g[BCH_MAX_PARITY_BITS / 64] = {};
    const uint8_t* gbytes = static_cast<const uint8_t*>(c->generator.data);
    for (uint32_t j = 0; j < p; j++) {
        if (bit_get(gbytes, j)) {
            g[j / 64] |= 1ull << (j % 64);
        }
    }
    const uint32_t top_word = (p - 1) / 64;
    const uint32_t top_bit = (p - 1) % 64;
    const uint64_t top_mask = (top_bit == 63) ? ~0ull : ((1ull << (top_bit + 1)) - 1);
    for (uint32_t i = k; i-- > 0;) {
        const uint64_t f = static_cast<uint64_t>(bit_get(in, bch_codec_exponent_bit(c, p + i))) ^ ((reg[top_word] >> top_bit) & 1);
        for (uint32_t w = words; w-- > 1;) {
            reg[w] = (reg[w] << 1) | (reg[w - 1] >> 63);
        }
        reg[0] <<= 1;
        reg[top_word] &= top_mask;
        if (f != 0) {
            for (uint32_t w = 0; w < words; w++) {
                reg[w] ^= g[w];
            }
        }
    }
    if (in != out) {
        memcpy(out, in, k / 8);
    }
    memset(out + k / 8, 0, bch_codec_parity_bytes(c));
    for (uint32_t j = 0; j < p; j++) {
        if ((reg[j / 64] >> (j % 64)) & 1) {
            bit_set(out, bch_codec_exponent_bit(c, j));
        }
    }
    return 0;
}

inline int encode_run(bch_codec* c, bch_state_cell*, const bch_buffer* input, bch_buffer* output) {
    return encode_into(c, static_cast<const uint8_t*>(input->data), static_cast<uint8_t*>(output->data));
}

// S_j over every set codeword bit, the even syndromes too; pad bits are not coefficients.
inline int syndrome_run(bch_codec* c, bch_state_cell*, const bch_buffer* input, bch_buffer* output) {
    const bch_gf* gf = c->gf;
    const uint8_t* cw = static_cast<const uint8_t*>(input->data);
    uint16_t* s = static_cast<uint16_t*>(output->data);
    const uint32_t two_t = 2 * c->correctable_bits;
    memset(s, 0, two_t * sizeof(uint16_t));
    for (uint32_t e = 0; e < c->codeword_bits; e++) {
        if (!bit_get(cw, bch_codec_exponent_bit(c, e))) {
            continue;
        }
        uint32_t idx = e;
        for (uint32_t j = 0; j < two_t; j++) {
            s[j] = static_cast<uint16_t>(s[j] ^ gf->alpha[idx]);
            idx += e;
            if (idx >= gf->n) {
                idx -= gf->n;
            }
        }
    }
    return 0;
}

// Inversionless Berlekamp-Massey over the full length of every polynomial.
inline int berlekamp_run(bch_codec* c, bch_state_cell*, const bch_buffer* input, bch_buffer* output) {
    const bch_gf* gf = c->gf;
    const uint32_t t = c->correctable_bits;
    const uint32_t work = 2 * t + 3;
    const uint16_t* syn = static_cast<const uint16_t*>(input->data);  // syn[j - 1] = S_j
    std::vector<uint16_t> lambda(work, 0), next(work, 0), b(work, 0);
    lambda[0] = 1;
    b[0] = 1;
    uint16_t gamma = 1;
    int32_t k = 0;
    for (uint32_t r = 0; r < t; r++) {
        uint16_t delta = 0;
        for (uint32_t j = 0; j <= t; j++) {
            int32_t si = static_cast<int32_t>(2 * r + 1) - static_cast<int32_t>(j);
            if (si >= 1) {
                delta = static_cast<uint16_t>(delta ^ bch_gf_mul(gf, lambda[j], syn[si - 1]));
            }
        }
        for (uint32_t j = 0; j <= t; j++) {
            uint16_t v = bch_gf_mul(gf, gamma, lambda[j]);
            if (j >= 1) {
                v = static_cast<uint16_t>(v ^ bch_gf_mul(gf, delta, b[j - 1]));
            }
            next[j] = v;
        }
        if (k < 0 || delta == 0) {
            for (uint32_t j = work; j-- > 0;) {
                b[j] = (j >= 2) ? b[j - 2] : 0;
            }
            k += 2;
        } else {
            b[0] = 0;
            for (uint32_t j = 1; j < work; j++) {
                b[j] = (j - 1 <= t) ? lambda[j - 1] : 0;
            }
            k = -k;
            gamma = delta;
        }
        memcpy(lambda.data(), next.data(), (t + 1) * sizeof(uint16_t));
    }
    memcpy(output->data, lambda.data(), (t + 1) * sizeof(uint16_t));
    return 0;
}

// Every l = 1..n is tried; a root beyond the shortened codeword makes the word uncorrectable.
inline int chien_run(bch_codec* c, bch_state_cell*, const bch_buffer* input, bch_buffer* output) {
    const bch_gf* gf = c->gf;
    const uint32_t t = c->correctable_bits;
    const uint16_t* lambda = static_cast<const uint16_t*>(input->data);
    std::vector<int32_t> w(t + 1);
    uint16_t* positions = static_cast<uint16_t*>(output->data);
    uint32_t d = 0;
    for (uint32_t j = 0; j <= t; j++) {
        w[j] = gf->log[lambda[j]];
        if (lambda[j] != 0) {
            d = j + 1;
        }
    }
    if (d == 0) {
        return 0;
    }
    const int32_t n = static_cast<int32_t>(gf->n);
    uint32_t count = 0;
    bool outside = false;
    for (uint32_t l = 1; l <= gf->n; l++) {
        uint16_t s = 0;
        for (uint32_t j = 0; j <= t; j++) {
            if (w[j] == -1) {
                continue;
            }
            int32_t v = w[j] + static_cast<int32_t>(j) + 1;
            if (v >= n) {
                v -= n;
            }
            w[j] = v;
            s = static_cast<uint16_t>(s ^ gf->alpha[v]);
        }
        if (s != 0) {
            continue;
        }
        const uint32_t e = gf->n - l;
        if (e >= c->codeword_bits) {
            outside = true;
            continue;
        }
        if (count < output->count) {
            positions[count] = static_cast<uint16_t>(bch_codec_exponent_bit(c, e));
        }
        count++;
    }
    if (outside || count != d - 1 || count > output->count) {
        return -1;
    }
    return static_cast<int>(count);
}

inline const bch_stage stage_encode = {bch_stage_encode.setup, encode_run, bch_stage_encode.free};
inline const bch_stage stage_syndromes = {bch_stage_syndromes.setup, syndrome_run, bch_stage_syndromes.free};
inline const bch_stage stage_berlekamp = {bch_stage_berlekamp.setup, berlekamp_run, bch_stage_berlekamp.free};
inline const bch_stage stage_chien = {bch_stage_chien.setup, chien_run, bch_stage_chien.free};

// The driver's inversion stands in both lists: its run is a plain XOR with the mask, and the mask is the
// encoding of all ones, which the oracle's encoder checks (an all-ones message encodes to all ones).
inline const bch_stage* const encode_stages[] = {&stage_encode, &bch_stage_invert, nullptr};
inline const bch_stage* const decode_stages[] = {&bch_stage_invert, &stage_syndromes, &stage_berlekamp,
                                                 &stage_chien, nullptr};

// A codec of the block in the given layout whose pipelines run the oracle's stages.
inline bch_codec* codec_create(const bch_code_params* params, bool word_reversed) {
    return bch_codec_create(params, encode_stages, decode_stages, word_reversed);
}

}  // namespace oracle
