// The two-wire bus in software: the pipeline's line register driven bit by bit with busy-waited timing,
// the transactions built on it, the EEPROM addressing, and the bus master selector that decides which of
// a board's two pipelines owns the bus.
#include "board/twowire.h"

#include "common/channel.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_sync.h"
#include "nrv-port/knrv_time.h"

// Selector state (low four bits of its register) -> what is written to take the bus.
static const uint8_t selector_write[16] = {0x04, 0x04, 0x05, 0x05, 0xFF, 0x04, 0x05, 0xFF,
                                           0xFF, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x01, 0x01};
// Selector state -> the master that owns the bus; -1 undefined.
static const int8_t selector_owner[16] = {-1, -1, -1, -1, 0, 1, 1, 0, 1, 0, 0, 1, -1, -1, -1, -1};

// Only the low four bits select the entry, so 0x15 is looked up as state 5: write 0x04, owner 1.
// States 4, 7, 8 and 11 need no write.
uint8_t twowire_selector_write_for(uint8_t state) { return selector_write[state & 0xFu]; }
int twowire_selector_owner_of(uint8_t state) { return selector_owner[state & 0xFu]; }

// ---- Lines ----

static uint32_t lines_read(tessela_channel* ch) {
    return bar_read32(bar_reg(ch->window, TWOWIRE_REG_LINES), ch->window);
}

static void lines_write(tessela_channel* ch, uint32_t value) {
    knrv_reg_write32(ch->window->window_page + TWOWIRE_REG_LINES, value);
}

static void line_set(tessela_channel* ch, uint32_t bits, int released) {
    // Reading first keeps the other bits, such as TWOWIRE_ACTIVE, unchanged. Releasing a line sets
    // its bit and lets the bus pull it high; clearing the bit drives it low.
    const uint32_t value = lines_read(ch);
    lines_write(ch, released ? value | bits : value & ~bits);
}

// A device may hold the clock low while it gets a byte ready; past the last check the bit goes on.
static void wait_clock_high(tessela_channel* ch) {
    // Gives a slow device about 200 us (100 checks, 2 us apart) and reports no timeout.
    for (uint32_t i = 0; i < TWOWIRE_CLOCK_CHECKS && !(lines_read(ch) & TWOWIRE_SCL_IN); ++i) knrv_stall_us(2);
}

void twowire_start(tessela_channel* ch) {
    // Data falling while the clock is high is the start condition, so both lines are released
    // first. The clock is left low, which is the state twowire_write_bit expects before it changes
    // data.
    line_set(ch, TWOWIRE_SDA | TWOWIRE_SCL, 1);
    knrv_stall_us(7);
    line_set(ch, TWOWIRE_SDA, 0);
    knrv_stall_us(10);
    line_set(ch, TWOWIRE_SCL, 0);
    knrv_stall_us(10);
}

void twowire_stop(tessela_channel* ch) {
    knrv_stall_us(10);
    // Data has to be low before the clock is released, so that its later rise with the clock high
    // forms the stop condition.
    line_set(ch, TWOWIRE_SDA, 0);
    knrv_stall_us(7);
    line_set(ch, TWOWIRE_SCL, 1);
    knrv_stall_us(7);
    line_set(ch, TWOWIRE_SDA, 1);
    knrv_stall_us(10);
}

void twowire_write_bit(tessela_channel* ch, int bit) {
    // Data changes only while the clock is low; a change while it is high would be read as a start
    // or a stop.
    line_set(ch, TWOWIRE_SDA, bit);
    knrv_stall_us(3);
    line_set(ch, TWOWIRE_SCL, 1);
    knrv_stall_us(7);
    wait_clock_high(ch);
    line_set(ch, TWOWIRE_SCL, 0);
    knrv_stall_us(3);
}

int twowire_read_bit(tessela_channel* ch) {
    // The data line must be released first, or the device could not drive it. The bit is sampled
    // only once the clock has been seen high or the wait has run out.
    line_set(ch, TWOWIRE_SDA, 1);
    knrv_stall_us(3);
    line_set(ch, TWOWIRE_SCL, 1);
    knrv_stall_us(3);
    wait_clock_high(ch);
    const int bit = (lines_read(ch) & TWOWIRE_SDA_IN) ? 1 : 0;
    knrv_stall_us(3);
    line_set(ch, TWOWIRE_SCL, 0);
    knrv_stall_us(3);
    return bit;
}

int twowire_write_byte(tessela_channel* ch, uint8_t byte) {
    for (int i = 7; i >= 0; --i) twowire_write_bit(ch, (byte >> i) & 1);
    // The ninth clock belongs to the device, which pulls data low to acknowledge. Success is 1
    // here, unlike the transactions, where it is 0; that lets callers chain bytes with &&.
    return twowire_read_bit(ch) == 0 ? 1 : 0;
}

int twowire_read_byte(tessela_channel* ch, uint8_t* out, int last) {
    // Checked before any clock pulse, so a null out leaves the bus untouched.
    if (!out) return -KNRV_EPERM;
    line_set(ch, TWOWIRE_SDA, 1);
    uint8_t value = 0;
    for (int i = 0; i < 8; ++i) value = (uint8_t)(value << 1 | twowire_read_bit(ch));
    // The ninth bit comes from this side: 0 asks for another byte, 1 tells the device to let go of
    // the data line so that a stop can follow.
    twowire_write_bit(ch, last ? 1 : 0);
    *out = value;
    return 0;
}

// ---- Transactions ----

void twowire_transaction_begin(tessela_channel* ch) {
    line_set(ch, TWOWIRE_ACTIVE | TWOWIRE_SCL | TWOWIRE_SDA, 1);
}

// Every transaction ends the same way, whether its sequence finished or a device did not answer.
int twowire_transaction_end(tessela_channel* ch, int result) {
    // The stop goes out while TWOWIRE_ACTIVE is still set. The result is passed through so that
    // callers can end and return in one statement.
    twowire_stop(ch);
    line_set(ch, TWOWIRE_ACTIVE, 0);
    return result;
}

static void transaction_begin(tessela_channel* ch) { twowire_transaction_begin(ch); }
static int transaction_end(tessela_channel* ch, int result) { return twowire_transaction_end(ch, result); }

int twowire_write_reg(tessela_channel* ch, uint8_t device, uint8_t reg, uint8_t value) {
    transaction_begin(ch);
    twowire_start(ch);
    // The && chain stops at the first byte that is not acknowledged, so nothing more is sent to a
    // device that did not answer.
    const bool ok = twowire_write_byte(ch, device) && twowire_write_byte(ch, reg) && twowire_write_byte(ch, value);
    return transaction_end(ch, ok ? 0 : -KNRV_EPERM);
}

int twowire_read_reg(tessela_channel* ch, uint8_t device, uint8_t reg, uint8_t* out) {
    transaction_begin(ch);
    twowire_start(ch);
    if (!twowire_write_byte(ch, device) || !twowire_write_byte(ch, reg)) return transaction_end(ch, -KNRV_EPERM);
    // Between setting the register and reading it there is a full stop and a new start, where
    // twowire_read_bytes_locked uses a repeated start. TWOWIRE_ACTIVE stays set across the two
    // halves.
    twowire_stop(ch);
    twowire_start(ch);
    if (!twowire_write_byte(ch, (uint8_t)(device | TWOWIRE_READ))) return transaction_end(ch, -KNRV_EPERM);
    uint8_t value = 0;
    twowire_read_byte(ch, &value, 1);
    if (out) *out = value;
    return transaction_end(ch, 0);
}

int twowire_write_reg16(tessela_channel* ch, uint8_t device, uint8_t reg, uint16_t value) {
    transaction_begin(ch);
    twowire_start(ch);
    // The high byte goes first: 0x1234 is sent as 0x12, then 0x34.
    const bool ok = twowire_write_byte(ch, device) && twowire_write_byte(ch, reg) &&
                    twowire_write_byte(ch, (uint8_t)(value >> 8)) && twowire_write_byte(ch, (uint8_t)value);
    return transaction_end(ch, ok ? 0 : -KNRV_EPERM);
}

// S dev reg Sr dev|1 bytes P: the caller holds the mutex and the bus.
int twowire_read_bytes_locked(tessela_channel* ch, uint8_t device, uint8_t reg, uint32_t count, uint8_t* buffer) {
    transaction_begin(ch);
    twowire_start(ch);
    if (!twowire_write_byte(ch, device) || !twowire_write_byte(ch, reg)) return transaction_end(ch, -KNRV_EPERM);
    twowire_start(ch);
    if (!twowire_write_byte(ch, (uint8_t)(device | TWOWIRE_READ))) return transaction_end(ch, -KNRV_EPERM);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t value = 0;
        // Only the final byte is refused: for a count of 3, the bytes at 0 and 1 are acknowledged
        // and the one at 2 is not. The buffer is untouched if addressing fails, since that returns
        // before this loop.
        twowire_read_byte(ch, &value, i + 1 == count);
        if (buffer) buffer[i] = value;
    }
    return transaction_end(ch, 0);
}

// Below dispatch level the long waits sleep; at or above they busy-wait.
static void long_wait(uint32_t us) { knrv_reg_delay_us(us); }

// Past its 1,024 bytes the addressing reaches the next device on the bus, not more of this EEPROM.
static bool eeprom_length_fits(uint32_t length) { return length <= TWOWIRE_EEPROM_BYTES; }

int eeprom_write(tessela_channel* ch, uint8_t base, const uint8_t* bytes, uint32_t length) {
    if (length == 0 || !bytes || !eeprom_length_fits(length)) return -KNRV_EPERM;
    for (uint32_t i = 0; i < length; ++i) {
        // The offset picks both device and word address: offset 700 is base + 4, word 188. Each
        // byte is its own transaction, so a failure leaves the earlier bytes written.
        if (twowire_write_reg(ch, TWOWIRE_EEPROM_DEVICE(base, i), TWOWIRE_EEPROM_WORD(i), bytes[i]) != 0) return -KNRV_EPERM;
        // The EEPROM needs time to store a byte before it takes the next one; a full 1,024 bytes
        // therefore waits over 5 seconds, with the caller's mutex held.
        long_wait(TWOWIRE_EEPROM_WRITE_US);
    }
    return 0;
}

int eeprom_read(tessela_channel* ch, uint8_t base, uint8_t* buffer, uint32_t length) {
    // Unlike a write, a read of length 0 succeeds and does nothing.
    if (!eeprom_length_fits(length)) return -KNRV_EPERM;
    for (uint32_t i = 0; i < length; ++i) {
        if (twowire_read_reg(ch, TWOWIRE_EEPROM_DEVICE(base, i), TWOWIRE_EEPROM_WORD(i), &buffer[i]) != 0) return -KNRV_EPERM;
    }
    return 0;
}

// ---- Self-locking operations ----

static void bus_lock(tessela_channel* ch) {
    // The mutex comes first because selecting the bus already drives the lines and updates the
    // remembered owner. The same thread must not call a self-locking operation while it holds this
    // mutex.
    knrv_mutex_lock(ch->board.twowire_mutex);
    twowire_switch_select(ch);
}

static void bus_unlock(tessela_channel* ch) { knrv_mutex_unlock(ch->board.twowire_mutex); }

int twowire_probe(tessela_channel* ch, uint8_t device) {
    bus_lock(ch);
    transaction_begin(ch);
    twowire_start(ch);
    // The address byte is sent while the argument is evaluated, so the stop follows it and its
    // acknowledge comes back as the result.
    const int acked = transaction_end(ch, twowire_write_byte(ch, device));
    bus_unlock(ch);
    return acked;
}

int twowire_read_bytes(tessela_channel* ch, uint8_t device, uint8_t reg, uint32_t count, uint8_t* buffer) {
    bus_lock(ch);
    const int rc = twowire_read_bytes_locked(ch, device, reg, count, buffer);
    bus_unlock(ch);
    return rc;
}

uint8_t twowire_read_byte_retry(tessela_channel* ch, uint8_t device, uint8_t reg) {
    // The lock is taken anew for each try, so others can use the bus during the waits. Five
    // failures take at least 250 ms, and the 0 then returned looks the same as a byte that really
    // is 0.
    for (uint32_t attempt = 0; attempt < TWOWIRE_RETRIES; ++attempt) {
        uint8_t value = 0;
        if (twowire_read_bytes(ch, device, reg, 1, &value) == 0) return value;
        long_wait(TWOWIRE_RETRY_WAIT_US);
    }
    return 0;
}

int twowire_read_block256(tessela_channel* ch, uint8_t device, uint8_t reg, uint8_t* buffer) {
    // Tries follow each other without a wait, and each reads the whole block again from reg.
    for (uint32_t attempt = 0; attempt < TWOWIRE_RETRIES; ++attempt) {
        if (twowire_read_bytes(ch, device, reg, TWOWIRE_BLOCK_BYTES, buffer) == 0) return 0;
    }
    return -KNRV_ENODEV;
}

int twowire_smp_status(tessela_channel* ch, uint8_t* status) {
    bus_lock(ch);
    const int rc = twowire_read_bytes_locked(ch, TWOWIRE_DEV_SMP, TWOWIRE_SMP_STATUS_REG, 1, status);
    bus_unlock(ch);
    return rc;
}

uint8_t board_temperature_read(tessela_channel* ch) {
    const tessela_channel* master = ch->master ? ch->master : ch;
    // The sensor's address comes from the master's board data, where 0 means the default address,
    // but the transfer runs on this channel's own lines.
    const uint8_t configured = master->board.locations.board_temp_sensor;
    uint8_t value = 0;
    bus_lock(ch);
    const int rc = twowire_read_reg(ch, configured ? configured : (uint8_t)TWOWIRE_DEV_BOARD_TEMP, 0, &value);
    bus_unlock(ch);
    return rc == 0 ? value : 0;
}

// ---- Bus master selection ----

int twowire_switch_select(tessela_channel* ch) {
    volatile int32_t* owner = ch->board.bus_owner;
    // Without a shared owner record the selector is consulted on every call. With one, its
    // register traffic is needed only when the other controller used the bus last.
    if (owner) {
        // Same controller as last time: the selector still gives it the bus.
        if (*owner == (int32_t)ch->board.first_pipeline) return 0;
        *owner = (int32_t)ch->board.first_pipeline;
    }
    uint8_t state = 0;
    // The plain register calls are used because the caller already holds the mutex. An unreadable
    // selector still answers 0, so callers go on with their transaction.
    if (twowire_read_reg(ch, TWOWIRE_DEV_SELECTOR, TWOWIRE_SELECTOR_REG, &state) != 0) return 0;
    const uint8_t write = twowire_selector_write_for(state);
    // State 5, for example, needs 0x04 written, while state 4 is left alone.
    if (write != TWOWIRE_SELECTOR_NO_WRITE) {
        twowire_write_reg(ch, TWOWIRE_DEV_SELECTOR, TWOWIRE_SELECTOR_REG, write);
        twowire_read_reg(ch, TWOWIRE_DEV_SELECTOR, TWOWIRE_SELECTOR_REG, &state);
    }
    return 0;
}

int twowire_switch_owner(tessela_channel* ch) {
    uint8_t state = 0;
    // Only looks at the selector and does not take the bus. An unreadable selector gives the same
    // -1 as an undefined state.
    if (twowire_read_reg(ch, TWOWIRE_DEV_SELECTOR, TWOWIRE_SELECTOR_REG, &state) != 0) return -1;
    return twowire_selector_owner_of(state);
}
