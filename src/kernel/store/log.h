// The log core: the store's view of one channel's flash as a chain of erase blocks. Holds the log object,
// its per-EB table, the address forms (nv_addr, gpkt, log positions), the state numbers and failure.
#pragma once

#include <cstdint>

#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_sync.h"
#include "store/inflight.h"
#include "store/page_pool.h"

struct tessela_channel;
struct tessela_client_ops;
struct tessela_request;
struct nrv_bdev;
struct nrv_validity_map;
struct knrv_sgl;
// Objects of later parts, held here by pointer only.
struct nrv_destager;
struct nrv_gc;
struct nrv_media_scanner;
struct nrv_scan_selector;
struct nrv_defragger;
struct nrv_rsort;
struct nrv_rmap;
struct nrv_vbm_persist_entry;
struct nrv_parked_read;
struct mblk;

// Packets of a cut-off atomic write that the replay skips: byte offsets (packet x P + H) and packets,
// ends exclusive; an end packet of 0 is no hole.
struct nrv_atomic_hole {
    uint32_t start_offset;
    uint32_t end_offset;
    uint32_t first_packet;
    uint32_t end_packet;
};

enum nrv_leb_proc_state {
    NRV_LEB_PROC_NORMAL = 1,
    NRV_LEB_PROC_PENDING_NORMAL_SCAN = 2,
    NRV_LEB_PROC_PENDING_URGENT_SCAN = 3,
    NRV_LEB_PROC_SCAN = 4,
    NRV_LEB_PROC_PENDING_NORMAL_GROOM = 5,
    NRV_LEB_PROC_PENDING_URGENT_GROOM = 6,
    NRV_LEB_PROC_GROOM = 7,
    NRV_LEB_PROC_DATA_INTEGRITY_FAIL = 8,
    NRV_LEB_PROC_BRICK = 9,
};

enum nrv_leb_func_state {
    NRV_LEB_FUNC_UNKNOWN = 1,
    NRV_LEB_FUNC_ERASED = 2,
    NRV_LEB_FUNC_WRITING = 3,
    NRV_LEB_FUNC_CLOSED = 4,
    NRV_LEB_FUNC_CORRUPT = 5,
    NRV_LEB_FUNC_RETIRED = 6,
    NRV_LEB_FUNC_USELESS = 7,
};

// 1-based; 0 prints as "INVALID".
enum nrv_log_state {
    NRV_LOG_SETUP = 1,
    NRV_LOG_READING_EBS = 2,
    NRV_LOG_LINKING_EBS = 3,
    NRV_LOG_SCANNING = 4,
    NRV_LOG_RUNNING = 5,
    NRV_LOG_COMPACTING = 6,
    NRV_LOG_AGENTS_QUIESCING = 7,
    NRV_LOG_AGENTS_STOPPED = 8,
    NRV_LOG_STOPPED = 9,
    NRV_LOG_UNRECOVERABLE_ERROR = 10,
};
#define NRV_LOG_STATE_COUNT 11
const char* nrv_log_state_name(int state);

// Moves an erase block's processing state (nrv_leb_proc_state) towards an urgent groom: 2 from NORMAL or
// SCAN, 1 from a pending scan or normal groom, 0 when already grooming or beyond; -1 for any other state.
int leb_proc_set_urgent_groom(knrv_state_var* state);

// Why a log or device failed.
enum nrv_fail_reason {
    NRV_FAIL_NONE = 0,
    NRV_FAIL_USER_REQUEST = 1,
    NRV_FAIL_NO_BLOCKS = 2,
    NRV_FAIL_OUT_OF_MEMORY = 3,
    NRV_FAIL_FAILED_DIE = 4,
    NRV_FAIL_FAILED_BLOCKS = 5,
    NRV_FAIL_POWER_ADAPTER = 6,
    NRV_FAIL_ASSERT = 7,
    NRV_FAIL_POWER_LIMIT = 8,
    NRV_FAIL_HARDWARE = 9,
    NRV_FAIL_EXCESS_FAILURES = 10,
};

#define NRV_MSG_LOG_FAILED "%s:%s: log failed (software)\n"

// Addresses.
#define NRV_EB_NONE 0xFFFFu
typedef uint64_t nv_addr;   // bits 0-31 byte offset in the EB, bits 32-47 the EB; printed "%d+%d"
typedef uint64_t gpkt;      // 16 + EB x stride + packet index; below 16 reserved
#define NRV_GPKT_BASE 16u
#define NRV_GPKT_NONE (~0ull)
#define NRV_LOG_POS_INDEX_BITS 24u
#define NRV_LOG_POS_INDEX_MASK ((1u << NRV_LOG_POS_INDEX_BITS) - 1u)
// EB sequence numbers grow by this from one EB of the chain to the next.
#define NRV_LEB_SEQUENCE_STEP 64u

inline nv_addr nv_addr_make(uint16_t eb, uint32_t offset) { return (uint64_t)eb << 32 | offset; }
inline uint16_t nv_addr_eb(nv_addr a) { return (uint16_t)(a >> 32); }
inline uint32_t nv_addr_offset(nv_addr a) { return (uint32_t)a; }
inline uint64_t nrv_log_pos_make(uint64_t sequence, uint32_t index) {
    return sequence << NRV_LOG_POS_INDEX_BITS | (index & NRV_LOG_POS_INDEX_MASK);
}
inline uint64_t nrv_log_pos_sequence(uint64_t pos) { return pos >> NRV_LOG_POS_INDEX_BITS; }
inline uint32_t nrv_log_pos_index(uint64_t pos) { return (uint32_t)(pos & NRV_LOG_POS_INDEX_MASK); }

// Log flags (atomic bits).
#define NRV_LOG_FLAG_LOW_SPACE 0x2u
#define NRV_LOG_FLAG_POWER_CUT 0x20u

// Geometry constants.
#define NRV_PACKET_HEADER_BYTES 8u
#define NRV_EB_OPENER_ROOM 16584u   // the EB header area holds the opener after the first unit
#define NRV_EB_INDEX_ROOM 10016u    // the index area at the end of every EB
#define NRV_MD_PAGE_PAYLOAD 4096u

struct nrv_log;

// Installed by the log's owner; any slot may be null.
struct nrv_log_fail_ops {
    void (*log_failed)(nrv_log* log, uint32_t reason, const char* file, int line);
    void (*hardware_failure)(nrv_log* log);
    void (*low_space_raised)(nrv_log* log);
    void (*low_space_cleared)(nrv_log* log);
};

// Copied whole from slot 0 of the EB-opener table.
struct nrv_log_desc {
    uint32_t fast_rescan;          // 0, 1 or 2
    uint8_t cache_format;
    uint8_t sparse_format;
    uint16_t log_id;               // always 1
    uint32_t format_word;
    uint8_t volume_id[16];
    uint32_t sector_size;
    uint64_t capacity;             // sectors
    uint32_t format_extra_sectors;
    uint8_t persistent_trim;
    uint8_t atomic_writes;
    uint32_t partially_erased_ebs;
};

struct nrv_log_geometry {
    uint32_t header_area;    // H
    uint32_t index_area;     // I
    uint32_t sector_size;    // S: payload bytes per packet
    uint32_t packet_bytes;   // P = S + 8
};

// What the append operations take to build packet headers.
struct nrv_log_io_target {
    tessela_channel* channel;
    nrv_log_geometry geometry;
};

// Per-EB info record geometry of the checkpoint; filled by the checkpoint's setup.
struct nrv_info_record_geometry {
    uint32_t record_bytes;
    uint32_t records_per_block;
    uint32_t blocks;
    uint32_t reserved;
};

#define NRV_LEB_OVERWRITTEN_UNKNOWN (1 << 30)

struct nrv_leb_info {
    uint64_t sequence;
    uint32_t format_version;
    knrv_state_var proc_state;     // nrv_leb_proc_state
    knrv_state_var func_state;     // nrv_leb_func_state
    uint16_t next_eb;              // chain (oldest to newest) or erased list; NRV_EB_NONE at the end
    uint16_t prev_eb;
    volatile uint32_t outstanding; // I/O still referencing the EB
    knrv_spinlock* eb_lock;        // cache format only
    knrv_spinlock parked_lock;
    nrv_parked_read* parked_head;
    nrv_parked_read* parked_tail;
    gpkt last_leb_record;          // NRV_GPKT_NONE when none
    volatile int32_t valid_count;
    int32_t valid_count_at_close;
    // Packets made invalid since the EB was opened for writing; NRV_LEB_OVERWRITTEN_UNKNOWN when it was
    // written before the attach.
    volatile int32_t overwritten;
    uint32_t opener_format_word;
    uint8_t check_requested;
    nrv_atomic_hole atomic_hole;
    uint64_t vbm_persist_marks;
    nrv_vbm_persist_entry* vbm_persist_link;
    uint64_t digest_counters[4][4];   // cache format: per-kind packet counters
};

// The EB's atomic-write hole, or none.
inline const nrv_atomic_hole* nrv_leb_atomic_hole(const nrv_leb_info* t) {
    return t->atomic_hole.end_packet ? &t->atomic_hole : nullptr;
}

struct nrv_log {
    tessela_channel* channel;
    nrv_bdev* owner;
    const nrv_log_fail_ops* fail_ops;
    volatile uint32_t flags;
    knrv_state_var state;           // nrv_log_state
    char name[32];
    nrv_log_desc desc;
    nrv_log_io_target io_target;
    nrv_log_geometry geometry;
    nrv_log_geometry md_geometry;   // 4 KiB metadata pages
    uint16_t first_eb;
    uint16_t eb_count;
    // Chain.
    uint32_t linked_ebs;
    uint64_t linked_packets;
    uint16_t oldest_eb;
    uint16_t append_eb;
    // Erased list.
    uint32_t erased_ebs;
    uint64_t erased_packets;
    uint16_t erased_head;
    uint16_t erased_tail;
    nrv_vbm_persist_entry* vbm_persist_head;
    uint32_t reclaimed_ebs;
    uint64_t reclaimed_bytes;
    uint16_t gc_current_eb;
    uint32_t gc_warning_given;
    uint64_t warning_threshold;
    uint64_t reduced_write_threshold;
    uint64_t read_only_threshold;
    uint16_t eb_under_erase;
    nrv_info_record_geometry info_geometry;
    uint64_t vbits_per_eb;
    knrv_spinlock eb_list_lock;
    nrv_leb_info* leb_table;
    uint32_t packets_per_eb;        // N
    uint32_t gpkt_stride;           // N + 1
    gpkt max_gpkt;
    nrv_destager* destager;
    nrv_gc* gc;                     // the groomer's control object (media management)
    nrv_media_scanner* media_scanner;
    nrv_scan_selector* scan_selector;
    nrv_defragger* defragger;
    nrv_inflight_tree inflight;
    knrv_spinlock inflight_lock;
    knrv_cv free_eb_waiters;
    void* page_buffer;              // one channel page
    knrv_sgl* page_sgl;
    // Metadata blocks: the hash and its list, the counts, and the packets one block takes.
    knrv_spinlock mblk_lock;
    mblk** mblk_buckets;            // 2^18 heads
    mblk* mblk_first;               // list in order of creation
    mblk* mblk_last;
    uint64_t mblk_preallocated;
    uint64_t mblk_count;
    uint32_t mblk_packets_per_page;
    // Progress, and the checkpoint's count of LEBs its page writes reached.
    uint32_t progress_done;
    uint32_t progress_total;
    uint16_t ckpt_last_eb;
    uint32_t ckpt_leb_count;
    knrv_state_var ckpt_writes;         // the checkpoint's page writes in flight (a counter)
    volatile int32_t ckpt_write_error;  // the first failure among them
    // Rebuild map.
    nrv_rsort* rsort;
    uint64_t rsort_bytes;
    nrv_rmap* rmap;
    uint64_t rmap_bytes;
    uint16_t* eb_to_ordinal;
    uint16_t* ordinal_to_eb;
    nrv_validity_map* vmap;
    knrv_page_pool md_pages;        // the metadata page reserve
    void* md_page;                  // one page of the reserve, kept from set-up to teardown
    uint8_t* atomic_note;           // the atomic-write note built by the replay, until it is written
};

// One entry per EB of the channel (pool tag NRVV), links NRV_EB_NONE, last LEB record NRV_GPKT_NONE.
int nrv_leb_table_alloc(tessela_channel* channel, nrv_leb_info** out);
void nrv_leb_table_free(nrv_leb_info* table);

// Packets in the data area of an EB: max(0, index offset - H) / P; 0 when the EB has no data area.
uint32_t nrv_log_eb_area_packets(const nrv_log* log, uint16_t eb);
// The area packets less the EB index's header sectors under fast-rescan level 1.
uint32_t nrv_log_eb_packets(const nrv_log* log, uint16_t eb);
// Every packet the log can still hold, written or not: linked + erased, scaled under fast rescan.
uint64_t nrv_log_usable_packets(const nrv_log* log);
// For a channel without a log: packets of sector size s (0 = channel default) over its usable EBs.
uint64_t nrv_log_geometry_packets(tessela_channel* channel, uint32_t sector_size);
// The EB that follows eb in the chain; NRV_EB_NONE at the end, or for an EB beyond the table.
uint16_t nrv_log_next_eb(const nrv_log* log, uint16_t eb);
// Whether the log is in the cache format; for the agents, which read it on their threads without a lock.
inline bool nrv_log_cache_format(const nrv_log* log) { return knrv_atomic_load_relaxed(&log->desc.cache_format) != 0; }
// True for an EB of the log's range.
inline bool nrv_log_eb_in_range(const nrv_log* log, uint32_t eb) {
    return eb != NRV_EB_NONE && eb >= log->first_eb && eb < (uint32_t)log->first_eb + log->eb_count;
}

// Geometry derived from the channel's header unit and a sector size: H, I, S, P.
#define NRV_LOG_DEFAULT_SECTOR 512u
nrv_log_geometry nrv_log_geometry_for(uint32_t header_unit, uint32_t sector_size);
#define NRV_MSG_CHANNEL_RANGE "%s: setting channel range %s to [%u .. %u]\n"
// The channel range of a log: EBs with a LEB-map row of normal status; first 0xFFFF and last 0 when
// there is none.
void nrv_log_channel_range(tessela_channel* channel, const char* log_name, uint16_t* first, uint16_t* last);

// Set-up and teardown of the data log; the channel's client operations point at the log after set-up.
int nrv_log_setup(nrv_log* log, tessela_channel* channel, nrv_leb_info* table, const nrv_log_desc* desc);
int nrv_log_teardown(nrv_log* log);
// The data log's client operations, which set-up installs in the channel; its context is the log.
extern const tessela_client_ops nrv_data_log_client_ops;
// The data log of a channel; none when the channel's operations are not the data log's.
nrv_log* nrv_channel_log(tessela_channel* channel);

// Channel-side settings of the wear thresholds, in hundredths of a percent.
#define NRV_FORMAT_MARGIN 200u
#define NRV_REDUCED_WRITE_MARGIN 300u
#define NRV_READ_ONLY_MARGIN 100u
#define NRV_CAPACITY_WARNING_DEFAULT 1000u
// Packets of the three thresholds of a log of this geometry; warning uses W (capacity_warning_threshold).
void nrv_log_wear_thresholds(nrv_log* log, uint32_t eb_count, uint32_t eb_bytes, uint32_t warning_w);
#define NRV_MSG_WEAR_WARNING                                                                                   \
    "%s: WARNING: The Quarneta is close to wearing out - reduced-write mode is triggered when reserve is "   \
    "depleted.  Formatting to a smaller size will free up reserve.\n"
// Write modes and their reason.
#define NRV_WRITE_MODE_REDUCED 1u
#define NRV_WRITE_MODE_READ_ONLY 2u
#define NRV_WRITE_REASON_FAILED_BLOCKS 5u
// Wear and low-space test; the caller holds the EB-list lock.
void nrv_log_check_reserve(nrv_log* log);

// Validity and valid counts of a run of packets from (eb, first), following the chain.
int nrv_log_mark_valid(nrv_log* log, int set, uint16_t eb, uint32_t first, uint32_t count);
// The metadata map's invalidation callback; argument is the log.
int nrv_log_invalidate_run(void* argument, void* map, uint64_t lba, gpkt g, uint64_t count, void* inval_arg);
int nrv_log_invalidate_packets(nrv_log* log, uint64_t lba, void* inval_arg, uint16_t eb, uint32_t first,
                               uint32_t count);
// A new LEB record of eb was written at (written EB, packet): it counts valid, the previous one not.
int nrv_log_note_replace(nrv_log* log, uint16_t eb, uint16_t written_eb, uint32_t written_packet);

// Per-EB states: unconditional sets answer the previous state; the conditional move answers 1 when set.
int nrv_leb_set_proc_state(uint16_t eb, nrv_log* log, int state);
int nrv_leb_set_func_state(uint16_t eb, nrv_log* log, int state);
int nrv_leb_move_func_state(uint16_t eb, nrv_log* log, int state, int count, ...);
const char* nrv_leb_func_state_name(int state);
#define NRV_MSG_INVALID_LEB "%s: invalid LEB %u (valid range %u-%u).\n"
void nrv_leb_request_check(nrv_log* log, uint16_t eb);
int nrv_leb_reset(nrv_log* log, uint16_t eb);
int nrv_log_reset_all_lebs(nrv_log* log);
// The two order tables of the rebuild map's sort; -12 when one could not be had.
int nrv_log_order_index(nrv_log* log);

// Reads parked on an EB: status 0 re-issues them, another status completes them with it. The read
// path installs the hand-off; until then no read is ever parked.
extern void (*nrv_log_parked_release)(nrv_parked_read* head, int status);
void nrv_log_eb_release_reads(nrv_leb_info* entry, int status);
void nrv_log_fail_all_reads(nrv_log* log);

// The packet index at which a page of an EB begins: (page start - H) / P, H standing for page 0's start.
uint32_t nrv_log_page_first_packet(nrv_log* log, uint16_t eb, uint16_t page);
// A masked page read of the page holding byte `byte` of packet `packet` of eb, for the groomer: the
// request's packet mask is a cleared 1,024-bit mask in its I/O context, in which the groomer sets the
// packets it wants; the page's first packet index goes in the request's log header word. 0, or -22
// for a position outside the channel's EBs.
int nrv_log_prepare_read(nrv_log* log, tessela_request* request, uint16_t eb, uint32_t packet, uint32_t byte);
// Bytes of the largest bank page of the channel's EBs.
uint32_t nrv_log_max_page_bytes(tessela_channel* channel);
// Data bytes of the largest EB in [first, last], and at least the channel's guaranteed EB bytes.
uint32_t nrv_log_largest_eb_bytes(tessela_channel* channel, uint16_t first, uint16_t last);

// Channel operations of the data log.
int nrv_log_chan_failed(tessela_channel* channel);
int nrv_log_chan_progress(tessela_channel* channel, int32_t* percent);
// The write-mode operation: -1 when the channel has no block device.
int nrv_log_chan_set_write_mode(tessela_channel* channel, int read_only, uint32_t reason);

// What the log asks of media management and board management. They install it as they come; a null
// table or slot answers as the service does without its agent: nothing to wake or tell, scans and
// grooms deferred through the EB's info flags, no history.
struct nrv_log_agent_ops {
    void (*gc_wake_all)(nrv_log* log);
    void (*gc_note_free_space)(nrv_log* log, uint64_t erased_packets);
    int (*gc_request_scan)(nrv_log* log, uint16_t eb, int urgent);
    int (*gc_request_urgent_groom)(nrv_log* log, uint16_t eb);
    void (*gc_count_request)(void* context, tessela_request* request);
    int (*gc_sched_rate)(void* context);
    void (*destager_note_eb_unlinked)(nrv_log* log, uint16_t eb);
    int (*digest_reset_eb)(nrv_log* log, uint16_t eb);
    // The card's usage history refreshed and copied into an opener record (its NV area at 200).
    void (*store_history)(tessela_channel* channel, uint8_t* opener);
    // The same for the opener a format writes, once its record is encoded: the history is refreshed as
    // the format's, and the record becomes the controller's opener image.
    void (*store_history_format)(tessela_channel* channel, uint8_t* opener);
    // The persist pass of persistent trim (slot 8).
    void (*ptrim_persist_due)(nrv_log* log);
};
extern const nrv_log_agent_ops* nrv_log_agents;
// The table as installed now: the data path's threads read it while an agent installs its own.
inline const nrv_log_agent_ops* nrv_log_agent_table() { return knrv_atomic_load(&nrv_log_agents); }

inline gpkt nrv_gpkt_make(const nrv_log* log, uint16_t eb, uint32_t packet) {
    return NRV_GPKT_BASE + (uint64_t)eb * log->gpkt_stride + packet;
}
inline uint16_t nrv_gpkt_eb(const nrv_log* log, gpkt g) { return (uint16_t)((g - NRV_GPKT_BASE) / log->gpkt_stride); }
inline uint32_t nrv_gpkt_packet(const nrv_log* log, gpkt g) { return (uint32_t)((g - NRV_GPKT_BASE) % log->gpkt_stride); }
// g + n along the chain; g below 16 comes back unchanged; NRV_GPKT_NONE when the chain ends first.
gpkt nrv_gpkt_advance(const nrv_log* log, gpkt g, uint64_t n);

// Idempotent: the first call moves the log to NRV_LOG_UNRECOVERABLE_ERROR and tells the owner. 0.
int nrv_log_set_failed(nrv_log* log, uint32_t reason, const char* file, int line);
