// The packetizer: data, zero-fill and packet words turned into the byte stream that armed programs take
// in arming order, with the packet headers, the sync pads that complete a page and their '-' records.
// Also the stream engines' common entry points (register writes, run, reset).
#include <algorithm>
#include <cstdio>
#include <string>

#include "stream.h"

namespace nrvcard {

namespace {

constexpr size_t kFillBlock = 4096;
constexpr uint32_t kPatternBytes = 8;

uint32_t roundup8(uint32_t v) { return (v + 7) / 8 * 8; }

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

Stream::Stream(CardServices& services, unsigned pipeline, Media& media)
    : services_(services), pipeline_(pipeline), media_(media) {
    const EccConfig& e = services.config().ecc;
    if (e.t == 0 || (e.polynomial & 0xFFFF) < 2) {   // no usable code: the media side runs without ECC
        chunk_bytes_ = raw_chunk_bytes_ = 8;
    } else {
        chunk_bytes_ = std::max<uint32_t>(roundup8((e.data_bits + 7) / 8), 8);
        const uint32_t parity = e.codeword_bits > e.data_bits ? roundup8((e.codeword_bits - e.data_bits + 7) / 8) : 0;
        raw_chunk_bytes_ = chunk_bytes_ + parity;
    }
}

void Stream::write(uint32_t off, uint32_t value) {
    using namespace stream_reg;
    if (media_.dark()) return;   // a power cut: nothing is taken until the block reset
    switch (off) {
    case kPktzCmd: pktz_write(value); break;
    case kDpktCmd: dpkt_write(value); break;
    case kProgramLayout:
        if (layouts_ < 2) layout_[layouts_++] = value;
        break;
    case kFlushCmd: {
        // Arming order is page order: the next armed program starts where the previous one ends.
        uint64_t raw = 0;
        for (uint32_t i = 0; i < layouts_; ++i) raw += uint64_t(layout_[i] & 0xFFFF) * 8;
        layouts_ = 0;
        PageMirror m;
        m.id = next_page_id_++;
        m.bank = value >> 28;
        m.start = armed_end_;
        m.bytes = data_bytes(raw);
        armed_end_ += m.bytes;
        pages_.push_back(m);
        break;
    }
    case kFlushRequest: {
        after_flush_ = false;
        if (value != kStreamFlushValue) break;   // the media side reports it
        auto it = std::find_if(pages_.begin(), pages_.end(), [](const PageMirror& m) { return !m.requested; });
        if (it == pages_.end()) break;
        it->requested = true;
        it->tag = media_.submitted(it->bank);   // the media side has just counted this 55
        after_flush_ = true;
        flushed_page_ = it->id;
        break;
    }
    default: break;
    }
}

// The program layouts give raw bytes; with ECC on the program takes the data bytes of its chunks (a
// partial last chunk gives at most a chunk), as the media side counts them.
uint64_t Stream::data_bytes(uint64_t raw) const {
    if (services_.stored(pipeline_, stream_reg::kEccModeWord) != kEccModeOn || raw_chunk_bytes_ == chunk_bytes_) {
        return raw;
    }
    return raw / raw_chunk_bytes_ * chunk_bytes_ + std::min<uint64_t>(raw % raw_chunk_bytes_, chunk_bytes_);
}

// The pages stand in arming order: their ids rise, and each starts where the one before it ends.
Stream::PageMirror* Stream::page_by_id(uint64_t id) {
    auto it = std::lower_bound(pages_.begin(), pages_.end(), id,
                               [](const PageMirror& m, uint64_t value) { return m.id < value; });
    return it != pages_.end() && it->id == id ? &*it : nullptr;
}

Stream::PageMirror* Stream::page_at(uint64_t position) {
    auto it = std::upper_bound(pages_.begin(), pages_.end(), position,
                               [](uint64_t value, const PageMirror& m) { return value < m.start; });
    if (it == pages_.begin()) return nullptr;
    --it;
    return position < it->start + it->bytes ? &*it : nullptr;
}

bool Stream::decode(const char* reg, uint32_t value, unsigned max_kind, Word* w, bool unit_checked_later) {
    using namespace stream_word;
    w->word = value;
    w->kind = value & kKindMask;
    w->count = (value >> kCountShift) & kCountMask;
    const uint32_t unit = (value >> kUnitShift) & kUnitMask;
    w->unit_bytes = unit * 8;
    const std::string name(reg);
    if (w->kind > max_kind) {
        services_.violation(name + ".kind", "reserved kind " + std::to_string(w->kind) + " in " + hex(value));
        return false;
    }
    if (!(value & kFixedBit)) {
        services_.violation(name + ".fixed_bit", "bit 28 clear in " + hex(value));
        return false;
    }
    if (!unit_checked_later && (unit == 0 || unit > kMaxUnit)) {
        services_.violation(name + ".unit", "unit of " + std::to_string(unit) + " words in " + hex(value));
        return false;
    }
    return true;
}

// The header words as they stand when the kind-2 word is fetched. The driver splits runs where the LBA's
// low word would wrap; one that does not is its fault (the card still counts on in 56 bits).
void Stream::take_header(const char* reg, uint32_t lba_reg, uint32_t op_reg, Word* w) {
    w->hdr_lba = services_.stored(pipeline_, lba_reg);
    w->hdr_op = services_.stored(pipeline_, op_reg);
    w->lba = uint64_t(w->hdr_op >> 8 & 0xFF) << 48 | uint64_t(w->hdr_op >> 16) << 32 | w->hdr_lba;
    if (w->count && uint64_t(w->hdr_lba) + w->count - 1 > 0xFFFFFFFFu) {
        services_.violation(std::string(reg) + ".lba_wrap", std::to_string(w->count) + " packets from LBA low word " +
                                                                hex(w->hdr_lba) + " cross 2^32");
    }
}

bool Stream::run() {
    // Queued words and half-done ones go with the power, as the media side's buffered bytes do.
    if (media_.dark()) {
        if (!pktz_.empty() || !dpkt_.empty() || !pages_.empty()) reset();
        return false;
    }
    bool progressed = false;
    while (!pktz_.empty() && pktz_step(pktz_.front(), &progressed)) pktz_.pop_front();
    progressed |= flush_pages_run();
    prune_pages();
    while (!dpkt_.empty() && dpkt_step(dpkt_.front(), &progressed)) dpkt_.pop_front();
    return progressed;
}

void Stream::reset() {
    pktz_.clear();
    pages_.clear();
    armed_end_ = out_ = 0;
    layouts_ = 0;
    after_flush_ = false;
    flushed_page_ = padded_page_ = 0;
    flush_pages_done_ = 0;
    dpkt_.clear();
    dpkt_tag_ = 0;
    slot_offset_ = 0;
}

// ---- Packetizer --------------------------------------------------------------------------------------

void Stream::pktz_write(uint32_t value) {
    Word w;
    const bool was_after_flush = after_flush_;
    after_flush_ = false;
    const bool kind1 = (value & stream_word::kKindMask) == stream_word::kPktzZero;
    // A zero fill of 8 bytes or more never has unit 0, so such a word is a sync pad wherever it stands.
    const bool always = kind1 && ((value >> stream_word::kUnitShift) & stream_word::kUnitMask) == 0;
    const bool candidate = kind1 && (was_after_flush || always);
    // The unit range applies to zero fills only, and whether the word is one is known when it runs.
    if (!decode("pktz_cmd", value, stream_word::kPktzPackets, &w, candidate)) return;
    if (candidate) {
        if (!flushed_page_ && always) {
            services_.violation("pktz_cmd.sync_without_page", "sync pad " + hex(value) + " before any 55");
            return;
        }
        // Whether it pads the page is decided when it runs: only then is the page's fill known.
        w.sync_candidate = true;
        w.sync_always = always;
        w.sync_page = flushed_page_;
        after_flush_ = true;
    }
    if (kind1) {
        // The fill patterns stand as they were when the word was fetched (0 before they are written).
        for (uint32_t i = 0; i < kPatternBytes; ++i) {
            w.zero_pattern[i] = static_cast<uint8_t>(services_.stored(pipeline_, stream_reg::kZeroFillPattern + i / 4 * 4) >> (8 * (i % 4)));
            w.sync_pattern[i] = static_cast<uint8_t>(services_.stored(pipeline_, stream_reg::kSyncPadPattern + i / 4 * 4) >> (8 * (i % 4)));
        }
    }
    if (w.kind == stream_word::kPktzPackets) {
        take_header("pktz_cmd", stream_reg::kPktzHdrLba, stream_reg::kPktzHdrOp, &w);
    }
    pktz_.push_back(w);
}

void Stream::pktz_begin(Word& w) {
    w.started = true;
    // A sync pad that left its page short shows once the next word runs.
    if (padded_page_ && !(w.sync_candidate && w.sync_page == padded_page_)) {
        if (const PageMirror* m = page_by_id(padded_page_); m && out_ < m->start + m->bytes) {
            services_.violation("pktz_cmd.sync_short", "sync pads left " + std::to_string(m->start + m->bytes - out_) +
                                                           " bytes of the page on bank " + std::to_string(m->bank) +
                                                           " unwritten", true);
        }
        padded_page_ = 0;
    }
    w.total = uint64_t(w.count) * w.unit_bytes;
    w.fill = w.zero_pattern;
    PageMirror* m = w.sync_candidate ? page_by_id(w.sync_page) : nullptr;
    // Only a partial page is padded: once a word has filled it, the next kind-1 word (the next append's
    // lead gap, say) is a zero fill that belongs to the following page.
    if (!m || (!w.sync_always && (out_ <= m->start || out_ >= m->start + m->bytes))) {
        // Not partial: a zero fill, which must move something and stays within the unit range.
        if (w.unit_bytes == 0 || w.unit_bytes > stream_word::kMaxUnit * 8) {
            services_.violation("pktz_cmd.unit", "zero fill " + hex(w.word) + " of units of " +
                                                     std::to_string(w.unit_bytes / 8) + " words");
            w.total = 0;
        }
        return;
    }
    w.fill = w.sync_pattern;
    const uint64_t end = m->start + m->bytes;
    const uint64_t fill = out_ > m->start ? std::min(out_, end) - m->start : 0, left = m->bytes - fill;
    const uint64_t partial = (chunk_bytes_ - fill % chunk_bytes_) % chunk_bytes_;
    // A sync pad's count is in units and its unit field in chunks per unit.
    w.total = std::min<uint64_t>(partial + uint64_t(w.count) * (w.unit_bytes / 8) * chunk_bytes_, left);
    m->sync_words++;
    m->sync_pending = true;
    padded_page_ = m->id;
}

// True when the word is done.
bool Stream::pktz_step(Word& w, bool* progressed) {
    if (!w.started) pktz_begin(w);
    if (w.kind == stream_word::kPktzZero) {
        if (w.total > w.done) {
            pktz_emit_fill(w.fill, w.total - w.done);
            *progressed = true;
        }
        return true;
    }
    std::vector<uint8_t>& buf = pktz_buf_;
    if (w.kind == stream_word::kPktzData) {
        const size_t n = (size_t)std::min<uint64_t>(w.total - w.done, services_.packetizer_available(pipeline_));
        if (n) {
            if (buf.size() < n) buf.resize(n);
            services_.packetizer_take(pipeline_, buf.data(), n);
            pktz_emit(buf.data(), n);
            w.done += n;
            *progressed = true;
        }
        return w.done == w.total;
    }
    // Packets: the card's header, then the payload from the input FIFO, per packet.
    while (w.packet < w.count) {
        if (w.packet_offset == 0) {
            const uint64_t lba = (w.lba + w.packet) & kLbaMask;
            uint8_t h[kHeaderBytes] = {static_cast<uint8_t>(w.hdr_op), static_cast<uint8_t>(lba >> 48),
                                       static_cast<uint8_t>(lba >> 32), static_cast<uint8_t>(lba >> 40),
                                       static_cast<uint8_t>(lba), static_cast<uint8_t>(lba >> 8),
                                       static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 24)};
            FaultWhere at;
            at.pipeline = static_cast<int>(pipeline_);
            const PageMirror* m = page_at(out_);
            at.bank = m ? static_cast<int>(m->bank) : any;
            if (auto f = services_.take_fault(FaultKind::header_corruption, at)) {
                // payload[0] flips the LBA's low word (bytes 4-7), payload[1] bytes 0-3; default: LBA bit 0.
                const uint32_t lo = f->payload.empty() ? 1u : f->payload[0];
                const uint32_t hi = f->payload.size() > 1 ? f->payload[1] : 0u;
                for (unsigned i = 0; i < 4; ++i) {
                    h[i] ^= static_cast<uint8_t>(hi >> (8 * i));
                    h[4 + i] ^= static_cast<uint8_t>(lo >> (8 * i));
                }
            }
            pktz_emit(h, kHeaderBytes);
            w.packet_offset = kHeaderBytes;
            *progressed = true;
        }
        const uint32_t want = kHeaderBytes + w.unit_bytes - w.packet_offset;
        const size_t n = std::min<size_t>(want, services_.packetizer_available(pipeline_));
        if (n) {
            if (buf.size() < n) buf.resize(n);
            services_.packetizer_take(pipeline_, buf.data(), n);
            pktz_emit(buf.data(), n);
            w.packet_offset += static_cast<uint32_t>(n);
            *progressed = true;
        }
        if (n < want) return false;   // waits for H2C data
        w.packet++;
        w.packet_offset = 0;
    }
    return true;
}

void Stream::pktz_emit(const uint8_t* bytes, size_t length) {
    media_.program_input(bytes, length);
    out_ += length;
}

// Each word repeats its pattern from the pattern's first byte.
void Stream::pktz_emit_fill(const uint8_t pattern[8], uint64_t length) {
    uint8_t block[kFillBlock];
    for (size_t i = 0; i < kFillBlock; ++i) block[i] = pattern[i % kPatternBytes];
    while (length) {
        const size_t n = (size_t)std::min<uint64_t>(length, kFillBlock);
        pktz_emit(block, n);
        length -= n;
    }
}

// '-' for every padded page whose program has run: its bank's completed count has reached its tag.
bool Stream::flush_pages_run() {
    bool posted = false;
    for (PageMirror& m : pages_) {
        if (!m.sync_pending || !m.requested || out_ < m.start + m.bytes) continue;
        if (((media_.completed(m.bank) - m.tag) & kBankCountMask) >= (kBankCountMask + 1) / 2) continue;
        m.sync_pending = false;
        flush_pages_done_ = (flush_pages_done_ + m.sync_words) & kFlushPagesMask;
        services_.post(pipeline_, {kCodeFlushPages | flush_pages_done_ << 8});
        posted = true;
    }
    return posted;
}

void Stream::prune_pages() {
    while (!pages_.empty()) {
        const PageMirror& m = pages_.front();
        // The last requested page stays: a sync pad of unit 0 may still name it.
        if (!m.requested || m.sync_pending || out_ < m.start + m.bytes || m.id == padded_page_ ||
            m.id == flushed_page_) {
            break;
        }
        pages_.pop_front();
    }
}

}  // namespace nrvcard
