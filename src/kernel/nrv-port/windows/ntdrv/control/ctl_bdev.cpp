// The control device's block-device and format controls: attach, detach and whether a detach would
// pass, the write mode and its throttling figures, trim, the format job and its geometry, the format
// information of the card's history, the reserve figure and the mapped-extent listing. Each checks
// that a block device exists, moves its record and calls the store, holding the device throughout: the
// caller decides how long its copies take, and a detach or a failed attach frees the device meanwhile.
#include <cstring>

#include "board/nv_data.h"
#include "common/nand_dev.h"
#include "media/lebmap.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "nrv/bdev.h"
#include "store/attach.h"
#include "store/bdev.h"
#include "store/bio.h"
#include "store/extents.h"
#include "store/format.h"
#include "store/log.h"

#define CTL_MSG_NOT_ATTACHED "%s: nrv-blk not attached\n"
#define CTL_MSG_WRITE_MODE_DETACHED "Cannot set reduced-write mode: device not attached.\n"
#define CTL_MSG_TRIM_DETACHED "%s: Invalid request for TRIM. Tessela is not attached.\n"

namespace {

tessela_channel* channel_of(nand_dev* dev) { return dev->channels && dev->channels[0] ? dev->channels[0] : &dev->channel; }

const char* pipeline_name(const nand_dev* dev) { return dev->name[0] ? dev->name : TESSELA_CHANNEL_NO_NAME; }

// The channel's device, held until the end of the scope.
class held_bdev {
public:
    explicit held_bdev(nand_dev* dev) : bdev_(nrv_bdev_get(channel_of(dev))) {}
    ~held_bdev() { nrv_bdev_put(bdev_); }
    held_bdev(const held_bdev&) = delete;
    held_bdev& operator=(const held_bdev&) = delete;
    nrv_bdev* get() const { return bdev_; }
    // The hold passes to the caller.
    nrv_bdev* release() {
        nrv_bdev* b = bdev_;
        bdev_ = nullptr;
        return b;
    }

private:
    nrv_bdev* bdev_;
};

int copy_in(void* kernel, const void* user, SIZE_T length) {
    return knrv_copy_from_user(kernel, user, length) ? -KNRV_EFAULT : 0;
}

int copy_out(void* user, const void* kernel, SIZE_T length) {
    return knrv_copy_to_user(user, kernel, length) ? -KNRV_EFAULT : 0;
}

int attach_state(tessela_channel* channel) { return knrv_atomic_load(&channel->attach_state.value); }

// Attached with the data log as the channel's client: a formatting channel is attached to its format log.
bool data_log_attached(tessela_channel* channel, const nrv_bdev* bdev) {
    return bdev && attach_state(channel) == NRV_ATTACH_ATTACHED && channel->client_ops == &nrv_data_log_client_ops;
}

}  // namespace

int nrv_ioctl_attach(nand_dev* dev, void* buffer) {
    uint32_t flags = 0;
    if (copy_in(&flags, buffer, sizeof(flags))) return -KNRV_EFAULT;
    return nrv_bdev_attach(channel_of(dev), dev->controller_number, flags);
}

int nrv_ioctl_detach(nand_dev* dev, void* buffer) {
    uint32_t flags = 0;
    if (copy_in(&flags, buffer, sizeof(flags))) return -KNRV_EFAULT;
    held_bdev held(dev);
    if (!held.get()) {
        // One that is already going away is busy, as a second detach of it is.
        if (knrv_atomic_load(&channel_of(dev)->bdev)) return -KNRV_EBUSY;
        knrv_print(CTL_MSG_NOT_ATTACHED, KNRV_LEVEL_VERBOSE, pipeline_name(dev));
        return -KNRV_EINVAL;
    }
    return nrv_bdev_detach_held(held.release(), flags);
}

int nrv_ioctl_query_detachable(nand_dev* dev, void* buffer) {
    held_bdev held(dev);
    nrv_bdev* bdev = held.get();
    // One already going away still has its log, and is being detached.
    const bool going = !bdev && knrv_atomic_load(&channel_of(dev)->bdev) != nullptr;
    if (!bdev && !going) return -KNRV_EINVAL;
    const uint32_t detachable = !going && knrv_atomic_load(&bdev->open_count) == 0 &&
                                (knrv_atomic_load(&bdev->flags) & NRV_BDEV_DETACHING) == 0;
    // The answer is the figure itself, copied to the caller as well.
    if (copy_out(buffer, &detachable, sizeof(detachable))) return -KNRV_EFAULT;
    return (int)detachable;
}

int nrv_ioctl_set_write_mode(nand_dev* dev, void* buffer) {
    held_bdev held(dev);
    nrv_bdev* bdev = held.get();
    if (!bdev) {
        knrv_print(CTL_MSG_WRITE_MODE_DETACHED, KNRV_LEVEL_VERBOSE);
        return -KNRV_EINVAL;
    }
    nrv_write_mode_record r;
    if (copy_in(&r, buffer, sizeof(r))) return -KNRV_EFAULT;
    return nrv_bdev_set_write_mode(bdev, (int)r.mode, r.reason);
}

int nrv_ioctl_get_write_throttling(nand_dev* dev, void* buffer) {
    held_bdev held(dev);
    nrv_bdev* bdev = held.get();
    if (!bdev) return -KNRV_EINVAL;
    // The power and thermal polls count on the board's master channel.
    const tessela_channel* master = dev->master_channel ? dev->master_channel : channel_of(dev);
    nrv_write_throttling_record r;
    memset(&r, 0, sizeof(r));
    r.write_mode = (uint32_t)bdev->write_mode;
    r.write_reason = bdev->write_reason;
    r.power_events = master->board.power.events;
    r.power_last_s = master->board.power.last_event_s;
    r.thermal_events = master->board.thermal.events;
    r.thermal_last_s = master->board.thermal.last_event_s;
    return copy_out(buffer, &r, sizeof(r));
}

int nrv_ioctl_trim(nand_dev* dev, void* buffer) {
    tessela_channel* channel = channel_of(dev);
    held_bdev held(dev);
    if (!held.get() || attach_state(channel) != NRV_ATTACH_ATTACHED) {
        knrv_print(CTL_MSG_TRIM_DETACHED, KNRV_LEVEL_ERROR, pipeline_name(dev));
        return -KNRV_EINVAL;
    }
    return nrv_bdev_discard_ioctl(held.get(), buffer);
}

int nrv_ioctl_get_reserve_status(nand_dev* dev, void* buffer) {
    tessela_channel* channel = channel_of(dev);
    held_bdev held(dev);
    nrv_reserve_status_record r;
    memset(&r, 0, sizeof(r));
    int status;
    if (data_log_attached(channel, held.get())) {
        r.reserve = nrv_log_usable_packets(&held.get()->log);
        status = 0;
    } else if (attach_state(channel) == NRV_ATTACH_IDLE) {
        if (!dev->nv) {
            status = -KNRV_EPERM;
        } else {
            nv_data_info info;
            status = get_nv_data_info(dev, &info, dev->nv);
            r.reserve = nrv_log_geometry_packets(channel, info.sector_size);
        }
    } else {
        status = -KNRV_EINVAL;
    }
    uint32_t percent = 0;
    if (!nand_dev_minimal(dev) && lebmap_good_pad_pct(channel, &percent) == 0) {
        r.good_pad_valid = 1;
        r.good_pad_pct = (uint8_t)percent;
    }
    if (copy_out(buffer, &r, sizeof(r))) return -KNRV_EFAULT;
    return status;
}

int nrv_ioctl_get_format_info(nand_dev* dev, void* buffer) {
    nrv_format_info_record r;
    memset(&r, 0, sizeof(r));
    if (!dev->nv) return copy_out(buffer, &r, sizeof(r)) ? -KNRV_EFAULT : -KNRV_EPERM;
    nv_data_info info;
    const int rc = get_nv_data_info(dev, &info, dev->nv);
    r.format_version = (uint16_t)info.format_version;
    r.flag_a = info.flags_a;
    r.flag_b = info.flags_b_bit0;
    r.rescan = info.fast_rescan ? NRV_FORMAT_INFO_FAST_RESCAN : NRV_FORMAT_INFO_PLAIN;
    memcpy(r.volume_id, info.uuid, sizeof(r.volume_id));
    r.sector_size = info.sector_size;
    r.sector_count = info.sector_count;
    r.flag_c = info.flags_b_bit1;
    if (copy_out(buffer, &r, sizeof(r))) return -KNRV_EFAULT;
    return rc;
}

int nrv_ioctl_format_geometry(nand_dev* dev, void* buffer) {
    nrv_format_geometry g;
    if (copy_in(&g, buffer, sizeof(g))) return -KNRV_EFAULT;
    const int rc = nrv_format_fill_defaults(channel_of(dev), &g);
    if (rc < 0) return rc;
    return copy_out(buffer, &g, sizeof(g));
}

int nrv_ioctl_format(nand_dev* dev, void* buffer) {
    nrv_format_params params;
    if (copy_in(&params, buffer, sizeof(params))) return -KNRV_EFAULT;
    const int rc = nrv_format_start(channel_of(dev), &params);
    if (rc < 0) return rc;
    return copy_out(buffer, &params, sizeof(params));
}

// The answer area is the list's head and its capacity of slots, never less than the request itself.
int nrv_ioctl_list_extents(nand_dev* dev, void* buffer) {
    held_bdev held(dev);
    nrv_bdev* bdev = held.get();
    if (!bdev || !bdev->mdtree) return -KNRV_EINVAL;
    uint8_t* request = static_cast<uint8_t*>(knrv_malloc(NRV_LIST_EXTENTS_REQUEST_BYTES, KNRV_TAG_SMALL));
    if (!request) return -KNRV_ENOMEM;
    int rc = copy_in(request, buffer, NRV_LIST_EXTENTS_REQUEST_BYTES);
    uint8_t* area = nullptr;
    uint64_t area_bytes = 0;
    uint64_t room = 0;
    if (rc == 0) {
        uint32_t capacity = 0;
        memcpy(&capacity, request + offsetof(nrv_extent_list, capacity), sizeof(capacity));
        area_bytes = ((uint64_t)capacity + NRV_LIST_EXTENTS_HEAD_SLOTS) * NRV_LIST_EXTENTS_SLOT_BYTES;
        room = area_bytes < NRV_LIST_EXTENTS_REQUEST_BYTES ? NRV_LIST_EXTENTS_REQUEST_BYTES : area_bytes;
        if (area_bytes > NRV_LIST_EXTENTS_MAX_BYTES) rc = -KNRV_EINVAL;
    }
    if (rc == 0) {
        area = static_cast<uint8_t*>(knrv_malloc((SIZE_T)room, KNRV_TAG_LARGE));
        if (!area) rc = -KNRV_ENOMEM;
    }
    if (rc == 0) {
        memset(area, 0, (SIZE_T)room);
        memcpy(area, request, NRV_LIST_EXTENTS_REQUEST_BYTES);
        // No storage-unit manager exists yet, so a named unit is never found: the range is the device's.
        rc = nrv_mdtree_list_extents(bdev->mdtree, reinterpret_cast<nrv_extent_list*>(area), nullptr);
        if (rc == 0) rc = copy_out(buffer, area, (SIZE_T)area_bytes);
    }
    if (area) knrv_free(area);
    knrv_free(request);
    return rc;
}

const control_entry control_bdev_table[NRV_BDEV_CONTROL_COUNT] = {
    {NRV_IOCTL_GET_WRITE_THROTTLING, nrv_ioctl_get_write_throttling},
    {NRV_IOCTL_SET_WRITE_MODE, nrv_ioctl_set_write_mode},
    {NRV_IOCTL_FORMAT_GEOMETRY, nrv_ioctl_format_geometry},
    {NRV_IOCTL_FORMAT, nrv_ioctl_format},
    {NRV_IOCTL_GET_FORMAT_INFO, nrv_ioctl_get_format_info},
    {NRV_IOCTL_TRIM, nrv_ioctl_trim},
    {NRV_IOCTL_GET_RESERVE_STATUS, nrv_ioctl_get_reserve_status},
    {NRV_IOCTL_LIST_EXTENTS, nrv_ioctl_list_extents},
    {NRV_IOCTL_ATTACH, nrv_ioctl_attach},
    {NRV_IOCTL_DETACH, nrv_ioctl_detach},
    {NRV_IOCTL_QUERY_DETACHABLE, nrv_ioctl_query_detachable},
};
