// A simulated program's handle on a control device of the in-process machine: opens a \DosDevices name as
// a user process would and sends controls by portable number, with the caller's buffer as the one buffer.
// Only the ranges the test registers are the program's memory; any other address faults.
#pragma once

#include <cstdint>
#include <string>

#include "nrvplat/memory.h"
#include "nrvplat/objects.h"

class ControlClient {
public:
    explicit ControlClient(uint32_t pid = 4242) : process_(pid) {}
    ~ControlClient() { close(); }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // "\\DosDevices\\vrc0" and the like; read and write access unless said otherwise.
    NTSTATUS open(const std::u16string& name,
                  uint32_t desired = nrvplat::generic_read | nrvplat::generic_write) {
        close();
        return nrvplat::io_user_create(name, desired, &process_, &file_, &granted_);
    }
    void close() {
        if (file_) nrvplat::io_close(file_);
        file_ = nullptr;
    }
    bool is_open() const { return file_ != nullptr; }

    // The Windows code of a portable number (function 0x800 + number, method neither, access = direction).
    static uint32_t windows_code(uint32_t portable) {
        return ((portable >> 8) & 0xFFu) << 16 | (portable >> 30) << 14 | (0x800u + (portable & 0xFFu)) << 2 | 3u;
    }
    static uint32_t record_size(uint32_t portable) { return (portable >> 16) & 0x3FFFu; }

    // The program's memory: [address, address + length) becomes reachable by the driver's copies.
    void share(const void* address, size_t length) { process_.add_range(address, length); }
    void unshare_all() { process_.clear_ranges(); }

    // One control with the one-buffer convention: buffer is shared for `length` bytes (the record size
    // when 0) and passed as input and output with the record size as both lengths. The status is the
    // completion status; *information the bytes returned.
    NTSTATUS ioctl(uint32_t portable, void* buffer, size_t length = 0, ULONG_PTR* information = nullptr) {
        const uint32_t size = record_size(portable);
        if (buffer) share(buffer, length ? length : size);
        return raw(windows_code(portable), buffer, size, information);
    }
    // A Windows code and input length as given (wrong lengths, raw codes, bad addresses).
    NTSTATUS raw(uint32_t code, const void* buffer, uint32_t length, ULONG_PTR* information = nullptr) {
        ULONG_PTR info = 0;
        const uint64_t address = reinterpret_cast<uint64_t>(buffer);
        NTSTATUS st = nrvplat::io_user_device_control(file_, granted_, code, address, length, address, length,
                                                      &process_, &info);
        if (information) *information = info;
        return st;
    }

    nrvplat::InProcessUser& process() { return process_; }
    uint32_t granted() const { return granted_; }

private:
    nrvplat::InProcessUser process_;
    FILE_OBJECT* file_ = nullptr;
    uint32_t granted_ = 0;
};
