// The driver's command encoders against the simulated card: the same ring, doorbells, bank commands,
// programs, descriptors and scrambler writes must pass its protocol checker and complete by the
// driver's tags.
#include <vector>

#include "hcq_rig.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_reg.h"
#include "nrvcard/card.h"

namespace {

// Marks a completion word that has not been written yet. Its low byte, 0xFF, lies outside the bank
// codes 0x20 to 0x27, so the drain can tell it from a bank count.
constexpr uint32_t kEmpty = 0xFFAA55FF;
constexpr uint32_t kCmplWords = 0x40000;

struct AtDispatch {
    KIRQL old;
    AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old); }
    ~AtDispatch() { KeLowerIrql(old); }
};

// Fixture that routes the driver's register accesses to a simulated card and drains the card's
// completion ring. A protocol violation seen by the card fails the running test at once, even
// where the test does not look at the violation list.
class HcqCard : public HcqTest {
protected:
    // Called from SetUp before the card is built, so a derived fixture can still change the
    // configuration. A change made after that point would not take part in building the card.
    virtual void configure_card(nrvcard::CardConfig&) {}

    void SetUp() override {
        nrvcard::CardConfig config;
        configure_card(config);
        card_ = std::make_unique<nrvcard::Card>(config);
        card_->set_violation_handler([](const nrvcard::Violation& v) {
            ADD_FAILURE() << "card protocol violation " << v.check << ": " << v.detail;
        });
        // Both forwards are in place before HcqTest::SetUp runs, so a register access made there
        // already finds a card behind it.
        forward_read = [this](uint64_t off) { return card_->mmio_read32(off); };
        forward_write = [this](uint64_t off, uint32_t v) { card_->mmio_write32(off, v); };
        HcqTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be checked here before ch is used.
        if (HasFatalFailure()) return;
        ULONG64 bus = 0;
        cmpl_ = static_cast<uint32_t*>(knrv_alloc_dma_buffer(&bus));
        ASSERT_NE(cmpl_, nullptr);
        // Every word must read as empty before the engine starts, because the drain recognises the
        // end of the new words only by this value.
        for (uint32_t i = 0; i < kCmplWords; ++i) cmpl_[i] = kEmpty;
        ch->completion_ring_bus = bus;
        ch->cmd_hooks.process_completions = &HcqCard::drain;
        ch->cmd_hooks.read_layout = &HcqCard::read_layout;
        self_ = this;
        dma_engine_start(ch);
        // The part of the NAND-side initialisation the commands rely on: counts cleared, banks enabled.
        page_write(0x1540, 0);
        page_write(0x124, 0xF);
    }

    void TearDown() override {
        // The order matters: the register forwards dereference card_, so the card outlives the
        // base teardown. The buffer pointer is still null if SetUp stopped early, hence the check.
        self_ = nullptr;
        if (cmpl_) knrv_free_dma_buffer(cmpl_);
        HcqTest::TearDown();
        card_.reset();
    }

    void page_write(uint32_t off, uint32_t v) { knrv_reg_write32(ch->window->window_page + off, v); }

    // The depacketizer layout of a single-plane read, as the read command layer writes it.
    static int read_layout(tessela_channel* channel, tessela_request*, uint16_t, uint16_t, uint32_t offset,
                           uint32_t bytes, tessela_read_layout* layout) {
        // Works in stripes of 7 bytes. With offset 576, 576 bytes and 8 padded pads, d is 2, e is
        // (2 + 576 + 6) / 7 = 83 columns and t is 664; the column offset rounds down to 574.
        const uint32_t n = 7, l = offset, m = bytes;
        const uint32_t d = l % n, e = (d + m + n - 1) / n, t = e * tessela_padded_pads(channel);
        tessela_hcq_reg(channel, 0x1558, m / 8 | (t / 8) << 16);
        tessela_hcq_reg(channel, 0x1588, 0x7F);
        tessela_hcq_reg(channel, 0x158C, d);
        layout->transfer[0] = t;
        layout->column_offset[0] = l / n * n;
        return 0;
    }

    // The completion drain: count words move bank_completed; other words are kept.
    static int drain(tessela_channel* channel) {
        // The hook receives only the channel, so the fixture is reached through self_, which is
        // valid between SetUp and TearDown.
        HcqCard* t = self_;
        uint32_t used = 0;
        for (;;) {
            const uint32_t w = t->cmpl_[t->reader_];
            if (w == kEmpty) break;
            // Restoring the empty mark lets the reader stop correctly after a full lap; otherwise
            // it would take the previous lap's words again.
            t->cmpl_[t->reader_] = kEmpty;
            t->reader_ = (t->reader_ + 1) % kCmplWords;
            ++used;
            // The low byte selects the bank and the upper 24 bits carry its count: 0x3321 sets
            // bank 1 to 51.
            const uint32_t code = w & 0xFF;
            if (code >= 0x20 && code < 0x28) {
                channel->bank_completed[code - 0x20] = w >> 8;
                t->counts_[code - 0x20].push_back(w >> 8);
            } else {
                t->others_.push_back(w);
            }
        }
        // Hands back the number of words taken in this pass, not the reader's position, and writes
        // nothing when the pass found none.
        if (used) knrv_reg_write32(channel->window->region[2] + 0x28, used);
        return (int)used;
    }

    // Holds only after a kick and a drain, and only if the bank's last command carried a report;
    // otherwise the completed count lags behind the submitted one.
    void expect_bank_in_step(uint32_t bank) {
        SCOPED_TRACE(bank);
        EXPECT_EQ(card_->bank_submitted(0, bank), ch->bank_submitted[bank]);
        EXPECT_EQ(ch->bank_completed[bank], ch->bank_submitted[bank]);
    }

    tessela_leb_addr page_addr(uint32_t leb, uint32_t page, uint32_t offset = 0) {
        return tessela_leb_addr_make((uint16_t)leb, tessela_leb_page_offset(ch, leb, page) + offset);
    }

    std::unique_ptr<nrvcard::Card> card_;
    uint32_t* cmpl_ = nullptr;
    uint32_t reader_ = 0;
    std::vector<uint32_t> counts_[8], others_;
    static HcqCard* self_;
};
HcqCard* HcqCard::self_ = nullptr;

class WindowedHcqCard : public HcqCard {
    void configure_card(nrvcard::CardConfig& c) override { c.windowed = true; }
};

TEST_F(HcqCard, ReadsAcrossTheRingWrapCompleteByTheTagsTheDriverCounts) {
    // Moves the write position to roughly 600 entries before the ring's end, so the reads below
    // run across it.
    for (uint32_t i = 0; i < TESSELA_HCQ_ENTRIES - 600; ++i) tessela_hcq_reg(ch, 0x1700, i);
    tessela_hcq_kick(ch);
    std::vector<uint32_t> tags;
    for (uint32_t i = 0; i < 120; ++i) {
        auto rq = request(i == 70 ? TESSELA_REQ_PADS_PICKED : 0);
        rq->rr_pads[1] = 3;
        // Pages 1, 5, 9, 13 and 17 all fall on bank 1, since the page number modulo 4 gives the
        // bank. The offsets step through 24 chunks of 512 bytes.
        ASSERT_EQ(rig::read_page(ch, rq.get(), page_addr(3, 1 + 4 * (i % 5), 512 * (i % 24)), 512), 0);
        tags.push_back(rq->bank_cmd_tags[1][1]);
        tessela_hcq_kick(ch);
    }
    EXPECT_LT(ch->hcq->write, 1000u) << "the ring wrapped";
    drain(ch);
    EXPECT_EQ(counts_[1], (std::vector<uint32_t>{51, 102}));
    // Reads 103 to 120 have carried no report, so their completion is not yet visible. The barrier
    // is the bank's command 121, and its report retires them all.
    tessela_hcq_barrier(ch, request().get(), 1);
    tessela_hcq_kick(ch);
    drain(ch);
    expect_bank_in_step(1);
    EXPECT_EQ(tags.back(), 120u);
    EXPECT_TRUE(others_.empty());
}

TEST_F(HcqCard, EraseProgramBarrierAndResetCompleteByTheirTags) {
    ch->scramble_fixed = ch->scramble_seeded = 1;
    tessela_eb_reset_scramble(ch, 8);
    tessela_eb_set_scramble(ch, 8, 0x1234, SCRAMBLE_MODE_SEEDED);
    emit_erase_op(ch, request().get(), 8);
    tessela_hcq_kick(ch);
    drain(ch);
    for (uint32_t b = 0; b < 4; ++b) expect_bank_in_step(b);

    // A page of bank 0 is armed; a read of bank 2 goes on meanwhile.
    tessela_flush_program record{};
    record.leb = 8;
    record.page = 0;
    for (uint32_t& n : record.resource_needs) n = 1000;
    emit_flush_program_op(ch, &record);
    auto rq = request();
    ASSERT_EQ(rig::read_page(ch, rq.get(), page_addr(8, 2), 512), 0);
    tessela_hcq_kick(ch);
    drain(ch);
    EXPECT_EQ(card_->bank_submitted(0, 0), ch->bank_submitted[0]) << "arming does not count";
    EXPECT_EQ(card_->bank_submitted(0, 2), ch->bank_submitted[2]);

    // The flush record asks for the program (its tag is the bank's next count), then barriers.
    ch->bank_submitted[0]++;
    tessela_hcq_reg(ch, 0xD0C, 55);
    tessela_hcq_barrier(ch, request().get(), 0);
    tessela_hcq_barrier(ch, request().get(), 2);
    tessela_hcq_barrier(ch, request().get(), 3);
    tessela_hcq_kick(ch);
    drain(ch);
    EXPECT_EQ(card_->bank_submitted(0, 0), ch->bank_submitted[0]);
    // The program waits for its data at the head of bank 0; the others retire the read and barriers.
    EXPECT_LT(ch->bank_completed[0], ch->bank_submitted[0]);
    expect_bank_in_step(2);
    expect_bank_in_step(3);

    // Stays raised until the test ends, so the reset and the wait both run at DISPATCH_LEVEL; the
    // wait gets its counts through the drain hook.
    AtDispatch dispatch;
    tessela_hcq_bank_reset(ch, 3);
    EXPECT_EQ(tessela_wait_bank_completions(ch, ch->bank_submitted[3], 3), 0);
    expect_bank_in_step(3);
    EXPECT_TRUE(card_->violations().empty());
}

TEST_F(WindowedHcqCard, FlushNoteReadsSendTheFullAddressWhenNoPageIsOpen) {
    ASSERT_TRUE(ch->window->windowed);
    ch->open_page_cache = 1;
    ch->read_continue = 1;
    {
        // The inner scope lowers the IRQL again before the reads. The reset leaves bank 2, which
        // holds page 6, with no open page.
        AtDispatch dispatch;
        tessela_hcq_bank_reset(ch, 2);
        ASSERT_EQ(tessela_wait_bank_completions(ch, ch->bank_submitted[2], 2), 0);
    }
    auto note = request(TESSELA_REQ_FLUSH_NOTE);
    ASSERT_EQ(rig::read_page(ch, note.get(), page_addr(4, 6), 512), 0);
    // Now the page is open: the next reads of it go column-only.
    ASSERT_EQ(rig::read_page(ch, request().get(), page_addr(4, 6, 512), 1024), 0);
    ASSERT_EQ(rig::read_page(ch, request(TESSELA_REQ_FLUSH_NOTE).get(), page_addr(4, 6), 512), 0);
    tessela_hcq_barrier(ch, request().get(), 2);
    tessela_hcq_kick(ch);
    drain(ch);
    expect_bank_in_step(2);
    EXPECT_TRUE(card_->violations().empty());

    // The bypass is written through the window's read-modify-write.
    ch->scramble_fixed = ch->scramble_seeded = 0;
    // With both scrambler features off and the row flags cleared, setting a seed has to end in bit
    // 2 being set in both registers checked below.
    for (uint32_t eb = 0; eb < rig::kEbs; ++eb) ch->lebmap->rows[eb].flags = 0;
    EXPECT_EQ(tessela_eb_set_scramble(ch, 5, 0x10, SCRAMBLE_MODE_SEEDED), 0);
    EXPECT_EQ(bar_read32(bar_reg(ch->window, 0x424), ch->window) & 4u, 4u);
    EXPECT_EQ(bar_read32(bar_reg(ch->window, 0x434), ch->window) & 4u, 4u);
}

TEST_F(HcqCard, IocBufferDescriptorsFeedThePacketizerAndTheEnginesReset) {
    ioc_pool pool;
    ASSERT_EQ(ioc_pool_alloc(&pool, 2, 18200, "vrc0"), 0);
    memset(pool.buffers[0].buffer, 0x5A, 18200);
    pool.buffers[0].in_use = IOC_BUFFER_TAKEN;
    auto rq = request();
    ASSERT_EQ(tessela_dma_ioc_slot(rq.get(), &pool, 0, 18200), 0);
    tessela_hcq_kick(ch);
    // The kick alone must bring the whole buffer to the packetizer, which is why the pool can be
    // freed right after this check.
    EXPECT_EQ(card_->packetizer_input_bytes(0), 18200u);
    ioc_pool_free(&pool);

    AtDispatch dispatch;
    ch->firmware_kind = 3;
    dma_engine_reset(ch);
    EXPECT_FALSE(ch->dma_running);
    EXPECT_EQ(knrv_reg_read32(ch->window->region[0] + 0x104) & 0x400u, 0u);
    EXPECT_TRUE(card_->violations().empty());
}

}  // namespace
