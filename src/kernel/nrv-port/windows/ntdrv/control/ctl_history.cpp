// The control device's history and lifetime controls: the usage and temperature series of the card's
// history, the whole history image, its dates and the lifetime governor. The history is the
// controller's own (nv_data); nothing is copied to the caller under its lock.
#include <cstring>

#include "board/lifetime.h"
#include "board/nv_data.h"
#include "common/nand_dev.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/windows/ntdrv/control/control_handlers.h"
#include "nrv/history.h"
#include "nrv/hw.h"

#define CTL_MSG_HISTORY_READ "%s failed to read active history data\n"
#define CTL_MSG_HISTORY_ATTACHED "%s: device attached, history data cannot be set.\n"
#define CTL_MSG_GOVERNOR_DISABLE "%s: Governor disable not allowed with this product.\n"
#define CTL_MSG_GOVERNOR_ENABLE "%s: Governor enable not allowed with this product.\n"
#define CTL_MSG_TARGET_DATE "%s: Target date can not be configured.\n"
// No window holds more points than the larger table has entries.
#define CTL_HISTORY_POINTS_MAX NV_USAGE_CAPACITY

// The point buffer of a query is capped at the one limit for both series, so the limit must also
// cover the temperature table. If it were smaller, a full temperature window could never be
// returned in one call.
static_assert(NV_TEMPERATURE_CAPACITY <= CTL_HISTORY_POINTS_MAX);

static tessela_channel* ctl_channel_of(nand_dev* dev) {
    return (dev->channels && dev->channels[0]) ? dev->channels[0] : &dev->channel;
}

// Any nonzero result of the copy becomes -EFAULT, so callers can test for a negative value or pass
// it on as their own status.
static int copy_in(void* kernel, const void* user, SIZE_T length) {
    return knrv_copy_from_user(kernel, user, length) ? -KNRV_EFAULT : 0;
}

static int copy_out(void* user, const void* kernel, SIZE_T length) {
    return knrv_copy_to_user(user, kernel, length) ? -KNRV_EFAULT : 0;
}

// ---- QUERY_HISTORY ----

// The temperature series selected by time: points {end, start, the entry's pair}, type 4 the core pair,
// type 5 the lowest sensor's. The number of points or -34.
static int ctl_temperature_points(const nv_history* h, ctl_history_query* q, ctl_history_point* points,
                                  uint32_t capacity) {
    uint32_t j = 0, last = 0;
    // On success j and last are the first and last table index of the window, both inclusive.
    if (!nv_temperature_window(h, q->start, q->end, &j, &last)) return -KNRV_ERANGE;
    const nv_temperature_entry* t = h->temperature;
    const uint64_t base = h->start_time;
    const int32_t i = (int32_t)last;
    uint32_t written = 0;
    // Stops at the end of the window or of the caller's area, whichever comes first; the
    // difference is reported in q->left.
    for (uint32_t k = j; k <= (uint32_t)i && written < capacity; ++k, ++written) {
        ctl_history_point* p = &points[written];
        memset(p, 0, sizeof(*p));
        // An entry holds its end relative to the history's start, and its length. With base 1000,
        // time 600 and duration 60, the point ends at 1600 (time) and starts at 1540 (value).
        p->time = base + t[k].time;
        p->value = base + t[k].time - t[k].duration;
        uint8_t pair[2];
        if (q->type == CTL_HISTORY_TYPE_CORE) {
            pair[0] = (uint8_t)t[k].core_max;
            pair[1] = (uint8_t)t[k].core_mean;
        } else {
            pair[0] = (uint8_t)t[k].lowest_max;
            pair[1] = (uint8_t)t[k].lowest_mean;
        }
        // The pair goes in as bytes, maximum first and mean second, from the field zero onward;
        // the memset above has already cleared the rest of the point.
        memcpy(&p->zero, pair, sizeof(pair));
    }
    // Both ends count, so j = 3 and i = 7 make 5 entries. With room for 2 points, written is 2,
    // q->last becomes the start of entry 5 and q->left is 3.
    const uint32_t in_window = (uint32_t)i - j + 1;
    q->first = base + t[j].time - t[j].duration;
    // A caller stopped by its area goes on from the next entry's start.
    q->last = written < in_window ? base + t[j + written].time - t[j + written].duration
                                  : base + t[j + written - 1].time;
    q->left = in_window - written;
    return (int)written;
}

// A failed read of the statistics gives 0, which the caller of the control sees as the history's
// start.
static uint64_t ctl_history_start(nand_dev* dev) {
    nv_usage_stats stats;
    return get_usage_statistics(dev, &stats) == 0 ? stats.start_time : 0;
}

// Works in two ways, chosen by q.points. Zero asks for the record alone, filled by query_history;
// any other value asks for a list of points, written to the caller's buffer directly behind the
// record.
int nrv_ioctl_query_history(nand_dev* dev, void* buffer) {
    ctl_history_query q;
    int rc = copy_in(&q, buffer, sizeof(q));
    if (rc < 0) return rc;
    const uint32_t wanted = (uint32_t)q.points;
    if (!wanted) {
        rc = query_history(dev, &q);
        q.history_start = ctl_history_start(dev);
        // The record goes back even when the query failed, and the query's error then outranks
        // that of the copy.
        const int copied = copy_out(buffer, &q, sizeof(q));
        return rc < 0 ? rc : copied;
    }
    // The check comes before any allocation, and the code below relies on it: types up to
    // HOST_WRITTEN go to the usage series, the rest to the temperature series, and the subtraction
    // of MEDIA_READ cannot go below zero.
    if (q.type < CTL_HISTORY_TYPE_MEDIA_READ || q.type > CTL_HISTORY_TYPE_LOWEST) {
        knrv_print(NV_MSG_UNKNOWN_TYPE, KNRV_LEVEL_ERROR, dev->name, q.type);
        return -KNRV_EINVAL;
    }
    // The caller's count sizes a kernel allocation, so it is cut to the table limit first. It is
    // at least 1 here, since zero has returned above.
    const uint32_t capacity = wanted > CTL_HISTORY_POINTS_MAX ? CTL_HISTORY_POINTS_MAX : wanted;
    ctl_history_point* points =
        static_cast<ctl_history_point*>(knrv_malloc((SIZE_T)capacity * sizeof(ctl_history_point), KNRV_TAG_LARGE));
    if (!points) return -KNRV_ENOMEM;
    // Stays the answer when the device has no history data at all.
    int written = -KNRV_ERANGE;
    uint64_t history_start = 0;
    if (dev->nv) {
        // Points are gathered into the kernel buffer under the lock and copied out after it is
        // released, because touching the caller's memory can fault and wait.
        nv_data_lock(dev);
        const nv_history* h = &dev->nv->history;
        history_start = h->start_time;
        if (q.type <= CTL_HISTORY_TYPE_HOST_WRITTEN) {
            // The window goes in through these two and comes back adjusted; it reaches the record
            // only on success.
            int64_t start = q.start, end = q.end;
            uint32_t left = 0;
            // The series is passed counted from zero, so MEDIA_READ is 0.
            written = query_usage_history(h, &start, &end, h->start_time, &left, points, capacity,
                                          (uint32_t)(q.type - CTL_HISTORY_TYPE_MEDIA_READ));
            if (written >= 0) {
                q.first = (uint64_t)start;
                q.last = (uint64_t)end;
                q.left = left;
            }
        } else {
            written = ctl_temperature_points(h, &q, points, capacity);
        }
        nv_data_unlock(dev);
    }
    // Points go out before the record that carries their count, so a failed copy here never leaves
    // a new count in the caller's record. Only the points written are copied, not the whole
    // buffer.
    if (written >= 0) rc = copy_out(static_cast<uint8_t*>(buffer) + sizeof(q), points, (SIZE_T)written * sizeof(*points));
    // Freed ahead of the error returns, so one call serves every path.
    knrv_free(points);
    if (written < 0) return written;
    if (rc < 0) return rc;
    q.count = (uint32_t)written;
    q.history_start = history_start;
    return copy_out(buffer, &q, sizeof(q));
}

// ---- GET_USAGE_STATS ----

// No channel has an attached data log yet: the host counters and power-on time come from the history.
int nrv_ioctl_get_usage_stats(nand_dev* dev, void* buffer) {
    tessela_channel* channel = ctl_channel_of(dev);
    ctl_usage_stats r;
    memset(&r, 0, sizeof(r));
    r.media_bytes_written = channel->bytes_written;
    r.media_bytes_read = channel->bytes_read;
    r.lifespan_days = channel->board.mid.rated_lifespan_days;
    nv_usage_stats stats;
    // If the statistics cannot be read, the host figures and power-on time stay zero and the
    // control still succeeds with the channel's own counters.
    if (get_usage_statistics(dev, &stats) == 0) {
        r.host_bytes_written = stats.host_bytes_written;
        r.host_bytes_read = stats.host_bytes_read;
        r.power_on_seconds = stats.power_on_seconds;
    }
    return copy_out(buffer, &r, sizeof(r));
}

// ---- GET_HISTORY, SET_HISTORY, GET_NV_DATA_FLAGS, GET_NV_DATA_DATES ----

int nrv_ioctl_get_history(nand_dev* dev, void* buffer) {
    void* image = knrv_malloc(NV_HISTORY_BYTES, KNRV_TAG_LARGE);
    if (!image) return -KNRV_ENOMEM;
    // Cleared so that bytes get_active_history might leave untouched do not carry old kernel
    // memory to the caller.
    memset(image, 0, NV_HISTORY_BYTES);
    int rc = get_active_history(dev, image);
    if (rc < 0)
        knrv_print(CTL_MSG_HISTORY_READ, KNRV_LEVEL_ERROR, dev->name);
    else
        rc = copy_out(buffer, image, NV_HISTORY_BYTES);
    knrv_free(image);
    return rc;
}

// Only a card whose media holds no map yet may take a history: anything else would rewrite a live one.
int nrv_ioctl_set_history(nand_dev* dev, void* buffer) {
    tessela_channel* channel = ctl_channel_of(dev);
    if (!channel->blank_media) return -KNRV_EINVAL;
    if (channel->attach_state.value == LIFETIME_ATTACHED) {
        knrv_print(CTL_MSG_HISTORY_ATTACHED, KNRV_LEVEL_ERROR, dev->name);
        return -KNRV_EINVAL;
    }
    void* image = knrv_malloc(NV_HISTORY_BYTES, KNRV_TAG_LARGE);
    if (!image) return -KNRV_ENOMEM;
    int rc = copy_in(image, buffer, NV_HISTORY_BYTES);
    // The history is set only from an image that arrived whole; a failed copy leaves it as it was.
    if (rc == 0) rc = set_active_history(dev, image);
    knrv_free(image);
    return rc;
}

int nrv_ioctl_get_nv_data_flags(nand_dev* dev, void* buffer) {
    ctl_nv_data_flags flags;
    memset(&flags, 0, sizeof(flags));
    int rc = -KNRV_EPERM;
    if (dev->nv) {
        nv_data_info info;
        rc = get_nv_data_info(dev, &info, dev->nv);
        flags.meter_reset = info.meter_reset;
        flags.scan_skipped = info.scan_skipped;
    }
    // The flags are copied out on each path, all zero when there is no history data. A failed copy
    // outranks the status of the read.
    const int copied = copy_out(buffer, &flags, sizeof(flags));
    return copied < 0 ? copied : rc;
}

int nrv_ioctl_get_nv_data_dates(nand_dev* dev, void* buffer) {
    ctl_nv_data_dates dates;
    memset(&dates, 0, sizeof(dates));
    nv_usage_stats stats;
    int rc = -KNRV_EPERM;
    // A minimal device is turned away before its statistics are read. Either failure leaves the
    // dates zero and answers -EPERM, with the record still copied out.
    if (!nand_dev_minimal(dev) && get_usage_statistics(dev, &stats) == 0) {
        dates.start_time = stats.start_time;
        dates.first_use = stats.first_use_date;
        rc = 0;
    }
    const int copied = copy_out(buffer, &dates, sizeof(dates));
    return copied < 0 ? copied : rc;
}

// ---- GET_LIFETIME_INFO, SET_LIFETIME ----

int nrv_ioctl_get_lifetime_info(nand_dev* dev, void* buffer) {
    const mid_settings* mid = &ctl_channel_of(dev)->board.mid;
    ctl_lifetime_info info;
    memset(&info, 0, sizeof(info));
    info.scanned = 1;  // the scan is never skipped
    info.governor = mid->lifetime_capable ? 1 : 0;
    info.allow_disable = mid->lifetime_allow_disable ? 1 : 0;
    info.allow_enable = mid->lifetime_allow_enable ? 1 : 0;
    info.allow_config = mid->lifetime_allow_config ? 1 : 0;
    if (dev->nv) {
        // The target date belongs to the history and is read under its lock; without history data
        // it stays zero. The settings above come from the board and need no such lock here.
        nv_data_lock(dev);
        info.target_date = dev->nv->history.target_date;
        nv_data_unlock(dev);
    }
    return copy_out(buffer, &info, sizeof(info));
}

// Works in two steps: the governor is switched as r.enable asks, then the target date is set, for
// a disable as well as an enable. Each step has its own product permission. The date's permission
// is checked only after the switch, so an error from the second step does not mean that the
// governor is unchanged.
int nrv_ioctl_set_lifetime(nand_dev* dev, void* buffer) {
    ctl_set_lifetime r;
    const int rc = copy_in(&r, buffer, sizeof(r));
    if (rc < 0) return rc;
    const mid_settings* mid = &ctl_channel_of(dev)->board.mid;
    if (!r.enable) {
        if (!mid->lifetime_allow_disable) {
            knrv_print(CTL_MSG_GOVERNOR_DISABLE, KNRV_LEVEL_ERROR, dev->name);
            return -KNRV_EINVAL;
        }
        if (!governor_disable(dev)) return -KNRV_EFAULT;
    } else {
        if (!mid->lifetime_allow_enable) {
            knrv_print(CTL_MSG_GOVERNOR_ENABLE, KNRV_LEVEL_ERROR, dev->name);
            return -KNRV_EINVAL;
        }
        if (!governor_enable(dev)) return -KNRV_EFAULT;
    }
    if (!mid->lifetime_allow_config) {
        knrv_print(CTL_MSG_TARGET_DATE, KNRV_LEVEL_ERROR, dev->name);
        return -KNRV_EINVAL;
    }
    // Like the governor calls, set_target_date answers nonzero for success, the reverse of the
    // status this control returns.
    return set_target_date(dev, r.target_date) ? 0 : -KNRV_EFAULT;
}
