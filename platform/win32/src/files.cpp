// CreateFile: device names go to the machine, every other name is a plain file opened with open(2) at
// the path the translator gives.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "win32/paths.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

// Opens files and devices by their Windows names and hands back handles from the shared table.
// CreateFileA widens its name and forwards to CreateFileW, which refuses arguments outside a small
// supported set and has the name translated. A device name then goes to open_device together with
// the share mode, and any other name goes to open_plain_file, which turns access and disposition
// into open(2) flags and wraps the descriptor in a FileObject. Failures return
// INVALID_HANDLE_VALUE with the last error set, and FlushFileBuffers later finds the same
// FileObject through its handle.
constexpr DWORD known_share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD known_access = GENERIC_READ | GENERIC_WRITE;
constexpr mode_t new_file_mode = 0666;

DWORD error_from_open(int error_number, const std::string& path) {
    switch (error_number) {
    case ENOENT: {
        // A missing folder on the way is a different error from a missing file.
        const size_t slash = path.rfind('/');
        struct stat st;
        // For "/a/b/c.txt" this checks "/a/b". A name directly under the root has its slash at 0,
        // and cutting there would leave an empty path that stat refuses, so it is left out and
        // reads as a missing file.
        if (slash != std::string::npos && slash != 0 &&
            (stat(path.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            return ERROR_PATH_NOT_FOUND;
        return ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    // EISDIR comes from opening a folder for writing, so it gives the same error as the folder
    // check after a successful open for reading.
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

HANDLE open_plain_file(const std::string& path, DWORD desired_access, bool inheritable, DWORD disposition) {
    // Only the two generic rights are understood: no access at all, or any other bit beside them,
    // is refused before the disk is touched.
    if (desired_access == 0 || (desired_access & ~known_access) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int flags = (desired_access & GENERIC_WRITE) ? ((desired_access & GENERIC_READ) ? O_RDWR : O_WRONLY) : O_RDONLY;
    // OPEN_EXISTING adds no flag here, so a missing file fails with ENOENT instead of being
    // created.
    if (disposition == CREATE_ALWAYS) flags |= O_CREAT | O_TRUNC;
    // A new file only: nothing planted under the name (a link included) is ever opened.
    if (disposition == CREATE_NEW) flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
    struct stat before;
    // Asked before the open, because afterwards the file exists either way and the two cases could
    // not be told apart.
    const bool existed = disposition == CREATE_ALWAYS && ::stat(path.c_str(), &before) == 0;
    if (!inheritable) flags |= O_CLOEXEC;
    int fd;
    do {
        fd = ::open(path.c_str(), flags, new_file_mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastError(error_from_open(errno, path));
        return INVALID_HANDLE_VALUE;
    }
    // open(2) lets a folder be opened for reading; a file open of a folder is refused on Windows.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = handle_insert(std::make_shared<FileObject>(fd));
    // A success sets the last error too: CREATE_ALWAYS over an existing file returns a valid
    // handle together with ERROR_ALREADY_EXISTS. When the table is full, the error handle_insert
    // has set stays.
    if (handle != INVALID_HANDLE_VALUE) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

}  // namespace

}  // namespace nrvwin32

extern "C" HANDLE CreateFileW(LPCWSTR name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags_and_attributes, HANDLE template_file) {
    using namespace nrvwin32;
    if (name == nullptr || template_file != nullptr || (share_mode & ~known_share) != 0 ||
        (flags_and_attributes != 0 && flags_and_attributes != FILE_ATTRIBUTE_NORMAL) ||
        (disposition != OPEN_EXISTING && disposition != CREATE_ALWAYS && disposition != CREATE_NEW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    LinuxPath target;
    if (DWORD error = translate_path(name, &target)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    if (target.device) return open_device(target.path, target.rest, desired_access, share_mode, disposition);
    const bool inheritable = security != nullptr && security->bInheritHandle;
    return open_plain_file(target.path, desired_access, inheritable, disposition);
}

extern "C" HANDLE CreateFileA(LPCSTR name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags_and_attributes, HANDLE template_file) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The local string must live until CreateFileW returns, since only a pointer into it is passed
    // on.
    const std::u16string wide = nrvwin32::to_utf16(name);
    return CreateFileW(wide.c_str(), desired_access, share_mode, security, disposition, flags_and_attributes,
                       template_file);
}

extern "C" BOOL FlushFileBuffers(HANDLE file) {
    using namespace nrvwin32;
    std::shared_ptr<HandleObject> object = handle_get(file);
    if (!object || object->kind != HandleKind::file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // EINVAL means the descriptor is of a kind that cannot be synced, which counts as nothing to
    // flush.
    if (::fsync(static_cast<FileObject*>(object.get())->fd) != 0 && errno != EINVAL) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}
