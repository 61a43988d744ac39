// Direct NAND access as the driver's probe runs it: status and ID reads of present, absent and
// write-protected pads, features set on every target and read back, strobes latched on their edges.
#include "media_rig.h"

using namespace mediatest;
using nrvcard::FaultKind;

namespace {

// Bit-bangs NAND bus cycles through an enable register, a control word and read-back data words.
// Small helpers each form one command, address, data or read cycle, and the status, ID and feature
// helpers chain them between an enable and a disable write. The tests compare what the pads
// answer, and check that strobes count by edge and that misuse is reported.
constexpr uint32_t kEnable = 0x1780, kDirect = 0x1784, kData = 0x1788;

class DirectNandTest : public MediaTest {
protected:
    // The target sits in bits 28 and up and counts from 1: bank 1 is target 2, 0x20000000.
    uint32_t t(unsigned target) { return target << 28; }
    // Bit 5 marks a command cycle and bit 0 is its strobe, raised once while the byte in bits 16
    // to 23 stays put. With held false, bit 8 stays clear for the whole cycle.
    void command(unsigned target, uint8_t c, bool held = true) {
        const uint32_t h = held ? 0x100 : 0;
        w(kDirect, t(target) | c << 16 | h | 0x20);
        w(kDirect, t(target) | c << 16 | h | 0x21);
        w(kDirect, t(target) | c << 16 | h | 0x20);
        w(kDirect, t(target) | c << 16 | h);
    }
    void address(unsigned target, uint8_t a) {
        // Bit 4 in place of bit 5 makes this an address cycle.
        for (uint32_t low : {0x110u, 0x111u, 0x110u, 0x100u}) w(kDirect, t(target) | a << 16 | low);
    }
    void data_in(unsigned target, uint8_t d) {
        // Neither bit 4 nor bit 5 is set, so the byte is data. The strobe is written high twice
        // but rises once, so one byte goes in.
        for (uint32_t low : {0x100u, 0x101u, 0x101u, 0x100u}) w(kDirect, t(target) | d << 16 | low);
    }
    // One read cycle; byte p of the answer is pad p's.
    std::vector<uint8_t> read_cycle(unsigned target) {
        // Bit 1 is the read strobe; its rise fetches the next byte from all pads of the target at
        // once.
        w(kDirect, t(target));
        for (int i = 0; i < 3; ++i) w(kDirect, t(target) | 2);
        w(kDirect, t(target));
        std::vector<uint8_t> out;
        // Four pads share a data word: pad 6 is bits 16 to 23 of the word at 0x178C.
        for (unsigned p = 0; p < kPads; ++p) out.push_back(static_cast<uint8_t>(r(kData + 4 * (p / 4)) >> (8 * (p % 4))));
        return out;
    }
    std::vector<uint8_t> status(unsigned bank) {
        w(kEnable, 1);
        command(bank + 1, 0x70);
        auto s = read_cycle(bank + 1);
        w(kEnable, 0);
        return s;
    }
    // ids[n][p] = ID byte n of pad p
    std::vector<std::vector<uint8_t>> read_id(unsigned bank) {
        w(kEnable, 1);
        command(bank + 1, 0x90);
        address(bank + 1, 0);
        std::vector<std::vector<uint8_t>> ids;
        for (int n = 0; n < 8; ++n) ids.push_back(read_cycle(bank + 1));
        w(kEnable, 0);
        return ids;
    }
    void set_feature(uint8_t f, uint8_t v, unsigned targets) {
        w(kEnable, 1);
        for (unsigned tg = 1; tg <= targets; ++tg) {
            command(tg, 0xEF, false);
            address(tg, f);
            data_in(tg, v);
            // A feature takes four parameter bytes, so three zeros follow the value.
            for (int i = 0; i < 3; ++i) data_in(tg, 0);
        }
        w(kEnable, 0);
    }
    std::vector<uint8_t> get_feature(unsigned target, uint8_t f) {
        w(kEnable, 1);
        command(target, 0xEE);
        address(target, f);
        std::vector<uint8_t> p;   // pad 0's P1..P4
        for (int i = 0; i < 4; ++i) p.push_back(read_cycle(target)[0]);
        w(kEnable, 0);
        return p;
    }
};

}  // namespace

TEST_F(DirectNandTest, StatusAndIdOfPresentAbsentAndWriteProtectedPads) {
    rig.inject(FaultKind::dead_pad, 1, 2);
    rig.inject(FaultKind::write_protected_pad, 1, 4);
    // Built by hand because this pad needs its own status, 0x60, where pad 4 keeps the fault's
    // default of 0x40.
    rig.faults.push_back([] {
        nrvcard::Fault f;
        f.kind = FaultKind::write_protected_pad;
        f.where.bank = 1;
        f.where.pad = 6;
        f.sticky = true;
        f.status = 0x60;
        return f;
    }());
    const uint8_t id[8] = {0xEC, 0xDE, 0x00, 0x15, 0x10, 0, 0, 0};
    struct Case {
        unsigned pad;
        uint8_t status;
        bool answers;
    };
    const Case cases[] = {{0, 0xE0, true}, {2, 0x00, false}, {4, 0x40, true}, {6, 0x60, true}, {7, 0xE0, true}};
    const auto st = status(1);
    const auto ids = read_id(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pad);
        EXPECT_EQ(st[c.pad], c.status);
        // ID byte 2 is zero for a working pad too, so the other nonzero bytes are what tell a dead
        // pad apart.
        for (int n = 0; n < 8; ++n) EXPECT_EQ(ids[n][c.pad], c.answers ? id[n] : 0x00) << "ID byte " << n;
    }
    // Other banks are untouched by bank 1's faults.
    EXPECT_EQ(status(0), std::vector<uint8_t>(kPads, 0xE0));
    EXPECT_EQ(read_id(0)[1], std::vector<uint8_t>(kPads, 0xDE));
    expect_clean();
}

TEST_F(DirectNandTest, FeaturesSetOnEachTargetReadBackPerTarget) {
    set_feature(0x01, 0x05, 4);
    EXPECT_EQ(get_feature(1, 0x01), (std::vector<uint8_t>{0x05, 0, 0, 0}));
    EXPECT_EQ(get_feature(3, 0x01), (std::vector<uint8_t>{0x05, 0, 0, 0}));
    set_feature(0x91, 0x01, 1);   // only target 1
    EXPECT_EQ(get_feature(1, 0x91)[0], 0x01);
    // Target 2 was left out of the write, so it still reads zero.
    EXPECT_EQ(get_feature(2, 0x91)[0], 0x00);
    EXPECT_EQ(get_feature(1, 0x01)[0], 0x05) << "one feature does not overwrite another";
    // A reset command does not forget the features.
    w(kEnable, 1);
    command(1, 0xFF);
    w(kEnable, 0);
    EXPECT_EQ(get_feature(1, 0x01)[0], 0x05);
    expect_clean();
}

TEST_F(DirectNandTest, StrobesLatchOnceOnTheirRisingEdge) {
    w(kEnable, 1);
    command(1, 0x90);
    address(1, 0);
    // The strobe held high for many writes is one cycle; the next rising edge is the next byte.
    w(kDirect, t(1));
    // Ten writes with the strobe high hold one rising edge, so the first ID byte stays; a second
    // edge would already show 0xDE.
    for (int i = 0; i < 10; ++i) w(kDirect, t(1) | 2);
    EXPECT_EQ(r(kData) & 0xFF, 0xECu);
    w(kDirect, t(1));
    w(kDirect, t(1) | 2);
    EXPECT_EQ(r(kData) & 0xFF, 0xDEu);
    w(kEnable, 0);
    expect_clean();
}

TEST_F(DirectNandTest, MisuseIsAViolation) {
    struct Case {
        const char* name;
        uint32_t enable, word;
        const char* check;
    };
    const Case cases[] = {
        {"strobe while disabled", 0, 1u << 28 | 0x70 << 16 | 0x121, "nand_direct.not_enabled"},
        {"target 0", 1, 0x70 << 16 | 0x121, "nand_direct.target"},
        {"target beyond the banks", 1, 5u << 28 | 0x70 << 16 | 0x121, "nand_direct.target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two cases expect the same check name, so a violation left from the one before would let
        // the next pass wrongly.
        rig.violations.clear();
        build();
        w(kEnable, c.enable);
        // Written first with bit 0 clear, so that the next write is a rising edge.
        w(kDirect, c.word & ~1u);
        w(kDirect, c.word);
        EXPECT_TRUE(rig.has(c.check));
    }
}
