// Attach and detach of the block device. No store can be found on a channel yet: attach answers as it
// does for a channel without an erase-block map, and there is never a device to detach.
#include "store/attach.h"

#include "common/channel.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"

int nrv_bdev_attach(tessela_channel* channel, uint32_t index, uint32_t flags) {
    (void)index;
    (void)flags;
    knrv_print(NRV_MSG_NO_EB_MAP, KNRV_LEVEL_VERBOSE, channel ? channel->name : "vrc??");
    return -KNRV_EINVAL;
}

int nrv_bdev_detach(nrv_bdev* bdev, uint32_t flags) {
    (void)bdev;
    (void)flags;
    return 0;
}

bool nrv_bdev_exposed(const nrv_bdev* bdev) {
    (void)bdev;
    return false;
}
