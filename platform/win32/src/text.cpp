// UTF-8 <-> UTF-16 for names crossing into Linux, and the programs' MultiByteToWideChar and
// WideCharToMultiByte; the "ANSI code page" is UTF-8. The stores own the conversion, so a name means the
// same text to the registry and to the file services.
#include <string.h>

#include <string_view>

#include "nrvstore/text.h"
#include "win32_internal.h"

namespace nrvwin32 {

std::string to_utf8(const std::u16string& text) { return nrvstore::utf8_from_utf16(text); }

std::u16string to_utf16(const std::string& text) { return nrvstore::utf16_from_utf8(text); }

namespace {

bool known_code_page(UINT code_page) { return code_page == CP_ACP || code_page == CP_UTF8; }

// The common rules of both directions: a length of -1 takes the text with its NUL, 0 or less than -1
// is refused, as is an output buffer that does not match its size. Answers the converted count, or 0
// with the last error set; a buffer too small holds nothing of the text, or with fits_of the whole
// characters that fit (fits_of answers how many of the converted units those are).
template <class In, class Out, class Convert, class Fits>
int convert(const In* text, int length, Out* out, int out_size, Convert&& conversion, Fits&& fits_of) {
    if (text == nullptr || length == 0 || length < -1 || out_size < 0 || (out == nullptr && out_size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t n = length == -1 ? std::char_traits<In>::length(text) + 1 : static_cast<size_t>(length);
    const auto converted = conversion(std::basic_string_view<In>(text, n));
    if (converted.size() > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int needed = static_cast<int>(converted.size());
    if (out_size == 0) return needed;
    if (needed > out_size) {
        memcpy(out, converted.data(), fits_of(converted, static_cast<size_t>(out_size)) * sizeof(Out));
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(out, converted.data(), converted.size() * sizeof(Out));
    return needed;
}

size_t nothing_fits(const std::u16string&, size_t) { return 0; }

// The bytes of the whole UTF-8 characters within the first room bytes.
size_t whole_characters(const std::string& text, size_t room) {
    size_t n = room < text.size() ? room : text.size();
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

}  // namespace nrvwin32

extern "C" int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int length, LPWSTR out, int out_size) {
    using namespace nrvwin32;
    if (!known_code_page(code_page) || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return convert(
        text, length, out, out_size, [](std::string_view s) { return nrvstore::utf16_from_utf8(s); }, nothing_fits);
}

extern "C" int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR text, int length, LPSTR out, int out_size,
                                   LPCSTR default_char, LPBOOL used_default) {
    using namespace nrvwin32;
    // Every character has a UTF-8 form, so no default character is ever used; for CP_UTF8 Windows
    // refuses to be asked at all.
    if (!known_code_page(code_page) || flags != 0 ||
        (code_page == CP_UTF8 && (default_char != nullptr || used_default != nullptr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A buffer too small keeps the whole characters that fit, as on Windows.
    const int n = convert(
        text, length, out, out_size, [](std::u16string_view s) { return nrvstore::utf8_from_utf16(s); },
        whole_characters);
    if (n != 0 && used_default != nullptr) *used_default = FALSE;
    return n;
}
