// Semaphores of count 1. Threads of one process wait for each other on the semaphore's own state; a
// named one then also takes an exclusive flock on <root>/lock/<name>, so processes wait for each other
// and a holder's death releases it.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>

#include "nrvstore/owned_file.h"
#include "win32/synchapi.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

constexpr char lock_folder[] = "/lock";
constexpr mode_t lock_folder_mode = 0700;
// Whichever administrator made the file first, the others must still open it: flock needs only a
// descriptor for reading.
constexpr mode_t lock_file_mode = 0644;
constexpr size_t name_max = 260;

struct SemaphoreState {
    ~SemaphoreState() {
        if (fd >= 0) ::close(fd);
    }
    std::mutex lock;
    std::condition_variable changed;
    // A waiter that has passed the in-process step and is still taking the file lock holds `acquiring`,
    // so that a release cannot slip in between the two steps.
    bool acquiring = false;
    bool taken = false;
    int fd = -1;            // the flock of a named semaphore while it is taken
    std::string lock_path;  // empty for a semaphore of the process
};

struct SemaphoreObject : HandleObject {
    explicit SemaphoreObject(std::shared_ptr<SemaphoreState> s) : HandleObject(HandleKind::semaphore), state(std::move(s)) {}
    const std::shared_ptr<SemaphoreState> state;
};

// Named semaphores of this process by lock path, so that every handle to one name shares its state.
struct NamedTable {
    std::mutex lock;
    std::map<std::string, std::weak_ptr<SemaphoreState>> states;
};

NamedTable& named_table() {
    static NamedTable* t = new NamedTable;  // never destroyed: handles may be closed from static destructors
    return *t;
}

// A name becomes one file name under the lock folder, so nothing in it may lead elsewhere.
bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > name_max || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

DWORD error_of(int error_number) {
    switch (error_number) {
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP: return ERROR_ACCESS_DENIED;
    default: return ERROR_GEN_FAILURE;
    }
}

// The file lock of a named semaphore: the descriptor holding it, or -1 with the last error set.
int take_file_lock(const std::string& path) {
    const std::string folder = path.substr(0, path.rfind('/'));
    if (::mkdir(folder.c_str(), lock_folder_mode) != 0 && errno != EEXIST) {
        SetLastError(error_of(errno));
        return -1;
    }
    // Never through a link or onto a file the root's administrators do not own: root would lock, and
    // open up below, whatever file the machine's owner planted there.
    int fd;
    do {
        fd = nrvstore::open_owned_file(path, O_RDONLY | O_CREAT, lock_file_mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastError(error_of(errno));
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != lock_file_mode)
        (void)::fchmod(fd, lock_file_mode);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        SetLastError(error_of(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

std::shared_ptr<SemaphoreState> semaphore_of(HANDLE handle) {
    std::shared_ptr<HandleObject> object = handle_get(handle);
    if (!object || object->kind != HandleKind::semaphore) return nullptr;
    return static_cast<SemaphoreObject*>(object.get())->state;
}

}  // namespace

}  // namespace nrvwin32

extern "C" HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES security, LONG initial_count, LONG maximum_count,
                                   LPCWSTR name) {
    using namespace nrvwin32;
    if (security != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if ((initial_count != 0 && initial_count != 1) || maximum_count < 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<SemaphoreState> state;
    bool existed = false;
    if (name == nullptr) {
        state = std::make_shared<SemaphoreState>();
        state->taken = initial_count == 0;
    } else {
        const std::string text = to_utf8(name);
        if (!valid_name(text)) {
            SetLastError(ERROR_INVALID_NAME);
            return nullptr;
        }
        std::string root;
        if (!machine_root(&root)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        const std::string path = root + lock_folder + "/" + text;
        NamedTable& table = named_table();
        std::lock_guard<std::mutex> l(table.lock);
        state = table.states[path].lock();
        existed = state != nullptr;
        if (!existed) {
            state = std::make_shared<SemaphoreState>();
            state->lock_path = path;
            // A count of 0 holds the semaphore within this process; other processes are kept out from
            // the first wait on.
            state->taken = initial_count == 0;
            table.states[path] = state;
        }
    }
    HANDLE h = handle_insert(std::make_shared<SemaphoreObject>(state));
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

extern "C" DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    using namespace nrvwin32;
    if (is_process(handle)) {
        if (milliseconds != INFINITE) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return WAIT_FAILED;
        }
        return wait_process(handle);
    }
    std::shared_ptr<SemaphoreState> state = semaphore_of(handle);
    if (!state) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (milliseconds != INFINITE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> l(state->lock);
    state->changed.wait(l, [&] { return !state->taken && !state->acquiring; });
    if (state->lock_path.empty()) {
        state->taken = true;
        return WAIT_OBJECT_0;
    }
    state->acquiring = true;
    l.unlock();
    const int fd = take_file_lock(state->lock_path);
    l.lock();
    state->acquiring = false;
    if (fd < 0) {
        state->changed.notify_all();
        return WAIT_FAILED;
    }
    state->fd = fd;
    state->taken = true;
    return WAIT_OBJECT_0;
}

extern "C" BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count) {
    using namespace nrvwin32;
    std::shared_ptr<SemaphoreState> state = semaphore_of(semaphore);
    if (!state) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (release_count != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> l(state->lock);
    if (!state->taken) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (state->fd >= 0) {
        ::close(state->fd);
        state->fd = -1;
    }
    state->taken = false;
    if (previous_count != nullptr) *previous_count = 0;
    state->changed.notify_all();
    return TRUE;
}
