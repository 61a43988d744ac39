// The groomer of a data log inside media management: the control object (queues, processing states,
// water marks, rate, effectiveness), the engine with its ring of copy slots, the groom selector, and
// what their files share. Only media/groom*.cpp include it.
#pragma once

#include <cstdint>

#include "media/media_services.h"
#include "nand/request.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_sync.h"
#include "store/log.h"

struct kinfo_node;
struct nrv_groomer;
struct nrv_groom_selector;
struct tessela_request;

// nrv_gc state (0 before gc_init).
enum nrv_gc_state { NRV_GCS_INIT = 1, NRV_GCS_RUNNING = 2, NRV_GCS_ENDING = 3 };
const char* nrv_gcs_state_name(int state);
// nrv_groomer state.
enum nrv_grm_state {
    NRV_GRM_INIT = 1,
    NRV_GRM_BUSY = 2,
    NRV_GRM_WAITING = 3,
    NRV_GRM_SHUTTING_DOWN = 4,
    NRV_GRM_STOPPED = 5,
};
const char* nrv_grm_state_name(int state);
const char* nrv_leb_proc_state_name(int state);

// Why an EB waits or is groomed.
enum nrv_groom_reason {
    NRV_GROOM_REASON_NONE = 0,
    NRV_GROOM_REASON_AGE = 1,
    NRV_GROOM_REASON_VICTIM = 2,
    NRV_GROOM_REASON_REFRESH = 3,
    NRV_GROOM_REASON_URGENT = 4,
};

#define NRV_GROOM_RATE_URGENT 800
#define NRV_GROOM_RATE_STEPS 33u
extern const int32_t nrv_groom_rate_table[NRV_GROOM_RATE_STEPS];
#define NRV_GC_EFFECTIVENESS_START 5000
#define NRV_GC_IDLE_RATE_DEFAULT 1u
#define NRV_GC_OLDEST_INTERVAL_MS 30000u
#define NRV_GC_FAILURES_REDUCED 4
#define NRV_GC_FAILURES_FATAL 8
#define NRV_GC_ATTACH_NO_GROOM 0x20u
#define NRV_GC_COMPACTION_TIMEOUT_MS 600000ull
#define NRV_WRITE_REASON_GROOM_FAILURES 10u
// Channel-side figures the channel does not carry yet: the largest read and append the data path takes
// and the pages one request maps.
#define NRV_GROOM_MAX_TRANSFER (128u * 1024u)
#define NRV_GROOM_MAX_APPEND (1024u * 1024u)
#define NRV_GROOM_PACKET_UNIT 1024u

struct nrv_gc {
    nrv_log* log;
    knrv_state_var state;               // nrv_gc_state
    knrv_spinlock selector_lock;        // the selector and engine pointers
    LIST_ENTRY urgent_groom_list;
    LIST_ENTRY normal_groom_list;       // most valid first
    uint32_t enabled;
    uint32_t scanner_enabled;
    uint32_t paused;
    uint32_t low_space;
    uint64_t target_free_packets;
    uint64_t low_water;
    uint64_t high_water;
    uint64_t last_age_pass;
    uint64_t idle_window_start;
    uint64_t user_io_bytes;
    uint8_t idle;
    uint8_t victim_pass_due;
    uint32_t consider_idle_rate;
    uint32_t idle_groom_rate;
    uint32_t groom_oldest_leb_interval;
    uint32_t groom_oldest_leb_count;
    uint32_t groom_ditch_threshold[4];
    nrv_groomer* groomer;
    nrv_groom_selector* selector;
    LIST_ENTRY normal_scan_list;
    LIST_ENTRY urgent_scan_list;
    uint32_t effectiveness_samples;
    int32_t effectiveness_avg[4];
    int32_t groom_rate;
    uint64_t groomer_read_bytes;
    uint64_t groomer_write_bytes;
    uint64_t user_read_bytes;
    uint64_t user_write_bytes;
    kinfo_node* info_node;
    void* leaf_contexts;                // private data of the value leaves
    // Per EB of the channel: the list link (unlinked: points to itself) and the groom reason, which the
    // store's entry has no room for.
    uint32_t eb_slots;
    LIST_ENTRY* eb_links;
    uint32_t* groom_reason;
    // Log statistics of the groomer ("stats"): bytes copied by the engine.
    volatile uint64_t data_copied;
    volatile LONG groom_failures;       // unresolved DATA_INTEGRITY_FAIL EBs
    // Grooming was switched off by a write that found no space; it comes back with free space.
    uint32_t disabled_for_space;
};

inline nrv_gc* nrv_log_gc(const nrv_log* log) { return log ? knrv_atomic_load(&log->gc) : nullptr; }
inline uint16_t gc_link_eb(const nrv_gc* gc, const LIST_ENTRY* link) { return (uint16_t)(link - gc->eb_links); }

// Control (groomer_control.cpp).
// Puts the groomer's entries into the log's agent table (once; what others installed is kept).
void gc_agents_install(void);
uint64_t gc_runway(const nrv_log* log);
void gc_set_water_marks(nrv_gc* gc);
bool gc_wants_groom(nrv_log* log);
bool gc_has_groom_work(nrv_gc* gc);
bool gc_has_urgent_groom(nrv_gc* gc);
void gc_note_free_space(nrv_log* log, uint64_t free_packets);
int gc_request_urgent_groom(nrv_log* log, uint16_t eb);
int gc_request_scan(nrv_log* log, uint16_t eb, int urgent);
nrv_leb_info* gc_next_scan_eb(nrv_log* log);
void gc_scan_done(nrv_log* log, nrv_leb_info* entry);
int gc_queue_normal_groom(nrv_log* log, uint16_t eb, uint32_t reason);
nrv_leb_info* gc_next_groom_eb(nrv_gc* gc, bool* urgent);
void gc_requeue_groom_eb(nrv_gc* gc, nrv_leb_info* entry);
void gc_groom_failed(nrv_log* log, uint16_t eb);
void gc_note_effectiveness(nrv_gc* gc, uint32_t valid_at_pick, uint16_t eb);
int32_t gc_groom_rate(nrv_gc* gc, uint16_t eb);
int gc_sched_rate(void* context);
void gc_count_request(void* context, tessela_request* request);
int gc_leb_proc_set(uint16_t eb, nrv_log* log, int state, int count, ...);
int gc_eb_excluded(tessela_channel* channel, uint16_t eb);
inline uint16_t gc_entry_eb(const nrv_log* log, const nrv_leb_info* entry) { return (uint16_t)(entry - log->leb_table); }

// Engine (groomer_engine.cpp).
int groomer_create(nrv_log* log);
void groomer_stop(nrv_log* log);
void groomer_wake(nrv_gc* gc);
// Returns with the engine's state lock held once it takes no EB: NRV_GRM_WAITING, or not yet or no
// longer grooming.
void groomer_wait_idle(knrv_state_var* state);
knrv_state_var* groomer_state(nrv_gc* gc);

// Selector (groom_selector.cpp).
int groom_selector_create(nrv_log* log);
void groom_selector_stop(nrv_log* log);
void groom_selector_wake(nrv_gc* gc);
void gc_process_deferred(nrv_log* log);
void gc_clear_failed_eb(nrv_log* log, uint16_t eb);
void groom_age_pass(nrv_gc* gc);
uint64_t groom_choose_victim(nrv_gc* gc);
bool gc_idle_check(nrv_gc* gc);
uint64_t gc_pace_delay(nrv_gc* gc, uint64_t bytes);


// Messages.
#define NRV_MSG_GC_NO_FREE "%s: not enough free space in data log, gc is disabled.\n"
#define NRV_MSG_GC_HALTED "%s: %s gc halted.\n"
#define NRV_MSG_GC_TOO_MANY "%s: failing device due too many groom failures.\n"
#define NRV_MSG_GC_OVERWRITE "%s: To ensure data integrity, LBAs in the failed LEB (%u) must be overwritten before reboot.\n"
#define NRV_MSG_GC_REDUCED "%s: WARNING: Entering reduced-write mode.\n"
#define NRV_MSG_GC_RETARD1 "%s:*  Too many LEBs avoiding groom. Turning on write retardation. (writes will be slow)\n"
#define NRV_MSG_GC_RETARD2 "%s:*  Rewrite all bad sectors to remove this limitation.\n"
#define NRV_MSG_GC_COMPACTING "%s: Compacting to free space for metadata storage.  This may take several minutes.\n"
#define NRV_MSG_GC_COMPACT_ERROR "%s: Groomer error while making room for metadata (%llu free %llu needed)\n"
#define NRV_MSG_GC_COMPACT_SHORT "%s: Failed to reclaim enough space.\n"
#define NRV_MSG_GC_THROTTLE_OFF "%s: removing write throttling due to data integrity failure.\n"
#define NRV_MSG_GC_EB_EMPTIED "%s: EB %d emptied of failed data\n"
#define NRV_MSG_SELECTOR_NOMEM "%s ERROR: Unable to alloc memory for groom selector, thread exiting.\n"

// ---- The engine ----

// One slot of the copy ring: a packet of the EB being groomed.
struct groom_slot {
    uint32_t source_packet;
    uint32_t run_length;
    uint64_t lba;
    uint32_t run_link;
    uint32_t dropped;
    uint32_t w_run_link;   // kept by write building for the write's completion
    uint32_t w_dropped;
    uint8_t opcode;        // low nibble cleared for 0x9X and 0xAX
    uint8_t digest;
    uint16_t head_trim;    // bytes of the packet in the previous NAND page
    uint16_t tail_trim;    // bytes that spill into the next NAND page
};

// The groomer's words of one of its requests, in the I/O context behind the masked read's packet mask.
struct groom_io {
    nrv_groomer* engine;
    LIST_ENTRY link;         // reads or writes in flight, oldest first
    LIST_ENTRY pool_link;    // write requests: free or ready
    uint32_t start;
    uint32_t end;            // slots mapped
    uint32_t end_total;      // slots it classifies or frees up to
    uint16_t head_trim;
    uint16_t tail_trim;
    int32_t clusters;        // runs whose first slot is not dropped; -1 until counted
    uint32_t packets;
    uint32_t id;
};
#define GROOM_IO_OFFSET 128u
static_assert(GROOM_IO_OFFSET + sizeof(groom_io) <= NORVAN_BIO_BYTES - sizeof(uint64_t));
groom_io* groom_io_of(const tessela_request* request);

#define GROOM_SLOT_NONE 0xFFFFFFFFu
#define GROOM_FLAG_STOP 0x1u
#define GROOM_FLAG_EXITED 0x2u
#define GROOM_SLOT_BUFFER_BYTES 0x1000000u

enum groom_copy_state {
    GROOM_COPY_READING = 0,
    GROOM_COPY_READS_FINISHED = 1,
    GROOM_COPY_READS_COMPLETE = 2,
    GROOM_COPY_WRITES_ISSUED = 3,
    GROOM_COPY_DONE = 4,
    GROOM_COPY_INVALID = 5,
};

struct nrv_groomer {
    uint16_t eb;
    uint8_t urgent;
    int32_t rate;
    uint32_t eb_packets;
    int32_t command_error;
    nrv_log* log;
    nrv_gc* gc;
    knrv_state_var state;        // nrv_grm_state
    knrv_cv wake;
    knrv_spinlock lock;
    uint8_t awake;
    volatile uint32_t flags;
    uint32_t discards;
    uint32_t valid_at_pick;
    uint32_t copy_state;
    uint32_t aborting;
    uint32_t preempted;
    uint32_t slots_allocated;
    uint32_t batch_kib;
    uint32_t batch_kib_max;
    uint32_t slots;
    uint32_t first_free;
    uint32_t incomplete;
    uint32_t next_read;
    uint32_t first_valid;
    uint32_t write_limit;
    uint32_t next_write;
    uint32_t last_free;
    uint32_t open_run;           // start of the last run of classified slots
    tessela_leb_pos last_read;
    bool last_read_set;
    uint32_t write_hold;
    uint32_t slots_started;
    uint64_t expected_lba;
    uint32_t expected_kind;
    groom_slot* slot_records;
    uint8_t* slot_alloc;
    uint8_t* slot_buffer;        // first 4 KiB boundary of slot_alloc
    tessela_request* filling;
    bool filling_has_slots;
    uint32_t page_budget;
    LIST_ENTRY free_writes;
    LIST_ENTRY ready;
    uint32_t writes_wanted;
    uint32_t writes_total;
    LIST_ENTRY writes;
    uint32_t max_read_packets;
    uint32_t max_pages;
    uint32_t read_done;
    int32_t read_launch_error;
    uint32_t next_packet;
    LIST_ENTRY reads;
    uint32_t attempt;
    uint32_t writes_issued;
    uint32_t writes_completed;
    uint8_t ditch_allowed;
    uint32_t max_vbm_ranges;
    uint32_t reason;             // groom reason of the EB being groomed
    volatile uint32_t fail_log;  // a completion found the log inconsistent: failed once the lock is dropped
};

#define GROOM_MAX_VBM_RANGES 100u
#define GROOM_RUN_MAX 2048u

// Copy pipeline (groomer_copy.cpp), under the engine's lock unless said otherwise.
void groomer_reset_copy(nrv_groomer* g, uint16_t eb);
void groomer_pump(nrv_groomer* g);
void groomer_step(nrv_groomer* g);
bool groomer_has_work(nrv_groomer* g);
bool groomer_log_failed(const nrv_groomer* g);
void groomer_abort(nrv_groomer* g);
void groomer_release_writes(nrv_groomer* g);
// The log failure a completion asked for, with the lock dropped.
void groomer_fail_pending(nrv_groomer* g);
void nrv_groomer_read_callback(tessela_request* head, LIST_ENTRY* list);
void groomer_write_done(tessela_request* head, LIST_ENTRY* list);
void groomer_invalidate_slots(nrv_groomer* g, uint32_t first, uint32_t count);
void groomer_dump(nrv_groomer* g);
// A failed groomer write's status (kept in command_error), under the lock.
void groomer_write_error(nrv_groomer* g, tessela_request* request, int status);
// The end of a copy (copy_state 4): true when the EB is done with, false when a retry started.
bool groomer_verify(nrv_groomer* g);

#define NRV_GROOM_SOURCE "groom.c"
