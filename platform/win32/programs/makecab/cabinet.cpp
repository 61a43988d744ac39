// Writes the cabinet byte by byte from the layout's named sizes; every file's data goes, in order, into
// the one folder, cut into data blocks of at most 32 KiB of uncompressed data.
#include "cabinet.h"

#include "mszip.h"

namespace makecab {

namespace {

// Builds a cabinet image in memory. The data of the files is joined into one stream, the stream is
// cut into blocks with their own checksums and sizes, and the file entries are laid out from
// offsets noted during the joining. The header and folder entry come last in the work, though
// first in the output, because they hold sizes and offsets known only once the other parts are
// complete. The caller's string is assigned only after the limit checks have passed.
constexpr size_t header_size = 36;
constexpr size_t folder_entry_size = 8;
constexpr size_t file_entry_fixed_size = 16;
constexpr size_t data_header_size = 8;
constexpr uint8_t version_minor = 3;
constexpr uint8_t version_major = 1;
constexpr uint16_t attribute_archive = 0x20;
constexpr uint16_t attribute_name_utf8 = 0x80;
constexpr size_t max_count = 0xFFFF;

void put16(std::string* out, uint32_t v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>((v >> 8) & 0xFF));
}
// The low half goes first, so 0x12345678 is written as 78 56 34 12.
void put32(std::string* out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The cabinet's own checksum: little-endian 32-bit words XORed, the last bytes folded in the reverse
// order the format defines.
uint32_t checksum(const unsigned char* p, size_t size, uint32_t seed) {
    // The seed lets one run continue another: XOR carries the earlier sum into this one.
    uint32_t sum = seed;
    size_t words = size / 4;
    for (; words > 0; --words, p += 4)
        sum ^= static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
    // One to three bytes may remain. The first of them takes the highest place: AA BB CC gives
    // 0xAABBCC, and AA BB gives 0xAABB.
    uint32_t tail = 0;
    switch (size % 4) {
    case 3:
        tail |= static_cast<uint32_t>(*p++) << 16;
        [[fallthrough]];
    case 2:
        tail |= static_cast<uint32_t>(*p++) << 8;
        [[fallthrough]];
    case 1:
        tail |= *p;
        break;
    default:
        break;
    }
    return sum ^ tail;
}

bool ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

// The sizes fill exactly one word, compressed size in the low half. Sizes 0x0010 and 0x0020 thus
// XOR 0x00200010 into the sum over the data.
uint32_t data_block_checksum(const std::string& data, uint16_t compressed_size, uint16_t uncompressed_size) {
    unsigned char sizes[4] = {static_cast<unsigned char>(compressed_size & 0xFF),
                              static_cast<unsigned char>(compressed_size >> 8),
                              static_cast<unsigned char>(uncompressed_size & 0xFF),
                              static_cast<unsigned char>(uncompressed_size >> 8)};
    const uint32_t over_data = checksum(reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0);
    return checksum(sizes, sizeof sizes, over_data);
}

bool build_cabinet(const std::vector<CabinetEntry>& files, Compression compression, std::string* cabinet,
                   std::string* why) {
    if (files.size() > max_count) {
        *why = "too many files for one cabinet";
        return false;
    }
    std::string all;
    std::vector<uint32_t> offsets;
    for (const CabinetEntry& f : files) {
        // Checked before the append, so the offset stored below fits its 32-bit field.
        if (all.size() + f.data.size() > UINT32_MAX) {
            *why = "the files are too large for one cabinet";
            return false;
        }
        offsets.push_back(static_cast<uint32_t>(all.size()));
        all += f.data;
    }
    std::string blocks;
    size_t block_count = 0;
    // Blocks ignore file boundaries, so one block may hold the end of one file and the start of
    // the next. A stream of 40000 bytes gives blocks of 32768 and 7232; an empty stream gives
    // none.
    for (size_t at = 0; at < all.size(); at += mszip_block_size, ++block_count) {
        const std::string_view chunk = std::string_view(all).substr(at, mszip_block_size);
        const std::string data = compression == Compression::mszip ? mszip_compress(chunk) : std::string(chunk);
        // Fits 16 bits even for data that does not shrink: a stored block adds 5 bytes and the
        // signature 2, so at most 32775.
        const auto compressed = static_cast<uint16_t>(data.size());
        const auto uncompressed = static_cast<uint16_t>(chunk.size());
        put32(&blocks, data_block_checksum(data, compressed, uncompressed));
        put16(&blocks, compressed);
        put16(&blocks, uncompressed);
        blocks += data;
    }
    if (block_count > max_count) {
        *why = "too many data blocks for one folder";
        return false;
    }
    std::string entries;
    for (size_t i = 0; i < files.size(); ++i) {
        const CabinetEntry& f = files[i];
        put32(&entries, static_cast<uint32_t>(f.data.size()));
        // This offset counts uncompressed bytes in the joined stream, not bytes in the cabinet.
        put32(&entries, offsets[i]);
        put16(&entries, 0);  // the one folder
        put16(&entries, f.dos_date);
        put16(&entries, f.dos_time);
        put16(&entries, attribute_archive | (ascii(f.stored_name) ? 0 : attribute_name_utf8));
        entries += f.stored_name;
        entries.push_back('\0');
    }
    // The entries follow the header and the single folder entry, so they start at 36 + 8 = 44.
    const size_t files_offset = header_size + folder_entry_size;
    const size_t data_offset = files_offset + entries.size();
    const size_t total = data_offset + blocks.size();
    if (total > UINT32_MAX) {
        *why = "the cabinet would pass 4 GiB";
        return false;
    }
    std::string out;
    out += "MSCF";
    put32(&out, 0);
    put32(&out, static_cast<uint32_t>(total));
    put32(&out, 0);
    put32(&out, static_cast<uint32_t>(files_offset));
    put32(&out, 0);
    out.push_back(static_cast<char>(version_minor));
    out.push_back(static_cast<char>(version_major));
    put16(&out, 1);  // folders
    put16(&out, static_cast<uint32_t>(files.size()));
    put16(&out, 0);  // flags: no reserve, no previous or next cabinet
    put16(&out, 0);  // set id
    put16(&out, 0);  // number in the set
    // The folder entry starts here: where its first block lies, how many blocks follow, and the
    // compression, whose enum value is written as it stands.
    put32(&out, static_cast<uint32_t>(data_offset));
    put16(&out, static_cast<uint32_t>(block_count));
    put16(&out, static_cast<uint16_t>(compression));
    out += entries;
    out += blocks;
    *cabinet = std::move(out);
    return true;
}

}  // namespace makecab
