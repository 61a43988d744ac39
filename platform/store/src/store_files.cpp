// Locking and atomic file replacement for the stores.
#include "store_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "nrvstore/owned_file.h"

namespace nrvstore::detail {

namespace {

constexpr mode_t data_file_mode = 0600;
constexpr mode_t shared_file_mode = 0644;
constexpr mode_t folder_mode = 0755;
constexpr mode_t owner_only_folder_mode = 0700;

// One new folder in an existing parent; an existing folder is left as it is. A link in a folder's
// place is refused, and the new folder is changed through its own descriptor, so neither a link that
// was there nor one swapped in after the mkdir turns the change onto another folder.
bool make_folder(const std::filesystem::path& dir, mode_t mode) {
    if (::mkdir(dir.c_str(), mode) != 0) {
        struct stat st;
        return errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0;
    struct stat parent;
    if (ok && ::geteuid() == 0 && ::stat(dir.parent_path().c_str(), &parent) == 0 && parent.st_uid != 0)
        ok = ::fchown(fd, parent.st_uid, parent.st_gid) == 0;
    ::close(fd);
    return ok;
}

// A data file root holds in another user's folder becomes that user's, with root keeping its access:
// a log root's machine wrote stays open to the machine's owner. The umask cannot narrow it further.
void hand_over(int fd, const std::filesystem::path& folder) {
    struct stat st, parent;
    if (::fstat(fd, &st) != 0) return;
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != data_file_mode) (void)::fchmod(fd, data_file_mode);
    if (::geteuid() == 0 && st.st_uid == 0 && ::stat(folder.c_str(), &parent) == 0 && parent.st_uid != 0)
        (void)::fchown(fd, parent.st_uid, parent.st_gid);
}

}  // namespace

int make_folders(const std::string& dir, bool owner_only) {
    std::filesystem::path path = std::filesystem::path(dir).lexically_normal();
    if (!path.empty() && !path.has_filename()) path = path.parent_path();  // a trailing separator
    std::vector<std::filesystem::path> missing;
    struct stat st;
    for (std::filesystem::path p = path; !p.empty() && ::stat(p.c_str(), &st) != 0; p = p.parent_path()) {
        if (errno != ENOENT) return -EIO;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (!make_folder(*it, owner_only ? owner_only_folder_mode : folder_mode)) return -EIO;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -EIO;
}

FileLock::FileLock(const std::string& path, bool exclusive, Use use) {
    const bool lock_only = use == Use::lock_only;
    const bool reader = !lock_only && !exclusive;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!reader && make_folders(folder.string(), lock_only) != 0) return;
    fd_ = open_owned_file(path, reader ? O_RDONLY : (lock_only ? O_RDONLY : O_RDWR) | O_CREAT,
                          lock_only ? shared_file_mode : data_file_mode);
    if (fd_ < 0) return;
    // The creator's umask must not take the others' read access away; a file of ours made owner-only
    // before is opened up again.
    struct stat st;
    if (lock_only && ::fstat(fd_, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != shared_file_mode)
        (void)::fchmod(fd_, shared_file_mode);
    if (!reader && !lock_only) hand_over(fd_, folder);
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the flock
}

int read_file(const std::string& path, std::string* contents) {
    int fd = open_owned_file(path, O_RDONLY);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? -ENOENT : -EIO;
    contents->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return -EIO;
        }
        if (n == 0) break;
        contents->append(buf, (size_t)n);
    }
    ::close(fd);
    return 0;
}

static int write_all(int fd, const std::string& contents) {
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -EIO;
        done += (size_t)n;
    }
    return 0;
}

int replace_file(const std::string& path, const std::string& contents) {
    std::filesystem::path p(path);
    // Built by appending: GCC 12 at -O3 misreads "." + string as an overlapping copy.
    std::string name = ".";
    name += p.filename().string();
    name += '.';
    name += unique_suffix();
    std::string tmp = (p.parent_path() / name).string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, shared_file_mode);
    if (fd < 0) return -EIO;
    // Readable by all whatever the umask, as the lock is: a file root replaced must still be read by
    // the machine's owner (the driver reads what a program wrote while it was down).
    int rc = ::fchmod(fd, shared_file_mode) == 0 ? write_all(fd, contents) : -EIO;
    if (::close(fd) != 0) rc = -EIO;
    if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) rc = -EIO;
    if (rc != 0) ::unlink(tmp.c_str());
    return rc;
}

int append_file(int fd, const std::string& contents) { return write_all(fd, contents); }

std::string unique_suffix() {
    static std::atomic<uint64_t> counter{0};
    return std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1) + 1);
}

std::string hex_text(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_hex(const std::string& s, std::vector<uint8_t>* out) {
    if (s.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back((uint8_t)(hi << 4 | lo));
    }
    return true;
}

}  // namespace nrvstore::detail
