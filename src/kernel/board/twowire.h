// The board's two-wire bus, driven bit by bit through the pipeline's line register: line primitives,
// register and EEPROM transactions, the self-locking operations, and taking the bus that both pipelines
// of a board share (the bus master selector).
#pragma once

#include <cstdint>

struct tessela_channel;

// Line register of the pipeline page; every change is a read-modify-write with a full barrier.
#define TWOWIRE_REG_LINES 0x1010u
#define TWOWIRE_ACTIVE 0x1u   // set while a transaction runs
#define TWOWIRE_SCL 0x2u      // clock output: 1 released
#define TWOWIRE_SDA 0x4u      // data output: 1 released
#define TWOWIRE_SCL_IN 0x8u   // clock as read
#define TWOWIRE_SDA_IN 0x10u  // data as read

#define TWOWIRE_READ 0x1u     // bit 0 of an address byte
#define TWOWIRE_CLOCK_CHECKS 100u

// Device addresses (8-bit write form).
#define TWOWIRE_DEV_SMP 0x88u
#define TWOWIRE_DEV_BOARD_TEMP 0x98u
#define TWOWIRE_DEV_SELECTOR 0xE0u
#define TWOWIRE_SELECTOR_REG 1u
#define TWOWIRE_SMP_STATUS_REG 4u
#define TWOWIRE_SELECTOR_NO_WRITE 0xFFu

// EEPROM: 1,024 bytes in four 256-byte pages at base, base + 2, base + 4, base + 6.
#define TWOWIRE_EEPROM_BYTES 1024u
#define TWOWIRE_EEPROM_DEVICE(base, i) ((uint8_t)((base) + (((i) >> 7) & 0xFEu)))
#define TWOWIRE_EEPROM_WORD(i) ((uint8_t)((i) & 0xFFu))
#define TWOWIRE_EEPROM_WRITE_US 5000u

#define TWOWIRE_RETRIES 5u
#define TWOWIRE_RETRY_WAIT_US 50000u
#define TWOWIRE_BLOCK_BYTES 256u

// Line primitives; the caller holds the two-wire mutex.
void twowire_start(tessela_channel* ch);
void twowire_stop(tessela_channel* ch);
void twowire_write_bit(tessela_channel* ch, int bit);
int twowire_read_bit(tessela_channel* ch);
// 1 when the device acknowledged.
int twowire_write_byte(tessela_channel* ch, uint8_t byte);
// 0, or -KNRV_EPERM for a null out; a not-acknowledge follows the byte when last.
int twowire_read_byte(tessela_channel* ch, uint8_t* out, int last);

// Register transactions; the caller holds the mutex and has taken the bus. 0, or -KNRV_EPERM when a
// device did not acknowledge.
int twowire_write_reg(tessela_channel* ch, uint8_t device, uint8_t reg, uint8_t value);
int twowire_read_reg(tessela_channel* ch, uint8_t device, uint8_t reg, uint8_t* out);
// S dev reg MSB LSB P (the power monitor's 16-bit registers).
int twowire_write_reg16(tessela_channel* ch, uint8_t device, uint8_t reg, uint16_t value);
// S dev reg Sr dev|1 bytes P; a null buffer discards the bytes.
int twowire_read_bytes_locked(tessela_channel* ch, uint8_t device, uint8_t reg, uint32_t count, uint8_t* buffer);
// The framing of a transaction a caller builds from the line primitives: begin, then its sequence,
// then end, which sends the stop and answers result.
void twowire_transaction_begin(tessela_channel* ch);
int twowire_transaction_end(tessela_channel* ch, int result);
// Byte by byte at the EEPROM addressing; -KNRV_EPERM at the first failure, for a write of length 0 and
// for a length past the EEPROM's 1,024 bytes (nothing is done then).
int eeprom_write(tessela_channel* ch, uint8_t base, const uint8_t* bytes, uint32_t length);
int eeprom_read(tessela_channel* ch, uint8_t base, uint8_t* buffer, uint32_t length);

// Self-locking: these take the mutex and the bus themselves.
// 1 when the device acknowledges its address, else 0.
int twowire_probe(tessela_channel* ch, uint8_t device);
// 0 or -KNRV_EPERM; a null buffer discards the bytes.
int twowire_read_bytes(tessela_channel* ch, uint8_t device, uint8_t reg, uint32_t count, uint8_t* buffer);
// The byte, or 0 after every try failed.
uint8_t twowire_read_byte_retry(tessela_channel* ch, uint8_t device, uint8_t reg);
// 0, or -KNRV_ENODEV after every try failed.
int twowire_read_block256(tessela_channel* ch, uint8_t device, uint8_t reg, uint8_t* buffer);
// Register 4 of the management controller's port: 0 or -KNRV_EPERM.
int twowire_smp_status(tessela_channel* ch, uint8_t* status);
// Register 0 of the board temperature sensor (whole degrees), 0 on failure.
uint8_t board_temperature_read(tessela_channel* ch);

// Bus master selection; the caller holds the mutex. Taking the bus never fails: 0.
int twowire_switch_select(tessela_channel* ch);
// The master that owns the bus by the selector's state: 0, 1, or -1 (undefined or unreadable).
int twowire_switch_owner(tessela_channel* ch);
// What the selector is written for a state (TWOWIRE_SELECTOR_NO_WRITE: nothing), and whom a state gives
// the bus to.
uint8_t twowire_selector_write_for(uint8_t state);
int twowire_selector_owner_of(uint8_t state);
