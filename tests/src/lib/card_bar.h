// The simulated card's control BAR for the library's tests, behind an interface that needs none of the
// kernel stand-in's headers (they do not mix with the Windows services' ones the library uses).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct CardBarConfig {
    uint32_t firmware_kind = 2;
    uint32_t jtag_idcode = 0;
    uint32_t optrom_base = 0;
    std::vector<uint8_t> optrom_image;
};

class CardBar {
public:
    explicit CardBar(const CardBarConfig& config);
    ~CardBar();
    uint32_t read32(uint64_t offset);
    void write32(uint64_t offset, uint32_t value);
    // Protocol violations the card recorded.
    size_t violations() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
