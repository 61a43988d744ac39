// Configuration spaces of plain functions and bridges, and the capability settings of the scenario.
#include "pci_model.h"

namespace nrvmachine::detail {

namespace {

constexpr uint8_t cap_pm = 0x01, cap_msi = 0x05, cap_pcie = 0x10;
constexpr uint16_t pcie_slot_implemented = 0x0100;
constexpr uint32_t slot_power_controller = 0x02;
// The slot number fills the slot capabilities register from bit 19 to the top.
constexpr unsigned slot_number_shift = 19;
constexpr uint16_t bridge_vendor_id = 0x8086, bridge_device_id = 0x0C01;
constexpr uint32_t bridge_class = 0x060400;  // PCI-to-PCI bridge
constexpr uint16_t device_status_errors = 0x000F;
// The first byte after the standard 64-byte header, where the bridge's only capability sits.
constexpr uint16_t bridge_pcie = 0x40;

// Configuration space is little-endian: bytes 0x34, 0x12 read as 0x1234.
uint16_t get16(const nrvplat::PlainConfigSpace& s, uint16_t off) { return (uint16_t)(s.bytes[off] | s.bytes[off + 1] << 8); }
uint32_t get32(const nrvplat::PlainConfigSpace& s, uint16_t off) {
    return (uint32_t)get16(s, off) | (uint32_t)get16(s, (uint16_t)(off + 2)) << 16;
}

// Offset of the capability's entry, 0 when absent; *link the byte that points at it.
uint16_t find_capability(const nrvplat::PlainConfigSpace& s, uint8_t id, uint16_t* link) {
    // The header's list pointer is treated like the next byte of an entry, so *link is right for
    // the first capability as well as later ones.
    uint16_t at = 0x34;
    // 48 aligned entries fill the 192 bytes after the header, so a list that loops back on itself
    // still ends.
    for (int steps = 0; steps < 48; ++steps) {
        const uint16_t cap = s.bytes[at] & 0xFC;
        if (cap < 0x40) return 0;
        if (s.bytes[cap] == id) {
            if (link) *link = at;
            return cap;
        }
        at = (uint16_t)(cap + 1);
    }
    return 0;
}

void unlink_capability(nrvplat::PlainConfigSpace& s, uint8_t id) {
    uint16_t link = 0;
    const uint16_t cap = find_capability(s, id, &link);
    if (!cap) return;
    // The entry's own bytes stay in place and are merely no longer reachable. With power
    // management at 0x40 pointing to 0x50, removing it writes 0x50 to 0x34.
    s.bytes[link] = s.bytes[cap + 1];
    // With the list empty, the status register's capability list bit must go too, or software
    // would follow a null pointer.
    if (!(s.bytes[0x34] & 0xFC)) s.bytes[0x06] &= (uint8_t)~0x10;
}

void add_pcie(nrvplat::PlainConfigSpace& s, uint16_t at, uint8_t next, uint8_t port_type, unsigned speed, unsigned width) {
    s.set8(at, cap_pcie);
    s.set8((uint16_t)(at + 1), next);
    // Capability version 2 in the low bits, the port type from bit 4: a root port, type 4, gives
    // 0x0042.
    s.set16((uint16_t)(at + 2), (uint16_t)(0x0002 | port_type << 4));
    s.set32((uint16_t)(at + 4), 0x00008001);
    s.set16((uint16_t)(at + 8), 0x2810);
    s.writable[at + 8] = 0xFF;
    s.writable[at + 9] = 0x7F;
    // Status bits that software clears by writing ones: here the four error bits that
    // device_status_errors covers.
    s.write1_clear[at + 0x0A] = 0x0F;
    // Speed in the low four bits, width above: speed 2 and width 8 give 0x82, and the link status
    // below becomes 0x1082.
    s.set32((uint16_t)(at + 0x0C), (uint32_t)(speed | width << 4));
    s.writable[at + 0x10] = 0xF3;
    s.set16((uint16_t)(at + 0x12), (uint16_t)(speed | width << 4 | 0x1000));
    s.writable[at + 0x18] = 0xFF;
    s.writable[at + 0x19] = 0x1F;
    s.write1_clear[at + 0x1A] = 0x1F;
    s.write1_clear[at + 0x1B] = 0x01;
}

}  // namespace

std::shared_ptr<nrvplat::PlainConfigSpace> make_function_space(const PciFunctionEntry& f) {
    auto s = std::make_shared<nrvplat::PlainConfigSpace>(f.vendor_id, f.device_id);
    // The revision is the lowest byte with the class above it: class 0x010802, revision 1 gives
    // 0x01080201.
    s->set32(0x08, f.class_code << 8 | f.revision);
    s->set16(0x2C, f.subsystem_vendor_id);
    s->set16(0x2E, f.subsystem_id);
    s->set8(0x3D, f.msi ? 0 : 1);
    s->set16(0x06, 0x0010);
    // Power management at 0x40, MSI at 0x50, PCI Express at 0x60, in that order; apply_capabilities
    // then drops the ones the scenario turns off.
    const bool msi = f.capabilities.msi_messages.has_value();
    s->set8(0x34, 0x40);
    s->set8(0x40, cap_pm);
    // Without MSI the chain skips 0x50, so the list never leads to an entry that was not filled
    // in.
    s->set8(0x41, msi ? 0x50 : 0x60);
    s->set16(0x42, 0x0003);
    s->writable[0x44] = 0x03;
    s->writable[0x45] = 0x01;
    s->write1_clear[0x45] = 0x80;
    if (msi) {
        // The message count is stored as a power of two, rounded up: both 5 and 8 messages give 3,
        // and the control word becomes 0x0086.
        unsigned log2 = 0;
        while ((1u << log2) < *f.capabilities.msi_messages) ++log2;
        s->set8(0x50, cap_msi);
        s->set8(0x51, 0x60);
        s->set16(0x52, (uint16_t)(0x0080 | log2 << 1));
        s->writable[0x52] = 0x71;
        // Ten bytes hold the 64-bit address and the data. The lowest two address bits stay
        // read-only, which keeps the address aligned to four bytes.
        for (int i = 0; i < 10; ++i) s->writable[0x54 + i] = i ? 0xFF : 0xFC;
    }
    add_pcie(*s, 0x60, 0x00, 0x0, 2, 8);
    // Must come last: it unlinks entries from the finished chain and overrides registers that
    // add_pcie has just set.
    apply_capabilities(*s, f);
    return s;
}

PciFunctionEntry bridge_function(const PciBridgeEntry& b) {
    PciFunctionEntry f;
    f.bus = b.bus;
    f.device = b.device;
    f.function = b.function;
    f.vendor_id = bridge_vendor_id;
    f.device_id = bridge_device_id;
    f.class_code = bridge_class;
    f.description = "PCI Express Root Port";
    return f;
}

std::shared_ptr<nrvplat::PlainConfigSpace> make_bridge_space(const PciBridgeEntry& b) {
    auto s = std::make_shared<nrvplat::PlainConfigSpace>(bridge_vendor_id, bridge_device_id);
    s->set32(0x08, bridge_class << 8);
    s->set8(0x0E, 0x01);  // type 1 header
    s->set16(0x06, 0x0010);
    s->set8(0x18, b.bus);
    s->set8(0x19, b.secondary);
    s->set8(0x1A, b.subordinate);
    // The primary, secondary and subordinate bus numbers can be rewritten by software that
    // renumbers the buses.
    for (int i = 0x18; i < 0x1B; ++i) s->writable[i] = 0xFF;
    s->set8(0x34, 0x40);
    add_pcie(*s, bridge_pcie, 0x00, 0x4, b.link_speed, b.link_width);
    s->set16(bridge_pcie + 2, (uint16_t)(get16(*s, bridge_pcie + 2) | pcie_slot_implemented));
    // A link that trained below what both ends can do is a degraded link.
    const unsigned speed = b.trained_speed.value_or(b.link_speed), width = b.trained_width.value_or(b.link_width);
    // Replaces the status add_pcie derived from the full capability. A link capable of speed 3,
    // width 8 that trained at width 4 reads 0x1043 here against 0x83 in the capability.
    s->set16(bridge_pcie + 0x12, (uint16_t)(speed | width << 4 | 0x1000));
    s->set16(bridge_pcie + 0x0A, b.errors & device_status_errors);
    return s;
}

void apply_capabilities(nrvplat::PlainConfigSpace& s, const PciFunctionEntry& f) {
    const PciCapabilities& c = f.capabilities;
    if (!c.power_management) unlink_capability(s, cap_pm);
    // Without the capability there are no registers to override, so the scenario's PCI Express
    // values are ignored.
    if (!c.pcie) {
        unlink_capability(s, cap_pcie);
        return;
    }
    const uint16_t at = find_capability(s, cap_pcie, nullptr);
    if (!at) return;
    const PcieRegisters& r = c.pcie_registers;
    if (r.device_capabilities) s.set32((uint16_t)(at + 4), *r.device_capabilities);
    if (r.device_control) s.set16((uint16_t)(at + 8), *r.device_control);
    if (r.device_status) s.set16((uint16_t)(at + 0x0A), *r.device_status);
    // Added after device_status has been applied, so these error bits join the given value: status
    // 0x0010 with error 0x0001 reads 0x0011.
    if (r.errors) s.set16((uint16_t)(at + 0x0A), (uint16_t)(get16(s, (uint16_t)(at + 0x0A)) | (r.errors & device_status_errors)));
    if (r.link_capabilities) s.set32((uint16_t)(at + 0x0C), *r.link_capabilities);
    if (r.link_control) s.set16((uint16_t)(at + 0x10), *r.link_control);
    if (r.link_status) s.set16((uint16_t)(at + 0x12), *r.link_status);
    // Built in layers, each later one winning: the given or existing register, then the slot
    // number, then the power controller bit. From 0, slot 5 with power gives 0x280002; an unset
    // slot_power leaves the bit as it was.
    uint32_t slot = r.slot_capabilities ? *r.slot_capabilities : get32(s, (uint16_t)(at + 0x14));
    if (f.slot) slot = (slot & ((1u << slot_number_shift) - 1)) | *f.slot << slot_number_shift;
    if (r.slot_power) slot = *r.slot_power ? slot | slot_power_controller : slot & ~slot_power_controller;
    s.set32((uint16_t)(at + 0x14), slot);
}

}  // namespace nrvmachine::detail
