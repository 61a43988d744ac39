// The record of INFO_PROC, by which programs read and write the driver's named values, with the node
// types and modes it carries; little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nrv/ioctl.h"

enum kinfo_type : uint32_t {
    KINFO_DIR = 1,        // no value
    KINFO_INT32 = 2,
    KINFO_UINT32 = 3,
    KINFO_UINT64 = 4,
    KINFO_STRING = 5,     // a byte buffer
    KINFO_TEXT = 6,       // printed when read
    KINFO_SEQFILE = 7,    // printed piece by piece when read
};

// A node's permission bits, in the Unix manner, as an answer reports them.
#define KINFO_MODE_READ_ONLY 0444u
#define KINFO_MODE_READ_WRITE 0644u
#define KINFO_PERM_READ 0400u
#define KINFO_PERM_WRITE 0200u

// A request's mode: none asks for the size, type and mode; read and write may come together. They
// coincide with the permission bits they need.
#define KINFO_OP_QUERY 0u
#define KINFO_OP_WRITE 0x80u
#define KINFO_OP_READ 0x100u
static_assert(KINFO_OP_WRITE == KINFO_PERM_WRITE && KINFO_OP_READ == KINFO_PERM_READ);

#define KINFO_KEY_NAME_SIZE 256u
#define PROC_KEY_HEADER_SIZE 280u

// The data (a STRING value, a text, the name list) follows the header in the caller's buffer.
#pragma pack(push, 1)
struct proc_key_header {
    char name[KINFO_KEY_NAME_SIZE];  // dotted name; empty = list every name
    uint32_t size;                   // in: bytes offered (0 = ask); out: bytes of the value or text
    uint32_t type;                   // in: the type expected; out: the node's
    uint32_t mode;                   // in: KINFO_OP_*; out: the node's permission bits
    uint32_t reserved;
    uint64_t value;                  // INT32, UINT32, UINT64 values
};
#pragma pack(pop)
static_assert(sizeof(proc_key_header) == PROC_KEY_HEADER_SIZE);
static_assert(sizeof(proc_key_header) == NRV_IOCTL_SIZE(NRV_IOCTL_INFO_PROC));
static_assert(offsetof(proc_key_header, size) == 256);
static_assert(offsetof(proc_key_header, type) == 260);
static_assert(offsetof(proc_key_header, mode) == 264);
static_assert(offsetof(proc_key_header, reserved) == 268);
static_assert(offsetof(proc_key_header, value) == 272);
