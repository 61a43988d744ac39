// The control records as the programs read and write them (little-endian, byte offsets fixed by the
// driver's interface). Only the fields the programs use are named.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nrvtools {

// NRV_IOCTL_GET_API_VERSION.
struct api_version_record {
    uint32_t major;
    uint32_t minor;
};
static_assert(sizeof(api_version_record) == 8);

// NRV_IOCTL_GET_DEVICE_IDENT.
struct ctldev_info_record {
    uint32_t word0;  // left as sent
    uint32_t state;  // 2
    char short_name[33];
    char second_name[33];
    uint8_t reserved[6];
    uint32_t api_major;
    uint32_t api_minor;
};
static_assert(sizeof(ctldev_info_record) == 88);
static_assert(offsetof(ctldev_info_record, state) == 4);
static_assert(offsetof(ctldev_info_record, short_name) == 8);
static_assert(offsetof(ctldev_info_record, second_name) == 41);
static_assert(offsetof(ctldev_info_record, api_major) == 80);

// NRV_IOCTL_GET_VERSION_INFO.
constexpr size_t version_text_size = 1024;
struct version_info {
    uint32_t mode;  // 1 normal, 2 minimal mode
    uint32_t api_major;
    uint32_t api_minor;
    uint32_t reserved[2];
    uint32_t driver_major;
    uint32_t driver_minor;
    uint32_t driver_micro;
    uint32_t driver_build;
    uint8_t lebmap_present;
    uint8_t upgrade_in_progress;
    uint8_t pad[2];
    char version_text[version_text_size];
};
static_assert(sizeof(version_info) == 1064);
static_assert(offsetof(version_info, driver_major) == 20);
static_assert(offsetof(version_info, driver_build) == 32);
static_assert(offsetof(version_info, lebmap_present) == 36);
static_assert(offsetof(version_info, version_text) == 40);

// Driver parameters: NRV_IOCTL_GET_PARAM, NRV_IOCTL_SET_PARAM, NRV_IOCTL_GET_PARAM_COUNT,
// NRV_IOCTL_GET_PARAM_NAMES.
constexpr size_t param_name_size = 81;
constexpr size_t param_text_size = 4224;
constexpr size_t param_description_size = 256;
constexpr size_t int_array_max = 256;

constexpr int32_t param_type_int = 0;
constexpr int32_t param_type_bool = 1;
constexpr int32_t param_type_string = 2;
constexpr int32_t param_type_int_array = 3;

struct int_array_value {
    uint32_t count;
    uint32_t unused;
    int32_t values[int_array_max];
};
static_assert(sizeof(int_array_value) == 1032);

union param_value {
    int32_t integer;
    char text[param_text_size];
    int_array_value array;
};
static_assert(sizeof(param_value) == param_text_size);

struct param_record {
    char name[param_name_size];        // registry name; in: the parameter asked for
    char lower_name[param_name_size];
    uint8_t pad0[2];
    uint32_t read_only;
    param_value default_value;
    uint32_t visible;
    int32_t type;
    char description[param_description_size];
    int32_t minimum;
    int32_t maximum;
    param_value current;
    uint64_t source_flags;
};
static_assert(sizeof(param_record) == 8896);
static_assert(offsetof(param_record, lower_name) == 81);
static_assert(offsetof(param_record, read_only) == 164);
static_assert(offsetof(param_record, default_value) == 168);
static_assert(offsetof(param_record, visible) == 4392);
static_assert(offsetof(param_record, type) == 4396);
static_assert(offsetof(param_record, description) == 4400);
static_assert(offsetof(param_record, minimum) == 4656);
static_assert(offsetof(param_record, maximum) == 4660);
static_assert(offsetof(param_record, current) == 4664);
static_assert(offsetof(param_record, source_flags) == 8888);

struct param_set_record {
    char name[param_name_size];
    uint8_t pad0[3];
    int32_t type;
    param_value value;
    uint64_t source_flags;  // always sent as 0
};
static_assert(sizeof(param_set_record) == 4320);
static_assert(offsetof(param_set_record, type) == 84);
static_assert(offsetof(param_set_record, value) == 88);
static_assert(offsetof(param_set_record, source_flags) == 4312);

struct param_count_record {
    uint32_t count;
    uint32_t name_bytes;  // count * 81
};
static_assert(sizeof(param_count_record) == 8);

// The header of NRV_IOCTL_GET_PARAM_NAMES; the names follow it, each ended by a NUL.
struct param_names_header {
    uint32_t length;  // must be count * 81
    uint32_t reserved;
};
static_assert(sizeof(param_names_header) == 8);

// NRV_IOCTL_REG_READ, NRV_IOCTL_REG_WRITE and the configuration-space controls.
constexpr uint32_t hw_width_reg32 = 2;
constexpr uint32_t hw_width_reg64 = 3;
struct hw_access_record {
    uint32_t segment;
    uint32_t bus;
    uint32_t device;
    uint32_t function;
    uint32_t offset;
    uint32_t width;
    uint32_t count;
    uint32_t reserved;
    uint64_t value;
};
static_assert(sizeof(hw_access_record) == 40);
static_assert(offsetof(hw_access_record, offset) == 16);
static_assert(offsetof(hw_access_record, value) == 32);

// NRV_IOCTL_INFO_PROC: the header; text data follows it.
constexpr size_t proc_key_name_size = 256;
constexpr uint32_t proc_mode_query = 0;
constexpr uint32_t proc_mode_read = 0x100;
constexpr uint32_t proc_mode_write = 0x80;
// The key's type as an answer names it; a directory (1) has no value.
constexpr uint32_t proc_type_dir = 1;
constexpr uint32_t proc_type_int32 = 2;
constexpr uint32_t proc_type_uint32 = 3;
constexpr uint32_t proc_type_uint64 = 4;
constexpr uint32_t proc_type_string = 5;
constexpr uint32_t proc_type_text = 6;
constexpr uint32_t proc_type_seqfile = 7;
struct proc_key_header {
    char name[proc_key_name_size];  // dotted; empty asks for the list of all names
    uint32_t size;
    uint32_t type;
    uint32_t mode;
    uint32_t reserved;
    uint64_t value;
};
static_assert(sizeof(proc_key_header) == 280);
static_assert(offsetof(proc_key_header, size) == 256);
static_assert(offsetof(proc_key_header, type) == 260);
static_assert(offsetof(proc_key_header, mode) == 264);
static_assert(offsetof(proc_key_header, value) == 272);

}  // namespace nrvtools
