// The machine's scenario: what a machine.json describes, parsed and checked. Every key is known; an
// unknown one is refused with its path. Keys of parts the machine does not drive yet are kept as given.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nrvcard/card.h"
#include "nrvplat/kernel.h"
#include "nrvplat/memory.h"
#include "nrvstore/registry_store.h"

namespace nrvmachine {

// Scenarios keep their keys in the order written (registry values are created in that order).
using Json = nlohmann::ordered_json;

// A refused scenario: the JSON pointer of the offending key and why.
class ScenarioError : public std::runtime_error {
public:
    ScenarioError(const std::string& path, const std::string& message)
        : std::runtime_error(path + ": " + message), path_(path) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// PCI Express capability registers a scenario may set; absent ones keep the function's own.
struct PcieRegisters {
    std::optional<uint32_t> device_capabilities, link_capabilities, slot_capabilities;
    std::optional<uint16_t> device_control, device_status, link_control, link_status;
    std::optional<bool> slot_power;  // slot capabilities: a power controller is present
    uint16_t errors = 0;             // device status error bits (0-3) latched at power-on
};

struct PciCapabilities {
    bool power_management = true;
    std::optional<unsigned> msi_messages;  // plain functions: MSI with this many messages
    bool pcie = true;                      // false removes the PCI Express capability from the list
    PcieRegisters pcie_registers;
};

struct PciFunctionEntry {
    uint8_t bus = 0, device = 0, function = 0;
    uint16_t vendor_id = 0, device_id = 0, subsystem_vendor_id = 0, subsystem_id = 0;
    uint8_t revision = 0;
    uint32_t class_code = 0;  // base class, subclass, interface
    std::string description;
    std::optional<uint32_t> slot;  // the slot's UI number; absent = none
    PciCapabilities capabilities;
    bool msi = true;               // interrupt mode: message-signalled, or the line
    std::optional<unsigned> card;  // index into Scenario::cards
    std::optional<uint16_t> numa_node;
};

struct PciBridgeEntry {
    uint8_t bus = 0, device = 0, function = 0;
    uint8_t secondary = 1, subordinate = 1;
    unsigned link_speed = 2, link_width = 8;  // link capabilities of the port
    // The link as trained (link status); absent = the capabilities, so a lower one is a degraded link.
    std::optional<unsigned> trained_speed, trained_width;
    uint16_t errors = 0;  // device status error bits (0-3) the port has latched at power-on
};

struct CardEntry {
    nrvcard::CardConfig config;
    std::vector<nrvcard::Fault> faults;  // injected at kernel start
};

struct RegistryKeySeed {
    std::string path;  // under HKLM
    std::vector<nrvstore::RegValue> values;
};

struct DriverSettings {
    std::string service_name = "nrvdrive";
    std::string image;                        // empty = the build's driver image
    std::vector<std::string> hardware_ids{"PCI\\VEN_1AED&DEV_3001"};
    bool load_at_boot = true;
    std::vector<nrvstore::RegValue> parameters;  // Services\<name>\Parameters at the first boot
};

struct FaultSettings {
    std::vector<nrvplat::PoolFailRule> pool;
    // "dispatch": the disk class sends read and write request blocks at DISPATCH (its test switch);
    // "passive", the default: every request block at PASSIVE.
    bool srb_at_dispatch = false;
    bool dpc_concurrency = false;
};

// A factory format at first boot: each pipeline of a blank card is formatted and attached through its
// control device, as a factory tool does.
struct FactoryFormat {
    uint32_t sector_size = 512;
    uint64_t sector_count = 0;  // 0: the factory size
    bool quick = true;          // no read check after each erase
};

struct Scenario {
    // machine, windows, processors, memory placement.
    nrvplat::KernelConfig kernel;
    std::vector<PciFunctionEntry> functions;
    std::vector<PciBridgeEntry> bridges;
    std::vector<CardEntry> cards;
    DriverSettings driver;
    std::vector<RegistryKeySeed> registry;
    FaultSettings faults;
    std::optional<FactoryFormat> factory_format;
    // nrv-machine's console echoes every level of the driver's debug output, not only the
    // informational level and up ("console": "verbose" under "machine").
    bool console_verbose = false;
    // Accepted and kept, not acted on: storage, products, events, memory's displayed size, the
    // windows modules and environment. Keyed by their JSON pointer.
    std::vector<std::pair<std::string, Json>> kept;
};

// Parses and checks a scenario; the clock mode applies when the scenario names none.
// Throws ScenarioError, for every JSON error too (a number out of range, a value of another type).
Scenario parse_scenario(const Json& document, nrvplat::ClockMode default_clock);
Scenario parse_scenario_text(const std::string& text, nrvplat::ClockMode default_clock);
// The JSON document of a scenario's text; throws ScenarioError ("/") for text that is not JSON or holds a
// number JSON cannot carry here (1e400).
Json parse_scenario_json(const std::string& text);

// A scenario is a few kilobytes; a file beyond this is not one.
constexpr size_t max_scenario_bytes = 4u << 20;
// Reads a file the machine takes from its user (a scenario, or a file a scenario names): a regular file
// of at most limit bytes, opened so that a FIFO or a device neither blocks nor floods the reader. False
// with why: "cannot be opened: ...", "cannot be read: ...", "is not a regular file", "is larger than N bytes".
bool read_regular_file(const std::string& path, size_t limit, std::string* contents, std::string* why);
// The defaults: one group of 8, one node, a host bridge, one root port and one card behind it.
Scenario default_scenario(nrvplat::ClockMode clock);

// The hardware id of a function, "PCI\VEN_xxxx&DEV_xxxx&SUBSYS_ddddvvvv&REV_xx", and every shorter form
// a driver may bind to, most specific first.
std::vector<std::string> hardware_ids(const PciFunctionEntry& function);
// Whether the driver binds to the function (ids compared without regard to case).
bool driver_binds(const DriverSettings& driver, const PciFunctionEntry& function);

}  // namespace nrvmachine
