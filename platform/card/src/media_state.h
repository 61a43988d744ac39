// Private state of the media side: the constants of the NAND command interface as the card decodes them,
// the bank FIFOs, the flush engine, the threshold queue and the direct-NAND strobe decoder.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "card_internal.h"
#include "media_ecc.h"

namespace nrvcard {

// ---- Register-page offsets of the NAND command interface --------------------------------------------
namespace media_reg {
constexpr uint32_t kBankComplete = 0x000;    // + 4 x bank
constexpr uint32_t kIntrStatus = 0x038;
constexpr uint32_t kTimingRead = 0x090;      // tREAD, controller ticks
constexpr uint32_t kTimingProgram = 0x094;   // tPROG
constexpr uint32_t kTimingErase = 0x098;     // tERASE
constexpr uint32_t kBankEnable = 0x124;
constexpr uint32_t kReadLen0 = 0x180;
constexpr uint32_t kReadLen1 = 0x184;
constexpr uint32_t kCmdPadMask0 = 0x18C;
constexpr uint32_t kBankCmd = 0x190;
constexpr uint32_t kCmdPadMask1 = 0x194;
constexpr uint32_t kBankSubmitted = 0x200;   // + 4 x bank
constexpr uint32_t kPktzSeed = 0x428;
constexpr uint32_t kDpktSeed = 0x438;
constexpr uint32_t kPktzScrambleCtl = 0x424;   // bit 2: no scrambling of programs
constexpr uint32_t kDpktScrambleCtl = 0x434;   // bit 2: no descrambling of reads
constexpr uint32_t kEccModeWord = 0x41C;       // 4 = ECC on
constexpr uint32_t kHwEccEnable = 0x420;
constexpr uint32_t kHoldUpUpper = 0x548;
constexpr uint32_t kHoldUpLower = 0x54C;
constexpr uint32_t kHoldUpReading = 0x550;
constexpr uint32_t kPowerCutEnable = 0xC10;
constexpr uint32_t kBankAddr = 0x91C;        // + 32 x bank
constexpr uint32_t kBankAddrStride = 32;
constexpr uint32_t kFlushCmd = 0xD00;
constexpr uint32_t kFlushLen0 = 0xD04;
constexpr uint32_t kFlushLen1 = 0xD08;
constexpr uint32_t kFlushRequest = 0xD0C;
constexpr uint32_t kFlushPadMask1 = 0xDB8;
constexpr uint32_t kFlushPadMask0 = 0xDBC;
constexpr uint32_t kFlushAddr = 0xDC0;       // + 12 x plane + 4 x cycle
constexpr uint32_t kPadEnable = 0x1038;
constexpr uint32_t kCapabilities = 0x1204;
constexpr uint32_t kTotalPads = 0x1538;
constexpr uint32_t kTickClock = 0x1234;
constexpr uint32_t kCountClear = 0x1540;
constexpr uint32_t kPktzLayout = 0x1548;
constexpr uint32_t kPktzDataPads = 0x1580;
constexpr uint32_t kPktzParityPad = 0x1584;
constexpr uint32_t kDpktLayout = 0x1558;
constexpr uint32_t kDpktDataPads = 0x1588;
constexpr uint32_t kDpktOffset = 0x158C;
constexpr uint32_t kDirectEnable = 0x1780;
constexpr uint32_t kDirect = 0x1784;
constexpr uint32_t kDirectData = 0x1788;     // + 4 x k, pad p in byte p mod 4 of word p / 4
constexpr uint32_t kEqUpload = 0x1800;
constexpr uint32_t kEqBank = 0x1820;
constexpr uint32_t kEqData = 0x1824;         // + 4 x k
}  // namespace media_reg

constexpr unsigned kMaxBanks = 8;
constexpr unsigned kMaxPads = 32;
constexpr unsigned kDirectDataWords = 8;     // 30 pads in 8 lanes of 4
constexpr uint32_t kFlushRequestValue = 55;
constexpr uint32_t kCountMask = 0xFFFFFF;
constexpr uint32_t kNoRebuildPad = 0x1F;
constexpr uint64_t kDefaultTickHz = 125000000;
constexpr uint64_t kTimeUnitsPerSecond = 10000000;   // virtual time is in 100 ns units
constexpr uint64_t kTimeUnitsPerDay = kTimeUnitsPerSecond * 86400;
constexpr uint32_t kEccOn = 4;
constexpr uint32_t kScrambleBypass = 1u << 2;
constexpr uint32_t kScrambleModeMask = 0x3, kScrambleRawRecovery = 0x3;   // old media's raw recovery
constexpr uint32_t kCapScrambler = 3u << 30;   // 0x1204: fixed or seeded scrambling
constexpr uint32_t kChunkTagMask = 0xFFFFFF;
constexpr size_t kSpareReadSlots = 64;
constexpr size_t kSpareProgramBuffers = 64;

// Bank command word (bank_cmd and flush_cmd share it).
namespace cmd_word {
constexpr uint32_t kBankShift = 28;
constexpr uint32_t kBit27 = 1u << 27;
constexpr uint32_t kOnesShift = 21;          // bits 26-21
constexpr uint32_t kOnesMask = 0x3F;
constexpr uint32_t kResetOnes = 0x3E;        // reset alone clears bit 21
constexpr uint32_t kBit20 = 1u << 20;
constexpr uint32_t kRebuildHiShift = 15;     // bits 19-15
constexpr uint32_t kOnes2Shift = 10;         // bits 14-10
constexpr uint32_t kRebuildLoShift = 5;      // bits 9-5
constexpr uint32_t kFieldMask = 0x1F;
constexpr uint32_t kReport = 1u << 4;
constexpr uint32_t kOpMask = 0xF;
}  // namespace cmd_word

enum MediaOp : unsigned {
    kOpRead = 0, kOpProgram = 1, kOpReset = 2, kOpErase = 3, kOpRead2 = 5, kOpProgram2 = 6,
    kOpErase2 = 7, kOpReadOpen = 8, kOpReadPlane = 9, kOpBarrier = 11, kOpThresholds = 13,
    kOpProgramNote = 14,
};

// Equalisation upload word: bit 29 adds row cycles to op 13, bit 30 (with 29) a column cycle pair.
constexpr uint32_t kEqUploadRow = 1u << 29;
constexpr uint32_t kEqUploadColumn = 1u << 30;

// NAND status bytes.
constexpr uint8_t kStatusGood = 0xE0;
constexpr uint8_t kStatusGoodAlt = 0xC0;
constexpr uint8_t kStatusFail = 0xE1;
constexpr uint8_t kStatusAbsent = 0x00;
constexpr uint8_t kStatusProtected = 0x40;

// Direct-NAND word bits.
namespace direct {
constexpr uint32_t kWriteStrobe = 1u << 0;
constexpr uint32_t kReadStrobe = 1u << 1;
constexpr uint32_t kAle = 1u << 4;
constexpr uint32_t kCle = 1u << 5;
constexpr uint32_t kHeld = 1u << 8;
constexpr uint32_t kByteShift = 16;
constexpr uint32_t kTargetShift = 28;
constexpr uint8_t kReadStatus = 0x70;
constexpr uint8_t kReadId = 0x90;
constexpr uint8_t kGetFeatures = 0xEE;
constexpr uint8_t kSetFeatures = 0xEF;
constexpr uint8_t kReset = 0xFF;
constexpr unsigned kIdBytes = 8;
constexpr unsigned kFeatureBytes = 4;
}  // namespace direct

// Card geometry as the media side decodes it, derived once from the configuration.
struct MediaGeometry {
    unsigned banks = 4;
    unsigned banks_first_cs = 4;
    unsigned total_pads = 8;
    unsigned padded_pads = 8;
    uint32_t pad_page_bytes = 2112;   // page + spare
    uint32_t pages_per_block = 64;
    unsigned log2_ppb = 6;
    unsigned block_bits = 7;
    uint32_t blocks = 128;
    uint32_t raw_chunk = 576;         // ECC data + parity bytes
    unsigned lane_count = 8;          // pads with per-pad threshold bytes
    unsigned pad_group = 4;           // pads per pad_enable bit
    unsigned planes = 1;
    unsigned dialect = 0;             // two-plane address dialect (1-3)
};
MediaGeometry media_geometry(const CardConfig& config);

// The strobe decoder of direct NAND access: per target (bank + 1) and pad, the command state, ID,
// status and feature registers.
class DirectNand {
public:
    DirectNand(CardServices& services, unsigned pipeline, const MediaGeometry& geometry);
    void write_enable(uint32_t value);
    void write(uint32_t value);
    uint32_t data(unsigned word) const { return word < kDirectDataWords ? data_[word] : 0; }
    // Feature register bytes of (target bank, pad); tests and the second part read them here.
    std::array<uint8_t, direct::kFeatureBytes> feature(unsigned bank, unsigned pad, uint8_t address) const;
    void reset();

private:
    enum class Phase { idle, want_address, output, want_data };
    struct Target {
        uint8_t command = 0;
        uint8_t address = 0;
        Phase phase = Phase::idle;
        unsigned out_pos = 0;
        std::vector<uint8_t> data_in;
    };
    void latch_command(unsigned target, uint8_t c);
    void latch_address(unsigned target, uint8_t a);
    void latch_data(unsigned target, uint8_t d);
    void read_cycle(unsigned target);
    uint8_t output_byte(unsigned target, unsigned pad, unsigned pos);
    uint8_t pad_status(unsigned bank, unsigned pad);
    bool pad_dead(unsigned bank, unsigned pad);

    CardServices& services_;
    unsigned pipeline_;
    MediaGeometry geometry_;
    bool enabled_ = false;
    uint32_t last_ = 0;
    std::vector<Target> targets_;   // index = bank
    // (bank, pad, feature address) -> P1..P4
    std::map<uint32_t, std::array<uint8_t, direct::kFeatureBytes>> features_;
    uint32_t data_[kDirectDataWords] = {};
};

// One plane of a page read: the page it addresses and the pads it takes.
struct PlaneRead {
    NandArray::Page* page = nullptr;   // nullptr: erased, never programmed or not addressed
    unsigned target = 0;
    uint32_t block = 0, row = 0;
    uint32_t mask = 0;                 // command pad mask of the plane
    uint32_t data_pads = 0;            // the read layout's data-pad mask
    uint32_t dead = 0;                 // pads that are dead now: nothing drives their bytes (0xFF)
};
// One raw byte of a read: where it comes from (a column the pads did not send reads 0xFF).
constexpr uint32_t kNotTransferred = 0xFFFFFFFF;
struct ReadCell {
    uint8_t plane = 0;
    uint8_t pad = 0;
    uint32_t column = 0;
};
// The raw bytes of a read stream as runs, one per plane read: byte i of a run lies at raw offset
// start + i of its plane's page layout, on the pad of ordinal (start + i) mod N of the data-pad mask,
// column (start + i) / N, which the pads sent only below end_column.
class ReadCells {
public:
    struct Run {
        uint8_t plane = 0;
        unsigned n = 0;                // data pads
        uint8_t pads[32] = {};         // pad of each ordinal
        uint64_t start = 0;
        uint64_t end_column = 0;
        size_t first = 0;              // index of the run's first byte in the stream
        size_t length = 0;
    };
    void add(uint8_t plane, uint32_t data_pads, uint64_t start, size_t length, uint64_t end_column);
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    ReadCell operator[](size_t i) const;
    const std::vector<Run>& runs() const { return runs_; }
    void clear() {
        runs_.clear();
        size_ = 0;
    }

private:
    std::vector<Run> runs_;
    size_t size_ = 0;
};

// One queued bank operation.
struct BankOp {
    uint32_t word = 0;
    unsigned op = 0;
    bool report = false;
    uint32_t rebuild_pad = kNoRebuildPad;
    uint32_t tag = 0;                 // the bank count that retires it
    std::vector<uint8_t> cycles;      // address cycles taken at dispatch
    uint32_t pad_mask[2] = {};        // cmd_pad_mask0 / cmd_pad_mask1 at dispatch
    uint32_t read_len[2] = {};        // columns per pad of each plane it reads (read_len0 / read_len1)
    ReadSlot* slot = nullptr;         // reads
    unsigned part = 0;                // plane reads: 1 for the second plane of the slot's stream
    std::shared_ptr<ArmedProgram> program;   // programs
    int journal = -1;                 // erases: the slot in the hold-up journal
    std::vector<std::pair<unsigned, uint32_t>> thresholds;   // op 13: (word index k, value) in order
    bool started = false;             // threaded mode: latency clock running
    uint64_t done_at = 0;
};

struct BankState {
    std::deque<BankOp> fifo;
    std::vector<uint8_t> cycles;      // address cycles since the bank's previous command
    uint32_t submitted = 0;
    uint32_t completed = 0;
    bool page_valid = false;          // page register: the last page read here; programs leave it
    unsigned page_target = 0;
    uint32_t page_row = 0;
    bool programmed_since_read = false;
    bool hung = false;                // a one-shot hang holds until pipeline reset
    uint64_t next_free = 0;
    std::vector<std::pair<unsigned, uint32_t>> eq_queue;   // threshold words given to this bank
    // Plane reads of one page (G39): the read waiting for its second command (fetch side), and the
    // stream its commands have read so far (execution side).
    ReadSlot* fetch_stream = nullptr;
    ReadSlot* stream_slot = nullptr;
    uint32_t stream_row = 0;
    std::vector<PlaneRead> stream_planes;
    ReadCells stream_cells;
    // Applied thresholds per pad: one byte per threshold of the last op 13.
    std::vector<std::vector<uint8_t>> applied;
};

struct Media::State {
    State(CardServices& s, unsigned p, NandArray& n);

    CardServices& services;
    unsigned pipeline;
    NandArray& nand;
    MediaGeometry geo;
    DirectNand direct;
    std::recursive_mutex lock;
    uint64_t generation = 0;          // bumped by reset(): work in progress must not post after it
    bool timed = false;               // threaded mode: latencies apply

    // Latched words of the next read / program.
    uint32_t read_len[2] = {};
    uint32_t cmd_pad_mask[2] = {};
    unsigned read_layout_planes = 0;
    uint32_t read_layout[2] = {}, read_data_pads[2] = {}, read_offset[2] = {};
    std::vector<uint32_t> read_seeds;
    uint32_t flush_len[2] = {};
    uint32_t flush_pad_mask[2] = {};  // [0] = 0xDBC plane 0, [1] = 0xDB8 plane 1
    uint8_t flush_addr[2][3] = {};
    unsigned prog_layout_planes = 0;
    uint32_t prog_layout[2] = {}, prog_data_pads[2] = {}, prog_parity_pad[2] = {};
    std::vector<uint32_t> prog_seeds;
    std::vector<std::pair<unsigned, uint32_t>> eq_pending;
    uint32_t pad_enable = 0xFFFFFFFF;
    unsigned record_pads = 0;         // pads of a failure record's rows: the last 0x1538, else the configured total
    uint32_t chunk_tag = 1;
    EccCode ecc;
    bool dark = false;                // power cut: nothing runs until reset()

    std::array<BankState, kMaxBanks> banks;
    std::deque<std::shared_ptr<ArmedProgram>> armed;    // arming order, until executed
    // Leading programs of armed that have all their data, and that are requested: the walks for the
    // program to feed and the one to request start past them.
    size_t armed_full = 0, armed_requested = 0;
    std::vector<uint8_t> program_spill;                  // packetizer bytes ahead of any armed program
    std::deque<std::unique_ptr<ReadSlot>> slots;
    std::vector<std::unique_ptr<ReadSlot>> spare_slots;   // taken slots, their buffers kept for the next reads
    // Scratch of the read path, kept from read to read so that a read allocates nothing.
    std::vector<uint8_t> read_clean, rebuild_columns;
    std::vector<uint64_t> chunk_hashes;
    std::vector<const uint8_t*> hash_inputs;
    std::vector<bool> read_erased;
    // Scratch of the program path, and the page buffers of programs that ran, for the next armed ones.
    std::vector<uint8_t> program_data, program_raw, program_parity, program_sink;
    std::vector<std::vector<uint8_t>> program_buffers;
    // Pad status of a bank operation, taken by execute() and given back when it completes.
    std::vector<uint8_t> status_spare;
    unsigned rr = 0;                  // round-robin start of run()

    // Dispatch side (fetch time).
    void write(uint32_t off, uint32_t value);
    bool check_word(uint32_t word, bool flush, unsigned* bank, unsigned* op);
    void bank_cmd(uint32_t word);
    void flush_cmd(uint32_t word);
    void flush_request(uint32_t value);
    void enqueue(unsigned bank, BankOp op);
    std::unique_ptr<ReadSlot> new_slot();
    void feed_program(ArmedProgram& p, const uint8_t*& bytes, size_t& length);

    // Execution side.
    bool run(uint64_t now);
    bool head_ready(unsigned bank, uint64_t now);
    void start_head(unsigned bank, uint64_t now);
    uint64_t latency(const BankOp& op) const;
    void execute(unsigned bank, BankOp& op);
    void exec_reset(unsigned bank, BankOp& op, std::vector<uint8_t>& status);
    void exec_erase(unsigned bank, BankOp& op, std::vector<uint8_t>& status, uint64_t partial = 0);
    void exec_read(unsigned bank, BankOp& op);
    void exec_program(unsigned bank, BankOp& op, std::vector<uint8_t>& status, uint64_t tear = 0);
    void program_plane(unsigned bank, const ArmedProgram& p, unsigned plane, uint32_t pad_mask, uint8_t* status,
                       const uint8_t* raw, size_t length, uint64_t tear);
    // The page's raw stream: data scrambled by its seed words, a parity area after each chunk (ECC on).
    void page_raw(const ArmedProgram& p, std::vector<uint8_t>& raw);
    bool read_address(unsigned bank, const BankOp& op, uint32_t columns[2], uint32_t rows[2], unsigned* planes);
    void read_plane(unsigned bank, const BankOp& op, unsigned p, uint32_t column, uint32_t row, uint32_t mask,
                    uint32_t transfer, std::vector<PlaneRead>& planes, ReadCells& cells);
    void finish_stream(unsigned bank);
    void end_stream(unsigned bank);
    // Flips of the error model onto (plane, pad, column) of the read, then the raw bytes, correction,
    // checkbyte records and descrambling into the slot.
    void read_finish(unsigned bank, ReadSlot& slot, const std::vector<PlaneRead>& planes, const ReadCells& cells);
    void draw_flips(unsigned bank, const ReadSlot& slot, const std::vector<PlaneRead>& planes,
                    const ReadCells& cells, std::map<uint64_t, uint8_t>& overlay);
    // The bytes the pads drive onto the read's cells, before the error model: the bulk of every read.
    void gather_clean(const ReadSlot& slot, const std::vector<PlaneRead>& planes, const ReadCells& cells,
                      uint8_t* out);
    // Dialect 2 marks plane rows with the top block-address bit; it selects no block.
    uint32_t plane_select_bit() const { return 1u << (geo.log2_ppb + geo.block_bits - 1); }
    bool ecc_on() const { return services.stored(pipeline, media_reg::kEccModeWord) == kEccOn; }
    bool scrambler_off(uint32_t control) const;
    unsigned status_row_bytes() const { return (geo.total_pads + 3) / 4 * 4; }
    uint32_t scramble_unit() const { return ecc.enabled() ? ecc.data_bytes() : 8; }
    // Power cut (power_cut.cpp): op is the operation it interrupts, if any.
    void cut(PowerCutMode mode, unsigned bank, BankOp* op);
    bool flush_on_cut() const;
    void run_holdup_journal();
    bool holdup_ok() const;
    void clear();                     // everything of the pipeline's media side but the NAND and thresholds
    bool check_plane_rows(unsigned bank, const uint32_t rows[2]);
    void exec_thresholds(unsigned bank, BankOp& op);

    // Helpers.
    bool pad_enabled(unsigned pad) const;
    bool decode_row(unsigned bank, uint32_t row, unsigned* target, uint32_t* block, uint32_t* page);
    // The NAND array's row of (block, page): the chip-select bit lives in the target, not the row.
    uint32_t nand_row(uint32_t block, uint32_t page) const { return block << geo.log2_ppb | page; }
    uint8_t media_fault(FaultKind failure, unsigned bank, uint32_t block, uint32_t row, unsigned pad,
                        std::optional<Fault>& wide);
    void post_failure(unsigned bank, uint32_t tag, const std::vector<uint8_t>& status);
    void post_count(unsigned bank);
    void violation(const std::string& check, const std::string& detail, bool warning = false);
};

}  // namespace nrvcard
