// The board side of the card, shared by its pipelines: the register offsets it owns, the two-wire bus with
// its devices, the management controller behind the byte FIFO, and the sensors with their alarms.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card_internal.h"

namespace nrvcard {

// ---- Register-page offsets of the board -------------------------------------------------------------
namespace board_reg {
constexpr uint32_t kDieTemperature = 0x510;   // low 16 current raw, high 16 the highest so far
constexpr uint32_t kCoreVoltage = 0x514, kAuxVoltage = 0x518;
constexpr uint32_t kTemperatureAlarm = 0x51C; // 0xC7B40000 | raw trigger
constexpr uint32_t kHoldUpUpper = 0x548, kHoldUpLower = 0x54C, kHoldUp = 0x550;
constexpr uint32_t kCoreExtremes = 0x55C, kAuxExtremes = 0x560;   // low 16 minimum, high 16 maximum
constexpr uint32_t kIntMask = 0x500;
constexpr uint32_t kBusStatus = 0x73C;
constexpr uint32_t kMonitorEnable = 0xC00, kMonitorRearm = 0xC04;
constexpr uint32_t kWriteProtect = 0x100C;
constexpr uint32_t kTwoWire = 0x1010;
constexpr uint32_t kSmpData = 0x1018, kSmpStatus = 0x1020;
}  // namespace board_reg

constexpr uint32_t kTemperatureAlarmTag = 0xC7B40000;
constexpr uint32_t kDefaultTemperatureTrigger = 46528;   // 85 degrees, as the driver computes it
constexpr uint32_t kBusPowerAlarm = 1u << 14;
constexpr uint32_t kCodeAlarm = 0x5E, kCodeClockLost = 0x5F, kCodePowerAlarm = 0x62, kCodeParityOrUpset = 0x63,
                   kCodeUpset = 0x64;   // '^', '_', 'b', 'c', 'd'
constexpr uint32_t kMaskAlarm = 0x1000000, kMaskClockLost = 0x2000000, kMaskPowerAlarm = 0x4000000,
                   kMaskUpsets = 0x8000000;   // int_msk
// The int_msk bit that holds back records of this code (none for the others).
bool event_masked(uint32_t code, uint32_t int_mask);
// '^' flags: bits of the whole word (G47).
constexpr uint32_t kAlarmTemperature = 0x100, kAlarmCore = 0x200, kAlarmAux = 0x400, kAlarmOverTemperature = 0x800,
                   kAlarmHoldUpBad = 0x1000, kAlarmHoldUpGood = 0x2000;

// A sensor device's or a node's records now, as the 5-byte wire records {id, 32-bit value}.
std::vector<uint8_t> sensor_records(const std::vector<SensorRecord>& list, uint64_t now);

// ---- Two-wire bus -----------------------------------------------------------------------------------

// A device on the bus. A transfer is its address byte after a START, the bytes that follow, and the
// STOP or repeated START that ends it.
class TwoWireDevice {
public:
    virtual ~TwoWireDevice() = default;
    // The address byte (8-bit form, bit 0 = read) of master m named this device: true acknowledges.
    virtual bool select(uint8_t address, bool read, unsigned m, uint64_t now) = 0;
    virtual bool write(uint8_t byte, uint64_t now) = 0;   // a byte of a write transfer: true acknowledges
    virtual uint8_t read(uint64_t now) = 0;               // the next byte of a read transfer
    // STOP or repeated START; clean only for a STOP at a byte boundary.
    virtual void end(uint64_t now, bool clean) { (void)now; (void)clean; }
    // A register for tests, 0 when it has none.
    virtual uint16_t peek(uint8_t reg) const { (void)reg; return 0; }
    virtual bool answers(uint8_t address) const = 0;       // the device's addresses
    // Whether the selector must give the bus to a master before the device sees it.
    virtual bool downstream() const { return true; }
};

// One master's view of the bus: its line register and the bit engine that decodes what it drives.
struct TwoWireMaster {
    uint32_t reg = 0x6;                // bit 0 transaction, bits 1-2 the lines released
    bool scl = true, sda = true;       // the lines as they stand
    bool slave_sda = true;             // what the addressed device drives
    enum class Phase { idle, address, write, read, ignore } phase = Phase::idle;
    unsigned clocks = 0;               // rising clock edges of the current 9-clock frame
    uint8_t shift = 0;
    bool acked = false;                // the device acknowledged the byte just clocked
    bool master_acked = false;         // the master acknowledged the byte just read
    TwoWireDevice* device = nullptr;
    uint64_t stretch_until = 0;        // the device holds the clock low until then
};

class TwoWireBus {
public:
    TwoWireBus(CardServices& services, unsigned masters);
    void add(std::unique_ptr<TwoWireDevice> device);
    // The line register of master m (its pipeline).
    void write(unsigned m, uint32_t value, uint64_t now);
    uint32_t read(unsigned m, uint64_t now);
    TwoWireDevice* find(uint8_t address) const;
    // Bus master selector: the owner of the downstream bus (-1 none); every master owns it in the
    // trivial mode.
    bool stateful = false;
    int owner = -1;

private:
    void update(unsigned m, uint64_t now);
    void start(unsigned m, uint64_t now);
    void stop(unsigned m, uint64_t now);
    void rising(unsigned m, uint64_t now);
    void falling(unsigned m, uint64_t now);
    void stretch(unsigned m, uint64_t now);
    TwoWireDevice* select(unsigned m, uint8_t address, uint64_t now);

    CardServices& services_;
    std::vector<TwoWireMaster> masters_;
    std::vector<std::unique_ptr<TwoWireDevice>> devices_;
};

// The devices of the board (twowire_devices.cpp).
class Board;
std::unique_ptr<TwoWireDevice> make_eeprom(Board& board, uint8_t base, std::vector<uint8_t>* image);
std::unique_ptr<TwoWireDevice> make_power_monitor(Board& board);
std::unique_ptr<TwoWireDevice> make_temperature_sensor(Board& board, uint8_t address);
std::unique_ptr<TwoWireDevice> make_register_device(uint8_t address);   // the LED controller
std::unique_ptr<TwoWireDevice> make_external_power(bool connected);
std::unique_ptr<TwoWireDevice> make_selector(TwoWireBus& bus);
// The management controller's port (register 4 status; with sensors, registers 16-19) and its boot loader.
std::unique_ptr<TwoWireDevice> make_sensor_device(Board& board, uint8_t address, bool smp_port,
                                                  const std::vector<SensorRecord>* temperatures,
                                                  const std::vector<SensorRecord>* rails);
std::unique_ptr<TwoWireDevice> make_boot_loader(uint32_t word);

// ---- Management controller --------------------------------------------------------------------------

class Smp {
public:
    Smp(CardServices& services, BoardConfig& config, bool present);
    ~Smp();
    void write_data(uint32_t value, uint64_t now);   // 0x1018 write: a byte for the controller
    uint32_t read_data(uint64_t now);                // 0x1018 read: a byte from it
    uint32_t status(uint64_t now);                   // 0x1020
    std::vector<uint8_t> object(const std::vector<uint8_t>& node, uint8_t command, uint32_t offset, uint64_t now) const;

private:
    struct Node;
    void drain(uint64_t now);
    void receive(uint8_t byte, uint64_t now);
    void frame(uint64_t now);
    void resync();
    void answer(const std::vector<uint8_t>& to, const Node& from, const uint8_t header[3],
                std::vector<uint8_t> payload, uint8_t command, uint64_t now);
    Node* node_at(const std::vector<uint8_t>& address);
    const Node* node_at(const std::vector<uint8_t>& address) const;
    std::optional<Fault> fault(FaultKind kind, const Node& node, uint8_t command);
    void violation(const std::string& check, const std::string& detail);

    CardServices& services_;
    BoardConfig& config_;
    bool present_;
    std::deque<uint8_t> tx_;                             // driver -> controller, 16 bytes
    uint64_t tx_time_ = 0;                               // virtual time the next byte leaves
    std::deque<std::pair<uint64_t, uint8_t>> rx_;        // controller -> driver: {ready at, byte}
    std::vector<uint8_t> frame_;                         // the frame being received, unstuffed
    bool escape_ = false;
    std::vector<std::unique_ptr<Node>> nodes_;           // root first
};

// ---- Board ------------------------------------------------------------------------------------------

class Board {
public:
    Board(CardServices& services, CardConfig& config);
    ~Board();
    // Register-page accesses of pipeline p; read answers false when the offset is not the board's.
    bool read(unsigned p, uint32_t off, uint32_t* value);
    void write(unsigned p, uint32_t off, uint32_t value);
    // Alarms of the readings at virtual time now; true when a record was posted.
    bool run(uint64_t now);
    uint32_t holdup_reading(uint64_t now) const;
    bool eeprom_writable() const;
    bool power_alarm() const { return power_alarm_; }
    void set_monitor_limit(uint16_t value) { monitor_limit_ = value; }
    // The faults that act at once: an alarm word with readings made to agree, the power alarm.
    void inject_alarm(const Fault& fault, uint64_t now);
    void latch_power_alarm();

    // Sensors in the raw units of their registers.
    uint32_t die_raw(uint64_t now) const;
    uint32_t core_raw(uint64_t now) const;
    uint32_t aux_raw(uint64_t now) const;
    int board_temperature(uint64_t now) const;   // whole degrees
    int64_t current_ma(uint64_t now) const;
    int64_t bus_mv(uint64_t now) const;
    std::pair<int64_t, int64_t> current_range(uint64_t from, uint64_t to) const;
    std::pair<int64_t, int64_t> bus_range(uint64_t from, uint64_t to) const;

    // Persistence: the EEPROM images and the controller's manufacturing data, <folder>/board.img.
    bool save(const std::string& folder) const;
    bool load(const std::string& folder);
    std::string error() const { return error_; }

    std::vector<uint8_t> eeprom_image(uint8_t address) const;
    std::vector<uint8_t> smp_object(const std::vector<uint8_t>& node, uint8_t command, uint32_t offset, uint64_t now) const;
    uint16_t twowire_register(uint8_t address, uint8_t reg) const;

    CardServices& services() { return services_; }
    const BoardConfig& config() const { return config_.board; }

private:
    struct AlarmState {
        bool temperature = false, core = false, aux = false, over_temperature = false;
        int holdup = -1;          // -1 window not programmed, 0 outside, 1 inside
    };
    AlarmState alarm_state(unsigned p, uint64_t now) const;
    uint32_t alarm_edges(const AlarmState& was, const AlarmState& now) const;
    void post_alarm(unsigned p, uint32_t flags);
    void make_genuine(unsigned p, uint32_t flags, uint64_t now);
    bool power_alarm_due(uint64_t now) const;
    void take_reference(uint64_t now);

    CardServices& services_;
    CardConfig& config_;
    std::unique_ptr<TwoWireBus> bus_;
    std::unique_ptr<Smp> smp_;
    std::vector<AlarmState> alarms_;   // per pipeline
    bool write_protect_ = true;
    bool power_alarm_ = false;
    uint32_t monitor_limit_ = 0;       // the power monitor's register 20
    mutable std::string error_;
};

}  // namespace nrvcard
