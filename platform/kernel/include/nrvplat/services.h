// Control surface of the kernel stand-in's services: debug output capture, event-tracing consumers,
// the error log and the simulated PCI bus behind the configuration ports.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nrvplat/kernel.h"
#include "nt/log.h"

namespace nrvplat {

// Debug output (DbgPrintEx): every message, unfiltered; appended to <root>/debug.log when the root is set.
struct DebugLine {
    uint32_t component = 0, level = 0, processor = 0;
    uint64_t time = 0;  // clock elapsed
    std::string text;
};
std::vector<DebugLine> debug_capture();
void clear_debug_capture();

// Event tracing. Two consumers: the System channel of the event log (on from boot: channel 8 events up
// to level 4 with keyword 0x8000000000000000, written to the event store) and a capture for tests.
struct TraceEvent {
    GUID provider{};
    EVENT_DESCRIPTOR descriptor{};
    std::vector<std::vector<uint8_t>> data;  // one entry per data item
    uint64_t system_time = 0;
};
struct ConsumerState {
    bool enabled = false;
    uint8_t level = 0;
    uint64_t match_any = 0, match_all = 0;
};
void set_system_log_consumer(bool enabled);
// The System consumer names a provider's records by this name (the machine reads it from the driver
// file's manifest); a provider without one is named by its GUID text.
void set_provider_name(const GUID& provider, const std::string& name);
void set_capture_consumer(const ConsumerState& state);  // enabling calls every provider's enable callback
std::vector<TraceEvent> captured_events();
void clear_captured_events();
uint32_t live_trace_registrations();

// The error log of systems before Vista: written packets, as the store records them.
struct ErrorLogRecord {
    uint32_t error_code = 0;
    std::vector<std::u16string> strings;
    std::vector<uint8_t> dump_data;
};
std::vector<ErrorLogRecord> error_log_capture();
void clear_error_log_capture();

// The PCI bus behind the configuration ports. A function answers 32-bit aligned accesses of its 4 KiB
// configuration space; byte and word accesses are carved out of them by the bus.
class PciFunction {
public:
    virtual ~PciFunction() = default;
    virtual uint32_t config_read32(uint16_t offset) = 0;
    // byte_enable: bit n set = byte n of the dword is written.
    virtual void config_write32(uint16_t offset, uint32_t value, uint8_t byte_enable) = 0;
};

// A plain configuration space: the standard header and whatever tests write into it. Writes reach only
// bits set in the writable mask; bits of the write-1-to-clear mask are cleared by writing 1. With a PCI
// Express capability in the list, its link control acts on the link: retrain (bit 5) always reads 0,
// link disable (bit 4) takes the link down (link status shows no lanes and no active data link) and
// clearing it brings the link back as it was trained.
class PlainConfigSpace : public PciFunction {
public:
    PlainConfigSpace(uint16_t vendor, uint16_t device);
    uint32_t config_read32(uint16_t offset) override;
    void config_write32(uint16_t offset, uint32_t value, uint8_t byte_enable) override;
    uint8_t bytes[4096] = {};
    uint8_t writable[4096] = {};
    uint8_t write1_clear[4096] = {};
    // Bytes past the 4 KiB space are ignored (tests poke any offset they like).
    void set8(uint16_t off, uint8_t v) {
        if (off < sizeof bytes) bytes[off] = v;
    }
    void set16(uint16_t off, uint16_t v);
    void set32(uint16_t off, uint32_t v);
    // Called with true when link disable takes the link down and with false when clearing it brings
    // the link back, from the thread that wrote the link control; the owner of the function (the machine,
    // for a card) makes what lies behind the link unreachable meanwhile.
    std::function<void(bool down)> on_link_change;

private:
    void link_control_written(uint16_t pcie);
    uint16_t link_status_up_ = 0;  // the trained link status while the link is disabled
    bool link_down_ = false;
};

void pci_attach(uint8_t bus, uint8_t device, uint8_t function, std::shared_ptr<PciFunction> fn);
void pci_detach(uint8_t bus, uint8_t device, uint8_t function);
void pci_clear();

}  // namespace nrvplat

namespace nrvplat::detail {
// Formats by the kernel's rules (those of RtlStringCbVPrintfA), appending to out. False when the format
// holds a conversion the kernel refuses (%n, %Z, floating point, unknown): out then ends before it.
// At most limit characters are appended; the rest of the text is dropped.
bool kernel_vformat(std::string* out, const char* format, va_list args, size_t limit = SIZE_MAX);
// The parts of logging_start/logging_stop, one per file.
void debug_start(const KernelConfig& config);
void debug_stop();
void etw_start(const KernelConfig& config);
void etw_stop();
void errorlog_start(const KernelConfig& config);
void errorlog_stop();
}  // namespace nrvplat::detail
