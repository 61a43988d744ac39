// Attach and detach of a channel's block device: what the front end calls at the child scan, on the
// attach and detach controls and at power-down.
#pragma once

#include <cstdint>

struct nrv_bdev;
struct tessela_channel;

// nrv_attach_state, the channel's attach state variable; the format job uses it too.
enum nrv_attach_state {
    NRV_ATTACH_IDLE = 1,
    NRV_ATTACH_STARTING = 2,
    NRV_ATTACH_ABORT_REQUESTED = 3,   // a detach during attach
    NRV_ATTACH_LOADING = 4,
    NRV_ATTACH_REPLAYING = 5,
    NRV_ATTACH_ATTACHED = 6,
    NRV_ATTACH_ENDING = 7,            // attach failed, or detach in progress
    NRV_ATTACH_LOG_FAILED = 10,       // the log failed; set from any state, left only by a new attach
};

// Attach flags (0x4 forced re-scan and 0x10 no automatic cache attach: store/replay.h).
#define NRV_ATTACH_EXPOSE 0x1u        // expose the block device to the system
#define NRV_ATTACH_CLEAN_ONLY 0x8u    // attach only after a clean shutdown
#define NRV_ATTACH_NO_GROOMER 0x20u   // the groomer stays disabled
#define NRV_ATTACH_READ_ONLY 0x40u    // write mode read-only, reason "user request"

// Detach flags.
#define NRV_DETACH_SKIP_CHECKPOINT 0x1u
#define NRV_DETACH_FORCE 0x2u

#define NRV_MSG_NO_EB_MAP "%s: No EB map available, attach failed\n"
#define NRV_MSG_ATTACH_DISABLED "%s: Attaching explicitly disabled\n"
#define NRV_MSG_ATTACH_LOCKED "%s: cannot attach -- channel already locked\n"
#define NRV_MSG_CREATE_FAILED "%s: Failed to create device: %s (%d).\n"
#define NRV_MSG_BAD_INDEX "%s: invalid device index %u.\n"
#define NRV_MSG_HW_FAILED_STATE "%s: Attempt to attach Norvan device in a hardware failure state.\n"
#define NRV_MSG_UNFORMATTED "%s: Attempt to attach uninitialized Norvan device.  Please run nrv-format.\n"
#define NRV_MSG_SECTOR_SIZE "%s: sector_size=%u\n"
#define NRV_MSG_BAD_SECTOR "%s: *** Unable to attach device formatted with %d byte sectors.\n"
#define NRV_MSG_REFORMAT "%s: *** Please reformat this device with supported sector size instead.\n"
#define NRV_MSG_BAD_LIMITS "%s: *** Unable to attach, invalid geometry limits.\n"
#define NRV_MSG_TOO_BIG "%s: Unable to attach, formatted too big for OS limit of %llu bytes\n"
#define NRV_MSG_ATOMIC_DISCARD "%s: Failed to discard partial atomic write during shutdown recovery.\n"
#define NRV_MSG_DEFRAG_FAILED "%s: Failed to initialize the defragger\n"
#define NRV_MSG_BLK_FILES_FAILED "%s: Failed to init the nrv_blk_file utility\n"
#define NRV_MSG_ATTACH_SUCCEEDED "%s: Attach succeeded.\n"
#define NRV_MSG_NO_QUIESCE "%s: Unable to transition log into quiescing\n"
#define NRV_MSG_NO_STOP "%s: Unable to transition log into stopped\n"
#define NRV_MSG_COMPACT_GROOM \
    "%s: Compacted metadata does not fit into available free space. Grooming to free more.\n"
#define NRV_MSG_NO_COMPACTION "%s: Unable to transition log into compaction\n"
#define NRV_MSG_COMPACT_STATUS \
    "%s: Compaction grooming: used: %llu valid: %llu free: %llu metadata: %llu runway: %llu\n"
#define NRV_MSG_NO_ROOM "%s: Not enough room to save metadata: required %llu, available: %llu\n"
#define NRV_MSG_GROOMER_OFF "%s: Not enough room to store metadata and groomer is disabled\n"
#define NRV_MSG_RESCAN_NEXT "%s: Rescan will be required on next attach\n"
#define NRV_MSG_COMPACT_FAILED "%s: Compacting log failed with result %d (%s)...\n"
#define NRV_MSG_COMPACT_GIVE_UP \
    "%s: Metadata and log compaction has failed to produce enough room to save metadata. Giving up.\n"
#define NRV_MSG_COMPACT_RETRY "%s: Compacting log retry due to meta data change ...\n"

// The default packet opcode of reads of an attached channel (user data).
#define NRV_ATTACH_READ_OPCODE 0x90u
// Bytes of a cache-format device's digest counters.
#define NRV_DIGEST_COUNTER_BYTES 856u

// 0 (the channel's bdev is then the attached device) or a negative error number.
int nrv_bdev_attach(tessela_channel* channel, uint32_t index, uint32_t flags);
// 0, or -16 when the device is busy and stays attached. A detach while the device still attaches asks
// the attach to give up and waits for it: the device is then gone, or attached and detached here.
int nrv_bdev_detach(nrv_bdev* bdev, uint32_t flags);
// The channel's device with a hold that keeps it from being torn down or freed until nrv_bdev_put;
// null when there is none or it is already going away.
nrv_bdev* nrv_bdev_get(tessela_channel* channel);
void nrv_bdev_put(nrv_bdev* bdev);
// nrv_bdev_detach of a device the caller holds once; the hold ends here, whatever the answer.
int nrv_bdev_detach_held(nrv_bdev* bdev, uint32_t flags);
// The body of attach, for a device the channel is locked for.
int nrv_bdev_attach_sequence(nrv_bdev* bdev, tessela_channel* channel, uint32_t index, uint32_t flags);
struct nrv_log_desc;
// 0, -22 (no usable limits) or -27 (formatted larger than the limits allow).
int nrv_bdev_check_geometry(const nrv_log_desc* desc, tessela_channel* channel);
// Room for the checkpoint before detach writes it: 0, -5, -28 or the groomer's error.
int compact_for_checkpoint(nrv_bdev* bdev);
// True when the device was attached with NRV_ATTACH_EXPOSE.
bool nrv_bdev_exposed(const nrv_bdev* bdev);
