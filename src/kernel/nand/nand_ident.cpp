// NAND part identification: the makers' decoders over the table of supported parts, the operation
// times by part, the bus timing records, the ONFi and toggle interface set-up, the bus clock through
// the clock manager's reconfiguration port, and the programming of the timing registers.
#include "nand/nand_ident.h"

#include <cstring>

#include "nand/nand_direct.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_time.h"

// Turns a five-byte NAND ID into a configured channel. nand_timing_defaults first gives the
// channel its own copy of the timing records; nand_identify then runs the maker's decoder, which
// looks the ID up in nand_parts, applies the row through apply_part and may patch those records,
// after which the clock is set and the results are copied to the channel. nand_timing_program
// comes last, since it converts nanoseconds using the tick rate, interface mode and timing row
// that identification left in channel->nand. nand_print_timings reads the registers back, so it
// reports what was programmed.
#define T5 3000u, 1000u, 550000u, 4840000u, 22000000u
// The first two rows have a zero ID and serve as the SLC and MLC fallbacks, chosen by index, so
// they must stay in front. The NAND_CELL_END row stops the scan in nand_timing_select and must
// stay last.
const nand_timing_row nand_timing_table[] = {
    {{0, 0, 0, 0, 0}, {}, NAND_CELL_SLC, {24000, 190000, 1300000, T5}},
    {{0, 0, 0, 0, 0}, {}, NAND_CELL_MLC, {34000, 340000, 3700000, T5}},
    {{0xEC, 0xD7, 0xD5, 0x29, 0x38}, {}, NAND_CELL_MLC, {27000, 460000, 3200000, T5}},
    {{0xEC, 0xD3, 0x51, 0x95, 0x58}, {}, NAND_CELL_SLC, {18000, 110000, 1400000, T5}},
    {{0xEC, 0xD3, 0x10, 0xA6, 0x64}, {}, NAND_CELL_SLC, {18000, 200000, 1350000, T5}},
    {{0xEC, 0xD5, 0x51, 0xA6, 0x68}, {}, NAND_CELL_SLC, {18000, 200000, 1350000, T5}},
    {{0xEC, 0xD7, 0x55, 0xB6, 0x78}, {}, NAND_CELL_MLC, {21000, 225000, 1125000, T5}},
    {{0xEC, 0xD5, 0x14, 0xB6, 0x74}, {}, NAND_CELL_MLC, {23000, 225000, 1150000, T5}},
    {{0x98, 0xDE, 0x95, 0x32, 0x7A}, {}, NAND_CELL_MLC, {34000, 340000, 3700000, T5}},
    {{0x98, 0xD5, 0x91, 0x26, 0x76}, {}, NAND_CELL_SLC, {28000, 200000, 3200000, T5}},
    {{0x98, 0x3A, 0xA5, 0x82, 0x7A}, {}, NAND_CELL_MLC, {42000, 410000, 3750000, T5}},
    {{0x98, 0xD7, 0xD1, 0x22, 0x7A}, {}, NAND_CELL_SLC, {37000, 325000, 3250000, T5}},
    {{0xEC, 0xDE, 0xD5, 0x7A, 0x58}, {}, NAND_CELL_MLC, {34000, 340000, 3700000, T5}},
    {{0xEC, 0xD7, 0x51, 0x6A, 0x58}, {}, NAND_CELL_SLC, {24000, 190000, 1300000, T5}},
    {{0xEC, 0x3A, 0xE5, 0x7E, 0x7C}, {}, NAND_CELL_MLC, {34000, 340000, 3700000, T5}},
    {{0xEC, 0x1A, 0xE5, 0x7A, 0x6C}, {}, NAND_CELL_MLC, {34000, 340000, 3700000, T5}},
    {{0xEC, 0x3A, 0xE5, 0x7A, 0x6C}, {}, NAND_CELL_MLC, {42000, 370000, 4700000, T5}},
    {{0xEC, 0xAE, 0xA4, 0x7A, 0x68}, {}, NAND_CELL_MLC, {42000, 370000, 4700000, T5}},
    {{0x2C, 0x88, 0x05, 0xC6, 0x89}, {}, NAND_CELL_MLC, {25000, 245000, 2900000, T5}},
    {{0x2C, 0x68, 0x04, 0x46, 0x89}, {}, NAND_CELL_MLC, {26000, 290000, 2600000, T5}},
    {{0x2C, 0x68, 0x01, 0xA6, 0x89}, {}, NAND_CELL_SLC, {25000, 240000, 1050000, T5}},
    {{0x2C, 0xA8, 0x05, 0xCB, 0xA9}, {}, NAND_CELL_MLC, {34000, 375000, 4000000, T5}},
    {{0x2C, 0x88, 0x04, 0x4B, 0xA9}, {}, NAND_CELL_MLC, {34000, 375000, 4100000, T5}},
    {{0x2C, 0x68, 0x00, 0x27, 0xA9}, {}, NAND_CELL_SLC, {32000, 325000, 1200000, T5}},
    {{0x2C, 0x88, 0x01, 0xA7, 0xA9}, {}, NAND_CELL_SLC, {32000, 325000, 1200000, T5}},
    {{0x89, 0x68, 0x24, 0x46, 0xA9}, {}, NAND_CELL_MLC, {26000, 300000, 2650000, T5}},
    {{0x89, 0x88, 0x25, 0xC6, 0xA9}, {}, NAND_CELL_MLC, {32000, 300000, 2650000, T5}},
    {{0x89, 0x88, 0x24, 0x48, 0xA9}, {}, NAND_CELL_MLC, {34000, 450000, 3900000, T5}},
    {{0x89, 0xA8, 0x25, 0xCB, 0xA9}, {}, NAND_CELL_MLC, {34000, 450000, 3900000, T5}},
    {{0x89, 0x88, 0x24, 0x4B, 0xA9}, {}, NAND_CELL_MLC, {34000, 450000, 3900000, T5}},
    {{0x89, 0x68, 0x21, 0xA6, 0xA9}, {}, NAND_CELL_SLC, {32000, 325000, 1200000, T5}},
    {{0x89, 0x48, 0x20, 0x26, 0xA9}, {}, NAND_CELL_SLC, {32000, 325000, 1200000, T5}},
    {{0x89, 0x68, 0x20, 0x27, 0xA9}, {}, NAND_CELL_SLC, {32000, 325000, 1200000, T5}},
    {{0x89, 0x88, 0x21, 0xA7, 0xA9}, {}, NAND_CELL_SLC, {32000, 325000, 1200000, T5}},
    {{0x45, 0x58, 0x95, 0x32, 0x7A}, {}, NAND_CELL_MLC, {34000, 340000, 3700000, T5}},
    {{0xAD, 0xDE, 0x95, 0x9A, 0x78}, {}, NAND_CELL_MLC, {34000, 340000, 3700000, T5}},
    {{0, 0, 0, 0, 0}, {}, NAND_CELL_END, {}},
};
#undef T5

// One record per interface mode, indexed by interface_mode. These are templates: the decoders
// change the channel's copy, not this table.
const nand_interface_timing nand_default_timing[NAND_IF_MODES] = {
    {{0, 0, 0, 0, 1, 0, 0, 1, 0, 2, 0, 0, 4, 2, 0, 0, 6, 0, 4, 0, 1, 10, 0, 1, 0, 5}, {500, 500, 70, 156, 120}, 8192},
    {{1, 0, 0, 0, 3, 0, 1, 2, 2, 4, 0, 4, 4, 4, 0, 0, 13, 11, 3, 0, 1, 10, 0, 5, 3, 2}, {300, 300, 70, 156, 120}, 8192},
    {{2, 0, 0, 0, 3, 0, 1, 2, 2, 4, 0, 4, 4, 4, 0, 0, 7, 6, 3, 0, 1, 10, 0, 5, 3, 2}, {500, 500, 70, 156, 120}, 8192},
};

// Marks of a supported part.
#define PART_PAIRED 0x1u
// Says only that the part is capable of it; apply_part also asks for a large enough transfer
// buffer and for two_planes_permitted to agree.
#define PART_TWO_PLANE 0x2u
// The part can be switched between MLC and SLC by a feature write, which decode_onfi requires
// before it accepts nand_slc_mode 1.
#define PART_SLC_FEATURE 0x4u
#define PART_RESERVED_PAGE 0x8u
#define PART_EQUALISATION 0x10u

// One supported part, matched on all five ID bytes. Sizes are in bytes, and the clock period and
// delay are in picoseconds.
struct nand_part_entry {
    uint8_t id[5];
    uint8_t mlc;
    uint32_t page;
    uint32_t spare;
    uint32_t pages_per_block;
    // Counted for single-plane use; apply_part divides it by the number of planes in use, so 4096
    // becomes 2048 with two.
    uint32_t blocks;
    // Enough bits to number the blocks: 4096 blocks take 12, 4152 take 13 and 8200 take 14.
    uint32_t block_address_bits;
    uint32_t luns;
    // First block number that nand_block_remap moves; zero means the part needs no remapping and
    // gets no hook.
    uint32_t remap_split;
    // Zero gives no usable period: with a programmable clock, nand_set_clock then refuses unless
    // the board supplies an override.
    uint32_t period_ps;
    uint32_t delay_ps;
    uint32_t code;
    uint32_t marks;
    uint32_t two_plane_kind;
};

#define P PART_PAIRED
#define TWO PART_TWO_PLANE
#define S PART_SLC_FEATURE
#define R PART_RESERVED_PAGE
#define E PART_EQUALISATION
// find_part returns the first exact match, so an ID must appear once. A new part also wants a row
// in nand_timing_table, or it runs on the default operation times of its cell type.
static const nand_part_entry nand_parts[] = {
    {{0xEC, 0xDE, 0xD5, 0x7A, 0x58}, 1, 8192, 640, 128, 4152, 13, 2, 4152, 0, 0, 5, P | TWO, 3},
    {{0xEC, 0xD7, 0x51, 0x6A, 0x58}, 0, 8192, 640, 64, 4152, 13, 2, 4152, 15000, 1750, 5, P | TWO, 3},
    {{0xEC, 0xD3, 0x51, 0x95, 0x58}, 0, 2048, 64, 64, 4096, 12, 2, 0, 0, 0, 5, P, 0},
    {{0xEC, 0xD3, 0x10, 0xA6, 0x64}, 0, 4096, 128, 64, 4096, 12, 1, 0, 0, 0, 5, P, 0},
    {{0xEC, 0xD5, 0x51, 0xA6, 0x68}, 0, 4096, 128, 64, 4096, 12, 2, 0, 0, 0, 5, P, 0},
    {{0xEC, 0xD7, 0x55, 0xB6, 0x78}, 1, 4096, 128, 128, 4096, 12, 2, 0, 0, 0, 5, P | TWO, 2},
    {{0xEC, 0xD5, 0x14, 0xB6, 0x74}, 1, 4096, 128, 128, 4096, 12, 1, 0, 0, 0, 5, P | TWO, 2},
    {{0xEC, 0xDE, 0x00, 0x15, 0x10}, 0, 2048, 64, 64, 128, 7, 1, 0, 0, 0, 5, P, 0},
    {{0x2C, 0x88, 0x05, 0xC6, 0x89}, 1, 4096, 224, 256, 4096, 12, 2, 0, 12000, 6000, 5, P | TWO, 1},
    {{0x2C, 0x68, 0x01, 0xA6, 0x89}, 0, 4096, 224, 128, 4096, 12, 2, 0, 12000, 6000, 5, TWO, 1},
    {{0x2C, 0x68, 0x04, 0x46, 0x89}, 1, 4096, 224, 256, 4096, 12, 1, 0, 12000, 6000, 5, P | TWO, 1},
    {{0x2C, 0x88, 0x04, 0x4B, 0xA9}, 1, 8192, 448, 256, 4096, 12, 1, 0, 13000, 1750, 4, P | TWO | S | R | E, 1},
    {{0x2C, 0x68, 0x00, 0x27, 0xA9}, 0, 8192, 448, 128, 4096, 12, 1, 0, 13000, 1000, 4, TWO, 1},
    {{0x2C, 0x88, 0x01, 0xA7, 0xA9}, 0, 8192, 448, 128, 4096, 12, 2, 0, 15000, 625, 4, TWO, 1},
    {{0x2C, 0xA8, 0x05, 0xCB, 0xA9}, 1, 8192, 448, 256, 4096, 12, 2, 0, 13000, 2250, 4, P | TWO | S | R | E, 1},
    {{0x89, 0x68, 0x24, 0x46, 0xA9}, 1, 4096, 224, 256, 4096, 12, 1, 0, 13000, 1750, 4, P | TWO, 1},
    {{0x89, 0x88, 0x25, 0xC6, 0xA9}, 1, 4096, 224, 256, 4096, 12, 2, 0, 13000, 1750, 4, P | TWO, 1},
    {{0x89, 0x88, 0x24, 0x48, 0xA9}, 1, 8192, 448, 256, 4096, 12, 1, 0, 13000, 1750, 4, P | TWO | R | E, 1},
    {{0x89, 0x88, 0x24, 0x4B, 0xA9}, 1, 8192, 448, 256, 4096, 12, 1, 0, 13000, 1750, 4, P | TWO | R | E, 1},
    {{0x89, 0xA8, 0x25, 0xCB, 0xA9}, 1, 8192, 448, 256, 4096, 12, 2, 0, 13000, 1750, 4, P | TWO | R | E, 1},
    {{0x89, 0x68, 0x20, 0x27, 0xA9}, 0, 8192, 448, 128, 4096, 12, 1, 0, 13000, 1750, 4, TWO, 1},
    {{0x89, 0x88, 0x21, 0xA7, 0xA9}, 0, 8192, 448, 128, 4096, 12, 2, 0, 13000, 1750, 4, TWO, 1},
    {{0x89, 0x68, 0x21, 0xA6, 0xA9}, 0, 4096, 224, 128, 4096, 12, 2, 0, 13000, 1750, 4, P | TWO, 1},
    {{0x89, 0x48, 0x20, 0x26, 0xA9}, 0, 4096, 224, 128, 4096, 12, 1, 0, 13000, 1750, 4, P | TWO, 1},
    {{0x98, 0xD5, 0x91, 0x26, 0x76}, 0, 4096, 224, 64, 8192, 13, 1, 0, 0, 0, 5, TWO, 3},
    {{0x98, 0xDE, 0x95, 0x32, 0x7A}, 1, 8192, 448, 128, 8200, 14, 1, 4100, 0, 0, 5, P | TWO, 3},
    {{0x98, 0xD7, 0xD1, 0x22, 0x7A}, 0, 8192, 576, 64, 4148, 13, 2, 4148, 14000, 1000, 5, TWO, 3},
    {{0x98, 0x3A, 0xA5, 0x82, 0x7A}, 1, 8192, 640, 256, 4164, 13, 2, 4164, 12000, 1375, 5, P | TWO | E, 3},
};
#undef P
#undef TWO
#undef S
#undef R
#undef E

// Decoded and refused without a message.
static const uint8_t sandisk_known_part[5] = {0x45, 0x58, 0x95, 0x32, 0x7A};
// The one Toshiba row marked for equalisation. It also gets its own rule in two_planes_permitted
// and its entry commands in decode_toshiba.
static const uint8_t toshiba_eq_part[5] = {0x98, 0x3A, 0xA5, 0x82, 0x7A};
// Intel parts whose 8 KiB pages want feature 0x92 cleared like Micron's.
static const uint8_t intel_feature_92_parts[] = {0x48, 0x4B, 0xCB, 0x27, 0xA7};

// Equalisation profiles of the two families.
#define EQ_UPLOAD_ONFI_ONE_PLANE 199151u
#define EQ_UPLOAD_ONFI_TWO_PLANES 197103u
#define EQ_UPLOAD_TOSHIBA 157013u
#define EQ_THRESHOLDS 4u
#define EQ_TOSHIBA_ENTRY_FIRST 8u   // the two entry commands of its command list
static const uint8_t eq_onfi_commands[DYNEQ_PROFILE_COMMAND_BYTES] = {
    0xA0, 0x00, 0xA1, 0x00, 0xA2, 0x00, 0xA3, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x00, EQ_THRESHOLDS, 0xFF};
static const uint8_t eq_toshiba_commands[DYNEQ_PROFILE_COMMAND_BYTES] = {
    0x05, 0x00, 0x06, 0x00, 0x07, 0x00, 0x04, 0x00, 0x5C, 0xC5, 0x00, 0x5D, 0x04, 0x00, EQ_THRESHOLDS, 0x7F};

// Interface codes written to register 0x80 by maker.
#define NAND_INTERFACE_MICRON 1u
#define NAND_INTERFACE_INTEL 3u

#define CONFIG_IDENTIFIED 0x2u
#define CONFIG_TOSHIBA 0x4u
#define TOSHIBA_OPTION_ONE_CS 30u
#define TOSHIBA_OPTION_TWO_CS 24u
#define MICRON_PLATFORM_FEATURE_10 19u

// Two-plane setting of the manufacturing data.
#define MID_PLANE_OFF 0
// Values above this are meaningful too: two_planes_permitted then allows two planes on selected
// Samsung and Toshiba parts only.
#define MID_PLANE_ON 1

// Timing record bytes changed per part.
#define TIMING_TADDR1 13u
#define TIMING_TWRITE0 7u
// Bytes 23 and 25 are the top and bottom bytes of the packed NAND_REG_TMISC word.
#define TIMING_TMISC_HIGH 23u
#define TIMING_TMISC_LOW 25u

static uint32_t reg_read(tessela_channel* channel, uint32_t offset) {
    return bar_read32(bar_reg(channel->window, offset), channel->window);
}

static void reg_write(tessela_channel* channel, uint32_t offset, uint32_t value) {
    knrv_reg_write32(channel->window->window_page + offset, value);
}

// Rounds up so that a wait is never shorter than asked: 156 ns at 100 MHz is 15.6 ticks and
// becomes 16. The product needs 64 bits, since 22000000 ns at 100 MHz is already 2200000000000000
// before the division.
static uint32_t ceil_ticks(uint64_t ns, uint32_t hz) {
    return (uint32_t)((ns * hz + 999999999ull) / 1000000000ull);
}

// Rounds down, so 128 gives 7, and both 0 and 1 give 0. The value must be below 2^31, or the shift
// would reach the width of the type.
static uint32_t log2_of(uint32_t value) {
    uint32_t log = 0;
    while ((1u << (log + 1)) <= value) {
        ++log;
    }
    return log;
}

// Translates a pair index into a page number in the block. For small k the lower pages run 0, 1,
// 2, 3, 6, 7, 10, 11 and the upper pages 4, 5, 8, 9, 12, 13, so the two sequences interleave
// without sharing a page. For example, lower k = 6 gives 6 + 6 - 2 = 10, and upper k = 3 gives 4 +
// 1 + 4 = 9.
uint32_t nand_page_pair(uint32_t k, uint32_t n, uint32_t upper) {
    if (!upper) {
        return k < 4 ? k : k + (k & ~1u) - 2;
    }
    return k > n - 2 ? k + n / 2 : (k / 2) * 4 + (k % 2) + 4;
}

// Moves the blocks from the split upwards so that the first of them lands on 8192. With a split of
// 4152, block 4151 stays where it is and block 4152 becomes 4152 + 4040 = 8192.
uint32_t nand_block_remap(tessela_channel* channel, uint32_t block) {
    const uint32_t split = channel->nand.remap_split;
    if (!split || block < split) {
        return block;
    }
    return block + (8192u - split);
}

// The register counts ticks beyond the first six, with short waits folded together: up to 4 ticks
// give 0, and 5 or 6 give 1. At 100 MHz, 70 ns is 7 ticks and gives 1, while 500 ns is 50 ticks
// and gives 44.
uint32_t nand_ns_register_value(uint32_t ns, uint32_t tick_hz) {
    const uint32_t ticks = ceil_ticks(ns, tick_hz);
    if (ticks <= 4) {
        return 0;
    }
    return ticks <= 6 ? 1u : ticks - 6;
}

// Finds the fastest mode whose limit lies strictly above the period. 13000 ps is not below 12000
// but is below 15000, so it gives 4; exactly 12000 also gives 4. Periods of 50000 ps or more give
// -1, which nand_onfi_setup replaces with mode 0.
int nand_onfi_timing_mode(uint32_t period_ps) {
    static const uint32_t limits[] = {12000, 15000, 20000, 30000, 50000};
    for (uint32_t i = 0; i < sizeof(limits) / sizeof(limits[0]); ++i) {
        if (period_ps < limits[i]) {
            return 5 - (int)i;
        }
    }
    return -1;
}

// Must run before nand_identify, because the decoders patch these records in place and a later
// call would discard their changes.
void nand_timing_defaults(tessela_channel* channel) {
    memcpy(channel->nand.timing, nand_default_timing, sizeof(nand_default_timing));
    channel->nand.clock_period_ps = 0;
    channel->nand.clock_delay_ps = 0;
    channel->nand.clock_code = 0;
}

// An ID match wins whatever mlc says; the flag only picks the fallback row. Samsung part EC DE 00
// 15 10, for instance, has no row here and keeps the SLC defaults. The ID is read from
// channel->nand, so it must be stored there beforehand.
void nand_timing_select(tessela_channel* channel, bool mlc) {
    uint32_t row = mlc ? NAND_TIMING_ROW_DEFAULT_MLC : NAND_TIMING_ROW_DEFAULT_SLC;
    for (uint32_t i = 0; nand_timing_table[i].cell != NAND_CELL_END; ++i) {
        // Skipping the two default rows keeps an all-zero ID from matching one of them without
        // regard to the cell type.
        if (i > NAND_TIMING_ROW_DEFAULT_MLC && !memcmp(nand_timing_table[i].id, channel->nand.id, 5)) {
            row = i;
            break;
        }
    }
    channel->nand.timing_row = row;
}

// Register of each byte field of a timing record; 0 for the bytes that go elsewhere.
struct timing_byte_reg {
    uint8_t byte;
    uint16_t reg;
};
// Bytes 18 to 20 and 23 to 25 are absent because nand_timing_program packs them into the tsel and
// tmisc words.
static const timing_byte_reg timing_byte_regs[] = {
    {4, 0xB8}, {6, 0xBC}, {5, 0x108}, {7, 0xC0}, {8, 0xC4}, {9, 0xB0}, {11, 0xB4}, {10, 0xF0},
    {12, 0xC8}, {13, 0xCC}, {14, 0xF4}, {15, 0xF8}, {16, 0x10C}, {17, 0x114}, {21, 0x118}, {22, 0x1604},
};

static uint32_t timing_byte(const nand_interface_timing* record, uint32_t index) {
    return (uint32_t)(int32_t)record->bytes[index];
}

// Writes the record of the current interface mode and the operation times of the selected row. It
// has to be run again after a change of clock, mode or row, because the tick counts are computed
// here once.
void nand_timing_program(tessela_channel* channel) {
    tessela_nand_part* nand = &channel->nand;
    // The modulo keeps an out-of-range mode inside the table.
    const nand_interface_timing* record = &nand->timing[nand->interface_mode % NAND_IF_MODES];
    const nand_timing_row* row = &nand_timing_table[nand->timing_row];
    const uint32_t hz = nand->tick_hz ? nand->tick_hz : NAND_DEFAULT_TICK_HZ;
    for (const timing_byte_reg& field : timing_byte_regs) {
        reg_write(channel, field.reg, timing_byte(record, field.byte));
    }
    // Three bytes packed at different widths: the middle one starts at bit 4 and the last at bit
    // 8. The first default record holds 4, 0 and 1 here, giving 0x104.
    reg_write(channel, NAND_REG_TSEL, timing_byte(record, 18) + timing_byte(record, 19) * 16 + timing_byte(record, 20) * 256);
    reg_write(channel, NAND_REG_TMISC,
              timing_byte(record, 25) + timing_byte(record, 24) * 256 + timing_byte(record, 23) * 65536);
    auto ns_value = [&](uint32_t field) { return nand_ns_register_value((uint32_t)record->ns[field], hz); };
    reg_write(channel, NAND_REG_TDELAY1, ns_value(NAND_NS_TDELAY1));
    reg_write(channel, NAND_REG_TFEAT, ns_value(NAND_NS_TFEAT));
    reg_write(channel, NAND_REG_TADL_NS, ns_value(NAND_NS_TADL));
    // Two counts share the register, so the first must stay below 256 to keep out of the second;
    // nand_print_timings splits them the same way.
    reg_write(channel, NAND_REG_TWRITE, ns_value(NAND_NS_TWRITE0) + ns_value(NAND_NS_TWRITE1) * 256);
    reg_write(channel, NAND_REG_BUS_HOLD, record->bus_hold);
    nand->bus_hold = record->bus_hold;
    // With command timeouts off, only the first NAND_TIMING_PRINTED times are written and the
    // registers after them keep their contents.
    const uint32_t times = nrv_param_use_command_timeouts ? NAND_TIMING_TIMES : NAND_TIMING_PRINTED;
    for (uint32_t i = 0; i < times; ++i) {
        reg_write(channel, NAND_REG_TIMES + 4 * i, ceil_ticks(row->ns[i], hz));
    }
}

// Treats the two registers as counts of 5 ns with one extra count for the whole cycle. Readings of
// 2 and 0 give 15 ns, hence 66 MHz, and 66 MBps on a one-byte bus after integer division. The
// extra 5 also keeps the divisor from being zero when both registers read 0.
static void print_pair(tessela_channel* channel, const char* format, uint32_t offset_a, uint32_t offset_b,
                       uint32_t bus_bytes) {
    const int a = (int)reg_read(channel, offset_a), b = (int)reg_read(channel, offset_b);
    const int ns = (a + b) * 5 + 5;
    knrv_print(format, KNRV_LEVEL_VERBOSE, channel->name, a, b, ns, 1000 / ns, (int)(bus_bytes * 1000) / ns);
}

// Converts back with rounding up, so the figure can exceed the table value: at 83333333 Hz, 25000
// ns is programmed as 2084 ticks and printed as 25009 ns.
static void print_ticks(tessela_channel* channel, const char* format, uint32_t offset) {
    const uint32_t ticks = reg_read(channel, offset);
    const uint32_t hz = channel->nand.tick_hz ? channel->nand.tick_hz : NAND_DEFAULT_TICK_HZ;
    const uint64_t ns = ((uint64_t)ticks * 1000000000ull + hz - 1) / hz;
    knrv_print(format, KNRV_LEVEL_VERBOSE, channel->name, (int)ticks, (int)ns);
}

void nand_print_timings(tessela_channel* channel, uint32_t bus_bytes) {
    const char* name = channel->name;
    print_pair(channel, "%s: tcmd   (%d,%d) %dns %dMhz %dMBps\n", 0xB0, 0xB4, bus_bytes);
    print_pair(channel, "%s: taddr  (%d,%d) %dns %dMhz %dMBps\n", 0xC8, 0xCC, bus_bytes);
    print_pair(channel, "%s: tread  (%d,%d) %dns %dMhz %dMBps\n", 0xB8, 0xBC, bus_bytes);
    print_pair(channel, "%s: twrite (%d,%d) %dns %dMhz %dMBps\n", 0xC0, 0xC4, bus_bytes);
    knrv_print("%s: tce    (%d,%d)\n", KNRV_LEVEL_VERBOSE, name, (int)reg_read(channel, 0xF4), (int)reg_read(channel, 0xF8));
    knrv_print("%s: tsel (0x%08x)\n", KNRV_LEVEL_VERBOSE, name, reg_read(channel, NAND_REG_TSEL));
    knrv_print("%s: bus_hold (%d)\n", KNRV_LEVEL_VERBOSE, name, (int)reg_read(channel, NAND_REG_BUS_HOLD));
    knrv_print("%s: tcmd00 (%d)  tread00(%d)\n", KNRV_LEVEL_VERBOSE, name, (int)reg_read(channel, 0xF0),
               (int)reg_read(channel, 0x108));
    knrv_print("%s: tccs   (%d)\n", KNRV_LEVEL_VERBOSE, name, (int)reg_read(channel, 0x10C));
    knrv_print("%s: tadl (%d) tdbsy(%d) tcad(%d)\n", KNRV_LEVEL_VERBOSE, name, (int)reg_read(channel, 0x114),
               (int)reg_read(channel, 0x118), (int)(reg_read(channel, NAND_REG_TCAD) & 7));
    knrv_print("%s: tmisc  (0x%08x)\n", KNRV_LEVEL_VERBOSE, name, reg_read(channel, NAND_REG_TMISC));
    // nand_timing_program writes these delays in every case, but they are printed only for a
    // channel with equalisation enabled.
    if (channel->nand.eq.enable) {
        const uint32_t twrite = reg_read(channel, NAND_REG_TWRITE);
        knrv_print("%s: tdelay1  (%d) tfeat (%d) tadl (%d) twrite0 (%d) twrite1 (%d)\n", KNRV_LEVEL_VERBOSE, name,
                   (int)reg_read(channel, NAND_REG_TDELAY1), (int)reg_read(channel, NAND_REG_TFEAT),
                   (int)reg_read(channel, NAND_REG_TADL_NS), (int)(twrite & 0xFF), (int)(twrite >> 8));
    }
    print_ticks(channel, "%s: tREAD  ticks (%d) ns (%d)\n", 0x90);
    print_ticks(channel, "%s: tPROG  ticks (%d) ns (%d)\n", 0x94);
    print_ticks(channel, "%s: tERASE ticks (%d) ns (%d)\n", 0x98);
    print_ticks(channel, "%s: tSTAT  ticks (%d) ns (%d)\n", 0xA0);
}

// The write goes to every target of the first chip select, while the read-back covers pad 0 of
// target 1, so a true result speaks for that chip alone.
bool nand_feature_verify(tessela_channel* channel, uint8_t feature, uint8_t value) {
    nand_set_feature(channel, feature, value);
    return nand_get_feature(channel, feature) == value;
}

// ---- Bus clock ----

#define DRP_READ 0x180u
// DRP_READ and DRP_WRITE both contain this bit, so sending it alone withdraws the request while
// the address stays selected.
#define DRP_SELECT 0x80u
#define DRP_WRITE 0x380u
#define DRP_READY 0x10000u
#define DRP_LOCKED 0x20000u
// The same bit as DRP_SELECT after its shift by 16. Every command drp_update sends therefore keeps
// it set, and it falls only with the zero written at the end of nand_set_clock.
#define DRP_HOLD 0x800000u
#define DRP_POLLS 1000u
#define DRP_POLL_US 10u

// Polls at once and then after each 10 us delay, giving up after 1000 tries, about 10 ms.
static bool drp_wait(tessela_channel* channel, uint32_t bit) {
    for (uint32_t i = 0; i < DRP_POLLS; ++i) {
        if (reg_read(channel, NAND_REG_DRP_STATUS) & bit) {
            return true;
        }
        knrv_reg_delay_us(DRP_POLL_US);
    }
    return false;
}

// Read-modify-write of one 16-bit clock manager register. Bits outside mask keep their old value,
// while value is merged without masking and so must lie inside mask. With mask 0xEFFF, old
// contents 0x1041 and value 0x0187, the result is 0x1187.
static bool drp_update(tessela_channel* channel, uint32_t address, uint32_t value, uint32_t mask) {
    reg_write(channel, NAND_REG_DRP_CMD, (address | DRP_READ) << 16);
    reg_write(channel, NAND_REG_DRP_CMD, (address | DRP_SELECT) << 16);
    if (!drp_wait(channel, DRP_READY)) {
        return false;
    }
    // The status register carries the data just read in its low 16 bits, below the ready and
    // locked flags.
    const uint32_t old = reg_read(channel, NAND_REG_DRP_STATUS) & 0xFFFFu;
    const uint32_t next = (value | (old & ~mask)) & 0xFFFFu;
    reg_write(channel, NAND_REG_DRP_CMD, (address | DRP_WRITE) << 16 | next);
    reg_write(channel, NAND_REG_DRP_CMD, (address | DRP_SELECT) << 16 | next);
    return drp_wait(channel, DRP_READY);
}

// Reprograms the bus clock; period and delay are in picoseconds. The period must be a whole number
// of nanoseconds and the delay a multiple of 125 ps, the finest step the phase fields can express.
// The recorded rate and clock settings change only on success. interface_mode must already be set,
// because it selects the clock mode bits.
int nand_set_clock(tessela_channel* channel, uint32_t period, uint32_t delay, uint32_t code, bool phase) {
    if (period == 0) {
        knrv_print(NAND_MSG_CLOCK_PERIOD, KNRV_LEVEL_ERROR, channel->name, period);
        return -1;
    }
    if (period % 1000) {
        knrv_print(NAND_MSG_MMCM_PERIOD, KNRV_LEVEL_ERROR, channel->name, period);
        return -1;
    }
    if (delay % 125) {
        knrv_print(NAND_MSG_MMCM_DELAY, KNRV_LEVEL_ERROR, channel->name, delay);
        return -1;
    }
    uint32_t quarter = period / 4, extra = 0;
    // The second output is normally shifted by a quarter period. With phase set, it moves to three
    // quarters when the delay falls outside the middle half of the period: at 13000 ps and a delay
    // of 1750, which is below 3250, the shift becomes 9750.
    if (phase && (delay <= period / 4 || delay >= period * 3 / 4)) {
        quarter = period * 3 / 4;
        extra = 4;
    }
    // Splits the shift into whole nanoseconds and eighths: 9750 ps is 9 whole and 6 eighths.
    // Nothing is lost, since a quarter of a whole-nanosecond period is a multiple of 250 ps.
    const uint32_t eighths = (quarter % 1000) / 125, whole = quarter / 1000;
    const uint32_t mode = channel->nand.interface_mode;
    const uint32_t mode_bits = mode == NAND_IF_NVDDR ? 1u : mode == NAND_IF_TOGGLE ? 2u : 0u;
    // A code of 0xFF stands for none and leaves bits 4 and up clear. Code 5 in toggle mode with
    // the extra bit gives 2 | 84 = 0x56.
    reg_write(channel, NAND_REG_CLOCK_MODE, mode_bits | (code == 0xFF ? extra : code * 16 + extra));
    reg_write(channel, NAND_REG_DRP_CMD, DRP_HOLD);
    // High and low times in nanoseconds add up to the period, and the high time takes the odd one:
    // 13000 ps gives low 6, high 7 and odd 1.
    const uint32_t low = period / 2000, odd = period % 2000 ? 1u : 0u, high = low + odd;
    // Registers 0x0A to 0x0F form three pairs with the same high and low counts: the first output
    // has no shift, the second the quarter shift and the third the requested delay. The masks
    // preserve bit 12 of the first register of a pair and the top six bits of the second.
    const struct {
        uint32_t address, value, mask;
    } writes[] = {
        {0x28, 0xFFFF, 0xFFFF},
        {0x0A, low << 6 | high, 0xEFFF},
        {0x0B, odd << 7, 0x3FF},
        {0x0C, high | low << 6 | eighths << 13, 0xEFFF},
        {0x0D, whole | odd << 7, 0x3FF},
        {0x0E, high | low << 6 | ((delay % 1000) / 125) << 13, 0xEFFF},
        {0x0F, delay / 1000 | odd << 7, 0x3FF},
    };
    // A failed update is only noted here, so that the hold is still released and the lock awaited
    // before the function returns.
    bool written = true;
    for (const auto& w : writes) {
        if (!drp_update(channel, w.address, w.value, w.mask)) {
            written = false;
            break;
        }
    }
    reg_write(channel, NAND_REG_DRP_CMD, 0);
    if (!drp_wait(channel, DRP_LOCKED)) {
        return -1;
    }
    if (!written) {
        knrv_print(NAND_MSG_DRP_CLOCK, KNRV_LEVEL_ERROR, channel->name);
        return -1;
    }
    // From here on nanoseconds convert at the new rate; 13000 ps gives 76923076 Hz.
    channel->nand.tick_hz = (uint32_t)(1000000000000ull / period);
    channel->nand.cycle_hz = channel->nand.tick_hz;
    channel->nand.clock_period_ps = period;
    channel->nand.clock_delay_ps = delay;
    channel->nand.clock_code = code;
    return 0;
}

// Without a programmable clock this succeeds and leaves the rate as nand_identify found it.
static int nand_clock_setup(tessela_channel* channel, uint32_t period, uint32_t delay, uint32_t code) {
    if (!channel->nand.fw_programmable_clock) {
        return 0;
    }
    // The first two entries go together, so a delay override counts only with a non-zero period;
    // the third replaces the code on its own.
    const uint16_t* overrides = channel->board.mid.timing_override;
    if (overrides[0]) {
        period = overrides[0];
        delay = overrides[1];
    }
    if (overrides[2]) {
        code = overrides[2];
    }
    return nand_set_clock(channel, period, delay, code, channel->nand.fw_clock_phase != 0);
}

static int nand_onfi_setup(tessela_channel* channel, uint32_t period, uint32_t delay, uint32_t code) {
    if (channel->nand.fw_sync_interface) {
        // The mode follows the period from the part table, even when a board override later
        // changes the clock.
        int mode = nand_onfi_timing_mode(period);
        if (mode < 0) {
            knrv_print(NAND_MSG_ONFI_TIMING, KNRV_LEVEL_ERROR, channel->name);
            mode = 0;
        }
        nand_set_feature(channel, NAND_FEATURE_TIMING_MODE, (uint8_t)(mode | NAND_ONFI_SYNC));
        // Set ahead of nand_clock_setup, which derives the clock mode bits from it.
        channel->nand.interface_mode = NAND_IF_NVDDR;
        channel->data_rate_factor = 2;
    } else {
        nand_set_feature(channel, NAND_FEATURE_TIMING_MODE, NAND_ONFI_ASYNC_MODE4);
    }
    return nand_clock_setup(channel, period, delay, code);
}

// ---- Decoders ----

static const nand_part_entry* find_part(const uint8_t id[5]) {
    for (const nand_part_entry& part : nand_parts) {
        if (!memcmp(part.id, id, 5)) {
            return &part;
        }
    }
    return nullptr;
}

// Clears the whole profile except enable, which was set elsewhere and has to survive. Reads planes
// to choose the ONFi upload word, so apply_part settles the planes first.
static void store_eq_profile(tessela_channel* channel, bool toshiba) {
    dyneq_profile* eq = &channel->nand.eq;
    const uint8_t enable = eq->enable;
    memset(eq, 0, sizeof(*eq));
    eq->enable = enable;
    eq->thresholds = EQ_THRESHOLDS;
    eq->offset_step = 1;
    if (toshiba) {
        eq->upload_word = EQ_UPLOAD_TOSHIBA;
        memcpy(eq->commands, eq_toshiba_commands, sizeof(eq->commands));
        eq->min_offset = -25;
        eq->max_offset = 25;
        eq->sweep_start = -15;
        eq->sweep_end = 12;
        eq->sweep_step = 3;
        eq->default_delta = 0;
    } else {
        eq->upload_word = channel->nand.planes == 2 ? EQ_UPLOAD_ONFI_TWO_PLANES : EQ_UPLOAD_ONFI_ONE_PLANE;
        memcpy(eq->commands, eq_onfi_commands, sizeof(eq->commands));
        eq->min_offset = -50;
        eq->max_offset = 50;
        eq->sweep_start = -24;
        eq->sweep_end = 12;
        eq->sweep_step = 2;
        eq->default_delta = -8;
    }
}

// Zero forbids two planes for every maker. For Samsung and Toshiba, 1 permits them, a larger value
// permits only MLC Samsung parts or the Toshiba equalisation part, and a negative value forbids
// them. For the other makers any non-zero setting permits them, negative ones included.
static bool two_planes_permitted(tessela_channel* channel, const nand_part_entry* part) {
    const int32_t setting = channel->board.mid.dual_plane;
    switch (part->id[0]) {
    case NAND_MAKER_SAMSUNG:
        if (part->page == 2048) {
            return false;
        }
        return setting == MID_PLANE_ON || (setting > MID_PLANE_ON && part->mlc);
    case NAND_MAKER_TOSHIBA:
        return setting == MID_PLANE_ON || (setting > MID_PLANE_ON && !memcmp(part->id, toshiba_eq_part, 5));
    default:
        return setting != MID_PLANE_OFF;
    }
}

static uint32_t transfer_pads(tessela_channel* channel) {
    return channel->geometry.total_pads ? channel->geometry.total_pads : 1u;
}

// Applies a supported part's table row to the channel.
static void apply_part(tessela_channel* channel, const nand_part_entry* part) {
    tessela_nand_part* nand = &channel->nand;
    nand->cell = part->mlc ? NAND_CELL_MLC : NAND_CELL_SLC;
    nand->page_bytes = part->page;
    nand->spare_bytes = part->spare;
    nand->raw_page_bytes = part->page + part->spare;
    nand->log2_pages_per_block = log2_of(part->pages_per_block);
    nand->block_address_bits = part->block_address_bits;
    nand->luns = part->luns;
    nand->remap_split = part->remap_split;
    nand->page_pair = (part->marks & PART_PAIRED) ? nand_page_pair : nullptr;
    nand->reserved_page = (part->marks & PART_RESERVED_PAGE) ? 1 : 0;
    nand_timing_select(channel, part->mlc != 0);
    // Two planes move two raw pages per pad at a time, so the buffer must hold both. Page size and
    // pad count appear on both sides, so the outcome depends on NAND_XFER_BUFFER_PAGES_PER_PAD
    // being at least 2.
    const uint64_t buffer = (uint64_t)NAND_XFER_BUFFER_PAGES_PER_PAD * nand->raw_page_bytes * transfer_pads(channel);
    const bool fits = buffer >= (uint64_t)nand->raw_page_bytes * transfer_pads(channel) * 2;
    if ((part->marks & PART_TWO_PLANE) && fits && two_planes_permitted(channel, part)) {
        nand->planes = 2;
        nand->two_plane_kind = part->two_plane_kind;
    } else {
        nand->planes = 1;
        nand->two_plane_kind = 0;
    }
    // A block now spans both planes, so 4152 blocks become 2076 double-sized ones.
    nand->blocks = part->blocks / nand->planes;
    if (part->marks & PART_EQUALISATION) {
        store_eq_profile(channel, part->id[0] == NAND_MAKER_TOSHIBA);
    } else {
        nand->eq.enable = 0;
    }
}

static void log_unsupported(tessela_channel* channel, const char* format, const uint8_t* id) {
    knrv_print(format, KNRV_LEVEL_ERROR, channel->name, "", id[0], id[1], id[2], id[3], id[4]);
}

static const uint32_t samsung_spare_sizes[8] = {0, 128, 218, 400, 436, 512, 640, 0};

static int decode_samsung(tessela_channel* channel, const uint8_t* id) {
    const nand_part_entry* part = find_part(id);
    if (!part) {
        // This branch only explains the refusal in the log; an unlisted part is refused whatever
        // its spare size turns out to be.
        if ((id[1] == 0xD5 || id[1] == 0xD7 || id[1] == 0xDE) && (id[2] & 0x80)) {
            // Bits 2 and 3 of the fourth ID byte form the low part of the index and bit 6 the top:
            // 0x7A gives 2 + 4 = 6, a spare of 640 bytes.
            const uint32_t index = ((id[3] >> 2) & 3u) | ((id[3] & 0x40) ? 4u : 0u);
            const uint32_t spare = samsung_spare_sizes[index];
            if (!spare) {
                knrv_print(NAND_MSG_SPARE_ENCODING, KNRV_LEVEL_ERROR, channel->name, id[3]);
            } else if (spare > 448) {
                knrv_print(NAND_MSG_SPARE_TOO_LARGE, KNRV_LEVEL_ERROR, channel->name, (int)spare);
            }
        }
        return NAND_IDENT_REFUSED;
    }
    // SLC mode is switched on only in decode_onfi, so a request for it cannot be met here.
    if (channel->board.mid.nand_slc_mode == 1) {
        return NAND_IDENT_REFUSED;
    }
    apply_part(channel, part);
    return 0;
}

static int decode_toshiba(tessela_channel* channel, const uint8_t* id) {
    const nand_part_entry* part = find_part(id);
    if (!part) {
        log_unsupported(channel, NAND_MSG_UNSUPPORTED_TOSHIBA, id);
        return NAND_IDENT_REFUSED;
    }
    if (channel->board.mid.nand_slc_mode == 1) {
        return NAND_IDENT_REFUSED;
    }
    apply_part(channel, part);
    if (!memcmp(id, toshiba_eq_part, 5)) {
        tessela_nand_part* nand = &channel->nand;
        nand->option_one_cs = TOSHIBA_OPTION_ONE_CS;
        nand->option_two_cs = TOSHIBA_OPTION_TWO_CS;
        // A zero time becomes a zero register value in nand_timing_program. The change touches
        // this channel's copy of the toggle record only.
        nand->timing[NAND_IF_TOGGLE].ns[NAND_NS_TDELAY1] = 0;
        nand->timing[NAND_IF_TOGGLE].ns[NAND_NS_TFEAT] = 0;
        nand->timing[NAND_IF_TOGGLE].ns[NAND_NS_TADL] = 0;
        const uint32_t targets = channel->first_cs_banks ? channel->first_cs_banks : 1u;
        // The commands come from the profile that apply_part has just stored. Each one goes to all
        // targets before the next is sent, and a zero bank count still reaches target 1.
        for (uint32_t i = 0; i < 2; ++i) {
            nand_direct_commands(channel, nand->eq.commands[EQ_TOSHIBA_ENTRY_FIRST + i], targets);
        }
    }
    return 0;
}

// Micron and Intel: the SLC-mode feature and the per-part features.
static int decode_onfi(tessela_channel* channel, const uint8_t* id, bool intel) {
    const nand_part_entry* part = find_part(id);
    if (!part) {
        if (intel) {
            log_unsupported(channel, NAND_MSG_UNSUPPORTED_INTEL, id);
        }
        return NAND_IDENT_REFUSED;
    }
    const int32_t slc_mode = channel->board.mid.nand_slc_mode;
    if (slc_mode == 1 && !(part->marks & PART_SLC_FEATURE)) {
        return NAND_IDENT_REFUSED;
    }
    // Intel parts with equalisation are accepted only when nand_slc_mode is -1.
    if (intel && (part->marks & PART_EQUALISATION) && slc_mode != -1) {
        return NAND_IDENT_REFUSED;
    }
    apply_part(channel, part);
    tessela_nand_part* nand = &channel->nand;
    if (!intel && reg_read(channel, NAND_REG_PLATFORM_VERSION) == MICRON_PLATFORM_FEATURE_10) {
        nand_set_feature(channel, NAND_FEATURE_PROGRAM_10, 1);
        (void)nand_get_feature(channel, NAND_FEATURE_PROGRAM_10);
    }
    if (part->marks & PART_SLC_FEATURE) {
        // Value 2 selects MLC operation and 0 selects SLC; any other setting leaves the feature
        // alone. A failed read-back refuses the part, since its geometry would otherwise be in
        // doubt.
        if (slc_mode == 0) {
            if (!nand_feature_verify(channel, NAND_FEATURE_SLC_MODE, 2)) {
                return NAND_IDENT_REFUSED;
            }
        } else if (slc_mode == 1) {
            if (!nand_feature_verify(channel, NAND_FEATURE_SLC_MODE, 0)) {
                return NAND_IDENT_REFUSED;
            }
            nand->reserved_page = 0;
            nand->cell = NAND_CELL_SLC;
            nand_timing_select(channel, false);
            // SLC operation uses one page of each pair, so a block halves: 256 pages, log 8,
            // become 128, log 7.
            nand->log2_pages_per_block -= 1;
            nand->eq.enable = 0;
            memset(&nand->eq.commands, 0, sizeof(nand->eq.commands));
            nand->eq.upload_word = 0;
            nand->eq.thresholds = 0;
        }
    }
    // Micron parts qualify by page size, Intel parts by the fourth ID byte. Bypassing ECC leaves
    // the feature as it was.
    bool feature_92 = !intel && part->page == 8192;
    if (intel) {
        for (uint8_t byte3 : intel_feature_92_parts) {
            feature_92 = feature_92 || id[3] == byte3;
        }
    }
    if (feature_92 && !nrv_param_bypass_ecc) {
        nand_set_feature(channel, NAND_FEATURE_92, 0);
    }
    if (intel && (id[3] == 0x27 || id[3] == 0xA7) && part->page == 8192 && !part->mlc) {
        nand->timing[NAND_IF_ASYNC].bytes[TIMING_TADDR1] = 5;
        nand->timing[NAND_IF_ASYNC].bytes[TIMING_TWRITE0] = 3;
    }
    // Patched for every ONFi part, but it takes effect only if nand_onfi_setup goes on to select
    // this mode.
    nand->timing[NAND_IF_NVDDR].bytes[TIMING_TMISC_HIGH] = 1;
    nand->timing[NAND_IF_NVDDR].bytes[TIMING_TMISC_LOW] = 0;
    return 0;
}

static const uint32_t hynix_spare_sizes[8] = {128, 224, 448, 0, 0, 0, 0, 0};

// Only logs why the ID cannot be decoded; nand_identify refuses Hynix parts in any case. A fourth
// byte of 0x9A gives block code 1 + 4 = 5, which is accepted, and spare code 2, which is 448
// bytes.
static void decode_hynix(tessela_channel* channel, const uint8_t* id) {
    const uint32_t block_code = ((id[3] >> 4) & 3u) | ((id[3] & 0x80) ? 4u : 0u);
    if (block_code == 3 || block_code > 5) {
        knrv_print(NAND_MSG_BLOCK_ENCODING, KNRV_LEVEL_ERROR, channel->name, id[3]);
        return;
    }
    const uint32_t spare_code = ((id[3] >> 2) & 3u) | ((id[3] & 0x40) ? 4u : 0u);
    if (!hynix_spare_sizes[spare_code]) {
        knrv_print(NAND_MSG_SPARE_ENCODING, KNRV_LEVEL_ERROR, channel->name, id[3]);
    }
}

// Returns 0 once the channel is set up, or NAND_IDENT_REFUSED. A refusal can come after
// channel->nand has been partly filled in, so its fields are to be relied on only after 0.
int nand_identify(tessela_channel* channel, const uint8_t id[5]) {
    tessela_nand_part* nand = &channel->nand;
    // Stored first because nand_timing_select matches against this copy during decoding.
    memcpy(nand->id, id, 5);
    nand->maker = id[0];
    nand->interface_mode = NAND_IF_ASYNC;
    channel->data_rate_factor = 1;
    nand->option_one_cs = nand->option_two_cs = 0;
    const uint32_t tick = reg_read(channel, NAND_REG_TICK_CLOCK);
    const uint32_t cycle = reg_read(channel, NAND_REG_CYCLE_CLOCK);
    // A zero reading falls back to the default rate, so the tick conversions do not divide by
    // zero. nand_set_clock may replace both rates later.
    nand->tick_hz = tick ? tick : NAND_DEFAULT_TICK_HZ;
    nand->cycle_hz = cycle ? cycle : NAND_DEFAULT_CYCLE_HZ;

    uint32_t interface = 0;
    if (id[0] == NAND_MAKER_MICRON) {
        interface = NAND_INTERFACE_MICRON;
    } else if (id[0] == NAND_MAKER_INTEL) {
        interface = NAND_INTERFACE_INTEL;
    }
    reg_write(channel, NAND_REG_INTERFACE, interface);

    // May be null for an unlisted ID. The decoders repeat this lookup and refuse in that case, so
    // part is dereferenced only after they have returned 0.
    const nand_part_entry* part = find_part(id);
    int rc;
    switch (id[0]) {
    case NAND_MAKER_SAMSUNG:
    case NAND_MAKER_TOSHIBA:
        rc = id[0] == NAND_MAKER_SAMSUNG ? decode_samsung(channel, id) : decode_toshiba(channel, id);
        if (rc) {
            return rc;
        }
        // The toggle mode has to be in place before the clock set-up, as the clock mode bits
        // depend on it.
        if (nand->fw_sync_interface) {
            nand->interface_mode = NAND_IF_TOGGLE;
            channel->data_rate_factor = 2;
        }
        if (nand_clock_setup(channel, part->period_ps, part->delay_ps, part->code)) {
            return NAND_IDENT_REFUSED;
        }
        break;
    case NAND_MAKER_MICRON:
    case NAND_MAKER_INTEL:
        rc = decode_onfi(channel, id, id[0] == NAND_MAKER_INTEL);
        if (rc) {
            return rc;
        }
        if (nand_onfi_setup(channel, part->period_ps, part->delay_ps, part->code)) {
            return NAND_IDENT_REFUSED;
        }
        break;
    case NAND_MAKER_HYNIX:
        decode_hynix(channel, id);
        return NAND_IDENT_REFUSED;
    case NAND_MAKER_SANDISK:
        if (memcmp(id, sandisk_known_part, 5)) {
            log_unsupported(channel, NAND_MSG_UNSUPPORTED_SANDISK, id);
        }
        return NAND_IDENT_REFUSED;
    default:
        knrv_print(NAND_MSG_UNKNOWN_MAKER, KNRV_LEVEL_ERROR, channel->name, id[0]);
        return NAND_IDENT_REFUSED;
    }
    // Reached only by accepted parts, so a refusal leaves the channel's geometry and remap hook as
    // they were.
    nand->controller_config |= CONFIG_IDENTIFIED | (id[0] == NAND_MAKER_TOSHIBA ? CONFIG_TOSHIBA : 0u);
    channel->two_plane_mode = nand->two_plane_kind;
    channel->geometry.planes = nand->planes;
    channel->log2_pages_per_block = nand->log2_pages_per_block;
    channel->block_address_bits = nand->block_address_bits;
    channel->cmd_hooks.block_remap = nand->remap_split ? nand_block_remap : nullptr;
    return 0;
}
