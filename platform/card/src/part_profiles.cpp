// The NAND part profiles the card can be built with: the default SLC part, the MLC part of the
// read-threshold equalisation tests and the maker-0x2C part of the programmable-clock firmware.
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "nrvcard/card.h"

namespace nrvcard {

namespace {

PartProfile make(const char* name, std::initializer_list<uint8_t> id, uint32_t page, uint32_t spare,
                 uint32_t ppb, uint32_t blocks, bool slc) {
    PartProfile p;
    p.name = name;
    unsigned i = 0;
    for (uint8_t b : id) p.id[i++] = b;
    for (; i < sizeof p.id; ++i) p.id[i] = 0;
    p.page_size = page;
    p.spare_size = spare;
    p.pages_per_block = ppb;
    p.blocks = blocks;
    p.planes = 1;
    p.dialect = 0;
    p.luns = 1;
    p.slc = slc;
    return p;
}

}  // namespace

PartProfile part_profile(const std::string& name) {
    if (name == "default") return make("default", {0xEC, 0xDE, 0x00, 0x15, 0x10}, 2048, 64, 64, 128, true);
    if (name == "equalisation") {
        return make("equalisation", {0x2C, 0x88, 0x04, 0x4B, 0xA9}, 8192, 448, 256, 4096, false);
    }
    // The clock profile only needs a maker-0x2C part; its geometry is the default part's.
    if (name == "clock") return make("clock", {0x2C, 0xDE, 0x00, 0x15, 0x10}, 2048, 64, 64, 128, true);
    if (name == "large") return make("large", {0xEC, 0xD3, 0x10, 0xA6, 0x64}, 4096, 128, 64, 4096, true);
    throw std::invalid_argument("unknown NAND part profile \"" + name + "\"");
}

uint32_t media_capacity_mb(const CardConfig& c) {
    // A bank page holds the whole ECC chunks its data pads' pages take.
    const uint64_t raw_chunk = (uint64_t(c.ecc.codeword_bits) + 7) / 8;
    const uint64_t data_chunk = c.ecc.data_bits / 8;
    if (!raw_chunk || !data_chunk) return 0;
    const uint64_t page = uint64_t(c.data_pads) * c.part.page_size / raw_chunk * data_chunk;
    const uint64_t bytes = page * c.banks * c.part.pages_per_block * c.part.blocks;
    return static_cast<uint32_t>(std::min<uint64_t>(bytes / 4 * 3 / 1000000, UINT32_MAX));
}

}  // namespace nrvcard
