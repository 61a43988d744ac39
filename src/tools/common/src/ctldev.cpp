// Control-device access: names, the device object, controls by portable number, Windows errors as
// error numbers, the follow-up probe and the driver-present test.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "nrvtools/ctldev.h"

namespace nrvtools {

namespace {

// Device names compare without regard to case, as the object namespace does.
bool has_prefix(const char* name, const char* prefix, size_t length) {
    // A name shorter than the prefix fails at its own NUL, so neither string is read past its end.
    // The casts are needed because tolower is undefined for negative char values.
    for (size_t i = 0; i < length; ++i) {
        if (tolower((unsigned char)name[i]) != tolower((unsigned char)prefix[i])) return false;
        if (name[i] == '\0') return true;
    }
    return true;
}

}  // namespace

// Stores the positive number in errno and returns it negated: error 5 gives errno EACCES and the
// result -EACCES. Error 0 returns 0 and leaves errno alone, so callers that already know of a
// failure must replace a 0 result.
int map_windows_error(DWORD error) {
    int number;
    switch (error) {
    case 0: return 0;
    case 1: number = ENOTTY; break;
    case 2: number = ENXIO; break;
    case 5: number = EACCES; break;
    case 6:
    case 1785: number = EBADF; break;
    case 8:
    case 1450: number = ENOMEM; break;
    case 13:
    case 998: number = EFAULT; break;
    case 19: number = EROFS; break;
    case 22: number = EIO; break;
    case 38: number = EFBIG; break;
    case 87: number = EINVAL; break;
    case 121: number = EAGAIN; break;
    case 122: number = E2BIG; break;
    case 170: number = EBUSY; break;
    case 1117: number = EPERM; break;
    case 1168: number = ENOENT; break;
    default:
        // Codes 0x4000 to 0x4FFF carry an error number as their offset from 0x4000: 0x4016 becomes
        // 22. 0x4000 itself gives number 0 and so returns 0 too; other unlisted codes become EIO.
        number = (error >= 0x4000 && error < 0x4000 + 4096) ? static_cast<int>(error - 0x4000) : EIO;
        break;
    }
    errno = number;
    return -number;
}

int ctldev_index_name(int index, char* buffer) {
    return snprintf(buffer, ctldev_name_buffer, "%s%d", ctldev_prefix, index);
}

int ctldev_normalize_path(char* out, const char* name) {
    if (name == nullptr) return ctldev_not_a_name;
    if (has_prefix(name, ctldev_prefix, ctldev_prefix_length)) {
        const size_t length = strlen(name);
        // The NUL counts towards the limit. A native name that is too long is answered as not a
        // name, so ctldev_open_raw hands it to CreateFileA unchanged instead of failing with
        // E2BIG.
        if (length + 1 > ctldev_path_max) return ctldev_not_a_name;
        memcpy(out, name, length + 1);
        return 0;
    }
    if (has_prefix(name, ctldev_portable_prefix, ctldev_portable_prefix_length)) {
        const char* rest = name + ctldev_portable_prefix_length;
        const size_t length = strlen(rest);
        if (length > ctldev_portable_rest_max) return ctldev_name_too_long;
        memcpy(out, ctldev_prefix, ctldev_prefix_length);
        memcpy(out + ctldev_prefix_length, rest, length + 1);
        return 0;
    }
    return ctldev_not_a_name;
}

HANDLE ctldev_open_raw(const char* name) {
    if (name == nullptr) {
        errno = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    char normalised[ctldev_path_max];
    const int form = ctldev_normalize_path(normalised, name);
    if (form == ctldev_name_too_long) {
        errno = E2BIG;
        return INVALID_HANDLE_VALUE;
    }
    const char* opened = form == 0 ? normalised : name;
    HANDLE handle = CreateFileA(opened, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // A failure without an error would otherwise read as success.
        if (map_windows_error(GetLastError()) == 0) errno = EIO;
    }
    return handle;
}

ctldev_handle* ctldev_open_name(const char* name, int* error) {
    int scratch;
    if (error == nullptr) error = &scratch;
    HANDLE os = ctldev_open_raw(name);
    if (os == INVALID_HANDLE_VALUE) {
        *error = errno;
        return nullptr;
    }
    auto* handle = new (std::nothrow) ctldev_handle{};
    if (handle == nullptr) {
        CloseHandle(os);
        errno = ENOMEM;
        *error = ENOMEM;
        return nullptr;
    }
    handle->busy = 0;
    handle->os_handle = os;
    // A successful control leaves errno alone and ctldev_check_enotty decides by errno, so an
    // ENOTTY left from earlier would cause a needless probe.
    errno = 0;
    // The open succeeds only once the device has answered this control, so an object handed to a
    // caller has been through the channel count query.
    const int result = ctldev_check_enotty(os, ctldev_ioctl(os, NRV_IOCTL_GET_CHANNEL_COUNT, &handle->channel_count));
    if (result < 0) {
        CloseHandle(os);
        delete handle;
        *error = -result;
        return nullptr;
    }
    *error = 0;
    return handle;
}

ctldev_handle* ctldev_open_name_errno(const char* name) {
    int error = 0;
    ctldev_handle* handle = ctldev_open_name(name, &error);
    if (handle == nullptr) errno = error;
    return handle;
}

ctldev_handle* ctldev_open_index_err(int index, int* error) {
    char name[ctldev_name_buffer];
    ctldev_index_name(index, name);
    return ctldev_open_name(name, error);
}

ctldev_handle* ctldev_open_index(int index) {
    int error = 0;
    ctldev_handle* handle = ctldev_open_index_err(index, &error);
    if (handle == nullptr) errno = error;
    return handle;
}

int ctldev_close(ctldev_handle* handle) {
    if (handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A busy object is neither closed nor freed; the caller still owns it and can try again.
    if (handle->busy > 0) {
        errno = EBUSY;
        return -1;
    }
    CloseHandle(handle->os_handle);
    delete handle;
    return 0;
}

int ctldev_close_err(ctldev_handle* handle, int* error) {
    int scratch;
    if (error == nullptr) error = &scratch;
    // A null object is refused here too rather than followed.
    const int result = ctldev_close(handle);
    *error = result < 0 ? errno : 0;
    return result;
}

// Serves handles from ctldev_open_raw, which have no device object and so no busy count to
// respect.
int ctldev_close_raw(HANDLE handle) {
    CloseHandle(handle);
    return 0;
}

bool ctldev_driver_present() {
    bool refused = false;
    for (int index = 0; index <= ctldev_index_max; ++index) {
        ctldev_handle* handle = ctldev_open_index(index);
        if (handle != nullptr) {
            ctldev_close(handle);
            return true;
        }
        // Later indexes overwrite errno, so a refusal is remembered: index 0 refused with EACCES
        // and the rest absent with ENXIO still ends in false with errno EACCES, which tells
        // missing rights from a missing driver.
        refused = refused || errno == EACCES;
    }
    if (refused) errno = EACCES;
    return false;
}

// The size comes from the control code and the same memory serves as input and output, so record
// must have at least that many writable bytes. Success answers the count of bytes returned, which
// may be 0; callers therefore test for a negative result.
int ctldev_ioctl(HANDLE handle, uint32_t portable, void* record) {
    const DWORD size = NRV_IOCTL_SIZE(portable);
    DWORD returned = 0;
    if (DeviceIoControl(handle, NRV_IOCTL_WINDOWS_CODE(portable), record, size, record, size, &returned, nullptr))
        return static_cast<int>(returned);
    const int result = map_windows_error(GetLastError());
    // A failed call whose error maps to 0 would read as a success that returned no bytes.
    if (result == 0) {
        errno = EIO;
        return -EIO;
    }
    return result;
}

int ctldev_send(HANDLE handle, uint32_t portable, void* record) { return ctldev_ioctl(handle, portable, record); }

int ctldev_send_record(HANDLE handle, uint32_t portable, void* record) {
    return ctldev_ioctl(handle, portable, record);
}

bool ctldev_probe(HANDLE handle) {
    // The caller goes on to read errno for the control that failed, not for this one.
    const int saved = errno;
    ctldev_info_record record{};
    const int result = ctldev_ioctl(handle, NRV_IOCTL_GET_DEVICE_IDENT, &record);
    const bool enotty = result < 0 && errno == ENOTTY;
    errno = saved;
    if (enotty) return false;
    return record.api_major == NRV_API_VERSION_MAJOR;
}

// The result passes through unchanged and ctldev_probe restores errno, so the caller still sees
// the outcome of its own control.
int ctldev_check_enotty(HANDLE handle, int result) {
    if (errno == ENOTTY) ctldev_probe(handle);
    return result;
}

}  // namespace nrvtools
