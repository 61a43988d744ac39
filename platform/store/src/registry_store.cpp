// The registry store: key folders, values.json files, and the lock that makes them safe to share.
#include "nrvstore/registry_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "nrvstore/text.h"
#include "store_files.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace nrvstore {

namespace {

using detail::hex_text;
using detail::hex_value;
using detail::parse_hex;

constexpr const char* values_file = "values.json";
constexpr const char* damaged_values_file = "values.json.refused";
constexpr size_t max_name_units = 255;  // longest key name, in UTF-16 units

// Where a path led. While the key is persistent both folders advance together; from the first
// volatile component on only vdir does, and pdir stays at the nearest persistent ancestor. Code
// that touches pdir must therefore look at is_volatile first.
struct Resolved {
    std::vector<std::string> folders;  // escaped folder names, as on disk
    std::vector<std::string> names;    // key names as first written
    bool is_volatile = false;
    fs::path pdir, vdir;  // the key's folder in the persistent tree and in the volatile tree
    fs::path dir() const { return is_volatile ? vdir : pdir; }
};

// The lock file lies outside both trees, so clear_volatile can rename the volatile one away
// without moving the lock that other callers wait on.
struct Trees {
    fs::path persistent, volatile_, lock;
    explicit Trees(const std::string& root)
        : persistent(fs::path(root) / "registry" / "HKLM"),
          volatile_(fs::path(root) / "registry-volatile" / "HKLM"),
          lock(fs::path(root) / "lock" / "registry") {}
};

// Key folders and their values files are taken as they are, never through a link: a link planted in the
// tree must not lead root's writes into a folder it would not write otherwise.
bool is_real_folder(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// The values file is what makes a folder a key. create_key writes it after making the folder, and
// volatile-tree folders that merely mirror a persistent path have none, so neither passes for a
// key.
bool is_key_folder(const fs::path& dir) {
    std::error_code ec;
    return fs::symlink_status(dir / values_file, ec).type() == fs::file_type::regular;
}

// The trees' own folders, when they are there, must be folders and not links.
bool trees_are_real(const fs::path& tree) {
    std::error_code ec;
    for (const fs::path& p : {tree.parent_path(), tree}) {
        // A tree that does not exist yet passes, because create_key makes it on demand. A status
        // that cannot be read is neither of the two types and is refused.
        const fs::file_type type = fs::symlink_status(p, ec).type();
        if (type != fs::file_type::not_found && type != fs::file_type::directory) return false;
    }
    return true;
}

// "a\b" gives "a" and "b"; the empty path gives no parts and stands for HKLM itself. A leading,
// trailing or doubled separator yields an empty part and so -EINVAL.
int split_path(const std::string& path, std::vector<std::string>* parts) {
    parts->clear();
    if (path.empty()) return 0;
    size_t start = 0;
    for (;;) {
        size_t end = path.find('\\', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part.find('\0') != std::string::npos) return -EINVAL;
        // The limit counts UTF-16 units, not bytes: 200 two-byte UTF-8 characters are 400 bytes
        // but 200 units, and pass.
        if (utf16_from_utf8(part).size() > max_name_units) return -EINVAL;
        parts->push_back(part);
        if (end == std::string::npos) return 0;
        start = end + 1;
    }
}

// The folder in dir whose key name equals name case-insensitively ("" when none). With require_key,
// only folders holding a values file count (a folder without one is a creation cut short).
std::string find_folder(const fs::path& dir, const std::string& name, bool require_key) {
    std::error_code ec;
    // The folder keeps the spelling it was created with, so the name cannot be looked up directly
    // and the entries are compared one by one. A folder that is missing or unreadable sets ec and
    // ends the same way as no match.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string folder = it->path().filename().string();
        // Dot names belong to folders that remove_folder has moved aside. No key is hidden by
        // this, as reg_escape_name never produces a leading dot.
        if (folder.empty() || folder[0] == '.') continue;
        if (!is_real_folder(*it)) continue;
        if (!names_equal(reg_unescape_name(folder), name)) continue;
        if (require_key && !is_key_folder(it->path())) continue;
        return folder;
    }
    return "";
}

// Walks the components; on success r describes the key. matched tells how many components were found.
int resolve(const Trees& t, const std::vector<std::string>& parts, Resolved* r, size_t* matched = nullptr) {
    // Checked on each walk, before any folder below is looked at, so callers get -EIO instead of
    // working through a linked tree.
    if (!trees_are_real(t.persistent) || !trees_are_real(t.volatile_)) return -EIO;
    r->pdir = t.persistent;
    r->vdir = t.volatile_;
    r->is_volatile = false;
    r->folders.clear();
    r->names.clear();
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string folder;
        // The persistent tree is asked first and the volatile one only when it has no such key.
        // Once a component is volatile the persistent tree is not asked again, since nothing
        // persistent lies below a volatile key.
        if (!r->is_volatile) folder = find_folder(r->pdir, parts[i], true);
        if (!folder.empty()) {
            r->pdir /= folder;
            // vdir follows by the same folder name even if that folder is not on disk, so volatile
            // keys below a persistent key are found in its mirror.
            r->vdir /= folder;
        } else {
            folder = find_folder(r->vdir, parts[i], true);
            if (folder.empty()) {
                // The number of leading components that exist: for "a\b\c" with only "a" present
                // it is 1. create_key starts creating from there.
                if (matched) *matched = i;
                return -ENOENT;
            }
            r->is_volatile = true;
            r->vdir /= folder;
        }
        r->folders.push_back(folder);
        r->names.push_back(reg_unescape_name(folder));
    }
    if (matched) *matched = parts.size();
    return 0;
}

std::string join(const std::vector<std::string>& names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) s += (i ? "\\" : "") + names[i];
    return s;
}

// The type alone picks the member that is written; data in the others is dropped. value_from_json
// must accept each form written here, or the whole values file counts as damaged.
json value_to_json(const RegValue& v) {
    json j;
    j["name"] = v.name;
    j["type"] = v.type;
    switch (v.type) {
    case reg_sz:
    case reg_expand_sz: j["data"] = v.text; break;
    case reg_multi_sz: j["data"] = v.strings; break;
    // Narrowed so that what is written stays within the range value_from_json demands of a DWORD.
    case reg_dword: j["data"] = (uint32_t)v.number; break;
    case reg_qword: j["data"] = v.number; break;
    default: j["data"] = hex_text(v.bytes); break;
    }
    return j;
}

bool value_from_json(const json& j, RegValue* v) {
    // All three members must be known to exist before the lookups below, because operator[] on a
    // const JSON object may not be used with a missing key.
    if (!j.is_object() || !j.contains("name") || !j.contains("type") || !j.contains("data")) return false;
    if (!j["name"].is_string() || !j["type"].is_number_unsigned()) return false;
    *v = RegValue{};
    v->name = j["name"].get<std::string>();
    v->type = j["type"].get<uint32_t>();
    const json& d = j["data"];
    switch (v->type) {
    case reg_sz:
    case reg_expand_sz:
        if (!d.is_string()) return false;
        v->text = d.get<std::string>();
        return true;
    case reg_multi_sz:
        if (!d.is_array()) return false;
        for (const auto& s : d) {
            if (!s.is_string()) return false;
            v->strings.push_back(s.get<std::string>());
        }
        return true;
    case reg_dword:
    case reg_qword:
        if (!d.is_number_unsigned()) return false;
        v->number = d.get<uint64_t>();
        if (v->type == reg_dword && v->number > 0xFFFFFFFFull) return false;
        return true;
    case reg_binary: return d.is_string() && parse_hex(d.get<std::string>(), &v->bytes);
    default: return false;
    }
}

// The full content of one values.json. Changes are made by loading it, editing it and saving it
// whole, and the order of values is their creation order.
struct KeyFile {
    std::string name;
    std::vector<RegValue> values;
};

// False for text that is not a values file (damaged, cut short, written by hand).
bool parse_key_file(const std::string& text, KeyFile* kf) {
    kf->values.clear();
    try {
        // Broken JSON, a top level that is no object and a missing "values" all throw and end as
        // false. A false result can leave some values already in kf, so callers must not use them.
        json j = json::parse(text);
        kf->name = j.value("name", std::string());
        for (const auto& e : j.at("values")) {
            RegValue v;
            if (!value_from_json(e, &v)) return false;
            kf->values.push_back(std::move(v));
        }
    } catch (const json::exception&) {
        return false;
    }
    return true;
}

// A missing file loads as no values and leaves the name empty, which is why set_value and
// delete_value fill the name in before saving. A damaged file is -EIO, so no caller saves over it
// by accident.
int load(const fs::path& dir, KeyFile* kf) {
    std::string text;
    int rc = detail::read_file((dir / values_file).string(), &text);
    kf->values.clear();
    if (rc == -ENOENT) return 0;  // HKLM itself has no file until a value is set there
    if (rc) return rc;
    return parse_key_file(text, kf) ? 0 : -EIO;
}

// Writes everything in kf and nothing else: a value not loaded into kf first is gone afterwards.
// Callers hold the exclusive lock from load to save.
int save(const fs::path& dir, const KeyFile& kf) {
    json j;
    j["name"] = kf.name;
    j["values"] = json::array();
    for (const auto& v : kf.values) j["values"].push_back(value_to_json(v));
    // Text that is not UTF-8 is stored with replacement characters rather than refused.
    return detail::replace_file((dir / values_file).string(),
                                j.dump(1, '\t', false, json::error_handler_t::replace) + "\n");
}

int valid_value(const RegValue& v) {
    if (!reg_type_supported(v.type)) return -EINVAL;
    if (v.name.find('\0') != std::string::npos) return -EINVAL;
    if (v.type == reg_dword && v.number > 0xFFFFFFFFull) return -EINVAL;
    return 0;
}

// Nanoseconds since 1970, so 1 s and 500 ns give 1000000500. 0 stands for a file that cannot be
// examined, as with HKLM before its first value.
uint64_t mtime_ns(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return (uint64_t)st.st_mtim.tv_sec * 1000000000ull + (uint64_t)st.st_mtim.tv_nsec;
}

// Call it with the lock still held. The time is that of the key's own values file, so creating or
// deleting a subkey does not change it.
void fill_info(const Resolved& r, RegKeyInfo* info) {
    if (!info) return;
    info->path = join(r.names);
    info->name = r.names.empty() ? "" : r.names.back();
    info->is_volatile = r.is_volatile;
    info->last_write_unix_ns = mtime_ns(r.dir() / values_file);
}

// Moves a folder aside, then removes it, so a reader never walks a half-removed key.
void remove_folder(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return;
    // The new name is in the same parent, so the rename stays within one folder, and its leading
    // dot makes lookups and listings pass over it should the removal stop halfway. If the rename
    // fails the folder is removed where it stands.
    fs::path aside = dir.parent_path() / (".del." + detail::unique_suffix());
    if (::rename(dir.c_str(), aside.c_str()) != 0) aside = dir;
    fs::remove_all(aside, ec);
}

}  // namespace

// A type added here also needs its case in value_from_json, which refuses types it does not know,
// and in value_to_json, which would otherwise write only the bytes member.
bool reg_type_supported(uint32_t type) {
    return type == reg_sz || type == reg_expand_sz || type == reg_binary || type == reg_dword ||
           type == reg_multi_sz || type == reg_qword;
}

RegValue RegValue::sz(std::string name, std::string text, uint32_t type) {
    RegValue v;
    v.name = std::move(name);
    v.type = type;
    v.text = std::move(text);
    return v;
}
RegValue RegValue::multi_sz(std::string name, std::vector<std::string> strings) {
    RegValue v;
    v.name = std::move(name);
    v.type = reg_multi_sz;
    v.strings = std::move(strings);
    return v;
}
RegValue RegValue::dword(std::string name, uint32_t value) {
    RegValue v;
    v.name = std::move(name);
    v.type = reg_dword;
    v.number = value;
    return v;
}
RegValue RegValue::qword(std::string name, uint64_t value) {
    RegValue v;
    v.name = std::move(name);
    v.type = reg_qword;
    v.number = value;
    return v;
}
RegValue RegValue::binary(std::string name, std::vector<uint8_t> bytes) {
    RegValue v;
    v.name = std::move(name);
    v.type = reg_binary;
    v.bytes = std::move(bytes);
    return v;
}

// '%' has to be escaped for the way back to be exact: a key named "a%2Fb" is stored as "a%252Fb",
// and without that it would read back as "a/b". A dot is escaped only in first place, so "v1.0"
// stays as it is.
std::string reg_escape_name(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '/')
            out += "%2F";
        else if (c == '%')
            out += "%25";
        else if (c == '.' && i == 0)
            out += "%2E";
        else
            out.push_back(c);
    }
    // An equal name has 11 characters, none escaped above, so index 6 is its dot: "Values.json"
    // becomes "Values%2Ejson". The comparison ignores case, so each spelling is covered.
    if (names_equal(name, values_file)) out.replace(6, 1, "%2E");
    return out;
}

std::string reg_unescape_name(const std::string& folder) {
    std::string out;
    for (size_t i = 0; i < folder.size(); ++i) {
        // A '%' without two hexadecimal digits behind it is kept as it stands, so a folder named
        // "50%" reads as "50%".
        if (folder[i] == '%' && i + 2 < folder.size() && hex_value(folder[i + 1]) >= 0 &&
            hex_value(folder[i + 2]) >= 0) {
            // "%2F" gives 2 << 4 | 15 = 47, the '/' character.
            out.push_back((char)(hex_value(folder[i + 1]) << 4 | hex_value(folder[i + 2])));
            i += 2;
        } else {
            out.push_back(folder[i]);
        }
    }
    return out;
}

// Runs fn on the resolved key under the store's lock: shared for readers, exclusive for writers.
template <class F>
int with_key(const std::string& root, const std::string& path, bool exclusive, F&& fn) {
    // The path is checked before the lock is taken, so a bad name costs no waiting. The lock is
    // released when this returns, after fn, so fn has to finish its reading and writing of files
    // itself. Its result is passed on unchanged.
    Trees t(root);
    std::vector<std::string> parts;
    if (int rc = split_path(path, &parts)) return rc;
    detail::FileLock lock(t.lock.string(), exclusive, detail::FileLock::Use::lock_only);
    if (!lock.held()) return -EIO;
    Resolved r;
    if (int rc = resolve(t, parts, &r)) return rc;
    return fn(r);
}

// Calls fn(folder name) for each subkey folder of the key, persistent and volatile; fn answers false to stop.
template <class F>
void for_each_subkey_folder(const Resolved& r, F&& fn) {
    std::error_code ec;
    for (const fs::path& dir : {r.pdir, r.vdir}) {
        // For a volatile key pdir is still the nearest persistent ancestor, whose subkeys are not
        // this key's.
        if (r.is_volatile && dir == r.pdir) continue;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string folder = it->path().filename().string();
            // Asking for a values file also leaves out the bare mirror folders in the volatile
            // tree, so a persistent subkey with volatile keys below it is not reported a second
            // time.
            if (folder.empty() || folder[0] == '.' || !is_real_folder(*it) || !is_key_folder(it->path())) continue;
            if (!fn(folder)) return;
        }
        ec.clear();
    }
}

RegistryStore::RegistryStore(std::string root) : root_(std::move(root)) {}

int RegistryStore::open_key(const std::string& path, RegKeyInfo* info) const {
    return with_key(root_, path, false, [&](const Resolved& r) {
        fill_info(r, info);
        return 0;
    });
}

// One exclusive lock covers the search and the creation, so two callers cannot both create the
// same key. It does not use with_key, which gives up when a component is missing.
int RegistryStore::create_key(const std::string& path, bool is_volatile, RegKeyInfo* info, bool* created) {
    Trees t(root_);
    std::vector<std::string> parts;
    if (int rc = split_path(path, &parts)) return rc;
    detail::FileLock lock(t.lock.string(), true, detail::FileLock::Use::lock_only);
    if (!lock.held()) return -EIO;
    Resolved r;
    size_t matched = 0;
    int rc = resolve(t, parts, &r, &matched);
    if (created) *created = false;
    if (rc == 0) {
        // An existing key is a success whatever is_volatile asked for; info tells which tree it
        // really lives in.
        fill_info(r, info);
        return 0;
    }
    if (rc != -ENOENT) return rc;
    // The part of the path that exists is resolved again by itself, so r describes the deepest
    // existing key. With "a\b\c" and only "a" present, r stands at "a" and the loop makes "b" and
    // "c".
    std::vector<std::string> found(parts.begin(), parts.begin() + (long)matched);
    if (resolve(t, found, &r) != 0) return -EIO;
    if (r.is_volatile && !is_volatile) return -EINVAL;  // volatile keys hold only volatile keys
    // For the first volatile key under a persistent "a\b" this makes a\b in the volatile tree,
    // without values files. It also makes the HKLM folder on first use.
    if (detail::make_folders((is_volatile ? r.vdir : r.pdir).string()) != 0) return -EIO;
    for (size_t i = matched; i < parts.size(); ++i) {
        // A reference, so the step to the new folder at the end of each round moves the parent for
        // the next one.
        fs::path& parent = is_volatile ? r.vdir : r.pdir;
        // A folder left by a creation cut short is completed, keeping its name as first written.
        std::string folder = find_folder(parent, parts[i], false);
        if (folder.empty()) folder = reg_escape_name(parts[i]);
        fs::path dir = parent / folder;
        if (detail::make_folders(dir.string()) != 0) return -EIO;
        KeyFile kf;
        kf.name = reg_unescape_name(folder);
        // Only this turns the folder into a key. After a failure the components finished before it
        // remain as keys, and a later call goes on from them.
        if (save(dir, kf) != 0) return -EIO;
        if (is_volatile) {
            r.vdir = dir;
            r.is_volatile = true;
        } else {
            r.pdir = dir;
            // Only the path advances here; the mirror folder is not made until a volatile key
            // needs it.
            r.vdir /= folder;
        }
        r.folders.push_back(folder);
        r.names.push_back(kf.name);
    }
    if (created) *created = true;
    fill_info(r, info);
    return 0;
}

int RegistryStore::delete_key(const std::string& path) {
    Trees t(root_);
    std::vector<std::string> parts;
    if (int rc = split_path(path, &parts)) return rc;
    // HKLM itself cannot be deleted.
    if (parts.empty()) return -EINVAL;
    detail::FileLock lock(t.lock.string(), true, detail::FileLock::Use::lock_only);
    if (!lock.held()) return -EIO;
    Resolved r;
    if (int rc = resolve(t, parts, &r)) return rc;
    bool has_subkeys = false;
    // The assignment sets the flag and its negation is false, so the walk stops at the first
    // subkey of either tree.
    for_each_subkey_folder(r, [&](const std::string&) { return !(has_subkeys = true); });
    if (has_subkeys) return -ENOTEMPTY;
    // For a volatile key pdir names a persistent ancestor, which must stay.
    if (!r.is_volatile) remove_folder(r.pdir);
    remove_folder(r.vdir);  // a persistent key's volatile mirror goes with it
    return 0;
}

// Searches a copy from list_values, so the lock is already free during the comparison. value may
// be null when only the presence matters.
int RegistryStore::query_value(const std::string& path, const std::string& name, RegValue* value) const {
    std::vector<RegValue> values;
    if (int rc = list_values(path, &values)) return rc;
    for (auto& v : values) {
        if (names_equal(v.name, name)) {
            if (value) *value = std::move(v);
            return 0;
        }
    }
    return -ENODATA;
}

int RegistryStore::set_value(const std::string& path, const RegValue& value) {
    if (int rc = valid_value(value)) return rc;
    return with_key(root_, path, true, [&](const Resolved& r) {
        KeyFile kf;
        // The whole change runs under the exclusive lock, so no other writer's value is lost
        // between load and save. A damaged file ends the call here untouched; set_aside_damaged
        // makes such a key writable again.
        if (int rc = load(r.dir(), &kf)) return rc;
        if (kf.name.empty() && !r.names.empty()) kf.name = r.names.back();
        bool replaced = false;
        for (auto& v : kf.values) {
            if (names_equal(v.name, value.name)) {
                std::string kept = v.name;  // the name as first written stays
                // The assignment overwrites the name too, hence the copy. Setting "PATH" over
                // "Path" changes type and data, and the value is still listed as "Path" in its old
                // place.
                v = value;
                v.name = kept;
                replaced = true;
                break;
            }
        }
        if (!replaced) kf.values.push_back(value);
        // Needed for HKLM, which resolves even before its folder exists.
        if (detail::make_folders(r.dir().string()) != 0) return -EIO;
        return save(r.dir(), kf);
    });
}

int RegistryStore::delete_value(const std::string& path, const std::string& name) {
    return with_key(root_, path, true, [&](const Resolved& r) {
        KeyFile kf;
        if (int rc = load(r.dir(), &kf)) return rc;
        for (auto it = kf.values.begin(); it != kf.values.end(); ++it) {
            if (names_equal(it->name, name)) {
                // erase invalidates the iterator, so the function returns from here instead of
                // going on with the loop. The remaining values keep their order.
                kf.values.erase(it);
                if (kf.name.empty() && !r.names.empty()) kf.name = r.names.back();
                return save(r.dir(), kf);
            }
        }
        return -ENODATA;
    });
}

// The caller's vector is replaced only on success; after an error it holds what it held before.
int RegistryStore::list_values(const std::string& path, std::vector<RegValue>* values) const {
    return with_key(root_, path, false, [&](const Resolved& r) {
        KeyFile kf;
        if (int rc = load(r.dir(), &kf)) return rc;
        *values = std::move(kf.values);
        return 0;
    });
}

int RegistryStore::list_subkeys(const std::string& path, std::vector<std::string>* names) const {
    return with_key(root_, path, false, [&](const Resolved& r) {
        names->clear();
        for_each_subkey_folder(r, [&](const std::string& folder) {
            std::string name = reg_unescape_name(folder);
            bool dup = false;
            // Both trees are walked, so a name found in each is listed once, in the persistent
            // tree's spelling because that tree comes first.
            for (const auto& n : *names) dup = dup || names_equal(n, name);
            if (!dup) names->push_back(name);
            return true;
        });
        std::sort(names->begin(), names->end(),
                  [](const std::string& a, const std::string& b) { return name_less(a, b); });
        return 0;
    });
}

std::string RegistryStore::values_path(const std::string& path) const {
    std::string file;
    // The result is dropped on purpose: file stays "" after any failure, a bad name or a lock not
    // obtained included. For HKLM the path can name a file that does not exist yet.
    with_key(root_, path, false, [&](const Resolved& r) {
        file = (r.dir() / values_file).string();
        return 0;
    });
    return file;
}

int RegistryStore::set_aside_damaged(const std::string& path, std::string* aside) {
    aside->clear();
    return with_key(root_, path, true, [&](const Resolved& r) {
        const fs::path file = r.dir() / values_file;
        std::string text;
        // HKLM without a values file gives -ENOENT here, although the key itself resolves.
        if (int rc = detail::read_file(file.string(), &text)) return rc;
        KeyFile kf;
        if (parse_key_file(text, &kf)) return 0;
        const fs::path kept = r.dir() / damaged_values_file;
        if (::rename(file.c_str(), kept.c_str()) != 0) return -EIO;
        *aside = kept.string();
        // The failed parse may have left a name and some values in kf, and none of them may reach
        // the new file.
        kf = KeyFile{};
        kf.name = r.names.empty() ? "" : r.names.back();
        return save(r.dir(), kf);  // the key stays, with no values
    });
}

int RegistryStore::clear_volatile() {
    Trees t(root_);
    detail::FileLock lock(t.lock.string(), true, detail::FileLock::Use::lock_only);
    if (!lock.held()) return -EIO;
    std::error_code ec;
    // The folder above HKLM is taken, so the whole volatile tree goes in one step. create_key
    // builds it again when the next volatile key is made.
    fs::path top = t.volatile_.parent_path();
    if (!fs::exists(top, ec)) return 0;
    fs::path aside = top.parent_path() / (".registry-volatile.del." + detail::unique_suffix());
    // After this rename no lookup finds a volatile key any more, even if the removal below fails.
    // In that case -EIO reports files left in the folder moved aside, not keys still visible.
    if (::rename(top.c_str(), aside.c_str()) != 0) return -EIO;
    fs::remove_all(aside, ec);
    return ec ? -EIO : 0;
}

}  // namespace nrvstore
