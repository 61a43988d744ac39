// What the machine reads from the driver file without running it: named data sections, and the event
// manifest that names the driver's tracing provider.
#pragma once

#include <string>

#include "nt/base.h"

namespace nrvmachine::detail {

// The bytes of an ELF64 section by name; false when the file is no ELF64 file or has no such section.
bool read_section(const std::string& path, const std::string& name, std::string* out);
// "{01234567-89AB-CDEF-0123-456789ABCDEF}" (braces optional).
bool parse_guid(const std::string& text, GUID* guid);
// The provider of the manifest in ".nrv_manifest": its name and GUID.
bool manifest_provider(const std::string& path, std::string* name, GUID* guid);

}  // namespace nrvmachine::detail
