// What the machine reads from the driver file without running it: the event manifest that names the
// driver's tracing provider.
#pragma once

#include <string>

#include "nt/base.h"

namespace nrvmachine::detail {

// "{01234567-89AB-CDEF-0123-456789ABCDEF}" (braces optional).
bool parse_guid(const std::string& text, GUID* guid);
// The provider of the manifest in ".nrv_manifest": its name and GUID.
bool manifest_provider(const std::string& path, std::string* name, GUID* guid);

}  // namespace nrvmachine::detail
