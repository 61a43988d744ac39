// The records of the driver-parameter controls (count, get, set and the list of names) and the value
// forms they carry; little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nrv/ioctl.h"

#define NRV_PARAM_NAME_SIZE 81u        // a registry or lower-case name with its NUL
#define NRV_PARAM_VALUE_SIZE 4224u     // a value in any form; a text holds at most 4223 characters
#define NRV_PARAM_HELP_SIZE 256u
#define NRV_PARAM_LIST_MAX 256u        // values of an integer list

// Types of a parameter, and the forms a value is sent in.
#define NRV_PARAM_INT 0
#define NRV_PARAM_INT_ALT 1
#define NRV_PARAM_TEXT 2
#define NRV_PARAM_INT_LIST 3

// Source flags: the value was last set from the registry.
#define NRV_PARAM_SOURCE_REGISTRY 0x1ull

// The integer-list form of a value.
struct int_array_value {
    uint32_t count;
    uint32_t reserved;
    int32_t values[NRV_PARAM_LIST_MAX];
};
static_assert(sizeof(int_array_value) == 1032);
static_assert(offsetof(int_array_value, values) == 8);

// A value as the type says: an integer at its start, a NUL-terminated text, or an integer list.
union param_value {
    int32_t integer;
    char text[NRV_PARAM_VALUE_SIZE];
    int_array_value list;
};
static_assert(sizeof(param_value) == NRV_PARAM_VALUE_SIZE);

#pragma pack(push, 1)

// GET_PARAM: the registry name in, the rest out.
struct param_record {
    char registry_name[NRV_PARAM_NAME_SIZE];
    char name[NRV_PARAM_NAME_SIZE];     // lower case
    uint8_t reserved[2];
    uint32_t read_only;
    param_value default_value;
    uint32_t visible;
    int32_t type;                       // NRV_PARAM_INT .. NRV_PARAM_INT_LIST
    char help[NRV_PARAM_HELP_SIZE];
    int32_t minimum;
    int32_t maximum;
    param_value current_value;
    uint64_t source_flags;              // NRV_PARAM_SOURCE_*
};
static_assert(sizeof(param_record) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_PARAM));
static_assert(offsetof(param_record, name) == 81);
static_assert(offsetof(param_record, reserved) == 162);
static_assert(offsetof(param_record, read_only) == 164);
static_assert(offsetof(param_record, default_value) == 168);
static_assert(offsetof(param_record, visible) == 4392);
static_assert(offsetof(param_record, type) == 4396);
static_assert(offsetof(param_record, help) == 4400);
static_assert(offsetof(param_record, minimum) == 4656);
static_assert(offsetof(param_record, maximum) == 4660);
static_assert(offsetof(param_record, current_value) == 4664);
static_assert(offsetof(param_record, source_flags) == 8888);

// SET_PARAM, and the front end's registry step.
struct param_set_record {
    char registry_name[NRV_PARAM_NAME_SIZE];
    uint8_t reserved[3];
    int32_t form;                       // the form the value is sent in
    param_value value;
    uint64_t source_flags;
};
static_assert(sizeof(param_set_record) == NRV_IOCTL_SIZE(NRV_IOCTL_SET_PARAM));
static_assert(offsetof(param_set_record, reserved) == 81);
static_assert(offsetof(param_set_record, form) == 84);
static_assert(offsetof(param_set_record, value) == 88);
static_assert(offsetof(param_set_record, source_flags) == 4312);

#pragma pack(pop)

struct ctl_param_count {
    uint32_t count;
    uint32_t names_size;                // count x NRV_PARAM_NAME_SIZE: what GET_PARAM_NAMES must be offered
};
static_assert(sizeof(ctl_param_count) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_PARAM_COUNT));
static_assert(offsetof(ctl_param_count, names_size) == 4);

// GET_PARAM_NAMES: the names follow this header in the caller's buffer, each ended by a NUL; the header
// is not written back.
struct ctl_param_names {
    uint32_t size;
    uint32_t reserved;
};
static_assert(sizeof(ctl_param_names) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_PARAM_NAMES));
static_assert(offsetof(ctl_param_names, reserved) == 4);
