// LoadLibraryExW as a data file and FreeLibrary: the file is found through the path translator and its
// message-table section read; no code of it is ever loaded.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nrvstore/elf_section.h"
#include "win32/paths.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

constexpr char message_table_section[] = ".nrv_msgtbl";

// 0 when the file can be read, else the Win32 error Windows gives for the module.
DWORD check_readable(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_MOD_NOT_FOUND : ERROR_ACCESS_DENIED;
    struct stat st;
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    return folder ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

}  // namespace

}  // namespace nrvwin32

extern "C" HMODULE LoadLibraryExW(LPCWSTR file, HANDLE reserved, DWORD flags) {
    using namespace nrvwin32;
    if (file == nullptr || reserved != nullptr || flags != LOAD_LIBRARY_AS_DATAFILE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LinuxPath target;
    if (DWORD error = translate_path(file, &target)) {
        SetLastError(error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ? ERROR_MOD_NOT_FOUND : error);
        return nullptr;
    }
    if (target.device) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (DWORD error = check_readable(target.path)) {
        SetLastError(error);
        return nullptr;
    }
    std::string table;
    const int rc = nrvstore::read_elf_section(target.path, message_table_section, &table);
    if (rc == -ENOENT) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A module without the section loads; formatting from it then finds no table.
    if (rc != 0 && rc != -ENODATA) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    HANDLE h = handle_insert(std::make_shared<ModuleObject>(std::move(table)));
    return h == INVALID_HANDLE_VALUE ? nullptr : reinterpret_cast<HMODULE>(h);
}

extern "C" BOOL FreeLibrary(HMODULE module) {
    return nrvwin32::handle_close_kind(module, {nrvwin32::HandleKind::module, nrvwin32::HandleKind::system_module});
}
