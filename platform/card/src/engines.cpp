// Engine control words, the doorbell and fetcher of the command ring, and the DMA descriptors of both
// directions (H2C copied at fetch, C2H written from the C2H FIFO in order, every range checked).
#include <algorithm>
#include <cstdio>

#include "card_impl.h"
#include "nrvplat/memory.h"

namespace nrvcard {

namespace {

const char* engine_name(Engine which) {
    switch (which) {
    case Engine::h2c: return "H2C";
    case Engine::c2h: return "C2H";
    case Engine::command_queue: return "command-queue";
    }
    return "?";
}

}  // namespace

// Any value other than h2c or c2h selects the command-queue engine. The reference points into
// pipes_, so changes through it are changes to the pipeline.
EngineState& CardImpl::engine(unsigned p, Engine which) {
    Pipeline& pl = pipes_[p];
    return which == Engine::h2c ? pl.h2c : which == Engine::c2h ? pl.c2h : pl.cq;
}

void CardImpl::engine_control(unsigned p, EngineState& e, Engine which, uint32_t value) {
    // Reset outranks every other bit of the word, including start. For C2H the waiting descriptors
    // go too, since they belong to the run that ended; bytes already in c2h_fifo stay.
    if (value & kCtrlReset) {
        e = EngineState{};
        if (which == Engine::c2h) pipes_[p].c2h_queue.clear();
        return;  // bit 23 reads clear at once
    }
    // Status bits are cleared by writing 1 to them; bits written as 0 keep their state.
    e.status &= ~(value & kCtrlStatusBits);
    e.irq_bits = value & kCtrlIrqBits;
    // Start wins over stop when both are set. It also clears error_stopped and any half-assembled
    // descriptor, so the new run begins at word 0 with a count of 0.
    if (value & kCtrlStart) {
        e.running = true;
        e.error_stopped = false;
        e.completed = 0;
        e.desc_words = 0;
    } else if ((value & kCtrlStop) || value == 0) {
        e.running = false;
    }
}

// Stops an engine on an error. error_stopped tells this apart from an engine that was never
// started: later doorbells and descriptors are then dropped without a violation, until a start or
// reset clears the flag.
void CardImpl::engine_fail(unsigned p, EngineState& e, Engine which, uint32_t bit) {
    e.status |= bit;
    e.running = false;
    e.error_stopped = true;
    e.desc_words = 0;
    if (which == Engine::c2h) pipes_[p].c2h_queue.clear();
}

// The value is the number of bytes newly announced, not a ring position; pl.fetch remembers where
// to go on. In a ring of 64 bytes with fetch at 6, a doorbell of 32 reads entries 6 and 7, then 0
// and 1.
void CardImpl::doorbell(unsigned p, uint32_t value) {
    Pipeline& pl = pipes_[p];
    char detail[128];
    const uint32_t ring_bytes = pl.queue_regs[kCmdRingBytes];
    if (pl.in_reset) {
        snprintf(detail, sizeof detail, "doorbell 0x%x while pipeline %u is held in reset", value, p);
        violation("doorbell.in_reset", detail);
        return;
    }
    if (!pl.cq.running) {
        if (pl.cq.error_stopped) return;
        snprintf(detail, sizeof detail, "doorbell 0x%x while the command-queue engine is not running", value);
        violation("doorbell.engine_not_running", detail);
        return;
    }
    if (value % kRingEntryBytes) {
        snprintf(detail, sizeof detail, "doorbell 0x%x is not a multiple of 8", value);
        violation("doorbell.multiple_of_8", detail);
        return;
    }
    // Besides checking the register, this keeps entries above 0, which the modulo on the fetch
    // index below relies on.
    if (ring_bytes == 0 || ring_bytes % kRingEntryBytes) {
        snprintf(detail, sizeof detail, "doorbell with a ring of 0x%x bytes", ring_bytes);
        violation("doorbell.ring_size", detail);
        return;
    }
    if (value > ring_bytes) {
        snprintf(detail, sizeof detail, "doorbell 0x%x announces more than the ring of 0x%x bytes", value, ring_bytes);
        violation("doorbell.exceeds_ring", detail);
        return;
    }
    const uint32_t entries = ring_bytes / kRingEntryBytes;
    const uint64_t base = (uint64_t)pl.queue_regs[kCmdRingHigh] << 32 | pl.queue_regs[kCmdRingLow];
    uint32_t left = value / kRingEntryBytes;
    std::vector<uint8_t> buf;
    while (left) {
        // The index outlives a doorbell while the ring size is read anew each time, so it may lie
        // past a smaller ring. Without this line the unsigned entries - pl.fetch would wrap to a
        // huge count.
        if (pl.fetch >= entries) pl.fetch = 0;
        // Bounded reads: the ring size is the driver's word, and the card allocates by it.
        const uint32_t n = std::min({left, entries - pl.fetch, kFetchBatchEntries});
        buf.resize((size_t)n * kRingEntryBytes);
        if (!nrvplat::dma_read(base + (uint64_t)pl.fetch * kRingEntryBytes, buf.data(), buf.size())) {
            snprintf(detail, sizeof detail, "command ring entries %u..%u at 0x%llx are not registered memory",
                     pl.fetch, pl.fetch + n - 1, (unsigned long long)(base + (uint64_t)pl.fetch * kRingEntryBytes));
            violation("dma.unregistered", detail);
            engine_fail(p, pl.cq, Engine::command_queue, kCtrlError);
            return;
        }
        left -= n;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* e = buf.data() + (size_t)i * kRingEntryBytes;
            // An entry is eight bytes, little-endian: the value first, then the BAR offset.
            // Building it byte by byte needs neither alignment nor a matching host byte order.
            const uint32_t v = (uint32_t)e[0] | (uint32_t)e[1] << 8 | (uint32_t)e[2] << 16 | (uint32_t)e[3] << 24;
            const uint32_t off = (uint32_t)e[4] | (uint32_t)e[5] << 8 | (uint32_t)e[6] << 16 | (uint32_t)e[7] << 24;
            // Moved on before the dispatch, because the entry may itself reset the pipeline;
            // advancing afterwards would overwrite the index that the reset left.
            pl.fetch = (pl.fetch + 1) % entries;
            dispatch_entry(p, v, off);
            // An entry that put the pipeline into reset (or a fault that stopped the engine) ends the
            // fetch: the rest of the batch was announced to an engine that no longer runs, and after a
            // reset the fetch index is 0 again, so going on would replay old entries.
            if (pl.in_reset || !pl.cq.running) return;
        }
    }
}

// Ring entries may reach only their own pipeline, at 4-byte aligned offsets, and there only the
// page block or the three descriptor registers. This keeps an entry from ringing a doorbell or
// writing another pipeline.
void CardImpl::dispatch_entry(unsigned p, uint32_t value, uint32_t bar_offset) {
    const Route r = route(bar_offset);
    const bool descriptor = (r.block == Route::Block::queue || r.block == Route::Block::c2h) &&
                            (r.offset == kDescLength || r.offset == kDescAddrLow || r.offset == kDescAddrHigh);
    if (r.pipeline != p || (bar_offset & 3) || !(r.block == Route::Block::page || descriptor)) {
        char detail[128];
        snprintf(detail, sizeof detail, "ring entry of pipeline %u: value 0x%x to BAR offset 0x%x, which ring "
                 "entries may not address", p, value, bar_offset);
        violation("ring.entry_offset", detail);
        return;
    }
    // The write takes effect before this returns, so doorbell can test for a reset or a stopped
    // engine after each entry.
    write_routed(r, value);
}

// Collects a descriptor from three writes in fixed order: length, low address, high address. The
// third one launches it, so the high word must be written even when it is 0.
void CardImpl::descriptor_word(unsigned p, Engine which, uint32_t off, uint32_t value) {
    EngineState& e = engine(p, which);
    // Any offset that is not the length or the low address counts as the high word, so callers
    // must pass one of the three.
    const unsigned slot = off == kDescLength ? 0 : off == kDescAddrLow ? 1 : 2;
    if (slot != e.desc_words) {
        char detail[96];
        snprintf(detail, sizeof detail, "%s descriptor word +0x%x out of order (expected word %u)",
                 engine_name(which), off, e.desc_words);
        violation("dma.descriptor_order", detail);
        // The partial descriptor is discarded. A length word is still accepted, as it can begin a
        // new one: after length, length, low, high there is one violation and one complete
        // descriptor.
        e.desc_words = 0;
        if (slot != 0) return;
    }
    e.desc[slot] = value;
    e.desc_words = slot + 1;
    if (e.desc_words < 3) return;
    // Cleared before the engine state is looked at, so a descriptor that gets dropped does not put
    // the next one out of order.
    e.desc_words = 0;
    const uint64_t address = (uint64_t)e.desc[2] << 32 | e.desc[1];
    if (!e.running) {
        if (e.error_stopped) return;  // the driver's watchdog finds the stopped engine
        char detail[96];
        snprintf(detail, sizeof detail, "%s descriptor while the engine is not running", engine_name(which));
        violation("dma.engine_not_running", detail);
        return;
    }
    // H2C data is read at once. C2H has to wait for its bytes, so the descriptor is queued for
    // c2h_run, with the last flag split off the length word.
    if (which == Engine::h2c) {
        h2c_descriptor(p, e.desc[0], address);
    } else {
        pipes_[p].c2h_queue.push_back({e.desc[0] & ~kDescLast, address, (e.desc[0] & kDescLast) != 0});
    }
}

// True when the descriptor must not run: the engine is then stopped with its error bit.
bool CardImpl::descriptor_faulted(unsigned p, Engine which, uint64_t address, uint32_t length) {
    EngineState& e = engine(p, which);
    // A lookup separate from take_fault because it must also match the engine. Of the fault's
    // place only the pipeline is compared.
    auto injected = [&](FaultKind kind) {
        for (size_t i = 0; i < faults_.size(); ++i) {
            FaultEntry& f = faults_[i];
            if (f.fault.kind != kind || f.fault.engine != which || !fault_armed(f)) continue;
            if (f.fault.where.pipeline != any && f.fault.where.pipeline != (int)p) continue;
            // The erase ends the life of f, so nothing may use it afterwards.
            if (!f.fault.sticky) faults_.erase(faults_.begin() + (long)i);
            return true;
        }
        return false;
    };
    // Injected faults come before the real checks, so they hit well-formed descriptors too and
    // raise no violation.
    if (injected(FaultKind::dma_alignment_error)) {
        engine_fail(p, e, which, kCtrlAlignment);
        return true;
    }
    if (injected(FaultKind::dma_unregistered)) {
        engine_fail(p, e, which, kCtrlError);
        return true;
    }
    char detail[128];
    // Address 0 is reported ahead of a bad length when both apply, and both are tested before
    // alignment, because 0 would pass that test.
    if (address == 0 || length == 0 || length > kMaxDescriptorBytes) {
        snprintf(detail, sizeof detail, "%s descriptor of %u bytes at 0x%llx", engine_name(which), length,
                 (unsigned long long)address);
        violation(address == 0 ? "dma.zero_address" : "dma.length", detail);
        engine_fail(p, e, which, kCtrlError);
        return true;
    }
    // The OR tests both values at once: address 0x1000 with length 12 gives 0x100C, whose low
    // three bits are 4, so it is refused.
    if ((address | length) & 7) {
        snprintf(detail, sizeof detail, "%s descriptor of %u bytes at 0x%llx is not 8-byte aligned",
                 engine_name(which), length, (unsigned long long)address);
        violation("dma.alignment", detail);
        engine_fail(p, e, which, kCtrlAlignment);
        return true;
    }
    return false;
}

void CardImpl::h2c_descriptor(unsigned p, uint32_t length_word, uint64_t address) {
    const uint32_t length = length_word & ~kDescLast;
    if (descriptor_faulted(p, Engine::h2c, address, length)) return;
    // Copied now (at fetch): the request may complete and its buffer be reused before the packetizer runs.
    Pipeline& pl = pipes_[p];
    // The bytes are read straight into the FIFO's own space. On failure unfill takes the same
    // length back, so the packetizer does not see bytes of a failed descriptor.
    if (!nrvplat::dma_read(address, pl.packetizer_input.fill(length), length)) {
        pl.packetizer_input.unfill(length);
        char detail[96];
        snprintf(detail, sizeof detail, "H2C descriptor of %u bytes at 0x%llx reaches unregistered memory", length,
                 (unsigned long long)address);
        violation("dma.unregistered", detail);
        engine_fail(p, pipes_[p].h2c, Engine::h2c, kCtrlError);
        return;
    }
    pl.h2c.completed = (pl.h2c.completed + 1) & kC2hCountMask;
}

// Runs the C2H descriptors whose bytes have arrived, in order.
bool CardImpl::c2h_run(unsigned p) {
    Pipeline& pl = pipes_[p];
    // The stream engines run first in the round: their output feeds this FIFO and the armed programs.
    bool progressed = pl.stream && pl.stream->run();
    // Tested on each pass, because engine_fail stops the engine and empties the queue.
    while (!pl.c2h_queue.empty() && pl.c2h.running) {
        // A copy, not a reference: the entry is popped, or the queue cleared by a fault, while d
        // is still in use.
        const C2hDescriptor d = pl.c2h_queue.front();
        // Runs before the byte count is looked at, so a bad descriptor stops the engine even when
        // the FIFO is empty. True is returned because the state did change.
        if (descriptor_faulted(p, Engine::c2h, d.address, d.length)) return true;
        // The front descriptor blocks those behind it. With 512 bytes present and 4096 wanted, a
        // later 512-byte descriptor still waits, which keeps the stream in order.
        if (pl.c2h_fifo.size() < d.length) break;
        const bool written = nrvplat::dma_write(d.address, pl.c2h_fifo.data(), d.length);
        pl.c2h_fifo.take(d.length);
        pl.c2h_queue.pop_front();
        progressed = true;
        if (!written) {
            char detail[96];
            snprintf(detail, sizeof detail, "C2H descriptor of %u bytes at 0x%llx reaches unregistered memory",
                     d.length, (unsigned long long)d.address);
            violation("dma.unregistered", detail);
            engine_fail(p, pl.c2h, Engine::c2h, kCtrlError);
            return true;
        }
        pl.c2h.completed = (pl.c2h.completed + 1) & kC2hCountMask;
        // Only a descriptor with the last flag posts an event. The count goes above the code byte
        // and includes this descriptor: a count of 5 adds 0x500.
        if (d.last) post(p, {kCodeC2hDone | pl.c2h.completed << 8});
    }
    return progressed;
}

size_t CardImpl::packetizer_available(unsigned pipeline) const {
    return pipeline < pipes_.size() ? pipes_[pipeline].packetizer_input.size() : 0;
}

// Hands over what is there, up to length, and removes it: asking for 100 bytes with 60 present
// returns 60. Bytes come out in the order the descriptors were fetched.
size_t CardImpl::packetizer_take(unsigned pipeline, uint8_t* out, size_t length) {
    if (pipeline >= pipes_.size()) return 0;
    ByteFifo& in = pipes_[pipeline].packetizer_input;
    const size_t n = std::min(length, in.size());
    std::copy(in.data(), in.data() + n, out);
    in.take(n);
    return n;
}

// Only appends the bytes; they reach host memory when c2h_run next finds a descriptor they can
// fill.
void CardImpl::c2h_input(unsigned pipeline, const uint8_t* bytes, size_t length) {
    if (pipeline >= pipes_.size()) return;
    pipes_[pipeline].c2h_fifo.append(bytes, length);
}

}  // namespace nrvcard
