// The RPC UUID functions: the text form of the GUID layout, the strict parser, and random version-4
// values.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "win32/rpc.h"

namespace {

// A failed conversion leaves text null, which becomes an empty string here, because building a
// std::string from null is undefined. The copy is made before RpcStringFreeA releases the buffer
// and sets the caller's pointer to null.
std::string text_of(const UUID& uuid) {
    RPC_CSTR text = nullptr;
    EXPECT_EQ(UuidToStringA(&uuid, &text), RPC_S_OK);
    std::string out = text ? reinterpret_cast<char*>(text) : "";
    EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK);
    EXPECT_EQ(text, nullptr);
    return out;
}

RPC_STATUS parse(const char* text, UUID* out) {
    return UuidFromStringA(reinterpret_cast<RPC_CSTR>(const_cast<char*>(text)), out);
}

TEST(Uuid, TextIsTheFieldsMostSignificantFirstThenTheBytesInOrder) {
    // The byte 0xAB is the one that shows letter case: it must print as "ab", while the parser
    // below is given "AB" and must accept it.
    UUID uuid{0x03020100u, 0x0504, 0x0706, {0x08, 0x09, 0x0a, 0xAB, 0x0c, 0x0d, 0x0e, 0x0f}};
    EXPECT_EQ(text_of(uuid), "03020100-0504-0706-0809-0aab0c0d0e0f");
    UUID back{};
    ASSERT_EQ(parse("03020100-0504-0706-0809-0AAB0c0d0e0f", &back), RPC_S_OK);
    EXPECT_EQ(memcmp(&back, &uuid, sizeof(uuid)), 0);
}

TEST(Uuid, ParserRefusesAnythingButTheTextForm) {
    // The marker has no zero field, so a refused parse that cleared or partly filled its output
    // would show in the comparison.
    const UUID marker{0x11111111u, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    // In order: empty, one digit short, one digit long, a wrong separator, a non-hex digit,
    // braces, and a hyphen moved by one place with the total length unchanged.
    for (const char* bad : {"", "03020100-0504-0706-0809-0a0b0c0d0e0", "03020100-0504-0706-0809-0a0b0c0d0e0f0",
                            "03020100x0504-0706-0809-0a0b0c0d0e0f", "0302010g-0504-0706-0809-0a0b0c0d0e0f",
                            "{03020100-0504-0706-0809-0a0b0c0d0e0f}", "03020100-0504-0706-08090-a0b0c0d0e0f"}) {
        UUID out = marker;
        EXPECT_EQ(parse(bad, &out), RPC_S_INVALID_STRING_UUID) << bad;
        EXPECT_EQ(memcmp(&out, &marker, sizeof(out)), 0) << bad;
    }
    UUID out{};
    EXPECT_EQ(UuidFromStringA(nullptr, &out), RPC_S_INVALID_STRING_UUID);
}

TEST(Uuid, CreatedValuesAreRandomVersionFour) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        UUID uuid{};
        ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
        // The version is the top four bits of Data3, and the variant is the top two bits of
        // Data4[0], binary 10.
        EXPECT_EQ(uuid.Data3 >> 12, 4);
        EXPECT_EQ(uuid.Data4[0] >> 6, 2);
        seen.insert(text_of(uuid));
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(UuidCreate(nullptr), RPC_S_INVALID_ARG);
}

}  // namespace
