// The simulated card: one PCI function with one or two pipelines, as the driver sees it through its
// configuration space, its control BAR and its interrupts. Tests and the machine drive it from here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nrvcard/board.h"
#include "nrvplat/services.h"

namespace nrvcard {

// ---- Configuration -----------------------------------------------------------------------------------

enum class RunMode { inline_mode, stepped, threaded };

// NAND part and its geometry. The default is the single-plane SLC profile.
struct PartProfile {
    std::string name = "default";
    uint8_t id[8] = {0xEC, 0xDE, 0x00, 0x15, 0x10, 0, 0, 0};
    uint32_t page_size = 2048;   // data bytes per pad page
    uint32_t spare_size = 64;    // spare bytes per pad page
    uint32_t pages_per_block = 64;
    uint32_t blocks = 128;       // per plane set of a LUN (row block field range)
    // 1 or 2. With two, the card's transfer buffer holds two raw pages (page + spare) of every pad, which
    // the driver's two-plane check takes as a constant of the card: no register tells it.
    uint32_t planes = 1;
    uint32_t dialect = 0;        // 0 single plane; 1-3 the two-plane dialects
    uint32_t luns = 1;
    bool slc = true;
};

// NAND part profiles by name: "default" (SLC), "equalisation" (the MLC part of the threshold
// equalisation tests), "clock" (a maker-0x2C part for the programmable-clock firmware), "large" (an SLC
// part of 4096 blocks of 64 pages of 4096 + 128 bytes, for cards of tens of GiB).
PartProfile part_profile(const std::string& name);

struct EccConfig {
    uint32_t mode = 0;               // 0x1100
    uint32_t codeword_bits = 4603;   // 0x1104 bits 16-31
    uint32_t data_bits = 4096;       // 0x1104 bits 0-15
    uint32_t t = 39;                 // 0x1108 bits 0-15
    uint32_t hwcap = 20;             // 0x1108 bits 16-31
    uint32_t polynomial = 0x201B;    // 0x110C, includes x^m
};

struct CardConfig {
    // Identity on the PCI bus.
    uint16_t vendor_id = 0x1AED;
    uint16_t device_id = 0x3001;
    uint16_t subsystem_vendor_id = 0x1AED;
    uint16_t subsystem_id = 0x3001;
    uint8_t revision = 0;
    bool msi = true;                 // message-signalled; false = line interrupt
    uint8_t interrupt_line = 11;
    uint32_t bar_address = 0xF8000000;  // power-on BAR0 base (the bus model may move it)
    // The slot power limit in the PCI Express slot capabilities: value x 10^-scale watts (25 W).
    uint8_t slot_power_limit_value = 25;
    uint8_t slot_power_limit_scale = 0;

    // Pipelines and firmware.
    unsigned pipelines = 1;          // 1 or 2 (two reports kind 3 and 2 in 0x1240)
    bool windowed = false;
    uint32_t firmware_kind = 2;      // 0x1200 bits 0-6
    uint32_t version_word = 0;       // 0x1208 (0 = 0x700414, 7.1.20); a direct read in windowed mode gives 0xCAFECAFE
    uint32_t firmware_revision = 0;  // 0x120C (0 = 9400 with 0xD0 = 105900; windowed: 109400 with 0xD0 = 0xCAFECAFE)
    uint32_t platform_version = 0;   // 0x1224
    uint32_t cycle_clock_hz = 0;     // 0x1230
    uint32_t tick_clock_hz = 0;      // 0x1234
    uint32_t bus_status = 0x80010008;  // 0x073C power-on value
    uint32_t holdup_reading = 24000;   // 0x0550
    bool smp_present = false;        // 0x1204 bit 28
    bool threshold_tables = false;   // 0x1204 bit 21

    // Media geometry.
    unsigned banks = 4;              // physical banks (4 or 8)
    unsigned banks_first_cs = 4;     // banks of the first chip select
    unsigned data_pads = 7;          // data pads per bank
    unsigned parity_pads = 1;        // 0 or 1
    unsigned total_pads() const { return data_pads + parity_pads; }
    PartProfile part;
    EccConfig ecc;

    // The board: two-wire devices, manufacturing data, management controller, sensors (board.h).
    BoardConfig board;

    // The board's JTAG chain behind 0x804-0x810 of the first pipeline: one device with an 8-bit
    // instruction register, its IDCODE and a 32-bit user data register.
    uint32_t jtag_idcode = 0x0A3B5093;
    // The option ROM in the serial EEPROM behind 0x1400-0x1408 (answered when 0x1200 reads kind 3):
    // 0x1248 reads the base byte address (0 = none), the image lies there, every other byte reads 0xFF.
    uint32_t optrom_base = 0;
    std::vector<uint8_t> optrom_image;

    // Extra power-on register values (page offset, value), applied after the image above.
    std::vector<std::pair<uint32_t, uint32_t>> register_image;

    RunMode run_mode = RunMode::inline_mode;
    bool strict = true;              // strict protocol checks (op 8 after a program, ...)
    uint64_t seed = 1;               // seeded generators (error draws, torn pages)
};

// What one pipeline's media holds for the host, in MB of 10^6 bytes, as the card's own manufacturing data
// gives it: three quarters of the data bytes of its pages (the rest is the log's room to groom in).
uint32_t media_capacity_mb(const CardConfig& config);

// ---- Faults -----------------------------------------------------------------------------------------

enum class FaultKind {
    // media
    erase_failure, program_failure, dead_pad, write_protected_pad, hung_bank, reset_failure,
    // ring
    missing_end_marker, wrong_end_marker, unknown_code, event_record,
    // engines
    dma_alignment_error, dma_unregistered, engine_error, incomplete_reset,
    // power
    power_good_clear, dcm_lock_clear, brownout,
    // board
    lost_bus,
    // (k1, k2: added at the end, add yours after it) stream: the next packet header the packetizer
    // writes (sticky: every one) on where.bank is stored corrupted: payload[0] XOR-ed onto its LBA low
    // word (bytes 4-7, default 1), payload[1] onto bytes 0-3.
    header_corruption,
    // media, error model: flips per chunk read (or at exact bits), seeded flips growing with wear, reads
    // and age, flips that vanish inside a threshold window, decoder roots beyond the codeword
    bit_flips, seeded_rber, threshold_window, out_of_range_roots,
    // power: the cut after N media operations
    power_cut,
    // board: a two-wire device (where.device, any = all) that never acknowledges; the EEPROM write protect
    // stuck (status 1: stays forbidden, 0: stays allowed); a '^' alarm with flags whose readings the card
    // moves out of (or, for hold-up good, into) their windows for the flags in genuine; the power alarm
    // (0x73C bit 14 and a 'b' word); management-controller answers (where.command, where.node) dropped,
    // sent with a bad checksum, with a stale sequence, with a lone 0x43 inside, with a length byte of
    // status (default 255) and fewer data bytes, or delay_us late.
    twowire_silent, eeprom_protect_stuck, board_alarm, power_alarm,
    smp_drop, smp_bad_checksum, smp_stale_sequence, smp_lone_escape, smp_long_length, smp_slow,
};

// What a power cut does to the operation it interrupts (the open page or block); torn = a program is
// torn and an erase leaves its block partly erased, whichever is open.
enum class PowerCutMode { atomic, torn_page, partly_erased, torn };

// The DMA engines of a pipeline (engine faults name one).
enum class Engine { h2c, c2h, command_queue };

// A field left at any matches every value.
constexpr int any = -1;
struct FaultWhere {
    int pipeline = 0;
    int bank = any;
    int block = any;     // erase block (row >> log2 pages per block)
    int row = any;       // whole row (block and page)
    int pad = any;       // physical pad
    int chip_select = any;
    int device = any;    // two-wire device (8-bit write address)
    int command = any;   // management-controller command (key)
    int node = any;      // management-controller node, by its address length
};
struct FaultWhen {
    enum class Kind { now, after_media_ops, predicate } kind = Kind::now;
    uint64_t media_ops = 0;            // after_media_ops: arms after this many programs + erases
    std::function<bool()> predicate;   // predicate: arms once it holds (checked at each media op)
};
struct Fault {
    FaultKind kind = FaultKind::program_failure;
    FaultWhere where;
    FaultWhen when;
    bool sticky = false;               // false = one-shot
    uint8_t status = 0;                // status byte override (0 = the kind's own: 0xE1, 0x00, 0x40)
    uint32_t code = 0;                 // ring faults: record code
    // Ring faults: payload[0] = bits 8-31 of the code word (the word >> 8: the flags of '^', 'c' and 'd' are
    // bits of the whole word, so the temperature alarm 0x100 is payload 1); further words follow it as the
    // record's body (the end marker is added). wrong_end_marker: payload[0] is the word put in the end
    // marker's place.
    std::vector<uint32_t> payload;
    Engine engine = Engine::h2c;       // engine faults: the engine that fails
    // Error model. bit_flips / threshold_window: count flips per raw chunk at seeded codeword positions,
    // or the exact positions in bits (reported bit numbering of a raw chunk, MSB-first per 64-bit word);
    // chunk = the chunk index inside the read (any = every chunk). A pad restricts the flips to the bytes
    // that pad holds; erased chunks take flips only from these explicit faults.
    uint32_t count = 0;
    std::vector<uint32_t> bits;
    int chunk = any;
    // threshold_window: the flips vanish while the threshold applied to the pad lies in [lo, hi].
    uint8_t window_lo = 0, window_hi = 0;
    // seeded_rber: flips per chunk in thousandths, plus growth per erase of the block, per 1000 reads of
    // the page and per day of age since its program.
    uint32_t rate_milli = 0, per_erase_milli = 0, per_kread_milli = 0, per_day_milli = 0;
    PowerCutMode power_cut = PowerCutMode::atomic;
    // board_alarm: the '^' flags (bits of the whole word) and those of them made genuine; smp_slow: delay.
    uint32_t flags = 0, genuine = 0;
    uint32_t delay_us = 0;
};

// ---- Protocol checker ------------------------------------------------------------------------------

struct Violation {
    std::string check;    // short name, e.g. "bank_cmd.fixed_bits"
    std::string detail;
    bool warning = false;
};

// ---- The card ---------------------------------------------------------------------------------------

class CardImpl;

class Card {
public:
    explicit Card(const CardConfig& config);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    const CardConfig& config() const;

    // PCI: the configuration space (power management, PCIe capability with device, link and slot
    // registers), attached to the stand-in's bus at (bus, device, function).
    std::shared_ptr<nrvplat::PciFunction> config_space();
    void attach(uint8_t bus, uint8_t device, uint8_t function);
    void detach();
    uint64_t bar_size() const;

    // The control BAR, 32-bit accesses at byte offsets.
    uint32_t mmio_read32(uint64_t offset);
    void mmio_write32(uint64_t offset, uint32_t value);

    // Interrupts: called with the pipeline's message id (0 or 1), or 0 for the shared line. In inline mode
    // the sink must only queue work (it runs on the writer's stack).
    void set_interrupt_sink(std::function<void(unsigned message)> sink);
    uint64_t interrupts_raised(unsigned pipeline) const;

    // Run modes. step() runs one unit of queued work (false when nothing can progress);
    // run_until() steps until pred holds or nothing can progress, answering pred().
    void set_run_mode(RunMode mode);
    bool step();
    bool run_until(const std::function<bool()>& pred);
    void run_to_quiescence();

    // Faults and checker.
    int inject(const Fault& fault);   // returns an id
    void clear_fault(int id);
    void clear_faults();
    // Violations are recorded; the handler (the card tests' fixture turns it into a test failure) sees
    // each one unless the test opted out, which keeps them as warnings only.
    std::vector<Violation> violations() const;
    void clear_violations();
    void set_violation_handler(std::function<void(const Violation&)> handler);
    void allow_violations(bool allow);   // true: record as warnings only

    // Persistence: the NAND array (and later the board images) in <folder>/ as sparse files.
    // The NAND array is the folder's flash file from now on, written through; the board's image is saved on
    // flush and destroy.
    void set_flash_folder(const std::string& folder);
    void flush_flash();
    bool save(const std::string& folder) const;
    bool load(const std::string& folder);
    // Cut the power now: the open operation of each pipeline goes by mode (atomic when none is open),
    // with power-cut flush enabled the fully received pages are programmed first; then queued work,
    // armed programs and buffered packetizer bytes are lost. The NAND array survives; the pipelines stay
    // dark until their next block reset.
    void power_cut(PowerCutMode mode = PowerCutMode::atomic);
    // True once a power cut (call or fault) darkened any pipeline, until its next block reset.
    bool power_lost() const;

    // The board's lasting state and what the driver left on it, for tests: an EEPROM's image (empty when
    // there is none at that base), a management-controller object (command 7 slots, the power limit of
    // command 32, the lights of command 10, the endurance report of command 43; empty when none), the
    // register of a two-wire device (the LED controller's states, ...).
    std::vector<uint8_t> eeprom_image(uint8_t address) const;
    std::vector<uint8_t> smp_object(const std::vector<uint8_t>& node, uint8_t command, uint32_t offset = 0) const;
    uint16_t twowire_register(uint8_t address, uint8_t reg) const;

    // Introspection for tests.
    uint32_t bank_submitted(unsigned pipeline, unsigned bank) const;
    uint32_t bank_completed(unsigned pipeline, unsigned bank) const;
    uint64_t completions_stalled(unsigned pipeline) const;
    // The packetizer's input FIFO (bytes that H2C descriptors copied in, not yet drained), and the C2H
    // FIFO's feed (the depacketizer's output; tests may append to it directly).
    size_t packetizer_input_bytes(unsigned pipeline) const;
    std::vector<uint8_t> packetizer_input(unsigned pipeline) const;
    void c2h_append(unsigned pipeline, const uint8_t* bytes, size_t length);
    // The values written to a register, in order: kept for 0x84, 0x90, 0x94, 0x98, 0xC00, 0xC04, 0xC10 and
    // 0xC14 (the newest 4096 of each), empty for any other offset.
    std::vector<uint32_t> register_writes(unsigned pipeline, uint32_t page_offset) const;

    CardImpl& impl();

private:
    std::unique_ptr<CardImpl> impl_;
};

}  // namespace nrvcard
