// The service control manager's lock test and IsUserAnAdmin: the programs' two ways of asking whether
// the caller administers the machine, both answered by the machine's administrator rule.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nrvstore/owned_file.h"
#include "nrvstore/text.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

constexpr char lock_file[] = "/scm.lock";
// Whichever administrator made the file first, the others must still open it to lock it: flock needs
// only a descriptor for reading.
constexpr mode_t lock_file_mode = 0644;
constexpr char16_t active_database[] = u"ServicesActive";

SC_HANDLE as_sc_handle(HANDLE h) { return reinterpret_cast<SC_HANDLE>(h); }

}  // namespace

bool is_administrator(const std::string& root) {
    const uid_t uid = geteuid();
    if (uid == 0) return true;
    struct stat st;
    return ::stat(root.c_str(), &st) == 0 && st.st_uid == uid;
}

}  // namespace nrvwin32

extern "C" SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD desired_access) {
    using namespace nrvwin32;
    // Only the local machine's active database exists.
    if ((machine != nullptr && machine[0] != u'\0') ||
        (database != nullptr &&
         !nrvstore::names_equal(to_utf8(database), to_utf8(active_database)))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string root;
    if (!machine_root(&root)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (!is_administrator(root)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    HANDLE h = handle_insert(std::make_shared<ServiceManagerObject>(root, desired_access));
    return h == INVALID_HANDLE_VALUE ? nullptr : as_sc_handle(h);
}

extern "C" SC_LOCK LockServiceDatabase(SC_HANDLE manager) {
    using namespace nrvwin32;
    std::shared_ptr<HandleObject> object = handle_get(manager);
    if (!object || object->kind != HandleKind::service_manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const auto* sc = static_cast<const ServiceManagerObject*>(object.get());
    if ((sc->access & SC_MANAGER_LOCK) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::string path = sc->root + lock_file;
    // Never through a link or onto a file the root's administrators do not own: root would lock, or
    // open up below, whatever file the machine's owner planted there.
    int fd;
    do {
        fd = nrvstore::open_owned_file(path, O_RDONLY | O_CREAT, lock_file_mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The creator's umask must not take the other administrator's read access away.
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != lock_file_mode)
        (void)::fchmod(fd, lock_file_mode);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error_number = errno;
        ::close(fd);
        SetLastError(error_number == EWOULDBLOCK ? ERROR_SERVICE_DATABASE_LOCKED : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    HANDLE h = handle_insert(std::make_shared<ServiceLockObject>(fd));
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

extern "C" BOOL UnlockServiceDatabase(SC_LOCK lock) {
    using namespace nrvwin32;
    return handle_close_kind(lock, {HandleKind::service_lock}, ERROR_INVALID_SERVICE_LOCK);
}

extern "C" BOOL CloseServiceHandle(SC_HANDLE handle) {
    using namespace nrvwin32;
    return handle_close_kind(handle, {HandleKind::service_manager});
}

extern "C" BOOL IsUserAnAdmin(void) {
    using namespace nrvwin32;
    if (geteuid() == 0) return TRUE;
    std::string root;
    return machine_root(&root) && is_administrator(root) ? TRUE : FALSE;
}
