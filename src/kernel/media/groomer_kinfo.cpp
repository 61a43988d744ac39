// The "groomer" directory of named values under the log's directory: the engine's internals, the
// statistics, state, effectiveness, the EB being groomed, the free-space thresholds and the tunables
// with their checks; and the status record of GET_GROOMER_STATUS.
#include <cstring>

#include "common/channel.h"
#include "media/groomer.h"
#include "media/groomer_internal.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "store/bdev.h"

namespace {

// Publishes the groomer's figures and tunables as a directory of nodes and fills the groomer
// status record. The directory is built from a table: each value node points to a context naming
// its log and leaf, and one shared accessor turns reads and writes into read_value and
// write_value. The text nodes receive the log itself and print from it. Nothing is cached, so each
// access looks up the control object and the engine anew and has to cope with either being absent.
#define MSG_LOW_SMALL "%s: low water delta %llu too small (minimum %u) for log %s\n"
#define MSG_LOW_SET "%s: set low water delta to %llu packets for log %s\n"
#define MSG_HIGH_SMALL "%s: high water delta %llu too small (minimum %u) for log %s\n"
#define MSG_HIGH_SET "%s: set high water delta to %llu packets for log %s\n"
#define MSG_BUFFER_SMALL "%s: set groomer buffer size too small (%u min %u) for log %s\n"
#define MSG_BUFFER_LARGE "%s: set groomer buffer size too large (%u max %u) for log %s\n"
#define MSG_BUFFER_SET "%s: set request batch size to %u for log %s\n"
#define MSG_INTERVAL_SMALL "%s: oldest groom value should be greater than 1/10 second (100)\n"
#define MSG_INTERVAL_SET "%s: set groom oldest leb interval to %ums for log %s\n"
#define MSG_OLDEST_OFF "%s: disable oldest groomer for log %s\n"
#define MSG_OLDEST_SET "%s: set groom oldest leb count to %u for log %s\n"
#define MSG_DITCH_SET "%s: set groom ditch threshold %u to %u for log %s\n"
#define MSG_VBM_RANGE "%s: groomer max_vbm_ranges for log %s out of range 1..100, unchanged.\n"
#define MSG_VBM_SET "%s: groomer max_vbm_ranges for log %s changed to %u.\n"

// These numbers are also row indexes into value_leaves. The four DITCH entries must stay
// consecutive, since id - LEAF_DITCH1 selects the threshold.
enum leaf_id {
    LEAF_ACTIVE_EB, LEAF_RUNWAY, LEAF_LOW, LEAF_HIGH, LEAF_LOW_DELTA, LEAF_HIGH_DELTA, LEAF_IDLE_RATE,
    LEAF_IDLE_GROOM, LEAF_BUFFER, LEAF_INTERVAL, LEAF_OLDEST_COUNT, LEAF_DITCH1, LEAF_DITCH2, LEAF_DITCH3,
    LEAF_DITCH4, LEAF_VBM,
};

// The type decides whether 8 or 4 bytes are transferred. Leaves with mode 0444 have no case in
// write_value, so a write that got that far would change nothing.
struct value_leaf {
    const char* name;
    uint32_t type;
    uint32_t mode;
    leaf_id id;
};

// Rows must keep the order of leaf_id, because value_accessor finds the type by id: LEAF_LOW is 2
// and low-water is row 2. A new leaf goes to the same position in both.
const value_leaf value_leaves[] = {
    {"active-eb", KINFO_UINT32, 0444, LEAF_ACTIVE_EB},
    {"runway", KINFO_UINT64, 0444, LEAF_RUNWAY},
    {"low-water", KINFO_UINT64, 0444, LEAF_LOW},
    {"high-water", KINFO_UINT64, 0444, LEAF_HIGH},
    {"low-water-delta", KINFO_UINT64, 0644, LEAF_LOW_DELTA},
    {"high-water-delta", KINFO_UINT64, 0644, LEAF_HIGH_DELTA},
    {"consider-idle-rate", KINFO_UINT32, 0644, LEAF_IDLE_RATE},
    {"idle-groom-rate", KINFO_UINT32, 0644, LEAF_IDLE_GROOM},
    {"groom-buffer-size", KINFO_UINT32, 0644, LEAF_BUFFER},
    {"groom-oldest-leb-interval", KINFO_UINT32, 0644, LEAF_INTERVAL},
    {"groom-oldest-leb-count", KINFO_UINT32, 0644, LEAF_OLDEST_COUNT},
    {"groom-cache-threshold-1", KINFO_UINT32, 0644, LEAF_DITCH1},
    {"groom-cache-threshold-2", KINFO_UINT32, 0644, LEAF_DITCH2},
    {"groom-cache-threshold-3", KINFO_UINT32, 0644, LEAF_DITCH3},
    {"groom-cache-threshold-4", KINFO_UINT32, 0644, LEAF_DITCH4},
    {"max-vbm-ranges", KINFO_UINT32, 0644, LEAF_VBM},
};
constexpr uint32_t kLeaves = sizeof(value_leaves) / sizeof(value_leaves[0]);

// Every value leaf's private data: the log and which leaf it is.
struct leaf_context {
    // The contexts form one array kept in gc->leaf_contexts. Nodes hold pointers into it, so it
    // has to outlive them.
    nrv_log* log;
    leaf_id id;
};

const char* dev_name(nrv_log* log) { return log->owner ? nrv_bdev_name(log->owner) : log->name; }

// Leaves of the control object read as 0 without one, and so do the buffer size and max-vbm-ranges
// without an engine. The water marks are sums on top of the runway: with a runway of 1000, a low
// delta of 200 and a high delta of 300, low-water reads 1200 and high-water 1500.
uint64_t read_value(nrv_log* log, leaf_id id) {
    nrv_gc* gc = nrv_log_gc(log);
    nrv_groomer* g = gc ? gc->groomer : nullptr;
    const uint64_t runway = gc_runway(log);
    switch (id) {
    // Holds NRV_EB_NONE while the engine has no EB published.
    case LEAF_ACTIVE_EB: return knrv_atomic_load(&log->gc_current_eb);
    case LEAF_RUNWAY: return runway;
    case LEAF_LOW: return runway + (gc ? gc->low_water : 0);
    case LEAF_HIGH: return runway + (gc ? gc->low_water + gc->high_water : 0);
    case LEAF_LOW_DELTA: return gc ? gc->low_water : 0;
    case LEAF_HIGH_DELTA: return gc ? gc->high_water : 0;
    case LEAF_IDLE_RATE: return gc ? gc->consider_idle_rate : 0;
    case LEAF_IDLE_GROOM: return gc ? gc->idle_groom_rate : 0;
    case LEAF_BUFFER: return g ? g->batch_kib : 0;
    case LEAF_INTERVAL: return gc ? gc->groom_oldest_leb_interval : 0;
    case LEAF_OLDEST_COUNT: return gc ? gc->groom_oldest_leb_count : 0;
    case LEAF_DITCH1: case LEAF_DITCH2: case LEAF_DITCH3: case LEAF_DITCH4:
        return gc ? gc->groom_ditch_threshold[id - LEAF_DITCH1] : 0;
    case LEAF_VBM: return g ? g->max_vbm_ranges : 0;
    }
    return 0;
}

// Shared by both water deltas, with the messages passed in; small must take name, value, minimum
// and log, and set must take name, value and log. The new delta is stored and the reserve checked
// against it under one hold of eb_list_lock.
void write_delta(nrv_log* log, uint64_t* field, uint64_t value, const char* small, const char* set) {
    const char* name = dev_name(log);
    knrv_spin_lock(&log->eb_list_lock);
    // One EB's worth of packets is the smallest delta accepted; anything less leaves the old value
    // in place.
    if (value < log->packets_per_eb) {
        knrv_print(small, KNRV_LEVEL_VERBOSE, name, (unsigned long long)value, (unsigned)log->packets_per_eb, log->name);
    } else {
        *field = value;
        knrv_print(set, KNRV_LEVEL_VERBOSE, name, (unsigned long long)value, log->name);
        nrv_log_check_reserve(log);
    }
    knrv_spin_unlock(&log->eb_list_lock);
}

// A value out of range leaves the setting as it was and is reported only by a message, not to the
// caller.
void write_value(nrv_log* log, leaf_id id, uint64_t value) {
    nrv_gc* gc = nrv_log_gc(log);
    if (!gc) return;
    nrv_groomer* g = gc->groomer;
    const char* name = dev_name(log);
    // Only the two water deltas use all 64 bits; the other leaves work on this lower half.
    const uint32_t v32 = (uint32_t)value;
    switch (id) {
    case LEAF_LOW_DELTA: write_delta(log, &gc->low_water, value, MSG_LOW_SMALL, MSG_LOW_SET); break;
    case LEAF_HIGH_DELTA: write_delta(log, &gc->high_water, value, MSG_HIGH_SMALL, MSG_HIGH_SET); break;
    case LEAF_IDLE_RATE: gc->consider_idle_rate = v32; break;
    case LEAF_IDLE_GROOM: gc->idle_groom_rate = v32; break;
    case LEAF_BUFFER: {
        if (!g) break;
        // Three of the largest transfers: 3 * 128 = 384 KiB. The upper bound was set by
        // groomer_create and comes to 921 KiB, so 384 to 921 is accepted.
        const uint32_t min = 3 * (NRV_GROOM_MAX_TRANSFER >> 10);
        if (v32 < min) {
            knrv_print(MSG_BUFFER_SMALL, KNRV_LEVEL_VERBOSE, name, v32, min, log->name);
        } else if (v32 > g->batch_kib_max) {
            knrv_print(MSG_BUFFER_LARGE, KNRV_LEVEL_VERBOSE, name, v32, g->batch_kib_max, log->name);
        } else {
            g->batch_kib = v32;
            knrv_print(MSG_BUFFER_SET, KNRV_LEVEL_VERBOSE, name, v32, log->name);
        }
        break;
    }
    case LEAF_INTERVAL:
        // In milliseconds; 100 itself is refused and 101 is the smallest value taken.
        if (v32 <= 100) {
            knrv_print(MSG_INTERVAL_SMALL, KNRV_LEVEL_VERBOSE, name);
        } else {
            gc->groom_oldest_leb_interval = v32;
            knrv_print(MSG_INTERVAL_SET, KNRV_LEVEL_VERBOSE, name, v32, log->name);
            // Wakes the selector so that it can take up the new interval now instead of after its
            // current sleep.
            groom_selector_wake(gc);
        }
        break;
    case LEAF_OLDEST_COUNT:
        // A log in cache format ignores the write without a message.
        if (log->desc.cache_format) break;
        gc->groom_oldest_leb_count = v32;
        if (v32 == 0)
            knrv_print(MSG_OLDEST_OFF, KNRV_LEVEL_VERBOSE, name, log->name);
        else
            knrv_print(MSG_OLDEST_SET, KNRV_LEVEL_VERBOSE, name, v32, log->name);
        break;
    case LEAF_DITCH1: case LEAF_DITCH2: case LEAF_DITCH3: case LEAF_DITCH4:
        // Leaves 1 to 4 map to indexes 0 to 3; the message adds the 1 back.
        gc->groom_ditch_threshold[id - LEAF_DITCH1] = v32;
        knrv_print(MSG_DITCH_SET, KNRV_LEVEL_VERBOSE, name, (unsigned)(id - LEAF_DITCH1 + 1), v32, log->name);
        break;
    case LEAF_VBM:
        if (!g || v32 == g->max_vbm_ranges) break;
        // The signed comparison catches 0 as well as values from 0x80000000 up, which turn
        // negative; the rest must not exceed 100.
        if ((int32_t)v32 <= 0 || v32 > GROOM_MAX_VBM_RANGES) {
            knrv_print(MSG_VBM_RANGE, KNRV_LEVEL_VERBOSE, name, log->name);
        } else {
            g->max_vbm_ranges = v32;
            knrv_print(MSG_VBM_SET, KNRV_LEVEL_VERBOSE, name, log->name, v32);
        }
        break;
    default: break;
    }
}

// Serves all value leaves. The write is handled before the read, so a call that asks for both gets
// back the value as it stands after the write, which is the old one if the new was refused.
int value_accessor(void* private_data, uint32_t op, kinfo_access* read, kinfo_access* write) {
    const leaf_context* c = static_cast<const leaf_context*>(private_data);
    const bool wide = value_leaves[c->id].type == KINFO_UINT64;
    const size_t width = wide ? 8 : 4;
    if ((op & KINFO_OP_WRITE) && write && write->data) {
        // A buffer that is too short ends the call before anything is changed or read. A longer
        // one is accepted, and only its first 8 or 4 bytes count.
        if (write->length < width) return -KNRV_EINVAL;
        uint64_t v = 0;
        if (wide) memcpy(&v, write->data, 8);
        else {
            uint32_t v32 = 0;
            memcpy(&v32, write->data, 4);
            v = v32;
        }
        write_value(c->log, c->id, v);
    }
    if ((op & KINFO_OP_READ) && read && read->data) {
        const uint64_t v = read_value(c->log, c->id);
        if (wide) memcpy(read->data, &v, 8);
        else {
            const uint32_t v32 = (uint32_t)v;
            memcpy(read->data, &v32, 4);
        }
        read->length = width;
    }
    return 0;
}

// The erase counters belong to the log and print even without a control object; only the copied
// bytes then fall back to 0.
int show_stats(void* private_data, uint32_t, kinfo_buf* buf) {
    nrv_log* log = static_cast<nrv_log*>(private_data);
    nrv_gc* gc = nrv_log_gc(log);
    kinfo_printf(buf, "Blocks Erased: %d Bytes: %llu\n", (int)log->reclaimed_ebs, (unsigned long long)log->reclaimed_bytes);
    kinfo_printf(buf, "Data copied: %llu\n", (unsigned long long)(gc ? gc->data_copied : 0));
    return 0;
}

// Without an engine this prints the name for state 0, which is no member of nrv_grm_state.
int show_state(void* private_data, uint32_t, kinfo_buf* buf) {
    nrv_gc* gc = nrv_log_gc(static_cast<nrv_log*>(private_data));
    kinfo_printf(buf, "%s\n", nrv_grm_state_name(gc && gc->groomer ? knrv_atomic_load(&gc->groomer->state.value) : 0));
    return 0;
}

// Averages are kept in hundredths, so 1234 prints as 12.34. A window prints only once it has
// enough samples: after 50, the lines for 1 and 10 show figures and those for 100 and 1000 report
// insufficient data.
int show_effectiveness(void* private_data, uint32_t, kinfo_buf* buf) {
    nrv_gc* gc = nrv_log_gc(static_cast<nrv_log*>(private_data));
    static const uint32_t samples[4] = {1, 10, 100, 1000};
    for (uint32_t i = 0; i < 4; i++) {
        kinfo_printf(buf, "last %u sample%s: ", samples[i], samples[i] == 1 ? "" : "s");
        if (!gc || gc->effectiveness_samples < samples[i])
            kinfo_printf(buf, "insufficient data\n");
        else
            kinfo_printf(buf, "%d.%02d\n", gc->effectiveness_avg[i] / 100, gc->effectiveness_avg[i] % 100);
    }
    return 0;
}

// Prints nothing without an engine. Some labels differ from the fields behind them: next logical
// is write_limit, and slots read is slots_started.
int show_internals(void* private_data, uint32_t, kinfo_buf* buf) {
    nrv_gc* gc = nrv_log_gc(static_cast<nrv_log*>(private_data));
    nrv_groomer* g = gc ? gc->groomer : nullptr;
    if (!g) return 0;
    // Keeps the ring positions, the copy state and both request lists from changing between lines,
    // so that the printout shows one moment.
    knrv_spin_lock(&g->lock);
    // Formatted under the engine's lock; kinfo_printf only measures or copies.
    kinfo_printf(buf, "EB: %d\n", (int)(int16_t)g->eb);
    kinfo_printf(buf, "Slots: %d\n", (int)g->slots);
    kinfo_printf(buf, "first free: %d\n", (int)g->first_free);
    kinfo_printf(buf, "incomplete: %d\n", (int)g->incomplete);
    kinfo_printf(buf, "next read: %d\n", (int)g->next_read);
    kinfo_printf(buf, "first valid: %d\n", (int)g->first_valid);
    kinfo_printf(buf, "next logical: %d\n", (int)g->write_limit);
    kinfo_printf(buf, "next write: %d\n", (int)g->next_write);
    kinfo_printf(buf, "last free: %d\n", (int)g->last_free);
    kinfo_printf(buf, "slots read: %d\n", (int)g->slots_started);
    kinfo_printf(buf, "slots_finished: %d\n", 0);
    kinfo_printf(buf, "expecting logical packet: %llu\n", (unsigned long long)g->expected_lba);
    kinfo_printf(buf, "state = %d - read_done = %d - read pending %s - write pending %s - error%d\n", (int)g->copy_state,
                 (int)g->read_done, knrv_list_empty(&g->reads) ? "NO" : "YES",
                 knrv_list_empty(&g->writes) ? "NO" : "YES", (int)g->command_error);
    knrv_spin_unlock(&g->lock);
    return 0;
}

// Null when the log has no owner, when the owner has no node of its own, or when no child bears
// the log's name. The tree is locked only for the search.
kinfo_node* log_directory(nrv_log* log) {
    nrv_bdev* bdev = log->owner;
    if (!bdev || !bdev->kinfo[0]) return nullptr;
    kinfo_lock();
    kinfo_node* dir = kinfo_find_child(bdev->kinfo[0], log->name);
    kinfo_unlock();
    return dir;
}

}  // namespace

int groomer_info_node_create(nrv_log* log) {
    nrv_gc* gc = nrv_log_gc(log);
    kinfo_node* parent = log_directory(log);
    // Without the log's directory a directory made here would be a second root.
    if (!gc || !parent) return -KNRV_EINVAL;
    kinfo_node* dir = nullptr;
    const int rc = kinfo_mkdir(parent, "groomer", &dir);
    if (rc < 0) return rc;
    // Recorded before any leaf is added, so groomer_info_node_remove can take down a directory
    // that was only partly filled.
    gc->info_node = dir;
    // If this allocation fails, the loop below does not run: the directory keeps its four text
    // leaves, has no values, and the call still returns 0.
    leaf_context* ctx = static_cast<leaf_context*>(knrv_malloc(sizeof(leaf_context) * kLeaves, KNRV_TAG_SMALL));
    gc->leaf_contexts = ctx;
    kinfo_add_callback_leaf(dir, "internals", show_internals, log);
    kinfo_add_callback_leaf(dir, "stats", show_stats, log);
    kinfo_add_callback_leaf(dir, "state", show_state, log);
    kinfo_add_callback_leaf(dir, "effectiveness", show_effectiveness, log);
    for (uint32_t i = 0; ctx && i < kLeaves; i++) {
        const value_leaf& l = value_leaves[i];
        ctx[i] = leaf_context{log, l.id};
        kinfo_node* node = kinfo_new_node(l.type, l.name);
        // A node that cannot be made costs only its own leaf; the others are still added.
        if (!node) continue;
        node->private_data = &ctx[i];
        node->mode = l.mode;
        node->size = l.type == KINFO_UINT64 ? 8 : 4;
        node->accessor = value_accessor;
        // The node is complete before it is attached, so no reader can find it without its
        // accessor or context.
        kinfo_lock();
        const int attached = kinfo_attach(dir, node);
        kinfo_unlock();
        // The tree did not take the node, so it is still owned here and has to be freed.
        if (attached < 0) knrv_free(node);
    }
    return 0;
}

void groomer_info_node_remove(nrv_log* log) {
    nrv_gc* gc = nrv_log_gc(log);
    // Harmless when the directory was never created.
    if (gc && gc->info_node) kinfo_remove_tree(&gc->info_node);
}

// False, with the status record untouched, unless the control object is in the RUNNING state.
bool gc_fill_status(nrv_log* log, ctl_groomer_status* status) {
    nrv_gc* gc = nrv_log_gc(log);
    if (!gc || knrv_atomic_load(&gc->state.value) != NRV_GCS_RUNNING) return false;
    status->active = knrv_atomic_load_relaxed(&gc->enabled) && !knrv_atomic_load_relaxed(&gc->paused) ? 1 : 0;
    const int state = gc->groomer ? knrv_atomic_load(&gc->groomer->state.value) : 0;
    // Indexed by the engine's state: INIT gives 0, BUSY 5, WAITING 3, SHUTTING_DOWN 7 and STOPPED
    // 1. No engine, or a state outside the table, gives 8.
    static const uint32_t codes[6] = {8, 0, 5, 3, 7, 1};
    status->state = state >= 0 && state <= 5 ? codes[state] : 8;
    const uint64_t runway = gc_runway(log);
    // Absolute marks, formed with the same sums as the low-water and high-water leaves.
    status->low_water = runway + gc->low_water;
    status->high_water = runway + gc->low_water + gc->high_water;
    status->divisors[0] = 1;
    status->divisors[1] = 10;
    status->divisors[2] = 100;
    // The divisors name the windows of 1, 10 and 100 samples that these averages belong to; the
    // window of 1000 is not reported. The figures stay in hundredths.
    for (int i = 0; i < 3; i++) status->effectiveness[i] = (uint32_t)gc->effectiveness_avg[i];
    return true;
}
