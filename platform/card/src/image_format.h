// What the card's files in the flash folder share: little-endian fields and the FNV-1a check of a
// record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nrvcard::image {

constexpr uint64_t kFnvOffset = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr size_t kSumBytes = 8;

inline uint64_t fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = kFnvOffset;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
    return h;
}

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// The file written whole to <path>.tmp and renamed over <path>; false with the reason.
bool write_file(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes,
                std::string* error);
// The whole file; false with the reason (a missing file is not an error: *exists is false).
bool read_file(const std::string& path, std::vector<uint8_t>* bytes, bool* exists, std::string* error);

// A file read piece by piece, so that its header and size are checked before its records are read and a
// damaged one costs no more memory than the records it really holds.
class FileReader {
public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    // False with the reason when the file is there but is not a regular file that can be read; a missing
    // file is not an error (*exists is false).
    bool open(const std::string& path, bool* exists, std::string* error);
    uint64_t size() const { return size_; }
    uint64_t remaining() const { return size_ - position_; }
    // Appends exactly n bytes to out; false when the file ends first or cannot be read.
    bool take(size_t n, std::vector<uint8_t>* out);

private:
    int fd_ = -1;
    uint64_t size_ = 0, position_ = 0;
};

}  // namespace nrvcard::image
