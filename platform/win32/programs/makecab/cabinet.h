// The cabinet file: header, one folder, the file entries and the data blocks with their checksums.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace makecab {

struct CabinetEntry {
    std::string stored_name;  // as kept in the cabinet, folders separated by backslashes
    std::string data;
    uint16_t dos_date = 0;
    uint16_t dos_time = 0;
};

enum class Compression : uint16_t { none = 0, mszip = 1 };

// The whole cabinet; false with the reason when it cannot hold the files (more than 65535 files or data
// blocks, or a folder past 4 GiB).
bool build_cabinet(const std::vector<CabinetEntry>& files, Compression compression, std::string* cabinet,
                   std::string* why);

// The checksum of a data block, over its data and then its two size fields.
uint32_t data_block_checksum(const std::string& data, uint16_t compressed_size, uint16_t uncompressed_size);

}  // namespace makecab
