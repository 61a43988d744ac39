// UTF-8 / UTF-16 conversions and name folding shared by the registry and event stores.
#include "nrvstore/text.h"

#include <cstdint>

namespace nrvstore {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Does no checking of its own: the caller must already have replaced lone surrogates. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back((char)c);
    } else if (c < 0x800) {
        out.push_back((char)(0xC0 | (c >> 6)));
        out.push_back((char)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back((char)(0xE0 | (c >> 12)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (c & 0x3F)));
    } else {
        out.push_back((char)(0xF0 | (c >> 18)));
        out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (c & 0x3F)));
    }
}

// Decodes one UTF-8 character at text[i], advancing i; overlong forms and surrogates are invalid.
char32_t next_utf8(std::string_view text, size_t& i) {
    // The caller guarantees i < text.size(). At least this byte is always consumed, so a decoding
    // loop ends even on malformed input.
    auto b0 = (uint8_t)text[i++];
    if (b0 < 0x80) return b0;
    int extra;
    char32_t c;
    // The smallest value that needs this sequence length; a smaller result is an overlong form,
    // such as C0 80 for zero.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, c = b0 & 0x07, min = 0x10000;
    } else {
        return replacement;
    }
    for (int k = 0; k < extra; ++k) {
        // The offending byte is not consumed, so it is decoded afresh as the next character: E2 41
        // gives U+FFFD and then 'A'.
        if (i >= text.size() || ((uint8_t)text[i] & 0xC0) != 0x80) return replacement;
        c = (c << 6) | ((uint8_t)text[i++] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return replacement;
    return c;
}

// Folds ASCII letters only; bytes of multi-byte UTF-8 characters pass through, so accented letters
// stay case-sensitive.
char fold(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

}  // namespace

std::string utf8_from_utf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            // A surrogate without its partner has no valid UTF-8 form; the unit after it is still
            // converted separately.
            c = replacement;
        }
        put_utf8(out, c);
    }
    return out;
}

std::u16string utf16_from_utf8(std::string_view text) {
    std::u16string out;
    // Enough for any input: a surrogate pair comes from four bytes, and every other unit from at
    // least one.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = next_utf8(text, i);
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back((char16_t)(0xD800 + (c >> 10)));
            out.push_back((char16_t)(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back((char16_t)c);
        }
    }
    return out;
}

bool names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Neither name is less than the other exactly when names_equal holds, so both agree on which names
// are the same.
bool name_less(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Compared unsigned so that non-ASCII bytes sort after ASCII even where char is signed.
        // Folding to upper case puts '_' after the letters.
        auto x = (uint8_t)fold(a[i]), y = (uint8_t)fold(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

}  // namespace nrvstore
