// Named sections of an ELF64 file read as data: how the machine and the Windows services read the
// message table and the event manifest the driver file carries, without loading any of its code.
#pragma once

#include <string>

namespace nrvstore {

// 0 with the section's bytes; -ENOENT when the file cannot be opened, -ENOEXEC when it is no ELF64
// file, -ENODATA when it has no such section (or one with no bytes in the file), -EIO when it is cut
// short or the section is unreasonably large.
int read_elf_section(const std::string& path, const std::string& name, std::string* out);

}  // namespace nrvstore
