// The board around the card's pipelines as a scenario describes it: the two-wire devices with the
// manufacturing-data EEPROMs, the management controller's node tree, and the sensors and their readings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace nrvcard {

// A reading that follows the virtual clock: points {milliseconds since boot, value}, linear between two
// points, held before the first and after the last. No points reads 0.
struct Ramp {
    std::vector<std::pair<uint64_t, int64_t>> points;
    Ramp() = default;
    Ramp(int64_t constant) : points{{0, constant}} {}   // NOLINT: a constant reads as a ramp
    int64_t at(uint64_t now) const;                      // now in 100 ns units
    // The smallest and the largest value over [from, to] (100 ns units).
    std::pair<int64_t, int64_t> range(uint64_t from, uint64_t to) const;
    // From now on the reading stands at value.
    void hold(uint64_t now, int64_t value);
};

// ---- Manufacturing data ------------------------------------------------------------------------------

constexpr size_t kMidImageBytes = 1024;
constexpr uint8_t kMidGroupProduct = 1, kMidGroupBoard = 2, kMidGroupController = 3, kMidGroupPower = 4,
                  kMidGroupNand = 5;

// A field's value as stored: numbers little-endian in 1, 2 or 4 bytes, texts without terminator.
struct MidField {
    uint8_t id = 0;
    std::vector<uint8_t> value;
};
struct MidGroup {
    uint8_t id = 0;
    std::vector<MidField> fields;
};

// CRC-16 of a group's fields: polynomial 0x1021, initial 0xFFFF, most significant bit first.
uint16_t mid_crc16(const uint8_t* bytes, size_t length);
// The 1,024-byte image: the groups back to back from byte 0, each {2, id, u16 L, fields, u16 CRC}, then one
// 0x00, then 0xFF to the end. Throws std::length_error when they do not fit.
std::vector<uint8_t> build_mid_image(const std::vector<MidGroup>& groups);
// The card's own manufacturing data: product "SIMCARD-1" / "SIM-P2"; board serial "SIM000123", type 7,
// power-cut type 0; controller 1000 MB, 512-byte sectors, 1000 TB, lifetime extender capable and enable,
// 1825 days, 85 degrees; NAND read-count limit 20 (x 1000).
std::vector<MidGroup> default_mid_groups();
std::vector<uint8_t> default_mid_image();
// The same with the capacity the card is sold with and formatted to at most (controller fields 1 and 23)
// set to capacity_mb, as a card's own data follows its media.
std::vector<uint8_t> default_mid_image(uint32_t capacity_mb);

// ---- Devices and the management controller -----------------------------------------------------------

// A 5-byte sensor record {id, 32-bit value}: rails in mV (odd ids) or mA (even ids), temperatures in
// tenths of a degree Celsius, fans in revolutions per minute.
struct SensorRecord {
    uint8_t id = 0;
    Ramp value;
};

// A manufacturing-data EEPROM of 1,024 bytes at its base address (the 8-bit write form of page 0; its
// four 256-byte pages answer at base, base + 2, base + 4 and base + 6).
struct EepromConfig {
    uint8_t address = 0xA0;
    std::vector<uint8_t> image;
};

// One node of the management controller's tree, as its descriptor (command 1) and its objects show it.
struct SmpNode {
    std::vector<uint8_t> address{5};
    uint8_t kind = 0;                 // 0 controller, 1 fpga, 2 adapter, 3 kesto, 4 mezz
    uint32_t flags = 0x3;             // bit 0 rails, 1 temperatures, 17 fans, 19 endurance, 0x2000 LEDs, 0x4000 power
    uint8_t mid_slots = 1;            // descriptor byte 12
    uint8_t present = 0;              // descriptor byte 14: the NAND modules present (slots 1..3)
    uint32_t app_version = 0x01000000, boot_version = 0x01000000;
    // Command 7 slot s (offset s << 24): 0 the node's own data, 1..3 its NAND modules; empty = no data.
    std::vector<std::vector<uint8_t>> mids;
    std::vector<SensorRecord> rails, temperatures, fans;   // commands 8, 9 and 34
};

// One controller node {5} through link port 2, holding the card's own manufacturing data, the 12 V rail
// (29, 30; 31 = no external power) and the board and NAND temperatures (128, 137-139).
std::vector<SmpNode> default_smp_nodes();

struct BoardConfig {
    // Two-wire devices (8-bit write addresses); one left out never acknowledges.
    std::vector<EepromConfig> eeproms{{0xA0, default_mid_image()}};
    bool power_monitor = true;              // 0x80
    Ramp current_ma{1000};                  // read by the power monitor, 0..40,000
    Ramp bus_mv{12150};
    bool temperature_sensor = true;
    uint8_t temperature_sensor_address = 0x98;
    Ramp board_temperature_dc{300};         // tenths of a degree; register 0 holds whole degrees
    bool leds = true;                       // 0xC4
    bool external_power_device = false;     // 0xDE
    bool external_power = false;            // its status bit 2
    bool selector = true;                   // 0xE0
    bool selector_stateful = false;         // owner kept by the selector (else every master owns it)
    uint8_t smp_status = 0;                 // register 4 of the management controller's port 0x88
    uint32_t twowire_stretch_us = 0;        // a device holds the clock low this long before each byte it sends
    // Sensor devices of board types 4 and 5: "mezz" behind 0x88, "adapter" at 0x8C.
    bool mezz_sensors = false, adapter_sensors = false;
    std::vector<SensorRecord> mezz_temperatures, mezz_rails, adapter_temperatures, adapter_rails;

    // The management controller (with CardConfig::smp_present): nodes from the root down, each the
    // parent of the next; the driver hangs off the last one through its link port driver_port.
    std::vector<SmpNode> smp_nodes = default_smp_nodes();
    uint8_t driver_port = 2;
    bool smp_boot_loader = false;           // 0x88 and the FIFO silent, 0x8A answers
    uint32_t smp_boot_loader_word = 0;      // the 4 bytes of 0x8A's register 0x10

    // The FPGA's own sensors (0x510-0x518, 0x550, 0x55C, 0x560).
    Ramp die_temperature_dc{400};           // tenths of a degree
    Ramp core_mv{1000}, aux_mv{2500};
    Ramp holdup;                            // raw 0x550; no points: the card's holdup_reading
};

}  // namespace nrvcard
