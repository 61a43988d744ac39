// The card's register side: configuration space walk and BAR sizing, the power-on image, routing of the
// four blocks per pipeline, windowed reads, the lost bus, block reset and engine control words.
#include "card_fixture.h"

using namespace cardtest;

namespace {

// Runs on the fixture's card as it comes. The two classes below change one configuration field
// each through configure_card.
class RegistersTest : public CardTest {};

class WindowedTest : public CardTest {
    void configure_card(nrvcard::CardConfig& c) override { c.windowed = true; }
};

class TwoPipelineTest : public CardTest {
    void configure_card(nrvcard::CardConfig& c) override { c.pipelines = 2; }
};

// Configuration space is read a dword at a time, so the offset is rounded down to a multiple of 4
// and the wanted half shifted down: offset 2 reads dword 0 and shifts by 16. Bit 0 of the offset
// is ignored, so pass even offsets.
uint16_t cfg16(nrvplat::PciFunction& f, uint16_t off) { return (uint16_t)(f.config_read32(off & ~3) >> (8 * (off & 2))); }
// Same dword read as cfg16, with both low offset bits choosing the byte: offset 6 reads dword 4
// and shifts by 16.
uint8_t cfg8(nrvplat::PciFunction& f, uint16_t off) { return (uint8_t)(f.config_read32(off & ~3) >> (8 * (off & 3))); }

TEST_F(RegistersTest, CapabilityWalkReachesPowerManagementMsiAndPcie) {
    auto cs = card().config_space();
    const auto& c = card().config();
    EXPECT_EQ(cfg16(*cs, 0), c.vendor_id);
    EXPECT_EQ(cfg16(*cs, 2), c.device_id);
    ASSERT_TRUE(cfg8(*cs, 6) & 0x10) << "capability list bit";
    std::vector<uint8_t> ids;
    uint16_t pcie = 0;
    // Byte 0x34 points at the first capability and the byte after an ID points at the next, with 0
    // ending the list. The bound of 48 steps is what fits in the 192 bytes above the standard
    // header at 4 bytes apiece, so a list that loops cannot hang the test.
    for (uint8_t at = cfg8(*cs, 0x34), steps = 0; at && steps < 48; at = cfg8(*cs, at + 1), ++steps) {
        ids.push_back(cfg8(*cs, at));
        if (ids.back() == 0x01) {
            EXPECT_FALSE(cfg16(*cs, at + 4) & 0x04) << "PM cap+4 bit 2 stops the driver's walk";
        }
        if (ids.back() == 0x10) pcie = at;
    }
    // Compares the whole list, so an extra capability or another order fails as well as a lost
    // one.
    EXPECT_EQ(ids, (std::vector<uint8_t>{0x01, 0x05, 0x10}));
    ASSERT_NE(pcie, 0);
    EXPECT_TRUE(cfg16(*cs, pcie + 2) & 0x100) << "slot implemented";
    // The mask takes the 8 value bits and the 2 scale bits above them together, so 25 also proves
    // scale 0: scale 1 would give 25 + 256 = 281.
    EXPECT_EQ(cs->config_read32(pcie + 0x14) >> 7 & 0x3FF, 25u) << "slot power limit 25 W: value 25, scale 0";

    // The driver's device-control fix writes the register back as two bytes.
    const uint16_t before = cfg16(*cs, pcie + 8);
    // Byte enables 0x3 write the low two bytes and leave the status half of the dword alone.
    cs->config_write32(pcie + 8, 0x5037, 0x3);
    EXPECT_EQ(cfg16(*cs, pcie + 8), 0x5037);
    // Shows that 0x5037 came from the write and was not there from the start.
    EXPECT_NE(before, 0x5037);
    EXPECT_NE(cfg16(*cs, pcie + 0x12), 0) << "link status";
}

TEST_F(RegistersTest, BarSizingByAllOnesGivesTheBarSize) {
    auto cs = card().config_space();
    const uint32_t base = cs->config_read32(0x10);
    // Address bits below the BAR's size stay 0 when all ones are written. After masking the four
    // flag bits, the complement plus 1 is the size: a probe of 0xFFFE0000 would give 0x1FFFF + 1 =
    // 0x20000.
    cs->config_write32(0x10, 0xFFFFFFFF, 0xF);
    const uint32_t probe = cs->config_read32(0x10);
    EXPECT_EQ(~(probe & ~0xFu) + 1, card().bar_size());
    EXPECT_GE(card().bar_size(), 0x18000u) << "both register pages fit";
    // Sizing overwrote the address, so the old base has to go back before the BAR can be used at
    // its place again.
    cs->config_write32(0x10, base, 0xF);
    EXPECT_EQ(cs->config_read32(0x10), base);
}

TEST_F(RegistersTest, AttachPutsTheFunctionOnTheBus) {
    card().attach(3, 0, 0);
    // Configuration address for the legacy ports: bit 31 enables the access and bits 16-23 hold
    // bus 3, giving 0x80030000. Device, function and register are 0, so the data port returns the
    // vendor ID in its low half.
    const uint32_t addr = 0x80000000u | 3u << 16;
    WRITE_PORT_ULONG((ULONG*)(uintptr_t)0xCF8, addr);
    EXPECT_EQ(READ_PORT_ULONG((ULONG*)(uintptr_t)0xCFC) & 0xFFFF, card().config().vendor_id);
    card().detach();
    WRITE_PORT_ULONG((ULONG*)(uintptr_t)0xCF8, addr);
    EXPECT_EQ(READ_PORT_ULONG((ULONG*)(uintptr_t)0xCFC), 0xFFFFFFFFu);
}

TEST_F(RegistersTest, PowerOnImageOfTheDefaultCard) {
    const std::pair<uint32_t, uint32_t> image[] = {
        {0x73C, 0x80010008}, {0xD4, 8},           {0xD8, 0x00040004}, {0x1200, 2},     {0x1204, 0xC0000080},
        {0x1208, 0x700414},  {0xD0, 105900},      {0x120C, 9400},     {0x1240, 1},     {0x1100, 0},
        {0x1104, 0x11FB1000}, {0x1108, 0x00140027}, {0x110C, 0x201B}, {0x1224, 0},     {0x1230, 0},
        {0x1234, 0},         {0x550, 24000},      {0xC88, 0},
    };
    for (const auto& [off, value] : image) EXPECT_EQ(reg_read(0, off), value) << std::hex << "offset 0x" << off;
}

TEST_F(RegistersTest, RegisterImageOverridesAndWritesAreStored) {
    nrvcard::CardConfig c;
    c.register_image = {{0x1224, 19}, {0x1204, 0xC0000080 | 1u << 28}};
    make_card(c);
    EXPECT_EQ(reg_read(0, 0x1224), 19u);
    // The override replaces the default 0xC0000080 from the power-on image; setting bit 28 makes
    // it 0xD0000080.
    EXPECT_EQ(reg_read(0, 0x1204), 0xD0000080u);
    reg_write(0, 0x1700, 0x12345678);
    EXPECT_EQ(reg_read(0, 0x1700), 0x12345678u);
    bar_write(region0(0) + 0x1F0, 0x80000000);  // the reset control block is recorded
    EXPECT_EQ(bar_read(region0(0) + 0x1F0), 0x80000000u);
}

TEST_F(WindowedTest, DirectReadsAnswerCafeAndTheWindowGivesTheSelectedRegister) {
    bar_write(page(0) + 0xFFC, 0xFFC);  // the driver's probe
    EXPECT_EQ(reg_read(0, 0x1208), kWindowed);
    EXPECT_EQ(reg_read(0, 0x1240), kWindowed);
    // A windowed read takes two steps: the register's offset goes to 0xFFC, then its value is read
    // at 0x3C. The order matters, since 0x3C answers for the offset selected before it.
    reg_write(0, 0xFFC, 0x1208);
    EXPECT_EQ(reg_read(0, 0x3C), 0x700414u);
    reg_write(0, 0xFFC, 0x1240);
    EXPECT_EQ(reg_read(0, 0x3C), 1u);
    // Windowed profile: the revision stands whole in 0x120C, and 0xD0 says so through the window too.
    reg_write(0, 0xFFC, 0xD0);
    EXPECT_EQ(reg_read(0, 0x3C), kWindowed);
    reg_write(0, 0xFFC, 0x120C);
    EXPECT_EQ(reg_read(0, 0x3C), 109400u);
    // Writes stay direct.
    reg_write(0, 0x1700, 7);
    reg_write(0, 0xFFC, 0x1700);
    EXPECT_EQ(reg_read(0, 0x3C), 7u);
}

TEST_F(RegistersTest, LostBusReadsAllOnesAndDropsWrites) {
    reg_write(0, 0x1700, 5);
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::lost_bus;
    f.sticky = true;
    const int id = card().inject(f);
    for (uint32_t off : {page(0) + 0x1208u, page(0) + 0x1700u, region0(0) + kDmaCtrl, region2(0) + kCmplAck}) {
        EXPECT_EQ(bar_read(off), 0xFFFFFFFFu) << std::hex << off;
    }
    // Dropped while the bus is lost: once the fault is cleared the register still reads the 5
    // written before, not 6.
    reg_write(0, 0x1700, 6);
    card().clear_fault(id);
    EXPECT_EQ(reg_read(0, 0x1700), 5u);

    // The bus is the board's: a fault naming another pipeline takes it away just the same.
    f.where.pipeline = 1;
    card().inject(f);
    EXPECT_EQ(reg_read(0, 0x1700), 0xFFFFFFFFu);
}

TEST_F(RegistersTest, UnmappedAndUnconfiguredAccessesAreViolationsReadingZero) {
    allow_violations();
    EXPECT_EQ(bar_read(0x1000), 0u);
    EXPECT_TRUE(has_violation("bar.unmapped"));
    // The default card has no pipeline 1, so its register page gets a violation of its own and the
    // read below gives 0, not the 1 written here.
    reg_write(1, 0x1700, 1);
    EXPECT_TRUE(has_violation("bar.unconfigured_pipeline"));
    EXPECT_EQ(reg_read(1, 0x1700), 0u);
}

// Kind-3 firmware (two pipelines) has a clock manager: the driver holds the clock, reads and writes the
// port's registers, waits for ready, and finds the lock once it releases the hold.
TEST_F(TwoPipelineTest, ClockManagerPortAndLock) {
    EXPECT_EQ(reg_read(0, 0x160C) & 0x30000u, 0x30000u) << "ready and locked";
    // 0x800000 is bit 0x80 of the upper half, the hold. In 0x160C bit 16 is ready, bit 17 is
    // locked and the low 16 bits are port data.
    reg_write(0, 0x1608, 0x800000);
    EXPECT_FALSE(reg_read(0, 0x160C) & 0x20000u) << "held: not locked";
    // The upper half carries the register number 0x0A, the hold 0x80, and 0x300 for a write; the
    // low half is the data, 0x038A1234 in all. The next write drops 0x300 but keeps the hold,
    // ending the access.
    reg_write(0, 0x1608, (0x0A | 0x380) << 16 | 0x1234);
    reg_write(0, 0x1608, (0x0A | 0x80) << 16 | 0x1234);
    // 0x100 without 0x200 is a read. Register 0x0B gives data 0 with ready set, so the write went
    // to 0x0A alone.
    reg_write(0, 0x1608, (0x0B | 0x180) << 16);
    EXPECT_EQ(reg_read(0, 0x160C) & 0x1FFFFu, 0x10000u) << "register 0x0B untouched";
    reg_write(0, 0x1608, (0x0A | 0x180) << 16);
    reg_write(0, 0x1608, (0x0A | 0x80) << 16);
    // The mask leaves out ready (bit 16), so this checks the data read back and that bit 17 is
    // still clear.
    EXPECT_EQ(reg_read(0, 0x160C) & 0x2FFFFu, 0x1234u) << "still held";
    reg_write(0, 0x1608, 0);
    // Releasing the hold brings back ready and locked, 0x30000, and the last data read, 0x1234,
    // stays in the low half.
    EXPECT_EQ(reg_read(0, 0x160C), 0x31234u);
    EXPECT_EQ(reg_read(1, 0x160C) & 0xFFFFu, 0u) << "each pipeline has its own";
}

TEST_F(RegistersTest, KindTwoFirmwareHasNoClockManager) {
    reg_write(0, 0x1608, 0x800000);
    EXPECT_EQ(reg_read(0, 0x160C), 0u) << "stored only";
}

TEST_F(TwoPipelineTest, PipelinesAreRoutedApart) {
    EXPECT_EQ(reg_read(0, 0x1200), 3u);
    EXPECT_EQ(reg_read(1, 0x1240), 2u);
    // Both pipelines are written before either is read: with shared storage the second write would
    // make pipeline 0 read 0xB.
    reg_write(0, 0x1700, 0xA);
    reg_write(1, 0x1700, 0xB);
    EXPECT_EQ(reg_read(0, 0x1700), 0xAu);
    EXPECT_EQ(reg_read(1, 0x1700), 0xBu);
    bar_write(region0(1) + kDmaCtrl, kStart);
    EXPECT_TRUE(bar_read(region0(1) + kDmaCtrl) & kRunning);
    EXPECT_FALSE(bar_read(region0(0) + kDmaCtrl) & kRunning);

    // Each pipeline's ring feeds its own page and its own packetizer.
    start_engines(0);
    start_engines(1);
    DmaBuffer b = dma_buffer(4096);
    memset(b.va, 0x11, 64);
    // Queued commands wait for the kick, which runs the register write and the 64-byte transfer on
    // pipeline 1's ring.
    queue_reg(1, 0x1704, 42);
    queue_h2c(1, b.pa, 64, true);
    kick(1);
    EXPECT_EQ(reg_read(1, 0x1704), 42u);
    EXPECT_EQ(reg_read(0, 0x1704), 0u);
    EXPECT_EQ(card().packetizer_input_bytes(1), 64u);
    EXPECT_EQ(card().packetizer_input_bytes(0), 0u);
}

TEST_F(RegistersTest, EngineControlWords) {
    struct Case {
        uint32_t write;
        uint32_t expect;
    };
    // Start sets running; stop clears it at once; reset reads clear at once; 0 idles the engine.
    const Case cases[] = {{kStart, kRunning | 0x3}, {kStop, 0x2}, {kStart, kRunning | 0x3}, {kReset, 0},
                          {kStart, kRunning | 0x3}, {0, 0}};
    for (uint32_t block : {region0(0) + kDmaCtrl, region0(0) + kCmdQueueCtrl, region1(0) + kDmaCtrl}) {
        // The cases share one engine and depend on their order: stop, reset and 0 each come right
        // after a start, so there is a running bit for them to clear.
        for (const Case& c : cases) {
            bar_write(block, c.write);
            EXPECT_EQ(bar_read(block), c.expect) << std::hex << "block 0x" << block << " write 0x" << c.write;
        }
    }
}

TEST_F(RegistersTest, ErrorBitsAreWriteOneToClear) {
    start_engines(0);
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::engine_error;
    f.engine = nrvcard::Engine::c2h;
    card().inject(f);
    // Masking both bits checks two things at once: the error is set and running has gone.
    EXPECT_EQ(bar_read(region1(0) + kDmaCtrl) & (kErrorBit | kRunning), kErrorBit);
    bar_write(region1(0) + kDmaCtrl, kErrorBit);
    EXPECT_EQ(bar_read(region1(0) + kDmaCtrl) & kErrorBit, 0u);
    EXPECT_TRUE(bar_read(region0(0) + kDmaCtrl) & kRunning) << "the other engines run on";
}

TEST_F(RegistersTest, BlockResetClearsEnginesAndFifosButKeepsRegisters) {
    start_engines(0);
    DmaBuffer b = dma_buffer(4096);
    queue_h2c(0, b.pa, 128, true);
    kick(0);
    reg_write(0, 0x1700, 9);
    // Makes sure there are bytes in the packetizer for the reset to clear.
    ASSERT_EQ(card().packetizer_input_bytes(0), 128u);

    reg_write(0, 0x84, 0xFFFFFFFF);
    EXPECT_EQ(bar_read(region0(0) + kCmdQueueCtrl) & kRunning, 0u);
    EXPECT_EQ(card().packetizer_input_bytes(0), 0u);
    allow_violations();
    // 0x84 still holds all ones here, so the doorbell reaches a block in reset and is reported.
    bar_write(region0(0) + kDoorbell, 8);
    EXPECT_TRUE(has_violation("doorbell.in_reset"));
    reg_write(0, 0x84, 0);
    EXPECT_EQ(reg_read(0, 0x1700), 9u);
    EXPECT_EQ(reg_read(0, 0x1208), 0x700414u);

    // Bit 29 alone (the minimal-mode pulse) resets nothing.
    start_engines(0);
    reg_write(0, 0x84, 0x20000000);
    reg_write(0, 0x84, 0);
    EXPECT_TRUE(bar_read(region0(0) + kCmdQueueCtrl) & kRunning);
    // Every write of the block reset is kept in order for assertions; 0x94 too, from the ring as well.
    EXPECT_EQ(card().register_writes(0, 0x84), (std::vector<uint32_t>{0xFFFFFFFF, 0, 0x20000000, 0}));
    reg_write(0, 0x94, 7);
    queue_reg(0, 0x94, 8);
    // Needs the command queue running, which the bit 29 pulse above left as start_engines set it.
    kick(0);
    EXPECT_EQ(card().register_writes(0, 0x94), (std::vector<uint32_t>{7, 8}));
    EXPECT_TRUE(card().register_writes(0, 0x1700).empty()) << "not a logged register";
}

// The driver's hardware reset looks at 0xC88 first, flushes with 1 then 0 to 0xC84, then resets.
TEST_F(RegistersTest, IncompleteResetShowsInC88BeforeTheResetUntilFlushed) {
    auto hardware_reset = [&] {
        // Reads 0xC88 before touching 0x84 and flushes if bit 0 is set; the reset itself is then
        // pulsed twice, with all ones and with 1.
        if (reg_read(0, 0xC88) & 1) {
            reg_write(0, 0xC84, 1);
            reg_write(0, 0xC84, 0);
        }
        reg_write(0, 0x84, 0xFFFFFFFF);
        reg_write(0, 0x84, 0);
        reg_write(0, 0x84, 1);
        reg_write(0, 0x84, 0);
    };
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::incomplete_reset;
    card().inject(f);
    EXPECT_EQ(reg_read(0, 0xC88), 1u) << "an armed fault shows before any reset";
    reg_write(0, 0xC84, 0);
    EXPECT_EQ(reg_read(0, 0xC88), 1u) << "0 alone does not flush";
    reg_write(0, 0xC84, 1);
    reg_write(0, 0xC84, 0);
    EXPECT_EQ(reg_read(0, 0xC88), 0u);
    hardware_reset();
    EXPECT_EQ(reg_read(0, 0xC88), 0u) << "one-shot";

    // A fault that arms later shows at the next reset even when nobody read 0xC88 in between.
    f.when.kind = nrvcard::FaultWhen::Kind::predicate;
    bool due = false;
    // Captures due by reference, so the fault arms when the test sets the flag, without being
    // injected again.
    f.when.predicate = [&] { return due; };
    card().inject(f);
    EXPECT_EQ(reg_read(0, 0xC88), 0u);
    due = true;
    reg_write(0, 0x84, 1);
    reg_write(0, 0x84, 0);
    // Removes the fault before 0xC88 is read, so the 1 below can come from what the reset latched
    // and not from a fault still armed.
    card().clear_faults();
    EXPECT_EQ(reg_read(0, 0xC88), 1u) << "latched by the reset";

    // Sticky: every flush leaves it incomplete again.
    hardware_reset();
    EXPECT_EQ(reg_read(0, 0xC88), 0u);
    nrvcard::Fault sticky;
    sticky.kind = nrvcard::FaultKind::incomplete_reset;
    sticky.sticky = true;
    card().inject(sticky);
    hardware_reset();
    EXPECT_EQ(reg_read(0, 0xC88), 1u);
}

TEST_F(RegistersTest, PowerFaultsShowInBusStatus) {
    struct Case {
        nrvcard::FaultKind kind;
        uint32_t expect;
    };
    // Against the healthy 0x80010008, the first fault clears bit 3, the second clears bit 31 and
    // the brownout adds 0x4000.
    const Case cases[] = {{nrvcard::FaultKind::power_good_clear, 0x80010000},
                          {nrvcard::FaultKind::dcm_lock_clear, 0x00010008},
                          {nrvcard::FaultKind::brownout, 0x80014008}};
    for (const Case& c : cases) {
        nrvcard::Fault f;
        f.kind = c.kind;
        f.sticky = true;
        const int id = card().inject(f);
        EXPECT_EQ(reg_read(0, 0x73C), c.expect);
        EXPECT_EQ(reg_read(0, 0x73C), c.expect) << "sticky";
        card().clear_fault(id);
        EXPECT_EQ(reg_read(0, 0x73C), 0x80010008u);
    }
    nrvcard::Fault once;
    once.kind = nrvcard::FaultKind::power_good_clear;
    card().inject(once);
    // Without sticky the first read uses the fault up, so the second read sees bit 3 set again.
    EXPECT_EQ(reg_read(0, 0x73C) & 0x8, 0u);
    EXPECT_EQ(reg_read(0, 0x73C) & 0x8, 0x8u) << "one-shot";
}

}  // namespace
