// The driver's parameters from the programs' side: through the control device while the driver is
// loaded, in the registry when forced without it, and persisted there on request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nrvtools/records.h"
#include "win32/windows.h"

namespace nrvtools {

constexpr uint32_t param_flag_force = 0x1;
constexpr uint32_t param_flag_persist = 0x2;

// Result when no driver is loaded and nothing may be done without one.
constexpr int param_no_driver = 22;
// A registry value of the wrong type.
constexpr int param_bad_format = 11;

// handle: the open control device, or INVALID_HANDLE_VALUE when none is open.
int config_param_get(HANDLE handle, param_record* record, uint32_t flags);
int config_param_set(HANDLE handle, param_set_record* record, uint32_t flags);
int config_param_count(HANDLE handle, param_count_record* count);
int config_param_names(HANDLE handle, param_names_header* list);
// The number of parameters with a new array of records (the caller's, freed with delete[]), or 0 or less.
int config_param_enumerate(HANDLE handle, param_record** records);

int registry_read_dword(const char* name, uint32_t* value);
int registry_read_string(const char* name, char* text);  // param_text_size bytes
int registry_write_dword(const char* name, uint32_t value);
int registry_write_string(const param_set_record* record, const char* text);
int32_t registry_bypass_ecc();

int int_array_parse(char* text, int_array_value* value);
int int_array_format(const int_array_value* value, char* text, size_t size);

// The management library's form: no flags, never reads the registry, a set always persists.
int library_param_get(HANDLE handle, param_record* record);
int library_param_set(HANDLE handle, param_set_record* record);

}  // namespace nrvtools
