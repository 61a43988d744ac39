// Reading a file the machine's user hands it: only a regular file, only up to a bound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nrvmachine/scenario.h"

namespace nrvmachine {

bool read_regular_file(const std::string& path, size_t limit, std::string* contents, std::string* why) {
    // Non-blocking, so opening a FIFO without a writer returns at once to be refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        *why = std::string("cannot be read: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *why = "is not a regular file";
        ok = false;
    } else if ((uint64_t)st.st_size > limit) {
        *why = "is larger than " + std::to_string(limit) + " bytes";
        ok = false;
    }
    contents->clear();
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("cannot be read: ") + std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (contents->size() + (size_t)n > limit) {  // grown since it was measured
            *why = "is larger than " + std::to_string(limit) + " bytes";
            ok = false;
        } else {
            contents->append(buffer, (size_t)n);
        }
    }
    ::close(fd);
    if (!ok) contents->clear();
    return ok;
}

}  // namespace nrvmachine
