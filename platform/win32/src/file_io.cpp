// ReadFile, WriteFile and SetFilePointer: plain files through their descriptor, disk handles as READ and
// WRITE requests on their device connection, each at most one frame's worth, at the handle's position.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "nrvproto/devsock.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

DWORD error_from_io(int error_number) {
    switch (error_number) {
    case EBADF:
        return ERROR_ACCESS_DENIED;  // the handle was not opened for it
    case ENOSPC:
    case EFBIG:
        return ERROR_DISK_FULL;
    case EFAULT:
        return ERROR_NOACCESS;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// The whole count, or what there was before the end of the file; -1 with errno.
ssize_t plain_io(int fd, bool write, void* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        auto* at = static_cast<char*>(buffer) + done;
        const ssize_t n = write ? ::write(fd, at, size - done) : ::read(fd, at, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? (ssize_t)done : -1;
        if (n == 0) break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

// The disk's sector size, asked once per handle; 0 when the handle's device answers none.
uint32_t sector_size(HANDLE handle, DeviceObject* device) {
    if (device->sector_size) return device->sector_size;
    DISK_GEOMETRY g{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, nullptr) ||
        returned < sizeof g)
        return 0;
    device->sector_size = g.BytesPerSector;
    return g.BytesPerSector;
}

// One READ or WRITE on the handle's connection; FALSE with the error when it failed or the connection
// broke (the handle is dead then).
BOOL data_request(DeviceObject* device, bool write, const nrvproto::DataRequest& request, nrvproto::Complete* reply) {
    if (!device->connection.transfer(write ? nrvproto::Msg::write : nrvproto::Msg::read, request, reply)) {
        device->dead = true;
        device->connection.close();
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (reply->status & status_failure_bit) {
        SetLastError(nrv_win32_error_from_status(reply->status));
        return FALSE;
    }
    return TRUE;
}

// A read or write of a disk handle at its position, in requests of at most one frame's data. A transfer
// longer than one request is checked against the sector size and the end of the disk first, so none of
// it moves when the host would refuse a later piece.
BOOL device_io(HANDLE handle, DeviceObject* device, bool write, void* buffer, DWORD size, DWORD* moved) {
    const uint32_t sector = size > nrvproto::max_data_chunk ? sector_size(handle, device) : 1;
    if (sector == 0) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    std::lock_guard<std::mutex> l(device->lock);
    if (device->dead) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (device->position % sector || size % sector) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (size > nrvproto::max_data_chunk) {
        // An empty request where the transfer ends is answered as a piece reaching there would be.
        nrvproto::DataRequest end;
        end.offset = device->position + size;
        nrvproto::Complete reply;
        if (!data_request(device, write, end, &reply)) return FALSE;
    }
    const uint64_t address = reinterpret_cast<uint64_t>(buffer);
    while (*moved < size) {
        nrvproto::DataRequest request;
        request.offset = device->position;
        request.length = std::min<DWORD>(size - *moved, nrvproto::max_data_chunk);
        if (write) {
            request.data.resize(request.length);
            if (!nrvproto::read_own_memory(address + *moved, request.data.data(), request.length)) {
                SetLastError(ERROR_NOACCESS);
                return FALSE;
            }
        }
        nrvproto::Complete reply;
        if (!data_request(device, write, request, &reply)) return FALSE;
        // A read moved what came back, whatever count the host claimed.
        const DWORD got = (DWORD)std::min<uint64_t>({reply.information, request.length,
                                                     write ? request.length : reply.output.size()});
        if (!write && !nrvproto::write_own_memory(address + *moved, reply.output.data(), got)) {
            SetLastError(ERROR_NOACCESS);
            return FALSE;
        }
        *moved += got;
        device->position += got;
        if (got < request.length) break;  // the end of the disk
    }
    return TRUE;
}

BOOL file_io(HANDLE handle, bool write, void* buffer, DWORD size, DWORD* moved, LPOVERLAPPED overlapped) {
    if (moved) *moved = 0;
    std::shared_ptr<HandleObject> object = handle_get(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (overlapped != nullptr || moved == nullptr || (size && buffer == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (object->kind == HandleKind::device) {
        return device_io(handle, static_cast<DeviceObject*>(object.get()), write, buffer, size, moved);
    }
    if (object->kind != HandleKind::file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const ssize_t n = plain_io(static_cast<FileObject*>(object.get())->fd, write, buffer, size);
    if (n < 0) {
        SetLastError(error_from_io(errno));
        return FALSE;
    }
    *moved = (DWORD)n;
    if (write && (DWORD)n < size) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return TRUE;
}

// Without a high half the answer is the whole position: one past 32 bits would read as another, so the
// pointer does not move.
bool fits_the_answer(int64_t position, const LONG* distance_high) {
    if (distance_high || position <= (int64_t)UINT32_MAX) return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

}  // namespace

}  // namespace nrvwin32

extern "C" BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytes_read, LPOVERLAPPED overlapped) {
    return nrvwin32::file_io(file, false, buffer, size, bytes_read, overlapped);
}

extern "C" BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD bytes_written, LPOVERLAPPED overlapped) {
    return nrvwin32::file_io(file, true, const_cast<void*>(buffer), size, bytes_written, overlapped);
}

extern "C" DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method) {
    using namespace nrvwin32;
    std::shared_ptr<HandleObject> object = handle_get(file);
    if (!object || (object->kind != HandleKind::device && object->kind != HandleKind::file)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    const int64_t move = distance_high ? (int64_t)((uint64_t)(uint32_t)*distance_high << 32 | (uint32_t)distance)
                                       : (int64_t)distance;
    int64_t position = 0;
    if (object->kind == HandleKind::device) {
        // A disk has no end a handle could seek from.
        if (method != FILE_BEGIN && method != FILE_CURRENT) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
        auto* device = static_cast<DeviceObject*>(object.get());
        std::lock_guard<std::mutex> l(device->lock);
        const int64_t base = method == FILE_BEGIN ? 0 : (int64_t)device->position;
        if (__builtin_add_overflow(base, move, &position) || position < 0) {
            SetLastError(ERROR_NEGATIVE_SEEK);
            return INVALID_SET_FILE_POINTER;
        }
        if (!fits_the_answer(position, distance_high)) return INVALID_SET_FILE_POINTER;
        device->position = (uint64_t)position;
    } else {
        static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
        if (method > FILE_END) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
        const int fd = static_cast<FileObject*>(object.get())->fd;
        const off_t was = ::lseek(fd, 0, SEEK_CUR);
        const off_t at = was < 0 ? was : ::lseek(fd, (off_t)move, whence[method]);
        if (at < 0) {
            SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ERROR_GEN_FAILURE);
            return INVALID_SET_FILE_POINTER;
        }
        if (!fits_the_answer(at, distance_high)) {
            ::lseek(fd, was, SEEK_SET);
            return INVALID_SET_FILE_POINTER;
        }
        position = at;
    }
    if (distance_high) *distance_high = (LONG)((uint64_t)position >> 32);
    SetLastError(ERROR_SUCCESS);
    return (DWORD)(uint64_t)position;
}
