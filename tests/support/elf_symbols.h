// Test fixture: what a shared library defines, read from its ELF symbol tables (the dynamic one for its
// exports, the full one for everything inside), with C++ names demangled, and whether a loaded library
// itself (not one it depends on) answers a name.
#pragma once

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

inline std::string demangle(const char* name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && text ? text : name;
    free(text);
    return out;
}

struct ElfSymbol {
    std::string name;
    bool global;  // global or weak binding
};

// Defined function and object symbols of one symbol table (SHT_DYNSYM or SHT_SYMTAB) of a 64-bit ELF.
inline std::vector<ElfSymbol> defined_symbols(const std::string& image, uint32_t table_type) {
    std::vector<ElfSymbol> out;
    if (image.size() < sizeof(Elf64_Ehdr)) return out;
    Elf64_Ehdr eh;
    memcpy(&eh, image.data(), sizeof(eh));
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return out;
    auto section = [&](size_t index, Elf64_Shdr* sh) {
        const size_t at = eh.e_shoff + index * sizeof(Elf64_Shdr);
        if (index >= eh.e_shnum || at + sizeof(Elf64_Shdr) > image.size()) return false;
        memcpy(sh, image.data() + at, sizeof(*sh));
        return sh->sh_offset + sh->sh_size <= image.size();
    };
    for (size_t i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr table, strings;
        if (!section(i, &table) || table.sh_type != table_type || !section(table.sh_link, &strings)) continue;
        for (size_t at = 0; at + sizeof(Elf64_Sym) <= table.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            memcpy(&sym, image.data() + table.sh_offset + at, sizeof(sym));
            const int type = ELF64_ST_TYPE(sym.st_info), bind = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (type != STT_FUNC && type != STT_OBJECT)) continue;
            if (sym.st_name >= strings.sh_size) continue;
            const char* name = image.data() + strings.sh_offset + sym.st_name;
            out.push_back({std::string(name, strnlen(name, strings.sh_size - sym.st_name)),
                           bind == STB_GLOBAL || bind == STB_WEAK});
        }
    }
    return out;
}

// True when the library loaded as handle from library_path, and not one it depends on, answers the name.
inline bool exported_by(void* handle, const char* library_path, const char* name) {
    void* address = dlsym(handle, name);
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    char mine[PATH_MAX], found[PATH_MAX];
    return realpath(library_path, mine) && realpath(info.dli_fname, found) && strcmp(mine, found) == 0;
}
