// The manufacturing-data image builder against the card's own image byte for byte, its CRC and its
// limits; readings that follow the virtual clock.
#include <stdexcept>

#include "card_fixture.h"
#include "nrvcard/board.h"

namespace {

constexpr uint64_t kMs = 10000;   // 100 ns units

}  // namespace

TEST(MidImage, DefaultImageIsTheCardsOwnByteForByte) {
    const std::vector<uint8_t> want = cardtest::hex_bytes(
        "02 01 15 00 01 09 53 49 4d 43 41 52 44 2d 31 0a 06 53 49 4d 2d 50 32 42 64 02 02 14 00 01 09 53"
        "49 4d 30 30 30 31 32 33 03 02 07 00 07 01 00 69 e1 02 03 22 00 01 04 e8 03 00 00 02 04 00 02 00"
        "00 03 04 e8 03 00 00 06 01 01 08 01 01 0a 02 21 07 0d 02 55 00 56 f2 02 05 06 00 0a 02 14 00 bc"
        "4d 00");
    const std::vector<uint8_t> image = nrvcard::default_mid_image();
    ASSERT_EQ(image.size(), 1024u);
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + static_cast<long>(want.size())), want);
    EXPECT_EQ(std::count(image.begin() + static_cast<long>(want.size()), image.end(), 0xFF),
              static_cast<long>(1024 - want.size()));
    // Built again from its groups, it round-trips.
    EXPECT_EQ(nrvcard::build_mid_image(nrvcard::default_mid_groups()), image);
}

TEST(MidImage, CrcAndLimits) {
    const char* check = "123456789";
    EXPECT_EQ(nrvcard::mid_crc16(reinterpret_cast<const uint8_t*>(check), 9), 0x29B1);
    // An empty group is {2, id, 2, 0, CRC of nothing}.
    const auto empty = nrvcard::build_mid_image({{4, {}}});
    EXPECT_EQ(std::vector<uint8_t>(empty.begin(), empty.begin() + 7), (std::vector<uint8_t>{2, 4, 2, 0, 0xFF, 0xFF, 0}));
    // Groups up to the last valid offset fit (L < 1020 - o), one byte more does not.
    nrvcard::MidField big{1, std::vector<uint8_t>(250, 0x11)};
    std::vector<nrvcard::MidGroup> groups(4, nrvcard::MidGroup{3, {big, big}});   // 4 x (4 + 506) = 2040 bytes
    EXPECT_THROW(nrvcard::build_mid_image(groups), std::length_error);
    groups = {nrvcard::MidGroup{3, {big, big, big, nrvcard::MidField{2, std::vector<uint8_t>(255 + 8, 0)}}}};
    EXPECT_THROW(nrvcard::build_mid_image(groups), std::length_error) << "a field holds at most 255 bytes";
    // Four fields of 252 bytes and one of 9: L = 1019, the group and its terminator fill the image.
    groups = {nrvcard::MidGroup{3, {big, big, big, big, nrvcard::MidField{2, std::vector<uint8_t>(7, 0)}}}};
    EXPECT_NO_THROW(nrvcard::build_mid_image(groups));
    groups[0].fields.back().value.push_back(0);
    EXPECT_THROW(nrvcard::build_mid_image(groups), std::length_error);
}

TEST(Ramp, LinearBetweenPointsHeldOutsideAndSteppedByHold) {
    nrvcard::Ramp r;
    EXPECT_EQ(r.at(5 * kMs), 0);
    r.points = {{10, 100}, {20, 200}, {30, -50}};
    EXPECT_EQ(r.at(0), 100);
    EXPECT_EQ(r.at(15 * kMs), 150);
    EXPECT_EQ(r.at(25 * kMs), 75);
    EXPECT_EQ(r.at(99 * kMs), -50);
    EXPECT_EQ(r.range(0, 15 * kMs), (std::pair<int64_t, int64_t>{100, 150}));
    EXPECT_EQ(r.range(15 * kMs, 40 * kMs), (std::pair<int64_t, int64_t>{-50, 200}));
    r.hold(15 * kMs, 7);
    EXPECT_EQ(r.at(14 * kMs), 140);
    EXPECT_EQ(r.at(15 * kMs), 7);
    EXPECT_EQ(r.at(40 * kMs), 7) << "the later points are gone";
    EXPECT_EQ(nrvcard::Ramp(-3).at(1), -3);
}
