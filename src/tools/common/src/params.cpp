// Driver parameter access: get, set, count, names and enumeration through the control device, the
// registry readers and writers of the driver's Parameters key, and the comma text of integer arrays.
#include "nrvtools/params.h"

#include <errno.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "nrv/ioctl.h"
#include "nrvtools/ctldev.h"

namespace nrvtools {

namespace {

// A control with the tools' convention: errno cleared first, the probe after ENOTTY.
int send_control(HANDLE handle, uint32_t portable, void* record) {
    errno = 0;
    const int rc = ctldev_ioctl(handle, portable, record);
    return ctldev_check_enotty(handle, rc);
}

// The wide form of a value name; 0, or the conversion's Win32 error (a name over 127 characters).
LONG wide_name(const char* name, WCHAR (&out)[param_registry_name_max + 1]) {
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, out, static_cast<int>(param_registry_name_max + 1)) == 0) {
        const DWORD error = GetLastError();
        return error != 0 ? static_cast<LONG>(error) : ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

LONG open_for_reading(HKEY* key) {
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, param_registry_key, 0, KEY_READ, key);
}

LONG open_for_writing(HKEY* key) {
    DWORD disposition = 0;
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, param_registry_key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, key, &disposition);
}

void copy_name(char* out, const char* name) {
    const size_t length = strnlen(name, NRV_PARAM_NAME_SIZE - 1);
    std::memcpy(out, name, length);
    std::memset(out + length, 0, NRV_PARAM_NAME_SIZE - length);
}

// The registry form of a set record's value, by the record's type.
int persist_value(const param_set_record* record) {
    switch (record->form) {
    case NRV_PARAM_INT:
    case NRV_PARAM_INT_ALT:
        return registry_write_dword(record->registry_name, static_cast<uint32_t>(record->value.integer));
    case NRV_PARAM_TEXT:
        return registry_write_string(record, record->value.text);
    case NRV_PARAM_INT_LIST: {
        char* text = static_cast<char*>(std::calloc(NRV_PARAM_VALUE_SIZE, 1));
        if (text == nullptr) return param_persist_failed;
        int rc = int_array_format(&record->value.list, text, NRV_PARAM_VALUE_SIZE);
        if (rc == 0) rc = registry_write_string(record, text);
        std::free(text);
        return rc;
    }
    default:
        return param_persist_failed;
    }
}

// Before persisting with a driver loaded: the parameter read afresh, *skip set for a read-only one. 0, or
// the get's error (positive when the driver went away meanwhile).
int persist_check(HANDLE handle, const param_set_record* record, bool* skip) {
    param_record* current = static_cast<param_record*>(std::calloc(1, sizeof(param_record)));
    if (current == nullptr) return -ENOMEM;
    copy_name(current->registry_name, record->registry_name);
    const int rc = config_param_get(handle, current, 0);
    *skip = rc == 0 && current->read_only != 0;
    std::free(current);
    return rc;
}

int set_common(HANDLE handle, param_set_record* record, bool persist, bool force) {
    param_set_record request;
    std::memset(&request, 0, sizeof(request));
    copy_name(request.registry_name, record->registry_name);
    request.form = record->form;
    request.value = record->value;
    request.source_flags = 0;

    const bool loaded = ctldev_driver_present();
    int rc;
    if (loaded)
        rc = send_control(handle, NRV_IOCTL_SET_PARAM, &request);
    else
        rc = force ? 0 : param_no_driver;

    std::memcpy(record->registry_name, request.registry_name, NRV_PARAM_NAME_SIZE);
    record->form = request.form;
    record->value = request.value;
    if (rc != 0 || !persist) return rc;

    if (loaded) {
        bool skip = false;
        rc = persist_check(handle, record, &skip);
        if (rc != 0) return rc;
        if (skip) return 0;
    }
    return persist_value(record);
}

}  // namespace

int config_param_get(HANDLE handle, param_record* record, uint32_t flags) {
    if (ctldev_driver_present()) return send_control(handle, NRV_IOCTL_GET_PARAM, record);
    if ((flags & param_flag_force) == 0) return param_no_driver;

    // Only the value is in the registry: the rest of the record is cleared so that nothing the caller
    // left there passes for the driver's answer, and the record shows as visible.
    char name[NRV_PARAM_NAME_SIZE];
    copy_name(name, record->registry_name);
    std::memset(record, 0, sizeof(*record));
    std::memcpy(record->registry_name, name, sizeof(name));
    record->visible = 1;

    uint32_t number = 0;
    if (registry_read_dword(name, &number) == 0) {
        record->type = NRV_PARAM_INT;
        record->current_value.integer = static_cast<int32_t>(number);
        return 0;
    }
    const int rc = registry_read_string(name, record->current_value.text);
    if (rc == 0) {
        record->type = NRV_PARAM_TEXT;
        return 0;
    }
    std::memset(&record->current_value, 0, sizeof(record->current_value));
    return rc;
}

int config_param_set(HANDLE handle, param_set_record* record, uint32_t flags) {
    return set_common(handle, record, (flags & param_flag_persist) != 0, (flags & param_flag_force) != 0);
}

int config_param_count(HANDLE handle, ctl_param_count* count) {
    return send_control(handle, NRV_IOCTL_GET_PARAM_COUNT, count);
}

int config_param_names(HANDLE handle, ctl_param_names* list) {
    const size_t length = list->size;
    // Zeroed, so that whatever the driver leaves unwritten reads as empty names.
    uint8_t* request = static_cast<uint8_t*>(std::calloc(1, sizeof(ctl_param_names) + length));
    if (request == nullptr) {
        errno = ENOMEM;
        return -ENOMEM;
    }
    ctl_param_names header{};
    header.size = list->size;
    std::memcpy(request, &header, sizeof(header));
    const int rc = send_control(handle, NRV_IOCTL_GET_PARAM_NAMES, request);
    if (rc >= 0) std::memcpy(reinterpret_cast<uint8_t*>(list + 1), request + sizeof(header), length);
    std::free(request);
    return rc;
}

int config_param_enumerate(HANDLE handle, param_record** records) {
    *records = nullptr;
    ctl_param_count count{};
    int rc = config_param_count(handle, &count);
    if (rc < 0) return rc;
    if (count.count == 0) return 0;
    // The name list's length travels in a 32-bit word; a count whose list cannot be named is refused.
    if (count.count > (UINT32_MAX - sizeof(ctl_param_names)) / NRV_PARAM_NAME_SIZE ||
        count.count > static_cast<uint32_t>(INT_MAX)) {
        errno = EINVAL;
        return -EINVAL;
    }
    const size_t names_length = static_cast<size_t>(count.count) * NRV_PARAM_NAME_SIZE;

    ctl_param_names* list = static_cast<ctl_param_names*>(std::calloc(1, sizeof(ctl_param_names) + names_length));
    if (list == nullptr) return -1;
    list->size = static_cast<uint32_t>(names_length);
    rc = config_param_names(handle, list);
    if (rc < 0) {
        std::free(list);
        return rc;
    }

    param_record* out = new (std::nothrow) param_record[count.count];
    if (out == nullptr) {
        std::free(list);
        return -1;
    }
    std::memset(out, 0, sizeof(param_record) * count.count);

    // The names lie one after the other; a name is never read past the end of the list, and a list that
    // ends early gives empty names, which the driver does not know.
    const char* next = reinterpret_cast<const char*>(list + 1);
    const char* const end = next + names_length;
    rc = static_cast<int>(count.count);
    for (uint32_t i = 0; i < count.count; ++i) {
        const size_t length = next < end ? strnlen(next, static_cast<size_t>(end - next)) : 0;
        const size_t kept = length < NRV_PARAM_NAME_SIZE - 1 ? length : NRV_PARAM_NAME_SIZE - 1;
        if (kept > 0) std::memcpy(out[i].registry_name, next, kept);
        next += length + 1;
        const int got = config_param_get(handle, &out[i], 0);
        if (got != 0) {
            // A positive answer (no driver any more) must not pass for a count.
            rc = got > 0 ? -got : got;
            break;
        }
    }
    std::free(list);
    if (rc <= 0) {
        delete[] out;
        return rc;
    }
    *records = out;
    return rc;
}

int registry_read_dword(const char* name, uint32_t* value) {
    WCHAR wide[param_registry_name_max + 1];
    LONG rc = wide_name(name, wide);
    if (rc != ERROR_SUCCESS) return rc;
    HKEY key = nullptr;
    rc = open_for_reading(&key);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD type = REG_NONE;
    DWORD data = 0;
    DWORD size = sizeof(data);
    rc = RegQueryValueExW(key, wide, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
    RegCloseKey(key);
    // A value larger than a double word is of another type.
    if (rc == ERROR_MORE_DATA) return param_bad_format;
    if (rc != ERROR_SUCCESS) return rc;
    if (type != REG_DWORD || size != sizeof(data)) return param_bad_format;
    *value = data;
    return 0;
}

int registry_read_string(const char* name, char* text) {
    WCHAR wide[param_registry_name_max + 1];
    LONG rc = wide_name(name, wide);
    if (rc != ERROR_SUCCESS) return rc;
    WCHAR* data = static_cast<WCHAR*>(std::calloc(param_registry_text_max, sizeof(WCHAR)));
    if (data == nullptr) return -ENOMEM;
    HKEY key = nullptr;
    rc = open_for_reading(&key);
    if (rc != ERROR_SUCCESS) {
        std::free(data);
        return rc;
    }
    DWORD type = REG_NONE;
    DWORD size = static_cast<DWORD>(param_registry_text_max * sizeof(WCHAR));
    rc = RegQueryValueExW(key, wide, nullptr, &type, reinterpret_cast<LPBYTE>(data), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) rc = param_bad_format;
    if (rc != ERROR_SUCCESS) {
        std::free(data);
        return rc;
    }

    // The stored length, without the terminators it may carry.
    int length = static_cast<int>(size / sizeof(WCHAR));
    while (length > 0 && data[length - 1] == u'\0') --length;
    std::memset(text, 0, NRV_PARAM_VALUE_SIZE);
    if (length > 0) {
        const int needed = WideCharToMultiByte(CP_ACP, 0, data, length, nullptr, 0, nullptr, nullptr);
        char* narrow = needed > 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(needed))) : nullptr;
        if (narrow == nullptr) {
            std::free(data);
            return needed > 0 ? -ENOMEM : static_cast<int>(GetLastError());
        }
        WideCharToMultiByte(CP_ACP, 0, data, length, narrow, needed, nullptr, nullptr);
        // At most 4223 bytes and the NUL, cut before a character that would not fit whole.
        size_t kept =
            static_cast<size_t>(needed) < NRV_PARAM_VALUE_SIZE ? static_cast<size_t>(needed) : NRV_PARAM_VALUE_SIZE - 1;
        if (kept < static_cast<size_t>(needed))
            while (kept > 0 && (static_cast<unsigned char>(narrow[kept]) & 0xC0) == 0x80) --kept;
        std::memcpy(text, narrow, kept);
        std::free(narrow);
    }
    std::free(data);
    return 0;
}

int registry_write_dword(const char* name, uint32_t value) {
    WCHAR wide[param_registry_name_max + 1];
    LONG rc = wide_name(name, wide);
    if (rc != ERROR_SUCCESS) return rc;
    HKEY key = nullptr;
    rc = open_for_writing(&key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExW(key, wide, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
    return rc;
}

int registry_write_string(const param_set_record* record, const char* text) {
    WCHAR wide[param_registry_name_max + 1];
    char name[NRV_PARAM_NAME_SIZE];
    copy_name(name, record->registry_name);
    LONG rc = wide_name(name, wide);
    if (rc != ERROR_SUCCESS) return rc;

    // The text ends at its field even when its terminator is missing.
    const int length = static_cast<int>(strnlen(text, NRV_PARAM_VALUE_SIZE - 1));
    const int needed = length > 0 ? MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0) : 0;
    if (length > 0 && needed == 0) return static_cast<int>(GetLastError());
    WCHAR* data = static_cast<WCHAR*>(std::calloc(static_cast<size_t>(needed) + 1, sizeof(WCHAR)));
    if (data == nullptr) return -ENOMEM;
    if (needed > 0) MultiByteToWideChar(CP_ACP, 0, text, length, data, needed);

    HKEY key = nullptr;
    rc = open_for_writing(&key);
    if (rc == ERROR_SUCCESS) {
        rc = RegSetValueExW(key, wide, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                            static_cast<DWORD>((needed + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
    }
    std::free(data);
    return rc;
}

int32_t registry_bypass_ecc() {
    uint32_t value = 0;
    if (registry_read_dword(param_bypass_ecc_name, &value) != 0) return -1;
    return static_cast<int32_t>(value);
}

int int_array_parse(char* text, int_array_value* value) {
    if (value == nullptr) return 1;
    std::memset(value, 0, sizeof(*value));
    if (text == nullptr || *text == '\0') return 1;
    uint32_t count = 0;
    char* piece = text;
    for (;;) {
        char* comma = std::strchr(piece, ',');
        if (comma != nullptr) *comma = '\0';
        if (count == NRV_PARAM_LIST_MAX) return 1;
        long long number = std::strtoll(piece, nullptr, 10);
        if (number > INT32_MAX) number = INT32_MAX;
        if (number < INT32_MIN) number = INT32_MIN;
        value->values[count++] = static_cast<int32_t>(number);
        value->count = count;
        if (comma == nullptr) break;
        piece = comma + 1;
    }
    return 0;
}

int int_array_format(const int_array_value* value, char* text, size_t size) {
    if (value == nullptr || text == nullptr || size == 0) return 1;
    if (value->count > NRV_PARAM_LIST_MAX) return 1;
    size_t used = 0;
    text[0] = '\0';
    for (uint32_t i = 0; i < value->count; ++i) {
        const int n = std::snprintf(text + used, size - used, i == 0 ? "%d" : ",%d", value->values[i]);
        // Fewer than one character of room left: the text does not fit.
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            text[used] = '\0';
            return 1;
        }
        used += static_cast<size_t>(n);
    }
    return 0;
}

int library_param_get(HANDLE handle, param_record* record) {
    if (!ctldev_driver_present()) return param_no_driver;
    return send_control(handle, NRV_IOCTL_GET_PARAM, record);
}

int library_param_set(HANDLE handle, param_set_record* record) {
    if (!ctldev_driver_present()) return param_no_driver;
    return set_common(handle, record, true, false);
}

}  // namespace nrvtools
