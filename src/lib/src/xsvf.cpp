// The XSVF player's pieces: TAP navigation, the shifter, the comparison with retries, the wait and the
// command handlers. Every register access goes through the card's register window and reports nothing.
#include "xsvf.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace hxl {

// Plays XSVF commands by driving TCK, TMS and TDI and reading TDO through the register window.
// Handlers take their operands from the context's position, and most leave settings there (sizes,
// masks, end states, times) that later shifts use. Shifts move the TAP with xsvf_goto_state, clock
// the bits with xsvf_shift_bits and, through xsvf_shift, compare, retry and wait. tap_state is
// only a software record, so code that clocks TMS must keep it in step with the device. XSDRSIZE
// has to come before the data commands, whose operand lengths are shift_bytes, and command must be
// set before a shared handler runs.
const char* const xsvf_command_names[xsvf_command_count] = {
    "XCOMPLETE", "XTDOMASK", "XSIR",     "XSDR",     "XRUNTEST", "Reserved5", "Reserved6", "XREPEAT",
    "XSDRSIZE",  "XSDRTDO",  "XSETSDRMASKS", "XSDRINC", "XSDRB",  "XSDRC",     "XSDRE",     "XSDRTDOB",
    "XSDRTDOC",  "XSDRTDOE", "XSTATE",   "XENDIR",   "XENDDR",   "XSIR2",     "XCOMMENT",  "XWAIT"};

const char* const xsvf_error_texts[7] = {
    "No error",
    "ERROR:  Unknown",
    "ERROR:  TDO mismatch",
    "ERROR:  TDO mismatch and exceeded max retries",
    "ERROR:  Unsupported XSVF command",
    "ERROR:  Illegal state specification",
    "ERROR:  Data overflows allocated MAX_LEN buffer size"};

const char* const xsvf_state_names[16] = {
    "RESET",    "RUNTEST/IDLE", "DRSELECT", "DRCAPTURE", "DRSHIFT",   "DREXIT1", "DRPAUSE",  "DREXIT2",
    "DRUPDATE", "IRSELECT",     "IRCAPTURE", "IRSHIFT",  "IREXIT1",   "IRPAUSE", "IREXIT2",  "IRUPDATE"};

namespace {

constexpr uint8_t state_count = 16;
// Five clocks with TMS high bring a JTAG TAP to reset from any state.
constexpr int reset_clocks = 5;
constexpr uint32_t clocked_wait_limit_us = 50;
constexpr uint32_t long_wait_us = 10000000;

HANDLE handle_of(const nrvtools::register_window* window) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(window->os_handle));
}
uint32_t at(const nrvtools::register_window* window, uint32_t r) {
    return static_cast<uint32_t>(window->window_offset - window->base) + r;
}
void put(const nrvtools::register_window* window, uint32_t r, uint32_t value) {
    nrvtools::register_window_write(value, at(window, r), handle_of(window));
}
uint32_t tdo(const nrvtools::register_window* window) {
    // In this mode TDO is reached indirectly: its offset goes into the select register first, and
    // the data register then reads the register so selected. Only bit 0 is the signal.
    if (window->windowed && window->zero == 0) {
        nrvtools::register_window_write(xsvf_tdo_register, at(window, nrvtools::regwin_select_register), handle_of(window));
        return nrvtools::register_window_read(at(window, nrvtools::regwin_data_register), handle_of(window)) & 1;
    }
    return nrvtools::register_window_read(at(window, xsvf_tdo_register), handle_of(window)) & 1;
}
void tck(const nrvtools::register_window* window, uint32_t v) { put(window, xsvf_tck_register, v); }
// TMS is set before the clock pulse because the TAP samples it on TCK's rising edge. Each call is
// therefore one state transition, and TCK is left high.
void clock_tms(const nrvtools::register_window* window, uint32_t tms) {
    put(window, xsvf_tms_register, tms);
    tck(window, 0);
    tck(window, 1);
}

// Operands of the stream: false, with the context's error 1, when the data ends before them.
bool take(xsvf_context* c, size_t n) {
    // The bytes left are compared with n, rather than position + n with end, so a large n cannot
    // form a pointer beyond the data.
    if (c->position == nullptr || c->end == nullptr || static_cast<size_t>(c->end - c->position) < n) {
        c->error = xsvf_error_unknown;
        return false;
    }
    return true;
}
bool read_bytes(xsvf_context* c, uint8_t* out, size_t n) {
    if (!take(c, n)) return false;
    memcpy(out, c->position, n);
    c->position += n;
    return true;
}
// Numbers are big-endian: bytes 01 02 give 258. n must not exceed 4, the size of the local buffer,
// and value stays unset on failure.
bool read_number(xsvf_context* c, size_t n, uint32_t* value) {
    uint8_t bytes[4] = {};
    if (!read_bytes(c, bytes, n)) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | bytes[i];
    *value = v;
    return true;
}
// Does not check bytes against the vector's capacity; the callers do. XSDRSIZE and XSIR2 refuse
// more than xsvf_max_len bytes, and XSIR's one-byte bit count needs at most 32.
bool read_vector(xsvf_context* c, xsvf_lenval* vector, int16_t bytes) {
    if (!take(c, static_cast<size_t>(bytes))) return false;
    vector->length = bytes;
    memcpy(vector->value, c->position, static_cast<size_t>(bytes));
    c->position += bytes;
    return true;
}

// Code 0 passes through without clearing an error recorded earlier.
int32_t fail(xsvf_context* c, int32_t code) {
    if (code != 0) c->error = code;
    return code;
}

// The next state from each state for TMS 0 and TMS 1.
struct transition {
    uint8_t on0, on1;
};
// Indexed by xsvf_state, so the rows must follow the enum's order. Row 4, {4, 5}, stays in DRSHIFT
// on TMS 0 and goes to DREXIT1 on TMS 1.
constexpr transition transitions[state_count] = {
    {1, 0}, {1, 2}, {3, 9}, {4, 5}, {4, 5}, {6, 8}, {6, 7}, {4, 8},
    {1, 2}, {10, 0}, {11, 12}, {11, 12}, {13, 15}, {13, 14}, {11, 15}, {1, 2}};

// Chooses the TMS value for the next step towards a target that differs from the current state.
// The default covers the idle, shift and pause states, which TMS 0 would hold in place, so they
// are left with TMS 1. At DRSELECT, targets numbered below IRSELECT take the DR column and the
// others go on to IRSELECT.
bool tms_zero(uint8_t state, uint8_t target) {
    switch (state) {
    case xsvf_reset: return true;
    case xsvf_drselect: return target < xsvf_irselect;
    case xsvf_drcapture:
    case xsvf_drexit2: return target == xsvf_drshift;
    case xsvf_drexit1: return target == xsvf_drpause;
    case xsvf_drupdate:
    case xsvf_irupdate: return target == xsvf_idle;
    case xsvf_irselect: return true;
    case xsvf_ircapture:
    case xsvf_irexit2: return target == xsvf_irshift;
    case xsvf_irexit1: return target == xsvf_irpause;
    default: return false;
    }
}

// The expected TDO and mask persist between commands, so XSDR, which loads only TDI, is still
// compared with the values loaded earlier.
int32_t shift_dr(xsvf_context* c) {
    return xsvf_shift(&c->tap_state, xsvf_drshift, c->shift_bits, &c->tdi, &c->tdo_captured, &c->tdo_expected,
                      &c->tdo_mask, c->end_dr_state, c->run_test_time, c->max_repeat, c);
}

int32_t x_complete(xsvf_context* c) {
    c->complete = 1;
    return 0;
}
int32_t x_tdomask(xsvf_context* c) { return read_vector(c, &c->tdo_mask, c->shift_bytes) ? 0 : fail(c, 1); }

// Without an expected vector there is no comparison and so no retry, but the run-test wait still
// follows the shift.
int32_t shift_ir(xsvf_context* c, uint32_t bits) {
    return fail(c, xsvf_shift(&c->tap_state, xsvf_irshift, bits, &c->tdi, nullptr, nullptr, nullptr, c->end_ir_state,
                              c->run_test_time, 0, c));
}
int32_t x_sir(xsvf_context* c) {
    uint32_t bits;
    if (!read_number(c, 1, &bits) || !read_vector(c, &c->tdi, static_cast<int16_t>((bits + 7) / 8))) return fail(c, 1);
    return shift_ir(c, bits);
}
int32_t x_sir2(xsvf_context* c) {
    uint32_t bits;
    if (!read_number(c, 2, &bits)) return fail(c, 1);
    // A two-byte count can reach 65535 bits, or 8192 bytes, which is more than a vector holds, so
    // this check must come before the read.
    if ((bits + 7) / 8 > static_cast<uint32_t>(xsvf_max_len)) return fail(c, xsvf_error_overflow);
    if (!read_vector(c, &c->tdi, static_cast<int16_t>((bits + 7) / 8))) return fail(c, 1);
    return shift_ir(c, bits);
}
int32_t x_sdr(xsvf_context* c) {
    if (!read_vector(c, &c->tdi, c->shift_bytes)) return fail(c, 1);
    return fail(c, shift_dr(c));
}
int32_t x_runtest(xsvf_context* c) { return read_number(c, 4, &c->run_test_time) ? 0 : fail(c, 1); }
int32_t x_reserved(xsvf_context* c) { return fail(c, xsvf_error_unsupported); }
int32_t x_repeat(xsvf_context* c) {
    uint32_t v;
    if (!read_number(c, 1, &v)) return fail(c, 1);
    c->max_repeat = static_cast<uint8_t>(v);
    return 0;
}
int32_t x_sdrsize(xsvf_context* c) {
    uint32_t bits;
    if (!read_number(c, 4, &bits)) return fail(c, 1);
    // The sum is done in 64 bits because a count near the 32-bit limit would wrap to a small one
    // and pass. On overflow the previous shift size stays in force.
    if ((uint64_t{bits} + 7) / 8 > static_cast<uint64_t>(xsvf_max_len)) return fail(c, xsvf_error_overflow);
    c->shift_bits = bits;
    c->shift_bytes = static_cast<int16_t>((bits + 7) / 8);
    return 0;
}
int32_t x_sdrtdo(xsvf_context* c) {
    if (!read_vector(c, &c->tdi, c->shift_bytes) || !read_vector(c, &c->tdo_expected, c->shift_bytes)) return fail(c, 1);
    return fail(c, shift_dr(c));
}
int32_t x_setsdrmasks(xsvf_context* c) {
    if (!read_vector(c, &c->address_mask, c->shift_bytes) || !read_vector(c, &c->data_mask, c->shift_bytes))
        return fail(c, 1);
    return 0;
}
int32_t x_sdrinc(xsvf_context* c) {
    if (!read_vector(c, &c->tdi, c->shift_bytes)) return fail(c, 1);
    int32_t code = shift_dr(c);
    if (code != 0) return fail(c, code);
    uint32_t ones = 0;
    // Each increment carries only the bits that the data mask selects, packed into whole bytes: a
    // mask with 10 ones takes 2 bytes per increment.
    for (int16_t i = 0; i < c->data_mask.length; ++i) ones += static_cast<uint32_t>(__builtin_popcount(c->data_mask.value[i]));
    uint32_t increments;
    if (!read_number(c, 1, &increments)) return fail(c, 1);
    for (uint32_t n = 0; n < increments; ++n) {
        if (!read_vector(c, &c->next_data, static_cast<int16_t>((ones + 7) / 8))) return fail(c, 1);
        xsvf_sdr_increment(&c->tdi, &c->next_data, &c->address_mask, &c->data_mask);
        code = shift_dr(c);
        if (code != 0) return fail(c, code);
    }
    return 0;
}
// Serves XSDRB, XSDRC and XSDRE. The first two leave the TAP in DRSHIFT so the next command
// continues the same scan; only XSDRE (14) ends it. There is no TDO capture, comparison or
// run-test wait.
int32_t x_sdrbce(xsvf_context* c) {
    if (!read_vector(c, &c->tdi, c->shift_bytes)) return fail(c, 1);
    if (c->shift_bits == 0) return 0;
    const bool exit = c->command == 14;
    int32_t code = xsvf_goto_state(&c->tap_state, xsvf_drshift, c);
    if (code != 0) return fail(c, code);
    xsvf_shift_bits(c->shift_bits, &c->tdi, nullptr, exit, c);
    if (exit) {
        // xsvf_shift_bits raised TMS on the last bit, so the device has already moved to DREXIT1;
        // the record must say so before the next move is worked out.
        c->tap_state = xsvf_drexit1;
        code = xsvf_goto_state(&c->tap_state, c->end_dr_state, c);
    }
    return fail(c, code);
}
int32_t x_sdrtdobce(xsvf_context* c) {
    if (!read_vector(c, &c->tdi, c->shift_bytes) || !read_vector(c, &c->tdo_expected, c->shift_bytes)) return fail(c, 1);
    // An end state equal to the shift state tells xsvf_shift not to leave DRSHIFT, so XSDRTDOB and
    // XSDRTDOC keep the scan open. The comparison is unmasked and gets no retry or wait.
    const uint8_t end = c->command == 17 ? c->end_dr_state : static_cast<uint8_t>(xsvf_drshift);
    return fail(c, xsvf_shift(&c->tap_state, xsvf_drshift, c->shift_bits, &c->tdi, &c->tdo_captured, &c->tdo_expected,
                              nullptr, end, 0, 0, c));
}
int32_t x_state(xsvf_context* c) {
    uint32_t target;
    if (!read_number(c, 1, &target)) return fail(c, 1);
    return fail(c, xsvf_goto_state(&c->tap_state, static_cast<uint8_t>(target), c));
}
// Shared by XENDIR (19) and XENDDR (20): operand 0 selects idle and 1 the pause state of the
// matching column.
int32_t x_endxr(xsvf_context* c) {
    uint32_t v;
    if (!read_number(c, 1, &v)) return fail(c, 1);
    if (v > 1) return fail(c, xsvf_error_illegal_state);
    if (c->command == 19)
        c->end_ir_state = v == 0 ? xsvf_idle : xsvf_irpause;
    else
        c->end_dr_state = v == 0 ? xsvf_idle : xsvf_drpause;
    return 0;
}
// Skips text up to and including its zero byte; text that is not terminated before the data ends
// fails with error 1.
int32_t x_comment(xsvf_context* c) {
    while (take(c, 1)) {
        if (*c->position++ == 0) {
            c->error = 0;
            return 0;
        }
    }
    return fail(c, 1);
}
int32_t x_wait(xsvf_context* c) {
    uint32_t wait_state, end_state, time;
    if (!read_number(c, 1, &wait_state) || !read_number(c, 1, &end_state) || !read_number(c, 4, &time)) return fail(c, 1);
    // The wait answers 0 whatever the moves answer: a state that cannot be reached costs no clock and
    // the wait still runs.
    if (c->tap_state != wait_state) xsvf_goto_state(&c->tap_state, static_cast<uint8_t>(wait_state), c);
    xsvf_wait(time, c->window, c->progress, &c->long_wait_reported, c->progress_steps);
    if (c->tap_state != end_state) xsvf_goto_state(&c->tap_state, static_cast<uint8_t>(end_state), c);
    return 0;
}

}  // namespace

// The position is the command code, so the order must match xsvf_command_names. Handlers listed
// more than once tell their commands apart by the context's command field.
const xsvf_handler xsvf_command_table[xsvf_command_count] = {
    x_complete, x_tdomask, x_sir,     x_sdr,     x_runtest, x_reserved,  x_reserved, x_repeat,
    x_sdrsize,  x_sdrtdo,  x_setsdrmasks, x_sdrinc, x_sdrbce, x_sdrbce,  x_sdrbce,   x_sdrtdobce,
    x_sdrtdobce, x_sdrtdobce, x_state, x_endxr,   x_endxr,   x_sir2,      x_comment,  x_wait};

int32_t xsvf_goto_state(uint8_t* state, uint8_t target, xsvf_context* context) {
    const nrvtools::register_window* window = context->window;
    // Reset is clocked out whatever the recorded state is, so it also works when that record is
    // not valid.
    if (target == xsvf_reset) {
        clock_tms(window, 1);
        for (int i = 0; i < reset_clocks; ++i) {
            tck(window, 0);
            tck(window, 1);
        }
        *state = xsvf_reset;
        return 0;
    }
    if (target >= state_count) return xsvf_error_illegal_state;
    // EXIT2 is accepted only from its own pause state. From elsewhere tms_zero never steers into
    // pause for such a target, and the loop below would circle the column forever.
    if (target != *state && ((target == xsvf_drexit2 && *state != xsvf_drpause) ||
                             (target == xsvf_irexit2 && *state != xsvf_irpause)))
        return xsvf_error_illegal_state;
    // Asking for the pause state while in it makes a full round: the TAP is moved to EXIT2 here,
    // and the loop then goes through UPDATE, SELECT, CAPTURE and EXIT1 back to pause. For other
    // states, being there already costs no clock.
    if (target == *state) {
        if (*state == xsvf_drpause) {
            clock_tms(window, 1);
            *state = xsvf_drexit2;
        } else if (*state == xsvf_irpause) {
            clock_tms(window, 1);
            *state = xsvf_irexit2;
        }
    }
    while (*state != target) {
        if (*state >= state_count) {
            *state = target;
            return xsvf_error_illegal_state;
        }
        const bool zero = tms_zero(*state, target);
        clock_tms(window, zero ? 0 : 1);
        *state = zero ? transitions[*state].on0 : transitions[*state].on1;
    }
    return 0;
}

// Sends the last byte first and each byte from its low bit: 10 bits in two bytes are value[1] bits
// 0 to 7, then value[0] bits 0 and 1. The TAP must already be in a shift state, with TMS left low
// by the move into it. The state record is not updated here, so with exit set the caller must do
// it.
void xsvf_shift_bits(uint32_t count, const xsvf_lenval* tdi, xsvf_lenval* captured, bool exit, xsvf_context* context) {
    const nrvtools::register_window* window = context->window;
    if (captured != nullptr) captured->length = tdi->length;
    uint32_t sent = 0;
    for (int16_t i = static_cast<int16_t>(tdi->length - 1); i >= 0 && sent < count; --i) {
        const uint8_t in = tdi->value[i];
        uint8_t out = 0;
        for (int bit = 0; bit < 8 && sent < count; ++bit, ++sent) {
            // TMS goes high before the last bit's clock, so the edge that shifts that bit also
            // moves the TAP to EXIT1.
            if (exit && sent + 1 == count) put(window, xsvf_tms_register, 1);
            put(window, xsvf_tdi_register, (in >> bit) & 1);
            tck(window, 0);
            // TDO is read while TCK is low, because the rising edge that follows shifts the
            // register on. The bit lands where its TDI bit came from, so captured has the same
            // layout as tdi.
            if (captured != nullptr) out = static_cast<uint8_t>(out | tdo(window) << bit);
            tck(window, 1);
        }
        if (captured != nullptr) captured->value[i] = out;
    }
}

// Shifts, compares and repeats until the data matches or max_repeat retries are used up, so a
// max_repeat of 3 allows four shifts. With expected or captured null there is no comparison and
// one shift is enough. When the scan is closed and the time is nonzero, the TAP finishes in idle
// after the wait, whatever end_state is.
int32_t xsvf_shift(uint8_t* state, uint8_t shift_state, uint32_t bits, const xsvf_lenval* tdi, xsvf_lenval* captured,
                   const xsvf_lenval* expected, const xsvf_lenval* mask, uint8_t end_state, uint32_t run_test_time,
                   uint8_t max_repeat, xsvf_context* context) {
    const bool exit = end_state != shift_state;
    uint32_t t = run_test_time;
    // With nothing to shift, only the run-test wait remains, and it is done in idle.
    if (bits == 0) {
        if (t != 0) {
            const int32_t code = xsvf_goto_state(state, xsvf_idle, context);
            if (code != 0) return code;
            xsvf_wait(t, context->window, context->progress, &context->long_wait_reported, context->progress_steps);
        }
        return 0;
    }
    for (uint32_t attempt = 0;; ++attempt) {
        int32_t code = xsvf_goto_state(state, shift_state, context);
        if (code != 0) return code;
        xsvf_shift_bits(bits, tdi, captured, exit, context);
        const bool mismatch = expected != nullptr && captured != nullptr && !xsvf_tdo_equal(expected, captured, mask);
        if (exit) {
            *state = static_cast<uint8_t>(shift_state + 1);
            // Before a retry the TAP passes through DRPAUSE back to DRSHIFT, and the wait grows by
            // a quarter: 1000 becomes 1250, then 1562. The growth is local to this call, so the
            // context's run_test_time stays as set.
            if (mismatch && t != 0 && attempt < max_repeat) {
                code = xsvf_goto_state(state, xsvf_drpause, context);
                if (code == 0) t += t / 4;
                if (code == 0) code = xsvf_goto_state(state, xsvf_drshift, context);
            } else {
                code = xsvf_goto_state(state, end_state, context);
            }
            if (code != 0) return code;
            if (t != 0) {
                code = xsvf_goto_state(state, xsvf_idle, context);
                if (code != 0) return code;
                xsvf_wait(t, context->window, context->progress, &context->long_wait_reported, context->progress_steps);
            }
        }
        if (!mismatch) return 0;
        // Error 3 means that retries were allowed and used up; with none allowed, a mismatch is
        // error 2.
        if (attempt >= max_repeat) return max_repeat != 0 ? xsvf_error_max_retries : xsvf_error_tdo_mismatch;
    }
}

// The expected vector's length sets how many bytes are compared, so an empty one matches anything.
// A null mask makes every bit count.
bool xsvf_tdo_equal(const xsvf_lenval* expected, const xsvf_lenval* captured, const xsvf_lenval* mask) {
    for (int16_t i = static_cast<int16_t>(expected->length - 1); i >= 0; --i) {
        uint8_t a = expected->value[i], b = captured->value[i];
        if (mask != nullptr) {
            a &= mask->value[i];
            b &= mask->value[i];
        }
        if (a != b) return false;
    }
    return true;
}

namespace {

// A sleep can overrun by more than a millisecond, so a single millisecond is spun on the steady
// clock instead. Zero returns at once.
void wait_step(uint32_t milliseconds) {
    if (milliseconds > 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    } else if (milliseconds == 1) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::microseconds(1000)) {
        }
    }
}

}  // namespace

// Waits shorter than 50 microseconds are made of one TCK pulse per microsecond requested. Longer
// ones hold TCK low and are rounded up to whole milliseconds: 50 gives 1 ms and 1001 gives 2 ms.
void xsvf_wait(uint32_t microseconds, const nrvtools::register_window* window, xsvf_progress* progress,
               int16_t* long_wait_reported, int16_t progress_steps) {
    if (microseconds < clocked_wait_limit_us) {
        for (uint32_t i = 0; i < microseconds; ++i) {
            tck(window, 0);
            tck(window, 1);
        }
        return;
    }
    tck(window, 0);
    const uint64_t rounded = uint64_t{microseconds} + 999;
    // Only the first wait of ten seconds or more is split up to report progress; the flag sends
    // later ones to the plain sleep. With 100 steps, 10000000 microseconds become 100 sleeps of
    // 100 ms, each followed by the callback.
    if (progress != nullptr && *long_wait_reported == 0 && microseconds >= long_wait_us && progress_steps > 0) {
        const auto step = static_cast<uint32_t>(rounded / static_cast<uint64_t>(progress_steps) / 1000);
        for (int32_t n = 1; n <= progress_steps; ++n) {
            wait_step(step);
            if (progress->callback != nullptr) progress->callback(progress->user, n, progress->third);
        }
        *long_wait_reported = 1;
        return;
    }
    wait_step(static_cast<uint32_t>(rounded / 1000));
}

// Builds the next XSDRINC vector in place: the address mask is added to tdi as one big-endian
// number, then new data bits replace those that the data mask selects. Bytes 00 FF plus mask 00 01
// give 01 00, and a carry out of the first byte is dropped. Both masks must be loaded at tdi's
// length.
void xsvf_sdr_increment(xsvf_lenval* tdi, const xsvf_lenval* next_data, const xsvf_lenval* address_mask,
                        const xsvf_lenval* data_mask) {
    unsigned carry = 0;
    for (int16_t i = static_cast<int16_t>(tdi->length - 1); i >= 0; --i) {
        const unsigned sum = tdi->value[i] + address_mask->value[i] + carry;
        tdi->value[i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
    int16_t next_byte = static_cast<int16_t>(next_data->length - 1);
    int next_bit = 0;
    for (int16_t i = static_cast<int16_t>(data_mask->length - 1); i >= 0; --i) {
        for (int bit = 0; bit < 8; ++bit) {
            // Data bits are consumed from the lowest up, one for each mask bit set: mask 0F with
            // next data 0A turns a tdi byte of 30 into 3A. Bits outside the mask keep the result
            // of the addition.
            if (!(data_mask->value[i] >> bit & 1)) continue;
            if (next_byte < 0) return;
            const unsigned v = next_data->value[next_byte] >> next_bit & 1;
            tdi->value[i] = static_cast<uint8_t>((tdi->value[i] & ~(1u << bit)) | v << bit);
            if (++next_bit == 8) {
                next_bit = 0;
                --next_byte;
            }
        }
    }
}

}  // namespace hxl
