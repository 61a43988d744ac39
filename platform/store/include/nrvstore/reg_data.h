// A value's data as Windows lays it out (UTF-16LE text with its NUL, MULTI_SZ strings each ended and
// the list ended again, little-endian DWORD and QWORD) and the store's RegValue form, both ways. The
// kernel's and the programs' registry routines share it, so both sides read a value the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nrvstore/registry_store.h"

namespace nrvstore {

// UTF-16 units appended as little-endian bytes.
void append_utf16le(std::vector<uint8_t>* bytes, std::u16string_view units);

// The data as Windows holds it: text gets its NUL, a MULTI_SZ list its closing empty string.
std::vector<uint8_t> reg_windows_data(const RegValue& value);

// The store's form of Windows-laid-out data. Text may come without its NUL (one trailing NUL is
// dropped, so it reads back terminated); false for a type the store does not hold, data missing
// behind a size, text of an odd size, or a DWORD or QWORD of another size.
bool reg_value_from_windows(const std::string& name, uint32_t type, const uint8_t* data, size_t size,
                            RegValue* value);

}  // namespace nrvstore
