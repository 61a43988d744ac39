// UTF-8 / UTF-16 conversions and the case folding the stores use for names. One place for both, so
// the kernel and user-mode stand-ins narrow and compare text the same way.
#pragma once

#include <string>
#include <string_view>

namespace nrvstore {

// Invalid input (a lone surrogate, a bad UTF-8 sequence) becomes U+FFFD; nothing is dropped silently.
std::string utf8_from_utf16(std::u16string_view text);
std::u16string utf16_from_utf8(std::string_view text);

// Names compare case-insensitively with ASCII folding; other characters compare exactly.
bool names_equal(std::string_view a, std::string_view b);
// Sort order of names: ASCII case folded, then byte order.
bool name_less(std::string_view a, std::string_view b);

}  // namespace nrvstore
