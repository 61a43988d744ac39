// Handles on the machine's devices: `\\.\NAME[\rest]` connects to <root>/dev/<name>, and DeviceIoControl
// runs each control synchronously over that connection, serving the driver's copies from this process.
#include <errno.h>
#include <unistd.h>

#include <mutex>

#include "nrvproto/devsock.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

constexpr DWORD method_mask = 3;
// The largest buffered input one IOCTL frame carries: a larger one must be refused here, since a frame
// the codec will not send would otherwise end the connection.
size_t max_buffered_input() {
    static const size_t fixed = nrvproto::encode(nrvproto::IoctlRequest{}).size();
    return nrvproto::max_payload - fixed;
}

DWORD error_from_connect(int error_number) {
    switch (error_number) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    default:
        // ENOENT, ECONNREFUSED (no machine behind the socket), ENOTSOCK, ENOTDIR: no such device. So is
        // ENAMETOOLONG: the machine never listens on a socket path that does not fit the address, and a
        // name of any length Windows accepts is only a device that does not exist.
        return ERROR_FILE_NOT_FOUND;
    }
}

}  // namespace

HANDLE open_device(const std::string& socket_path, const std::u16string& rest, DWORD desired_access, DWORD share_mode,
                   DWORD disposition) {
    auto device = std::make_shared<DeviceObject>();
    int error_number = 0;
    if (!device->connection.connect(socket_path, &error_number)) {
        SetLastError(error_from_connect(error_number));
        return INVALID_HANDLE_VALUE;
    }
    nrvproto::OpenRequest request;
    request.rest = rest;
    request.desired_access = desired_access;
    request.share_mode = share_mode;
    request.disposition = disposition;
    request.thread_id = static_cast<uint64_t>(gettid());
    nrvproto::OpenReply reply;
    if (!device->connection.open(request, &reply)) {
        SetLastError(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    if (reply.status & status_failure_bit) {
        SetLastError(nrv_win32_error_from_status(reply.status));
        return INVALID_HANDLE_VALUE;
    }
    return handle_insert(std::move(device));
}

}  // namespace nrvwin32

extern "C" BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
                                DWORD out_size, LPDWORD bytes_returned, LPOVERLAPPED overlapped) {
    using namespace nrvwin32;
    std::shared_ptr<HandleObject> object = handle_get(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object->kind != HandleKind::device) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    if (overlapped != nullptr || bytes_returned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD method = code & method_mask;
    if (method != METHOD_NEITHER && method != METHOD_BUFFERED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    nrvproto::IoctlRequest request;
    request.code = code;
    request.in_length = in_size;
    request.out_length = out_size;
    request.in_address = reinterpret_cast<uint64_t>(in_buffer);
    request.out_address = reinterpret_cast<uint64_t>(out_buffer);
    if (method == METHOD_BUFFERED) {
        if (in_size > max_buffered_input()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        request.input.resize(in_size);
        if (!nrvproto::read_own_memory(request.in_address, request.input.data(), in_size)) {
            SetLastError(ERROR_NOACCESS);
            return FALSE;
        }
    }

    auto* device = static_cast<DeviceObject*>(object.get());
    nrvproto::Complete reply;
    {
        std::lock_guard<std::mutex> l(device->lock);
        if (device->dead) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        if (!device->connection.ioctl(request, &reply)) {
            device->dead = true;
            device->connection.close();
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
    }
    if ((reply.status & status_error_bits) == status_error_bits) {
        *bytes_returned = 0;
        SetLastError(nrv_win32_error_from_status(reply.status));
        return FALSE;
    }
    // A buffered answer never lands past the caller's output buffer, whatever the host sent.
    if (method == METHOD_BUFFERED) {
        const size_t n = reply.output.size() < out_size ? reply.output.size() : out_size;
        if (!nrvproto::write_own_memory(request.out_address, reply.output.data(), n)) {
            SetLastError(ERROR_NOACCESS);
            return FALSE;
        }
        if (reply.information > n) reply.information = n;
    }
    *bytes_returned = static_cast<DWORD>(reply.information);
    if (reply.status & status_failure_bit) {
        // A warning (such as a buffer that was too small) fails the call with the bytes it did return.
        SetLastError(nrv_win32_error_from_status(reply.status));
        return FALSE;
    }
    return TRUE;
}
