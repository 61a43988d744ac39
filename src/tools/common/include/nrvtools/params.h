// The driver's parameters from the programs' side: through the control device while the driver is
// loaded, in the registry when forced without it, and persisted there on request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nrv/params.h"
#include "win32/windows.h"

namespace nrvtools {

constexpr uint32_t param_flag_force = 0x1;
constexpr uint32_t param_flag_persist = 0x2;

// Result when no driver is loaded and nothing may be done without one.
constexpr int param_no_driver = 22;
// A registry value of the wrong type.
constexpr int param_bad_format = 11;
// An array that cannot be formatted for the registry, or a type that has no registry form.
constexpr int param_persist_failed = 1;

// Where the driver reads its stored parameters, under HKEY_LOCAL_MACHINE.
inline constexpr char16_t param_registry_key[] = u"SYSTEM\\CurrentControlSet\\Services\\nrvdrive\\Parameters";
// A value name in wide characters, without its NUL.
constexpr size_t param_registry_name_max = 127;
// A string value read, in wide characters (8450 bytes).
constexpr size_t param_registry_text_max = 4225;
inline constexpr char param_bypass_ecc_name[] = "BYPASS_ECC";

// handle: the open control device, or INVALID_HANDLE_VALUE when none is open.
// A record read from the registry (forced, no driver) holds the name, the type (0 for a double word, 2
// for a string), the current value and the visible flag; every other field is zero.
int config_param_get(HANDLE handle, param_record* record, uint32_t flags);
int config_param_set(HANDLE handle, param_set_record* record, uint32_t flags);
int config_param_count(HANDLE handle, ctl_param_count* count);
// list->length bytes of names follow the header in the caller's memory; -12 when the request buffer
// cannot be allocated.
int config_param_names(HANDLE handle, ctl_param_names* list);
// The number of parameters with a new array of records (the caller's, freed with delete[]), or 0 or less
// (*records then null).
int config_param_enumerate(HANDLE handle, param_record** records);

// 0, or a registry error code (11 for a value of the wrong type, -12 when memory runs out).
int registry_read_dword(const char* name, uint32_t* value);
int registry_read_string(const char* name, char* text);  // NRV_PARAM_VALUE_SIZE bytes, always terminated
int registry_write_dword(const char* name, uint32_t value);
int registry_write_string(const param_set_record* record, const char* text);
int32_t registry_bypass_ecc();

// 0, or 1 for a null or empty text, no output, or more values than the array holds (the first 256 kept).
int int_array_parse(char* text, int_array_value* value);
// 0, or 1 for missing arguments, a count above 256, or a text that would not fit in size bytes.
int int_array_format(const int_array_value* value, char* text, size_t size);

// The management library's form: no flags, never reads the registry, a set always persists.
int library_param_get(HANDLE handle, param_record* record);
int library_param_set(HANDLE handle, param_set_record* record);

}  // namespace nrvtools
