// Small counted-string helpers of the front end: names built from narrow text or a format with two
// numbers, narrowing for comparisons, and a case-blind substring test.
#pragma once

#include <nt/ntddk.h>

#define NRV_UNICODE_CHARS 128u

struct nrv_unicode_buffer {
    WCHAR chars[NRV_UNICODE_CHARS];
    UNICODE_STRING string;
};

SIZE_T nrv_u16_length(const WCHAR* text);
// Widens narrow (truncated to the buffer).
void nrv_unicode_from(nrv_unicode_buffer* out, const char* narrow);
// format holds at most two %d conversions, taken from a and b in order.
void nrv_unicode_format(nrv_unicode_buffer* out, const WCHAR* format, int a, int b);
// Narrows (non-ASCII characters become '?'); always terminated.
void nrv_narrow_from(char* out, SIZE_T size, const UNICODE_STRING* text);
// True when needle occurs in haystack, compared without regard to ASCII case; an empty needle never does.
bool nrv_contains_no_case(const char* haystack, const char* needle);
