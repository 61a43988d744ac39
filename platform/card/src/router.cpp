// The router and register file: BAR offset to (pipeline, block, offset), direct and windowed reads, the
// lost-bus fault, the power-on image, live values of the pipeline side and the block reset 0x84.
#include <algorithm>
#include <cstdio>

#include "card_impl.h"

namespace nrvcard {

// Scans the table in order and returns at the first range that holds the offset, rebased to the
// block's start. An offset in no range falls out of the loop with the Route as it was
// default-built, so callers go through check_route before they use the result.
CardImpl::Route CardImpl::route(uint64_t offset) const {
    struct Range {
        uint32_t base, size;
        Route::Block block;
        unsigned pipeline;
    };
    // The page first: most accesses go there.
    static constexpr Range kRanges[] = {
        {kPageBase[0], kPageSize, Route::Block::page, 0}, {kPageBase[1], kPageSize, Route::Block::page, 1},
        {kQueueBase[0], kQueueSize, Route::Block::queue, 0}, {kQueueBase[1], kQueueSize, Route::Block::queue, 1},
        {kC2hBase[0], kC2hSize, Route::Block::c2h, 0}, {kC2hBase[1], kC2hSize, Route::Block::c2h, 1},
        {kCmplBase[0], kCmplSize, Route::Block::completion, 0}, {kCmplBase[1], kCmplSize, Route::Block::completion, 1}};
    Route r;
    for (const Range& b : kRanges) {
        // The lower bound is tested first because the subtraction is unsigned and would wrap below
        // the base. The end is exclusive, and passing both tests means the difference is below a
        // 32-bit size, so the cast on the offset loses nothing.
        if (offset >= b.base && offset - b.base < b.size) {
            r.block = b.block;
            r.pipeline = b.pipeline;
            r.offset = (uint32_t)(offset - b.base);
            return r;
        }
    }
    return r;
}

// Both MMIO entry points call this before anything indexes pipes_ with the route's pipeline. A
// misaligned offset is reported as unmapped even when it lies inside a block.
bool CardImpl::check_route(const Route& r, uint64_t offset, const char* what) {
    char detail[96];
    if (r.block == Route::Block::none || (offset & 3)) {
        snprintf(detail, sizeof detail, "%s of BAR offset 0x%llx outside the register blocks", what,
                 (unsigned long long)offset);
        violation("bar.unmapped", detail);
        return false;
    }
    // The range table names both pipelines whatever the configuration, so on a card with one
    // pipeline an access to the second one's blocks routes well and has to be stopped here.
    if (r.pipeline >= pipes_.size()) {
        snprintf(detail, sizeof detail, "%s of BAR offset 0x%llx: pipeline %u is not configured", what,
                 (unsigned long long)offset, r.pipeline);
        violation("bar.unconfigured_pipeline", detail);
        return false;
    }
    return true;
}

// Fills the stored side of the page only. read_page may lay live values over these words, so what
// is written here is what the host sees where no other part answers.
void CardImpl::power_on_image(unsigned p) {
    auto& reg = pipes_[p].page;
    const CardConfig& c = config_;
    reg[kRegBusStatus] = c.bus_status;
    reg[kRegDataPads] = c.total_pads();
    reg[kRegBanks] = (c.banks << 16) | c.banks_first_cs;
    // With two pipelines a configured kind 2 is stored as 3, the value optrom_interface looks for;
    // other kinds are stored as configured.
    reg[kRegFirmwareKind] = c.pipelines == 2 && c.firmware_kind == 2 ? 3 : c.firmware_kind;
    // The pad count takes bits 4 to 11: 20 pads give 0x140. The mask keeps a larger count from
    // spilling into higher capability bits.
    uint32_t caps = kCapFixedScrambling | ((c.total_pads() & 0xFF) << 4);
    if (c.smp_present) caps |= kCapSmp;
    if (c.threshold_tables) caps |= kCapThresholds;
    reg[kRegCapabilities] = caps;
    reg[kRegVersion] = c.version_word ? c.version_word : kDefaultVersion;
    if (c.windowed) {
        reg[kRegFirmwareRevision] = kWindowed;
        reg[kRegRevisionLow] = c.firmware_revision ? c.firmware_revision : kDefaultWindowedRevision;
    } else {
        reg[kRegFirmwareRevision] = kRevisionInLowPart;
        reg[kRegRevisionLow] = c.firmware_revision ? c.firmware_revision : kDefaultRevisionLow;
    }
    reg[kRegPipelineCount] = c.pipelines;
    reg[kRegEccMode] = c.ecc.mode;
    // Codeword bits go in the upper half and data bits in the lower: 4320 and 4096 give
    // 0x10E01000.
    reg[kRegEccSizes] = (c.ecc.codeword_bits << 16) | (c.ecc.data_bits & 0xFFFF);
    reg[kRegEccStrength] = (c.ecc.hwcap << 16) | (c.ecc.t & 0xFFFF);
    reg[kRegEccPoly] = c.ecc.polynomial;
    reg[kRegPlatformVersion] = c.platform_version;
    reg[kRegCycleClock] = c.cycle_clock_hz;
    reg[kRegTickClock] = c.tick_clock_hz;
    reg[kRegHoldUp] = c.holdup_reading;
    reg[kRegTemperatureAlarm] = kTemperatureAlarmTag | kDefaultTemperatureTrigger;
    // Runs last so that a configured register overrides the value derived above for the same
    // offset.
    for (const auto& [off, value] : c.register_image) reg[off] = value;
}

// Tests the stored register rather than the configuration, so a register image or a host write
// that changes the kind changes the answer. Bit 7 and above are ignored: 0x83 counts as 3.
bool CardImpl::optrom_interface(unsigned p) const {
    return p == 0 && (pipes_[0].page.get(kRegFirmwareKind) & 0x7F) == 3;
}

uint32_t CardImpl::stored(unsigned pipeline, uint32_t page_offset) const {
    if (pipeline >= pipes_.size()) return 0;
    return pipes_[pipeline].page.get(page_offset);
}

// The two status registers are settled first. For the rest, the parts are asked in a fixed order
// and the first whose read returns true supplies the value; the stored word is the fallback.
uint32_t CardImpl::read_page(unsigned p, uint32_t off) {
    Pipeline& pl = pipes_[p];
    if (off == kRegBusStatus) {
        // The alarm and the faults alter this copy only, so the stored register keeps its value
        // for later reads.
        uint32_t v = stored(p, off);
        if (board_->power_alarm()) v |= kBusBrownout;
        const FaultWhere at{.pipeline = (int)p};
        if (take_fault(FaultKind::power_good_clear, at)) v &= ~kBusPowerGood;
        if (take_fault(FaultKind::dcm_lock_clear, at)) v &= ~kBusDcmLock;
        if (take_fault(FaultKind::brownout, at)) v |= kBusBrownout;
        return v;
    }
    if (off == kRegIncompleteStatus) {
        // The fault stands for a reset left unfinished before this read: the driver looks here before it
        // resets, so an armed fault must show now, not only after the next reset.
        if (!pl.incomplete_reset && take_fault(FaultKind::incomplete_reset, FaultWhere{.pipeline = (int)p})) {
            // The flag outlasts this read and also a block reset; it is cleared by the flush
            // sequence in write_page.
            pl.incomplete_reset = true;
        }
        return pl.incomplete_reset ? 1u : 0u;
    }
    uint32_t v = 0;
    if (p == 0 && tap_->read(off, &v)) return v;
    if (optrom_interface(p) && optrom_->read(off, &v)) return v;
    if (board_->read(p, off, &v)) return v;
    if (clock_read(p, off, &v)) return v;
    if (pl.media && pl.media->read(off, &v)) return v;
    return stored(p, off);
}

uint32_t CardImpl::mmio_read32(uint64_t offset) {
    std::unique_lock<std::recursive_mutex> lock(mu_);
    // Checked before routing, so on a lost bus even a bad offset reads as all ones and reports no
    // violation.
    if (fault_active(FaultKind::lost_bus, any)) return 0xFFFFFFFFu;  // the whole BAR, whichever pipeline
    const Route r = route(offset);
    if (!check_route(r, offset, "read")) return 0;
    // Readings move with the clock even when only reads happen: an alarm they raise is posted first.
    if (board_->run(now())) settle();
    Pipeline& pl = pipes_[r.pipeline];
    uint32_t v = 0;
    switch (r.block) {
    case Route::Block::page:
        if (config_.windowed) {
            // The window offset is cut to an aligned word below 32 KiB: 0x8087 selects 0x0084.
            // Only reads go through the window; write_routed passes page writes on at their direct
            // offset.
            v = r.offset == kRegWindowData ? read_page(r.pipeline, stored(r.pipeline, kRegWindowOffset) & 0x7FFC)
                                           : kWindowed;
        } else {
            v = read_page(r.pipeline, r.offset);
        }
        break;
    case Route::Block::queue:
        // Control registers answer from the engine's state, although write_routed also stores the
        // last word written to them.
        if (r.offset == kDmaCtrl) {
            v = pl.h2c.read();
        } else if (r.offset == kCmdQueueCtrl) {
            v = pl.cq.read();
        } else {
            v = pl.queue_regs.get(r.offset);
        }
        break;
    case Route::Block::c2h:
        if (r.offset == kDmaCtrl) {
            v = pl.c2h.read();
        } else {
            v = pl.c2h_regs.get(r.offset);
        }
        break;
    case Route::Block::completion:
        v = pl.cmpl_regs.get(r.offset);
        break;
    case Route::Block::none:
        break;
    }
    deliver_interrupts(lock);
    return v;
}

void CardImpl::mmio_write32(uint64_t offset, uint32_t value) {
    std::unique_lock<std::recursive_mutex> lock(mu_);
    if (fault_active(FaultKind::lost_bus, any)) return;
    const Route r = route(offset);
    if (check_route(r, offset, "write")) {
        write_routed(r, value);
        settle();
    }
    // Reached for a refused write too, whereas a refused read returns before delivering.
    deliver_interrupts(lock);
}

void CardImpl::write_routed(const Route& r, uint32_t value) {
    const unsigned p = r.pipeline;
    Pipeline& pl = pipes_[p];
    switch (r.block) {
    case Route::Block::page:
        write_page(p, r.offset, value);
        break;
    case Route::Block::queue:
        // Stored before any side effect, so offsets without one still read back what was written.
        pl.queue_regs[r.offset] = value;
        if (r.offset == kDmaCtrl) {
            engine_control(p, pl.h2c, Engine::h2c, value);
        } else if (r.offset == kCmdQueueCtrl) {
            engine_control(p, pl.cq, Engine::command_queue, value);
        } else if (r.offset == kDoorbell) {
            doorbell(p, value);
        } else if (r.offset == kCmdRingLow) {
            pl.fetch = 0;  // a ring is programmed only at engine start, with the driver's indices zeroed
        } else if (r.offset == kDescLength || r.offset == kDescAddrLow || r.offset == kDescAddrHigh) {
            descriptor_word(p, Engine::h2c, r.offset, value);
        }
        break;
    case Route::Block::c2h:
        pl.c2h_regs[r.offset] = value;
        if (r.offset == kDmaCtrl) {
            engine_control(p, pl.c2h, Engine::c2h, value);
        } else if (r.offset == kDescLength || r.offset == kDescAddrLow || r.offset == kDescAddrHigh) {
            descriptor_word(p, Engine::c2h, r.offset, value);
        }
        break;
    case Route::Block::completion:
        completion_write(p, r.offset, value);
        break;
    case Route::Block::none:
        break;
    }
}

namespace {
// The registers whose every write is kept: block reset, tREAD / tPROG / tERASE, the power-monitor
// enable, re-arm, power-cut enable and resume strobes.
constexpr uint32_t kLoggedWrites[] = {kRegBlockReset, 0x90, 0x94, 0x98, 0xC00, 0xC04, 0xC10, 0xC14};
}  // namespace

void CardImpl::write_page(unsigned p, uint32_t off, uint32_t value) {
    Pipeline& pl = pipes_[p];
    // Stored first because optrom_interface reads the page: a write that changes the firmware kind
    // already counts for its own dispatch below.
    pl.page[off] = value;
    if (std::find(std::begin(kLoggedWrites), std::end(kLoggedWrites), off) != std::end(kLoggedWrites)) {
        std::deque<uint32_t>& log = pl.write_log[off];
        log.push_back(value);
        // Drops the oldest entry, so the log holds the latest kWriteLogLimit writes of each
        // offset.
        if (log.size() > kWriteLogLimit) log.pop_front();
    }
    if (off == kRegBlockReset) {
        block_reset(p, value);
    } else if (off == kRegIncompleteFlush) {
        // 1 then 0 flushes an incomplete reset.
        if (value & 1) {
            // Only bit 0 matters. A clear bit without a set one before it does nothing.
            pl.incomplete_flush_armed = true;
        } else if (pl.incomplete_flush_armed) {
            pl.incomplete_flush_armed = false;
            pl.incomplete_reset = false;
        }
    }
    // Unlike a read, a write does not stop at the first taker: each part present is offered it.
    clock_write(p, off, value);
    if (p == 0) tap_->write(off, value);
    if (optrom_interface(p)) optrom_->write(off, value);
    board_->write(p, off, value);
    if (pl.media) pl.media->write(off, value);
    if (pl.stream) pl.stream->write(off, value);   // after the media side: a 55 has been counted
}

void CardImpl::block_reset(unsigned p, uint32_t value) {
    Pipeline& pl = pipes_[p];
    if (value & kResetHold) {
        // Repeated hold writes reset the pipeline once; another reset needs a write of 0 in
        // between.
        if (!pl.in_reset) {
            pl.in_reset = true;
            pipeline_reset(p);
            // Follows pipeline_reset, which leaves the flag alone. While the flag is already set,
            // the fault is not taken.
            if (!pl.incomplete_reset && take_fault(FaultKind::incomplete_reset, FaultWhere{.pipeline = (int)p})) {
                pl.incomplete_reset = true;
            }
        }
        return;
    }
    // Bit 29 alone (the minimal-mode pulse) is recorded only; 0 releases a held pipeline.
    if (value == 0) pl.in_reset = false;
}

// Clears engines, queues and poster but leaves the register contents, the write log and the reset
// flags as they are.
void CardImpl::pipeline_reset(unsigned p) {
    Pipeline& pl = pipes_[p];
    for (EngineState* e : {&pl.h2c, &pl.c2h, &pl.cq}) *e = EngineState{};
    pl.fetch = 0;
    pl.packetizer_input.clear();
    pl.c2h_fifo.clear();
    pl.c2h_queue.clear();
    // Saved across the reset because assigning a fresh Poster would lose both counts, along with
    // the records still queued.
    const uint64_t interrupts = pl.poster.interrupts, stalls = pl.poster.stalls;
    pl.poster = Poster{};
    pl.poster.interrupts = interrupts;
    pl.poster.stalls = stalls;
    if (pl.media) pl.media->reset();
    if (pl.stream) pl.stream->reset();
}

}  // namespace nrvcard
