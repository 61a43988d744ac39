// The library's error records: the message of each code (built in below 100, from a registered provider
// from there on) and the ways library code fills a record.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "hxl/hxl.h"

namespace hxl {

constexpr char unrecognized_error_message[] = "Unrecognized internal error.";

// Zeroes the whole record; a null record is left alone.
void clear_error(hxl_error* error);
// The code and its message with every " '%s'" and then every " %s" cut out; the one way library code
// reports a failure. Answers the code.
int64_t set_error_code(int64_t code, hxl_error* error);
// The code and its built-in message formatted with the arguments; a provider's text is copied as it
// stands, never used as a format. Answers the code.
int64_t set_error_vformat(int64_t code, hxl_error* error, va_list arguments);
int64_t set_error_format(int64_t code, hxl_error* error, ...);
// The message of a code: built in, a provider's, or unrecognized_error_message.
const char* error_message(int64_t code);

}  // namespace hxl
