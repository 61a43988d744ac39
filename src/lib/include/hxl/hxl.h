// The management library's exported interface: the error record and its codes, starting and stopping the
// library, the exports on any handle, the card handle's creation and iteration, long-running operations,
// the UUID helpers, and the accessor pairs and setters of every attribute in the catalogue.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hxl {
class handle_base;
}
// A library handle: owned by the caller from its creation until hxl_destroy.
using hxl_handle = hxl::handle_base;

constexpr size_t HXL_MESSAGE_SIZE = 1024;  // at most 1023 characters and the NUL

// Filled by every export that takes one (null is allowed).
struct hxl_error {
    int64_t code;
    char message[HXL_MESSAGE_SIZE];
};
static_assert(sizeof(hxl_error) == 1032);
static_assert(offsetof(hxl_error, message) == 8);

// Codes below HXL_PROVIDER_BASE have built-in messages; codes from there on belong to the message
// providers that programs register.
enum hxl_error_code : int64_t {
    HXL_SUCCESS = 0,
    HXL_ERR_INVALID_HANDLE = 1,
    HXL_ERR_DEVICE_NOT_FOUND = 2,
    HXL_ERR_PERMISSION_DENIED = 3,
    HXL_ERR_INVALID_ATTRIBUTE = 4,
    HXL_ERR_NOT_SETTABLE = 5,
    HXL_ERR_OUT_OF_MEMORY = 6,
    HXL_ERR_GENERIC = 7,
    HXL_ERR_INVALID_STATE = 8,
    HXL_ERR_COMMUNICATION = 9,
    HXL_ERR_CHANNEL_LOCK = 10,
    HXL_ERR_INTERNAL = 11,
    HXL_ERR_MISSING_REQUIRED = 12,
    HXL_ERR_INITIALIZATION = 13,
    HXL_ERR_SYNCHRONIZATION = 14,
    HXL_ERR_OS_NOT_SUPPORTED = 15,
    HXL_ERR_FILE_WRITE = 16,
    HXL_ERR_NOT_AVAILABLE = 17,
    HXL_ERR_NOT_IMPLEMENTED = 18,
    HXL_ERR_FEATURE_NOT_SUPPORTED = 19,
    HXL_ERR_UNSUPPORTED_METHOD = 20,
    HXL_ERR_SHARED_LIBRARY = 21,
    HXL_ERR_INVALID_LEB = 22,
    HXL_ERR_CANCELED = 23,
    HXL_ERR_NOT_DETACHED = 24,
    HXL_ERR_OPERATION_NOT_SUPPORTED = 25,
    HXL_ERR_ALREADY_IN_STATE = 26,
    HXL_ERR_DRIVER_NOT_LOADED = 27,
    HXL_ERR_DRIVER_LOADED = 28,
    HXL_ERR_API_MISMATCH = 29,
    HXL_ERR_IOCTL_LOCK = 30,
    HXL_ERR_NO_PERSISTENT_LEB_MAP = 31,
    HXL_ERR_BUSY = 32,
    HXL_ERR_INVALID_SECTOR_SIZE = 33,
    HXL_ERR_NOT_INITIALIZED = 34,
    HXL_ERR_DEVICE_IO = 35,
    HXL_ERR_INVALID_INPUT = 36,
    HXL_ERR_NV_DATA_SCAN_SKIPPED = 37,
    HXL_ERR_FORMAT_SIZE_ZERO = 38,
    HXL_ERR_FORMAT_SIZE_TOO_LARGE = 39,
    HXL_ERR_FORMAT_SIZE_TOO_SMALL = 40,
    HXL_ERR_DEFAULT_FORMAT_ONLY = 41,
    HXL_ERR_NO_OVERFORMAT = 42,
    HXL_ERR_SECTOR_SIZE_MULTIPLIER = 43,
    HXL_ERR_SECTOR_SIZE_NOT_POWER_OF_TWO = 44,
    HXL_ERR_SECTOR_SIZE_RANGE = 45,
    HXL_ERR_RESERVE_SPACE = 46,
    HXL_ERR_DATA_FORMAT_VERSION = 47,
    HXL_ERR_FULL_SCAN_REQUIRED = 48,
    HXL_ERR_FIRMWARE_VERSION_UNREADABLE = 49,
    HXL_ERR_TVK_NOT_FOUND = 50,
    HXL_ERR_TVK_INVALID = 51,
    HXL_ERR_TVK_NO_FIRMWARE = 52,
    HXL_ERR_FIRMWARE_UP_TO_DATE = 53,
    HXL_ERR_FIRMWARE_UPGRADE_NOT_ALLOWED = 54,
    HXL_ERR_FIRMWARE_ECC_MISMATCH = 55,
    HXL_ERR_SMP_COMMUNICATION = 56,
    HXL_ERR_FIRMWARE_PROGRAMMING = 57,
    HXL_ERR_FIRMWARE_TYPE = 58,
    HXL_ERR_SMP_PROGRAMMING = 59,
    HXL_ERR_TRIM_SERVICE_REGISTRY = 60,
    HXL_ERR_TRIM_SERVICE_STATUS = 61,
    HXL_ERR_NO_FILE_NAME = 62,
    HXL_ERR_MEL_INCOMPATIBLE = 63,
    HXL_ERR_EB_MAP_TRANSFER = 64,
    HXL_ERR_EB_MAP_PERSIST = 65,
    HXL_ERR_CLEAR_FLASH = 66,
    HXL_ERR_CLEAR_ID_FIRMWARE = 67,
    HXL_ERR_CLEAR_FIRMWARE = 68,
    HXL_ERR_REPORT_FILE = 69,
    HXL_ERR_LEB_MAP_BACKUP = 70,
    HXL_ERR_LEB_MAP_CLEAR = 71,
    HXL_ERR_NOT_ATTACHED = 72,
    HXL_ERR_BUFFER_TOO_SMALL = 73,
    HXL_ERR_NO_PPS = 74,
    HXL_ERR_CONFIG_AREA_CORRUPT = 75,
    HXL_ERR_PPS_OPERATION = 76,
    HXL_ERR_PPS_VERSION = 77,
    HXL_ERR_CONFIG_AREA_FULL = 78,
    HXL_ERR_CONFIG_ENTRY_NOT_FOUND = 79,
    HXL_ERR_PPS_ENTRY_CORRUPT = 80,
    HXL_ERR_PPS_KEY = 81,
    HXL_ERR_VSU_FACTORY = 82,
    HXL_ERR_VSU_DELETE = 83,
    HXL_ERR_FIXED_FORMAT = 84,
    HXL_ERR_OBJECT_NOT_FOUND = 85,
    HXL_ERR_SIZE_NOT_SUPPORTED = 86,
    HXL_ERR_DEVICE_LOCKED = 87,
    HXL_ERR_NO_FIRMWARE_UPDATE = 88,
    HXL_ERR_NO_UEFI = 89,
    HXL_ERR_UEFI_PROGRAMMING = 90,
    HXL_ERR_FAST_RESCAN_REQUIRED = 91,
    HXL_ERR_NO_VIRTUAL_CONTROLLERS = 92,
    HXL_ERR_VIRTUAL_CONTROLLER_UNSUITABLE = 93,
    HXL_ERR_VIRTUAL_CONTROLLER_MERGE = 94,
    HXL_ERR_VIRTUAL_CONTROLLER_CHANGE = 95,
    HXL_ERR_RELATED_DEVICE_STATE = 96,
    HXL_ERR_BIVRA_CONVERSION = 97,
    HXL_ERR_GEOMETRY = 98,
    HXL_ERR_NOT_CONTROL_DEVICE = 99,
    HXL_PROVIDER_BASE = 100,
};

// A message provider: the text of a code at or above its key; never null.
using hxl_error_provider = const char* (*)(int64_t code);
constexpr int HXL_PROVIDER_SLOTS = 20;

// The attribute count: ids run from 0 to HXL_ATTRIBUTE_COUNT - 1.
constexpr uint32_t HXL_ATTRIBUTE_COUNT = 373;

// A UUID is 16 bytes in the GUID layout; its text 36 characters and a NUL.
constexpr size_t NRV_UUID_SIZE = 16;
constexpr size_t NRV_UUID_TEXT_SIZE = 37;

// The value an accessor answers for each attribute type, and the value a setter takes.
#define HXL_RESULT_U8 uint8_t
#define HXL_RESULT_U16 uint16_t
#define HXL_RESULT_U32 uint32_t
#define HXL_RESULT_U64 uint64_t
#define HXL_RESULT_ENUM uint32_t
#define HXL_RESULT_TIME int64_t
#define HXL_RESULT_FLOAT float
#define HXL_RESULT_TEXT const char*
#define HXL_SET_VALUE_U8 uint8_t
#define HXL_SET_VALUE_U32 uint32_t
#define HXL_SET_VALUE_ENUM uint64_t
#define HXL_SET_VALUE_TIME int64_t

extern "C" {

// Start and stop. hxl_init initialises COM for the calling thread, keeps the access code and checks the
// first card's interface level; hxl_fini destroys no handle. The code unlocks the internal attributes
// when it equals the process's setting HXL_ACCESS_CODE (a 32-bit number), or the library's default
// while that is unset; hxl_fini locks them again.
int64_t hxl_init(uintptr_t access_code, hxl_error* error);
void hxl_fini(void);
bool hxl_is_driver_loaded(void);

// Error records. hxl_set_error cuts the placeholders out of the code's message; hxl_set_errorf formats a
// built-in message with the arguments and copies a provider's text as it is.
int64_t hxl_set_error(int64_t code, hxl_error* error);
int64_t hxl_set_errorf(int64_t code, hxl_error* error, ...);
// The slot index, or HXL_PROVIDER_SLOTS when every slot holds another key.
int hxl_register_error_messages(uint64_t key, hxl_error_provider provider);

// Any handle.
int64_t hxl_open(hxl_handle* handle, hxl_error* error);
int64_t hxl_close(hxl_handle* handle, hxl_error* error);
bool hxl_is_handle_open(hxl_handle* handle, hxl_error* error);
int64_t hxl_destroy(hxl_handle** handle, hxl_error* error);
int64_t hxl_clear_cache(hxl_handle* handle, hxl_error* error);
int64_t hxl_persistent_paths(hxl_handle* handle, char*** paths, uint16_t* count, hxl_error* error);

// Card handles: created closed, after one open that proves the device answers.
int64_t hxl_qrn_create_by_name(const char* name, hxl_handle** out, hxl_error* error);
int64_t hxl_qrn_create_by_index(uint32_t index, hxl_handle** out, hxl_error* error);
int64_t hxl_qrn_create_by_vsu(hxl_handle* vsu, hxl_handle** out, hxl_error* error);
int64_t hxl_qrn_create_by_copy(hxl_handle* source, hxl_handle** out, hxl_error* error);
bool hxl_qrn_iterate(hxl_handle** handle, uint8_t destroy_previous, hxl_error* error);
int64_t hxl_qrn_get_raw_handle(hxl_handle* handle, uint32_t* os_handle, hxl_error* error);
int64_t hxl_qrn_set_gather_os_storage_fields(uint8_t flag, hxl_error* error);
int32_t hxl_compare_qrn(hxl_handle* first, hxl_handle* second);

// Long-running operations: started on a worker thread, polled, and collected by the wait.
int64_t hxl_op_start(hxl_handle* handle, hxl_error* error);
bool hxl_op_is_running(hxl_handle* handle);
uint8_t hxl_op_get_progress_percent(hxl_handle* handle);
int64_t hxl_op_wait_for_result(hxl_handle* handle, hxl_error* error);

// UUIDs.
int nrv_uuid_unparse(const unsigned char* uuid, char* text);
int nrv_uuid_parse(const char* text, unsigned char* uuid);
void nrv_uuid_generate(unsigned char* uuid);
void nrv_uuid_copy(unsigned char* destination, const unsigned char* source);
void nrv_uuid_str_copy(char* destination, const char* source);
int nrv_uuid_str_compare(const char* first, const char* second);

// The accessor pairs of the catalogue: hxl_has_<name> says whether the value is available, hxl_<name>
// answers it or the type's default (0, 0.0 or an empty text owned by the handle); and the setters.
#define HXL_SETTER_GET(name, type)
#define HXL_SETTER_SET(name, type) int64_t hxl_set_##name(hxl_handle* handle, HXL_SET_VALUE_##type value, hxl_error* error);
#define HXL_PAIR(id, name, type, internal, shape, setter, card_group, vsu_group, disk_group) \
    bool hxl_has_##name(hxl_handle* handle, hxl_error* error);                               \
    HXL_RESULT_##type hxl_##name(hxl_handle* handle, hxl_error* error);                      \
    HXL_SETTER_##setter(name, type)
#define HXL_ROW(id, name, type, internal)
#include "hxl/catalogue.def"
#undef HXL_PAIR
#undef HXL_ROW
#undef HXL_SETTER_GET
#undef HXL_SETTER_SET

}  // extern "C"
