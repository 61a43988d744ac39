// The PCI configuration ports over the machine's simulated bus: one 0xCF8 address latch for the whole
// machine (not serialised, as on hardware), byte and word data accesses carved from dwords, and the
// plain configuration space that stands for functions that are not cards.
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "internal.h"
#include "nrvplat/services.h"
#include "nt/hal.h"

namespace nrvplat {

namespace {

// The ports reach only the first 256 bytes, because selected masks the register to 0xFC; offsets
// up to 4095 are for callers that use config_read32 and config_write32 directly.
constexpr uint16_t config_space_size = 4096;

struct Bus {
    std::mutex mu;
    std::map<uint32_t, std::shared_ptr<PciFunction>> functions;  // by bus << 8 | device << 3 | function
    // Keyed by port alone, so a port is reported once between two starts, whatever the width or
    // direction of later accesses.
    std::set<uintptr_t> reported_ports;
    // Read and written without mu. Being atomic keeps each value whole, but a thread that writes
    // the address and then the data must itself keep other threads out between the two steps.
    std::atomic<uint32_t> latch{0};
};
Bus& bus() {
    static Bus b;
    return b;
}

// Bus 1, device 2, function 3 gives 0x100 | 0x10 | 3 = 0x113. The masks keep an oversized device
// or function from spilling into the next field.
uint32_t bdf(uint32_t b, uint32_t d, uint32_t f) { return b << 8 | (d & 31) << 3 | (f & 7); }

constexpr uint8_t pcie_capability_id = 0x10;
constexpr uint16_t pcie_link_control = 0x10, pcie_link_status = 0x12;
constexpr uint8_t link_control_disable = 0x10, link_control_retrain = 0x20;
constexpr uint16_t link_status_width_mask = 0x03F0, link_status_dll_active = 0x2000;
// Dword-aligned entries from 0x40 to 0xFC number (256 - 64) / 4 = 48, so a list without a loop
// never needs more steps.
constexpr int capability_walk_max = 48;  // a longer walk is a cyclic list

// The PCI Express capability's offset in the first 256 bytes, 0 when the list has none.
uint16_t pcie_capability(const uint8_t* bytes) {
    if (!(bytes[0x06] & 0x10)) return 0;
    // Dropping the low two bits keeps the pointer dword aligned and at most 0xFC, so reading
    // bytes[at + 1] stays inside the first 256 bytes.
    uint8_t at = (uint8_t)(bytes[0x34] & 0xFC);
    for (int steps = 0; at >= 0x40 && steps < capability_walk_max; ++steps) {
        if (bytes[at] == pcie_capability_id) return at;
        at = (uint8_t)(bytes[at + 1] & 0xFC);
    }
    return 0;
}

// The function the latch selects and the dword register, or null (enable clear, nothing there).
std::shared_ptr<PciFunction> selected(uint16_t* reg) {
    // Loaded once, so the enable bit, function and register come from the same write. A latch of
    // 0x80011310 selects bus 1, device 2, function 3, register 0x10.
    uint32_t a = bus().latch.load();
    if (!(a & PCI_CONFIG_ENABLE)) return nullptr;
    *reg = (uint16_t)(a & 0xFC);
    // The lock covers only the lookup. The returned shared_ptr keeps the function alive through
    // the access even if it is detached meanwhile, and lets on_link_change call pci_attach or
    // pci_detach without deadlock.
    std::lock_guard<std::mutex> g(bus().mu);
    auto it = bus().functions.find(bdf((a >> 16) & 0xFF, (a >> 11) & 31, (a >> 8) & 7));
    return it == bus().functions.end() ? nullptr : it->second;
}

void report_port(uintptr_t port, unsigned width, bool write) {
    {
        std::lock_guard<std::mutex> g(bus().mu);
        if (!bus().reported_ports.insert(port).second) return;
    }
    report_fault("port access outside the configuration ports", 0, FaultClass::checked,
                 write ? "WRITE_PORT" : "READ_PORT", port, width, write, 0,
                 "%u-byte %s of port 0x%lX; only 0xCF8 (dword) and 0xCFC-0xCFF reach anything", width,
                 write ? "write" : "read", (unsigned long)port);
}

// A data access of width bytes at 0xCFC + offset, or false when the port is not a data port.
bool data_access(uintptr_t port, unsigned width, unsigned* shift) {
    // The whole access must fit in the four data ports: a word at 0xCFE passes with shift 16, a
    // word at 0xCFF is refused.
    if (port < PCI_CONFIG_DATA_PORT || port + width > PCI_CONFIG_DATA_PORT + 4) return false;
    *shift = (unsigned)(port - PCI_CONFIG_DATA_PORT) * 8;
    return true;
}

uint32_t port_read(uintptr_t port, unsigned width) {
    // Serves both as the mask for the result and as the all-ones answer of an empty slot. Width 4
    // is set apart because shifting a 32-bit value by 32 is undefined.
    uint32_t ones = width == 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1;
    if (port == PCI_CONFIG_ADDRESS_PORT && width == 4) return bus().latch.load();
    unsigned shift = 0;
    if (!data_access(port, width, &shift)) {
        report_port(port, width, false);
        return ones;
    }
    uint16_t reg = 0;
    auto fn = selected(&reg);
    if (!fn) return ones;
    return (fn->config_read32(reg) >> shift) & ones;
}

void port_write(uintptr_t port, unsigned width, uint32_t value) {
    if (port == PCI_CONFIG_ADDRESS_PORT && width == 4) {
        bus().latch.store(value);
        return;
    }
    unsigned shift = 0;
    if (!data_access(port, width, &shift)) {
        report_port(port, width, true);
        return;
    }
    uint16_t reg = 0;
    auto fn = selected(&reg);
    if (!fn) return;
    // One bit per byte lane: a word at 0xCFE gives 0b11 << 2 = 0b1100, matching the value shifted
    // up by 16, so the lower two bytes stay untouched.
    uint8_t enables = (uint8_t)(((1u << width) - 1) << (shift / 8));
    fn->config_write32(reg, (uint32_t)((uint64_t)value << shift), enables);
}

}  // namespace

PlainConfigSpace::PlainConfigSpace(uint16_t vendor, uint16_t device) {
    set16(0x00, vendor);
    set16(0x02, device);
    // Command register: I/O, memory, bus master, parity, SERR and interrupt disable can be set.
    writable[0x04] = 0x47;
    writable[0x05] = 0x05;
    // Status: the error bits are write-1-to-clear.
    write1_clear[0x07] = 0xF9;
    writable[0x0C] = 0xFF;  // cache line size
    writable[0x0D] = 0xFF;  // latency timer
    writable[0x3C] = 0xFF;  // interrupt line
}

void PlainConfigSpace::set16(uint16_t off, uint16_t v) {
    for (int i = 0; i < 2; ++i) set8((uint16_t)(off + i), (uint8_t)(v >> (8 * i)));
}

void PlainConfigSpace::set32(uint16_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) set8((uint16_t)(off + i), (uint8_t)(v >> (8 * i)));
}

uint32_t PlainConfigSpace::config_read32(uint16_t offset) {
    offset &= (uint16_t)~3u;
    if (offset >= config_space_size) return 0xFFFFFFFFu;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= (uint32_t)bytes[offset + i] << (8 * i);
    return v;
}

void PlainConfigSpace::config_write32(uint16_t offset, uint32_t value, uint8_t byte_enable) {
    // Rounding down before the range check makes 4092 the last offset accepted, so all four bytes
    // lie inside the space.
    offset &= (uint16_t)~3u;
    if (offset >= config_space_size) return;
    for (int i = 0; i < 4; ++i) {
        if (!(byte_enable & (1u << i))) continue;
        uint16_t at = (uint16_t)(offset + i);
        auto v = (uint8_t)(value >> (8 * i));
        // Read-only bits keep their old value and writable bits take the new one. The next line
        // then clears each write-1-to-clear bit that was written as 1; writing 0 there leaves it
        // set.
        uint8_t b = (uint8_t)((bytes[at] & ~writable[at]) | (v & writable[at]));
        bytes[at] = (uint8_t)(b & ~(v & write1_clear[at]));
    }
    const uint16_t pcie = pcie_capability(bytes);
    // Link Control and Link Status share this dword. Both bits that matter lie in its lowest byte,
    // so a write without byte lane 0 cannot change the link.
    if (pcie && (byte_enable & 1) && offset == pcie + pcie_link_control) link_control_written(pcie);
}

void PlainConfigSpace::link_control_written(uint16_t pcie) {
    const uint16_t control = (uint16_t)(pcie + pcie_link_control), status = (uint16_t)(pcie + pcie_link_status);
    // Retraining finishes at once in this model, so the bit never reads back as set.
    bytes[control] &= (uint8_t)~link_control_retrain;
    const bool disable = bytes[control] & link_control_disable;
    // link_down_ makes this act on changes only: writing disable twice neither calls back again
    // nor overwrites the saved status with the reduced one.
    if (disable && !link_down_) {
        link_status_up_ = (uint16_t)(bytes[status] | bytes[status + 1] << 8);
        // A status of 0x2043 becomes 0x0003: link width and the active bit go, while the speed
        // bits stay. The full word was saved first because it is needed when the link returns.
        set16(status, (uint16_t)(link_status_up_ & ~(link_status_width_mask | link_status_dll_active)));
        link_down_ = true;
        if (on_link_change) on_link_change(true);
    } else if (!disable && link_down_) {
        set16(status, link_status_up_);
        link_down_ = false;
        if (on_link_change) on_link_change(false);
    }
}

// A function already at this address is replaced; an access in progress keeps its own reference to
// the old one.
void pci_attach(uint8_t b, uint8_t device, uint8_t function, std::shared_ptr<PciFunction> fn) {
    std::lock_guard<std::mutex> g(bus().mu);
    bus().functions[bdf(b, device, function)] = std::move(fn);
}

void pci_detach(uint8_t b, uint8_t device, uint8_t function) {
    std::lock_guard<std::mutex> g(bus().mu);
    bus().functions.erase(bdf(b, device, function));
}

void pci_clear() {
    std::lock_guard<std::mutex> g(bus().mu);
    bus().functions.clear();
}

namespace detail {

// Attached functions are left alone, so they may be attached before the kernel starts.
void pci_start(const KernelConfig& config) {
    (void)config;
    std::lock_guard<std::mutex> g(bus().mu);
    bus().reported_ports.clear();
    bus().latch.store(0);
}

void pci_stop() {
    pci_clear();
    bus().latch.store(0);
}

}  // namespace detail
}  // namespace nrvplat

extern "C" {

// The pointer is used only as a port number and is never dereferenced.
UCHAR READ_PORT_UCHAR(UCHAR* Port) { return (UCHAR)nrvplat::port_read((uintptr_t)Port, 1); }
USHORT READ_PORT_USHORT(USHORT* Port) { return (USHORT)nrvplat::port_read((uintptr_t)Port, 2); }
ULONG READ_PORT_ULONG(ULONG* Port) { return nrvplat::port_read((uintptr_t)Port, 4); }
void WRITE_PORT_UCHAR(UCHAR* Port, UCHAR Value) { nrvplat::port_write((uintptr_t)Port, 1, Value); }
void WRITE_PORT_USHORT(USHORT* Port, USHORT Value) { nrvplat::port_write((uintptr_t)Port, 2, Value); }
void WRITE_PORT_ULONG(ULONG* Port, ULONG Value) { nrvplat::port_write((uintptr_t)Port, 4, Value); }

}  // extern "C"
