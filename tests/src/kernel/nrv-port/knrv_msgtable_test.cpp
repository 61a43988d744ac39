// The message table and manifest as the driver file carries them: the sections read back from this
// executable's ELF image, their contents, and the reader's refusal of malformed tables.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nrv-port/knrv_etw.h"
#include "nrv-port/knrv_msgtable.h"

namespace {

// The bytes of a named section of this executable's file, as a reader of the driver file sees them.
std::vector<uint8_t> elf_section(const char* name) {
    // One bulk read: a byte-wise stream read of a sanitizer build's image takes many seconds.
    std::ifstream in("/proc/self/exe", std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so tellg gives the file size. The seek back to 0 must come
    // before the read.
    std::vector<uint8_t> file((size_t)in.tellg());
    in.seekg(0);
    in.read((char*)file.data(), (std::streamsize)file.size());
    // An image too short for an ELF header gives an empty vector, which the callers' size check
    // then reports.
    if (file.size() < sizeof(Elf64_Ehdr)) {
        return {};
    }
    Elf64_Ehdr eh;
    memcpy(&eh, file.data(), sizeof(eh));
    // Fetches section header i from e_shoff + i * e_shentsize. It is copied out because its place
    // in the byte buffer needn't be aligned for the struct.
    auto header = [&](size_t i) {
        Elf64_Shdr sh;
        memcpy(&sh, file.data() + eh.e_shoff + i * eh.e_shentsize, sizeof(sh));
        return sh;
    };
    // A section's sh_name is only an offset into this string section, so its header has to be
    // found before any name can be compared.
    const Elf64_Shdr names = header(eh.e_shstrndx);
    for (size_t i = 0; i < eh.e_shnum; i++) {
        const Elf64_Shdr sh = header(i);
        if (strcmp((const char*)file.data() + names.sh_offset + sh.sh_name, name) == 0) {
            // Uses the section's offset in the file, not its load address, and returns a copy
            // because the file buffer ends with this function.
            return std::vector<uint8_t>(file.begin() + sh.sh_offset, file.begin() + sh.sh_offset + sh.sh_size);
        }
    }
    return {};
}

// Joins little-endian byte pairs into UTF-16 units and drops the closing zero unit. For 10 bytes,
// i takes 0, 2, 4 and 6, and 8 + 2 < 10 ends the loop. Adding on the left, instead of subtracting
// from text_bytes, keeps a length of 0 from wrapping around.
std::u16string text_of(const knrv_msgtable_entry& e) {
    std::u16string s;
    for (ULONG i = 0; i + 2 < e.text_bytes; i += 2) {
        s += (char16_t)(e.text[i] | e.text[i + 1] << 8);
    }
    return s;
}

// The table must match this map exactly, in count and in text, so a message added to the driver
// needs an entry here as well.
const std::map<uint32_t, std::u16string> expected_messages = {
    {4, u"%1\r\n"},
    {5, u"%1\r\n"},
    {6, u"%1\r\n"},
    {0x50000002, u"Error\r\n"},
    {0x50000003, u"Warning\r\n"},
    {0x50000004, u"Information\r\n"},
    {0x60070002, u"%1\r\n"},
    {0x90000001, u"System\r\n"},
    {0x90000002, u"Norvan_Debug_Channel\r\n"},
    {0xA0070003, u"%1\r\n"},
    {0xB0000007, u"%1(): '%2', %3, %4, %5, %6, %7, %8\r\n"},
    {0xE0070004, u"%1\r\n"},
};

TEST(MessageTable, SectionInImageHoldsEveryMessageSorted) {
    SIZE_T size = 0;
    const UCHAR* image = knrv_msgtable_image(&size);
    const std::vector<uint8_t> section = elf_section(".nrv_msgtbl");
    // The size must be settled first, since the memcmp reads size bytes from the section.
    ASSERT_EQ(section.size(), size);
    ASSERT_EQ(memcmp(section.data(), image, size), 0);
    EXPECT_EQ(memcmp(section.data(), "NRVMSG01", 8), 0);
    // The header takes 16 bytes: the magic at 0, the count at 8 and this word at 12. The OR is 0
    // only if all four bytes are.
    EXPECT_EQ(section[12] | section[13] | section[14] | section[15], 0);

    ASSERT_EQ(knrv_msgtable_count(section.data(), section.size()), (int)expected_messages.size());
    std::map<uint32_t, std::u16string> found;
    uint64_t previous = 0;
    for (ULONG i = 0; i < expected_messages.size(); i++) {
        knrv_msgtable_entry e;
        ASSERT_EQ(knrv_msgtable_entry_at(section.data(), section.size(), i, &e), 0);
        // Orders by id first and then by language. Id 4 with language 1033 gives 0x40409. The cast
        // to 64 bits keeps the upper half of large ids such as 0xE0070004 from being shifted out.
        const uint64_t key = (uint64_t)e.id << 16 | e.language;
        // The comparison is strict, so a repeated pair of id and language fails just like a wrong
        // order.
        EXPECT_TRUE(i == 0 || key > previous) << "entry " << i << " out of order";
        previous = key;
        EXPECT_EQ(e.language, 1033);
        EXPECT_EQ(e.flags, 1);
        found[e.id] = text_of(e);
    }
    EXPECT_EQ(found, expected_messages);
}

TEST(MessageTable, FindsByIdAndLanguage) {
    SIZE_T size = 0;
    const UCHAR* image = knrv_msgtable_image(&size);
    knrv_msgtable_entry e;
    ASSERT_EQ(knrv_msgtable_find(image, size, 0xE0070004, 1033, &e), 0);
    EXPECT_EQ(text_of(e), u"%1\r\n");
    // Four characters and the closing zero, at two bytes each.
    EXPECT_EQ(e.text_bytes, 10u);
    EXPECT_EQ(knrv_msgtable_find(image, size, 7, 1033, &e), -2);
    // Id 4 exists, but only in language 1033, so a match on the id alone isn't enough.
    EXPECT_EQ(knrv_msgtable_find(image, size, 4, 1031, &e), -2);
}

TEST(MessageTable, ReaderRefusesMalformedTables) {
    SIZE_T size = 0;
    const UCHAR* image = knrv_msgtable_image(&size);
    const std::vector<uint8_t> good(image, image + size);
    // Writes x with its lowest byte first, the table's byte order: 0x10000000 becomes 00 00 00 10.
    auto put32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) {
        for (int i = 0; i < 4; i++) v[at + i] = (uint8_t)(x >> (8 * i));
    };
    struct Corruption {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so the writer put32 is
        // handed in as an argument.
        void (*apply)(std::vector<uint8_t>&, decltype(put32)&);
    };
    // Offset 8 is the count and 16 the first entry, with its text offset at +8 and text length at
    // +12. An entry has at least 16 bytes, and 0x10000000 times 16 is 2^32, which wraps to 0 in
    // 32-bit arithmetic. The first text has 10 bytes, so a length of 9 splits a unit and 8 cuts
    // off the zero.
    const Corruption cases[] = {
        {"bad magic", [](std::vector<uint8_t>& v, decltype(put32)&) { v[7] = '2'; }},
        {"count past the end", [](std::vector<uint8_t>& v, decltype(put32)& p) { p(v, 8, 0x10000000); }},
        {"huge count", [](std::vector<uint8_t>& v, decltype(put32)& p) { p(v, 8, 0xFFFFFFFF); }},
        {"text offset past the end", [](std::vector<uint8_t>& v, decltype(put32)& p) { p(v, 16 + 8, 0xFFFFFFF0); }},
        {"text length past the end", [](std::vector<uint8_t>& v, decltype(put32)& p) { p(v, 16 + 12, 0x7FFFFFFE); }},
        {"odd text length", [](std::vector<uint8_t>& v, decltype(put32)& p) { p(v, 16 + 12, 9); }},
        {"text without its zero", [](std::vector<uint8_t>& v, decltype(put32)& p) { p(v, 16 + 12, 8); }},
    };
    for (const Corruption& c : cases) {
        // Each case starts from a fresh copy, so only one fault is present at a time.
        std::vector<uint8_t> bad = good;
        c.apply(bad, put32);
        knrv_msgtable_entry e;
        const int count = knrv_msgtable_count(bad.data(), bad.size());
        // Damage to the header shows up in the count, damage to an entry only when entry 0 is
        // read. Either way the answer must be -22.
        const int rc = count < 0 ? count : knrv_msgtable_entry_at(bad.data(), bad.size(), 0, &e);
        EXPECT_EQ(rc, -22) << c.what;
    }
    knrv_msgtable_entry e;
    // 15 bytes is one short of the header. Index 12 on the next line is one past the last of the
    // 12 entries.
    EXPECT_EQ(knrv_msgtable_count(good.data(), 15), -22);
    EXPECT_EQ(knrv_msgtable_entry_at(good.data(), good.size(), 12, &e), -22);
}

TEST(Manifest, SectionNamesProviderChannelsAndEvents) {
    SIZE_T size = 0;
    const char* image = knrv_manifest_image(&size);
    const std::vector<uint8_t> section = elf_section(".nrv_manifest");
    ASSERT_EQ(section.size(), size);
    ASSERT_EQ(memcmp(section.data(), image, size), 0);

    const nlohmann::json m = nlohmann::json::parse(section.begin(), section.end());
    // The text form has 32 digits, 4 hyphens and 2 braces, 38 characters in all, so it fits with
    // its terminator. It is built from the driver's own GUID, which ties the manifest to the code.
    char guid[40];
    const GUID& g = knrv_provider_guid;
    snprintf(guid, sizeof(guid), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    EXPECT_EQ(m["provider"]["name"], "NorvanEventDriver");
    EXPECT_EQ(m["provider"]["guid"], guid);

    // Maps by name make the order in the manifest irrelevant. Channels and levels are compared
    // whole, so an extra one fails, while tasks and opcodes are checked only for the names below.
    std::map<std::string, int> channels, tasks, opcodes, levels;
    for (const auto& c : m["channels"]) channels[c["name"]] = c["value"];
    for (const auto& t : m["tasks"]) tasks[t["name"]] = t["value"];
    for (const auto& o : m["opcodes"]) opcodes[o["name"]] = o["value"];
    for (const auto& l : m["levels"]) levels[l["name"]] = l["value"];
    EXPECT_EQ(channels, (std::map<std::string, int>{{"System", 8}, {"Norvan_Event_Provider/Debug", 16}}));
    EXPECT_EQ(levels, (std::map<std::string, int>{{"win:Error", 2}, {"win:Warning", 3}, {"win:Informational", 4}}));
    EXPECT_EQ(tasks.at("WriteToLog"), 2);
    EXPECT_TRUE(tasks.count("FunctionCall"));
    EXPECT_EQ(opcodes.at("WriteToSystemLog"), 11);
    EXPECT_EQ(opcodes.at("WriteToKtrDebugLog"), 12);
    for (const char* name : {"FunctionBegin", "FunctionExit", "ScsiRW"}) EXPECT_TRUE(opcodes.count(name)) << name;

    // Here order counts, both of the templates and of the fields within each.
    std::vector<std::vector<std::string>> templates;
    for (const auto& t : m["templates"]) {
        std::vector<std::string> fields;
        for (const auto& d : t["data"]) fields.push_back(d["name"]);
        templates.push_back(fields);
    }
    EXPECT_EQ(templates, (std::vector<std::vector<std::string>>{
                             {"EventString"},
                             {"FunctionName"},
                             {"OperationName", "Offset", "Length"},
                             {"FunctionName", "FormatString", "Seqnum", "arg1", "arg2", "arg3", "arg4", "arg5"}}));

    struct Expected {
        int value, channel, level, opcode, task;
        const char* keywords;
    };
    // The numbers refer to the maps checked above: event 4 goes to channel 8 (System) at level 4
    // (win:Informational), with opcode 11 (WriteToSystemLog) and task 2 (WriteToLog). Keywords are
    // compared as text, so their spelling matters too.
    const Expected events[] = {{4, 8, 4, 11, 2, "0x8000000000000000"},
                               {5, 8, 3, 11, 2, "0x8000000000000000"},
                               {6, 8, 2, 11, 2, "0x8000000000000000"},
                               {7, 16, 4, 12, 1, "0x4000000000000000"}};
    // Has to hold before the loop indexes four events.
    ASSERT_EQ(m["events"].size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        const auto& e = m["events"][i];
        EXPECT_EQ(e["value"], events[i].value);
        EXPECT_EQ(e["version"], 0);
        EXPECT_EQ(e["channel"], events[i].channel);
        EXPECT_EQ(e["level"], events[i].level);
        EXPECT_EQ(e["opcode"], events[i].opcode);
        EXPECT_EQ(e["task"], events[i].task);
        EXPECT_EQ(e["keywords"], events[i].keywords);
    }
}

}  // namespace
