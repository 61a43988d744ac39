// The groomer's control object of a data log: its life (create, init, start, stop), the groom and
// scan queues with the EBs' processing states, the water marks and free space, the groom rate and the
// scheduler's share, effectiveness, groom failures with write retardation, and compaction for the
// metadata checkpoint.
#include <cstdarg>
#include <cstring>

#include "common/channel.h"
#include "media/groomer_internal.h"
#include "nand/completion_ring.h"
#include "nand/lebmap_row.h"
#include "nand/request.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_time.h"
#include "store/bdev.h"
#include "store/log.h"

// Owns the groomer's control object of a log, from gc_create through gc_init and gc_start to
// gc_stop, which frees it. Free-space reports raise low_space and wake the selector, which queues
// victims here; the engine takes them from the groom lists. An EB has a single list link and a
// processing state, and queueing or picking changes both under eb_list_lock. For the EB being
// groomed a rate is computed, which the scheduler reads back together with whether the groomer is
// ahead of its share.
const int32_t nrv_groom_rate_table[NRV_GROOM_RATE_STEPS] = {
    10, 12, 12, 12, 12, 13, 13, 15, 15, 15, 18, 20, 25, 30, 40, 50, 60,
    65, 70, 75, 80, 85, 90, 93, 95, 98, 100, 105, 115, 150, 200, 400, 100000};

namespace {

// The three name tables are indexed by state value, so their order must follow the state
// constants. Entry 0 is also the answer for values out of range.
const char* const gcs_names[] = {"INVALID", "NRV_GCS_INIT", "NRV_GCS_RUNNING", "NRV_GCS_ENDING"};
const char* const grm_names[] = {"INVALID", "NRV_GRM_INIT", "NRV_GRM_BUSY", "NRV_GRM_WAITING",
                                 "NRV_GRM_SHUTTING_DOWN", "NRV_GRM_STOPPED"};
const char* const proc_names[] = {"INVALID",
                                  "NRV_LEB_PROC_NORMAL",
                                  "NRV_LEB_PROC_PENDING_NORMAL_SCAN",
                                  "NRV_LEB_PROC_PENDING_URGENT_SCAN",
                                  "NRV_LEB_PROC_SCAN",
                                  "NRV_LEB_PROC_PENDING_NORMAL_GROOM",
                                  "NRV_LEB_PROC_PENDING_URGENT_GROOM",
                                  "NRV_LEB_PROC_GROOM",
                                  "NRV_LEB_PROC_DATA_INTEGRITY_FAIL",
                                  "NRV_LEB_PROC_BRICK"};

template <size_t N>
const char* name_of(const char* const (&names)[N], int state) {
    // The sign is tested first: a negative state cast to size_t would be huge, and 0 shares the
    // "INVALID" entry with it.
    return state > 0 && (size_t)state < N ? names[state] : names[0];
}

const char* bdev_name(nrv_log* log) { return log->owner ? nrv_bdev_name(log->owner) : log->name; }

int log_state(const nrv_log* log) { return knrv_atomic_load(&log->state.value); }

// A link pointing to itself is on no list. Resetting it after removal keeps that test valid, so
// the call does nothing for an EB that is not queued. Callers hold eb_list_lock.
void unlink_entry(nrv_gc* gc, uint16_t eb) {
    LIST_ENTRY* link = &gc->eb_links[eb];
    if (link->Flink != link) {
        knrv_list_remove(link);
        knrv_list_init(link);
    }
}

bool eb_in_log(const nrv_log* log, uint32_t eb) { return nrv_log_eb_in_range(log, eb) && log->leb_table; }

void set_eb_flag(tessela_channel* channel, uint16_t eb, uint32_t bit) {
    if (eb_info* info = tessela_eb_info(channel, eb)) knrv_atomic_fetch_or(&info->flags, bit);
}

// Returns bytes, not packets, rounded up to whole packets and never less than one: with 4096-byte
// packets, 5000 bytes count as 8192 and 0 bytes as 4096.
uint64_t packets_of_request(const nrv_log* log, const tessela_request* request) {
    // A geometry without a packet size falls back to 1, which keeps the division below defined.
    const uint32_t packet = log->geometry.packet_bytes ? log->geometry.packet_bytes : 1u;
    uint64_t bytes = request->size;
    if (request->type == TESSELA_REQ_MASKED_PAGE_READ && request->packet_mask) {
        // A masked read names its packets in its mask, not in its size.
        uint64_t n = 0;
        // Reads 1024 bits, so the mask must be at least 128 bytes long. Three bits set with
        // 4096-byte packets make 12288 bytes.
        for (uint32_t i = 0; i < 1024; i++) n += (request->packet_mask[i / 8] >> (i % 8)) & 1u;
        bytes = n * packet;
    }
    uint64_t packets = (bytes + packet - 1) / packet;
    return (packets ? packets : 1) * packet;
}

}  // namespace

const char* nrv_gcs_state_name(int state) { return name_of(gcs_names, state); }
const char* nrv_grm_state_name(int state) { return name_of(grm_names, state); }
const char* nrv_leb_proc_state_name(int state) { return name_of(proc_names, state); }

// Packets held back from the free count: the pages of the mblk entries plus five whole EBs. With
// 10 entries of 4 packets and 1000 packets per EB that is 5040.
uint64_t gc_runway(const nrv_log* log) {
    return log->mblk_count * log->mblk_packets_per_page + 5ull * log->packets_per_eb;
}

// Moves the EB to state only from one of the listed states, and returns 0 when it was in none of
// them. count must equal the number of states that follow, because the variable arguments carry no
// length of their own.
int gc_leb_proc_set(uint16_t eb, nrv_log* log, int state, int count, ...) {
    va_list allowed;
    va_start(allowed, count);
    const int changed = knrv_state_vset(&log->leb_table[eb].proc_state, nullptr, state, count, allowed);
    va_end(allowed);
    return changed;
}

// Callers test for nonzero only: 1 is an EB holding a copy of the LEB map, 2 an EB whose row is
// absent or not normal. Neither may be groomed or scanned.
int gc_eb_excluded(tessela_channel* channel, uint16_t eb) {
    const nrv_lebmap* map = channel->lebmap;
    if (map && (map->copy[0].eb == eb || map->copy[1].eb == eb)) return 1;
    const lebmap_row* row = lebmap_get_row(channel, eb);
    if (!row || row->status != LEBMAP_ROW_NORMAL) return 2;
    return 0;
}

// ---- Life ----

namespace {

// The gc pointer is null before gc_create and after gc_stop; gc_wake_all accepts that.
void agent_wake_all(nrv_log* log) { gc_wake_all(nrv_log_gc(log)); }

nrv_log_agent_ops gc_agents;

}  // namespace

void gc_agents_install(void) {
    // A second call must not copy the table onto itself or refill it while it is in use.
    if (nrv_log_agents == &gc_agents) return;
    // Entries already installed by others are carried over; only the groomer's own are replaced
    // below.
    if (nrv_log_agents) gc_agents = *nrv_log_agents;
    gc_agents.gc_wake_all = agent_wake_all;
    gc_agents.gc_note_free_space = gc_note_free_space;
    gc_agents.gc_request_scan = gc_request_scan;
    gc_agents.gc_request_urgent_groom = gc_request_urgent_groom;
    gc_agents.gc_count_request = gc_count_request;
    gc_agents.gc_sched_rate = gc_sched_rate;
    // Filled before it is published: the data path's threads read the table without a lock.
    knrv_atomic_store(&nrv_log_agents, (const nrv_log_agent_ops*)&gc_agents);
}

int gc_create(nrv_log* log) {
    gc_agents_install();
    nrv_gc* gc = static_cast<nrv_gc*>(knrv_malloc(sizeof(nrv_gc), KNRV_TAG_SMALL));
    const uint32_t ebs = log->channel ? log->channel->geometry.num_erase_blocks : 0u;
    // One slot more than the EB count is allocated, so an index equal to eb_slots still lies
    // inside both arrays, and a log without a channel still gets valid ones.
    LIST_ENTRY* links = static_cast<LIST_ENTRY*>(knrv_malloc(sizeof(LIST_ENTRY) * (ebs + 1), KNRV_TAG_LARGE));
    uint32_t* reasons = static_cast<uint32_t*>(knrv_malloc(sizeof(uint32_t) * (ebs + 1), KNRV_TAG_LARGE));
    if (!gc || !links || !reasons) {
        knrv_free(gc);
        knrv_free(links);
        knrv_free(reasons);
        return -KNRV_ENOMEM;
    }
    // Leaves the state at 0, the only one from which gc_init goes on.
    memset(gc, 0, sizeof(*gc));
    gc->log = log;
    knrv_state_init(&gc->state, 0);
    gc->eb_slots = ebs;
    gc->eb_links = links;
    gc->groom_reason = reasons;
    for (uint32_t eb = 0; eb <= ebs; eb++) {
        // Each link must point to itself before the first unlink_entry, which takes any other
        // value for a queued EB.
        knrv_list_init(&links[eb]);
        reasons[eb] = NRV_GROOM_REASON_NONE;
    }
    // Published whole: the scheduler reads the pointer without a lock.
    knrv_atomic_store(&log->gc, gc);
    return 0;
}

void gc_set_water_marks(nrv_gc* gc) {
    nrv_log* log = gc->log;
    uint64_t reference = log->desc.capacity;
    if (log->desc.cache_format) {
        // A cache-format log measures its marks against the packets erased now, not its capacity,
        // so the result depends on when this runs.
        uint64_t free = log->erased_packets;
        const uint32_t s = log->geometry.sector_size;
        // Scales the count by s / (s - 8): with 520-byte sectors, 512000 packets become 520000.
        // The test on s keeps the divisor above zero.
        if (log->desc.fast_rescan == 1 && s > 8) free = free * s / (s - 8);
        reference = free;
    }
    // The parameters are in hundredths of a percent: 50 of a reference of 1000000 packets gives
    // 5000.
    gc->low_water = reference * (uint64_t)nrv_param_groomer_low_water_delta_hpcnt / 10000;
    gc->high_water = reference * (uint64_t)nrv_param_groomer_high_water_delta_hpcnt / 10000;
    // Neither mark may fall below one EB, the unit in which grooming gives space back.
    if (gc->low_water < log->packets_per_eb) gc->low_water = log->packets_per_eb;
    if (gc->high_water < log->packets_per_eb) gc->high_water = log->packets_per_eb;
}

void gc_init(nrv_log* log, uint32_t attach_flags) {
    nrv_gc* gc = nrv_log_gc(log);
    // Only a fresh object is initialised. A repeated call would otherwise reset the list heads
    // under EBs still linked to them.
    if (!gc || knrv_atomic_load(&gc->state.value) != 0) return;
    knrv_spin_lock_init(&gc->selector_lock);
    knrv_list_init(&gc->urgent_groom_list);
    knrv_list_init(&gc->normal_groom_list);
    knrv_list_init(&gc->normal_scan_list);
    knrv_list_init(&gc->urgent_scan_list);
    knrv_atomic_store_relaxed(&gc->enabled, (uint32_t)(!nrv_param_disable_groomer && !(attach_flags & NRV_GC_ATTACH_NO_GROOM)));
    gc->scanner_enabled = !nrv_param_disable_scanner;
    knrv_atomic_store_relaxed(&gc->paused, 0u);
    knrv_atomic_store_relaxed(&gc->low_space, 0u);
    gc->victim_pass_due = 0;
    gc->data_copied = 0;
    log->reclaimed_ebs = 0;
    log->reclaimed_bytes = 0;
    gc->consider_idle_rate = NRV_GC_IDLE_RATE_DEFAULT;
    gc->idle_groom_rate = NRV_GC_IDLE_RATE_DEFAULT;
    gc->last_age_pass = gc->idle_window_start = knrv_uptime_us();
    knrv_atomic_store_relaxed(&gc->user_io_bytes, 0);
    knrv_atomic_store_relaxed(&gc->groomer_read_bytes, 0);
    knrv_atomic_store_relaxed(&gc->groomer_write_bytes, 0);
    knrv_atomic_store_relaxed(&gc->user_read_bytes, 0);
    knrv_atomic_store_relaxed(&gc->user_write_bytes, 0);
    gc_set_water_marks(gc);
    gc->effectiveness_samples = 0;
    // The averages begin at a fixed value, so the first rates are computed before any EB has been
    // measured.
    for (int32_t& avg : gc->effectiveness_avg) avg = NRV_GC_EFFECTIVENESS_START;
    gc->groom_oldest_leb_interval = NRV_GC_OLDEST_INTERVAL_MS;
    const uint32_t ditch[4] = {15, 5, 2, 1};
    memcpy(gc->groom_ditch_threshold, ditch, sizeof(ditch));
    // With a count of 0 groom_age_pass gathers nothing, so a log of another format starts without
    // grooming by age.
    gc->groom_oldest_leb_count = log->desc.cache_format ? 1u : 0u;
    // Grooming copies valid data into erased space, so without a single erased EB it starts
    // disabled.
    if (knrv_atomic_load_relaxed(&gc->enabled) && log->erased_ebs == 0) {
        knrv_print(NRV_MSG_GC_NO_FREE, KNRV_LEVEL_VERBOSE, bdev_name(log));
        knrv_atomic_store_relaxed(&gc->enabled, 0u);
    }
    // Comes last, once lists, marks and counters are filled: gc_start moves on to RUNNING only
    // from INIT.
    knrv_state_set(&gc->state, NRV_GCS_INIT, 1, 0);
}

int gc_start(nrv_log* log) {
    nrv_gc* gc = nrv_log_gc(log);
    if (!gc) return 1;
    // The engine is created before the selector, whose thread queues EBs for it and wakes it. If
    // the selector cannot be created, the engine is stopped again.
    int rc = groomer_create(log);
    if (rc) return rc;
    rc = groom_selector_create(log);
    if (rc < 0) {
        groomer_stop(log);
        return rc;
    }
    return knrv_state_set(&gc->state, NRV_GCS_RUNNING, 1, NRV_GCS_INIT) ? 0 : 1;
}

// The object goes with the stop: the block device has no other call that frees it.
void gc_stop(nrv_log* log) {
    nrv_gc* gc = nrv_log_gc(log);
    if (!gc) return;
    // Just one caller can win the step from RUNNING to ENDING. The selector stops before the
    // engine, so no new victims are queued while the engine winds down.
    if (knrv_state_set(&gc->state, NRV_GCS_ENDING, 1, NRV_GCS_RUNNING)) {
        groom_selector_stop(log);
        groomer_stop(log);
        knrv_debug_print(NRV_MSG_GC_HALTED, bdev_name(log), log->name);
    }
    // A gc that never started may still hold an engine (a failed selector creation stopped it already).
    groomer_stop(log);
    knrv_state_set(&gc->state, 0, 1, NRV_GCS_ENDING);
    if (gc->info_node) kinfo_remove_tree(&gc->info_node);
    knrv_free(gc->leaf_contexts);
    // The log's pointer is cleared before anything is freed, so a scheduler call that starts from
    // here on finds null and gets rate 0.
    knrv_atomic_store(&log->gc, (nrv_gc*)nullptr);
    // The scheduler asks for the share under the channel's command-queue lock: once that lock has been
    // free again, no dispatch still holds the object.
    if (tessela_channel* channel = log->channel) {
        knrv_spin_lock(&channel->hcq_lock);
        knrv_spin_unlock(&channel->hcq_lock);
    }
    knrv_free(gc->eb_links);
    knrv_free(gc->groom_reason);
    knrv_free(gc);
}

// ---- Free space ----

// Free packets left above the runway: the erased EBs and what the append EB can still take, read again
// while the append EB moves under it.
uint64_t gc_free_packets(nrv_log* log) {
    uint64_t free;
    uint16_t append;
    do {
        append = knrv_atomic_load(&log->append_eb);
        free = knrv_atomic_load(&log->erased_packets);
        if (nrv_log_eb_in_range(log, append)) {
            // The append EB adds what it can still take. With 9000 erased packets, 300 of its 1000
            // packets valid and a runway of 5000, the result is 9000 + 700 - 5000 = 4700.
            const int64_t left = (int64_t)nrv_log_eb_packets(log, append) -
                                 (int64_t)knrv_atomic_load(&log->leb_table[append].valid_count);
            if (left > 0) free += (uint64_t)left;
        }
    } while (append != knrv_atomic_load(&log->append_eb));
    const uint64_t runway = gc_runway(log);
    // The counts are unsigned: below the runway a plain subtraction would wrap to a huge amount of
    // free space.
    return free > runway ? free - runway : 0;
}

void gc_note_free_space(nrv_log* log, uint64_t free_packets) {
    nrv_gc* gc = nrv_log_gc(log);
    if (!gc || knrv_atomic_load(&gc->state.value) != NRV_GCS_RUNNING) return;
    // An out-of-space write stopped grooming; a whole free EB is room for its copies again.
    if (knrv_atomic_load_relaxed(&gc->disabled_for_space) && free_packets >= log->packets_per_eb &&
        log_state(log) != NRV_LOG_UNRECOVERABLE_ERROR) {
        // Clears only the stop made for lack of space. A groomer disabled by parameter or attach
        // flag does not have disabled_for_space set by gc_init and stays off.
        knrv_atomic_store_relaxed(&gc->disabled_for_space, 0u);
        knrv_atomic_store_relaxed(&gc->enabled, 1u);
        groom_selector_wake(gc);
    }
    // The threshold includes the runway: with a runway of 5000 and marks of 2000 and 1000, space
    // counts as low at 8000 packets or fewer.
    if (free_packets <= gc_runway(log) + gc->high_water + gc->low_water) {
        // The selector is woken only when space turns low, not at each further report while it
        // stays low.
        if (!knrv_atomic_load_relaxed(&gc->low_space)) {
            knrv_atomic_store_relaxed(&gc->low_space, 1u);
            groom_selector_wake(gc);
        }
    } else {
        knrv_atomic_store_relaxed(&gc->low_space, 0u);
    }
}

bool gc_wants_groom(nrv_log* log) {
    nrv_gc* gc = nrv_log_gc(log);
    if (!gc || !knrv_atomic_load_relaxed(&gc->enabled)) return false;
    // When the oldest EB is the append EB, no older EB stands behind it to be groomed.
    if (knrv_atomic_load(&log->oldest_eb) == knrv_atomic_load(&log->append_eb)) return false;
    if (knrv_atomic_load_relaxed(&gc->low_space)) return true;
    // During compaction grooming goes on until the target of gc_make_room_for_metadata is erased,
    // even when space is not low.
    return log_state(log) == NRV_LOG_COMPACTING && knrv_atomic_load(&log->erased_packets) < gc->target_free_packets;
}

// Takes eb_list_lock itself, so it must not be called with that lock held. The answer can be out
// of date as soon as it returns.
bool gc_has_groom_work(nrv_gc* gc) {
    knrv_spin_lock(&gc->log->eb_list_lock);
    const bool work = !knrv_list_empty(&gc->urgent_groom_list) || !knrv_list_empty(&gc->normal_groom_list);
    knrv_spin_unlock(&gc->log->eb_list_lock);
    return work;
}

// The list is changed under the LEB-list lock by other threads: it is read under it too.
bool gc_has_urgent_groom(nrv_gc* gc) {
    knrv_spin_lock(&gc->log->eb_list_lock);
    const bool urgent = !knrv_list_empty(&gc->urgent_groom_list);
    knrv_spin_unlock(&gc->log->eb_list_lock);
    return urgent;
}

// ---- Queues ----

int gc_request_urgent_groom(nrv_log* log, uint16_t eb) {
    nrv_gc* gc = nrv_log_gc(log);
    // Without a groomer yet the request waits in the EB's flags, as it would without this agent.
    if (!gc) {
        if (log) set_eb_flag(log->channel, eb, EB_INFO_URGENT_GROOM);
        return 0;
    }
    if (!eb_in_log(log, eb)) return -KNRV_EBADF;
    if (gc_eb_excluded(log->channel, eb)) return -KNRV_ENOSPC;
    // An erased EB has nothing to copy, so the request counts as done.
    if (knrv_atomic_load(&log->leb_table[eb].func_state.value) == NRV_LEB_FUNC_ERASED) return 0;
    const int state = log_state(log);
    // Before the log runs, the request is parked in the EB's flags; gc_process_deferred replays it
    // when the selector is created or the channel worker kicks.
    if (state != NRV_LOG_RUNNING && state != NRV_LOG_AGENTS_QUIESCING) {
        set_eb_flag(log->channel, eb, EB_INFO_URGENT_GROOM);
        return 0;
    }
    knrv_spin_lock(&log->eb_list_lock);
    // The result steers the list work: 1 takes the EB off its present list and queues it, 2 queues
    // it directly, 0 changes nothing and a negative value is refused.
    const int result = leb_proc_set_urgent_groom(&log->leb_table[eb].proc_state);
    if (result == 1) unlink_entry(gc, eb);
    if (result == 1 || result == 2) {
        // While the agents quiesce, the EB's state and reason are recorded but it joins no list,
        // and the engine is not woken below.
        if (state == NRV_LOG_RUNNING) knrv_list_push_tail(&gc->urgent_groom_list, &gc->eb_links[eb]);
        gc->groom_reason[eb] = NRV_GROOM_REASON_URGENT;
    }
    knrv_spin_unlock(&log->eb_list_lock);
    if (result < 0) return -KNRV_EINVAL;
    if (result > 0 && state == NRV_LOG_RUNNING) groomer_wake(gc);
    return 0;
}

int gc_request_scan(nrv_log* log, uint16_t eb, int urgent) {
    nrv_gc* gc = nrv_log_gc(log);
    // The scanner comes with media scanning; until it runs every request waits in the EB's flags.
    if (!gc || !log->media_scanner) {
        set_eb_flag(log->channel, eb, EB_INFO_URGENT_SCAN);
        return 0;
    }
    if (!eb_in_log(log, eb)) return -KNRV_EBADF;
    if (gc_eb_excluded(log->channel, eb)) return -KNRV_ENOSPC;
    const int state = log_state(log);
    if (state != NRV_LOG_RUNNING && state != NRV_LOG_AGENTS_QUIESCING) {
        // The request is kept for a later replay, yet the caller gets an error, unlike an urgent
        // groom request, which reports success here.
        set_eb_flag(log->channel, eb, EB_INFO_URGENT_SCAN);
        return -KNRV_EINVAL;
    }
    knrv_spin_lock(&log->eb_list_lock);
    int changed;
    if (urgent) {
        // An urgent request also promotes a waiting normal scan. That EB is still linked in the
        // normal list and must leave it before its only link is used again.
        changed = gc_leb_proc_set(eb, log, NRV_LEB_PROC_PENDING_URGENT_SCAN, 2, NRV_LEB_PROC_NORMAL,
                                  NRV_LEB_PROC_PENDING_NORMAL_SCAN);
        if (changed) {
            unlink_entry(gc, eb);
            knrv_list_push_tail(&gc->urgent_scan_list, &gc->eb_links[eb]);
        }
    } else {
        // Only an EB in the NORMAL state is taken, so a second normal request for a waiting EB
        // ends in -KNRV_EBUSY and does not link it twice.
        changed = gc_leb_proc_set(eb, log, NRV_LEB_PROC_PENDING_NORMAL_SCAN, 1, NRV_LEB_PROC_NORMAL);
        if (changed) knrv_list_push_tail(&gc->normal_scan_list, &gc->eb_links[eb]);
    }
    knrv_spin_unlock(&log->eb_list_lock);
    return changed ? 0 : -KNRV_EBUSY;
}

// Hands out the next EB to scan, urgent ones first and each list in order of arrival, or null when
// both are empty. The scanner gives the entry back through gc_scan_done.
nrv_leb_info* gc_next_scan_eb(nrv_log* log) {
    nrv_gc* gc = nrv_log_gc(log);
    if (!gc) return nullptr;
    nrv_leb_info* entry = nullptr;
    knrv_spin_lock(&log->eb_list_lock);
    LIST_ENTRY* head = !knrv_list_empty(&gc->urgent_scan_list) ? &gc->urgent_scan_list : &gc->normal_scan_list;
    if (!knrv_list_empty(head)) {
        const uint16_t eb = gc_link_eb(gc, head->Flink);
        unlink_entry(gc, eb);
        gc_leb_proc_set(eb, log, NRV_LEB_PROC_SCAN, 2, NRV_LEB_PROC_PENDING_NORMAL_SCAN, NRV_LEB_PROC_PENDING_URGENT_SCAN);
        entry = &log->leb_table[eb];
    }
    knrv_spin_unlock(&log->eb_list_lock);
    return entry;
}

void gc_scan_done(nrv_log* log, nrv_leb_info* entry) {
    // An EB may have been queued for grooming during its scan. It is then no longer in SCAN, and
    // this leaves its pending groom alone.
    gc_leb_proc_set(gc_entry_eb(log, entry), log, NRV_LEB_PROC_NORMAL, 1, NRV_LEB_PROC_SCAN);
}

int gc_queue_normal_groom(nrv_log* log, uint16_t eb, uint32_t reason) {
    nrv_gc* gc = nrv_log_gc(log);
    if (!gc || !eb_in_log(log, eb)) return -1;
    gc->groom_reason[eb] = reason;
    knrv_spin_lock(&log->eb_list_lock);
    // EBs waiting for a scan or being scanned may be taken over; those already queued for
    // grooming, being groomed or failed are refused with -1.
    if (!gc_leb_proc_set(eb, log, NRV_LEB_PROC_PENDING_NORMAL_GROOM, 4, NRV_LEB_PROC_NORMAL,
                         NRV_LEB_PROC_PENDING_NORMAL_SCAN, NRV_LEB_PROC_PENDING_URGENT_SCAN, NRV_LEB_PROC_SCAN)) {
        knrv_spin_unlock(&log->eb_list_lock);
        return -1;
    }
    // An EB taken over from a pending scan is still on a scan list.
    unlink_entry(gc, eb);
    const int32_t valid = knrv_atomic_load(&log->leb_table[eb].valid_count);
    // The list runs from most to fewest valid packets, equal counts in order of arrival. A new 500
    // in 900, 500, 100 goes in just before the 100.
    LIST_ENTRY* at = gc->normal_groom_list.Flink;
    while (at != &gc->normal_groom_list &&
           knrv_atomic_load(&log->leb_table[gc_link_eb(gc, at)].valid_count) >= valid)
        at = at->Flink;
    // When the walk reaches the list head, its Blink is the last entry, so the EB is appended;
    // this also covers an empty list.
    knrv_list_insert_after(at->Blink, &gc->eb_links[eb]);
    knrv_spin_unlock(&log->eb_list_lock);
    return 0;
}

// Urgent EBs go first; from the normal list the one queued with the most valid packets comes next.
// When both are empty it returns null and leaves *urgent unwritten.
nrv_leb_info* gc_next_groom_eb(nrv_gc* gc, bool* urgent) {
    nrv_log* log = gc->log;
    nrv_leb_info* entry = nullptr;
    knrv_spin_lock(&log->eb_list_lock);
    const bool from_urgent = !knrv_list_empty(&gc->urgent_groom_list);
    LIST_ENTRY* head = from_urgent ? &gc->urgent_groom_list : &gc->normal_groom_list;
    if (!knrv_list_empty(head)) {
        const uint16_t eb = gc_link_eb(gc, head->Flink);
        unlink_entry(gc, eb);
        // The expected state follows from the list the EB was on; unlinking and the change to
        // GROOM happen under one hold of the lock.
        gc_leb_proc_set(eb, log, NRV_LEB_PROC_GROOM, 1,
                        from_urgent ? NRV_LEB_PROC_PENDING_URGENT_GROOM : NRV_LEB_PROC_PENDING_NORMAL_GROOM);
        entry = &log->leb_table[eb];
        if (urgent) *urgent = from_urgent;
    }
    knrv_spin_unlock(&log->eb_list_lock);
    return entry;
}

void gc_requeue_groom_eb(nrv_gc* gc, nrv_leb_info* entry) {
    nrv_log* log = gc->log;
    const uint16_t eb = gc_entry_eb(log, entry);
    knrv_spin_lock(&log->eb_list_lock);
    if (gc_leb_proc_set(eb, log, NRV_LEB_PROC_PENDING_NORMAL_GROOM, 1, NRV_LEB_PROC_GROOM)) {
        unlink_entry(gc, eb);
        // The EB goes to the head, past the order by valid count, so it is the next normal one
        // picked. An EB that came from the urgent list lands here too, but keeps its urgent reason
        // and so its urgent rate.
        knrv_list_push_head(&gc->normal_groom_list, &gc->eb_links[eb]);
    }
    knrv_spin_unlock(&log->eb_list_lock);
}

// ---- Failures ----

void gc_groom_failed(nrv_log* log, uint16_t eb) {
    const char* name = bdev_name(log);
    nrv_gc* gc = nrv_log_gc(log);
    // The EB stays out of grooming in this state until its data has been overwritten:
    // gc_clear_failed_eb returns it to NORMAL at a valid count of 0 and takes the failure off the
    // count again.
    gc_leb_proc_set(eb, log, NRV_LEB_PROC_DATA_INTEGRITY_FAIL, 1, NRV_LEB_PROC_GROOM);
    const int32_t failures = gc ? knrv_atomic_inc(&gc->groom_failures) : 1;
    if (failures > NRV_GC_FAILURES_FATAL) {
        knrv_print(NRV_MSG_GC_TOO_MANY, KNRV_LEVEL_ERROR, name);
        tessela_fail_channel_simple(log->channel);
        // The error state is forced from whatever state the log is in, under the state's lock, and
        // waiters are woken only if it was not set already.
        knrv_spin_lock(&log->state.lock);
        const bool changed = log->state.value != NRV_LOG_UNRECOVERABLE_ERROR;
        knrv_atomic_store(&log->state.value, NRV_LOG_UNRECOVERABLE_ERROR);
        if (changed) knrv_cv_broadcast(&log->state.cv);
        knrv_spin_unlock(&log->state.lock);
    } else {
        knrv_print(NRV_MSG_GC_OVERWRITE, KNRV_LEVEL_ERROR, name, (unsigned)eb);
        if (failures > NRV_GC_FAILURES_REDUCED && log->owner) {
            // The mode is switched only from NORMAL, so a restriction set for another reason keeps
            // its own reason and gc_clear_failed_eb does not lift it.
            if (log->owner->write_mode == NRV_WRITE_MODE_NORMAL) {
                knrv_print(NRV_MSG_GC_REDUCED, KNRV_LEVEL_ERROR, name);
                nrv_bdev_set_write_mode(log->owner, NRV_WRITE_MODE_REDUCED, NRV_WRITE_REASON_GROOM_FAILURES);
            }
            knrv_print(NRV_MSG_GC_RETARD1, KNRV_LEVEL_ERROR, name);
            knrv_print(NRV_MSG_GC_RETARD2, KNRV_LEVEL_ERROR, name);
        }
    }
    if (gc) gc->groom_reason[eb] = NRV_GROOM_REASON_NONE;
    nrv_log_eb_release_reads(&log->leb_table[eb], 0);
}

// ---- Rate, share and effectiveness ----

void gc_note_effectiveness(nrv_gc* gc, uint32_t valid_at_pick, uint16_t eb) {
    const uint32_t packets = nrv_log_eb_packets(gc->log, eb);
    // The valid share at picking in hundredths of a percent: 250 of 1000 packets give 2500. A high
    // value means much copying for little space.
    uint32_t x = packets ? (uint32_t)((uint64_t)valid_at_pick * 10000 / packets) : 0;
    if (x > 10000) x = 10000;
    gc->effectiveness_samples++;
    static const int32_t divisors[4] = {1, 10, 100, 1000};
    for (int i = 0; i < 4; i++) {
        // The general step moves by one and a half times the difference over the divisor; with a
        // divisor of 1 it would overshoot, so this average simply takes the last sample.
        if (divisors[i] == 1) {
            gc->effectiveness_avg[i] = (int32_t)x;
        } else {
            const int32_t d = (int32_t)x - gc->effectiveness_avg[i];
            // With an average of 5000, a sample of 7000 and a divisor of 10, the step is (2000 +
            // 1000) / 10 = 300, giving 5300.
            gc->effectiveness_avg[i] += (d + (d >> 1)) / divisors[i];
        }
    }
}

int32_t gc_groom_rate(nrv_gc* gc, uint16_t eb) {
    nrv_log* log = gc->log;
    // The scheduler reads these words as they are written, without a lock.
    knrv_atomic_store_relaxed(&gc->groomer_read_bytes, 0);
    // All four counters restart with each EB, so gc_sched_rate weighs the groomer against user
    // traffic since this EB's rate was set.
    knrv_atomic_store_relaxed(&gc->groomer_write_bytes, 0);
    knrv_atomic_store_relaxed(&gc->user_read_bytes, 0);
    knrv_atomic_store_relaxed(&gc->user_write_bytes, 0);
    int32_t rate;
    // An urgent EB gets a fixed rate whatever the free space or its valid count.
    if (gc->groom_reason[eb] == NRV_GROOM_REASON_URGENT) {
        rate = NRV_GROOM_RATE_URGENT;
    } else {
        const uint32_t packets = nrv_log_eb_packets(log, eb);
        const int32_t valid = knrv_atomic_load(&log->leb_table[eb].valid_count);
        const int32_t v = packets && valid > 0 ? (int32_t)((int64_t)valid * 10000 / packets) : 0;
        // This EB counts for one third and the average with divisor 10 for two thirds, so one
        // unusual EB does not swing the rate.
        int32_t e = (v + 2 * gc->effectiveness_avg[1]) / 3;
        if (e > 10000) e = 10000;
        if (e < 0) e = 0;
        // The weight climbs steeply as EBs get fuller: e = 5000 gives 2 * 5000 * 199 / 10000 =
        // 199, e = 10000 gives 2000000. Using 10001 keeps the divisor at 1 or more.
        const uint64_t w = 2ull * (uint64_t)e * (1000000ull / (uint64_t)(10001 - e)) / 10000;
        // gc_free_packets is already above the runway.
        const uint64_t free = gc_free_packets(log);
        // f is the free space above the low mark, held between 0 and high_water, so the table
        // index stays between 0 and 32.
        uint64_t f = free > gc->low_water ? free - gc->low_water : 0;
        if (f > gc->high_water) f = gc->high_water;
        // The index grows as space shrinks. With marks of 800 and 3200 and 2400 packets free, f is
        // 1600 and the index 16, whose entry is 60; a weight of 199 then gives a rate of 119.
        const uint64_t index = gc->high_water ? (gc->high_water - f) * 32 / gc->high_water : 0;
        // w x T[32] passes 32 bits: the product is taken in 64 bits and clamped.
        uint64_t r = w * (uint64_t)nrv_groom_rate_table[index] / 100;
        if (r > INT32_MAX) r = INT32_MAX;
        // An EB and average without valid data give a weight of 0. The rate is still at least 1,
        // because gc_sched_rate carries its verdict in the sign and 0 has none.
        rate = r ? (int32_t)r : 1;
    }
    knrv_atomic_store_relaxed(&gc->groom_rate, rate);
    return rate;
}

void gc_count_request(void* context, tessela_request* request) {
    nrv_log* log = static_cast<nrv_log*>(context);
    nrv_gc* gc = nrv_log_gc(log);
    if (!gc || !request) return;
    const bool read = request->type == TESSELA_REQ_READ || request->type == TESSELA_REQ_MASKED_PAGE_READ;
    // Only reads and appends count towards the share; erases and other requests are ignored.
    if (!read && request->type != TESSELA_REQ_APPEND) return;
    const uint64_t bytes = packets_of_request(log, request);
    const bool groomer = (request->flags & TESSELA_REQ_GROOMER) != 0;
    uint64_t* counter = groomer ? (read ? &gc->groomer_read_bytes : &gc->groomer_write_bytes)
                                         : (read ? &gc->user_read_bytes : &gc->user_write_bytes);
    knrv_atomic_add(counter, bytes);
}

void gc_add_host_bytes(nrv_log* log, uint64_t bytes) {
    // gc_idle_check takes this sum and resets it to 0 when it judges a window of traffic.
    if (nrv_gc* gc = nrv_log_gc(log)) knrv_atomic_add(&gc->user_io_bytes, bytes);
}

// The size of the result is the current rate. It is negative when the groomer has moved more than
// that percentage of the user's traffic, and 0 when there is no groomer.
int gc_sched_rate(void* context) {
    nrv_gc* gc = nrv_log_gc(static_cast<nrv_log*>(context));
    if (!gc) return 0;
    const int32_t rate = knrv_atomic_load_relaxed(&gc->groom_rate);
    const uint64_t groomer =
        knrv_atomic_load_relaxed(&gc->groomer_read_bytes) + knrv_atomic_load_relaxed(&gc->groomer_write_bytes);
    // User reads weigh one eighth of writes: 800 bytes read and 100 written count as 200.
    const uint64_t user =
        knrv_atomic_load_relaxed(&gc->user_read_bytes) / 8 + knrv_atomic_load_relaxed(&gc->user_write_bytes);
    // At rate 50 and 200 user bytes, 100 groomer bytes still give 50, while 101 give -50. With all
    // counters at 0 the result is positive.
    return groomer * 100 > user * (uint64_t)(uint32_t)rate ? -rate : rate;
}

// ---- Waking and compaction ----

void gc_wake_all(nrv_gc* gc) {
    if (!gc) return;
    groomer_wake(gc);
    groom_selector_wake(gc);
}

// Waits for the groomer to erase needed_packets and then leaves it paused and idle. Running short
// is only logged and still returns 0; only the log's unrecoverable error returns -KNRV_EIO.
int gc_make_room_for_metadata(nrv_bdev* bdev, uint64_t needed_packets) {
    nrv_log* log = &bdev->log;
    nrv_gc* gc = nrv_log_gc(log);
    const char* name = nrv_bdev_name(bdev);
    const bool running = gc && knrv_atomic_load(&gc->state.value) == NRV_GCS_RUNNING;
    // An earlier call leaves the groomer paused, and a paused selector chooses no victims, so the
    // pause is lifted before waiting.
    if (gc && knrv_atomic_load_relaxed(&gc->paused)) {
        knrv_atomic_store_relaxed(&gc->paused, 0u);
        if (running) gc_wake_all(gc);
    }
    knrv_print(NRV_MSG_GC_COMPACTING, KNRV_LEVEL_VERBOSE, name);
    // Set before the wait, because gc_wants_groom compares the erased packets with it once the log
    // is in the COMPACTING state.
    if (gc) gc->target_free_packets = needed_packets;
    // The condition is checked under the same lock that the wait below is given.
    knrv_spin_lock(&bdev->stats_lock);
    while (knrv_atomic_load(&log->erased_packets) < needed_packets && log_state(log) != NRV_LOG_UNRECOVERABLE_ERROR) {
        // Nothing can free space without a running groomer: waiting would only run out the time.
        if (!running) break;
        // The limit, turned from milliseconds into microseconds, holds for each wait and not for
        // the whole loop: every wake that finds too little space starts a full wait again.
        if (knrv_cv_wait(&log->free_eb_waiters, &bdev->stats_lock, (LONGLONG)(NRV_GC_COMPACTION_TIMEOUT_MS * 1000),
                         TRUE) == KNRV_WAIT_TIMED_OUT)
            break;
    }
    const uint64_t free = log->erased_packets;
    knrv_spin_unlock(&bdev->stats_lock);
    int rc = 0;
    if (log_state(log) == NRV_LOG_UNRECOVERABLE_ERROR) {
        knrv_print(NRV_MSG_GC_COMPACT_ERROR, KNRV_LEVEL_ERROR, name, (unsigned long long)free,
                   (unsigned long long)needed_packets);
        rc = -KNRV_EIO;
    } else if (free < needed_packets) {
        knrv_print(NRV_MSG_GC_COMPACT_SHORT, KNRV_LEVEL_VERBOSE, name);
    }
    if (running) {
        // The pause is set before waiting for idle, so that the groomer is held back by the time
        // the caller goes on.
        knrv_atomic_store_relaxed(&gc->paused, 1u);
        knrv_state_var* state = groomer_state(gc);
        if (state) {
            groomer_wait_idle(state);
            // groomer_wait_idle returns with the state's lock held, so it is released here.
            knrv_spin_unlock(&state->lock);
        }
    }
    return rc;
}
