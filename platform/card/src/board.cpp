// The board glue: which register-page offsets are the board's, the FPGA sensors in their raw units, the
// alarms ('^') the readings raise per pipeline, the power alarm (0x73C bit 14 and 'b'), the EEPROM write
// protect, and the board's lasting state in <folder>/board.img.
//
// board.img, little-endian, written whole and renamed: "NRVBOARD", u32 version (1), u32 records; per
// record u8 kind (0 EEPROM, 1 management-controller slot), u8 address length, u8[8] address (an EEPROM's
// base, or the node's path), u8 slot, u8[5] reserved (0), 1,024 image bytes, u64 FNV-1a of the record.
#include <algorithm>
#include <cstring>

#include "board.h"
#include "image_format.h"

namespace nrvcard {

namespace {

constexpr int64_t kKelvinDc = 2730;               // 0 degrees in tenths above absolute zero
constexpr uint32_t kRawMax = 0xFFFF;
constexpr uint32_t kTemperatureLow = 35519;       // 0 degrees: the bottom of the temperature window
constexpr uint32_t kOverTemperatureSet = 51776, kOverTemperatureClear = 51124;
constexpr uint32_t kCoreLow = 20754, kCoreHigh = 22936, kAuxLow = 51883, kAuxHigh = 57343;
constexpr uint32_t kProtectForbidden = 0x80000001;
// Readings the card takes up for an alarm made genuine: clearly outside their windows.
constexpr int64_t kGenuineOverTemperatureDc = 1260, kGenuineCoreMv = 900, kGenuineAuxMv = 2300;

constexpr char kBoardMagic[8] = {'N', 'R', 'V', 'B', 'O', 'A', 'R', 'D'};
constexpr uint32_t kBoardVersion = 1;
constexpr size_t kBoardHeaderBytes = 16, kBoardRecordHeaderBytes = 16;
constexpr uint8_t kRecordEeprom = 0, kRecordSmpSlot = 1;
constexpr const char* kBoardFile = "board.img";

uint32_t clamp_raw(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, kRawMax)); }

// Tenths of a degree to the raw reading whose whole degrees (raw x 63 / 8192 - 273) the driver reads back.
uint32_t temperature_raw(int64_t dc) { return clamp_raw(((dc + kKelvinDc) * 8192 + 629) / 630); }
// Millivolts to the raw reading (mV = raw / 64 x 3000 / 1024), rounded.
uint32_t voltage_raw(int64_t mv) { return clamp_raw((mv * 65536 + 1500) / 3000); }
int64_t raw_temperature_dc(uint32_t raw) { return (int64_t(raw) * 63 / 8192) * 10 - kKelvinDc; }

}  // namespace

Board::Board(CardServices& services, CardConfig& config) : services_(services), config_(config) {
    BoardConfig& b = config_.board;
    if (b.holdup.points.empty()) b.holdup = Ramp(config_.holdup_reading);
    bus_ = std::make_unique<TwoWireBus>(services_, config_.pipelines);
    bus_->stateful = b.selector_stateful;
    for (EepromConfig& e : b.eeproms) bus_->add(make_eeprom(*this, e.address, &e.image));
    if (b.power_monitor) bus_->add(make_power_monitor(*this));
    if (b.temperature_sensor) bus_->add(make_temperature_sensor(*this, b.temperature_sensor_address));
    if (b.leds) bus_->add(make_register_device(0xC4));
    if (b.external_power_device) bus_->add(make_external_power(b.external_power));
    if (b.selector) bus_->add(make_selector(*bus_));
    const bool smp_running = config_.smp_present && !b.smp_boot_loader;
    if (smp_running || b.mezz_sensors) {
        bus_->add(make_sensor_device(*this, 0x88, smp_running, b.mezz_sensors ? &b.mezz_temperatures : nullptr,
                                     b.mezz_sensors ? &b.mezz_rails : nullptr));
    }
    if (b.adapter_sensors) bus_->add(make_sensor_device(*this, 0x8C, false, &b.adapter_temperatures, &b.adapter_rails));
    if (b.smp_boot_loader) bus_->add(make_boot_loader(b.smp_boot_loader_word));
    smp_ = std::make_unique<Smp>(services_, b, smp_running);
}

// The readings' state when the card first looks (the power-on image is in place by then) is the
// reference: what is out of its window at power-on raises nothing.
void Board::take_reference(uint64_t now) {
    while (alarms_.size() < config_.pipelines) alarms_.push_back(alarm_state(static_cast<unsigned>(alarms_.size()), now));
}

Board::~Board() = default;

// ---- Readings -----------------------------------------------------------------------------------------

uint32_t Board::die_raw(uint64_t now) const { return temperature_raw(config().die_temperature_dc.at(now)); }
uint32_t Board::core_raw(uint64_t now) const { return voltage_raw(config().core_mv.at(now)); }
uint32_t Board::aux_raw(uint64_t now) const { return voltage_raw(config().aux_mv.at(now)); }
int Board::board_temperature(uint64_t now) const { return static_cast<int>(config().board_temperature_dc.at(now) / 10); }
int64_t Board::current_ma(uint64_t now) const { return config().current_ma.at(now); }
int64_t Board::bus_mv(uint64_t now) const { return config().bus_mv.at(now); }
std::pair<int64_t, int64_t> Board::current_range(uint64_t from, uint64_t to) const {
    return config().current_ma.range(from, to);
}
std::pair<int64_t, int64_t> Board::bus_range(uint64_t from, uint64_t to) const { return config().bus_mv.range(from, to); }
uint32_t Board::holdup_reading(uint64_t now) const { return clamp_raw(config().holdup.at(now)); }

std::vector<uint8_t> sensor_records(const std::vector<SensorRecord>& list, uint64_t now) {
    std::vector<uint8_t> out;
    for (const SensorRecord& r : list) {
        const uint32_t v = static_cast<uint32_t>(r.value.at(now));
        out.insert(out.end(), {r.id, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 24)});
    }
    return out;
}

bool Board::eeprom_writable() const { return !write_protect_; }

// ---- Registers ----------------------------------------------------------------------------------------

bool Board::read(unsigned p, uint32_t off, uint32_t* value) {
    using namespace board_reg;
    // Most registers are not the board's: the clock is read once, by the first that needs it.
    uint64_t at = 0;
    bool read_clock = false;
    auto now = [&] {
        if (!read_clock) at = services_.now(), read_clock = true;
        return at;
    };
    // The byte FIFO belongs to the board's first pipeline.
    if (p == 0 && off == kSmpData) {
        *value = smp_->read_data(now());
        return true;
    }
    if (p == 0 && off == kSmpStatus) {
        *value = smp_->status(now());
        return true;
    }
    auto extremes = [&](const Ramp& r) {
        const auto [lo, hi] = r.range(0, now());
        return voltage_raw(lo) | voltage_raw(hi) << 16;
    };
    switch (off) {
    case kTwoWire: *value = bus_->read(p, now()); return true;
    case kWriteProtect: *value = write_protect_ ? kProtectForbidden : 0; return true;
    case kDieTemperature:
        *value = die_raw(now()) | temperature_raw(config().die_temperature_dc.range(0, now()).second) << 16;
        return true;
    case kCoreVoltage: *value = core_raw(now()); return true;
    case kAuxVoltage: *value = aux_raw(now()); return true;
    case kCoreExtremes: *value = extremes(config().core_mv); return true;
    case kAuxExtremes: *value = extremes(config().aux_mv); return true;
    case kHoldUp: *value = holdup_reading(now()); return true;
    default: return false;
    }
}

void Board::write(unsigned p, uint32_t off, uint32_t value) {
    using namespace board_reg;
    // Only the byte FIFO and the two-wire bus go by the clock: other writes do not read it.
    if (p == 0 && off == kSmpData) return smp_->write_data(value, services_.now());
    switch (off) {
    case kTwoWire: bus_->write(p, value, services_.now()); break;
    case kWriteProtect: {
        bool forbid = value & 1;
        FaultWhere at;
        at.pipeline = static_cast<int>(p);
        if (auto f = services_.take_fault(FaultKind::eeprom_protect_stuck, at)) forbid = f->status != 0;
        write_protect_ = forbid;
        break;
    }
    case kMonitorRearm:
        if (p == 0 && (value & 1)) power_alarm_ = false;
        break;
    default: break;
    }
}

// ---- Alarms -------------------------------------------------------------------------------------------

Board::AlarmState Board::alarm_state(unsigned p, uint64_t now) const {
    using namespace board_reg;
    AlarmState s;
    const uint32_t die = die_raw(now), trigger = services_.stored(p, kTemperatureAlarm) & kRawMax;
    s.temperature = die < kTemperatureLow || die > trigger;
    const bool was_over = p < alarms_.size() && alarms_[p].over_temperature;
    s.over_temperature = was_over ? die >= kOverTemperatureClear : die > kOverTemperatureSet;
    const uint32_t core = core_raw(now), aux = aux_raw(now);
    s.core = core < kCoreLow || core > kCoreHigh;
    s.aux = aux < kAuxLow || aux > kAuxHigh;
    const uint32_t lo = services_.stored(p, kHoldUpLower) & kRawMax, hi = services_.stored(p, kHoldUpUpper) & kRawMax;
    const uint32_t h = holdup_reading(now);
    s.holdup = lo && hi ? (h >= lo && h <= hi) : -1;
    return s;
}

// An alarm is an edge: a reading leaving its window; hold-up good and bad both, once its window exists.
uint32_t Board::alarm_edges(const AlarmState& was, const AlarmState& now) const {
    uint32_t flags = 0;
    if (now.temperature && !was.temperature) flags |= kAlarmTemperature;
    if (now.core && !was.core) flags |= kAlarmCore;
    if (now.aux && !was.aux) flags |= kAlarmAux;
    if (now.over_temperature && !was.over_temperature) flags |= kAlarmOverTemperature;
    if (was.holdup >= 0 && now.holdup >= 0 && was.holdup != now.holdup) {
        flags |= now.holdup ? kAlarmHoldUpGood : kAlarmHoldUpBad;
    }
    return flags;
}

// While the driver masks the alarm it raises none: the edge is gone when it unmasks.
void Board::post_alarm(unsigned p, uint32_t flags) {
    if (event_masked(kCodeAlarm, services_.stored(p, board_reg::kIntMask))) return;
    services_.post(p, {kCodeAlarm | flags});
}

bool event_masked(uint32_t code, uint32_t int_mask) {
    switch (code & 0xFF) {
    case kCodeAlarm: return int_mask & kMaskAlarm;
    case kCodeClockLost: return int_mask & kMaskClockLost;
    case kCodePowerAlarm: return int_mask & kMaskPowerAlarm;
    case kCodeParityOrUpset:
    case kCodeUpset: return int_mask & kMaskUpsets;
    default: return false;
    }
}

bool Board::power_alarm_due(uint64_t now) const {
    if (!config().power_monitor || !(services_.stored(0, board_reg::kMonitorEnable) & 1) || !monitor_limit_) return false;
    const int64_t limit_mw = int64_t(monitor_limit_ >> 8) * 12000 / 20;
    return current_ma(now) * bus_mv(now) / 1000 > limit_mw;
}

void Board::latch_power_alarm() {
    power_alarm_ = true;
    if (event_masked(kCodePowerAlarm, services_.stored(0, board_reg::kIntMask))) return;
    services_.post(0, {kCodePowerAlarm});
}

bool Board::run(uint64_t now) {
    take_reference(now);
    bool posted = false;
    for (unsigned p = 0; p < alarms_.size(); ++p) {
        const AlarmState s = alarm_state(p, now);
        const uint32_t flags = alarm_edges(alarms_[p], s);
        alarms_[p] = s;
        if (flags) {
            post_alarm(p, flags);
            posted = true;
        }
    }
    if (!power_alarm_ && power_alarm_due(now)) {
        latch_power_alarm();
        posted = true;
    }
    return posted;
}

// The readings of the genuine flags leave (hold-up good: enter) their windows from now on, so the driver
// finds them consistent; the alarm state takes them in silently, the word itself carries the flags.
void Board::make_genuine(unsigned p, uint32_t flags, uint64_t now) {
    using namespace board_reg;
    BoardConfig& b = config_.board;
    auto at_least = [&](Ramp& r, int64_t v) { r.hold(now, std::max(r.at(now), v)); };
    if (flags & kAlarmTemperature) {
        const uint32_t trigger = services_.stored(p, kTemperatureAlarm) & kRawMax;
        at_least(b.die_temperature_dc, raw_temperature_dc(trigger) + 20);
    }
    if (flags & kAlarmOverTemperature) at_least(b.die_temperature_dc, kGenuineOverTemperatureDc);
    if (flags & kAlarmCore) b.core_mv.hold(now, kGenuineCoreMv);
    if (flags & kAlarmAux) b.aux_mv.hold(now, kGenuineAuxMv);
    const uint32_t lo = services_.stored(p, kHoldUpLower) & kRawMax, hi = services_.stored(p, kHoldUpUpper) & kRawMax;
    if (flags & kAlarmHoldUpBad) b.holdup.hold(now, lo ? lo - 1 : 0);
    if (flags & kAlarmHoldUpGood) b.holdup.hold(now, (int64_t(lo) + hi) / 2);
    for (unsigned q = 0; q < alarms_.size(); ++q) alarms_[q] = alarm_state(q, now);
}

void Board::inject_alarm(const Fault& fault, uint64_t now) {
    take_reference(now);
    const unsigned p = fault.where.pipeline == any ? 0 : static_cast<unsigned>(fault.where.pipeline);
    if (p >= alarms_.size()) return;
    make_genuine(p, fault.genuine & fault.flags, now);
    post_alarm(p, fault.flags & ~0xFFu);
}

// ---- Introspection ------------------------------------------------------------------------------------

std::vector<uint8_t> Board::eeprom_image(uint8_t address) const {
    for (const EepromConfig& e : config().eeproms) {
        if (e.address == address) return e.image;
    }
    return {};
}

std::vector<uint8_t> Board::smp_object(const std::vector<uint8_t>& node, uint8_t command, uint32_t offset,
                                       uint64_t now) const {
    return smp_->object(node, command, offset, now);
}

uint16_t Board::twowire_register(uint8_t address, uint8_t reg) const {
    const TwoWireDevice* d = bus_->find(address);
    return d ? d->peek(reg) : 0;
}

// ---- Persistence --------------------------------------------------------------------------------------

bool Board::save(const std::string& folder) const {
    std::vector<uint8_t> out(std::begin(kBoardMagic), std::end(kBoardMagic));
    image::put32(out, kBoardVersion);
    uint32_t records = 0;
    const size_t count_at = out.size();
    image::put32(out, 0);
    auto record = [&](uint8_t kind, const std::vector<uint8_t>& address, uint8_t slot, const std::vector<uint8_t>& img) {
        const size_t start = out.size();
        out.push_back(kind);
        out.push_back(static_cast<uint8_t>(address.size()));
        for (size_t i = 0; i < 8; ++i) out.push_back(i < address.size() ? address[i] : 0);
        out.push_back(slot);
        out.insert(out.end(), 5, 0);
        std::vector<uint8_t> bytes = img;
        bytes.resize(kMidImageBytes, 0xFF);
        out.insert(out.end(), bytes.begin(), bytes.end());
        image::put64(out, image::fnv1a(out.data() + start, out.size() - start));
        ++records;
    };
    for (const EepromConfig& e : config().eeproms) record(kRecordEeprom, {e.address}, 0, e.image);
    for (const SmpNode& n : config().smp_nodes) {
        for (size_t s = 0; s < n.mids.size(); ++s) {
            if (!n.mids[s].empty()) record(kRecordSmpSlot, n.address, static_cast<uint8_t>(s), n.mids[s]);
        }
    }
    std::vector<uint8_t> count;
    image::put32(count, records);
    std::copy(count.begin(), count.end(), out.begin() + static_cast<long>(count_at));
    return image::write_file(folder, kBoardFile, out, &error_);
}

bool Board::load(const std::string& folder) {
    error_.clear();
    const std::string path = folder + "/" + kBoardFile;
    std::vector<uint8_t> in;
    bool exists = false;
    std::string why;
    auto refuse = [&](const std::string& reason) {
        error_ = "board file " + path + " refused: " + reason;
        return false;
    };
    image::FileReader file;
    if (!file.open(path, &exists, &why)) return refuse(why);
    if (!exists) return true;   // the board as the scenario made it
    // The header and the size are checked before any record is read, and the records are read one at a
    // time: a file far larger than its records costs nothing.
    if (!file.take(kBoardHeaderBytes, &in) || std::memcmp(in.data(), kBoardMagic, sizeof kBoardMagic) != 0) {
        return refuse("bad magic");
    }
    if (image::get32(&in[8]) != kBoardVersion) return refuse("unknown version " + std::to_string(image::get32(&in[8])));
    const uint32_t records = image::get32(&in[12]);
    const size_t record_bytes = kBoardRecordHeaderBytes + kMidImageBytes + image::kSumBytes;
    if (file.remaining() != uint64_t(records) * record_bytes) return refuse("its length does not match its records");
    // Every record is checked before any image is taken: a damaged file changes nothing.
    struct Take {
        EepromConfig* eeprom = nullptr;
        SmpNode* node = nullptr;
        uint8_t slot = 0;
        std::vector<uint8_t> bytes;
    };
    std::vector<Take> take;
    BoardConfig& b = config_.board;
    for (uint32_t r = 0; r < records; ++r) {
        const std::string which = "record " + std::to_string(r);
        in.clear();
        if (!file.take(record_bytes, &in)) return refuse(which + " cannot be read");
        const uint8_t* h = in.data();
        if (image::fnv1a(h, record_bytes - image::kSumBytes) != image::get64(h + record_bytes - image::kSumBytes)) {
            return refuse(which + " checksum mismatch");
        }
        const uint8_t kind = h[0], length = h[1], slot = h[10];
        if (length > 8) return refuse(which + " names an address of " + std::to_string(length) + " bytes");
        const std::vector<uint8_t> address(h + 2, h + 2 + length);
        Take t;
        t.bytes.assign(h + kBoardRecordHeaderBytes, h + kBoardRecordHeaderBytes + kMidImageBytes);
        t.slot = slot;
        if (kind == kRecordEeprom && length == 1) {
            for (EepromConfig& e : b.eeproms) {
                if (e.address == address[0]) t.eeprom = &e;
            }
        } else if (kind == kRecordSmpSlot) {
            for (SmpNode& n : b.smp_nodes) {
                if (n.address == address && slot < n.mid_slots) t.node = &n;
            }
        }
        if (!t.eeprom && !t.node) return refuse(which + " names a device this board does not have");
        take.push_back(std::move(t));
    }
    for (const Take& t : take) {
        std::vector<uint8_t>* target = t.eeprom ? &t.eeprom->image : nullptr;
        if (t.node) {
            if (t.node->mids.size() <= t.slot) t.node->mids.resize(t.slot + 1);
            target = &t.node->mids[t.slot];
        }
        *target = t.bytes;
    }
    return true;
}

}  // namespace nrvcard
