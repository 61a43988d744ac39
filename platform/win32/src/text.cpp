// UTF-8 <-> UTF-16 for names crossing into Linux; the "ANSI code page" is UTF-8. The stores own the
// conversion, so a name means the same text to the registry and to the file services.
#include "nrvstore/text.h"
#include "win32_internal.h"

namespace nrvwin32 {

std::string to_utf8(const std::u16string& text) { return nrvstore::utf8_from_utf16(text); }

std::u16string to_utf16(const std::string& text) { return nrvstore::utf16_from_utf8(text); }

}  // namespace nrvwin32
