// The depacketizer: one continuous stream of the page reads' data bytes, taken in fetch order (banks
// may finish out of order, the stream may not), turned into the card-to-host stream by data, zero,
// packet-with-header-check and skip words; header mismatches post their ',' records.
#include <algorithm>

#include "stream.h"

namespace nrvcard {

void Stream::dpkt_write(uint32_t value) {
    Word w;
    // Every write takes a tag, a refused one too, so the driver's count stays in step.
    w.tag = dpkt_tag_;
    dpkt_tag_ = (dpkt_tag_ + 1) & kDpktTagMask;
    if (!decode("dpkt_cmd", value, stream_word::kDpktSkip, &w)) return;
    if (w.kind == stream_word::kDpktPackets) {
        take_header("dpkt_cmd", stream_reg::kDpktHdrLba, stream_reg::kDpktHdrOp, &w);
    }
    dpkt_.push_back(w);
}

// Bytes of the stream available now, from the head read slot; 0 while that slot's bank has not read.
size_t Stream::input(const uint8_t** bytes) {
    for (;;) {
        ReadSlot* s = media_.head_read_slot();
        if (!s || !s->filled) return 0;
        const std::vector<uint8_t>& v = s->data;   // after correction and descrambling
        if (slot_offset_ < v.size()) {
            *bytes = v.data() + slot_offset_;
            return v.size() - slot_offset_;
        }
        media_.pop_read_slot();
        slot_offset_ = 0;
    }
}

void Stream::consume(size_t length) { slot_offset_ += length; }

// True when the word is done.
bool Stream::dpkt_step(Word& w, bool* progressed) {
    using namespace stream_word;
    if (!w.started) {
        w.started = true;
        w.total = uint64_t(w.count) * w.unit_bytes;
    }
    const uint8_t* bytes = nullptr;
    if (w.kind == kDpktZero) {
        static const uint8_t zeros[4096] = {};
        while (w.done < w.total) {
            const size_t n = (size_t)std::min<uint64_t>(w.total - w.done, sizeof zeros);
            services_.c2h_input(pipeline_, zeros, n);
            w.done += n;
            *progressed = true;
        }
        return true;
    }
    if (w.kind == kDpktData || w.kind == kDpktSkip) {
        while (w.done < w.total) {
            const size_t avail = input(&bytes);
            if (!avail) return false;
            const size_t n = (size_t)std::min<uint64_t>(w.total - w.done, avail);
            if (w.kind == kDpktData) services_.c2h_input(pipeline_, bytes, n);
            consume(n);
            w.done += n;
            *progressed = true;
        }
        return true;
    }
    // Packets: the header is checked and stripped, the payload goes to the host.
    while (w.packet < w.count) {
        while (w.packet_offset < kHeaderBytes) {
            const size_t avail = input(&bytes);
            if (!avail) return false;
            const size_t n = std::min<size_t>(kHeaderBytes - w.packet_offset, avail);
            std::copy(bytes, bytes + n, w.header + w.packet_offset);
            consume(n);
            w.packet_offset += static_cast<uint32_t>(n);
            *progressed = true;
            if (w.packet_offset == kHeaderBytes) check_header(w);
        }
        while (w.packet_offset < kHeaderBytes + w.unit_bytes) {
            const size_t avail = input(&bytes);
            if (!avail) return false;
            const size_t n = std::min<size_t>(kHeaderBytes + w.unit_bytes - w.packet_offset, avail);
            services_.c2h_input(pipeline_, bytes, n);
            consume(n);
            w.packet_offset += static_cast<uint32_t>(n);
            *progressed = true;
        }
        w.packet++;
        w.packet_offset = 0;
    }
    return true;
}

// Opcode high nibble and the 56-bit LBA; the first mismatch of a word posts its record, before the
// payload reaches the C2H FIFO and so before the '[' that covers it.
void Stream::check_header(Word& w) {
    const uint8_t* h = w.header;
    const uint64_t got = uint64_t(h[1]) << 48 | uint64_t(h[2]) << 32 | uint64_t(h[3]) << 40 | uint64_t(h[4]) |
                         uint64_t(h[5]) << 8 | uint64_t(h[6]) << 16 | uint64_t(h[7]) << 24;
    const uint64_t want = (w.lba + w.packet) & kLbaMask;
    if (w.mismatch_posted || (((h[0] ^ w.hdr_op) & 0xF0) == 0 && got == want)) return;
    w.mismatch_posted = true;
    auto le = [](const uint8_t* b) {
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    };
    services_.post(pipeline_, {kCodeHeaderMismatch | (w.packet & 0xFF) << 8 | (w.tag & kDpktTagMask) << 16, le(h),
                               le(h + 4), w.hdr_op, w.hdr_lba + w.packet, kEndMarker});
}

}  // namespace nrvcard
