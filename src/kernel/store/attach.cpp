// Attach and detach of a channel's block device: the checks before a device is made, the attach
// sequence as a table of steps with their undo, the detach that compacts the log and writes the
// checkpoint, and the abort of an attach that a detach asks for.
#include "store/attach.h"

#include <cstring>

#include "common/channel.h"
#include "common/nand_dev.h"
#include "media/media_services.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "store/atomic_note.h"
#include "store/bdev.h"
#include "store/bdev_kinfo.h"
#include "store/bio.h"
#include "store/checkpoint.h"
#include "store/eb_chain.h"
#include "store/eb_opener.h"
#include "store/format.h"
#include "store/mdmap.h"
#include "store/pps.h"
#include "store/ptrim.h"
#include "store/replay.h"
#include "store/vsu.h"

namespace {

// Brings a channel's device up and takes it down again. nrv_bdev_attach claims the channel,
// publishes the device and runs nrv_bdev_attach_sequence, which reads the log's description from
// the media and then works through kAttachSteps, unwinding on failure. Detach stops an attach
// under way or waits for it, waits for holds and I/O to end, makes room for a checkpoint, stops
// the agents and frees everything. Both sides meet in the channel's attach_state: its lock guards
// the device pointer, the ATTACHING and RETIRING flags and the hold count, and its condition
// variable wakes the waiters.
const char* channel_name(const tessela_channel* channel) { return tessela_channel_name(channel); }

bool cache_format(const nrv_bdev* bdev) { return bdev->log.desc.cache_format != 0; }

int dev_state(const nrv_bdev* bdev) { return knrv_atomic_load(&bdev->state.value); }

int log_state(const nrv_log* log) { return knrv_atomic_load(&log->state.value); }

// The attach state's lock also orders the device's ATTACHING bit and the channel's device pointer, so
// that a detach waiting for an attach never reads a device the attach has freed.
void attach_state_lock(tessela_channel* channel) { knrv_spin_lock(&channel->attach_state.lock); }
void attach_state_unlock(tessela_channel* channel) { knrv_spin_unlock(&channel->attach_state.lock); }

// Ends the ATTACHING phase and wakes wait_for_attach, which tests the pointer and the flag under
// this same lock. With keep false the channel also lets go of the device; detach uses it that way
// too.
void attach_finished(nrv_bdev* bdev, tessela_channel* channel, bool keep) {
    attach_state_lock(channel);
    // A failed attach has given up its claim on the channel by now, so another attach may already
    // have published its own device here; that one must stay.
    if (!keep && knrv_atomic_load(&channel->bdev) == bdev) knrv_atomic_store(&channel->bdev, (nrv_bdev*)nullptr);
    knrv_atomic_fetch_and(&bdev->flags, ~NRV_BDEV_ATTACHING);
    knrv_cv_broadcast(&channel->attach_state.cv);
    attach_state_unlock(channel);
}

// Takes new holds away and waits until no more than own (the caller's) remain.
void retire(nrv_bdev* bdev, tessela_channel* channel, LONG own) {
    attach_state_lock(channel);
    // Set under the lock that nrv_bdev_get takes, so from here on holds can only fall and the loop
    // below waits for a number that no longer grows.
    knrv_atomic_fetch_or(&bdev->flags, NRV_BDEV_RETIRING);
    while (bdev->holds > own)
        knrv_cv_wait(&channel->attach_state.cv, &channel->attach_state.lock, KNRV_WAIT_FOREVER, FALSE);
    attach_state_unlock(channel);
}

tessela_channel* owner_channel(const nrv_bdev* bdev) { return bdev->channel ? bdev->channel : bdev->log.channel; }

// Gives back the claim that nrv_bdev_attach took. It is held for as long as the device is
// attached, and ends in a failed attach or at the end of detach.
void channel_unlock(tessela_channel* channel) {
    knrv_mutex_lock(&channel->store_mutex);
    channel->exclusive--;
    knrv_mutex_unlock(&channel->store_mutex);
}

// ---- the attach sequence ----

struct attach_ctx {
    nrv_bdev* bdev;
    tessela_channel* channel;
    uint32_t flags;
    nrv_log_desc desc;
};

typedef int (*step_fn)(attach_ctx* ctx);
typedef void (*undo_fn)(attach_ctx* ctx);

struct attach_step {
    const char* name;
    step_fn run;
    undo_fn undo;   // null: nothing to undo, or the log's teardown undoes it
};

int step_log_setup(attach_ctx* c) { return nrv_log_setup(&c->bdev->log, c->channel, c->bdev->leb_table, &c->desc); }
void undo_log_setup(attach_ctx* c) { nrv_log_teardown(&c->bdev->log); }

int step_ptrim_init(attach_ctx* c) { return nrv_ptrim_init(&c->bdev->log); }

int step_metadata_setup(attach_ctx* c) { return nrv_metadata_setup(c->bdev, c->channel, &c->desc); }
void undo_metadata_setup(attach_ctx* c) {
    mdtree_destroy(c->bdev->mdtree);
    c->bdev->mdtree = nullptr;
}

int step_gc_create(attach_ctx* c) { return gc_create(&c->bdev->log); }
void undo_gc_create(attach_ctx* c) { gc_stop(&c->bdev->log); }

int step_digest(attach_ctx* c) {
    if (!cache_format(c->bdev)) return 0;
    c->bdev->digest = (uint8_t*)knrv_malloc(NRV_DIGEST_COUNTER_BYTES, KNRV_TAG_SMALL);
    if (!c->bdev->digest) return -KNRV_ENOMEM;
    memset(c->bdev->digest, 0, NRV_DIGEST_COUNTER_BYTES);
    return 0;
}
void undo_digest(attach_ctx* c) {
    knrv_free(c->bdev->digest);
    c->bdev->digest = nullptr;
}

// Ties the log back to its device before the chain is relinked. nrv_log_parked_release is one
// variable shared by all channels, and a further attach stores the same function again.
int step_relink(attach_ctx* c) {
    // The channel already points at the device (under the attach state's lock).
    c->bdev->log.owner = c->bdev;
    c->bdev->log.fail_ops = &nrv_bdev_fail_ops;
    nrv_log_parked_release = nrv_read_release_parked;
    c->channel->default_read_opcode = NRV_ATTACH_READ_OPCODE;
    return nrv_log_relink(&c->bdev->log);
}

int step_ptrim_requests(attach_ctx* c) { return nrv_ptrim_alloc_requests(&c->bdev->log); }
void undo_ptrim_requests(attach_ctx* c) { nrv_ptrim_free_requests(&c->bdev->log); }

int step_scanner(attach_ctx* c) { return scanner_create(&c->bdev->log); }
void undo_scanner(attach_ctx* c) { scanner_stop(&c->bdev->log); }

int step_scan_selector(attach_ctx* c) { return scan_selector_create(&c->bdev->log); }
void undo_scan_selector(attach_ctx* c) { scan_selector_stop(&c->bdev->log); }

int step_recover(attach_ctx* c) {
    nrv_log* log = &c->bdev->log;
    // Progress counts EBs during recovery; compact_for_checkpoint later reuses the same two fields
    // for metadata packets.
    log->progress_total = log->eb_count;
    log->progress_done = 0;
    int rc = nrv_log_recover(c->bdev, c->flags);
    // Erased EBs are linked only after a successful recovery; on failure the error goes straight
    // to the unwind.
    if (rc == 0) rc = nrv_log_link_erased(log);
    return rc;
}

int step_atomic_note(attach_ctx* c) {
    if (!c->bdev->log.desc.atomic_writes) return 0;
    // Comes after recovery, which must have found the end of the log before anything is appended.
    // A failed append fails the whole attach.
    const int rc = nrv_atomic_note_write(&c->bdev->log);
    if (rc) knrv_print(NRV_MSG_ATOMIC_DISCARD, KNRV_LEVEL_ERROR, nrv_bdev_name(c->bdev));
    return rc;
}

int step_defrag(attach_ctx* c) {
    gc_init(&c->bdev->log, c->flags);
    const int rc = defrag_init(&c->bdev->log);
    if (rc) knrv_print(NRV_MSG_DEFRAG_FAILED, KNRV_LEVEL_ERROR, nrv_bdev_name(c->bdev));
    return rc;
}
void undo_defrag(attach_ctx* c) { defrag_free(&c->bdev->log); }

// The log runs, and the attach is done unless a detach asked it to give up meanwhile.
int step_running(attach_ctx* c) {
    nrv_state_assign(&c->bdev->log.state, NRV_LOG_RUNNING);
    // A detach may have changed the state to NRV_ATTACH_ABORT_REQUESTED, which is not among the
    // three accepted ones, so the change is refused and -KNRV_EINTR starts the unwind. Once
    // ATTACHED is set, a detach no longer aborts and waits for the remaining steps instead.
    if (!knrv_state_set(&c->channel->attach_state, NRV_ATTACH_ATTACHED, 3, NRV_ATTACH_STARTING, NRV_ATTACH_LOADING,
                        NRV_ATTACH_REPLAYING))
        return -KNRV_EINTR;
    return 0;
}

int step_pps(attach_ctx* c) { return nrv_pps_attach(c->bdev); }
void undo_pps(attach_ctx* c) { nrv_pps_detach(c->bdev); }

int step_vsu(attach_ctx* c) {
    nrv_bdev* bdev = c->bdev;
    if (!cache_format(bdev)) return 0;
    // The storage units need the parameter store, which is why its step stands before this one in
    // the table.
    if (!nrv_pps_ready(bdev)) return -KNRV_ENXIO;
    int rc = nrv_vsu_manager_attach(bdev);
    if (rc == 0) rc = nrv_vsu_cache_info(bdev);
    return rc;
}
void undo_vsu(attach_ctx* c) { nrv_vsu_manager_detach(c->bdev); }

int step_destager(attach_ctx* c) {
    return cache_format(c->bdev) ? destager_start(&c->bdev->log, c->bdev->name) : 0;
}
void undo_destager(attach_ctx* c) {
    if (cache_format(c->bdev)) destager_stop(&c->bdev->log);
}

// The groomer was created before recovery but is set going only here, after the log runs and the
// cache parts are up.
int step_gc_start(attach_ctx* c) { return gc_start(&c->bdev->log); }

int step_blk_files(attach_ctx* c) {
    const int rc = nrv_blk_files_init(c->bdev);
    if (rc) knrv_print(NRV_MSG_BLK_FILES_FAILED, KNRV_LEVEL_ERROR, nrv_bdev_name(c->bdev));
    return rc;
}
void undo_blk_files(attach_ctx* c) { nrv_blk_files_free(c->bdev); }

// In the order of the procedure; a failed step runs the undos of the steps before it in reverse.
const attach_step kAttachSteps[] = {
    {"log setup", step_log_setup, undo_log_setup},
    {"persistent trim", step_ptrim_init, nullptr},
    {"metadata setup", step_metadata_setup, undo_metadata_setup},
    {"groomer", step_gc_create, undo_gc_create},
    {"digest", step_digest, undo_digest},
    {"relink", step_relink, nullptr},
    {"trim requests", step_ptrim_requests, undo_ptrim_requests},
    {"scanner", step_scanner, undo_scanner},
    {"scan selector", step_scan_selector, undo_scan_selector},
    {"recovery", step_recover, nullptr},
    {"atomic note", step_atomic_note, nullptr},
    {"defragger", step_defrag, undo_defrag},
    {"running", step_running, nullptr},
    {"parameter store", step_pps, undo_pps},
    {"storage units", step_vsu, undo_vsu},
    {"destager", step_destager, undo_destager},
    {"groomer start", step_gc_start, nullptr},
    {"block files", step_blk_files, undo_blk_files},
};
const uint32_t kAttachStepCount = sizeof(kAttachSteps) / sizeof(kAttachSteps[0]);

// A failure after the log was set up: the device and log fail first, so that nothing the undos stop
// can still take new work, then the steps done are undone newest first.
void attach_unwind(attach_ctx* c, uint32_t done) {
    nrv_bdev* bdev = c->bdev;
    if (done >= 1) {
        nrv_state_assign(&bdev->state, NRV_DEV_UNRECOVERABLE_ERROR);
        nrv_state_assign(&c->channel->attach_state, NRV_ATTACH_ENDING);
        nrv_log_set_failed(&bdev->log, NRV_FAIL_ASSERT, "attach", __LINE__);
        nrv_state_assign(&bdev->log.state, NRV_LOG_AGENTS_QUIESCING);
    }
    while (done-- > 0) {
        if (kAttachSteps[done].undo) kAttachSteps[done].undo(c);
        // The groomer is the first agent created and so the last one undone; only after it can the
        // log count its agents as stopped.
        if (kAttachSteps[done].run == step_gc_create) nrv_state_assign(&bdev->log.state, NRV_LOG_AGENTS_STOPPED);
    }
}

int check_sector_size(const char* name, uint32_t s) {
    knrv_print(NRV_MSG_SECTOR_SIZE, KNRV_LEVEL_VERBOSE, name, s);
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 520 & 519 is 512
    // and is refused. The lower bound also keeps 0 away from the division in
    // nrv_bdev_check_geometry.
    if (s >= 512 && s <= 4096 && (s & (s - 1)) == 0) return 0;
    knrv_print(NRV_MSG_BAD_SECTOR, KNRV_LEVEL_ERROR, name, (int)s);
    knrv_print(NRV_MSG_REFORMAT, KNRV_LEVEL_ERROR, name);
    return -KNRV_EIO;
}

// Write mode, running state and named values of an exposed device.
void expose(nrv_bdev* bdev, uint32_t flags) {
    if (flags & NRV_ATTACH_READ_ONLY)
        nrv_bdev_set_write_mode(bdev, (int)NRV_WRITE_MODE_READ_ONLY, NRV_FAIL_USER_REQUEST);
    else
        nrv_bdev_set_write_mode(bdev, NRV_WRITE_MODE_NORMAL, NRV_FAIL_NONE);
    nrv_bdev_set_running(bdev);
    bdev_kinfo_create(bdev);
}

}  // namespace

// The sector size must not be 0, as it is a divisor below; the attach sequence runs
// check_sector_size first.
int nrv_bdev_check_geometry(const nrv_log_desc* desc, tessela_channel* channel) {
    const char* name = channel_name(channel);
    nrv_format_geometry geometry{};
    geometry.sector_size = desc->sector_size;
    if (nrv_format_fill_defaults(channel, &geometry)) {
        knrv_print(NRV_MSG_BAD_LIMITS, KNRV_LEVEL_ERROR, name);
        return -KNRV_EINVAL;
    }
    // Dividing the limit avoids the overflow that capacity times sector size could cause. A limit
    // of 2^40 bytes with 512-byte sectors allows a capacity of up to 2^31 sectors.
    if (geometry.os_limit / desc->sector_size < desc->capacity) {
        knrv_print(NRV_MSG_TOO_BIG, KNRV_LEVEL_ERROR, name, (unsigned long long)geometry.os_limit);
        return -KNRV_EFBIG;
    }
    return 0;
}

int nrv_bdev_attach_sequence(nrv_bdev* bdev, tessela_channel* channel, uint32_t index, uint32_t flags) {
    const char* name = channel_name(channel);
    // Only a device still in STARTING gets through, so running the sequence twice on one device is
    // refused.
    if (!knrv_state_set(&bdev->state, NRV_DEV_ATTACHING, 1, NRV_DEV_STARTING)) return -KNRV_EINVAL;
    if (index > NRV_BDEV_MAX_INDEX) {
        knrv_print(NRV_MSG_BAD_INDEX, KNRV_LEVEL_ERROR, name, index);
        return -KNRV_EBUSY;
    }
    bdev->index = index;
    knrv_snprintf(bdev->name, sizeof(bdev->name), "vrc%d", (int)index);

    // From here on a failure must leave through out_table, which frees this table. C++ does not
    // let a goto jump over an initialised local, so new ones belong above the first goto or in a
    // scope of their own.
    int rc = nrv_leb_table_alloc(channel, &bdev->leb_table);
    if (rc) return rc;
    attach_ctx ctx{bdev, channel, flags, {}};
    nrv_log_desc* descs = (nrv_log_desc*)knrv_malloc(sizeof(nrv_log_desc) * NRV_LOG_DESC_SLOTS, KNRV_TAG_SMALL);
    if (!descs) {
        rc = -KNRV_ENOMEM;
        goto out_table;
    }
    memset(descs, 0, sizeof(nrv_log_desc) * NRV_LOG_DESC_SLOTS);
    rc = nrv_log_read_eb_headers(channel, bdev->leb_table, descs, false);
    // Copied out before the array goes. The array was zeroed, so slots the read did not fill hold
    // zeros and not stale memory.
    ctx.desc = descs[0];
    knrv_free(descs);
    if (rc) goto out_table;
    if (ctx.desc.log_id != NRV_LOG_ID_DATA) {
        knrv_print(tessela_channel_failed(channel) ? NRV_MSG_HW_FAILED_STATE : NRV_MSG_UNFORMATTED, KNRV_LEVEL_ERROR,
                   name);
        rc = -KNRV_EINVAL;
        goto out_table;
    }
    rc = check_sector_size(name, ctx.desc.sector_size);
    if (rc == 0) rc = nrv_bdev_check_geometry(&ctx.desc, channel);
    if (rc) goto out_table;
    channel->fast_rescan = ctx.desc.fast_rescan;
    // Changed in the context, so the steps, expose and the flags kept in the device all see the
    // same value. groomer_disabled reads the kept copy at detach.
    if (nrv_param_auto_attach_cache == 0) ctx.flags |= NRV_ATTACH_NO_AUTO_CACHE;
    bdev->attach_flags = ctx.flags;

    for (uint32_t done = 0; done < kAttachStepCount; done++) {
        rc = kAttachSteps[done].run(&ctx);
        if (rc) {
            attach_unwind(&ctx, done);
            goto out_table;
        }
    }
    // Comes after the last step, so the device is set running only when nothing can fail any more.
    if (bdev->exposed) expose(bdev, ctx.flags);
    knrv_print(NRV_MSG_ATTACH_SUCCEEDED, KNRV_LEVEL_VERBOSE, nrv_bdev_name(bdev));
    return 0;

out_table:
    nrv_leb_table_free(bdev->leb_table);
    bdev->leb_table = nullptr;
    // The log setup was handed the same table, so the log's pointer must be cleared along with the
    // device's.
    bdev->log.leb_table = nullptr;
    return rc;
}

// Failures before the claim leave the channel untouched. After a successful attach the exclusive
// claim and the published pointer stay in place until detach; after a failed one both are taken
// back before the device is freed.
int nrv_bdev_attach(tessela_channel* channel, uint32_t index, uint32_t flags) {
    const char* name = channel ? channel_name(channel) : "vrc??";
    if (!channel) return -KNRV_EINVAL;
    // The channel start marks the board when the EB map cannot be used.
    if (channel->attach_disabled || (channel->dev && channel->dev->attach_disabled)) {
        knrv_print(NRV_MSG_ATTACH_DISABLED, KNRV_LEVEL_VERBOSE, name);
        return -KNRV_EINVAL;
    }
    if (!channel->lebmap) {
        knrv_print(NRV_MSG_NO_EB_MAP, KNRV_LEVEL_VERBOSE, name);
        return -KNRV_EINVAL;
    }
    nrv_bdev* bdev = nrv_bdev_alloc(0);
    if (!bdev) return -KNRV_ENOMEM;
    bool locked = false;
    knrv_mutex_lock(&channel->store_mutex);
    // Test and claim happen under one mutex, so of two attaches at the same time just one gets the
    // channel. A channel that someone has open is refused as well.
    if (channel->open_count == 0 && channel->exclusive == 0) {
        channel->exclusive = 1;
        locked = true;
    }
    knrv_mutex_unlock(&channel->store_mutex);
    if (!locked) {
        knrv_print(NRV_MSG_ATTACH_LOCKED, KNRV_LEVEL_ERROR, name);
        nrv_bdev_free(bdev);
        return -KNRV_EBUSY;
    }
    knrv_atomic_store(&channel->log_kind, (uint32_t)NRV_LOG_KIND_DATA);
    bdev->channel = channel;
    bdev->exposed = (flags & NRV_ATTACH_EXPOSE) ? 1 : 0;
    attach_state_lock(channel);
    // Set before the pointer is published and under the same lock, so whoever finds the device
    // through the channel also sees that its attach is running.
    knrv_atomic_fetch_or(&bdev->flags, NRV_BDEV_ATTACHING);
    // Published whole: a detach may take the device from the channel while the attach runs.
    knrv_atomic_store(&channel->bdev, bdev);
    attach_state_unlock(channel);
    nrv_state_assign(&channel->attach_state, NRV_ATTACH_STARTING);

    // Counts as an opener while the sequence runs: a detach without NRV_DETACH_FORCE gets
    // -KNRV_EBUSY, and one with it can ask the attach to give up.
    knrv_atomic_store(&bdev->open_count, 1);
    const int rc = nrv_bdev_attach_sequence(bdev, channel, index, flags);
    knrv_atomic_dec(&bdev->open_count);
    if (rc == 0) {
        attach_finished(bdev, channel, true);
        return 0;
    }
    nrv_state_assign(&channel->attach_state, NRV_ATTACH_IDLE);
    knrv_atomic_store(&channel->log_kind, (uint32_t)NRV_LOG_KIND_NONE);
    channel_unlock(channel);
    attach_finished(bdev, channel, false);
    // Waits for all holds, including that of a detach which asked for the abort and still has to
    // call nrv_bdev_put. The device must not be freed earlier.
    retire(bdev, channel, 0);
    nrv_bdev_unbind_log(bdev);
    nrv_bdev_free(bdev);
    knrv_print(NRV_MSG_CREATE_FAILED, KNRV_LEVEL_ERROR, name, knrv_errno_table[knrv_errno_index(rc)].symbol, rc);
    return rc;
}

bool nrv_bdev_exposed(const nrv_bdev* bdev) { return bdev && bdev->exposed != 0; }

// ---- detach ----

namespace {

uint64_t valid_packets(nrv_log* log) {
    uint64_t valid = 0;
    for (uint32_t eb = log->first_eb; eb < (uint32_t)log->first_eb + log->eb_count; eb++) {
        const int32_t v = knrv_atomic_load(&log->leb_table[eb].valid_count);
        // A negative count is left out, since the cast would turn it into a huge number.
        if (v > 0) valid += (uint64_t)v;
    }
    return valid;
}

// Packets the checkpoint may need: the pages of the map plus a margin in whole EBs. With 10 blocks
// of 4 packets that is 40 plus the margin. mblk_count can change, so callers ask again after
// compacting or grooming.
uint64_t metadata_packets(nrv_log* log, uint64_t eb_packets) {
    return log->mblk_count * log->mblk_packets_per_page + NRV_CKPT_METADATA_MARGIN_EBS * eb_packets;
}

// A snapshot: the number can change as soon as the lock is dropped.
uint64_t erased_packets(nrv_log* log) {
    knrv_spin_lock(&log->eb_list_lock);
    const uint64_t n = log->erased_packets;
    knrv_spin_unlock(&log->eb_list_lock);
    return n;
}

bool groomer_disabled(const nrv_bdev* bdev) {
    return (bdev->attach_flags & NRV_ATTACH_NO_GROOMER) || bdev->log.gc == nullptr;
}

// Waits for an attach that still runs; false when the attach gave up and freed the device.
bool wait_for_attach(nrv_bdev* bdev, tessela_channel* channel) {
    attach_state_lock(channel);
    if (knrv_atomic_load(&bdev->flags) & NRV_BDEV_ATTACHING) {
        knrv_atomic_fetch_or(&bdev->flags, NRV_BDEV_ABORT);
        knrv_state_var* state = &channel->attach_state;
        const LONG s = state->value;
        // Only an attach that has not reached ATTACHED is asked to stop. The broadcast wakes
        // threads that sleep on the state so that they notice the request.
        if (s == NRV_ATTACH_STARTING || s == NRV_ATTACH_LOADING || s == NRV_ATTACH_REPLAYING) {
            knrv_atomic_store(&state->value, (LONG)NRV_ATTACH_ABORT_REQUESTED);
            knrv_cv_broadcast(&state->cv);
        }
        // The channel's pointer is tested first: once it has changed, the device may be gone and
        // its flags must not be read.
        while (knrv_atomic_load(&channel->bdev) == bdev && (knrv_atomic_load(&bdev->flags) & NRV_BDEV_ATTACHING))
            knrv_cv_wait(&state->cv, &state->lock, KNRV_WAIT_FOREVER, FALSE);
        if (knrv_atomic_load(&channel->bdev) != bdev) {
            attach_state_unlock(channel);
            return false;
        }
    }
    attach_state_unlock(channel);
    return true;
}

void stop_agents(nrv_bdev* bdev) {
    nrv_log* log = &bdev->log;
    const char* name = nrv_bdev_name(bdev);
    // The log comes from RUNNING, or from COMPACTING when room had to be groomed for the
    // checkpoint. After a failure it is in neither state; that is logged and the agents are
    // stopped all the same.
    if (!knrv_state_set(&log->state, NRV_LOG_AGENTS_QUIESCING, 2, NRV_LOG_RUNNING, NRV_LOG_COMPACTING))
        knrv_print(NRV_MSG_NO_QUIESCE, KNRV_LEVEL_ERROR, name);
    nrv_blk_files_free(bdev);
    scan_selector_stop(log);
    scanner_stop(log);
    defrag_free(log);
    // The groomer goes last, as it was created before the other agents.
    gc_stop(log);
    if (!knrv_state_set(&log->state, NRV_LOG_AGENTS_STOPPED, 1, NRV_LOG_AGENTS_QUIESCING))
        knrv_print(NRV_MSG_NO_STOP, KNRV_LEVEL_ERROR, name);
}

void write_checkpoint(nrv_bdev* bdev) {
    tessela_channel* channel = bdev->log.channel;
    // One barrier stands before the metadata and one after it, so the checkpoint follows the data
    // it describes, and the device is called STOPPED only after the second.
    tessela_sync_barrier(channel, TESSELA_SYNC_FLUSH_UNLESS_POWERCUT);
    nrv_state_assign(&bdev->state, NRV_DEV_CHECKPOINTING_METADATA);
    nrv_metadata_checkpoint(bdev);
    nrv_state_assign(&bdev->state, NRV_DEV_QUIESCING_METADATA_CHANNEL);
    tessela_sync_barrier(channel, TESSELA_SYNC_FLUSH_UNLESS_POWERCUT);
    nrv_state_assign(&bdev->state, NRV_DEV_STOPPED);
}

}  // namespace

// Makes sure that E + M erased packets exist, E being a fixed margin and M the metadata's need.
// With E 2000, M 5000 and 6000 erased, 7000 are needed, so the map is compacted; if M falls to
// 3900, 5900 suffice and no grooming is done. A negative result makes detach skip the checkpoint.
int compact_for_checkpoint(nrv_bdev* bdev) {
    nrv_log* log = &bdev->log;
    const char* name = nrv_bdev_name(bdev);
    const uint64_t d = log->packets_per_eb;
    const uint64_t E = NRV_CKPT_ERASED_MARGIN_EBS * d;
    uint64_t valid = valid_packets(log);
    uint64_t M = metadata_packets(log, d);
    if (erased_packets(log) < E + M) {
        int rc = mdtree_compact(bdev->mdtree);
        if (rc) return rc;
        M = metadata_packets(log, d);
    }
    if (erased_packets(log) < E + M) {
        knrv_print(NRV_MSG_COMPACT_GROOM, KNRV_LEVEL_VERBOSE, name);
        if (!knrv_state_set(&log->state, NRV_LOG_COMPACTING, 1, NRV_LOG_RUNNING)) {
            knrv_print(NRV_MSG_NO_COMPACTION, KNRV_LEVEL_ERROR, name);
            return -KNRV_EIO;
        }
        for (;;) {
            knrv_print(NRV_MSG_COMPACT_STATUS, KNRV_LEVEL_VERBOSE, name, (unsigned long long)log->linked_packets,
                       (unsigned long long)valid, (unsigned long long)erased_packets(log), (unsigned long long)M,
                       (unsigned long long)(log->mblk_count * log->mblk_packets_per_page + NRV_CKPT_RUNWAY_EBS * d));
            uint64_t need = E + M + valid;
            // With fast rescan, each packet costs another header's worth of log payload, rounded
            // up. For a need of 1000, 32-byte headers and a payload of 4000, that is (32000 +
            // 3999) / 4000 = 8 more packets.
            if (log->desc.fast_rescan == 1 && log->channel->log_payload)
                need += (need * NRV_PACKET_HEADER_BYTES + log->channel->log_payload - 1) / log->channel->log_payload;
            const uint64_t usable = nrv_log_usable_packets(log);
            // Grooming only moves valid packets together; when these and the reserve exceed the
            // usable space, no amount of it can succeed.
            if (usable < need) {
                knrv_print(NRV_MSG_NO_ROOM, KNRV_LEVEL_VERBOSE, name, (unsigned long long)need,
                           (unsigned long long)usable);
                return -KNRV_ENOSPC;
            }
            if (groomer_disabled(bdev)) {
                knrv_print(NRV_MSG_GROOMER_OFF, KNRV_LEVEL_VERBOSE, name);
                knrv_print(NRV_MSG_RESCAN_NEXT, KNRV_LEVEL_VERBOSE, name);
                return -KNRV_ENOSPC;
            }
            int rc = gc_make_room_for_metadata(bdev, E + M);
            if (rc < 0) {
                knrv_print(NRV_MSG_COMPACT_FAILED, KNRV_LEVEL_VERBOSE, name, rc,
                           knrv_errno_table[knrv_errno_index(rc)].symbol);
                return rc;
            }
            // Grooming can itself enlarge the map. In that case it is compacted again and its need
            // measured anew before the result is judged.
            uint64_t grown = metadata_packets(log, d);
            if (grown > M) {
                rc = mdtree_compact(bdev->mdtree);
                if (rc) return rc;
                grown = metadata_packets(log, d);
            }
            // Another state here means that the log was failed or stopped during the grooming.
            if (log_state(log) != NRV_LOG_COMPACTING) return -KNRV_EIO;
            if (erased_packets(log) >= E + grown) {
                M = grown;
                break;
            }
            // A new pass makes sense only with a higher target. With E 2000 and M 3900, growth to
            // 4100 and 6000 erased falls short of 6100 and is retried; 5800 erased without growth
            // gives up, since the same target was just missed.
            if (grown <= M) {
                knrv_print(NRV_MSG_COMPACT_GIVE_UP, KNRV_LEVEL_ERROR, name);
                return -KNRV_ENOSPC;
            }
            knrv_print(NRV_MSG_COMPACT_RETRY, KNRV_LEVEL_VERBOSE, name);
            valid = valid_packets(log);
            M = grown;
        }
    }
    log->progress_total = (uint32_t)M;
    log->progress_done = 0;
    return 0;
}

// Looks the device up and takes a hold in one locked step, so that it cannot be freed in between.
// Each device returned needs one nrv_bdev_put or a nrv_bdev_detach_held; null means no device, or
// one already being retired.
nrv_bdev* nrv_bdev_get(tessela_channel* channel) {
    if (!channel) return nullptr;
    attach_state_lock(channel);
    nrv_bdev* bdev = knrv_atomic_load(&channel->bdev);
    if (bdev && (knrv_atomic_load(&bdev->flags) & NRV_BDEV_RETIRING)) bdev = nullptr;
    if (bdev) bdev->holds++;
    attach_state_unlock(channel);
    return bdev;
}

void nrv_bdev_put(nrv_bdev* bdev) {
    if (!bdev) return;
    // Fetched before the hold ends: once the lock is released after the decrement, the device may
    // be freed, and the unlock must not go through it.
    tessela_channel* channel = owner_channel(bdev);
    attach_state_lock(channel);
    // A detach waits for all but its own hold to end.
    bdev->holds--;
    knrv_cv_broadcast(&channel->attach_state.cv);
    attach_state_unlock(channel);
}

namespace {

// own is the caller's hold (0 or 1); it ends before any return, and is the one the teardown keeps.
int detach(nrv_bdev* bdev, uint32_t flags, LONG own) {
    if (!bdev) return 0;
    tessela_channel* channel = bdev->channel;
    if (!(flags & NRV_DETACH_FORCE) && knrv_atomic_load(&bdev->open_count) != 0) {
        if (own) nrv_bdev_put(bdev);
        return -KNRV_EBUSY;
    }
    // The old flags tell who came first: one caller finds the bit clear and goes on, later ones
    // get -KNRV_EBUSY.
    if (knrv_atomic_fetch_or(&bdev->flags, NRV_BDEV_DETACHING) & NRV_BDEV_DETACHING) {
        if (own) nrv_bdev_put(bdev);
        return -KNRV_EBUSY;
    }
    // An attach that still runs is asked to give up; the device is gone when it did (once the caller's
    // hold has ended, which the failed attach waits for).
    if (!wait_for_attach(bdev, channel)) {
        if (own) nrv_bdev_put(bdev);
        return 0;
    }

    nrv_log* log = &bdev->log;
    nrv_state_assign(&channel->attach_state, NRV_ATTACH_ENDING);
    // The controls that still hold the device finish with it before anything of it goes.
    retire(bdev, channel, own);
    if (bdev->exposed) {
        bdev_kinfo_destroy(bdev);
        nrv_bdev_set_quiescing(bdev);
    }
    // Decided before the state below changes. A failed device or a log that is not running has no
    // state worth recording.
    bool checkpoint = dev_state(bdev) != NRV_DEV_UNRECOVERABLE_ERROR && log_state(log) == NRV_LOG_RUNNING &&
                      !(flags & NRV_DETACH_SKIP_CHECKPOINT);
    // No bio is accepted from here on, and none still running may change the map under the checkpoint
    // or the teardown.
    if (dev_state(bdev) != NRV_DEV_UNRECOVERABLE_ERROR) nrv_state_assign(&bdev->state, NRV_DEV_QUIESCING_DATA_CHANNEL);
    nrv_bdev_drain_io(bdev);
    // Running out of room is not an error for the detach, which goes on without the checkpoint.
    // The I/O was drained first, so the counts are not moved by new writes.
    if (checkpoint && compact_for_checkpoint(bdev) < 0) checkpoint = false;
    stop_agents(bdev);
    if (cache_format(bdev)) destager_stop(log);
    // The storage units go before the parameter store they depend on, and both before the
    // checkpoint, while map and log still exist.
    nrv_vsu_manager_detach(bdev);
    nrv_pps_detach(bdev);
    if (checkpoint) write_checkpoint(bdev);
    tessela_sync_barrier(channel, TESSELA_SYNC_FLUSH);
    nrv_state_assign(&log->state, NRV_LOG_STOPPED);

    mdtree_destroy(bdev->mdtree);
    bdev->mdtree = nullptr;
    nrv_ptrim_free_requests(log);
    knrv_free(bdev->digest);
    bdev->digest = nullptr;
    // The log still refers to the EB table, so it is torn down before the table is freed.
    nrv_log_teardown(log);
    nrv_leb_table_free(bdev->leb_table);
    bdev->leb_table = nullptr;
    knrv_atomic_fetch_and(&bdev->flags, ~NRV_BDEV_DETACHING);
    // Takes the device off the channel under the lock, so that nrv_bdev_get cannot find it once it
    // is freed below.
    attach_finished(bdev, channel, false);
    nrv_bdev_unbind_log(bdev);
    nrv_bdev_free(bdev);
    nrv_state_assign(&channel->attach_state, NRV_ATTACH_IDLE);
    knrv_atomic_store(&channel->log_kind, (uint32_t)NRV_LOG_KIND_NONE);
    // Given back last: a new attach can claim the channel only after the old device is gone and
    // the channel's state is reset.
    channel_unlock(channel);
    return 0;
}

}  // namespace

int nrv_bdev_detach(nrv_bdev* bdev, uint32_t flags) { return detach(bdev, flags, 0); }

// For a caller that got the device from nrv_bdev_get. The hold is used up whatever the result, so
// no nrv_bdev_put may follow.
int nrv_bdev_detach_held(nrv_bdev* bdev, uint32_t flags) { return detach(bdev, flags, 1); }
