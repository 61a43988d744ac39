// Writing and reading the card's files in the flash folder.
#include "image_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace nrvcard::image {

// Writes in two steps so that the path holds either its former content or the whole new one: the
// bytes go to a sibling .tmp file, and the rename puts it in place only after a successful close.
// A folder that could not be created is not reported on its own; it shows as the failed open of
// the .tmp file.
bool write_file(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes,
                std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string path = folder + "/" + name;
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // A full disk may only show when the buffer is written out at close.
        f.close();
        if (!f) {
            *error = "cannot write flash file " + tmp;
            std::filesystem::remove(tmp, ec);
            return false;
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        *error = "cannot replace flash file " + path + ": " + ec.message();
        return false;
    }
    return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>* bytes, bool* exists, std::string* error) {
    std::error_code ec;
    *exists = std::filesystem::exists(path, ec);
    if (!*exists) return true;
    if (!std::filesystem::is_regular_file(path, ec)) {
        *error = "not a regular file";
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = "cannot be opened";
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) {
        *error = "cannot be read";
        return false;
    }
    return true;
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileReader::open(const std::string& path, bool* exists, std::string* error) {
    // Non-blocking, so a FIFO put in the image's place is refused instead of waited on.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    *exists = fd_ >= 0 || errno != ENOENT;
    if (fd_ < 0) {
        if (*exists) *error = std::string("cannot be opened: ") + std::strerror(errno);
        return !*exists;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        return false;
    }
    // The size is fixed here and remaining() counts down from it, so bytes added to the file later
    // are not handed out.
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
}

bool FileReader::take(size_t n, std::vector<uint8_t>* out) {
    // The request is held against the size before out grows, so a count taken from a damaged
    // header costs no allocation. With 100 bytes left, take(101) returns false and leaves out as
    // it was.
    if (fd_ < 0 || n > remaining()) return false;
    const size_t start = out->size();
    out->resize(start + n);
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd_, out->data() + start + done, n - done);
        // A signal can interrupt the read before any byte arrives; that is retried, not taken as
        // an error.
        if (r < 0 && errno == EINTR) continue;
        // Zero means the file ended before the size seen at open. Cutting out back to start drops
        // the partial bytes, so a failed call appends nothing.
        if (r <= 0) {
            out->resize(start);
            return false;
        }
        done += static_cast<size_t>(r);
    }
    position_ += n;
    return true;
}

}  // namespace nrvcard::image
