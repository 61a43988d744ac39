// Request records of the data path and their I/O contexts, the request types, data ops and flags, and
// the channel's pools of free records with their per-processor caches; chained requests.
#pragma once

#include <cstdint>

#include "common/channel.h"
#include "nand/eb_addr.h"
#include "nand/resource.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_sgl.h"

// tessela_request_type
enum tessela_request_type : int32_t {
    TESSELA_REQ_UNSET = -1,
    TESSELA_REQ_ERASE = 0,
    TESSELA_REQ_APPEND = 1,
    TESSELA_REQ_READ = 2,
    TESSELA_REQ_SET_APPEND_POINT = 3,
    TESSELA_REQ_BARRIER = 4,
    TESSELA_REQ_NOOP = 5,
    TESSELA_REQ_PAGE_PROGRAM = 6,
    TESSELA_REQ_ADVANCE_APPEND_POINT = 7,
    TESSELA_REQ_CLOSE_APPEND_POINT = 8,
    TESSELA_REQ_MASKED_PAGE_READ = 9,
};
#define TESSELA_REQUEST_TYPES 10
static_assert(TESSELA_REQUEST_TYPES == TESSELA_STAT_TYPES);

// tessela_data_op
enum tessela_data_op : uint32_t {
    TESSELA_DATA_UNINITIALIZED = 0,
    TESSELA_DATA_RAW = 1,
    TESSELA_DATA_PACKETS = 2,
    TESSELA_DATA_ZEROS = 3,
    TESSELA_DATA_RAW_PACKETS = 4,
    TESSELA_DATA_DONT_CARE = 5,
    TESSELA_DATA_CHECK_READ = 6,
};
#define TESSELA_DATA_OPS 7

// Request flags.
#define TESSELA_REQ_FLUSH_WAIT 0x1ull
#define TESSELA_REQ_FAILED 0x2ull
#define TESSELA_REQ_COUNTED 0x4ull
#define TESSELA_REQ_CHAIN_HEAD 0x8ull
#define TESSELA_REQ_CHAIN_TAIL 0x10ull
#define TESSELA_REQ_QUIET 0x20ull
#define TESSELA_REQ_PACKET_ALIGN 0x40ull
#define TESSELA_REQ_KEEP 0x80ull
#define TESSELA_REQ_MIXED_CHAIN 0x100ull
#define TESSELA_REQ_HEADER_PAGE 0x200ull
#define TESSELA_REQ_SIGNAL 0x400ull
#define TESSELA_REQ_FRONT 0x800ull
#define TESSELA_REQ_NO_PAD_MARK 0x1000ull
#define TESSELA_REQ_PAD_TO_PACKET 0x2000ull
#define TESSELA_REQ_ONE_ENTRY 0x4000ull
#define TESSELA_REQ_GROOMER 0x8000ull
#define TESSELA_REQ_PADS_PICKED 0x10000ull
#define TESSELA_REQ_ECC_CHECK 0x20000ull
#define TESSELA_REQ_NO_RETRY 0x40000ull
#define TESSELA_REQ_LAST_APART 0x80000ull
#define TESSELA_REQ_FLUSH_NOTE 0x100000ull
#define TESSELA_REQ_NO_PAGE_SPLIT 0x200000ull
#define TESSELA_REQ_FIXED_SIZE 0x400000ull
#define TESSELA_REQ_READ_MAPPED 0x800000ull
#define TESSELA_REQ_WRITE_MAPPED 0x1000000ull
#define TESSELA_REQ_ISSUED 0x2000000ull
#define TESSELA_REQ_DONE 0x4000000ull
#define TESSELA_REQ_QUEUED 0x8000000ull
#define TESSELA_REQ_IOC_A 0x10000000ull
#define TESSELA_REQ_IOC_B 0x20000000ull
#define TESSELA_REQ_LOCKED_SUBMIT 0x40000000ull
#define TESSELA_REQ_IOC_C 0x80000000ull
#define TESSELA_REQ_EQ_RETRY 0x100000000ull
#define TESSELA_REQ_RETRIED 0x200000000ull
#define TESSELA_REQ_RR_RESTART 0x400000000ull

// Requests carrying any of these are never merged at selection.
#define TESSELA_REQ_NO_MERGE_FLAGS                                                                        \
    (TESSELA_REQ_HEADER_PAGE | TESSELA_REQ_NO_PAD_MARK | TESSELA_REQ_GROOMER | TESSELA_REQ_PADS_PICKED |  \
     TESSELA_REQ_ECC_CHECK | TESSELA_REQ_NO_RETRY | TESSELA_REQ_EQ_RETRY | TESSELA_REQ_RETRIED)

// Flush urgency (priority).
#define TESSELA_PRIORITY_NOW 2u
#define TESSELA_PRIORITY_2MS 1u
#define TESSELA_PRIORITY_100MS 0u

// Read classes.
#define TESSELA_READ_ORDERED 0u
#define TESSELA_READ_ZERO_FILL 1u
#define TESSELA_READ_BANK 2u

#define TESSELA_FAILURE_MASK_BYTES (TESSELA_PAD_POSITIONS / 8)  // 60
#define TESSELA_THRESHOLD_OFFSET_BYTES (TESSELA_MAX_BANKS * TESSELA_MAX_PADS)

struct norvan_ioctx;

// Completion routine of a chain, called with its head and the caller's list.
typedef void (*tessela_request_callback)(tessela_request* head, LIST_ENTRY* list);

struct tessela_request {
    tessela_channel* channel;
    norvan_ioctx* ioctx;            // none for a chained member
    int32_t type;                   // tessela_request_type
    uint64_t flags;                 // TESSELA_REQ_*
    uint32_t priority;
    LIST_ENTRY chain_link;          // in the head: the chain's list of members
    int32_t chain_errno;            // in the head: first non-zero errno of any member
    uint64_t enqueue_sequence;
    uint8_t failure_mask[TESSELA_FAILURE_MASK_BYTES];
    int32_t error;                  // 0 or a negative error number
    uint32_t offset;                // the operation's address: byte offset in the LEB
    uint16_t leb;                   // TESSELA_LEB_NONE for none
    uint64_t log_header;
    uint64_t packet_count;
    uint32_t size;
    uint32_t data_op;               // tessela_data_op
    tessela_packet_format packet_format;
    uint16_t recorded_address[3];
    tessela_request_callback callback;  // chain heads only
    void* data;
    knrv_sgl* sgl;
    knrv_sgl_map* active_map;
    knrv_sgl_map* whole_map;        // allocated with the request
    int32_t rr_pads[TESSELA_MAX_BANKS];
    uint16_t rr_lebs[TESSELA_MAX_BANKS];
    uint32_t eq_mask;
    uint8_t threshold_offsets[TESSELA_THRESHOLD_OFFSET_BYTES];
    uint64_t submit_us;
    uint32_t bytes_done;
    uint8_t header_opcode;
    void* header_buffer;
    tessela_request_queue* queue;
    LIST_ENTRY queue_link;          // queues, in-flight lists and free lists
    tessela_request* chain_head;
    volatile LONG pending;          // in the head: members not yet completed
    int32_t members;
    int32_t unissued;
    tessela_request* merge_head;
    tessela_request* merge_next;
    uint32_t resource_needs[TESSELA_RESOURCE_KINDS];
    uint32_t resource_used[TESSELA_RESOURCE_KINDS];
    uint32_t resource_state;        // TESSELA_RES_STATE_*
    uint32_t read_class;            // TESSELA_READ_*
    tessela_leb_addr append_point_after;
    uint32_t read_bank;
    uint32_t flush_sequence[2];     // [first, end)
    uint32_t bank_cmd_tags[2][TESSELA_MAX_BANKS];  // first, end per bank
    uint32_t dma_tags[4];           // first write, first read, end write, end read
    uint32_t flush_pages_tags[2];
    uint32_t ecc_chunk_tags[2];
    uint32_t depacketizer_tags[2];
    uint64_t issue_us;              // while free: when it was put on a per-processor list
    uint32_t failed_pad_leb_count;
    uint16_t failed_pad_lebs[2];
    uint32_t rr_key;                // LEB low 16 bits, bank-interleaved page high 16 bits
    tessela_rr_record* rr_record;
    int32_t ioc_slot_a;
    int32_t ioc_slot_b;
    uint32_t ioc_mask_c;
    uint32_t rber_tags[2];
    uint32_t bank_mask;
    uint32_t pktz_stamp;            // the channel's packetizer word count after its last word
    uint32_t flash_size;            // on-flash bytes computed at preparation
    tessela_leb_pos position;       // where a read's NAND reads begin, in-page offset in raw bytes
    uint32_t chunks_to_skip;        // whole chunks of the read's start the caller does not want
    uint32_t media_access;          // TESSELA_MEDIA_*
    const uint8_t* packet_mask;     // masked page reads: CHAN_MASK_BITS bits, bit i in byte i / 8
};

// What a read does with the flash.
#define TESSELA_MEDIA_NONE 1u
#define TESSELA_MEDIA_FLASH 2u

// The block layer's request embedded in every I/O context; its own type comes with the block layer.
// While the context is free its first word holds the time it was put on a per-processor list.
#define NORVAN_BIO_BYTES 256u
struct norvan_bio_area {
    uint64_t free_stamp_us;
    uint8_t body[NORVAN_BIO_BYTES - sizeof(uint64_t)];
};

#define NORVAN_IOCTX_DONE 0x1u

struct norvan_ioctx {
    tessela_request* request;       // none while freed apart from its request
    tessela_channel* channel;
    knrv_sgl* sgl;                  // allocated with the context, kept for its whole life
    uint32_t state;                 // NORVAN_IOCTX_DONE
    LIST_ENTRY free_link;
    norvan_bio_area bio;
};
static_assert(offsetof(norvan_ioctx, request) == 0);

// SG capacity: max(257, ceil(page size / 4096) + 2) entries.
#define TESSELA_SG_MIN_ENTRIES 257u

// Per-processor caching: a put is taken while the processor's list holds fewer than this many and
// the channel list at least as many; entries idle this long go back to the channel.
#define TESSELA_PERCPU_LIMIT 128u
#define TESSELA_PERCPU_AGE_US 5000000ull

// TESSELA_NUM_REQUEST_STRUCTURES: pairs each channel is filled with; the parameter table binds to it.
#define TESSELA_NUM_REQUESTS_DEFAULT 5000
#define TESSELA_NUM_REQUESTS_MIN 1024
#define TESSELA_NUM_REQUESTS_MAX 16384
extern int32_t tessela_num_request_structures;

// tessela_request_alloc flags.
#define TESSELA_ALLOC_WAIT 0x1u

#define TESSELA_REQUEST_CACHE_NAME "tessela_request"
#define NORVAN_IOCTX_CACHE_NAME "norvan_ioctx"
#define TESSELA_MSG_NO_REQUESTS \
    "norvan: %s: unable to allocate %d requests. Try using the max_requests module parameter.\n"
#define TESSELA_MSG_NO_IOCTXS \
    "norvan: %s: unable to allocate %d IO contexts. Try using the max_requests module parameter.\n"

// A driver-wide object cache that also lists what it has handed out, so its destruction can take
// every object back.
struct tessela_object_cache {
    knrv_cache cache;
    LIST_ENTRY outstanding;
    knrv_spinlock lock;
    uint32_t object_size;
};

extern tessela_object_cache tessela_request_cache;
extern tessela_object_cache norvan_ioctx_cache;

// Names of the enumerations for messages.
const char* tessela_request_type_name(int32_t type);
const char* tessela_data_op_name(uint32_t op);

// Both caches at driver load: 0 or -12.
int tessela_create_request_caches(void);
void tessela_destroy_request_cache(tessela_object_cache* cache);

int tessela_initialize_request_allocator(tessela_channel* channel);
void tessela_free_request_allocator(tessela_channel* channel);

// A request paired with an I/O context; none on a failed channel or, without TESSELA_ALLOC_WAIT, when
// the pools are empty.
norvan_ioctx* tessela_request_alloc(tessela_channel* channel, uint32_t flags);
// A request without I/O context joined to the chain *head, or made the head when *head is none.
tessela_request* tessela_request_alloc_chained(tessela_channel* channel, uint32_t flags, tessela_request** head);
void tessela_request_free(tessela_request* request);
// Frees every request linked on the list through its chain link (a head's chain_link lists its members).
void tessela_request_free_chain(LIST_ENTRY* list);
bool tessela_ioctx_put_percpu(tessela_channel* channel, norvan_ioctx* ioctx);
void tessela_ioctx_put(tessela_channel* channel, norvan_ioctx* ioctx);
// Gives this processor's idle cached objects back to the channel lists.
void tessela_request_age_percpu(tessela_channel* channel);
void tessela_request_init(tessela_request* request);
// Completes the retired requests linked through their queue links (the list is emptied): resources go
// back, finished chains reach their callbacks and waiters; true when requests were freed.
bool tessela_complete_request_list(tessela_channel* channel, LIST_ENTRY* list);
// One retired request; a chain it finishes goes on finished (through chain links), or is freed at once
// without a list.
void tessela_complete_request(tessela_channel* channel, tessela_request* request, LIST_ENTRY* finished);
// The same for a request past its read-retry check: a read whose retry gave up while it waited.
void tessela_complete_checked_request(tessela_channel* channel, tessela_request* request, LIST_ENTRY* finished);
// Points the whole-list map at the entire SG list and makes it the active map: 0, -22 without a list.
int tessela_request_map_sgl(tessela_request* request);
