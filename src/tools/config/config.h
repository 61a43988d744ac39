// nrv-config's own pieces shared between its files: the usage text, the value type chosen by name, and
// the parameter printers.
#pragma once

#include <cstdint>

#include "nrv/params.h"

namespace nrvconfig {

// Type for a name that is none.
constexpr int32_t param_type_none = 4;

void print_config_usage(const char* program);
// 2 for the three string parameters, 0 for every other name, 4 for a null name.
int32_t param_type_from_name(const char* name);

// Records the driver hides are printed only with internal set.
void print_param(const param_record* record, bool internal);
void print_param_verbose(const param_record* record, bool internal);
void print_param_chosen(const param_record* record, bool verbose, bool internal);

}  // namespace nrvconfig
