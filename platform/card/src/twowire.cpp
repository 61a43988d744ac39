// The two-wire bus engine: each master's line register, the open-drain lines it and the devices drive,
// START, repeated START and STOP, bytes with their acknowledge bits, clock stretching, and the bus master
// selector's hold on the downstream devices.
#include "board.h"

namespace nrvcard {

namespace {

constexpr uint32_t kActive = 1u << 0, kSclOut = 1u << 1, kSdaOut = 1u << 2, kSclIn = 1u << 3, kSdaIn = 1u << 4;
constexpr uint32_t kOutputs = kActive | kSclOut | kSdaOut;
constexpr unsigned kDataClocks = 8, kFrameClocks = 9;
constexpr uint8_t kReadBit = 0x01;

}  // namespace

TwoWireBus::TwoWireBus(CardServices& services, unsigned masters) : services_(services), masters_(masters) {}

void TwoWireBus::add(std::unique_ptr<TwoWireDevice> device) { devices_.push_back(std::move(device)); }

TwoWireDevice* TwoWireBus::find(uint8_t address) const {
    for (const auto& d : devices_) {
        if (d->answers(address & ~kReadBit)) return d.get();
    }
    return nullptr;
}

void TwoWireBus::write(unsigned m, uint32_t value, uint64_t now) {
    if (m >= masters_.size()) return;
    masters_[m].reg = value & kOutputs;
    update(m, now);
}

uint32_t TwoWireBus::read(unsigned m, uint64_t now) {
    if (m >= masters_.size()) return 0;
    update(m, now);   // a stretched clock may have been let go meanwhile
    const TwoWireMaster& ms = masters_[m];
    return ms.reg | (ms.scl ? kSclIn : 0) | (ms.sda ? kSdaIn : 0);
}

// Lines are open drain: low when anyone pulls them. Outside a transaction (bit 0 clear) the master lets
// both go. A write that moves both lines is taken in the order that keeps data changes inside the clock's
// low phase: data first when the clock rises, the clock first when it falls.
void TwoWireBus::update(unsigned m, uint64_t now) {
    TwoWireMaster& ms = masters_[m];
    const bool active = ms.reg & kActive;
    const bool scl_out = !active || (ms.reg & kSclOut), sda_out = !active || (ms.reg & kSdaOut);
    const bool scl = scl_out && now >= ms.stretch_until;
    const bool sda = sda_out && ms.slave_sda;
    if (scl == ms.scl && sda == ms.sda) return;
    if (!ms.scl && scl) {
        ms.sda = sda;
        ms.scl = true;
        rising(m, now);
        return;
    }
    if (ms.scl && !scl) {
        ms.scl = false;
        falling(m, now);
        ms.sda = sda_out && ms.slave_sda;
        return;
    }
    ms.sda = sda;
    if (!scl) return;   // data setup while the clock is low
    if (!sda) {
        start(m, now);
    } else {
        stop(m, now);
    }
}

// START and STOP happen while the clock is high, and the rising edge that began this high phase was
// counted already: the condition stands at a byte boundary when that edge was the frame's first.
static bool in_byte(const TwoWireMaster& ms) {
    return ms.phase != TwoWireMaster::Phase::idle && ms.phase != TwoWireMaster::Phase::ignore && ms.clocks > 1;
}

void TwoWireBus::start(unsigned m, uint64_t now) {
    TwoWireMaster& ms = masters_[m];
    if (in_byte(ms)) {
        services_.violation("twowire.start_in_byte", "master " + std::to_string(m) + ": START after " +
                                                         std::to_string(ms.clocks - 1) + " clocks of a byte");
    }
    // Not clean even at a byte boundary: a device acts on what it was sent only at a STOP.
    if (ms.device) ms.device->end(now, false);
    ms.device = nullptr;
    ms.phase = TwoWireMaster::Phase::address;
    ms.clocks = 0;
    ms.shift = 0;
    ms.slave_sda = true;
}

void TwoWireBus::stop(unsigned m, uint64_t now) {
    TwoWireMaster& ms = masters_[m];
    const bool clean = !in_byte(ms);
    if (!clean) {
        services_.violation("twowire.stop_in_byte", "master " + std::to_string(m) + ": STOP after " +
                                                        std::to_string(ms.clocks - 1) + " clocks of a byte");
    }
    if (ms.device) ms.device->end(now, clean);
    ms.device = nullptr;
    ms.phase = TwoWireMaster::Phase::idle;
    ms.clocks = 0;
    ms.slave_sda = true;
}

// Devices sample on the rising edge.
void TwoWireBus::rising(unsigned m, uint64_t now) {
    (void)now;
    TwoWireMaster& ms = masters_[m];
    using Phase = TwoWireMaster::Phase;
    switch (ms.phase) {
    case Phase::idle:
        services_.violation("twowire.no_start", "master " + std::to_string(m) + " clocks the bus without a START");
        break;
    case Phase::ignore:
        break;
    case Phase::address:
    case Phase::write:
        if (ms.clocks < kDataClocks) ms.shift = static_cast<uint8_t>(ms.shift << 1 | (ms.sda ? 1 : 0));
        ms.clocks++;
        break;
    case Phase::read:
        if (ms.clocks == kDataClocks) ms.master_acked = !ms.sda;
        ms.clocks++;
        break;
    }
}

// Devices change what they drive while the clock is low: the acknowledge after the eighth bit, the next
// data bit of a read.
void TwoWireBus::falling(unsigned m, uint64_t now) {
    TwoWireMaster& ms = masters_[m];
    using Phase = TwoWireMaster::Phase;
    if (ms.phase == Phase::idle || ms.phase == Phase::ignore) return;
    if (ms.phase == Phase::read) {
        if (ms.clocks >= 1 && ms.clocks < kDataClocks) {
            ms.slave_sda = (ms.shift >> (kDataClocks - 1 - ms.clocks)) & 1;
        } else if (ms.clocks == kDataClocks) {
            ms.slave_sda = true;   // the master drives its acknowledge
        } else if (ms.clocks == kFrameClocks) {
            ms.clocks = 0;
            if (ms.master_acked) {
                ms.shift = ms.device->read(now);
                ms.slave_sda = ms.shift >> 7;
                stretch(m, now);
            } else {
                ms.phase = Phase::ignore;   // the last byte: the device lets the bus go until STOP
                ms.slave_sda = true;
            }
        }
        return;
    }
    if (ms.clocks == kDataClocks) {
        if (ms.phase == Phase::address) {
            ms.device = select(m, ms.shift, now);
            ms.acked = ms.device != nullptr;
        } else {
            ms.acked = ms.device->write(ms.shift, now);
        }
        ms.slave_sda = !ms.acked;
        return;
    }
    if (ms.clocks != kFrameClocks) return;
    ms.clocks = 0;
    ms.slave_sda = true;
    if (!ms.acked) {
        ms.phase = Phase::ignore;
        return;
    }
    if (ms.phase == Phase::address && (ms.shift & kReadBit)) {
        ms.phase = Phase::read;
        ms.shift = ms.device->read(now);
        ms.slave_sda = ms.shift >> 7;
        stretch(m, now);
    } else {
        ms.phase = Phase::write;
    }
    ms.shift = ms.phase == Phase::read ? ms.shift : 0;
}

// A device that has a byte to send may hold the clock low while it gets it ready; the master waits for
// the clock before its next bit. (Nothing stretches before a STOP, which the master sends without waiting.)
void TwoWireBus::stretch(unsigned m, uint64_t now) {
    masters_[m].stretch_until = now + uint64_t(services_.config().board.twowire_stretch_us) * 10;
}

TwoWireDevice* TwoWireBus::select(unsigned m, uint8_t address, uint64_t now) {
    const uint8_t base = address & ~kReadBit;
    for (const auto& d : devices_) {
        if (!d->answers(base)) continue;
        if (d->downstream() && stateful && owner != static_cast<int>(m)) return nullptr;
        FaultWhere at;
        at.pipeline = static_cast<int>(m);
        at.device = base;
        if (services_.take_fault(FaultKind::twowire_silent, at)) return nullptr;
        return d->select(address, (address & kReadBit) != 0, m, now) ? d.get() : nullptr;
    }
    return nullptr;
}

}  // namespace nrvcard
