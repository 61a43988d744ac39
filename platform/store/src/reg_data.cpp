// Windows value layouts to and from the store's RegValue.
#include "nrvstore/reg_data.h"

#include <cstring>

#include "nrvstore/text.h"

namespace nrvstore {

namespace {

constexpr size_t dword_size = 4;
constexpr size_t qword_size = 8;

}  // namespace

// The low byte goes first: U+20AC becomes AC 20. A character beyond 16 bits arrives as two
// surrogate units and takes four bytes.
void append_utf16le(std::vector<uint8_t>* bytes, std::u16string_view units) {
    for (char16_t c : units) {
        bytes->push_back(static_cast<uint8_t>(c));
        bytes->push_back(static_cast<uint8_t>(c >> 8));
    }
}

std::vector<uint8_t> reg_windows_data(const RegValue& value) {
    std::vector<uint8_t> bytes;
    switch (value.type) {
    case reg_sz:
    case reg_expand_sz: append_utf16le(&bytes, utf16_from_utf8(value.text) + u'\0'); break;
    case reg_multi_sz:
        // The list "a", "b" becomes the units a 0 b 0 0, ten bytes; an empty list is the closing
        // NUL alone, two bytes.
        for (const std::string& s : value.strings) append_utf16le(&bytes, utf16_from_utf8(s) + u'\0');
        append_utf16le(&bytes, std::u16string(1, u'\0'));
        break;
    case reg_dword:
    case reg_qword: {
        const size_t size = value.type == reg_dword ? dword_size : qword_size;
        // 0x12345678 as a DWORD gives 78 56 34 12; bits of number above the type's size are not
        // written.
        for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(value.number >> (8 * i)));
        break;
    }
    default: bytes = value.bytes; break;
    }
    return bytes;
}

bool reg_value_from_windows(const std::string& name, uint32_t type, const uint8_t* data, size_t size,
                            RegValue* value) {
    if (!reg_type_supported(type) || (size != 0 && data == nullptr)) return false;
    *value = RegValue{};
    value->name = name;
    value->type = type;
    switch (type) {
    case reg_sz:
    case reg_expand_sz:
    case reg_multi_sz: {
        if (size & 1) return false;
        std::u16string units(size / 2, u'\0');
        // Copying the bytes unchanged reads them in the host's order, which matches append_utf16le
        // on a little-endian machine. The copy also means data need not be aligned for 16-bit
        // units.
        if (size) std::memcpy(units.data(), data, size);
        if (type != reg_multi_sz) {
            if (!units.empty() && units.back() == u'\0') units.pop_back();
            value->text = utf8_from_utf16(units);
            return true;
        }
        // The last string's terminator and the list's own.
        for (int i = 0; i < 2 && !units.empty() && units.back() == u'\0'; ++i) units.pop_back();
        if (units.empty()) return true;
        size_t start = 0;
        for (;;) {
            // With its two ending NULs gone, a 0 b 0 0 is a 0 b and splits into "a" and "b". An
            // empty string in the middle is kept: a 0 0 b 0 0 gives "a", "" and "b".
            const size_t end = units.find(u'\0', start);
            value->strings.push_back(utf8_from_utf16(
                std::u16string_view(units).substr(start, end == std::u16string::npos ? end : end - start)));
            if (end == std::u16string::npos) return true;
            start = end + 1;
        }
    }
    case reg_dword:
    case reg_qword: {
        const size_t want = type == reg_dword ? dword_size : qword_size;
        if (size != want) return false;
        // The byte is widened before the shift, since a QWORD needs shifts up to 56 and a promoted
        // int has no room for them.
        for (size_t i = 0; i < want; ++i) value->number |= static_cast<uint64_t>(data[i]) << (8 * i);
        return true;
    }
    default:
        if (size) value->bytes.assign(data, data + size);
        return true;
    }
}

}  // namespace nrvstore
