// The preallocation list: the driver parameter NRV_PREALLOCATE_MEMORY, a comma-separated list of the
// serial numbers of the cards whose driver preallocates its memory.
#pragma once

#include <cstddef>
#include <string>

namespace hxl {

constexpr char prealloc_parameter[] = "NRV_PREALLOCATE_MEMORY";
constexpr char16_t prealloc_semaphore_name[] = u"prealloc_sema";

// An item of the list equal to the serial; a null or empty list or serial is never one.
bool prealloc_listed(const char* list, const char* serial);
// The list with the serial appended after a comma; false, with nothing written, when the result would
// not fit in limit characters.
bool prealloc_list_add(const std::string& list, const std::string& serial, size_t limit, std::string* out);
// The list without any item equal to the serial.
std::string prealloc_list_remove(const std::string& list, const std::string& serial);

}  // namespace hxl
