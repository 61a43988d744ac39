// The registry routines over the machine's file-backed store: keys are handles of the one table, values
// cross as Windows lays their data out (UTF-16 text with its NUL, little-endian numbers) and are kept in
// the store as the driver reads them. Results are Win32 errors, returned and never set as last error.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "nrvstore/reg_data.h"
#include "nrvstore/registry_store.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

using nrvstore::RegValue;

// The 32- and 64-bit registry views are one here.
constexpr REGSAM view_bits = 0x0300;

// What a call's key names: the predefined root or an open key.
struct BaseKey {
    std::string root;
    std::string path;
    REGSAM access = 0;
};

LONG base_key(HKEY key, BaseKey* base) {
    if (key == HKEY_LOCAL_MACHINE) {
        if (!machine_root(&base->root)) return ERROR_FILE_NOT_FOUND;
        // The store makes its folders as it goes: a root that is not there must not come into being.
        struct stat st;
        if (::stat(base->root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
        base->path.clear();
        base->access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    std::shared_ptr<HandleObject> object = handle_get(key);
    if (!object || object->kind != HandleKind::key) return ERROR_INVALID_HANDLE;
    const auto* k = static_cast<const KeyObject*>(object.get());
    base->root = k->root;
    base->path = k->path;
    base->access = k->access;
    return ERROR_SUCCESS;
}

std::string subkey_path(const BaseKey& base, LPCWSTR subkey) {
    const std::string sub = subkey == nullptr ? std::string() : to_utf8(subkey);
    if (sub.empty()) return base.path;
    return base.path.empty() ? sub : base.path + "\\" + sub;
}

REGSAM key_rights(REGSAM desired) {
    REGSAM rights = desired & ~(view_bits | GENERIC_READ | GENERIC_WRITE);
    if (desired & GENERIC_READ) rights |= KEY_READ;
    if (desired & GENERIC_WRITE) rights |= KEY_WRITE;
    return rights;
}

// A store that cannot be read or written is, for anyone but an administrator, a store kept from them.
LONG error_from_store(int rc, const std::string& root) {
    switch (rc) {
    case 0: return ERROR_SUCCESS;
    case -ENOENT:
    case -ENODATA: return ERROR_FILE_NOT_FOUND;
    case -EINVAL: return ERROR_INVALID_PARAMETER;
    default: return is_administrator(root) ? ERROR_GEN_FAILURE : ERROR_ACCESS_DENIED;
    }
}

LONG insert_key(const std::string& root, const std::string& path, REGSAM rights, PHKEY result) {
    HANDLE h = handle_insert(std::make_shared<KeyObject>(root, path, rights));
    if (h == INVALID_HANDLE_VALUE) return ERROR_NO_SYSTEM_RESOURCES;
    *result = reinterpret_cast<HKEY>(h);
    return ERROR_SUCCESS;
}

}  // namespace

}  // namespace nrvwin32

extern "C" LONG RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD options, REGSAM desired, PHKEY result) {
    using namespace nrvwin32;
    if (result == nullptr || options != 0) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    BaseKey base;
    if (LONG error = base_key(key, &base)) return error;
    nrvstore::RegKeyInfo info;
    const int rc = nrvstore::RegistryStore(base.root).open_key(subkey_path(base, subkey), &info);
    if (rc != 0) return error_from_store(rc, base.root);
    return insert_key(base.root, info.path, key_rights(desired), result);
}

extern "C" LONG RegCreateKeyExW(HKEY key, LPCWSTR subkey, DWORD reserved, LPWSTR class_name, DWORD options,
                                REGSAM desired, LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
    using namespace nrvwin32;
    (void)class_name;  // classes are not kept
    (void)security;    // the store's files carry the machine owner's permissions
    if (result == nullptr || subkey == nullptr || reserved != 0 ||
        (options != REG_OPTION_NON_VOLATILE && options != REG_OPTION_VOLATILE))
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    BaseKey base;
    if (LONG error = base_key(key, &base)) return error;
    nrvstore::RegistryStore store(base.root);
    const std::string path = subkey_path(base, subkey);
    nrvstore::RegKeyInfo info;
    bool created = false;
    int rc;
    if (base.access & KEY_CREATE_SUB_KEY) {
        rc = store.create_key(path, options == REG_OPTION_VOLATILE, &info, &created);
    } else {
        // Without the right to create under it, the key may still be opened when it exists.
        rc = store.open_key(path, &info);
        if (rc == -ENOENT) return ERROR_ACCESS_DENIED;
    }
    if (rc != 0) return error_from_store(rc, base.root);
    if (LONG error = insert_key(base.root, info.path, key_rights(desired), result)) return error;
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

extern "C" LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    using namespace nrvwin32;
    if (reserved != nullptr || (data != nullptr && size == nullptr)) return ERROR_INVALID_PARAMETER;
    BaseKey base;
    if (LONG error = base_key(key, &base)) return error;
    if ((base.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    nrvstore::RegValue value;
    const int rc = nrvstore::RegistryStore(base.root).query_value(base.path, name ? to_utf8(name) : "", &value);
    if (rc != 0) return error_from_store(rc, base.root);
    const std::vector<uint8_t> bytes = nrvstore::reg_windows_data(value);
    if (type != nullptr) *type = value.type;
    if (size == nullptr) return ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(bytes.size());
    if (data == nullptr) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (needed) memcpy(data, bytes.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

extern "C" LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    using namespace nrvwin32;
    if (reserved != 0 || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
    BaseKey base;
    if (LONG error = base_key(key, &base)) return error;
    if ((base.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    nrvstore::RegValue value;
    if (!nrvstore::reg_value_from_windows(name ? to_utf8(name) : "", type, data, size, &value))
        return ERROR_INVALID_PARAMETER;
    const int rc = nrvstore::RegistryStore(base.root).set_value(base.path, value);
    return error_from_store(rc, base.root);
}

extern "C" LONG RegCloseKey(HKEY key) {
    using namespace nrvwin32;
    if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;  // predefined: never opened, never closed
    std::shared_ptr<HandleObject> object = handle_get(key);
    if (!object || object->kind != HandleKind::key || !handle_remove(key)) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}
