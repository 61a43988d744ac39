// The block device object: allocation, the states, the write mode, and failure handling.
#include "store/bdev.h"

#include "store/bio.h"
#include "store/mdmap.h"

#include <cstring>

#include "common/channel.h"
#include "common/trim_tracker.h"
#include "nand/completion_ring.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_list.h"

namespace {

// Indexed by the nrv_dev_state value, so the order must follow the enum. A state added there needs
// both a name here and a higher NRV_DEV_STATE_COUNT; raising the count alone leaves a null entry.
const char* const kDevStateNames[NRV_DEV_STATE_COUNT] = {
    "INVALID",
    "NRV_DEV_STARTING",
    "NRV_DEV_ATTACHING",
    "NRV_DEV_RUNNING",
    "NRV_DEV_QUIESCING_BDEV",
    "NRV_DEV_QUIESCING_DATA_CHANNEL",
    "NRV_DEV_CHECKPOINTING_METADATA",
    "NRV_DEV_QUIESCING_METADATA_CHANNEL",
    "NRV_DEV_STOPPED",
    "NRV_DEV_UNRECOVERABLE_ERROR",
};

// The reason number is the index: 1 gives "user request", and 11, one past the last entry, gives
// "unknown" in nrv_fail_reason_name.
const char* const kFailReasonNames[] = {
    "none",        "user request",     "no blocks",      "out of memory", "failed die",     "failed blocks",
    "power adapter", "assert",         "power limit",    "hardware failure", "excess failures",
};

// Reads without the state's lock, so the answer may be out of date at once. Transitions that
// depend on the old state go through knrv_state_set instead.
int dev_state(const nrv_bdev* bdev) { return knrv_atomic_load(&bdev->state.value); }

// Leads from the log's failure table to the device. Once nrv_bdev_unbind_log has cleared the
// owner, the lookup gives null and the failure is ignored.
void log_failed_slot(nrv_log* log, uint32_t reason, const char* file, int line) {
    (void)file;
    (void)line;
    nrv_bdev_log_failed(nrv_log_bdev(log), reason);
}

void hw_failure_slot(nrv_log* log) { nrv_bdev_hw_failure(log); }

// A block-file entry; nothing in this driver makes one.
struct nrv_blk_file {
    LIST_ENTRY link;
};

}  // namespace

struct nrv_blk_file_list {
    LIST_ENTRY head;
    knrv_mutex mutex;
};

const nrv_log_fail_ops nrv_bdev_fail_ops = {log_failed_slot, hw_failure_slot, nullptr, nullptr};

const char* nrv_dev_state_name(int state) {
    return state > 0 && state < NRV_DEV_STATE_COUNT ? kDevStateNames[state] : kDevStateNames[0];
}

const char* nrv_fail_reason_name(uint32_t reason) {
    return reason < sizeof(kFailReasonNames) / sizeof(kFailReasonNames[0]) ? kFailReasonNames[reason] : "unknown";
}

// The result points into the channel or at a literal, so it must not be freed or kept beyond the
// channel.
const char* nrv_bdev_name(const nrv_bdev* bdev) {
    if (!bdev || !bdev->log.channel || !bdev->log.channel->dev || !bdev->log.channel->name[0])
        return "vrc??";
    return bdev->log.channel->name;
}

// The limit is inclusive: index 1024 is accepted, 1025 is refused.
nrv_bdev* nrv_bdev_alloc(uint32_t index) {
    if (index > NRV_BDEV_MAX_INDEX)
        return nullptr;
    nrv_bdev* bdev = static_cast<nrv_bdev*>(knrv_malloc(sizeof(nrv_bdev), KNRV_TAG_LARGE));
    if (!bdev)
        return nullptr;
    // Zero means normal write mode, no flags and null pointers. nrv_bdev_free relies on this to
    // skip whatever a partly completed attach never created.
    memset(bdev, 0, sizeof(*bdev));
    knrv_state_init(&bdev->state, NRV_DEV_STARTING);
    knrv_spin_lock_init(&bdev->stats_lock);
    knrv_mutex_init(&bdev->pps_mutex);
    bdev->index = index;
    knrv_snprintf(bdev->name, sizeof(bdev->name), "vrc%d", (int)index);
    return bdev;
}

// Leaves the channel's bdev pointer alone. nrv_bdev_unbind_log clears it and reads the device to
// do so, so it has to run before this.
void nrv_bdev_free(nrv_bdev* bdev) {
    if (!bdev)
        return;
    nrv_blk_files_free(bdev);
    if (bdev->trim_tracker) {
        // The data path marks the tracker under the queue lock: it lets go of it first.
        tessela_channel* channel = bdev->log.channel;
        if (channel) {
            knrv_spin_lock(&channel->queue_lock);
            // Compared first, so that a different tracker installed on the channel stays in place.
            if (channel->trim_tracker == bdev->trim_tracker) channel->trim_tracker = nullptr;
            knrv_spin_unlock(&channel->queue_lock);
        }
        // Freed only after the channel's pointer is gone, so a lookup under the queue lock can no
        // longer find it.
        bitmap_trim_free(bdev->trim_tracker);
        bdev->trim_tracker = nullptr;
    }
    knrv_free(bdev);
}

// The log needs its channel and leb_table before this call: the table pointer is copied once, and
// a later change in the log would not reach the device.
void nrv_bdev_bind_log(nrv_bdev* bdev) {
    bdev->log.owner = bdev;
    bdev->log.fail_ops = &nrv_bdev_fail_ops;
    bdev->leb_table = bdev->log.leb_table;
    nrv_log_parked_release = nrv_read_release_parked;
    if (bdev->log.channel)
        bdev->log.channel->bdev = bdev;
}

void nrv_bdev_unbind_log(nrv_bdev* bdev) {
    // Cleared only while it still names this device, so another device bound to the channel keeps
    // its place.
    if (bdev->log.channel && bdev->log.channel->bdev == bdev)
        bdev->log.channel->bdev = nullptr;
    bdev->log.owner = nullptr;
    bdev->log.fail_ops = nullptr;
}

// Walks the ranges once, moving current to the end of each range that contains it, so they must be
// in ascending order. For first 4 and count 8, ranges [0,8) and [8,16) move current from 4 to 8 to
// 16, past the end at 12: mapped. With [0,8) and [10,16) it stays at 8: not mapped. An empty range
// counts as mapped even without a map.
bool nrv_bdev_range_mapped(const nrv_bdev* bdev, uint64_t first, uint64_t count) {
    const nrv_mdtree* map = bdev->mdtree;
    if (count == 0)
        return true;
    // The second test catches a sum that wraps past 64 bits, which would otherwise give an end
    // below first and pass as mapped.
    if (!map || first + count < first)
        return false;
    const uint64_t end = first + count;
    uint64_t current = first;
    for (uint32_t i = 0; i < map->range_count && current < end; i++)
        if (map->ranges[i].start <= current && current < map->ranges[i].end)
            current = map->ranges[i].end;
    return current >= end;
}

int nrv_bdev_invalidate(lrbtree* tree, void* user, uint64_t lba, uint64_t gpkt, uint64_t count, void* arg) {
    return nrv_log_invalidate_run(user, tree, lba, gpkt, count, arg);
}

// Messages appear only when the mode changes, but the reason is stored even if the mode stays the
// same. An unknown mode returns an error before anything is stored.
int nrv_bdev_set_write_mode(nrv_bdev* bdev, int mode, uint32_t reason) {
    const char* name = nrv_bdev_name(bdev);
    const int current = bdev->write_mode;
    switch (mode) {
    case NRV_WRITE_MODE_NORMAL:
        if (current != NRV_WRITE_MODE_NORMAL)
            knrv_print(NRV_MSG_EXIT_MODE, KNRV_LEVEL_VERBOSE, name,
                       current == (int)NRV_WRITE_MODE_READ_ONLY ? "read-only" : "reduced write");
        bdev->write_mode = 0;
        // Normal mode carries no reason, so the caller's argument is dropped.
        bdev->write_reason = 0;
        return 0;
    case (int)NRV_WRITE_MODE_REDUCED:
        if (current != mode)
            knrv_print(NRV_MSG_ENTER_REDUCED, KNRV_LEVEL_ERROR, name);
        break;
    case (int)NRV_WRITE_MODE_READ_ONLY:
        if (current != mode)
            knrv_print(NRV_MSG_ENTER_READ_ONLY, KNRV_LEVEL_ERROR, name);
        break;
    default:
        return -KNRV_EINVAL;
    }
    bdev->write_mode = mode;
    bdev->write_reason = reason;
    return 0;
}

// Failure comes in two steps. A running device that is not yet read-only drops to read-only and
// keeps running; a further failure, or one in another state such as attaching, fails the whole
// device. Starting and already failed devices are left alone.
void nrv_bdev_log_failed(nrv_bdev* bdev, uint32_t reason) {
    if (!bdev)
        return;
    const int state = dev_state(bdev);
    if (state == NRV_DEV_RUNNING && bdev->write_mode != (int)NRV_WRITE_MODE_READ_ONLY) {
        const char* name = nrv_bdev_name(bdev);
        knrv_print(NRV_MSG_SWITCH_READ_ONLY, KNRV_LEVEL_ERROR, name, bdev->name);
        knrv_print(NRV_MSG_ENTER_READ_ONLY, KNRV_LEVEL_ERROR, name);
        bdev->write_mode = (int)NRV_WRITE_MODE_READ_ONLY;
        bdev->write_reason = reason;
        return;
    }
    if (state != NRV_DEV_UNRECOVERABLE_ERROR && state != NRV_DEV_STARTING)
        nrv_bdev_fail(bdev, nrv_fail_reason_name(reason));
}

// Unlike a log failure, this has no read-only step: a running device fails at once.
int nrv_bdev_hw_failure(nrv_log* log) {
    nrv_bdev* bdev = nrv_log_bdev(log);
    if (!bdev)
        return 0;
    const int state = dev_state(bdev);
    if (state != NRV_DEV_UNRECOVERABLE_ERROR && state != NRV_DEV_STARTING)
        return nrv_bdev_fail(bdev, "hardware failure");
    return 0;
}

int nrv_bdev_fail(nrv_bdev* bdev, const char* text) {
    knrv_print(NRV_MSG_FAILING_DEVICE, KNRV_LEVEL_ERROR, nrv_bdev_name(bdev), bdev->name, text);
    // Set before the log is marked failed, so that a failure callback arriving from there finds
    // the device already failed and returns instead of entering this function again.
    nrv_state_assign(&bdev->state, NRV_DEV_UNRECOVERABLE_ERROR);
    nrv_log_set_failed(&bdev->log, NRV_FAIL_ASSERT, "failure", __LINE__);
    if (bdev->log.channel)
        tessela_fail_channel_simple(bdev->log.channel);
    return 0;
}

// Sets only the flag; write_mode and its reason stay as they are.
int nrv_bdev_mark_read_only(nrv_bdev* bdev) {
    knrv_print(NRV_MSG_SET_READ_ONLY, KNRV_LEVEL_VERBOSE, nrv_bdev_name(bdev), bdev->name);
    knrv_atomic_fetch_or(&bdev->flags, NRV_BDEV_READ_ONLY);
    return 0;
}

// Moves to running only from attaching. The result is 0 even when the move is refused, so a caller
// that needs to know must read the state.
int nrv_bdev_set_running(nrv_bdev* bdev) {
    knrv_print(NRV_MSG_CREATING_BDEV, KNRV_LEVEL_VERBOSE, nrv_bdev_name(bdev), (int)bdev->log.geometry.sector_size);
    const int original = dev_state(bdev);
    if (!knrv_state_set(&bdev->state, NRV_DEV_RUNNING, 1, NRV_DEV_ATTACHING))
        knrv_print(NRV_MSG_NOT_RUNNING, KNRV_LEVEL_ERROR, nrv_bdev_name(bdev), original);
    return 0;
}

void nrv_bdev_set_quiescing(nrv_bdev* bdev) {
    const int original = dev_state(bdev);
    // A device that has already failed cannot quiesce, and that case passes without a message.
    if (!knrv_state_set(&bdev->state, NRV_DEV_QUIESCING_BDEV, 1, NRV_DEV_RUNNING) &&
        dev_state(bdev) != NRV_DEV_UNRECOVERABLE_ERROR)
        knrv_print(NRV_MSG_NOT_QUIESCING, KNRV_LEVEL_ERROR, nrv_bdev_name(bdev), original);
}

int nrv_state_assign(knrv_state_var* state, int value) {
    knrv_spin_lock(&state->lock);
    const int previous = state->value;
    // Stored atomically although the lock is held, because dev_state reads the value without it.
    knrv_atomic_store(&state->value, value);
    if (previous != value)
        knrv_cv_broadcast(&state->cv);
    knrv_spin_unlock(&state->lock);
    return previous;
}

// The list is attached to the device only once fully set up. A second call without
// nrv_blk_files_free between would overwrite the pointer and lose the first list.
int nrv_blk_files_init(nrv_bdev* bdev) {
    nrv_blk_file_list* list = static_cast<nrv_blk_file_list*>(knrv_malloc(sizeof(nrv_blk_file_list), KNRV_TAG_SMALL));
    if (!list) {
        knrv_print(NRV_MSG_OUT_OF_MEMORY, KNRV_LEVEL_ERROR, nrv_bdev_name(bdev));
        return -KNRV_ENOMEM;
    }
    knrv_list_init(&list->head);
    knrv_mutex_init(&list->mutex);
    bdev->blk_files = list;
    return 0;
}

int nrv_blk_files_free(nrv_bdev* bdev) {
    nrv_blk_file_list* list = bdev->blk_files;
    if (!list)
        return 0;
    knrv_mutex_lock(&list->mutex);
    LIST_ENTRY* link;
    // Each entry is unlinked before it is freed, so the list never reads a link in freed memory.
    while ((link = knrv_list_pop_head(&list->head)) != nullptr)
        knrv_free(KNRV_CONTAINER(link, nrv_blk_file, link));
    knrv_mutex_unlock(&list->mutex);
    // The mutex lives inside this allocation, so nobody else may still be using or waiting for the
    // list here.
    knrv_free(list);
    // Makes a repeated call harmless, such as the one from nrv_bdev_free after an earlier explicit
    // release.
    bdev->blk_files = nullptr;
    return 0;
}

int nrv_vsu_account(nrv_bdev* bdev, uint64_t first, uint64_t count, int64_t change, bool ditch) {
    (void)first;
    (void)count;
    (void)change;
    (void)ditch;
    (void)bdev;
    // The storage-unit manager comes with cache format (a later part): there is none to account to.
    return -KNRV_ENXIO;
}
