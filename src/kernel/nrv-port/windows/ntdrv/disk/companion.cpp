// The companion cache driver interface and the raw internal codes of the control device: the hand-over
// of the entry point, its version, register and unregister codes with the driver's function table, the
// companion statistics and open count, and the internal discard.
#include "nrv-port/windows/ntdrv/disk/companion.h"

#include <cstring>

#include "media/media_services.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_time.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "nrv-port/windows/ntdrv/disk/disk.h"
#include "nrv-port/windows/ntdrv/fdo.h"
#include "store/bdev.h"
#include "store/bio.h"
#include "store/mdmap.h"
#include "store/pps.h"

#define NRV_INTERNAL_DISCARD_INPUT 104u
#define NRV_CLIENT_UNREGISTER_POLL_US 1000u
#define NRV_CLIENT_DEPARTING_THREADS 8u

namespace {

// One companion for the whole driver. Its table is read only under the lock, and a caller counts
// itself in flight before it lets go of the lock, so an unregister can wait for it.
struct companion_state {
    knrv_spinlock lock;
    bool registered;
    void* ops[NRV_CLIENT_OPS_SLOTS];
    volatile LONG in_flight;
    // Threads inside the departure call: an unregister made from there does not wait for itself.
    HANDLE departing[NRV_CLIENT_DEPARTING_THREADS];
};
companion_state companion;

// Services of the table that this build does not have answer as they do without their manager: the
// storage-unit and parameter-store calls find none, the destager's target calls find no destager, a
// log without a digest holds nothing dirty, and an item or a clean has nothing to go back to.
int client_service_absent(void) { return -KNRV_ENXIO; }
int client_no_destager(void) { return -KNRV_EINVAL; }
uint64_t client_nothing_dirty(void) { return 0; }
void client_nothing_to_do(void) {}
int client_returns_zero(void) { return 0; }

template <class F>
void* fn(F* f) {
    return reinterpret_cast<void*>(f);
}

void client_fill_api(client_api* api) {
    for (uint32_t i = NRV_CLIENT_OPS_SLOTS; i < NRV_CLIENT_API_SLOTS; ++i) api->slots[i] = fn(client_service_absent);
    api->slots[8] = fn(client_no_destager);
    api->slots[9] = fn(client_no_destager);
    api->slots[10] = fn(client_nothing_to_do);
    api->slots[11] = fn(client_nothing_to_do);
    api->slots[12] = fn(client_log_stats);
    api->slots[13] = fn(client_nothing_dirty);
    api->slots[14] = fn(client_open_count);
    api->slots[15] = fn(nrv_pps_ready);
    api->slots[26] = fn(nrv_bio_submit_or_finish);
    api->slots[27] = fn(nrv_bio_alloc);
    api->slots[28] = fn(nrv_bio_alloc_nowait);
    api->slots[29] = fn(nrv_bio_free);
    api->slots[31] = fn(client_returns_zero);
}

int client_register(client_api* api) {
    knrv_spin_lock(&companion.lock);
    // A second companion would take the first one's callbacks away while it still relies on them.
    if (companion.registered) {
        knrv_spin_unlock(&companion.lock);
        knrv_print(NRV_CLIENT_MSG_SECOND, KNRV_LEVEL_ERROR);
        return -KNRV_EBUSY;
    }
    memcpy(companion.ops, api->slots, sizeof(companion.ops));
    companion.registered = true;
    knrv_spin_unlock(&companion.lock);
    client_fill_api(api);
    return 0;
}

// Returns once no call into the companion is in flight but the caller's own, so its callbacks may go
// away.
int client_unregister(void) {
    const HANDLE self = PsGetCurrentThreadId();
    LONG own = 0;
    knrv_spin_lock(&companion.lock);
    companion.registered = false;
    memset(companion.ops, 0, sizeof(companion.ops));
    for (HANDLE t : companion.departing) own += t == self;
    knrv_spin_unlock(&companion.lock);
    while (knrv_atomic_load(&companion.in_flight) > own) knrv_delay_us(NRV_CLIENT_UNREGISTER_POLL_US);
    return 0;
}

// ---- Raw internal codes ----

NTSTATUS status_of(int error) { return knrv_errno_to_ntstatus(error, nullptr, false); }

void client_entry(fdo_context* fdo, ULONG pipeline, WDFREQUEST request) {
    nrv_pipeline* p = fdo && pipeline < NRV_MAX_PIPELINES ? &fdo->pipelines[pipeline] : nullptr;
    if (!p || !p->bdev) {
        WdfRequestComplete(request, STATUS_DEVICE_BUSY);
        return;
    }
    if (!p->bdev->log.desc.cache_format) {
        WdfRequestComplete(request, STATUS_NOT_FOUND);
        return;
    }
    if (!p->disk) {
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    void* out = nullptr;
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(client_attach_info), &out, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    client_attach_info info;
    info.bdev = p->bdev;
    info.disk = WdfDeviceWdmGetDeviceObject(p->disk);
    info.client_ioctl = client_ioctl;
    memcpy(out, &info, sizeof(info));
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(info));
}

void internal_discard_done(nrv_bio* bio, uint64_t bytes, int32_t result) {
    (void)bytes;
    WDFREQUEST request = (WDFREQUEST)(ULONG_PTR)bio->private_data;
    KIRQL old = 0;
    const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
    WdfRequestComplete(request, status_of(result));
    if (raise) KeLowerIrql(old);
}

int internal_discard_start(nrv_pipeline* p, WDFREQUEST request) {
    void* in = nullptr;
    const NTSTATUS status = WdfRequestRetrieveInputBuffer(request, NRV_INTERNAL_DISCARD_INPUT, &in, nullptr);
    if (!NT_SUCCESS(status)) return knrv_ntstatus_to_errno(status);
    nrv_bdev* bdev = p ? p->bdev : nullptr;
    if (!bdev) return -KNRV_ENXIO;
    uint64_t first = 0, count = 0;
    memcpy(&first, in, sizeof(first));
    memcpy(&count, static_cast<const UCHAR*>(in) + sizeof(first), sizeof(count));
    // A range the map cannot hold would fail the log when the discard completes.
    const uint64_t limit = bdev->mdtree ? bdev->mdtree->lbalimit : bdev->log.desc.capacity;
    if (count > limit || first > limit - count) return -KNRV_EINVAL;
    nrv_bio* bio = nrv_bio_alloc(bdev);
    if (!bio) return -KNRV_ENOMEM;
    bio->command = NRV_BIO_DISCARD;
    bio->first_sector = first;
    bio->size = count * nrv_bdev_sector_size(bdev);
    bio->callback = internal_discard_done;
    bio->private_data = (uint64_t)(ULONG_PTR)request;
    const int rc = nrv_bio_submit(bio);
    if (rc == -KNRV_ENOSPC || rc == -KNRV_EBUSY) nrv_bio_complete(bio, 0, rc);
    return 0;
}

}  // namespace

int client_ioctl(void* unused, uint32_t code, void* argument) {
    (void)unused;
    if (!argument && (code == NRV_CLIENT_GET_VERSION || code == NRV_CLIENT_REGISTER)) return -KNRV_EINVAL;
    switch (code) {
    case NRV_CLIENT_GET_VERSION: {
        client_version v{NRV_CLIENT_INTERFACE_VERSION, nullptr};
        memcpy(argument, &v, sizeof(v));
        return 0;
    }
    case NRV_CLIENT_REGISTER:
        return client_register(static_cast<client_api*>(argument));
    case NRV_CLIENT_UNREGISTER:
        return client_unregister();
    default:
        return -KNRV_ENOTTY;
    }
}

void client_log_stats(nrv_bdev* bdev, void* record) {
    nrv_log* log = &bdev->log;
    UCHAR* r = static_cast<UCHAR*>(record);
    uint64_t valid = 0;
    for (uint32_t eb = log->first_eb; eb < (uint32_t)log->first_eb + log->eb_count && log->leb_table; ++eb)
        valid += (uint64_t)knrv_atomic_load(&log->leb_table[eb].valid_count);
    const uint64_t total = (uint64_t)log->eb_count * log->packets_per_eb;
    const uint32_t eb_count = log->eb_count;
    const uint32_t packet_data = log->geometry.sector_size;
    const uint32_t erased = log->erased_ebs;
    const uint32_t erased_pct = eb_count ? (uint32_t)((uint64_t)erased * 100 / eb_count) : 0;
    memcpy(r + NRV_CLIENT_STATS_VALID, &valid, sizeof(valid));
    memcpy(r + NRV_CLIENT_STATS_TOTAL, &total, sizeof(total));
    memcpy(r + NRV_CLIENT_STATS_EB_COUNT, &eb_count, sizeof(eb_count));
    memcpy(r + NRV_CLIENT_STATS_PACKET_DATA, &packet_data, sizeof(packet_data));
    memcpy(r + NRV_CLIENT_STATS_ERASED_PCT, &erased_pct, sizeof(erased_pct));
    memcpy(r + NRV_CLIENT_STATS_ERASED, &erased, sizeof(erased));
    fill_client_log_stats(bdev, r);
}

void client_open_count(nrv_bdev* bdev, int flag) {
    if (flag) {
        knrv_atomic_inc(&bdev->open_count);
        return;
    }
    // A close without its open must not leave the count below the opens that remain.
    for (int32_t seen = knrv_atomic_load(&bdev->open_count); seen > 0;) {
        const int32_t was = knrv_atomic_cmpxchg(&bdev->open_count, seen, seen - 1);
        if (was == seen) return;
        seen = was;
    }
}

bool nrv_companion_registered(void) {
    knrv_spin_lock(&companion.lock);
    const bool registered = companion.registered;
    knrv_spin_unlock(&companion.lock);
    return registered;
}

void nrv_companion_device_departure(nrv_bdev* bdev) {
    knrv_spin_lock(&companion.lock);
    void (*departure)(nrv_bdev*) =
        companion.registered ? reinterpret_cast<void (*)(nrv_bdev*)>(companion.ops[NRV_CLIENT_SLOT_DEPARTURE]) : nullptr;
    HANDLE* mark = nullptr;
    if (departure) {
        knrv_atomic_inc(&companion.in_flight);
        for (HANDLE& t : companion.departing) {
            if (!t) {
                t = PsGetCurrentThreadId();
                mark = &t;
                break;
            }
        }
    }
    knrv_spin_unlock(&companion.lock);
    if (!departure) return;
    departure(bdev);
    if (mark) {
        knrv_spin_lock(&companion.lock);
        *mark = nullptr;
        knrv_spin_unlock(&companion.lock);
    }
    knrv_atomic_dec(&companion.in_flight);
}

// The raw codes come from kernel peers only: a user-mode request never reaches the companion's path.
int raw_internal_ioctl(nand_dev* dev, ULONG code, void* request, bool* owned) {
    *owned = false;
    if (code != NRV_INTERNAL_IOCTL_GET_CLIENT_ENTRY && code != NRV_INTERNAL_IOCTL_DISCARD) return -KNRV_ENOTTY;
    WDFREQUEST r = static_cast<WDFREQUEST>(request);
    if (!r || WdfRequestGetRequestorMode(r) != KernelMode) return -KNRV_EACCES;
    fdo_context* fdo = dev ? static_cast<fdo_context*>(dev->fdo) : nullptr;
    const ULONG pipeline = dev ? dev->pipeline : 0;
    *owned = true;
    if (code == NRV_INTERNAL_IOCTL_GET_CLIENT_ENTRY) {
        client_entry(fdo, pipeline, r);
        return 0;
    }
    nrv_pipeline* p = fdo && pipeline < NRV_MAX_PIPELINES ? &fdo->pipelines[pipeline] : nullptr;
    const int rc = internal_discard_start(p, r);
    if (rc < 0) WdfRequestComplete(r, status_of(rc));
    return 0;
}
