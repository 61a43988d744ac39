// The pipeline side of the card: BAR layout and register constants it owns, per-pipeline state (register
// file, engines, FIFOs, completion poster), the fault registry, the checker and the run modes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "board.h"
#include "card_internal.h"
#include "optrom.h"
#include "stream.h"
#include "tap.h"
#include "nrvplat/services.h"

namespace nrvcard {

// ---- BAR layout ----
constexpr uint64_t kBarSize = 0x20000;
constexpr uint32_t kQueueBase[2] = {0x0, 0x200}, kQueueSize = 0x200;          // region 0
constexpr uint32_t kC2hBase[2] = {0x2000, 0x2100}, kC2hSize = 0x100;          // region 1
constexpr uint32_t kCmplBase[2] = {0x4000, 0x4100}, kCmplSize = 0x100;        // region 2
constexpr uint32_t kPageBase[2] = {0x8000, 0x10000}, kPageSize = 0x8000;      // register page

// ---- Queue page / C2H block (block offsets) ----
constexpr uint32_t kDmaCtrl = 0x04;
constexpr uint32_t kDescLength = 0x18, kDescAddrLow = 0x20, kDescAddrHigh = 0x24;
constexpr uint32_t kDescLast = 0x80000000u;
constexpr uint32_t kCmdQueueCtrl = 0x104, kDoorbell = 0x118;
constexpr uint32_t kCmdRingLow = 0x120, kCmdRingHigh = 0x124, kCmdRingBytes = 0x128;
constexpr uint32_t kRingEntryBytes = 8;
constexpr uint32_t kFetchBatchEntries = 4096;

// ---- Completion block ----
constexpr uint32_t kCmplEnable = 0x10, kCmplRearm = 0x14, kCmplRingLow = 0x18, kCmplRingHigh = 0x1C,
                   kCmplRingBytes = 0x20, kCmplHoldOff = 0x24, kCmplAck = 0x28, kCmplPoke = 0x64;
constexpr uint32_t kAckMasked = 0x80000000u;
constexpr uint64_t kCmplSlackWords = 128;
constexpr uint32_t kCodeC2hDone = 0x5B;  // '[': C2H descriptors completed
constexpr uint32_t kC2hCountMask = 0xFFFFFF;

// ---- Engine control word ----
constexpr uint32_t kCtrlIrqBits = 0x3;           // bits 0-1 stored
constexpr uint32_t kCtrlStart = 1u << 8, kCtrlStop = 1u << 9, kCtrlRunning = 1u << 10;
constexpr uint32_t kCtrlError = 1u << 12, kCtrlAlignment = 1u << 15;
constexpr uint32_t kCtrlStatusBits = 0xF800;     // 11-15, write 1 to clear
constexpr uint32_t kCtrlReset = 1u << 23;

// ---- Register page offsets the pipeline side owns ----
constexpr uint32_t kRegWindowData = 0x3C, kRegWindowOffset = 0xFFC;
constexpr uint32_t kRegBlockReset = 0x84, kResetHold = 1u << 0;
constexpr uint32_t kRegFirmwareRevision = 0xD0, kRegDataPads = 0xD4, kRegBanks = 0xD8;
constexpr uint32_t kRegHoldUp = 0x550, kRegBusStatus = 0x73C;
constexpr uint32_t kBusPowerGood = 1u << 3, kBusBrownout = 1u << 14, kBusDcmLock = 1u << 31;
constexpr uint32_t kRegIncompleteFlush = 0xC84, kRegIncompleteStatus = 0xC88;
constexpr uint32_t kRegEccMode = 0x1100, kRegEccSizes = 0x1104, kRegEccStrength = 0x1108, kRegEccPoly = 0x110C;
constexpr uint32_t kRegFirmwareKind = 0x1200, kRegCapabilities = 0x1204, kRegVersion = 0x1208,
                   kRegRevisionLow = 0x120C, kRegPlatformVersion = 0x1224, kRegCycleClock = 0x1230,
                   kRegTickClock = 0x1234, kRegPipelineCount = 0x1240;
constexpr uint32_t kWindowed = 0xCAFECAFE;
constexpr uint32_t kRevisionInLowPart = 105900;  // 0xD0 value: the revision is 0x120C + 100000
constexpr uint32_t kDefaultRevisionLow = 9400, kDefaultWindowedRevision = 109400;
constexpr uint32_t kDefaultVersion = 0x700414;   // 7.1.20
constexpr uint32_t kCapSmp = 1u << 28, kCapThresholds = 1u << 21, kCapFixedScrambling = 3u << 30;
constexpr uint32_t kRegTemperatureAlarm = 0x51C;

constexpr uint32_t kUnknownCode = 0x7E;          // unknown_code fault without a code of its own
constexpr uint32_t kWrongEndMarker = 0x0BADC0DE; // wrong_end_marker fault without a word of its own
constexpr uint64_t kMaxDescriptorBytes = 64ull << 20;

// ---- Per-pipeline state ----
struct EngineState {
    uint32_t irq_bits = 0;
    uint32_t status = 0;         // bits 11-15
    bool running = false;
    bool error_stopped = false;  // stopped by an error: later descriptors are dropped quietly
    uint32_t completed = 0;      // descriptors completed since start (24 bits)
    uint32_t desc[3] = {};       // the descriptor being assembled
    unsigned desc_words = 0;
    uint32_t read() const { return irq_bits | status | (running ? kCtrlRunning : 0); }
};

// A byte FIFO that the DMA engines fill and drain in place: appends at the back, takes from the front,
// and moves what is left to the start only once the taken part outweighs it.
class ByteFifo {
public:
    size_t size() const { return bytes_.size() - head_; }
    bool empty() const { return size() == 0; }
    const uint8_t* data() const { return bytes_.data() + head_; }
    void append(const uint8_t* p, size_t n) {
        if (n) bytes_.insert(bytes_.end(), p, p + n);
    }
    // Room for n more bytes at the back; unfill(n) gives them up again.
    uint8_t* fill(size_t n) {
        bytes_.resize(bytes_.size() + n);
        return bytes_.data() + bytes_.size() - n;
    }
    void unfill(size_t n) { bytes_.resize(bytes_.size() - n); }
    void take(size_t n) {
        head_ += n;
        if (head_ == bytes_.size()) {
            clear();
        } else if (head_ >= kCompactAt && head_ >= size()) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        bytes_.clear();
        head_ = 0;
    }

private:
    static constexpr size_t kCompactAt = 64 * 1024;
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;
};

struct C2hDescriptor {
    uint32_t length = 0;
    uint64_t address = 0;
    bool last = false;
};

struct PostedRecord {
    std::vector<uint32_t> words;
    long skip = -1;  // index of a word left unwritten (missing end marker)
};

struct Poster {
    std::deque<PostedRecord> queue;
    uint64_t posted = 0, acked = 0;  // words
    uint32_t write = 0;              // ring word index
    bool masked = false, asserted = false, stalled = false;
    bool delivery = false;           // +0x14 := 0 since the last cmpl_enable write or reset
    uint64_t stalls = 0;
    uint64_t interrupts = 0;
};

// The clock manager of kind-3 firmware (clock_manager.cpp).
struct ClockManager {
    uint16_t drp[128] = {};
    uint32_t data = 0;     // the last register read through the port
    bool held = false;
};

// A register block: one word per aligned offset, 0 until written, so a lookup is an index. Offsets off
// that grid or past the block (a scenario's register image may name them) are kept aside.
template <uint32_t Size>
struct RegisterBlock {
    std::vector<uint32_t> words = std::vector<uint32_t>(Size / 4, 0);
    std::unordered_map<uint32_t, uint32_t> other;
    uint32_t& operator[](uint32_t off) { return off < Size && !(off & 3) ? words[off / 4] : other[off]; }
    uint32_t get(uint32_t off) const {
        if (off < Size && !(off & 3)) return words[off / 4];
        auto it = other.find(off);
        return it == other.end() ? 0 : it->second;
    }
};

struct Pipeline {
    RegisterBlock<kPageSize> page;     // register page: every written offset, power-on image
    RegisterBlock<kQueueSize> queue_regs;
    RegisterBlock<kC2hSize> c2h_regs;
    RegisterBlock<kCmplSize> cmpl_regs;
    std::unique_ptr<Media> media;
    std::unique_ptr<Stream> stream;   // packetizer and depacketizer (stream.h); after media, which it uses
    bool in_reset = false;
    EngineState h2c, c2h, cq;
    uint32_t fetch = 0;                // next ring entry to fetch
    ByteFifo packetizer_input;
    ByteFifo c2h_fifo;
    std::deque<C2hDescriptor> c2h_queue;
    Poster poster;
    bool incomplete_reset = false, incomplete_flush_armed = false;
    ClockManager clock;   // survives block reset: the clock keeps running
    // Every value written to the registers tests assert on in order (block reset, NAND timings, power
    // monitor strobes), the newest kWriteLogLimit of each.
    std::unordered_map<uint32_t, std::deque<uint32_t>> write_log;
};
constexpr size_t kWriteLogLimit = 4096;

struct FaultEntry {
    int id = 0;
    Fault fault;
    uint64_t ops_at_inject = 0;
    bool armed = false;   // latched for predicate faults
};

class CardImpl : public CardServices {
public:
    explicit CardImpl(const CardConfig& config);
    ~CardImpl() override;

    // ---- CardServices ----
    const CardConfig& config() const override { return config_; }
    uint32_t stored(unsigned pipeline, uint32_t page_offset) const override;
    void post(unsigned pipeline, std::vector<uint32_t> words) override;
    void violation(const std::string& check, const std::string& detail, bool warning = false) override;
    uint64_t now() const override;
    std::optional<Fault> take_fault(FaultKind kind, const FaultWhere& at) override;
    bool may_fault(FaultKind kind) const override;
    void note_media_op() override;
    bool strict() const override { return config_.strict; }
    uint32_t holdup_reading() const override { return board_->holdup_reading(now()); }
    size_t packetizer_available(unsigned pipeline) const override;
    size_t packetizer_take(unsigned pipeline, uint8_t* out, size_t length) override;
    void c2h_input(unsigned pipeline, const uint8_t* bytes, size_t length) override;

    // ---- Entry points of Card (each takes the lock; interrupts are delivered after it is dropped) ----
    uint32_t mmio_read32(uint64_t offset);
    void mmio_write32(uint64_t offset, uint32_t value);
    void set_interrupt_sink(std::function<void(unsigned)> sink);
    void set_run_mode(RunMode mode);
    bool step();
    void run_to_quiescence();
    int inject(const Fault& fault);
    void clear_fault(int id);
    void clear_faults();
    std::vector<Violation> violations() const;
    void clear_violations();
    void set_violation_handler(std::function<void(const Violation&)> handler);
    void allow_violations(bool allow);
    uint64_t interrupts_raised(unsigned pipeline) const;
    uint64_t completions_stalled(unsigned pipeline) const;
    uint32_t bank_submitted(unsigned pipeline, unsigned bank) const;
    uint32_t bank_completed(unsigned pipeline, unsigned bank) const;
    size_t packetizer_input_bytes(unsigned pipeline) const;
    std::vector<uint8_t> packetizer_input(unsigned pipeline) const;
    std::vector<uint32_t> register_writes(unsigned pipeline, uint32_t page_offset) const;
    void append_c2h(unsigned pipeline, const uint8_t* bytes, size_t length);

    std::shared_ptr<nrvplat::PciFunction> config_space() { return config_space_; }
    NandArray& nand() { return *nand_; }
    Board& board() { return *board_; }
    void note_old_flash(const std::string& folder);
    void refuse_file(const std::string& path, const std::string& why);
    bool save_lasting(const std::string& folder);   // the NAND and the board's images
    unsigned pipelines() const { return (unsigned)pipes_.size(); }

private:
    friend class Card;

    // router.cpp
    struct Route {
        enum class Block { none, queue, c2h, completion, page } block = Block::none;
        unsigned pipeline = 0;
        uint32_t offset = 0;
    };
    Route route(uint64_t offset) const;
    bool check_route(const Route& r, uint64_t offset, const char* what);
    void power_on_image(unsigned p);
    uint32_t read_page(unsigned p, uint32_t off);
    void write_page(unsigned p, uint32_t off, uint32_t value);
    void write_routed(const Route& r, uint32_t value);
    void block_reset(unsigned p, uint32_t value);
    void pipeline_reset(unsigned p);

    // clock_manager.cpp
    bool clock_manager(unsigned p) const;
    bool clock_read(unsigned p, uint32_t off, uint32_t* value);
    void clock_write(unsigned p, uint32_t off, uint32_t value);

    // engines.cpp
    void engine_control(unsigned p, EngineState& e, Engine which, uint32_t value);
    void engine_fail(unsigned p, EngineState& e, Engine which, uint32_t bit);
    EngineState& engine(unsigned p, Engine which);
    void doorbell(unsigned p, uint32_t value);
    void dispatch_entry(unsigned p, uint32_t value, uint32_t bar_offset);
    void descriptor_word(unsigned p, Engine which, uint32_t off, uint32_t value);
    void h2c_descriptor(unsigned p, uint32_t length_word, uint64_t address);
    bool c2h_run(unsigned p);
    bool descriptor_faulted(unsigned p, Engine which, uint64_t address, uint32_t length);

    // poster.cpp
    bool poster_run(unsigned p);
    void update_interrupt(unsigned p);
    void raise_interrupt(unsigned p);
    void completion_write(unsigned p, uint32_t off, uint32_t value);
    void reset_ring_position(unsigned p);

    // faults.cpp
    bool fault_armed(FaultEntry& e);
    bool fault_active(FaultKind kind, int pipeline);   // armed, not consumed; pipeline may be any
    void fire_due_faults();
    void fire(const Fault& f);

    // runner.cpp
    bool round();
    void settle();            // inline mode: run to quiescence
    void quiesce();
    void runner_start();
    void runner_stop();
    void runner_main();
    void deliver_interrupts(std::unique_lock<std::recursive_mutex>& lock);

    CardConfig config_;
    std::unique_ptr<Board> board_;
    // Board devices on the first pipeline's page: the JTAG port, and the option ROM's EEPROM, which
    // answers only when the interface code (0x1200 bits 0-6) is 3.
    std::unique_ptr<TapController> tap_;
    std::unique_ptr<OptionRomEeprom> optrom_;
    bool optrom_interface(unsigned p) const;
    std::unique_ptr<NandArray> nand_;
    std::vector<Pipeline> pipes_;
    std::shared_ptr<nrvplat::PciFunction> config_space_;

    mutable std::recursive_mutex mu_;
    std::function<void(unsigned)> sink_;
    std::vector<unsigned> pending_irqs_;
    RunMode mode_ = RunMode::inline_mode;
    bool settling_ = false;

    std::vector<FaultEntry> faults_;
    int next_fault_id_ = 1;
    uint64_t media_ops_ = 0;

    std::vector<Violation> violations_;
    std::function<void(const Violation&)> violation_handler_;
    bool allow_violations_ = false;

    std::thread runner_;
    std::condition_variable_any runner_cv_;
    bool runner_stop_ = false;
    uint64_t runner_kicks_ = 0;

public:
    std::string flash_folder;
    bool attached_ = false;
    uint8_t bdf_[3] = {};
};

std::shared_ptr<nrvplat::PciFunction> make_config_space(const CardConfig& config);

}  // namespace nrvcard
