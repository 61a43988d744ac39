// What the NAND identification finds out about a channel's NAND part: geometry, cell type, operation
// times, bus clock and interface, and the read-threshold equalisation profile of parts that have one.
#pragma once

#include <cstdint>

struct tessela_channel;

// Interface modes of the NAND bus.
#define NAND_IF_ASYNC 0u
#define NAND_IF_TOGGLE 1u
#define NAND_IF_NVDDR 2u
#define NAND_IF_MODES 3u

// One interface mode's bus timing: bytes 4-25 in cycles of the controller's timing clock, then five
// times in ns and the bus hold word.
#define NAND_TIMING_BYTES 26u
#define NAND_TIMING_NS_FIELDS 5u
struct nand_interface_timing {
    int8_t bytes[NAND_TIMING_BYTES];    // byte 0: the record's interface mode
    int16_t ns[NAND_TIMING_NS_FIELDS];  // tdelay1, tfeat, tadl, twrite0, twrite1
    uint32_t bus_hold;
};
static_assert(sizeof(nand_interface_timing) == 40);
static_assert(__builtin_offsetof(nand_interface_timing, ns) == 26);
static_assert(__builtin_offsetof(nand_interface_timing, bus_hold) == 36);

// Indexes of the ns fields.
#define NAND_NS_TDELAY1 0u
#define NAND_NS_TFEAT 1u
#define NAND_NS_TADL 2u
#define NAND_NS_TWRITE0 3u
#define NAND_NS_TWRITE1 4u

// Read-threshold equalisation profile of a part.
#define DYNEQ_PROFILE_COMMAND_BYTES 16u
struct dyneq_profile {
    uint8_t enable;
    uint32_t upload_word;
    uint8_t commands[DYNEQ_PROFILE_COMMAND_BYTES];
    uint8_t thresholds;             // per pad
    int8_t min_offset;
    int8_t max_offset;
    int8_t offset_step;
    int8_t sweep_start;
    int8_t sweep_end;
    int8_t sweep_step;
    int8_t default_delta;
};

#define NAND_CELL_SLC 0u
#define NAND_CELL_MLC 1u

#define NAND_ID_AREA_BYTES 8u

struct tessela_nand_part {
    uint8_t id[5];
    uint8_t id_area[NAND_ID_AREA_BYTES];  // as read at bring-up: the five ID bytes and the three after them
    uint32_t maker;
    uint32_t cell;                  // NAND_CELL_*
    uint32_t page_bytes;            // data bytes of a pad page
    uint32_t spare_bytes;
    uint32_t raw_page_bytes;
    uint32_t log2_pages_per_block;
    uint32_t blocks;                // divided by the planes in use
    uint32_t block_address_bits;    // log2 of the row block address space
    uint32_t luns;                  // per target
    uint32_t planes;                // 1 or 2
    uint32_t two_plane_kind;        // 0 none, 1-3
    uint32_t (*page_pair)(uint32_t k, uint32_t n, uint32_t upper);  // none for parts without pairing
    uint32_t remap_split;           // 0: no block remap
    uint32_t interface_mode;        // NAND_IF_*
    nand_interface_timing timing[NAND_IF_MODES];
    uint32_t timing_row;            // of the timing table
    uint32_t clock_period_ps;
    uint32_t clock_delay_ps;
    uint32_t clock_code;
    uint32_t tick_hz;               // operation times are counted in it
    uint32_t cycle_hz;
    uint32_t bus_hold;              // as last programmed
    uint8_t reserved_page;
    uint8_t option_one_cs;          // controller option values, bits 5-9 of the configuration word
    uint8_t option_two_cs;
    uint32_t controller_config;     // bits the identification adds to the controller configuration word
    // What the firmware offers, read by the hardware initialisation before identification.
    uint8_t fw_programmable_clock;
    uint8_t fw_sync_interface;
    uint8_t fw_clock_phase;
    dyneq_profile eq;
};
