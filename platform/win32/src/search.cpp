// Where things are: the program's own path, the temporary folder, the file search of SearchPathW (never
// the current directory or PATH for a bare name), environment expansion and the system time.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "win32/paths.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

// Order matters: trusted_folders() appends these after the program's own folder, and SearchPathW
// takes the first hit, so System32 wins over C:\Windows.
constexpr const char16_t* system_folders[] = {u"C:\\Windows\\System32", u"C:\\Windows"};

// readlink writes no NUL and returns the length, so the string is built from n; a failure gives an
// empty string.
std::string own_path() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Falls back to the root folder when getcwd fails, so full_name() still has an absolute base to
// join to.
std::string current_directory() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string("/");
}

// The colon counts too, so "C:tool" is looked up as given and not joined to the searched folders.
bool has_folder_part(std::u16string_view name) {
    return name.find_first_of(u"\\/:") != std::u16string_view::npos;
}

// A file (not a folder) at a Windows name.
bool file_at(const std::u16string& name) {
    // Device names are turned away before the stat. stat follows links, so a link to a file counts
    // as a file and a dangling one does not.
    LinuxPath target;
    if (translate_path(name, &target) != ERROR_SUCCESS || target.device) return false;
    struct stat st;
    return ::stat(target.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Adds a separator only when the folder has none at its end: "C:\Windows" and "a.dll" give
// "C:\Windows\a.dll", while own_folder() already ends in one. An empty folder gives the bare name.
std::u16string joined(const std::u16string& folder, const std::u16string& name) {
    if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') return folder + u"\\" + name;
    return folder + name;
}

// The full Windows form of a name looked up as given: a relative one hangs below the current directory.
std::u16string full_name(const std::u16string& name) {
    std::u16string text = name;
    for (char16_t& c : text)
        if (c == u'/') c = u'\\';
    const bool drive = text.size() >= 2 && text[1] == u':';
    if (drive) return text;
    // Rooted names belong to the Linux tree, which is drive Z: here: "/opt/a" becomes "Z:\opt\a".
    if (!text.empty() && text[0] == u'\\') return u"Z:" + text;
    return joined(windows_path(current_directory()), text);
}

// Follows the Win32 length convention: the count includes the NUL when the buffer is too small and
// leaves it out on success. "Z:\opt\tool" has 11 characters, so a size of 11 returns 12 and writes
// nothing, while a size of 12 copies it, returns 11 and sets file_part to buffer + 7. A null
// buffer comes with size 0 and so leaves at the first test, before the copy.
DWORD answer(const std::u16string& found, DWORD size, LPWSTR buffer, LPWSTR* file_part) {
    if (found.size() + 1 > size) return static_cast<DWORD>(found.size() + 1);
    memcpy(buffer, found.c_str(), (found.size() + 1) * sizeof(WCHAR));
    if (file_part != nullptr) {
        const size_t slash = found.rfind(u'\\');
        *file_part = buffer + (slash == std::u16string::npos ? 0 : slash + 1);
    }
    return static_cast<DWORD>(found.size());
}

}  // namespace

std::u16string windows_path(const std::string& linux_path) {
    std::u16string text = to_utf16(linux_path);
    for (char16_t& c : text)
        if (c == u'/') c = u'\\';
    // Only absolute paths get the drive; a relative "a/b" becomes "a\b", and empty text stays
    // empty.
    return !text.empty() && text[0] == u'\\' ? u"Z:" + text : text;
}

std::vector<std::u16string> trusted_folders() {
    std::vector<std::u16string> folders{windows_path(own_folder())};
    for (const char16_t* folder : system_folders) folders.emplace_back(folder);
    return folders;
}

// Keeps the trailing slash: "/opt/app/tool" gives "/opt/app/". If the program's path cannot be
// read, the answer is "/".
std::string own_folder() {
    const std::string path = own_path();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
}

}  // namespace nrvwin32

extern "C" DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    using namespace nrvwin32;
    if (module != nullptr || buffer == nullptr || size == 0) {
        SetLastError(module != nullptr ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string path = windows_path(own_path());
    // Truncation still ends the text with a NUL: with size 5, four characters and the NUL are
    // written and 5 is returned. A complete answer is always below size, so a result equal to size
    // marks a cut one.
    if (path.size() + 1 > size) {
        memcpy(buffer, path.data(), (size - 1) * sizeof(WCHAR));
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    // Clears any earlier error, so that a caller checking for truncation through the last error is
    // not misled.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

extern "C" DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
    using namespace nrvwin32;
    std::string folder = "/tmp";
    // The first variable that is set and not empty wins; later ones are not looked at, and /tmp
    // serves when there is none.
    for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
        const char* value = getenv(name);
        if (value != nullptr && value[0] != '\0') {
            folder = value;
            break;
        }
    }
    std::u16string path = windows_path(folder);
    // The result always ends in a backslash, so callers can append a file name directly. The
    // default gives "Z:\tmp\": 7 on success, or 8, with the NUL, when the buffer is missing or too
    // small.
    if (path.empty() || path.back() != u'\\') path += u'\\';
    if (path.size() + 1 > size || buffer == nullptr) return static_cast<DWORD>(path.size() + 1);
    memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(path.size());
}

extern "C" DWORD SearchPathW(LPCWSTR path, LPCWSTR file, LPCWSTR extension, DWORD size, LPWSTR buffer,
                             LPWSTR* file_part) {
    using namespace nrvwin32;
    if (file == nullptr || file[0] == 0 || (buffer == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string name = file;
    // The extension is added only to a name without a dot: "tool" with ".exe" becomes "tool.exe",
    // "tool.dll" stays as it is.
    if (extension != nullptr && name.rfind(u'.') == std::u16string::npos) name += extension;
    std::vector<std::u16string> candidates;
    if (path != nullptr) {
        const std::u16string folders = path;
        // Splits at semicolons and skips empty entries. For "a;b" the passes start at 0 and 2, and
        // the next start, 4, is past the size 3 and ends the loop.
        for (size_t start = 0; start <= folders.size();) {
            size_t end = folders.find(u';', start);
            if (end == std::u16string::npos) end = folders.size();
            if (end > start) candidates.push_back(joined(folders.substr(start, end - start), name));
            start = end + 1;
        }
    } else if (has_folder_part(name)) {
        candidates.push_back(full_name(name));
    } else {
        // The program's own folder and the system's; the current directory and PATH are never searched.
        for (const std::u16string& folder : trusted_folders()) candidates.push_back(joined(folder, name));
    }
    // Candidates are tried in the order they were gathered, and the first existing file decides,
    // even if the buffer then proves too small for it.
    for (const std::u16string& candidate : candidates)
        if (file_at(candidate)) return answer(candidate, size, buffer, file_part);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

extern "C" DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
    if (source == nullptr || (destination == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string text = source;
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const size_t end = text[i] == u'%' ? text.find(u'%', i + 1) : std::u16string::npos;
        if (end == std::u16string::npos || end == i + 1) {
            // A lone '%' and "%%" stay as written.
            out.push_back(text[i]);
            ++i;
            continue;
        }
        const std::u16string name = text.substr(i + 1, end - i - 1);
        WCHAR value[32768];
        const DWORD n = GetEnvironmentVariableW(name.c_str(), value, 32768);
        // A result of 0 or one that does not fit is treated as unset. With A unset and B set to 1,
        // "%A%B%" keeps "%A", resumes at the second '%', and ends as "%A1".
        if (n == 0 || n >= 32768) {
            // Unset: kept literally, and its closing '%' may open the next one.
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        out.append(value, n);
        i = end + 1;
    }
    // The count includes the NUL on success as well, unlike SearchPathW. When it exceeds size, the
    // destination is left untouched and the caller can retry with the returned size.
    const DWORD needed = static_cast<DWORD>(out.size() + 1);
    if (needed <= size) memcpy(destination, out.c_str(), needed * sizeof(WCHAR));
    return needed;
}

extern "C" void GetSystemTime(SYSTEMTIME* time) {
    if (time == nullptr) return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    // struct tm counts years from 1900 and months from 0, while SYSTEMTIME wants the full year and
    // January as 1. The weekday needs no shift, since both count from Sunday as 0.
    time->wYear = static_cast<WORD>(utc.tm_year + 1900);
    time->wMonth = static_cast<WORD>(utc.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(utc.tm_wday);
    time->wDay = static_cast<WORD>(utc.tm_mday);
    time->wHour = static_cast<WORD>(utc.tm_hour);
    time->wMinute = static_cast<WORD>(utc.tm_min);
    time->wSecond = static_cast<WORD>(utc.tm_sec);
    time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}
