// The board's JTAG test access port: TCK, TMS and TDI written as 0 or 1 at 0x804, 0x808 and 0x80C of the
// first pipeline's register page, TDO in bit 0 of 0x810. The controller moves on each rising TCK edge;
// one device sits on the chain with an 8-bit instruction register.
#pragma once

#include <cstdint>

namespace nrvcard {

constexpr uint32_t kRegTck = 0x804, kRegTms = 0x808, kRegTdi = 0x80C, kRegTdo = 0x810;

class TapController {
public:
    // Instructions of the device; any other selects the one-bit bypass register.
    static constexpr uint8_t kIdcode = 0x01, kUser = 0x02, kBypass = 0xFF;
    static constexpr unsigned kIrBits = 8;
    // What the instruction register captures: the fixed 01 in its low bits.
    static constexpr uint8_t kIrCapture = 0x01;

    explicit TapController(uint32_t idcode) : idcode_(idcode) {}

    // The port's registers; read answers false for an offset that is not one of them.
    bool read(uint32_t off, uint32_t* value) const;
    void write(uint32_t off, uint32_t value);

    uint8_t state() const { return state_; }
    uint8_t instruction() const { return instruction_; }
    uint32_t user() const { return user_; }
    uint64_t rising_edges() const { return edges_; }

private:
    void clock();
    unsigned dr_bits() const;

    uint32_t idcode_;
    uint8_t state_ = 0;          // test-logic reset, the numbering of the XSVF format
    uint8_t instruction_ = kIdcode;
    uint32_t tck_ = 1, tms_ = 1, tdi_ = 0;
    uint64_t shift_ = 0;         // the selected register's shift stage, bit 0 next out
    uint32_t user_ = 0;
    uint64_t edges_ = 0;
};

}  // namespace nrvcard
