// The board worker. It alone writes the sensor caches and the throttle state; the NAND operation times
// it writes are the start-up bases plus the largest of the thermal, power and lifetime controllers.
// tPROG goes to every pipeline of the board under the SMP request mutex, tREAD and tERASE to the master.
#include "board/smp_worker.h"

#include <cstring>

#include "board/board.h"
#include "board/board_kinfo.h"
#include "board/board_services.h"
#include "board/leds.h"
#include "board/lifetime.h"
#include "board/power_monitor.h"
#include "board/sensors.h"
#include "board/smp.h"
#include "board/thermal.h"
#include "common/nand_dev.h"
#include "nand/completion_ring.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_sync.h"
#include "nrv-port/knrv_thread.h"
#include "nrv-port/knrv_time.h"

// Runs one thread per board that wakes each period, or on a signal, and makes a pass. Three
// controllers each fill a row of extra operation times, indexed in the same order as this table;
// the largest per register is added to the base and written when a row has changed. Slower duties
// keep their own timestamps in the worker state. The bases must be read before the first throttle
// write, and smp_worker_start must precede smp_worker_stop, which waits on a channel flag until
// the thread has finished.
static const uint32_t throttle_regs[THROTTLE_REGS] = {THROTTLE_REG_TREAD, THROTTLE_REG_TPROG, THROTTLE_REG_TERASE};

static uint32_t page_read(tessela_channel* channel, uint32_t offset) {
    return bar_read32(bar_reg(channel->window, offset), channel->window);
}

static void page_write(tessela_channel* channel, uint32_t offset, uint32_t value) {
    knrv_reg_write32(channel->window->window_page + offset, value);
}

static bool locked(tessela_channel* master) { return knrv_atomic_load(&master->board.lock_mode_count) != 0; }

// Every period has passed when last + period - now is no longer positive (wrap-safe).
static bool due(uint64_t last, uint64_t period, uint64_t now) { return (int64_t)(last + period - now) <= 0; }

// Must run while the registers still hold unthrottled values. If 300 had been raised to 350 and
// were then read as the base, the same throttle of 50 would give 400.
void throttle_bases_read(tessela_channel* channel) {
    for (uint32_t r = 0; r < THROTTLE_REGS; ++r) channel->board.throttle.base[r] = page_read(channel, throttle_regs[r]);
}

int throttle_statistics_init(tessela_channel* master) {
    int rc = 0;
    for (uint32_t i = 0; i < THROTTLE_STATS; ++i) {
        // Freed before each init so that a repeated start does not leak the earlier buffers. One
        // failure does not stop the others from being set up.
        moving_average_free(&master->board.throttle.average[i]);
        if (moving_average_init(&master->board.throttle.average[i], SMP_WORKER_AVERAGE_SAMPLES) != 0) rc = -KNRV_ENOMEM;
    }
    return rc;
}

void throttle_statistics_free(tessela_channel* master) {
    for (uint32_t i = 0; i < THROTTLE_STATS; ++i) moving_average_free(&master->board.throttle.average[i]);
}

// Changes only the remembered values, not the register. The next pass writes tPROG if some
// controller's value differs from this one; if all of them equal it, the register stays as it is.
void throttle_hold(tessela_channel* master, uint32_t value) {
    for (uint32_t c = 0; c < THROTTLE_CONTROLLERS; ++c) master->board.throttle.last[c][THROTTLE_TPROG] = value;
}

// ---- Throttle ----

static uint64_t capped(uint32_t value) { return value < SMP_WORKER_STAT_CAP ? value : SMP_WORKER_STAT_CAP; }

// The controllers do not add up: 40, 0 and 25 give 40, so the strictest one decides.
static uint32_t largest(const uint32_t values[THROTTLE_CONTROLLERS][THROTTLE_REGS], uint32_t reg) {
    uint32_t top = 0;
    for (uint32_t c = 0; c < THROTTLE_CONTROLLERS; ++c) top = values[c][reg] > top ? values[c][reg] : top;
    return top;
}

static uint32_t base_plus(uint32_t base, uint32_t throttle) {
    // Summed in 64 bits and held at the 32-bit maximum, since a wrapped sum would turn a heavy
    // throttle into a very short operation time.
    const uint64_t sum = (uint64_t)base + throttle;
    return sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)sum;
}

static void write_tprog(tessela_channel* master, const uint32_t values[THROTTLE_CONTROLLERS][THROTTLE_REGS]) {
    board_throttle* t = &master->board.throttle;
    bool changed = false;
    // Compares each controller rather than the maximum. Going from 40, 0, 25 to 40, 0, 30 counts
    // as a change for the statistics, although the register gets the same value again.
    for (uint32_t c = 0; c < THROTTLE_CONTROLLERS; ++c) changed |= values[c][THROTTLE_TPROG] != t->last[c][THROTTLE_TPROG];
    if (!changed) return;
    const uint32_t combined = largest(values, THROTTLE_TPROG);
    ++t->changes[THROTTLE_STAT_COMBINED];
    // Scales the value to 0..SMP_WORKER_STAT_SCALE, rounding down; anything at or above the cap
    // adds the full scale. capped() returns 64 bits, so the multiplication is done in 64 bits too.
    t->sums[THROTTLE_STAT_COMBINED] += capped(combined) * SMP_WORKER_STAT_SCALE / SMP_WORKER_STAT_CAP;
    for (uint32_t c = 0; c < THROTTLE_CONTROLLERS; ++c) {
        if (values[c][THROTTLE_TPROG] == t->last[c][THROTTLE_TPROG]) continue;
        ++t->changes[c];
        t->sums[c] += capped(values[c][THROTTLE_TPROG]) * SMP_WORKER_STAT_SCALE / SMP_WORKER_STAT_CAP;
    }
    const uint32_t value = base_plus(t->base[THROTTLE_TPROG], combined);
    knrv_mutex_lock(&master->board.smp.mutex);
    uint32_t steps = 0;
    // The step limit ends the walk even if the channel list is circular. A pipeline without a
    // window is skipped, while one without a device ends the walk.
    for (tessela_channel* c = master; c && steps < NAND_DEV_CHANNELS; ++steps) {
        if (c->window) page_write(c, THROTTLE_REG_TPROG, value);
        c = c->dev ? c->dev->next_channel : nullptr;
    }
    knrv_mutex_unlock(&master->board.smp.mutex);
    // Updated after the statistics, which still need the old values to tell which controllers
    // changed.
    for (uint32_t c = 0; c < THROTTLE_CONTROLLERS; ++c) t->last[c][THROTTLE_TPROG] = values[c][THROTTLE_TPROG];
}

static void write_master_only(tessela_channel* master, const uint32_t values[THROTTLE_CONTROLLERS][THROTTLE_REGS],
                              uint32_t reg) {
    board_throttle* t = &master->board.throttle;
    bool changed = false;
    for (uint32_t c = 0; c < THROTTLE_CONTROLLERS; ++c) changed |= values[c][reg] != t->last[c][reg];
    if (!changed) return;
    page_write(master, throttle_regs[reg], base_plus(t->base[reg], largest(values, reg)));
    for (uint32_t c = 0; c < THROTTLE_CONTROLLERS; ++c) t->last[c][reg] = values[c][reg];
}

static void sample_statistics(tessela_channel* master) {
    board_throttle* t = &master->board.throttle;
    // Reads the register back instead of reusing the last computed value, so the combined average
    // follows what the hardware holds. A reading below the base counts as 0 rather than wrapping.
    const uint32_t now = page_read(master, THROTTLE_REG_TPROG);
    const uint32_t over = now > t->base[THROTTLE_TPROG] ? now - t->base[THROTTLE_TPROG] : 0u;
    moving_average_add(&t->average[THROTTLE_STAT_COMBINED], capped(over) / SMP_WORKER_AVERAGE_DIVISOR);
    for (uint32_t c = 0; c < THROTTLE_CONTROLLERS; ++c) {
        moving_average_add(&t->average[c], capped(t->last[c][THROTTLE_TPROG]) / SMP_WORKER_AVERAGE_DIVISOR);
    }
}

// ---- Fan, endurance, named values, upsets ----

void fan_check(tessela_channel* master, uint64_t now_us) {
    board_worker* w = &master->board.worker;
    // A minimum of 0 in the low 16 bits turns the check off.
    const uint32_t minimum = master->board.mid.fan_min_rpm & 0xFFFFu;
    if (minimum == 0 || !due(w->last_fan_check_us, SMP_WORKER_FAN_CHECK_US, now_us)) return;
    w->last_fan_check_us = now_us;
    sensor_position position = {0, 0};
    sensor_reading reading;
    while (sensor_walk_next(master, SENSOR_KIND_FANS, &position, &reading)) {
        if (reading.id != SENSOR_ID_FAN0 || reading.value >= (int32_t)minimum) continue;
        // A zero timestamp means no warning was given yet, so the first one is not held back by
        // the interval.
        if (w->last_fan_warning_us && !due(w->last_fan_warning_us, SMP_WORKER_FAN_WARNING_US, now_us)) continue;
        knrv_print(SMP_MSG_FAN, KNRV_LEVEL_VERBOSE, controller_name(master), (unsigned)reading.value, (unsigned)minimum);
        w->last_fan_warning_us = now_us;
    }
}

// Tells the controller how many bytes were written and what percentage of the rated endurance is
// left. It does nothing unless the SMP location's address came from the SMP, node 1 has the
// endurance capability and the count has moved since the last report.
void endurance_report(tessela_channel* master) {
    board_channel* b = &master->board;
    if (b->locations.slot[BOARD_LOC_SMP].address.source != MID_SOURCE_SMP) return;
    if (!(b->nodes[1].capabilities & SENSOR_CAP_ENDURANCE)) return;
    const uint64_t written = master->bytes_written;
    if (written == b->worker.endurance_reported) return;
    // Recorded before the address check and the send, so neither the error message nor a failed
    // write is repeated every second while the count stands still.
    b->worker.endurance_reported = written;
    // Stays 0 when no rating is known or the rating is used up. Otherwise the used share is
    // rounded to the nearest percent: 254 of 1000 gives (25400 + 500) / 1000 = 25, leaving 75.
    uint32_t remaining = 0;
    const uint64_t rated = (uint64_t)b->mid.rated_endurance_tb * SMP_ENDURANCE_TB;
    if (rated != 0 && written < rated) {
        // Rated at most 2^32 TB and written below it, so written x 100 stays inside 64 bits only for
        // ratings below 1.8 x 10^17 bytes: divide first when it would not.
        const uint64_t scaled = written <= UINT64_MAX / 100u ? (written * 100u + rated / 2u) / rated : written / (rated / 100u);
        remaining = scaled >= 100u ? 0u : 100u - (uint32_t)scaled;
    }
    if (b->smp_address.length == 0) {
        knrv_print(SMP_MSG_PBW_ADDRESS, KNRV_LEVEL_ERROR, controller_name(master));
        return;
    }
    pmp_address root;
    memset(&root, 0, sizeof(root));
    // The report goes to the root of the driver's address path, hence just the first path element.
    root.length = 1;
    root.path[0] = b->smp_address.path[0];
    uint8_t data[SMP_ENDURANCE_BYTES];
    for (uint32_t i = 0; i < 8; ++i) data[i] = (uint8_t)(written >> (8 * i));
    data[8] = (uint8_t)remaining;
    data[9] = master->dev ? (uint8_t)master->dev->controller_number : 0u;
    // The whole array is sent but only bytes 0 to 9 are filled above, so a larger
    // SMP_ENDURANCE_BYTES needs more of them set. The result is ignored.
    smp_write(master, &root, SMP_CMD_ENDURANCE, 0, sizeof(data), data);
}

static void named_values_create(tessela_channel* master) {
    // Without the tree no controller has a directory (nor is the tree's lock set up).
    if (!kinfo_root()) return;
    // The controller's directory is made after this thread starts: its pointer is read under the lock.
    kinfo_lock();
    // Called on every pass: until the controller's directory exists there is nothing to attach to,
    // and once the child is found the work is done.
    kinfo_node* board_dir = master->dev ? master->dev->kinfo_nodes[BOARD_KINFO_NODE_DIR] : nullptr;
    const bool made = board_dir && kinfo_find_child(board_dir, SMP_WORKER_DIR) != nullptr;
    kinfo_unlock();
    if (!board_dir || made) return;
    kinfo_node* smp = nullptr;
    if (kinfo_mkdir(board_dir, SMP_WORKER_DIR, &smp) != 0 || !smp) return;
    kinfo_add_callback_leaf(smp, SMP_WORKER_SENSORS_LEAF, sensors_print, master);
}

// The media event log that takes the counters comes with the LEB map; until it answers, the counters
// stay where the data path keeps them, so none is lost.
static int upset_counters_append(tessela_channel* master, uint32_t single, uint32_t fatal, uint32_t multi) {
    (void)master;
    (void)single;
    (void)fatal;
    (void)multi;
    return -KNRV_ENOENT;
}

static void flush_upsets(tessela_channel* master) {
    tessela_completion_queue* cq = master->completion_queue;
    if (!cq) return;
    const uint32_t single = (uint32_t)knrv_atomic_load(&cq->upsets_single);
    const uint32_t fatal = (uint32_t)knrv_atomic_load(&cq->upsets_fatal);
    const uint32_t multi = (uint32_t)knrv_atomic_load(&cq->upsets_multi);
    if (!single && !fatal && !multi) return;
    if (upset_counters_append(master, single, fatal, multi) != 0) return;
    // Subtracts the amount handed over instead of storing zero: if 5 were loaded and 2 more
    // arrived meanwhile, 2 remain for the next pass.
    knrv_atomic_fetch_add(&cq->upsets_single, -(LONG)single);
    knrv_atomic_fetch_add(&cq->upsets_fatal, -(LONG)fatal);
    knrv_atomic_fetch_add(&cq->upsets_multi, -(LONG)multi);
}

// ---- The pass ----

void smp_worker_poll(tessela_channel* master, uint64_t now_us) {
    board_channel* b = &master->board;
    board_worker* w = &b->worker;
    if (!locked(master)) {
        // Not cleared here, so each of the three polls below must fill its whole row; an entry
        // left unset would reach the registers.
        uint32_t values[THROTTLE_CONTROLLERS][THROTTLE_REGS];
        thermal_poll(master, now_us, values[THROTTLE_THERMAL]);
        pcie_power_monitor_poll(master, now_us, values[THROTTLE_POWER]);
        lifetime_extender_poll(master, now_us, values[THROTTLE_LIFETIME]);
        const bool second = due(w->last_sensors_us, SMP_WORKER_SECOND_US, now_us);
        if (second) {
            // Set to the current time rather than advanced by one period, so seconds missed during
            // a slow pass are not made up by a burst of polls.
            w->last_sensors_us = now_us;
            if (b->locations.slot[BOARD_LOC_SMP].address.source == MID_SOURCE_SMP) sensors_poll_smp(master);
            else sensors_poll_direct(master);
        }
        if (due(w->last_endurance_us, SMP_WORKER_SECOND_US, now_us)) {
            w->last_endurance_us = now_us;
            endurance_report(master);
        }
        thermal_report(master, values[THROTTLE_THERMAL][THROTTLE_TPROG]);
        // Runs on every pass, not once a second, so a new throttle takes effect at once; unchanged
        // values cost no register write.
        write_tprog(master, values);
        write_master_only(master, values, THROTTLE_TREAD);
        write_master_only(master, values, THROTTLE_TERASE);
        if (b->first_pipeline && due(w->last_lights_us, SMP_WORKER_SECOND_US, now_us)) {
            w->last_lights_us = now_us;
            led_activity_update(master);
        }
        if (due(w->last_stats_us, SMP_WORKER_SECOND_US, now_us)) {
            w->last_stats_us = now_us;
            sample_statistics(master);
        }
    }
    // From here on the work also runs in lock mode, unlike the controllers, sensor polls and
    // register writes above.
    fan_check(master, now_us);
    named_values_create(master);
    if (!w->passes_started) {
        w->passes_started = 1;
        sensor_disable_invalid(master);
    }
    flush_upsets(master);
}

// ---- Thread ----

static int smp_worker(void* arg) {
    tessela_channel* master = (tessela_channel*)arg;
    board_worker* w = &master->board.worker;
    sensor_cache_alloc(master);
    knrv_spin_lock(&w->lock);
    for (;;) {
        // The worker lock is held around the wait and the stop test but dropped for the pass, so
        // smp_worker_stop can set the flag without waiting for a slow pass.
        knrv_cv_wait(&w->cv, &w->lock, SMP_WORKER_PERIOD_US, TRUE);
        if (w->stop) break;
        knrv_spin_unlock(&w->lock);
        smp_worker_poll(master, knrv_uptime_us());
        knrv_spin_lock(&w->lock);
    }
    knrv_spin_unlock(&w->lock);
    // Freed before the running flag is cleared, so once smp_worker_stop sees the flag gone the
    // thread no longer uses the cache.
    sensor_cache_free(master);
    knrv_spin_lock(&master->wait_lock);
    // Cleared under wait_lock, the lock the stopper holds while testing it; otherwise the
    // broadcast could fall between its test and its sleep.
    knrv_atomic_fetch_and(&master->flags, ~(LONG)BOARD_CHF_SMP_WORKER);
    knrv_cv_broadcast(&master->wait_queue);
    knrv_spin_unlock(&master->wait_lock);
    return 0;
}

// Returns 0 in every case, even when the thread cannot be created; the channel then simply has no
// worker. Channels that are not their own master, or have no device, are skipped.
int smp_worker_start(tessela_channel* channel) {
    if (channel->master != channel || !channel->dev) return 0;
    board_worker* w = &channel->board.worker;
    knrv_cv_init(&w->cv);
    knrv_spin_lock_init(&w->lock);
    knrv_snprintf(w->cv_name, sizeof(w->cv_name), "%s_smp_cv", channel->dev->short_name);
    knrv_snprintf(w->lock_name, sizeof(w->lock_name), "%s_smp_lk", channel->dev->short_name);
    w->stop = 0;
    w->passes_started = 0;
    throttle_statistics_init(channel);
    // Set before the thread exists: a thread that ended early would otherwise clear the flag
    // first, and setting it afterwards would leave smp_worker_stop waiting for good.
    knrv_atomic_fetch_or(&channel->flags, (LONG)BOARD_CHF_SMP_WORKER);
    const int rc = knrv_kthread_create(smp_worker, channel, channel->dev, "%s-smp", channel->dev->short_name);
    if (rc != 0) {
        // No thread will clear the running bit: nothing may wait for it.
        knrv_atomic_fetch_and(&channel->flags, ~(LONG)BOARD_CHF_SMP_WORKER);
        throttle_statistics_free(channel);
    }
    return 0;
}

void smp_worker_stop(tessela_channel* channel) {
    if (channel->master != channel) return;
    board_worker* w = &channel->board.worker;
    knrv_spin_lock(&w->lock);
    const bool already = w->stop != 0;
    w->stop = 1;
    knrv_spin_unlock(&w->lock);
    // A second caller returns at once and does not wait for the thread, so only the first may take
    // its return as proof that the worker is gone.
    if (already) return;
    knrv_spin_lock(&channel->wait_lock);
    while (knrv_atomic_load(&channel->flags) & (LONG)BOARD_CHF_SMP_WORKER) {
        // Signalled again on each turn, because a signal sent while the worker is in the middle of
        // a pass wakes nobody.
        knrv_cv_signal(&w->cv);
        knrv_cv_wait(&channel->wait_queue, &channel->wait_lock, SMP_WORKER_STOP_WAIT_US, FALSE);
    }
    knrv_spin_unlock(&channel->wait_lock);
    // Only after the thread has ended, since sample_statistics adds to these averages from it.
    throttle_statistics_free(channel);
}
