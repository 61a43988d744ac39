// File helpers shared by the registry and event stores: the flock-held lock files, whole-file reads
// and atomic replacement through a temporary file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nrvstore::detail {

// Holds flock on a file for its lifetime (shared or exclusive); the file and its folder are created.
// A file that only carries the lock is opened for reading and kept readable by all: root and the
// machine's owner both administer the machine, and whichever made the file first, the other must
// still open it (flock needs no more than a descriptor for reading). Its folder, when made here, is
// the owner's alone, so no one else can hold the lock.
// The file is opened as open_owned_file opens it: a link, or a file that is not a plain one of the
// folder's administrators, is not held (held() is false).
// A data file is private to the owner of its folder (the machine's owner) and root: root hands a file
// it made, or made before, over to that owner. A shared lock on data opens it for reading only (and
// creates nothing), so a reader needs no more than read access.
class FileLock {
public:
    enum class Use { data, lock_only };
    FileLock(const std::string& path, bool exclusive, Use use = Use::data);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Creates dir and its missing parents, each readable by all (or, owner_only, by its owner and root)
// whatever the umask. A folder root makes inside another user's folder is given to that user, so the
// machine's owner can still write the keys and take the locks root created first. 0, or -EIO.
int make_folders(const std::string& dir, bool owner_only = false);

// 0 with the contents, -ENOENT when missing, -EIO otherwise (a link or a file of another owner too).
int read_file(const std::string& path, std::string* contents);
// Writes a temporary file beside path and renames it over path, so readers see all or nothing; the file
// is readable by all (mode 0644 whatever the umask).
int replace_file(const std::string& path, const std::string& contents);
// Appends with one write so a record is never interleaved with another writer's.
int append_file(int fd, const std::string& contents);
// A name unique within the process and across processes (pid and a counter), for temporary files.
std::string unique_suffix();

// Binary data as lower-case hexadecimal text, and back (either case; false on odd length or a non-digit).
std::string hex_text(const std::vector<uint8_t>& bytes);
int hex_value(char c);
bool parse_hex(const std::string& s, std::vector<uint8_t>* out);

}  // namespace nrvstore::detail
