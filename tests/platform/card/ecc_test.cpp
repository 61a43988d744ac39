// The card's ECC chunks: parity per chunk, correction by the card within its capability, checkbyte
// records whose syndromes an independent decoder in this file turns back into the injected bits,
// uncorrectable and out-of-range patterns, erased chunks.
#include <random>
#include <set>

#include "../../../platform/card/src/media_ecc.h"

#include "media_rig.h"

using namespace mediatest;
using nrvcard::Fault;
using nrvcard::FaultKind;

namespace {

constexpr uint32_t kRaw = 576, kChunk = 512, kCodeword = 4603, kT = 39;

// GF(2^13) over 0x201B and a Berlekamp-Massey with inverses (Massey's form) plus an exhaustive root
// search: deliberately another formulation than the card's.
struct Field {
    static constexpr uint32_t m = 13, n = (1u << m) - 1;
    std::vector<uint32_t> exp, log;
    Field() : exp(2 * n), log(n + 1) {
        uint32_t x = 1;
        for (uint32_t i = 0; i < n; ++i) {
            exp[i] = exp[i + n] = x;
            log[x] = i;
            x <<= 1;
            if (x >> m) x ^= 0x201B;
        }
    }
    uint32_t mul(uint32_t a, uint32_t b) const { return a && b ? exp[log[a] + log[b]] : 0; }
    uint32_t inv(uint32_t a) const { return exp[(n - log[a]) % n]; }
};

// Exponents of the error locator's roots; empty optional-like flag when it does not decode.
bool decode(const Field& f, const std::vector<uint32_t>& odd, std::set<uint32_t>* exps) {
    std::vector<uint32_t> s(2 * kT + 1);
    for (uint32_t i = 0; i < kT; ++i) s[2 * i + 1] = odd[i];
    for (uint32_t j = 2; j <= 2 * kT; j += 2) s[j] = f.mul(s[j / 2], s[j / 2]);
    std::vector<uint32_t> c{1}, b{1};
    uint32_t l = 0, shift = 1, bd = 1;
    for (uint32_t r = 0; r < 2 * kT; ++r) {
        uint32_t d = s[r + 1];
        for (uint32_t i = 1; i <= l && i < c.size(); ++i) d ^= f.mul(c[i], s[r + 1 - i]);
        if (d == 0) {
            ++shift;
            continue;
        }
        const uint32_t coef = f.mul(d, f.inv(bd));
        std::vector<uint32_t> t = c;
        if (c.size() < b.size() + shift) c.resize(b.size() + shift, 0);
        for (size_t i = 0; i < b.size(); ++i) c[i + shift] ^= f.mul(coef, b[i]);
        if (2 * l <= r) {
            l = r + 1 - l;
            b = t;
            bd = d;
            shift = 1;
        } else {
            ++shift;
        }
    }
    exps->clear();
    for (uint32_t p = 0; p < Field::n; ++p) {
        uint32_t v = 0;
        for (size_t i = 0; i < c.size(); ++i) v ^= f.mul(c[i], f.exp[(uint64_t(Field::n - p) * i) % Field::n]);
        if (!v) exps->insert(p);
    }
    return l <= kT && exps->size() == l;
}

// The driver's reported numbering of a codeword exponent.
uint32_t reported(uint32_t p) {
    const uint32_t b = kCodeword - 1 - p;
    return b / 64 * 64 + 63 - b % 64;
}

std::vector<uint32_t> unpack(const std::vector<uint32_t>& rec) {
    std::vector<uint32_t> odd(kT, 0);
    for (uint32_t k = 0; k < kT * 13; ++k) {
        if (rec[2 + k / 32] >> (k % 32) & 1) odd[k / 13] |= 1u << (k % 13);
    }
    return odd;
}

class EccTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        w(0x41C, 4);   // ECC on
        w(0x420, 1);   // the card corrects up to hwcap silently
        erase(0, 1);
        run();
    }
    std::vector<uint8_t> put(uint32_t page, unsigned chunks, uint8_t seed) {
        auto d = pattern(chunks * kChunk, seed);
        arm(0, row(1, page), chunks * kRaw);
        media->program_input(d.data(), d.size());
        run();
        return d;
    }
    nrvcard::ReadSlot get(uint32_t page, unsigned chunks, uint32_t pad_mask = kAllPads, uint32_t rebuild = kNone) {
        rig.posted.clear();
        read(0, row(1, page), 0, chunks * kRaw, pad_mask, rebuild);
        return take_slot();
    }
    void flips(std::vector<uint32_t> bits, int chunk, uint32_t count = 0, int pad = nrvcard::any) {
        Fault f;
        f.kind = FaultKind::bit_flips;
        f.where.bank = 0;
        f.where.pad = pad;
        f.bits = std::move(bits);
        f.count = count;
        f.chunk = chunk;
        rig.faults.push_back(f);
    }
    std::vector<std::vector<uint32_t>> records() const {
        std::vector<std::vector<uint32_t>> out;
        for (const auto& r : rig.posted) {
            if (!r.empty() && r[0] == 0x0F) out.push_back(r);
        }
        return out;
    }
    Field field;
};

}  // namespace

TEST_F(EccTest, ProgramTakesDataBytesAndStoresChunksWithParity) {
    const auto d = put(0, 3, 1);
    EXPECT_EQ(media->completed(0), 2u) << "erase and program";
    const auto* pg = page(0, row(1, 0));
    ASSERT_NE(pg, nullptr);
    // Raw byte i is pad (i mod 7), column i / 7: the first chunk's data, then its parity area.
    EXPECT_EQ(pg->pads[0][0], d[0]);
    EXPECT_EQ(pg->pads[3][1], d[10]);
    std::vector<uint8_t> raw;
    for (uint32_t i = 0; i < kRaw; ++i) raw.push_back(pg->pads[i % 7][i / 7]);
    EXPECT_NE(std::vector<uint8_t>(raw.begin() + kChunk, raw.end()), std::vector<uint8_t>(kRaw - kChunk, 0xFF));
    const auto s = get(0, 3);
    EXPECT_EQ(s.data, d);
    EXPECT_EQ(s.raw.size(), 3 * kRaw);
    EXPECT_TRUE(records().empty());
    expect_clean();
}

TEST_F(EccTest, SyndromesOfTheRecordDecodeToExactlyTheInjectedBits) {
    w(0x420, 0);   // every corrected chunk is reported
    const auto d = put(0, 3, 2);
    // Reported bit 63 is codeword bit 0; 127 is bit 64; the last reported bits of the chunk lie beyond
    // the codeword and are never flipped.
    const std::vector<uint32_t> bits{63, 127, 1000, 4095, 4100, 4549, 4544};
    flips(bits, 1);
    const auto s = get(0, 3);
    EXPECT_EQ(s.data, d) << "corrected by the card";
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_EQ(recs[0].size(), 19u) << "code, tag, 64 checkbyte bytes, end marker";
    EXPECT_EQ(recs[0][1], s.first_chunk_tag + 1);
    EXPECT_EQ(recs[0].back(), 0x00C0FFEEu);
    std::set<uint32_t> exps;
    ASSERT_TRUE(decode(field, unpack(recs[0]), &exps));
    std::set<uint32_t> got, want;
    for (uint32_t p : exps) got.insert(reported(p));
    for (uint32_t r : bits) {
        const uint32_t b = r / 64 * 64 + 63 - r % 64;
        if (b < kCodeword) want.insert(r);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(want.size(), bits.size() - 1) << "reported bit 4544 is bit 4607, beyond the 4603 of the codeword";
}

TEST_F(EccTest, CorrectionAndRecordsFollowTheCapability) {
    const auto d = put(0, 2, 3);
    struct Case {
        uint32_t flips;
        uint32_t hw;
        bool record;
        bool corrected;
    } cases[] = {
        {5, 1, false, true},     // within hwcap: silent
        {5, 0, true, true},      // hardware ECC off: every error reported
        {25, 1, true, true},     // above hwcap: reported, still corrected
        {39, 1, true, true},     // exactly t
        {40, 1, true, false},    // t + 1: delivered with its errors
        {90, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flips);
        w(0x420, c.hw);
        flips({}, 0, c.flips);
        const auto s = get(0, 2);
        ASSERT_EQ(s.data.size(), d.size());
        EXPECT_EQ(std::equal(d.begin() + kChunk, d.end(), s.data.begin() + kChunk), true) << "chunk 1 is clean";
        EXPECT_EQ(std::equal(d.begin(), d.begin() + kChunk, s.data.begin()), c.corrected);
        const auto recs = records();
        ASSERT_EQ(recs.size(), c.record ? 1u : 0u);
        if (!c.record) continue;
        std::set<uint32_t> exps;
        EXPECT_EQ(decode(field, unpack(recs[0]), &exps), c.corrected);
        if (c.corrected) {
            EXPECT_EQ(exps.size(), c.flips);
        }
    }
    expect_clean();
}

TEST_F(EccTest, ErasedChunksReadCleanAsFF) {
    w(0x420, 0);
    const auto s = get(5, 2);
    EXPECT_EQ(s.data, std::vector<uint8_t>(2 * kChunk, 0xFF));
    EXPECT_TRUE(records().empty());
    // Under an explicit fault an erased chunk takes flips and the card corrects them back to 0xFF.
    flips({}, 1, 3);
    const auto f = get(5, 2);
    EXPECT_EQ(f.data, std::vector<uint8_t>(2 * kChunk, 0xFF));
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(EccTest, OutOfRangeRootsAndBrokenChunksEndUncorrectable) {
    const auto d = put(0, 2, 4);
    Fault f;
    f.kind = FaultKind::out_of_range_roots;
    f.where.bank = 0;
    f.chunk = 1;
    rig.faults.push_back(f);
    auto s = get(0, 2);
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0][1], s.first_chunk_tag + 1);
    std::set<uint32_t> exps;
    decode(field, unpack(recs[0]), &exps);
    bool beyond = false;
    for (uint32_t p : exps) beyond |= p >= kCodeword;
    EXPECT_TRUE(beyond) << "one root lies beyond the codeword";

    // A read with another data-pad count than its program breaks every chunk: records, no correction.
    rig.posted.clear();
    w(0x1558, 2 * kRaw / 8 | ((2 * kRaw + 5) / 6 * 8 / 8) << 16);
    w(0x1588, 0x3F);
    w(0x158C, 0);
    w(bank_addr(0), cycle(0));
    w(bank_addr(0), cycle(0));
    row_cycles(0, row(1, 0));
    w(kPadMask1, kAllPads);
    w(kBankCmd, word(0, 0, false));
    s = take_slot();
    EXPECT_EQ(records().size(), 2u);
    EXPECT_NE(s.data, d);
    for (const auto& r : records()) EXPECT_FALSE(decode(field, unpack(r), &exps));
}

// The card decodes every uncorrectable chunk of a read under its lock, hundreds per read: the syndromes
// of too many errors must be refused without a search over the whole field, and the refusal must agree
// with the reference decoder, as must the decoding of correctable patterns.
TEST(EccCodeWork, TooManyErrorsAreRefusedWithoutARootSearch) {
    const nrvcard::EccCode code{nrvcard::EccConfig{}};
    const Field field;
    std::mt19937 rng(7);
    auto pattern = [&](uint32_t count) {
        std::set<uint32_t> e;
        while (e.size() < count) e.insert(rng() % kCodeword);
        return std::vector<uint32_t>(e.begin(), e.end());
    };
    for (uint32_t count : {1u, 2u, kT / 2, kT}) {
        SCOPED_TRACE(count);
        const std::vector<uint32_t> e = pattern(count);
        std::vector<uint32_t> roots;
        ASSERT_TRUE(code.decodes(code.odd_syndromes(e), &roots));
        std::sort(roots.begin(), roots.end());
        EXPECT_EQ(roots, e);
    }
    const uint64_t searched = code.root_searches();
    constexpr int kPatterns = 60;
    for (int i = 0; i < kPatterns; ++i) {
        const std::vector<uint32_t> odd = code.odd_syndromes(pattern(kT + 1 + rng() % 40));
        std::set<uint32_t> exps;
        EXPECT_EQ(code.decodes(odd), decode(field, odd, &exps)) << "pattern " << i;
    }
    // A locator that splits over the field is rare for so many errors; each such one is searched.
    EXPECT_LT(code.root_searches() - searched, 3u);
}
