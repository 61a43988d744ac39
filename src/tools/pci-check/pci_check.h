// nrv-pci-check's shared state and steps: the option settings, the table of PCI functions with their
// configuration spaces as read through the driver, the bridge tree, and the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "nrvtools/ctldev.h"
#include "nrvtools/regwin.h"

// The build's settings: the card's vendor id, and the device ids of the maker's other products, which
// share that vendor id (a device id d is excluded when d & mask == value).
#ifndef NRV_PCI_CHECK_CARD_VENDOR
#define NRV_PCI_CHECK_CARD_VENDOR 0x1AED
#endif
#ifndef NRV_PCI_CHECK_EXCLUDED_MASK
#define NRV_PCI_CHECK_EXCLUDED_MASK 0xF000
#endif
#ifndef NRV_PCI_CHECK_EXCLUDED_VALUE
#define NRV_PCI_CHECK_EXCLUDED_VALUE 0x1000
#endif

namespace pcicheck {

constexpr uint16_t card_vendor_id = NRV_PCI_CHECK_CARD_VENDOR;
constexpr uint16_t excluded_device_mask = NRV_PCI_CHECK_EXCLUDED_MASK;
constexpr uint16_t excluded_device_value = NRV_PCI_CHECK_EXCLUDED_VALUE;

constexpr size_t device_table_max = 768;
constexpr size_t config_bytes = 256;
constexpr size_t location_text_size = 32;
constexpr size_t description_size = 128;
constexpr size_t bridge_children_max = 128;
constexpr int level_debug = 5;
constexpr int no_link_change = -1;  // -d's default

// Configuration-space layout the checker reads.
constexpr uint16_t cfg_vendor = 0x00, cfg_device = 0x02, cfg_status = 0x06, cfg_class = 0x0A;
constexpr uint16_t cfg_subsystem_vendor = 0x2C, cfg_subsystem = 0x2E, cfg_capabilities = 0x34;
constexpr uint16_t cfg_primary_bus = 0x18, cfg_secondary_bus = 0x19, cfg_subordinate_bus = 0x1A;
constexpr uint8_t status_capability_list = 0x10;
constexpr uint16_t class_pci_bridge = 0x0604;
constexpr uint8_t capability_pcie = 0x10;
constexpr uint8_t capability_end = 0xFF;
// A capability list in 256 bytes holds at most (256 - 64) / 4 entries; a longer walk is a cyclic list.
constexpr int capability_walk_max = 48;
// PCI Express capability registers.
constexpr uint16_t reg_device_capabilities = 0x04, reg_device_control = 0x08, reg_device_status = 0x0A;
constexpr uint16_t reg_link_capabilities = 0x0C, reg_link_control = 0x10, reg_link_status = 0x12;

// The options as parsed.
struct settings {
    int verbosity = 0;
    int findall = 0;
    bool ereport = false;
    bool nowrite = false;
    bool retrain = false;
    bool yes = false;
    bool optimize = false;
    int optimize_code = -1;  // -O's code, -1 when not given
    int disable = no_link_change;
    bool administrator = false;
};
extern settings options;

struct pci_device_record {
    uint32_t config_read;  // configuration bytes read
    uint16_t segment;
    uint8_t bus;
    uint8_t device;
    uint32_t function_word;  // the address property's low half; its low byte is the function
    uint32_t index;
    uint16_t vendor_id;
    uint16_t device_id;
    uint16_t subsystem_vendor_id;
    uint16_t subsystem_id;
    char location[location_text_size];
    char description[description_size];
    uint8_t config[config_bytes];
};

uint8_t function_of(const pci_device_record& record);
uint32_t location_key(const pci_device_record& record);
uint8_t cfg8(const pci_device_record& record, uint16_t offset);
uint16_t cfg16(const pci_device_record& record, uint16_t offset);
uint32_t cfg32(const pci_device_record& record, uint16_t offset);
void cfg_store16(pci_device_record* record, uint16_t offset, uint16_t value);
bool is_bridge(const pci_device_record& record);
bool is_card(const pci_device_record& record);
// The PCI Express capability's offset, 0 when the function has none.
uint16_t pcie_capability(const pci_device_record& record);
// Link bandwidth in MB/s of a link register: width times the lane rate of its speed code.
int link_bandwidth(uint32_t link_register);

// The table: entry 0 is the root.
extern pci_device_record devices[device_table_max];
extern size_t device_count;

// Records in location order: the first one after key (0 starts), null at the end. The root is skipped.
pci_device_record* next_in_location_order(uint32_t after);

struct bridge_node {
    bridge_node* parent;
    uint16_t segment;
    uint8_t bus, device, function;
    uint8_t secondary, subordinate;
    int32_t needed;     // MB/s
    int32_t available;  // MB/s
    int32_t child_count;
    int32_t cards;
    bridge_node* children[bridge_children_max];
};
extern bridge_node root_bridge;

// Output at a verbosity level, after indent count indents of six spaces.
void print_level(int level, int indent, const char* format, ...) __attribute__((format(printf, 3, 4)));
void print_pci_check_usage(const char* program, FILE* stream);
int confirm_config_probe(FILE* stream);

int pci_enumerate();
int pci_read_device(const void* device_info, pci_device_record* record, uint32_t index);
int pci_config_write16(const pci_device_record* record, uint16_t offset, uint16_t value);
int pci_config_read16(const pci_device_record* record, uint16_t offset, uint16_t* value);

void pci_build_bridge_tree();
int32_t bridge_sum_needed(bridge_node* node);
int32_t bridge_count_cards(bridge_node* node);
bridge_node* bridge_find_deepest(uint8_t bus, bridge_node* node);
bridge_node* bridge_node_add(bridge_node* parent, const pci_device_record& record);
void bridge_tree_free(bridge_node* node);

using report_callback = void (*)(const bridge_node* node, pci_device_record* record, int depth, int verbosity);
void pci_walk(const bridge_node* node, int depth, int verbosity, report_callback callback);
void pci_report_entry(const bridge_node* node, pci_device_record* record, int depth, int verbosity);
void pci_print_pcie_details(pci_device_record* record, bool card, int depth, int verbosity);
void pci_config_dump(const pci_device_record* record, int verbosity);
// "W.FW": the whole watts and the milliwatt remainder with its trailing zeros dropped (one digit kept).
void slot_power_text(uint32_t milliwatts, char* text, size_t size);
uint32_t slot_power_milliwatts(uint32_t device_capabilities);

// The card's control device on a bus, with its register window; null after the message.
nrvtools::ctldev_handle* ctldev_open_for_bus(uint8_t bus, nrvtools::register_window* window);
uint32_t pci_check_firmware_revision(const nrvtools::register_window* window);

}  // namespace pcicheck
