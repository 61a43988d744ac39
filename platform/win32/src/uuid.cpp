// The RPC runtime's UUID functions over our own formatter and strict parser; new UUIDs from getrandom.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include "win32/rpc.h"

namespace {

// Where the hyphens of the text form stand.
constexpr size_t hyphen_at[] = {8, 13, 18, 23};
// Keeps the low 12 bits of Data3 and puts 4 in the top four, so 0xABCD becomes 0x4BCD and the
// third text group starts with 4.
constexpr uint16_t version_mask = 0x0FFF;
constexpr uint16_t version_random = 0x4000;
// Keeps the low six bits of Data4[0] and sets the top two to binary 10: 0xFF becomes 0xBF.
constexpr uint8_t variant_mask = 0x3F;
constexpr uint8_t variant_standard = 0x80;

bool is_hyphen_position(size_t i) {
    for (size_t at : hyphen_at)
        if (i == at) return true;
    return false;
}

// Answers -1 for a character that is no hexadecimal digit, the terminating NUL included.
int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of the hexadecimal digits text[from, from + count).
uint32_t hex_field(const unsigned char* text, size_t from, size_t count) {
    uint32_t value = 0;
    // The digits must have been checked before: a -1 from hex_digit would set every bit. Up to
    // eight digits fit; "1f" gives 1, then 0x1f.
    for (size_t i = from; i < from + count; ++i) value = value << 4 | static_cast<uint32_t>(hex_digit(text[i]));
    return value;
}

}  // namespace

extern "C" RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text) {
    if (uuid == nullptr || text == nullptr) return RPC_S_INVALID_ARG;
    // The caller owns this block and gives it back through RpcStringFreeA, which uses the matching
    // free.
    char* out = static_cast<char*>(malloc(uuid_text_length + 1));
    if (out == nullptr) return RPC_S_OUT_OF_MEMORY;
    snprintf(out, uuid_text_length + 1, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid->Data1,
             uuid->Data2, uuid->Data3, uuid->Data4[0], uuid->Data4[1], uuid->Data4[2], uuid->Data4[3], uuid->Data4[4],
             uuid->Data4[5], uuid->Data4[6], uuid->Data4[7]);
    *text = reinterpret_cast<RPC_CSTR>(out);
    return RPC_S_OK;
}

extern "C" RPC_STATUS UuidFromStringA(RPC_CSTR text, UUID* uuid) {
    if (text == nullptr || uuid == nullptr) return RPC_S_INVALID_STRING_UUID;
    // A NUL fails both tests, so a short string ends the loop at its terminator and nothing beyond
    // is read.
    for (size_t i = 0; i < uuid_text_length; ++i) {
        const bool ok = is_hyphen_position(i) ? text[i] == '-' : hex_digit(text[i]) >= 0;
        if (!ok) return RPC_S_INVALID_STRING_UUID;
    }
    // Refuses trailing characters after a well-formed UUID.
    if (text[uuid_text_length] != '\0') return RPC_S_INVALID_STRING_UUID;
    UUID value;
    value.Data1 = hex_field(text, 0, 8);
    value.Data2 = static_cast<uint16_t>(hex_field(text, 9, 4));
    value.Data3 = static_cast<uint16_t>(hex_field(text, 14, 4));
    value.Data4[0] = static_cast<uint8_t>(hex_field(text, 19, 2));
    value.Data4[1] = static_cast<uint8_t>(hex_field(text, 21, 2));
    // The last group starts at 24, after the hyphen at 23; two digits a byte.
    for (size_t i = 0; i < 6; ++i) value.Data4[2 + i] = static_cast<uint8_t>(hex_field(text, 24 + 2 * i, 2));
    *uuid = value;
    return RPC_S_OK;
}

extern "C" RPC_STATUS RpcStringFreeA(RPC_CSTR* text) {
    if (text == nullptr) return RPC_S_INVALID_ARG;
    // Free accepts null, and the pointer is cleared below, so a second call with the same variable
    // does nothing.
    free(*text);
    *text = nullptr;
    return RPC_S_OK;
}

extern "C" RPC_STATUS UuidCreate(UUID* uuid) {
    if (uuid == nullptr) return RPC_S_INVALID_ARG;
    UUID value;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    size_t got = 0;
    while (got < sizeof(value)) {
        // May deliver fewer bytes than asked, so the loop continues behind those already there.
        const ssize_t n = getrandom(bytes + got, sizeof(value) - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return RPC_S_OUT_OF_MEMORY;
        }
        got += static_cast<size_t>(n);
    }
    value.Data3 = static_cast<uint16_t>((value.Data3 & version_mask) | version_random);
    value.Data4[0] = static_cast<uint8_t>((value.Data4[0] & variant_mask) | variant_standard);
    *uuid = value;
    return RPC_S_OK;
}
