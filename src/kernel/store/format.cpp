// The format job: started by the format control, it runs on its own thread, owns the channel as its
// log meanwhile (the channel's append path takes new EBs from it), and leaves the channel idle with the
// job's outcome in the channel's format status. Also the size limits of a format.
#include "store/format.h"

#include <cstring>

#include "common/nand_dev.h"
#include "media/media_services.h"
#include "nand/dyneq.h"
#include "nand/eb_index.h"
#include "nand/request.h"
#include "nand/request_submit.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_thread.h"
#include "nrv-port/knrv_time.h"
#include "store/attach.h"
#include "store/eb_opener.h"
#include "store/erase_count.h"
#include "store/format_internal.h"
#include "store/log_entry.h"
#include "store/log_file.h"
#include "store/log_module.h"
#include "store/mblk.h"

// ---- Module state ----

static LIST_ENTRY nrv_format_jobs = {&nrv_format_jobs, &nrv_format_jobs};
// Guards the job list and the links of its jobs, and is also held while a channel's client context
// and operations change. nrv_format_progress relies on this: the thread clears the context under
// this lock before it frees the job, so a job found under the lock cannot be freed while it is
// held.
static knrv_spinlock nrv_format_jobs_lock;
static volatile LONG nrv_format_job_ids = NRV_FORMAT_FIRST_JOB_ID;

static void nrv_format_do_nothing(tessela_channel* channel, uint16_t eb) {
    (void)channel;
    (void)eb;
}
static void nrv_format_check_nothing(tessela_channel* channel, uint16_t eb, int flag) {
    (void)channel;
    (void)eb;
    (void)flag;
}
static int nrv_format_next_append_eb(tessela_channel* channel, uint16_t* eb, void* buffer, uint32_t* length);

// Installed by nrv_format_run once the erase counts have been recovered. Until then
// nrv_format_start leaves the channel with the job as its context but null operations. Slot 1
// supplies the opener EBs; slots 3 and 4 are present but do nothing.
const tessela_client_ops nrv_format_client_ops = {
    nullptr,                    // 0
    nrv_format_next_append_eb,  // 1
    nullptr,                    // 2
    nrv_format_do_nothing,      // 3
    nrv_format_check_nothing,   // 4
    nullptr,                    // 5
    nullptr,                    // 6
    nullptr,                    // 7: nrv_format_progress, asked by the control front end
    nullptr,                    // 8
    nullptr,                    // 9
    nullptr,                    // 10
};

// Has to run before the first nrv_format_start, since it resets both the job list and the id
// counter. The return value is that of the mblk cache creation alone.
int nrv_log_module_init(void) {
    knrv_spin_lock_init(&nrv_format_jobs_lock);
    knrv_list_init(&nrv_format_jobs);
    knrv_atomic_store(&nrv_format_job_ids, (LONG)NRV_FORMAT_FIRST_JOB_ID);
    return mblk_cache_create();
}

void nrv_format_channel_init(tessela_channel* channel) { knrv_mutex_init(&channel->store_mutex); }

// client_context is an untyped pointer, so log_kind is what makes the cast valid: it is checked
// first, and any kind but the format's gives null. The thread sets the kind back to none before it
// frees the job.
nrv_format_job* nrv_format_channel_job(tessela_channel* channel) {
    if (!channel || knrv_atomic_load(&channel->log_kind) != NRV_LOG_KIND_FORMAT)
        return nullptr;
    return static_cast<nrv_format_job*>(knrv_atomic_load(&channel->client_context));
}

static const char* nrv_format_board_name(tessela_channel* channel) {
    return channel->dev ? channel->dev->short_name : tessela_channel_name(channel);
}

// ---- Geometry ----

uint64_t nrv_format_capacity(tessela_channel* channel, uint64_t f) {
    const uint64_t gb = NRV_FORMAT_GB;
    // The cases are tried in order and the first match wins, so a 320 GB MLC card gets 353 GB
    // whatever its board type or firmware kind.
    if (f == 320 * gb && channel->nand.cell == NAND_CELL_MLC)
        return 353 * gb;
    // Multiplied before dividing, so that the fraction is not lost: a factory size of 1000 GB
    // gives 1152 GB here, 1125 GB on the firmware branch below, and 1080 GB by the general rule at
    // the end.
    if (channel->board_type == 4 || channel->board_type == 5)
        return f * 1152 / 1000;
    if (channel->firmware_kind == 2)
        return (f == 353 * gb || f == 720 * gb) ? f : f * 1125 / 1000;
    // Exact sizes that do not follow the general 8 percent rule: 785 GB maps to 845 GB, where the
    // rule would give 847.8 GB. The two arrays are paired by index and must keep the same length.
    // 1294 and 1300 GB map to themselves and so get no increase.
    static const uint64_t from[] = {365, 600, 785, 1205, 1294, 1300};
    static const uint64_t to[] = {395, 645, 845, 1294, 1294, 1300};
    for (uint32_t i = 0; i < sizeof(from) / sizeof(from[0]); i++)
        if (f == from[i] * gb)
            return to[i] * gb;
    return f * 108 / 100;
}

// Works from sector_size and the byte limit fields that the caller has set, and fills in the rest.
// A zero sector size is replaced first because the limits below are computed from it, and the
// caller later divides by it. The limits are left unset when the card's capacity is unknown.
int nrv_format_fill_defaults(tessela_channel* channel, nrv_format_geometry* geometry) {
    if (geometry->sector_size == 0)
        geometry->sector_size = NRV_LOG_DEFAULT_SECTOR;
    const uint64_t s = geometry->sector_size;
    geometry->address_limit = s << NRV_FORMAT_ADDRESS_SHIFT;
    if (geometry->byte_limit_flag) {
        // Zero asks for the default. The value is then raised to the minimum and after that cut to
        // the sector-dependent maximum, so the maximum wins should the two ever conflict.
        uint64_t limit = geometry->byte_limit ? geometry->byte_limit : NRV_FORMAT_BYTE_LIMIT_DEFAULT;
        if (limit < NRV_FORMAT_BYTE_LIMIT_MIN)
            limit = NRV_FORMAT_BYTE_LIMIT_MIN;
        if (limit > s << NRV_FORMAT_BYTE_LIMIT_SHIFT)
            limit = s << NRV_FORMAT_BYTE_LIMIT_SHIFT;
        geometry->byte_limit = limit;
    } else {
        geometry->byte_limit = 0;
    }
    uint64_t factory = 0;
    if (channel->capacity_override_mb) {
        factory = (uint64_t)channel->capacity_override_mb * NRV_FORMAT_MB;
    } else {
        const tessela_geometry* g = &channel->geometry;
        const uint64_t raw = (uint64_t)g->block_num_pages * g->page_size * g->num_erase_blocks;
        // Raw capacity lies above the factory size, so it is rounded down to the step strictly
        // below it: 400 GB raw gives 320 GB, and exactly 320 GB raw gives 160 GB. Raw sizes up to
        // 80 GB or above 1280 GB match no step and leave factory at 0, which is refused below.
        static const uint64_t t[] = {80, 160, 320, 640, 1280};
        for (uint32_t i = 0; i + 1 < sizeof(t) / sizeof(t[0]); i++)
            if (t[i] * NRV_FORMAT_GB < raw && raw <= t[i + 1] * NRV_FORMAT_GB)
                factory = t[i] * NRV_FORMAT_GB;
    }
    if (factory == 0) {
        knrv_print(NRV_MSG_UNKNOWN_CAPACITY, KNRV_LEVEL_ERROR, tessela_channel_name(channel));
        return -KNRV_EINVAL;
    }
    uint64_t os = channel->formatted_size_override_mb ? (uint64_t)channel->formatted_size_override_mb * NRV_FORMAT_MB
                                                     : nrv_format_capacity(channel, factory);
    // The limit is never less than the factory size, even when the override asks for less.
    if (os < factory)
        os = factory;
    geometry->factory_size = factory;
    geometry->os_limit = os;
    geometry->zero = 0;
    return 0;
}

// ---- Usable EBs ----

static bool nrv_format_usable(tessela_channel* channel, uint32_t eb) {
    const nrv_lebmap* map = channel->lebmap;
    // The two EBs that hold the copies of the map itself are excluded: erasing them would destroy
    // the map that this format depends on. Without a map no EB is usable, so the walk ends with
    // -28 at once.
    if (!map || eb >= map->eb_count || eb == map->copy[0].eb || eb == map->copy[1].eb)
        return false;
    return map->rows[eb].status == LEBMAP_ROW_NORMAL;
}

// The EB's banks recomputed once per format, as a new append EB has them.
static void nrv_format_prepare_eb(tessela_channel* channel, uint16_t eb) {
    eb_info* info = tessela_eb_info(channel, eb);
    // The fetch-or returns the old flags, so only the caller that sets the bit first goes on to
    // compute the banks. The sweep and the opener search both walk over the same EBs, and the
    // later one returns here.
    if (!info || (knrv_atomic_fetch_or(&info->flags, EB_INFO_PLANE_SPLIT) & EB_INFO_PLANE_SPLIT))
        return;
    for (uint32_t b = 0; b < channel->geometry.banks && lebmap_get_row(channel, eb); b++)
        eb_compute_bank_sizes(channel, b, eb, nullptr);
}

// From *eb on (itself included when from_here): the first usable EB, prepared; -28 at the channel's end.
static int nrv_format_walk(tessela_channel* channel, uint16_t* eb, bool from_here) {
    // Held in 32 bits so that stepping past the highest 16-bit EB number does not wrap to 0. At
    // the end *eb is set to the EB count, which is what the sweep's loops test to stop.
    uint32_t e = from_here ? *eb : (uint32_t)*eb + 1;
    const uint32_t count = channel->geometry.num_erase_blocks;
    while (e < count && !nrv_format_usable(channel, e))
        e++;
    *eb = (uint16_t)(e < count ? e : count);
    if (e >= count)
        return -KNRV_ENOSPC;
    nrv_format_prepare_eb(channel, (uint16_t)e);
    return 0;
}

static bool mask_empty(const uint8_t* mask) {
    for (uint32_t i = 0; i < NRV_FORMAT_PAD_BITS / 8; i++)
        if (mask[i])
            return false;
    return true;
}

// Every good pad of the EB's row, in every plane.
static void nrv_format_all_pads(tessela_channel* channel, uint16_t eb, uint8_t* mask) {
    const lebmap_row* row = lebmap_get_row(channel, eb);
    const uint32_t total = channel->geometry.total_pads, planes = channel->geometry.planes >= 2 ? 2u : 1u;
    for (uint32_t b = 0; row && b < channel->geometry.banks && b < TESSELA_MAX_BANKS; b++)
        for (uint32_t l = 0; l < planes; l++)
            for (uint32_t p = 0; p < total && p < 32; p++)
                if (row->good_mask[b] >> p & 1u) {
                    // Pads are numbered by bank, then plane, then pad. With 2 planes and 16 pads,
                    // pad 3 of plane 1 in bank 1 is (1 * 2 + 1) * 16 + 3 = 51, which is bit 3 of
                    // byte 6.
                    const uint32_t i = (b * planes + l) * total + p;
                    if (i < NRV_FORMAT_PAD_BITS)
                        mask[i / 8] = (uint8_t)(mask[i / 8] | 1u << (i % 8));
                }
}

// ebs_left must drop exactly once for an EB that reaches the done pass, or the progress figure
// drifts. The places that reach it by pass++ instead of through here do the decrement themselves.
static void nrv_format_eb_done(nrv_format_job* job, nrv_format_eb_state* st) {
    st->pass = NRV_FORMAT_PASS_DONE;
    knrv_atomic_dec(&job->ebs_left);
}

// Clears the header-bad flag as well, since a mark against the EB's former header means nothing
// once the EB is erased.
static void nrv_format_reset_row(tessela_channel* channel, uint16_t eb) {
    eb_reset_row(channel, eb);
    if (lebmap_row* row = lebmap_get_row(channel, eb))
        row->flags = (uint8_t)(row->flags & ~LEBMAP_ROW_HEADER_BAD);
}

// Erases the EB: pass 3 when no pad is suspect afterwards, else pass 1 with -1. Either way it is erased.
static int nrv_format_erase_eb(nrv_format_job* job, uint16_t eb) {
    tessela_channel* channel = job->channel;
    nrv_format_eb_state* st = &job->ebs[eb];
    nrv_format_reset_row(channel, eb);
    int rc = tessela_sync_erase(channel, eb, st->suspect, 0);
    // An erase that failed without naming pads says nothing of which pads erased: every pad is suspect,
    // so that the checks decide and no EB counts as erased that did not erase.
    if (rc < 0 && mask_empty(st->suspect))
        nrv_format_all_pads(channel, eb, st->suspect);
    // A full format does not take a clean erase at its word: the pads are read back, and those
    // that fail join the suspect mask. A quick format skips the read.
    if (mask_empty(st->suspect) && !job->params.quick)
        mediacheck_read_eb_pads(channel, eb, job->opener_buffer, st->suspect);
    // Set even when pads are suspect. The sweep and the opener search test it to avoid a second
    // erase, which for an EB that has become an opener EB would wipe the opener.
    st->erased = 1;
    if (mask_empty(st->suspect)) {
        nrv_format_eb_done(job, st);
        return rc;
    }
    st->pass = NRV_FORMAT_PASS_SUSPECT;
    return -1;
}

// One verify pass of the EB: 1 nothing left to check, 0 or -11 with suspect pads left, -2 the EB is gone.
static int nrv_format_verify_eb(nrv_format_job* job, uint16_t eb, bool program_verify) {
    tessela_channel* channel = job->channel;
    nrv_format_eb_state* st = &job->ebs[eb];
    uint8_t failed[NRV_FORMAT_PAD_BITS / 8];
    // Stays in force for a quick format, which runs no check: all suspect pads are then marked bad
    // as unverified instead of being tested.
    int rc = -KNRV_EINVAL;
    if (!job->params.quick) {
        memset(job->verify_counts, 0, sizeof(job->verify_counts));
        memset(failed, 0, sizeof(failed));
        if (program_verify) {
            rc = mediacheck_program_verify_eb(channel, job->opener_buffer, eb, st->suspect, job->verify_counts, failed);
            // The EB holds the test pattern: pads the erase after it leaves unerased fail the check too,
            // and an erase that fails without naming pads leaves none of them in service.
            uint8_t unerased[NRV_FORMAT_PAD_BITS / 8];
            const int erase_rc = tessela_sync_erase(channel, eb, unerased, 0);
            if (erase_rc < 0 && mask_empty(unerased))
                nrv_format_all_pads(channel, eb, unerased);
            for (uint32_t i = 0; i < sizeof(failed); i++)
                failed[i] = (uint8_t)(failed[i] | unerased[i]);
            // The check itself passed but the erase after it left pads behind. Reporting -11 keeps
            // the EB in the same pass, so the remaining suspect pads are checked again once these
            // are out of service.
            if (rc == 0 && !mask_empty(unerased))
                rc = -KNRV_EAGAIN;
        } else {
            rc = mediacheck_erase_verify_eb(channel, job->opener_buffer, eb, st->suspect, job->verify_counts, failed);
        }
        if (rc == 0 || rc == -KNRV_EAGAIN) {
            if (mask_empty(failed))
                return 1;
            for (uint32_t i = 0; i < NRV_FORMAT_PAD_BITS; i++) {
                if (!(failed[i / 8] >> (i % 8) & 1u))
                    continue;
                // A failed pad has its verdict, so it leaves the suspect mask as soon as it is
                // marked bad. When the mask becomes empty the EB needs no further pass.
                nrv_leb_mark_bad_pad(channel, eb, i, NRV_PAD_CHECK_FAILURE);
                st->suspect[i / 8] = (uint8_t)(st->suspect[i / 8] & ~(1u << (i % 8)));
            }
        }
    }
    // Any error other than -11 means the check gave no usable result. Suspect pads are then
    // retired rather than kept on trust, and clearing the mask ends the checks for this EB.
    if (job->params.quick || (rc != 0 && rc != -KNRV_EAGAIN)) {
        for (uint32_t i = 0; i < NRV_FORMAT_PAD_BITS; i++)
            if (st->suspect[i / 8] >> (i % 8) & 1u)
                nrv_leb_mark_bad_pad(channel, eb, i, NRV_PAD_UNVERIFIED);
        memset(st->suspect, 0, sizeof(st->suspect));
    }
    // The newly bad pads are entered in the map here. A result of zero or less means that the EB
    // no longer counts as usable, which callers see as -2; the row is reset in both cases.
    const int recorded = lebmap_record_chip_failure(channel, eb, nullptr);
    nrv_format_reset_row(channel, eb);
    if (recorded <= 0)
        return -KNRV_ENOENT;
    return mask_empty(st->suspect) ? 1 : (rc == -KNRV_EAGAIN ? rc : 0);
}

// From the cursor: the first usable EB that erases and verifies good (0), or -28.
static int nrv_format_find_good_eb(nrv_format_job* job, uint16_t* cursor) {
    tessela_channel* channel = job->channel;
    for (;;) {
        bool good = false;
        if (nrv_format_usable(channel, *cursor)) {
            const uint16_t eb = *cursor;
            nrv_format_eb_state* st = &job->ebs[eb];
            // The sweep may have erased it already; it is not erased (nor counted) twice.
            if (!st->erased)
                nrv_format_erase_eb(job, eb);
            // An EB that already carries an opener must not be picked again, even if it checks out
            // well.
            good = !st->opener_eb;
            // An opener cannot wait for the verify stage at the end of the job, so the EB goes
            // through its remaining passes here and now. The program check finishes with an erase,
            // so the EB is empty again when the opener is written.
            while (st->pass != NRV_FORMAT_PASS_DONE) {
                const int rc = nrv_format_verify_eb(job, eb, st->pass == NRV_FORMAT_PASS_ERASE_VERIFIED);
                if (rc == 0) {
                    st->pass++;
                    if (st->pass == NRV_FORMAT_PASS_DONE)
                        knrv_atomic_dec(&job->ebs_left);
                } else if (rc != -KNRV_EAGAIN) {
                    if (rc != 1)
                        good = false;
                    nrv_format_eb_done(job, st);
                }
            }
            // Retiring pads may have taken the EB out of service, so its map row is looked at once
            // more after the passes.
            good = good && nrv_format_usable(channel, eb);
        }
        if (good)
            return 0;
        // A rejected EB is left behind, and the cursor moves to the next usable one. On success
        // the cursor names the EB that was found, so callers must read it back instead of using
        // the one they passed in.
        if (nrv_format_walk(channel, cursor, false) < 0) {
            knrv_print(NRV_MSG_NO_GOOD_EBS, KNRV_LEVEL_ERROR, tessela_channel_name(channel));
            return -KNRV_ENOSPC;
        }
    }
}

// ---- Openers ----

static void nrv_format_build_opener(nrv_format_job* job, uint8_t* buffer, uint16_t eb) {
    tessela_channel* channel = job->channel;
    // Read from record_target, so nrv_format_run has to fill that in before the first opener is
    // built. The sequence starts at 1 and goes up by one for each opener.
    const nrv_log_geometry g = job->record_target.geometry;
    nrv_eb_opener r;
    nrv_eb_opener_build(channel, buffer, eb, &g, &r);
    const nrv_format_params* p = &job->params;
    r.format_flags = (uint8_t)((p->kind == NRV_FORMAT_KIND_CACHE ? NRV_OPENER_FORMAT_CACHE : 0) |
                               (p->sparse == NRV_FORMAT_SPARSE ? NRV_OPENER_FORMAT_SPARSE : 0));
    r.sequence = job->opener_sequence++;
    r.log_id = NRV_LOG_ID_DATA;
    r.capacity = p->sector_count;
    r.extra_sectors = p->extra_sectors;
    memcpy(r.volume_id, p->uuid, sizeof(r.volume_id));
    r.fast_rescan = p->fast_rescan;
    r.eb_under_erase = NRV_EB_NONE;
    r.format_word = 1;
    r.features = (uint16_t)((p->persistent_trim ? NRV_OPENER_FEATURE_PTRIM : 0) |
                            (p->atomic_writes ? NRV_OPENER_FEATURE_ATOMIC : 0));
    // The record sits one chunk into the buffer, so the buffer must be at least as large as the
    // header area; nrv_format_start sizes opener_buffer accordingly.
    uint8_t* record = buffer + channel->geometry.chunk_size;
    // The job's first opener becomes the card's new NV data; the others only carry the history.
    const bool first = job->opener_headers == 0;
    if (const nrv_log_agent_ops* agents = nrv_log_agent_table(); !first && agents && agents->store_history)
        agents->store_history(channel, record);
    nrv_eb_opener_encode(&r, record);
    if (const nrv_log_agent_ops* agents = nrv_log_agent_table(); first && agents && agents->store_history_format)
        agents->store_history_format(channel, record);
    job->opener_headers++;
}

// Slot 1: the pre-selected EB becomes the next opener EB.
static int nrv_format_next_append_eb(tessela_channel* channel, uint16_t* eb, void* buffer, uint32_t* length) {
    nrv_format_job* job = nrv_format_channel_job(channel);
    if (!job)
        return -KNRV_ENOSPC;
    // next_eb is a one-place mailbox between the sweep, which fills it with a verified EB, and
    // this call, which empties it. A second request before the sweep has refilled it gets -28.
    const uint16_t next = knrv_atomic_load(&job->next_eb);
    if (next == NRV_EB_NONE)
        return -KNRV_ENOSPC;
    // Marked before the EB is handed out, so that the sweep writes no LEB record for it and the
    // search does not choose it again.
    job->ebs[next].opener_eb = 1;
    knrv_atomic_store(&job->opener_eb, next);
    knrv_atomic_store(&job->next_eb, (uint16_t)NRV_EB_NONE);
    nrv_format_build_opener(job, static_cast<uint8_t*>(buffer), next);
    *eb = next;
    *length = job->record_target.geometry.header_area;
    return 0;
}

// ebs_left counts down from the number of EBs: with 1024 of 4096 left the result is 100 - 25 = 75.
// Without a format job on the channel *percent is left as the caller set it, and the return value
// is still 0.
int nrv_format_progress(tessela_channel* channel, int32_t* percent) {
    knrv_spin_lock(&nrv_format_jobs_lock);
    const nrv_format_job* job = nrv_format_channel_job(channel);
    const uint32_t count = channel->geometry.num_erase_blocks;
    if (job && count)
        *percent = (int32_t)(100 - (uint32_t)knrv_atomic_load(&job->ebs_left) * 100u / count);
    knrv_spin_unlock(&nrv_format_jobs_lock);
    return 0;
}

// The 8-byte stamp through the LEB-record context, waited for.
static int nrv_format_stamp(nrv_format_job* job) {
    tessela_channel* channel = job->channel;
    norvan_ioctx* ioctx = tessela_request_alloc(channel, TESSELA_ALLOC_WAIT);
    if (!ioctx)
        return -KNRV_ENOMEM;
    tessela_request* request = ioctx->request;
    const uint8_t stamp[NRV_PACKET_HEADER_BYTES] = {NRV_OP_FORMAT_STAMP, 0, 0, 0, 0, 0, 0, 0};
    // The request carries its bytes from a buffer the card can reach.
    void* header = knrv_malloc(sizeof(stamp), KNRV_TAG_SMALL);
    request->header_buffer = header;
    int rc = header ? tessela_fill_append_request(request, &job->packet_format, stamp, sizeof(stamp),
                                                  TESSELA_APPEND_FLUSH_UNLESS_POWERCUT)
                    : -KNRV_ENOMEM;
    if (rc == 0) {
        request->priority = TESSELA_PRIORITY_NOW;
        // The keep flag leaves the request in place after it completes, so that its error can be
        // read after the wait. It is then freed here explicitly.
        request->flags |= TESSELA_REQ_SIGNAL | TESSELA_REQ_KEEP;
        tessela_submit_request(request);
        tessela_request_wait(ioctx);
        rc = request->error;
    }
    // The buffer belongs to this function, so it is detached from the request before the request
    // is freed, and released once below.
    request->header_buffer = nullptr;
    tessela_request_free(request);
    knrv_free(header);
    return rc;
}

// ---- The job ----

static void nrv_format_release_channel(tessela_channel* channel) {
    // Undoes the claim made in nrv_format_start, under the same mutex, so that whoever tests
    // open_count and exclusive sees a consistent pair.
    knrv_mutex_lock(&channel->store_mutex);
    channel->owner_name = nullptr;
    channel->exclusive--;
    knrv_mutex_unlock(&channel->store_mutex);
}

static void nrv_format_free(nrv_format_job* job) {
    knrv_free(job->ebs);
    knrv_free(job->opener_buffer);
    knrv_free(job);
}

static void nrv_format_unlink(nrv_format_job* job) {
    knrv_spin_lock(&nrv_format_jobs_lock);
    // A link that points to itself is already off the list, for nrv_format_abort re-initialises it
    // when it unlinks a job. Without the test the job would be removed twice.
    if (job->link.Flink != &job->link)
        knrv_list_remove(&job->link);
    knrv_list_init(&job->link);
    knrv_spin_unlock(&nrv_format_jobs_lock);
}

// Under the job-list lock; the data path reads the operations without a lock.
static void nrv_format_set_log(tessela_channel* channel, void* log, const tessela_client_ops* ops) {
    knrv_atomic_store(&channel->client_context, log);
    knrv_atomic_store(&channel->client_ops, ops);
}

// Steps 1-8 of the thread: 0, or the error that ends the job.
static int nrv_format_run(nrv_format_job* job) {
    tessela_channel* channel = job->channel;
    const char* name = tessela_channel_name(channel);
    if (knrv_atomic_load(&job->abort))
        return -KNRV_EINTR;
    knrv_print(NRV_MSG_FORMAT_STARTING, KNRV_LEVEL_VERBOSE, name);
    job->upgrade_pending = channel->lebmap_upgrade;
    // With a map upgrade pending, a quick format is turned into a full one and the recovery of
    // erase counts is skipped.
    if (job->upgrade_pending) {
        if (job->params.quick) {
            job->params.quick = 0;
            knrv_print(NRV_MSG_NO_QUICK, KNRV_LEVEL_VERBOSE, name);
        }
    } else {
        const int rc = nrv_log_recover_erase_counts(channel, job->params.force != 0);
        // -2 is an ordinary outcome, a channel with no earlier log to learn from, and the mean
        // fills the gaps below. Any other error would lose counts, so it ends the job unless the
        // caller forces the format.
        if (rc < 0 && rc != -KNRV_ENOENT) {
            if (!job->params.force) {
                knrv_print(NRV_MSG_NO_RECOVERY, KNRV_LEVEL_ERROR, name);
                return rc;
            }
            knrv_print(NRV_MSG_FORCED_ON, KNRV_LEVEL_VERBOSE, name);
        }
    }
    // Must follow the recovery, which supplies the known counts that the mean is taken from, and
    // precede the sweep, whose LEB records carry the counts to the media.
    nrv_log_fill_erase_counts(channel);

    knrv_state_set(&channel->attach_state, NRV_ATTACH_ATTACHED, 1, NRV_ATTACH_STARTING);
    knrv_spin_lock(&nrv_format_jobs_lock);
    nrv_format_set_log(channel, job, &nrv_format_client_ops);
    channel->format_status.magic = NRV_FORMAT_STATUS_MAGIC;
    channel->format_status.job_id = job->job_id;
    knrv_spin_unlock(&nrv_format_jobs_lock);

    // The job keeps the caller's own value, which may be 0, so the default is applied again here.
    // It has to be the same default that nrv_format_start checked the limits with.
    const uint32_t sector = job->params.sector_size ? job->params.sector_size : NRV_LOG_DEFAULT_SECTOR;
    const nrv_log_geometry g = nrv_log_geometry_for(channel->geometry.chunk_size, sector);
    job->packet_format = tessela_packet_format{g.header_area, g.index_area, g.sector_size, g.packet_bytes};
    job->record_target.channel = channel;
    job->record_target.geometry = g;
    // The channel's layout fields must agree with the packet format above before the first append,
    // as all later openers and records are written with this geometry.
    channel->log_header_area = g.header_area;
    channel->log_index_area = g.index_area;
    channel->log_payload = g.sector_size;
    channel->log_packet_bytes = g.packet_bytes;
    channel->fast_rescan = job->params.fast_rescan;
    channel->index_mode = tessela_index_mode_for_rescan(job->params.fast_rescan);
    // The number of packets that fit in a header area, for example 16 for 64 KiB and 4 KiB
    // packets. It must be at least 1: with 0 neither loop of the sweep would advance the cursor,
    // and the sweep would not end.
    const uint32_t batch = g.header_area / g.packet_bytes ? g.header_area / g.packet_bytes : 1;
    const uint32_t count = channel->geometry.num_erase_blocks;

    // The first opener EB.
    uint16_t cursor = 0;
    int rc = nrv_format_walk(channel, &cursor, true);
    if (rc < 0) {
        knrv_print(NRV_MSG_NO_GOOD_EBS, KNRV_LEVEL_ERROR, name);
        return rc;
    }
    // May move the cursor past EBs that fail, so the opener EB is taken from the cursor only
    // afterwards.
    if ((rc = nrv_format_find_good_eb(job, &cursor)) < 0)
        return rc;
    const uint16_t first = cursor;
    job->ebs[first].opener_eb = 1;
    knrv_atomic_store(&job->opener_eb, first);
    knrv_atomic_store(&job->next_eb, (uint16_t)NRV_EB_NONE);
    // The first opener is placed by hand, because the channel has no append point yet. Later ones
    // come through slot 1 when the channel needs a new EB.
    rc = tessela_sync_set_append_point(channel, tessela_leb_addr_make(first, 0), nullptr);
    if (rc == 0) {
        nrv_format_build_opener(job, job->opener_buffer, first);
        rc = tessela_sync_append_message(channel, &job->packet_format, job->opener_buffer, g.header_area);
    }
    if (rc < 0) {
        knrv_print(NRV_MSG_EBO_SAVE, KNRV_LEVEL_ERROR, name, (int)first, rc);
        return rc;
    }

    // The sweep: LEB records of a batch on the media before the batch's EBs are erased.
    cursor = 0;
    if ((rc = nrv_format_walk(channel, &cursor, true)) < 0)
        return rc;
    while (cursor < count) {
        // The next opener EB is found, erased and verified before this batch's records are
        // appended, since those appends may fill the current EB and ask for it. The search starts
        // after the current opener EB, so opener EBs are taken in ascending order.
        if (knrv_atomic_load(&job->next_eb) == NRV_EB_NONE) {
            uint16_t next = knrv_atomic_load(&job->opener_eb);
            if ((rc = nrv_format_walk(channel, &next, false)) < 0 || (rc = nrv_format_find_good_eb(job, &next)) < 0) {
                if (rc == -KNRV_ENOSPC && next >= count)
                    knrv_print(NRV_MSG_NO_GOOD_EBS, KNRV_LEVEL_ERROR, name);
                return rc;
            }
            knrv_atomic_store(&job->next_eb, next);
        }
        // A copy, so that the cursor stays at the start of the batch and the second loop erases
        // the EBs whose records the first loop has just written.
        uint16_t e = cursor;
        for (uint32_t i = 0; i < batch && e < count; i++) {
            if (!job->ebs[e].opener_eb) {
                if (eb_info* info = tessela_eb_info(channel, e))
                    info->write_time = nrv_eb_write_time_now();
                // An EB erased ahead of its record (found as the next opener EB) is not erased again:
                // its record carries the count it has.
                if (nrv_log_write_leb_record(&job->record_target, e, !job->ebs[e].erased, 0) < 0) {
                    knrv_print(NRV_MSG_RECORD_SAVE, KNRV_LEVEL_ERROR, name, (int)e);
                    return -KNRV_EIO;
                }
            }
            if (nrv_format_walk(channel, &e, false) < 0)
                break;
        }
        // The erase destroys what the old EB could tell about itself, so its record has to be
        // durable first. If the flush fails, the job ends with this batch's remaining EBs not yet
        // erased.
        if ((rc = tessela_sync_barrier(channel, TESSELA_SYNC_FLUSH)) < 0)
            return rc;
        for (uint32_t i = 0; i < batch && cursor < count; i++) {
            // An opener EB was already erased when it was found, so this test also keeps the sweep
            // from erasing the openers and records now stored in it.
            if (!job->ebs[cursor].erased)
                nrv_format_erase_eb(job, cursor);
            if (nrv_format_walk(channel, &cursor, false) < 0)
                break;
        }
    }

    // The verify passes, with the map's syncs held back until the end.
    if (channel->lebmap)
        channel->lebmap->defer = 1;
    // Two rounds: the erase check for EBs with suspect pads, then the program check for those that
    // still have some. An EB answering -11 stays in its pass, and the round is repeated until none
    // does; EBs that moved on are skipped by the pass test. EBs that erased cleanly are already
    // done and take no part.
    for (int p = NRV_FORMAT_PASS_SUSPECT; p <= NRV_FORMAT_PASS_ERASE_VERIFIED;) {
        bool again = false;
        for (uint32_t eb = 0; eb < count; eb++) {
            if (!nrv_format_usable(channel, eb))
                continue;
            if (knrv_atomic_load(&job->abort))
                return -KNRV_EINTR;
            nrv_format_eb_state* st = &job->ebs[eb];
            if (st->pass != p)
                continue;
            const int v = nrv_format_verify_eb(job, (uint16_t)eb, p == NRV_FORMAT_PASS_ERASE_VERIFIED);
            if (v == 0) {
                st->pass++;
                if (st->pass == NRV_FORMAT_PASS_DONE)
                    knrv_atomic_dec(&job->ebs_left);
            } else if (v == -KNRV_EAGAIN) {
                again = true;
            } else {
                nrv_format_eb_done(job, st);
            }
        }
        if (!again)
            p++;
    }
    return 0;
}

static int format_thread(void* argument) {
    nrv_format_job* job = static_cast<nrv_format_job*>(argument);
    tessela_channel* channel = job->channel;
    const char* name = tessela_channel_name(channel);
    int rc = nrv_format_run(job);
    if (nrv_lebmap* map = channel->lebmap) {
        // Also reached when the job ended early with an error or an abort, so the syncs held back
        // in the verify passes are made up for in either case, under the map's mutex.
        if (map->defer) {
            knrv_mutex_lock(&map->mutex);
            lebmap_sync(channel, channel->lebmap_pending);
            knrv_mutex_unlock(&map->mutex);
        }
        map->defer = 0;
    }
    // The stamp comes last and only after success. nrv_format_check_complete looks for it, so a
    // format that was cut short can be told from a finished one.
    if (rc == 0 && (rc = nrv_format_stamp(job)) < 0)
        knrv_print(NRV_MSG_NO_STAMP, KNRV_LEVEL_ERROR, name);
    if (rc == 0) {
        const nrv_format_params* p = &job->params;
        const uint32_t sector = p->sector_size ? p->sector_size : NRV_LOG_DEFAULT_SECTOR;
        knrv_print(NRV_MSG_FORMAT_COMPLETE, KNRV_LEVEL_VERBOSE, name);
        knrv_print(NRV_MSG_FORMAT_SIZE, KNRV_LEVEL_VERBOSE, name, (unsigned long long)(sector * p->sector_count),
                   (unsigned long long)p->sector_count, sector);
        if (job->upgrade_pending) {
            knrv_print(NRV_MSG_UPGRADE_DONE, KNRV_LEVEL_VERBOSE, name);
            channel->lebmap_upgrade = 0;
        }
        if (channel->vc_conversion) {
            knrv_print(NRV_MSG_VC_DONE, KNRV_LEVEL_VERBOSE, name);
            channel->attach_disabled = 0;
            if (channel->dev) channel->dev->attach_disabled = 0;
            channel->vc_conversion = 0;
        }
        // A card that started blank had attach turned off for want of a map; the map is written now and
        // the log formatted, so nothing stands in the way of attaching it without a restart.
        if (channel->blank_media && !channel->lebmap_pending &&
            (channel->attach_disabled || (channel->dev && channel->dev->attach_disabled))) {
            knrv_print(NRV_MSG_BLANK_ATTACH_ENABLED, KNRV_LEVEL_VERBOSE, name);
            channel->attach_disabled = 0;
            if (channel->dev) channel->dev->attach_disabled = 0;
        }
        knrv_print(NRV_MSG_FORMAT_EXITING, KNRV_LEVEL_VERBOSE, name);
    }
    channel->format_status.magic = NRV_FORMAT_STATUS_MAGIC;
    channel->format_status.job_id = job->job_id;
    channel->format_status.result = rc;

    // Takes the append point away while the job still exists. From here on the order matters: log
    // kind, claim on the channel, context and operations, list link, memory, and last of all the
    // idle state.
    tessela_sync_set_append_point(channel, tessela_leb_addr_make(TESSELA_LEB_NONE, 0), nullptr);
    knrv_atomic_store(&channel->log_kind, (uint32_t)NRV_LOG_KIND_NONE);
    nrv_format_release_channel(channel);
    knrv_spin_lock(&nrv_format_jobs_lock);
    nrv_format_set_log(channel, nullptr, nullptr);
    if (job->link.Flink != &job->link)
        knrv_list_remove(&job->link);
    knrv_list_init(&job->link);
    knrv_spin_unlock(&nrv_format_jobs_lock);
    nrv_format_free(job);
    // Idle last: whoever waits for it (an abort at channel stop, the next format or attach) finds the
    // channel released and no longer touched by this thread.
    knrv_state_set(&channel->attach_state, NRV_ATTACH_IDLE, 0);
    return 0;
}

// From a successful thread start on, the thread owns the job and frees it. On a failure the job is
// freed here, and the labels at the end undo just the steps already taken.
int nrv_format_start(tessela_channel* channel, nrv_format_params* params) {
    const char* name = tessela_channel_name(channel);
    nrv_format_job* job = static_cast<nrv_format_job*>(knrv_malloc(sizeof(nrv_format_job), KNRV_TAG_SMALL));
    if (!job)
        return -KNRV_ENOMEM;
    memset(job, 0, sizeof(*job));
    job->job_id = (uint32_t)knrv_atomic_inc(&nrv_format_job_ids);
    params->job_id = job->job_id;
    job->channel = channel;
    knrv_spin_lock(&nrv_format_jobs_lock);
    knrv_list_push_tail(&nrv_format_jobs, &job->link);
    knrv_spin_unlock(&nrv_format_jobs_lock);

    int rc = 0;
    const uint32_t count = channel->geometry.num_erase_blocks;
    // A page, and never less than the header area the openers are built in (which spans pages).
    uint32_t page = nrv_log_max_page_bytes(channel);
    if (page < nrv_eb_opener_buffer_bytes(channel))
        page = nrv_eb_opener_buffer_bytes(channel);
    job->opener_buffer = static_cast<uint8_t*>(knrv_malloc(page, KNRV_TAG_LARGE));
    job->ebs = static_cast<nrv_format_eb_state*>(knrv_malloc((SIZE_T)count * sizeof(nrv_format_eb_state), KNRV_TAG_LARGE));
    if (!job->opener_buffer || !job->ebs) {
        rc = -KNRV_ENOMEM;
        goto fail;
    }
    // Zero means not erased, no opener and no suspect pads, which is the state the sweep expects
    // to find.
    memset(job->ebs, 0, (SIZE_T)count * sizeof(nrv_format_eb_state));
    job->params = *params;
    job->params.job_id = job->job_id;
    {
        nrv_format_geometry geometry;
        memset(&geometry, 0, sizeof(geometry));
        geometry.sector_size = params->sector_size;
        // The sector size and rescan level come from user mode: ones no log can have would write openers
        // attach refuses, and a sector size near 2^32 wraps the packet size to nothing.
        if (nrv_format_fill_defaults(channel, &geometry) < 0 || !nrv_log_sector_size_ok(geometry.sector_size) ||
            params->fast_rescan > NRV_OPENER_MAX_FAST_RESCAN) {
            knrv_print(NRV_MSG_INVALID_LIMITS, KNRV_LEVEL_ERROR, name);
            rc = -KNRV_EINVAL;
            goto fail;
        }
        const uint64_t s = geometry.sector_size;
        // Compares sector counts instead of multiplying, so a huge count from the caller cannot
        // overflow and slip under the limit. The division rounds down: a limit of 10000 bytes with
        // 4096-byte sectors allows 2 sectors.
        if (params->sector_count < 1 || params->sector_count > geometry.os_limit / s) {
            knrv_print(NRV_MSG_UNSUPPORTED_CAPACITY, KNRV_LEVEL_ERROR, name,
                       (unsigned long long)(s * params->sector_count),
                       (unsigned long long)(s * (geometry.os_limit / s)));
            rc = -KNRV_EINVAL;
            goto fail;
        }
    }
    // Atomic writes and persistent trim are refused at rescan level 0. When both are asked for,
    // the message names atomic writes.
    if (params->fast_rescan == 0 && (params->atomic_writes || params->persistent_trim)) {
        knrv_print(params->atomic_writes ? NRV_MSG_NO_ATOMIC : NRV_MSG_NO_PTRIM, KNRV_LEVEL_ERROR, name);
        rc = -KNRV_EINVAL;
        goto fail;
    }
    knrv_mutex_lock(&channel->store_mutex);
    // A format needs the channel to itself: any open user or an existing exclusive claim gives
    // -16. The test and the claim share one hold of the mutex, so two starts cannot both succeed.
    if (channel->open_count == 0 && channel->exclusive == 0) {
        channel->exclusive = 1;
    } else {
        rc = -KNRV_EBUSY;
    }
    knrv_mutex_unlock(&channel->store_mutex);
    if (rc < 0)
        goto fail;
    if (channel->lebmap_pending) {
        rc = -KNRV_EAGAIN;
        goto release;
    }
    // Moves on only from idle, so an attached or starting channel refuses the format. The
    // exclusive claim taken above is then given back at the release label.
    if (!knrv_state_set(&channel->attach_state, NRV_ATTACH_STARTING, 1, NRV_ATTACH_IDLE)) {
        rc = -KNRV_EINVAL;
        goto release;
    }
    knrv_atomic_store(&channel->log_kind, (uint32_t)NRV_LOG_KIND_FORMAT);
    knrv_atomic_store(&job->ebs_left, (LONG)count);
    job->opener_sequence = 1;
    job->next_eb = NRV_EB_NONE;
    job->opener_eb = NRV_EB_NONE;
    channel->owner_name = NRV_FORMAT_OWNER;
    knrv_spin_lock(&nrv_format_jobs_lock);
    nrv_format_set_log(channel, job, nullptr);
    channel->format_status.magic = NRV_FORMAT_STATUS_MAGIC;
    channel->format_status.job_id = job->job_id;
    channel->format_status.result = 0;
    knrv_spin_unlock(&nrv_format_jobs_lock);
    // All job fields the thread reads are set before this call. After a success the job must not
    // be touched here, since the thread may already have finished and freed it.
    rc = knrv_kthread_create(format_thread, job, channel->dev, "nrv-fmt-%s", nrv_format_board_name(channel));
    if (rc == 0)
        return 0;
    // No thread will run the job: the channel goes back as the thread would have left it.
    knrv_spin_lock(&nrv_format_jobs_lock);
    nrv_format_set_log(channel, nullptr, nullptr);
    knrv_spin_unlock(&nrv_format_jobs_lock);
    knrv_atomic_store(&channel->log_kind, (uint32_t)NRV_LOG_KIND_NONE);
    knrv_state_set(&channel->attach_state, NRV_ATTACH_IDLE, 0);
release:
    nrv_format_release_channel(channel);
fail:
    nrv_format_unlink(job);
    nrv_format_free(job);
    return rc;
}

// Sets the job's abort flag and waits until its channel is idle; the caller has unlinked the job.
static void nrv_format_abort_job(tessela_channel* channel) {
    // Only waits: both callers have set the abort flag before they come here. The wait returns
    // with the state's lock held, which is why it is unlocked next.
    knrv_state_wait_any(&channel->attach_state, 1, "idle", NRV_ATTACH_IDLE);
    knrv_spin_unlock(&channel->attach_state.lock);
}

int nrv_format_abort(tessela_channel* channel) {
    knrv_spin_lock(&nrv_format_jobs_lock);
    nrv_format_job* found = nullptr;
    for (LIST_ENTRY* l = nrv_format_jobs.Flink; l != &nrv_format_jobs; l = l->Flink) {
        nrv_format_job* job = KNRV_CONTAINER(l, nrv_format_job, link);
        if (job->channel == channel) {
            found = job;
            break;
        }
    }
    if (found) {
        // The flag is set under the list lock, while the job is sure to exist. Once the lock is
        // dropped the thread may free the job, so only the channel is used after that.
        knrv_atomic_store(&found->abort, (uint8_t)1);
        knrv_list_remove(&found->link);
        knrv_list_init(&found->link);
    }
    knrv_spin_unlock(&nrv_format_jobs_lock);
    if (found)
        nrv_format_abort_job(channel);
    return 0;
}

int nrv_format_abort_all(void) {
    for (;;) {
        knrv_spin_lock(&nrv_format_jobs_lock);
        if (knrv_list_empty(&nrv_format_jobs)) {
            knrv_spin_unlock(&nrv_format_jobs_lock);
            return 0;
        }
        nrv_format_job* job = KNRV_CONTAINER(nrv_format_jobs.Flink, nrv_format_job, link);
        knrv_atomic_store(&job->abort, (uint8_t)1);
        // Copied while the lock is held, because the job may be gone by the time of the wait.
        tessela_channel* channel = job->channel;
        knrv_spin_unlock(&nrv_format_jobs_lock);
        nrv_format_abort_job(channel);
        // The job leaves the list itself when it ends; until then it is taken again.
        for (;;) {
            knrv_spin_lock(&nrv_format_jobs_lock);
            // Compares addresses without reading the job, which may have been freed by now. The
            // lock is released between looks so that the thread can take the job off the list.
            const bool listed = !knrv_list_empty(&nrv_format_jobs) && nrv_format_jobs.Flink == &job->link;
            knrv_spin_unlock(&nrv_format_jobs_lock);
            if (!listed)
                break;
            knrv_delay_us(1000);
        }
    }
}

// ---- Pre-format LEB record recovery ----

int nrv_format_recover_leb_record(tessela_channel* channel, const nrv_leb_info* table, uint64_t lba,
                                  const uint8_t* record) {
    if (lba < NRV_SLBA_LEB_RECORD || lba >= NRV_SLBA_LEB_RECORD + NRV_LEB_RECORD_SPAN)
        return -KNRV_EINVAL;
    // The EB number is the low 16 bits of the address: one ending in 0x0012 names EB 18. It comes
    // from the media, so it is checked against the EB count before it indexes the table.
    const uint32_t eb = (uint32_t)(lba & 0xFFFFu);
    if (eb >= channel->geometry.num_erase_blocks)
        return -KNRV_EINVAL;
    const LONG state = knrv_atomic_load(&table[eb].func_state.value);
    // Other EBs are left as they are, and this is no error: the scan simply carries on past their
    // records.
    if (state != NRV_LEB_FUNC_ERASED && state != NRV_LEB_FUNC_CORRUPT)
        return 0;
    if (eb_info* info = tessela_eb_info(channel, eb)) {
        // Stored unconditionally, so when several records name the same EB the one passed in last
        // decides the count and the write time.
        knrv_atomic_store(&info->erase_count, nrv_get32(record + NRV_LEB_REC_OFF_ERASE_COUNT));
        info->write_time = nrv_get32(record + NRV_LEB_REC_OFF_WRITE_TIME);
    }
    if (channel->eq_enabled)
        dyneq_reset_eb(channel, eb, false);
    return 0;
}

// ---- Completeness of a format log ----

int nrv_format_check_complete(nrv_log* log) {
    const nrv_leb_info* t = log->leb_table;
    // A log without a table, an oldest EB or an append EB offers nothing to judge, and is not
    // reported as incomplete.
    if (!t || log->oldest_eb == NRV_EB_NONE || log->append_eb == NRV_EB_NONE)
        return 0;
    // The data log numbers its EBs one step after the format's last: a log with such an EB has been
    // attached, so its format ended with the stamp.
    uint32_t guard = 0;
    // The guard bounds the walk by the EB count, so that a chain which loops back on itself still
    // ends.
    for (uint16_t eb = log->oldest_eb; eb != NRV_EB_NONE && guard <= log->eb_count; eb = t[eb].next_eb, guard++)
        if (t[eb].sequence >= NRV_LEB_SEQUENCE_STEP)
            return 0;
    nrv_log_file* reader = static_cast<nrv_log_file*>(knrv_malloc(sizeof(nrv_log_file), KNRV_TAG_SMALL));
    if (!reader)
        return -KNRV_ENOMEM;
    memset(reader, 0, sizeof(*reader));
    int rc = nrv_log_file_init(reader, log);
    if (rc < 0) {
        knrv_free(reader);
        return rc;
    }
    bool stamped = false;
    // Only the append EB is read, from its first page. The stamp is the last thing a format
    // appends, so it is looked for in the newest EB and not in the whole log.
    const nv_addr start = nv_addr_make(log->append_eb, 0);
    rc = nrv_log_file_begin(reader, &start, 0);
    while (rc == 0) {
        uint8_t opcode;
        rc = nrv_log_get_next_entry(reader, &opcode);
        if (rc < 0)
            break;
        // The flag is kept once set, because the loop ends only with an error from the reader, the
        // end of the log included. That error is not returned; whether a stamp was seen decides
        // the result.
        stamped = stamped || opcode == NRV_OP_FORMAT_STAMP;
        rc = nrv_log_file_skip_entry(reader, opcode);
    }
    nrv_log_file_free(reader);
    knrv_free(reader);
    // A format log that cannot be read as far as a stamp (a torn page of the cut) is incomplete too.
    if (!stamped) {
        knrv_print(NRV_MSG_INCOMPLETE_FORMAT, KNRV_LEVEL_ERROR, tessela_channel_name(log->channel));
        return -KNRV_EINVAL;
    }
    return 0;
}
