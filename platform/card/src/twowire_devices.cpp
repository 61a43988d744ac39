// The devices on the board's two-wire bus: manufacturing-data EEPROMs (page writes, write cycle, the
// write protect), the power monitor, the temperature sensor, the LED controller, the external-power
// device, the bus master selector, the management controller's port and sensor devices, its boot loader.
#include <algorithm>
#include <array>

#include "board.h"

namespace nrvcard {

namespace {

constexpr uint64_t kUnitsPerUs = 10;            // virtual time is in 100 ns units
constexpr uint64_t kEepromWriteCycle = 5000 * kUnitsPerUs;
constexpr uint32_t kEepromPageBytes = 256, kEepromWritePage = 16;
constexpr uint8_t kNoData = 0xFF;               // what a device drives when it has nothing to say

// A device of 8-bit registers behind a register pointer, which it keeps across STOP: the first byte of a
// write transfer sets the pointer, later ones write registers; reads continue from the pointer.
class RegisterDevice : public TwoWireDevice {
public:
    explicit RegisterDevice(uint8_t address) : address_(address) {}
    bool answers(uint8_t address) const override { return address == address_; }
    bool select(uint8_t, bool read, unsigned m, uint64_t) override {
        master_ = m;
        first_ = !read;
        return true;
    }
    bool write(uint8_t byte, uint64_t now) override {
        if (first_) {
            pointer_ = byte;
            first_ = false;
            return true;
        }
        store(pointer_++, byte, now);
        return true;
    }
    uint8_t read(uint64_t now) override { return load(pointer_++, now); }
    uint16_t peek(uint8_t reg) const override { return regs_[reg]; }

protected:
    virtual void store(uint8_t reg, uint8_t value, uint64_t) { regs_[reg] = value; }
    virtual uint8_t load(uint8_t reg, uint64_t) { return regs_[reg]; }
    std::array<uint8_t, 256> regs_{};
    unsigned master_ = 0;
    uint8_t pointer_ = 0;

private:
    uint8_t address_;
    bool first_ = false;
};

// 1,024 bytes in four pages of 256 at base, base + 2, base + 4, base + 6, one word pointer for all of
// them. Writes collect in a 16-byte write page (bytes past its end wrap onto its start) and are made at a
// clean STOP, unless protected (acknowledged and dropped); during the write cycle nothing answers.
class Eeprom : public TwoWireDevice {
public:
    Eeprom(Board& board, uint8_t base, std::vector<uint8_t>* image) : board_(board), base_(base), image_(image) {
        image_->resize(kMidImageBytes, kNoData);
    }
    bool answers(uint8_t address) const override { return (address & ~0x06) == base_; }
    bool select(uint8_t address, bool read, unsigned, uint64_t now) override {
        if (now < busy_until_) return false;
        page_ = (address & 0x06) >> 1;
        expect_word_ = !read;
        pending_.clear();
        return true;
    }
    bool write(uint8_t byte, uint64_t) override {
        if (expect_word_) {
            pointer_ = page_ * kEepromPageBytes + byte;
            expect_word_ = false;
            return true;
        }
        const uint32_t page_start = pointer_ / kEepromWritePage * kEepromWritePage;
        if (pending_.size() == kEepromWritePage) {
            board_.services().violation("eeprom.page_overflow", "more than " + std::to_string(kEepromWritePage) +
                                                                   " bytes written to the page at " +
                                                                   std::to_string(page_start) + ": the write wraps");
        }
        const uint32_t at = page_start + (pointer_ + pending_.size()) % kEepromWritePage;
        pending_.emplace_back(at, byte);
        return true;
    }
    uint8_t read(uint64_t) override {
        const uint8_t b = (*image_)[pointer_];
        pointer_ = (pointer_ + 1) % kMidImageBytes;
        return b;
    }
    void end(uint64_t now, bool clean) override {
        if (pending_.empty()) return;
        if (clean && board_.eeprom_writable()) {
            for (const auto& [at, byte] : pending_) (*image_)[at] = byte;
            busy_until_ = now + kEepromWriteCycle;
            const uint32_t page_start = pointer_ / kEepromWritePage * kEepromWritePage;
            pointer_ = page_start + (pointer_ + pending_.size()) % kEepromWritePage;
        }
        pending_.clear();
    }
    bool downstream() const override { return true; }

private:
    Board& board_;
    uint8_t base_;
    std::vector<uint8_t>* image_;
    uint32_t page_ = 0, pointer_ = 0;
    bool expect_word_ = false;
    std::vector<std::pair<uint32_t, uint8_t>> pending_;
    uint64_t busy_until_ = 0;
};

}  // namespace

// 16-bit registers, most significant byte first: S, 0x80, reg, MSB, LSB, P writes one. Its readings
// follow the board's current and bus-voltage ramps; a 2 milliohm shunt; peaks since their last reset.
class PowerMonitor : public TwoWireDevice {
public:
    explicit PowerMonitor(Board& board) : board_(board) { regs_[kConfig] = kConfigDefault; }
    bool answers(uint8_t address) const override { return address == kAddress; }
    bool select(uint8_t, bool read, unsigned, uint64_t now) override {
        written_ = read ? -1 : 0;
        if (read) {
            value_ = load(pointer_, now);
            byte_ = 0;
        }
        return true;
    }
    bool write(uint8_t byte, uint64_t now) override {
        if (written_ == 0) {
            pointer_ = byte;
        } else if (written_ == 1) {
            msb_ = byte;
        } else if (written_ == 2) {
            store(pointer_, static_cast<uint16_t>(msb_ << 8 | byte), now);
        } else {
            return false;   // a 16-bit register takes two bytes
        }
        ++written_;
        return true;
    }
    uint8_t read(uint64_t) override {
        const uint8_t b = byte_ % 2 == 0 ? static_cast<uint8_t>(value_ >> 8) : static_cast<uint8_t>(value_);
        ++byte_;
        return b;
    }
    uint16_t peek(uint8_t reg) const override { return regs_[reg]; }

private:
    static constexpr uint8_t kAddress = 0x80;
    static constexpr uint8_t kConfig = 0, kShunt = 3, kBus = 4, kCurrent = 6, kShuntHigh = 7, kShuntLow = 8,
                             kBusHigh = 9, kBusLow = 10, kPowerPeak = 11, kLimit = 20;
    static constexpr uint16_t kConfigDefault = 0x399F, kConfigReset = 0x8000;
    static constexpr int64_t kFullScaleMa = 40000, kFullScaleCount = 32767;

    static uint16_t shunt(int64_t ma) { return static_cast<uint16_t>(ma * 2 / 10); }   // x 10 uV
    static uint16_t bus(int64_t mv) { return static_cast<uint16_t>(mv << 1); }

    void store(uint8_t reg, uint16_t value, uint64_t now) {
        if (reg == kConfig && (value & kConfigReset)) {
            regs_[kConfig] = kConfigDefault;
            return;
        }
        if (reg >= kShuntHigh && reg <= kPowerPeak) {
            if (value == 1) peak_from_[reg] = now;   // 1 resets the peak
            return;
        }
        regs_[reg] = value;
        if (reg == kLimit) board_.set_monitor_limit(value);
    }
    uint16_t load(uint8_t reg, uint64_t now) const {
        const uint64_t from = peak_from_[reg];
        switch (reg) {
        case kShunt: return shunt(board_.current_ma(now));
        case kBus: return bus(board_.bus_mv(now));
        case kCurrent: {
            // Rounded up, so that the driver's count x 40000 / 32767 gives the milliamperes back.
            const int64_t ma = board_.current_ma(now);
            return static_cast<uint16_t>(ma > 0 ? (ma * kFullScaleCount + kFullScaleMa - 1) / kFullScaleMa
                                                : ma * kFullScaleCount / kFullScaleMa);
        }
        case kShuntHigh: return shunt(board_.current_range(from, now).second);
        case kShuntLow: return shunt(board_.current_range(from, now).first);
        case kBusHigh: return bus(board_.bus_range(from, now).second);
        case kBusLow: return bus(board_.bus_range(from, now).first);
        case kPowerPeak: {
            // The highest current at the highest voltage: exact while either stays constant.
            const int64_t mw = board_.current_range(from, now).second * board_.bus_range(from, now).second / 1000;
            return static_cast<uint16_t>(std::clamp<int64_t>(mw * 19660 / 480000, 0, 0xFFFF));
        }
        default: return regs_[reg];
        }
    }

    Board& board_;
    std::array<uint16_t, 256> regs_{};
    std::array<uint64_t, 256> peak_from_{};
    uint8_t pointer_ = 0, msb_ = 0;
    int written_ = -1;
    uint16_t value_ = 0;
    unsigned byte_ = 0;
};

namespace {

// Register 0: the board temperature in whole degrees (a signed byte).
class TemperatureSensor : public RegisterDevice {
public:
    TemperatureSensor(Board& board, uint8_t address) : RegisterDevice(address), board_(board) {}

protected:
    uint8_t load(uint8_t reg, uint64_t now) override {
        return reg == 0 ? static_cast<uint8_t>(static_cast<int8_t>(std::clamp(board_.board_temperature(now), -128, 127)))
                        : regs_[reg];
    }

private:
    Board& board_;
};

// Takes the four command bytes, then answers its 32-bit status most significant byte first: bit 2 is the
// external power connector.
class ExternalPower : public TwoWireDevice {
public:
    explicit ExternalPower(bool connected) : status_(connected ? kExternalPower : 0) {}
    bool answers(uint8_t address) const override { return address == kAddress; }
    bool select(uint8_t, bool read, unsigned, uint64_t) override {
        taken_ = 0;
        sent_ = read ? 0 : kStatusBytes;
        return true;
    }
    bool write(uint8_t, uint64_t) override { return ++taken_ <= kCommandBytes; }
    uint8_t read(uint64_t) override {
        if (sent_ >= kStatusBytes) return kNoData;
        return static_cast<uint8_t>(status_ >> (8 * (kStatusBytes - 1 - sent_++)));
    }

private:
    static constexpr uint8_t kAddress = 0xDE;
    static constexpr uint32_t kExternalPower = 1u << 2;
    static constexpr unsigned kCommandBytes = 4, kStatusBytes = 4;
    uint32_t status_;
    unsigned taken_ = 0, sent_ = 0;
};

// Register 1's low nibble is the bus state as the asking master sees it; in the stateful mode a write of
// 0x04 or 0x00 gives the downstream bus to master 0, 0x05 or 0x01 to master 1.
class Selector : public RegisterDevice {
public:
    explicit Selector(TwoWireBus& bus) : RegisterDevice(kAddress), bus_(bus) {}
    bool downstream() const override { return false; }

protected:
    void store(uint8_t reg, uint8_t value, uint64_t now) override {
        RegisterDevice::store(reg, value, now);
        if (reg != kState || !bus_.stateful) return;
        if (value == 0x04 || value == 0x00) bus_.owner = 0;
        if (value == 0x05 || value == 0x01) bus_.owner = 1;
    }
    uint8_t load(uint8_t reg, uint64_t now) override {
        if (reg != kState) return RegisterDevice::load(reg, now);
        const bool own = !bus_.stateful || bus_.owner == static_cast<int>(master_);
        static constexpr uint8_t kNone[2] = {0, 2}, kOwn[2] = {4, 8}, kOther[2] = {5, 10};
        const unsigned m = master_ ? 1 : 0;
        const uint8_t state = own ? kOwn[m] : bus_.owner < 0 ? kNone[m] : kOther[m];
        return static_cast<uint8_t>((regs_[kState] & 0xF0) | state);
    }

private:
    static constexpr uint8_t kAddress = 0xE0, kState = 1;
    TwoWireBus& bus_;
};

// Register 4 is the management controller's status byte (on its port); registers 16/17 and 18/19 are
// the byte counts and the 5-byte records of the node's temperatures and rails: a read that starts at a
// record register streams all the records.
class SensorDevice : public RegisterDevice {
public:
    SensorDevice(Board& board, uint8_t address, bool smp_port, const std::vector<SensorRecord>* temperatures,
                 const std::vector<SensorRecord>* rails)
        : RegisterDevice(address), board_(board), smp_port_(smp_port), temperatures_(temperatures), rails_(rails) {}
    bool select(uint8_t address, bool read, unsigned m, uint64_t now) override {
        stream_.clear();
        streamed_ = 0;
        if (read && (pointer_ == kTemperatureRecords || pointer_ == kRailRecords)) {
            const auto* list = pointer_ == kTemperatureRecords ? temperatures_ : rails_;
            if (list) stream_ = sensor_records(*list, now);
            streaming_ = true;
        } else {
            streaming_ = false;
        }
        return RegisterDevice::select(address, read, m, now);
    }
    uint8_t read(uint64_t now) override {
        if (!streaming_) return RegisterDevice::read(now);
        return streamed_ < stream_.size() ? stream_[streamed_++] : kNoData;
    }

protected:
    uint8_t load(uint8_t reg, uint64_t now) override {
        switch (reg) {
        case kStatus: return smp_port_ ? board_.config().smp_status : regs_[reg];
        case kTemperatureCount: return count(temperatures_, now);
        case kRailCount: return count(rails_, now);
        default: return regs_[reg];
        }
    }

private:
    static constexpr uint8_t kStatus = 4, kTemperatureCount = 16, kTemperatureRecords = 17, kRailCount = 18,
                             kRailRecords = 19;
    uint8_t count(const std::vector<SensorRecord>* list, uint64_t now) const {
        return list ? static_cast<uint8_t>(std::min<size_t>(sensor_records(*list, now).size(), 255)) : 0;
    }
    Board& board_;
    bool smp_port_;
    const std::vector<SensorRecord>* temperatures_;
    const std::vector<SensorRecord>* rails_;
    std::vector<uint8_t> stream_;
    size_t streamed_ = 0;
    bool streaming_ = false;
};

// The boot loader answers at 0x8A; register 0x10 reads as its 4-byte word.
class BootLoader : public RegisterDevice {
public:
    explicit BootLoader(uint32_t word) : RegisterDevice(0x8A) {
        for (unsigned i = 0; i < 4; ++i) regs_[kMode + i] = static_cast<uint8_t>(word >> (8 * i));
    }

private:
    static constexpr uint8_t kMode = 0x10;
};

}  // namespace

std::unique_ptr<TwoWireDevice> make_eeprom(Board& board, uint8_t base, std::vector<uint8_t>* image) {
    return std::make_unique<Eeprom>(board, base, image);
}
std::unique_ptr<TwoWireDevice> make_power_monitor(Board& board) { return std::make_unique<PowerMonitor>(board); }
std::unique_ptr<TwoWireDevice> make_temperature_sensor(Board& board, uint8_t address) {
    return std::make_unique<TemperatureSensor>(board, address);
}
std::unique_ptr<TwoWireDevice> make_register_device(uint8_t address) { return std::make_unique<RegisterDevice>(address); }
std::unique_ptr<TwoWireDevice> make_external_power(bool connected) { return std::make_unique<ExternalPower>(connected); }
std::unique_ptr<TwoWireDevice> make_selector(TwoWireBus& bus) { return std::make_unique<Selector>(bus); }
std::unique_ptr<TwoWireDevice> make_sensor_device(Board& board, uint8_t address, bool smp_port,
                                                  const std::vector<SensorRecord>* temperatures,
                                                  const std::vector<SensorRecord>* rails) {
    return std::make_unique<SensorDevice>(board, address, smp_port, temperatures, rails);
}
std::unique_ptr<TwoWireDevice> make_boot_loader(uint32_t word) { return std::make_unique<BootLoader>(word); }

}  // namespace nrvcard
