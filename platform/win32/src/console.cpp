// wprintf and fwprintf over 16-bit formats, read as the Windows C runtime reads them, turned into UTF-8
// and written to the narrow streams (glibc's wide streams are never used, so narrow and wide output
// keep their order). A conversion the programs do not use is refused rather than guessed at.
#include <errno.h>

#include <cstdio>
#include <string>

#include "win32_internal.h"

namespace nrvwin32 {

namespace {

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// One conversion's flags, width, precision and length as written.
struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    std::string length;  // "", "h", "l", "ll", "z"
    char16_t conversion = 0;
};

// Pads text (counted in characters of its UTF-16 form) to the width, on the left unless '-'.
void append_padded(std::string* out, const std::u16string& text, const Spec& spec) {
    std::u16string shown = spec.precision >= 0 && static_cast<size_t>(spec.precision) < text.size()
                               ? text.substr(0, static_cast<size_t>(spec.precision))
                               : text;
    const std::string narrow = to_utf8(shown);
    const size_t pad = spec.width > 0 && static_cast<size_t>(spec.width) > shown.size()
                           ? static_cast<size_t>(spec.width) - shown.size()
                           : 0;
    const bool left = spec.flags.find('-') != std::string::npos;
    if (!left) out->append(pad, ' ');
    out->append(narrow);
    if (left) out->append(pad, ' ');
}

std::u16string wide_text(const WCHAR* s) { return s == nullptr ? std::u16string(u"(null)") : std::u16string(s); }
std::u16string narrow_text(const char* s) { return to_utf16(s == nullptr ? "(null)" : s); }

// A number through the C library's own formatting, with the conversion rebuilt in narrow form.
template <typename T>
void append_number(std::string* out, const Spec& spec, const char* length, T value) {
    std::string format = "%" + spec.flags;
    if (spec.width >= 0) format += std::to_string(spec.width);
    if (spec.precision >= 0) format += "." + std::to_string(spec.precision);
    format += length;
    format += static_cast<char>(spec.conversion);
    // A width or precision may ask for more than any fixed buffer holds; the text is measured first.
    const int n = snprintf(nullptr, 0, format.c_str(), value);
    if (n <= 0) return;
    std::string text(static_cast<size_t>(n) + 1, '\0');
    snprintf(text.data(), text.size(), format.c_str(), value);
    out->append(text.data(), static_cast<size_t>(n));
}

bool append_conversion(std::string* out, const Spec& spec, va_list* args) {
    const std::string& l = spec.length;
    switch (spec.conversion) {
    case u'd':
    case u'i':
        if (l == "ll") append_number(out, spec, "ll", va_arg(*args, long long));
        else if (l == "l") append_number(out, spec, "l", va_arg(*args, long));
        else if (l == "z") append_number(out, spec, "z", va_arg(*args, ssize_t));
        else append_number(out, spec, l == "h" ? "h" : "", va_arg(*args, int));
        return true;
    case u'u':
    case u'x':
    case u'X':
    case u'o':
        if (l == "ll") append_number(out, spec, "ll", va_arg(*args, unsigned long long));
        else if (l == "l") append_number(out, spec, "l", va_arg(*args, unsigned long));
        else if (l == "z") append_number(out, spec, "z", va_arg(*args, size_t));
        else append_number(out, spec, l == "h" ? "h" : "", va_arg(*args, unsigned int));
        return true;
    case u'c': {
        const int c = va_arg(*args, int);
        const std::u16string text =
            l == "h" ? to_utf16(std::string(1, static_cast<char>(c))) : std::u16string(1, static_cast<char16_t>(c));
        append_padded(out, text, spec);
        return true;
    }
    case u's':
        append_padded(out, l == "h" ? narrow_text(va_arg(*args, const char*)) : wide_text(va_arg(*args, const WCHAR*)),
                      spec);
        return true;
    case u'S':
        append_padded(out, l == "l" ? wide_text(va_arg(*args, const WCHAR*)) : narrow_text(va_arg(*args, const char*)),
                      spec);
        return true;
    case u'p': {
        char buffer[32];
        snprintf(buffer, sizeof buffer, "%p", va_arg(*args, void*));
        append_padded(out, to_utf16(buffer), spec);
        return true;
    }
    default:
        return false;
    }
}

// The whole output in UTF-8, or false for a format it does not read.
bool format_wide(std::string* out, const WCHAR* format, va_list* args) {
    std::u16string literal;
    for (const WCHAR* p = format; *p != 0;) {
        if (*p != u'%') {
            literal.push_back(*p++);
            continue;
        }
        out->append(to_utf8(literal));
        literal.clear();
        ++p;
        if (*p == u'%') {
            out->push_back('%');
            ++p;
            continue;
        }
        Spec spec;
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0')
            spec.flags.push_back(static_cast<char>(*p++));
        if (*p == u'*') {
            spec.width = va_arg(*args, int);
            if (spec.width < 0) {
                spec.flags.push_back('-');
                spec.width = -spec.width;
            }
            ++p;
        } else {
            for (spec.width = is_digit(*p) ? 0 : -1; is_digit(*p); ++p) spec.width = spec.width * 10 + (*p - u'0');
        }
        if (*p == u'.') {
            ++p;
            spec.precision = 0;
            if (*p == u'*') {
                spec.precision = va_arg(*args, int);
                ++p;
            } else {
                for (; is_digit(*p); ++p) spec.precision = spec.precision * 10 + (*p - u'0');
            }
        }
        if (*p == u'h' || *p == u'z') {
            spec.length = static_cast<char>(*p++);
        } else if (*p == u'l') {
            spec.length = "l";
            if (*++p == u'l') {
                spec.length = "ll";
                ++p;
            }
        }
        spec.conversion = *p;
        if (spec.conversion == 0 || !append_conversion(out, spec, args)) return false;
        ++p;
    }
    out->append(to_utf8(literal));
    return true;
}

int write_wide(FILE* stream, const WCHAR* format, va_list* args) {
    std::string text;
    if (stream == nullptr || format == nullptr || !format_wide(&text, format, args)) {
        errno = EINVAL;
        return -1;
    }
    if (fwrite(text.data(), 1, text.size(), stream) != text.size()) return -1;
    return static_cast<int>(text.size());
}

}  // namespace

}  // namespace nrvwin32

int wprintf(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = nrvwin32::write_wide(stdout, format, &args);
    va_end(args);
    return n;
}

int fwprintf(FILE* stream, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = nrvwin32::write_wide(stream, format, &args);
    va_end(args);
    return n;
}
