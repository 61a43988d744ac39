// Opening the machine's files without following what another user may have planted.
#include "nrvstore/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace nrvstore {

int open_owned_file(const std::string& path, int flags, mode_t mode) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    struct stat in {};
    if (::lstat(folder.c_str(), &in) != 0) return -1;
    if (!S_ISDIR(in.st_mode)) {
        errno = S_ISLNK(in.st_mode) ? ELOOP : ENOTDIR;
        return -1;
    }
    // Non-blocking for the open alone, so a FIFO in the file's place is refused instead of waited on.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) return -1;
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
