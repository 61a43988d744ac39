// The board's usage and temperature history (NV data) kept with the controller: the record that
// travels in the NV area of every EB opener the log writes, its two tables and their thinning, loading
// it from the openers, recording and storing it, and the queries on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nrv/history.h"

struct nand_dev;
struct tessela_channel;

#define NV_HISTORY_MAGIC_BASE 0xC0FFEE00u
#define NV_HISTORY_MAGIC_V1 0xC0FFEE01u
#define NV_HISTORY_MAGIC_V2 0xC0FFEE02u
#define NV_HISTORY_MAGIC_V3 0xC0FFEE03u
#define NV_HISTORY_MAGIC 0xC0FFEE06u
#define NV_HISTORY_BYTES 16028u
#define NV_HISTORY_AT 200u                   // in the opener record: its NV area
#define NV_DATA_BYTES 16584u                 // the whole opener record
#define NV_HISTORY_V1_KEPT 52u               // a version-1 history keeps its bytes below this
#define NV_HISTORY_MARKER 128u
#define NV_USAGE_CAPACITY 490u
#define NV_TEMPERATURE_CAPACITY 180u
#define NV_COUNTER_LIMIT 0x0AF0F59F74EB0000ull  // 788,400,000,000,000,000 bytes
#define NV_GOVERNOR_LIMIT 15u
#define NV_GOVERNOR_BYPASS 0x1u
#define NV_GOVERNOR_LOADED 0x2u              // cleared at every load
#define NV_GOVERNOR_FORMATTED 0x4u           // set by a format's header write while bit 1 is set
#define NV_USAGE_SPACING_S 55u               // a usage entry more than this after the last
#define NV_TEMPERATURE_SPACING_S 25u
#define NV_THIN_SPAN_S 600u                  // the first thinning pass's span, x 5 per pass
#define NV_THIN_FACTOR 5u
#define NV_DEFAULT_LIFESPAN_S 94608000ull    // 3 x 365 days
#define NV_TARGET_SPAN_S 189216000ull        // 6 x 365 days
#define NV_SECONDS_PER_DAY 86400ull
#define NV_OPENER_OPCODE 0x84u
#define NV_OPENER_VERSION_AT 10u
#define NV_OPENER_SEQUENCE_AT 176u
#define NV_OPENER_VERSION_MIN 4u             // older openers carry no history

#define NV_MSG_ALLOC "%s: Failed to allocate memory for NV data\n"
#define NV_MSG_NONE "%s: No NV data available\n"
#define NV_MSG_INIT "%s: Init NV data\n"
#define NV_MSG_SCAN_ALLOC "%s: Error allocating memory for NV data buffer\n"
#define NV_MSG_NO_MAP "%s: No leb map for NV data scan. Be patient; expect several parity substitution messages.\n"
#define NV_MSG_READ "%s: Error reading NV data\n"
#define NV_MSG_VERSION "%s: NV data version problem\n"
#define NV_MSG_USAGE_OVERFLOW "%s: Error, detected too many entries in usage table.\n"
#define NV_MSG_TEMPERATURE_OVERFLOW "%s: Error, detected too many entries in temperature history table.\n"
#define NV_MSG_NULL_SET "%s: active history buffer null, skipped setting the new data.\n"
#define NV_MSG_UNKNOWN_TYPE "%s: Unknown history type %d\n"

#pragma pack(push, 1)
struct nv_usage_entry {
    uint32_t time;                       // seconds since the history's start
    uint64_t media_bytes_read;
    uint64_t host_bytes_written;
    uint64_t media_bytes_written;
};
static_assert(sizeof(nv_usage_entry) == 28);

struct nv_temperature_entry {
    uint32_t time;                       // seconds since the history's start
    uint32_t duration;                   // seconds since the previous entry
    int8_t core_max, core_mean;          // FPGA core, degrees
    int8_t lowest_max, lowest_mean;      // the lowest sensor, degrees
};
static_assert(sizeof(nv_temperature_entry) == 12);

struct nv_history {
    uint32_t magic;
    uint64_t save_count;
    uint64_t start_time;                 // POSIX seconds
    uint64_t last_refresh;
    uint64_t media_bytes_written;
    uint64_t host_bytes_written;
    uint64_t media_bytes_read;
    uint64_t host_bytes_read;
    uint32_t power_on_seconds;
    uint32_t governor;                   // NV_GOVERNOR_*
    uint64_t target_date;                // POSIX seconds, 0 = not set
    uint64_t first_use_date;
    uint32_t marker;                     // NV_HISTORY_MARKER
    uint8_t reserved88[38];
    int8_t last_core;
    int8_t last_lowest;
    uint16_t usage_capacity;
    uint16_t usage_entry_size;
    uint16_t usage_count;
    uint16_t reserved134;
    nv_usage_entry usage[NV_USAGE_CAPACITY];
    uint16_t temperature_capacity;
    uint16_t temperature_entry_size;
    uint16_t temperature_count;
    uint16_t reserved13862;
    nv_temperature_entry temperature[NV_TEMPERATURE_CAPACITY];
    uint32_t end_magic;
};
static_assert(sizeof(nv_history) == NV_HISTORY_BYTES);
static_assert(offsetof(nv_history, save_count) == 4);
static_assert(offsetof(nv_history, power_on_seconds) == 60);
static_assert(offsetof(nv_history, governor) == 64);
static_assert(offsetof(nv_history, target_date) == 68);
static_assert(offsetof(nv_history, first_use_date) == 76);
static_assert(offsetof(nv_history, marker) == 84);
static_assert(offsetof(nv_history, last_core) == 126);
static_assert(offsetof(nv_history, usage_capacity) == 128);
static_assert(offsetof(nv_history, usage) == 136);
static_assert(offsetof(nv_history, temperature_capacity) == 13856);
static_assert(offsetof(nv_history, temperature) == 13864);
static_assert(offsetof(nv_history, end_magic) == 16024);

// An image of an EB opener record: its fixed part, the history, the rest of the NV area.
struct nv_data {
    uint8_t header[NV_HISTORY_AT];
    nv_history history;
    uint8_t rest[NV_DATA_BYTES - NV_HISTORY_AT - NV_HISTORY_BYTES];
};
static_assert(sizeof(nv_data) == NV_DATA_BYTES);
static_assert(offsetof(nv_data, history) == NV_HISTORY_AT);
#pragma pack(pop)

// Format information from the opener image's fixed part.
#define NV_FORMAT_VERSION_NONE 0xFFFFu
#define NV_FORMAT_SIZES_MIN 4u               // older headers carry no sector count or size
#define NV_FORMAT_FLAGS_A_AT 105u
#define NV_FORMAT_FLAGS_B_AT 106u
#define NV_FORMAT_UUID_AT 112u
#define NV_FORMAT_SECTOR_SIZE_AT 128u
#define NV_FORMAT_SECTOR_COUNT_AT 136u
#define NV_FORMAT_RESCAN_AT 169u

struct nv_data_info {
    uint32_t format_version;       // 0 for none
    uint64_t sector_count;
    uint32_t sector_size;
    uint8_t uuid[16];
    uint8_t meter_reset;           // the history's governor bit 2
    uint8_t scan_skipped;          // the history's governor bit 1
    uint8_t fast_rescan;           // bit 0 of the rescan byte
    uint8_t rescan_bit2;
    uint8_t flags_a;
    uint8_t flags_b_bit0;
    uint8_t flags_b_bit1;
};

// The history's counters as its readers take them.
struct nv_usage_stats {
    uint64_t start_time;
    uint64_t media_bytes_written;
    uint64_t host_bytes_written;
    uint64_t media_bytes_read;
    uint64_t host_bytes_read;
    uint32_t power_on_seconds;
    uint64_t target_date;          // POSIX seconds, 0 = not set
    uint64_t first_use_date;
};

// Series of query_usage_history.
#define NV_SERIES_MEDIA_READ 0u
#define NV_SERIES_MEDIA_WRITTEN 1u
#define NV_SERIES_HOST_WRITTEN 2u

// Now in POSIX seconds, from the system time.
uint64_t nv_now(void);

// The record as a stored history of its version: magic, save count, counter bounds, governor flags and
// table counts.
bool history_valid(const nv_history* h);
// A fresh history at now with the channel's running media totals.
void init_history(tessela_channel* channel, nv_history* h, uint64_t now);
// A full table loses a quarter of its capacity: entry 0 and the newest quarter stay.
void nv_usage_thin(nv_history* h);
void nv_temperature_thin(nv_history* h);

// 0 or -12; loads the history into dev->nv (the newest valid copy on the openers, or a fresh one).
int load_nv_data(nand_dev* dev);
// Frees dev->nv and nulls it.
void nv_data_free(nand_dev* dev);
// The block device's host counters from the history at attach (none yet: nothing to restore).
void restore_host_counters(nand_dev* dev);
// Refreshes the history before an opener is written (format: the format path's write).
void record_history(nand_dev* dev, bool format);
// Copies the history into the opener record h (16,584 bytes) being written; adopt: h becomes the image.
void store_history_in_eb_header(nand_dev* dev, uint8_t* h, bool adopt);

// 0 with the history (16,028 bytes), -2 without a version 6 one.
int get_active_history(nand_dev* dev, void* out);
// 0, -22 (not a valid history) or -14 (no NV data).
int set_active_history(nand_dev* dev, const void* image);
// 0, or -1 when the opener image carries no format (info still filled).
int get_nv_data_info(nand_dev* dev, nv_data_info* info, const nv_data* nv);
// 0 with the refreshed counters, -1 without a valid history.
int get_usage_statistics(nand_dev* dev, nv_usage_stats* stats);
// 0 with the window's bounds and count in q, or -22 for an unknown type.
int query_history(nand_dev* dev, ctl_history_query* q);
// Under the NV data lock: up to capacity points of series v in [*start, *end]; the window comes back as
// the part returned (its start as the first point not returned when capacity stopped it). The number
// of points or -34.
int query_usage_history(const nv_history* h, int64_t* start, int64_t* end, uint64_t history_start,
                        uint32_t* remaining, ctl_history_point* points, uint32_t capacity, uint32_t v);

// The entries of a window (POSIX seconds; 0 = the table's own end) as first and last index; false when
// none lies in it. A temperature entry lies in it from its start (time - duration) to its time.
bool nv_usage_window(const nv_history* h, int64_t start, int64_t end, uint32_t* first, uint32_t* last);
bool nv_temperature_window(const nv_history* h, int64_t start, int64_t end, uint32_t* first, uint32_t* last);
int64_t nv_temperature_begin(const nv_temperature_entry* t);

bool governor_disable(nand_dev* dev);
bool governor_enable(nand_dev* dev);
// The governor's bypass bit; false without a valid history.
bool governor_bypassed(nand_dev* dev);
bool set_target_date(nand_dev* dev, uint64_t date);

// The NV data lock around direct readers of dev->nv (the history control).
void nv_data_lock(nand_dev* dev);
void nv_data_unlock(nand_dev* dev);

// The log's history slot: every opener the log writes carries the refreshed history. Installed once
// at driver load, taken out at unload.
void nv_history_agent_install(void);
void nv_history_agent_remove(void);
