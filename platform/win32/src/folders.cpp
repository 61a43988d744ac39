// Folders, deleting files and their attributes, and the one security descriptor the programs build:
// owner-only, for a private folder.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "win32/paths.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

// Makes and removes folders, deletes files and reports attributes, each by turning the name into a
// path with plain_path, making the matching POSIX call and mapping errno to a Windows error. A
// private folder takes two steps: ConvertStringSecurityDescriptorToSecurityDescriptorW gives out a
// marker block for the one supported text, and CreateDirectoryW recognises that block in the
// security attributes and creates the folder with mode 0700.
constexpr char16_t owner_only_text[] = u"D:P(A;OICI;GA;;;OW)";
// Stands in memory for the owner-only descriptor. Its size counts the NUL, so 18 bytes are
// allocated, copied and compared.
constexpr char owner_only_magic[] = "nrv-sd-owner-only";
constexpr mode_t default_folder_mode = 0777;  // less the umask, as a folder inheriting its parent's rights
constexpr mode_t private_folder_mode = 0700;

// EEXIST becomes ERROR_ALREADY_EXISTS here, while error_from_open gives ERROR_FILE_EXISTS for it,
// so the two tables cannot simply be merged.
DWORD error_from_errno(int error_number) {
    switch (error_number) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

// Returns the error instead of setting it, because its callers fail with different values: FALSE
// for most, INVALID_FILE_ATTRIBUTES for GetFileAttributesW. The path is written only on success.
DWORD plain_path(const WCHAR* name, std::string* path) {
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    LinuxPath target;
    if (DWORD error = translate_path(name, &target)) return error;
    if (target.device) return ERROR_ACCESS_DENIED;
    *path = target.path;
    return ERROR_SUCCESS;
}

// Compares the contents and not the address, so a copy of the block is recognised too. A pointer
// that is not null must have at least 18 readable bytes behind it.
bool is_owner_only_descriptor(const void* descriptor) {
    return descriptor != nullptr && memcmp(descriptor, owner_only_magic, sizeof owner_only_magic) == 0;
}

}  // namespace nrvwin32

extern "C" BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision, PVOID* descriptor,
                                                                     DWORD* size) {
    using namespace nrvwin32;
    if (text == nullptr || descriptor == nullptr || revision != SDDL_REVISION_1) return fail(ERROR_INVALID_PARAMETER);
    // The text must match character for character; the same rights written in another order are
    // not supported.
    if (std::u16string_view(text) != owner_only_text) return fail(ERROR_NOT_SUPPORTED);
    void* block = local_alloc(sizeof owner_only_magic);
    if (block == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    memcpy(block, owner_only_magic, sizeof owner_only_magic);
    *descriptor = block;
    if (size != nullptr) *size = sizeof owner_only_magic;
    return TRUE;
}

extern "C" BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security) {
    using namespace nrvwin32;
    mode_t mode = default_folder_mode;
    // Security attributes without a descriptor ask for nothing special and get the default mode.
    if (security != nullptr && security->lpSecurityDescriptor != nullptr) {
        if (!is_owner_only_descriptor(security->lpSecurityDescriptor)) return fail(ERROR_INVALID_PARAMETER);
        mode = private_folder_mode;
    }
    std::string path;
    if (DWORD error = plain_path(name, &path)) return fail(error);
    // The folder being made cannot itself be the missing one, so ENOENT here means a missing
    // parent and is reported as a path error.
    if (::mkdir(path.c_str(), mode) != 0) return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno));
    // The umask may take more than asked from the default; never less from a private folder.
    if (mode == private_folder_mode && ::chmod(path.c_str(), private_folder_mode) != 0) {
        ::rmdir(path.c_str());
        return fail(error_from_errno(errno));
    }
    return TRUE;
}

extern "C" BOOL RemoveDirectoryW(LPCWSTR name) {
    using namespace nrvwin32;
    std::string path;
    if (DWORD error = plain_path(name, &path)) return fail(error);
    if (::rmdir(path.c_str()) != 0) return fail(error_from_errno(errno));
    return TRUE;
}

extern "C" BOOL DeleteFileW(LPCWSTR name) {
    using namespace nrvwin32;
    std::string path;
    if (DWORD error = plain_path(name, &path)) return fail(error);
    struct stat st;
    // lstat does not follow links, so a link to a folder passes this check and unlink removes the
    // link, not the folder. If lstat fails, unlink runs anyway and supplies the error.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (::unlink(path.c_str()) != 0) return fail(error_from_errno(errno));
    return TRUE;
}

extern "C" DWORD GetFileAttributesW(LPCWSTR name) {
    using namespace nrvwin32;
    std::string path;
    if (DWORD error = plain_path(name, &path)) {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    // Follows links, unlike DeleteFileW: a link to a folder answers as a folder, and a dangling
    // link as a missing file.
    if (::stat(path.c_str(), &st) != 0) {
        SetLastError(error_from_errno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}
