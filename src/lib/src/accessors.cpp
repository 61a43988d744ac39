// The accessor family: for every exported row of the catalogue its pair hxl_has_<name> / hxl_<name> and
// its setter, each made from the row by the shape it names. The class shape asks the handle's own class
// which group holds the attribute; the card shape (and its storage-unit and disk siblings) asks the
// class's process-wide map and keeps internal attributes locked without the access code.
#include "attribute_map.h"
#include "catalogue.h"
#include "error.h"
#include "handle.h"
#include "library.h"

namespace hxl {

namespace {

constexpr char empty_text[] = "";

bool card_family(pair_shape shape) {
    return shape == pair_shape::K || shape == pair_shape::U || shape == pair_shape::X;
}

attribute_map& family_map(pair_shape shape) {
    if (shape == pair_shape::U) return vsu_attribute_map();
    if (shape == pair_shape::X) return disk_attribute_map();
    return qrn_attribute_map();
}

uint32_t family_kind(pair_shape shape) {
    if (shape == pair_shape::U) return kind_vsu;
    if (shape == pair_shape::X) return kind_disk;
    return kind_qrn;
}

bool serves_kind(pair_shape shape, uint32_t kind) {
    return card_family(shape) ? kind == family_kind(shape) : shape_accepts_kind(shape, kind);
}

// Zeroes the record; 1 for a null handle, 20 for one whose kind the pair does not serve.
int64_t require_object_kind(hxl_handle* handle, pair_shape shape, hxl_error* error) {
    clear_error(error);
    if (handle == nullptr) return set_error_code(HXL_ERR_INVALID_HANDLE, error);
    if (!serves_kind(shape, handle->object_kind())) return set_error_code(HXL_ERR_UNSUPPORTED_METHOD, error);
    return HXL_SUCCESS;
}

int64_t class_attribute_gate(hxl_handle* handle, uint32_t id, hxl_error* error) {
    uint16_t group = 0;
    if (handle->attribute_group(id, &group, error) != 0) return set_error_code(HXL_ERR_UNSUPPORTED_METHOD, error);
    return HXL_SUCCESS;
}

int64_t family_attribute_gate(hxl_handle* handle, uint32_t id, pair_shape shape, hxl_error* error) {
    if (family_map(shape).group_of(id) == 0) return set_error_code(HXL_ERR_UNSUPPORTED_METHOD, error);
    if (attribute_internal(id) && !library_unlocked() && handle->internal_access() == 0)
        return set_error_format(HXL_ERR_NOT_AVAILABLE, error, catalogue_name(id));
    return HXL_SUCCESS;
}

int64_t attribute_gate(hxl_handle* handle, uint32_t id, pair_shape shape, hxl_error* error) {
    return card_family(shape) ? family_attribute_gate(handle, id, shape, error)
                              : class_attribute_gate(handle, id, error);
}

// The record is not zeroed: it keeps what the fetch left there.
bool has_attribute(hxl_handle* handle, uint32_t id, pair_shape shape, hxl_error* error) {
    if (handle == nullptr) {
        set_error_code(HXL_ERR_INVALID_HANDLE, error);
        return false;
    }
    if (attribute_gate(handle, id, shape, error) != 0) return false;
    // A handle the pair does not serve is never asked to fetch: its class would fill its own cache from
    // a group it does not know.
    if (!serves_kind(shape, handle->object_kind())) {
        set_error_code(HXL_ERR_UNSUPPORTED_METHOD, error);
        return false;
    }
    if (handle->ensure_group(id, error) != 0) return false;
    return handle->check_value(id, error) == 0;
}

bool cache_read(const handle_base& handle, uint32_t id, uint8_t* value) { return handle.cache_get_u8(id, value); }
bool cache_read(const handle_base& handle, uint32_t id, uint16_t* value) { return handle.cache_get_u16(id, value); }
bool cache_read(const handle_base& handle, uint32_t id, uint32_t* value) { return handle.cache_get_u32(id, value); }
bool cache_read(const handle_base& handle, uint32_t id, uint64_t* value) { return handle.cache_get_u64(id, value); }
bool cache_read(const handle_base& handle, uint32_t id, int64_t* value) {
    return handle.cache_get_timestamp(id, value);
}
bool cache_read(const handle_base& handle, uint32_t id, float* value) { return handle.cache_get_float(id, value); }
bool cache_read(const handle_base& handle, uint32_t id, const char** value) {
    return handle.cache_get_string(id, value);
}

// The value in a variable of its cache map's own type, holding the default until it is read.
template <typename T>
T read_attribute(hxl_handle* handle, uint32_t id, pair_shape shape, hxl_error* error, T value) {
    if (require_object_kind(handle, shape, error) != 0) return value;
    if (attribute_gate(handle, id, shape, error) != 0) return value;
    if (handle->ensure_group(id, error) != 0) return value;
    cache_read(*handle, id, &value);
    return value;
}

uint8_t get_U8(hxl_handle* h, uint32_t id, pair_shape s, hxl_error* e) { return read_attribute<uint8_t>(h, id, s, e, 0); }
uint16_t get_U16(hxl_handle* h, uint32_t id, pair_shape s, hxl_error* e) {
    return read_attribute<uint16_t>(h, id, s, e, 0);
}
uint32_t get_U32(hxl_handle* h, uint32_t id, pair_shape s, hxl_error* e) {
    return read_attribute<uint32_t>(h, id, s, e, 0);
}
uint64_t get_U64(hxl_handle* h, uint32_t id, pair_shape s, hxl_error* e) {
    return read_attribute<uint64_t>(h, id, s, e, 0);
}
// Cached as 64 bits like the other type-2 values; the enumeration is the low half.
uint32_t get_ENUM(hxl_handle* h, uint32_t id, pair_shape s, hxl_error* e) {
    return static_cast<uint32_t>(read_attribute<uint64_t>(h, id, s, e, 0));
}
int64_t get_TIME(hxl_handle* h, uint32_t id, pair_shape s, hxl_error* e) {
    return read_attribute<int64_t>(h, id, s, e, 0);
}
float get_FLOAT(hxl_handle* h, uint32_t id, pair_shape s, hxl_error* e) {
    return read_attribute<float>(h, id, s, e, 0.0f);
}
const char* get_TEXT(hxl_handle* h, uint32_t id, pair_shape s, hxl_error* e) {
    return read_attribute<const char*>(h, id, s, e, empty_text);
}

int64_t set_value(handle_base& handle, uint32_t id, uint8_t value, hxl_error* error) {
    return handle.set_u8(id, value, error);
}
int64_t set_value(handle_base& handle, uint32_t id, uint32_t value, hxl_error* error) {
    return handle.set_u32(id, value, error);
}
int64_t set_value(handle_base& handle, uint32_t id, int64_t value, hxl_error* error) {
    return handle.set_timestamp(id, value, error);
}
int64_t set_value(handle_base& handle, uint32_t id, uint64_t value, hxl_error* error) {
    return handle.set_u64(id, value, error);
}

// Every refusal of the gate reads as the attribute not being available.
template <typename T>
int64_t set_attribute(hxl_handle* handle, uint32_t id, pair_shape shape, T value, hxl_error* error) {
    const int64_t code = require_object_kind(handle, shape, error);
    if (code != 0) return code;
    if (family_attribute_gate(handle, id, shape, nullptr) != 0)
        return set_error_format(HXL_ERR_NOT_AVAILABLE, error, catalogue_name(id));
    return set_value(*handle, id, value, error);
}

}  // namespace

}  // namespace hxl

#define HXL_DEFINE_SETTER_GET(id, name, type, shape)
#define HXL_DEFINE_SETTER_SET(id, name, type, shape)                                                  \
    extern "C" int64_t hxl_set_##name(hxl_handle* handle, HXL_SET_VALUE_##type value, hxl_error* error) { \
        static_assert(hxl::pair_shape::shape == hxl::pair_shape::K || hxl::pair_shape::shape == hxl::pair_shape::U); \
        return hxl::set_attribute(handle, id, hxl::pair_shape::shape, value, error);                 \
    }
#define HXL_PAIR(id, name, type, internal, shape, setter, card_group, vsu_group, disk_group)         \
    extern "C" bool hxl_has_##name(hxl_handle* handle, hxl_error* error) {                            \
        return hxl::has_attribute(handle, id, hxl::pair_shape::shape, error);                        \
    }                                                                                                 \
    extern "C" HXL_RESULT_##type hxl_##name(hxl_handle* handle, hxl_error* error) {                   \
        return hxl::get_##type(handle, id, hxl::pair_shape::shape, error);                           \
    }                                                                                                 \
    HXL_DEFINE_SETTER_##setter(id, name, type, shape)
#define HXL_ROW(id, name, type, internal)
#include "hxl/catalogue.def"
#undef HXL_PAIR
#undef HXL_ROW
