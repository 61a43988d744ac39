// The card's ECC chunk code: its field tables, the parity area of a raw chunk, the odd syndromes of an
// error pattern in the driver's bit-position convention, the checkbyte record and a reference decoder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nrvcard/card.h"

namespace nrvcard {

class EccCode {
public:
    explicit EccCode(const EccConfig& config);
    bool enabled() const { return t_ != 0; }
    uint32_t t() const { return t_; }
    uint32_t hwcap() const { return hwcap_; }
    uint32_t codeword_bits() const { return cw_bits_; }
    uint32_t n() const { return n_; }
    uint32_t data_bytes() const { return chunk_; }   // ecc_chunk_size
    uint32_t raw_bytes() const { return raw_; }      // data + parity area
    uint32_t checkbyte_bytes() const { return checkbytes_; }

    // The parity area holds a hash of the data bytes, not a real code: the card knows its errors exactly.
    void parity(const uint8_t* data, uint8_t* out) const;
    bool intact(const uint8_t* raw) const;
    // The same in two steps, so that many chunks are hashed side by side: each hash is one long chain of
    // multiplies, and several chains keep the multiplier busy where one would wait on it.
    uint64_t data_hash(const uint8_t* data) const;
    void data_hashes(const uint8_t* const* data, size_t count, uint64_t* out) const;
    void parity_of(uint64_t hash, uint8_t* out) const;
    bool parity_matches(uint64_t hash, const uint8_t* area) const;

    // Reported bit position R of a raw chunk -> codeword exponent p; false beyond the codeword.
    bool exponent(uint32_t reported, uint32_t* p) const;
    // S1, S3, ..., S(2t-1) of errors at the exponents p (any p < n).
    std::vector<uint32_t> odd_syndromes(const std::vector<uint32_t>& exponents) const;
    // Completion record 0x0F: code word, tag word, packed syndromes, end marker.
    std::vector<uint32_t> record(uint32_t tag, const std::vector<uint32_t>& odd) const;
    // Inversionless Berlekamp-Massey and Chien search over the odd syndromes: true when they decode to
    // at most t errors inside the codeword (roots gets their exponents).
    bool decodes(const std::vector<uint32_t>& odd, std::vector<uint32_t>* roots = nullptr) const;

    // Root searches run by decodes(), for the tests of the work a read does.
    uint64_t root_searches() const { return root_searches_.load(std::memory_order_relaxed); }

    uint32_t mul(uint32_t a, uint32_t b) const {
        return a && b ? alpha_[(index_[a] + index_[b]) % n_] : 0;
    }
    uint32_t alpha(uint32_t i) const { return alpha_[i % n_]; }

private:
    bool splits(const std::vector<uint32_t>& lambda, uint32_t degree) const;

    mutable std::atomic<uint64_t> root_searches_{0};   // the parallel run mode decodes on many threads
    uint32_t m_ = 0, n_ = 1, poly_ = 0, cw_bits_ = 0, t_ = 0, hwcap_ = 0;
    uint32_t chunk_ = 8, raw_ = 8, checkbytes_ = 0;
    std::vector<uint32_t> alpha_, index_;
};

constexpr uint32_t kCodeCheckbytes = 0x0F;

// Scrambler: seed words per span (bits 14-0 span in units of h bytes, 15 fixed keystream, 30-16 seed,
// 31 scrambled). XOR keystreams, so the same call scrambles and descrambles. Units flagged in skip
// (erased chunks) are left alone.
void scramble(std::vector<uint8_t>& data, const std::vector<uint32_t>& seeds, uint32_t unit,
              const std::vector<bool>* skip = nullptr);

// Deterministic generator of the error model and the torn pages.
struct SeededRng {
    uint64_t s;
    explicit SeededRng(uint64_t seed) : s(seed ^ 0x9E3779B97F4A7C15ull) {}
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(next() % n) : 0; }
};
uint64_t mix_seed(std::initializer_list<uint64_t> parts);

}  // namespace nrvcard
