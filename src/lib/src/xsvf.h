// The XSVF player: a context, the 24 command handlers indexed by command code, the TAP navigation, the
// bit shifter with TDO capture, the masked comparison with retries and the run-test wait, driving the
// card's JTAG signals through its register window.
#pragma once

#include <cstdint>

#include "nrvtools/regwin.h"

namespace hxl {

enum xsvf_state : uint8_t {
    xsvf_reset = 0,
    xsvf_idle = 1,
    xsvf_drselect = 2,
    xsvf_drcapture = 3,
    xsvf_drshift = 4,
    xsvf_drexit1 = 5,
    xsvf_drpause = 6,
    xsvf_drexit2 = 7,
    xsvf_drupdate = 8,
    xsvf_irselect = 9,
    xsvf_ircapture = 10,
    xsvf_irshift = 11,
    xsvf_irexit1 = 12,
    xsvf_irpause = 13,
    xsvf_irexit2 = 14,
    xsvf_irupdate = 15,
};

enum xsvf_error : int32_t {
    xsvf_ok = 0,
    xsvf_error_unknown = 1,
    xsvf_error_tdo_mismatch = 2,
    xsvf_error_max_retries = 3,
    xsvf_error_unsupported = 4,
    xsvf_error_illegal_state = 5,
    xsvf_error_overflow = 6,
};

constexpr int16_t xsvf_max_len = 7000;
constexpr int xsvf_command_count = 24;

// JTAG signals: register offsets inside the window.
constexpr uint32_t xsvf_tck_register = 0x804;
constexpr uint32_t xsvf_tms_register = 0x808;
constexpr uint32_t xsvf_tdi_register = 0x80C;
constexpr uint32_t xsvf_tdo_register = 0x810;

struct xsvf_lenval {
    int16_t length;  // bytes
    uint8_t value[xsvf_max_len + 1];  // most significant byte first
};

struct xsvf_progress {
    void* user;
    void (*callback)(void* user, int32_t step, uint64_t third);
    uint64_t third;
};

struct xsvf_context {
    uint8_t complete;
    uint8_t command;
    int32_t error;
    uint8_t tap_state;
    uint8_t end_ir_state;
    uint8_t end_dr_state;
    uint8_t max_repeat;
    uint32_t run_test_time;
    uint32_t shift_bits;
    int16_t shift_bytes;
    xsvf_lenval tdi, tdo_expected, tdo_captured, tdo_mask, address_mask, data_mask, next_data;
    // The next unread byte and the end of the data: a command whose operands run past the end fails
    // with error 1 and reads nothing beyond it.
    const uint8_t* position;
    const uint8_t* end;
    const nrvtools::register_window* window;
    xsvf_progress* progress;
    int16_t long_wait_reported;
    int16_t progress_steps;
};

using xsvf_handler = int32_t (*)(xsvf_context* context);
extern const xsvf_handler xsvf_command_table[xsvf_command_count];
extern const char* const xsvf_command_names[xsvf_command_count];
extern const char* const xsvf_error_texts[7];
extern const char* const xsvf_state_names[16];

int32_t xsvf_goto_state(uint8_t* state, uint8_t target, xsvf_context* context);
void xsvf_shift_bits(uint32_t count, const xsvf_lenval* tdi, xsvf_lenval* captured, bool exit, xsvf_context* context);
int32_t xsvf_shift(uint8_t* state, uint8_t shift_state, uint32_t bits, const xsvf_lenval* tdi, xsvf_lenval* captured,
                   const xsvf_lenval* expected, const xsvf_lenval* mask, uint8_t end_state, uint32_t run_test_time,
                   uint8_t max_repeat, xsvf_context* context);
bool xsvf_tdo_equal(const xsvf_lenval* expected, const xsvf_lenval* captured, const xsvf_lenval* mask);
void xsvf_wait(uint32_t microseconds, const nrvtools::register_window* window, xsvf_progress* progress,
               int16_t* long_wait_reported, int16_t progress_steps);
void xsvf_sdr_increment(xsvf_lenval* tdi, const xsvf_lenval* next_data, const xsvf_lenval* address_mask,
                        const xsvf_lenval* data_mask);

}  // namespace hxl
