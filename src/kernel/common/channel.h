// The data path's object for one pipeline of a card, shared by nearly every part of the data path and
// the store, and the per-EB information it keeps.
#pragma once

#include <cstdint>

#include "common/board_channel.h"
#include "common/nand_part.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_sgl.h"
#include "nrv-port/knrv_sync.h"

struct nand_dev;
struct tessela_channel;
struct kinfo_node;
struct nrv_bdev;
struct bitmap_trim_tracker;
struct nrv_lebmap;
struct bch_codec;
struct tessela_request;
struct tessela_queues;
struct tessela_request_queue;
struct tessela_inflight_ring;
struct tessela_ordered_ring;
struct soft_ecc;
struct tessela_hcq;
struct tessela_completion_queue;
struct tessela_rr_record;
struct tessela_flush_record;
struct ioc_pool;
struct bar_window;
struct dyneq_model;

// Stands in for the name of a channel without a controller.
#define TESSELA_CHANNEL_NO_NAME "vrc??"
#define TESSELA_CHANNEL_NAME_SIZE 32u

// Limits of the geometry that the fixed-size tables below are built for.
#define TESSELA_MAX_BANKS 8u
#define TESSELA_MAX_PLANES 2u
#define TESSELA_MAX_PADS 30u                                         // per bank and plane
#define TESSELA_PAD_POSITIONS (TESSELA_MAX_BANKS * TESSELA_MAX_PLANES * TESSELA_MAX_PADS)  // 480
#define TESSELA_PAD_MASK_WORDS (TESSELA_PAD_POSITIONS / 32u)          // 15 u32, 60 bytes

// tessela_channel_state, held in the channel's state variable.
enum tessela_channel_state {
    TESSELA_CHANNEL_INITIALISING = 1,
    TESSELA_CHANNEL_MINIMAL = 2,  // running without a LEB map
    TESSELA_CHANNEL_RUNNING = 3,
    TESSELA_CHANNEL_FAILED = 4,   // only a channel reset returns it to running
};

// Channel flags word (atomic bits).
#define TESSELA_CHF_STOP 0x10000u
#define TESSELA_CHF_WORKER1_EXITED 0x20000u
#define TESSELA_CHF_NEEDS_ISSUE 0x40000u
#define TESSELA_CHF_NEEDS_SYNC 0x80000u
#define TESSELA_CHF_ORDERED_CHAIN_ISSUING 0x100000u
#define TESSELA_CHF_NEEDS_COMPLETION 0x200000u
#define TESSELA_CHF_PREFER_WRITES 0x400000u
#define TESSELA_CHF_HW_INIT 0x800000u   // the NAND hardware initialisation runs: pad failures are its own
#define TESSELA_CHF_DEADLINE_CHANGED 0x1000000u
#define TESSELA_CHF_ALLOC_WAITERS 0x2000000u
#define TESSELA_CHF_GC_KICK 0x8000000u
#define TESSELA_CHF_INTR_ARMED 0x10000000u
#define TESSELA_CHF_WORKER_RUNNING 0x20000000u

// Geometry, set by the NAND hardware initialisation; named as the channel's "geom" values.
struct tessela_geometry {
    uint32_t num_erase_blocks;      // EB count (16 bits used)
    uint32_t planes;                // 1 or 2
    uint32_t banks;                 // at most 8
    uint32_t data_pads;             // per bank and plane
    uint32_t parity_pads;           // 0 or 1
    uint32_t total_pads;            // data + parity, per bank and plane, at most 30
    uint32_t block_num_pages;       // pages per LEB, counted over all banks
    uint32_t last_wl_pages;         // pages a reduced LEB loses
    uint32_t page_size;
    uint32_t chunk_size;            // bytes of one ECC chunk of data: granularity of appends and reads
    uint32_t ecc_correctable;
    uint32_t ecc_hw_correction;
    uint32_t ecc_chunk_size;        // data bytes of an ECC chunk
    uint32_t ecc_chunk_size_raw;    // raw bytes of an ECC chunk
    uint32_t ecc_expected_bits;
    // Append layout of a LEB.
    uint32_t append_start_reserve;  // bytes reserved at the start
    uint32_t append_end_reserve;    // bytes reserved at the end
    uint32_t append_unit;           // usable space is rounded down to this
    // What the LEB-map rows are computed from.
    uint32_t pad_raw_bytes;         // raw bytes one pad contributes to one plane page
    uint32_t transfer_unit;         // a bank page's raw size is a multiple of it
    uint32_t pad_floor;             // fewest good pads a bank may keep and still be used
    uint32_t min_good_data_pads;
};

// eb_info flags.
#define EB_INFO_REDUCED 0x1u        // the LEB loses its last-word-line pages
#define EB_INFO_FAILED 0x2u
#define EB_INFO_URGENT_SCAN 0x4u
#define EB_INFO_URGENT_GROOM 0x8u
#define EB_INFO_PLANE_SPLIT 0x10u   // bank raw bytes split over the planes on transfer-unit boundaries

// Pad status bytes.
#define EB_PAD_FAILED 176u          // by a read substitution or a media failure
#define EB_PAD_FLUSH_FAILED 145u

#define EB_NO_SUBSTITUTED_PAD (-1)

// One per EB, under the channel's EB info lock.
struct eb_info {
    uint8_t pad_status[TESSELA_PAD_POSITIONS];      // by (bank x planes + plane) x total pads + pad
    uint32_t failed_pads[TESSELA_PAD_MASK_WORDS];   // 480-bit bitmap, same numbering
    uint32_t read_failures[TESSELA_MAX_BANKS];
    uint32_t reads[TESSELA_MAX_BANKS];
    uint32_t flags;                                 // EB_INFO_*
    int32_t substituted_pad[TESSELA_MAX_BANKS];     // EB_NO_SUBSTITUTED_PAD for none
    uint32_t write_time;                            // seconds since 1970
    uint32_t leb_size;                              // cached data bytes of the LEB, 0 = not computed
    // Kept by media management for its bank recomputations.
    uint32_t leb_size_alt;                          // its second cached size, cleared with the first
    uint32_t bank_word[TESSELA_MAX_BANKS];
    uint32_t bank_cached[TESSELA_MAX_BANKS];        // all ones when the bank was recomputed
    // Kept by the channel commands.
    volatile uint32_t erase_count;
    uint32_t scan_age_limit;                        // seconds before the next media scan, 0 = none
    uint32_t index_offset;                          // cached start of the EB index area, 0 = not computed
    uint32_t indexed_packets;                       // packets the EB's index chunks can list
};

typedef uint64_t tessela_leb_addr;  // bits 0-31 byte offset, 32-47 LEB (0xffff none); eb_addr.h

// The table by which the store hooks into the data path, slot by slot; slots the data path never calls
// are kept as placeholders so the numbering holds.
struct tessela_client_ops {
    int (*next_leb)(tessela_channel* channel, uint16_t* leb, tessela_leb_addr* address);  // 0
    // Takes the next append EB after *eb and writes its opener into buffer; *length gets the opener's
    // bytes (the EB's header area).
    int (*next_append_eb)(tessela_channel* channel, uint16_t* eb, void* buffer, uint32_t* length);  // 1
    void* slot2;
    void (*eb_suspect)(tessela_channel* channel, uint16_t leb);                           // 3: scan it
    void (*eb_failure)(tessela_channel* channel, uint16_t leb, int reason);               // 4
    void* slot5;
    void (*state_changed)(tessela_channel* channel);                                      // 6
    void* slot7;
    void (*ioc_buffer_released)(tessela_channel* channel);                                // 8
    void (*request_completed)(void* client_context, tessela_request* request);            // 9
    int (*pressure_hint)(void* client_context);                                           // 10
};

#define TESSELA_RESOURCE_KINDS 30u

// What the read retry counts, from whichever thread completes the reads.
struct tessela_rr_stats {
    uint64_t eq_retries;            // equalisation retries started
    uint64_t eq_steps;
    uint64_t parity_substitutions;  // "total parity substitutions": pad selections started
    uint64_t parity_sub_attempts;   // "total parity sub attempts": pads picked
};

// Per request type counters of the channel, added to from whichever thread submits or completes.
#define TESSELA_STAT_TYPES 10u
struct tessela_request_stats {
    uint64_t submitted[TESSELA_STAT_TYPES];
    uint64_t latency_us[TESSELA_STAT_TYPES];
    uint64_t completed[TESSELA_STAT_TYPES];
    uint64_t bytes[TESSELA_STAT_TYPES];
    uint64_t groomer_bytes[TESSELA_STAT_TYPES];
    uint64_t other_bytes[TESSELA_STAT_TYPES];
};

// Free lists of one processor; touched only at DISPATCH on that processor.
struct tessela_percpu_free {
    LIST_ENTRY requests;
    uint32_t request_count;
    LIST_ENTRY ioctxs;
    uint32_t ioctx_count;
};

#define TESSELA_PCI_STATUS_SNAPSHOTS 3u
#define TESSELA_DATA_BUFFER_SIZE (8u << 20)  // media management's data buffer

// What the command queue keeps of a bank's page register.
#define TESSELA_OPEN_PAGE_VALID 0
#define TESSELA_OPEN_PAGE_PROGRAMMED 1   // the bank programmed a page since its last read
#define TESSELA_OPEN_PAGE_ERASED 3
#define TESSELA_OPEN_PAGE_RESET (-1)
struct tessela_open_page {
    int32_t valid;                  // TESSELA_OPEN_PAGE_VALID, else the reason it is not
    uint16_t leb;
    uint16_t page;                  // bank-interleaved page index
};

// Read thresholds last uploaded to a bank: per threshold one byte per pad lane.
#define TESSELA_EQ_MAX_THRESHOLDS 8u
#define TESSELA_EQ_MAX_LANES 32u
struct tessela_eq_cache {
    int32_t valid;
    uint32_t count;
    uint8_t bytes[TESSELA_EQ_MAX_THRESHOLDS][TESSELA_EQ_MAX_LANES];
};

// Raw transfer of each plane of a page read and the in-page byte offset its column cycles address;
// answered by the depacketizer layout of the read command layer.
struct tessela_read_layout {
    uint32_t transfer[TESSELA_MAX_PLANES];
    uint32_t column_offset[TESSELA_MAX_PLANES];
};

// Per-direction DMA descriptor statistics.
struct tessela_dma_stats {
    uint32_t emitted;
    uint32_t since_last;            // descriptors since the last one with the last bit
};
#define TESSELA_DMA_COUNTERS 9u

// Hooks of the neighbouring layers that the command encoders call; each optional unless noted.
struct tessela_cmd_hooks {
    // SLC emulation: maps a page in block (page, pages per block, 0).
    uint32_t (*slc_page_map)(uint32_t page, uint32_t pages_per_block, uint32_t flags);
    uint32_t (*block_remap)(tessela_channel* channel, uint32_t block);
    // Emits the depacketizer page layout of a read: 0 or a negative error. Needed by page reads.
    int (*read_layout)(tessela_channel* channel, tessela_request* request, uint16_t leb, uint16_t page,
                       uint32_t offset, uint32_t bytes, tessela_read_layout* layout);
    // The threshold bytes of (LEB, bank) into cache->bytes and count: 0, or negative for none.
    int (*eq_lookup)(tessela_channel* channel, uint32_t leb, uint32_t bank, tessela_eq_cache* thresholds);
    // Read-disturb note of the owning log: level 0 at the threshold, 1 at 110 %. Without it the EB's
    // info is flagged for a check.
    void (*read_disturb)(tessela_channel* channel, uint32_t leb, int level);
    // Drains the completion ring (bank_completed moves); needed by tessela_wait_bank_completions.
    int (*process_completions)(tessela_channel* channel);
    // Fails the channel after an over-use of a reservation; without it the state is set to failed.
    void (*fail)(tessela_channel* channel);
};

// The outcome of the channel's last format, as the channel-state control reports it.
struct nrv_format_status {
    uint32_t magic;                 // NRV_FORMAT_STATUS_MAGIC once a job started
    uint32_t job_id;
    int32_t result;                 // 0 or the job's error, written when the job ends
};

struct tessela_channel {
    nand_dev* dev;                  // the controller whose name begins every message of the channel
    char name[TESSELA_CHANNEL_NAME_SIZE];  // the controller's name, copied when the channel is bound to it

    kinfo_node* info_dir;
    kinfo_node* geom_dir;
    nrv_bdev* bdev;
    knrv_state_var state;           // tessela_channel_state

    tessela_geometry geometry;
    uint32_t sg_capacity;           // entries of every I/O context's SG list

    const tessela_client_ops* client_ops;
    void* client_context;
    knrv_state_var attach_state;    // nrv_attach_state of the store

    eb_info* eb_info_table;         // one per EB
    knrv_spinlock eb_info_lock;
    uint8_t pad_failure_count[TESSELA_MAX_BANKS][TESSELA_MAX_PADS];  // saturating at 255
    int32_t powercut_flush;         // the card flushes its write buffer itself on power loss

    tessela_request_stats stats;
    tessela_request_stats interval_stats;

    void* data_buffer;              // TESSELA_DATA_BUFFER_SIZE bytes, for media management
    knrv_sgl* data_buffer_sgl;

    // Metadata memory of the channel's store: bytes now and at most, under the footprint lock.
    knrv_spinlock footprint_lock;
    uint64_t md_memory_current;
    uint64_t md_memory_peak;
    int32_t preallocate_memory;     // driver parameter NRV_PREALLOCATE_MEMORY copied at setup

    volatile LONG flags;            // TESSELA_CHF_*
    LONG last_state;

    // Request allocation.
    LIST_ENTRY free_requests;
    uint32_t free_request_count;
    LIST_ENTRY free_ioctxs;
    uint32_t free_ioctx_count;
    knrv_cv alloc_waiters;
    knrv_spinlock free_lock;        // both lists, both counts and the wait
    tessela_percpu_free* percpu_free;  // one per active processor; null: channel lists only
    uint32_t percpu_count;
    uint32_t max_requests;          // pairs the pools were filled with
    knrv_spinlock alloc_memory_lock;
    uint64_t alloc_memory;          // bytes held by the pools
    uint64_t alloc_memory_peak;

    uint64_t last_completion_us;    // atomic: every completing thread stamps it
    uint64_t ecc_corrected;

    tessela_hcq* hcq;
    tessela_completion_queue* completion_queue;

    nrv_lebmap* lebmap;
    bch_codec* bch;

    // Scheduling, issue and completion (request_sched.h, request_issue.h).
    uint32_t ecc_chunk_tag;
    uint32_t depacketizer_tag;
    volatile uint8_t redispatch;    // selection left candidates behind: the next completion asks to issue
    uint8_t ordered_chain_active;   // a mixed ordered chain started and its tail is not selected yet
    knrv_spinlock queue_lock;
    bitmap_trim_tracker* trim_tracker;  // the block device's, under the queue lock: writes mark it
    knrv_spinlock read_retry_lock;
    uint64_t enqueue_counter;
    volatile LONG queued_requests;  // requests waiting on the dispatchable queues
    volatile LONG counted_requests; // of those, the ones with TESSELA_REQ_COUNTED
    tessela_queues* queues;
    tessela_inflight_ring* inflight_ring;
    tessela_ordered_ring* ordered_ring;
    volatile LONG hold_count;       // block requests are held while non-zero
    knrv_spinlock hcq_lock;         // the command-queue lock
    bar_window* window;
    int32_t bus_check_enabled;
    uint32_t write_runs;            // consecutive selections of ordered requests
    uint32_t read_runs;             // ... and of reads
    uint32_t throttle_count;
    uint32_t batch_holds;           // reads held back in a row to batch them
    uint32_t batch_mark;            // queued count at the last hold
    uint64_t probe_selections[TESSELA_MAX_BANKS + 1];  // by the number of read queues probed
    uint64_t resource_shortages;
    uint64_t read_merges;
    uint64_t dispatch_calls;
    uint64_t issued_requests;
    uint32_t flush_pages_issued;    // flush-pages words written
    uint32_t flush_pages_completed; // as the completion ring last reported it (23 bits)
    knrv_spinlock interrupt_lock;

    // Hardware resource accounting (resource.h), the starved and returned flags under the resource lock.
    knrv_spinlock resource_lock;
    uint32_t resource_limit[TESSELA_RESOURCE_KINDS];
    uint32_t resource_available[TESSELA_RESOURCE_KINDS];
    uint32_t resource_returned[TESSELA_RESOURCE_KINDS];
    uint8_t resource_starved;
    uint8_t resources_returned;
    knrv_spinlock dispatch_lock;

    tessela_rr_record* read_retry_records;  // per EB
    // Read retry (read_retry.h): per bank the pad whose substitution last succeeded, tried first next time.
    int32_t rr_good_pad[TESSELA_MAX_BANKS];
    tessela_rr_stats rr_stats;
    knrv_cv worker_wake;
    knrv_cv worker_exit;
    knrv_spinlock worker_lock;
    knrv_spinlock worker_exit_lock;
    // Synchronous waiters of the channel share one queue; each re-checks its own done bit.
    knrv_cv wait_queue;
    knrv_spinlock wait_lock;

    // Append point and flushing (flush_record.h). The append point and the ring indexes change under
    // the command-queue lock; the ring's records and indexes are read under the flush lock.
    tessela_leb_addr append_point;
    tessela_leb_addr completed_append_point;  // under the append-point lock
    knrv_spinlock append_point_lock;
    volatile int32_t pending_sync_level;
    volatile uint64_t sync_deadline_us;       // 0: none
    tessela_flush_record* flush_records;
    uint32_t flush_completed;
    uint32_t flush_requested;
    uint32_t flush_needed;
    uint32_t flush_reserved;
    uint32_t flush_sequence;
    knrv_spinlock flush_lock;
    uint32_t last_flush_tag[TESSELA_MAX_BANKS];
    uint64_t syncs;
    uint64_t sync_pad_bytes;

    uint32_t dma_write_completed;   // write descriptors the card has taken
    uint32_t dma_read_completed;    // read descriptors the card has completed (24 bits)
    uint32_t rber_issued;           // bit-flip report tags
    uint32_t rber_completed;        // reports seen; all ones until the first
    uint8_t flush_outstanding[TESSELA_MAX_BANKS];
    uint32_t last_cmd_bank;
    uint32_t pending_flush_bytes;
    volatile uint64_t last_progress_us;
    // Busy estimate of the worker: smoothed passes and completions (x 256) and their ratio.
    uint64_t busy_passes;
    uint64_t busy_completions;
    volatile uint64_t busy_ratio;
    uint64_t busy_eval_us;
    volatile uint8_t busy_result;
    // Bit-flip counts of the card's reports, per physical pad: A + B, and A alone.
    uint64_t rber_pad_total[TESSELA_PAD_POSITIONS];
    uint64_t rber_pad_first[TESSELA_PAD_POSITIONS];
    soft_ecc* ecc;                  // software correction of checkbyte records; none until set up

    ioc_pool* ioc_pools[3];

    // Command encoding (tessela_hcq.h), under the command-queue lock unless noted.
    uint32_t bank_submitted[TESSELA_MAX_BANKS];     // bank commands emitted
    uint32_t bank_reported[TESSELA_MAX_BANKS];      // submitted count of the last command with a report
    uint32_t bank_completed[TESSELA_MAX_BANKS];     // last count the card posted; by the completion drain
    uint32_t pending_params;        // address cycles since the last bank command
    tessela_open_page open_page[TESSELA_MAX_BANKS];
    uint8_t last_read_plane[TESSELA_MAX_BANKS];
    uint32_t last_read_bank;
    tessela_eq_cache eq_cache[TESSELA_MAX_BANKS];
    uint32_t eq_threshold_count;    // profile command byte 14; 0: no threshold tables
    uint32_t eq_threshold_and;      // profile command byte 15
    uint32_t eq_upload_word;        // bits 29 / 30: op 13 takes row / column cycles
    uint32_t eq_lanes;              // pad lanes uploaded, a multiple of 4
    // NAND addressing, set by the NAND-side initialisation.
    uint32_t two_plane_mode;        // 0 single plane, else dialect 1, 2 or 3
    int32_t read_continue;          // the part reads the open page with column cycles only
    int32_t open_page_cache;        // the channel tracks open pages at all
    uint32_t log2_pages_per_block;
    uint32_t block_address_bits;
    uint32_t block_range_base;
    uint32_t first_cs_banks;        // banks of the first chip select
    uint32_t upper_chip_bit;        // OR-ed into rows of banks of the second chip select
    int32_t second_chip_select;
    uint32_t data_rate_factor;      // 1 or 2
    uint32_t read_disturb_threshold;  // 0: TESSELA_READ_DISTURB_DEFAULT
    tessela_cmd_hooks cmd_hooks;
    tessela_nand_part nand;         // set by the NAND identification
    // Read-threshold equalisation (dyneq.h): the model, per (EB, bank, threshold, pad) the learned
    // deltas and the current offsets, and the bank cache of the threshold upload.
    dyneq_model* eq_model;
    int8_t* eq_deltas;
    int8_t* eq_current;
    int8_t* eq_bank_cache;
    knrv_spinlock eq_lock;
    // DMA engines (dma_queue.h).
    tessela_dma_stats dma_stats[2];  // write, read
    uint64_t dma_counters[TESSELA_DMA_COUNTERS];
    int32_t dma_running;
    ULONG64 completion_ring_bus;    // the completion ring's bus address, for the engine start
    uint32_t firmware_kind;         // 0x1200 bits 0-6, read at bring-up
    // Scrambler (scrambler.h).
    uint8_t scramble_fixed;         // the card supports fixed scrambling
    uint8_t scramble_seeded;        // ... and seeded scrambling
    uint8_t scramble_bypass_written;
    uint16_t* reduced_page_remap;   // page remap table of reduced EBs
    board_pci_snapshot pci_status[TESSELA_PCI_STATUS_SNAPSHOTS];
    uint32_t pci_status_next;       // the newest
    uint32_t nand_program_mode;
    uint32_t busy_estimate;
    int32_t eq_enabled;
    int32_t quiet;
    int32_t controller_mode;

    // Media management's flags and values on the channel.
    uint8_t lebmap_pending;         // loading, reset or to be rewritten: format start refuses with -11
    uint8_t lebmap_upgrade_waiting; // a pad map of an old LEB map waits to be written
    uint8_t lebmap_upgrade;         // an old-media upgrade is in progress
    uint8_t vc_conversion;
    uint32_t old_map_revision;
    int32_t old_media_probe;
    uint16_t* retire_at_load;       // EB numbers ending with 0xFFFF; null for none
    uint32_t first_read_override;   // 240 or 480 around reads of old media
    uint32_t reserve;               // in 1/10000 of all pads
    // Media header ids: the seeded scrambler state that the NAND-side initialisation seeds at every
    // channel start; the EB opener and the map's copy writes draw from it on different threads.
    uint32_t header_id_state[2];    // linear congruential word, xorshift word
    knrv_spinlock header_id_lock;
    uint8_t raw_recovery;           // old media read raw: ids are 0, headers unscrambled
    uint8_t vc_mode;                // virtual controller: 1 merged, 2 split, 0 none
    uint8_t please_format;          // the map's layout needs a format before attach
    uint32_t blank_media;           // the last map load found no map: the media may take a history
    // Error counters reported by the board and replayed from the media event log.
    volatile uint64_t ecc_sbeu;
    volatile uint64_t ecc_sbeu_f;
    volatile uint64_t ecc_mbeu;

    tessela_channel* master;        // the board's first channel; itself there

    board_channel board;            // board management's part

    // Interrupt configuration and the pad-enable register (tessela_intr.h).
    uint32_t intr_threshold;        // completion-interrupt threshold; tessela_intr_init sets the default
    knrv_spinlock int_mask_lock;    // the read-modify-write of int_msk
    uint32_t pad_group;             // pads per pad-enable bit; 0 reads as TESSELA_PAD_GROUP_DEFAULT
    uint32_t pad_group_shift;       // the value written is OR-ed with itself shifted by this
    // Lock mode of the control device.
    uint8_t lock_mode;              // set while the board is held in lock mode (outside minimal mode)
    uint8_t lock_tprog_saved;       // lock_tprog holds this pipeline's 0x94 from before lock mode
    uint32_t lock_tprog;

    // Channel commands (chan_cmd.h), under the command-queue lock.
    // Log geometry, written by the log that owns the channel: the EB opener area at the start of every
    // EB, the index (footer) area at its end, and the packet payload and on-flash packet bytes.
    uint32_t log_header_area;
    uint32_t log_index_area;
    uint32_t log_payload;
    uint32_t log_packet_bytes;
    uint32_t guaranteed_page_bytes; // data bytes every bank page has at least
    uint32_t eb_data_bytes;         // data bytes every EB has at least
    int32_t reserved_pages;         // full closes pad to a multiple of 2 x banks pages
    uint32_t last_wl_pad_pages;     // pages padded after the last usable page of a reduced EB
    uint16_t* last_wl_map;          // usable page index -> page index of a reduced LEB; null: none removed
    uint32_t nand_interface_mode;   // 0 asynchronous, 1 toggle DDR, 2 ONFi NV-DDR
    uint32_t bus_hold;              // of the active interface timing; plane reads stretch to it
    int32_t ecc_validator;          // the card validates ECC chunks of reads that ask
    uint8_t default_read_opcode;    // expected in packet headers of reads without an opcode of their own
    uint32_t pktz_report_counter;   // packetizer words since the last with a report
    uint32_t pktz_word_count;       // packetizer words emitted
    uint32_t dpkt_skip_carry;       // what the last read left of its last chunk
    uint32_t validator_count;
    uint64_t bytes_written;
    uint64_t bytes_read;
    uint64_t erases;
    // EB index (eb_index.h).
    uint32_t index_mode;            // EB_INDEX_MODE_*
    int32_t index_footer_slot;      // footer buffer of the append EB, -1 none
    int32_t index_chunk_slot;       // open chunk buffer, -1 none

    // The store's owner of the channel (store/format.h): the log kind (0 none, 1 data log, 2 format job)
    // and the owner's name; the last format's status; the open count and lock flag that attach and the
    // format take under the store mutex (set up by nrv_format_channel_init); the fast-rescan level of
    // the formatted log; the capacity overrides in MB (0: none). Board management's words the format
    // reads and clears: the board type of the manufacturing data and the attach-disabled word.
    volatile uint32_t log_kind;
    const char* owner_name;
    nrv_format_status format_status;
    knrv_mutex store_mutex;
    int32_t open_count;
    int32_t exclusive;
    uint32_t fast_rescan;
    uint32_t capacity_override_mb;
    uint32_t formatted_size_override_mb;
    uint32_t board_type;
    uint32_t attach_disabled;
};

// The channel's name for messages, "vrc??" when it has no controller.
const char* tessela_channel_name(const tessela_channel* channel);

// Metadata memory accounting; add raises the peak.
void tessela_md_memory_add(tessela_channel* channel, uint64_t bytes);
void tessela_md_memory_sub(tessela_channel* channel, uint64_t bytes);

// The EB info entry of a LEB; null outside the table.
eb_info* tessela_eb_info(tessela_channel* channel, uint32_t leb);

inline bool tessela_channel_failed(const tessela_channel* channel) {
    return knrv_atomic_load(&channel->state.value) == TESSELA_CHANNEL_FAILED;
}
