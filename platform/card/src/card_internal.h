// What the card's areas call of each other: the pipeline side (router, register file, engines, fetcher,
// DMA, completion poster, faults, checker) serves the media side (bank FIFOs, flush engine, direct NAND,
// NAND array) through CardServices; the media side is driven through Media.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nrvcard/card.h"
#include "pad_pool.h"

namespace nrvcard {

// Completion codes the media side posts (the poster owns the ring format and ordering).
constexpr uint32_t kCodeFailureBase = 0x10;  // + bank, followed by the failure record
constexpr uint32_t kCodeBankCount = 0x20;    // + bank, payload = completed count
constexpr uint32_t kEndMarker = 0x00C0FFEE;

// Provided by the pipeline side (CardImpl) to the media side.
class CardServices {
public:
    virtual ~CardServices() = default;
    virtual const CardConfig& config() const = 0;
    // Last value written to a register-page offset of the pipeline (0 when never written), or its
    // power-on image value.
    virtual uint32_t stored(unsigned pipeline, uint32_t page_offset) const = 0;
    // Queue one completion record: words[0] is the code word (code | payload << 8), the rest follow; a
    // multi-word record ends with kEndMarker, included in words. Records are written to the ring in the
    // order posted (the poster keeps it under flow control).
    virtual void post(unsigned pipeline, std::vector<uint32_t> words) = 0;
    virtual void violation(const std::string& check, const std::string& detail, bool warning = false) = 0;
    // Virtual time in 100 ns units.
    virtual uint64_t now() const = 0;
    // Faults: the first armed fault of this kind whose where matches (any_ fields match every value);
    // a one-shot fault is consumed by the match. Counts one media operation per note_media_op().
    virtual std::optional<Fault> take_fault(FaultKind kind, const FaultWhere& at) = 0;
    // False when no fault of this kind is registered, so that a caller may skip its lookups.
    virtual bool may_fault(FaultKind) const { return true; }
    virtual void note_media_op() = 0;
    virtual bool strict() const = 0;
    // The hold-up reading of 0x550 now (a board sensor, not a stored register).
    virtual uint32_t holdup_reading() const = 0;
    // The packetizer's input FIFO (H2C data copied at fetch): bytes waiting, and taking them in order.
    virtual size_t packetizer_available(unsigned pipeline) const = 0;
    virtual size_t packetizer_take(unsigned pipeline, uint8_t* out, size_t length) = 0;
    // The depacketizer's output: bytes appended to the C2H FIFO, which C2H descriptors drain in order.
    virtual void c2h_input(unsigned pipeline, const uint8_t* bytes, size_t length) = 0;
};

// A program that flush_cmd armed: a snapshot of the latched words at arming time.
struct ArmedProgram {
    unsigned bank = 0;
    uint32_t command = 0;           // the flush_cmd word
    unsigned op = 1;                // 1, 6 or 14
    std::vector<uint32_t> seed_words;   // 0x428 words queued since the previous program (second part)
    uint32_t layout[2] = {};        // 0x1548 per plane
    uint32_t data_pad_mask[2] = {}; // 0x1580 per plane
    uint32_t parity_pad[2] = {};    // 0x1584 per plane
    uint32_t flush_len[2] = {};     // 0xD04 / 0xD08
    uint32_t pad_mask[2] = {};      // 0xDBC (plane 0) / 0xDB8 (plane 1)
    uint32_t rows[2] = {};          // from the flush_addr cycles of each plane
    bool requested = false;         // 0xD0C = 55 moved it to its bank FIFO
    int journal = -1;               // its slot in the hold-up journal (-1: none)
    bool ecc = false;               // 0x41C = 4 at arming: data bytes in, parity added per chunk
    bool bypass = false;            // 0x424 bit 2 at arming: no scrambling
    // Page data: raw bytes per plane, layout low field x 8 each; complete when both planes are full.
    std::vector<uint8_t> data[2];
    size_t expected[2] = {};
    bool complete() const { return data[0].size() >= expected[0] && data[1].size() >= expected[1]; }
};

// A page read in fetch order; its bank fills it when it executes the read. The depacketizer (second part)
// drains these in order.
struct ReadSlot {
    unsigned bank = 0;
    unsigned op = 0;
    uint32_t first_chunk_tag = 0;
    bool filled = false;
    unsigned parts = 1;             // bank commands whose planes form this read's stream (2: plane reads)
    std::vector<uint8_t> raw;       // raw bytes of the read, per its layout, planes concatenated
    // Latched with the read (second part: descrambling, ECC).
    std::vector<uint32_t> seed_words;   // 0x438 words queued since the previous read
    unsigned planes = 0;                // read layouts latched (0x1558 writes)
    uint32_t layout[2] = {};            // 0x1558 per plane
    uint32_t data_pad_mask[2] = {};     // 0x1588 per plane
    uint32_t offset_word[2] = {};       // 0x158C per plane
    uint32_t rebuild_pad = 0x1F;
    bool ecc = false;                   // 0x41C = 4 at fetch: chunks corrected and parity stripped
    bool bypass = false;                // 0x434 bit 2 at fetch: no descrambling
    // What the bank makes of the raw bytes (second part): the data bytes after correction and
    // descrambling, in the order the depacketizer streams them.
    std::vector<uint8_t> data;
};

// What the card's hold-up energy would still program if the power went now: every armed program (with
// its data once it has all arrived) and every queued erase, kept in <folder>/holdup.journal as they
// come and go. A process that dies is a power cut that ran no power-cut flush; the next attach runs it
// from the journal.
class HoldupJournal {
public:
    struct Entry {
        bool program = false;
        unsigned bank = 0;
        bool complete = false;
        uint64_t arm_seq = 0, fifo_seq = 0;   // fifo_seq 0: not in its bank FIFO
        uint32_t pad_enable = 0xFFFFFFFF;
        ArmedProgram armed;                   // programs
        unsigned op = 0;                      // erases
        std::vector<uint8_t> cycles;
        uint32_t pad_mask[2] = {};
    };
    HoldupJournal(unsigned pads, uint32_t pad_page_bytes);
    ~HoldupJournal();
    bool attach(const std::string& folder, std::string* why);
    // Slots, or -1 when the entry does not fit the journal (it then goes with the power).
    int arm(unsigned pipeline, const ArmedProgram& p, uint32_t pad_enable);
    void fill(int slot, const ArmedProgram& p);
    void request(int slot);
    int erase(unsigned pipeline, unsigned bank, unsigned op, const std::vector<uint8_t>& cycles, const uint32_t pad_mask[2],
              uint32_t pad_enable);
    void drop(int slot);
    void drop_pipeline(unsigned pipeline);
    // Whether a power cut now would run the power-cut flush on the pipeline.
    void set_flush(unsigned pipeline, bool enabled);
    // The pipeline's entries, left in the journal until drop_pipeline; *flush: the power-cut flush was on.
    std::vector<Entry> take(unsigned pipeline, bool* flush);
    struct State;
private:
    std::unique_ptr<State> state_;
};

// NAND storage of one card (both pipelines' banks): (target, row) -> bytes per physical pad.
// target = pipeline * 16 + chip select * 8 + bank.
//
// The array lives in one sparse file of the flash folder mapped shared (a memory file when the card has
// no folder): a program or erase is in the file the moment it is done, so the death of the process at any
// moment leaves the array as it stood, and only the pages in use are paged in.
class NandArray {
public:
    struct Page;
    // One pad's page + spare bytes of a page; a null or erased pad is empty and reads 0xFF.
    class PadRef {
    public:
        PadRef() = default;
        PadRef(Page* page, unsigned pad) : page_(page), pad_(pad) {}
        bool empty() const { return !page_ || !(page_->stored >> pad_ & 1); }
        size_t size() const { return empty() ? 0 : page_->pad_bytes; }
        uint8_t* data() const { return page_->bytes() + size_t(pad_) * page_->pad_bytes; }
        uint8_t& operator[](size_t i) const { return data()[i]; }
        explicit operator bool() const { return page_ != nullptr; }
        // The pad holds bytes from now on; new bytes are left as they are, the caller writes them all.
        void resize(size_t) const { page_->stored |= 1u << pad_; }
        void assign(size_t n, uint8_t v) const;
        void clear() const { page_->stored &= ~(1u << pad_); }
    private:
        Page* page_ = nullptr;
        unsigned pad_ = 0;
    };
    struct PadList {
        PadRef operator[](unsigned pad) const;
        size_t size() const;
    };
    // The page's record in the mapped file (native byte order).
    struct Page {
        uint32_t programmed;
        uint32_t pads_programmed;   // bit per physical pad
        uint32_t data_pad_mask;
        uint32_t parity_pad;
        uint32_t stored;            // pads whose bytes are kept; they count only once programmed
        uint32_t reads;
        uint32_t pad_bytes;
        uint32_t pad_count;
        uint64_t program_sequence;
        // Flash time of the program (the age of its bits): the card's clock carried across boots, see
        // NandArray::age.
        int64_t programmed_at;
        // Where the page's bytes lie, from this record: the records sit together, apart from the bytes,
        // so that a walk over a block's pages touches few of the file's pages.
        int64_t bytes_at;
        PadList pads;
        uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this) + bytes_at; }
    };
    static constexpr size_t kRecordHead = 64;

    // blocks: per target; targets: the target numbers in use are below it.
    NandArray(unsigned pads, uint32_t pad_page_bytes, uint32_t pages_per_block, uint32_t blocks = 128,
              unsigned targets = 32);
    // Erase: every page of the block erased (0xFF) on the pads of pad_mask.
    void erase(unsigned target, uint32_t block, uint32_t pad_mask);
    Page* page(unsigned target, uint32_t row);                // nullptr = never programmed / erased
    Page& page_for_program(unsigned target, uint32_t row);
    uint32_t last_programmed_page(unsigned target, uint32_t block, bool* any) const;
    // The same over the pads of pad_mask only: program order holds per pad.
    uint32_t last_programmed_page(unsigned target, uint32_t block, uint32_t pad_mask, bool* any) const;
    // The array is the flash file of the folder from now on (made, or converted from a whole image left
    // by an older machine, when missing). False with the reason and the file to keep aside.
    bool attach(const std::string& folder, uint64_t now, std::string* refused_path);
    // Whole images, for tests and tools: now is virtual time, so that the pages' ages carry over.
    bool save(const std::string& folder, uint64_t now) const;
    bool load(const std::string& folder, uint64_t now);
    // Why the last attach, save or load failed (empty after a success).
    std::string error() const;
    // The last load read a file of the first version, which keeps no wear: it loaded with zeros.
    bool loaded_without_wear() const;
    // Bytes of the array's file and of its mapping: address space taken, memory only as pages are touched.
    uint64_t mapped_bytes() const;
    HoldupJournal& journal() { return *journal_; }
    // Program sequence numbers keep rising across boots.
    uint64_t next_sequence();
    // The flash time of a program made now, and the age of a page's bits at virtual time now.
    int64_t stamp(uint64_t now);
    uint64_t age(const Page& page, uint64_t now) const;
    // Wear, kept in the flash file: erases of the block (any pad), reads of the page.
    uint32_t erase_count(unsigned target, uint32_t block) const;
    void count_read(unsigned target, uint32_t row);
    uint32_t read_count(unsigned target, uint32_t row) const;
    // Implementation state is the media side's own.
    struct State;
    ~NandArray();
private:
    std::unique_ptr<State> state_;
    std::unique_ptr<HoldupJournal> journal_;
};

// The media side of one pipeline: bank FIFOs and counts, the flush engine, the threshold queue,
// direct NAND access. Every register-page write of its pipeline is forwarded here after the register
// file stored it; reads ask here first for live values.
class Media {
public:
    Media(CardServices& services, unsigned pipeline, NandArray& nand);
    ~Media();
    void write(uint32_t page_offset, uint32_t value);
    bool read(uint32_t page_offset, uint32_t* value);   // true = live value supplied
    // Run work that can progress at virtual time now; true when something progressed. In stepped mode
    // the pipeline side calls it once per step(); inline mode calls it until it answers false.
    bool run(uint64_t now);
    // Earliest virtual time at which work waiting on a latency becomes ready (threaded mode); 0 = none.
    uint64_t next_ready() const;
    void reset();                                         // pipeline reset (0x84 bit 0)
    // The packetizer's output, in arming order, whether requested or not (second part); bytes beyond
    // the armed programs' needs are kept for the next armed program.
    void program_input(const uint8_t* bytes, size_t length);
    // Read slots in fetch order; the depacketizer (second part) takes the head once filled.
    ReadSlot* head_read_slot();
    void pop_read_slot();
    uint32_t submitted(unsigned bank) const;
    uint32_t completed(unsigned bank) const;
    // Threshold bytes that op 13 last applied on (bank, pad), one per threshold (threshold model).
    std::vector<uint8_t> applied_thresholds(unsigned bank, unsigned pad) const;
    // Threaded mode: latencies from 0x90/0x94/0x98 apply (set from the run mode at construction).
    void set_timed(bool timed);
    // Power cut: the flush (when enabled) programs every fully received page, then everything queued is
    // lost and the pipeline stays dark (writes dropped, nothing runs) until reset().
    void power_cut(PowerCutMode mode);
    // The power-cut flush a process that died never ran, from the hold-up journal.
    void run_holdup_journal();
    bool dark() const;
    struct State;
private:
    std::unique_ptr<State> state_;
};

}  // namespace nrvcard
