// Unit-level rig of the card's media side: a recorder of the services the pipeline side gives it
// (register store, posted records, violations, faults, media operations) and the driver's register
// sequences for bank commands, programs and reads, written from the card's contract.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../../platform/card/src/card_internal.h"
#include "kernel_fixture.h"

namespace mediatest {

// Tests write registers through the fixture's w(), which stores the value in the Rig and then
// hands it to the Media object under test. The Media calls back into the same Rig for
// configuration, stored registers, time and faults, and leaves its posted records and violations
// there as plain vectors to compare. Commands only queue work: run() must drive the Media before
// results are checked, and program data arrives separately through program_input(). Page contents
// live in a NandArray that the fixture owns and tests inspect directly.
constexpr uint32_t kBankCmd = 0x190, kPadMask1 = 0x194, kReadLen0 = 0x180, kBankEnable = 0x124;
constexpr uint32_t kFlushCmd = 0xD00, kFlushLen0 = 0xD04, kFlushReq = 0xD0C, kFlushMask1 = 0xDB8;
constexpr uint32_t kPadEnable = 0x1038;
constexpr uint32_t kNone = 0x1F;

inline uint32_t bank_addr(unsigned bank) { return 0x91C + 32 * bank; }
// Repeats one byte on all four lanes: 0x5A becomes 0x5A5A5A5A. Unequal lanes are reported as
// bank_addr.lanes.
inline uint32_t cycle(uint8_t b) { return b * 0x01010101u; }
// The rebuild pad goes in twice, at bits 15 and 5, and the two copies must agree. With kNone and a
// report, the word is 0x07EFFFF0 | op, so word(0, 11) equals barrier_word(0).
inline uint32_t word(unsigned bank, unsigned op, bool report = true, uint32_t rebuild = kNone) {
    return bank << 28 | 0x07E00000 | rebuild << 15 | 0x7C00 | rebuild << 5 | (report ? 0x10u : 0) | op;
}
// Op 2 with bit 21 clear, unlike the other ops; a reset with that bit set is refused.
inline uint32_t reset_word(unsigned bank) { return bank << 28 | 0x07CFFFF2; }
inline uint32_t barrier_word(unsigned bank) { return bank << 28 | 0x07EFFFFB; }
// The page must stay below 64, or its upper bits are ORed into the block number.
inline uint32_t row(uint32_t block, uint32_t page) { return block << 6 | page; }   // default part: 64 PPB
// Bank 1 with count 2 gives 0x221.
inline uint32_t count_word(unsigned bank, uint32_t count) { return (0x20 + bank) | count << 8; }

class Rig : public nrvcard::CardServices {
public:
    nrvcard::CardConfig cfg;
    std::map<uint32_t, uint32_t> regs;
    std::vector<std::vector<uint32_t>> posted;
    std::vector<nrvcard::Violation> violations;
    std::vector<nrvcard::Fault> faults;
    std::function<void()> on_take_fault;   // run at each fault lookup (a test dies there)
    uint64_t media_ops = 0;
    uint64_t clock = 0;
    bool strict_mode = true;

    const nrvcard::CardConfig& config() const override { return cfg; }
    // A register never written reads as 0.
    uint32_t stored(unsigned, uint32_t off) const override {
        auto it = regs.find(off);
        return it == regs.end() ? 0 : it->second;
    }
    void post(unsigned, std::vector<uint32_t> words) override { posted.push_back(std::move(words)); }
    void violation(const std::string& check, const std::string& detail, bool warning) override {
        violations.push_back({check, detail, warning});
    }
    uint64_t now() const override { return clock; }
    // The first match in injection order wins, and `any` on either side matches everything. A
    // sticky fault stays for later lookups; a one-shot fault is removed by the lookup that finds
    // it.
    std::optional<nrvcard::Fault> take_fault(nrvcard::FaultKind kind, const nrvcard::FaultWhere& at) override {
        if (on_take_fault) on_take_fault();
        auto match = [](int f, int a) { return f == nrvcard::any || a == nrvcard::any || f == a; };
        for (size_t i = 0; i < faults.size(); ++i) {
            const nrvcard::Fault& f = faults[i];
            const nrvcard::FaultWhere& w = f.where;
            if (f.kind != kind || !match(w.pipeline, at.pipeline) || !match(w.bank, at.bank) ||
                !match(w.block, at.block) || !match(w.row, at.row) || !match(w.pad, at.pad) ||
                !match(w.chip_select, at.chip_select)) {
                continue;
            }
            // Copied before the erase, because f refers to an element of the vector.
            nrvcard::Fault copy = f;
            if (!f.sticky) faults.erase(faults.begin() + static_cast<long>(i));
            return copy;
        }
        return std::nullopt;
    }
    void note_media_op() override { ++media_ops; }
    bool strict() const override { return strict_mode; }
    uint32_t holdup_reading() const override { return stored(0, 0x550); }
    // The packetizer and depacketizer are not part of these tests.
    size_t packetizer_available(unsigned) const override { return 0; }
    size_t packetizer_take(unsigned, uint8_t*, size_t) override { return 0; }
    void c2h_input(unsigned, const uint8_t*, size_t) override {}

    // Pipeline, row and chip select keep the defaults of Fault.
    void inject(nrvcard::FaultKind kind, int bank, int pad, bool sticky = true, int block = nrvcard::any) {
        nrvcard::Fault f;
        f.kind = kind;
        f.where.bank = bank;
        f.where.pad = pad;
        f.where.block = block;
        f.sticky = sticky;
        faults.push_back(f);
    }
    bool has(const std::string& check) const {
        for (const auto& v : violations) {
            if (v.check == check) return true;
        }
        return false;
    }
};

// The default card: 4 banks, 7 data pads + parity, the default part.
class MediaTest : public KernelTest {
protected:
    static constexpr unsigned kPads = 8;
    static constexpr uint32_t kAllPads = 0xFF;
    static constexpr uint32_t kDataPads = 0x7F;
    static constexpr uint32_t kParityPad = 7;

    void SetUp() override {
        KernelTest::SetUp();
        rig.regs[0x1204] = 0xC0000080;   // the power-on capabilities: 8 pads, fixed and seeded scrambling
        build();
    }
    // Starts over with an erased array and a new Media, using the geometry in rig.cfg at that
    // moment, so change cfg first. The rig's registers, records, violations and faults carry over.
    // The old Media goes first because it works on the old array.
    void build() {
        media.reset();
        nand = std::make_unique<nrvcard::NandArray>(rig.cfg.total_pads(),
                                                    rig.cfg.part.page_size + rig.cfg.part.spare_size,
                                                    rig.cfg.part.pages_per_block);
        media = std::make_unique<nrvcard::Media>(rig, 0, *nand);
        w(kBankEnable, (1u << rig.cfg.banks) - 1);
    }
    // Stored before the Media sees the write, so a stored() lookup made during it already finds
    // the new value.
    void w(uint32_t off, uint32_t v) {
        rig.regs[off] = v;
        media->write(off, v);
    }
    uint32_t r(uint32_t off) {
        uint32_t v = 0;
        EXPECT_TRUE(media->read(off, &v)) << std::hex << off;
        return v;
    }
    // Runs until nothing more is ready at the current clock. The clock does not advance here, so
    // work with a later ready time stays queued.
    void run() {
        while (media->run(rig.clock)) {
        }
    }
    void expect_clean() {
        for (const auto& v : rig.violations) ADD_FAILURE() << "violation " << v.check << ": " << v.detail;
    }

    // Low byte first: row 0x2080 (block 130, page 0) is sent as 0x80, 0x20, 0x00.
    void row_cycles(unsigned bank, uint32_t rw) {
        for (int i = 0; i < 3; ++i) w(bank_addr(bank), cycle(static_cast<uint8_t>(rw >> (8 * i))));
    }
    void reset_bank(unsigned bank) {
        w(kPadMask1, 0xFFFFFFFF);
        w(kBankCmd, reset_word(bank));
    }
    // The command word comes last, since it takes the address cycles queued before it.
    void erase(unsigned bank, uint32_t block, uint32_t mask = kAllPads) {
        row_cycles(bank, row(block, 0));
        w(kPadMask1, mask);
        w(kBankCmd, word(bank, 3));
    }
    // Arms a single-plane program of u raw bytes (the driver's layout words), then requests it with 55.
    void arm(unsigned bank, uint32_t rw, uint32_t u, bool request = true, uint32_t data_pads = kDataPads,
             uint32_t pad_mask = kAllPads) {
        const uint32_t n = static_cast<uint32_t>(__builtin_popcount(data_pads));
        // Whole columns across the data pads, then scaled to include parity: 1400 bytes over 7
        // pads is 200 columns, so t = 1600. The layout word holds u / 8, so u should be a multiple
        // of 8.
        const uint32_t t = (u + n - 1) / n * kPads;
        w(0x1548, u / 8 | (t / 8) << 16);
        w(0x1580, data_pads);
        w(0x1584, kParityPad);
        w(kFlushLen0, t / kPads);
        for (int i = 0; i < 3; ++i) w(0xDC0 + 4 * i, cycle(static_cast<uint8_t>(rw >> (8 * i))));
        w(kFlushMask1, pad_mask);
        w(kFlushCmd, bank << 28 | 0x07EFFFF0 | 1);
        // Without the 55 the program stays armed: it can receive its data but does not complete. A
        // later 55 requests the oldest unrequested program.
        if (request) w(kFlushReq, 55);
    }
    void program(unsigned bank, uint32_t rw, const std::vector<uint8_t>& data) {
        arm(bank, rw, static_cast<uint32_t>(data.size()));
        media->program_input(data.data(), data.size());
    }
    // A single-plane read of m raw bytes at raw offset l (the driver's layout and cycles).
    void read(unsigned bank, uint32_t rw, uint32_t l, uint32_t m, uint32_t pad_mask = kAllPads,
              uint32_t rebuild = kNone, bool with_row = true, unsigned op = 0) {
        // d is the pad the data starts on, o the first column and e the columns moved. For l = 13
        // and m = 800: d = 6, o = 1, e = 812 / 7 = 116.
        const uint32_t n = 7, d = l % n, o = l / n, e = (d + m + n - 1) / n, t = e * kPads;
        w(0x1558, m / 8 | (t / 8) << 16);
        w(0x1588, kDataPads);
        w(0x158C, d);
        w(kReadLen0, t / kPads);
        w(bank_addr(bank), cycle(o & 0xFF));
        w(bank_addr(bank), cycle(o >> 8));
        // Without row cycles only the column is sent, as op 8 needs to read from the page already
        // open.
        if (with_row) row_cycles(bank, rw);
        w(kPadMask1, pad_mask);
        w(kBankCmd, word(bank, op, false, rebuild));
    }
    // Runs the media and takes the read slot at the head.
    std::vector<uint8_t> take_read() {
        run();
        nrvcard::ReadSlot* s = media->head_read_slot();
        if (!s || !s->filled) {
            ADD_FAILURE() << "no filled read slot";
            return {};
        }
        // Copied out before the pop releases the slot.
        std::vector<uint8_t> raw = s->raw;
        media->pop_read_slot();
        return raw;
    }
    // Runs the media and takes the whole read slot at the head (data after correction, records posted).
    nrvcard::ReadSlot take_slot() {
        run();
        nrvcard::ReadSlot* s = media->head_read_slot();
        if (!s || !s->filled) {
            ADD_FAILURE() << "no filled read slot";
            return {};
        }
        nrvcard::ReadSlot copy = *s;
        media->pop_read_slot();
        return copy;
    }
    static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        // The i >> 8 term keeps the pattern from repeating every 256 bytes, so data shifted by 256
        // does not compare equal.
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
        return v;
    }
    const nrvcard::NandArray::Page* page(unsigned bank, uint32_t rw) { return nand->page(bank, rw); }

    // Members are destroyed in reverse order, so the Media goes before the array and rig it uses.
    Rig rig;
    std::unique_ptr<nrvcard::NandArray> nand;
    std::unique_ptr<nrvcard::Media> media;
};

}  // namespace mediatest
