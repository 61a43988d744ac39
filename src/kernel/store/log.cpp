// The log core: per-EB table, state names, gpkt arithmetic along the chain, and the failure of a log.
#include "nrv-port/knrv_atomic.h"
#include "store/log.h"

#include <cstring>

#include "common/channel.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"

static const char* const nrv_log_state_names[NRV_LOG_STATE_COUNT] = {
    "INVALID",
    "NRV_LOG_SETUP",
    "NRV_LOG_READING_EBS",
    "NRV_LOG_LINKING_EBS",
    "NRV_LOG_SCANNING",
    "NRV_LOG_RUNNING",
    "NRV_LOG_COMPACTING",
    "NRV_LOG_AGENTS_QUIESCING",
    "NRV_LOG_AGENTS_STOPPED",
    "NRV_LOG_STOPPED",
    "NRV_LOG_UNRECOVERABLE_ERROR",
};

const char* nrv_log_state_name(int state) {
    if (state <= 0 || state >= NRV_LOG_STATE_COUNT)
        return nrv_log_state_names[0];
    return nrv_log_state_names[state];
}

// Masks are built from the state numbers, bit n for state n; the first matching row wins.
static const knrv_state_transition urgent_groom_table[] = {
    {knrv_state_bit(NRV_LEB_PROC_NORMAL) | knrv_state_bit(NRV_LEB_PROC_SCAN), NRV_LEB_PROC_PENDING_URGENT_GROOM, 2},
    {knrv_state_bit(NRV_LEB_PROC_PENDING_NORMAL_SCAN) | knrv_state_bit(NRV_LEB_PROC_PENDING_URGENT_SCAN) |
         knrv_state_bit(NRV_LEB_PROC_SCAN) | knrv_state_bit(NRV_LEB_PROC_PENDING_NORMAL_GROOM),
     NRV_LEB_PROC_PENDING_URGENT_GROOM, 1},
    {knrv_state_bit(NRV_LEB_PROC_PENDING_URGENT_GROOM) | knrv_state_bit(NRV_LEB_PROC_GROOM) |
         knrv_state_bit(NRV_LEB_PROC_DATA_INTEGRITY_FAIL) | knrv_state_bit(NRV_LEB_PROC_BRICK),
     -1, 0},
    {0, -1, -1},
};
static_assert(knrv_state_bit(NRV_LEB_PROC_NORMAL) + knrv_state_bit(NRV_LEB_PROC_SCAN) == 0x12);
static_assert(knrv_state_bit(NRV_LEB_PROC_PENDING_NORMAL_SCAN) + knrv_state_bit(NRV_LEB_PROC_PENDING_NORMAL_GROOM) +
                  knrv_state_bit(NRV_LEB_PROC_PENDING_URGENT_SCAN) + knrv_state_bit(NRV_LEB_PROC_SCAN) ==
              0x3C);
static_assert(knrv_state_bit(NRV_LEB_PROC_PENDING_URGENT_GROOM) + knrv_state_bit(NRV_LEB_PROC_GROOM) +
                  knrv_state_bit(NRV_LEB_PROC_DATA_INTEGRITY_FAIL) + knrv_state_bit(NRV_LEB_PROC_BRICK) ==
              0x3C0);

int leb_proc_set_urgent_groom(knrv_state_var* state) { return knrv_state_apply_table(state, urgent_groom_table); }

int nrv_leb_table_alloc(uint32_t eb_count, nrv_leb_info** out) {
    *out = nullptr;
    nrv_leb_info* t = static_cast<nrv_leb_info*>(knrv_malloc((SIZE_T)eb_count * sizeof(nrv_leb_info), KNRV_TAG_LARGE));
    if (!t)
        return -KNRV_ENOMEM;
    memset(t, 0, (size_t)eb_count * sizeof(nrv_leb_info));
    for (uint32_t i = 0; i < eb_count; i++) {
        t[i].next_eb = NRV_EB_NONE;
        t[i].prev_eb = NRV_EB_NONE;
        knrv_state_init(&t[i].proc_state, 0);
        knrv_state_init(&t[i].func_state, 0);
        knrv_spin_lock_init(&t[i].parked_lock);
        t[i].last_leb_record = NRV_GPKT_NONE;
    }
    *out = t;
    return 0;
}

void nrv_leb_table_free(nrv_leb_info* table) { knrv_free(table); }

uint32_t nrv_log_eb_area_packets(const nrv_log* log, uint16_t eb) {
    (void)eb;
    const nrv_log_geometry* g = &log->geometry;
    uint64_t reserved = (uint64_t)g->index_area + g->header_area;
    if (g->packet_bytes == 0 || log->leb_data_bytes <= reserved)
        return 0;
    return (uint32_t)((log->leb_data_bytes - reserved) / g->packet_bytes);
}

uint16_t nrv_log_next_eb(const nrv_log* log, uint16_t eb) {
    if (!log->leb_table || eb == NRV_EB_NONE || eb >= (uint32_t)log->first_eb + log->eb_count)
        return NRV_EB_NONE;
    return log->leb_table[eb].next_eb;
}

gpkt nrv_gpkt_advance(const nrv_log* log, gpkt g, uint64_t n) {
    if (g < NRV_GPKT_BASE)
        return g;
    if (!log->leb_table || log->gpkt_stride == 0)
        return NRV_GPKT_NONE;
    uint16_t eb = nrv_gpkt_eb(log, g);
    uint64_t k = nrv_gpkt_packet(log, g);
    uint64_t a = nrv_log_eb_area_packets(log, eb);
    if (k + n < a)
        return g + n;
    n = k + n - a;
    // Bounded by the EB count, so a damaged chain cannot keep the walk going.
    for (uint32_t steps = 0; steps <= log->eb_count; steps++) {
        eb = nrv_log_next_eb(log, eb);
        if (eb == NRV_EB_NONE)
            return NRV_GPKT_NONE;
        a = nrv_log_eb_area_packets(log, eb);
        if (n < a)
            return nrv_gpkt_make(log, eb, (uint32_t)n);
        n -= a;
    }
    return NRV_GPKT_NONE;
}

int nrv_log_set_failed(nrv_log* log, uint32_t reason, const char* file, int line) {
    knrv_spin_lock(&log->state.lock);
    LONG previous = log->state.value;
    // Read without the lock by knrv_state_not_in, so the store is atomic.
    knrv_atomic_store(&log->state.value, NRV_LOG_UNRECOVERABLE_ERROR);
    knrv_spin_unlock(&log->state.lock);
    if (previous == NRV_LOG_UNRECOVERABLE_ERROR)
        return 0;

    if (log->fail_ops && log->fail_ops->log_failed)
        log->fail_ops->log_failed(log, reason, file, line);
    else
        knrv_print(NRV_MSG_LOG_FAILED, KNRV_LEVEL_ERROR, tessela_channel_name(log->channel), log->name);
    knrv_cv_broadcast(&log->state.cv);
    // Waking the groomer (from RUNNING on, or state 0) comes with the groomer.
    // The channel's attach state is what the board reports; without it a failed log looks attached.
    if (log->channel)
        knrv_state_set(&log->channel->attach_state, NRV_ATTACH_LOG_FAILED, 0);
    return 0;
}
