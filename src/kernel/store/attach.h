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

// Attach flags.
#define NRV_ATTACH_EXPOSE 0x1u        // expose the block device to the system
#define NRV_ATTACH_CLEAN_ONLY 0x8u    // attach only after a clean shutdown

// Detach flags.
#define NRV_DETACH_SKIP_CHECKPOINT 0x1u
#define NRV_DETACH_FORCE 0x2u

#define NRV_MSG_NO_EB_MAP "%s: No EB map available, attach failed\n"

// 0 (the channel's bdev is then the attached device) or a negative error number.
int nrv_bdev_attach(tessela_channel* channel, uint32_t index, uint32_t flags);
// 0, or -16 when the device is busy and stays attached.
int nrv_bdev_detach(nrv_bdev* bdev, uint32_t flags);
// True when the device was attached with NRV_ATTACH_EXPOSE.
bool nrv_bdev_exposed(const nrv_bdev* bdev);
