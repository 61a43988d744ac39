// Card test fixture: a Card on the kernel fixture, host rings in registered contiguous memory, and the
// driver's side of the wire (BAR accesses, ring entries, doorbell kicks, completion-ring reads) written
// from the card's contract. Protocol violations fail the test unless it opts out.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "twowire_driver.h"
#include "nrvcard/card.h"
#include "nrvplat/memory.h"
#include "nt/ntddk.h"

namespace cardtest {

// BAR layout of the pipelines (the driver's view).
constexpr uint32_t region0(unsigned p) { return p ? 0x200u : 0x0u; }
constexpr uint32_t region1(unsigned p) { return p ? 0x2100u : 0x2000u; }
constexpr uint32_t region2(unsigned p) { return p ? 0x4100u : 0x4000u; }
constexpr uint32_t page(unsigned p) { return p ? 0x10000u : 0x8000u; }

// Queue page, C2H and completion block offsets.
constexpr uint32_t kDmaCtrl = 0x04, kDescLen = 0x18, kDescLo = 0x20, kDescHi = 0x24;
constexpr uint32_t kCmdQueueCtrl = 0x104, kDoorbell = 0x118, kRingLo = 0x120, kRingHi = 0x124,
                   kRingBytes = 0x128;
constexpr uint32_t kCmplEnable = 0x10, kCmplRearm = 0x14, kCmplLo = 0x18, kCmplHi = 0x1C, kCmplBytes = 0x20,
                   kCmplAck = 0x28, kCmplPoke = 0x64;
constexpr uint32_t kStart = 0xF903, kStop = 0xFA02, kReset = 0x800000;
constexpr uint32_t kRunning = 1u << 10, kErrorBit = 1u << 12, kAlignBit = 1u << 15;

constexpr uint32_t kRingEntries = 0x20000;   // command ring: 8-byte entries
constexpr uint32_t kCmplWords = 0x40000;     // completion ring: 32-bit words
constexpr uint32_t kEmpty = 0xFFAA55FF;
constexpr uint32_t kEnd = 0x00C0FFEE;
constexpr uint32_t kWindowed = 0xCAFECAFE;

// Bytes written as the documents write them: "43 21 01 ...".
inline std::vector<uint8_t> hex_bytes(const char* text) {
    std::vector<uint8_t> out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

struct DmaBuffer {
    uint8_t* va = nullptr;
    uint64_t pa = 0;
    size_t size = 0;
};

}  // namespace cardtest

class CardTest : public KernelTest {
protected:
    // Change the card's configuration before it is built.
    virtual void configure_card(nrvcard::CardConfig& config) { (void)config; }

    void SetUp() override {
        KernelTest::SetUp();
        if (HasFatalFailure()) return;
        for (unsigned p = 0; p < 2; ++p) {
            cmd_[p] = dma_buffer(cardtest::kRingEntries * 8);
            cmpl_[p] = dma_buffer(cardtest::kCmplWords * 4);
        }
        nrvcard::CardConfig config;
        configure_card(config);
        make_card(config);
    }

    void TearDown() override {
        card_.reset();
        for (cardtest::DmaBuffer& b : buffers_) MmFreeContiguousMemory(b.va);
        buffers_.clear();
        KernelTest::TearDown();
    }

    // Replaces the card (and resets the host side of the rings).
    void make_card(const nrvcard::CardConfig& config) {
        card_.reset();
        card_ = std::make_unique<nrvcard::Card>(config);
        card_->set_violation_handler([this](const nrvcard::Violation& v) {
            ADD_FAILURE() << "card protocol violation " << v.check << ": " << v.detail;
        });
        card_->set_interrupt_sink([this](unsigned message) {
            std::lock_guard<std::mutex> l(irq_mu_);
            interrupts_.push_back(message);
        });
        for (unsigned p = 0; p < 2; ++p) {
            write_[p] = published_[p] = reader_[p] = 0;
            fill_empty(p);
        }
    }

    nrvcard::Card& card() { return *card_; }

    // Opt out of failing on violations (they are recorded as warnings); has_violation() checks them.
    void allow_violations() { card_->allow_violations(true); }
    bool has_violation(const std::string& check) const {
        for (const nrvcard::Violation& v : card_->violations()) {
            if (v.check == check) return true;
        }
        return false;
    }

    // ---- BAR ----
    uint32_t bar_read(uint32_t off) { return card_->mmio_read32(off); }
    void bar_write(uint32_t off, uint32_t v) { card_->mmio_write32(off, v); }
    uint32_t reg_read(unsigned p, uint32_t page_off) { return bar_read(cardtest::page(p) + page_off); }
    void reg_write(unsigned p, uint32_t page_off, uint32_t v) { bar_write(cardtest::page(p) + page_off, v); }
    // The two-wire bus as pipeline p's driver drives it.
    cardtest::TwoWireDriver twowire(unsigned p = 0) {
        return cardtest::TwoWireDriver([this, p] { return reg_read(p, 0x1010); },
                                       [this, p](uint32_t v) { reg_write(p, 0x1010, v); });
    }

    // ---- Host memory: contiguous, registered, freed at tear-down ----
    cardtest::DmaBuffer dma_buffer(size_t bytes) {
        const PHYSICAL_ADDRESS low{}, high{.QuadPart = -1}, boundary{};
        cardtest::DmaBuffer b;
        b.va = static_cast<uint8_t*>(MmAllocateContiguousMemorySpecifyCache(bytes, low, high, boundary, MmCached));
        EXPECT_NE(b.va, nullptr);
        if (!b.va) return b;
        b.pa = (uint64_t)MmGetPhysicalAddress(b.va).QuadPart;
        b.size = bytes;
        buffers_.push_back(b);
        return b;
    }
    uint32_t* cmpl_ring(unsigned p) { return reinterpret_cast<uint32_t*>(cmpl_[p].va); }
    const cardtest::DmaBuffer& cmd_ring(unsigned p) const { return cmd_[p]; }

    // The driver's channel start-up: both rings emptied and their indices zeroed, then the engine start
    // (ring addresses and sizes, the three engines, the completion enable), and at the end of its
    // initialisation 0 to +0x14, which enables the completion interrupt.
    void start_engines(unsigned p) {
        using namespace cardtest;
        write_[p] = published_[p] = reader_[p] = 0;
        consumed_[p] = 0;
        fill_empty(p);
        bar_write(region0(p) + kRingLo, (uint32_t)cmd_[p].pa);
        bar_write(region0(p) + kRingHi, (uint32_t)(cmd_[p].pa >> 32));
        bar_write(region0(p) + kRingBytes, kRingEntries * 8);
        bar_write(region2(p) + kCmplLo, (uint32_t)cmpl_[p].pa);
        bar_write(region2(p) + kCmplHi, (uint32_t)(cmpl_[p].pa >> 32));
        bar_write(region2(p) + kCmplBytes, kCmplWords * 4);
        bar_write(region0(p) + kDmaCtrl, kStart);
        bar_write(region0(p) + kCmdQueueCtrl, kStart);
        bar_write(region1(p) + kDmaCtrl, kStart);
        bar_write(region2(p) + kCmplEnable, 1);
        bar_write(region2(p) + kCmplRearm, 1);
        bar_write(region2(p) + kCmplRearm, 0);
    }

    // ---- Command ring (the driver appends, then kicks) ----
    void queue(unsigned p, uint32_t value, uint32_t bar_offset) {
        uint8_t* e = cmd_[p].va + (size_t)write_[p] * 8;
        memcpy(e, &value, 4);
        memcpy(e + 4, &bar_offset, 4);
        write_[p] = (write_[p] + 1) & (cardtest::kRingEntries - 1);
    }
    void queue_reg(unsigned p, uint32_t page_off, uint32_t value) { queue(p, value, cardtest::page(p) + page_off); }
    void queue_h2c(unsigned p, uint64_t addr, uint32_t length, bool last) {
        queue_desc(cardtest::region0(p), p, addr, length, last);
    }
    void queue_c2h(unsigned p, uint64_t addr, uint32_t length, bool last) {
        queue_desc(cardtest::region1(p), p, addr, length, last);
    }
    // Publishes as the driver does: on a wrap first the entries up to the ring end, then the rest.
    void kick(unsigned p) {
        using namespace cardtest;
        if (write_[p] < published_[p]) {
            bar_write(region0(p) + kDoorbell, (kRingEntries - published_[p]) * 8);
            published_[p] = 0;
        }
        if (write_[p] != published_[p]) {
            bar_write(region0(p) + kDoorbell, (write_[p] - published_[p]) * 8);
            published_[p] = write_[p];
        }
    }
    // Moves both indices (e.g. close to the ring end, before the engine starts).
    void set_ring_index(unsigned p, uint32_t index) { write_[p] = published_[p] = index; }

    // ---- Completion ring (the driver's reader) ----
    void fill_empty(unsigned p) {
        uint32_t* r = cmpl_ring(p);
        for (uint32_t i = 0; i < cardtest::kCmplWords; ++i) r[i] = cardtest::kEmpty;
    }
    uint32_t peek_word(unsigned p, uint32_t ahead = 0) {
        return cmpl_ring(p)[(reader_[p] + ahead) & (cardtest::kCmplWords - 1)];
    }
    // The next word (kEmpty when none); a consumed word is re-armed at once.
    uint32_t take_word(unsigned p) {
        uint32_t w = peek_word(p);
        if (w == cardtest::kEmpty) return w;
        cmpl_ring(p)[reader_[p]] = cardtest::kEmpty;
        reader_[p] = (reader_[p] + 1) & (cardtest::kCmplWords - 1);
        consumed_[p]++;
        return w;
    }
    // The body of a record whose code word was taken: body_words, then the end marker, which must be there.
    std::vector<uint32_t> take_body(unsigned p, size_t body_words) {
        std::vector<uint32_t> body;
        EXPECT_EQ(peek_word(p, (uint32_t)body_words), cardtest::kEnd) << "end marker missing";
        for (size_t i = 0; i < body_words; ++i) body.push_back(take_word(p));
        take_word(p);
        return body;
    }
    // Every single word up to the first empty one.
    std::vector<uint32_t> take_words(unsigned p) {
        std::vector<uint32_t> out;
        for (uint32_t w = take_word(p); w != cardtest::kEmpty; w = take_word(p)) out.push_back(w);
        return out;
    }
    // Acknowledges the words consumed since the last ack (bit 31 keeps the interrupt masked).
    void ack(unsigned p, bool masked = false) {
        bar_write(cardtest::region2(p) + cardtest::kCmplAck, (uint32_t)consumed_[p] | (masked ? 0x80000000u : 0));
        consumed_[p] = 0;
    }
    uint32_t reader(unsigned p) const { return reader_[p]; }

    // Body words of a command failure record: tag word + two plane rows of roundup4(total pads) bytes.
    static size_t failure_record_words(unsigned total_pads) { return 1 + 2 * ((total_pads + 3) / 4); }

    std::vector<unsigned> interrupts() {
        std::lock_guard<std::mutex> l(irq_mu_);
        return interrupts_;
    }
    void clear_interrupts() {
        std::lock_guard<std::mutex> l(irq_mu_);
        interrupts_.clear();
    }

private:
    void queue_desc(uint32_t block, unsigned p, uint64_t addr, uint32_t length, bool last) {
        queue(p, length | (last ? 0x80000000u : 0), block + cardtest::kDescLen);
        queue(p, (uint32_t)addr, block + cardtest::kDescLo);
        queue(p, (uint32_t)(addr >> 32), block + cardtest::kDescHi);
    }

    std::unique_ptr<nrvcard::Card> card_;
    std::vector<cardtest::DmaBuffer> buffers_;
    cardtest::DmaBuffer cmd_[2], cmpl_[2];
    uint32_t write_[2] = {}, published_[2] = {}, reader_[2] = {};
    uint64_t consumed_[2] = {};
    std::mutex irq_mu_;
    std::vector<unsigned> interrupts_;
};
