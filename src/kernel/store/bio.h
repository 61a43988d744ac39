// Block requests: the bio carried in every I/O context, its allocation, dispatch by command, completion
// and release, the flush, the synchronous system-LBA calls; and the entry points of the read, write and
// discard paths that dispatch hands bios to.
#pragma once

#include <cstdint>

#include "nand/request.h"
#include "store/inflight.h"

struct nrv_bdev;
struct nrv_log;
struct nrv_bio;

enum nrv_bio_cmd : uint8_t {
    NRV_BIO_UNSET = 0,
    NRV_BIO_READ = 1,
    NRV_BIO_WRITE = 2,
    NRV_BIO_DISCARD = 3,
    NRV_BIO_FLUSH = 4,
};

// Bio flags.
#define NRV_BIO_ORDERED 0x1u
#define NRV_BIO_CACHE_READ 0x4u
#define NRV_BIO_CLASS0 0x8u
#define NRV_BIO_WAITED 0x10u    // the submitter waits and frees the bio
#define NRV_BIO_NOWAIT 0x20u

#define NRV_BIO_SECTOR_UNSET (~0ull)
#define NRV_BIO_MAX_SECTORS 2048u
#define NRV_SYSTEM_LBA_START 0xffffff00000000ull
#define NRV_OPCODE_USER 0x90u
#define NRV_OPCODE_SYSTEM 0xA0u

typedef void (*nrv_bio_callback)(nrv_bio* bio, uint64_t bytes_done, int32_t status);

// The write path's context.
struct nrv_write_ctx {
    nrv_log* log;
    uint64_t first;
    uint64_t count;
    nrv_bio* bio;
    uint32_t write_class;
};

// A read waiting on an EB, linked on the EB's list.
struct nrv_parked_read {
    nrv_parked_read* next;
};

// The read path's context; spares are linked through their chain links.
struct nrv_read_ctx {
    nrv_bio* bio;
    uint64_t first;
    uint64_t count;
    uint64_t next;
    uint64_t left;
    LIST_ENTRY spares;
    nrv_parked_read parked;
};

// The discard path's fields; a note's bytes are the append's header buffer, which must be one SG
// entry, so they have an allocation of their own.
#define NRV_TRIM_NOTE_BYTES 40u
struct nrv_discard_ctx {
    nrv_log* log;
    uint64_t first;
    uint64_t count;     // 0 when no metadata change is needed
    uint32_t note;      // the request is the note's append
    void* note_buffer;
};

struct nrv_bio {
    nrv_bdev* bdev;
    norvan_ioctx* ioctx;
    knrv_sgl* sgl;
    knrv_sgl_map* data_map;
    int32_t status;
    uint32_t flags;
    uint64_t size;
    uint64_t byte_offset;
    uint64_t first_sector;          // NRV_BIO_SECTOR_UNSET: byte offset / sector size
    uint8_t command;                // nrv_bio_cmd
    int32_t cpu;
    nrv_bio_callback callback;
    uint64_t private_data;
    uint64_t submit_us;
    union {
        nrv_read_ctx read;
        nrv_write_ctx write;
        nrv_discard_ctx discard;
    } ctx;
    nrv_inflight_node node;         // a write's or discard's range
};
static_assert(sizeof(nrv_bio) <= sizeof(norvan_bio_area), "the bio lives in the I/O context's bio area");

inline nrv_bio* nrv_ioctx_bio(norvan_ioctx* ioctx) { return reinterpret_cast<nrv_bio*>(&ioctx->bio); }
inline tessela_request* nrv_bio_request(nrv_bio* bio) { return bio->ioctx->request; }
// The bio of a request that carries one (the head of its chain); none for a chained member.
inline nrv_bio* nrv_request_bio(tessela_request* request) {
    return request && request->ioctx ? nrv_ioctx_bio(request->ioctx) : nullptr;
}

#define NRV_MSG_UNKNOWN_BIO "%s: Unknown bio\n"
#define NRV_MSG_BIO_TRACE "%s: bio - cmd: %d, flags: 0x%x, size: %llu, offset: %llu, cpu: %d\n"

nrv_bio* nrv_bio_alloc(nrv_bdev* bdev);
nrv_bio* nrv_bio_alloc_nowait(nrv_bdev* bdev);
int nrv_bio_submit(nrv_bio* bio);
int nrv_bio_submit_or_finish(nrv_bio* bio);
void nrv_bio_complete(nrv_bio* bio, uint64_t bytes_done, int32_t status);
void nrv_bio_free(nrv_bio* bio);
void nrv_bio_trace(nrv_bio* bio);
// Waits for a bio submitted with NRV_BIO_WAITED; its status.
int nrv_bio_wait(nrv_bio* bio);
int nrv_read_system_lba(nrv_bdev* bdev, uint64_t first, uint64_t count, void* buffer);
int nrv_write_system_lba(nrv_bdev* bdev, uint64_t first, uint64_t count, void* buffer);

// Waits (1 ms polls) until every accepted bio has completed; the caller has moved the device out of
// the states that accept bios. 0.
int nrv_bdev_drain_io(nrv_bdev* bdev);
// The in-flight range of the bio of the request (or of every bio of its chain) joins the log's tree,
// then the request goes to the data path.
void nrv_inflight_submit(nrv_log* log, tessela_request* request);
void nrv_inflight_submit_chain(nrv_log* log, tessela_request* request);

// Device sector size and the sector a bio starts at (computed and stored when unset).
uint32_t nrv_bdev_sector_size(const nrv_bdev* bdev);
uint64_t nrv_bio_first_sector(nrv_bio* bio);
// Whether a bio may be served in the device's state: attaching, running or leaving the device.
bool nrv_bdev_accepts_bios(nrv_bdev* bdev);
// The largest request in sectors: device sector size x 2048 / the channel's sector size.
uint64_t nrv_bdev_max_sectors(const nrv_bdev* bdev);

// Write path.
#define NRV_MSG_INVALID_REQUEST_SIZE "%s: Invalid request size: %llu\n"
#define NRV_MSG_TXN_FAILED "%s: nrv_txn_complete_write_request failed with error code %s: %s\n"
#define NRV_MSG_LRBT_FAILED "%s: Failed to record sectors in LRBTree nv_addr: %d+%d\n"
#define NRV_MSG_WRITE_VSU "%s: write failed to update VSU accounting: %d\n"
#define NRV_MSG_WRITE_VALIDITY "%s: Failed to record packets in validity map %u+%u %u,%u %llu-%llu\n"
#define NRV_WRITE_WAIT_US 10000
#define NRV_REDUCED_WRITE_GAP_US 1000u
int nrv_req_submit_write(nrv_bdev* bdev, nrv_bio* bio);
bool nrv_write_space_room(nrv_log* log, uint64_t sectors);
int nrv_write_space_reserve(nrv_log* log, uint64_t sectors, bool may_wait);
void nrv_write_space_release(nrv_log* log, uint64_t sectors, uint64_t bytes);
int nrv_write_prepare(nrv_bio* bio, nrv_log* log, uint64_t first, uint64_t sectors, bool may_wait);
void nrv_write_done(tessela_request* head, LIST_ENTRY* list);
int nrv_txn_complete_write_request(tessela_request* request);

// Read path.
#define NRV_MSG_READ_FAILED "%s: unable to complete read (errno = %d)"
#define NRV_MSG_READ_MAP_FAILED "%s: failed to map bio buffer to request: %d\n"
#define NRV_MSG_READ_HOLE_MAP_FAILED "%s: failed to map bio buffer to request\n"
int nrv_req_submit_read(nrv_bdev* bdev, nrv_bio* bio);
// Installed as the log's parked-read hand-off.
void nrv_read_release_parked(nrv_parked_read* head, int status);

// Discard path.
#define NRV_TRIM_NOTE_LBA 0xffffffffff79e0ull
#define NRV_MSG_TRIM_MD_FAILED "%s: Failed to trim sectors from metadata. Failing\n"
#define NRV_MSG_TRIM_NOTE_VALIDITY "%s: Failed to record trim note in validity map.  Failing\n"
#define NRV_MSG_DISCARD_VSU "%s: Discard failed to update VSU accounting: %d\n"
struct nrv_trim_entry {
    uint64_t count;
    uint64_t first;
    uint64_t position;   // sequence << 24 | packet; 0: the note's own
};
// A trim note in memory; max_entries says how many entries the buffer holds.
struct nrv_trim_note {
    uint16_t zero;
    uint16_t count;
    uint32_t zero2;
    nrv_trim_entry* entries;
    uint32_t max_entries;
};
int nrv_bdev_discard(nrv_bdev* bdev, nrv_bio* bio, uint64_t first, uint64_t count, nrv_bio_callback callback,
                     uint64_t private_data, bool wait);
int nrv_bdev_discard_ioctl(nrv_bdev* bdev, const void* user_record);
int nrv_discard_submit(nrv_bdev* bdev, nrv_bio* bio);
bool nrv_discard_needs_note(nrv_log* log, uint64_t first, uint64_t count);
// Converts a note of `bytes` bytes from media order; -22 when its count needs more than it holds or
// more entries than the destination has room for.
int trim_note_from_media(nrv_trim_note* destination, const uint8_t* source, uint32_t bytes);
