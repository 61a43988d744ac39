// The hardware command queue: ring, doorbell, bank command words, address cycles, charging, and the
// register sequences of the NAND operations.
#include "nand/hcq.h"

#include "nand/chan_cmd.h"

#include "nand/dma_queue.h"
#include "nand/eb_addr.h"
#include "nand/lebmap_row.h"
#include "nand/request.h"
#include "nand/request_submit.h"
#include "nand/scrambler.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_reg.h"

#include <cstring>

namespace {

// Floor of the base-2 logarithm: 8 gives 3. Zero is handled apart because __builtin_clz is
// undefined for it.
uint32_t log2u(uint32_t v) { return v ? 31u - (uint32_t)__builtin_clz(v) : 0u; }
uint32_t popcount(uint32_t v) { return (uint32_t)__builtin_popcount(v); }
// Masks to the low byte, so callers can pass a shifted address without trimming it, then
// multiplies by HCQ_CYCLE_LANES to form the register value.
uint32_t cycle(uint32_t byte) { return (byte & 0xFFu) * HCQ_CYCLE_LANES; }
// A bank count of zero becomes 1, since callers divide pages by this value.
uint32_t banks_of(const tessela_channel* channel) { return channel->geometry.banks ? channel->geometry.banks : 1u; }
// Clamped to one or two: the plane masks, lengths and address cycles in this code go no further
// than plane 1.
uint32_t planes_of(const tessela_channel* channel) { return channel->geometry.planes > 1 ? 2u : 1u; }
// Needs both the geometry and a dialect other than the single one. Block numbering in
// tessela_hcq_row uses planes_of instead, so a two-plane geometry driven in single mode still
// numbers its blocks in pairs.
bool two_plane(const tessela_channel* channel) {
    return planes_of(channel) == 2 && channel->two_plane_mode != HCQ_DIALECT_SINGLE;
}

// An installed hook replaces the plain state change entirely, so the hook has to mark the channel
// itself.
void fail_channel(tessela_channel* channel) {
    if (channel->cmd_hooks.fail) {
        channel->cmd_hooks.fail(channel);
        return;
    }
    knrv_state_set(&channel->state, TESSELA_CHANNEL_FAILED, 0);
}

const char* kind_name(uint32_t kind) {
    const char* name = kind < TESSELA_RESOURCE_KINDS ? tessela_resource_names[kind] : nullptr;
    return name ? name : "?";
}

// Data pads the column of an address counts in.
uint32_t data_pads_of(tessela_channel* channel, uint32_t leb, uint32_t bank) {
    // Without a map row the geometry's pad count stands in. The result is at least 1 because the
    // column calculation divides by it.
    const lebmap_row* row = lebmap_get_row(channel, leb);
    uint32_t n = row ? popcount(row->data_mask[bank]) : channel->geometry.data_pads;
    return n ? n : 1u;
}

// Returns 0, selecting no pads, when the LEB has no map row.
uint32_t plane_mask(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t plane) {
    const lebmap_row* row = lebmap_get_row(channel, leb);
    return row ? row->plane_mask[bank][plane] : 0u;
}

// Brackets the request's commands on a bank: slot 0 keeps the submitted count before its first
// command, slot 1 the count after its latest. It must run before bank_submitted is raised. With 7
// submitted, a first command stores 7 and 8, and a second one directly after it moves slot 1 to 9.
// The bank bit in bank_mask tells the first command from later ones.
void set_command_tag(tessela_channel* channel, tessela_request* request, uint32_t bank) {
    if (!request) return;
    if (!(request->bank_mask & (1u << bank))) {
        request->bank_mask |= 1u << bank;
        request->bank_cmd_tags[0][bank] = channel->bank_submitted[bank];
    }
    request->bank_cmd_tags[1][bank] = channel->bank_submitted[bank] + 1;
}

// Bills one bank command plus the address cycles gathered in pending_params since the previous
// command. The counter is one per channel, not per bank, so the cycles of a command must be
// followed by that command before cycles for another are written.
void charge_command(tessela_channel* channel, tessela_request* request, uint32_t bank) {
    if (request) {
        tessela_request_charge(request, TESSELA_RES_BANK_CMD + bank, 1);
        tessela_request_charge(request, TESSELA_RES_BANK_PARAM + bank, channel->pending_params);
    }
    // Cleared even without a request, otherwise the next command would be billed for these cycles.
    channel->pending_params = 0;
}

// The rebuild pad is cut to five bits here, so callers turn an out-of-range pad into
// HCQ_CMD_NO_REBUILD beforehand.
void emit_cmd_word(tessela_channel* channel, uint32_t bank, uint32_t op, bool report, uint32_t rebuild) {
    tessela_hcq_reg(channel, HCQ_REG_BANK_CMD, HCQ_CMD_WORD(bank, rebuild & 0x1Fu, report, op));
    channel->last_cmd_bank = bank;
}

// A command that always reports (erase, barrier): counters advance together.
void reported_command(tessela_channel* channel, tessela_request* request, uint32_t bank, uint32_t op) {
    // The tag is taken from the count as it stands before this command, so this has to precede the
    // increment below.
    set_command_tag(channel, request, bank);
    charge_command(channel, request, bank);
    channel->bank_submitted[bank]++;
    channel->bank_reported[bank] = channel->bank_submitted[bank];
    emit_cmd_word(channel, bank, op, true, HCQ_CMD_NO_REBUILD);
}

}  // namespace

// Returns 0 or -KNRV_ENOMEM. channel->hcq is set last, so a failed call leaves it as it was and
// frees the structure it had allocated.
int tessela_hcq_create(tessela_channel* channel) {
    // The ring fills exactly one DMA buffer, the size knrv_alloc_dma_buffer is relied on to
    // deliver.
    static_assert(KNRV_DMA_BUFFER_SIZE == TESSELA_HCQ_BYTES);
    tessela_hcq* hcq = (tessela_hcq*)knrv_malloc(sizeof(tessela_hcq), KNRV_TAG_SMALL);
    if (!hcq) return -KNRV_ENOMEM;
    ULONG64 bus = 0;
    hcq->ring = (tessela_hcq_entry*)knrv_alloc_dma_buffer(&bus);
    if (!hcq->ring) {
        knrv_free(hcq);
        return -KNRV_ENOMEM;
    }
    hcq->ring_bus = bus;
    hcq->write = 0;
    hcq->published = 0;
    channel->hcq = hcq;
    return 0;
}

// Does nothing without a queue, and clearing the pointer makes a second call harmless. The ring
// goes first because its address is held in the structure freed after it.
void tessela_hcq_destroy(tessela_channel* channel) {
    tessela_hcq* hcq = channel->hcq;
    if (!hcq) return;
    knrv_free_dma_buffer(hcq->ring);
    knrv_free(hcq);
    channel->hcq = nullptr;
}

// Offset of the channel's register page from the start of the BAR. Ring entries carry BAR offsets,
// so tessela_hcq_reg adds this base to each page-relative register.
uint32_t tessela_hcq_page_base(const tessela_channel* channel) {
    const bar_window* window = channel->window;
    return (uint32_t)(window->window_page - window->bar);
}

// Appends one register write to the ring without announcing it; the distance between write and
// published is what the next kick reports. It takes no lock, so callers must serialize puts and
// kicks on a channel, as tessela_hcq_bank_reset does with hcq_lock.
void tessela_hcq_put(tessela_channel* channel, uint32_t bar_offset, uint32_t value) {
    tessela_hcq* hcq = channel->hcq;
    tessela_hcq_entry* entry = &hcq->ring[hcq->write];
    entry->value = value;
    entry->offset = bar_offset;
    // The mask wraps the index, which works because the entry count is a power of two.
    hcq->write = (hcq->write + 1) & TESSELA_HCQ_MASK;
    // Keeps the entry's two stores ahead of the doorbell write that will later announce them.
    knrv_mb();
}

void tessela_hcq_reg(tessela_channel* channel, uint32_t page_offset, uint32_t value) {
    tessela_hcq_put(channel, tessela_hcq_page_base(channel) + page_offset, value);
}

// Announces the entries put since the last kick, as a byte count at 8 bytes per entry. With
// nothing new, neither doorbell write happens.
void tessela_hcq_kick(tessela_channel* channel) {
    tessela_hcq* hcq = channel->hcq;
    volatile UCHAR* doorbell = channel->window->region[0] + DMA_REG_HCQ_DOORBELL;
    // The write index has wrapped, so the tail of the ring is announced by itself before the part
    // from index 0. With published two entries short of the end and write at 3, the doorbell gets
    // 16 and then 24.
    if (hcq->write < hcq->published) {
        knrv_reg_write32(doorbell, (TESSELA_HCQ_ENTRIES - hcq->published) * 8u);
        hcq->published = 0;
    }
    // After a wrap that ended exactly at index 0, both indexes are 0 and this second announcement
    // is skipped.
    if (hcq->write != hcq->published) {
        knrv_reg_write32(doorbell, (hcq->write - hcq->published) * 8u);
        hcq->published = hcq->write;
    }
    knrv_mb();
    // The card copies write data when the doorbell announces its descriptors: they are taken now,
    // unless the bus is lost. Its registers then read all ones and the doorbell went nowhere: nothing
    // is taken, and the service routine's bus check fails the channel with what waits on it.
    const uint32_t announced = channel->dma_stats[0].emitted;
    // The register read comes second, so the bus is probed only when there are newly emitted
    // descriptors to take.
    if (announced != knrv_atomic_load(&channel->dma_write_completed) &&
        bar_read32(bar_reg(channel->window, TESSELA_REG_BUS_ENUMERATION), channel->window) != TESSELA_BUS_LOST) {
        // The new count is stored before the flag is raised, so the handler of the flag has the
        // count to work with.
        knrv_atomic_store(&channel->dma_write_completed, announced);
        knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_NEEDS_COMPLETION);
    }
}

// Counts resources against what the request reserved. An overrun is logged and fails the channel,
// yet the use is still recorded and no error is returned, so the caller carries on emitting. With
// 2 reserved and 2 used, charging 1 more gives 3 used and a failed channel.
void tessela_request_charge(tessela_request* request, uint32_t kind, uint32_t n) {
    tessela_channel* channel = request->channel;
    const uint32_t used = request->resource_used[kind];
    const uint32_t reserved = request->resource_needs[kind];
    if (reserved < used + n) {
        knrv_print(HCQ_MSG_REQUEST_OVERUSE, KNRV_LEVEL_ERROR, tessela_channel_name(channel), request, used, n,
                   kind_name(kind), reserved);
        fail_channel(channel);
    }
    request->resource_used[kind] = used + n;
}

// The counterpart of tessela_request_charge for work billed to a flush record. Here used already
// includes n, so the message prints the new total instead of the old use and the increment.
void tessela_flush_record_charge(tessela_channel* channel, tessela_flush_program* record, uint32_t kind, uint32_t n) {
    const uint32_t used = record->resource_used[kind] + n;
    const uint32_t reserved = record->resource_needs[kind];
    if (reserved < used) {
        knrv_print(HCQ_MSG_FLUSH_OVERUSE, KNRV_LEVEL_ERROR, tessela_channel_name(channel), (int)used, kind_name(kind),
                   (int)reserved);
        fail_channel(channel);
    }
    record->resource_used[kind] = used;
}

// All ones means no pad to rebuild: no request, pads not picked, a bank out of range, or an
// rr_pads entry that is negative or too large. tessela_hcq_bank_cmd translates that value into
// HCQ_CMD_NO_REBUILD.
uint32_t tessela_request_rebuild_pad(const tessela_request* request, uint32_t bank) {
    if (!request || !(request->flags & TESSELA_REQ_PADS_PICKED) || bank >= TESSELA_MAX_BANKS) return 0xFFFFFFFFu;
    const int32_t pad = request->rr_pads[bank];
    return pad >= 0 && pad < (int32_t)TESSELA_MAX_PADS ? (uint32_t)pad : 0xFFFFFFFFu;
}

// Emits a bank command and asks for a completion report just now and then. A report is requested
// when forced or when more than HCQ_CMD_REPORT_SPACING commands have been submitted since the last
// reporting one. If command 10 reported, the first unforced report after it comes at 10 +
// HCQ_CMD_REPORT_SPACING + 1. The unsigned difference stays right when the counter wraps.
void tessela_hcq_bank_cmd(tessela_channel* channel, uint32_t bank, uint32_t op, bool force, uint32_t rebuild_pad) {
    const uint32_t submitted = ++channel->bank_submitted[bank];
    const bool report = force || submitted - channel->bank_reported[bank] > HCQ_CMD_REPORT_SPACING;
    if (report) channel->bank_reported[bank] = submitted;
    emit_cmd_word(channel, bank, op, report, rebuild_pad >= TESSELA_MAX_PADS ? HCQ_CMD_NO_REBUILD : rebuild_pad);
}

// Tags and charges first, because the tag depends on the submitted count that tessela_hcq_bank_cmd
// then raises. A null request is allowed: the command goes out unbilled and the pending cycles are
// dropped.
void tessela_hcq_bank_cmd_charged(tessela_channel* channel, tessela_request* request, uint32_t bank, uint32_t op,
                                  bool force, uint32_t rebuild_pad) {
    set_command_tag(channel, request, bank);
    charge_command(channel, request, bank);
    tessela_hcq_bank_cmd(channel, bank, op, force, rebuild_pad);
}

// Flush commands go through their own register and are billed to the record, not to a request.
// This call asks for a report but leaves bank_submitted and bank_reported alone.
void tessela_hcq_flush_cmd(tessela_channel* channel, tessela_flush_program* record, uint32_t bank, uint32_t op) {
    tessela_flush_record_charge(channel, record, TESSELA_RES_BANK_CMD + bank, 1);
    tessela_flush_record_charge(channel, record, TESSELA_RES_BANK_PARAM + bank, channel->pending_params);
    channel->pending_params = 0;
    tessela_hcq_reg(channel, HCQ_REG_FLUSH_CMD, HCQ_CMD_WORD(bank, HCQ_CMD_NO_REBUILD, true, op));
}

// For two-plane commands, mask 0 covers plane 0 and mask 1 plane 1. Single-plane commands write
// just HCQ_REG_CMD_PAD_MASK1, with the mask of plane 0.
void tessela_hcq_pad_masks(tessela_channel* channel, uint32_t mask0, uint32_t mask1) {
    tessela_hcq_reg(channel, HCQ_REG_CMD_PAD_MASK0, mask0);
    tessela_hcq_reg(channel, HCQ_REG_CMD_PAD_MASK1, mask1);
}

// Addresses all pads of the bank, whatever LEB was used before, and reports its completion so that
// a waiter can count on it.
void tessela_hcq_barrier(tessela_channel* channel, tessela_request* request, uint32_t bank) {
    tessela_hcq_reg(channel, HCQ_REG_CMD_PAD_MASK1, 0xFFFFFFFFu);
    reported_command(channel, request, bank, HCQ_OP_BARRIER);
}

// Takes hcq_lock and kicks the queue itself, so it must be called without that lock. The reset
// counts as a submitted command but leaves bank_reported unchanged.
void tessela_hcq_bank_reset(tessela_channel* channel, uint32_t bank) {
    knrv_spin_lock(&channel->hcq_lock);
    channel->bank_submitted[bank]++;
    tessela_hcq_reg(channel, HCQ_REG_BANK_CMD, ((uint32_t)bank << 28) | HCQ_CMD_RESET_WORD);
    // Stops a later read from taking the open-page path on the strength of what the bank held
    // before the reset.
    channel->open_page[bank].valid = TESSELA_OPEN_PAGE_RESET;
    tessela_hcq_kick(channel);
    knrv_spin_unlock(&channel->hcq_lock);
}

// Polls until the bank's completed count reaches count: 0 on success, -1 after HCQ_WAIT_POLLS
// tries. The hook runs before every test, so completions already posted can be picked up by the
// loop itself.
int tessela_wait_bank_completions(tessela_channel* channel, uint32_t count, uint32_t bank) {
    knrv_reg_delay_us(HCQ_WAIT_FIRST_US);
    for (uint32_t poll = 0; poll < HCQ_WAIT_POLLS; ++poll) {
        // A completed count of 2 against a wanted 0xFFFFFE gives a difference of 4, reached across
        // the wrap; 5 against 6 gives 0xFFFFFF, not yet reached.
        if (channel->cmd_hooks.process_completions) channel->cmd_hooks.process_completions(channel);
        // Counts are 24 bits wide on the card; reached means not behind by less than half the range.
        if (((channel->bank_completed[bank] - count) & 0xFFFFFFu) < 0x800000u) return 0;
        knrv_reg_delay_us(HCQ_WAIT_POLL_US);
    }
    return -1;
}

// ---- Address cycles ----

void tessela_hcq_column_cycles(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t byte_offset) {
    const uint32_t column = byte_offset / data_pads_of(channel, leb, bank);
    tessela_hcq_reg(channel, HCQ_REG_BANK_ADDR(bank), cycle(column));
    tessela_hcq_reg(channel, HCQ_REG_BANK_ADDR(bank), cycle(column >> 8));
    channel->pending_params += 2;
}

// Builds the row address: block number above, page within the block below. With 4 banks, 128 pages
// per block, two planes and no hooks, page 13 of LEB 10 on plane 1 is in-block page 3 of block 21
// when block_range_base is 0, so the row is 21 * 128 + 3 = 2691. The caller's mask and or_bits
// then adjust it for the plane dialects.
uint32_t tessela_hcq_row(const tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page, uint32_t plane,
                         uint32_t mask, uint32_t or_bits) {
    const uint32_t ppb_bits = channel->log2_pages_per_block;
    // Consecutive pages lie on consecutive banks, so dropping the bank bits leaves the page index
    // inside the block.
    uint32_t in_block = page >> log2u(banks_of(channel));
    if (channel->cmd_hooks.slc_page_map) in_block = channel->cmd_hooks.slc_page_map(in_block, 1u << ppb_bits, 0);
    uint32_t block = (leb + channel->block_range_base) * planes_of(channel) + plane;
    // Remapping sees the final block number with the plane already merged in, so the two planes of
    // a LEB can be remapped independently.
    if (channel->cmd_hooks.block_remap) block = channel->cmd_hooks.block_remap((tessela_channel*)channel, block);
    uint32_t row = (block << ppb_bits) | in_block;
    row = (row & mask) | or_bits;
    // A zero first_cs_banks means no bank belongs to a second chip select. The chip bit is added
    // after the mask so that a dialect's mask cannot clear it.
    const uint32_t first_cs = channel->first_cs_banks ? channel->first_cs_banks : TESSELA_MAX_BANKS;
    if (bank >= first_cs) row |= channel->upper_chip_bit;
    return row;
}

// The topmost row bit: with 7 page bits and 12 block bits it is bit 18. If both widths are zero
// the result is 0, and its complement then masks nothing away.
uint32_t tessela_hcq_plane_bit(const tessela_channel* channel) {
    const uint32_t bit = channel->log2_pages_per_block + channel->block_address_bits;
    return bit ? 1u << (bit - 1) : 0u;
}

// The lowest bit of the block number, just above the page bits. Plane 1 has it set by the
// numbering in tessela_hcq_row, but a remapped block may not, which is why the dialects OR it in.
uint32_t tessela_hcq_f_bit(const tessela_channel* channel) { return 1u << channel->log2_pages_per_block; }

// Sends the row as three cycles, low byte first, to the bank's address register: row 2691, 0xA83,
// goes out as 0x83, 0x0A, 0x00.
void tessela_hcq_row_cycles(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page, uint32_t plane,
                            uint32_t mask, uint32_t or_bits) {
    const uint32_t row = tessela_hcq_row(channel, leb, bank, page, plane, mask, or_bits);
    for (uint32_t i = 0; i < 3; ++i) tessela_hcq_reg(channel, HCQ_REG_BANK_ADDR(bank), cycle(row >> (8 * i)));
    channel->pending_params += 3;
}

// Flush rows go to registers chosen by plane and cycle index, with the bank given later in the
// command word. The cycles still collect in pending_params, which tessela_hcq_flush_cmd bills to
// the record.
void tessela_hcq_flush_row_cycles(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page,
                                  uint32_t plane, uint32_t mask, uint32_t or_bits) {
    const uint32_t row = tessela_hcq_row(channel, leb, bank, page, plane, mask, or_bits);
    for (uint32_t i = 0; i < 3; ++i) tessela_hcq_reg(channel, HCQ_REG_FLUSH_ADDR(plane, i), cycle(row >> (8 * i)));
    channel->pending_params += 3;
}

// Pad count that lengths are divided by to get columns. Certain totals have a fixed value; the
// others round up to a multiple of eight, as in (13 + 7) & ~7 = 16.
uint32_t tessela_padded_pads(const tessela_channel* channel) {
    const uint32_t total = channel->geometry.total_pads;
    if (total == HCQ_PADS_THREE_MODULES || total == HCQ_PADS_24_PARITY) return HCQ_PADDED_24;
    if (total == HCQ_PADS_30) return HCQ_PADS_30;
    return (total + 7u) & ~7u;
}

// Must follow the same pad total as tessela_padded_pads, since tessela_program_layout divides a
// length built from that padded count by this value.
uint32_t tessela_layout_divisor(const tessela_channel* channel) {
    return channel->geometry.total_pads == HCQ_PADS_30 ? HCQ_LAYOUT_DIVISOR_30 : HCQ_LAYOUT_DIVISOR;
}

// ---- Two-plane dialects ----

void tessela_hcq_two_plane_read_a(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page,
                                  uint32_t plane, uint32_t column_offset) {
    const uint32_t keep = ~tessela_hcq_plane_bit(channel);
    tessela_hcq_column_cycles(channel, leb, bank, 0);
    tessela_hcq_row_cycles(channel, leb, bank, page, plane, keep, plane ? tessela_hcq_f_bit(channel) : 0u);
    tessela_hcq_column_cycles(channel, leb, bank, column_offset);
}

// Opens both rows, then repeats the per-plane sequence for each, 20 cycles in all. In the opening
// pair plane 1 keeps its top row bit, while the repeated sequence clears it.
void tessela_hcq_two_plane_read_b(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page,
                                  const uint32_t column_offset[2]) {
    tessela_hcq_row_cycles(channel, leb, bank, page, 0, ~tessela_hcq_plane_bit(channel), 0);
    tessela_hcq_row_cycles(channel, leb, bank, page, 1, 0xFFFFFFFFu, tessela_hcq_f_bit(channel));
    for (uint32_t p = 0; p < 2; ++p) tessela_hcq_two_plane_read_a(channel, leb, bank, page, p, column_offset[p]);
}

// The same column is sent before and after the row, and the row goes out unmodified, seven cycles
// in all.
void tessela_hcq_two_plane_read_c(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page,
                                  uint32_t plane, uint32_t column_offset) {
    tessela_hcq_column_cycles(channel, leb, bank, column_offset);
    tessela_hcq_row_cycles(channel, leb, bank, page, plane, 0xFFFFFFFFu, 0);
    tessela_hcq_column_cycles(channel, leb, bank, column_offset);
}

// Both rows first, then for each plane the same column, row, column order that
// tessela_hcq_two_plane_read_c sends: 6 + 7 + 7 = 20 cycles. Plane 1 comes last, which
// emit_nand_op relies on when it records the last plane read.
void tessela_hcq_two_plane_read_d(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page,
                                  const uint32_t column_offset[2]) {
    tessela_hcq_row_cycles(channel, leb, bank, page, 0, 0xFFFFFFFFu, 0);
    tessela_hcq_row_cycles(channel, leb, bank, page, 1, 0xFFFFFFFFu, 0);
    tessela_hcq_column_cycles(channel, leb, bank, column_offset[0]);
    tessela_hcq_row_cycles(channel, leb, bank, page, 0, 0xFFFFFFFFu, 0);
    tessela_hcq_column_cycles(channel, leb, bank, column_offset[0]);
    tessela_hcq_column_cycles(channel, leb, bank, column_offset[1]);
    tessela_hcq_row_cycles(channel, leb, bank, page, 1, 0xFFFFFFFFu, 0);
    tessela_hcq_column_cycles(channel, leb, bank, column_offset[1]);
}

// Row pair for a two-plane program: plane 0 loses the top row bit, plane 1 keeps it and gets the
// lowest block bit forced on.
void tessela_hcq_two_plane_rows(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t page) {
    tessela_hcq_flush_row_cycles(channel, leb, bank, page, 0, ~tessela_hcq_plane_bit(channel), 0);
    tessela_hcq_flush_row_cycles(channel, leb, bank, page, 1, 0xFFFFFFFFu, tessela_hcq_f_bit(channel));
}

// Same masks as tessela_hcq_two_plane_rows, but sent through the bank's address register and for
// page 0, as an erase addresses a whole block.
void tessela_hcq_two_plane_erase_rows(tessela_channel* channel, uint32_t leb, uint32_t bank) {
    tessela_hcq_row_cycles(channel, leb, bank, 0, 0, ~tessela_hcq_plane_bit(channel), 0);
    tessela_hcq_row_cycles(channel, leb, bank, 0, 1, 0xFFFFFFFFu, tessela_hcq_f_bit(channel));
}

// ---- Page read ----

namespace {

// Uploads the bank's read thresholds unless the bank holds them already, then applies them.
void upload_thresholds(tessela_channel* channel, tessela_request* request, uint32_t leb, uint32_t bank,
                       uint32_t page) {
    // Zeroed at the start so that pads the retry path does not fill compare equal in the memcmp
    // below.
    tessela_eq_cache want{};
    const uint32_t count =
        channel->eq_threshold_count < TESSELA_EQ_MAX_THRESHOLDS ? channel->eq_threshold_count : TESSELA_EQ_MAX_THRESHOLDS;
    const uint32_t lanes = channel->eq_lanes < TESSELA_EQ_MAX_LANES ? channel->eq_lanes : TESSELA_EQ_MAX_LANES;
    if ((request->flags & TESSELA_REQ_EQ_RETRY) && (request->eq_mask & (1u << bank))) {
        // A retry's own offsets hold one byte per pad, the same for every threshold.
        want.count = count;
        for (uint32_t t = 0; t < count; ++t) {
            for (uint32_t pad = 0; pad < lanes && pad < TESSELA_MAX_PADS; ++pad) {
                want.bytes[t][pad] = request->threshold_offsets[bank * TESSELA_MAX_PADS + pad];
            }
        }
    } else if (!channel->cmd_hooks.eq_lookup || channel->cmd_hooks.eq_lookup(channel, leb, bank, &want) < 0) {
        return;
    }
    // Set again after the hook, so the count that is compared, charged and sent is the clamped
    // one.
    want.count = count;
    tessela_eq_cache* cached = &channel->eq_cache[bank];
    // Returns before any charge, so a bank that already holds the thresholds costs the request
    // nothing.
    if (cached->valid && cached->count == want.count && memcmp(cached->bytes, want.bytes, sizeof(want.bytes)) == 0) {
        return;
    }
    tessela_request_charge(request, TESSELA_RES_BANK_EQ_DATA + bank, count);
    for (uint32_t t = 0; t < count; ++t) {
        // Four lanes are packed per word, lowest lane in the lowest byte. Six lanes take two
        // words, the second holding bytes 4 to 7.
        for (uint32_t k = 0; k * 4 < lanes; ++k) {
            uint32_t word = 0;
            for (uint32_t j = 0; j < 4; ++j) {
                word |= (uint32_t)(want.bytes[t][4 * k + j] & channel->eq_threshold_and) << (8 * j);
            }
            tessela_hcq_reg(channel, HCQ_REG_EQ_DATA(k), word);
        }
        // Written after the data words of every threshold, naming the bank they are for.
        tessela_hcq_reg(channel, HCQ_REG_EQ_BANK, bank);
    }
    *cached = want;
    // The cache keeps the bytes as requested, before eq_threshold_and is applied, so later
    // comparisons also use unmasked bytes.
    cached->valid = 1;
    // With the row flag set the apply command carries an address, preceded by a column if that
    // flag is set too. These cycles are billed to the apply command below.
    if (channel->eq_upload_word & HCQ_EQ_UPLOAD_ROW) {
        if (channel->eq_upload_word & HCQ_EQ_UPLOAD_COLUMN) tessela_hcq_column_cycles(channel, leb, bank, 0);
        tessela_hcq_row_cycles(channel, leb, bank, page, 0, 0xFFFFFFFFu, 0);
    } else if (channel->second_chip_select) {
        // The bank of the other chip select on the same bus latched these thresholds too.
        const uint32_t twin = (channel->first_cs_banks + bank) % banks_of(channel);
        // With 8 banks and 4 on the first chip select, bank 1 pairs with 5, and bank 5 with (4 +
        // 5) % 8 = 1. The twin's entry is dropped if it differs from what was just sent, so its
        // next read uploads again.
        tessela_eq_cache* other = &channel->eq_cache[twin];
        if (other->valid && (other->count != want.count || memcmp(other->bytes, want.bytes, sizeof(want.bytes)) != 0)) {
            other->valid = 0;
        }
    }
    tessela_hcq_bank_cmd_charged(channel, request, bank, HCQ_OP_APPLY_THRESHOLDS, false,
                                 tessela_request_rebuild_pad(request, bank));
}

// Equality instead of greater-or-equal makes each level fire at a single count, not on all later
// reads.
void note_read_disturb(tessela_channel* channel, uint32_t leb, uint32_t bank) {
    eb_info* info = tessela_eb_info(channel, leb);
    if (!info) return;
    const uint32_t reads = knrv_atomic_inc(&info->reads[bank]);
    const uint32_t threshold =
        channel->read_disturb_threshold ? channel->read_disturb_threshold : TESSELA_READ_DISTURB_DEFAULT;
    int level = -1;
    if (reads == threshold) level = 0;
    else if ((uint64_t)reads == (uint64_t)threshold * 11 / 10) level = 1;
    if (level < 0) return;
    if (channel->cmd_hooks.read_disturb) {
        channel->cmd_hooks.read_disturb(channel, leb, level);
    } else {
        knrv_atomic_fetch_or(&info->flags, EB_INFO_URGENT_GROOM);
    }
}

}  // namespace

// Queues a read of raw bytes from one page: checks, scrambler seeds, layout, thresholds if needed,
// then the address cycles, masks and command for the plane mode. It returns 0 or a negative error
// and does not kick the queue. The open-page state read here is also updated here, so reads must
// be queued in the order the bank is to run them.
int emit_nand_op(tessela_channel* channel, tessela_request* request, tessela_leb_pos position, uint32_t bytes) {
    const uint32_t leb = position.leb;
    if (leb == TESSELA_LEB_NONE) return -KNRV_EINVAL;
    if (!channel->cmd_hooks.read_layout) return -KNRV_ENOTTY;
    if (!lebmap_get_row(channel, leb) || position.page >= channel->geometry.block_num_pages) return -KNRV_EINVAL;
    const uint32_t page = position.page;
    const uint32_t bank = page % banks_of(channel);
    const uint32_t raw_page = tessela_leb_bank_page_raw_bytes(channel, leb, page);
    // The offset is tested first so that the subtraction cannot wrap below zero.
    if (position.offset >= raw_page || bytes > raw_page - position.offset) return -KNRV_EINVAL;

    // Seeds count data bytes of whole chunks, the layout raw bytes: both come from the one position.
    const uint32_t data_offset = tessela_data_bytes_of_raw(channel, position.offset);
    tessela_emit_scramble_seeds(channel, leb, tessela_leb_page_offset(channel, leb, page) + data_offset,
                                tessela_data_bytes_of_raw(channel, position.offset + bytes) - data_offset, page, true);
    struct tessela_read_layout layout{};
    const int rc = channel->cmd_hooks.read_layout(channel, request, (uint16_t)leb, (uint16_t)page, position.offset,
                                                  bytes, &layout);
    if (rc < 0) return rc;

    // The bank joins the request's bank mask with its first command (set_command_tag). The depacketizer
    // tags count depacketizer words and are the read layer's to stamp; the card has no ECC validator,
    // whose reports would be matched by chunk tag.
    const uint32_t raw_chunk = channel->geometry.ecc_chunk_size_raw;
    channel->ecc_chunk_tag += raw_chunk ? bytes / raw_chunk : 0;
    // The tag reached once the chunks of this read are counted, so it must follow the addition.
    request->ecc_chunk_tags[1] = channel->ecc_chunk_tag;
    // A read retried after a tag mismatch works on the page of its last command.
    request->recorded_address[0] = (uint16_t)leb;
    request->recorded_address[1] = (uint16_t)page;
    request->recorded_address[2] = (uint16_t)bank;

    const tessela_open_page* open_entry = &channel->open_page[bank];
    // The page counts as open only if the bank's last recorded read was of this very page. Reads
    // with picked pads, an ECC check or a threshold retry are excluded.
    const bool open = channel->open_page_cache && open_entry->valid == TESSELA_OPEN_PAGE_VALID &&
                      open_entry->leb == leb && open_entry->page == page &&
                      !(request->flags & (TESSELA_REQ_PADS_PICKED | TESSELA_REQ_ECC_CHECK | TESSELA_REQ_EQ_RETRY));

    // Queued ahead of the read command, so the thresholds are in place when the bank executes it.
    if (channel->eq_threshold_count) upload_thresholds(channel, request, leb, bank, page);

    const uint32_t padded = tessela_padded_pads(channel);
    const uint32_t rebuild = tessela_request_rebuild_pad(request, bank);
    const bool flush_note = (request->flags & TESSELA_REQ_FLUSH_NOTE) != 0;
    // Column cycles alone trust the bank's page register, so only a page known to be open may use them.
    const bool column_only = open && channel->read_continue;
    bool full = false;
    if (!two_plane(channel)) {
        // The length register takes bytes per pad, hence the division by the padded pad count.
        tessela_hcq_reg(channel, HCQ_REG_READ_LEN0, layout.transfer[0] / padded);
        tessela_hcq_column_cycles(channel, leb, bank, layout.column_offset[0]);
        uint32_t op = HCQ_OP_READ;
        // A flush note takes the open command even if the page is not known to be open, but then
        // sends the row cycles too, because column_only is false.
        if (open || flush_note) {
            if (!column_only) tessela_hcq_row_cycles(channel, leb, bank, page, 0, 0xFFFFFFFFu, 0);
            op = HCQ_OP_READ_OPEN;
        } else {
            tessela_hcq_row_cycles(channel, leb, bank, page, 0, 0xFFFFFFFFu, 0);
            full = true;
        }
        tessela_hcq_reg(channel, HCQ_REG_CMD_PAD_MASK1, plane_mask(channel, leb, bank, 0));
        tessela_hcq_bank_cmd_charged(channel, request, bank, op, false, rebuild);
    } else if (open || flush_note) {
        // Each plane gets a command of its own, so both use length register 0, and a plane with
        // nothing to transfer is skipped and costs no command.
        for (uint32_t p = 0; p < 2; ++p) {
            if (!layout.transfer[p]) continue;
            tessela_hcq_reg(channel, HCQ_REG_READ_LEN0, layout.transfer[p] / padded);
            uint32_t op = HCQ_OP_READ_PLANE;
            if (channel->two_plane_mode == HCQ_DIALECT_1) {
                tessela_hcq_column_cycles(channel, leb, bank, layout.column_offset[p]);
                // Dropping the row cycles also requires that this plane was the last one read on
                // the bank, as column cycles do not name a plane.
                if (column_only && channel->last_read_plane[bank] == p) {
                    op = HCQ_OP_READ_OPEN;
                } else {
                    tessela_hcq_row_cycles(channel, leb, bank, page, p, 0xFFFFFFFFu, 0);
                }
            } else if (channel->two_plane_mode == HCQ_DIALECT_2) {
                tessela_hcq_two_plane_read_a(channel, leb, bank, page, p, layout.column_offset[p]);
            } else {
                tessela_hcq_two_plane_read_c(channel, leb, bank, page, p, layout.column_offset[p]);
            }
            tessela_hcq_pad_masks(channel, plane_mask(channel, leb, bank, 0), plane_mask(channel, leb, bank, 1));
            tessela_hcq_bank_cmd_charged(channel, request, bank, op, false, rebuild);
            channel->last_read_plane[bank] = (uint8_t)p;
        }
    } else {
        tessela_hcq_reg(channel, HCQ_REG_READ_LEN0, layout.transfer[0] / padded);
        tessela_hcq_reg(channel, HCQ_REG_READ_LEN1, layout.transfer[1] / padded);
        if (channel->two_plane_mode == HCQ_DIALECT_1) {
            // Column and row of both planes are sent twice, 2 * 2 * 5 = 20 cycles, the same number
            // the other two dialects produce.
            for (uint32_t twice = 0; twice < 2; ++twice) {
                for (uint32_t p = 0; p < 2; ++p) {
                    tessela_hcq_column_cycles(channel, leb, bank, layout.column_offset[p]);
                    tessela_hcq_row_cycles(channel, leb, bank, page, p, 0xFFFFFFFFu, 0);
                }
            }
        } else if (channel->two_plane_mode == HCQ_DIALECT_3) {
            tessela_hcq_two_plane_read_d(channel, leb, bank, page, layout.column_offset);
        } else {
            tessela_hcq_two_plane_read_b(channel, leb, bank, page, layout.column_offset);
        }
        tessela_hcq_pad_masks(channel, plane_mask(channel, leb, bank, 0), plane_mask(channel, leb, bank, 1));
        tessela_hcq_bank_cmd_charged(channel, request, bank, HCQ_OP_READ_2P, false, rebuild);
        // All three address sequences above end with plane 1.
        channel->last_read_plane[bank] = 1;
        full = true;
    }

    // Reads through the open-page or flush-note path leave full false and do not count towards
    // read disturb.
    if (full) note_read_disturb(channel, leb, bank);
    channel->open_page[bank].valid = TESSELA_OPEN_PAGE_VALID;
    channel->open_page[bank].leb = (uint16_t)leb;
    channel->open_page[bank].page = (uint16_t)page;
    channel->last_read_bank = bank;
    return 0;
}

// ---- Flush program and erase ----

void tessela_program_layout(tessela_channel* channel, uint32_t leb, uint32_t bank, uint32_t lengths[2]) {
    const lebmap_row* row = lebmap_get_row(channel, leb);
    const uint32_t padded = tessela_padded_pads(channel);
    const uint32_t g = channel->data_rate_factor > 1 ? channel->data_rate_factor : 1u;
    lengths[0] = lengths[1] = 0;
    if (!row) return;
    // At least 1, as it divides the raw bytes below.
    const uint32_t n = popcount(row->data_mask[bank]) ? popcount(row->data_mask[bank]) : 1u;
    for (uint32_t p = 0; p < planes_of(channel); ++p) {
        const uint32_t u = row->plane_raw_bytes[bank][p];
        const uint32_t columns = (u + n - 1) / n;
        const uint32_t t = (columns + g - 1) / g * g * padded;
        tessela_hcq_reg(channel, HCQ_REG_PKTZ_LAYOUT, (u / 8) | ((t / tessela_layout_divisor(channel)) << 16));
        tessela_hcq_reg(channel, HCQ_REG_PKTZ_DATA_PADS, row->data_mask[bank]);
        tessela_hcq_reg(channel, HCQ_REG_PKTZ_PARITY_PAD, row->parity_pad[bank]);
        lengths[p] = t;
    }
}

// Queues the program of one page on behalf of a flush record: seeds, packetizer layout, lengths,
// rows and pad masks, and the command last because it acts on what was set before it. Everything
// charged here goes to the record.
void emit_flush_program_op(tessela_channel* channel, tessela_flush_program* record) {
    const uint32_t leb = record->leb;
    const uint32_t page = record->page;
    const uint32_t bank = page % banks_of(channel);
    const uint32_t padded = tessela_padded_pads(channel);
    tessela_emit_scramble_seeds(channel, leb, tessela_leb_page_offset(channel, leb, page),
                                tessela_leb_bank_page_bytes(channel, leb, page), page, false);
    uint32_t lengths[2];
    tessela_program_layout(channel, leb, bank, lengths);
    uint32_t op;
    if (two_plane(channel)) {
        // The lengths are multiples of the padded pad count, so this division is exact and gives
        // back the rounded column count.
        tessela_hcq_reg(channel, HCQ_REG_FLUSH_LEN0, lengths[0] / padded);
        tessela_hcq_reg(channel, HCQ_REG_FLUSH_LEN1, lengths[1] / padded);
        if (channel->two_plane_mode == HCQ_DIALECT_2) {
            tessela_hcq_two_plane_rows(channel, leb, bank, page);
        } else {
            tessela_hcq_flush_row_cycles(channel, leb, bank, page, 0, 0xFFFFFFFFu, 0);
            tessela_hcq_flush_row_cycles(channel, leb, bank, page, 1, 0xFFFFFFFFu, 0);
        }
        tessela_hcq_reg(channel, HCQ_REG_FLUSH_PAD_MASK0, plane_mask(channel, leb, bank, 0));
        tessela_hcq_reg(channel, HCQ_REG_FLUSH_PAD_MASK1, plane_mask(channel, leb, bank, 1));
        op = HCQ_OP_PROGRAM_2P;
    } else {
        tessela_hcq_reg(channel, HCQ_REG_FLUSH_LEN0, lengths[0] / padded);
        tessela_hcq_flush_row_cycles(channel, leb, bank, page, 0, 0xFFFFFFFFu, 0);
        tessela_hcq_reg(channel, HCQ_REG_FLUSH_PAD_MASK1, plane_mask(channel, leb, bank, 0));
        // The flush note selects a different command in the single-plane case; a two-plane program
        // uses the same command either way.
        op = record->flush_note ? HCQ_OP_PROGRAM_NOTE : HCQ_OP_PROGRAM;
    }
    tessela_hcq_flush_cmd(channel, record, bank, op);
    // The bank's page register no longer matches what its array holds once this program runs.
    channel->open_page[bank].valid = TESSELA_OPEN_PAGE_PROGRAMMED;
}

// Queues one erase per bank of the LEB, each with a completion report. A request with the header
// page flag erases on all pads, regardless of the plane masks in the map. The request may be null;
// the erases then carry no tags or charges.
void emit_erase_op(tessela_channel* channel, tessela_request* request, uint32_t leb) {
    const bool all_pads = request && (request->flags & TESSELA_REQ_HEADER_PAGE);
    // Shifting a 32-bit value by 32 is undefined, so 32 pads or more are handled apart; 25 pads
    // give 0x1FFFFFF.
    const uint32_t every = channel->geometry.total_pads >= 32 ? 0xFFFFFFFFu : (1u << channel->geometry.total_pads) - 1;
    for (uint32_t bank = 0; bank < banks_of(channel); ++bank) {
        // A read queued after this must fetch the page again, not reuse what the bank's register
        // held before the erase.
        channel->open_page[bank].valid = TESSELA_OPEN_PAGE_ERASED;
        uint32_t op;
        if (two_plane(channel)) {
            if (channel->two_plane_mode == HCQ_DIALECT_2) {
                tessela_hcq_two_plane_erase_rows(channel, leb, bank);
            } else {
                tessela_hcq_row_cycles(channel, leb, bank, 0, 0, 0xFFFFFFFFu, 0);
                tessela_hcq_row_cycles(channel, leb, bank, 0, 1, 0xFFFFFFFFu, 0);
            }
            tessela_hcq_pad_masks(channel, all_pads ? every : plane_mask(channel, leb, bank, 0),
                                  all_pads ? every : plane_mask(channel, leb, bank, 1));
            op = HCQ_OP_ERASE_2P;
        } else {
            tessela_hcq_row_cycles(channel, leb, bank, 0, 0, 0xFFFFFFFFu, 0);
            tessela_hcq_reg(channel, HCQ_REG_CMD_PAD_MASK1, all_pads ? every : plane_mask(channel, leb, bank, 0));
            op = HCQ_OP_ERASE;
        }
        reported_command(channel, request, bank, op);
    }
}
