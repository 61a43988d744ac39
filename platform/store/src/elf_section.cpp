// Finding one section of an ELF64 file by name through its section headers.
#include "nrvstore/elf_section.h"

#include <elf.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace nrvstore {

namespace {

// Section names and contents beyond this are not what a driver file carries.
constexpr uint64_t max_section_bytes = 1u << 24;

// A failed seek or a short read leaves the stream in its failed state, which is the result here.
// Nothing clears that state, so a caller has to stop at the first false.
bool read_at(std::ifstream& in, uint64_t offset, void* out, size_t length) {
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(length));
    return static_cast<bool>(in);
}

}  // namespace

int read_elf_section(const std::string& path, const std::string& name, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -ENOENT;
    Elf64_Ehdr eh{};
    if (!read_at(in, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64)
        return -ENOEXEC;
    // The table is read straight into Elf64_Shdr entries, so the entry size must match exactly.
    // With 5 sections the name table's index may be 0 to 4.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) return -ENOEXEC;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!read_at(in, eh.e_shoff, sections.data(), sizeof(Elf64_Shdr) * sections.size())) return -EIO;
    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    if (names.sh_size > max_section_bytes) return -EIO;
    std::string table(names.sh_size, '\0');
    if (!read_at(in, names.sh_offset, table.data(), table.size())) return -EIO;
    for (const Elf64_Shdr& s : sections) {
        // sh_name is a byte offset into the name table. The NUL that c_str() adds ends the
        // comparison even when the table's last name has none.
        if (s.sh_name >= table.size() || std::strcmp(table.c_str() + s.sh_name, name.c_str()) != 0) continue;
        // Such a section takes no bytes in the file, so its offset and size describe nothing to
        // read.
        if (s.sh_type == SHT_NOBITS) return -ENODATA;
        if (s.sh_size > max_section_bytes) return -EIO;
        out->assign(s.sh_size, '\0');
        return read_at(in, s.sh_offset, out->data(), out->size()) ? 0 : -EIO;
    }
    return -ENODATA;
}

}  // namespace nrvstore
