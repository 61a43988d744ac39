// The process's one handle table and the per-thread last error.
#include <algorithm>
#include <map>
#include <mutex>

#include "win32_internal.h"

namespace nrvwin32 {

namespace {

// Values are never reused, so a handle closed twice, or closed by another thread, never reaches an
// object opened later; they step by 4 as Windows handles do.
constexpr uintptr_t first_handle = 0x100;
constexpr uintptr_t handle_step = 4;
constexpr size_t max_open_handles = 1u << 16;

struct Table {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<HandleObject>> objects;
    uintptr_t next = first_handle;
};

Table& table() {
    static Table* t = new Table;  // never destroyed: handles may be closed from static destructors
    return *t;
}

thread_local DWORD last_error = ERROR_SUCCESS;

}  // namespace

HANDLE handle_insert(std::shared_ptr<HandleObject> object) {
    Table& t = table();
    std::lock_guard<std::mutex> l(t.lock);
    if (t.objects.size() >= max_open_handles) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    const uintptr_t value = t.next;
    t.next += handle_step;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> handle_get(HANDLE handle) {
    Table& t = table();
    std::lock_guard<std::mutex> l(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> handle_remove(HANDLE handle) {
    Table& t = table();
    std::lock_guard<std::mutex> l(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) return nullptr;
    std::shared_ptr<HandleObject> object = std::move(it->second);
    t.objects.erase(it);
    return object;
}

BOOL handle_close_kind(HANDLE handle, std::initializer_list<HandleKind> kinds, DWORD error) {
    Table& t = table();
    std::shared_ptr<HandleObject> object;
    {
        std::lock_guard<std::mutex> l(t.lock);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it != t.objects.end() && std::find(kinds.begin(), kinds.end(), it->second->kind) != kinds.end()) {
            object = std::move(it->second);
            t.objects.erase(it);
        }
    }
    if (!object) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;  // the object goes when the last call using it returns
}

}  // namespace nrvwin32

extern "C" DWORD GetLastError(void) { return nrvwin32::last_error; }

extern "C" void SetLastError(DWORD error) { nrvwin32::last_error = error; }

extern "C" BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<nrvwin32::HandleObject> object = nrvwin32::handle_remove(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The object's own destructor releases what it holds (a connection ends with CLOSE), here or when
    // a call still using it returns.
    object.reset();
    return TRUE;
}
