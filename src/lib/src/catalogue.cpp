// The catalogue table, made from the rows of hxl/catalogue.def, and the kind sets of the class shapes.
#include "catalogue.h"

#include "library.h"

namespace hxl {

namespace {

// The type column of a row is pasted onto these prefixes, so a new type word needs an entry in
// both the HXL_VALUE_TYPE and HXL_IS_ENUM families.
#define HXL_VALUE_TYPE_NONE type_none
#define HXL_VALUE_TYPE_U8 type_u8
#define HXL_VALUE_TYPE_U16 type_u16
#define HXL_VALUE_TYPE_U32 type_u32
#define HXL_VALUE_TYPE_U64 type_u64
// Enumerations share the 64-bit type, and with it the cache map; get_ENUM relies on this when it
// reads 64 bits and narrows them.
#define HXL_VALUE_TYPE_ENUM type_u64
#define HXL_VALUE_TYPE_TIME type_timestamp
#define HXL_VALUE_TYPE_FLOAT type_float
#define HXL_VALUE_TYPE_TEXT type_text
#define HXL_IS_ENUM_NONE false
#define HXL_IS_ENUM_U8 false
#define HXL_IS_ENUM_U16 false
#define HXL_IS_ENUM_U32 false
#define HXL_IS_ENUM_U64 false
#define HXL_IS_ENUM_ENUM true
#define HXL_IS_ENUM_TIME false
#define HXL_IS_ENUM_FLOAT false
#define HXL_IS_ENUM_TEXT false
#define HXL_SETTABLE_GET false
#define HXL_SETTABLE_SET true

// The ids of the rows in the order they stand.
constexpr uint32_t row_ids[] = {
#define HXL_PAIR(id, name, type, internal, shape, setter, card_group, vsu_group, disk_group) id,
#define HXL_ROW(id, name, type, internal) id,
#include "hxl/catalogue.def"
#undef HXL_PAIR
#undef HXL_ROW
};

// Every id has exactly its own row, in order: the table is indexed by id.
constexpr bool rows_in_id_order() {
    // The count is compared first, so the loop below stays within row_ids.
    if (sizeof(row_ids) / sizeof(row_ids[0]) != HXL_ATTRIBUTE_COUNT) return false;
    for (uint32_t i = 0; i < HXL_ATTRIBUTE_COUNT; ++i)
        if (row_ids[i] != i) return false;
    return true;
}
// Swapping the rows of ids 7 and 8, for example, stops the build at i = 7, instead of giving each
// attribute the other's type and groups.
static_assert(rows_in_id_order(), "the catalogue must hold one row per id, in id order");

// The size of the longest sets, those of E and J; a longer set needs a larger value here.
constexpr size_t kind_set_max = 7;
struct kind_set {
    pair_shape shape;
    // Unused places in kinds are filled with 0, which is itself a kind in some sets. Without the
    // count, shape A with {3, 9} would also accept kind 0.
    size_t count;
    uint32_t kinds[kind_set_max];
};

// Kinds other than 5, 9 and 21 are objects no handle class of this system creates.
const kind_set class_shape_kinds[] = {
    {pair_shape::A, 2, {3, 9}},
    {pair_shape::B, 4, {0, 2, 3, 9}},
    {pair_shape::D, 6, {0, 2, 3, 4, 9, 17}},
    {pair_shape::E, 7, {5, 6, 9, 18, 19, 20, 21}},
    {pair_shape::F, 6, {5, 6, 9, 19, 20, 21}},
    {pair_shape::G, 2, {18, 19}},
    {pair_shape::H, 1, {1}},
    {pair_shape::J, 7, {0, 2, 3, 4, 5, 9, 17}},
    {pair_shape::M, 2, {0, 2}},
};

}  // namespace

// A pair's name is turned into a string here, while a plain row brings its own string. Plain rows
// have group 0 in every class, so no attribute map lists them.
const attribute_descriptor attribute_catalogue[HXL_ATTRIBUTE_COUNT] = {
#define HXL_PAIR(id, name, type, internal, shape, setter, card_group, vsu_group, disk_group)                  \
    {#name, HXL_VALUE_TYPE_##type, internal, HXL_IS_ENUM_##type, pair_shape::shape, HXL_SETTABLE_##setter,     \
     card_group, vsu_group, disk_group},
#define HXL_ROW(id, name, type, internal) \
    {name, HXL_VALUE_TYPE_##type, internal, HXL_IS_ENUM_##type, pair_shape::none, false, 0, 0, 0},
#include "hxl/catalogue.def"
#undef HXL_PAIR
#undef HXL_ROW
};

const char* catalogue_name(uint32_t id) {
    return id < HXL_ATTRIBUTE_COUNT ? attribute_catalogue[id].name : hidden_attribute_name;
}

// The range test comes first because the internal flag is read from the table by the same id.
const char* attribute_name(uint32_t id) {
    if (id >= HXL_ATTRIBUTE_COUNT || (attribute_catalogue[id].internal && !library_unlocked()))
        return hidden_attribute_name;
    return attribute_catalogue[id].name;
}

bool attribute_internal(uint32_t id) { return id < HXL_ATTRIBUTE_COUNT && attribute_catalogue[id].internal != 0; }

uint32_t attribute_type(uint32_t id) { return id < HXL_ATTRIBUTE_COUNT ? attribute_catalogue[id].type : type_none; }

// Shapes without an entry, such as K, U and X, accept nothing here; the accessors compare those
// with a single kind instead.
bool shape_accepts_kind(pair_shape shape, uint32_t kind) {
    for (const kind_set& set : class_shape_kinds) {
        if (set.shape != shape) continue;
        for (size_t i = 0; i < set.count; ++i)
            if (set.kinds[i] == kind) return true;
        // Each shape has one entry, so the search can end here.
        return false;
    }
    return false;
}

}  // namespace hxl
