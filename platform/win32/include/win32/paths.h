// The path translator: the one place a Windows file name becomes a Linux path, for every file, module
// and process routine of the Windows services (and their tests). Not part of what the programs call.
#pragma once

#include <string>
#include <string_view>

#include "win32/windows.h"

namespace nrvwin32 {

struct LinuxPath {
    // A `\\.\NAME[\rest]` name: path is the socket <root>/dev/<name in lower case>, rest what follows it.
    bool device = false;
    std::string path;
    std::u16string rest;
};

// ERROR_SUCCESS with the Linux path, or the Win32 error: ERROR_FILE_NOT_FOUND when the name needs the
// machine root and NRV_SIM_ROOT is unset (or names no device), ERROR_PATH_NOT_FOUND for a drive, share
// or volume that does not exist here, ERROR_INVALID_NAME for a name Windows refuses.
DWORD translate_path(std::u16string_view name, LinuxPath* out);

}  // namespace nrvwin32
