// Direct NAND access through the controller's direct-access register: command, address and data-in
// cycles latched on the write strobe, output bytes of every pad latched on the read strobe.
#include "nand/nand_direct.h"

#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_time.h"

// Drives NAND bus cycles by hand through one controller register and builds the status, ID,
// feature and bare-command sequences from them. Each public function raises the direct enable,
// issues its cycles and drops the enable before returning. Targets on the bus count from 1, which
// is why a bank number is raised by one. Output takes two steps: read_cycle strobes the target,
// then read_pads collects what the pads put out, before another strobe follows.
static void direct_write(tessela_channel* channel, uint32_t value) {
    knrv_reg_write32(channel->window->window_page + NAND_REG_DIRECT, value);
}

static void direct_enable(tessela_channel* channel, uint32_t on) {
    knrv_reg_write32(channel->window->window_page + NAND_REG_DIRECT_ENABLE, on);
}

static uint32_t target_bits(uint32_t target) { return target << NAND_DIRECT_TARGET_SHIFT; }

// A latched cycle: the strobe is raised once between two writes that hold the bus lines steady.
static void latch_cycle(tessela_channel* channel, uint32_t target, uint8_t byte, uint32_t lines) {
    // Target 1 with command 0x70, held, gives the word 0x10700000, and the four writes are
    // 0x10700120, 0x10700121, 0x10700120 and 0x10700100.
    const uint32_t word = target_bits(target) | (uint32_t)byte << NAND_DIRECT_BYTE_SHIFT;
    direct_write(channel, word | lines);
    direct_write(channel, word | lines | NAND_DIRECT_WRITE);
    direct_write(channel, word | lines);
    // Drops CLE or ALE once the strobe is down but keeps NAND_DIRECT_HELD if the caller passed it,
    // so the bus stays held into the next cycle.
    direct_write(channel, word | (lines & NAND_DIRECT_HELD));
}

static void command_cycle(tessela_channel* channel, uint32_t target, uint8_t command, bool held) {
    latch_cycle(channel, target, command, NAND_DIRECT_CLE | (held ? NAND_DIRECT_HELD : 0u));
}

static void address_cycle(tessela_channel* channel, uint32_t target, uint8_t address) {
    latch_cycle(channel, target, address, NAND_DIRECT_ALE | NAND_DIRECT_HELD);
}

static void data_in_cycle(tessela_channel* channel, uint32_t target, uint8_t data) {
    // Neither CLE nor ALE is set, which is what marks the byte as data.
    const uint32_t word = target_bits(target) | (uint32_t)data << NAND_DIRECT_BYTE_SHIFT | NAND_DIRECT_HELD;
    direct_write(channel, word);
    knrv_stall_us(NAND_DIRECT_STROBE_STALL_US);
    direct_write(channel, word | NAND_DIRECT_WRITE);
    // Repeating the same value keeps the strobe up for one more register write.
    direct_write(channel, word | NAND_DIRECT_WRITE);
    direct_write(channel, word);
}

static void read_cycle(tessela_channel* channel, uint32_t target) {
    const uint32_t word = target_bits(target);
    direct_write(channel, word);
    knrv_stall_us(NAND_DIRECT_STROBE_STALL_US);
    for (int i = 0; i < 3; ++i) {
        direct_write(channel, word | NAND_DIRECT_READ);
    }
    direct_write(channel, word);
}

// Output byte of every pad after a read cycle: lane p mod 4 of data word p / 4.
static void read_pads(tessela_channel* channel, uint32_t pads, uint8_t* out, uint32_t stride) {
    // One register read serves four pads, so it is refreshed at p = 0, 4, 8 and so on; pad 6 is
    // bits 16 to 23 of the second word.
    uint32_t word = 0;
    for (uint32_t p = 0; p < pads; ++p) {
        if (p % 4 == 0) {
            word = bar_read32(bar_reg(channel->window, NAND_REG_DIRECT_DATA + 4 * (p / 4)), channel->window);
        }
        out[p * stride] = (uint8_t)(word >> (8 * (p % 4)));
    }
}

void nand_read_status(tessela_channel* channel, uint32_t bank, uint32_t pads, uint8_t* status) {
    const uint32_t target = bank + 1;
    direct_enable(channel, 1);
    command_cycle(channel, target, NAND_CMD_READ_STATUS, true);
    knrv_reg_delay_us(NAND_DIRECT_SETTLE_US);
    read_cycle(channel, target);
    read_pads(channel, pads > NAND_DIRECT_MAX_PADS ? NAND_DIRECT_MAX_PADS : pads, status, 1);
    direct_enable(channel, 0);
}

void nand_read_id(tessela_channel* channel, uint32_t bank, uint32_t pads, uint8_t* id) {
    const uint32_t target = bank + 1;
    if (pads > NAND_DIRECT_MAX_PADS) {
        pads = NAND_DIRECT_MAX_PADS;
    }
    direct_enable(channel, 1);
    command_cycle(channel, target, NAND_CMD_READ_ID, true);
    address_cycle(channel, target, 0x00);
    knrv_reg_delay_us(NAND_DIRECT_SETTLE_US);
    // Each strobe moves the chips on to their next ID byte, so a row is collected from all pads
    // before the next cycle. Rows are 30 bytes apart whatever pads is: id needs room for 240
    // bytes, and byte 2 of pad 3 lands at index 63.
    for (uint32_t n = 0; n < NAND_ID_BYTES; ++n) {
        read_cycle(channel, target);
        uint8_t* row = id + NAND_DIRECT_MAX_PADS * n;
        read_pads(channel, pads, row, 1);
    }
    direct_enable(channel, 0);
}

uint8_t nand_get_feature(tessela_channel* channel, uint8_t feature) {
    uint8_t value = 0;
    direct_enable(channel, 1);
    command_cycle(channel, 1, NAND_CMD_GET_FEATURES, true);
    address_cycle(channel, 1, feature);
    read_cycle(channel, 1);
    read_pads(channel, 1, &value, 1);
    // A feature has four parameter bytes; the last three are clocked out and discarded.
    for (int i = 0; i < 3; ++i) {
        read_cycle(channel, 1);
    }
    direct_enable(channel, 0);
    return value;
}

void nand_set_feature(tessela_channel* channel, uint8_t feature, uint8_t value) {
    direct_enable(channel, 1);
    for (uint32_t target = 1; target <= channel->first_cs_banks; ++target) {
        // SET FEATURES sends its command with the bus unheld.
        command_cycle(channel, target, NAND_CMD_SET_FEATURES, false);
        address_cycle(channel, target, feature);
        data_in_cycle(channel, target, value);
        // Zeros fill the remaining three of the four parameter bytes.
        for (int i = 0; i < 3; ++i) {
            data_in_cycle(channel, target, 0);
        }
    }
    direct_enable(channel, 0);
}

void nand_direct_commands(tessela_channel* channel, uint8_t command, uint32_t targets) {
    direct_enable(channel, 1);
    for (uint32_t target = 1; target <= targets; ++target) {
        command_cycle(channel, target, command, true);
    }
    direct_enable(channel, 0);
}
