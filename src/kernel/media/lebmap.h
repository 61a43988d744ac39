// The map of a channel's logical erase blocks as media management keeps it: its two copy EBs with
// their header, load and rewrite, export and import, the reserve status, the media header at the start
// of every EB, and the media event log that the copies carry. The rows themselves are nand/lebmap_row.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nand/lebmap_row.h"

struct tessela_request;

// ---- Copy EB header (page 0 from byte ecc_chunk_size on; it continues over the pages it needs) ----

#define LEBMAP_MAGIC 0x77a54b6c47215a77ull
#define LEBMAP_VERSION 7u
#define LEBMAP_MIN_VERSION 5u
#define LEBMAP_IMAGE_BYTES 32768u
#define LEBMAP_HEADER_BYTES 32872u
#define LEBMAP_HDR_MAGIC 0u
#define LEBMAP_HDR_VERSION 8u
#define LEBMAP_HDR_COPY0 12u
#define LEBMAP_HDR_COPY1 16u
#define LEBMAP_HDR_CHIPS_PER_BANK 20u
#define LEBMAP_HDR_BANKS 24u
#define LEBMAP_HDR_PLANES 28u
#define LEBMAP_HDR_EBS 32u
#define LEBMAP_HDR_WRITE_DAY 36u
#define LEBMAP_HDR_PLANE_MASKS 40u       // u32 [8 banks][2 planes]
#define LEBMAP_HDR_IMAGE 104u
static_assert(LEBMAP_HDR_IMAGE + LEBMAP_IMAGE_BYTES == LEBMAP_HEADER_BYTES);
static_assert(LEBMAP_HDR_PLANE_MASKS + 4 * TESSELA_MAX_BANKS * TESSELA_MAX_PLANES == LEBMAP_HDR_IMAGE);

// The header image of each copy, as last written or read.
struct lebmap_header_images {
    uint8_t copy[2][LEBMAP_HEADER_BYTES];
};

// ---- Export answer: this summary, then the whole event log ----

#define LEBMAP_EXPORT_HEADER_BYTES 165u
#define LEBMAP_EXPORT_FORMAT 3u
#define LEBMAP_EXPORT_SLACK 4096u        // added to the size a too small buffer is told
#define LEBMAP_EXP_LENGTH 0u
#define LEBMAP_EXP_TOTAL_PADS 4u
#define LEBMAP_EXP_PLANES 8u
#define LEBMAP_EXP_BANKS 12u
#define LEBMAP_EXP_EBS 16u
#define LEBMAP_EXP_FORMAT 20u
#define LEBMAP_EXP_WRITE_DAY 24u
#define LEBMAP_EXP_SERIAL 28u
#define LEBMAP_EXP_SERIAL_BYTES 129u
#define LEBMAP_EXP_COPY0 157u
#define LEBMAP_EXP_COPY1 161u
static_assert(LEBMAP_EXP_COPY1 + 4 == LEBMAP_EXPORT_HEADER_BYTES);
static_assert(LEBMAP_EXP_SERIAL + LEBMAP_EXP_SERIAL_BYTES == LEBMAP_EXP_COPY0);

#define LEBMAP_WRITE_TRIES 32u
#define LEBMAP_PROBE_EBS 100u
#define LEBMAP_REDUCED_WRITE_REASON 7u

// ---- Media event log entities (little-endian, packed) ----

#define MEL_ENTITY_HEADER 4u             // u16 type, u16 length including the header
#define MEL_PAD_FAILURES 0x0001u         // +4 u16 EB, +6 u32 n, +10 n x {u16 pad, u16 EB, u32 severity}
#define MEL_PAD_VALUES 0x0005u           // +4 u16 EB, +6 tag[8], +14 tag[8], +22 u32 n, +26 n x {u16, u16}
#define MEL_ERROR_COUNTERS 0x0006u       // +4 u64 time, +12 SBEU, +16 SBEU-F, +20 MBEU
#define MEL_RETIRE_EB 0x0101u            // +4 u16 EB
#define MEL_RETIRE_PADS 0x0102u          // +4 u16 EB, +6 60-byte pad bitmap
#define MEL_ERASE_COUNT 0x0201u          // +4 u64
#define MEL_DATA_WRITTEN 0x0202u         // +4 u64 GiB written on the channel
#define MEL_TIME 0x0203u                 // +4 u64 Unix seconds
#define MEL_END 0x0321u                  // +4 u32 entity count
#define MEL_ERASED 0xFFFFu

#define MEL_PAD_FAILURES_BYTES(n) (10u + 8u * (n))
#define MEL_PAD_VALUES_BYTES(n) (26u + 4u * (n))
#define MEL_ERROR_COUNTERS_BYTES 24u
#define MEL_RETIRE_EB_BYTES 6u
#define MEL_RETIRE_PADS_BYTES 66u
#define MEL_U64_ENTITY_BYTES 12u
#define MEL_END_BYTES 8u
#define MEL_MAX_ENTITY_BYTES 3850u       // a pad-failure entity for all 480 pads
#define MEL_TAG_BYTES 8u
// The upgrade's pad-values tags. "preserved" has nine letters for an eight-byte field: the eighth
// letter ends it on the media.
#define MEL_TAG_UPGRADE "upgrade"
#define MEL_TAG_PRESERVED "preserve"

#define MEL_CHUNK_BYTES 8192u
#define MEL_CHUNK_PAYLOAD 8176u
#define MEL_MAX_ERROR_COUNTER_ENTITIES 1000u

// One RAM chunk of whole entities back to back; an entity never spans chunks.
struct lebmap_mel_chunk {
    lebmap_mel_chunk* next;
    uint32_t used;
    uint8_t pad_[4];
    uint8_t payload[MEL_CHUNK_PAYLOAD];
};
static_assert(sizeof(lebmap_mel_chunk) == MEL_CHUNK_BYTES);

// What the failure recorders pass with a wear entity; any field may say "unknown" (all ones / 0).
struct mel_wear_record {
    uint64_t erase_count;            // all ones: the EB's own
    uint64_t gib_written;            // 0: the channel's
    uint64_t unix_time;              // 0: now
};

// ---- The map ----

// 0, -12 or -22; a failure leaves the channel without a map.
int lebmap_alloc(tessela_channel* channel);
// Safe when there is none.
void lebmap_free(tessela_channel* channel);
// Forgets both copies and the event log; every row ordinary with all pads good. Takes the mutex.
void lebmap_reset(tessela_channel* channel);
// At channel start: 0, -2 no map, -5, -12, -22, -1026, -1028.
int lebmap_load(tessela_channel* channel);
// Reads the copy header of eb into image (LEBMAP_HEADER_BYTES) and checks it against the channel.
int lebmap_read_header(tessela_channel* channel, uint32_t eb, nrv_lebmap* map, uint8_t* image);

// These four run with the map's mutex held by the caller.
// Erases and lays down one copy whole: 0, -22 no EB, -30 only valid copy, -28 the copy EB is worn out,
// -12, or the write's error.
int lebmap_write_copy(nrv_lebmap* map, tessela_channel* channel, uint32_t copy);
// Brings both copies up to date, 32 tries each; a second copy that stays unwritten sets reduced write
// (reason 7). Always 0.
int lebmap_sync(tessela_channel* channel, int force);
// The sync with every try a rewrite.
int lebmap_rewrite_copies(tessela_channel* channel);
// Rewrites a copy whose log nears the end of its EB or that was marked for rewriting.
int lebmap_compact(tessela_channel* channel, uint32_t copy);

// The summary and the event log to the caller's buffer: the control's 8-byte record first, whose u32
// gives the room behind it, then the answer. 0, -14, -22, or -28 with the needed room in that word.
int lebmap_export(tessela_channel* channel, void* user_buffer);
// The 32 KiB image into both header images, both copies rewritten. The caller holds the mutex.
int lebmap_import(tessela_channel* channel, const uint8_t* image);
// Percent of pads still good against the reserve: 0 or -2 (no EBs).
int lebmap_good_pad_pct(tessela_channel* channel, uint32_t* percent);
// Forgets where the copies are: the next sync places them in EBs 0 and 1. Takes the mutex.
void lebmap_clear_reserved(tessela_channel* channel);

// ---- Media erase-block header ----

// The next header id of the channel (never 0 nor 0xFFFF; 0 in raw recovery).
uint16_t eb_header_id_next(tessela_channel* channel);
// Writes the EB's media header into the first ECC chunk of buffer and records its id and scrambler
// mode in the EB's row: 0 or -22.
int eb_mask_header_build(tessela_channel* channel, void* buffer, uint32_t eb);
// Reads and checks the EB's media header (buffer: at least ecc_chunk_size bytes): 0, -2 erased,
// another negative error (the row is then marked unreadable).
int eb_mask_header_read(tessela_channel* channel, void* buffer, uint32_t eb);
// Whether a completed read's data begins with a decodable media header.
bool eb_mask_header_check(tessela_channel* channel, tessela_request* request);
// An unfinished virtual-controller merge or split: 0, -1026 (format needed), -12, or a read error.
int lebmap_check_vc_layout(tessela_channel* channel);

// ---- Media event log ----

// A zeroed entity of type and length appended to the RAM log, or null. The caller holds the mutex.
uint8_t* mel_append(nrv_lebmap* map, uint16_t type, uint32_t length, bool preallocated);
// Empties the log.
void mel_reset(nrv_lebmap* map, bool preallocated);
// Writes the entities the copy lacks, as one write group ending its page: 0 or the write's error.
int mel_write_new(nrv_lebmap* map, tessela_channel* channel, uint32_t copy, void* page_buffer);
// Programs the copy's next page from buffer and reads it back: 0, -11 copy flagged meanwhile, -12,
// -28 the copy EB is full, or the program's error.
int lebmap_write_page(tessela_channel* channel, nrv_lebmap* map, uint32_t copy, const void* buffer);
// The entity count of the copy's last write group (-1 when it has none readable), the next page to
// write in *next_page; -5 on a read error.
int mel_find_end(tessela_channel* channel, uint32_t eb, void* buffer, uint32_t* next_page);
// Rebuilds the RAM log and the rows from the copy's log: 0 or a negative error.
int mel_replay(tessela_channel* channel, uint32_t eb, void* page_buffer, void* entity_buffer);
// Retires a pad of the EB, or the EB when its bank would fall to the pad floor: 1 pad out of service,
// 0 EB retired, -12, -22. The caller holds the mutex.
int lebmap_retire_pad(tessela_channel* channel, uint32_t eb, uint32_t pad_index);
// Erase count, data written and time entities: 1 or -12. The caller holds the mutex.
int mel_append_wear(tessela_channel* channel, uint32_t eb, const mel_wear_record* record);
// Adds the board's error counts to the channel's totals and logs them: 0, -7 too many such entities,
// -12, -22. Takes the mutex.
int lebmap_add_error_counters(tessela_channel* channel, uint64_t unix_time, uint32_t sbeu, uint32_t sbeu_f,
                              uint32_t mbeu);

// The first page of a copy EB that carries the event log: the header pages come before it.
uint32_t lebmap_mel_first_page(tessela_channel* channel, uint32_t eb);
