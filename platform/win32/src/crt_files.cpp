// The C runtime's files over Windows paths: _wfopen through the path translator, in text mode (the
// Windows default) a stream over the descriptor that writes "\n" as "\r\n" and reads "\r\n" as "\n".
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "win32/paths.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

constexpr mode_t new_file_mode = 0666;

// A text stream's descriptor, a carriage return read but not yet given out (the next byte decides), and
// the text decoded but not yet asked for: a read may decode one byte more than the stream asked for.
struct TextFile {
    int fd;
    bool pending_cr = false;
    std::string decoded;
};

ssize_t full_write(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t text_write(void* cookie, const char* data, size_t size) {
    auto* file = static_cast<TextFile*>(cookie);
    std::string out;
    out.reserve(size + size / 8);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') out.push_back('\r');
        out.push_back(data[i]);
    }
    return full_write(file->fd, out.data(), out.size()) < 0 ? -1 : static_cast<ssize_t>(size);
}

ssize_t raw_read(int fd, char* data, size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t text_read(void* cookie, char* data, size_t size) {
    auto* file = static_cast<TextFile*>(cookie);
    while (file->decoded.empty()) {
        char buffer[4096];
        const ssize_t n = raw_read(file->fd, buffer, sizeof buffer);
        if (n < 0) return -1;
        if (n == 0) {
            if (!file->pending_cr) return 0;
            file->pending_cr = false;
            file->decoded.push_back('\r');
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (file->pending_cr) {
                file->pending_cr = false;
                if (c != '\n') file->decoded.push_back('\r');
            }
            if (c == '\r') {
                file->pending_cr = true;
                continue;
            }
            file->decoded.push_back(c);
        }
    }
    const size_t out = size < file->decoded.size() ? size : file->decoded.size();
    memcpy(data, file->decoded.data(), out);
    file->decoded.erase(0, out);
    return static_cast<ssize_t>(out);
}

int text_close(void* cookie) {
    auto* file = static_cast<TextFile*>(cookie);
    const int rc = ::close(file->fd);
    delete file;
    return rc;
}

}  // namespace

}  // namespace nrvwin32

FILE* _wfopen(const WCHAR* name, const WCHAR* mode) {
    using namespace nrvwin32;
    if (name == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string m = to_utf8(mode);
    if (m.empty() || m.find_first_not_of("rwa+btx") != std::string::npos || m.find_first_of("rwa") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    const bool plus = m.find('+') != std::string::npos, binary = m.find('b') != std::string::npos;
    int flags = O_CLOEXEC;
    switch (m[0]) {
    case 'r':
        flags |= plus ? O_RDWR : O_RDONLY;
        break;
    case 'w':
        flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    default:
        flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    }
    // Create only a new file: nothing planted under the name, a link included, is opened.
    if (m.find('x') != std::string::npos) {
        if (m[0] == 'r') {
            errno = EINVAL;
            return nullptr;
        }
        flags |= O_EXCL | O_NOFOLLOW;
    }
    std::string path;
    if (DWORD error = plain_path(name, &path)) {
        errno = error == ERROR_INVALID_NAME ? EINVAL : ENOENT;
        return nullptr;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, new_file_mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    std::string stream_mode = m[0] == 'r' ? (plus ? "r+" : "r") : m[0] == 'w' ? (plus ? "w+" : "w") : (plus ? "a+" : "a");
    if (binary) {
        FILE* f = fdopen(fd, stream_mode.c_str());
        if (f == nullptr) ::close(fd);
        return f;
    }
    auto* file = new TextFile{fd, false, {}};
    cookie_io_functions_t io{text_read, text_write, nullptr, text_close};
    FILE* f = fopencookie(file, stream_mode.c_str(), io);
    if (f == nullptr) {
        ::close(fd);
        delete file;
    }
    return f;
}
