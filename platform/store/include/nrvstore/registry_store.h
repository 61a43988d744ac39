// The file-backed registry of the machine: <root>/registry/HKLM/... with one folder per key and its
// values in values.json, volatile keys under <root>/registry-volatile/. Safe across threads and
// processes (flock on <root>/lock/registry); nothing is cached, every call reads the files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nrvstore {

// Value types by their registry numbers.
enum RegType : uint32_t {
    reg_sz = 1,
    reg_expand_sz = 2,
    reg_binary = 3,
    reg_dword = 4,
    reg_multi_sz = 7,
    reg_qword = 11,
};
bool reg_type_supported(uint32_t type);

// One value. Which member holds the data follows the type: text (1, 2), strings (7), number (4, 11),
// bytes (3). Text is UTF-8.
struct RegValue {
    std::string name;
    uint32_t type = reg_sz;
    std::string text;
    std::vector<std::string> strings;
    uint64_t number = 0;
    std::vector<uint8_t> bytes;

    static RegValue sz(std::string name, std::string text, uint32_t type = reg_sz);
    static RegValue multi_sz(std::string name, std::vector<std::string> strings);
    static RegValue dword(std::string name, uint32_t value);
    static RegValue qword(std::string name, uint64_t value);
    static RegValue binary(std::string name, std::vector<uint8_t> bytes);
    bool operator==(const RegValue&) const = default;
};

// A key as found: its path under HKLM with every component as first written, its own name, and
// whether it lives in the volatile tree.
struct RegKeyInfo {
    std::string path;  // components joined by '\', "" for HKLM itself
    std::string name;
    bool is_volatile = false;
    uint64_t last_write_unix_ns = 0;
};

// Key paths are relative to HKLM, components separated by '\' and found case-insensitively.
// Results: 0, or a negative errno: -ENOENT (key missing), -ENODATA (value missing), -EINVAL (bad
// name, unsupported type, a non-volatile key under a volatile one), -ENOTEMPTY (key with subkeys),
// -EIO (the files could not be read or written).
class RegistryStore {
public:
    explicit RegistryStore(std::string root);

    int open_key(const std::string& path, RegKeyInfo* info) const;
    // Creates the missing components (volatile ones when asked); created tells whether the last was new.
    int create_key(const std::string& path, bool is_volatile, RegKeyInfo* info, bool* created);
    int delete_key(const std::string& path);

    int query_value(const std::string& path, const std::string& name, RegValue* value) const;
    // Replaces a value in place (its position in creation order stays) or appends it.
    int set_value(const std::string& path, const RegValue& value);
    int delete_value(const std::string& path, const std::string& name);
    int list_values(const std::string& path, std::vector<RegValue>* values) const;
    // Subkeys of both trees, names as first written, sorted case-insensitively.
    int list_subkeys(const std::string& path, std::vector<std::string>* names) const;

    // Removes every volatile key (the machine does it at boot).
    int clear_volatile();

    // The values file of a key as the store keeps it, for messages; "" when the key is not there.
    std::string values_path(const std::string& path) const;
    // A key whose values file does not parse has it moved aside as values.json.refused (replacing one
    // kept before) and is left with no values, so it can be written again; *aside names the file kept.
    // 0 (with *aside empty when the file was sound), -ENOENT, or -EIO when it cannot be read or moved.
    int set_aside_damaged(const std::string& path, std::string* aside);

    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// Folder name of a key name: '/' and '%' as %2F and %25; a leading '.' and the name "values.json"
// are escaped too, so no key folder can be ".", "..", a temporary file or the values file.
std::string reg_escape_name(const std::string& name);
std::string reg_unescape_name(const std::string& folder);

}  // namespace nrvstore
