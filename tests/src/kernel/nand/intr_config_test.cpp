// The interrupt configuration's rows, single mask bits kept apart from the others, and the pad-enable
// register read and written as a mask of disabled pads, against a register page that records writes.
#include <map>
#include <vector>

#include "kernel_fixture.h"
#include "nand/intr_config.h"
#include "nand/soft_ecc.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_sync.h"
#include "nrvplat/hardware.h"

namespace {

// Checks the interrupt masks, the hardware correction switch and the pad-enable register against a
// simulated BAR. Its read and write handlers are backed by regs, keyed by the offset within the
// register page, and each write is also appended to writes. A test puts into regs what the card
// would report, sets channel fields and global parameters, calls the code and reads the outcome
// with reg(). The channel reaches the handlers through window_, which SetUp() lays over the mapped
// BAR, so the mapping must outlive the channel.
constexpr uint64_t kBarPhysical = 0xF4000000ull;
constexpr uint64_t kBarBytes = 0x20000ull;
// The handlers subtract this from the BAR offset, so an access at 0x8010 appears under key 0x10.
// The subtraction is unsigned: an offset below the page would wrap to a very large key and not
// land on a register.
constexpr uint32_t kPage = 0x8000;

class IntrTest : public KernelTest {
protected:
    std::map<uint32_t, uint32_t> regs;                     // page offset -> value
    std::vector<std::pair<uint32_t, uint32_t>> writes;     // (page offset, value)

    void SetUp() override {
        KernelTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(nrvplat::mmio_register(
            kBarPhysical, kBarBytes,
            [this](uint64_t off) -> uint32_t {
                auto it = regs.find((uint32_t)off - kPage);
                // A register that was neither seeded nor written reads as 0.
                return it == regs.end() ? 0u : it->second;
            },
            [this](uint64_t off, uint32_t v) {
                writes.push_back({(uint32_t)off - kPage, v});
                regs[(uint32_t)off - kPage] = v;
            }));
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = (LONGLONG)kBarPhysical;
        bar_ = MmMapIoSpace(pa, kBarBytes, MmNonCached);
        ASSERT_NE(bar_, nullptr);
        bar_window_init(&window_, bar_, 0, 0);
        // Value-initialised, so fields that a test does not set are 0. TearDown() deletes it.
        channel = new tessela_channel{};
        channel->window = &window_;
        knrv_spin_lock_init(&channel->int_mask_lock);
        // Starts the record empty, since one test requires every entry in it to be for a single
        // register.
        writes.clear();
    }

    void TearDown() override {
        // The parameters are globals shared with other tests, so they are put back even when a
        // test ends early.
        nrv_param_enable_ecc = saved_enable_ecc_;
        nrv_param_force_soft_ecc = saved_force_soft_;
        nrv_param_use_command_timeouts = saved_timeouts_;
        delete channel;
        // Null when SetUp() stopped before the mapping. The unmapping comes before the region's
        // handlers, which capture this fixture, are unregistered.
        if (bar_) MmUnmapIoSpace(bar_, kBarBytes);
        nrvplat::mmio_unregister(kBarPhysical);
        KernelTest::TearDown();
    }

    // Looks before indexing, because operator[] on the map would add an entry for a register
    // nobody touched.
    uint32_t reg(uint32_t offset) { return regs.count(offset) ? regs[offset] : 0; }

    tessela_channel* channel = nullptr;

private:
    void* bar_ = nullptr;
    bar_window window_{};
    // Read when the fixture is constructed, before a test body can change the parameters.
    int32_t saved_enable_ecc_ = nrv_param_enable_ecc;
    int32_t saved_force_soft_ = nrv_param_force_soft_ecc;
    int32_t saved_timeouts_ = nrv_param_use_command_timeouts;
};

// The first five numbers are inputs, the last three the expected registers. The threshold goes
// into the channel, while the capability is what the card reports.
struct ConfigRow {
    const char* name;
    int32_t enable_ecc, force_soft, timeouts;
    uint32_t threshold, capability;
    uint32_t hw_ecc, int_msk, int_msk_misc;
};

// Hardware correction is on when ECC is enabled, not forced to software, and the threshold is at
// least the capability. Bit 1 of INT_MSK is clear for a threshold above the capability, or equal
// to it when software is forced: 20 against 20 gives 0x6000000A unforced and 0x60000008 forced.
// With ECC disabled it stays set. Bit 1 of the MISC mask depends on the timeout parameter alone
// and is set when that is 0.
TEST_F(IntrTest, InterruptConfigurationFollowsThresholdCapabilityAndParameters) {
    const ConfigRow rows[] = {
        {"threshold above capability", 1, 0, 1, 100, 20, 1, 0x60000008, 0xFFFFFFF8},
        {"threshold equal to capability", 1, 0, 1, 20, 20, 1, 0x6000000A, 0xFFFFFFF8},
        {"threshold below capability", 1, 0, 1, 19, 20, 0, 0x6000000A, 0xFFFFFFF8},
        {"forced software ECC above", 1, 1, 1, 100, 20, 0, 0x60000008, 0xFFFFFFF8},
        {"forced software ECC equal", 1, 1, 0, 20, 20, 0, 0x60000008, 0xFFFFFFFA},
        {"ECC disabled", 0, 0, 0, 100, 20, 0, 0x6000000A, 0xFFFFFFFA},
        {"forced software ECC below", 1, 1, 1, 5, 20, 0, 0x6000000A, 0xFFFFFFF8},
    };
    for (const ConfigRow& r : rows) {
        SCOPED_TRACE(r.name);
        nrv_param_enable_ecc = r.enable_ecc;
        nrv_param_force_soft_ecc = r.force_soft;
        nrv_param_use_command_timeouts = r.timeouts;
        regs.clear();
        // The capability sits in the upper half of the register: 20 with 39 below it is
        // 0x00140027.
        regs[SOFT_ECC_REG_STRENGTH] = r.capability << 16 | 39;
        // Neither 0 nor 1, so a row that expects 0 passes only if the code really writes the
        // register.
        regs[TESSELA_REG_HW_ECC_ENABLE] = 0xDEAD;
        channel->intr_threshold = r.threshold;
        tessela_set_interrupt_config(channel);
        EXPECT_EQ(reg(TESSELA_REG_HW_ECC_ENABLE), r.hw_ecc);
        EXPECT_EQ(reg(TESSELA_REG_INT_MSK), r.int_msk);
        EXPECT_EQ(reg(TESSELA_REG_INT_MSK_MISC), r.int_msk_misc);
    }
}

// After start-up the card's usual capability of 20 is below the threshold: hardware correction, with
// nothing reported per chunk; pads go in groups of 4 without shift.
TEST_F(IntrTest, StartUpValuesTurnOnHardwareCorrectionAndGroupsOfFour) {
    // Values that the start-up code has to replace: with groups of 10 and a shift of 3 left in
    // place, the pad check below would answer for other pads.
    channel->intr_threshold = 0;
    channel->pad_group = 10;
    channel->pad_group_shift = 3;
    tessela_intr_init(channel);
    nrv_param_enable_ecc = 1;
    nrv_param_force_soft_ecc = 0;
    regs[SOFT_ECC_REG_STRENGTH] = 20u << 16 | 39;
    tessela_set_interrupt_config(channel);
    EXPECT_EQ(reg(TESSELA_REG_HW_ECC_ENABLE), 1u);
    EXPECT_EQ(reg(TESSELA_REG_INT_MSK), 0x60000008u);
    channel->geometry.total_pads = 8;
    uint32_t mask[TESSELA_PAD_MASK_WORDS] = {};
    // Pad 5 in groups of 4 belongs to group 1, so bit 1 is cleared and 0xFFFFFFFD results.
    mask[0] = 1u << 5;
    tessela_set_pad_mask(channel, mask);
    EXPECT_EQ(reg(TESSELA_REG_PAD_ENABLE), 0xFFFFFFFDu);
}

TEST_F(IntrTest, MaskAndUnmaskChangeOnlyTheirBits) {
    regs[TESSELA_REG_INT_MSK] = 0x6000000A;
    tessela_mask_interrupts(channel, TESSELA_INTR_POWER);
    EXPECT_EQ(reg(TESSELA_REG_INT_MSK), 0x6400000Au);
    tessela_mask_interrupts(channel, TESSELA_INTR_POWER);  // already set: unchanged
    EXPECT_EQ(reg(TESSELA_REG_INT_MSK), 0x6400000Au);
    // One call clears two bits: 0x6400000A without 0x04000000 and 0x2 is 0x60000008, and the
    // remaining bits keep their values.
    tessela_unmask_interrupts(channel, TESSELA_INTR_POWER | 0x2);
    EXPECT_EQ(reg(TESSELA_REG_INT_MSK), 0x60000008u);
    // No other register may be written on the way, not even with the value it already holds.
    for (const auto& w : writes) EXPECT_EQ(w.first, TESSELA_REG_INT_MSK);
}

TEST_F(IntrTest, PadMaskReportsTheDisabledGroupsPadsUpToTheTotal) {
    channel->geometry.total_pads = 10;  // groups of 4: 0-3, 4-7, 8-9
    // A set bit means that the group is enabled. Bit 2 clear would cover pads 8 to 11, but with 10
    // pads in total only 8 and 9 are reported.
    struct {
        uint32_t reg;
        uint32_t mask0;
    } cases[] = {
        {0xFFFFFFFFu, 0x0},
        {0xFFFFFFFDu, 0xF0},   // group 1
        {0xFFFFFFFBu, 0x300},  // group 2 holds only pads 8 and 9
        {0xFFFFFFF7u, 0x0},    // group 3 lies past the last pad
        {0x0u, 0x3FF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reg);
        regs[TESSELA_REG_PAD_ENABLE] = c.reg;
        uint32_t mask[TESSELA_PAD_MASK_WORDS];
        // Filled with a pattern first, so that a word the function leaves unwritten shows up.
        std::fill(std::begin(mask), std::end(mask), 0xA5A5A5A5u);
        tessela_get_pad_mask(channel, mask);
        EXPECT_EQ(mask[0], c.mask0);
        for (uint32_t i = 1; i < TESSELA_PAD_MASK_WORDS; ++i) EXPECT_EQ(mask[i], 0u);
    }
}

TEST_F(IntrTest, SetPadMaskDisablesWholeGroupsAndAnswersWhatTheRegisterHolds) {
    channel->geometry.total_pads = 8;
    uint32_t mask[TESSELA_PAD_MASK_WORDS] = {};
    mask[0] = 1u << 5;
    mask[6] = 1u << 8;  // pad 200: its group has no bit in the register
    tessela_set_pad_mask(channel, mask);
    EXPECT_EQ(reg(TESSELA_REG_PAD_ENABLE), 0xFFFFFFFDu);
    // The mask is both input and answer: pad 5 was asked for, and pads 4 to 7 come back because
    // the whole group went off.
    EXPECT_EQ(mask[0], 0xF0u);
    EXPECT_EQ(mask[6], 0u);

    // An empty mask enables everything again, so the earlier disabling is not accumulated.
    uint32_t none[TESSELA_PAD_MASK_WORDS] = {};
    tessela_set_pad_mask(channel, none);
    EXPECT_EQ(reg(TESSELA_REG_PAD_ENABLE), 0xFFFFFFFFu);
    EXPECT_EQ(none[0], 0u);
}

TEST_F(IntrTest, ThirtyPadLayoutWritesTheValueOredWithItsShift) {
    channel->geometry.total_pads = 30;
    channel->pad_group = 10;
    channel->pad_group_shift = 3;
    uint32_t mask[TESSELA_PAD_MASK_WORDS] = {};
    mask[0] = 1u << 12;  // group 1
    tessela_set_pad_mask(channel, mask);
    // Pad 12 in groups of 10 is in group 1. The shifted copy is 0xFFFFFFE8, and the two together
    // give 0xFFFFFFFD, so bit 1 stays clear.
    const uint32_t value = 0xFFFFFFFDu;
    EXPECT_EQ(reg(TESSELA_REG_PAD_ENABLE), value | value << 3);
    // The answer covers the whole group, pads 10 to 19.
    EXPECT_EQ(mask[0], 0x3FFu << 10);
}

}  // namespace
