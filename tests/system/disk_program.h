// A program's disk handle through the Windows services (CreateFileW on \\.\PhysicalDriveN, ReadFile,
// WriteFile, SetFilePointer, the geometry control), for tests whose own side holds the kernel's headers:
// the two sets of declarations do not meet in one file.
#pragma once

#include <cstdint>
#include <string>

class DiskProgram {
public:
    DiskProgram() = default;
    ~DiskProgram() { close(); }
    DiskProgram(const DiskProgram&) = delete;
    DiskProgram& operator=(const DiskProgram&) = delete;

    // Opens \\.\PhysicalDrive<number> for reading, and for writing too unless read_only.
    bool open(unsigned number, bool read_only = false);
    void close();
    // Each answers whether the call succeeded; error() is the last error it left.
    bool seek(uint64_t at);
    bool seek_from_end(int64_t distance);
    uint64_t position();
    bool read(void* buffer, uint32_t length, uint32_t* moved);
    bool write(const void* buffer, uint32_t length, uint32_t* moved);
    bool read_overlapped(void* buffer, uint32_t length);
    uint32_t sector_size();
    uint32_t error() const { return error_; }

private:
    void* handle_ = nullptr;
    uint32_t error_ = 0;
};
