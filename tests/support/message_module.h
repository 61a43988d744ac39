// Hand-made driver files for the message-table readers: a minimal ELF64 file with the named sections
// given, and a message-table section in the layout the driver's build writes (or a damaged one).
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

struct TableMessage {
    uint32_t id;
    std::u16string text;  // without its NUL
    uint16_t language = 1033;
};

// {magic "NRVMSG01", u32 count, u32 0}, 16-byte entries {id, language, flags 1, offset, bytes with the
// NUL}, then the texts, little-endian; the entries in the order given.
inline std::string message_table_section(const std::vector<TableMessage>& messages) {
    auto put16 = [](std::string* s, size_t at, uint32_t v) {
        (*s)[at] = static_cast<char>(v & 0xFF);
        (*s)[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    };
    auto put32 = [&](std::string* s, size_t at, uint32_t v) {
        put16(s, at, v & 0xFFFF);
        put16(s, at + 2, v >> 16);
    };
    std::string s(16 + 16 * messages.size(), '\0');
    std::memcpy(s.data(), "NRVMSG01", 8);
    put32(&s, 8, static_cast<uint32_t>(messages.size()));
    for (size_t i = 0; i < messages.size(); ++i) {
        const size_t e = 16 + 16 * i;
        const size_t at = s.size();
        for (char16_t c : messages[i].text + u'\0') {
            s.push_back(static_cast<char>(c & 0xFF));
            s.push_back(static_cast<char>(c >> 8));
        }
        put32(&s, e, messages[i].id);
        put16(&s, e + 4, messages[i].language);
        put16(&s, e + 6, 1);
        put32(&s, e + 8, static_cast<uint32_t>(at));
        put32(&s, e + 12, static_cast<uint32_t>(s.size() - at));
    }
    return s;
}

// An ELF64 file holding only section headers, a name table and the sections given.
inline std::string elf_image(const std::vector<std::pair<std::string, std::string>>& sections) {
    std::string names(1, '\0');
    std::vector<uint32_t> name_at;
    for (const auto& [name, bytes] : sections) {
        name_at.push_back(static_cast<uint32_t>(names.size()));
        names += name + '\0';
    }
    const uint32_t shstrtab_name = static_cast<uint32_t>(names.size());
    names += std::string(".shstrtab") + '\0';

    std::string image(sizeof(Elf64_Ehdr), '\0');
    std::vector<Elf64_Shdr> headers(1 + sections.size() + 1);
    for (size_t i = 0; i < sections.size(); ++i) {
        Elf64_Shdr& h = headers[1 + i];
        h.sh_name = name_at[i];
        h.sh_type = SHT_PROGBITS;
        h.sh_offset = image.size();
        h.sh_size = sections[i].second.size();
        image += sections[i].second;
    }
    Elf64_Shdr& strtab = headers.back();
    strtab.sh_name = shstrtab_name;
    strtab.sh_type = SHT_STRTAB;
    strtab.sh_offset = image.size();
    strtab.sh_size = names.size();
    image += names;

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_shoff = image.size();
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = static_cast<uint16_t>(headers.size());
    eh.e_shstrndx = static_cast<uint16_t>(headers.size() - 1);
    std::memcpy(image.data(), &eh, sizeof eh);
    image.append(reinterpret_cast<const char*>(headers.data()), headers.size() * sizeof(Elf64_Shdr));
    return image;
}

inline bool write_binary_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}
