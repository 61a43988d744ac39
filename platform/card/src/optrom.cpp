// The option ROM's serial EEPROM: the select-and-strobe protocol of its read and the image at its base.
#include "optrom.h"

namespace nrvcard {

uint16_t OptionRomEeprom::word(uint32_t word_address) const {
    const uint64_t at = (uint64_t)word_address * 2;
    const uint64_t from = base_ == kBaseDefaultTag ? kBaseDefault : base_;
    auto byte = [&](uint64_t a) -> uint8_t {
        return a >= from && a - from < image_.size() ? image_[a - from] : 0xFF;
    };
    return (uint16_t)(byte(at) | byte(at + 1) << 8);
}

bool OptionRomEeprom::read(uint32_t off, uint32_t* value) const {
    switch (off) {
    case kRegOptromBase: *value = base_; return true;
    case kRegEepromAddress: *value = address_; return true;
    case kRegEepromData: *value = data_; return true;
    case kRegEepromControl: *value = control_; return true;
    default: return false;
    }
}

void OptionRomEeprom::write(uint32_t off, uint32_t value) {
    switch (off) {
    case kRegEepromAddress: address_ = value; break;
    case kRegEepromData: data_ = value; break;
    case kRegEepromControl:
        control_ = value;
        if (value == kSelect) {
            // The command is in once its nine strobes came; a select after them starts the data phase.
            command_in_ = in_strobes_ == kStrobes;
            in_strobes_ = out_strobes_ = 0;
        } else if (value == kShiftIn) {
            ++in_strobes_;
        } else if (value == kShiftOut && command_in_ && ++out_strobes_ == kStrobes) {
            data_ = word(address_);
            command_in_ = false;
            ++words_read_;
        } else if (value == 0) {
            command_in_ = false;
            in_strobes_ = out_strobes_ = 0;
        }
        break;
    default: break;
    }
}

}  // namespace nrvcard
