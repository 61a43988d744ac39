// The option ROM's serial EEPROM behind the word address (0x1400), data (0x1404) and control (0x1408)
// registers, with the ROM's base byte address at 0x1248. A read selects the part (control 1), clocks the
// read command in (nine strobes of 3), selects again, clocks the word out (nine strobes of 5) and then
// finds the 16-bit word of the word address in the data register.
#pragma once

#include <cstdint>
#include <vector>

namespace nrvcard {

constexpr uint32_t kRegOptromBase = 0x1248;
constexpr uint32_t kRegEepromAddress = 0x1400, kRegEepromData = 0x1404, kRegEepromControl = 0x1408;

class OptionRomEeprom {
public:
    static constexpr uint32_t kSelect = 1, kShiftIn = 3, kShiftOut = 5;
    static constexpr unsigned kStrobes = 9;
    // A base register of 0xCAFECAFE stands for the ROM at its default place.
    static constexpr uint32_t kBaseDefaultTag = 0xCAFECAFEu, kBaseDefault = 0x1E00000u;

    OptionRomEeprom(uint32_t base, std::vector<uint8_t> image) : base_(base), image_(std::move(image)) {}

    // Only a card whose interface code names the option ROM answers these registers.
    bool read(uint32_t off, uint32_t* value) const;
    void write(uint32_t off, uint32_t value);

    uint64_t words_read() const { return words_read_; }

private:
    uint16_t word(uint32_t word_address) const;

    uint32_t base_;
    std::vector<uint8_t> image_;
    uint32_t address_ = 0, data_ = 0, control_ = 0;
    unsigned in_strobes_ = 0, out_strobes_ = 0;
    bool command_in_ = false;
    uint64_t words_read_ = 0;
};

}  // namespace nrvcard
