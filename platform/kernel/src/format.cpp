// Bounded formatting with the kernel's rules (RtlStringCbPrintfA and its va_list form), shared with
// the debug output: "l" is 32 bits, %I64/%I32/%I sizes, %wZ counted strings, %ws/%S wide strings.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "nrvplat/services.h"
#include "nrvstore/text.h"

namespace nrvplat::detail {

namespace {

// Turns a printf-style format and its arguments into text, one conversion at a time.
// kernel_vformat reads flags, width, precision and size into a Spec, fetches the argument, and
// hands it to put_number or, as finished text, to put_field, which pads it to the width. UTF-16
// strings pass through narrow first to become UTF-8. The Rtl functions build the text in a string,
// then copy what fits into the caller's buffer and terminate it. Arguments must be fetched in the
// order and size the format gives, or those that follow are misread.
enum class Size { deflt, hh, h, l, ll, i64, i32, ptr, w };

struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    // -1 means no precision was given, which is not the same as 0: the number 0 prints as "0" with
    // -1 and as nothing with 0.
    int precision = -1;
    Size size = Size::deflt;
};

void pad(std::string* out, size_t n, char c) { out->append(n, c); }

// The width is a minimum, counted in bytes of the finished UTF-8 text; a longer body is kept
// whole.
void put_field(std::string* out, const Spec& s, const std::string& body) {
    size_t w = s.width > 0 ? (size_t)s.width : 0;
    if (!s.left && body.size() < w) pad(out, w - body.size(), ' ');
    *out += body;
    if (s.left && body.size() < w) pad(out, w - body.size(), ' ');
}

void put_number(std::string* out, const Spec& s, uint64_t magnitude, bool negative, bool is_signed, unsigned base,
                bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string d;
    // Digits come out lowest first and are put in front. A magnitude of 0 yields none, and the
    // precision step below supplies its "0".
    for (uint64_t v = magnitude; v; v /= base) d.insert(d.begin(), digits[v % base]);
    int precision = s.precision < 0 ? 1 : s.precision;
    if (d.size() < (size_t)precision) d.insert(0, (size_t)precision - d.size(), '0');
    std::string prefix;
    if (is_signed) {
        if (negative)
            prefix = "-";
        else if (s.plus)
            prefix = "+";
        else if (s.space)
            prefix = " ";
    }
    if (s.alt && base == 16 && magnitude != 0) prefix += upper ? "0X" : "0x";
    // The octal mark is a leading zero, added only if there is none yet: 8 gives "010", and 0 with
    // precision 0 gives "0".
    if (s.alt && base == 8 && (d.empty() || d[0] != '0')) d.insert(d.begin(), '0');
    size_t w = s.width > 0 ? (size_t)s.width : 0;
    // Zeros go between prefix and digits, so -42 in "%06d" becomes "-00042". Left alignment or an
    // explicit precision turns this off, and put_field pads with spaces.
    if (s.zero && !s.left && s.precision < 0 && prefix.size() + d.size() < w)
        d.insert(0, w - prefix.size() - d.size(), '0');
    put_field(out, s, prefix + d);
}

std::string narrow(const char16_t* text, int precision, bool counted, size_t count) {
    std::u16string_view v;
    if (counted) {
        v = std::u16string_view(text, count);
    } else {
        // The precision is tested before the character is read, so text of at least that many
        // units needs no terminator.
        size_t n = 0;
        while ((precision < 0 || n < (size_t)precision) && text[n]) ++n;
        v = std::u16string_view(text, n);
    }
    // Cuts by UTF-16 units before the conversion, so the UTF-8 result can have more bytes than the
    // precision.
    if (precision >= 0 && v.size() > (size_t)precision) v = v.substr(0, (size_t)precision);
    return nrvstore::utf8_from_utf16(v);
}

}  // namespace

bool kernel_vformat(std::string* out, const char* format, va_list args, size_t limit) {
    // Widths and precisions come from the caller: they saturate instead of overflowing, and nothing past
    // the limit is kept, so "%*d" with a huge width costs no more memory than the caller's buffer.
    const size_t base_size = out->size();
    const int cap = (int)std::min<size_t>(limit, INT32_MAX);
    // Takes 64 bits so that one more digit cannot overflow before the cut: with a cap of 100,
    // "%250d" goes through 2 and 25 and ends at 100.
    auto saturate = [cap](int64_t v) { return (int)std::min<int64_t>(v, cap); };
    va_list ap;
    // Arguments are taken from a copy, so the caller's list is not advanced.
    va_copy(ap, args);
    bool ok = true;
    for (const char* p = format; *p; ++p) {
        // Trims what the last conversion added past the limit, so the excess never grows beyond
        // one conversion's output. Text that was in out before the call is not counted.
        if (out->size() - base_size > limit) out->resize(base_size + limit);
        if (*p != '%') {
            out->push_back(*p);
            continue;
        }
        ++p;
        Spec s;
        for (;; ++p) {
            if (*p == '-')
                s.left = true;
            else if (*p == '+')
                s.plus = true;
            else if (*p == ' ')
                s.space = true;
            else if (*p == '#')
                s.alt = true;
            else if (*p == '0')
                s.zero = true;
            else
                break;
        }
        if (*p == '*') {
            int w = va_arg(ap, int);
            // A negative width argument means left alignment with its absolute value. INT32_MIN
            // has no positive counterpart in int, so it is replaced before the negation could
            // overflow.
            if (w < 0) {
                s.left = true;
                w = w == INT32_MIN ? INT32_MAX : -w;
            }
            s.width = saturate(w);
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') s.width = saturate((int64_t)s.width * 10 + (*p++ - '0'));
        }
        if (*p == '.') {
            ++p;
            s.precision = 0;
            if (*p == '*') {
                int pr = va_arg(ap, int);
                // A negative precision argument counts as none given.
                s.precision = pr < 0 ? -1 : saturate(pr);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') s.precision = saturate((int64_t)s.precision * 10 + (*p++ - '0'));
            }
        }
        // Longer prefixes are tested before the shorter ones they begin with; otherwise "hh" would
        // be taken as "h" and its second letter as the conversion.
        if (p[0] == 'h' && p[1] == 'h') {
            s.size = Size::hh, p += 2;
        } else if (p[0] == 'h') {
            s.size = Size::h, ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            s.size = Size::ll, p += 2;
        } else if (p[0] == 'l') {
            s.size = Size::l, ++p;
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            s.size = Size::i64, p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            s.size = Size::i32, p += 3;
        } else if (p[0] == 'I' || p[0] == 'z') {
            s.size = Size::ptr, ++p;
        } else if (p[0] == 'w') {
            s.size = Size::w, ++p;
        }
        // Decides how much is fetched from the argument list. l and I32 are not included and are
        // read as 32-bit int.
        bool wide64 = s.size == Size::ll || s.size == Size::i64 || s.size == Size::ptr;
        char c = *p;
        switch (c) {
        case '%': out->push_back('%'); break;
        case 'd':
        case 'i': {
            int64_t v;
            if (wide64)
                v = va_arg(ap, long long);
            else if (s.size == Size::hh)
                v = (signed char)va_arg(ap, int);
            else if (s.size == Size::h)
                v = (short)va_arg(ap, int);
            else
                v = va_arg(ap, int);
            // Negating as unsigned is defined for the lowest 64-bit value too, whose magnitude
            // does not fit in a signed one.
            uint64_t mag = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
            put_number(out, s, mag, v < 0, true, 10, false);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint64_t v;
            if (wide64)
                v = va_arg(ap, unsigned long long);
            else if (s.size == Size::hh)
                v = (unsigned char)va_arg(ap, unsigned);
            else if (s.size == Size::h)
                v = (unsigned short)va_arg(ap, unsigned);
            else
                v = va_arg(ap, unsigned);
            unsigned base = c == 'u' ? 10 : c == 'o' ? 8 : 16;
            put_number(out, s, v, false, false, base, c == 'X');
            break;
        }
        case 'p': {
            auto v = (uint64_t)(uintptr_t)va_arg(ap, void*);
            Spec ps = s;
            // Gives 16 uppercase digits without "0x", so 0x1234 prints as 0000000000001234; a
            // larger width still pads with spaces.
            ps.precision = 16;
            ps.alt = false;
            ps.zero = false;
            put_number(out, ps, v, false, false, 16, true);
            break;
        }
        case 'c':
        case 'C': {
            // C is wide unless h is given, and c is wide only with l or w. The argument is fetched
            // as int either way, as variadic calls promote characters.
            bool wide = (c == 'C' && s.size != Size::h) || s.size == Size::l || s.size == Size::w;
            int v = va_arg(ap, int);
            std::string body;
            if (wide) {
                char16_t ch = (char16_t)v;
                body = nrvstore::utf8_from_utf16(std::u16string_view(&ch, 1));
            } else {
                body.push_back((char)v);
            }
            put_field(out, s, body);
            break;
        }
        case 's':
        case 'S': {
            bool wide = (c == 'S' && s.size != Size::h) || s.size == Size::l || s.size == Size::w;
            std::string body;
            if (wide) {
                auto* w = va_arg(ap, const char16_t*);
                body = w ? narrow(w, s.precision, false, 0) : "(null)";
            } else {
                const char* n = va_arg(ap, const char*);
                if (!n) n = "(null)";
                // strnlen stops at the precision, so a buffer without a terminator can be printed
                // with "%.*s".
                size_t len = s.precision < 0 ? std::strlen(n) : strnlen(n, (size_t)s.precision);
                body.assign(n, len);
            }
            put_field(out, s, body);
            break;
        }
        case 'Z': {
            // Only the counted UTF-16 form; the ANSI counted string is not offered.
            if (s.size != Size::w) {
                ok = false;
                break;
            }
            auto* u = va_arg(ap, const UNICODE_STRING*);
            // Length is in bytes, hence the halving; the buffer needs no terminator.
            std::string body = (u && u->Buffer) ? narrow(u->Buffer, s.precision, true, u->Length / 2) : "(null)";
            put_field(out, s, body);
            break;
        }
        default:
            // %n (never written), floating point and anything unknown stop the text: the arguments
            // after an unknown conversion cannot be found.
            ok = false;
            break;
        }
        // A format ending inside a conversion leaves p on the terminator, and the loop's ++p would
        // step past it.
        if (!ok || !*p) break;
    }
    // The loop trims only at the start of a pass, so the last conversion's output is cut here.
    if (out->size() - base_size > limit) out->resize(base_size + limit);
    va_end(ap);
    return ok;
}

}  // namespace nrvplat::detail

extern "C" {

NTSTATUS RtlStringCbVPrintfA(char* pszDest, size_t cbDest, const char* pszFormat, va_list argList) {
    if (cbDest == 0 || cbDest > NTSTRSAFE_MAX_CCH || !pszDest) {
        // A size that is too large still gets an empty string, so the caller does not read old
        // contents; with size 0 nothing may be written.
        if (cbDest > 0 && pszDest) *pszDest = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    if (!pszFormat) {
        *pszDest = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    std::string text;
    // One character past what fits is enough to tell a cut text.
    bool ok = nrvplat::detail::kernel_vformat(&text, pszFormat, argList, cbDest);
    // One byte is kept for the terminator. With cbDest 8, seven characters fit and succeed, while
    // eight are cut to seven and give STATUS_BUFFER_OVERFLOW.
    size_t n = text.size() < cbDest - 1 ? text.size() : cbDest - 1;
    std::memcpy(pszDest, text.data(), n);
    pszDest[n] = '\0';
    // A bad conversion takes precedence over a cut text; what was formatted before it stays in the
    // buffer, terminated.
    if (!ok) return STATUS_INVALID_PARAMETER;
    return text.size() > cbDest - 1 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbPrintfA(char* pszDest, size_t cbDest, const char* pszFormat, ...) {
    va_list ap;
    va_start(ap, pszFormat);
    NTSTATUS st = RtlStringCbVPrintfA(pszDest, cbDest, pszFormat, ap);
    va_end(ap);
    return st;
}

}  // extern "C"
