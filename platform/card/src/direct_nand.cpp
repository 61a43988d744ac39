// Direct NAND access: decodes the strobe words of nand_direct into command, address, data-in and read
// cycles per target, and answers with each pad's ID, status and feature bytes.
#include "media_state.h"

namespace nrvcard {

namespace {

// Bank, pad and address share one map key, so bank 1, pad 2, address 0x90 gives 0x010290. Keys
// stay distinct only while the pad number is below 256.
uint32_t feature_key(unsigned bank, unsigned pad, uint8_t address) {
    return (bank << 16) | (pad << 8) | address;
}

}  // namespace

DirectNand::DirectNand(CardServices& services, unsigned pipeline, const MediaGeometry& geometry)
    : services_(services), pipeline_(pipeline), geometry_(geometry), targets_(geometry.banks) {}

// Puts every target back to its initial phase and forgets the strobe levels, so a strobe bit set
// in the next word counts as a rising edge. features_ is not cleared, so stored feature bytes
// outlive a reset.
void DirectNand::reset() {
    enabled_ = false;
    last_ = 0;
    for (Target& t : targets_) t = Target{};
    for (uint32_t& w : data_) w = 0;
}

void DirectNand::write_enable(uint32_t value) { enabled_ = (value & 1) != 0; }

void DirectNand::write(uint32_t value) {
    // Strobes act on their 0->1 edge only, so the driver's held and repeated strobe writes latch once.
    const uint32_t rising = value & ~last_;
    // Stored before any check, so a rejected strobe is used up too: it must go to 0 and rise again
    // before it can act.
    last_ = value;
    // Words that only set up levels or drop a strobe end here, before the enable check, and raise
    // no violation even while disabled.
    if (!(rising & (direct::kWriteStrobe | direct::kReadStrobe))) return;
    if (!enabled_) {
        services_.violation("nand_direct.not_enabled", "strobe while nand_direct_en is 0");
        return;
    }
    // The target field counts from 1. With 2 banks, 1 and 2 select targets_[0] and targets_[1],
    // while 0 and 3 are violations.
    const unsigned field = value >> direct::kTargetShift;
    if (field == 0 || field > targets_.size()) {
        services_.violation("nand_direct.target", "target " + std::to_string(field) + " with " +
                                                      std::to_string(targets_.size()) + " banks");
        return;
    }
    const unsigned target = field - 1;
    const uint8_t byte = static_cast<uint8_t>(value >> direct::kByteShift);
    // CLE and ALE are taken as levels from the same word, not as edges; with neither set the byte
    // is data.
    if (rising & direct::kWriteStrobe) {
        if ((value & direct::kCle) && (value & direct::kAle)) {
            services_.violation("nand_direct.latch", "CLE and ALE together");
        } else if (value & direct::kCle) {
            latch_command(target, byte);
        } else if (value & direct::kAle) {
            latch_address(target, byte);
        } else {
            latch_data(target, byte);
        }
    }
    // A word that raises both strobes latches first, so the read cycle already sees the new phase.
    if (rising & direct::kReadStrobe) read_cycle(target);
}

// A command restarts its target whatever it was doing: the read position returns to 0 and
// half-collected feature data is dropped. The phase chosen here decides which later cycles have an
// effect.
void DirectNand::latch_command(unsigned target, uint8_t c) {
    Target& t = targets_[target];
    t.command = c;
    t.out_pos = 0;
    t.data_in.clear();
    switch (c) {
    case direct::kReadStatus: t.phase = Phase::output; break;
    case direct::kReadId:
    case direct::kGetFeatures:
    case direct::kSetFeatures: t.phase = Phase::want_address; break;
    case direct::kReset: t.phase = Phase::idle; break;
    default:
        // Vendor entry commands of the direct-command mode: accepted, nothing to answer.
        t.phase = Phase::idle;
        break;
    }
}

void DirectNand::latch_address(unsigned target, uint8_t a) {
    Target& t = targets_[target];
    if (t.phase != Phase::want_address) {
        // Entry sequences may carry address bytes; only the three addressed commands take one.
        return;
    }
    t.address = a;
    t.out_pos = 0;
    // Set-features still needs its data bytes; the other two addressed commands can be read from
    // the next read strobe on.
    t.phase = t.command == direct::kSetFeatures ? Phase::want_data : Phase::output;
}

void DirectNand::latch_data(unsigned target, uint8_t d) {
    Target& t = targets_[target];
    if (t.phase != Phase::want_data) return;
    t.data_in.push_back(d);
    // Nothing is stored until all kFeatureBytes have arrived, so an interrupted set-features
    // leaves the old value whole.
    if (t.data_in.size() < direct::kFeatureBytes) return;
    std::array<uint8_t, direct::kFeatureBytes> v{};
    for (unsigned i = 0; i < direct::kFeatureBytes; ++i) v[i] = t.data_in[i];
    // One data sequence sets the feature on each pad of the target. A dead pad is skipped and
    // keeps what it had.
    for (unsigned pad = 0; pad < geometry_.total_pads; ++pad) {
        if (!pad_dead(target, pad)) features_[feature_key(target, pad, t.address)] = v;
    }
    t.phase = Phase::idle;
    t.data_in.clear();
}

void DirectNand::read_cycle(unsigned target) {
    Target& t = targets_[target];
    for (uint32_t& w : data_) w = 0;
    // Each pad drives one byte lane, four pads to a word: pad 5 lands in data_[1], bits 8 to 15.
    // The lanes are ORed in, which is why the words are zeroed first.
    for (unsigned pad = 0; pad < geometry_.total_pads && pad / 4 < kDirectDataWords; ++pad) {
        const uint8_t b = output_byte(target, pad, t.out_pos);
        data_[pad / 4] |= uint32_t(b) << (8 * (pad % 4));
    }
    // Advanced once per cycle, after the loop, so that all pads answer with the byte at the same
    // position.
    ++t.out_pos;
}

// Asking has a side effect: CardImpl::take_fault removes a matching one-shot fault, so an extra
// call here can use up a fault meant for a later access.
bool DirectNand::pad_dead(unsigned bank, unsigned pad) {
    FaultWhere at;
    at.pipeline = static_cast<int>(pipeline_);
    at.bank = static_cast<int>(bank);
    at.pad = static_cast<int>(pad);
    return services_.take_fault(FaultKind::dead_pad, at).has_value();
}

uint8_t DirectNand::pad_status(unsigned bank, unsigned pad) {
    // Checked first, so a dead pad reports absent without consuming a write-protect fault.
    if (pad_dead(bank, pad)) return kStatusAbsent;
    FaultWhere at;
    at.pipeline = static_cast<int>(pipeline_);
    at.bank = static_cast<int>(bank);
    at.pad = static_cast<int>(pad);
    if (auto f = services_.take_fault(FaultKind::write_protected_pad, at)) {
        // A status of 0 in the fault means none was given, and the default protected status is
        // used.
        return f->status ? f->status : kStatusProtected;
    }
    return kStatusGood;
}

uint8_t DirectNand::output_byte(unsigned target, unsigned pad, unsigned pos) {
    const Target& t = targets_[target];
    if (t.phase != Phase::output) return 0xFF;   // nothing driven: the bus floats high
    switch (t.command) {
    case direct::kReadStatus: return pad_status(target, pad);
    case direct::kReadId:
        if (pad_dead(target, pad)) return 0x00;
        return pos < direct::kIdBytes ? services_.config().part.id[pos] : 0x00;
    case direct::kGetFeatures: {
        if (pad_dead(target, pad)) return 0x00;
        auto it = features_.find(feature_key(target, pad, t.address));
        // A feature that was never set reads as zeros, the same as positions past its last byte.
        if (it == features_.end() || pos >= direct::kFeatureBytes) return 0x00;
        return it->second[pos];
    }
    default: return 0xFF;
    }
}

// Looks only at the stored bytes: no fault is consulted or consumed, and an address never set
// gives zeros.
std::array<uint8_t, direct::kFeatureBytes> DirectNand::feature(unsigned bank, unsigned pad, uint8_t address) const {
    auto it = features_.find(feature_key(bank, pad, address));
    return it == features_.end() ? std::array<uint8_t, direct::kFeatureBytes>{} : it->second;
}

}  // namespace nrvcard
