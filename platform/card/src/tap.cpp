// The JTAG test access port: the sixteen-state controller, the instruction register and the device's
// three data registers (IDCODE, user, bypass).
#include "tap.h"

namespace nrvcard {

namespace {

enum : uint8_t {
    reset = 0, idle, dr_select, dr_capture, dr_shift, dr_exit1, dr_pause, dr_exit2, dr_update,
    ir_select, ir_capture, ir_shift, ir_exit1, ir_pause, ir_exit2, ir_update,
};

// The next state for TMS 0 and TMS 1.
constexpr uint8_t kNext[16][2] = {
    {idle, reset},       {idle, dr_select},     {dr_capture, ir_select}, {dr_shift, dr_exit1},
    {dr_shift, dr_exit1}, {dr_pause, dr_update}, {dr_pause, dr_exit2},    {dr_shift, dr_update},
    {idle, dr_select},   {ir_capture, reset},   {ir_shift, ir_exit1},    {ir_shift, ir_exit1},
    {ir_pause, ir_update}, {ir_pause, ir_exit2}, {ir_shift, ir_update},   {idle, dr_select}};

}  // namespace

unsigned TapController::dr_bits() const {
    return instruction_ == kIdcode || instruction_ == kUser ? 32 : 1;
}

bool TapController::read(uint32_t off, uint32_t* value) const {
    switch (off) {
    case kRegTck: *value = tck_; return true;
    case kRegTms: *value = tms_; return true;
    case kRegTdi: *value = tdi_; return true;
    // TDO drives only while a register shifts; otherwise the line floats high.
    case kRegTdo: *value = state_ == dr_shift || state_ == ir_shift ? (uint32_t)(shift_ & 1) : 1u; return true;
    default: return false;
    }
}

void TapController::write(uint32_t off, uint32_t value) {
    const uint32_t bit = value & 1;
    switch (off) {
    case kRegTck:
        if (bit && !tck_) clock();
        tck_ = bit;
        break;
    case kRegTms: tms_ = bit; break;
    case kRegTdi: tdi_ = bit; break;
    default: break;
    }
}

// A rising edge: the current state's action, then the move that TMS selects.
void TapController::clock() {
    ++edges_;
    switch (state_) {
    case reset: instruction_ = kIdcode; break;
    case dr_capture: shift_ = instruction_ == kIdcode ? idcode_ : instruction_ == kUser ? user_ : 0; break;
    case dr_shift: {
        const unsigned n = dr_bits();
        shift_ = (shift_ >> 1) | (uint64_t)tdi_ << (n - 1);
        break;
    }
    case dr_update:
        if (instruction_ == kUser) user_ = (uint32_t)shift_;
        break;
    case ir_capture: shift_ = kIrCapture; break;
    case ir_shift: shift_ = (shift_ >> 1) | (uint64_t)tdi_ << (kIrBits - 1); break;
    case ir_update: instruction_ = (uint8_t)shift_; break;
    default: break;
    }
    state_ = kNext[state_][tms_];
}

}  // namespace nrvcard
