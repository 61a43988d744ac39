// Metadata set-up and checkpoint: the pool sizing and map of a device at attach, the checkpoint notes,
// the per-EB info records, the checkpoint written at detach and its load at the next attach.
#pragma once

#include <cstdint>

#include "store/log.h"

struct nrv_bdev;
struct nrv_log_file;
struct tessela_channel;

// Checkpoint notes (little-endian, each after its 8-byte packet header).
#define NRV_CKPT_OFF_TIME 12u            // begin note: seconds since the system started
#define NRV_CKPT_OFF_VERSION 12u         // header note: metadata version
#define NRV_CKPT_END_OFF_FIRST_EB 10u    // u16
#define NRV_CKPT_END_OFF_BEGIN_EB 12u    // u16
#define NRV_CKPT_END_OFF_SEQUENCE 16u    // u64
#define NRV_METADATA_VERSION 0x00000D02u

// Per-EB info records: in metadata blocks from this id, records per block = 4096 / record size.
#define NRV_INFO_RECORD_BASE_ID 0xfffffffff90000ull
#define NRV_INFO_RECORD_MAGIC 0x43c0ffeeu
#define NRV_INFO_RECORD_BYTES 72u
#define NRV_INFO_RECORD_CACHE_BYTES 200u
#define NRV_INFO_OFF_MAGIC 0u
#define NRV_INFO_OFF_VALID_MAX 4u
#define NRV_INFO_OFF_VALID 8u
#define NRV_INFO_OFF_ERASE_COUNT 12u
#define NRV_INFO_OFF_WRITE_TIME 16u
#define NRV_INFO_OFF_INDEX_SIZE 20u
#define NRV_INFO_OFF_LEB_RECORD 24u
#define NRV_INFO_OFF_PERSIST_MARK 32u
#define NRV_INFO_OFF_READS 40u           // 8 x u32
#define NRV_INFO_OFF_DIGEST 72u          // cache format: 16 x u64
#define NRV_INFO_READ_BANKS 8u
static_assert(NRV_INFO_OFF_READS + 4 * NRV_INFO_READ_BANKS == NRV_INFO_RECORD_BYTES);
static_assert(NRV_INFO_OFF_DIGEST + 16 * 8 == NRV_INFO_RECORD_CACHE_BYTES);

// Sizing of the metadata-block pool: tree fan-outs and the bytes a block costs (descriptor and page).
#define NRV_MD_FANOUT_LEAF32 453u
#define NRV_MD_FANOUT_INDEX32 340u
#define NRV_MD_FANOUT_LEAF48 370u
#define NRV_MD_FANOUT_INDEX48 291u
#define NRV_MD_BLOCK_COST 4104u
#define NRV_MD_SPARSE_CAPACITY (1ull << 48)
#define NRV_MD_PREALLOCATE_FIXED 4u
#define NRV_MD_LIMIT_EXTRA 3u      // blocks beyond leaves and index nodes: root records and a spare

// Compaction before the checkpoint, in EBs' worth of packets.
#define NRV_CKPT_ERASED_MARGIN_EBS 3u
#define NRV_CKPT_METADATA_MARGIN_EBS 2u
#define NRV_CKPT_RUNWAY_EBS 5u

#define NRV_MSG_MD_NO_MEMORY \
    "%s: Insufficient system memory to initialize or pre-allocate metadata blocks, (%lluMiB) needed\n"
#define NRV_MSG_MD_TREE_FAILED "%s: mdtree initialization failed\n"
#define NRV_MSG_CKPT_INCONSISTENT "%s: metadata is not in a consistent state -- refusing to checkpoint.\n"
#define NRV_MSG_CKPT_WRITING "Writing metadata starting at EB %d (%d free %d used)...\n"
#define NRV_MSG_CKPT_FAILED "%s: checkpoint write failed. (%d)  Reattach will require log scan\n"
#define NRV_MSG_CKPT_FOUND "%s: Found metadata in EBs %d-%d, loading...\n"
#define NRV_MSG_CKPT_SCAN_FAILED "%s: Metadata scan log returned error %d\n"
#define NRV_MSG_CKPT_VERSION "%s: Unable to use metadata version %x, %x. Rebuilding.\n"
#define NRV_MSG_CKPT_NO_BLOCK "%s: failed to get appropriate block: %d block: %llu\n"
#define NRV_MSG_CKPT_BAD_START "Invalid start eb: %d\n"
#define NRV_MSG_CKPT_SEQUENCE "Metadata sequence mismatch: eb: %d %llu != %llu start: %d end: %d\n"

// The pool reservation and the metadata map of an attaching device. 0 or a negative error.
int nrv_metadata_setup(nrv_bdev* bdev, tessela_channel* channel, const nrv_log_desc* desc);
// Per-EB info record geometry of the log's range, and its preallocation. 0 or the first error.
int nrv_leb_info_geometry_init(nrv_info_record_geometry* geometry, nrv_log* log, uint16_t first, uint16_t count);

// Writes the checkpoint; the data path must be quiet. 0 or a negative error (the next attach replays).
int nrv_metadata_checkpoint(nrv_bdev* bdev);
// Loads the checkpoint whose end note (48 bytes) lies in end_eb: 0 when the map and the per-EB state
// were restored.
int nrv_metadata_load(nrv_bdev* bdev, nrv_log_file* reader, const uint8_t* end_note, uint16_t end_eb);
// 0 when the chain from first to end carries sequence, sequence + 64, ...; -11 or -22 otherwise.
int nrv_log_check_sequence(nrv_log* log, uint16_t first, uint16_t end, uint64_t sequence);

int nrv_leb_info_records_write(nrv_log* log);
int nrv_leb_info_records_read(nrv_log* log);

int nrv_checkpoint_begin_write(nrv_log* log, uint16_t* begin_eb);
int nrv_metadata_header_write(nrv_log* log);
int nrv_checkpoint_end_write(nrv_log* log, uint16_t first_eb, uint16_t begin_eb, uint64_t sequence);

// The checkpoint's entries as the note codecs lay them out (tests build corrupted ones with them).
void nrv_checkpoint_begin_encode(uint8_t* note, uint32_t seconds);
void nrv_metadata_header_encode(uint8_t* note, uint32_t version);
void nrv_checkpoint_end_encode(uint8_t* note, uint16_t first_eb, uint16_t begin_eb, uint64_t sequence);
