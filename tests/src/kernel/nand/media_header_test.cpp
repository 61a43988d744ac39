// Tests of the media header codec: copies over the data pads, correction and majority of copies, mask
// merging, erased and empty units, the scrambler against its one-bit-a-step oracle, the filler and the
// parity-pad rule.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "media_header_oracle.h"
#include "nand/media_header.h"
#include "nrvplat/services.h"

namespace {

// Room for the largest case in these tests: 32 copies of 29 coded bytes take 928 bytes and 24
// copies of 37 take 888, so filler follows the copies in each unit of this length.
constexpr uint32_t kUnitLength = 1024;

// Holds one engine at a time for the tests. engine() must run before encode(), which uses engine_
// without taking it as an argument, and both must be given the same pad count, because that count
// selects the code and so the length of each copy.
class MediaHeaderTest : public KernelTest {
protected:
    // engine_ is null here if engine() never ran or was refused. The engine is released before the
    // base fixture takes its own environment down.
    void TearDown() override {
        bch_codec_free(engine_);
        KernelTest::TearDown();
    }
    // Frees the previous engine first, so a test can loop over pad counts without leaking;
    // pointers from an earlier call are dead afterwards. A refused pad count leaves engine_ null,
    // so TearDown cannot free the old engine a second time.
    bch_codec* engine(uint32_t pads) {
        bch_codec_free(engine_);
        engine_ = mac_engine_create("vrc0", pads);
        return engine_;
    }
    std::vector<uint8_t> encode(uint32_t pads, const eb_mask_header& h, bool scramble) {
        std::vector<uint8_t> unit(kUnitLength, 0);
        // The same start state on each call makes the units reproducible, and two units of equal
        // layout also get equal filler.
        mac_filler_state filler = {0x12345678u, 0x9ABCDEF1u};
        // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(mac_encode(engine_, &h, unit.data(), pads, kUnitLength, &filler, scramble), 0);
        return unit;
    }
    // Flips bit `bit` of the coded record in copy `copy` of a unit of `pads` copies.
    static void flip(std::vector<uint8_t>& unit, uint32_t pads, uint32_t copy, uint32_t bit) {
        // Byte k of a copy lies at copy + k * pads. With 4 pads, bit 35 of copy 2 is in coded byte
        // 4, so unit[2 + 4 * 4] = unit[18] changes in its bit 3. A second flip of the same bit
        // undoes the first.
        unit[copy + (bit / 8) * pads] ^= static_cast<uint8_t>(1u << (bit % 8));
    }

    // Owned by the fixture; null until engine() succeeds.
    bch_codec* engine_ = nullptr;
};

// The mask leaves bits 30 and 31 clear, so it can be compared whole after a decode as well as
// through MAC_HEADER_MASK_BITS.
const eb_mask_header kHeader = {0x1234, 3, 0x3FFF0F0Fu};

TEST_F(MediaHeaderTest, EveryPadCountRoundTripsWithAndWithoutScrambling) {
    for (uint32_t pads : {1u, 8u, 24u, 25u, 32u}) {
        ASSERT_NE(engine(pads), nullptr);
        // 24 and 25 pads sit on either side of the switch to the shorter code, which keeps more
        // copies within a unit.
        EXPECT_EQ(bch_codec_bytes(engine_), pads <= 24 ? 37u : 29u);
        for (bool scramble : {false, true}) {
            std::vector<uint8_t> unit = encode(pads, kHeader, scramble);
            // Coded byte k repeated per pad; with scrambling the stored bytes 2-7 differ from the record.
            EXPECT_EQ(unit[0], 0x34);
            // Byte 0 of the last copy; with a single pad this is unit[0] again.
            EXPECT_EQ(unit[pads - 1], 0x34);
            EXPECT_EQ(unit[pads], 0x12);
            // Coded byte 2 holds the scrambler mode, 3 in kHeader, so it must read 3 in the plain
            // unit and something else in the scrambled one.
            EXPECT_EQ(unit[2 * pads] == 3, !scramble);
            eb_mask_header out = {};
            ASSERT_EQ(mac_decode(engine_, unit.data(), kUnitLength, &out, pads, pads, false, scramble, nullptr, nullptr), 0);
            EXPECT_EQ(out.id, kHeader.id);
            EXPECT_EQ(out.scrambler_mode, kHeader.scrambler_mode);
            EXPECT_EQ(out.pad_mask, kHeader.pad_mask);
        }
    }
}

TEST_F(MediaHeaderTest, TErrorsInEveryCopyStillDecodeEveryCopy) {
    std::mt19937 rng(3);
    for (uint32_t pads : {24u, 32u}) {
        ASSERT_NE(engine(pads), nullptr);
        std::vector<uint8_t> unit = encode(pads, kHeader, true);
        const uint32_t bits = engine_->codeword_bits;  // MAC codewords start at bit 0 in the normal layout
        for (uint32_t copy = 0; copy < pads; copy++) {
            // Remembers the bits already flipped. Hitting one twice would restore it and leave the
            // copy with fewer errors than the code can correct, so e counts distinct bits only.
            std::vector<bool> used(bits, false);
            for (uint32_t e = 0; e < engine_->correctable_bits;) {
                const uint32_t b = rng() % bits;
                if (!used[b]) {
                    used[b] = true;
                    flip(unit, pads, copy, b);
                    e++;
                }
            }
        }
        // Neutral start values for the two merges: no bit set for the OR, all bits set for the
        // AND.
        uint32_t or_mask = 0, and_mask = 0xFFFFFFFFu;
        eb_mask_header out = {};
        ASSERT_EQ(mac_decode(engine_, unit.data(), kUnitLength, &out, pads, pads, false, true, &or_mask, &and_mask), 0);
        // All copies carry the same header, so both merges must give its mask. One wrongly
        // corrected copy would add a bit to the OR or remove one from the AND.
        EXPECT_EQ(or_mask, kHeader.pad_mask & MAC_HEADER_MASK_BITS);
        EXPECT_EQ(and_mask, kHeader.pad_mask & MAC_HEADER_MASK_BITS);
        EXPECT_EQ(out.id, kHeader.id);
        // Each copy on its own decodes too (the others zeroed, so skipped).
        for (uint32_t copy = 0; copy < pads; copy++) {
            std::vector<uint8_t> alone(kUnitLength, 0);
            // The stride picks byte k of this copy at copy + k * pads. It runs on to the end of
            // the unit, where it takes filler that lies behind the coded record.
            for (uint32_t i = copy; i < kUnitLength; i += pads) {
                alone[i] = unit[i];
            }
            // Cleared for each copy, so that the result of the previous one cannot pass for this
            // one.
            out = {};
            ASSERT_EQ(mac_decode(engine_, alone.data(), kUnitLength, &out, pads, pads, false, true, nullptr, nullptr), 0);
            EXPECT_EQ(out.pad_mask, kHeader.pad_mask) << "copy " << copy;
        }
    }
}

TEST_F(MediaHeaderTest, OneGoodCopyAmongDestroyedOnesIsEnough) {
    const uint32_t pads = 16;
    ASSERT_NE(engine(pads), nullptr);
    std::vector<uint8_t> unit = encode(pads, kHeader, true);
    std::mt19937 rng(5);
    const uint32_t coded = bch_codec_bytes(engine_);
    for (uint32_t copy = 0; copy < pads; copy++) {
        // Copy 11 stays intact. Copy 0 is garbage, so the decoder has to get past failed and
        // skipped copies before it reaches the good one.
        if (copy == 11) {
            continue;
        }
        for (uint32_t k = 0; k < coded; k++) {
            // Odd copies zeroed (skipped as empty), even ones garbage (uncorrectable).
            unit[copy + k * pads] = (copy % 2) ? 0 : static_cast<uint8_t>(rng());
        }
    }
    eb_mask_header out = {};
    // The minimum passed is all 16 copies although 15 are destroyed, and the decode still
    // succeeds: the minimum does not ask for that many correctable copies.
    EXPECT_EQ(mac_decode(engine_, unit.data(), kUnitLength, &out, pads, pads, false, true, nullptr, nullptr), 0);
    EXPECT_EQ(out.id, kHeader.id);
    EXPECT_EQ(out.pad_mask, kHeader.pad_mask);
    // The same unit through the merging path: garbage copies must add no bits to the OR, which has
    // to equal the mask of copy 11 alone.
    uint32_t or_mask = 0, and_mask = 0xFFFFFFFFu;
    EXPECT_EQ(mac_decode(engine_, unit.data(), kUnitLength, &out, pads, pads, false, true, &or_mask, &and_mask), 0);
    EXPECT_EQ(or_mask, kHeader.pad_mask & MAC_HEADER_MASK_BITS);
}

// Within the mask bits a has 0x0F and b has 0x3C. Their OR is 0x3F and their AND 0x0C, and bits
// 30-31 of a must not show up in the OR.
TEST_F(MediaHeaderTest, MasksMergeOverCopiesOfDifferentHeaders) {
    const uint32_t pads = 6;
    ASSERT_NE(engine(pads), nullptr);
    const eb_mask_header a = {0x0101, 1, 0xC000000Fu};  // bits 30-31 are not mask bits
    const eb_mask_header b = {0x0202, 1, 0x0000003Cu};
    const std::vector<uint8_t> ua = encode(pads, a, true);
    const std::vector<uint8_t> ub = encode(pads, b, true);
    std::vector<uint8_t> unit(kUnitLength);
    for (uint32_t i = 0; i < kUnitLength; i++) {
        // i % pads is the copy that byte i belongs to. Mixing index by index works because both
        // units were encoded with the same pad count and so share one layout.
        unit[i] = (i % pads) < 3 ? ua[i] : ub[i];  // copies 0-2 from a, 3-5 from b
    }
    uint32_t or_mask = 0, and_mask = 0xFFFFFFFFu;
    eb_mask_header out = {};
    EXPECT_EQ(mac_decode(engine_, unit.data(), kUnitLength, &out, pads, pads, false, true, &or_mask, &and_mask), 0);
    EXPECT_EQ(or_mask, 0x3Fu);
    EXPECT_EQ(and_mask, 0x0Cu);
    // Without masks the first good copy wins.
    EXPECT_EQ(mac_decode(engine_, unit.data(), kUnitLength, &out, pads, pads, false, true, nullptr, nullptr), 0);
    EXPECT_EQ(out.id, a.id);
}

TEST_F(MediaHeaderTest, ErasedAndEmptyUnits) {
    const uint32_t pads = 8;
    ASSERT_NE(engine(pads), nullptr);
    const std::vector<uint8_t> erased(kUnitLength, 0xFF);
    const std::vector<uint8_t> empty(kUnitLength, 0x00);
    // min_good is the least number of copies asked for, masks tells whether the merge pointers are
    // passed, and result is the expected return value.
    struct Case {
        const std::vector<uint8_t>* unit;
        uint32_t min_good;
        bool masks;
        int result;
    } cases[] = {
        {&erased, pads, false, 0},
        {&erased, pads, true, -2},
        {&erased, pads + 1, true, -22},  // fewer blank copies than the minimum: no header
        {&empty, 1, false, -22},
        {&empty, 1, true, -22},
        {&empty, 0, false, -22},  // no copy at all is never an erased header
    };
    for (const Case& c : cases) {
        // Blank units must be recognised before descrambling can turn their constant bytes into
        // something else, so the result has to be the same either way.
        for (bool descramble : {false, true}) {
            uint32_t or_mask = 0, and_mask = 0xFFFFFFFFu;
            eb_mask_header out = {};
            const int r = mac_decode(engine_, c.unit->data(), kUnitLength, &out, pads, c.min_good, false, descramble,
                                     c.masks ? &or_mask : nullptr, c.masks ? &and_mask : nullptr);
            EXPECT_EQ(r, c.result) << "min_good " << c.min_good << " masks " << c.masks;
            // An erased unit decoded without masks succeeds and reports a reserved id. With masks
            // it returns -2, which lets a caller tell it from the -22 of a unit without a header.
            if (c.unit == &erased && r == 0) {
                EXPECT_EQ(out.id, MAC_HEADER_ERASED_ID);
            }
        }
    }
}

TEST_F(MediaHeaderTest, SkippingCorrectionLeavesErrorsInPlace) {
    const uint32_t pads = 4;
    ASSERT_NE(engine(pads), nullptr);
    std::vector<uint8_t> unit = encode(pads, kHeader, false);
    eb_mask_header out = {};
    EXPECT_EQ(mac_decode(engine_, unit.data(), kUnitLength, &out, pads, pads, true, false, nullptr, nullptr), 0);
    EXPECT_EQ(out.pad_mask, kHeader.pad_mask);
    for (uint32_t copy = 0; copy < pads; copy++) {
        // The same bit goes wrong in all copies, so no other copy can supply the right value. Bit
        // 32 is bit 0 of coded byte 4, where the mask begins.
        flip(unit, pads, copy, 32);  // bit 0 of the mask
    }
    EXPECT_EQ(mac_decode(engine_, unit.data(), kUnitLength, &out, pads, pads, true, false, nullptr, nullptr), 0);
    EXPECT_EQ(out.pad_mask, kHeader.pad_mask ^ 1u);
    // The same damaged unit with correction switched on: one error per copy is repaired and the
    // mask comes back.
    EXPECT_EQ(mac_decode(engine_, unit.data(), kUnitLength, &out, pads, pads, false, false, nullptr, nullptr), 0);
    EXPECT_EQ(out.pad_mask, kHeader.pad_mask);
}

// The scrambler combines bytes 2-7 with a keystream derived from the id, so applying it twice
// restores the record. This needs bytes 0-1 to stay plain, as they hold the id.
TEST_F(MediaHeaderTest, ScramblerKeystream) {
    const uint8_t record[8] = {0x34, 0x12, 1, 2, 3, 4, 5, 6};
    uint8_t a[8], b[8];
    memcpy(a, record, 8);
    mac_scramble(a, 0x1234);
    EXPECT_EQ(memcmp(a, record, 2), 0);       // the id is never scrambled
    EXPECT_NE(memcmp(a + 2, record + 2, 6), 0);
    mac_scramble(a, 0x1234);
    EXPECT_EQ(memcmp(a, record, 8), 0);       // twice is the identity

    memcpy(a, record, 8);
    memcpy(b, record, 8);
    mac_scramble(a, 0x1234);
    mac_scramble(b, 0x9234);                  // bit 15 is not part of the state
    EXPECT_EQ(memcmp(a, b, 8), 0);

    memcpy(a, record, 8);
    mac_scramble(a, 0x8000);                  // a zero state gives a zero keystream
    EXPECT_EQ(memcmp(a, record, 8), 0);

    // Every id, against the register stepped one bit at a time.
    for (uint32_t id = 0; id <= 0xFFFF; id++) {
        memcpy(a, record, 8);
        memcpy(b, record, 8);
        // id counts in 32 bits, since a 16-bit counter would wrap after 0xFFFF and the loop would
        // not end. The cast loses nothing in this range.
        mac_scramble(a, static_cast<uint16_t>(id));
        oracle::mac_scramble(b, static_cast<uint16_t>(id));
        ASSERT_EQ(memcmp(a, b, 8), 0) << id;
    }
}

TEST_F(MediaHeaderTest, FillerFollowsTheCopiesAndAdvancesTheCallersState) {
    const uint32_t pads = 3;
    ASSERT_NE(engine(pads), nullptr);
    mac_filler_state filler = {1, 2};
    // Copied before the encode, which advances filler, so that the test can draw the same sequence
    // again.
    mac_filler_state replay = filler;
    std::vector<uint8_t> unit(200, 0);
    ASSERT_EQ(mac_encode(engine_, &kHeader, unit.data(), pads, 200, &filler, true), 0);
    const uint32_t used = bch_codec_bytes(engine_) * pads;
    // Three copies of 37 bytes end at 111, so 89 filler bytes follow. Each takes one draw, and a
    // skipped or extra step would shift the bytes after it.
    for (uint32_t i = used; i < 200; i++) {
        EXPECT_EQ(unit[i], mac_filler_byte(&replay)) << i;
    }
    // Equal states show that the encoder drew exactly as many bytes as it stored, so the next unit
    // continues the sequence.
    EXPECT_EQ(filler.lcg, replay.lcg);
    EXPECT_EQ(filler.xorshift, replay.xorshift);
    // One step: LCG and xorshift, the byte the low byte of their sum.
    mac_filler_state s = {1, 1};
    const uint32_t lcg = 1 * MAC_FILLER_LCG_MULTIPLIER + MAC_FILLER_LCG_INCREMENT;
    // The order of the three shifts matters, as each works on the result of the one before. The
    // step returns the sum of the two new values, not of the old ones.
    uint32_t x = 1;
    x ^= x << MAC_FILLER_XORSHIFT_LEFT1;
    x ^= x >> MAC_FILLER_XORSHIFT_RIGHT;
    x ^= x << MAC_FILLER_XORSHIFT_LEFT2;
    EXPECT_EQ(mac_filler_step(&s), lcg + x);

    // A unit too short for the copies is refused and left alone.
    std::vector<uint8_t> small(10, 0xAA);
    EXPECT_EQ(mac_encode(engine_, &kHeader, small.data(), pads, 10, &filler, true), -22);
    EXPECT_EQ(small, std::vector<uint8_t>(10, 0xAA));
    eb_mask_header out = {};
    // The unit is intact, but a length of 100 cannot hold the 111 bytes of three copies, so the
    // decoder refuses it as well.
    EXPECT_EQ(mac_decode(engine_, unit.data(), 100, &out, pads, pads, false, true, nullptr, nullptr), -22);
}

TEST_F(MediaHeaderTest, EngineChoiceByDataPads) {
    EXPECT_EQ(mac_engine_params(24), &bch_params_mac24);
    EXPECT_EQ(mac_engine_params(25), &bch_params_mac32);
    EXPECT_EQ(mac_engine_params(32), &bch_params_mac32);
    // Drops earlier messages, so that the line found below must come from the refused engine.
    nrvplat::clear_debug_capture();
    EXPECT_EQ(engine(33), nullptr);
    bool logged = false;
    for (const auto& line : nrvplat::debug_capture()) {
        logged = logged || line.text.find("vrc0: no MAC ECC scheme.") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// With n good pads the choice is the good pad at position n - 1 - id % n, counted from zero: for
// mask 0x0F id 1 gives 3 - 1 = 2 and id 4 wraps to 3. With 25 pads and pad 24 good, that pad is
// taken for both ids tried, where rotation would give 24 - 12345 % 25 = 4 for the second. No
// parity or no good pad gives -1.
TEST_F(MediaHeaderTest, ParityPadRotatesOverGoodPads) {
    struct Case {
        uint32_t parity, total, mask;
        uint16_t id;
        int pad;
    } cases[] = {
        {1, 4, 0x0F, 0, 3},
        {1, 4, 0x0F, 1, 2},
        {1, 4, 0x0F, 4, 3},
        {0, 4, 0x0F, 0, -1},
        {1, 4, 0x00, 0, -1},
        {1, 8, 0xA5, 1, 5},            // good pads 0, 2, 5, 7: k = 4 - 1 = 3
        {1, 25, 0x1FFFFFF, 0, 24},
        {1, 25, 0x1FFFFFF, 12345, 24},
        {1, 25, 0x0FFFFFF, 0, 23},     // pad 24 bad: the rotation takes over
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_parity_pad(c.parity, c.total, c.mask, c.id), c.pad) << c.mask << " id " << c.id;
    }
}

}  // namespace
