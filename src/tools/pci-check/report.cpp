// The report: the walk of the bridge tree, a line per bridge and function, and the PCI Express
// details of each, with the changes the options ask for written through the driver and read back.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "pci_check.h"

namespace pcicheck {

// Prints the bridge tree from the top down and decodes the PCI Express capability of bridges and
// functions from the configuration bytes held in the device table. pci_walk matches a tree node to
// its table record, hands both to a callback such as pci_report_entry, does the same for the
// functions on the node's secondary bus, and then recurses into the child bridges. The global
// options decide what is printed and whether registers are changed; write_back sends a changed
// value to the device and refreshes the table from it. The totals in the tree's nodes must be
// filled in before the walk, because the report filters and flags bridges by them.
settings options;

namespace {

constexpr char indent_text[] = "      ";
constexpr uint16_t status_error_bits = 0x000F;
constexpr unsigned payload_shift = 5, read_request_shift = 12;
constexpr uint16_t size_code_mask = 0x7;
constexpr int read_request_default_target = 2;  // 512 bytes
constexpr uint16_t link_disable = 0x0010, link_retrain = 0x0020;
constexpr int lanes_expected = 4;
constexpr int config_row_bytes = 16;

// Codes 0 to 5 double from 128 up to 4096 bytes, so code 2 gives 128 << 2 = 512. Codes 6 and 7 fit
// the three-bit field but name no size and print as -1.
int size_code_bytes(unsigned code) { return code <= 5 ? 128 << code : -1; }

// The six-bit width field can hold values such as 3 or 5 that are no lane count. Zero is refused
// as well, so a caller that wants to pass over a link without a width must test for it itself.
bool valid_width(unsigned width) {
    static const unsigned widths[] = {1, 2, 4, 8, 12, 16, 32};
    for (unsigned w : widths) {
        if (w == width) return true;
    }
    return false;
}

// Writes a changed register (unless -n) and keeps what reads back, so the table shows the device; false
// when the read-back failed.
bool write_back(pci_device_record* record, uint16_t offset, uint16_t value) {
    if (!options.nowrite) {
        const int rc = pci_config_write16(record, offset, value);
        // A failed write does not end the function: the read below still runs, so the table gets
        // what the device holds and not the value that was meant for it.
        if (rc != 0) {
            fprintf(stderr, "Error: failed to write 16 bits to pci device %s. (err: %d)\n", record->location, rc);
        }
    }
    // This runs under -n too, so true means that the read worked, not that the device took the
    // value.
    uint16_t read = 0;
    const int rc = pci_config_read16(record, offset, &read);
    if (rc != 0) {
        fprintf(stderr, "Error: failed to read 16 bits from pci device %s. (err: %d)\n", record->location, rc);
        return false;
    }
    cfg_store16(record, offset, read);
    return true;
}

// A speed code as its lane rate (level 1), or the error for a code that is none (level 0).
void print_link_speed(unsigned speed, int depth, const char* known, const char* invalid) {
    // Entry 0 is a filler that lets a code index the table directly: code 2 prints 5.0. Code 0
    // prints neither a rate nor an error.
    static const char* const rates[] = {nullptr, "2.5", "5.0", "8.0"};
    if (speed >= 1 && speed <= 3) {
        print_level(1, depth, known, rates[speed]);
    } else if (speed != 0) {
        print_level(0, depth, invalid, speed);
    }
}

// A part's register: its offset, after the two DEBUG lines every part starts with.
uint16_t part_register(const char* part, uint16_t cap, uint16_t offset, int depth) {
    // The offset is relative to the capability: with a capability at 0x70, device control is at
    // 0x70 + 0x08 = 0x78.
    const uint16_t reg = (uint16_t)(cap + offset);
    print_level(level_debug, depth, "DEBUG: %s off passed as 0x%x\n", part, cap);
    print_level(level_debug, depth, "DEBUG: %s off read as 0x%x\n", part, reg);
    return reg;
}

// Changes gather in wanted while value keeps what was read. The printed settings therefore
// describe the register before the change, and a single write carries both the reporting bits and
// the read request size.
void pcie_device_control(pci_device_record* record, uint16_t cap, bool card, int depth) {
    const uint16_t reg = part_register("control", cap, reg_device_control, depth);
    const uint16_t value = cfg16(*record, reg);
    uint16_t wanted = value;
    print_level(1, depth, "  Current control settings: 0x%04x\n", value);
    static const char* const reporting[] = {"    Correctable Error Reporting: ", "    Non-Fatal Error Reporting: ",
                                            "    Fatal Error Reporting: ", "    Unsupported Request Reporting: "};
    // Functions that are neither cards nor bridges have their reporting bits shown but not
    // changed.
    const bool enable = options.ereport && (card || is_bridge(*record));
    for (unsigned bit = 0; bit < 4; ++bit) {
        print_level(1, depth, "%s", reporting[bit]);
        if (value & (1u << bit)) {
            // Indent 0, because this finishes the line that the label above began.
            print_level(1, 0, "enabled\n");
        } else if (enable) {
            print_level(1, 0, "disabled, enabling now\n");
            wanted |= (uint16_t)(1u << bit);
        } else {
            print_level(1, 0, "disabled\n");
        }
    }
    const unsigned read_code = (value >> read_request_shift) & size_code_mask;
    print_level(1, depth, "    Payload size: %d\n", size_code_bytes((value >> payload_shift) & size_code_mask));
    print_level(1, depth, "    Max read size: %d\n", size_code_bytes(read_code));
    // Codes 0 and 1 are 128 and 256 bytes. The warning judges the size as read, so it appears even
    // when the step below is about to raise it.
    if (card && read_code <= 1) {
        print_level(0, depth, "    WARNING: Performance reduced with max read request size %d\n",
                    size_code_bytes(read_code));
    }
    if (card && options.optimize) {
        const int target = options.optimize_code >= 0 ? options.optimize_code : read_request_default_target;
        // Without a code the size is only raised: code 0 goes to 2, while code 3 (1024 bytes)
        // stays. A given code is applied even when it lowers the size.
        if (options.optimize_code >= 0 || (int)read_code < target) {
            print_level(0, depth, "    Changing max read request size from %d to %d\n", size_code_bytes(read_code),
                        size_code_bytes((unsigned)target));
            // The old code is cleared first, since OR alone would mix the two: 5 over 2 would give
            // 7. Starting from wanted and not from value keeps the reporting bits set above.
            wanted = (uint16_t)((wanted & ~(size_code_mask << read_request_shift)) | (unsigned)target << read_request_shift);
        }
    }
    if (wanted != value) write_back(record, reg, wanted);
}

void pcie_device_status(pci_device_record* record, uint16_t cap, int depth) {
    const uint16_t reg = part_register("status", cap, reg_device_status, depth);
    const uint16_t value = cfg16(*record, reg);
    print_level(1, depth, "  Current status: 0x%04x\n", value);
    static const char* const names[] = {"Correctable Error(s)", "Non-Fatal Error(s)", "Fatal Error(s)",
                                        "Unsupported Request(s)"};
    for (unsigned bit = 0; bit < 4; ++bit) {
        if (value & (1u << bit)) {
            print_level(0, depth, "  * %s: Detected\n", names[bit]);
        } else {
            print_level(1, depth, "    %s: None\n", names[bit]);
        }
    }
    const uint16_t errors = value & status_error_bits;
    print_level(level_debug, depth, "DEBUG val=%x, wrt=%x\n", value, errors);
    if (!errors) return;
    // The error bits clear when written as 1; the others of the register are written as they are.
    const uint16_t clear = value | errors;
    print_level(level_debug, depth, "DEBUG val=%x, wrt=%x\n", value, clear);
    print_level(0, depth, "    Clearing Errors\n");
    // After a failed read-back the table still holds the old bits, so the check below would report
    // them as if the device had just returned them.
    if (!write_back(record, reg, clear)) return;
    // The table now holds the fresh value. Bits can remain when -n held the write back or when a
    // new error came in meanwhile.
    const uint16_t left = cfg16(*record, reg) & status_error_bits;
    if (left) print_level(0, depth, "    Errors 0x%x not cleared\n", left);
}

void pcie_link_capabilities(const pci_device_record* record, uint16_t cap, int depth) {
    const uint16_t reg = part_register("link_capabilities", cap, reg_link_capabilities, depth);
    const uint32_t value = cfg32(*record, reg);
    print_level(1, depth, "  link_capabilities: 0x%08x\n", value);
    // Bits 4 to 9 hold the width and bits 0 to 3 the speed code: a low byte of 0x43 means four
    // lanes at 8.0 Gb/s.
    const unsigned width = (value >> 4) & 0x3F;
    print_link_speed(value & 0xF, depth, "    Maximum link speed: %s Gb/s per lane\n",
                     "    ERROR: invalid maximum link speed (0x%x)\n");
    // A width of zero must leave before the check below, which would call it invalid.
    if (width == 0) return;
    if (valid_width(width)) {
        print_level(1, depth, "    Maximum link width: %d lanes\n", width);
    } else {
        print_level(0, depth, "    ERROR: invalid maximum link width: %d lanes\n", width);
    }
}

void pcie_slot_power(const pci_device_record* record, uint16_t cap, int depth) {
    const uint16_t reg = part_register("power", cap, reg_device_capabilities, depth);
    const uint32_t config = cfg32(*record, reg);
    const uint32_t milliwatts = slot_power_milliwatts(config);
    static const int multipliers[] = {1000, 100, 10, 1};
    // The multiplier shown comes from the scale bits alone. For values 240 to 242 at scale 0 the
    // milliwatts come from a table instead, so the product of the printed numbers does not match.
    print_level(level_debug, depth, "DEBUG: power cfg=0x%08x val=0x%08x mult=%d mwatts=%d\n", config,
                (config >> 18) & 0xFF, multipliers[(config >> 26) & 3], milliwatts);
    if (milliwatts == 0) return;
    char watts[32];
    slot_power_text(milliwatts, watts, sizeof watts);
    print_level(0, depth, "    Slot Power limit: %sW (%dmw)\n", watts, milliwatts);
}

void pcie_link_status(const pci_device_record* record, uint16_t cap, bool card, int depth) {
    const uint16_t reg = part_register("link_status", cap, reg_link_status, depth);
    const uint32_t value = cfg16(*record, reg);
    print_level(1, depth, "  Current link_status: 0x%08x\n", value);
    const unsigned width = (value >> 4) & 0x3F;
    print_link_speed(value & 0xF, depth, "    Link speed: %s Gb/s per lane\n",
                     "    ERROR: invalid link speed (value 0x%x)\n");
    if (valid_width(width)) {
        print_level(1, depth, "    Link width is %d lanes\n", width);
        // One or two lanes are a valid width, but a card with them gets this warning; other
        // functions are not checked for it.
        if (card && (int)width < lanes_expected) print_level(0, depth, "    WARNING: All PCIe lanes are not in service.\n");
    } else if (width != 0) {
        print_level(0, depth, "    ERROR: invalid link width (value 0x%x)\n", width);
    }
}

void pcie_link_control(pci_device_record* record, uint16_t cap, int depth) {
    const uint16_t reg = part_register("link_control", cap, reg_link_control, depth);
    const uint16_t value = cfg16(*record, reg);
    uint16_t wanted = value;
    print_level(1, depth, "  Current link_control: 0x%08x\n", value);
    // The setting has three states: 1 sets the bit, 0 clears it and no_link_change leaves it as
    // read. A plain truth test would take -1 for a request to disable.
    if (options.disable == 1) {
        print_level(0, depth, "    Disabling link\n");
        wanted |= link_disable;
    } else if (options.disable == 0) {
        print_level(0, depth, "    Enabling link\n");
        wanted &= (uint16_t)~link_disable;
    } else {
        print_level(1, depth, "    Not modifying link enabled state\n");
    }
    if (options.retrain) {
        print_level(0, depth, "    Forcing retrain of link\n");
        wanted |= link_retrain;
    } else {
        print_level(1, depth, "    Not forcing retrain of link\n");
    }
    print_level(level_debug, depth, "DEBUG: writing 0x%x\n", wanted);
    // With neither a link change nor a retrain asked for, wanted still equals value and the device
    // is not touched.
    if (wanted != value) write_back(record, reg, wanted);
}

void print_description(const pci_device_record* record, int depth) {
    if (record->description[0]) print_level(0, depth, "%s\n", record->description);
}

pci_device_record* record_at(const bridge_node* node) {
    // The root is recognized by its address in memory and owns entry 0, so the search for other
    // nodes starts at 1. Segment is part of the match because bus numbers can repeat between
    // segments.
    if (node == &root_bridge) return &devices[0];
    for (size_t i = 1; i < device_count; ++i) {
        pci_device_record& r = devices[i];
        if (r.segment == node->segment && r.bus == node->bus && r.device == node->device &&
            function_of(r) == node->function) {
            return &r;
        }
    }
    return nullptr;
}

}  // namespace

// No newline is added, so callers can build one line from several calls, with indent 0 after the
// first.
void print_level(int level, int indent, const char* format, ...) {
    if (options.verbosity < level) return;
    for (int i = 0; i < indent; ++i) fputs(indent_text, stdout);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

// Bits 18 to 25 hold the value and bits 26 and 27 the scale, each step of which divides by ten: 75
// at scale 0 is 75000 mW, and 250 at scale 1 is 25000 mW.
uint32_t slot_power_milliwatts(uint32_t device_capabilities) {
    const uint32_t value = (device_capabilities >> 18) & 0xFF, scale = (device_capabilities >> 26) & 3;
    // At scale 0 the values above 239 are codes, not watts: 240 stands for 250 W. Values above 242
    // have no table entry and give 0, for which pcie_slot_power prints no limit.
    if (scale == 0 && value > 239) {
        static const uint32_t large[] = {250000, 275000, 300000};
        return value <= 242 ? large[value - 240] : 0;
    }
    static const uint32_t multipliers[] = {1000, 100, 10, 1};
    return value * multipliers[scale];
}

void slot_power_text(uint32_t milliwatts, char* text, size_t size) {
    // The remainder is a fraction of a watt: 50 mW is .05, so it keeps its leading zeros and loses its
    // trailing ones.
    char fraction[4];
    snprintf(fraction, sizeof fraction, "%03u", milliwatts % 1000);
    // Stopping before index 0 keeps the first digit: 25000 mW becomes 25.0, 75050 becomes 75.05
    // and 1500 becomes 1.5.
    for (int last = 2; last > 0 && fraction[last] == '0'; --last) fraction[last] = '\0';
    snprintf(text, size, "%u.%s", milliwatts / 1000, fraction);
}

void pci_config_dump(const pci_device_record* record, int verbosity) {
    if (verbosity < 2) return;
    bool skipping = false;
    for (size_t row = 0; row < config_bytes; row += config_row_bytes) {
        bool zero = true;
        for (int i = 0; i < config_row_bytes; ++i) zero &= record->config[row + i] == 0;
        if (zero) {
            // A run of zero rows prints one asterisk, and the next row with data ends the run. The
            // offset in front of that row shows how far the gap reached.
            if (!skipping) printf("*\n");
            skipping = true;
            continue;
        }
        skipping = false;
        printf("%03zx:", row);
        for (int i = 0; i < config_row_bytes; ++i) printf(" %02x", record->config[row + i]);
        printf("\n");
    }
}

void pci_print_pcie_details(pci_device_record* record, bool card, int depth, int verbosity) {
    uint8_t at = cfg8(*record, cfg_capabilities);
    // Each entry starts with its id byte, followed by the offset of the next entry: for an entry
    // at 0x50 the link is read from 0x51. The step limit ends the walk if the links form a loop.
    for (int steps = 0; at != 0 && at != capability_end && steps < capability_walk_max; ++steps) {
        const uint8_t id = cfg8(*record, at);
        print_level(level_debug, depth, "DEBUG: off=%02x val=%02x\n", at, id);
        if (id == capability_pcie) {
            print_level(level_debug, depth, "DEBUG: off starts at 0x%x\n", at);
            pcie_device_control(record, at, card, depth);
            pcie_device_status(record, at, depth);
            pcie_link_capabilities(record, at, depth);
            pcie_slot_power(record, at, depth);
            pcie_link_status(record, at, card, depth);
            if (card) pcie_link_control(record, at, depth);
            break;
        }
        at = cfg8(*record, (uint16_t)(at + 1));
    }
    // The dump runs whether or not the capability was found, and after the parts above, so it
    // shows the bytes that write_back refreshed.
    pci_config_dump(record, verbosity);
}

void pci_report_entry(const bridge_node* node, pci_device_record* record, int depth, int verbosity) {
    // A node means that record is that bridge's own table entry; a null node means that record is
    // a plain function on a bridge's secondary bus.
    if (node) {
        // This hides only the bridge's own lines; pci_walk still goes on to what lies below it.
        if (node->cards == 0 && !options.findall) return;
        print_level(0, depth, "\n");
        if (node->secondary != 0) {
            print_level(0, depth, "Bridge %02x:%02x.%02x (%02x-%02x) (%04x:%04x)\n", node->bus, node->device,
                        node->function, node->secondary, node->subordinate, record->vendor_id, record->device_id);
            print_description(record, depth);
            // The star marks a link slower than the sum below it needs, or one with less than 1000
            // MB/s per counted card. With two cards, 1500 needed and 1600 available, the second
            // test sets it, since 1600 < 2000.
            const bool short_of = node->available < node->needed || node->available < 1000 * node->cards;
            print_level(0, depth, "  %c Needed %d MB/sec Avail %d MB/sec\n", short_of ? '*' : ' ', node->needed,
                        node->available);
        } else {
            print_level(0, depth, "Root Bridge PCIe %d MB/sec needed max\n", node->needed);
            print_description(record, depth);
        }
        pci_print_pcie_details(record, false, depth, verbosity);
        return;
    }
    const bool card = is_card(*record);
    if (!card && !options.findall) return;
    print_level(0, depth, "\n");
    if (!card) {
        print_level(0, depth, "Device %02x:%02x.%x (%04x:%04x)\n", record->bus, record->device, function_of(*record),
                    record->vendor_id, record->device_id);
        print_description(record, depth);
        pci_print_pcie_details(record, false, depth, verbosity);
        return;
    }
    print_level(0, depth, "Tessela %02x:%02x.%x (%04x) ", record->bus, record->device, function_of(*record),
                record->device_id);
    if (!options.administrator) return;
    nrvtools::register_window window{};
    nrvtools::ctldev_handle* handle = ctldev_open_for_bus(record->bus, &window);
    if (!handle) {
        // The card's line is still unfinished and may sit in the buffer; flushing puts it out
        // before the message on stderr.
        fflush(stdout);
        fprintf(stderr, "Is the driver loaded?\n");
        return;
    }
    print_level(0, 0, "Firmware %d\n", (int)pci_check_firmware_revision(&window));
    print_description(record, depth);
    pci_print_pcie_details(record, true, depth, verbosity);
    // The handle belongs to this function, so a return added between the open and this line must
    // close it too.
    nrvtools::ctldev_close(handle);
}

void pci_walk(const bridge_node* node, int depth, int verbosity, report_callback callback) {
    pci_device_record* found = record_at(node);
    // A node without a record ends its whole branch, child bridges included, while the caller's
    // loop goes on with its siblings.
    if (!found) {
        printf("Error finding device\n");
        return;
    }
    callback(node, found, depth, verbosity);
    for (pci_device_record* r = next_in_location_order(0); r; r = next_in_location_order(location_key(*r))) {
        // Bridges on this bus are left out because they are visited as child nodes below; without
        // the test they would be reported twice.
        if (r->segment == node->segment && r->bus == node->secondary && !is_bridge(*r)) {
            callback(nullptr, r, depth + 1, verbosity);
        }
    }
    for (int i = 0; i < node->child_count; ++i) pci_walk(node->children[i], depth + 1, verbosity, callback);
}

}  // namespace pcicheck
