// Board test rig: a simulated card mapped at a BAR address as the driver maps it, the register writes that
// reached it, controllers laid out as the front end leaves them, and a channel wired for the board's bus
// (window, two-wire mutex, master, MID cache) without the rest of the bring-up.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/nand_dev.h"
#include "kernel_fixture.h"
#include "nrv-port/knrv_bar.h"
#include "nrvcard/card.h"
#include "nrvplat/hardware.h"
#include "nrvplat/kernel.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace boardrig {

// The board location of a two-wire EEPROM: its address in the first word, source 0.
inline mid_address eeprom_address(uint32_t address) {
    mid_address a;
    memset(&a, 0, sizeof(a));
    memcpy(&a, &address, sizeof(address));
    return a;
}

// A number field of the given size, little-endian.
inline nrvcard::MidField mid_number(uint8_t id, uint32_t value, size_t size) {
    nrvcard::MidField f{id, {}};
    for (size_t i = 0; i < size; ++i) f.value.push_back((uint8_t)(value >> (8 * i)));
    return f;
}

}  // namespace boardrig

class BoardRigTest : public KernelTest {
protected:
    static constexpr uint64_t kBarPhysical = 0xF8000000ull;

    void TearDown() override {
        devs_.clear();
        unmap();
        KernelTest::TearDown();
    }

    void make_card(const nrvcard::CardConfig& config) {
        unmap();
        card_ = std::make_unique<nrvcard::Card>(config);
        card_->set_violation_handler([](const nrvcard::Violation& v) {
            ADD_FAILURE() << "card protocol violation " << v.check << ": " << v.detail;
        });
        ASSERT_TRUE(nrvplat::mmio_register(
            kBarPhysical, card_->bar_size(), [this](uint64_t off) { return card_->mmio_read32(off); },
            [this](uint64_t off, uint32_t v) {
                {
                    std::lock_guard<std::mutex> l(mu_);
                    writes_.push_back({off, v});
                }
                card_->mmio_write32(off, v);
            }));
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = (LONGLONG)kBarPhysical;
        bar_ = MmMapIoSpace(pa, card_->bar_size(), MmNonCached);
        ASSERT_NE(bar_, nullptr);
    }
    void unmap() {
        if (!card_) return;
        MmUnmapIoSpace(bar_, card_->bar_size());
        nrvplat::mmio_unregister(kBarPhysical);
        card_.reset();
    }
    nrvcard::Card& card() { return *card_; }

    // A zero-filled controller named and windowed as the front end leaves it.
    nand_dev* dev(uint32_t pipeline, uint32_t number = 0) {
        devs_.push_back(std::make_unique<nand_dev>());
        nand_dev* d = devs_.back().get();
        snprintf(d->name, sizeof(d->name), "vrc%u", number);
        bar_window_init(&d->window, bar_, 0, (int)pipeline);
        d->pipeline = pipeline;
        return d;
    }
    // A controller whose channel reaches the board's bus: its window, the rig's two-wire mutex, its
    // master (itself unless given) and an empty MID cache.
    nand_dev* wired(uint32_t pipeline = 0, nand_dev* master = nullptr, uint32_t number = 0) {
        nand_dev* d = dev(pipeline, number);
        tessela_channel* c = &d->channel;
        c->dev = d;
        c->window = &d->window;
        c->master = master ? &master->channel : c;
        d->master_channel = c->master;
        c->board.twowire_mutex = &twowire_mutex_;
        c->board.first_pipeline = pipeline == 0 ? 1 : 0;
        c->board.pipeline_count = 1;
        c->board.mid_cache.Flink = c->board.mid_cache.Blink = &c->board.mid_cache;
        knrv_mutex_init(&c->board.mid_cache_lock);
        return d;
    }
    void init_twowire_mutex() { knrv_mutex_init(&twowire_mutex_); }

    // Values written to a register of a pipeline's window page.
    std::vector<uint32_t> written(uint32_t page_offset, unsigned pipeline = 0) {
        std::lock_guard<std::mutex> l(mu_);
        const uint64_t at = (pipeline ? BAR_P1_WINDOW_PAGE : BAR_P0_WINDOW_PAGE) + page_offset;
        std::vector<uint32_t> out;
        for (auto& w : writes_) {
            if (w.first == at) out.push_back(w.second);
        }
        return out;
    }
    void clear_writes() {
        std::lock_guard<std::mutex> l(mu_);
        writes_.clear();
    }

    static size_t logged(const std::string& text) {
        size_t n = 0;
        for (const nrvplat::DebugLine& line : nrvplat::debug_capture()) n += line.text == text;
        return n;
    }

    std::unique_ptr<nrvcard::Card> card_;
    void* bar_ = nullptr;
    std::mutex mu_;
    std::vector<std::pair<uint64_t, uint32_t>> writes_;
    std::vector<std::unique_ptr<nand_dev>> devs_;
    knrv_mutex twowire_mutex_{};
};
