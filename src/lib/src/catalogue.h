// The attribute catalogue as the library reads it: per id its name, value type, internal flag, the
// shape of its accessor pair, and the fetch group each handle class maps it to.
#pragma once

#include <cstdint>

#include "hxl/hxl.h"

namespace hxl {

// Value types by their numbers; the type selects an attribute's cache map.
enum value_type : uint32_t {
    type_none = 0,
    type_u16 = 1,
    type_u64 = 2,
    type_timestamp = 3,
    type_text = 4,
    type_u32 = 5,
    type_float = 6,
    type_u8 = 7,
};

// How an attribute's pair tests its handle: the card shape (K) and its storage-unit (U) and disk (X)
// siblings, each with its class's map and kind; or the class shape with one set of object kinds.
enum class pair_shape : uint8_t { none, K, U, X, A, B, D, E, F, G, H, J, M };

// Object kinds: what a handle's object_kind answers.
constexpr uint32_t kind_disk = 5;
constexpr uint32_t kind_qrn = 9;
constexpr uint32_t kind_vsu = 21;

struct attribute_descriptor {
    const char* name;
    uint32_t type;      // value_type
    uint32_t internal;  // 0 or 1
    bool is_enum;       // a 64-bit value read back as a 32-bit enumeration value
    pair_shape shape;
    bool settable;
    uint16_t card_group;  // 0: not an attribute of that class
    uint16_t vsu_group;
    uint16_t disk_group;
};

extern const attribute_descriptor attribute_catalogue[HXL_ATTRIBUTE_COUNT];

constexpr char hidden_attribute_name[] = "internal data";

// The name messages show: the catalogue's, or hidden_attribute_name for an id outside the catalogue
// and for an internal attribute while the library is locked.
const char* attribute_name(uint32_t id);
// The catalogue's name whatever the lock (hidden_attribute_name outside the catalogue).
const char* catalogue_name(uint32_t id);
bool attribute_internal(uint32_t id);
uint32_t attribute_type(uint32_t id);

// Whether a class-shape pair of this shape serves a handle of this object kind.
bool shape_accepts_kind(pair_shape shape, uint32_t kind);

}  // namespace hxl
