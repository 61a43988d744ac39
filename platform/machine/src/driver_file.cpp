// Sections of the driver file read as data (the manifest that names the tracing provider).
#include "driver_file.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "nrvstore/elf_section.h"

namespace nrvmachine::detail {

namespace {

// Finds which tracing provider a driver file declares, without loading the driver.
// manifest_provider pulls the manifest section out of the ELF file, parses it as JSON and passes
// the provider's GUID text to parse_guid, which turns it into binary digit by digit through
// hex_digit. Bad input is reported as false, or -1 for a single character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parse_guid(const std::string& text, GUID* guid) {
    std::string t = text;
    // 38 characters with both braces become the bare 36; a lone brace fails the length check
    // below.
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
    // Nothing is written to guid until all 32 digits have passed. Digits are taken in text order,
    // so "01234567" gives Data1 0x01234567 on a host of either byte order.
    guid->Data1 = (ULONG)take(0, 8);
    guid->Data2 = (USHORT)take(8, 4);
    guid->Data3 = (USHORT)take(12, 4);
    for (size_t i = 0; i < 8; ++i) guid->Data4[i] = (UCHAR)take(16 + 2 * i, 2);
    return true;
}

bool manifest_provider(const std::string& path, std::string* name, GUID* guid) {
    std::string manifest;
    if (nrvstore::read_elf_section(path, ".nrv_manifest", &manifest) != 0) return false;
    // The section may be padded after the JSON text.
    const size_t end = manifest.find_last_of('}');
    if (end == std::string::npos) return false;
    // With exceptions turned off, malformed text yields a discarded value, caught on the next
    // line.
    const nlohmann::json j = nlohmann::json::parse(manifest.substr(0, end + 1), nullptr, false);
    if (j.is_discarded() || !j.contains("provider")) return false;
    const nlohmann::json& p = j["provider"];
    if (!p.contains("name") || !p["name"].is_string() || !p.contains("guid") || !p["guid"].is_string()) return false;
    *name = p["name"].get<std::string>();
    // The name is already stored here, so a bad GUID returns false with name changed.
    return parse_guid(p["guid"].get<std::string>(), guid);
}

}  // namespace nrvmachine::detail
