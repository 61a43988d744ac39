// Bounded formatting with the kernel's safe-string rules, and number parsing without a runtime library.
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"

static SIZE_T knrv_bounded_length(const char* text, SIZE_T size) {
    SIZE_T n = 0;
    while (n < size && text[n] != '\0') {
        n++;
    }
    return n;
}

int knrv_vsnprintf(char* buffer, SIZE_T size, const char* format, va_list args) {
    if (size == 0) {
        size = KNRV_FORMAT_DEFAULT_SIZE;
    }
    if (size > NTSTRSAFE_MAX_CCH) {
        // The safe-string rules store nothing but an empty text for a size that large.
        if (buffer != nullptr) {
            buffer[0] = '\0';
        }
        return 0;
    }
    char* out = buffer;
    if (out == nullptr) {
        out = (char*)ExAllocatePoolWithTag(knrv_globals.pool_type, size, KNRV_FORMAT_SCRATCH_TAG);
        if (out == nullptr) {
            return -KNRV_ENOMEM;
        }
    }
    out[0] = '\0';
    // Truncation is the intended bound, so an overflow status is not a failure here.
    (void)RtlStringCbVPrintfA(out, size, format, args);
    SIZE_T length = knrv_bounded_length(out, size);
    if (length == size) {
        length = size - 1;
        out[length] = '\0';
    }
    if (buffer == nullptr) {
        ExFreePoolWithTag(out, KNRV_FORMAT_SCRATCH_TAG);
    }
    return (int)length;
}

int knrv_snprintf(char* buffer, SIZE_T size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = knrv_vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

static int knrv_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Digits a text that runs to its end may have before it counts as out of range; the limits differ
// by width. Bases other than 2, 8, 10 and 16 allow none.
static unsigned knrv_digit_limit(unsigned base, bool wide) {
    switch (base) {
    case 2: return wide ? 64 : 32;
    case 8: return wide ? 22 : 11;
    case 10: return wide ? 20 : 10;
    case 16: return wide ? 16 : 8;
    default: return 0;
    }
}

static ULONGLONG knrv_parse_unsigned(const char* text, const char** end, unsigned base, bool wide) {
    const ULONGLONG all_ones = wide ? ~0ull : 0xFFFFFFFFull;
    if (text == nullptr || base > 16) {
        if (end != nullptr) {
            *end = text;
        }
        return 0;
    }
    const char* p = text;
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }
    ULONGLONG value = 0;
    unsigned digits = 0;
    bool overflow = false;
    for (;; p++) {
        const int d = knrv_digit_value(*p);
        if (d < 0 || (unsigned)d >= base) {
            break;
        }
        // A value past the width would otherwise wrap silently into a small wrong number.
        if (value > (all_ones - (ULONGLONG)d) / base) {
            overflow = true;
        }
        value = (value * base + (ULONGLONG)d) & all_ones;
        digits++;
    }
    if (end != nullptr) {
        *end = p;
    }
    if (overflow) {
        return all_ones;
    }
    if (*p == '\0' && digits > knrv_digit_limit(base, wide)) {
        return all_ones;
    }
    return value;
}

ULONG knrv_strtoul(const char* text, const char** end, unsigned base) {
    return (ULONG)knrv_parse_unsigned(text, end, base, false);
}

ULONGLONG knrv_strtoull(const char* text, const char** end, unsigned base) {
    return knrv_parse_unsigned(text, end, base, true);
}
