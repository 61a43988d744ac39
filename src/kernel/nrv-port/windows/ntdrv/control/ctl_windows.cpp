// The Windows-only 'w' controls: configuration-space access of any PCI function of the machine through
// the configuration ports, and the trim of a volume's free clusters from its cluster bitmap.
#include <cstring>

#include "common/nand_dev.h"
#include "common/trim_tracker.h"
#include "nand/request_submit.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_pci.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "nrv-port/windows/ntdrv/disk/disk.h"
#include "nrv-port/windows/ntdrv/fdo.h"
#include "nrv/bdev.h"
#include "nrv/hw.h"
#include "store/bdev.h"
#include "store/bio.h"

#define PCI_CFG_BUS_LAST 255u
#define PCI_CFG_DEVICE_LAST 31u
#define PCI_CFG_FUNCTION_LAST 7u
#define PCI_CFG_NO_FUNCTION 0xFFFFu  // what the ports read for a vendor id where no function answers

// Bytes of the access, or 0 when the record asks for one the ports cannot serve. The ports mask the
// device and function numbers, so a larger number would reach another function than the one named.
static uint32_t win_cfg_bytes(const hw_access_record* r) {
    if (r->count != HW_ACCESS_CFG_COUNT || r->width > HW_ACCESS_CFG_32 || r->offset > KNRV_PCI_CFG_LAST_OFFSET) {
        return 0;
    }
    if (r->bus > PCI_CFG_BUS_LAST || r->device > PCI_CFG_DEVICE_LAST || r->function > PCI_CFG_FUNCTION_LAST) {
        return 0;
    }
    const uint32_t bytes = 1u << r->width;
    return r->offset % bytes ? 0 : bytes;
}

// Only functions that answer are reached: a write to an empty location would go nowhere, and a read
// would hand the program a made-up all-ones space as if something were there.
static bool win_cfg_present(const hw_access_record* r) {
    USHORT vendor = 0;
    knrv_pci_cfg_read(0, r->bus, r->device, r->function, 0, KNRV_PCI_SIZE_16, 0, &vendor);
    return vendor != PCI_CFG_NO_FUNCTION;
}

static int win_cfg_access(void* buffer, bool write) {
    hw_access_record r;
    if (knrv_copy_from_user(&r, buffer, sizeof(r))) return -KNRV_EFAULT;
    const uint32_t bytes = win_cfg_bytes(&r);
    if (!bytes) return -KNRV_EINVAL;
    if (!win_cfg_present(&r)) return -KNRV_ENODEV;
    uint32_t value = 0;
    if (write) {
        value = bytes == 4 ? (uint32_t)r.value : (uint32_t)(r.value & ((1u << (bytes * 8)) - 1));
        return knrv_pci_cfg_write(r.segment, r.bus, r.device, r.function, r.offset, (int)r.width, 0, &value);
    }
    knrv_pci_cfg_read(r.segment, r.bus, r.device, r.function, r.offset, (int)r.width, 0, &value);
    r.value = value;
    return knrv_copy_to_user(buffer, &r, sizeof(r)) ? -KNRV_EFAULT : 0;
}

// ---- Trim of free clusters ----

static bool win_cluster_size_ok(uint32_t sectors) {
    return sectors && sectors <= NRV_TRIM_BITMAP_MAX_SECTORS_PER_CLUSTER && (sectors & (sectors - 1)) == 0;
}

// The pipeline's disk and its block device, or none.
static nrv_disk_context* win_disk_of(nand_dev* dev) {
    fdo_context* fdo = static_cast<fdo_context*>(dev->fdo);
    if (!fdo || dev->pipeline >= NRV_MAX_PIPELINES) return nullptr;
    nrv_pipeline* p = &fdo->pipelines[dev->pipeline];
    return p->disk_present && p->disk && p->bdev ? nrv_disk_get(p->disk) : nullptr;
}

static bool win_bdev_running(nrv_bdev* bdev) { return knrv_atomic_load(&bdev->state.value) == NRV_DEV_RUNNING; }

// The device's tracker, made on first use and handed to the data path, which marks writes in it.
static bitmap_trim_tracker* win_tracker(nrv_bdev* bdev) {
    if (bdev->trim_tracker) return bdev->trim_tracker;
    bitmap_trim_tracker* t = bitmap_trim_alloc();
    if (!t) return nullptr;
    tessela_channel* channel = bdev->log.channel;
    knrv_spin_lock(&channel->queue_lock);
    if (!bdev->trim_tracker) {
        bdev->trim_tracker = t;
        channel->trim_tracker = t;
        t = nullptr;
    }
    knrv_spin_unlock(&channel->queue_lock);
    bitmap_trim_free(t);
    return bdev->trim_tracker;
}

static void win_deactivate(nrv_bdev* bdev, bitmap_trim_tracker* t) {
    knrv_spin_lock(&bdev->log.channel->queue_lock);
    t->active = 0;
    knrv_spin_unlock(&bdev->log.channel->queue_lock);
}

int bitmap_trim_start(uint64_t first_cluster, uint32_t count, uint32_t sectors_per_cluster, uint64_t first_sector,
                      uint32_t ratio, nrv_bdev* bdev) {
    if (!win_bdev_running(bdev)) return -KNRV_EPERM;
    bitmap_trim_tracker* t = win_tracker(bdev);
    if (!t) return -KNRV_ENOMEM;
    if (t->active) {
        // A second start cancels the first.
        win_deactivate(bdev, t);
        return -KNRV_EPERM;
    }
    const uint64_t bytes = ((uint64_t)count + 63) / 64 * 8;
    uint64_t* bitmap = t->bitmap;
    if (!bitmap || t->bitmap_bytes < bytes) {
        bitmap = static_cast<uint64_t*>(knrv_malloc((SIZE_T)bytes, KNRV_TAG_SMALL));
        if (!bitmap) return -KNRV_ENOMEM;
    }
    memset(bitmap, 0, (SIZE_T)bytes);
    const uint64_t s = (uint64_t)sectors_per_cluster * ratio;
    knrv_spin_lock(&bdev->log.channel->queue_lock);
    if (bitmap != t->bitmap) {
        if (t->bitmap) knrv_free(t->bitmap);
        t->bitmap = bitmap;
        t->bitmap_bytes = bytes;
    }
    t->first_cluster = first_cluster;
    t->first_cluster_sector = first_cluster * s;
    t->base = first_sector * ratio;
    t->sectors_per_cluster = s;
    t->cluster_count = count;
    t->first_tracked = t->base + first_cluster * s;
    t->tracked_sectors = s * count;
    t->last_tracked = t->first_tracked + t->tracked_sectors - 1;
    t->active = 1;
    knrv_spin_unlock(&bdev->log.channel->queue_lock);
    return 0;
}

// The next run of clear bits at or after *from: its start and length in clusters; false when none.
static bool win_next_run(const bitmap_trim_tracker* t, uint64_t* from, uint64_t* start, uint64_t* length) {
    uint64_t c = *from;
    while (c < t->cluster_count && (t->bitmap[c / 64] >> (c % 64) & 1)) ++c;
    if (c >= t->cluster_count) return false;
    uint64_t e = c;
    while (e < t->cluster_count && !(t->bitmap[e / 64] >> (e % 64) & 1)) ++e;
    *start = c;
    *length = e - c;
    *from = e;
    return true;
}

// Trims the clusters neither in use in the caller's bitmap nor written since the start, at most
// in_flight discards at a time. Each batch of runs is found and its discards queued in one holding of
// the queue lock, so a write that marks a cluster is queued either before the search sees it (and the
// cluster is kept) or after the discard (and its data stays). A run is one discard piece at most, so
// nothing waits under the lock.
int bitmap_trim_apply(uint32_t in_flight, const uint64_t* bitmap, uint32_t count, nrv_bdev* bdev) {
    bitmap_trim_tracker* t = bdev->trim_tracker;
    if (!win_bdev_running(bdev) || !t || !t->active) return -KNRV_EPERM;
    if (count != t->cluster_count) {
        win_deactivate(bdev, t);
        return -KNRV_EINVAL;
    }
    tessela_channel* channel = bdev->log.channel;
    const uint64_t words = ((uint64_t)count + 63) / 64;
    knrv_spin_lock(&channel->queue_lock);
    for (uint64_t w = 0; w < words; ++w) t->bitmap[w] |= bitmap[w];
    knrv_spin_unlock(&channel->queue_lock);

    const uint32_t batch = in_flight < NRV_TRIM_BITMAP_MAX_IN_FLIGHT ? in_flight : NRV_TRIM_BITMAP_MAX_IN_FLIGHT;
    const uint64_t piece_clusters =
        NRV_DISK_TRIM_PIECE / t->sectors_per_cluster ? NRV_DISK_TRIM_PIECE / t->sectors_per_cluster : 1;
    uint64_t cursor = 0;
    bool more = true;
    while (more) {
        nrv_bio* bios[NRV_TRIM_BITMAP_MAX_IN_FLIGHT];
        uint32_t taken = 0;
        for (; taken < batch; ++taken) {
            bios[taken] = nrv_bio_alloc(bdev);
            if (!bios[taken]) {
                for (uint32_t i = 0; i < taken; ++i) nrv_bio_free(bios[i]);
                win_deactivate(bdev, t);
                return 0;
            }
        }
        uint32_t used = 0;
        knrv_spin_lock(&channel->queue_lock);
        for (; used < batch; ++used) {
            uint64_t start = 0, length = 0;
            if (!win_next_run(t, &cursor, &start, &length)) {
                more = false;
                break;
            }
            if (length > piece_clusters) {
                length = piece_clusters;
                cursor = start + length;
            }
            nrv_bio_request(bios[used])->flags |= TESSELA_REQ_LOCKED_SUBMIT;
            nrv_bdev_discard(bdev, bios[used], t->first_tracked + start * t->sectors_per_cluster,
                             length * t->sectors_per_cluster, nullptr, 0, false);
        }
        knrv_spin_unlock(&channel->queue_lock);
        // Queued under the lock, the discards wait for the service routine.
        if (used) tessela_channel_service(channel, false);
        for (uint32_t i = used; i < taken; ++i) nrv_bio_free(bios[i]);
    }
    win_deactivate(bdev, t);
    return 0;
}

static int win_trim_start(nand_dev* dev, void* buffer) {
    nrv_disk_context* disk = win_disk_of(dev);
    if (!disk) return -KNRV_EPERM;
    nrv_trim_bitmap_start_record r;
    if (knrv_copy_from_user(&r, buffer, sizeof(r))) return -KNRV_EFAULT;
    if (r.cluster_count == 0 || !win_cluster_size_ok(r.sectors_per_cluster)) return -KNRV_EINVAL;
    // (first cluster + count) x sectors per cluster + first sector within the disk, with no step wrapping.
    uint64_t clusters = 0, sectors = 0, end = 0;
    if (__builtin_add_overflow(r.first_cluster, (uint64_t)r.cluster_count, &clusters) ||
        __builtin_mul_overflow(clusters, (uint64_t)r.sectors_per_cluster, &sectors) ||
        __builtin_add_overflow(sectors, r.first_sector, &end) || end > disk->external_sector_count)
        return -KNRV_EINVAL;
    nrv_bdev* bdev = nrv_disk_bdev(disk);
    return bitmap_trim_start(r.first_cluster, r.cluster_count, r.sectors_per_cluster, r.first_sector,
                             disk->sectors_per_external, bdev);
}

static int win_trim_apply(nand_dev* dev, void* buffer) {
    nrv_disk_context* disk = win_disk_of(dev);
    if (!disk) return -KNRV_EPERM;
    nrv_trim_bitmap_apply_record r;
    if (knrv_copy_from_user(&r, buffer, sizeof(r))) return -KNRV_EFAULT;
    // With no discard in flight the walk would take no requests and never advance.
    if (r.cluster_count == 0 || r.in_flight == 0) return -KNRV_EINVAL;
    nrv_bdev* bdev = nrv_disk_bdev(disk);
    bitmap_trim_tracker* t = bdev->trim_tracker;
    if (!win_bdev_running(bdev) || !t || !t->active) return -KNRV_EPERM;
    // A count other than the started one is refused before its bitmap is read.
    if (r.cluster_count != t->cluster_count) {
        win_deactivate(bdev, t);
        return -KNRV_EINVAL;
    }
    const SIZE_T bytes = ((SIZE_T)r.cluster_count + 63) / 64 * 8;
    uint64_t* bitmap = static_cast<uint64_t*>(knrv_malloc(bytes, KNRV_TAG_LARGE));
    if (!bitmap) return -KNRV_ENOMEM;
    int rc = -KNRV_EFAULT;
    if (!knrv_copy_from_user(bitmap, static_cast<const uint8_t*>(buffer) + sizeof(r), bytes))
        rc = bitmap_trim_apply(r.in_flight, bitmap, r.cluster_count, bdev);
    knrv_free(bitmap);
    return rc;
}

int windows_only_ioctl(nand_dev* dev, uint32_t portable, void* buffer) {
    switch (portable) {
    case NRV_WIN_IOCTL_PCI_CFG_READ:
        return win_cfg_access(buffer, false);
    case NRV_WIN_IOCTL_PCI_CFG_WRITE:
        return win_cfg_access(buffer, true);
    case NRV_WIN_IOCTL_TRIM_BITMAP_START:
        return dev ? win_trim_start(dev, buffer) : -KNRV_EINVAL;
    case NRV_WIN_IOCTL_TRIM_BITMAP_APPLY:
        return dev ? win_trim_apply(dev, buffer) : -KNRV_EINVAL;
    default:
        return -KNRV_ENOTTY;
    }
}
