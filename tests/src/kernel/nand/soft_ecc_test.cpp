// Tests of the software correction of checkbyte records: parameters from the registers, records built as
// the card builds them, refusal beyond t and outside the codeword, the hand-off through the seam, and the
// decoder against the straightforward oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "nand/soft_ecc.h"
#include "soft_ecc_oracle.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace {

// The card's default chunk code.
constexpr uint32_t kCodewordBits = 4603, kDataBits = 4096, kT = 39, kPoly = 0x201B, kOverhead = 8;
const soft_ecc_registers kRegisters = {0, (kCodewordBits << 16) | kDataBits, (7u << 16) | kT, kPoly};

using oracle::CardRecord;

// Records every call the correction makes of the channel and of media management.
struct Recorder {
    tessela_request* read = reinterpret_cast<tessela_request*>(0x1000);
    bool found = true;
    int read_result = 0;
    bool attribute_answer = true;
    int fails = 0;
    int attributions = 0;
    uint32_t last_tag = 0, last_bits = 0;
    bool last_had_positions = false;
    std::vector<int32_t> last_positions;
    std::vector<uint8_t> fill_counts;  // what "media management" writes into the per-pad counts
    std::vector<std::pair<uint32_t, uint32_t>> writes;
};
Recorder* g_rec = nullptr;

const soft_ecc_host kHost = {
    [](tessela_channel*) { return "vrc0"; },
    [](tessela_channel*, uint32_t tag) -> tessela_request* {
        g_rec->last_tag = tag;
        return g_rec->found ? g_rec->read : nullptr;
    },
    [](tessela_request*) { return g_rec->read_result; },
    [](tessela_channel*) { g_rec->fails++; },
    [](tessela_channel*, tessela_request*, uint32_t tag, uint32_t bits, const int32_t* positions, uint8_t* counts) {
        g_rec->attributions++;
        g_rec->last_tag = tag;
        g_rec->last_bits = bits;
        g_rec->last_had_positions = positions != nullptr;
        g_rec->last_positions.assign(positions, positions == nullptr ? positions : positions + bits);
        std::copy(g_rec->fill_counts.begin(), g_rec->fill_counts.end(), counts);
        return g_rec->attribute_answer;
    },
    [](tessela_channel*, uint32_t offset, uint32_t value) { g_rec->writes.push_back({offset, value}); },
};

class SoftEccTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        g_rec = &rec_;
        ecc_.host = &kHost;
        ASSERT_EQ(soft_ecc_init(&ecc_, &kRegisters, kOverhead), 0);
    }
    void TearDown() override {
        soft_ecc_free(&ecc_);
        nrvplat::clear_pool_fail_rules();
        g_rec = nullptr;
        KernelTest::TearDown();
    }
    void load(const std::vector<uint32_t>& locations, uint32_t tag = 77) {
        const std::vector<uint8_t> rec = card_.build(tag, locations, kT, soft_ecc_record_bytes(&ecc_));
        std::copy(rec.begin(), rec.end(), ecc_.record);
    }
    std::set<int32_t> positions(int count) const { return std::set<int32_t>(ecc_.loc, ecc_.loc + count); }

    soft_ecc ecc_ = {};
    Recorder rec_;
    CardRecord card_{kPoly};
};

TEST_F(SoftEccTest, ParametersComeFromTheRegisters) {
    const soft_ecc_params& p = ecc_.params;
    EXPECT_EQ(p.m, 13u);
    EXPECT_EQ(p.n, 8191u);
    EXPECT_EQ(p.codeword_bits, kCodewordBits);
    EXPECT_EQ(p.data_bits, kDataBits);
    EXPECT_EQ(p.t, kT);
    EXPECT_EQ(p.strength_high, 7u);
    EXPECT_EQ(p.t_div3, 13u);
    EXPECT_EQ(p.t_div4, 9u);
    EXPECT_EQ(p.checkbyte_bytes, 64u);
    EXPECT_EQ(soft_ecc_record_bytes(&ecc_), 68u);
    EXPECT_EQ(p.bypass_ecc, 0u);
    EXPECT_EQ(soft_ecc_corrections_entries(kT), 33u * kT);
}

TEST_F(SoftEccTest, NoEccBadRegistersAndShortMemory) {
    soft_ecc other = {};
    const soft_ecc_registers no_ecc = {0, 0, 0, 0};
    const uint64_t before = nrvplat::pool_stats("NRVV").live_count;
    ASSERT_EQ(soft_ecc_init(&other, &no_ecc, kOverhead), 0);
    EXPECT_EQ(other.params.bypass_ecc, 1u);
    EXPECT_EQ(other.params.codeword_bits, 64u);
    EXPECT_EQ(other.params.data_bits, 64u);
    EXPECT_EQ(nrvplat::pool_stats("NRVV").live_count, before);

    for (uint32_t poly : {0u, 1u, 3u}) {
        soft_ecc_registers bad = kRegisters;
        bad.poly = poly;
        EXPECT_EQ(soft_ecc_init(&other, &bad, kOverhead), -22) << poly;
    }
    EXPECT_EQ(soft_ecc_init(&other, &kRegisters, 0), -22);

    for (uint64_t nth = 1; nth <= 4; nth++) {  // both tables, the search table and the work area
        const int rule = nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::nth, "NRVV", nth, 0});
        EXPECT_EQ(soft_ecc_init(&other, &kRegisters, kOverhead), -12);
        nrvplat::remove_pool_fail_rule(rule);
        EXPECT_EQ(nrvplat::pool_stats("NRVV").live_count, before);
    }
    soft_ecc_free(&other);
}

// Records built as the card builds them, from reported positions R, decode to exactly those positions.
TEST_F(SoftEccTest, CardRecordsDecodeToTheirPositions) {
    std::mt19937 rng(17);
    std::vector<std::vector<uint32_t>> cases = {
        {},              // all syndromes zero: nothing to correct, and it is a success
        {63},            // b = 0, the last location
        {127},           // b = 64
        {0},             // b = 63
        {0, 63, 64, 127},
    };
    // The last bit of the codeword (b = N - 1, location 0), and random patterns of 1..t errors.
    cases.push_back({((kCodewordBits - 1) / 64) * 64 + 63 - (kCodewordBits - 1) % 64});
    for (uint32_t errors : {1u, 2u, 20u, kT - 1, kT}) {
        std::set<uint32_t> rs;
        while (rs.size() < errors) {
            const uint32_t b = rng() % kCodewordBits;
            rs.insert((b / 64) * 64 + 63 - b % 64);
        }
        cases.emplace_back(rs.begin(), rs.end());
    }
    for (const auto& rs : cases) {
        std::vector<uint32_t> locations;
        for (uint32_t r : rs) {
            locations.push_back(CardRecord::location_of(r, kCodewordBits));
        }
        load(locations);
        const int n = soft_ecc_decode(&ecc_);
        ASSERT_EQ(n, static_cast<int>(rs.size()));
        EXPECT_EQ(positions(n), std::set<int32_t>(rs.begin(), rs.end()));
    }
}

TEST_F(SoftEccTest, MoreThanTErrorsOrARootOutsideTheCodewordAreUncorrectable) {
    std::mt19937 rng(19);
    for (uint32_t errors : {kT + 1, kT + 2, 2 * kT}) {
        for (int trial = 0; trial < 3; trial++) {
            std::set<uint32_t> ps;
            while (ps.size() < errors) {
                ps.insert(rng() % kCodewordBits);
            }
            load(std::vector<uint32_t>(ps.begin(), ps.end()));
            EXPECT_EQ(soft_ecc_decode(&ecc_), SOFT_ECC_UNCORRECTABLE) << errors;
        }
    }
    // Locations past the shortened codeword would become negative bit positions.
    for (const std::vector<uint32_t>& ps : std::vector<std::vector<uint32_t>>{
             {kCodewordBits}, {5, kCodewordBits + 100}, {8190, 1, 2, 3}}) {
        load(ps);
        EXPECT_EQ(soft_ecc_decode(&ecc_), SOFT_ECC_UNCORRECTABLE);
    }
}

TEST_F(SoftEccTest, CorrectHandsPositionsToTheAttributionAndCounts) {
    std::vector<int32_t> expected = {63, 127, 1000};
    std::vector<uint32_t> locations;
    for (int32_t r : expected) {
        locations.push_back(CardRecord::location_of(static_cast<uint32_t>(r), kCodewordBits));
    }
    std::vector<uint32_t> corrections(soft_ecc_corrections_entries(kT), 0);
    ecc_.corrections = corrections.data();
    ecc_.pads_per_bank = 24;
    rec_.fill_counts.assign(SOFT_ECC_PAD_COUNT_BYTES, 0);
    rec_.fill_counts[5] = 2;        // pad 5 of bank 0 plane 0
    rec_.fill_counts[5 + 24] = 1;   // pad 5 of the next plane: the pad's total is 3
    load(locations, 0x00ABCDEF);
    ecc_.record[3] = 0x55;          // bits 24-31 of word 0 are not part of the tag

    soft_ecc_correct(&ecc_, nullptr);
    EXPECT_EQ(rec_.last_tag, 0x00ABCDEFu);
    EXPECT_EQ(rec_.attributions, 1);
    EXPECT_EQ(rec_.last_bits, 3u);
    ASSERT_TRUE(rec_.last_had_positions);
    std::sort(rec_.last_positions.begin(), rec_.last_positions.end());
    EXPECT_EQ(rec_.last_positions, expected);
    EXPECT_EQ(ecc_.records, 1u);
    EXPECT_EQ(ecc_.corrected_bits, 3u);
    EXPECT_EQ(corrections[5 * kT + 2], 1u);
    EXPECT_EQ(corrections[32 * kT + 2], 1u);
    EXPECT_EQ(std::count(corrections.begin(), corrections.end(), 0u), static_cast<long>(corrections.size() - 2));
    EXPECT_TRUE(rec_.writes.empty());  // mode 0 writes no registers

    // When media management says not to count, nothing is counted.
    rec_.attribute_answer = false;
    soft_ecc_correct(&ecc_, nullptr);
    EXPECT_EQ(corrections[32 * kT + 2], 1u);
    EXPECT_EQ(ecc_.corrected_bits, 6u);
}

TEST_F(SoftEccTest, UnknownChunksFailTheChannelAndUncorrectableOnesAreReportedWithoutPositions) {
    nrvplat::clear_debug_capture();
    rec_.found = false;
    load({1}, 4242);
    soft_ecc_correct(&ecc_, nullptr);
    EXPECT_EQ(rec_.fails, 1);
    EXPECT_EQ(rec_.attributions, 0);
    bool logged = false;
    for (const auto& line : nrvplat::debug_capture()) {
        logged = logged || line.text.find("vrc0: read not found for ECC event at chunk 4242.") != std::string::npos;
    }
    EXPECT_TRUE(logged);

    rec_.found = true;
    std::vector<uint32_t> many;
    for (uint32_t p = 0; p < kT + 1; p++) {
        many.push_back(p * 7);
    }
    load(many);
    soft_ecc_correct(&ecc_, nullptr);
    EXPECT_EQ(rec_.attributions, 1);
    EXPECT_EQ(rec_.last_bits, 0u);
    EXPECT_FALSE(rec_.last_had_positions);

    // A read already failed as uncorrectable is not decoded again.
    rec_.read_result = SOFT_ECC_UNCORRECTABLE;
    soft_ecc_correct(&ecc_, nullptr);
    EXPECT_EQ(rec_.attributions, 1);
    EXPECT_EQ(ecc_.records, 3u);

    // Zero syndromes are a success with no positions, told apart from an uncorrectable chunk.
    rec_.read_result = 0;
    load({});
    soft_ecc_correct(&ecc_, nullptr);
    EXPECT_EQ(rec_.attributions, 2);
    EXPECT_EQ(rec_.last_bits, 0u);
    EXPECT_TRUE(rec_.last_had_positions);
}

TEST_F(SoftEccTest, ReportingModeWritesEachPositionThenTheEnd) {
    soft_ecc_free(&ecc_);
    soft_ecc_registers regs = kRegisters;
    regs.mode = 0xABCD0000u | SOFT_ECC_MODE_REPORT;  // only bits 0-15 are the mode
    ASSERT_EQ(soft_ecc_init(&ecc_, &regs, kOverhead), 0);
    load({CardRecord::location_of(200, kCodewordBits)});
    soft_ecc_correct(&ecc_, nullptr);
    using W = std::pair<uint32_t, uint32_t>;
    const W sync = {SOFT_ECC_REG_POSITION_SYNC, 0};
    std::vector<W> expected = {{SOFT_ECC_REG_POSITION, 200}, sync, sync, sync,
                               {SOFT_ECC_REG_POSITION, SOFT_ECC_POSITION_END}, sync, sync, sync};
    EXPECT_EQ(rec_.writes, expected);

    // Without a read only the end is written.
    rec_.writes.clear();
    rec_.found = false;
    soft_ecc_correct(&ecc_, nullptr);
    expected.erase(expected.begin(), expected.begin() + 4);
    EXPECT_EQ(rec_.writes, expected);
}

// Two decoders of one code, each in a work area of its own, fed the same records in the same order: the
// result, the positions in their order, the syndromes and the locator in its row must agree.
TEST_F(SoftEccTest, DecoderMatchesTheOracleOverRandomRecords) {
    struct Code {
        uint32_t codeword_bits, data_bits, t, poly;
    } codes[] = {{kCodewordBits, kDataBits, kT, kPoly}, {1913, 1792, 11, 0x805}};
    std::mt19937 rng(29);
    for (const Code& code : codes) {
        const soft_ecc_registers regs = {0, (code.codeword_bits << 16) | code.data_bits, code.t, code.poly};
        soft_ecc fast = {}, slow = {};
        ASSERT_EQ(soft_ecc_init(&fast, &regs, kOverhead), 0);
        ASSERT_EQ(soft_ecc_init(&slow, &regs, kOverhead), 0);
        const CardRecord card(code.poly);
        const uint32_t bytes = soft_ecc_record_bytes(&fast);
        const uint32_t n = fast.params.n;
        int corrected = 0, refused = 0;
        auto compare = [&](const std::vector<uint8_t>& record, const std::string& what) {
            std::copy(record.begin(), record.end(), fast.record);
            std::copy(record.begin(), record.end(), slow.record);
            oracle::soft_ecc_locator where;
            const int rf = soft_ecc_decode(&fast);
            const int rs = oracle::soft_ecc_decode(&slow, &where);
            ASSERT_EQ(rf, rs) << what;
            (rf < 0 ? refused : corrected)++;
            if (rf > 0) {
                EXPECT_EQ(std::vector<int32_t>(fast.loc, fast.loc + rf), std::vector<int32_t>(slow.loc, slow.loc + rf)) << what;
            }
            EXPECT_EQ(std::vector<int32_t>(fast.s + 1, fast.s + 2 * code.t + 1),
                      std::vector<int32_t>(slow.s + 1, slow.s + 2 * code.t + 1)) << what;
            if (where.row >= 0) {
                ASSERT_EQ(fast.l[where.row], where.degree) << what;
                EXPECT_EQ(std::vector<int32_t>(fast.elp[where.row], fast.elp[where.row] + where.degree + 1),
                          std::vector<int32_t>(slow.elp[where.row], slow.elp[where.row] + where.degree + 1)) << what;
            }
        };
        std::vector<uint32_t> counts;
        for (uint32_t e = 0; e <= code.t + 2; e++) {
            counts.push_back(e);
        }
        counts.push_back(2 * code.t);
        for (uint32_t errors : counts) {
            for (int trial = 0; trial < 4; trial++) {
                std::set<uint32_t> locations;
                // Every fourth pattern may reach past the codeword into the rest of the field.
                const uint32_t span = trial == 3 ? n : code.codeword_bits;
                while (locations.size() < errors) {
                    locations.insert(rng() % span);
                }
                compare(card.build(rng() & SOFT_ECC_TAG_MASK, std::vector<uint32_t>(locations.begin(), locations.end()),
                                   code.t, bytes),
                        "errors " + std::to_string(errors) + " trial " + std::to_string(trial));
            }
        }
        // Both ends of the codeword's locations, alone (a locator of degree 1) and together.
        for (const std::vector<uint32_t>& ends : std::vector<std::vector<uint32_t>>{
                 {0}, {code.codeword_bits - 1}, {0, code.codeword_bits - 1}, {code.codeword_bits}, {n - 1}}) {
            compare(card.build(5, ends, code.t, bytes), "ends");
        }
        for (int trial = 0; trial < 16; trial++) {
            std::vector<uint8_t> record(bytes);
            for (auto& b : record) {
                b = static_cast<uint8_t>(rng());
            }
            compare(record, "random record");
        }
        EXPECT_GT(corrected, 0);
        EXPECT_GT(refused, 0);
        soft_ecc_free(&fast);
        soft_ecc_free(&slow);
    }
}

}  // namespace
