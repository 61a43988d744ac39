// What the outside programs of the machine share: text conversions, case folding, and whole-file
// reads and writes of Windows names through the Windows services (so every name goes through the one
// path translator).
#pragma once

#include <string>
#include <string_view>

#include "nrvstore/text.h"
#include "win32/windows.h"

namespace nrvprog {

inline std::u16string wide(std::string_view text) { return nrvstore::utf16_from_utf8(text); }
inline std::string narrow(std::u16string_view text) { return nrvstore::utf8_from_utf16(text); }

inline std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

inline bool equal_folded(std::string_view a, std::string_view b) { return nrvstore::names_equal(a, b); }

// The whole file at a Windows name; false with the Win32 error in *error.
inline bool read_whole_file(const std::string& name, std::string* data, DWORD* error) {
    const std::u16string w = wide(name);
    HANDLE f = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return false;
    }
    data->clear();
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(f, buffer, sizeof buffer, &got, nullptr)) {
            *error = GetLastError();
            CloseHandle(f);
            return false;
        }
        if (got == 0) break;
        data->append(buffer, got);
    }
    CloseHandle(f);
    return true;
}

// Writes the file anew; on a failure nothing half-written is left under the name.
inline bool write_whole_file(const std::string& name, const std::string& data, DWORD* error) {
    const std::u16string w = wide(name);
    HANDLE f = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return false;
    }
    DWORD written = 0;
    const bool ok = WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                    written == data.size() && FlushFileBuffers(f);
    if (!ok) *error = GetLastError();
    CloseHandle(f);
    if (!ok) DeleteFileW(w.c_str());
    return ok;
}

}  // namespace nrvprog
