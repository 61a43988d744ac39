// What the machine root's owner may plant for root's programs: a file of mode 0600 elsewhere, and in the
// place of a file of the root a link to it or a second name of it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Makes victim afresh (empty, mode 0600) and puts at `at` a symbolic link to it, or with hard a second
// name of it; false when either cannot be made.
inline bool plant_link(const std::string& victim, const std::string& at, bool hard) {
    ::unlink(at.c_str());
    const int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    if (::chmod(victim.c_str(), 0600) != 0) return false;
    return (hard ? ::link(victim.c_str(), at.c_str()) : ::symlink(victim.c_str(), at.c_str())) == 0;
}

// The permission bits of path, or ~0u when it cannot be read.
inline unsigned file_mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}
