// The path translator: drives, the device and long-name prefixes, NUL, the .exe suffix our executables
// lack, and case-insensitive matching of names under the machine root (the system drive).
#include "win32/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <vector>

#include "nrvstore/text.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

constexpr std::u16string_view device_prefix = u"\\\\.\\";
constexpr std::u16string_view long_name_prefix = u"\\\\?\\";
constexpr std::u16string_view volume_prefix = u"volume{";
constexpr std::u16string_view null_device_name = u"nul";
constexpr std::u16string_view exe_suffix = u".exe";
constexpr char null_device[] = "/dev/null";
constexpr char16_t system_drive = u'c';  // the machine root
constexpr char16_t linux_drive = u'z';   // Linux's own /, where the current directory always is

char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool starts_folded(std::u16string_view text, std::u16string_view lower) {
    if (text.size() < lower.size()) return false;
    for (size_t i = 0; i < lower.size(); ++i)
        if (fold(text[i]) != lower[i]) return false;
    return true;
}

bool equal_folded(std::u16string_view text, std::u16string_view lower) {
    return text.size() == lower.size() && starts_folded(text, lower);
}

bool ends_folded(std::u16string_view text, std::u16string_view lower) {
    return text.size() >= lower.size() && equal_folded(text.substr(text.size() - lower.size()), lower);
}

// What Windows refuses in a name; ':' is refused too, except as the drive's own.
bool refused_char(char16_t c) {
    return c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*' || c == u':';
}

bool device_name_char(char16_t c) {
    return ascii_letter(c) || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-' || c == u'$';
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

DWORD translate_device(std::u16string_view after_prefix, LinuxPath* out) {
    const size_t end = after_prefix.find(u'\\');
    const std::u16string_view name = after_prefix.substr(0, end);
    std::string lower;
    for (char16_t c : name) {
        if (refused_char(c)) return ERROR_INVALID_NAME;
        // Only a plain component can name a socket: nothing may climb out of the dev folder.
        if (!device_name_char(c)) return ERROR_FILE_NOT_FOUND;
        lower.push_back(static_cast<char>(fold(c)));
    }
    std::string root;
    if (lower.empty() || !machine_root(&root)) return ERROR_FILE_NOT_FOUND;
    out->device = true;
    out->path = root + "/dev/" + lower;
    if (end != std::u16string_view::npos) out->rest = after_prefix.substr(end);
    return ERROR_SUCCESS;
}

// The entry of dir called name: the exact one first, else one that matches with ASCII case folded (the
// first in name order when several do); "" when there is none.
std::string match_entry(const std::string& dir, const std::string& name) {
    if (exists(dir + "/" + name)) return name;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return "";
    std::string best;
    while (const dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        if (!nrvstore::names_equal(entry, name)) continue;
        // Ties in name order (the same letters in other cases) go by the bytes, so the choice is stable.
        if (best.empty() || nrvstore::name_less(entry, best) || (!nrvstore::name_less(best, entry) && entry < best))
            best = entry;
    }
    ::closedir(d);
    return best;
}

std::string join(const std::string& base, const std::vector<std::string>& parts) {
    std::string path = base;
    for (const std::string& p : parts) {
        if (!path.empty() && path.back() != '/') path += '/';
        path += p;
    }
    return path;
}

enum class Base { machine_root, linux_root, current_directory };

// The names of text from position at, resolved by their text as Windows does: "." goes, ".." takes the
// folder before it and never climbs above a drive's root, so nothing reaches outside the machine root.
std::vector<std::u16string> resolved_names(const std::u16string& text, size_t at, Base base) {
    std::vector<std::u16string> parts;
    for (size_t start = at; start <= text.size();) {
        size_t end = text.find(u'\\', start);
        if (end == std::u16string::npos) end = text.size();
        const std::u16string part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == u".") continue;
        if (part == u"..") {
            if (!parts.empty() && parts.back() != u"..")
                parts.pop_back();
            else if (base == Base::current_directory)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    return parts;
}

// Under the machine root each name takes the entry it matches; from the first that matches none, the
// names stay as written (they are new).
void match_names(const std::string& root, std::vector<std::string>* names) {
    std::string dir = root;
    for (std::string& n : *names) {
        const std::string entry = match_entry(dir, n);
        if (entry.empty()) return;
        n = entry;
        dir += "/" + n;
    }
}

// Our executables have no suffix: a missing name.exe is the name alone, when that exists.
std::string without_exe_suffix(const std::string& prefix, std::vector<std::string> names, Base base,
                               const std::string& path) {
    if (names.empty() || names.back().size() <= exe_suffix.size() ||
        !ends_folded(to_utf16(names.back()), exe_suffix) || exists(path))
        return path;
    names.back().resize(names.back().size() - exe_suffix.size());
    if (base == Base::machine_root) {
        const std::vector<std::string> folder(names.begin(), names.end() - 1);
        const std::string entry = match_entry(join(prefix, folder), names.back());
        if (!entry.empty()) names.back() = entry;
    }
    const std::string candidate = join(prefix, names);
    return exists(candidate) ? candidate : path;
}

}  // namespace

DWORD translate_path(std::u16string_view name, LinuxPath* out) {
    *out = LinuxPath{};
    if (name.empty()) return ERROR_PATH_NOT_FOUND;
    if (name.substr(0, device_prefix.size()) == device_prefix)
        return translate_device(name.substr(device_prefix.size()), out);

    std::u16string text(name);
    for (char16_t& c : text)
        if (c == u'/') c = u'\\';
    if (text.compare(0, long_name_prefix.size(), long_name_prefix) == 0) {
        text.erase(0, long_name_prefix.size());
        // A volume's name needs the storage inventory.
        if (starts_folded(text, volume_prefix)) return ERROR_PATH_NOT_FOUND;
        const bool drive_path = text.size() >= 2 && ascii_letter(text[0]) && text[1] == u':' &&
                                (text.size() == 2 || text[2] == u'\\');
        if (!drive_path) return ERROR_PATH_NOT_FOUND;
    } else if (text.compare(0, 2, u"\\\\") == 0) {
        return ERROR_PATH_NOT_FOUND;  // no network shares here
    }

    size_t at = 0;
    char16_t drive = 0;
    if (text.size() >= 2 && ascii_letter(text[0]) && text[1] == u':') {
        drive = fold(text[0]);
        at = 2;
    }
    for (size_t i = at; i < text.size(); ++i)
        if (refused_char(text[i])) return ERROR_INVALID_NAME;
    const bool rooted = at < text.size() && text[at] == u'\\';
    Base base;
    if (drive == 0 || drive == linux_drive) {
        base = rooted ? Base::linux_root : Base::current_directory;
    } else if (drive == system_drive) {
        base = Base::machine_root;  // C:'s own current folder is its root
    } else {
        return ERROR_PATH_NOT_FOUND;
    }

    const std::vector<std::u16string> parts = resolved_names(text, at, base);
    if (!parts.empty() && equal_folded(parts.back(), null_device_name)) {
        out->path = null_device;
        return ERROR_SUCCESS;
    }
    std::vector<std::string> names;
    for (const std::u16string& p : parts) names.push_back(to_utf8(p));
    std::string prefix;
    if (base == Base::machine_root) {
        if (!machine_root(&prefix)) return ERROR_FILE_NOT_FOUND;
        match_names(prefix, &names);
    } else if (base == Base::linux_root) {
        prefix = "/";
    }
    const std::string path = join(prefix, names);
    out->path = path.empty() ? "." : without_exe_suffix(prefix, names, base, path);
    return ERROR_SUCCESS;
}

}  // namespace nrvwin32
