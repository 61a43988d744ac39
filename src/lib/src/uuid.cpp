// UUID helpers over the operating system's UUID services: the text form, parsing, generation, copies and
// the comparison of texts.
#include <cstring>

#include "hxl/hxl.h"
#include "win32/rpc.h"

namespace {

// Lets the operating system's UUID services work on callers' 16-byte buffers, by converting
// between those bytes and the system's UUID struct. uuid_of and store are inverses and must keep
// the same byte order: the first three fields are little-endian and the last eight bytes are
// copied as they stand, so leading bytes 33 22 11 00 give Data1 0x00112233. The two text helpers
// at the end work on fixed-size buffers without a system call.
UUID uuid_of(const unsigned char* bytes) {
    UUID uuid;
    uuid.Data1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                 static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    uuid.Data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
    uuid.Data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
    memcpy(uuid.Data4, bytes + 8, sizeof(uuid.Data4));
    return uuid;
}

void store(const UUID& uuid, unsigned char* bytes) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(uuid.Data1 >> (8 * i));
    bytes[4] = static_cast<unsigned char>(uuid.Data2);
    bytes[5] = static_cast<unsigned char>(uuid.Data2 >> 8);
    bytes[6] = static_cast<unsigned char>(uuid.Data3);
    bytes[7] = static_cast<unsigned char>(uuid.Data3 >> 8);
    memcpy(bytes + 8, uuid.Data4, sizeof(uuid.Data4));
}

}  // namespace

extern "C" int nrv_uuid_unparse(const unsigned char* uuid, char* text) {
    const UUID value = uuid_of(uuid);
    RPC_CSTR system_text = nullptr;
    const RPC_STATUS status = UuidToStringA(&value, &system_text);
    // On failure the caller still gets a terminated, empty text, and the system's nonzero status
    // is returned.
    if (status != RPC_S_OK) {
        text[0] = '\0';
        return status;
    }
    memcpy(text, system_text, NRV_UUID_TEXT_SIZE - 1);
    text[NRV_UUID_TEXT_SIZE - 1] = '\0';
    // The system allocated this string, so it must go back through its own free routine.
    RpcStringFreeA(&system_text);
    return 0;
}

extern "C" int nrv_uuid_parse(const char* text, unsigned char* uuid) {
    UUID value;
    // A text that does not parse leaves the output bytes untouched.
    if (UuidFromStringA(reinterpret_cast<RPC_CSTR>(const_cast<char*>(text)), &value) != RPC_S_OK) return -1;
    store(value, uuid);
    return 0;
}

extern "C" void nrv_uuid_generate(unsigned char* uuid) {
    UUID value{};
    UuidCreate(&value);
    store(value, uuid);
}

extern "C" void nrv_uuid_copy(unsigned char* destination, const unsigned char* source) {
    memcpy(destination, source, NRV_UUID_SIZE);
}

extern "C" void nrv_uuid_str_copy(char* destination, const char* source) {
    memcpy(destination, source, NRV_UUID_TEXT_SIZE);
}

extern "C" int nrv_uuid_str_compare(const char* first, const char* second) {
    // Compares bytes, so letter case counts.
    return memcmp(first, second, NRV_UUID_TEXT_SIZE);
}
