// Power cut: the operation it interrupts (lost, torn, partly erased), the power-cut flush of fully
// received pages, and the dark pipeline that only a block reset brings back. The NAND array survives.
#include "card_impl.h"
#include "media_state.h"

namespace nrvcard {

bool Media::State::holdup_ok() const {
    const uint32_t reading = services.holdup_reading() & 0xFFFF;
    const uint32_t lower = services.stored(pipeline, media_reg::kHoldUpLower) & 0xFFFF;
    const uint32_t upper = services.stored(pipeline, media_reg::kHoldUpUpper) & 0xFFFF;
    if (!lower && !upper) return true;   // no window programmed: the hold-up is taken as good
    return reading >= lower && reading <= upper;
}

bool Media::State::flush_on_cut() const {
    return (services.stored(pipeline, media_reg::kPowerCutEnable) & 1) && holdup_ok();
}

void Media::State::cut(PowerCutMode mode, unsigned bank, BankOp* op) {
    const bool flush = flush_on_cut();
    std::vector<uint8_t> status(2 * status_row_bytes(), kStatusGood);
    const uint64_t tear = mix_seed({services.config().seed, 0x7EA2, nand.next_sequence()}) | 1;
    if (op) {
        const bool program = op->program != nullptr;
        if (program) {
            auto it = std::find(armed.begin(), armed.end(), op->program);
            if (it != armed.end()) armed.erase(it);
        }
        if (flush) {
            // The hold-up energy finishes what was started.
            if (program) exec_program(bank, *op, status);
            else exec_erase(bank, *op, status);
        } else if (program && (mode == PowerCutMode::torn_page || mode == PowerCutMode::torn)) {
            exec_program(bank, *op, status, tear);
        } else if (!program && (mode == PowerCutMode::partly_erased || mode == PowerCutMode::torn)) {
            exec_erase(bank, *op, status, tear);
        }
    }
    if (flush) {
        // Each bank runs its FIFO, then its armed programs never requested (arming order), up to the last
        // program whose data arrived in full: the erases ahead of a flushed page run before it, and
        // nothing after that program runs, so no page lands on a block whose erase was dropped.
        for (unsigned b = 0; b < geo.banks; ++b) {
            std::vector<BankOp> work(banks[b].fifo.begin(), banks[b].fifo.end());
            for (const auto& p : armed) {
                if (p->bank != b || p->requested) continue;
                BankOp w;
                w.op = p->op;
                w.program = p;
                work.push_back(w);
            }
            size_t end = 0;
            for (size_t i = 0; i < work.size(); ++i) {
                if (!work[i].program) continue;
                if (!work[i].program->complete()) break;   // data fills programs in arming order
                end = i + 1;
            }
            for (size_t i = 0; i < end; ++i) {
                std::fill(status.begin(), status.end(), kStatusGood);
                if (work[i].program) {
                    exec_program(b, work[i], status);
                } else if (work[i].op == kOpErase || work[i].op == kOpErase2) {
                    exec_erase(b, work[i], status);
                }
            }
        }
    }
    clear();
    dark = true;
    // The packetizer's buffered bytes go with the power.
    uint8_t sink[4096];
    while (services.packetizer_available(pipeline)) {
        if (!services.packetizer_take(pipeline, sink, sizeof sink)) break;
    }
}

// The same power-cut flush as cut() runs, for a machine whose process died: each bank's FIFO, then its
// armed programs never requested, up to the last program whose data arrived in full. A page the array
// holds already was programmed before the process died, with its entry still in the journal; of a
// two-plane program, only the planes it holds.
void Media::State::run_holdup_journal() {
    bool flush = false;
    std::vector<HoldupJournal::Entry> entries = nand.journal().take(pipeline, &flush);
    // The entries leave the journal only once they have run: a process that dies in the replay leaves
    // them to the next attach, which runs them again (a page already made is skipped).
    if (!flush || entries.empty()) {
        nand.journal().drop_pipeline(pipeline);
        return;
    }
    const uint32_t enabled = pad_enable;
    std::vector<uint8_t> status(2 * status_row_bytes(), kStatusGood);
    for (unsigned b = 0; b < geo.banks; ++b) {
        std::vector<HoldupJournal::Entry*> work, unrequested;
        for (HoldupJournal::Entry& e : entries) {
            if (e.bank != b) continue;
            (e.fifo_seq ? work : unrequested).push_back(&e);
        }
        std::sort(work.begin(), work.end(), [](auto* x, auto* y) { return x->fifo_seq < y->fifo_seq; });
        std::sort(unrequested.begin(), unrequested.end(), [](auto* x, auto* y) { return x->arm_seq < y->arm_seq; });
        work.insert(work.end(), unrequested.begin(), unrequested.end());
        size_t end = 0;
        for (size_t i = 0; i < work.size(); ++i) {
            if (!work[i]->program) continue;
            if (!work[i]->complete) break;
            end = i + 1;
        }
        for (size_t i = 0; i < end; ++i) {
            HoldupJournal::Entry& e = *work[i];
            std::fill(status.begin(), status.end(), kStatusGood);
            pad_enable = e.pad_enable;
            BankOp w;
            w.op = e.op;
            if (e.program) {
                // Plane by plane: the process may have died between the planes of a two-plane program.
                ArmedProgram& a = e.armed;
                const bool two = e.op == kOpProgram2;
                bool left = false;
                for (unsigned plane = 0; plane < (two ? 2u : 1u); ++plane) {
                    unsigned target;
                    uint32_t block, page;
                    if (decode_row(b, a.rows[plane], &target, &block, &page) &&
                        nand.page(target, nand_row(block, page))) {
                        a.pad_mask[two ? plane : 1] = 0;   // no pad addressed: the plane is left as it is
                    } else {
                        left = true;
                    }
                }
                if (!left) continue;
                w.program = std::make_shared<ArmedProgram>(std::move(e.armed));
                exec_program(b, w, status);
            } else if (e.op == kOpErase || e.op == kOpErase2) {
                w.cycles = e.cycles;
                w.pad_mask[0] = e.pad_mask[0];
                w.pad_mask[1] = e.pad_mask[1];
                exec_erase(b, w, status);
            }
        }
    }
    pad_enable = enabled;
    nand.journal().drop_pipeline(pipeline);
}

void Card::power_cut(PowerCutMode mode) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
    for (Pipeline& pl : impl_->pipes_) {
        // Bytes already copied in reach their armed pages first, so a power-cut flush can program them.
        if (pl.stream) {
            while (pl.stream->run()) {
            }
        }
        if (pl.media) pl.media->power_cut(mode);
        pl.packetizer_input.clear();
        pl.c2h_fifo.clear();
        pl.c2h_queue.clear();
    }
}

bool Card::power_lost() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu_);
    for (const Pipeline& pl : impl_->pipes_) {
        if (pl.media && pl.media->dark()) return true;
    }
    return false;
}

}  // namespace nrvcard
