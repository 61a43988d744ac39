// Sections of the driver file read as data (the manifest that names the tracing provider).
#include "driver_file.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace nrvmachine::detail {

namespace {

bool read_at(std::ifstream& in, uint64_t offset, void* out, size_t length) {
    in.seekg((std::streamoff)offset);
    in.read((char*)out, (std::streamsize)length);
    return (bool)in;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool read_section(const std::string& path, const std::string& name, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr eh{};
    if (!in || !read_at(in, 0, &eh, sizeof eh)) return false;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) return false;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!read_at(in, eh.e_shoff, sections.data(), sizeof(Elf64_Shdr) * sections.size())) return false;
    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    if (names.sh_size > (1u << 24)) return false;
    std::string table(names.sh_size, '\0');
    if (!read_at(in, names.sh_offset, table.data(), table.size())) return false;
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_name >= table.size() || std::strcmp(table.c_str() + s.sh_name, name.c_str()) != 0) continue;
        if (s.sh_type == SHT_NOBITS || s.sh_size > (1u << 24)) return false;
        out->assign(s.sh_size, '\0');
        return read_at(in, s.sh_offset, out->data(), out->size());
    }
    return false;
}

bool parse_guid(const std::string& text, GUID* guid) {
    std::string t = text;
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
    std::vector<int> nibbles;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        const int d = hex_digit(t[i]);
        if (d < 0) return false;
        nibbles.push_back(d);
    }
    auto take = [&](size_t at, size_t count) {
        uint64_t v = 0;
        for (size_t i = 0; i < count; ++i) v = v << 4 | (uint64_t)nibbles[at + i];
        return v;
    };
    guid->Data1 = (ULONG)take(0, 8);
    guid->Data2 = (USHORT)take(8, 4);
    guid->Data3 = (USHORT)take(12, 4);
    for (size_t i = 0; i < 8; ++i) guid->Data4[i] = (UCHAR)take(16 + 2 * i, 2);
    return true;
}

bool manifest_provider(const std::string& path, std::string* name, GUID* guid) {
    std::string manifest;
    if (!read_section(path, ".nrv_manifest", &manifest)) return false;
    // The section may be padded after the JSON text.
    const size_t end = manifest.find_last_of('}');
    if (end == std::string::npos) return false;
    const nlohmann::json j = nlohmann::json::parse(manifest.substr(0, end + 1), nullptr, false);
    if (j.is_discarded() || !j.contains("provider")) return false;
    const nlohmann::json& p = j["provider"];
    if (!p.contains("name") || !p["name"].is_string() || !p.contains("guid") || !p["guid"].is_string()) return false;
    *name = p["name"].get<std::string>();
    return parse_guid(p["guid"].get<std::string>(), guid);
}

}  // namespace nrvmachine::detail
