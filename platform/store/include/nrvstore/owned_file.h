// Opening a file of the machine's folders, which root and the machine's owner both administer: never
// through a link and only a plain file of one name owned by root or by its folder's owner, so that a link
// planted there cannot turn root's locks, writes or mode changes onto a file elsewhere.
#pragma once

#include <sys/types.h>

#include <string>

namespace nrvstore {

// open(2) of path with flags and mode (O_CLOEXEC always). The folder must be a real folder, not a link;
// the file must be a regular file with a single name whose owner is root or the folder's owner. A
// descriptor, or -1 with errno: ELOOP for a link, ENOTDIR for a folder that is none, EPERM for a file
// that is no plain file of that folder's administrators.
int open_owned_file(const std::string& path, int flags, mode_t mode = 0);

}  // namespace nrvstore
