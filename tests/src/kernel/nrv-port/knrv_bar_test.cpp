// The register window against the simulated card: the probe that decides windowed access, windowed
// and direct reads, and the layout of pipeline 1.
#include <gtest/gtest.h>

#include "card_fixture.h"
#include "nrv-port/knrv_bar.h"
#include "nrvplat/hardware.h"

namespace {

// Runs bar_window against a simulated card whose registers are mapped at a made-up physical
// address. map() routes reads and writes in that range to the card, so bar_window_init and
// bar_read32 work through an ordinary mapped pointer. Each test maps first, then lets
// bar_window_init fill the bar_window that the later register reads take. Whether the card is
// windowed is settled earlier, through configure_card.
constexpr uint64_t kBarPhysical = 0xF8000000;

class BarWindowTest : public CardTest {
protected:
    void configure_card(nrvcard::CardConfig& config) override {
        config.pipelines = 2;
        config.windowed = windowed_;
    }
    void map() {
        ASSERT_TRUE(nrvplat::mmio_register(
            kBarPhysical, card().bar_size(), [this](uint64_t off) { return card().mmio_read32(off); },
            [this](uint64_t off, uint32_t v) { card().mmio_write32(off, v); }));
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = (LONGLONG)kBarPhysical;
        bar_ = static_cast<volatile UCHAR*>(MmMapIoSpace(pa, card().bar_size(), MmNonCached));
        ASSERT_NE(bar_, nullptr);
    }
    void TearDown() override {
        // The mapping goes first, then the registered range, then the card that its handlers call
        // into. bar_ is still null when map() did not get that far, and there is nothing to unmap.
        if (bar_) MmUnmapIoSpace(const_cast<UCHAR*>(bar_), card().bar_size());
        nrvplat::mmio_unregister(kBarPhysical);
        CardTest::TearDown();
    }
    bool windowed_ = false;
    volatile UCHAR* bar_ = nullptr;
};

class WindowedBarTest : public BarWindowTest {
protected:
    void SetUp() override {
        // Must be set before the base SetUp, because configure_card copies the flag into the
        // card's configuration.
        windowed_ = true;
        BarWindowTest::SetUp();
    }
};

TEST_F(BarWindowTest, DirectCardIsReadDirectly) {
    map();
    bar_window w{};
    bar_window_init(&w, bar_, 0, 0);
    EXPECT_EQ(w.windowed, 0);
    EXPECT_EQ(bar_read32(bar_reg(&w, BAR_PIPELINE_COUNT_REG), &w), 2u);
    EXPECT_EQ(bar_read32(bar_reg(&w, BAR_PIPELINE_MODE_REG), &w) & 0x7F, 3u);
    // Only the probe's offset write touched the window register.
    EXPECT_EQ(reg_read(0, BAR_WINDOW_OFFSET_REG), BAR_WINDOW_OFFSET_REG);
}

TEST_F(WindowedBarTest, WindowedCardIsReadThroughTheDataRegister) {
    map();
    bar_window w{};
    bar_window_init(&w, bar_, 0, 0);
    ASSERT_EQ(w.windowed, 1);
    // Sampled after bar_window_init, so any time the probe takes is not counted towards the 500
    // units expected of the read.
    const uint64_t before = nrvplat::clock_elapsed();
    EXPECT_EQ(bar_read32(bar_reg(&w, BAR_PIPELINE_COUNT_REG), &w), 2u);
    // The read left its offset in the window register and waited for the card.
    EXPECT_EQ(card().mmio_read32(cardtest::page(0) + BAR_WINDOW_DATA_REG), 2u);
    EXPECT_GE(nrvplat::clock_elapsed() - before, 50u * 10);
}

TEST_F(WindowedBarTest, PipelineOneUsesItsOwnLayout) {
    map();
    bar_window w{};
    bar_window_init(&w, bar_, 0, 1);
    EXPECT_EQ(w.window_page - bar_, (ptrdiff_t)BAR_P1_WINDOW_PAGE);
    EXPECT_EQ(w.region[0] - bar_, (ptrdiff_t)BAR_P1_REGION0);
    EXPECT_EQ(w.region[1] - bar_, (ptrdiff_t)BAR_P1_REGION1);
    EXPECT_EQ(w.region[2] - bar_, (ptrdiff_t)BAR_P1_REGION2);
    EXPECT_EQ(w.windowed, 1);
    EXPECT_EQ(bar_read32(bar_reg(&w, BAR_PIPELINE_COUNT_REG), &w), 2u);

    bar_window other{};
    bar_window_init(&other, bar_, 0, 7);  // any index but 1 is laid out as pipeline 0
    EXPECT_EQ(other.window_page - bar_, (ptrdiff_t)BAR_P0_WINDOW_PAGE);
    EXPECT_EQ(other.region[2] - bar_, (ptrdiff_t)BAR_P0_REGION2);
}

}  // namespace
