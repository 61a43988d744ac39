// The program side of a disk handle, over platform/win32.
#include "disk_program.h"

#include "win32/windows.h"

// Holds one Win32 disk handle and moves data synchronously at the handle's own file position,
// which seeks set and transfers advance. Most calls keep their Win32 error for the caller to read
// before the next call overwrites it. Opening first closes the previous handle, so a failed open
// leaves none.
bool DiskProgram::open(unsigned number, bool read_only) {
    close();
    // The number becomes a single character, so it must be 0 to 9.
    const std::u16string name = u"\\\\.\\PhysicalDrive" + std::u16string(1, (char16_t)(u'0' + number));
    const DWORD access = read_only ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    HANDLE h = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    error_ = GetLastError();
    if (h == INVALID_HANDLE_VALUE) return false;
    handle_ = h;
    return true;
}

void DiskProgram::close() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
}

bool DiskProgram::seek(uint64_t at) {
    LONG high = (LONG)(at >> 32);
    const DWORD low = SetFilePointer(handle_, (LONG)(uint32_t)at, &high, FILE_BEGIN);
    error_ = GetLastError();
    // 0xFFFFFFFF is both a valid low half and the failure value, so the error is checked too.
    return low == (DWORD)at && error_ == ERROR_SUCCESS;
}

bool DiskProgram::seek_from_end(int64_t distance) {
    // The shift keeps the sign: -512 gives high -1 and low 0xFFFFFE00.
    LONG high = (LONG)(distance >> 32);
    const DWORD low = SetFilePointer(handle_, (LONG)(uint32_t)distance, &high, FILE_END);
    error_ = GetLastError();
    return !(low == INVALID_SET_FILE_POINTER && error_ != ERROR_SUCCESS);
}

uint64_t DiskProgram::position() {
    LONG high = 0;
    const DWORD low = SetFilePointer(handle_, 0, &high, FILE_CURRENT);
    // The high half goes through uint32_t so that it isn't sign-extended.
    return (uint64_t)(uint32_t)high << 32 | low;
}

bool DiskProgram::read(void* buffer, uint32_t length, uint32_t* moved) {
    // Preset to 99 so that a count left unset can't pass for zero bytes moved.
    DWORD n = 99;
    const BOOL ok = ReadFile(handle_, buffer, length, &n, nullptr);
    error_ = ok ? 0 : GetLastError();
    *moved = n;
    return ok;
}

bool DiskProgram::write(const void* buffer, uint32_t length, uint32_t* moved) {
    DWORD n = 99;
    const BOOL ok = WriteFile(handle_, buffer, length, &n, nullptr);
    error_ = ok ? 0 : GetLastError();
    *moved = n;
    return ok;
}

bool DiskProgram::read_overlapped(void* buffer, uint32_t length) {
    OVERLAPPED overlapped{};
    DWORD n = 0;
    const BOOL ok = ReadFile(handle_, buffer, length, &n, &overlapped);
    error_ = ok ? 0 : GetLastError();
    return ok;
}

uint32_t DiskProgram::sector_size() {
    DISK_GEOMETRY g{};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle_, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, nullptr);
    error_ = ok ? 0 : GetLastError();
    // A short reply also yields 0, though the stored error is then 0.
    return ok && returned == sizeof g ? g.BytesPerSector : 0;
}
