// The read half of the page layout: flips of the error model on the pads a read takes, parity rebuild,
// per-chunk correction with checkbyte records, parity stripping and descrambling into the read slot.
#include <algorithm>
#include <set>

#include "media_state.h"

namespace nrvcard {

namespace {

uint64_t cell_key(unsigned plane, unsigned pad, uint32_t column) {
    return uint64_t(plane) << 40 | uint64_t(pad) << 32 | column;
}

}  // namespace

void Media::State::draw_flips(unsigned bank, const ReadSlot&, const std::vector<PlaneRead>& planes,
                              const std::vector<ReadCell>& cells, std::map<uint64_t, uint8_t>& overlay) {
    if (cells.empty()) return;
    struct Source {
        Fault fault;
        uint8_t plane;
    };
    std::vector<Source> sources;
    for (uint8_t p = 0; p < planes.size(); ++p) {
        const PlaneRead& pr = planes[p];
        for (FaultKind kind : {FaultKind::bit_flips, FaultKind::threshold_window, FaultKind::seeded_rber}) {
            bool wide_taken = false;
            for (unsigned pad = 0; pad < geo.total_pads; ++pad) {
                if (!(pr.data_pads & (1u << pad))) continue;
                FaultWhere at;
                at.pipeline = static_cast<int>(pipeline);
                at.bank = static_cast<int>(bank);
                at.block = static_cast<int>(pr.block);
                at.row = static_cast<int>(pr.row);
                at.pad = static_cast<int>(pad);
                at.chip_select = bank >= geo.banks_first_cs ? 1 : 0;
                auto f = services.take_fault(kind, at);
                if (!f) continue;
                // A fault of every pad acts once per plane; later pad faults of the kind still apply.
                if (f->where.pad == any) {
                    if (wide_taken) continue;
                    wide_taken = true;
                }
                sources.push_back({*f, p});
            }
        }
    }
    if (sources.empty()) return;
    const uint32_t rc = ecc.enabled() ? ecc.raw_bytes() : geo.raw_chunk;
    const size_t chunks = (cells.size() + rc - 1) / rc;
    const uint64_t seed = services.config().seed;
    for (size_t si = 0; si < sources.size(); ++si) {
        const Fault& f = sources[si].fault;
        const PlaneRead& pr = planes[sources[si].plane];
        // Flips on erased pages only under an explicit fault.
        if (f.kind == FaultKind::seeded_rber && !pr.page) continue;
        for (size_t k = 0; k < chunks; ++k) {
            if (f.chunk != any && static_cast<size_t>(f.chunk) != k) continue;
            const size_t first = k * rc, len = std::min<size_t>(rc, cells.size() - first);
            auto eligible = [&](size_t byte) {
                const ReadCell& c = cells[first + byte];
                if (c.plane != sources[si].plane) return false;
                if (f.where.pad != any && c.pad != f.where.pad) return false;
                if (f.kind == FaultKind::threshold_window) {
                    const auto& ap = banks[bank].applied;
                    const uint8_t th = c.pad < ap.size() && !ap[c.pad].empty() ? ap[c.pad][0] : 0;
                    if (th >= f.window_lo && th <= f.window_hi) return false;   // inside the window
                }
                return true;
            };
            auto in_codeword = [&](uint32_t r) {
                uint32_t p;
                return !ecc.enabled() || ecc.exponent(r, &p);
            };
            auto flip = [&](uint32_t r) {
                const ReadCell& c = cells[first + r / 8];
                overlay[cell_key(c.plane, c.pad, c.column)] ^= static_cast<uint8_t>(1u << (7 - r % 8));
            };
            if (!f.bits.empty()) {
                for (uint32_t r : f.bits) {
                    if (r / 8 < len && eligible(r / 8) && in_codeword(r)) flip(r);
                }
                continue;
            }
            const uint64_t reads = nand.read_count(pr.target, pr.row);
            SeededRng rng(mix_seed({seed, pr.target, pr.row, k, si, reads, static_cast<uint64_t>(f.kind)}));
            uint64_t count = f.count;
            if (f.kind == FaultKind::seeded_rber) {
                const int64_t now = static_cast<int64_t>(services.now());
                const uint64_t age = pr.page && now > pr.page->programmed_at
                                         ? static_cast<uint64_t>(now - pr.page->programmed_at) / kTimeUnitsPerDay : 0;
                const uint64_t milli = f.rate_milli + uint64_t(f.per_erase_milli) * nand.erase_count(pr.target, pr.block) +
                                       uint64_t(f.per_kread_milli) * reads / 1000 + uint64_t(f.per_day_milli) * age;
                count = milli / 1000 + (rng.below(1000) < milli % 1000 ? 1 : 0);
            }
            std::vector<uint32_t> bytes;
            for (size_t i = 0; i < len; ++i) {
                if (eligible(i)) bytes.push_back(static_cast<uint32_t>(i));
            }
            if (bytes.empty()) continue;
            std::set<uint32_t> chosen;
            const uint64_t room = uint64_t(bytes.size()) * 8;
            for (unsigned tries = 0; chosen.size() < std::min<uint64_t>(count, room) && tries < 64 * count + 64; ++tries) {
                const uint32_t r = bytes[rng.below(static_cast<uint32_t>(bytes.size()))] * 8 + rng.below(8);
                if (in_codeword(r)) chosen.insert(r);
            }
            for (uint32_t r : chosen) flip(r);
        }
    }
}

void Media::State::read_finish(unsigned bank, ReadSlot& slot, const std::vector<PlaneRead>& planes,
                               const std::vector<ReadCell>& cells) {
    std::map<uint64_t, uint8_t> overlay;
    draw_flips(bank, slot, planes, cells, overlay);
    auto over = [&](unsigned plane, unsigned pad, uint32_t col) -> uint8_t {
        if (overlay.empty()) return 0;
        auto it = overlay.find(cell_key(plane, pad, col));
        return it == overlay.end() ? 0 : it->second;
    };
    auto visible = [&](const PlaneRead& pr, unsigned pad, uint32_t col) -> uint8_t {
        const NandArray::Page* pg = pr.page;
        if (!pg || pad >= pg->pads.size() || !(pr.mask & (1u << pad)) || !pad_enabled(pad) || (pr.dead >> pad & 1)) {
            return 0xFF;
        }
        const auto& bytes = pg->pads[pad];
        return col < bytes.size() ? bytes[col] : 0xFF;
    };
    // The rebuild pad is the XOR of the parity pad and the page's other pads; its own flips are skipped,
    // the others' propagate into it.
    auto byte = [&](const ReadCell& c, bool noisy) -> uint8_t {
        const PlaneRead& pr = planes[c.plane];
        if (!pr.page || c.pad != slot.rebuild_pad) {
            return visible(pr, c.pad, c.column) ^ (noisy ? over(c.plane, c.pad, c.column) : 0);
        }
        uint32_t group = pr.page->data_pad_mask;
        if (pr.page->parity_pad < geo.total_pads) group |= 1u << pr.page->parity_pad;
        uint8_t v = 0;
        for (unsigned q = 0; q < geo.total_pads; ++q) {
            if (q != c.pad && (group & (1u << q))) {
                v ^= visible(pr, q, c.column) ^ (noisy ? over(c.plane, q, c.column) : 0);
            }
        }
        return v;
    };
    std::vector<uint8_t> clean(cells.size());
    slot.raw.resize(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        clean[i] = byte(cells[i], false);
        slot.raw[i] = overlay.empty() ? clean[i] : byte(cells[i], true);
    }

    const bool ecc_read = slot.ecc && ecc.enabled();
    const uint32_t unit = scramble_unit();
    std::vector<bool> erased;   // per data chunk: descrambling leaves erased chunks 0xFF
    if (!ecc_read) {
        slot.data = slot.raw;
        for (size_t at = 0; at < clean.size(); at += unit) {
            const auto b = clean.begin() + static_cast<std::ptrdiff_t>(at);
            erased.push_back(std::all_of(b, b + static_cast<std::ptrdiff_t>(std::min<size_t>(unit, clean.size() - at)),
                                         [](uint8_t v) { return v == 0xFF; }));
        }
    } else {
        const uint32_t rc = ecc.raw_bytes(), chunk = ecc.data_bytes(), t = ecc.t();
        const bool hw = services.stored(pipeline, media_reg::kHwEccEnable) == 1;
        std::optional<Fault> oor;
        if (!planes.empty()) {
            FaultWhere at;
            at.pipeline = static_cast<int>(pipeline);
            at.bank = static_cast<int>(bank);
            at.block = static_cast<int>(planes[0].block);
            at.row = static_cast<int>(planes[0].row);
            oor = services.take_fault(FaultKind::out_of_range_roots, at);
        }
        const uint64_t seed = mix_seed({services.config().seed, planes.empty() ? 0u : planes[0].row,
                                        slot.first_chunk_tag, 0xECC});
        SeededRng rng(seed);
        auto draw = [&](size_t count, bool beyond) {
            std::set<uint32_t> e;
            if (beyond) e.insert(ecc.codeword_bits() + rng.below(ecc.n() - ecc.codeword_bits()));
            while (e.size() < count) e.insert(rng.below(ecc.codeword_bits()));
            return std::vector<uint32_t>(e.begin(), e.end());
        };
        for (size_t k = 0; k * rc < cells.size(); ++k) {
            const size_t first = k * rc, len = std::min<size_t>(rc, cells.size() - first);
            const uint8_t* cl = &clean[first];
            const uint8_t* no = &slot.raw[first];
            const bool is_erased = std::all_of(cl, cl + len, [](uint8_t v) { return v == 0xFF; });
            erased.push_back(is_erased);
            const size_t take = std::min<size_t>(len, chunk);
            if (len < rc) {   // a partial chunk at the read's end: delivered as read
                slot.data.insert(slot.data.end(), no, no + take);
                continue;
            }
            const uint32_t tag = (slot.first_chunk_tag + static_cast<uint32_t>(k)) & kChunkTagMask;
            if (oor && (oor->chunk == any ? k == 0 : static_cast<size_t>(oor->chunk) == k)) {
                services.post(pipeline, ecc.record(tag, ecc.odd_syndromes(draw(std::min<uint32_t>(3, t), true))));
                slot.data.insert(slot.data.end(), no, no + chunk);
                continue;
            }
            std::vector<uint32_t> exps;
            for (size_t i = 0; i < len; ++i) {
                const uint8_t d = cl[i] ^ no[i];
                for (unsigned bit = 0; bit < 8; ++bit) {
                    uint32_t p;
                    if ((d >> bit & 1) && ecc.exponent(static_cast<uint32_t>(i * 8 + 7 - bit), &p)) exps.push_back(p);
                }
            }
            const bool intact = is_erased || ecc.intact(cl);
            if (intact && exps.size() <= t) {
                if (is_erased) {
                    slot.data.insert(slot.data.end(), chunk, 0xFF);
                } else {
                    slot.data.insert(slot.data.end(), cl, cl + chunk);
                }
                if (!exps.empty() && (!hw || exps.size() > ecc.hwcap())) {
                    services.post(pipeline, ecc.record(tag, ecc.odd_syndromes(exps)));
                }
                continue;
            }
            // Uncorrectable: a pattern that would miscorrect is drawn again; a chunk whose stored bytes do
            // not check (torn, another layout, programmed twice) gets a drawn pattern of t + 1 errors.
            std::vector<uint32_t> odd = ecc.odd_syndromes(intact ? exps : draw(t + 1, false));
            for (unsigned tries = 0; ecc.decodes(odd) && tries < 16; ++tries) {
                odd = ecc.odd_syndromes(draw(std::max<size_t>(exps.size(), t + 1), false));
            }
            services.post(pipeline, ecc.record(tag, odd));
            slot.data.insert(slot.data.end(), no, no + chunk);
        }
    }
    if (!slot.bypass) scramble(slot.data, slot.seed_words, unit, &erased);
}

}  // namespace nrvcard
