// The hardware command queue: the ring of register writes the card replays, its doorbell, the register
// map of the NAND command interface, bank command words, address cycles, charging of reservations, and
// the register sequences of page read, flush program, erase and bank reset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/channel.h"
#include "nand/eb_addr.h"

struct tessela_request;
struct tessela_flush_record;

// Ring geometry.
#define TESSELA_HCQ_ENTRIES 0x20000u
#define TESSELA_HCQ_MASK 0x1FFFFu
#define TESSELA_HCQ_BYTES (TESSELA_HCQ_ENTRIES * 8u)

// One register write as the card fetches it.
struct tessela_hcq_entry {
    uint32_t value;
    uint32_t offset;                // byte offset from the start of the BAR
};
static_assert(sizeof(tessela_hcq_entry) == 8);
static_assert(offsetof(tessela_hcq_entry, value) == 0 && offsetof(tessela_hcq_entry, offset) == 4);
static_assert(TESSELA_HCQ_BYTES == 0x100000u);

struct tessela_hcq {
    tessela_hcq_entry* ring;        // physically contiguous
    ULONG64 ring_bus;
    uint32_t write;                 // next entry to fill
    uint32_t published;             // first entry not yet announced
};

// NAND command interface, page offsets.
#define HCQ_REG_BANK_COMPLETE(b) (0x000u + 4u * (b))
#define HCQ_REG_INTR_STATUS 0x038u
#define HCQ_REG_RESET_BUSY_LIMIT 0x0A4u
#define HCQ_REG_BANK_ENABLE 0x124u
#define HCQ_REG_READ_LEN0 0x180u
#define HCQ_REG_READ_LEN1 0x184u
#define HCQ_REG_CMD_PAD_MASK0 0x18Cu
#define HCQ_REG_BANK_CMD 0x190u
#define HCQ_REG_CMD_PAD_MASK1 0x194u
#define HCQ_REG_BANK_SUBMITTED(b) (0x200u + 4u * (b))
#define HCQ_REG_BANK_ADDR(b) (0x91Cu + 32u * (b))
#define HCQ_REG_FLUSH_CMD 0xD00u
#define HCQ_REG_FLUSH_LEN0 0xD04u
#define HCQ_REG_FLUSH_LEN1 0xD08u
#define HCQ_REG_FLUSH_PAD_MASK1 0xDB8u
#define HCQ_REG_FLUSH_PAD_MASK0 0xDBCu
#define HCQ_REG_FLUSH_ADDR(plane, cycle) (0xDC0u + 12u * (plane) + 4u * (cycle))
#define HCQ_REG_EQ_BANK 0x1820u
#define HCQ_REG_EQ_DATA(k) (0x1824u + 4u * (k))
// Packetizer page layout, per plane before a flush command.
#define HCQ_REG_PKTZ_LAYOUT 0x1548u
#define HCQ_REG_PKTZ_DATA_PADS 0x1580u
#define HCQ_REG_PKTZ_PARITY_PAD 0x1584u
#define HCQ_LAYOUT_DIVISOR 8u       // the channel unit
#define HCQ_LAYOUT_DIVISOR_30 10u   // the 30-pad layout's
// Pad layouts whose padded count is not the total rounded up to a multiple of 8.
#define HCQ_PADS_THREE_MODULES 12u  // padded to 24
#define HCQ_PADS_24_PARITY 25u      // 24 data pads and parity: padded to 24
#define HCQ_PADS_30 30u             // padded to 30
#define HCQ_PADDED_24 24u

// Bank command word.
#define HCQ_CMD_FIXED 0x07EFFFE0u   // bank 0, no rebuild pad, no report, op 0
#define HCQ_CMD_RESET_WORD 0x07CFFFF2u
#define HCQ_CMD_REPORT 0x10u
#define HCQ_CMD_NO_REBUILD 0x1Fu
#define HCQ_CMD_REPORT_SPACING 50u  // a report once the counter moved more than this
#define HCQ_CMD_WORD(bank, rebuild, report, op)                                                        \
    (((uint32_t)(bank) << 28) | 0x07E07C00u | ((uint32_t)(rebuild) << 15) | ((uint32_t)(rebuild) << 5) | \
     ((report) ? HCQ_CMD_REPORT : 0u) | (uint32_t)(op))
static_assert(HCQ_CMD_WORD(0, HCQ_CMD_NO_REBUILD, 0, 0) == HCQ_CMD_FIXED);

enum tessela_hcq_op : uint32_t {
    HCQ_OP_READ = 0,
    HCQ_OP_PROGRAM = 1,
    HCQ_OP_RESET = 2,
    HCQ_OP_ERASE = 3,
    HCQ_OP_READ_2P = 5,
    HCQ_OP_PROGRAM_2P = 6,
    HCQ_OP_ERASE_2P = 7,
    HCQ_OP_READ_OPEN = 8,
    HCQ_OP_READ_PLANE = 9,
    HCQ_OP_BARRIER = 11,
    HCQ_OP_APPLY_THRESHOLDS = 13,
    HCQ_OP_PROGRAM_NOTE = 14,
};

// Two-plane address dialects.
#define HCQ_DIALECT_SINGLE 0u
#define HCQ_DIALECT_1 1u
#define HCQ_DIALECT_2 2u
#define HCQ_DIALECT_3 3u

// Threshold profile upload word.
#define HCQ_EQ_UPLOAD_ROW 0x20000000u
#define HCQ_EQ_UPLOAD_COLUMN 0x40000000u

#define TESSELA_READ_DISTURB_DEFAULT 750000u
#define HCQ_CYCLE_LANES 0x01010101u

// tessela_wait_bank_completions.
#define HCQ_WAIT_FIRST_US 1000u
#define HCQ_WAIT_POLLS 1100u
#define HCQ_WAIT_POLL_US 10u

#define HCQ_MSG_REQUEST_OVERUSE "%s: Request %p used too many resources %u+%u of type %s used, %u max\n"
#define HCQ_MSG_FLUSH_OVERUSE "%s: Flush record used too many resources %d of type %s used, %d max\n"

// What a flush-page program needs of its flush record; the record embeds it.
struct tessela_flush_program {
    uint16_t leb;
    uint16_t page;                  // bank-interleaved page index
    int32_t flush_note;             // TESSELA_REQ_FLUSH_NOTE of the request that opened the record
    uint32_t resource_needs[TESSELA_RESOURCE_KINDS];
    uint32_t resource_used[TESSELA_RESOURCE_KINDS];
};

// The ring (1 MiB contiguous) with both indices zero: 0 or -12. Free takes a channel without one too.
int tessela_hcq_create(tessela_channel* channel);
void tessela_hcq_destroy(tessela_channel* channel);

// BAR offset of a register-page offset of the channel's pipeline.
uint32_t tessela_hcq_page_base(const tessela_channel* channel);
// One entry at the write index: value for the BAR offset.
void tessela_hcq_put(tessela_channel* channel, uint32_t bar_offset, uint32_t value);
// One entry for a register-page offset.
void tessela_hcq_reg(tessela_channel* channel, uint32_t page_offset, uint32_t value);
// Announces what was appended since the last kick.
void tessela_hcq_kick(tessela_channel* channel);

// Charges n units of kind to the request (or flush record); over its reservation the channel fails, the
// units are counted either way.
void tessela_request_charge(tessela_request* request, uint32_t kind, uint32_t n);
void tessela_flush_record_charge(tessela_channel* channel, tessela_flush_program* record, uint32_t kind, uint32_t n);

uint32_t tessela_request_rebuild_pad(const tessela_request* request, uint32_t bank);

void tessela_hcq_bank_cmd(tessela_channel* channel, uint32_t bank, uint32_t op, bool force, uint32_t rebuild_pad);
void tessela_hcq_bank_cmd_charged(tessela_channel* channel, tessela_request* request, uint32_t bank, uint32_t op,
                                  bool force, uint32_t rebuild_pad);
void tessela_hcq_flush_cmd(tessela_channel* channel, tessela_flush_program* record, uint32_t bank, uint32_t op);
void tessela_hcq_pad_masks(tessela_channel* channel, uint32_t mask0, uint32_t mask1);
void tessela_hcq_barrier(tessela_channel* channel, tessela_request* request, uint32_t bank);
// Takes the command-queue lock itself and kicks.
void tessela_hcq_bank_reset(tessela_channel* channel, uint32_t bank);
// 0 once the bank's completion count reached count, -1 after the last poll.
int tessela_wait_bank_completions(tessela_channel* channel, uint32_t count, uint32_t bank);

// Address cycles.
// Column = in-page byte offset / the LEB's data pads in the bank.
void tessela_hcq_column_cycles(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t byte_offset);
// The row of (LEB, bank, page index, plane) masked and or-ed as given (mask all ones for none).
uint32_t tessela_hcq_row(const tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page, uint32_t plane,
                         uint32_t mask, uint32_t or_bits);
void tessela_hcq_row_cycles(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page, uint32_t plane,
                            uint32_t mask, uint32_t or_bits);
// The flush form: cycles into flush_addr of the plane.
void tessela_hcq_flush_row_cycles(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page,
                                  uint32_t plane, uint32_t mask, uint32_t or_bits);
// The plane-select bit P and the bit F of the two-plane dialects.
uint32_t tessela_hcq_plane_bit(const tessela_channel* channel);
uint32_t tessela_hcq_f_bit(const tessela_channel* channel);

// Two-plane dialects; column offsets are in-page byte offsets.
void tessela_hcq_two_plane_read_a(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page,
                                  uint32_t plane, uint32_t column_offset);
void tessela_hcq_two_plane_read_b(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page,
                                  const uint32_t column_offset[2]);
void tessela_hcq_two_plane_read_c(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page,
                                  uint32_t plane, uint32_t column_offset);
void tessela_hcq_two_plane_read_d(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page,
                                  const uint32_t column_offset[2]);
void tessela_hcq_two_plane_rows(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page);
void tessela_hcq_two_plane_erase_rows(tessela_channel* channel, uint32_t leb, uint32_t bank);

// Padded pads of the pad layout: 24 for 12 and for 24 + parity, 30 for 30, else the total rounded up
// to a multiple of 8.
uint32_t tessela_padded_pads(const tessela_channel* channel);
// Divisor of the transfer field of the page layout words: 10 for the 30-pad layout, else 8.
uint32_t tessela_layout_divisor(const tessela_channel* channel);

// One page read of raw bytes from the position, whose in-page offset counts raw bytes: 0, or -22 for
// an unmapped LEB or a range outside the bank page, -25 without the read layout.
int emit_nand_op(tessela_channel* channel, tessela_request* request, tessela_leb_pos position, uint32_t bytes);
// The packetizer layout of the record's page: both plane transfers in lengths.
void tessela_program_layout(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t lengths[2]);
void emit_flush_program_op(tessela_channel* channel, tessela_flush_program* record);
void emit_erase_op(tessela_channel* channel, tessela_request* request, uint32_t leb);
