// Counted-string helpers of the front end.
#include "nrv-port/windows/ntdrv/unicode.h"

#include <cstring>

#include "nrv-port/knrv_log.h"

// Moves names between narrow text and wide counted strings that live in the caller's
// nrv_unicode_buffer. Both builders fill chars, keep one slot free and leave the terminator and
// the UNICODE_STRING fields to nrv_unicode_finish. Since string.Buffer points into the same
// struct, a plain copy of the struct would still refer to the original's characters.
SIZE_T nrv_u16_length(const WCHAR* text) {
    SIZE_T n = 0;
    while (text[n]) ++n;
    return n;
}

static void nrv_unicode_finish(nrv_unicode_buffer* out, SIZE_T chars) {
    out->chars[chars] = 0;
    out->string.Buffer = out->chars;
    // Length is in bytes without the terminator: 5 characters give 10, while MaximumLength covers
    // the whole array.
    out->string.Length = (USHORT)(chars * sizeof(WCHAR));
    out->string.MaximumLength = (USHORT)sizeof(out->chars);
}

void nrv_unicode_from(nrv_unicode_buffer* out, const char* narrow) {
    SIZE_T i = 0;
    // The step through UCHAR stops a byte such as 0xE9 from sign-extending to 0xFFE9.
    for (; narrow[i] && i + 1 < NRV_UNICODE_CHARS; ++i) out->chars[i] = (WCHAR)(UCHAR)narrow[i];
    nrv_unicode_finish(out, i);
}

void nrv_unicode_format(nrv_unicode_buffer* out, const WCHAR* format, int a, int b) {
    const int args[2] = {a, b};
    int next = 0;
    SIZE_T n = 0;
    for (SIZE_T i = 0; format[i] && n + 1 < NRV_UNICODE_CHARS; ++i) {
        // A third %d finds next at 2 and is copied as plain text, so args is not read past its
        // end.
        if (format[i] == '%' && format[i + 1] == 'd' && next < 2) {
            char digits[16];
            knrv_snprintf(digits, sizeof(digits), "%d", args[next++]);
            for (SIZE_T d = 0; digits[d] && n + 1 < NRV_UNICODE_CHARS; ++d) out->chars[n++] = (WCHAR)digits[d];
            ++i;
        } else {
            out->chars[n++] = format[i];
        }
    }
    nrv_unicode_finish(out, n);
}

void nrv_narrow_from(char* out, SIZE_T size, const UNICODE_STRING* text) {
    if (size == 0) return;
    const SIZE_T chars = text->Length / sizeof(WCHAR);
    SIZE_T i = 0;
    for (; i < chars && i + 1 < size && text->Buffer[i]; ++i) {
        const WCHAR c = text->Buffer[i];
        out[i] = c < 0x80 ? (char)c : '?';
    }
    out[i] = '\0';
}

static char nrv_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

bool nrv_contains_no_case(const char* haystack, const char* needle) {
    const SIZE_T n = strlen(needle);
    if (n == 0) return false;
    for (const char* h = haystack; *h; ++h) {
        SIZE_T k = 0;
        while (k < n && h[k] && nrv_lower(h[k]) == nrv_lower(needle[k])) ++k;
        if (k == n) return true;
    }
    return false;
}
