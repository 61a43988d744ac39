// The card driven exactly as the driver drives it: the bring-up reads and configuration-space walk, the
// engine start, the NAND hardware initialisation with its bank probe and direct NAND reads, the completion
// drain with its lagging re-arm and batched acks, and the command-queue sequences of page reads, flush
// programs, erases, barriers and bank resets with the tags the driver computes.
#include <algorithm>
#include <array>

#include "card_fixture.h"
#include "nrvplat/kernel.h"

using namespace cardtest;

namespace {

// Register-page offsets as the driver's hardware initialisation and command queue name them.
constexpr uint32_t kConfig = 0x080, kResetBusyLimit = 0x0A4, kFirmwareRev = 0x0D0, kDataPadsReg = 0x0D4,
                   kBanksReg = 0x0D8, kBankCtrl = 0x120, kBankEnable = 0x124, kReadLen0 = 0x180,
                   kBankCmd = 0x190, kPadMask1 = 0x194, kBankSubmitted = 0x200, kBankAddr = 0x91C;
// Row cycles of a flush go to three consecutive registers, kFlushAddr + 0, 4 and 8, while
// kBankAddr takes its cycles one after another at a single offset per bank.
constexpr uint32_t kFlushCmd = 0xD00, kFlushLen0 = 0xD04, kFlushReq = 0xD0C, kFlushMask1 = 0xDB8, kFlushAddr = 0xDC0;
constexpr uint32_t kPktzSeed = 0x428, kPktzLayout = 0x1548, kPktzDataPads = 0x1580, kPktzParity = 0x1584;
constexpr uint32_t kDpktSeed = 0x438, kDpktLayout = 0x1558, kDpktDataPads = 0x1588, kDpktOffset = 0x158C;
constexpr uint32_t kBusStatus = 0x73C, kHoldUp = 0x550, kFirmwareKind = 0x1200, kCapabilities = 0x1204,
                   kVersion = 0x1208, kRevision = 0x120C, kPipelineCount = 0x1240, kCount1524 = 0x1524,
                   kTotalPads = 0x1538, kInitValue = 0x1540, kWindowOffset = 0xFFC, kWindowData = 0x3C;
constexpr uint32_t kDirectEn = 0x1780, kDirect = 0x1784, kDirectData = 0x1788;
constexpr uint32_t kTintrHwWait = 0x24;   // completion block
// All five bits set stand for "no rebuild pad". With at most thirty pads the highest pad number is
// 29, so 31 cannot collide with a real one.
constexpr uint32_t kNoPad = 0x1F;
// Masking works as a wrap because kCmplWords is taken to be a power of two; every completion index
// below relies on it.
constexpr uint32_t kMask = kCmplWords - 1;
constexpr unsigned kMaxPads = 30;

// Puts one address byte on all four byte lanes, so that each pad sees the same cycle: 0x141 gives
// 0x41414141, and shifted right by 8 it gives 0x01010101.
uint32_t cycle(uint32_t byte) { return (byte & 0xFF) * 0x01010101u; }
// Compares 24-bit counts that wrap, since a count word has room for no more. A count of 2 has
// reached 0xFFFFFF (difference 3), while 5 has not reached 6 (difference 0xFFFFFF). Valid while
// the two lie less than 0x800000 apart.
bool count_reached(uint32_t have, uint32_t want) { return ((have - want) & 0xFFFFFF) < 0x800000; }

// What the probe learns of one bank.
struct BankProbe {
    bool timed_out = false, present = false;
    // Pad masks, bit p for pad p: those that did not fail the reset, those with a plausible ID,
    // those whose status reads as protected, and those whose ID agrees with the canonical pad's.
    uint32_t probed = 0, answering = 0, write_protected = 0, matching = 0;
    // Pad number whose ID stands for the bank, or -1 when no pad found enough others agreeing with
    // it.
    int canonical = -1;
    // Indexed by ID byte first and pad second, because one read cycle delivers the same byte
    // number from all pads.
    uint8_t id[8][kMaxPads] = {};
    uint8_t status[kMaxPads] = {};
};

// Keeps the driver's side of the state: the tags it has issued, the counts it has seen, the pages
// it believes open and its place in the completion ring. The card keeps its own counts, and the
// tests compare the two, so each helper that queues a counted command must raise submitted_
// exactly once.
class DriverTest : public CardTest {
protected:
    // ---- bar_read32 and the window probe ----
    uint32_t rd(uint32_t off) {
        if (!windowed_) return reg_read(0, off);
        // In windowed mode a read takes two accesses: the offset goes to one register and the
        // value comes back from another. Nothing may touch the window between them. Writes go
        // straight to their register in both modes.
        reg_write(0, kWindowOffset, off);
        return reg_read(0, kWindowData);
    }
    void wr(uint32_t off, uint32_t v) { reg_write(0, off, v); }
    void window_init() {
        // Uses reg_read directly, because rd() depends on the flag being worked out here. Call
        // this before any rd(), after each new card: the flag of the previous card would otherwise
        // choose the wrong way to read.
        wr(kWindowOffset, kWindowOffset);
        windowed_ = reg_read(0, kVersion) == kWindowed;
    }

    // ---- Completion drain ----
    void cmpl_ack(uint32_t v) { bar_write(region2(0) + kCmplAck, v); }
    // Refills consumed words with kEmpty, staying 64 words behind the reader. Without this the
    // reader would take words of the previous lap for new ones. With rearm_ at 0 and rd_ at 70,
    // words 0 to 5 are refilled and rearm_ becomes 6.
    void rearm_ring() {
        uint32_t* r = cmpl_ring(0);
        // A reader behind rearm_ has wrapped, so everything from rearm_ to the ring end is
        // consumed and can be refilled at once; the lag then starts over from word 0.
        if (rd_ < rearm_) {
            std::fill(r + rearm_, r + kCmplWords, kEmpty);
            rearm_ = 0;
        }
        if (rd_ >= rearm_ + 65) {
            std::fill(r + rearm_, r + rd_ - 64, kEmpty);
            rearm_ = rd_ - 64;
        }
    }
    // The reader is past the code word; the end marker must stand n/4 words on (0, -5 or -11).
    int read_record(std::vector<uint32_t>& out, uint32_t bytes) {
        const uint32_t* r = cmpl_ring(0);
        const uint32_t n = bytes / 4, end = r[(rd_ + n) & kMask];
        // An empty word where the end marker belongs means the record has not fully landed (-11);
        // any other word means it is malformed (-5). Both leave rd_ and out untouched.
        if (end != kEnd) return end == kEmpty ? -11 : -5;
        out.clear();
        for (uint32_t i = 0; i < n; ++i) out.push_back(r[(rd_ + i) & kMask]);
        // Steps over the body and the end marker, so the reader stands on the next code word.
        rd_ = (rd_ + n + 1) & kMask;
        return 0;
    }
    // The low byte is a code and the upper 24 bits its payload. 0x521 is code 0x21, so bank 1 has
    // completed 5 requests. Codes from 0x10 announce a failure record whose body follows in the
    // ring; whatever fits neither range is kept in others_.
    void dispatch(uint32_t w) {
        const uint32_t code = w & 0xFF;
        if (code >= 0x20 && code < 0x20 + banks_) {
            completed_[code - 0x20] = w >> 8;
            counts_.push_back(w);
        } else if (code >= 0x10 && code < 0x10 + banks_) {
            // Each status row is padded to whole words, and the body is one tag word plus two
            // rows. Thirty pads give rows of 32 bytes, hence 4 + 64 = 68 bytes or 17 words.
            const unsigned row = (total_ + 3) / 4 * 4;
            std::vector<uint32_t> body;
            const int rc = read_record(body, 4 + 2 * row);
            // The code word is already consumed but the body is not, so after this failure the
            // drain goes on to treat body words as codes.
            if (rc) {
                ADD_FAILURE() << "failure record " << std::hex << w << " unreadable: " << std::dec << rc;
                return;
            }
            Failure f{code - 0x10u, body[0], {}, 0};
            for (size_t i = 1; i < body.size(); ++i) {
                // Unpacks the low byte first, which makes status[j] the byte of pad j within the
                // first row.
                for (unsigned b = 0; b < 4; ++b) f.status.push_back(uint8_t(body[i] >> (8 * b)));
            }
            for (unsigned j = 0; j < total_; ++j) {
                // Passes exactly two status values: 0xC0 and 0xE0, which become 0x00 and 0x20
                // after the 8-bit addition and vanish under 0xDF. An absent pad's 0x00 becomes
                // 0x40 and counts as failed. The second row is stored but does not enter the mask.
                if (uint8_t(f.status[j] + 0x40) & 0xDF) f.mask |= 1u << j;
            }
            // During initialisation the failed pads are gathered per bank, and probe_banks() takes
            // them out of the pads it goes on to read.
            if (f.mask && hw_init_in_progress_) init_fail_[f.bank] |= f.mask;
            failures_.push_back(std::move(f));
        } else {
            others_.push_back(w);
        }
    }
    // tessela_process_completions; answers the words consumed.
    uint32_t drain() {
        bar_write(region2(0) + kCmplRearm, 1);
        uint32_t total = 0;
        for (;;) {
            // Runs before each word is looked at, so that on a new lap the stop test finds kEmpty
            // rather than a leftover word.
            rearm_ring();
            const uint32_t w = cmpl_ring(0)[rd_];
            if (w == kEmpty) break;
            const uint32_t before = rd_;
            // Must advance before dispatch(), because read_record() expects rd_ on the first word
            // of the body.
            rd_ = (rd_ + 1) & kMask;
            dispatch(w);
            // The masked difference stays right across the ring end, and it includes the body and
            // end marker that a failure record consumed.
            const uint32_t used = (rd_ - before) & kMask;
            total += used;
            unacked_ += used;
            // Acknowledging every 131072 words or so gives the card room again during a long
            // drain. Bit 31 is set here even when the interrupt is to be armed, because the loop
            // is still running. A drain of 240000 words does this once and leaves the rest to the
            // final acknowledgement.
            if (unacked_ >= 0x20000) {
                cmpl_ack(unacked_ | 0x80000000u);
                unacked_ = 0;
            }
        }
        // Sent even when nothing was consumed, since this write is also what leaves the interrupt
        // masked or armed.
        cmpl_ack(unacked_ | (intr_armed_ ? 0 : 0x80000000u));
        unacked_ = 0;
        return total;
    }

    // ---- Command queue ----
    static uint32_t cmd_word(unsigned bank, unsigned op, bool report, uint32_t rebuild = kNoPad) {
        // Bank in the top four bits, the rebuild pad twice (from bit 15 and from bit 5), the
        // report request in bit 4 and the operation in the low four. Bank 1, operation 0,
        // reporting, no rebuild pad: 0x17EFFFF0.
        return bank << 28 | 0x07E00000 | rebuild << 15 | 0x7C00 | rebuild << 5 | (report ? 0x10u : 0) | op;
    }
    // tessela_hcq_bank_cmd_charged: the tag is the completion count that retires the request.
    uint32_t bank_cmd(unsigned bank, unsigned op, bool force, uint32_t rebuild = kNoPad) {
        const uint32_t tag = ++submitted_[bank];
        // Asks for a count word when more than 50 requests have gone by since the last one, so
        // most reads complete silently and a later count retires them all. The unsigned difference
        // survives a wrap of the counters.
        const bool report = force || submitted_[bank] - last_reported_[bank] > 50;
        if (report) last_reported_[bank] = submitted_[bank];
        queue_reg(0, kBankCmd, cmd_word(bank, op, report, rebuild));
        if (report) reported_[bank].push_back(tag);
        return tag;
    }
    uint32_t row(uint32_t leb, uint32_t page_index, unsigned bank) const {
        // The bank number is not part of the row: it is dropped from the page index by the shift.
        // LEB 3, page 5 with the default geometry is block 5, row 5 * 64 + 1 = 321.
        const uint32_t block = leb + block_base_;
        uint32_t r = block << log2_ppb_ | page_index >> log2_banks_;
        if (bank >= first_cs_) r |= upper_chip_bit_;
        return r;
    }
    void row_cycles(unsigned bank, uint32_t r) {
        // Low byte first, all to the same register of the bank, so the order of the writes is what
        // tells the cycles apart. Row 321 goes out as bytes 0x41, 0x01, 0x00.
        for (int i = 0; i < 3; ++i) queue_reg(0, kBankAddr + 32 * bank, cycle(r >> (8 * i)));
    }
    void column_cycles(unsigned bank, uint32_t column) {
        // Two column cycles, low byte first. They share the register with the row cycles and
        // therefore have to be queued before them.
        queue_reg(0, kBankAddr + 32 * bank, cycle(column));
        queue_reg(0, kBankAddr + 32 * bank, cycle(column >> 8));
    }
    // tessela_hcq_bank_reset: takes the lock, counts, emits and kicks.
    void bank_reset(unsigned bank) {
        // Leaves last_reported_ alone although the reset reports, so the spacing of bank_cmd()
        // still counts from the earlier report. The pad mask is the caller's to queue first.
        ++submitted_[bank];
        reported_[bank].push_back(submitted_[bank]);   // the reset word carries the report flag
        queue_reg(0, kBankCmd, bank << 28 | 0x07CFFFF2);
        kick(0);
        // Forgets the open page, so that the next ordinary read of the bank sends its full
        // address.
        open_[bank].valid = -1;
    }
    uint32_t barrier(unsigned bank) {
        queue_reg(0, kPadMask1, 0xFFFFFFFF);
        const uint32_t tag = ++submitted_[bank];
        // A barrier restarts the report spacing: the next unforced report comes 51 requests after
        // it.
        last_reported_[bank] = submitted_[bank];
        reported_[bank].push_back(tag);
        queue_reg(0, kBankCmd, bank << 28 | 0x07EFFFFB);
        return tag;
    }
    // tessela_wait_bank_completions: 1 ms, then up to 1100 drains 10 us apart.
    int wait_bank(uint32_t count, unsigned bank) {
        // The clock runs in units of 100 ns here: 10000 is the first millisecond and 100 the 10 us
        // between drains. A bank that does not answer is given up after about 12 ms with -1.
        nrvplat::clock_advance(10000);
        for (int i = 0; i < 1100; ++i) {
            drain();
            if (count_reached(completed_[bank], count)) return 0;
            nrvplat::clock_advance(100);
        }
        return -1;
    }

    // emit_nand_op, single plane: m raw bytes at raw offset l of a bank page.
    struct Read {
        uint32_t leb, page_index, l, m;
        // force asks for a count word whatever the spacing; flush_note selects the open-page
        // operation even when no page is recorded as open.
        bool force = false, flush_note = false;
        uint32_t rebuild = kNoPad;
    };
    uint32_t emit_read(const Read& r, unsigned* op_out = nullptr) {
        const unsigned bank = r.page_index % banks_;
        const unsigned n = data_pads_;
        // Raw bytes are striped over the n data pads: d is the pad of the first byte, o the column
        // it lies in, e the number of columns touched and t their size with padding. With 7 pads,
        // l = 576 and m = 576 give d = 2, o = 82, e = 584 / 7 = 83 and t = 664.
        const uint32_t d = r.l % n, o = r.l / n, e = (d + r.m + n - 1) / n, t = e * padded_;
        // Fifteen bits of the LEB and the length in 576-byte units; m has to be a multiple of 576,
        // as the division drops any remainder.
        queue_reg(0, kDpktSeed, 0x80000000u | (r.leb & 0x7FFF) << 16 | r.m / 576);
        // Both lengths are in 8-byte units, the payload in the low half and the padded transfer in
        // the high half: 72 and 83 for the example of 576 bytes at offset 576. padded_ is a
        // multiple of 8, so t divides evenly.
        queue_reg(0, kDpktLayout, r.m / 8 | (t / 8) << 16);
        queue_reg(0, kDpktDataPads, data_mask_);
        queue_reg(0, kDpktOffset, d);
        // The page counts as open only right after a read of the same page in the same bank. A
        // rebuild read does not take this path even then.
        const bool open = open_page_cache_ && open_[bank].valid == 0 && open_[bank].leb == r.leb &&
                          open_[bank].page == r.page_index && r.rebuild == kNoPad;
        queue_reg(0, kReadLen0, t / padded_);
        unsigned op = 0;
        column_cycles(bank, o);
        // Operation 8 reads from the page already open. A read-continue card gets the two column
        // cycles alone; other cards still get the row cycles as well.
        if (open || r.flush_note) {
            if (!read_continue_) row_cycles(bank, row(r.leb, r.page_index, bank));
            op = 8;
        } else {
            row_cycles(bank, row(r.leb, r.page_index, bank));
        }
        queue_reg(0, kPadMask1, pad_mask_);
        // The command word comes last, after all the registers that describe the read.
        const uint32_t tag = bank_cmd(bank, op, r.force, r.rebuild);
        // Recorded when the read is queued, not when it completes, so the next read queued for the
        // bank may already rely on it.
        open_[bank] = {0, r.leb, r.page_index};
        if (op_out) *op_out = op;
        return tag;
    }
    // emit_flush_program_op, single plane: U raw bytes of the bank page; arms the program.
    void arm_program(uint32_t leb, uint32_t page_index, uint32_t u, bool note) {
        const unsigned bank = page_index % banks_;
        // Whole columns, rounded up, times the padded width. A page of 13824 raw bytes on 7 pads
        // takes 1975 columns, which is 15800 bytes with padding.
        const uint32_t t = (u + data_pads_ - 1) / data_pads_ * padded_;
        queue_reg(0, kPktzSeed, 0x80000000u | (leb & 0x7FFF) << 16 | u / 576);
        queue_reg(0, kPktzLayout, u / 8 | (t / 8) << 16);
        queue_reg(0, kPktzDataPads, data_mask_);
        queue_reg(0, kPktzParity, parity_pad_);
        queue_reg(0, kFlushLen0, t / padded_);
        const uint32_t r = row(leb, page_index, bank);
        for (int i = 0; i < 3; ++i) queue_reg(0, kFlushAddr + 4 * i, cycle(r >> (8 * i)));
        queue_reg(0, kFlushMask1, pad_mask_);
        // Arming issues no tag and leaves submitted_ as it is; request_program() counts the
        // program later. The note chooses operation 14 instead of 1.
        queue_reg(0, kFlushCmd, bank << 28 | 0x07EFFFF0 | (note ? 14 : 1));
    }
    // The page is full: the bank's tag rises for the flush record and 55 asks for the program.
    uint32_t request_program(unsigned bank) {
        // The request word names no bank: the bank went out with the armed command. The argument
        // therefore has to be the bank of the last arm_program(), or the tag is counted against
        // the wrong one.
        const uint32_t tag = ++submitted_[bank];
        reported_[bank].push_back(tag);
        queue_reg(0, kFlushReq, 55);
        return tag;
    }
    // emit_erase_op, single plane: every bank in order.
    std::vector<uint32_t> emit_erase(uint32_t leb) {
        std::vector<uint32_t> tags;
        for (unsigned b = 0; b < banks_; ++b) {
            // Any value but 0 makes emit_read() send the full address again; after an erase the
            // old page contents must not be read as open.
            open_[b].valid = 3;
            // Passing the bank number as page index selects the first row of the block in every
            // bank, since the shift by log2_banks_ drops it to 0.
            row_cycles(b, row(leb, b, b));
            queue_reg(0, kPadMask1, pad_mask_);
            const uint32_t tag = ++submitted_[b];
            // Every erase reports, so the returned tags can each be matched with a count word of
            // their own bank.
            last_reported_[b] = submitted_[b];
            reported_[b].push_back(tag);
            queue_reg(0, kBankCmd, b << 28 | 0x07EFFFF3);
            tags.push_back(tag);
        }
        return tags;
    }

    // ---- Direct NAND access ----
    void direct(uint32_t v) { wr(kDirect, v); }
    // Direct access is done by writing pin states one by one. Bit 5 marks a command and bit 4 an
    // address, data carries neither, and bit 0 is raised and dropped to latch the byte in bits 16
    // to 23. The last word drops bit 5 after the pulse. Targets count from 1, so bank b is target
    // b + 1.
    void nand_command(unsigned target, uint8_t c, bool held = true) {
        const uint32_t t = target << 28 | c << 16, h = held ? 0x100 : 0;
        direct(t | h | 0x20);
        direct(t | h | 0x21);
        direct(t | h | 0x20);
        direct(t | h);
    }
    void nand_address(unsigned target, uint8_t a) {
        for (uint32_t low : {0x110u, 0x111u, 0x110u, 0x100u}) direct(target << 28 | a << 16 | low);
    }
    void nand_data_in(unsigned target, uint8_t d) {
        direct(target << 28 | d << 16 | 0x100);
        nrvplat::clock_advance(100);
        direct(target << 28 | d << 16 | 0x101);
        direct(target << 28 | d << 16 | 0x101);
        direct(target << 28 | d << 16 | 0x100);
    }
    void nand_read_cycle(unsigned target, uint8_t* out, unsigned pads) {
        direct(target << 28);
        nrvplat::clock_advance(100);
        // Bit 1 is the read strobe; it is written three times to hold it before the pads are
        // sampled.
        for (int i = 0; i < 3; ++i) direct(target << 28 | 2);
        direct(target << 28);
        // Four pads share one data register, lowest pad in the lowest byte: pad 5 is byte 1 of the
        // second register.
        for (unsigned p = 0; p < pads; ++p) out[p] = uint8_t(rd(kDirectData + 4 * (p / 4)) >> (8 * (p % 4)));
    }
    void nand_read_status(unsigned bank, unsigned pads, uint8_t* out) {
        wr(kDirectEn, 1);
        nand_command(bank + 1, 0x70);
        nrvplat::clock_advance(100000);
        nand_read_cycle(bank + 1, out, pads);
        wr(kDirectEn, 0);
    }
    void nand_read_id(unsigned bank, unsigned pads, uint8_t (*out)[kMaxPads]) {
        wr(kDirectEn, 1);
        nand_command(bank + 1, 0x90);
        nand_address(bank + 1, 0x00);
        nrvplat::clock_advance(100000);
        // One command and address serve all eight cycles; each cycle brings the next ID byte of
        // every pad at once.
        for (int n = 0; n < 8; ++n) nand_read_cycle(bank + 1, out[n], pads);
        wr(kDirectEn, 0);
    }
    uint8_t nand_get_feature(uint8_t f) {
        uint8_t bytes[kMaxPads];
        wr(kDirectEn, 1);
        nand_command(1, 0xEE);
        nand_address(1, f);
        nand_read_cycle(1, bytes, total_);
        // Takes the first of four parameter bytes from pad 0 of target 1; the loop below clocks
        // out the other three, so the transfer ends complete.
        const uint8_t v = bytes[0];
        for (int i = 0; i < 3; ++i) nand_read_cycle(1, bytes, total_);
        wr(kDirectEn, 0);
        return v;
    }
    void nand_set_feature(uint8_t f, uint8_t v) {
        wr(kDirectEn, 1);
        // A setting has to reach each target separately. The value is the first of four parameter
        // bytes and the other three are sent as zero.
        for (unsigned t = 1; t <= first_cs_; ++t) {
            nand_command(t, 0xEF, false);
            nand_address(t, f);
            nand_data_in(t, v);
            for (int i = 0; i < 3; ++i) nand_data_in(t, 0);
        }
        wr(kDirectEn, 0);
    }

    // ---- tessela_probe_banks ----
    static unsigned agree(const BankProbe& b, unsigned x, unsigned y) {
        // Counts equal ID bytes from the start and stops at the first difference, so bytes that
        // agree after a mismatch add nothing. The result is 0 to 8.
        unsigned n = 0;
        while (n < 8 && b.id[n][x] == b.id[n][y]) ++n;
        return n;
    }
    void probe_banks() {
        for (BankProbe& b : probe_) b = BankProbe{};
        // dispatch() only adds bits to these masks, so a second probe would inherit the failures
        // of the first without this.
        std::fill(std::begin(init_fail_), std::end(init_fail_), 0u);
        const uint64_t hz = rd(0x1234) ? rd(0x1234) : 125000000;
        // 2.2 ms in clock cycles, rounded up, in 64-bit arithmetic because the product overflows
        // 32 bits. The fallback of 125 MHz gives 275000.
        const uint32_t limit = uint32_t((hz * 2200000 + 999999999) / 1000000000);
        for (unsigned i = 0; i < probed_banks_; ++i) {
            BankProbe& b = probe_[i];
            const uint32_t saved = rd(kResetBusyLimit);
            wr(kResetBusyLimit, limit);
            queue_reg(0, kPadMask1, 0xFFFFFFFF);
            bank_reset(i);
            // Waiting also drains the ring, and that is how the failure record of this reset gets
            // into init_fail_ before it is used below.
            const int rc = wait_bank(submitted_[i], i);
            // Restored before the result is looked at, so a bank that times out does not leave the
            // longer limit behind.
            wr(kResetBusyLimit, saved);
            if (rc) {
                b.timed_out = true;
                continue;
            }
            // Eight pads with pad 3 failing leave 0xFF & ~0x08 = 0xF7. A bank with no pad left
            // stays absent and is not read at all.
            b.probed = ((1u << total_) - 1) & ~init_fail_[i];
            if (!b.probed) continue;
            b.present = true;
            nand_read_status(i, total_, b.status);
            nand_read_id(i, total_, b.id);
        }
        // One past the highest pad that answers in any bank; it bounds the comparisons below for
        // all banks, which is why this pass finishes first.
        unsigned h = 0;
        for (unsigned i = 0; i < probed_banks_; ++i) {
            BankProbe& b = probe_[i];
            for (unsigned p = 0; p < total_; ++p) {
                bool answers = false;
                // A pad that returns nothing but 0x00 and 0xFF is taken as not answering; one byte
                // with another value is enough.
                for (int n = 0; n < 8; ++n) answers |= b.id[n][p] != 0x00 && b.id[n][p] != 0xFF;
                if (answers && (b.probed >> p & 1)) b.answering |= 1u << p;
                if (b.status[p] == 0x40 || b.status[p] == 0x60) b.write_protected |= 1u << p;
                if (b.answering >> p & 1) h = std::max(h, p + 1);
            }
        }
        for (unsigned i = 0; i < probed_banks_; ++i) {
            BankProbe& b = probe_[i];
            unsigned running = 0;
            for (unsigned m = 0; m + 4 < h && b.canonical < 0; ++m) {
                if (!((b.probed & b.answering) >> m & 1)) continue;
                for (unsigned t = m + 1; t < h; ++t) {
                    // Agreement means at least the first five ID bytes. On a clean bank of eight
                    // pads, pad 0 finds seven others and becomes the canonical one.
                    if (((b.probed & b.answering) >> t & 1) && agree(b, m, t) >= 5) ++running;
                }
                if (running >= 4) b.canonical = int(m);
            }
            if (b.canonical < 0) continue;
            for (unsigned k = 0; k < h; ++k) {
                // Pads that did not survive the reset are compared too, so a reader of this mask
                // has to combine it with probed.
                if (agree(b, unsigned(b.canonical), k) >= 5) b.matching |= 1u << k;
            }
        }
    }

    // ---- tessela_channel_hw_init, the card-facing part up to the probe and its answers ----
    void hw_init() {
        // The engines must be running before this is called, as the probe sends its resets through
        // the command queue. The assertions below return from this function only; callers have to
        // check for a fatal failure themselves.
        std::fill(std::begin(submitted_), std::end(submitted_), 0u);
        std::fill(std::begin(last_reported_), std::end(last_reported_), 0u);
        std::fill(std::begin(completed_), std::end(completed_), 0u);
        bar_write(region2(0) + kTintrHwWait, 100);
        ASSERT_TRUE(rd(kBusStatus) & 0x8) << "power good";
        wr(kInitValue, 0);
        const uint32_t hwcap = rd(0x1108) >> 16;
        wr(0x420, 100 >= hwcap ? 1 : 0);
        // The two comparisons differ when the capability is exactly 100: the register above then
        // gets 1 while this one still takes 0x6000000A.
        wr(0x500, 100 > hwcap ? 0x60000008 : 0x6000000A);
        wr(0x508, 0xFFFFFFFA);
        wr(kConfig, 0);
        (void)rd(kHoldUp);
        wr(0xC20, 0);
        wr(0x320, 0xF7F7F7F7);
        wr(0x324, 0xF7F7F7F7);
        wr(0x328, 0xF3F3F3F3);
        wr(0x32C, 0xF3F3F3F3);
        wr(0x358, 0);
        wr(0x35C, 0xFF0F);
        for (uint32_t off = 0x1700; off <= 0x1720; off += 4) wr(off, 0);
        const uint32_t caps = rd(kCapabilities);
        const uint32_t bank_word = rd(kBanksReg);
        // High half the banks present, low half those on the first chip select; 0x00080008 means
        // eight and eight.
        const unsigned physical = bank_word >> 16;
        first_cs_ = bank_word & 0xFFFF;
        const uint32_t kind = rd(kFirmwareKind) & 0x7F;
        open_page_cache_ = true;
        read_continue_ = false;
        // Firmware kind 2 gets column-only reads and the open-page path only if it is windowed;
        // other kinds get neither, so their reads send full addresses unless a flush note is asked
        // for.
        if (kind == 2) {
            read_continue_ = windowed_;
            open_page_cache_ = windowed_;
        } else {
            open_page_cache_ = false;
        }
        (void)rd(kCount1524);
        unsigned d = rd(kDataPadsReg), parity;
        const unsigned with_parity = (caps >> 4) & 0xFF;
        // The pad register may count the parity pad or leave it out. If it equals the count from
        // the capabilities, 8 and 8, one pad is taken off to give 7 + 1; with 7 and 8 the
        // difference is the parity.
        if (with_parity == d) {
            parity = 1;
            d -= 1;
        } else {
            parity = with_parity - d;
        }
        ASSERT_EQ(parity, 1u) << "pad geometry";
        data_pads_ = d;
        total_ = d + parity;
        ASSERT_LE((total_ + 3) / 4 * 4, 35u);
        probed_banks_ = std::min(physical, first_cs_);
        // One enable bit per bank: four banks give 0xF, eight give 0xFF.
        wr(kBankEnable, (1u << probed_banks_) - 1);
        wr(kTotalPads, total_);
        wr(kBankCtrl, 0);
        // Rounded up to a multiple of 8: eight pads stay 8, thirty become 32.
        padded_ = (total_ + 7) / 8 * 8;
        // Stays set through the probe, so that dispatch() turns failed resets into missing pads.
        hw_init_in_progress_ = true;
        paired_ = false;
        pair_a_ = pair_b_ = 0;
        ASSERT_TRUE(rd(kBusStatus) & 0x80000000u) << "DCM lock";
        banks_ = probed_banks_;
        // Eight banks on one chip select might be four seen twice, so all eight are probed first
        // and the pad patterns of neighbouring banks decide.
        if (physical == 8 && first_cs_ == 8) {
            wr(kBankCtrl, 0x400);
            probe_banks();
            uint8_t a = 0, b = 0;
            paired_ = true;
            unsigned present = 0;
            for (unsigned i = 0; i < probed_banks_; ++i) present += probe_[i].present;
            if (present >= 2) {
                for (unsigned i = 0; i + 1 < probed_banks_; i += 2) {
                    if (!probe_[i].present || !probe_[i + 1].present) continue;
                    const uint32_t odd = probe_[i + 1].probed, even = probe_[i].probed;
                    // Folds the surviving pads of a pair into one byte, odd bank in the high
                    // nibble and even bank in the low one, sampling groups of four pads at steps
                    // of five here and of four below. Results are ORed over all pairs, so a pad
                    // missing in one bank is hidden by the same pad in another pair: full banks
                    // give 0xFF in both bytes.
                    for (unsigned c = 0; c + 4 < total_; c += 5) a |= uint8_t((odd >> c) << 4 | ((even >> c) & 0xF));
                    for (unsigned c = 0; c + 3 < total_; c += 4) b |= uint8_t((odd >> c) << 4 | ((even >> c) & 0xF));
                }
                pair_a_ = a;
                pair_b_ = b;
                // These patterns mean that only four banks are real. The geometry is cut down
                // before probing again, because probed_banks_ bounds the loop and banks_ bounds
                // the codes that dispatch() accepts. 0xFF in both bytes matches none of them and
                // keeps all eight.
                if (a == 0xC3 || b == 0xC3 || (a == 0xFF && b == 0xA5)) {
                    first_cs_ = 4;
                    probed_banks_ = banks_ = std::min(physical, 4u);
                    wr(kBankEnable, (1u << probed_banks_) - 1);
                    wr(kBankCtrl, 0);
                    probe_banks();
                }
            }
        } else {
            probe_banks();
        }
        hw_init_in_progress_ = false;
        // The parity pad comes directly after the data pads: with d = 7 the data mask is 0x7F, the
        // parity pad 7 and the mask of all pads 0xFF.
        data_mask_ = (1u << d) - 1;
        parity_pad_ = d;
        pad_mask_ = (1u << total_) - 1;
    }

    bool windowed_ = false;
    // The log2 values stay as given here and are not derived by hw_init(); they match four banks
    // and 64 pages of a block per bank, and row() is right for that geometry only.
    unsigned banks_ = 4, probed_banks_ = 4, first_cs_ = 4, log2_banks_ = 2, log2_ppb_ = 6;
    unsigned total_ = 8, data_pads_ = 7, padded_ = 8;
    uint32_t data_mask_ = 0x7F, parity_pad_ = 7, pad_mask_ = 0xFF, block_base_ = 2, upper_chip_bit_ = 0;
    bool open_page_cache_ = false, read_continue_ = false, intr_armed_ = false, hw_init_in_progress_ = false;
    bool paired_ = false;
    uint8_t pair_a_ = 0, pair_b_ = 0;
    // Per bank: requests issued, the tag at which the report spacing last restarted, the latest
    // count received, and the pads that failed a reset during initialisation.
    uint32_t submitted_[8] = {}, last_reported_[8] = {}, completed_[8] = {}, init_fail_[8] = {};
    std::vector<uint32_t> reported_[8];   // tags of the commands that ask for a count, per bank
    struct OpenPage {
        // 0 means open; -1 means not read yet or reset, and 3 erased.
        int valid = -1;
        uint32_t leb = 0, page = 0;
    } open_[8];
    struct Failure {
        unsigned bank;
        uint32_t tag;
        std::vector<uint8_t> status;
        uint32_t mask;
    };
    std::vector<Failure> failures_;
    std::vector<uint32_t> counts_, others_;
    BankProbe probe_[8];
    // rd_ is the next word to read, rearm_ the first consumed word not yet refilled, unacked_ the
    // words read since the last acknowledgement. The first two must go back to 0 whenever the
    // engines start again on an emptied ring.
    uint32_t rd_ = 0, rearm_ = 0, unacked_ = 0;
};

// The driver's channel start: engines running, the NAND side initialised and probed.
class StartedTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // A fatal assertion in the base set-up returns from that function alone, so it has to be
        // checked before the card is used.
        if (HasFatalFailure()) return;
        window_init();
        start_engines(0);
        hw_init();
        ASSERT_TRUE(card().violations().empty());
        // Drops what the probe left, so that tests see their own records. submitted_ and
        // completed_ are kept, because the card goes on counting: each bank starts a test at 1
        // after its reset.
        failures_.clear();
        counts_.clear();
        for (auto& r : reported_) r.clear();
    }
    // Every count word of bank b, in order, must be the tag of a command that asked for one.
    void expect_counts_match_tags() {
        std::vector<uint32_t> seen[8];
        for (uint32_t w : counts_) seen[(w & 0xFF) - 0x20].push_back(w >> 8);
        for (unsigned b = 0; b < banks_; ++b) {
            SCOPED_TRACE(b);
            // Demands one count word per reporting command, in order; a missing, merged or extra
            // one fails, and so does a command that was queued but not drained.
            EXPECT_EQ(seen[b], reported_[b]);
            EXPECT_EQ(card().bank_submitted(0, b), submitted_[b]);
            EXPECT_EQ(rd(kBankSubmitted + 4 * b), submitted_[b]);
        }
    }
};

// A windowed card of kind 2 makes hw_init() turn on both the open-page path and column-only reads.
class WindowedStartedTest : public StartedTest {
    void configure_card(nrvcard::CardConfig& c) override { c.windowed = true; }
};

// ---- Bring-up ----------------------------------------------------------------------------------------

uint8_t cfg8(nrvplat::PciFunction& f, unsigned off) { return uint8_t(f.config_read32(off & ~3u) >> (8 * (off & 3))); }
// Expects an even offset: bit 1 selects the half of the aligned double word, so offset 0x12 is the
// upper half of the one at 0x10.
uint16_t cfg16(nrvplat::PciFunction& f, unsigned off) { return uint16_t(f.config_read32(off & ~3u) >> (8 * (off & 2))); }

TEST_F(DriverTest, BringUpWalksTheCapabilitiesAndReadsFirmwareAndPipelines) {
    struct Case {
        const char* name;
        bool windowed;
        unsigned pipelines;
        bool msi;
    };
    const Case cases[] = {{"default", false, 1, true}, {"windowed", true, 1, true}, {"two pipelines", false, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nrvcard::CardConfig config;
        config.windowed = c.windowed;
        config.pipelines = c.pipelines;
        config.msi = c.msi;
        make_card(config);
        auto cs = card().config_space();

        // pcie_device_control_fix: the first 64 bytes, then the walk until PCI Express.
        ASSERT_TRUE(cfg8(*cs, 6) & 0x10);
        ASSERT_NE(cfg8(*cs, 0x34), 0);
        unsigned pcie = 0, steps = 0;
        // Each capability has its ID at the pointer and the next pointer one byte on. The walk
        // ends at 0 or 0xFF, and 48 steps, all that fit in 192 bytes at four bytes each, stop a
        // list that loops.
        for (unsigned at = cfg8(*cs, 0x34); at && at != 0xFF && steps < 48; at = cfg8(*cs, at + 1), ++steps) {
            if (cfg8(*cs, at) == 0x01) {
                    EXPECT_FALSE(cfg16(*cs, at + 4) & 0x04) << "would stop the walk";
                }
            if (cfg8(*cs, at) == 0x10) pcie = at;
        }
        ASSERT_NE(pcie, 0u);
        const uint16_t control = cfg16(*cs, pcie + 8);
        // The mask selects just the two bytes of Device Control. Device Status shares the double
        // word and has error bits that clear when written with 1, so it has to stay out of the
        // write.
        cs->config_write32((pcie + 8) & ~3u, uint32_t(control) << (8 * ((pcie + 8) & 3)), 0x3u << ((pcie + 8) & 3));
        EXPECT_EQ(cfg16(*cs, pcie + 8), control) << "the stored value is written back unchanged";
        // GET_PCIE_LINK's fields.
        const uint32_t link_cap = cs->config_read32(pcie + 0x0C);
        const uint16_t link_status = cfg16(*cs, pcie + 0x12);
        EXPECT_EQ(link_cap & 0xF, link_status & 0xFu) << "running at the top speed";
        EXPECT_EQ((link_cap >> 4) & 0x3F, (link_status >> 4) & 0x3Fu) << "at the full width";
        EXPECT_EQ(cfg16(*cs, pcie + 0x0A) & 0xF, 0) << "no device errors";

        // bar_window_init, read_firmware_revision, check_firmware_version, the pipeline count.
        window_init();
        EXPECT_EQ(windowed_, c.windowed);
        const uint32_t d0 = rd(kFirmwareRev);
        // 105900 is a marker that sends the driver to the second revision register with 100000
        // added, so 9400 there reads as 109400. The windowed marker uses that register as it is.
        const uint32_t revision = d0 == 105900 ? rd(kRevision) + 100000 : d0 == kWindowed ? rd(kRevision) : d0;
        EXPECT_EQ(revision, 109400u);
        EXPECT_FALSE(revision & 0xC0000000u) << "poisoned";
        const uint32_t version = rd(kVersion);
        EXPECT_GE(version, 0x70040Du);
        EXPECT_LT(version, 0x700800u);
        // The pipeline count is read on firmware kind 3 alone; other kinds have one, and so does a
        // card that answers with the windowed marker.
        const uint32_t pipelines = (rd(kFirmwareKind) & 0x7F) == 3
                                       ? (rd(kPipelineCount) == kWindowed ? 1 : rd(kPipelineCount))
                                       : 1;
        EXPECT_EQ(pipelines, c.pipelines);
        EXPECT_EQ(rd(0x1230), 0u);
        // A clock register of 0 is what makes probe_banks() fall back to 125 MHz.
        EXPECT_EQ(rd(0x1234), 0u);
        EXPECT_FALSE(rd(kCapabilities) & (1u << 28)) << "no SMP by default";
        // Minimal mode's pulse of bit 29 resets nothing.
        wr(0x84, 0x20000000);
        wr(0x84, 0);
        EXPECT_TRUE(card().violations().empty());
    }
}

// dma_engine_start, dma_engine_reset and a start again, on firmware kinds 2 and 3.
TEST_F(DriverTest, EnginesStartResetAndStartAgainAsTheDriverDoes) {
    for (unsigned pipelines : {1u, 2u}) {
        SCOPED_TRACE(pipelines);
        nrvcard::CardConfig config;
        config.pipelines = pipelines;
        make_card(config);
        start_engines(0);
        wr(kBankEnable, 0xF);
        barrier(0);
        kick(0);
        // 0x120: bank 0 has completed one request. It stands at word 0 because nothing has
        // completed since the start.
        EXPECT_EQ(cmpl_ring(0)[0], 0x20u | 1 << 8);
        const bool kind2 = (rd(kFirmwareKind) & 0x7F) == 2;
        EXPECT_EQ(kind2, pipelines == 1);
        for (uint32_t block : {region0(0) + kDmaCtrl, region0(0) + kCmdQueueCtrl, region1(0) + kDmaCtrl}) {
            // Kind 2 skips the stop and reset handshakes and goes straight to writing 0.
            if (!kind2) {
                bar_write(block, kStop);
                EXPECT_FALSE(bar_read(block) & 0x600) << "the first poll sees it stopped";
                bar_write(block, kReset);
                EXPECT_FALSE(bar_read(block) & kReset) << "the first poll sees the reset done";
            }
            bar_write(block, 0);
            EXPECT_FALSE(bar_read(block) & kRunning);
        }
        bar_write(region2(0) + kCmplRearm, 1);
        bar_write(region2(0) + kCmplEnable, 0);
        // Stopped: a doorbell is the driver's mistake, and nothing is fetched.
        allow_violations();
        // Raises the driver's tag to 2 although the card does not execute the command, so the
        // counters are set back to 1 before the next start.
        barrier(0);
        kick(0);
        EXPECT_TRUE(has_violation("doorbell.engine_not_running"));
        card().clear_violations();
        card().allow_violations(false);
        // The next start empties both rings and zeroes the indices; the card starts at entry 0 and word 0.
        submitted_[0] = last_reported_[0] = 1;
        reported_[0].clear();
        start_engines(0);
        rd_ = rearm_ = 0;
        // The tag is 2: the bank's count on the card carries on from the first barrier through the
        // engine restart, although both rings begin at 0 again.
        const uint32_t tag = barrier(0);
        kick(0);
        EXPECT_EQ(cmpl_ring(0)[0], 0x20u | tag << 8);
        EXPECT_TRUE(card().violations().empty());
    }
}

// ---- Hardware initialisation and the bank probe ----------------------------------------------------

TEST_F(DriverTest, HardwareInitProbesEveryBankAsTheDriverReadsIt) {
    struct Case {
        const char* name;
        unsigned banks, first_cs, data_pads;
        std::vector<nrvcard::Fault> faults;
        // expected per bank: reset timed out, pads probed, pads write-protected
        std::vector<std::array<uint32_t, 3>> expect;
    };
    auto fault = [](nrvcard::FaultKind kind, int bank, int pad, uint8_t status = 0) {
        nrvcard::Fault f;
        f.kind = kind;
        f.where.bank = bank;
        f.where.pad = pad;
        f.sticky = true;
        f.status = status;
        return f;
    };
    using K = nrvcard::FaultKind;
    // Expected masks are all pads less the dead ones: 0xF7 lacks pad 3, 0xFB pad 2 and 0x1FFFFFFF
    // pad 29. Protected pads still count as probed, 0x40 being pad 6 and 0x01 pad 0.
    const Case cases[] = {
        {"clean", 4, 4, 7, {}, {{0, 0xFF, 0}, {0, 0xFF, 0}, {0, 0xFF, 0}, {0, 0xFF, 0}}},
        {"dead, protected, absent and hung",
         4,
         4,
         7,
         {fault(K::dead_pad, 1, 3), fault(K::write_protected_pad, 1, 6, 0x60), fault(K::write_protected_pad, 2, 0),
          fault(K::dead_pad, 3, nrvcard::any), fault(K::hung_bank, 0, nrvcard::any)},
         {{1, 0, 0}, {0, 0xF7, 0x40}, {0, 0xFF, 0x01}, {0, 0, 0}}},
        {"eight banks, paired probe", 8, 8, 7, {fault(K::dead_pad, 5, 2)},
         {{0, 0xFF, 0}, {0, 0xFF, 0}, {0, 0xFF, 0}, {0, 0xFF, 0}, {0, 0xFF, 0}, {0, 0xFB, 0}, {0, 0xFF, 0}, {0, 0xFF, 0}}},
        {"thirty pads", 4, 4, 29, {fault(K::dead_pad, 2, 29)},
         {{0, 0x3FFFFFFF, 0}, {0, 0x3FFFFFFF, 0}, {0, 0x1FFFFFFF, 0}, {0, 0x3FFFFFFF, 0}}},
    };
    const uint8_t nand_id[8] = {0xEC, 0xDE, 0x00, 0x15, 0x10, 0, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nrvcard::CardConfig config;
        config.banks = c.banks;
        config.banks_first_cs = c.first_cs;
        config.data_pads = c.data_pads;
        make_card(config);
        // Injected before the start, so that the probe inside hw_init() meets the faults.
        for (const auto& f : c.faults) card().inject(f);
        failures_.clear();
        rd_ = rearm_ = 0;
        window_init();
        start_engines(0);
        hw_init();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(reg_read(0, kBanksReg), c.banks << 16 | c.first_cs);
        EXPECT_EQ(paired_, c.banks == 8);
        if (c.banks == 8) {
            // Bank 5 lacks pad 2, yet the other pairs fill in its bit when the nibbles are ORed
            // together.
            EXPECT_EQ(pair_a_, 0xFF);
            EXPECT_EQ(pair_b_, 0xFF);
            EXPECT_EQ(probed_banks_, 8u) << "the card's banks are not mirrored: one probe";
        }
        ASSERT_EQ(c.expect.size(), probed_banks_);
        for (unsigned b = 0; b < probed_banks_; ++b) {
            SCOPED_TRACE(b);
            const BankProbe& p = probe_[b];
            EXPECT_EQ(p.timed_out, c.expect[b][0] != 0);
            EXPECT_EQ(p.probed, c.expect[b][1]);
            EXPECT_EQ(p.present, c.expect[b][1] != 0);
            // An absent bank has no status or ID to compare, and a hung one has not completed its
            // reset, so the count checks below are skipped too.
            if (!p.present) continue;
            EXPECT_EQ(p.write_protected, c.expect[b][2]);
            EXPECT_EQ(p.answering, p.probed);
            EXPECT_EQ(p.matching & p.probed, p.probed);
            ASSERT_GE(p.canonical, 0);
            for (int n = 0; n < 8; ++n) EXPECT_EQ(p.id[n][p.canonical], nand_id[n]) << "ID byte " << n;
            for (unsigned pad = 0; pad < total_; ++pad) {
                if ((p.probed & ~p.write_protected) >> pad & 1) {
                    EXPECT_EQ(p.status[pad], 0xE0) << "pad " << pad;
                }
            }
            EXPECT_EQ(card().bank_submitted(0, b), submitted_[b]);
            EXPECT_EQ(completed_[b], submitted_[b]);
        }
        // Each failure record names its bank's reset by the tag the driver waited for.
        for (const Failure& f : failures_) {
            EXPECT_EQ(f.tag, submitted_[f.bank]);
            for (unsigned pad = 0; pad < total_; ++pad) {
                if (f.mask >> pad & 1) {
                    EXPECT_EQ(f.status[pad], 0x00) << "absent pad " << pad;
                }
            }
        }
        EXPECT_TRUE(card().violations().empty());

        // Features as the driver sets them on every target of the first chip select and reads target 1.
        EXPECT_EQ(nand_get_feature(0x10), 0x00);
        nand_set_feature(0x01, 0x05);
        EXPECT_EQ(nand_get_feature(0x01), 0x05);
        EXPECT_TRUE(card().violations().empty());
    }
}

// ---- Completion queue --------------------------------------------------------------------------------

class ThirtyPadTest : public DriverTest {
    void configure_card(nrvcard::CardConfig& c) override { c.data_pads = 29; }
};

TEST_F(ThirtyPadTest, DrainReadsEveryRecordAcrossTheWrapWithLaggingRearmAndBatchedAcks) {
    window_init();
    start_engines(0);
    hw_init();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(total_, 30u);
    failures_.clear();
    counts_.clear();
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::reset_failure;
    f.where.bank = 1;
    f.sticky = true;
    // Injected after the initialisation, so the probe still sees thirty good pads in bank 1 and
    // only the resets queued below fail.
    card().inject(f);
    // A failed reset of 30 pads is 1 + 1 + 16 + 1 words, and its count one more.
    auto resets = [&](unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            queue_reg(0, kPadMask1, 0xFFFFFFFF);
            ++submitted_[1];
            queue_reg(0, kBankCmd, 1u << 28 | 0x07CFFFF2);
            // Kicking every 256 resets, 512 queue writes, lets the card take entries in portions,
            // so the command ring does not have to hold thousands at once.
            if (i % 256 == 255) kick(0);
        }
        kick(0);
    };
    const uint32_t first = submitted_[1];
    clear_interrupts();

    // Most of the ring at once: one drain acknowledges half-way with the interrupt kept masked.
    resets(12000);
    EXPECT_TRUE(interrupts().empty()) << "the probe's drains left the interrupt masked";
    EXPECT_EQ(drain(), 12000u * 20);
    // A barrier word shifts the records so that one straddles the ring end.
    barrier(0);
    kick(0);
    resets(2000);
    EXPECT_EQ(drain(), 1 + 2000u * 20);
    // More than 280000 words have been read by now, so an index this small is possible only after
    // passing the ring end.
    EXPECT_LT(rd_, 40001u) << "the reader wrapped";
    // More than the ring holds between two drains (the driver's resource limits keep it from this): the
    // card stalls, says so, and goes on when the drain acknowledges half-way.
    allow_violations();
    resets(13700);
    EXPECT_GT(card().completions_stalled(0), 0u);
    // 274000 words come out of a single drain, because its acknowledgement part-way makes room for
    // the stalled card to write the rest.
    EXPECT_EQ(drain(), 13700u * 20);
    EXPECT_TRUE(interrupts().empty()) << "every ack kept the interrupt masked";

    // 12000 + 2000 + 13700 resets, one record each. The tags must run on without a gap, so a
    // record lost or repeated at the wrap or during the stall shows up here.
    ASSERT_EQ(failures_.size(), 27700u);
    for (size_t i = 0; i < failures_.size(); ++i) {
        if (failures_[i].tag != first + 1 + i || failures_[i].mask != 0x3FFFFFFF) {
            ADD_FAILURE() << "record " << i << " tag " << failures_[i].tag << " mask " << failures_[i].mask;
            break;
        }
    }
    EXPECT_EQ(completed_[1], submitted_[1]);
    EXPECT_EQ(completed_[0], submitted_[0]);
    // A reader out of step with the record boundaries would take body words for codes, and the
    // unknown ones would collect here.
    EXPECT_TRUE(others_.empty());

    // The drain that arms the interrupt acknowledges without bit 31: nothing waits, so nothing is raised
    // until the next word lands.
    intr_armed_ = true;
    EXPECT_EQ(drain(), 0u);
    EXPECT_TRUE(interrupts().empty());
    barrier(0);
    kick(0);
    EXPECT_EQ(interrupts().size(), 1u);
    EXPECT_EQ(drain(), 1u);
    EXPECT_EQ(completed_[0], submitted_[0]);
    for (const auto& v : card().violations()) EXPECT_EQ(v.check, "completion.overflow");
    EXPECT_TRUE(has_violation("completion.overflow"));
}

// ---- Command queue -----------------------------------------------------------------------------------

TEST_F(StartedTest, PageReadsAcrossTheRingWrapReportEvery51stAsTheDriverCounts) {
    // Bring the write index near the ring end with harmless entries, so that read sequences straddle it.
    for (uint32_t i = 0; i < kRingEntries - 600; ++i) queue_reg(0, 0x1700, i);
    kick(0);
    // Reads of bank 1: full reads, a rebuild-pad read and a forced report among them.
    std::vector<uint32_t> tags;
    // A read queues twelve registers, so 120 of them make 1440 entries and cross the ring end
    // after about fifty.
    for (unsigned i = 0; i < 120; ++i) {
        // Pages 1, 5, 9, 13 and 17 all fall in bank 1, and no two reads in a row use the same
        // page. The last offset, 23 * 576, still ends within a page of 24 * 576 bytes.
        Read r{3, 1 + 4 * (i % 5), 576 * (i % 24), 576};
        if (i == 70) r.rebuild = 3;
        if (i == 80) r.force = true;
        unsigned op = 99;
        tags.push_back(emit_read(r, &op));
        EXPECT_EQ(op, 0u);
        kick(0);
    }
    drain();
    // The probe's reset left the bank at 1 with nothing reported: the read tagged 51 is the first to ask,
    // the forced one (82) restarts the spacing, and 121 - 82 is too short for another.
    EXPECT_EQ(reported_[1], (std::vector<uint32_t>{51, 82}));
    expect_counts_match_tags();
    // One reset and 120 reads: the card has completed them all, although the last count it
    // reported is 82.
    EXPECT_EQ(card().bank_completed(0, 1), 121u);
    // A barrier's forced count retires every read still waiting.
    const uint32_t last = barrier(1);
    kick(0);
    drain();
    EXPECT_EQ(completed_[1], last);
    EXPECT_TRUE(count_reached(completed_[1], tags.back()));
    EXPECT_TRUE(card().violations().empty());
}

TEST_F(WindowedStartedTest, OpenPageReadsUseColumnCyclesOnlyOnAReadContinueCard) {
    ASSERT_TRUE(windowed_);
    ASSERT_TRUE(read_continue_);
    unsigned op = 99;
    emit_read({4, 2, 0, 576, true}, &op);
    EXPECT_EQ(op, 0u);
    // Continues in the same page at the next 576 bytes; force gives each of these reads its own
    // count word.
    emit_read({4, 2, 576, 1152, true}, &op);
    EXPECT_EQ(op, 8u) << "the page is open in bank 2";
    emit_read({4, 6, 0, 576, true}, &op);
    EXPECT_EQ(op, 0u) << "another page of the bank";
    kick(0);
    drain();
    expect_counts_match_tags();
    EXPECT_TRUE(card().violations().empty());

    // A bank reset closes the page on both sides; a flush-note read still goes column-only on this card
    // and finds no page open.
    allow_violations();
    bank_reset(2);
    wait_bank(submitted_[2], 2);
    // The last field is the flush note. It picks operation 8 without looking at open_, which the
    // reset has just invalidated.
    emit_read({4, 6, 0, 576, true, true}, &op);
    EXPECT_EQ(op, 8u);
    kick(0);
    drain();
    EXPECT_TRUE(has_violation("read.no_open_page"));
}

// Each round uses its own LEB and ends with the card and the driver's counters back at zero, so
// the second does not depend on what the first left pending.
TEST_F(StartedTest, EraseProgramBarrierAndResetSequencesCompleteByTheDriversTags) {
    struct Case {
        const char* name;
        bool note;
    };
    for (const Case& c : {Case{"program", false}, Case{"flush-note program", true}}) {
        SCOPED_TRACE(c.name);
        counts_.clear();
        for (auto& r : reported_) r.clear();
        const uint32_t leb = c.note ? 9 : 8;
        const std::vector<uint32_t> erase_tags = emit_erase(leb);
        kick(0);
        drain();
        for (unsigned b = 0; b < banks_; ++b) EXPECT_EQ(completed_[b], erase_tags[b]) << "bank " << b;

        // A page of bank 0 is armed when the append point enters it; reads of bank 2 go on meanwhile.
        const uint32_t raw_page = 24 * 576;
        arm_program(leb, 0, raw_page, c.note);
        const uint32_t read_tag = emit_read({leb, 2, 0, 576, true});
        kick(0);
        drain();
        // Bank 0 has counted just its erase; its tag rises when the program is requested, so reads
        // of other banks can slip in between.
        EXPECT_EQ(card().bank_submitted(0, 0), submitted_[0]) << "arming does not count";
        EXPECT_EQ(completed_[2], read_tag);
        const uint32_t program_tag = request_program(0);
        const uint32_t behind = barrier(0);
        const uint32_t other = barrier(3);
        kick(0);
        drain();
        // Submitted counts the waiting program and barrier, completed does not. That gap is what
        // shows bank 0 as blocked while banks 2 and 3 go on.
        EXPECT_EQ(card().bank_submitted(0, 0), behind);
        EXPECT_EQ(program_tag + 1, behind);
        // Its data have not come, so the program waits at the head of bank 0 with the barrier behind it.
        EXPECT_EQ(completed_[0], erase_tags[0]);
        EXPECT_EQ(completed_[3], other);
        bank_reset(3);
        EXPECT_EQ(wait_bank(submitted_[3], 3), 0);
        EXPECT_TRUE(failures_.empty());
        EXPECT_TRUE(card().violations().empty());
        // The pending program leaves bank 0 behind; a block reset is what the next round starts from.
        bar_write(page(0) + 0x84, 1);
        bar_write(page(0) + 0x84, 0);
        // The block reset takes the card's counts back to zero, and the driver's must follow, or
        // every tag of the next round would be ahead of the card. Open pages need no clearing, as
        // the erase that begins a round marks every bank.
        std::fill(std::begin(submitted_), std::end(submitted_), 0u);
        std::fill(std::begin(last_reported_), std::end(last_reported_), 0u);
        std::fill(std::begin(completed_), std::end(completed_), 0u);
        start_engines(0);
        rd_ = rearm_ = 0;
    }
}

}  // namespace
