// The RPC runtime's UUID functions: text form, parsing and generation of the 16-byte GUID layout.
#pragma once

#include "win32/windows.h"

struct UUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(UUID) == 16 && offsetof(UUID, Data2) == 4 && offsetof(UUID, Data3) == 6 &&
              offsetof(UUID, Data4) == 8);

using RPC_STATUS = LONG;
using RPC_CSTR = unsigned char*;

constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
// RPC_S_INVALID_STRING_UUID (1705) is in win32/windows.h.

// The text form: 36 characters, lower-case hexadecimal in the groups 8-4-4-4-12, then a NUL.
constexpr size_t uuid_text_length = 36;

extern "C" {

// *text receives a new text, freed with RpcStringFreeA.
RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text);
// Exactly the text form (either case); anything else answers RPC_S_INVALID_STRING_UUID and leaves *uuid
// as it was.
RPC_STATUS UuidFromStringA(RPC_CSTR text, UUID* uuid);
RPC_STATUS RpcStringFreeA(RPC_CSTR* text);
// A random (version 4) UUID.
RPC_STATUS UuidCreate(UUID* uuid);

}  // extern "C"
