// The UUID helpers: the text layout of the 16 stored bytes, parsing back, refusals, generation, and the
// copies and comparison that take all 37 bytes of a text.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "hxl/hxl.h"

namespace {

TEST(UuidHelpers, StoredBytesAndTextRoundTrip) {
    unsigned char uuid[NRV_UUID_SIZE];
    for (unsigned i = 0; i < NRV_UUID_SIZE; ++i) uuid[i] = static_cast<unsigned char>(i);
    uuid[11] = 0xAB;
    char text[NRV_UUID_TEXT_SIZE];
    ASSERT_EQ(nrv_uuid_unparse(uuid, text), 0);
    // The first four bytes and the next two pairs print reversed, the last eight in stored order:
    // bytes 0 to 3 give 03020100, bytes 4 and 5 give 0504. Hex letters are lower case.
    EXPECT_STREQ(text, "03020100-0504-0706-0809-0aab0c0d0e0f");
    unsigned char back[NRV_UUID_SIZE] = {};
    ASSERT_EQ(nrv_uuid_parse(text, back), 0);
    EXPECT_EQ(memcmp(back, uuid, sizeof(uuid)), 0);
}

TEST(UuidHelpers, TextThatIsNoUuidIsRefusedAndLeavesTheOutputAlone) {
    unsigned char out[NRV_UUID_SIZE];
    // The fill makes a partial write visible: bytes stored before the error was found would no
    // longer be 0x77.
    memset(out, 0x77, sizeof(out));
    // The third text is a full UUID with one character too many, the fourth is hex digits without
    // the grouping.
    for (const char* bad : {"", "not a uuid", "03020100-0504-0706-0809-0a0b0c0d0e0f-", "03020100050407060809"})
        EXPECT_EQ(nrv_uuid_parse(bad, out), -1) << bad;
    for (unsigned char b : out) EXPECT_EQ(b, 0x77);
}

TEST(UuidHelpers, GeneratedUuidsDifferAndReadBack) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        unsigned char uuid[NRV_UUID_SIZE];
        nrv_uuid_generate(uuid);
        char text[NRV_UUID_TEXT_SIZE];
        ASSERT_EQ(nrv_uuid_unparse(uuid, text), 0);
        // Index 14 opens the third group (8 + 1 + 4 + 1 characters come before it). It is the high
        // half of stored byte 7, because that pair prints reversed.
        EXPECT_EQ(text[14], '4');  // a random UUID
        unsigned char back[NRV_UUID_SIZE];
        ASSERT_EQ(nrv_uuid_parse(text, back), 0);
        EXPECT_EQ(memcmp(back, uuid, sizeof(uuid)), 0);
        seen.insert(text);
    }
    // The set drops repeats, so 16 means that no two texts were equal.
    EXPECT_EQ(seen.size(), 16u);
}

TEST(UuidHelpers, CopiesAndComparisonTakeEveryByte) {
    unsigned char a[NRV_UUID_SIZE], b[NRV_UUID_SIZE] = {};
    nrv_uuid_generate(a);
    nrv_uuid_copy(b, a);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);

    // Two texts that differ only after their terminator are different.
    char first[NRV_UUID_TEXT_SIZE], second[NRV_UUID_TEXT_SIZE];
    memset(first, 0, sizeof(first));
    memcpy(first, "short", 6);
    memcpy(second, first, sizeof(second));
    second[20] = 'x';
    EXPECT_NE(nrv_uuid_str_compare(first, second), 0);
    EXPECT_LT(nrv_uuid_str_compare(first, second), 0);
    char copy[NRV_UUID_TEXT_SIZE];
    nrv_uuid_str_copy(copy, second);
    EXPECT_EQ(nrv_uuid_str_compare(copy, second), 0);
    // A copy that stopped at the terminator, index 5, would have missed this byte.
    EXPECT_EQ(copy[20], 'x');
    // Bytes compare as unsigned values.
    second[0] = static_cast<char>(0xF0);
    // 0xF0 is 240 against 's', 115; as a signed char it would be -16 and the order would turn
    // round.
    EXPECT_GT(nrv_uuid_str_compare(second, first), 0);
}

}  // namespace
