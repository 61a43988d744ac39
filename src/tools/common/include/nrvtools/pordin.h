// Module descriptors: how programs outside this system find and open the cards' control devices. The
// descriptor's layout and the four C exports are the interface those programs compile against.
#pragma once

#include <cstdint>

#include "nrvtools/ctldev.h"

namespace nrvtools {

struct pordin_handle {
    uint32_t type;     // 1..2047; enumeration writes the default, 6
    int32_t kind;      // 0 by path, 1 by index (3, 4 unsupported); counts opens for types 1 and 2
    uint32_t index;    // read as 16 bits
    uint32_t pad0;
    char* path;        // kind 0; the caller's
    ctldev_handle* device;
    uint8_t open_count;  // types 3 and up
    uint8_t pad1[23];
    uint64_t foreign_open;
    uint8_t pad2[16];
};
static_assert(sizeof(pordin_handle) == 80);
static_assert(offsetof(pordin_handle, index) == 8);
static_assert(offsetof(pordin_handle, path) == 16);
static_assert(offsetof(pordin_handle, device) == 24);
static_assert(offsetof(pordin_handle, open_count) == 32);
static_assert(offsetof(pordin_handle, foreign_open) == 56);

constexpr uint32_t pordin_default_descriptor_type = 6;
constexpr uint32_t pordin_type_min = 1;
constexpr uint32_t pordin_type_max = 2047;
constexpr uint32_t pordin_counted_type_max = 2;  // types 1 and 2 count opens in the kind word
constexpr int32_t pordin_kind_open = 2;           // types 1 and 2: the kind word of an open descriptor
constexpr int32_t pordin_kind_unsupported_a = 3;
constexpr int32_t pordin_kind_unsupported_b = 4;
constexpr int32_t pordin_kind_path = 0;
constexpr int32_t pordin_kind_index = 1;

// Result codes of the descriptor functions.
constexpr int pordin_ok = 0;
constexpr int pordin_open_failed = 1;
constexpr int pordin_invalid = 2;
constexpr int pordin_no_version = 2;  // pordin_get_driver_version
constexpr int pordin_access_denied = 3;
constexpr int pordin_unsupported = 6;
constexpr int pordin_bad_argument = 8;

struct pordin_iterator {
    uint32_t type;
    int32_t kind;  // 1 = by index
    uint64_t next_index;
    int32_t result;  // 0 found, 1 none left, 6 no driver
};

int pordin_index_from_path(const char* path, uint32_t* index);
int pordin_find_first(pordin_iterator* cursor, pordin_handle* descriptor);
int pordin_find_next(pordin_iterator* cursor, pordin_handle* descriptor);
void pordin_handle_init_from(pordin_handle* out, const pordin_handle* in);
bool pordin_handle_unsupported(const pordin_handle* descriptor);
int pordin_set_default_type(uint32_t type);

extern "C" {
uint32_t nrv_enumerate_pordins(pordin_handle** descriptors, uint32_t capacity);
int nrv_free_enumerated_pordins(pordin_handle** descriptors, uint32_t count);
int open_pordin_handle(pordin_handle* descriptor);
int close_pordin_handle(pordin_handle* descriptor);
}

}  // namespace nrvtools
