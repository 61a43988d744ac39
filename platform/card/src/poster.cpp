// The completion poster: records into the host ring in posting order under flow control, each record's
// body and end marker before its code word, and the completion interrupt.
#include <cstdio>

#include "card_impl.h"
#include "nrvplat/memory.h"

namespace nrvcard {

void CardImpl::post(unsigned pipeline, std::vector<uint32_t> words) {
    if (pipeline >= pipes_.size() || words.empty()) return;
    PostedRecord rec;
    rec.words = std::move(words);
    if (rec.words.size() > 1) {
        const FaultWhere at{.pipeline = (int)pipeline};
        if (take_fault(FaultKind::missing_end_marker, at)) {
            rec.skip = (long)rec.words.size() - 1;
        } else if (std::optional<Fault> f = take_fault(FaultKind::wrong_end_marker, at)) {
            rec.words.back() = f->payload.empty() ? kWrongEndMarker : f->payload[0];
        }
    }
    pipes_[pipeline].poster.queue.push_back(std::move(rec));
}

bool CardImpl::poster_run(unsigned p) {
    Pipeline& pl = pipes_[p];
    Poster& po = pl.poster;
    const uint64_t base = (uint64_t)pl.cmpl_regs[kCmplRingHigh] << 32 | pl.cmpl_regs[kCmplRingLow];
    const uint64_t ring_words = pl.cmpl_regs[kCmplRingBytes] / 4;
    bool progressed = false;
    while (!po.queue.empty() && pl.cmpl_regs[kCmplEnable] == 1 && base && ring_words > kCmplSlackWords) {
        const PostedRecord& rec = po.queue.front();
        const uint64_t used = po.posted - po.acked;
        const uint64_t free = ring_words - kCmplSlackWords > used ? ring_words - kCmplSlackWords - used : 0;
        if (rec.words.size() > free) {
            if (!po.stalled) {
                po.stalled = true;
                po.stalls++;
                char detail[128];
                snprintf(detail, sizeof detail, "pipeline %u: a %zu-word record does not fit (%llu words unacknowledged)",
                         p, rec.words.size(), (unsigned long long)used);
                violation("completion.overflow", detail);
            }
            break;
        }
        po.stalled = false;
        // Release order: everything after the code word lands first, so a reader that sees the code word
        // finds the whole record.
        bool ok = true;
        for (size_t i = rec.words.size(); i-- > 0;) {
            if ((long)i == rec.skip) continue;
            const uint64_t at = base + ((po.write + i) % ring_words) * 4;
            ok &= nrvplat::dma_write(at, &rec.words[i], 4);
        }
        if (!ok) {
            char detail[96];
            snprintf(detail, sizeof detail, "pipeline %u: completion ring at 0x%llx is not registered memory", p,
                     (unsigned long long)base);
            violation("completion.unregistered", detail);
        }
        po.write = (uint32_t)((po.write + rec.words.size()) % ring_words);
        po.posted += rec.words.size();
        po.queue.pop_front();
        progressed = true;
        update_interrupt(p);
    }
    return progressed;
}

void CardImpl::update_interrupt(unsigned p) {
    Pipeline& pl = pipes_[p];
    Poster& po = pl.poster;
    const bool asserted = pl.cmpl_regs[kCmplEnable] == 1 && po.delivery && !po.masked && po.posted > po.acked;
    if (asserted && !po.asserted) raise_interrupt(p);
    po.asserted = asserted;
}

void CardImpl::raise_interrupt(unsigned p) {
    pipes_[p].poster.interrupts++;
    pending_irqs_.push_back(config_.msi ? p : 0);
}

void CardImpl::reset_ring_position(unsigned p) {
    Poster& po = pipes_[p].poster;
    po.write = 0;
    po.posted = po.acked = 0;
    po.stalled = false;
    update_interrupt(p);
}

void CardImpl::completion_write(unsigned p, uint32_t off, uint32_t value) {
    Pipeline& pl = pipes_[p];
    Poster& po = pl.poster;
    pl.cmpl_regs[off] = value;
    switch (off) {
    case kCmplEnable:
        // Engine start and engine reset both write here; either leaves delivery off until the driver's
        // initialisation enables it with 0 to +0x14.
        if (value == 1) po.masked = false;
        po.delivery = false;
        update_interrupt(p);
        break;
    case kCmplRearm:
        if (value == 0) po.delivery = true;   // 1 re-arms only, which changes nothing here
        update_interrupt(p);
        break;
    case kCmplRingLow:
        // A ring is programmed at engine start, after the driver emptied it and zeroed its reader.
        reset_ring_position(p);
        break;
    case kCmplAck: {
        const uint64_t n = value & ~kAckMasked;
        if (po.acked + n > po.posted) {
            char detail[128];
            snprintf(detail, sizeof detail, "pipeline %u: ack of %llu words with only %llu unacknowledged", p,
                     (unsigned long long)n, (unsigned long long)(po.posted - po.acked));
            violation("cmpl_ack.beyond_posted", detail);
            po.acked = po.posted;
        } else {
            po.acked += n;
        }
        po.masked = (value & kAckMasked) != 0;
        // An unmasking ack that leaves words waiting re-delivers even without a transition: the driver
        // may have stopped reading just before those words landed, and no other edge would follow.
        const bool was_asserted = po.asserted;
        update_interrupt(p);
        if (was_asserted && po.asserted && !po.masked) raise_interrupt(p);
        break;
    }
    case kCmplPoke:
        if (po.asserted) raise_interrupt(p);  // re-delivers an interrupt that may have been lost
        break;
    default:
        break;  // the hold-off and the rest are stored only
    }
}

}  // namespace nrvcard
