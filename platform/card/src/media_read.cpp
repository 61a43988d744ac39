// The read half of the page layout: flips of the error model on the pads a read takes, parity rebuild,
// per-chunk correction with checkbyte records, parity stripping and descrambling into the read slot.
#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "media_state.h"

namespace nrvcard {

namespace {

// Packs a pad byte's address into one ordered map key: the column fills the low 32 bits, the pad
// the next 8 and the plane the rest. Plane 1, pad 3, column 5 gives 0x10300000005. draw_flips()
// writes under these keys and read_finish() looks them up.
uint64_t cell_key(unsigned plane, unsigned pad, uint32_t column) {
    return uint64_t(plane) << 40 | uint64_t(pad) << 32 | column;
}

// Compares eight bytes at a time and finishes the tail singly; memcpy keeps the wide load legal at
// an unaligned address. An empty range counts as erased.
bool all_erased(const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, sizeof v);
        if (v != ~uint64_t(0)) return false;
    }
    for (; i < n; ++i) {
        if (p[i] != 0xFF) return false;
    }
    return true;
}

// out[j * N + k] = pads[k][skip + j]: the columns of N pads, one after the other. With N known the
// pads' pointers stay in registers and each column is stored in one piece.
template <size_t... K>
void interleave_n(const uint8_t* const* pads, size_t skip, size_t columns, uint8_t* __restrict out,
                  std::index_sequence<K...>) {
    constexpr size_t n = sizeof...(K);
    const uint8_t* const from[n] = {(pads[K] + skip)...};
    for (size_t j = 0; j < columns; ++j, out += n) {
        const uint8_t column[n] = {from[K][j]...};
        std::memcpy(out, column, n);
    }
}

// Turns the run-time pad count into a compile-time one: the fold tries 1, 2, ... in turn and stops
// at the first match. False means no instantiation fits n and nothing was written.
template <size_t... Ns>
bool interleave_fixed(unsigned n, const uint8_t* const* pads, size_t skip, size_t columns, uint8_t* out,
                      std::index_sequence<Ns...>) {
    return ((n == Ns + 1 ? (interleave_n(pads, skip, columns, out, std::make_index_sequence<Ns + 1>{}), true)
                         : false) ||
            ...);
}

void interleave(const uint8_t* const* pads, unsigned n, size_t skip, size_t columns, uint8_t* out) {
    if (interleave_fixed(n, pads, skip, columns, out, std::make_index_sequence<16>{})) return;
    // Reached with more than 16 pads: one pad at a time, writing every n-th output byte.
    for (unsigned k = 0; k < n; ++k) {
        const uint8_t* from = pads[k] + skip;
        for (size_t j = 0; j < columns; ++j) out[j * n + k] = from[j];
    }
}

}  // namespace

// Appends a run to the stream. Pads are listed in ascending order, which fixes the byte order
// within a column, and first is the run's offset in the whole stream. Lookups divide by the pad
// count, so a run with a length needs at least one bit in data_pads.
void ReadCells::add(uint8_t plane, uint32_t data_pads, uint64_t start, size_t length, uint64_t end_column) {
    Run r;
    r.plane = plane;
    for (unsigned pad = 0; pad < 32; ++pad) {
        if (data_pads >> pad & 1) r.pads[r.n++] = static_cast<uint8_t>(pad);
    }
    r.start = start;
    r.end_column = end_column;
    r.first = size_;
    r.length = length;
    size_ += length;
    runs_.push_back(r);
}

ReadCell ReadCells::operator[](size_t i) const {
    for (const Run& r : runs_) {
        // Runs lie end to end, so the first one that ends beyond i holds it. With pads {0, 2} and
        // start 5, the run's first byte has at = 5: column 2, pad index 1, hence pad 2. An index
        // past the last run falls through to the empty cell.
        if (i >= r.first + r.length) continue;
        const uint64_t at = r.start + (i - r.first), column = at / r.n;
        return {r.plane, r.pads[at % r.n], column < r.end_column ? static_cast<uint32_t>(column) : kNotTransferred};
    }
    return {};
}

// Per run, each data pad's bytes over the columns the run touches, straight from the page where the
// pad drives them all, otherwise built once per column; then the stream interleaves them pad by pad.
void Media::State::gather_clean(const ReadSlot& slot, const std::vector<PlaneRead>& planes, const ReadCells& cells,
                                uint8_t* out) {
    for (const ReadCells::Run& run : cells.runs()) {
        if (!run.length) continue;
        const PlaneRead& pr = planes[run.plane];
        const NandArray::Page* pg = pr.page;
        if (!pg) {
            std::memset(out + run.first, 0xFF, run.length);   // nothing programmed: nothing drives the pads
            continue;
        }
        // A pad that the page lacks, the read's mask leaves out, is disabled or is marked dead
        // gives an empty reference, which value() below turns into 0xFF bytes.
        auto driven = [&](unsigned pad) -> NandArray::PadRef {
            if (pad >= pg->pads.size() || !(pr.mask & (1u << pad)) || !pad_enabled(pad) || (pr.dead >> pad & 1)) {
                return {};
            }
            return pg->pads[pad];
        };
        const unsigned n = run.n;
        const uint64_t first_column = run.start / n;
        // Counts the columns touched, partial ones included. With 4 pads, start 5 and length 10
        // the bytes are 5 to 14, so columns 1 to 3 and a span of 3.
        const size_t span = static_cast<size_t>((run.start + run.length - 1) / n - first_column + 1);
        const uint64_t end_column = run.end_column;
        const uint8_t* src[32];
        size_t scratch = 0;
        for (unsigned k = 0; k < n; ++k) {
            const unsigned pad = run.pads[k];
            const NandArray::PadRef bytes = driven(pad);
            // The page's own bytes can be used only if they reach the run's last column and that
            // column was transferred; otherwise some of the bytes must become 0xFF and the pad
            // needs a scratch column.
            if (pad != slot.rebuild_pad && bytes.size() >= first_column + span &&
                end_column >= first_column + span) {
                src[k] = bytes.data() + first_column;
                continue;
            }
            src[k] = nullptr;
            ++scratch;
        }
        if (scratch) {
            // Sized for all scratch pads before a pointer into it is taken, since growing it later
            // would invalidate the src entries already set. The buffer is reused by the next run,
            // after this one has been copied out.
            rebuild_columns.resize(scratch * span);
            uint8_t* next = rebuild_columns.data();
            for (unsigned k = 0; k < n; ++k) {
                if (src[k]) continue;
                const unsigned pad = run.pads[k];
                uint8_t* col = next;
                next += span;
                src[k] = col;
                auto value = [&](const NandArray::PadRef& bytes, uint64_t c) -> uint8_t {
                    return c < bytes.size() ? bytes[c] : 0xFF;
                };
                if (pad != slot.rebuild_pad) {
                    const NandArray::PadRef bytes = driven(pad);
                    for (size_t j = 0; j < span; ++j) {
                        const uint64_t c = first_column + j;
                        col[j] = c < end_column ? value(bytes, c) : 0xFF;
                    }
                    continue;
                }
                // The rebuild pad: the XOR of the same column of the parity pad and the page's other pads.
                uint32_t group = pg->data_pad_mask;
                // The group comes from the page, not from the pads being read. A group pad that is
                // not driven still takes part, as 0xFF bytes.
                if (pg->parity_pad < geo.total_pads) group |= 1u << pg->parity_pad;
                std::memset(col, 0, span);
                // Beyond end_column each group pad counts as 0xFF, so their XOR depends only on
                // how many there are: three pads give 0xFF, four give 0x00. The loop below
                // overwrites those columns, as the XOR above may have used stored bytes there.
                uint8_t untransferred = 0;
                for (unsigned q = 0; q < geo.total_pads; ++q) {
                    if (q == pad || !(group & (1u << q))) continue;
                    const NandArray::PadRef bytes = driven(q);
                    for (size_t j = 0; j < span; ++j) col[j] ^= value(bytes, first_column + j);
                    untransferred ^= 0xFF;
                }
                for (size_t j = 0; j < span; ++j) {
                    if (first_column + j >= end_column) col[j] = untransferred;
                }
            }
        }
        // The columns the run covers whole go pad by pad; the part columns at its ends byte by byte.
        uint8_t* o = out + run.first;
        const uint64_t start = run.start, end = run.start + run.length;
        // Maps a stream position to its pad and column; src starts at first_column, hence the
        // subtraction.
        auto one = [&](uint64_t at) { o[at - start] = src[at % n][at / n - first_column]; };
        // Rounds the start up and the end down to column borders. With 4 pads and bytes 5 to 14
        // only column 2 is whole: 5 to 7 and 12 to 14 go singly, 8 to 11 through interleave().
        const uint64_t whole_first = (start + n - 1) / n, whole_end = end / n;
        // A short run may hold no whole column: bytes 5 and 6 of 4 pads give whole_first 2 and
        // whole_end 1, and the subtraction below would wrap.
        if (whole_first >= whole_end) {
            for (uint64_t at = start; at < end; ++at) one(at);
            continue;
        }
        for (uint64_t at = start; at < whole_first * n; ++at) one(at);
        const size_t columns = static_cast<size_t>(whole_end - whole_first), skip = whole_first - first_column;
        interleave(src, n, skip, columns, o + (whole_first * n - start));
        for (uint64_t at = whole_end * n; at < end; ++at) one(at);
    }
}

// Works in two passes. The first collects the faults that apply to each plane's data pads; the
// second turns each into flipped bits, chunk by chunk, and gathers them in overlay as XOR masks
// per cell. The stored page is not changed, so the flips belong to this read alone.
void Media::State::draw_flips(unsigned bank, const ReadSlot&, const std::vector<PlaneRead>& planes,
                              const ReadCells& cells, std::map<uint64_t, uint8_t>& overlay) {
    if (cells.empty()) return;
    struct Source {
        Fault fault;
        uint8_t plane;
    };
    std::vector<Source> sources;
    // The index is 8 bits wide, so the loop ends only with fewer than 256 planes.
    for (uint8_t p = 0; p < planes.size(); ++p) {
        const PlaneRead& pr = planes[p];
        for (FaultKind kind : {FaultKind::bit_flips, FaultKind::threshold_window, FaultKind::seeded_rber}) {
            if (!services.may_fault(kind)) continue;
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
    // Faults address bits by raw chunk, so chunks are cut from the stream as read_finish() cuts
    // them when it uses ECC; the last may be short.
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
            // A chunk can mix cells of several planes and pads, so each byte is checked against
            // the fault's own plane and pad.
            auto eligible = [&](size_t byte) {
                const ReadCell& c = cells[first + byte];
                if (c.plane != sources[si].plane) return false;
                if (f.where.pad != any && c.pad != f.where.pad) return false;
                if (f.kind == FaultKind::threshold_window) {
                    const auto& ap = banks[bank].applied;
                    // A pad without an applied threshold counts as 0. With a window of 5 to 9, an
                    // applied 7 reads without flips and a 10 gets them.
                    const uint8_t th = c.pad < ap.size() && !ap[c.pad].empty() ? ap[c.pad][0] : 0;
                    if (th >= f.window_lo && th <= f.window_hi) return false;   // inside the window
                }
                return true;
            };
            // With ECC on, positions beyond the codeword are refused, because they have no
            // exponent and could not appear in a syndrome.
            auto in_codeword = [&](uint32_t r) {
                uint32_t p;
                return !ecc.enabled() || ecc.exponent(r, &p);
            };
            auto flip = [&](uint32_t r) {
                const ReadCell& c = cells[first + r / 8];
                // Position 0 is the top bit of byte 0: r = 10 is byte 1, mask 0x20. XOR makes two
                // hits on the same bit cancel, whether from one list or from two sources.
                overlay[cell_key(c.plane, c.pad, c.column)] ^= static_cast<uint8_t>(1u << (7 - r % 8));
            };
            // Listed positions are used as given, without the generator; those outside the chunk,
            // the fault's cells or the codeword are dropped.
            if (!f.bits.empty()) {
                for (uint32_t r : f.bits) {
                    if (r / 8 < len && eligible(r / 8) && in_codeword(r)) flip(r);
                }
                continue;
            }
            const uint64_t reads = nand.read_count(pr.target, pr.row);
            // Everything that tells draws apart goes into the seed: the same read at the same read
            // count repeats its flips, while another chunk, source or count gets its own. No
            // generator state carries over between chunks.
            SeededRng rng(mix_seed({seed, pr.target, pr.row, k, si, reads, static_cast<uint64_t>(f.kind)}));
            uint64_t count = f.count;
            if (f.kind == FaultKind::seeded_rber) {
                const uint64_t age = pr.page ? nand.age(*pr.page, services.now()) / kTimeUnitsPerDay : 0;
                const uint64_t milli = f.rate_milli + uint64_t(f.per_erase_milli) * nand.erase_count(pr.target, pr.block) +
                                       uint64_t(f.per_kread_milli) * reads / 1000 + uint64_t(f.per_day_milli) * age;
                // The rate is in thousandths of a flip per chunk. 2300 gives two flips and a third
                // with a chance of 300 in 1000, so the fraction holds on average.
                count = milli / 1000 + (rng.below(1000) < milli % 1000 ? 1 : 0);
            }
            std::vector<uint32_t> bytes;
            for (size_t i = 0; i < len; ++i) {
                if (eligible(i)) bytes.push_back(static_cast<uint32_t>(i));
            }
            if (bytes.empty()) continue;
            std::set<uint32_t> chosen;
            const uint64_t room = uint64_t(bytes.size()) * 8;
            // The set keeps positions distinct, and room caps the target when few bytes are
            // eligible. Positions outside the codeword are rejected and may leave too few to reach
            // the target, so the tries are bounded too: 256 for a count of 3. Fewer flips than
            // asked can result.
            for (unsigned tries = 0; chosen.size() < std::min<uint64_t>(count, room) && tries < 64 * count + 64; ++tries) {
                const uint32_t r = bytes[rng.below(static_cast<uint32_t>(bytes.size()))] * 8 + rng.below(8);
                if (in_codeword(r)) chosen.insert(r);
            }
            for (uint32_t r : chosen) flip(r);
        }
    }
}

// Builds the stream twice when there are flips, clean and noisy, and takes their difference as the
// exact error pattern. Correction therefore needs no decoding: a correctable chunk is delivered
// from the clean copy, an uncorrectable one from the noisy copy, and the records are computed from
// the pattern.
void Media::State::read_finish(unsigned bank, ReadSlot& slot, const std::vector<PlaneRead>& planes,
                               const ReadCells& cells) {
    std::map<uint64_t, uint8_t> overlay;
    draw_flips(bank, slot, planes, cells, overlay);
    // Without flips the raw bytes are the clean ones; with them the clean ones are kept apart, for the
    // syndromes of the difference.
    const bool flipped = !overlay.empty();
    // A reference to one of two buffers: without flips it is slot.raw itself, so clean and noisy
    // below are the same bytes.
    std::vector<uint8_t>& clean = flipped ? read_clean : slot.raw;
    clean.resize(cells.size());
    gather_clean(slot, planes, cells, clean.data());
    if (flipped) {
        auto over = [&](unsigned plane, unsigned pad, uint32_t col) -> uint8_t {
            auto it = overlay.find(cell_key(plane, pad, col));
            return it == overlay.end() ? 0 : it->second;
        };
        // Must follow the same rules as driven() and value() in gather_clean(); a difference
        // between them would show up as bit errors that no fault asked for.
        auto visible = [&](const PlaneRead& pr, unsigned pad, uint32_t col) -> uint8_t {
            const NandArray::Page* pg = pr.page;
            if (!pg || pad >= pg->pads.size() || !(pr.mask & (1u << pad)) || !pad_enabled(pad) ||
                (pr.dead >> pad & 1)) {
                return 0xFF;
            }
            const NandArray::PadRef bytes = pg->pads[pad];
            return col < bytes.size() ? bytes[col] : 0xFF;
        };
        // The rebuild pad's own flips are skipped; the others' propagate into it.
        auto byte = [&](const ReadCell& c) -> uint8_t {
            const PlaneRead& pr = planes[c.plane];
            if (!pr.page || c.pad != slot.rebuild_pad) {
                return visible(pr, c.pad, c.column) ^ over(c.plane, c.pad, c.column);
            }
            // A flip on another pad of the group lands in the same bit of the rebuilt byte, so one
            // flip can cost two errors, perhaps in different chunks.
            uint32_t group = pr.page->data_pad_mask;
            if (pr.page->parity_pad < geo.total_pads) group |= 1u << pr.page->parity_pad;
            uint8_t v = 0;
            for (unsigned q = 0; q < geo.total_pads; ++q) {
                if (q != c.pad && (group & (1u << q))) v ^= visible(pr, q, c.column) ^ over(c.plane, q, c.column);
            }
            return v;
        };
        slot.raw.resize(cells.size());
        for (size_t i = 0; i < cells.size(); ++i) slot.raw[i] = byte(cells[i]);
    }
    const uint8_t* noisy = slot.raw.data();

    const bool ecc_read = slot.ecc && ecc.enabled();
    const uint32_t unit = scramble_unit();
    std::vector<bool>& erased = read_erased;   // per data chunk: descrambling leaves erased chunks 0xFF
    erased.clear();
    if (!ecc_read) {
        slot.data.assign(noisy, noisy + cells.size());
        // Erasure is judged on the clean bytes, so a flip on an erased unit does not make it look
        // programmed and get descrambled.
        for (size_t at = 0; at < clean.size(); at += unit) {
            erased.push_back(all_erased(&clean[at], std::min<size_t>(unit, clean.size() - at)));
        }
    } else {
        const uint32_t rc = ecc.raw_bytes(), chunk = ecc.data_bytes(), t = ecc.t();
        const bool hw = services.stored(pipeline, media_reg::kHwEccEnable) == 1;
        const size_t chunks = (cells.size() + rc - 1) / rc;
        // Erased chunks and the hashes of the others' stored bytes first: neither depends on the order
        // in which the chunks' records are drawn and posted below.
        erased.reserve(chunks);
        hash_inputs.clear();
        for (size_t k = 0; k < chunks; ++k) {
            const size_t first = k * rc, len = std::min<size_t>(rc, cells.size() - first);
            erased.push_back(all_erased(&clean[first], len));
            // Only whole chunks that are not erased get a hash. The main loop takes the hashes
            // back in this order through hashed, so its conditions must select the same chunks.
            // The pointers lead into clean, which must not be resized before the hashing is done.
            if (len == rc && !erased.back()) hash_inputs.push_back(&clean[first]);
        }
        chunk_hashes.resize(hash_inputs.size());
        ecc.data_hashes(hash_inputs.data(), hash_inputs.size(), chunk_hashes.data());
        size_t hashed = 0;
        std::optional<Fault> oor;
        // Asked once per read, with the first plane's block and row; a fault that names no chunk
        // then acts on chunk 0.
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
        // One generator serves all chunks in turn, so a draw for one chunk shifts the patterns of
        // those after it.
        SeededRng rng(seed);
        auto draw = [&](size_t count, bool beyond) {
            std::set<uint32_t> e;
            // Places one exponent past the codeword but inside the field, which needs n() greater
            // than codeword_bits(). The others are drawn below codeword_bits(), distinct and in
            // ascending order; count must not exceed that number or the loop would not end.
            if (beyond) e.insert(ecc.codeword_bits() + rng.below(ecc.n() - ecc.codeword_bits()));
            while (e.size() < count) e.insert(rng.below(ecc.codeword_bits()));
            return std::vector<uint32_t>(e.begin(), e.end());
        };
        // The loop appends where the branch above assigns, so slot.data must be empty on entry for
        // chunk k to start at k * chunk.
        slot.data.reserve(chunks * chunk);
        for (size_t k = 0; k < chunks; ++k) {
            const size_t first = k * rc, len = std::min<size_t>(rc, cells.size() - first);
            const uint8_t* cl = &clean[first];
            const uint8_t* no = noisy + first;
            const bool is_erased = erased[k];
            const size_t take = std::min<size_t>(len, chunk);
            if (len < rc) {   // a partial chunk at the read's end: delivered as read
                slot.data.insert(slot.data.end(), no, no + take);
                continue;
            }
            // Taken before the out-of-range case, which does not use it, so that the counter stays
            // in step with hash_inputs.
            const uint64_t hash = is_erased ? 0 : chunk_hashes[hashed++];
            const uint32_t tag = (slot.first_chunk_tag + static_cast<uint32_t>(k)) & kChunkTagMask;
            if (oor && (oor->chunk == any ? k == 0 : static_cast<size_t>(oor->chunk) == k)) {
                // At most t errors, so a locator exists, but one of its roots lies outside the
                // chunk. With t of 3 or more that is one exponent beyond and two within.
                services.post(pipeline, ecc.record(tag, ecc.odd_syndromes(draw(std::min<uint32_t>(3, t), true))));
                slot.data.insert(slot.data.end(), no, no + chunk);
                continue;
            }
            std::vector<uint32_t> exps;
            if (flipped) {
                for (size_t i = 0; i < len; ++i) {
                    const uint8_t d = cl[i] ^ no[i];
                    for (unsigned bit = 0; d && bit < 8; ++bit) {
                        uint32_t p;
                        // The inverse of the mapping in draw_flips(): bit 5 of byte 1 gives 8 + 7
                        // - 5 = position 10. Differences beyond the codeword have no exponent and
                        // do not count as errors.
                        if ((d >> bit & 1) && ecc.exponent(static_cast<uint32_t>(i * 8 + 7 - bit), &p)) exps.push_back(p);
                    }
                }
            }
            // The check runs on the clean bytes, so flips cannot fail it; it tells whether the
            // stored chunk was written with matching parity. An erased chunk holds no parity hash
            // and is accepted without the check.
            const bool intact = is_erased || ecc.parity_matches(hash, cl + chunk);
            if (intact && exps.size() <= t) {
                if (is_erased) {
                    slot.data.insert(slot.data.end(), chunk, 0xFF);
                } else {
                    slot.data.insert(slot.data.end(), cl, cl + chunk);
                }
                // With hardware correction on, up to hwcap() errors are fixed silently: for a
                // capability of 8, eight errors post nothing and nine post a record. With it off,
                // a single error does. The data goes out corrected either way.
                if (!exps.empty() && (!hw || exps.size() > ecc.hwcap())) {
                    services.post(pipeline, ecc.record(tag, ecc.odd_syndromes(exps)));
                }
                continue;
            }
            // Uncorrectable: a pattern that would miscorrect is drawn again; a chunk whose stored bytes do
            // not check (torn, another layout, programmed twice) gets a drawn pattern of t + 1 errors.
            std::vector<uint32_t> odd = ecc.odd_syndromes(intact ? exps : draw(t + 1, false));
            // More than t errors can still look like a different pattern of t or fewer, which a
            // decoder would accept. Redraws keep the real error count if it is above t: with t =
            // 4, six flips are redrawn as six, a chunk without flips as five.
            for (unsigned tries = 0; ecc.decodes(odd) && tries < 16; ++tries) {
                odd = ecc.odd_syndromes(draw(std::max<size_t>(exps.size(), t + 1), false));
            }
            services.post(pipeline, ecc.record(tag, odd));
            // The bytes go out with their flips, cut to the data part, so the later chunks keep
            // their places in slot.data.
            slot.data.insert(slot.data.end(), no, no + chunk);
        }
    }
    // Runs last, since parity and erasure are judged on the bytes as stored. scramble() looks up
    // the flags by offset / unit, so after ECC, with one flag per chunk, unit has to equal
    // ecc.data_bytes() for them to line up.
    if (!slot.bypass) scramble(slot.data, slot.seed_words, unit, &erased);
}

}  // namespace nrvcard
