// The driver's side of a card's two-wire bus, bit by bit on a pipeline's line register 0x1010, written
// from the bus's contract: read-modify-write of one line at a time, the driver's waits as stalls (so the
// virtual clock moves), its transactions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "nt/ntddk.h"

namespace cardtest {

class TwoWireDriver {
public:
    TwoWireDriver(std::function<uint32_t()> read, std::function<void(uint32_t)> write)
        : read_(std::move(read)), write_(std::move(write)) {}
    void set(uint32_t bit, bool on) { write_(on ? read_() | bit : read_() & ~bit); }
    static void wait(unsigned us) { KeStallExecutionProcessor(us); }
    void start() {
        set(kSda, true), set(kScl, true), wait(7);
        set(kSda, false), wait(10);
        set(kScl, false), wait(10);
    }
    void stop() {
        wait(10);
        set(kSda, false), wait(7);
        set(kScl, true), wait(7);
        set(kSda, true), wait(10);
    }
    void clock_high() {
        set(kScl, true), wait(7);
        for (int i = 0; i < 100 && !(read_() & kSclIn); ++i) wait(2);   // a device may stretch the clock
    }
    void write_bit(bool bit) {
        set(kSda, bit), wait(3);
        clock_high();
        set(kScl, false), wait(3);
    }
    bool read_bit() {
        set(kSda, true), wait(3);
        clock_high();
        const bool b = read_() & kSdaIn;
        wait(3);
        set(kScl, false), wait(3);
        return b;
    }
    bool write_byte(uint8_t v) {
        for (int i = 7; i >= 0; --i) write_bit((v >> i) & 1);
        return !read_bit();
    }
    uint8_t read_byte(bool last) {
        uint8_t v = 0;
        for (int i = 0; i < 8; ++i) v = static_cast<uint8_t>(v << 1 | (read_bit() ? 1 : 0));
        write_bit(last);
        return v;
    }
    // A transaction: bit 0 set and the lines released, the sequence, a STOP, bit 0 cleared.
    template <class F>
    bool transaction(F body) {
        write_(read_() | kActive | kScl | kSda);
        const bool ok = body();
        stop();
        write_(read_() & ~kActive);
        return ok;
    }
    bool probe(uint8_t dev) {
        return transaction([&] { start(); return write_byte(dev); });
    }
    bool write_reg(uint8_t dev, uint8_t reg, uint8_t value) {
        return transaction([&] { start(); return write_byte(dev) && write_byte(reg) && write_byte(value); });
    }
    bool write16(uint8_t dev, uint8_t reg, uint16_t value) {
        return transaction([&] {
            start();
            return write_byte(dev) && write_byte(reg) && write_byte(uint8_t(value >> 8)) && write_byte(uint8_t(value));
        });
    }
    // S dev reg P S dev|1 byte+NACK P: the register pointer survives the STOP.
    bool read_reg(uint8_t dev, uint8_t reg, uint8_t* out) {
        return transaction([&] {
            start();
            if (!write_byte(dev) || !write_byte(reg)) return false;
            stop();
            start();
            if (!write_byte(dev | 1)) return false;
            *out = read_byte(true);
            return true;
        });
    }
    // S dev reg Sr dev|1 bytes (ACKed but the last) P.
    bool read_bytes(uint8_t dev, uint8_t reg, uint8_t* out, size_t n) {
        return transaction([&] {
            start();
            if (!write_byte(dev) || !write_byte(reg)) return false;
            start();
            if (!write_byte(dev | 1)) return false;
            for (size_t i = 0; i < n; ++i) out[i] = read_byte(i + 1 == n);
            return true;
        });
    }
    bool read16(uint8_t dev, uint8_t reg, uint16_t* out) {
        uint8_t b[2] = {};
        if (!read_bytes(dev, reg, b, 2)) return false;
        *out = static_cast<uint16_t>(b[0] << 8 | b[1]);
        return true;
    }
    uint32_t line() { return read_(); }

    static constexpr uint32_t kActive = 1, kScl = 2, kSda = 4, kSclIn = 8, kSdaIn = 16;

private:
    std::function<uint32_t()> read_;
    std::function<void(uint32_t)> write_;
};

}  // namespace cardtest
