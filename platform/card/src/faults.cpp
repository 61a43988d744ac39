// The fault registry (one-shot or sticky; armed now, after N media operations or on a predicate) and the
// faults that act at once: ring event records, engine errors.
#include "card_impl.h"

namespace nrvcard {

namespace {

// The wildcard works from both sides: a fault may leave a field open, and so may the caller that
// asks.
bool field_matches(int fault, int at) { return fault == any || at == any || fault == at; }

bool where_matches(const FaultWhere& f, const FaultWhere& at) {
    return field_matches(f.pipeline, at.pipeline) && field_matches(f.bank, at.bank) &&
           field_matches(f.block, at.block) && field_matches(f.row, at.row) && field_matches(f.pad, at.pad) &&
           field_matches(f.chip_select, at.chip_select) && field_matches(f.device, at.device) &&
           field_matches(f.command, at.command) && field_matches(f.node, at.node);
}

// Faults that act once when armed instead of being looked up.
bool fires_when_armed(FaultKind kind) {
    // Kinds listed here are removed and fired by fire_due_faults; a kind left out stays in the
    // list until something looks it up.
    return kind == FaultKind::event_record || kind == FaultKind::unknown_code || kind == FaultKind::engine_error ||
           kind == FaultKind::board_alarm || kind == FaultKind::power_alarm;
}

}  // namespace

bool CardImpl::fault_armed(FaultEntry& e) {
    switch (e.fault.when.kind) {
    case FaultWhen::Kind::now:
        return true;
    case FaultWhen::Kind::after_media_ops:
        // Counted from the injection, not from the start: injected at operation 100 with N = 5,
        // the fault is armed once the counter reaches 105.
        return media_ops_ - e.ops_at_inject >= e.fault.when.media_ops;
    case FaultWhen::Kind::predicate:
        // The first true answer is latched, so the fault stays armed if the condition passes, and
        // the predicate is not called again. An empty predicate does not arm.
        if (!e.armed && e.fault.when.predicate && e.fault.when.predicate()) e.armed = true;
        return e.armed;
    }
    return false;
}

// Finds the earliest injected fault that matches and is armed, and uses it up unless it is sticky.
// Arming is tested last, so predicates run only for faults whose kind and place already match.
std::optional<Fault> CardImpl::take_fault(FaultKind kind, const FaultWhere& at) {
    for (size_t i = 0; i < faults_.size(); ++i) {
        FaultEntry& e = faults_[i];
        if (e.fault.kind != kind || !where_matches(e.fault.where, at) || !fault_armed(e)) continue;
        Fault f = e.fault;
        if (!f.sticky) faults_.erase(faults_.begin() + (long)i);
        return f;
    }
    return std::nullopt;
}

// A cheap pre-check that ignores place and arming. True means only that take_fault is worth
// asking.
bool CardImpl::may_fault(FaultKind kind) const {
    for (const FaultEntry& e : faults_) {
        if (e.fault.kind == kind) return true;
    }
    return false;
}

// Unlike take_fault this consumes nothing, so it suits conditions that are polled. Only the
// pipeline is compared.
bool CardImpl::fault_active(FaultKind kind, int pipeline) {
    for (FaultEntry& e : faults_) {
        if (e.fault.kind == kind && field_matches(e.fault.where.pipeline, pipeline) && fault_armed(e)) return true;
    }
    return false;
}

void CardImpl::note_media_op() {
    // Counted before the check, so a fault due after N operations fires within the Nth.
    media_ops_++;
    fire_due_faults();
}

void CardImpl::fire(const Fault& f) {
    // These faults act on one pipeline, so an open one falls back to pipeline 0.
    const unsigned p = f.where.pipeline == any ? 0 : (unsigned)f.where.pipeline;
    if (p >= pipes_.size()) return;
    if (f.kind == FaultKind::engine_error) {
        engine_fail(p, engine(p, f.engine), f.engine, kCtrlError);
        return;
    }
    if (f.kind == FaultKind::board_alarm) return board_->inject_alarm(f, now());
    if (f.kind == FaultKind::power_alarm) return board_->latch_power_alarm();
    uint32_t code = f.code;
    if (f.kind == FaultKind::unknown_code && code == 0) code = kUnknownCode;
    if (event_masked(code, stored(p, board_reg::kIntMask))) return;   // the driver masked these
    // The code takes the low byte and the first payload word sits above it: code 0x12 with payload
    // 0x34 gives 0x3412.
    std::vector<uint32_t> words{(code & 0xFF) | (f.payload.empty() ? 0 : f.payload[0] << 8)};
    // Further payload words follow as they are and are closed by kEndMarker; a record of one word
    // carries no marker.
    if (f.payload.size() > 1) {
        words.insert(words.end(), f.payload.begin() + 1, f.payload.end());
        words.push_back(kEndMarker);
    }
    post(p, std::move(words));
}

void CardImpl::fire_due_faults() {
    for (size_t i = 0; i < faults_.size();) {
        FaultEntry& e = faults_[i];
        if (fires_when_armed(e.fault.kind) && fault_armed(e)) {
            // Copied first, because the erase invalidates e.
            const Fault f = e.fault;
            faults_.erase(faults_.begin() + (long)i);  // these act once, sticky or not
            fire(f);   // may consume other faults (end-marker faults), so the walk starts again
            i = 0;
            continue;
        }
        ++i;
    }
}

int CardImpl::inject(const Fault& fault) {
    std::unique_lock<std::recursive_mutex> lock(mu_);
    FaultEntry e;
    e.id = next_fault_id_++;
    e.fault = fault;
    // Must be set before fire_due_faults runs, as fault_armed measures from it.
    e.ops_at_inject = media_ops_;
    faults_.push_back(e);
    fire_due_faults();
    settle();
    deliver_interrupts(lock);
    // The id is returned even if the fault has already fired; clear_fault then finds nothing and
    // does nothing.
    return e.id;
}

void CardImpl::clear_fault(int id) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    for (size_t i = 0; i < faults_.size(); ++i) {
        if (faults_[i].id == id) {
            faults_.erase(faults_.begin() + (long)i);
            return;
        }
    }
}

// Empties the registry only. What a fired fault has done, such as stopping an engine, stays.
void CardImpl::clear_faults() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    faults_.clear();
}

}  // namespace nrvcard
