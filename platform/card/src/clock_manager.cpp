// The NAND clock manager of kind-3 firmware: its mode register and the dynamic reconfiguration port
// (DRP) through which the driver programs the clock, with the ready and lock bits it waits for.
#include "card_impl.h"

namespace nrvcard {

namespace {
constexpr uint32_t kRegDrpCommand = 0x1608, kRegDrpStatus = 0x160C;
constexpr uint32_t kDrpHold = 1u << 23;       // the clock is held while set; the lock follows its release
constexpr uint32_t kDrpAccess = 1u << 24;     // an access of the register in bits 16-22
constexpr uint32_t kDrpWrite = 1u << 25;      // ... that writes the low 16 bits
constexpr uint32_t kDrpAddressShift = 16, kDrpAddressMask = 0x7F;
constexpr uint32_t kDrpReady = 1u << 16, kDrpLocked = 1u << 17;
constexpr uint32_t kKindProgrammableClock = 3;
}  // namespace

bool CardImpl::clock_manager(unsigned p) const {
    return (stored(p, kRegFirmwareKind) & 0x7F) == kKindProgrammableClock;
}

bool CardImpl::clock_read(unsigned p, uint32_t off, uint32_t* value) {
    if (off != kRegDrpStatus || !clock_manager(p)) return false;
    const ClockManager& c = pipes_[p].clock;
    *value = c.data | kDrpReady | (c.held ? 0 : kDrpLocked);
    return true;
}

void CardImpl::clock_write(unsigned p, uint32_t off, uint32_t value) {
    if (off != kRegDrpCommand || !clock_manager(p)) return;
    ClockManager& c = pipes_[p].clock;
    c.held = (value & kDrpHold) != 0;
    if (!(value & kDrpAccess)) return;
    const uint32_t address = (value >> kDrpAddressShift) & kDrpAddressMask;
    if (value & kDrpWrite) {
        c.drp[address] = static_cast<uint16_t>(value);
    } else {
        c.data = c.drp[address];
    }
}

}  // namespace nrvcard
