// The scrambler: programs scramble with their seed words, reads descramble with theirs; a wrong seed
// gives wrong data, the fixed keystream depends on the byte index alone, a span without bit 31 and the
// bypass bits leave data alone, erased chunks stay 0xFF.
#include "media_rig.h"

using namespace mediatest;

namespace {

constexpr uint32_t kRaw = 576, kChunk = 512;

uint32_t seed_word(uint32_t span, uint32_t seed, bool fixed = false, bool on = true) {
    return span | (fixed ? 1u << 15 : 0) | (seed & 0x7FFF) << 16 | (on ? 1u << 31 : 0);
}

class ScramblerTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        w(0x41C, 4);
        w(0x420, 1);
        erase(1, 2);
        run();
    }
    std::vector<uint8_t> put(uint32_t page, const std::vector<uint32_t>& seeds, uint8_t seed = 5) {
        auto d = pattern(3 * kChunk, seed);
        for (uint32_t s : seeds) w(0x428, s);
        arm(1, row(2, page), 3 * kRaw);
        media->program_input(d.data(), d.size());
        run();
        return d;
    }
    nrvcard::ReadSlot get(uint32_t page, const std::vector<uint32_t>& seeds) {
        for (uint32_t s : seeds) w(0x438, s);
        read(1, row(2, page), 0, 3 * kRaw);
        return take_slot();
    }
};

}  // namespace

TEST_F(ScramblerTest, SeededDataReadsBackOnlyWithItsSeed) {
    // The media header's chunk unscrambled, then a seeded span.
    const std::vector<uint32_t> seeds{seed_word(1, 0, false, false), seed_word(2, 77)};
    const auto d = put(0, seeds);
    const auto* pg = page(1, row(2, 0));
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->pads[0][0], d[0]) << "header chunk stored as sent";
    EXPECT_NE(pg->pads[3][kRaw / 7 + 10], d[kChunk + (kRaw / 7 + 10) * 7 + 3 - kRaw]) << "chunk 1 stored scrambled";

    EXPECT_EQ(get(0, seeds).data, d);
    const auto wrong = get(0, {seed_word(1, 0, false, false), seed_word(2, 78)}).data;
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + kChunk, wrong.begin()));
    EXPECT_FALSE(std::equal(d.begin() + kChunk, d.end(), wrong.begin() + kChunk));
    // Seeds run per chunk: a read from chunk 1 with seed 77 sees chunk 1, with 78 chunk 2.
    w(0x438, seed_word(1, 77));
    w(0x438, seed_word(1, 78));
    read(1, row(2, 0), kRaw, 2 * kRaw);
    EXPECT_EQ(take_slot().data, std::vector<uint8_t>(d.begin() + kChunk, d.end()));
    // No seed words at all: the scrambled bytes come back as stored.
    EXPECT_NE(get(0, {}).data, d);
    expect_clean();
}

TEST_F(ScramblerTest, FixedKeystreamIgnoresTheSeed) {
    const auto d = put(0, {seed_word(3, 1, true)});
    EXPECT_EQ(get(0, {seed_word(3, 999, true)}).data, d);
    EXPECT_NE(get(0, {seed_word(3, 1, false)}).data, d) << "the seeded keystream is another";
}

TEST_F(ScramblerTest, BypassBitsAndErasedChunks) {
    w(0x424, 4);
    const auto d = put(0, {seed_word(3, 9)});
    EXPECT_EQ(page(1, row(2, 0))->pads[2][5], d[5 * 7 + 2]) << "program bypass: stored as sent";
    EXPECT_NE(get(0, {seed_word(3, 9)}).data, d) << "the read side still descrambles";
    w(0x434, 4);
    EXPECT_EQ(get(0, {seed_word(3, 9)}).data, d);
    w(0x434, 0);
    EXPECT_EQ(get(7, {seed_word(3, 9)}).data, std::vector<uint8_t>(3 * kChunk, 0xFF)) << "erased stays 0xFF";
    // Raw recovery of old media (bits 0-1 = 3) is the identity too, and only while it stands.
    w(0x434, 3);
    EXPECT_EQ(get(0, {seed_word(3, 9)}).data, d);
    w(0x434, 0);
    w(0x424, 3);
    const auto raw = put(1, {seed_word(3, 9)}, 6);
    EXPECT_EQ(get(1, {}).data, raw) << "raw recovery programs as sent";
    w(0x424, 0);
    const auto scrambled = put(2, {seed_word(3, 9)}, 7);
    EXPECT_NE(get(2, {}).data, scrambled) << "not sticky: the next program scrambles";
    EXPECT_EQ(get(2, {seed_word(3, 9)}).data, scrambled);
}

// A card whose capabilities report no scrambler keeps every page as sent, whatever the seed words say.
TEST_F(ScramblerTest, NoScramblerCapabilityIsTheIdentity) {
    w(0x1204, 0x00000080);
    const auto d = put(0, {seed_word(3, 9)});
    EXPECT_EQ(page(1, row(2, 0))->pads[2][5], d[5 * 7 + 2]);
    EXPECT_EQ(get(0, {seed_word(3, 10)}).data, d);
}

TEST_F(ScramblerTest, ChunkSeedsWrapLikeTheSeedField) {
    // The driver names chunk k of a span by (seed + k) mod 2^15: a read starting at chunk 1 of a span
    // seeded 0x7FFF asks for seed 0.
    const auto d = put(0, {seed_word(3, 0x7FFF)});
    w(0x438, seed_word(2, 0));
    read(1, row(2, 0), kRaw, 2 * kRaw);
    EXPECT_EQ(take_slot().data, std::vector<uint8_t>(d.begin() + kChunk, d.end()));
}
