// Oracle of the software correction of checkbyte records: the straightforward decoder, bit by bit
// unpacking and a Chien search over the whole field around the driver's Berlekamp-Massey iteration, run
// in the work area of a soft_ecc set up by soft_ecc_init; and the card's side, which builds the records.
#pragma once

#include <cstdint>
#include <vector>

#include "nand/soft_ecc.h"

namespace oracle {

// The card's side: syndromes of errors at decoder locations p, packed into a record after the tag word.
class CardRecord {
public:
    explicit CardRecord(uint32_t poly) {
        while ((poly >> (m_ + 1)) != 0) {
            m_++;
        }
        n_ = (1u << m_) - 1;
        alpha_.resize(n_);
        uint32_t h = 1;
        for (uint32_t i = 0; i < n_; i++) {
            alpha_[i] = h;
            h <<= 1;
            if (h & (1u << m_)) {
                h ^= poly;
            }
        }
    }
    // Reported position R to the decoder's location p (the inverse of the bit-position convention).
    static uint32_t location_of(uint32_t r, uint32_t codeword_bits) {
        const uint32_t b = (r / 64) * 64 + 63 - r % 64;
        return codeword_bits - 1 - b;
    }
    std::vector<uint8_t> build(uint32_t tag, const std::vector<uint32_t>& locations, uint32_t t, uint32_t bytes) const {
        std::vector<uint8_t> rec(bytes, 0);
        rec[0] = static_cast<uint8_t>(tag);
        rec[1] = static_cast<uint8_t>(tag >> 8);
        rec[2] = static_cast<uint8_t>(tag >> 16);
        for (uint32_t i = 0; i < t; i++) {
            const uint32_t j = 2 * i + 1;
            uint32_t s = 0;
            for (uint32_t p : locations) {
                s ^= alpha_[(static_cast<uint64_t>(j) * p) % n_];
            }
            for (uint32_t b = 0; b < m_; b++) {
                const uint32_t k = i * m_ + b;
                if ((s >> b) & 1) {
                    rec[4 + (k / 32) * 4 + (k % 32) / 8] |= static_cast<uint8_t>(1u << (k % 8));
                }
            }
        }
        return rec;
    }

private:
    uint32_t m_ = 0, n_ = 0;
    std::vector<uint32_t> alpha_;
};

// Where the decoder left its locator: row u of elp, of degree l[u].
struct soft_ecc_locator {
    int32_t row;
    int32_t degree;
};

inline uint32_t soft_ecc_packed_value(const uint8_t* record, uint32_t first_bit, uint32_t m) {
    uint32_t v = 0;
    for (uint32_t b = 0; b < m; b++) {
        const uint32_t k = first_bit + b;
        v |= static_cast<uint32_t>((record[SOFT_ECC_RECORD_HEADER_BYTES + k / 8] >> (k % 8)) & 1) << b;
    }
    return v;
}

// The number of corrected bits with their reported positions in ecc->loc, or SOFT_ECC_UNCORRECTABLE;
// locator, when given, tells where the locator was left (row -1 when none was made).
inline int soft_ecc_decode(soft_ecc* ecc, soft_ecc_locator* locator = nullptr) {
    const soft_ecc_params* p = &ecc->params;
    if (locator != nullptr) {
        *locator = {-1, -1};
    }
    if (ecc->work == nullptr) {
        return SOFT_ECC_UNCORRECTABLE;
    }
    const int32_t t = static_cast<int32_t>(p->t);
    const int32_t n = static_cast<int32_t>(p->n);
    const int32_t c = 2 * t + 2;
    const int16_t* alpha = ecc->alpha;
    const int16_t* index = ecc->index;
    int32_t** elp = ecc->elp;
    int32_t* s = ecc->s;

    for (int32_t i = 0; i < t; i++) {
        s[2 * i + 1] = static_cast<int32_t>(soft_ecc_packed_value(ecc->record, static_cast<uint32_t>(i) * p->m, p->m));
    }
    for (int32_t j = 2; j <= 2 * t; j += 2) {
        const int32_t half = s[j / 2];
        s[j] = (half != 0) ? alpha[(2 * index[half]) % n] : 0;
    }
    for (int32_t j = 1; j <= 2 * t; j++) {
        s[j] = index[s[j]];
    }

    // The iteration is the driver's own, as it always was: what changed lies around it.
    const int32_t* row = nullptr;
    const int32_t degree = soft_ecc_berlekamp(ecc, &row);
    const int32_t u = static_cast<int32_t>(row - ecc->elp[0]) / c;
    if (locator != nullptr && degree < c) {
        *locator = {u, degree};
    }
    if (degree > t) {
        return SOFT_ECC_UNCORRECTABLE;
    }

    // Every j = 1..n, the whole field, stopping after degree roots.
    int32_t* reg = ecc->root;
    for (int32_t i = 1; i <= degree; i++) {
        reg[i] = index[elp[u][i]];
    }
    int32_t count = 0;
    for (int32_t j = 1; j <= n && count < degree; j++) {
        int32_t q = 1;
        for (int32_t i = 1; i <= degree; i++) {
            if (reg[i] != -1) {
                reg[i] = (reg[i] + i) % n;
                q ^= alpha[reg[i]];
            }
        }
        if (q == 0) {
            ecc->loc[count++] = n - j;
        }
    }
    if (count != degree) {
        return SOFT_ECC_UNCORRECTABLE;
    }
    for (int32_t i = 0; i < count; i++) {
        if (ecc->loc[i] >= static_cast<int32_t>(p->codeword_bits)) {
            return SOFT_ECC_UNCORRECTABLE;
        }
    }
    for (int32_t i = 0; i < count; i++) {
        const int32_t b = static_cast<int32_t>(p->codeword_bits) - ecc->loc[i] - 1;
        ecc->loc[i] = (b / 64) * 64 + (63 - b % 64);
    }
    return count;
}

}  // namespace oracle
