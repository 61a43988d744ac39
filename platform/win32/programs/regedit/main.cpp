// regedit: `regedit -e FILE KEY` (or /e) exports one key and its subtree from the machine's registry
// in the registry editor's text form: UTF-16LE with a byte-order mark, CR LF line ends, keys depth-first
// and sorted case-insensitively. A missing key writes no file and exits 1.
#include <errno.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nrvstore/registry_store.h"
#include "program_support.h"

namespace {

// Exports a registry subtree in three stages. export_key first walks the store recursively and
// gathers the text as UTF-8 with plain line feeds, using value_line for each value. main then
// widens that text, adding the byte-order mark and the carriage returns. Last, the UTF-16 units
// are split into bytes and written in one call. A key that cannot be read at any depth ends the
// run before the file is touched.
constexpr const char* root_names[] = {"HKEY_LOCAL_MACHINE", "HKLM"};
constexpr char root_shown[] = "HKEY_LOCAL_MACHINE";
constexpr size_t hex_line_width = 80;

int usage() {
    fprintf(stderr, "usage: regedit -e FILE HKEY_LOCAL_MACHINE\\KEY\n");
    return 1;
}

// The key's path below HKLM; false when the name is not under that root.
bool key_below_root(const std::string& name, std::string* path) {
    // Without a backslash the whole name is the root and the path stays empty, which selects the
    // root itself. "HKLM\Software\" gives "Software".
    const size_t slash = name.find('\\');
    const std::string root = name.substr(0, slash);
    for (const char* r : root_names) {
        if (!nrvprog::equal_folded(root, r)) continue;
        *path = slash == std::string::npos ? "" : name.substr(slash + 1);
        while (!path->empty() && path->back() == '\\') path->pop_back();
        return true;
    }
    return false;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Backslashes and quotes get a backslash in front, so C:\a is written as "C:\\a".
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// The bytes as "hex[(t)]:aa,bb,..." broken after a comma with a backslash, as the editor does.
std::string hex_value(const std::string& head, const std::vector<uint8_t>& bytes) {
    std::string out = head;
    // The value's name and type count toward the width of the first line.
    size_t line = out.size();
    char buffer[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(buffer, sizeof buffer, "%02x", bytes[i]);
        out += buffer;
        line += 2;
        if (i + 1 < bytes.size()) {
            out += ",";
            ++line;
            // Three places are kept free because a byte and its comma take three: a break at 77 to
            // 79 still leaves room for the backslash. A continuation line starts at 2 for its
            // indent and so holds 25 bytes, 2 + 25 * 3 = 77. The last byte has no comma, so no
            // break follows it.
            if (line >= hex_line_width - 3) {
                out += "\\\n  ";
                line = 2;
            }
        }
    }
    return out;
}

// Low byte first; a character outside the basic plane takes two units and so four bytes.
std::vector<uint8_t> utf16_bytes(const std::u16string& text) {
    std::vector<uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

std::string value_line(const nrvstore::RegValue& v) {
    // The key's default value has an empty name and is written as a bare @.
    const std::string name = v.name.empty() ? "@" : quoted(v.name);
    switch (v.type) {
    case nrvstore::reg_sz:
        return name + "=" + quoted(v.text);
    case nrvstore::reg_dword: {
        char buffer[16];
        snprintf(buffer, sizeof buffer, "%08x", static_cast<uint32_t>(v.number));
        return name + "=dword:" + buffer;
    }
    case nrvstore::reg_expand_sz:
        // The closing null belongs to the data and is added here: "A" gives 41,00,00,00.
        return hex_value(name + "=hex(2):", utf16_bytes(nrvprog::wide(v.text) + u'\0'));
    case nrvstore::reg_multi_sz: {
        std::u16string all;
        // Each string gets its own null, and one more ends the list, so an empty list is written
        // as 00,00.
        for (const std::string& s : v.strings) all += nrvprog::wide(s) + u'\0';
        return hex_value(name + "=hex(7):", utf16_bytes(all + u'\0'));
    }
    case nrvstore::reg_qword: {
        std::vector<uint8_t> bytes;
        // Least significant byte first: the number 1 gives 01 and seven times 00.
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v.number >> (8 * i)));
        return hex_value(name + "=hex(b):", bytes);
    }
    default:
        return hex_value(name + "=hex:", v.bytes);
    }
}

// Writes the key's heading and values before going into its subkeys, which gives the depth-first
// order; within a key the store's listing order is kept. On false, *out may hold part of the
// export, and the caller must drop it.
bool export_key(const nrvstore::RegistryStore& store, const std::string& path, std::string* out) {
    nrvstore::RegKeyInfo info;
    if (store.open_key(path, &info) != 0) return false;
    *out += "[" + std::string(root_shown) + (info.path.empty() ? "" : "\\" + info.path) + "]\n";
    std::vector<nrvstore::RegValue> values;
    if (store.list_values(info.path, &values) != 0) return false;
    for (const nrvstore::RegValue& v : values) *out += value_line(v) + "\n";
    *out += "\n";
    std::vector<std::string> subkeys;
    if (store.list_subkeys(info.path, &subkeys) != 0) return false;
    // Directly below the root the subkey's name is the whole path; a leading backslash is left out
    // there.
    for (const std::string& s : subkeys)
        if (!export_key(store, info.path.empty() ? s : info.path + "\\" + s, out)) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || !(nrvprog::equal_folded(argv[1], "-e") || nrvprog::equal_folded(argv[1], "/e"))) return usage();
    const std::string file = argv[2], key = argv[3];
    std::string path;
    if (!key_below_root(key, &path)) {
        fprintf(stderr, "regedit: only keys under HKEY_LOCAL_MACHINE can be exported: %s\n", key.c_str());
        return 1;
    }
    const char* root = getenv("NRV_SIM_ROOT");
    if (root == nullptr || root[0] == '\0') {
        fprintf(stderr, "regedit: NRV_SIM_ROOT is not set: the machine's registry cannot be reached\n");
        return 1;
    }
    const nrvstore::RegistryStore store(root);
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    if (!export_key(store, path, &text)) {
        fprintf(stderr, "regedit: cannot export %s: the key does not exist or cannot be read\n", key.c_str());
        return 1;
    }
    // The text was built with bare line feeds, so the carriage returns are added here in one
    // place. The mark comes out as the bytes FF FE.
    std::u16string wide = u"\xFEFF";
    for (char16_t c : nrvprog::wide(text)) {
        if (c == u'\n') wide.push_back(u'\r');
        wide.push_back(c);
    }
    const std::vector<uint8_t> bytes = utf16_bytes(wide);
    DWORD error = 0;
    if (!nrvprog::write_whole_file(file, std::string(bytes.begin(), bytes.end()), &error)) {
        fprintf(stderr, "regedit: cannot write %s (error %u)\n", file.c_str(), error);
        return 1;
    }
    return 0;
}
