// The media side of one pipeline: decodes the NAND command interface (bank command words, address
// cycles, flush programs, read and program layouts, threshold words), runs each bank's FIFO in order
// against the NAND array, and keeps the per-bank submitted and completed counts.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media_state.h"

namespace nrvcard {

namespace {

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// m need not be a power of two but must not be 0: roundup(30, 8) is (30 + 7) / 8 * 8 = 32, and an
// exact multiple stays as it is.
uint32_t roundup(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

// The number of bits that can count v values: 64 gives 6, 65 gives 7, and both 0 and 1 give 0. v
// may be at most 2^31, the largest power the shift can reach.
unsigned log2_ceil(uint32_t v) {
    unsigned n = 0;
    while ((1u << n) < v) ++n;
    return n;
}

#if defined(__SSE2__)
// The part of a pair of pads (K, K + 1) of a row pair that belongs to the N data pads.
template <size_t N, size_t K>
__m128i pads_of(__m128i v) {
    // Lanes past N hold bytes of the next column, so they must stay out of the parity. With N = 3
    // the pair (0, 1) passes whole, (2, 3) keeps its low half for pad 2, and the pairs from 4 on
    // become zero, which does not change an XOR.
    if constexpr (N >= K + 2) return v;
    else if constexpr (N == K + 1) return _mm_move_epi64(v);
    else return _mm_setzero_si128();
}

// Pad k's eight bytes, the low or the high half of its pair, onto its page.
template <bool Store, size_t K>
void put8(uint8_t* to, __m128i pair) {
    __m128i v = K % 2 ? _mm_unpackhi_epi64(pair, pair) : pair;
    // ANDing with what the page holds lets a bit go from 1 to 0 but not back, as pads that already
    // carry data require.
    if constexpr (!Store) v = _mm_and_si128(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(to)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), v);
}

// Up to 8 pads, eight columns at a time: the eight bytes from each column's start (past N they belong to
// the next column) are the rows of a byte matrix whose transpose holds pad k's eight bytes in row k.
// Stops where the next eight would read past length; returns the columns done.
template <bool Store, size_t... K>
size_t deinterleave8(const uint8_t* in, size_t length, size_t columns, uint8_t* const* to, uint8_t* parity,
                     std::index_sequence<K...>) {
    constexpr size_t N = sizeof...(K);
    static_assert(N >= 1 && N <= 8);
    uint8_t* const out[N] = {to[K]...};
    size_t c = 0;
    // Each row is loaded as eight bytes even when N is smaller, so the last load must end inside
    // length. With N = 3, 24 columns and 72 bytes, the step at column 8 ends at 15 * 3 + 8 = 53
    // and runs; the one at 16 would end at 77, so the function returns 16 and the scalar loop does
    // the last eight columns.
    for (; c + 8 <= columns && (c + 7) * N + 8 <= length; c += 8) {
        const uint8_t* at = in + c * N;
        auto row = [&](size_t j) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + j * N)); };
        // Three rounds of interleaving, by 1, 2 and 4 bytes, transpose the 8 x 8 matrix. Each
        // result register then holds two pads: pad 0 in the low half of p01 and pad 1 in its high
        // half, and so on up to p67.
        const __m128i a0 = _mm_unpacklo_epi8(row(0), row(1)), a1 = _mm_unpacklo_epi8(row(2), row(3));
        const __m128i a2 = _mm_unpacklo_epi8(row(4), row(5)), a3 = _mm_unpacklo_epi8(row(6), row(7));
        const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
        const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
        const __m128i p01 = _mm_unpacklo_epi32(b0, b2), p23 = _mm_unpackhi_epi32(b0, b2);
        const __m128i p45 = _mm_unpacklo_epi32(b1, b3), p67 = _mm_unpackhi_epi32(b1, b3);
        const __m128i pairs[4] = {p01, p23, p45, p67};
        (put8<Store, K>(out[K] + c, pairs[K / 2]), ...);
        const __m128i x = _mm_xor_si128(_mm_xor_si128(pads_of<N, 0>(p01), pads_of<N, 2>(p23)),
                                        _mm_xor_si128(pads_of<N, 4>(p45), pads_of<N, 6>(p67)));
        // x still has the even pads' XOR in its low half and the odd pads' in its high half;
        // folding the two gives one parity byte for each of the eight columns.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(parity + c), _mm_xor_si128(x, _mm_unpackhi_epi64(x, x)));
    }
    return c;
}
#endif

// to[k][c] takes in[c * N + k] over the columns, parity[c] the XOR of column c: stored on pads that
// were erased, ANDed into pads that hold bits (programming only clears them). With N known the pads'
// pointers stay in registers and each column is loaded in one piece.
template <bool Store, size_t... K>
void deinterleave_n(const uint8_t* in, size_t length, size_t columns, uint8_t* const* to, uint8_t* parity,
                    std::index_sequence<K...>) {
    constexpr size_t n = sizeof...(K);
    size_t c = 0;
#if defined(__SSE2__)
    // The vector pass reports how many columns it finished and the loop below carries on from
    // there, so together they cover each column once. More than eight data pads go to the loop
    // alone.
    if constexpr (n <= 8) c = deinterleave8<Store>(in, length, columns, to, parity, std::index_sequence<K...>{});
#endif
    uint8_t* const out[n] = {to[K]...};
    for (in += c * n; c < columns; ++c, in += n) {
        uint8_t column[n];
        std::memcpy(column, in, n);
        if constexpr (Store) {
            ((out[K][c] = column[K]), ...);
        } else {
            ((out[K][c] &= column[K]), ...);
        }
        parity[c] = static_cast<uint8_t>((column[K] ^ ...));
    }
}

template <bool Store, size_t... Ns>
bool deinterleave_fixed(unsigned n, const uint8_t* in, size_t length, size_t columns, uint8_t* const* to,
                        uint8_t* parity, std::index_sequence<Ns...>) {
    // Tests n against 1 to 16 and stops at the first match, which turns the run-time pad count
    // into a compile-time one. The result is false, with nothing written, when none fits.
    return ((n == Ns + 1
                 ? (deinterleave_n<Store>(in, length, columns, to, parity, std::make_index_sequence<Ns + 1>{}), true)
                         : false) ||
            ...);
}

// The whole columns of n data pads out of in's length bytes.
template <bool Store>
void deinterleave(const uint8_t* in, size_t length, unsigned n, size_t columns, uint8_t* const* to, uint8_t* parity) {
    if (deinterleave_fixed<Store>(n, in, length, columns, to, parity, std::make_index_sequence<16>{})) return;
    // Takes the pad counts without a fixed version, such as 24. The placement is the same as in
    // deinterleave_n: byte c * n + k goes to column c of pad k.
    for (size_t c = 0; c < columns; ++c, in += n) {
        uint8_t x = 0;
        for (unsigned k = 0; k < n; ++k) {
            const uint8_t v = in[k];
            x ^= v;
            if constexpr (Store) {
                to[k][c] = v;
            } else {
                to[k][c] &= v;
            }
        }
        parity[c] = x;
    }
}

bool is_read(unsigned op) { return op == kOpRead || op == kOpReadOpen || op == kOpRead2 || op == kOpReadPlane; }
bool is_program(unsigned op) { return op == kOpProgram || op == kOpProgram2 || op == kOpProgramNote; }
// kOpReadOpen counts as a plane read but not as a two-plane op, so check_word accepts it on a
// single-plane part, while bank_cmd can still pair it into a stream when the part has two planes.
bool is_plane_read(unsigned op) { return op == kOpReadPlane || op == kOpReadOpen; }
bool is_two_plane(unsigned op) {
    return op == kOpRead2 || op == kOpProgram2 || op == kOpErase2 || op == kOpReadPlane;
}

// Three address cycles, low byte first: 0x34, 0x12, 0x01 give row 0x011234. There must be three
// bytes at c; for queued reads and erases the cycle count check in bank_cmd sees to that.
uint32_t row_of(const uint8_t* c) { return uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16; }

}  // namespace

// Banks and pads are capped at kMaxBanks and kMaxPads, the bounds of the tables they index. Pages
// per block and blocks are at least 1. decode_row masks rows with pages_per_block - 1, which needs
// a power of two.
MediaGeometry media_geometry(const CardConfig& config) {
    MediaGeometry g;
    g.banks = std::min<unsigned>(config.banks, kMaxBanks);
    g.banks_first_cs = config.banks_first_cs;
    g.total_pads = std::min<unsigned>(config.total_pads(), kMaxPads);
    const bool wide = config.data_pads == 24 && config.parity_pads == 1;
    g.padded_pads = wide ? 24 : roundup(g.total_pads, 8);
    g.lane_count = wide ? 24 : g.total_pads;
    g.pad_group = g.total_pads == 30 ? 10 : 4;
    g.pad_page_bytes = config.part.page_size + config.part.spare_size;
    g.pages_per_block = std::max<uint32_t>(config.part.pages_per_block, 1);
    g.log2_ppb = log2_ceil(g.pages_per_block);
    g.blocks = std::max<uint32_t>(config.part.blocks, 1);
    g.block_bits = log2_ceil(g.blocks);
    g.planes = config.part.planes == 2 ? 2 : 1;
    g.dialect = config.part.dialect;
    const EccConfig& e = config.ecc;
    // Data and parity are each rounded up to whole bytes and then to a multiple of 8. 4,112 data
    // bits are 514 bytes, taken as 520; 100 parity bits are 13 bytes, taken as 16; the raw chunk
    // is then 536. It is at least 8, since bank_cmd divides by it.
    const uint32_t chunk = roundup((e.data_bits + 7) / 8, 8);
    const uint32_t parity = e.codeword_bits > e.data_bits ? roundup((e.codeword_bits - e.data_bits + 7) / 8, 8) : 0;
    g.raw_chunk = e.t == 0 ? 8 : std::max<uint32_t>(chunk + parity, 8);
    return g;
}

Media::State::State(CardServices& s, unsigned p, NandArray& n)
    : services(s), pipeline(p), nand(n), geo(media_geometry(s.config())), direct(s, p, geo), ecc(s.config().ecc) {
    // Latencies count in threaded mode; otherwise an op is ready as soon as it heads its bank's
    // FIFO and, for a program, has its bytes. set_timed can change this later.
    timed = s.config().run_mode == RunMode::threaded;
    record_pads = geo.total_pads;
}

void Media::State::violation(const std::string& check, const std::string& detail, bool warning) {
    services.violation(check, detail, warning);
}

// The control register's value now, not a latch: the initialisation's writes clear a bypass that an
// earlier run of the driver set. Without seed words the keystream is the identity anyway.
bool Media::State::scrambler_off(uint32_t control) const {
    const uint32_t v = services.stored(pipeline, control);
    return (v & kScrambleBypass) || (v & kScrambleModeMask) == kScrambleRawRecovery ||
           !(services.stored(pipeline, media_reg::kCapabilities) & kCapScrambler);
}

bool Media::State::pad_enabled(unsigned pad) const {
    // One enable bit covers a whole group. With 30 pads the group is 10, so pad 12 hangs on bit 1;
    // with groups of 4 the same pad hangs on bit 3.
    const unsigned group = pad / geo.pad_group;
    return group < 32 && (pad_enable & (1u << group)) != 0;
}

// ---- Dispatch (fetch time) ----------------------------------------------------------------------------

void Media::State::write(uint32_t off, uint32_t value) {
    using namespace media_reg;
    if (off >= kBankAddr && off < kBankAddr + kBankAddrStride * kMaxBanks && (off - kBankAddr) % kBankAddrStride == 0) {
        const unsigned bank = (off - kBankAddr) / kBankAddrStride;
        // An address cycle must be the same byte on all four lanes: 0xA5 * 0x01010101 is
        // 0xA5A5A5A5. A mismatch is reported, but the low byte is still taken, so the bank's cycle
        // count stays in step with the writes.
        if ((value & 0xFF) * 0x01010101u != value) {
            violation("bank_addr.lanes", "bank " + std::to_string(bank) + " cycle " + hex(value));
        }
        if (bank < geo.banks) banks[bank].cycles.push_back(static_cast<uint8_t>(value));
        return;
    }
    if (off >= kFlushAddr && off < kFlushAddr + 24 && off % 4 == 0) {
        // Six words, three row cycles for each of two planes: offset 16 is plane 1, cycle 1.
        // Unlike the bank cycles these are overwritten in place, and flush_cmd takes whatever was
        // written last.
        const unsigned plane = (off - kFlushAddr) / 12, cycle = ((off - kFlushAddr) % 12) / 4;
        if ((value & 0xFF) * 0x01010101u != value) violation("flush_addr.lanes", "cycle " + hex(value));
        flush_addr[plane][cycle] = static_cast<uint8_t>(value);
        return;
    }
    if (off >= kEqData && off < kEqData + 4 * kDirectDataWords && off % 4 == 0) {
        // Held with its word index until a kEqBank write names the bank that gets it.
        eq_pending.emplace_back((off - kEqData) / 4, value);
        return;
    }
    switch (off) {
    case kReadLen0: read_len[0] = value; break;
    case kReadLen1: read_len[1] = value; break;
    case kCmdPadMask0: cmd_pad_mask[0] = value; break;
    case kCmdPadMask1: cmd_pad_mask[1] = value; break;
    case kBankCmd: bank_cmd(value); break;
    case kFlushCmd: flush_cmd(value); break;
    case kFlushLen0: flush_len[0] = value; break;
    case kFlushLen1: flush_len[1] = value; break;
    case kFlushPadMask0: flush_pad_mask[0] = value; break;
    case kFlushPadMask1: flush_pad_mask[1] = value; break;
    case kFlushRequest: flush_request(value); break;
    case kPktzLayout:
        if (prog_layout_planes == 2) {
            violation("program.layout", "more than two program layouts before flush_cmd");
            break;
        }
        // The layout write opens the plane's entry, and the data-pad and parity-pad writes that
        // follow go to the entry opened last. The layout therefore has to come first; flush_cmd
        // sets the count back to 0.
        prog_layout[prog_layout_planes++] = value;
        break;
    case kPktzDataPads: prog_data_pads[prog_layout_planes ? prog_layout_planes - 1 : 0] = value; break;
    case kPktzParityPad: prog_parity_pad[prog_layout_planes ? prog_layout_planes - 1 : 0] = value; break;
    case kDpktLayout:
        if (read_layout_planes == 2) {
            violation("read.layout", "more than two read layouts before a read");
            break;
        }
        // Same scheme as for programs: the data-pad and offset words that follow belong to this
        // entry, and the next read on the pipeline takes the layouts.
        read_layout[read_layout_planes++] = value;
        break;
    case kDpktDataPads: read_data_pads[read_layout_planes ? read_layout_planes - 1 : 0] = value; break;
    case kDpktOffset: read_offset[read_layout_planes ? read_layout_planes - 1 : 0] = value; break;
    case kPktzSeed: prog_seeds.push_back(value); break;
    case kDpktSeed: read_seeds.push_back(value); break;
    case kEqBank:
        if (value >= geo.banks) {
            violation("eq_bank.bank", "threshold words for bank " + std::to_string(value));
        } else {
            auto& q = banks[value].eq_queue;
            q.insert(q.end(), eq_pending.begin(), eq_pending.end());
        }
        // Cleared for a bad bank too, so rejected words do not slip into the next upload.
        eq_pending.clear();
        break;
    case kCountClear:
        // Only a write of 0 clears; other values leave the counts alone.
        if (value == 0) {
            for (BankState& b : banks) b.submitted = b.completed = 0;
        }
        break;
    case kPadEnable: pad_enable = value; break;
    case kTotalPads:
        if (value > geo.total_pads) {
            violation("total_pads.range", "0x1538 written " + std::to_string(value) + " with " +
                                              std::to_string(geo.total_pads) + " pads configured");
            break;
        }
        record_pads = value;
        break;
    case kDirectEnable: direct.write_enable(value); break;
    case kDirect: direct.write(value); break;
    // Other offsets have no effect here. Where their values matter they are looked up at the time
    // of use through services.stored, as scrambler_off and latency do.
    default: break;
    }
}

// Checks a bank or flush command word; false refuses it (it is neither queued nor counted).
bool Media::State::check_word(uint32_t word, bool flush, unsigned* bank, unsigned* op) {
    using namespace cmd_word;
    const char* reg = flush ? "flush_cmd" : "bank_cmd";
    *bank = word >> kBankShift;
    *op = word & kOpMask;
    // Failures are gathered in ok instead of returning at once, so one word can report several
    // violations. The bank range is the exception, because the bank-enable test after it shifts by
    // *bank.
    bool ok = true;
    const uint32_t ones = (word >> kOnesShift) & kOnesMask;
    const uint32_t want_ones = (!flush && *op == kOpReset) ? kResetOnes : kOnesMask;
    if ((word & kBit27) || (word & kBit20) || ones != want_ones || ((word >> kOnes2Shift) & kFieldMask) != kFieldMask) {
        violation(std::string(reg) + ".fixed_bits", hex(word));
        ok = false;
    }
    const uint32_t hi = (word >> kRebuildHiShift) & kFieldMask, lo = (word >> kRebuildLoShift) & kFieldMask;
    // The pad number appears twice in the word and both copies must agree, either on the
    // no-rebuild value or on a configured pad.
    if (hi != lo || (hi != kNoRebuildPad && hi >= geo.total_pads)) {
        violation(std::string(reg) + ".rebuild_pad", hex(word));
        ok = false;
    }
    static constexpr bool kBankOps[16] = {1, 0, 1, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 0};
    static constexpr bool kFlushOps[16] = {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    // The two tables have no op in common, so an op sent to the wrong one of the two registers is
    // refused.
    if (!(flush ? kFlushOps : kBankOps)[*op]) {
        violation(std::string(reg) + ".op", "op " + std::to_string(*op) + " in " + hex(word));
        ok = false;
    } else if (is_two_plane(*op) && geo.planes != 2) {
        violation(std::string(reg) + ".op", "two-plane op " + std::to_string(*op) + " on a single-plane part");
        ok = false;
    } else if (is_two_plane(*op) && (geo.dialect < 1 || geo.dialect > 3)) {
        violation(std::string(reg) + ".unsupported", "two-plane op " + std::to_string(*op) + " of dialect " +
                                                         std::to_string(geo.dialect));
        ok = false;
    }
    if (flush && !(word & kReport)) {
        violation("flush_cmd.report", hex(word));
        ok = false;
    }
    if (*bank >= geo.banks) {
        violation(std::string(reg) + ".bank_range", "bank " + std::to_string(*bank) + " of " + std::to_string(geo.banks));
        return false;
    }
    if (!((services.stored(pipeline, media_reg::kBankEnable) >> *bank) & 1)) {
        violation(std::string(reg) + ".bank_disabled", "bank " + std::to_string(*bank) + " not in bank_enable");
        ok = false;
    }
    return ok;
}

// Turns a command word into a queued op. What later register writes can change, such as masks,
// lengths, layouts and seeds, is copied or moved into the op or its slot here, because the op may
// run much later.
void Media::State::bank_cmd(uint32_t word) {
    unsigned b, opcode;
    // check_word sets b and opcode before its first test, so the refusal path can use both even
    // for a bad word.
    const bool ok = check_word(word, false, &b, &opcode);
    // A refused read still takes the layout and seed words written for it, so the next read starts clean.
    auto refuse = [&] {
        if (b < geo.banks) end_stream(b);
        if (is_read(opcode)) {
            read_layout_planes = 0;
            read_seeds.clear();
        }
    };
    if (b >= geo.banks) return refuse();
    BankState& bank = banks[b];
    BankOp op;
    // Moved out before the refusal below, so the next command on the bank starts with no cycles
    // left over.
    op.cycles = std::move(bank.cycles);
    bank.cycles.clear();
    if (!ok) return refuse();

    // Expected address cycles, two for a column and three for a row. kOpReadOpen has two valid
    // forms: the column alone, which uses the page already open, or a full address of five.
    unsigned want[2] = {0, 0};
    unsigned choices = 1;
    switch (opcode) {
    case kOpRead: want[0] = 5; break;
    case kOpErase: want[0] = 3; break;
    case kOpReadOpen: want[0] = 2; want[1] = 5; choices = 2; break;
    case kOpRead2: want[0] = 20; break;
    case kOpErase2: want[0] = 6; break;
    case kOpReadPlane: want[0] = geo.dialect == 1 ? 5 : 7; break;
    case kOpThresholds: {
        // Here the count depends on a stored register: 3 with the row bit, 5 with the column bit
        // as well, and 0 without the row bit.
        const uint32_t up = services.stored(pipeline, media_reg::kEqUpload);
        if (up & kEqUploadRow) want[0] = 3 + ((up & kEqUploadColumn) ? 2 : 0);
        break;
    }
    default: break;   // reset, barrier: no cycles
    }
    const unsigned got = static_cast<unsigned>(op.cycles.size());
    if (got != want[0] && (choices < 2 || got != want[1])) {
        violation("bank_addr.count", "op " + std::to_string(opcode) + " on bank " + std::to_string(b) + " took " +
                                         std::to_string(got) + " address cycles");
        return refuse();
    }
    op.word = word;
    op.op = opcode;
    op.report = (word & cmd_word::kReport) != 0;
    op.rebuild_pad = (word >> cmd_word::kRebuildHiShift) & cmd_word::kFieldMask;
    op.pad_mask[0] = cmd_pad_mask[0];
    op.pad_mask[1] = cmd_pad_mask[1];
    // Plane reads of one page form one stream: the second takes no layout of its own (G39).
    const bool per_plane = geo.planes == 2 && is_plane_read(opcode);
    op.read_len[0] = read_len[0];
    op.read_len[1] = opcode == kOpRead2 ? read_len[1] : 0;
    // Second half of a pair: the first plane read left its slot in fetch_stream, and this one
    // joins it as part 1. If a new layout was written in between, this is a new read instead, and
    // the waiting stream is ended as a single plane.
    if (bank.fetch_stream && per_plane && read_layout_planes == 0) {
        op.slot = bank.fetch_stream;
        op.part = 1;
        bank.fetch_stream = nullptr;
    } else {
        end_stream(b);
    }
    if (is_read(opcode) && !op.slot) {
        auto slot = new_slot();
        slot->bank = b;
        slot->op = opcode;
        slot->rebuild_pad = op.rebuild_pad;
        slot->seed_words = std::move(read_seeds);
        read_seeds.clear();
        slot->planes = read_layout_planes;
        slot->ecc = ecc_on();
        slot->bypass = scrambler_off(media_reg::kDpktScrambleCtl);
        uint32_t length = 0;
        for (unsigned p = 0; p < read_layout_planes; ++p) {
            slot->layout[p] = read_layout[p];
            slot->data_pad_mask[p] = read_data_pads[p];
            slot->offset_word[p] = read_offset[p];
            // The low 16 bits of a layout word count units of 8 bytes.
            length += (read_layout[p] & 0xFFFF) * 8;
        }
        if (read_layout_planes == 0) violation("read.layout", "read on bank " + std::to_string(b) + " without a layout");
        read_layout_planes = 0;
        // Chunk tags follow fetch order, not execution order.
        slot->first_chunk_tag = chunk_tag;
        // Advances by the chunks this read covers: 2,304 bytes with a raw chunk of 1,152 take two
        // tags. The mask wraps the tag.
        chunk_tag = (chunk_tag + length / geo.raw_chunk) & kChunkTagMask;
        if (per_plane && slot->planes == 2) {
            slot->parts = 2;
            // The bank and the op keep plain pointers while slots owns the object. Moving the
            // unique_ptr does not move the slot itself, and pop_read_slot holds back until the
            // slot is filled, so a queued read still finds it.
            bank.fetch_stream = slot.get();
        }
        op.slot = slot.get();
        slots.push_back(std::move(slot));
    }
    if (opcode == kOpThresholds) {
        // The op takes the words queued so far; words sent by a later kEqBank write belong to the
        // next threshold op.
        op.thresholds = std::move(bank.eq_queue);
        bank.eq_queue.clear();
    }
    // Counted when accepted, not when run, and the new count becomes the op's tag, which
    // post_failure reports. Refused words have returned by now, so they leave no gap in the tags.
    bank.submitted = (bank.submitted + 1) & kCountMask;
    op.tag = bank.submitted;
    enqueue(b, std::move(op));
}

// Arms a program without queueing it: the bank's FIFO and submitted count change only at
// flush_request. Layouts and seeds are consumed even when the word is refused, so they cannot
// attach to the next program.
void Media::State::flush_cmd(uint32_t word) {
    unsigned b, opcode;
    const unsigned planes = prog_layout_planes;
    prog_layout_planes = 0;
    if (!check_word(word, true, &b, &opcode)) {
        prog_seeds.clear();
        return;
    }
    // Shared between the armed list and, after the request, the op in the FIFO; execute() looks at
    // the share count before it recycles the buffers.
    auto p = std::make_shared<ArmedProgram>();
    p->bank = b;
    p->command = word;
    p->op = opcode;
    p->seed_words = std::move(prog_seeds);
    prog_seeds.clear();
    p->ecc = ecc_on() && ecc.enabled();
    p->bypass = scrambler_off(media_reg::kPktzScrambleCtl);
    for (unsigned i = 0; i < 2; ++i) {
        if (i < planes) {
            p->layout[i] = prog_layout[i];
            p->data_pad_mask[i] = prog_data_pads[i];
            p->parity_pad[i] = prog_parity_pad[i];
            p->expected[i] = size_t(prog_layout[i] & 0xFFFF) * 8;
        }
        p->flush_len[i] = flush_len[i];
        p->pad_mask[i] = flush_pad_mask[i];
        p->rows[i] = row_of(flush_addr[i]);
    }
    if (planes == 0) violation("program.layout", "flush_cmd on bank " + std::to_string(b) + " without a layout");
    if (p->ecc) {
        // The layout word counts the plane's raw bytes; the packetizer delivers the data bytes of its whole chunks.
        const size_t raw = p->expected[0] + p->expected[1], rc = ecc.raw_bytes();
        // With 1,152 raw and 1,024 data bytes per chunk, 2,400 raw bytes are two chunks and 96
        // over: 2 * 1,024 + 96 = 2,144 bytes to wait for. The min bounds the remainder at one
        // chunk's data.
        p->expected[0] = raw / rc * ecc.data_bytes() + std::min<size_t>(raw % rc, ecc.data_bytes());
        // With ECC both planes gather in data[0], since a chunk may cross from one plane to the
        // other; exec_program splits the raw bytes again by layout.
        p->expected[1] = 0;
    }
    for (unsigned i = 0; i < 2; ++i) {
        if (!p->expected[i]) continue;
        // Buffers of finished programs are taken again for their capacity, which saves an
        // allocation per program.
        if (!program_buffers.empty()) {
            p->data[i] = std::move(program_buffers.back());
            program_buffers.pop_back();
            p->data[i].clear();
        }
        p->data[i].reserve(p->expected[i]);
    }
    // Packetizer output that ran ahead of the arming belongs to this program.
    const uint8_t* bytes = program_spill.data();
    size_t length = program_spill.size();
    // feed_program moves bytes on and leaves in length what the program did not want. From 5,000
    // spilled bytes a program expecting 4,096 leaves 904, so the erase below drops the first 4,096
    // and keeps the rest for the next program.
    feed_program(*p, bytes, length);
    program_spill.erase(program_spill.begin(), program_spill.end() - static_cast<std::ptrdiff_t>(length));
    HoldupJournal& journal = nand.journal();
    journal.set_flush(pipeline, flush_on_cut());
    p->journal = journal.arm(pipeline, *p, pad_enable);
    // A program filled wholly from the spill gets its data into the journal now; otherwise
    // program_input does it once the last bytes have arrived.
    if (p->complete()) journal.fill(p->journal, *p);
    armed.push_back(std::move(p));
}

void Media::State::flush_request(uint32_t value) {
    if (value != kFlushRequestValue) {
        violation("flush_request.value", "0xD0C written " + hex(value));
        return;
    }
    // Requests go to armed programs in arming order. The search starts at armed_requested, the
    // number of entries at the front already requested, so those are not scanned again; the min
    // keeps the start within the list.
    size_t at = std::min(armed_requested, armed.size());
    while (at < armed.size() && armed[at]->requested) ++at;
    armed_requested = at;
    if (at == armed.size()) {
        violation("flush_request.none_armed", "55 without an armed program");
        return;
    }
    ++armed_requested;
    ArmedProgram& p = *armed[at];
    p.requested = true;
    end_stream(p.bank);
    BankState& bank = banks[p.bank];
    // The program is counted and tagged now, so its place among the bank's other ops is set by the
    // request, not by the arming.
    bank.submitted = (bank.submitted + 1) & kCountMask;
    BankOp op;
    op.word = p.command;
    op.op = p.op;
    op.report = true;
    op.tag = bank.submitted;
    op.program = armed[at];
    nand.journal().request(p.journal);
    enqueue(p.bank, std::move(op));
}

// A plane read whose second half never came: the read is its first half alone.
void Media::State::end_stream(unsigned bank) {
    BankState& b = banks[bank];
    // Runs for a bank command that does not complete the pair, refused or not, and for a program
    // request. With no stream waiting it does nothing.
    if (!b.fetch_stream) return;
    violation("read.plane_missing", "bank " + std::to_string(bank) + ": a command came between the plane reads of one page");
    b.fetch_stream->parts = 1;
    // Its first half may have run already; nothing that follows on the bank would finish it.
    if (b.stream_slot == b.fetch_stream) finish_stream(bank);
    b.fetch_stream = nullptr;
}

std::unique_ptr<ReadSlot> Media::State::new_slot() {
    if (spare_slots.empty()) return std::make_unique<ReadSlot>();
    std::unique_ptr<ReadSlot> slot = std::move(spare_slots.back());
    spare_slots.pop_back();
    // The two large buffers are taken out before the slot is reset to its defaults, then put back
    // empty, so their memory is reused while no field of the former read survives.
    std::vector<uint8_t> raw = std::move(slot->raw), data = std::move(slot->data);
    *slot = ReadSlot{};
    raw.clear();
    data.clear();
    slot->raw = std::move(raw);
    slot->data = std::move(data);
    return slot;
}

void Media::State::enqueue(unsigned bank, BankOp op) {
    BankState& b = banks[bank];
    // Erases enter the journal here, programs already at flush_cmd. The handle must be in the op
    // before it moves into the FIFO, since execute() drops the journal entry through it.
    if (op.op == kOpErase || op.op == kOpErase2) {
        nand.journal().set_flush(pipeline, flush_on_cut());
        op.journal = nand.journal().erase(pipeline, bank, op.op, op.cycles, op.pad_mask, pad_enable);
    }
    b.fifo.push_back(std::move(op));
    // Size 1 means the bank had nothing queued, so the op's clock starts now. Otherwise execute()
    // starts it when the op ahead is done.
    if (timed && b.fifo.size() == 1) start_head(bank, services.now());
}

void Media::State::feed_program(ArmedProgram& p, const uint8_t*& bytes, size_t& length) {
    // Fills plane 0 before plane 1 and advances the caller's pointer and length by what was taken.
    // With 100 and 50 bytes expected, an input of 120 gives them 100 and 20 and leaves length at
    // 0.
    for (unsigned i = 0; i < 2 && length; ++i) {
        const size_t need = p.expected[i] > p.data[i].size() ? p.expected[i] - p.data[i].size() : 0;
        const size_t take = std::min(need, length);
        p.data[i].insert(p.data[i].end(), bytes, bytes + take);
        bytes += take;
        length -= take;
    }
}

// ---- Execution --------------------------------------------------------------------------------------

uint64_t Media::State::latency(const BankOp& op) const {
    uint32_t reg = 0;
    if (is_read(op.op)) reg = media_reg::kTimingRead;
    else if (is_program(op.op)) reg = media_reg::kTimingProgram;
    else if (op.op == kOpErase || op.op == kOpErase2) reg = media_reg::kTimingErase;
    // Reset, barrier and threshold ops have no timing register and take no time.
    if (!reg) return 0;
    const uint64_t ticks = services.stored(pipeline, reg);
    uint64_t hz = services.stored(pipeline, media_reg::kTickClock);
    // A clock register of 0 would divide by zero, so the default rate stands in. 1,000 ticks at
    // 100,000,000 Hz come to a 100,000th of kTimeUnitsPerSecond.
    if (!hz) hz = kDefaultTickHz;
    return ticks * kTimeUnitsPerSecond / hz;
}

void Media::State::start_head(unsigned bank, uint64_t now) {
    BankState& b = banks[bank];
    BankOp& op = b.fifo.front();
    // The caller ensures the FIFO is not empty. A head keeps the finish time it was first given,
    // and a program still waiting for bytes does not start its clock.
    if (op.started || (op.program && !op.program->complete())) return;
    op.started = true;
    // With now at 100, next_free at 150 and a latency of 50, the op is done at 200: the ops of one
    // bank run back to back and do not overlap.
    op.done_at = std::max(now, b.next_free) + latency(op);
    b.next_free = op.done_at;
}

bool Media::State::head_ready(unsigned bank, uint64_t now) {
    BankState& b = banks[bank];
    if (b.fifo.empty() || b.hung) return false;
    FaultWhere at;
    at.pipeline = static_cast<int>(pipeline);
    at.bank = static_cast<int>(bank);
    at.chip_select = bank >= geo.banks_first_cs ? 1 : 0;   // a hung chip hangs each of its banks
    if (auto f = services.take_fault(FaultKind::hung_bank, at)) {
        // A fault that is not sticky is remembered in hung, so the bank stays stopped until
        // clear() replaces its state. A sticky one is asked for again on the next call.
        if (!f->sticky) b.hung = true;
        return false;
    }
    BankOp& op = b.fifo.front();
    if (op.program && !op.program->complete()) return false;
    if (timed) {
        // Gives a program whose bytes came late its finish time; on a head already started it
        // changes nothing.
        start_head(bank, now);
        if (op.done_at > now) return false;
    }
    return true;
}

bool Media::State::run(uint64_t now) {
    // Runs at most one op per call. The search begins at rr, the bank after the one served last,
    // so a busy bank cannot starve the others: with four banks and rr at 2 the order is 2, 3, 0,
    // 1.
    for (unsigned i = 0; i < geo.banks; ++i) {
        const unsigned b = (rr + i) % geo.banks;
        if (!head_ready(b, now)) continue;
        BankOp op = std::move(banks[b].fifo.front());
        // Taken off before execute(), which at its end starts the clock of whatever is then at the
        // front.
        banks[b].fifo.pop_front();
        rr = (b + 1) % geo.banks;
        execute(b, op);
        return true;
    }
    return false;
}

bool Media::State::decode_row(unsigned bank, uint32_t row, unsigned* target, uint32_t* block, uint32_t* page) {
    // On a two-plane part of dialect 2 the plane select bit is dropped first, since it would
    // otherwise end up in the page or block number.
    if (geo.dialect == 2 && geo.planes == 2) row &= ~plane_select_bit();
    *page = row & (geo.pages_per_block - 1);
    // With 128 pages per block, row 643 (0x283) is page 3 of block 5. With 4,096 blocks, block
    // number 4,101 has bit 12 set and so means block 5 on the second chip select.
    uint32_t blk = row >> geo.log2_ppb;
    unsigned cs = bank >= geo.banks_first_cs ? 1 : 0;
    if (blk & (1u << geo.block_bits)) {
        cs = 1;   // the upper-chip bit selects the second chip select
        blk &= ~(1u << geo.block_bits);
    }
    if (blk >= geo.blocks) {
        violation("bank_addr.row", "row " + hex(row) + " beyond the part's " + std::to_string(geo.blocks) + " blocks");
        return false;
    }
    *target = pipeline * 16 + cs * 8 + bank;
    *block = blk;
    return true;
}

// Decides one pad's status, in order of precedence: a dead pad, a write-protected pad, a fault
// that already hit the whole operation, then a new failure of the asked kind. The caller passes
// the same wide for each pad of an operation, so a fault found on one pad can carry over to those
// after it.
uint8_t Media::State::media_fault(FaultKind failure, unsigned bank, uint32_t block, uint32_t row, unsigned pad,
                                  std::optional<Fault>& wide) {
    FaultWhere at;
    at.pipeline = static_cast<int>(pipeline);
    at.bank = static_cast<int>(bank);
    at.block = static_cast<int>(block);
    // The row narrows the match for program failures alone; an erase covers a whole block and
    // passes 0 here.
    at.row = failure == FaultKind::program_failure ? static_cast<int>(row) : any;
    at.pad = static_cast<int>(pad);
    at.chip_select = bank >= geo.banks_first_cs ? 1 : 0;
    FaultWhere pad_at = at;
    // Dead and protected pads are matched without block or row, as these conditions do not depend
    // on the address.
    pad_at.block = any;
    pad_at.row = any;
    if (auto f = services.take_fault(FaultKind::dead_pad, pad_at)) return f->status;
    if (auto f = services.take_fault(FaultKind::write_protected_pad, pad_at)) {
        return f->status ? f->status : kStatusProtected;
    }
    if (wide) return wide->status ? wide->status : kStatusFail;
    if (auto f = services.take_fault(failure, at)) {
        // A fault of the whole bank or chip fails every pad of this operation, one-shot or not.
        if (f->where.pad == any) wide = f;
        return f->status ? f->status : kStatusFail;
    }
    return kStatusGood;
}

void Media::State::execute(unsigned bank, BankOp& op) {
    // Compared after note_media_op: if the pipeline was cleared meanwhile, the counts and lists
    // below belong to a new run and must not be touched.
    const uint64_t gen = generation;
    // An op that does not continue the open read stream closes it, so the stream's data is
    // finished before the bank moves on.
    if (banks[bank].stream_slot && op.slot != banks[bank].stream_slot) finish_stream(bank);
    std::vector<uint8_t> status = std::move(status_spare);
    // Two rows, one per plane, with each pad starting as good; the exec methods then write the
    // pads they address.
    status.assign(2 * status_row_bytes(), kStatusGood);
    bool media_op = false;
    if (is_program(op.op) || op.op == kOpErase || op.op == kOpErase2) {
        FaultWhere at;
        at.pipeline = static_cast<int>(pipeline);
        at.bank = static_cast<int>(bank);
        // Asked before the op changes anything, so cut() receives it still unexecuted. After a cut
        // this method returns without counting or reporting the op.
        if (auto f = services.take_fault(FaultKind::power_cut, at)) {
            cut(f->power_cut, bank, &op);
            return;
        }
    }
    switch (op.op) {
    case kOpReset: exec_reset(bank, op, status); break;
    case kOpErase:
    case kOpErase2: exec_erase(bank, op, status); media_op = true; break;
    case kOpRead:
    case kOpRead2:
    case kOpReadOpen:
    case kOpReadPlane: exec_read(bank, op); break;
    case kOpThresholds: exec_thresholds(bank, op); break;
    case kOpProgram:
    case kOpProgram2:
    case kOpProgramNote: exec_program(bank, op, status); media_op = true; break;
    default: break;   // barrier
    }
    // Done: no power-cut flush runs it again.
    nand.journal().drop(op.journal);
    if (op.program) nand.journal().drop(op.program->journal);
    if (media_op) {
        services.note_media_op();
        if (generation != gen) return;   // a power cut or reset took the pipeline away mid-operation
    }
    BankState& b = banks[bank];
    // The failure record is posted ahead of the count that includes the op, so whoever takes the
    // records in order meets the failure first.
    if (!is_read(op.op)) post_failure(bank, op.tag, status);
    status_spare = std::move(status);
    b.completed = (b.completed + 1) & kCountMask;
    if (op.report) post_count(bank);
    if (op.program) {
        // Programs of different banks can finish out of arming order, so the entry may sit
        // anywhere in the list. armed_full and armed_requested count entries at the front, and
        // each drops by one when the removed entry was among them.
        auto it = std::find(armed.begin(), armed.end(), op.program);
        if (it != armed.end()) {
            const auto at = static_cast<size_t>(it - armed.begin());
            if (at < armed_full) --armed_full;
            if (at < armed_requested) --armed_requested;
            armed.erase(it);
        }
        // With the list entry gone, a count of 1 means this op is the last holder and the buffers
        // can be moved out.
        if (op.program.use_count() == 1) {
            for (std::vector<uint8_t>& d : op.program->data) {
                if (program_buffers.size() < kSpareProgramBuffers && d.capacity()) {
                    program_buffers.push_back(std::move(d));
                }
            }
        }
    }
    if (timed && !b.fifo.empty()) start_head(bank, services.now());
}

void Media::State::exec_reset(unsigned bank, BankOp& op, std::vector<uint8_t>& status) {
    BankState& b = banks[bank];
    // The open page is forgotten, so a column-only kOpReadOpen after a reset is a violation until
    // a read with a full address opens a page again.
    b.page_valid = false;
    b.programmed_since_read = false;
    std::optional<Fault> wide;
    for (unsigned pad = 0; pad < geo.total_pads; ++pad) {
        if (!(op.pad_mask[1] & (1u << pad)) || !pad_enabled(pad)) continue;
        FaultWhere at;
        at.pipeline = static_cast<int>(pipeline);
        at.bank = static_cast<int>(bank);
        at.pad = static_cast<int>(pad);
        if (auto f = services.take_fault(FaultKind::dead_pad, at)) {
            status[pad] = f->status;
        } else if (wide || (wide = services.take_fault(FaultKind::reset_failure, at))) {
            // A reset failure that names no pad stays in wide and fails the remaining pads too;
            // one aimed at a single pad is cleared so that the next pad asks again.
            status[pad] = wide->status ? wide->status : kStatusFail;
            if (wide->where.pad != any) wide.reset();
        }
    }
}

// Plane p of a two-plane op: its row's block must be the pair's even block plus p, same page.
bool Media::State::check_plane_rows(unsigned bank, const uint32_t rows_in[2]) {
    const uint32_t plain = geo.dialect == 2 ? ~plane_select_bit() : 0xFFFFFFFFu;
    const uint32_t rows[2] = {rows_in[0] & plain, rows_in[1] & plain};
    const uint32_t b0 = rows[0] >> geo.log2_ppb, b1 = rows[1] >> geo.log2_ppb;
    const uint32_t page_mask = geo.pages_per_block - 1;
    // Blocks 6 and 7 with the same page pass. Blocks 7 and 8 fail, as the first must be even and
    // the second its odd neighbour.
    if ((b0 & 1) || b1 != (b0 | 1) || (rows[0] & page_mask) != (rows[1] & page_mask)) {
        violation("bank_addr.planes", "bank " + std::to_string(bank) + " plane rows " + hex(rows[0]) + " / " +
                                          hex(rows[1]) + " are not one two-plane pair");
        return false;
    }
    return true;
}

void Media::State::exec_erase(unsigned bank, BankOp& op, std::vector<uint8_t>& status, uint64_t partial) {
    const unsigned row_bytes = status_row_bytes();
    const bool two = op.op == kOpErase2;
    uint32_t rows[2] = {row_of(op.cycles.data()), two ? row_of(&op.cycles[3]) : 0};
    // Checked before either plane is touched, so a bad pair erases nothing.
    if (two && !check_plane_rows(bank, rows)) return;
    std::optional<Fault> wide;
    for (unsigned p = 0; p < (two ? 2u : 1u); ++p) {
        unsigned target;
        uint32_t block, page;
        if (!decode_row(bank, rows[p], &target, &block, &page)) return;
        // Single plane: the only mask is cmd_pad_mask1; two-plane: one mask per plane.
        const uint32_t mask = two ? op.pad_mask[p] : op.pad_mask[1];
        uint32_t erase_mask = 0;
        for (unsigned pad = 0; pad < geo.total_pads; ++pad) {
            if (!(mask & (1u << pad)) || !pad_enabled(pad)) continue;
            const uint8_t st = media_fault(FaultKind::erase_failure, bank, block, 0, pad, wide);
            status[p * row_bytes + pad] = st;
            // Pads that report a failure are left out of the erase mask.
            if (st == kStatusGood) erase_mask |= 1u << pad;
        }
        if (!partial) {
            nand.erase(target, block, erase_mask);
            continue;
        }
        // Partly erased: a seeded part of the block's pages lose their bits, the others keep them.
        SeededRng r(partial + p);
        for (uint32_t pgi = 0; pgi < geo.pages_per_block; ++pgi) {
            NandArray::Page* pg = nand.page(target, nand_row(block, pgi));
            // Pages with nothing stored are passed over without a draw. The generator is seeded
            // with partial + p, so the same seed on the same block picks the same pages.
            if (!pg || r.below(2)) continue;
            for (unsigned pad = 0; pad < pg->pads.size(); ++pad) {
                if (erase_mask & (1u << pad)) pg->pads[pad].clear();
            }
            // An emptied pad counts as erased, and the page stays programmed while at least one
            // pad still holds data.
            pg->pads_programmed &= ~erase_mask;
            pg->programmed = pg->pads_programmed != 0;
        }
    }
}

// Column and row of each plane a read addresses, by op and dialect; false when it cannot be decoded.
bool Media::State::read_address(unsigned bank, const BankOp& op, uint32_t columns[2], uint32_t rows[2],
                                unsigned* planes) {
    const std::vector<uint8_t>& c = op.cycles;
    // Columns arrive low byte first, like rows. The fixed indexes below are in range because
    // bank_cmd has checked the number of cycles for the op and dialect.
    auto col = [&](size_t i) { return uint32_t(c[i]) | uint32_t(c[i + 1]) << 8; };
    BankState& b = banks[bank];
    *planes = 1;
    switch (op.op) {
    case kOpRead:
        columns[0] = col(0);
        rows[0] = row_of(&c[2]);
        return true;
    case kOpReadOpen:
        columns[0] = col(0);
        // Five cycles name the page; two give the column alone and take the row from the page
        // register that the last addressed read left.
        if (c.size() == 5) {
            rows[0] = row_of(&c[2]);
            return true;
        }
        if (!b.page_valid) {
            violation("read.no_open_page", "op 8 on bank " + std::to_string(bank) + " with no page open");
            return false;
        }
        rows[0] = b.page_row;
        return true;
    case kOpReadPlane:   // dialect 1: column, row; 2: column 0, row, column; 3: column, row, column again
        columns[0] = geo.dialect == 2 ? col(5) : col(0);
        rows[0] = row_of(&c[2]);
        // A break here or in the next case leads to the sequence violation after the switch.
        if (geo.dialect == 3 && col(5) != columns[0]) break;
        return true;
    case kOpRead2:
        *planes = 2;
        if (geo.dialect == 1) {
            // (column 0, row 0, column 1, row 1) twice
            columns[0] = col(0), rows[0] = row_of(&c[2]), columns[1] = col(5), rows[1] = row_of(&c[7]);
            if (!std::equal(c.begin(), c.begin() + 10, c.begin() + 10)) break;
        } else if (geo.dialect == 2) {
            // row 0, row 1, then (column 0, row, column) for plane 0 and plane 1
            rows[0] = row_of(&c[0]), rows[1] = row_of(&c[3]), columns[0] = col(11), columns[1] = col(18);
            if (row_of(&c[8]) != rows[0] || row_of(&c[15]) != rows[1] || col(6) != 0 || col(13) != 0) break;
        } else {
            // row 0, row 1, column 0, row 0, column 0, column 1, row 1, column 1
            rows[0] = row_of(&c[0]), rows[1] = row_of(&c[3]), columns[0] = col(6), columns[1] = col(13);
            if (row_of(&c[8]) != rows[0] || col(11) != columns[0] || row_of(&c[15]) != rows[1] ||
                col(18) != columns[1]) {
                break;
            }
        }
        return check_plane_rows(bank, rows);
    default: break;
    }
    violation("bank_addr.sequence", "op " + std::to_string(op.op) + " on bank " + std::to_string(bank) +
                                        ": repeated address cycles differ");
    return false;
}

void Media::State::read_plane(unsigned bank, const BankOp& op, unsigned p, uint32_t column, uint32_t row,
                              uint32_t mask, uint32_t transfer, std::vector<PlaneRead>& planes,
                              ReadCells& cells) {
    ReadSlot& slot = *op.slot;
    PlaneRead pr;
    uint32_t page;
    // A row that cannot be decoded does not stop the read: the plane is added with no page, the
    // same as for a page that was not programmed.
    const bool addressed = decode_row(bank, row, &pr.target, &pr.block, &page);
    pr.row = nand_row(pr.block, page);
    pr.page = addressed ? nand.page(pr.target, pr.row) : nullptr;
    if (pr.page && !pr.page->programmed) pr.page = nullptr;
    pr.mask = mask;
    // The per-pad questions are skipped when no dead-pad fault can occur.
    const bool dead_pads = pr.page && services.may_fault(FaultKind::dead_pad);
    for (unsigned pad = 0; pad < geo.total_pads && dead_pads; ++pad) {
        if (!(pr.page->pads_programmed & (1u << pad))) continue;
        FaultWhere at;
        at.pipeline = static_cast<int>(pipeline);
        at.bank = static_cast<int>(bank);
        at.pad = static_cast<int>(pad);
        at.chip_select = bank >= geo.banks_first_cs ? 1 : 0;
        if (services.take_fault(FaultKind::dead_pad, at)) pr.dead |= 1u << pad;
    }
    const uint32_t m = (slot.layout[p] & 0xFFFF) * 8;
    const uint32_t dpm = slot.data_pad_mask[p];
    pr.data_pads = dpm;
    const unsigned n = static_cast<unsigned>(std::popcount(dpm));
    // Position this entry is about to get in planes; the cells added below refer to it by this
    // number.
    const uint8_t index = static_cast<uint8_t>(planes.size());
    planes.push_back(pr);
    if (n == 0) {
        violation("read.layout", "read layout with an empty data-pad mask");
        return;
    }
    if (pr.page && dpm != pr.page->data_pad_mask) {
        violation("read.pad_layout", "read data-pad mask " + hex(dpm) + " differs from the program's " +
                                         hex(pr.page->data_pad_mask), true);
    }
    // Raw offset = column x N + D (section of the page layout). The pads send the columns the length
    // register names, counted from the column cycles; bytes beyond them were never transferred.
    const uint32_t d = slot.offset_word[p] & 0x7F;
    // Columns each pad must send, rounded up: an offset of 16 and 4,096 bytes over 8 pads need
    // (4,112 + 7) / 8 = 514.
    const uint64_t needed = (uint64_t(d) + m + n - 1) / n;
    if (needed > transfer || transfer > geo.pad_page_bytes) {
        violation("read.length", "bank " + std::to_string(bank) + ": " + std::to_string(needed) +
                                     " columns per pad wanted, " + std::to_string(transfer) + " transferred");
    }
    // From column 100 with 8 pads and an offset of 16, the stream starts at raw byte 816.
    const uint64_t start = uint64_t(column) * n + d, end_column = uint64_t(column) + transfer;
    cells.add(index, dpm, start, m, end_column);
    if (addressed) {
        // The page register now names this row, which is what a column-only kOpReadOpen uses next.
        BankState& b = banks[bank];
        b.page_valid = true;
        b.page_target = pr.target;
        b.page_row = row;
        nand.count_read(pr.target, pr.row);
    }
}

void Media::State::exec_read(unsigned bank, BankOp& op) {
    BankState& b = banks[bank];
    ReadSlot& slot = *op.slot;
    // Only the column-only form trusts the page register; a full address reloads it.
    if (op.op == kOpReadOpen && op.cycles.size() == 2 && b.programmed_since_read && services.strict()) {
        violation("read.open_page_after_program", "op 8 on bank " + std::to_string(bank) + " after a program");
    }
    // The second part adds to what the first left in the bank's stream, so only part 0 clears it.
    if (op.part == 0) {
        slot.raw.clear();
        slot.data.clear();
        b.stream_planes.clear();
        b.stream_cells.clear();
    }
    uint32_t columns[2] = {}, rows[2] = {};
    unsigned planes = 1;
    if (read_address(bank, op, columns, rows, &planes)) {
        if (planes == 2 && slot.planes != 2) violation("read.layout", "two-plane read without two layouts");
        // op.part shifts the index when a plane read is the second of its stream: it has a single
        // row of its own but uses the slot's layout 1.
        for (unsigned p = 0; p < planes && op.part + p < slot.planes; ++p) {
            // A single-plane part's only mask is cmd_pad_mask1; on a two-plane part the row's plane picks it.
            const unsigned plane = geo.planes == 2 ? (rows[p] >> geo.log2_ppb) & 1 : 1;
            read_plane(bank, op, op.part + p, columns[p], rows[p], op.pad_mask[plane], op.read_len[p],
                       b.stream_planes, b.stream_cells);
        }
        // The plane reads of one stream name plane 0, then plane 1, of one page.
        if (slot.parts == 2 && op.part == 0) b.stream_row = rows[0];
        // The two parts ran as separate ops, so the pair can be judged only now that both rows are
        // known.
        if (op.part == 1) {
            const uint32_t pair[2] = {b.stream_row, rows[0]};
            check_plane_rows(bank, pair);
        }
        b.programmed_since_read = false;
    }
    b.stream_slot = &slot;
    // Runs even when the address was refused, so that the slot becomes filled and pop_read_slot
    // can release it. The first of two parts (0 + 1 < 2) leaves the stream open for the second.
    if (op.part + 1 >= slot.parts) finish_stream(bank);
}

// The raw stream of the bank's read is complete (or cut short): chunks, records and data.
void Media::State::finish_stream(unsigned bank) {
    BankState& b = banks[bank];
    if (!b.stream_slot) return;
    read_finish(bank, *b.stream_slot, b.stream_planes, b.stream_cells);
    // Set after read_finish has worked on the slot, because this flag is what lets pop_read_slot
    // release it.
    b.stream_slot->filled = true;
    b.stream_slot = nullptr;
    b.stream_planes.clear();
    b.stream_cells.clear();
}

// Builds the raw bytes meant for the pads: both planes' data joined, then scrambled unless
// bypassed, then extended with parity. Parity is therefore computed over the scrambled bytes.
// Without ECC the work happens directly in raw.
void Media::State::page_raw(const ArmedProgram& p, std::vector<uint8_t>& raw) {
    std::vector<uint8_t>& d = p.ecc ? program_data : raw;
    d.clear();
    d.insert(d.end(), p.data[0].begin(), p.data[0].end());
    d.insert(d.end(), p.data[1].begin(), p.data[1].end());
    if (!p.bypass) scramble(d, p.seed_words, scramble_unit());
    if (!p.ecc) return;
    const uint32_t chunk = ecc.data_bytes(), rc = ecc.raw_bytes();
    const size_t whole = d.size() / chunk, tail = d.size() % chunk;   // a partial chunk gets no parity area
    hash_inputs.resize(whole);
    // These are pointers into d, which must not be resized until the copies below are done.
    for (size_t k = 0; k < whole; ++k) hash_inputs[k] = &d[k * chunk];
    chunk_hashes.resize(whole);
    ecc.data_hashes(hash_inputs.data(), whole, chunk_hashes.data());
    // 2,144 data bytes in chunks of 1,024 give two whole chunks and 96 over. With 1,152 raw bytes
    // per chunk, raw becomes 2 * 1,152 + 96 = 2,400 bytes, the same sum that flush_cmd started
    // from.
    raw.resize(whole * rc + tail);
    for (size_t k = 0; k < whole; ++k) {
        std::memcpy(&raw[k * rc], hash_inputs[k], chunk);
        ecc.parity_of(chunk_hashes[k], &raw[k * rc + chunk]);
    }
    if (tail) std::memcpy(&raw[whole * rc], &d[whole * chunk], tail);
}

// A tear of 0 is a whole program; any other value seeds the choice of bits that a torn one leaves
// unwritten.
void Media::State::exec_program(unsigned bank, BankOp& op, std::vector<uint8_t>& status, uint64_t tear) {
    const ArmedProgram& p = *op.program;
    const unsigned row_bytes = status_row_bytes();
    std::vector<uint8_t>& raw = program_raw;
    page_raw(p, raw);
    if (op.op != kOpProgram2) {
        program_plane(bank, p, 0, p.pad_mask[1], &status[0], raw.data(), raw.size(), tear);   // single plane: 0xDB8
        return;
    }
    if (!check_plane_rows(bank, p.rows)) return;
    // Each plane takes its layout's raw bytes, in order; a chunk may straddle the plane boundary.
    const size_t u0 = std::min<size_t>(size_t(p.layout[0] & 0xFFFF) * 8, raw.size());
    const uint8_t* plane_raw[2] = {raw.data(), raw.data() + u0};
    const size_t plane_bytes[2] = {u0, raw.size() - u0};
    for (unsigned plane = 0; plane < 2; ++plane) {
        program_plane(bank, p, plane, p.pad_mask[plane], &status[plane * row_bytes], plane_raw[plane],
                      plane_bytes[plane], tear);
    }
}

// Checks one plane's program, asks for faults, then spreads the data over the pads. After a
// violation the write still goes on as long as there are data pads, cut to the page and to the
// transferred length. Only pads with a good status take bytes.
void Media::State::program_plane(unsigned bank, const ArmedProgram& p, unsigned plane, uint32_t pad_mask,
                                 uint8_t* status, const uint8_t* data, size_t u, uint64_t tear) {
    unsigned target;
    uint32_t block, page;
    const uint32_t rw = p.rows[plane];
    if (!decode_row(bank, rw, &target, &block, &page)) return;
    const uint32_t key = nand_row(block, page);
    // Shifting 1 by 32 would be undefined, so a full set of 32 pads gets its mask directly.
    const uint32_t pad_bits = geo.total_pads >= 32 ? 0xFFFFFFFFu : (1u << geo.total_pads) - 1;
    const uint32_t addressed = pad_mask & pad_bits;
    uint32_t enabled = 0;
    for (unsigned pad = 0; pad < geo.total_pads; ++pad) {
        if ((addressed & (1u << pad)) && pad_enabled(pad)) enabled |= 1u << pad;
    }
    if (!enabled) return;   // every addressed pad disabled: nothing changes, and no check applies

    const uint32_t dpm = p.data_pad_mask[plane];
    const uint32_t parity = p.parity_pad[plane];
    // A parity pad number outside the configured pads means no parity; the bit is then 0 and drops
    // out of the masks below.
    const uint32_t parity_bit = parity < geo.total_pads ? 1u << parity : 0;
    const unsigned n = static_cast<unsigned>(std::popcount(dpm));
    auto where = [&] { return "bank " + std::to_string(bank) + " row " + hex(rw); };
    if ((dpm & ~addressed) || (parity_bit & ~addressed) || n == 0) {
        violation("program.pad_mask", where() + ": data pads " + hex(dpm) + " parity " + std::to_string(parity) +
                                          " pad mask " + hex(addressed));
    }
    // The pads take the columns the length register names; data beyond them never reaches the NAND.
    size_t columns = n ? (u + n - 1) / n : 0;
    // 4,100 bytes over 8 pads make 513 columns, the last with four bytes. Cutting columns to the
    // page size keeps the writes below inside the pad buffers.
    if (p.flush_len[plane] > geo.pad_page_bytes || columns > p.flush_len[plane]) {
        violation("program.length", where() + ": " + std::to_string(columns) + " columns per pad of data, " +
                                        std::to_string(p.flush_len[plane]) + " transferred, page + spare is " +
                                        std::to_string(geo.pad_page_bytes));
        columns = std::min<size_t>({columns, p.flush_len[plane], geo.pad_page_bytes});
    }
    NandArray::Page* const old = nand.page(target, key);
    if (old && (old->pads_programmed & enabled)) violation("program.not_erased", where() + " programmed again");
    // Pads left out of this program (disabled, or not erased with the block) keep their own history.
    bool any = false;
    const uint32_t last = nand.last_programmed_page(target, block, enabled, &any);
    // Programming page 5 after page 9 of the same block is reported; the same page a second time
    // is left to the check above.
    if (any && last > page) {
        violation("program.order", where() + ": page " + std::to_string(page) + " after page " + std::to_string(last));
    }
    if (n == 0) return;

    uint32_t write_mask = 0;
    std::optional<Fault> wide;
    for (unsigned pad = 0; pad < geo.total_pads; ++pad) {
        const uint32_t bit = 1u << pad;
        // An enabled pad that takes neither data nor parity is not written, and its status stays
        // as the caller set it.
        if (!(enabled & bit) || !((dpm | parity_bit) & bit)) continue;
        const uint8_t st = media_fault(FaultKind::program_failure, bank, block, rw, pad, wide);
        status[pad] = st;
        if (st == kStatusGood) write_mask |= bit;
    }
    if (!write_mask) return;
    // A new page is created only at this point, so a program that failed on each of its pads
    // leaves none behind.
    NandArray::Page& pg = old ? *old : nand.page_for_program(target, key);
    // A torn program leaves a seeded part of the bits it would clear at 1.
    SeededRng torn(tear);
    // ORed into a byte before the AND, random 1 bits keep the page's bits as they were and 0 bits
    // let the data clear them. A whole program gets 0, which changes nothing.
    auto keep = [&]() -> uint8_t { return tear ? static_cast<uint8_t>(torn.next()) : 0; };
    // A pad's page bytes; an erased pad's are made with 0xFF from column `from` on, the columns before
    // it being written whole by the caller.
    const size_t page_bytes = geo.pad_page_bytes;
    // A pad that already has bytes is returned as it is, so a second call for the same pad does
    // not fill it again.
    auto pad_page = [&](unsigned pad, size_t from) -> uint8_t* {
        const NandArray::PadRef bytes = pg.pads[pad];
        if (bytes.empty()) {
            bytes.resize(page_bytes);
            std::memset(bytes.data() + from, 0xFF, page_bytes - from);
        }
        return bytes.data();
    };
    unsigned pads[kMaxPads];   // pad of each data ordinal
    // q &= q - 1 drops the lowest set bit: a mask of 0b10110 gives pads 1, 2 and 4 for ordinals 0,
    // 1 and 2.
    for (unsigned k = 0, q = dpm; k < n; ++k, q &= q - 1) pads[k] = static_cast<unsigned>(std::countr_zero(q));
    std::vector<uint8_t>& parity_col = program_parity;
    parity_col.assign(columns, 0);
    // Columns whose bytes all lie inside the data; past them the pads take 0xFF.
    const size_t whole = std::min(columns, u / n);
    size_t parity_from = 0;   // columns of the parity pad still to take parity_col
    if (!tear) {
        // The whole columns in one pass over the data, each column's bytes going to their pads in turn;
        // a pad that takes nothing writes into a scratch column that is thrown away. When every pad the
        // data goes to was erased, its bytes are stored as they stand (0xFF AND v is v), and so is the
        // parity on an erased parity pad of its own.
        bool erased = true;
        for (unsigned k = 0; k < n; ++k) {
            // One written pad with earlier bytes is enough to make the whole pass use AND.
            if (write_mask & (1u << pads[k])) erased &= pg.pads[pads[k]].empty();
        }
        const bool parity_direct =
            erased && (write_mask & parity_bit) && !(dpm & parity_bit) && pg.pads[parity].empty();
        // Sized before its pointer is taken below, since a resize may move the buffer.
        if (program_sink.size() < whole) program_sink.resize(whole);
        uint8_t* to[kMaxPads];
        for (unsigned k = 0; k < n; ++k) {
            // When bytes are stored directly, the first whole columns need no 0xFF, as the pass
            // overwrites them. With AND they must hold 0xFF or the earlier data.
            to[k] = write_mask & (1u << pads[k]) ? pad_page(pads[k], erased ? whole : 0) : program_sink.data();
        }
        uint8_t* par = parity_col.data();
        if (parity_direct) {
            par = pad_page(parity, whole);
            // parity_col was bypassed for these columns and still holds zeros there. ANDing it
            // onto the parity pad below would wipe the parity just written, so that loop starts at
            // whole.
            parity_from = whole;
        }
        if (erased) deinterleave<true>(data, u, n, whole, to, par);
        else deinterleave<false>(data, u, n, whole, to, par);
    }
    for (unsigned k = 0; k < n; ++k) {
        const unsigned pad = pads[k];
        uint8_t* bytes = write_mask & (1u << pad) ? pad_page(pad, 0) : nullptr;
        if (!tear) {
            // The last, partly filled column: with 4,100 bytes and 8 data pads, column 512 has
            // data for ordinals 0 to 3 and 0xFF for 4 to 7, which leaves those pads unchanged but
            // still counts in the parity.
            for (size_t c = whole; c < columns; ++c) {
                const size_t i = c * n + k;
                const uint8_t v = i < u ? data[i] : 0xFF;
                parity_col[c] ^= v;
                if (bytes) bytes[c] &= v;
            }
            continue;
        }
        for (size_t c = 0; c < columns; ++c) {
            const size_t i = c * n + k;
            // Parity covers the full intended bytes, also for a pad that failed or is torn, so a
            // lost byte is still the XOR of the parity and the other pads' intended bytes.
            parity_col[c] ^= i < u ? data[i] : 0xFF;
        }
        if (!bytes) continue;
        for (size_t c = 0; c < columns; ++c) {
            const size_t i = c * n + k;
            bytes[c] &= (i < u ? data[i] : 0xFF) | keep();
        }
    }
    if (write_mask & parity_bit) {
        uint8_t* bytes = pad_page(parity, 0);
        for (size_t c = parity_from; c < columns; ++c) bytes[c] &= parity_col[c] | keep();
    }
    // The bytes are in place before the page says it is programmed: a process that dies in between
    // leaves the page erased.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pg.data_pad_mask = dpm;
    // kFieldMask records that the page has no parity pad.
    pg.parity_pad = parity_bit ? parity : cmd_word::kFieldMask;
    pg.program_sequence = nand.next_sequence();
    pg.programmed_at = nand.stamp(services.now());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Added to the bits already there, as other pads of the page may have been programmed earlier.
    pg.pads_programmed |= write_mask;
    pg.programmed = true;
    banks[bank].programmed_since_read = true;
}

void Media::State::exec_thresholds(unsigned bank, BankOp& op) {
    // Without words the thresholds already applied stay in force.
    if (op.thresholds.empty()) return;
    // Split by words per threshold, so one eq_bank per threshold and one per upload both work.
    const size_t per = (geo.lane_count + 3) / 4;
    // With 24 lanes a threshold takes 6 words of four pads each, so 12 words are two thresholds:
    // words 0 to 5 and words 6 to 11.
    const size_t count = (op.thresholds.size() + per - 1) / per;
    auto& applied = banks[bank].applied;
    applied.assign(kMaxPads, std::vector<uint8_t>(count, 0));
    for (size_t i = 0; i < op.thresholds.size(); ++i) {
        const auto [k, value] = op.thresholds[i];
        for (unsigned j = 0; j < 4; ++j) {
            // The word index k comes from the register offset, not from the place in the queue: k
            // = 2 and j = 1 is pad 9, taken from bits 8 to 15. Pads past the table are dropped.
            const unsigned pad = 4 * k + j;
            if (pad < kMaxPads) applied[pad][i / per] = static_cast<uint8_t>(value >> (8 * j));
        }
    }
}

// The status rows are laid out for every configured pad; the record carries the pads of the last total
// the driver wrote to 0x1538 (rows of roundup4(total)), so pads it trimmed away are not reported.
void Media::State::post_failure(unsigned bank, uint32_t tag, const std::vector<uint8_t>& status) {
    // With 18 pads reported the record's rows are 20 bytes, so two planes make 40 bytes or 10
    // status words, and the record has 13 words with the code, the tag and the end marker.
    const unsigned in_row = status_row_bytes(), out_row = roundup(record_pads, 4);
    bool failed = false;
    for (unsigned plane = 0; plane < 2; ++plane) {
        for (unsigned pad = 0; pad < record_pads && pad < in_row; ++pad) {
            const uint8_t st = status[plane * in_row + pad];
            failed |= st != kStatusGood && st != kStatusGoodAlt;
        }
    }
    if (!failed) return;   // the common case builds nothing
    std::vector<uint8_t> rows(2 * out_row, kStatusGood);
    for (unsigned plane = 0; plane < 2; ++plane) {
        for (unsigned pad = 0; pad < record_pads && pad < in_row; ++pad) {
            rows[plane * out_row + pad] = status[plane * in_row + pad];
        }
    }
    std::vector<uint32_t> words;
    words.push_back(kCodeFailureBase + bank);   // tolerate (bit 30) clear: the card never asks for it
    words.push_back(tag);
    // Rows are a multiple of 4 long, so the four bytes read from i exist on the last step too.
    for (size_t i = 0; i < rows.size(); i += 4) {
        words.push_back(uint32_t(rows[i]) | uint32_t(rows[i + 1]) << 8 | uint32_t(rows[i + 2]) << 16 |
                        uint32_t(rows[i + 3]) << 24);
    }
    words.push_back(kEndMarker);
    services.post(pipeline, std::move(words));
}

void Media::State::post_count(unsigned bank) {
    // Bank 2 at a count of 5 adds 2 to the code and sets 5 << 8 = 0x500 above it.
    services.post(pipeline, {(kCodeBankCount + bank) | (banks[bank].completed & kCountMask) << 8});
}

// ---- Media ------------------------------------------------------------------------------------------

Media::Media(CardServices& services, unsigned pipeline, NandArray& nand)
    : state_(std::make_unique<State>(services, pipeline, nand)) {}

// Defined here, where State is a complete type, as the unique_ptr needs in order to delete it.
Media::~Media() = default;

void Media::write(uint32_t page_offset, uint32_t value) {
    // The lock is recursive, so a thread already inside one of these methods can enter another
    // without blocking on itself.
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    if (state_->dark) return;   // power cut: nothing reaches the media until the next reset
    state_->write(page_offset, value);
}

bool Media::read(uint32_t off, uint32_t* value) {
    using namespace media_reg;
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    // The index is off / 4 with no base subtracted, so this range relies on kBankComplete being 0.
    if (off < kBankComplete + 4 * kMaxBanks && off % 4 == 0) {
        *value = state_->banks[off / 4].completed;
    } else if (off >= kBankSubmitted && off < kBankSubmitted + 4 * kMaxBanks && off % 4 == 0) {
        *value = state_->banks[(off - kBankSubmitted) / 4].submitted;
    } else if (off == kIntrStatus) {
        *value = 0;
    } else if (off >= kDirectData && off < kDirectData + 4 * kDirectDataWords && off % 4 == 0) {
        *value = state_->direct.data((off - kDirectData) / 4);
    } else if (off == kPadEnable) {
        *value = state_->pad_enable;
    } else {
        // Tells the caller that the offset is not answered here; *value is left untouched.
        return false;
    }
    return true;
}

bool Media::run(uint64_t now) {
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    return !state_->dark && state_->run(now);
}

uint64_t Media::next_ready() const {
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    uint64_t best = 0;
    for (unsigned b = 0; b < state_->geo.banks; ++b) {
        const BankState& bank = state_->banks[b];
        // Only heads that have a finish time count, and 0 means there is none to wait for. With
        // heads due at 300 and 250 the result is 250.
        if (bank.fifo.empty() || bank.hung || !bank.fifo.front().started) continue;
        const uint64_t t = bank.fifo.front().done_at;
        if (!best || t < best) best = t;
    }
    return best;
}

void Media::reset() {
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    state_->clear();
    state_->dark = false;
}

void Media::State::clear() {
    // Tells an execute() still on the stack that the pipeline it was working on is gone.
    ++generation;
    nand.journal().drop_pipeline(pipeline);
    for (BankState& b : banks) {
        auto applied = std::move(b.applied);   // thresholds live in the NAND, not the pipeline
        b = BankState{};
        b.applied = std::move(applied);
    }
    armed.clear();
    armed_full = armed_requested = 0;
    program_spill.clear();
    // The FIFOs with their plain slot pointers were replaced above, so the banks no longer refer
    // to the slots freed here.
    slots.clear();
    read_layout_planes = prog_layout_planes = 0;
    read_seeds.clear();
    prog_seeds.clear();
    eq_pending.clear();
    chunk_tag = 1;
    direct.reset();
}

void Media::power_cut(PowerCutMode mode) {
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    // This cut does not come from a running op, hence the null op. A second cut while dark does
    // nothing.
    if (!state_->dark) state_->cut(mode, 0, nullptr);
}

void Media::run_holdup_journal() {
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    state_->run_holdup_journal();
}

bool Media::dark() const {
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    return state_->dark;
}

void Media::program_input(const uint8_t* bytes, size_t length) {
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    State& s = *state_;
    if (s.dark) return;
    // Bytes go to armed programs in arming order, requested or not, starting after those known to
    // be full. What is left when all are full waits in program_spill for the next flush_cmd.
    for (size_t i = s.armed_full; i < s.armed.size() && length; ++i) {
        ArmedProgram& p = *s.armed[i];
        if (!p.complete()) s.feed_program(p, bytes, length);
    }
    // Stops at the first program still short of bytes, so armed_full stays the length of the
    // complete run at the front.
    while (s.armed_full < s.armed.size() && s.armed[s.armed_full]->complete()) {
        const ArmedProgram& p = *s.armed[s.armed_full++];
        s.nand.journal().fill(p.journal, p);
    }
    if (length) s.program_spill.insert(s.program_spill.end(), bytes, bytes + length);
    if (s.timed) {
        for (unsigned b = 0; b < s.geo.banks; ++b) {
            // A program at the head of a bank may just have received its last bytes, so its clock
            // can start.
            if (!s.banks[b].fifo.empty()) s.start_head(b, s.services.now());
        }
    }
}

ReadSlot* Media::head_read_slot() {
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    // The queue keeps ownership, and the slot may not be filled yet. Slots come in fetch order,
    // not in the order in which the banks finish.
    return state_->slots.empty() ? nullptr : state_->slots.front().get();
}

void Media::pop_read_slot() {
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    // A slot leaves only once its bank has filled it; the bank's queued read still points at it before.
    State& s = *state_;
    if (s.slots.empty() || !s.slots.front()->filled) return;
    // Moving the slot out leaves an empty pointer at the front, which pop_front then removes; once
    // enough spares are kept, pop_front frees the slot itself.
    if (s.spare_slots.size() < kSpareReadSlots) s.spare_slots.push_back(std::move(s.slots.front()));
    s.slots.pop_front();
}

uint32_t Media::submitted(unsigned bank) const {
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    return bank < kMaxBanks ? state_->banks[bank].submitted : 0;
}

uint32_t Media::completed(unsigned bank) const {
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    return bank < kMaxBanks ? state_->banks[bank].completed : 0;
}

std::vector<uint8_t> Media::applied_thresholds(unsigned bank, unsigned pad) const {
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    // The table is empty until a threshold op with words has run on the bank, so the answer is
    // empty until then too.
    if (bank >= kMaxBanks || pad >= state_->banks[bank].applied.size()) return {};
    return state_->banks[bank].applied[pad];
}

void Media::set_timed(bool timed) {
    std::lock_guard<std::recursive_mutex> g(state_->lock);
    state_->timed = timed;
}

}  // namespace nrvcard
