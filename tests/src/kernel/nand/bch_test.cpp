// Tests of the BCH codec: generator polynomials, both layouts, correction up to t, detection beyond,
// pad bits, roots outside the shortened code, creation failures, and the table-driven stages against
// the straightforward oracle, slot by slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "bch_oracle.h"
#include "kernel_fixture.h"
#include "nand/bch.h"
#include "nrvplat/memory.h"

namespace {

const bch_stage* const kEncode[] = {&bch_stage_encode, &bch_stage_invert, nullptr};
const bch_stage* const kDecode[] = {&bch_stage_invert, &bch_stage_syndromes, &bch_stage_berlekamp, &bch_stage_chien,
                                    nullptr};

// The card's own chunk code, only to check the generator computation on a large code.
const bch_code_params kCardChunk = {4603, 4096, 39, 0x201B, 5, 241};

// Where the test expects the coefficient of x^e, written from the layout's definition independently of
// the codec: normal layout parity first at bit K, data from bit 0; word-reversed layout 64-bit words in
// reverse order, the pad bits first.
struct Layout {
    const bch_code_params* p;
    bool reversed;

    uint32_t bytes() const { return (p->codeword_bits + p->pad_bits + 7) / 8; }
    uint32_t parity() const { return p->codeword_bits - p->data_bits; }
    uint32_t reversed_bit(uint32_t x) const {
        const uint32_t wc = (p->codeword_bits + p->pad_bits + 63) / 64;
        return 64 * (wc - 1 - x / 64) + x % 64;
    }
    uint32_t exponent_bit(uint32_t e) const {
        if (reversed) {
            return reversed_bit(p->pad_bits + e);
        }
        return e < parity() ? p->data_bits + e : e - parity();
    }
    std::vector<uint32_t> pad_bits() const {
        std::vector<uint32_t> bits;
        for (uint32_t x = 0; x < p->pad_bits; x++) {
            bits.push_back(reversed ? reversed_bit(x) : p->codeword_bits + x);
        }
        return bits;
    }
};

void flip(std::vector<uint8_t>& buf, uint32_t bit) { buf[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8)); }
bool bit_of(const std::vector<uint8_t>& buf, uint32_t bit) { return (buf[bit / 8] >> (bit % 8)) & 1; }

// Syndromes S_1..S_2t of the plain codeword in buf, from field tables of the test's own.
std::vector<uint32_t> oracle_syndromes(const Layout& layout, const std::vector<uint8_t>& buf) {
    uint32_t m = 1;
    while ((1u << m) < layout.p->codeword_bits) {
        m++;
    }
    const uint32_t n = (1u << m) - 1;
    std::vector<uint32_t> alpha(n);
    uint32_t h = 1;
    for (uint32_t i = 0; i < n; i++) {
        alpha[i] = h;
        h <<= 1;
        if (h & (1u << m)) {
            h ^= layout.p->primitive_poly;
        }
    }
    std::vector<uint32_t> s(2 * layout.p->correctable_bits, 0);
    for (uint32_t e = 0; e < layout.p->codeword_bits; e++) {
        if (bit_of(buf, layout.exponent_bit(e))) {
            for (uint32_t j = 1; j <= s.size(); j++) {
                s[j - 1] ^= alpha[(static_cast<uint64_t>(j) * e) % n];
            }
        }
    }
    return s;
}

class BchTest : public KernelTest {
protected:
    void TearDown() override {
        nrvplat::clear_pool_fail_rules();
        KernelTest::TearDown();
    }
    static bch_codec* create(const Layout& layout) {
        return layout.reversed ? bch_codec_create_11bit() : bch_codec_create(layout.p, kEncode, kDecode, false);
    }
    static std::vector<uint8_t> encode(bch_codec* c, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> cw(bch_codec_bytes(c), 0);
        std::copy(data.begin(), data.end(), cw.begin());
        EXPECT_EQ(bch_codec_encode(c, cw.data(), cw.data()), 0);
        return cw;
    }
    static int decode(bch_codec* c, const std::vector<uint8_t>& cw, std::set<uint32_t>* found) {
        std::vector<uint16_t> pos(c->correctable_bits, BCH_POSITION_NONE);
        const int r = bch_codec_decode(c, cw.data(), pos.data());
        found->clear();
        for (int i = 0; i < r; i++) {
            found->insert(pos[i]);
        }
        return r;
    }
};

const Layout kLayouts[] = {
    {&bch_params_11bit, true},
    {&bch_params_11bit, false},
    {&bch_params_mac24, false},
    {&bch_params_mac32, false},
};

TEST_F(BchTest, GeneratorPolynomialsHaveTheTabledTermsAndDegrees) {
    struct Case {
        const bch_code_params* params;
        uint32_t terms, degree, bytes, m;
    } cases[] = {
        {&kCardChunk, 241, 507, 576, 13},
        {&bch_params_11bit, 61, 121, 240, 11},
        {&bch_params_mac24, 117, 225, 37, 9},
        {&bch_params_mac32, 89, 168, 29, 8},
    };
    for (const Case& c : cases) {
        bch_codec* codec = bch_codec_create(c.params, kEncode, kDecode, false);
        ASSERT_NE(codec, nullptr) << c.params->codeword_bits;
        EXPECT_EQ(bch_codec_generator_terms(codec), c.terms);
        EXPECT_EQ(codec->codeword_bits - codec->data_bits, c.degree);
        EXPECT_EQ(bch_codec_bytes(codec), c.bytes);
        EXPECT_EQ(codec->gf->m, c.m);
        bch_codec_free(codec);

        // A block whose stated term count disagrees with the computed generator is refused.
        bch_code_params wrong = *c.params;
        wrong.generator_terms--;
        EXPECT_EQ(bch_codec_create(&wrong, kEncode, kDecode, false), nullptr);
    }
}

TEST_F(BchTest, EncodedWordsAreCodewordsWhereTheDecoderReadsThem) {
    std::mt19937 rng(7);
    for (const Layout& layout : kLayouts) {
        bch_codec* c = create(layout);
        ASSERT_NE(c, nullptr);
        const std::vector<uint8_t> zero = encode(c, std::vector<uint8_t>(layout.p->data_bits / 8, 0));
        for (int trial = 0; trial < 8; trial++) {
            std::vector<uint8_t> data(layout.p->data_bits / 8);
            for (auto& b : data) {
                b = static_cast<uint8_t>(rng());
            }
            std::vector<uint8_t> cw = encode(c, data);
            // Systematic: the data bytes stand as given.
            EXPECT_TRUE(std::equal(data.begin(), data.end(), cw.begin()));
            // Removing the inversion (the encoding of zero) leaves a plain codeword: all syndromes 0.
            std::vector<uint8_t> plain(cw.size());
            for (size_t i = 0; i < cw.size(); i++) {
                plain[i] = cw[i] ^ zero[i];
            }
            for (uint32_t s : oracle_syndromes(layout, plain)) {
                ASSERT_EQ(s, 0u) << "layout reversed=" << layout.reversed << " N=" << layout.p->codeword_bits;
            }
            std::set<uint32_t> found;
            EXPECT_EQ(decode(c, cw, &found), 0);
        }
        bch_codec_free(c);
    }
}

TEST_F(BchTest, OnesMessageEncodesToAllOnesAndErasedBuffersDecodeClean) {
    for (const Layout& layout : kLayouts) {
        bch_codec* c = create(layout);
        ASSERT_NE(c, nullptr);
        std::vector<uint8_t> cw = encode(c, std::vector<uint8_t>(layout.p->data_bits / 8, 0xFF));
        EXPECT_EQ(cw, std::vector<uint8_t>(layout.bytes(), 0xFF));  // pad bits included
        std::set<uint32_t> found;
        EXPECT_EQ(decode(c, cw, &found), 0);

        // Zero data: zero data bytes followed by the inversion mask, which is not zero.
        std::vector<uint8_t> zero = encode(c, std::vector<uint8_t>(layout.p->data_bits / 8, 0));
        const uint32_t parity_at = layout.p->data_bits / 8;
        EXPECT_TRUE(std::all_of(zero.begin(), zero.begin() + parity_at, [](uint8_t b) { return b == 0; }));
        EXPECT_FALSE(std::all_of(zero.begin() + parity_at, zero.end(), [](uint8_t b) { return b == 0; }));
        for (uint32_t bit : layout.pad_bits()) {
            EXPECT_TRUE(bit_of(zero, bit)) << bit;
        }
        bch_codec_free(c);
    }
}

TEST_F(BchTest, UpToTDistinctErrorsAreFoundExactly) {
    std::mt19937 rng(11);
    for (const Layout& layout : kLayouts) {
        bch_codec* c = create(layout);
        ASSERT_NE(c, nullptr);
        const uint32_t t = layout.p->correctable_bits;
        for (uint32_t errors = 0; errors <= t; errors++) {
            std::vector<uint8_t> data(layout.p->data_bits / 8);
            for (auto& b : data) {
                b = static_cast<uint8_t>(rng());
            }
            const std::vector<uint8_t> clean = encode(c, data);
            std::vector<uint8_t> cw = clean;
            std::set<uint32_t> flipped;
            while (flipped.size() < errors) {
                flipped.insert(layout.exponent_bit(rng() % layout.p->codeword_bits));
            }
            for (uint32_t bit : flipped) {
                flip(cw, bit);
            }
            const std::vector<uint8_t> received = cw;
            std::set<uint32_t> found;
            ASSERT_EQ(decode(c, cw, &found), static_cast<int>(errors)) << "reversed=" << layout.reversed;
            EXPECT_EQ(found, flipped);
            EXPECT_EQ(cw, received);  // the caller's buffer is left alone
        }
        bch_codec_free(c);
    }
}

// Beyond t the decoder either refuses or names a pattern that really leads to another codeword.
TEST_F(BchTest, MoreThanTErrorsAreRefusedOrLandOnAnotherCodeword) {
    std::mt19937 rng(13);
    for (const Layout& layout : kLayouts) {
        bch_codec* c = create(layout);
        ASSERT_NE(c, nullptr);
        const uint32_t t = layout.p->correctable_bits;
        int refused = 0;
        for (int trial = 0; trial < 20; trial++) {
            std::vector<uint8_t> cw = encode(c, std::vector<uint8_t>(layout.p->data_bits / 8, static_cast<uint8_t>(trial)));
            std::set<uint32_t> flipped;
            while (flipped.size() < t + 1 + static_cast<uint32_t>(trial % 3)) {
                flipped.insert(layout.exponent_bit(rng() % layout.p->codeword_bits));
            }
            for (uint32_t bit : flipped) {
                flip(cw, bit);
            }
            std::set<uint32_t> found;
            const int r = decode(c, cw, &found);
            if (r < 0) {
                EXPECT_EQ(r, -1);
                refused++;
                continue;
            }
            for (uint32_t bit : found) {
                flip(cw, bit);
            }
            EXPECT_EQ(decode(c, cw, &found), 0);
        }
        EXPECT_GT(refused, 0);
        bch_codec_free(c);
    }
}

TEST_F(BchTest, PadBitsAreNotPartOfTheCodeword) {
    for (const Layout& layout : kLayouts) {
        if (layout.p->pad_bits == 0) {
            continue;
        }
        bch_codec* c = create(layout);
        ASSERT_NE(c, nullptr);
        std::vector<uint8_t> cw = encode(c, std::vector<uint8_t>(layout.p->data_bits / 8, 0x5A));
        for (uint32_t bit : layout.pad_bits()) {
            flip(cw, bit);
        }
        std::set<uint32_t> found;
        EXPECT_EQ(decode(c, cw, &found), 0) << "reversed=" << layout.reversed;
        bch_codec_free(c);
    }
}

// The received word g(x) x^K - x^N has the syndromes of one error at x^N, just past the shortened code:
// the locator's root names no bit of the buffer, so the word is uncorrectable, not "fixed" elsewhere.
TEST_F(BchTest, RootOutsideTheShortenedCodeIsUncorrectable) {
    for (const Layout& layout : kLayouts) {
        bch_codec* c = create(layout);
        ASSERT_NE(c, nullptr);
        const std::vector<uint8_t> zero = encode(c, std::vector<uint8_t>(layout.p->data_bits / 8, 0));
        std::vector<uint8_t> received = zero;  // the inversion applied on top of the plain word
        const uint8_t* g = static_cast<const uint8_t*>(c->generator.data);
        for (uint32_t j = 0; j < layout.parity(); j++) {
            if ((g[j / 8] >> (j % 8)) & 1) {
                flip(received, layout.exponent_bit(layout.p->data_bits + j));
            }
        }
        std::set<uint32_t> found;
        EXPECT_EQ(decode(c, received, &found), -1) << "reversed=" << layout.reversed;
        bch_codec_free(c);
    }
}

TEST_F(BchTest, CreationFailsCleanlyWithoutMemoryOrWithAnIncompleteStage) {
    const bch_stage broken = {bch_stage_chien.setup, nullptr, bch_stage_chien.free};
    const bch_stage* const with_broken[] = {&bch_stage_invert, &broken, nullptr};
    EXPECT_EQ(bch_codec_create(&bch_params_mac32, kEncode, with_broken, false), nullptr);
    // A stage without output in the middle would leave the next stage without input.
    const bch_stage* const chien_first[] = {&bch_stage_chien, &bch_stage_invert, nullptr};
    EXPECT_EQ(bch_codec_create(&bch_params_mac32, kEncode, chien_first, false), nullptr);
    // The word-reversed layout maps bits through whole 64-bit words: a codeword of 29 or 37 bytes would
    // put its first bits past its end.
    EXPECT_EQ(bch_codec_create(&bch_params_mac32, kEncode, kDecode, true), nullptr);
    EXPECT_EQ(bch_codec_create(&bch_params_mac24, kEncode, kDecode, true), nullptr);
    EXPECT_EQ(nrvplat::pool_stats("NRVV").live_count, 0u);

    // Blocks whose sizes wrap in 32 bits are refused before anything is allocated. Allocation is made
    // to fail meanwhile, so that a block let through shows as an attempt instead of a 4 GiB buffer.
    // The base is a valid t = 1 code: x^7 + x^3 + 1, 71 bits, 64 data bits, one pad bit.
    const bch_code_params base = {71, 64, 1, 0x89, 1, 3};
    bch_code_params wrapping_t = base;
    wrapping_t.correctable_bits = 0x80000001u;  // 2t wraps to 2: the generator of t = 1 would match
    bch_code_params wrapping_pad = base;
    wrapping_pad.pad_bits = 0u - 71u + 8u;      // N + pad wraps to 8 bits
    bch_codec* ok = bch_codec_create(&base, kEncode, kDecode, false);
    EXPECT_NE(ok, nullptr);
    bch_codec_free(ok);
    for (const bch_code_params* p : {&wrapping_t, &wrapping_pad}) {
        const nrvplat::TagStats before = nrvplat::pool_stats("NRVV");
        const int rule = nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::every, "NRVV", 0, 0});
        EXPECT_EQ(bch_codec_create(p, kEncode, kDecode, false), nullptr);
        nrvplat::remove_pool_fail_rule(rule);
        const nrvplat::TagStats after = nrvplat::pool_stats("NRVV");
        EXPECT_EQ(after.total, before.total) << "t " << p->correctable_bits << " pad " << p->pad_bits;
        EXPECT_EQ(after.failures, before.failures) << "t " << p->correctable_bits << " pad " << p->pad_bits;
    }

    for (uint64_t nth = 1;; nth++) {
        const int rule = nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::nth, "NRVV", nth, 0});
        bch_codec* c = bch_codec_create_11bit();
        nrvplat::remove_pool_fail_rule(rule);
        if (c != nullptr) {
            EXPECT_GT(nth, 10u);  // every allocation up to here was a failure path
            bch_codec_free(c);
            break;
        }
        EXPECT_EQ(nrvplat::pool_stats("NRVV").live_count, 0u) << "after failing allocation " << nth;
    }
    bch_codec_free(nullptr);
}

// ---- the table-driven stages against the oracle ----

// Both codecs of one block and layout, the driver's stages and the oracle's.
class BchOracleTest : public BchTest {
protected:
    void TearDown() override {
        bch_codec_free(fast_);
        bch_codec_free(slow_);
        BchTest::TearDown();
    }
    void make(const Layout& layout) {
        bch_codec_free(fast_);
        bch_codec_free(slow_);
        fast_ = create(layout);
        slow_ = oracle::codec_create(layout.p, layout.reversed);
        ASSERT_NE(fast_, nullptr);
        ASSERT_NE(slow_, nullptr);
    }
    std::vector<uint8_t> random_bytes(size_t count) {
        std::vector<uint8_t> b(count);
        for (auto& x : b) {
            x = static_cast<uint8_t>(rng_());
        }
        return b;
    }
    // Encodes data with both; they must agree to the bit. The fast codec's word is returned.
    std::vector<uint8_t> encode_both(const std::vector<uint8_t>& data) {
        std::vector<uint8_t> a(bch_codec_bytes(fast_), 0), b(a.size(), 0);
        EXPECT_EQ(bch_codec_encode(fast_, data.data(), a.data()), 0);
        EXPECT_EQ(bch_codec_encode(slow_, data.data(), b.data()), 0);
        EXPECT_EQ(a, b);
        return a;
    }
    // Decodes with both: result, every entry of the position list, and the outputs of the inversion,
    // syndrome and Berlekamp-Massey slots must agree to the bit.
    int decode_both(const std::vector<uint8_t>& word, const std::string& what) {
        const uint32_t t = fast_->correctable_bits;
        std::vector<uint16_t> pa(t, BCH_POSITION_NONE), pb(t, BCH_POSITION_NONE);
        const int ra = bch_codec_decode(fast_, word.data(), pa.data());
        const int rb = bch_codec_decode(slow_, word.data(), pb.data());
        EXPECT_EQ(ra, rb) << what;
        EXPECT_EQ(pa, pb) << what;
        for (int slot = 0; slot < 3; slot++) {
            const bch_buffer* a = fast_->decode.slots[slot].output;
            const bch_buffer* b = slow_->decode.slots[slot].output;
            const size_t size = static_cast<size_t>(a->element_size) * a->count;
            EXPECT_EQ(size, static_cast<size_t>(b->element_size) * b->count);
            EXPECT_EQ(memcmp(a->data, b->data, size), 0) << what << " slot " << slot;
        }
        return ra;
    }

    std::mt19937 rng_{23};
    bch_codec* fast_ = nullptr;
    bch_codec* slow_ = nullptr;
};

// Random words with 0..t+2 and 2t flipped codeword bits, some with flipped pad bits too, and words that
// are no codeword at all, in both layouts and the three codes.
TEST_F(BchOracleTest, EncodeAndDecodeMatchTheOracleOverRandomWords) {
    for (const Layout& layout : kLayouts) {
        make(layout);
        const uint32_t t = layout.p->correctable_bits;
        const uint32_t data_bytes = layout.p->data_bits / 8;
        std::vector<uint32_t> counts;
        for (uint32_t e = 0; e <= t + 2; e++) {
            counts.push_back(e);
        }
        counts.push_back(2 * t);
        int corrected = 0, refused = 0;
        for (uint32_t errors : counts) {
            for (int trial = 0; trial < 6; trial++) {
                std::vector<uint8_t> word = encode_both(random_bytes(data_bytes));
                std::set<uint32_t> exponents;
                while (exponents.size() < errors) {
                    exponents.insert(rng_() % layout.p->codeword_bits);
                }
                for (uint32_t e : exponents) {
                    flip(word, layout.exponent_bit(e));
                }
                if (trial % 2 == 1) {
                    for (uint32_t bit : layout.pad_bits()) {
                        if (rng_() & 1) {
                            flip(word, bit);
                        }
                    }
                }
                const std::string what = "reversed=" + std::to_string(layout.reversed) + " N=" +
                                         std::to_string(layout.p->codeword_bits) + " errors=" + std::to_string(errors);
                const int r = decode_both(word, what);
                if (errors <= t) {
                    EXPECT_EQ(r, static_cast<int>(errors)) << what;
                }
                (r < 0 ? refused : corrected)++;
            }
        }
        EXPECT_GT(refused, 0);
        EXPECT_GT(corrected, 0);
        // The ends of the search: the last exponent alone (a locator of degree 1 whose root is at l = n),
        // the first one searched, both, and a whole first and last step of positions.
        const uint32_t top = layout.p->codeword_bits - 1;
        std::vector<std::vector<uint32_t>> patterns = {{0}, {top}, {0, top}, {1, 0}, {top, top - 1}};
        std::vector<uint32_t> first_step, last_step;
        for (uint32_t i = 0; i < BCH_SEARCH_STEP && i < t; i++) {
            first_step.push_back(top - i);
            last_step.push_back(i);
        }
        patterns.push_back(first_step);
        patterns.push_back(last_step);
        for (const std::vector<uint32_t>& pattern : patterns) {
            std::vector<uint8_t> word = encode_both(random_bytes(data_bytes));
            for (uint32_t e : pattern) {
                flip(word, layout.exponent_bit(e));
            }
            EXPECT_EQ(decode_both(word, "pattern of " + std::to_string(pattern.size())), static_cast<int>(pattern.size()));
        }
        for (int trial = 0; trial < 8; trial++) {
            decode_both(random_bytes(bch_codec_bytes(fast_)), "random word");
        }
        decode_both(std::vector<uint8_t>(bch_codec_bytes(fast_), 0xFF), "erased");
        decode_both(std::vector<uint8_t>(bch_codec_bytes(fast_), 0x00), "zeros");
        encode_both(std::vector<uint8_t>(data_bytes, 0xFF));
        encode_both(std::vector<uint8_t>(data_bytes, 0x00));
        // In place, as the media-header codec encodes.
        std::vector<uint8_t> in_place(bch_codec_bytes(fast_), 0);
        const std::vector<uint8_t> data = random_bytes(data_bytes);
        std::copy(data.begin(), data.end(), in_place.begin());
        EXPECT_EQ(bch_codec_encode(fast_, in_place.data(), in_place.data()), 0);
        EXPECT_EQ(in_place, encode_both(data));
    }
}

// The Berlekamp-Massey stage on syndromes that need not come from any word: every branch of the
// iteration, with degrees that grow and collapse.
TEST_F(BchOracleTest, BerlekampMatchesTheOracleOnArbitrarySyndromes) {
    for (const Layout& layout : kLayouts) {
        make(layout);
        const uint32_t t = layout.p->correctable_bits;
        const uint32_t n = fast_->gf->n;
        bch_slot* slot = &fast_->decode.slots[2];
        for (int trial = 0; trial < 200; trial++) {
            std::vector<uint16_t> syn(2 * t, 0);
            const int density = trial % 4;  // 0: a single syndrome; then sparser to full
            for (uint32_t j = 0; j < 2 * t; j++) {
                if (density == 0 ? j == static_cast<uint32_t>(trial) % (2 * t) : rng_() % 4 < static_cast<uint32_t>(density + 1)) {
                    syn[j] = static_cast<uint16_t>(1 + rng_() % n);
                }
            }
            std::vector<uint16_t> la(t + 1, 0xBEEF), lb(t + 1, 0xBEEF);
            bch_buffer in = {syn.data(), 2, 2 * t};
            bch_buffer out_a = {la.data(), 2, t + 1}, out_b = {lb.data(), 2, t + 1};
            ASSERT_EQ(slot->stage->run(fast_, &slot->state, &in, &out_a), 0);
            ASSERT_EQ(oracle::berlekamp_run(slow_, nullptr, &in, &out_b), 0);
            ASSERT_EQ(la, lb) << "N=" << layout.p->codeword_bits << " trial " << trial;
        }
    }
}

// The root search on locators built from chosen roots (inside and beyond the shortened code, repeated,
// scaled) and on arbitrary ones, with room for fewer positions than roots too.
TEST_F(BchOracleTest, ChienMatchesTheOracleOnArbitraryLocators) {
    for (const Layout& layout : kLayouts) {
        make(layout);
        const uint32_t t = layout.p->correctable_bits;
        const bch_gf* gf = fast_->gf;
        const uint32_t n = gf->n;
        bch_slot* slot = &fast_->decode.slots[3];
        for (int trial = 0; trial < 300; trial++) {
            std::vector<uint16_t> lambda(t + 1, 0);
            if (trial % 5 == 4) {
                const uint32_t degree = rng_() % (t + 1);
                for (uint32_t j = 0; j <= degree; j++) {
                    lambda[j] = static_cast<uint16_t>(rng_() % (n + 1));
                }
            } else {
                // Product of (1 + alpha^e x) over chosen exponents, times a constant.
                lambda[0] = static_cast<uint16_t>(1 + rng_() % n);
                const uint32_t degree = 1 + rng_() % t;
                for (uint32_t d = 0; d < degree; d++) {
                    uint32_t e = rng_() % layout.p->codeword_bits;
                    if (trial % 5 == 1 && d == 0) {
                        e = layout.p->codeword_bits + rng_() % (n - layout.p->codeword_bits + 1) - 1;  // beyond, or the last inside
                    }
                    if (trial % 5 == 2 && d == 1) {
                        e = layout.p->codeword_bits - 1 - rng_() % 3;  // near the first position searched, maybe twice
                    }
                    if (trial % 5 == 3 && d == 0) {
                        e = (trial / 5) % 2 == 0 ? rng_() % 3 : n - 1 - rng_() % BCH_SEARCH_STEP;  // either end of the field
                    }
                    const uint16_t root = static_cast<uint16_t>(gf->alpha[e % n]);
                    for (uint32_t j = d + 1; j >= 1; j--) {
                        lambda[j] = static_cast<uint16_t>(lambda[j] ^ bch_gf_mul(gf, root, lambda[j - 1]));
                    }
                }
            }
            const uint32_t room = (trial % 7 == 6) ? rng_() % (t + 1) : t;
            std::vector<uint16_t> pa(t, BCH_POSITION_NONE), pb(t, BCH_POSITION_NONE);
            bch_buffer in = {lambda.data(), 2, t + 1};
            bch_buffer out_a = {pa.data(), 2, room}, out_b = {pb.data(), 2, room};
            const int ra = slot->stage->run(fast_, &slot->state, &in, &out_a);
            const int rb = oracle::chien_run(slow_, nullptr, &in, &out_b);
            ASSERT_EQ(ra, rb) << "N=" << layout.p->codeword_bits << " trial " << trial;
            ASSERT_EQ(pa, pb) << "N=" << layout.p->codeword_bits << " trial " << trial;
        }
    }
}

}  // namespace
