// The NAND part profiles the card can be built with: the default SLC part, the MLC part of the
// read-threshold equalisation tests and the maker-0x2C part of the programmable-clock firmware.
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
    throw std::invalid_argument("unknown NAND part profile \"" + name + "\"");
}

}  // namespace nrvcard
