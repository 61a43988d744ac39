// The map of a channel's logical erase blocks: one row per EB with its usable pads, parity pad and the
// page sizes derived from them, which the data path's address arithmetic reads on every I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/channel.h"

// Row status.
#define LEBMAP_ROW_NORMAL 0u
#define LEBMAP_ROW_COPY 1u      // holds a copy of the LEB map
#define LEBMAP_ROW_RETIRED 2u

// Row flags.
#define LEBMAP_ROW_HEADER_BAD 0x1u       // media header unreadable or invalid
#define LEBMAP_ROW_SCRAMBLE_FIXED 0x2u
#define LEBMAP_ROW_SCRAMBLE_SEEDED 0x4u

#define LEBMAP_NO_PARITY_PAD 0xFFFFFFFFu
#define LEBMAP_NO_COPY_EB 0xFFFFu

// One per EB. Its words are exported raw by the LEB-map controls, so the layout is fixed.
struct lebmap_row {
    int16_t header_id;                                      // 0 none, 0xFFFF erased
    uint32_t plane_mask[TESSELA_MAX_BANKS][TESSELA_MAX_PLANES];  // pads usable for data
    uint32_t parity_pad[TESSELA_MAX_BANKS];                 // LEBMAP_NO_PARITY_PAD for none
    uint32_t data_mask[TESSELA_MAX_BANKS];                  // plane-0 mask less the parity pad
    uint32_t good_mask[TESSELA_MAX_BANKS];                  // pads not retired
    uint8_t status;                                         // LEBMAP_ROW_*
    uint8_t flags;                                          // LEBMAP_ROW_HEADER_BAD ...
    uint8_t full_size;                                      // never loses its last-word-line pages
    uint32_t raw_page_bytes[TESSELA_MAX_BANKS];             // raw bytes of a bank page (all planes)
    uint32_t data_page_bytes[TESSELA_MAX_BANKS];
    uint32_t plane_raw_bytes[TESSELA_MAX_BANKS][TESSELA_MAX_PLANES];  // each plane's share of the raw bytes
};
static_assert(sizeof(lebmap_row) == 296);
static_assert(offsetof(lebmap_row, plane_mask) == 4);
static_assert(offsetof(lebmap_row, parity_pad) == 68);
static_assert(offsetof(lebmap_row, data_mask) == 100);
static_assert(offsetof(lebmap_row, good_mask) == 132);
static_assert(offsetof(lebmap_row, status) == 164);
static_assert(offsetof(lebmap_row, flags) == 165);
static_assert(offsetof(lebmap_row, raw_page_bytes) == 42 * 4);
static_assert(offsetof(lebmap_row, data_page_bytes) == 50 * 4);
static_assert(offsetof(lebmap_row, plane_raw_bytes) == 58 * 4);

struct lebmap_copy {
    uint16_t eb;                    // LEBMAP_NO_COPY_EB for none
    uint16_t next_page;
    uint32_t offset;                // always 0
};

struct lebmap_header_images;
struct lebmap_mel_chunk;

// Where a copy's event log stands: the first byte of the RAM log not yet on that copy.
struct lebmap_mel_cursor {
    lebmap_mel_chunk* chunk;
    uint32_t offset;
};

// The RAM map of one channel (media/lebmap.h keeps it); the data path reads its rows and copy records.
struct nrv_lebmap {
    uint32_t chips_per_bank;        // total pads x planes
    uint32_t total_pads;
    uint32_t banks;
    uint32_t planes;
    uint32_t eb_count;              // rows exist below it
    uint32_t blocks_per_plane;
    uint32_t geometry_word;
    volatile uint8_t needs_rewrite[2]; // set by completions while a sync may write the copy
    int32_t valid[2];
    lebmap_copy copy[2];
    lebmap_header_images* header_images;
    lebmap_mel_chunk* mel_first;    // embedded in the map's allocation
    LIST_ENTRY mel_free_chunks;
    void* mel_chunk_pool;
    void* page_buffer;              // taken by swapping the pointer to null; a second user finds none
    void* verify_buffer;
    uint32_t buffer_bytes;          // of each buffer: a page, or the header pages when they are more
    lebmap_mel_cursor mel_cursor[2];
    uint8_t defer;                  // entities are appended but not written
    knrv_mutex mutex;
    bch_codec* mac_engine;
    uint32_t error_counter_entities;
    uint32_t entity_count;
    uint64_t copy_counters;
    uint32_t option;
    uint8_t full_size;
    // The owning log's write-mode operation (reduced write with a reason); none without a log.
    void (*log_write_mode)(tessela_channel* channel, uint32_t reason);
    lebmap_row rows[];
};

// The row of an EB; null for 0xffff, an EB at or beyond the row count, or a channel without a map.
lebmap_row* lebmap_get_row(tessela_channel* channel, uint32_t eb);

// Recomputes bank b of the EB's row (of row when given, else the map's) from its plane masks: parity
// pad, data-pad mask, raw and data bytes of the bank page and their split over the planes. Clears the
// EB's cached LEB sizes.
void eb_compute_bank_sizes(tessela_channel* channel, uint32_t bank, uint32_t eb, lebmap_row* row);
// Clears the EB's failure state and restores every bank's plane masks from its good-pad mask.
void eb_reset_row(tessela_channel* channel, uint32_t eb);
// Puts every row in the state of a map that knows nothing yet: ordinary, all pads good.
void lebmap_reset_rows(tessela_channel* channel);

// Sums over the banks of a row's data or raw page bytes; 0 for an EB without a row.
uint32_t eb_row_data_bytes(tessela_channel* channel, uint32_t eb);
uint32_t eb_row_raw_bytes(tessela_channel* channel, uint32_t eb);
// The bank's parity pad; LEBMAP_NO_PARITY_PAD without a row or parity.
uint32_t eb_row_parity_pad(tessela_channel* channel, uint32_t eb, uint32_t bank);
// Good pads of the EB, summed over its banks; 0 without a row.
uint32_t eb_good_pad_count(tessela_channel* channel, uint32_t eb);
