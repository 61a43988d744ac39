// The block device of one channel: the data log it embeds, the device state machine, the write mode
// with its reason, the statistics that hold the write-space reservation, and the failure handling that
// turns a failed log into read-only mode or a failed device.
#pragma once

#include <cstdint>

#include "nrv-port/knrv_sync.h"
#include "store/log.h"

struct kinfo_node;
struct tessela_channel;
struct bitmap_trim_tracker;
struct nrv_mdtree;
struct nrv_pps;
struct nrv_vsu_manager;
struct nrv_blk_file_list;
struct lrbtree;

// 1-based; 0 prints as "INVALID".
enum nrv_dev_state {
    NRV_DEV_STARTING = 1,
    NRV_DEV_ATTACHING = 2,
    NRV_DEV_RUNNING = 3,
    NRV_DEV_QUIESCING_BDEV = 4,
    NRV_DEV_QUIESCING_DATA_CHANNEL = 5,
    NRV_DEV_CHECKPOINTING_METADATA = 6,
    NRV_DEV_QUIESCING_METADATA_CHANNEL = 7,
    NRV_DEV_STOPPED = 8,
    NRV_DEV_UNRECOVERABLE_ERROR = 9,
};
#define NRV_DEV_STATE_COUNT 10
const char* nrv_dev_state_name(int state);

// Device flags (atomic bits).
#define NRV_BDEV_READ_ONLY 0x1u
#define NRV_BDEV_DETACHING 0x4u
#define NRV_BDEV_ATTACHING 0x8u         // the attach sequence still runs (changed under the attach state's lock)
#define NRV_BDEV_ABORT 0x10u            // a detach asked the running attach to give up
#define NRV_BDEV_RETIRING 0x20u         // going away: no new hold (changed under the attach state's lock)
#define NRV_BDEV_MD_RESTORED 0x100u

// Write modes.
#define NRV_WRITE_MODE_NORMAL 0
// NRV_WRITE_MODE_REDUCED and NRV_WRITE_MODE_READ_ONLY: store/log.h.

#define NRV_BDEV_NAME_BYTES 32u
#define NRV_BDEV_MAX_INDEX 1024u

struct nrv_bdev {
    nrv_log log;                    // first: the log's channel is the device's
    knrv_state_var state;           // nrv_dev_state
    uint32_t exposed;
    nrv_leb_info* leb_table;
    volatile uint32_t flags;        // NRV_BDEV_*
    volatile int32_t open_count;
    char name[NRV_BDEV_NAME_BYTES];  // "vrc%d"
    uint32_t index;
    uint32_t md_pool_words[2];
    kinfo_node* kinfo[3];
    bitmap_trim_tracker* trim_tracker;
    nrv_mdtree* mdtree;
    // Guards the counters and the write-space reservation.
    knrv_spinlock stats_lock;
    uint64_t reads_submitted;
    uint64_t writes_submitted;
    uint64_t reads_in_flight;
    uint64_t writes_in_flight;
    uint64_t reserved_sectors;
    uint64_t bytes_read;
    uint64_t bytes_written;
    uint64_t discards_submitted;
    uint64_t sectors_discarded;
    int32_t write_mode;             // plain stores: the last writer wins
    uint32_t write_reason;          // nrv_fail_reason
    uint64_t last_reduced_write_us;
    knrv_mutex pps_mutex;
    nrv_pps* pps;
    nrv_vsu_manager* vsu;
    nrv_blk_file_list* blk_files;
    volatile LONG bios_in_flight;   // accepted and not yet completed
    uint32_t attach_flags;          // as the attach call gave them
    tessela_channel* channel;       // set by attach before the log exists
    uint8_t* digest;                // cache format: the digest counters
    // Holds of nrv_bdev_get (under the attach state's lock): the teardown waits for them to end.
    LONG holds;
};

#define NRV_MSG_SET_READ_ONLY "%s: setting device %s to read-only\n"
#define NRV_MSG_CREATING_BDEV "%s: Creating block device internal sector size: %d...\n"
#define NRV_MSG_NOT_RUNNING "%s: unable to set block device state to running. (original state %d)\n"
#define NRV_MSG_NOT_QUIESCING "%s: unable to set block device state to quiescing. (original state %d)\n"
#define NRV_MSG_EXIT_MODE "%s: exiting %s mode.\n"
#define NRV_MSG_ENTER_REDUCED "%s: WARNING: Entering reduced-write mode.\n"
#define NRV_MSG_ENTER_READ_ONLY "%s: WARNING: Entering read-only mode.\n"
#define NRV_MSG_SWITCH_READ_ONLY "%s: Switching %s to read only mode\n"
#define NRV_MSG_FAILING_DEVICE "%s: Failing device %s (%s)\n"
#define NRV_MSG_OUT_OF_MEMORY "%s: Out of memory\n"

const char* nrv_fail_reason_name(uint32_t reason);
// The board name of the log's channel, "vrc??" when any of them is missing.
const char* nrv_bdev_name(const nrv_bdev* bdev);
// The device whose embedded log this is.
inline nrv_bdev* nrv_log_bdev(nrv_log* log) { return log ? log->owner : nullptr; }

// A zeroed device in NRV_DEV_STARTING ("vrc%d" of index); none without memory or for an index above
// NRV_BDEV_MAX_INDEX. The attach sequence fills the rest.
nrv_bdev* nrv_bdev_alloc(uint32_t index);
void nrv_bdev_free(nrv_bdev* bdev);
// Makes the device the owner of its log (failure table, owner pointer) and the channel's device.
void nrv_bdev_bind_log(nrv_bdev* bdev);
void nrv_bdev_unbind_log(nrv_bdev* bdev);
// The metadata map's invalidation callback of a device's map; user is the log.
int nrv_bdev_invalidate(lrbtree* tree, void* user, uint64_t lba, uint64_t gpkt, uint64_t count, void* arg);
// Whether the device's map holds every LBA of [first, first + count).
bool nrv_bdev_range_mapped(const nrv_bdev* bdev, uint64_t first, uint64_t count);

int nrv_bdev_set_write_mode(nrv_bdev* bdev, int mode, uint32_t reason);
void nrv_bdev_log_failed(nrv_bdev* bdev, uint32_t reason);
int nrv_bdev_hw_failure(nrv_log* log);
int nrv_bdev_fail(nrv_bdev* bdev, const char* text);
int nrv_bdev_mark_read_only(nrv_bdev* bdev);
int nrv_bdev_set_running(nrv_bdev* bdev);
void nrv_bdev_set_quiescing(nrv_bdev* bdev);
// Unconditional set under the state's lock; waiters are told when the value changes. The previous value.
int nrv_state_assign(knrv_state_var* state, int value);
int nrv_blk_files_init(nrv_bdev* bdev);
int nrv_blk_files_free(nrv_bdev* bdev);

// The failure table installed as the log's nrv_log_fail_ops.
extern const nrv_log_fail_ops nrv_bdev_fail_ops;

// Storage-unit accounting of a written or discarded range; -6 without a storage-unit manager. Runs in
// completion context: whatever it takes must be a spin lock.
int nrv_vsu_account(nrv_bdev* bdev, uint64_t first, uint64_t count, int64_t change, bool ditch);
