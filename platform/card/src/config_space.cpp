// The card's PCI configuration space: standard header, BAR0 over the register pages, and the capability
// list the driver walks (power management, MSI when message-signalled, PCI Express).
#include "card_impl.h"

namespace nrvcard {

namespace {

constexpr uint16_t kCapPm = 0x40, kCapMsi = 0x50, kCapPcie = 0x60;
constexpr uint8_t kIdPm = 0x01, kIdMsi = 0x05, kIdPcie = 0x10;
constexpr uint32_t kClassMassStorageOther = 0x018000;  // base class 1, subclass 0x80

void writable16(nrvplat::PlainConfigSpace& s, uint16_t off, uint16_t mask) {
    s.writable[off] = (uint8_t)mask;
    s.writable[off + 1] = (uint8_t)(mask >> 8);
}
void clear16(nrvplat::PlainConfigSpace& s, uint16_t off, uint16_t mask) {
    s.write1_clear[off] = (uint8_t)mask;
    s.write1_clear[off + 1] = (uint8_t)(mask >> 8);
}

}  // namespace

std::shared_ptr<nrvplat::PciFunction> make_config_space(const CardConfig& c) {
    auto s = std::make_shared<nrvplat::PlainConfigSpace>(c.vendor_id, c.device_id);
    s->set16(0x06, 0x0010);  // status: capability list
    s->set32(0x08, kClassMassStorageOther << 8 | c.revision);
    // BAR0: 32-bit memory, sized by the bits that take a write of all ones.
    s->set32(0x10, c.bar_address & ~(uint32_t)(kBarSize - 1));
    for (int i = 0; i < 4; ++i) s->writable[0x10 + i] = (uint8_t)(~(uint32_t)(kBarSize - 1) >> (8 * i));
    s->set16(0x2C, c.subsystem_vendor_id);
    s->set16(0x2E, c.subsystem_id);
    s->set8(0x34, kCapPm);
    s->set8(0x3C, c.interrupt_line);
    s->set8(0x3D, c.msi ? 0 : 1);  // INTA for the line interrupt

    // Power management: PMC version 3; PMCSR power state and PME enable writable, PME status cleared by 1.
    s->set8(kCapPm, kIdPm);
    s->set8(kCapPm + 1, c.msi ? kCapMsi : kCapPcie);
    s->set16(kCapPm + 2, 0x0003);
    writable16(*s, kCapPm + 4, 0x0103);
    clear16(*s, kCapPm + 4, 0x8000);

    if (c.msi) {
        // MSI, 64-bit address, one message per pipeline.
        const uint16_t multiple = c.pipelines > 1 ? 1 : 0;
        s->set8(kCapMsi, kIdMsi);
        s->set8(kCapMsi + 1, kCapPcie);
        s->set16(kCapMsi + 2, (uint16_t)(0x0080 | multiple << 1));
        writable16(*s, kCapMsi + 2, 0x0071);
        for (int i = 0; i < 4; ++i) s->writable[kCapMsi + 4 + i] = i ? 0xFF : 0xFC;
        for (int i = 0; i < 4; ++i) s->writable[kCapMsi + 8 + i] = 0xFF;
        writable16(*s, kCapMsi + 0x0C, 0xFFFF);
    }

    // PCI Express endpoint, capability version 2, slot implemented.
    s->set8(kCapPcie, kIdPcie);
    s->set8(kCapPcie + 1, 0x00);
    s->set16(kCapPcie + 2, 0x0102);
    s->set32(kCapPcie + 4, 0x00008001);       // device capabilities: 256-byte payload, role-based errors
    s->set16(kCapPcie + 8, 0x2810);           // device control: 512-byte read requests, relaxed ordering, no snoop
    writable16(*s, kCapPcie + 8, 0x7FFF);
    clear16(*s, kCapPcie + 0x0A, 0x000F);     // device status error bits
    s->set32(kCapPcie + 0x0C, 0x00000082);    // link capabilities: 5 GT/s, x8
    writable16(*s, kCapPcie + 0x10, 0x00F3);  // ASPM, link disable, retrain, common clock, extended sync
    s->set16(kCapPcie + 0x12, 0x1082);        // link status: 5 GT/s, x8, slot clock
    // Slot capabilities: the slot's power limit (value in bits 7-14, scale in 15-16).
    s->set32(kCapPcie + 0x14, uint32_t(c.slot_power_limit_value) << 7 | uint32_t(c.slot_power_limit_scale & 3) << 15);
    writable16(*s, kCapPcie + 0x18, 0x1FFF);  // slot control
    clear16(*s, kCapPcie + 0x1A, 0x011F);     // slot status change bits
    writable16(*s, kCapPcie + 0x28, 0x061F);  // device control 2
    return s;
}

}  // namespace nrvcard
