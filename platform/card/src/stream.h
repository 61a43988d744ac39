// The stream engines of one pipeline: the packetizer (host bytes into page programs, with packet headers,
// zero fills and sync pads) and the depacketizer (page reads into the card-to-host FIFO, with header check
// and skips). They meet the media side only through Media's public interface.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "card_internal.h"

namespace nrvcard {

namespace stream_reg {
constexpr uint32_t kPktzCmd = 0x300, kPktzHdrLba = 0x308, kPktzHdrOp = 0x30C;
constexpr uint32_t kDpktCmd = 0x340, kDpktHdrLba = 0x348, kDpktHdrOp = 0x34C;
constexpr uint32_t kEccModeWord = 0x41C;
constexpr uint32_t kZeroFillPattern = 0x320;   // + 0x324: the 8 bytes a zero fill repeats
constexpr uint32_t kSyncPadPattern = 0x328;    // + 0x32C: the 8 bytes a sync pad repeats
constexpr uint32_t kProgramLayout = 0x1548;   // per plane, before flush_cmd
constexpr uint32_t kFlushCmd = 0xD00, kFlushRequest = 0xD0C;
}  // namespace stream_reg

// Packetizer / depacketizer command word.
namespace stream_word {
constexpr uint32_t kKindMask = 0x7;
constexpr uint32_t kCountShift = 3, kCountMask = 0x7FFF;
constexpr uint32_t kUnitShift = 18, kUnitMask = 0x3FF;
constexpr uint32_t kFixedBit = 1u << 28;
constexpr uint32_t kMaxUnit = 512;            // 8-byte words: 4 KiB
constexpr unsigned kPktzData = 0, kPktzZero = 1, kPktzPackets = 2;
constexpr unsigned kDpktData = 0, kDpktZero = 1, kDpktPackets = 2, kDpktSkip = 3;
}  // namespace stream_word

constexpr uint32_t kStreamFlushValue = 55;    // 0xD0C value that requests the oldest armed program
constexpr uint32_t kEccModeOn = 4;            // 0x41C: parity areas added and stripped
constexpr uint32_t kHeaderBytes = 8;
constexpr uint32_t kCodeHeaderMismatch = 0x2C;   // ',' + 4 words + end marker
constexpr uint32_t kCodeFlushPages = 0x2D;       // '-': flush-pages words completed
constexpr uint32_t kFlushPagesMask = 0x7FFFFF;   // 23 bits
constexpr uint32_t kDpktTagMask = 0xFFFF;
constexpr uint32_t kBankCountMask = 0xFFFFFF;
constexpr uint64_t kLbaMask = (1ull << 56) - 1;

class Stream {
public:
    Stream(CardServices& services, unsigned pipeline, Media& media);
    // Every register-page write of the pipeline, after the media side saw it (fetch order).
    void write(uint32_t page_offset, uint32_t value);
    // Runs both engines as far as their input allows; true when something progressed.
    bool run();
    void reset();   // pipeline reset

private:
    // A packetizer or depacketizer word as fetched, and its progress.
    struct Word {
        uint32_t word = 0;
        unsigned kind = 0;
        uint32_t count = 0;
        uint32_t unit_bytes = 0;      // unit x 8
        uint64_t lba = 0;             // packets: the first packet's LBA (56 bits)
        uint32_t hdr_op = 0, hdr_lba = 0;   // packets: the header words as written
        uint32_t tag = 0;             // depacketizer tag
        bool sync_candidate = false;  // kind 1 straight after a 55 (or another such word)
        bool sync_always = false;     // kind 1 with unit 0: a sync pad wherever it stands
        uint64_t sync_page = 0;       // the page that 55 requested
        uint8_t zero_pattern[8] = {}, sync_pattern[8] = {};   // latched at fetch
        const uint8_t* fill = nullptr;                         // the one it repeats, chosen when it runs
        // Progress.
        bool started = false;
        uint64_t total = 0;           // bytes to move (kinds other than packets)
        uint64_t done = 0;
        uint32_t packet = 0;          // packets: index in the run
        uint32_t packet_offset = 0;   // packets: bytes of the current packet done, header first
        uint8_t header[kHeaderBytes] = {};
        bool mismatch_posted = false;
    };
    // The packetizer's view of the armed programs: where each page starts in its output stream, so
    // that a sync pad knows how much its page still lacks, and when the padded page was programmed.
    struct PageMirror {
        uint64_t id = 0;
        unsigned bank = 0;
        uint64_t start = 0;           // offset in the packetizer's output stream
        uint64_t bytes = 0;           // data bytes the program takes
        bool requested = false;       // 55 moved it to its bank
        uint32_t tag = 0;             // the bank's submitted count at the 55
        unsigned sync_words = 0;      // sync pads that padded it
        bool sync_pending = false;    // '-' waits for the program
    };

    bool decode(const char* reg, uint32_t value, unsigned max_kind, Word* w, bool unit_checked_later = false);
    void take_header(const char* reg, uint32_t lba_reg, uint32_t op_reg, Word* w);
    uint64_t data_bytes(uint64_t raw) const;
    PageMirror* page_by_id(uint64_t id);
    PageMirror* page_at(uint64_t position);

    // packetizer.cpp
    void pktz_write(uint32_t value);
    void pktz_begin(Word& w);
    bool pktz_step(Word& w, bool* progressed);
    void pktz_emit(const uint8_t* bytes, size_t length);
    void pktz_emit_fill(const uint8_t pattern[8], uint64_t length);
    bool flush_pages_run();
    void prune_pages();

    // depacketizer.cpp
    void dpkt_write(uint32_t value);
    size_t input(const uint8_t** bytes);
    void consume(size_t length);
    bool dpkt_step(Word& w, bool* progressed);
    void check_header(Word& w);

    CardServices& services_;
    unsigned pipeline_;
    Media& media_;
    uint32_t chunk_bytes_ = 512, raw_chunk_bytes_ = 576;

    // Packetizer.
    std::deque<Word> pktz_;
    std::deque<PageMirror> pages_;
    uint64_t next_page_id_ = 1;
    uint64_t armed_end_ = 0;          // stream offset where the next armed program starts
    uint32_t layouts_ = 0, layout_[2] = {};
    uint64_t out_ = 0;                // bytes the packetizer has emitted
    bool after_flush_ = false;        // last fetched word was a 55 or a sync-pad candidate
    uint64_t flushed_page_ = 0;       // the page the last 55 requested (kept while it is the last)
    uint64_t padded_page_ = 0;        // page the last sync pad padded, checked at the next word
    uint32_t flush_pages_done_ = 0;
    std::vector<uint8_t> pktz_buf_;   // host bytes on their way to the media side, kept from step to step

    // Depacketizer.
    std::deque<Word> dpkt_;
    uint32_t dpkt_tag_ = 0;
    size_t slot_offset_ = 0;          // bytes of the head read slot consumed
};

}  // namespace nrvcard
