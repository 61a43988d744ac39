// The control device's LEB-map controls that take no record: forget the map, rewrite both copies, and
// forget where the copies are.
#include "common/nand_dev.h"
#include "media/lebmap.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_sync.h"
#include "nrv-port/windows/ntdrv/control/control.h"

namespace {

tessela_channel* channel_of(nand_dev* dev) { return dev->channels && dev->channels[0] ? dev->channels[0] : &dev->channel; }

bool write_copy_tries(nrv_lebmap* map, tessela_channel* channel, uint32_t copy) {
    int rc = -1;
    for (uint32_t attempt = 0; attempt < LEBMAP_WRITE_TRIES && rc != 0; ++attempt)
        rc = lebmap_write_copy(map, channel, copy);
    return rc == 0;
}

}  // namespace

int nrv_ioctl_reset_leb_map(nand_dev* dev, void*) {
    tessela_channel* channel = channel_of(dev);
    // The reset forgets every EB's media header id, after which an EB reads as erased unread. A log
    // that holds the channel (attach, attached device, format) or a hold would then take written EBs
    // as erased and program them again, so the reset takes the channel's lock flag as they do.
    knrv_mutex_lock(&channel->store_mutex);
    const bool taken = channel->open_count == 0 && channel->exclusive == 0;
    if (taken) channel->exclusive = 1;
    knrv_mutex_unlock(&channel->store_mutex);
    if (!taken) return -KNRV_EBUSY;
    lebmap_reset(channel);
    knrv_mutex_lock(&channel->store_mutex);
    channel->exclusive--;
    knrv_mutex_unlock(&channel->store_mutex);
    return 0;
}

int nrv_ioctl_rewrite_leb_map(nand_dev* dev, void*) {
    tessela_channel* channel = channel_of(dev);
    nrv_lebmap* map = channel->lebmap;
    if (!map) return 0;
    knrv_mutex_lock(&map->mutex);
    if (channel->lebmap_pending) {
        uint32_t next = 0;
        for (uint32_t c = 0; c < 2; ++c) {
            if (map->copy[c].eb != LEBMAP_NO_COPY_EB) continue;
            map->copy[c] = {(uint16_t)next, 0, 0};
            if (next < map->eb_count) map->rows[next].status = LEBMAP_ROW_COPY;
            ++next;
        }
    }
    write_copy_tries(map, channel, 0);
    // The second copy's answer decides, as the last one written.
    if (write_copy_tries(map, channel, 1)) {
        channel->lebmap_pending = 0;
    } else if (map->log_write_mode) {
        map->log_write_mode(channel, LEBMAP_REDUCED_WRITE_REASON);
    }
    knrv_mutex_unlock(&map->mutex);
    return 0;
}

int nrv_ioctl_clear_reserved_lebs(nand_dev* dev, void*) {
    lebmap_clear_reserved(channel_of(dev));
    return 0;
}

const control_entry control_lebmap_table[NRV_LEBMAP_CONTROL_COUNT] = {
    {NRV_IOCTL_RESET_LEB_MAP, nrv_ioctl_reset_leb_map},
    {NRV_IOCTL_REWRITE_LEB_MAP, nrv_ioctl_rewrite_leb_map},
    {NRV_IOCTL_CLEAR_RESERVED_LEBS, nrv_ioctl_clear_reserved_lebs},
};
