// Replay at attach: the search for the log's end and for an unfinished checkpoint, the replay scan's
// handlers, the choice of the rebuild map and the recovery that rebuilds the metadata map from the
// whole log after an unclean stop.
#pragma once

#include <cstdint>

#include "store/log.h"
#include "store/log_file.h"
#include "store/log_scan.h"

struct nrv_bdev;

// Log end kinds of nrv_log_find_end.
enum nrv_log_end_kind {
    NRV_END_NONE = 0,
    NRV_END_IN_CHECKPOINT = 1,
    NRV_END_CHECKPOINT_END = 2,
    NRV_END_DATA = 3,
    NRV_END_SYSTEM = 4,
    NRV_END_FORMAT_STAMP = 5,
};

// Attach flags recovery reads.
#define NRV_ATTACH_FORCE_RESCAN 0x4u
#define NRV_ATTACH_NO_AUTO_CACHE 0x10u

// Invalidation classes passed to the metadata map.
#define NRV_INVAL_REPLAY_SYSTEM 6u
#define NRV_INVAL_REPLAY_USER 7u
#define NRV_INVAL_REPLAY_TRIM 8u

#define NRV_CKPT_END_NOTE_BYTES 48u
#define NRV_USER_LBA_END 0x1000000000000ull      // 2^48
#define NRV_STREAM_LIMIT 2048u
#define NRV_INDEX_CHUNK_LBAS 0x400ull   // LBAs of the index chunks
#define NRV_MD_STREAM_BYTES (4096u + 8u)
// A leaf entry holds a packet address of 34 bits.
#define NRV_LEAF_GPKT_BITS 34u
#define NRV_RMAP_GPKT_LIMIT 0xFFFFFFFFull
#define NRV_RSORT_GPKT_LIMIT 0xFFFFFFFFFFull
// The driver parameter's default: no rsort unless forced.
#define NRV_RSORT_MEMORY_LIMIT_MIB 0u
#define NRV_RSORT_MAX_SECTORS 10485760ull

// Forcing a rebuild method (tests, and the choice's result).
enum nrv_rebuild_method { NRV_REBUILD_CHOOSE = -1, NRV_REBUILD_DIRECT = 0, NRV_REBUILD_RMAP = 1, NRV_REBUILD_RSORT = 2 };

#define NRV_MSG_RP_APPEND_POINT "%s: setting recovered append point %d+%d\n"
#define NRV_MSG_RP_AUTO_CACHE                                                                                   \
    "%s: Auto attach is disabled for cache formatted devices (auto_attach_cache = 0). Rebinding will be "      \
    "necessary to reestablish this cache instance.\n"
#define NRV_MSG_RP_SCAN_CKPT "%s: scanning log for metadata checkpoint starting at %u.\n"
#define NRV_MSG_RP_NO_CKPT "%s: Cannot locate metadata checkpoint. Unable to attach.\n"
#define NRV_MSG_RP_NO_CKPT_REPLAY "%s: no metadata checkpoint begin found; replaying the whole log.\n"
#define NRV_MSG_RP_BANNER "%s: %s\n"
#define NRV_MSG_RP_ATOMIC_FAILED "%s: Atomic-write scan failed with error %d. Unable to attach.\n"
#define NRV_MSG_RP_VB_INIT "%s: Unable to init structure (vb, %d)\n"
#define NRV_MSG_RP_PRESCAN "%s: Unable to rebuild metadata (ps, %d)\n"
#define NRV_MSG_RP_DONE "%s: Successfully reattached after %s.  (AP: %d+%d)\n"
#define NRV_MSG_RP_UNABLE "%s: Unable to recover drive data\n"
#define NRV_MSG_RP_UNKNOWN_ENTRY "%s: unknown entry 0x%x seen in log @%d+%d\n"
#define NRV_MSG_RP_UNKNOWN_SLBA "%s: unknown system LBA %llx\n"
#define NRV_MSG_RP_STREAM_ERROR "%s: error %d in reading packet stream\n"
#define NRV_MSG_RP_UNKNOWN_TYPE "%s: unknown packet type %2.2x\n"
#define NRV_MSG_RP_VSU "%s: rebuild failed to update VSU accounting: %d\n"
#define NRV_MSG_RP_STRANGE_STATE "%s: strange state %s for EB on reading EB note\n"
#define NRV_MSG_RP_TRIM_FAILED "%s: Failed to remove sectors for trim note: %d\n"
#define NRV_MSG_RP_TRIM_VSU "%s: Failed to update VSU accounting: %d\n"
#define NRV_MSG_RP_REERASE "%s: re-erasing partially erased EB %d\n"
#define NRV_MSG_RP_REERASE_FAILED "%s: re-erase of EB %d failed (%d); retiring it\n"
#define NRV_MSG_RP_RSORT "Failed to setup rsort %d\n"
#define NRV_MSG_RP_CONVERT_FAILED "%s: rebuild map conversion failed: %d\n"
#define NRV_MSG_RP_GPKT_WIDE "%s: packet addresses up to %llu do not fit a leaf entry. Unable to attach.\n"
#define NRV_MSG_RP_ATOMIC_STREAM "%s: error %d in reading packet stream.\n"
#define NRV_MSG_RP_ATOMIC_COPY "%s: error %d in copying packet.\n"
// Bit 3 of a data opcode marks a packet of an atomic write.
#define NRV_OP_ATOMIC_BIT 0x08u

int nrv_log_recover(nrv_bdev* bdev, uint32_t flags);
// The same with the rebuild method forced (NRV_REBUILD_CHOOSE: the memory limits decide).
int nrv_log_recover_with(nrv_bdev* bdev, uint32_t flags, int method);

int nrv_log_find_end(nrv_log_file* reader, nv_addr* end, uint8_t* note, uint8_t* end_class, int* kind);
// 0 with the position of a checkpoint-begin note in start EB or an EB before it, -2 when none, -22 on
// an unknown entry.
// The backward scan from the end for the packets of an atomic write cut off at the log's end; they
// become holes of their EBs (and the note the log writes once attached). 0 or an error.
int nrv_log_scan_atomic(nrv_log_scan* scan, nrv_log_file* reader, nv_addr* end);
int nrv_log_find_checkpoint(nrv_log_file* reader, uint16_t start_eb, nv_addr* position);

int nrv_replay_packet_stream(nrv_log_file* reader, uint32_t* count, const uint8_t* header);
int nrv_replay_add_run(nrv_log* log, nv_addr at, uint64_t lba, uint32_t count);
void nrv_replay_choose_rebuild_map(nrv_bdev* bdev, bool format_stamp_end, int method);
// The rebuild map into the trees, then gone: 0, or -5 when the conversion did not load all of it.
int nrv_replay_finish_rebuild_map(nrv_bdev* bdev);

// The replay and pre-scan tables, and what index runs hand to the replay.
extern const nrv_log_scan_ops nrv_replay_scan_ops;
extern const nrv_log_scan_ops nrv_prescan_ops;
extern const nrv_log_scan_run_ops nrv_replay_run_ops;

