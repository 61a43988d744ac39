// Opening the machine's files without following what another user may have planted.
#include "nrvstore/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace nrvstore {

int open_owned_file(const std::string& path, int flags, mode_t mode) {
    const std::filesystem::path whole(path);
    std::filesystem::path folder = whole.parent_path();
    if (folder.empty()) folder = ".";
    // The file is opened relative to the folder held open, so a link swapped into the folder's place
    // after the folder was checked leads nowhere. A path descriptor needs only search access.
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        struct stat in {};
        if (errno == ENOTDIR && ::lstat(folder.c_str(), &in) == 0 && S_ISLNK(in.st_mode)) errno = ELOOP;
        return -1;
    }
    struct stat in {};
    if (::fstat(dir, &in) != 0) {
        const int e = errno;
        ::close(dir);
        errno = e;
        return -1;
    }
    // Non-blocking for the open alone, so a FIFO in the file's place is refused instead of waited on.
    const int fd = ::openat(dir, whole.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    const int open_error = errno;
    ::close(dir);
    if (fd < 0) {
        errno = open_error;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_uid != 0 && st.st_uid != in.st_uid)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace nrvstore
