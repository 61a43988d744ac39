// The log core: per-EB table and states, geometry and capacity, set-up and teardown, the channel's
// operations of the data log, valid accounting, wear thresholds and the failure of a log.
#include "store/log.h"

#include "store/bdev.h"

#include <cstdarg>
#include <cstring>

#include "common/channel.h"
#include "media/media_services.h"
#include "nand/chan_cmd.h"
#include "nand/eb_addr.h"
#include "nand/eb_index.h"
#include "nand/lebmap_row.h"
#include "nand/request.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "store/attach.h"
#include "store/eb_chain.h"
#include "store/mblk.h"
#include "store/validity_map.h"

// Keeps the numbers and states of one log on a channel. Setup derives packet, EB and address sizes
// from the channel, allocates the buffers and then installs the operations table, through which
// the channel asks for the next EB, scans and grooms. Writes and overwrites go through one routine
// that keeps each EB's valid count in step with the validity map. Free-space checks compare packet
// totals with thresholds computed at setup and lower the write mode. A failure changes the state
// once, wakes waiters and fails parked reads. Groomer and trim work is called through an optional
// agent table, tested before use.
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

// Zero, negative numbers and numbers past the table share the name INVALID, so any value can be
// printed. The array is sized by NRV_LOG_STATE_COUNT, so a state added without a name would leave
// a null pointer here.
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
// NRV_LEB_PROC_SCAN is in both of the first two masks, so the row order decides for it: the first
// row wins and the result is 2, not 1. The asserts pin the numbers: 0x12 is bits 1 and 4, and 0x3C
// is bits 2 to 5.
static_assert(knrv_state_bit(NRV_LEB_PROC_NORMAL) + knrv_state_bit(NRV_LEB_PROC_SCAN) == 0x12);
static_assert(knrv_state_bit(NRV_LEB_PROC_PENDING_NORMAL_SCAN) + knrv_state_bit(NRV_LEB_PROC_PENDING_NORMAL_GROOM) +
                  knrv_state_bit(NRV_LEB_PROC_PENDING_URGENT_SCAN) + knrv_state_bit(NRV_LEB_PROC_SCAN) ==
              0x3C);
// With bits 6 to 9 here, the three rows cover states 1 to 9. Adding the bits instead of or-ing
// them also proves the states distinct, as a repeated one would change the sum.
static_assert(knrv_state_bit(NRV_LEB_PROC_PENDING_URGENT_GROOM) + knrv_state_bit(NRV_LEB_PROC_GROOM) +
                  knrv_state_bit(NRV_LEB_PROC_DATA_INTEGRITY_FAIL) + knrv_state_bit(NRV_LEB_PROC_BRICK) ==
              0x3C0);

int leb_proc_set_urgent_groom(knrv_state_var* state) { return knrv_state_apply_table(state, urgent_groom_table); }

// This array takes its size from its initialisers, while the lookup below is bounded by
// NRV_LEB_FUNC_USELESS. The names must keep the order of the state numbers and end with that
// state, or the lookup reads past the end.
static const char* const nrv_leb_func_names[] = {
    "INVALID", "NRV_LEB_FUNC_UNKNOWN", "NRV_LEB_FUNC_ERASED", "NRV_LEB_FUNC_WRITING", "NRV_LEB_FUNC_CLOSED",
    "NRV_LEB_FUNC_CORRUPT", "NRV_LEB_FUNC_RETIRED", "NRV_LEB_FUNC_USELESS",
};

const char* nrv_leb_func_state_name(int state) {
    if (state <= 0 || state > NRV_LEB_FUNC_USELESS)
        return nrv_leb_func_names[0];
    return nrv_leb_func_names[state];
}

// Null until an agent table is set. The callers here go through nrv_log_agent_table and test both
// the table and the entry they need, so each operation may be absent on its own.
const nrv_log_agent_ops* nrv_log_agents;

// The table has an entry for each erase block of the channel and is indexed by EB number, not by
// the distance from the log's first EB. The caller owns it and frees it with nrv_leb_table_free;
// on failure *out is null.
int nrv_leb_table_alloc(tessela_channel* channel, nrv_leb_info** out) {
    *out = nullptr;
    const uint32_t eb_count = channel->geometry.num_erase_blocks;
    nrv_leb_info* t = static_cast<nrv_leb_info*>(knrv_malloc((SIZE_T)eb_count * sizeof(nrv_leb_info), KNRV_TAG_LARGE));
    if (!t)
        return -KNRV_ENOMEM;
    memset(t, 0, (size_t)eb_count * sizeof(nrv_leb_info));
    for (uint32_t i = 0; i < eb_count; i++) {
        // Zero is a valid EB number, so the cleared memory would read as a link to EB 0. The links
        // need the explicit end mark.
        t[i].next_eb = NRV_EB_NONE;
        t[i].prev_eb = NRV_EB_NONE;
        knrv_state_init(&t[i].proc_state, 0);
        knrv_state_init(&t[i].func_state, 0);
        knrv_spin_lock_init(&t[i].parked_lock);
        t[i].last_leb_record = NRV_GPKT_NONE;
        t[i].overwritten = NRV_LEB_OVERWRITTEN_UNKNOWN;
    }
    *out = t;
    return 0;
}

void nrv_leb_table_free(nrv_leb_info* table) { knrv_free(table); }

// ---- Geometry and capacity ----

nrv_log_geometry nrv_log_geometry_for(uint32_t header_unit, uint32_t sector_size) {
    nrv_log_geometry g{};
    g.sector_size = sector_size;
    g.packet_bytes = sector_size + NRV_PACKET_HEADER_BYTES;
    // The room for the opener is rounded up to whole units and one more unit is added. If the unit
    // were 4096 and the room 100 bytes, the area would be 4096 * (1 + 1) = 8192. A unit of zero
    // leaves the header area at zero and avoids the division.
    if (header_unit)
        g.header_area = header_unit * ((NRV_EB_OPENER_ROOM + header_unit - 1) / header_unit + 1);
    // The index area is rounded up to whole packets, so it can be counted in the same unit as the
    // data.
    g.index_area = g.packet_bytes * ((NRV_EB_INDEX_ROOM + g.packet_bytes - 1) / g.packet_bytes);
    return g;
}

uint32_t nrv_log_eb_area_packets(const nrv_log* log, uint16_t eb) {
    const nrv_log_geometry* g = &log->geometry;
    if (g->packet_bytes == 0 || !log->channel)
        return 0;
    // An EB shrunk below its header and index areas has no data area at all.
    const uint32_t index = nrv_eb_index_offset(log->channel, eb);
    if (index <= g->header_area)
        return 0;
    // Rounds down, so a tail shorter than one packet is not used. The count is the EB's own, taken
    // from where its index starts, and can be less than packets_per_eb.
    return (index - g->header_area) / g->packet_bytes;
}

uint32_t nrv_log_eb_packets(const nrv_log* log, uint16_t eb) {
    const uint32_t area = nrv_log_eb_area_packets(log, eb);
    const uint32_t s = log->geometry.sector_size;
    // Only level 1 of fast_rescan takes sectors out of the data area for packet headers; at any
    // other level the whole area counts.
    if (log->desc.fast_rescan != 1 || s == 0)
        return area;
    // The sectors needed for a header copy per packet are rounded up. If headers were 16 bytes, an
    // area of 1000 packets with 512-byte sectors would need 16000 / 512, rounded up to 32, leaving
    // 968. An area too small to hold more than its index gives 0 instead of wrapping.
    const uint64_t index_sectors = ((uint64_t)area * NRV_PACKET_HEADER_BYTES + s - 1) / s;
    return index_sectors >= area ? 0 : area - (uint32_t)index_sectors;
}

uint64_t nrv_log_usable_packets(const nrv_log* log) {
    const uint64_t sum = log->linked_packets + log->erased_packets;
    const uint32_t s = log->geometry.sector_size;
    if (log->desc.fast_rescan != 1)
        return sum;
    // Keeps the divisor below from being zero or wrapping. The 0 returned is under any positive
    // threshold.
    if (s <= NRV_PACKET_HEADER_BYTES)
        return 0;
    // Scales the sum up to include the header sectors. nrv_log_wear_thresholds enlarges the
    // capacity at the same fast-rescan level, so the two sides of the comparison in
    // nrv_log_check_reserve both include that overhead.
    return sum * s / (s - NRV_PACKET_HEADER_BYTES);
}

// An EB without a row in the map counts as unusable, the same as one whose status is not normal.
static bool nrv_eb_usable(tessela_channel* channel, uint32_t eb) {
    const lebmap_row* row = lebmap_get_row(channel, eb);
    return row && row->status == LEBMAP_ROW_NORMAL;
}

// Works from the channel alone, before any log exists, so it builds its own geometry. EBs are
// summed one by one because their sizes differ, and one with no room beyond its header and index
// areas adds nothing.
uint64_t nrv_log_geometry_packets(tessela_channel* channel, uint32_t sector_size) {
    const nrv_log_geometry g =
        nrv_log_geometry_for(channel->geometry.chunk_size, sector_size ? sector_size : NRV_LOG_DEFAULT_SECTOR);
    uint64_t packets = 0;
    for (uint32_t eb = 0; eb < channel->geometry.num_erase_blocks; eb++) {
        if (!nrv_eb_usable(channel, eb))
            continue;
        const uint32_t size = tessela_leb_size(channel, eb);
        if (size <= g.index_area + g.header_area)
            continue;
        packets += (size - g.index_area - g.header_area) / g.packet_bytes;
    }
    return packets;
}

void nrv_log_channel_range(tessela_channel* channel, const char* log_name, uint16_t* first, uint16_t* last) {
    *first = NRV_EB_NONE;
    *last = 0;
    // The bound on NRV_EB_NONE keeps the end mark from being taken for an EB number. Unusable EBs
    // between the ends stay inside the range: with 3, 4 and 9 usable the result is 3 to 9. With
    // none usable, first stays NRV_EB_NONE and last 0.
    for (uint32_t eb = 0; eb < channel->geometry.num_erase_blocks && eb < NRV_EB_NONE; eb++) {
        if (!nrv_eb_usable(channel, eb))
            continue;
        if (*first == NRV_EB_NONE)
            *first = (uint16_t)eb;
        if (eb > 0)
            *last = (uint16_t)eb;
    }
    knrv_print(NRV_MSG_CHANNEL_RANGE, KNRV_LEVEL_VERBOSE, tessela_channel_name(channel), log_name, (unsigned)*first,
               (unsigned)*last);
}

uint16_t nrv_log_next_eb(const nrv_log* log, uint16_t eb) {
    if (!log->leb_table || !nrv_log_eb_in_range(log, eb))
        return NRV_EB_NONE;
    return log->leb_table[eb].next_eb;
}

gpkt nrv_gpkt_advance(const nrv_log* log, gpkt g, uint64_t n) {
    // Values below NRV_GPKT_BASE are not packet addresses, so they come back unchanged.
    if (g < NRV_GPKT_BASE)
        return g;
    if (!log->leb_table || log->gpkt_stride == 0)
        return NRV_GPKT_NONE;
    uint16_t eb = nrv_gpkt_eb(log, g);
    uint64_t k = nrv_gpkt_packet(log, g);
    uint64_t a = nrv_log_eb_area_packets(log, eb);
    // Inside one EB the addresses are consecutive and a plain addition is enough. Past its end the
    // chain must be followed, since the next EB in the log need not have the next number.
    if (k + n < a)
        return g + n;
    // Turns n into an offset from the start of the next EB. With 100 packets in the EB, k = 98 and
    // n = 5 give 3, which is packet 3 of the next one if that holds more than 3. An EB with no
    // data area is stepped over, as it takes nothing from n.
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

// ---- Thresholds and the wear test ----

void nrv_log_wear_thresholds(nrv_log* log, uint32_t eb_count, uint32_t eb_bytes, uint32_t warning_w) {
    const nrv_log_geometry* g = &log->geometry;
    uint64_t m = 0;
    if (g->packet_bytes && eb_bytes > g->index_area + g->header_area)
        m = (eb_bytes - g->index_area - g->header_area) / g->packet_bytes;
    // Three packets per EB are left out of the estimate, and further down two EBs' worth of the
    // total. Both subtractions stop at zero because the values are unsigned.
    m = m > 3 ? m - 3 : 0;
    const uint64_t total = (uint64_t)eb_count * m;
    uint64_t full = total * (10000 - NRV_FORMAT_MARGIN) / 10000;
    full = full > 2 * m ? full - 2 * m : 0;
    // The lower thresholds come from the capacity promised to the user, enlarged by the index
    // overhead rounded up to a whole sector, and not from the size of the media.
    uint64_t b = log->desc.capacity;
    const uint32_t a = log->desc.sector_size;
    if (log->desc.fast_rescan == 1 && a)
        b += (8 * b + a - 1) / a;
    log->reduced_write_threshold = b * (10000 + NRV_REDUCED_WRITE_MARGIN) / 10000;
    log->read_only_threshold = b * (10000 + NRV_READ_ONLY_MARGIN) / 10000;
    // A weighted mean in ten-thousandths: a weight of 10000 puts the warning at the full estimate,
    // 0 at the reduced-write threshold. With full = 2000, reduced = 1000 and a weight of 2500 the
    // warning comes at 1250.
    log->warning_threshold =
        ((uint64_t)warning_w * full + (uint64_t)(10000 - warning_w) * log->reduced_write_threshold) / 10000;
}

void nrv_log_check_reserve(nrv_log* log) {
    // The write mode is not lowered for a cache format. The read-only limit is tested first,
    // because a log below it may be below the reduced-write limit too and must get the stricter
    // mode.
    if (!log->desc.cache_format) {
        const uint64_t u = nrv_log_usable_packets(log);
        if (u < log->read_only_threshold) {
            nrv_log_chan_set_write_mode(log->channel, 1, NRV_WRITE_REASON_FAILED_BLOCKS);
        } else if (u < log->reduced_write_threshold) {
            nrv_log_chan_set_write_mode(log->channel, 0, NRV_WRITE_REASON_FAILED_BLOCKS);
        } else if (u < log->warning_threshold && !log->gc_warning_given) {
            // Given once per setup: gc_warning_given is set here and cleared when setup zeroes the
            // log.
            knrv_print(NRV_MSG_WEAR_WARNING, KNRV_LEVEL_VERBOSE, tessela_channel_name(log->channel));
            log->gc_warning_given = 1;
        }
    }
    if (const nrv_log_agent_ops* agents = nrv_log_agent_table(); agents && agents->gc_note_free_space)
        agents->gc_note_free_space(log, log->erased_packets);
    // The low-space flag follows the block device's running states; without a device it stays as it is.
    if (!log->owner)
        return;
    // The reserve is room for each metadata block's page plus five EBs. With 200 blocks of 8
    // packets and 1000 packets per EB it is 1600 + 5000 = 6600, so 6600 erased packets raise the
    // flag and 6601 clear it.
    const uint64_t reserve = log->mblk_count * log->mblk_packets_per_page + 5ull * log->packets_per_eb;
    if (reserve >= log->erased_packets) {
        // The atomic operation returns the old flags, so of several callers only the one that
        // really changes the bit runs the hook.
        const uint32_t was = knrv_atomic_fetch_or(&log->flags, NRV_LOG_FLAG_LOW_SPACE);
        if (!(was & NRV_LOG_FLAG_LOW_SPACE) && log->fail_ops && log->fail_ops->low_space_raised)
            log->fail_ops->low_space_raised(log);
    } else {
        const uint32_t was = knrv_atomic_fetch_and(&log->flags, ~NRV_LOG_FLAG_LOW_SPACE);
        if ((was & NRV_LOG_FLAG_LOW_SPACE) && log->fail_ops && log->fail_ops->low_space_cleared)
            log->fail_ops->low_space_cleared(log);
    }
}

// ---- Valid accounting ----

int nrv_log_mark_valid(nrv_log* log, int set, uint16_t eb, uint32_t first, uint32_t count) {
    // Bounded by the EB count: a run that passes the append EB is a caller error, not a walk for ever.
    for (uint32_t steps = 0; count && steps <= log->eb_count; steps++) {
        // Reaching the end of the chain with packets left also ends here. What was marked in
        // earlier EBs stays marked, as nothing is rolled back.
        if (!nrv_log_eb_in_range(log, eb))
            return -KNRV_EINVAL;
        const uint32_t area = nrv_log_eb_area_packets(log, eb);
        // The part of the run that fits in this EB; the rest continues at packet 0 of the next.
        // With an area of 100, first 95 and count 12 this is 5, then 7. A start at or past the
        // area gives 0 and moves on.
        const uint32_t c = first < area ? (count < area - first ? count : area - first) : 0;
        nrv_leb_info* e = &log->leb_table[eb];
        // Bit numbers step by vbits_per_eb, while packet addresses step by gpkt_stride, so a gpkt
        // cannot serve as a bit number.
        const uint64_t bit = (uint64_t)eb * log->vbits_per_eb + first;
        // The count follows the bits that changed: a run set twice, or a refused run, counts nothing.
        int changed = (int)c;
        if (set) {
            if (log->desc.cache_format && e->eb_lock)
                knrv_spin_lock(e->eb_lock);
            if (log->vmap && c)
                changed = nrv_validity_set(log->vmap, bit, c);
            if (changed > 0)
                knrv_atomic_add(&e->valid_count, (int32_t)changed);
            if (log->desc.cache_format && e->eb_lock)
                knrv_spin_unlock(e->eb_lock);
        } else {
            // No lock is taken on this side: nrv_log_invalidate_packets already holds eb_lock when
            // it gets here, and taking it again would hang on the spin lock.
            if (log->vmap && c)
                changed = nrv_validity_clear(log->vmap, bit, c);
            if (changed > 0) {
                knrv_atomic_sub(&e->valid_count, (int32_t)changed);
                knrv_atomic_add(&e->overwritten, (int32_t)changed);
            }
        }
        if (changed < 0)
            return changed;
        count -= c;
        if (!count)
            return 0;
        eb = nrv_log_next_eb(log, eb);
        first = 0;
    }
    return count ? -KNRV_EINVAL : 0;
}

int nrv_log_invalidate_packets(nrv_log* log, uint64_t lba, void* inval_arg, uint16_t eb, uint32_t first,
                               uint32_t count) {
    (void)lba;
    (void)inval_arg;
    // The digest comes with media management's cache format.
    nrv_leb_info* e = nrv_log_eb_in_range(log, eb) ? &log->leb_table[eb] : nullptr;
    // A packet the groomer may still be copying is dropped from its copy under its slot lock.
    const bool grooming = e && groomer_invalidate_begin(log, eb);
    const bool locked = e && log->desc.cache_format && e->eb_lock;
    if (locked)
        knrv_spin_lock(e->eb_lock);
    // The result is kept instead of returned at once, so that the EB lock and then the groomer's
    // hold are released on failure as well.
    const int rc = nrv_log_mark_valid(log, 0, eb, first, count);
    if (locked)
        knrv_spin_unlock(e->eb_lock);
    if (grooming)
        groomer_invalidate_end(log, first, count);
    return rc;
}

int nrv_log_invalidate_run(void* argument, void* map, uint64_t lba, gpkt g, uint64_t count, void* inval_arg) {
    (void)map;
    nrv_log* log = static_cast<nrv_log*>(argument);
    // Rejected before decoding: values below the base are not addresses, and without a stride
    // there is no EB to derive from one.
    if (g < NRV_GPKT_BASE || log->gpkt_stride == 0)
        return -KNRV_EINVAL;
    const uint16_t eb = nrv_gpkt_eb(log, g);
    const uint32_t k = nrv_gpkt_packet(log, g);
    const uint32_t area = nrv_log_eb_area_packets(log, eb);
    // Splits a run at the end of its EB. With an area of 100, k = 97 and count 8, three packets
    // are dropped here, and the other five from packet 0 of the next EB with lba + 3.
    const uint64_t c = k < area ? (count < area - k ? count : area - k) : 0;
    int rc = nrv_log_invalidate_packets(log, lba, inval_arg, eb, k, (uint32_t)c);
    if (rc < 0 || c == count)
        return rc;
    const tessela_client_ops* ops = log->channel ? log->channel->client_ops : nullptr;
    // The next EB is asked of the channel's client operations, so a run that crosses EBs fails
    // when none are installed. Its first part has been invalidated by then.
    if (!ops || !ops->next_leb)
        return -KNRV_ENOTTY;
    uint16_t next = eb;
    tessela_leb_addr start = 0;
    rc = ops->next_leb(log->channel, &next, &start);
    if (rc < 0)
        return rc;
    return nrv_log_invalidate_packets(log, lba + c, inval_arg, next, 0, (uint32_t)(count - c));
}

int nrv_log_note_replace(nrv_log* log, uint16_t eb, uint16_t written_eb, uint32_t written_packet) {
    if (!nrv_log_eb_in_range(log, eb))
        return -KNRV_EINVAL;
    // The new record is marked before the old one is cleared. If marking fails, the EB keeps its
    // earlier record and last_leb_record is unchanged.
    int rc = nrv_log_mark_valid(log, 1, written_eb, written_packet, 1);
    if (rc < 0)
        return rc;
    nrv_leb_info* e = &log->leb_table[eb];
    if (e->last_leb_record != NRV_GPKT_NONE)
        nrv_log_mark_valid(log, 0, nrv_gpkt_eb(log, e->last_leb_record), nrv_gpkt_packet(log, e->last_leb_record), 1);
    e->last_leb_record = nrv_gpkt_make(log, written_eb, written_packet);
    return 0;
}

// ---- Per-EB states ----

static int leb_assign(knrv_state_var* state, int value) {
    // Sets the value whatever it was before and returns the old one. Waiters are woken only on a
    // real change, under the lock, so one that checks the value under that lock cannot miss it.
    knrv_spin_lock(&state->lock);
    const int previous = state->value;
    knrv_atomic_store(&state->value, value);
    if (previous != value)
        knrv_cv_broadcast(&state->cv);
    knrv_spin_unlock(&state->lock);
    return previous;
}

int nrv_leb_set_proc_state(uint16_t eb, nrv_log* log, int state) { return leb_assign(&log->leb_table[eb].proc_state, state); }
int nrv_leb_set_func_state(uint16_t eb, nrv_log* log, int state) { return leb_assign(&log->leb_table[eb].func_state, state); }

// The count arguments after count are states, handed on as a list to knrv_state_vset. The previous
// state is dropped and the caller sees only the result code. The EB number is used as an index
// directly, so it must be in range.
int nrv_leb_move_func_state(uint16_t eb, nrv_log* log, int state, int count, ...) {
    va_list allowed;
    va_start(allowed, count);
    int previous = 0;
    const int rc = knrv_state_vset(&log->leb_table[eb].func_state, &previous, state, count, allowed);
    va_end(allowed);
    return rc;
}

static void nrv_log_invalid_leb(const nrv_log* log, uint32_t eb) {
    knrv_print(NRV_MSG_INVALID_LEB, KNRV_LEVEL_ERROR, tessela_channel_name(log->channel), eb, (unsigned)log->first_eb,
               (unsigned)(log->first_eb + log->eb_count - 1));
}

void nrv_leb_request_check(nrv_log* log, uint16_t eb) {
    // EB 0 is refused even when it lies in the log's range. The request is only a mark in the
    // table; nothing is checked here.
    if (eb == 0 || !nrv_log_eb_in_range(log, eb)) {
        nrv_log_invalid_leb(log, eb);
        return;
    }
    log->leb_table[eb].check_requested = 1;
}

int nrv_leb_reset(nrv_log* log, uint16_t eb) {
    // An EB outside the log is no error, so a caller may pass one without testing it first.
    if (!nrv_log_eb_in_range(log, eb))
        return 0;
    nrv_leb_info* e = &log->leb_table[eb];
    knrv_atomic_store(&e->valid_count, 0);
    e->valid_count_at_close = 0;
    if (log->desc.cache_format) {
        memset(e->digest_counters, 0, sizeof(e->digest_counters));
        if (const nrv_log_agent_ops* agents = nrv_log_agent_table(); agents && agents->digest_reset_eb)
            agents->digest_reset_eb(log, eb);
    }
    mblk_zero_range(log, eb);
    return 0;
}

int nrv_log_reset_all_lebs(nrv_log* log) {
    // The counter is 32 bits wide so that the end of the range cannot wrap at 65536.
    for (uint32_t eb = log->first_eb; eb < (uint32_t)log->first_eb + log->eb_count; eb++)
        nrv_leb_reset(log, (uint16_t)eb);
    return 0;
}

int nrv_log_order_index(nrv_log* log) {
    const uint32_t n = log->channel->geometry.num_erase_blocks + 1;
    if (!log->eb_to_ordinal || !log->ordinal_to_eb) {
        // Both arrays are allocated together and dropped together, so later calls find either both
        // or neither and reuse them.
        log->eb_to_ordinal = static_cast<uint16_t*>(knrv_malloc(n * sizeof(uint16_t), KNRV_TAG_LARGE));
        log->ordinal_to_eb = static_cast<uint16_t*>(knrv_malloc(n * sizeof(uint16_t), KNRV_TAG_LARGE));
        if (!log->eb_to_ordinal || !log->ordinal_to_eb) {
            knrv_free(log->eb_to_ordinal);
            knrv_free(log->ordinal_to_eb);
            log->eb_to_ordinal = log->ordinal_to_eb = nullptr;
            return -KNRV_ENOMEM;
        }
    }
    for (uint32_t i = 0; i < n; i++)
        log->eb_to_ordinal[i] = log->ordinal_to_eb[i] = NRV_EB_NONE;
    uint16_t eb = log->oldest_eb;
    // Numbers the chain from its oldest EB. For a chain of 7 then 3, eb_to_ordinal[7] = 0,
    // eb_to_ordinal[3] = 1 and ordinal_to_eb starts 7, 3. The loop stops early when a link leaves
    // the channel, and the remaining entries keep NRV_EB_NONE.
    for (uint32_t i = 0; i < log->linked_ebs && eb < n - 1; i++) {
        log->eb_to_ordinal[eb] = (uint16_t)i;
        log->ordinal_to_eb[i] = eb;
        eb = log->leb_table[eb].next_eb;
    }
    return 0;
}

// ---- Masked page reads of the groomer ----

uint32_t nrv_log_page_first_packet(nrv_log* log, uint16_t eb, uint16_t page) {
    const uint32_t h = log->geometry.header_area, p = log->geometry.packet_bytes;
    const uint32_t start = tessela_leb_page_offset(log->channel, eb, page);
    if (p == 0 || start <= h)
        return 0;
    // Rounds down, so a packet that began on the page before is the one returned. With a header
    // area of 1024, packets of 528 and a page at 4096, 3072 / 528 gives packet 5, which starts at
    // 3664 and ends inside this page.
    return (start - h) / p;
}

int nrv_log_prepare_read(nrv_log* log, tessela_request* request, uint16_t eb, uint32_t packet, uint32_t byte) {
    tessela_channel* channel = log->channel;
    const nrv_log_geometry* g = &log->geometry;
    if (eb >= channel->geometry.num_erase_blocks || !request->ioctx)
        return -KNRV_EINVAL;
    // Computed in 64 bits so that a large packet number fails the range test below instead of
    // wrapping to a valid offset.
    const uint64_t at = (uint64_t)g->header_area + (uint64_t)packet * g->packet_bytes + byte;
    tessela_leb_pos pos;
    if (at > UINT32_MAX || tessela_leb_offset_split(channel, tessela_leb_addr_make(eb, (uint32_t)at), &pos) < 0)
        return -KNRV_EINVAL;
    request->type = TESSELA_REQ_MASKED_PAGE_READ;
    request->data_op = TESSELA_DATA_RAW;
    request->size = 0;
    request->leb = eb;
    request->offset = tessela_leb_page_offset(channel, eb, pos.page);
    request->packet_format = tessela_packet_format{g->header_area, g->index_area, g->sector_size, g->packet_bytes};
    request->log_header = nrv_log_page_first_packet(log, eb, pos.page);
    static_assert(CHAN_MASK_BITS / 8 <= sizeof(((norvan_bio_area*)nullptr)->body));
    // The mask lives in the request's own I/O context, so it needs no allocation and must not be
    // used after that context is gone. It starts with no bit set.
    uint8_t* mask = request->ioctx->bio.body;
    memset(mask, 0, CHAN_MASK_BITS / 8);
    request->packet_mask = mask;
    return 0;
}

// ---- Failure ----

int nrv_log_set_failed(nrv_log* log, uint32_t reason, const char* file, int line) {
    knrv_spin_lock(&log->state.lock);
    LONG previous = log->state.value;
    // Read without the lock by knrv_state_not_in, so the store is atomic.
    knrv_atomic_store(&log->state.value, NRV_LOG_UNRECOVERABLE_ERROR);
    knrv_spin_unlock(&log->state.lock);
    // Only the first failure goes on to the hooks; later calls return here. The lock is already
    // released, so the hooks run without it.
    if (previous == NRV_LOG_UNRECOVERABLE_ERROR)
        return 0;

    if (log->fail_ops && log->fail_ops->log_failed)
        log->fail_ops->log_failed(log, reason, file, line);
    else
        knrv_print(NRV_MSG_LOG_FAILED, KNRV_LEVEL_ERROR, tessela_channel_name(log->channel), log->name);
    knrv_spin_lock(&log->state.lock);
    // A second holding of the lock for the wake-up, after the hook has run. The state itself has
    // been visible since the store above.
    knrv_cv_broadcast(&log->state.cv);
    knrv_spin_unlock(&log->state.lock);
    if (const nrv_log_agent_ops* agents = nrv_log_agent_table();
        (previous >= NRV_LOG_RUNNING || previous == 0) && agents && agents->gc_wake_all)
        agents->gc_wake_all(log);
    // The channel's attach state is what the board reports; without it a failed log looks attached.
    if (log->channel)
        knrv_state_set(&log->channel->attach_state, NRV_ATTACH_LOG_FAILED, 0);
    return 0;
}

// ---- The data log's channel operations ----

nrv_log* nrv_channel_log(tessela_channel* channel) {
    // The address of the operations table identifies the owner: client_context is cast only when
    // the channel carries the data log's own table. Anything else gives null, which the callbacks
    // below have to test.
    if (!channel || channel->client_ops != &nrv_data_log_client_ops)
        return nullptr;
    return static_cast<nrv_log*>(channel->client_context);
}

// Slot 0: the EB after *eb in the chain; the data starts after the header area.
static int nrv_log_chan_next_eb(tessela_channel* channel, uint16_t* eb, tessela_leb_addr* start) {
    nrv_log* log = nrv_channel_log(channel);
    if (!log) {
        *eb = NRV_EB_NONE;
        return -KNRV_EINVAL;
    }
    const uint16_t next = nrv_log_next_eb(log, *eb);
    *eb = next;
    // *eb has been overwritten by now, so a caller that needs the old EB after a failure must keep
    // a copy. The end of the chain is reported as an I/O error, unlike a channel without this log.
    if (next == NRV_EB_NONE)
        return -KNRV_EIO;
    if (start)
        *start = tessela_leb_addr_make(next, log->geometry.header_area);
    return 0;
}

// Slot 3: an urgent scan, deferred through the EB's info flags while there is no scanner.
static void nrv_log_chan_scan_eb(tessela_channel* channel, uint16_t eb) {
    nrv_log* log = nrv_channel_log(channel);
    if (const nrv_log_agent_ops* agents = nrv_log_agent_table(); log && agents && agents->gc_request_scan) {
        agents->gc_request_scan(log, eb, 1);
        return;
    }
    if (eb_info* info = tessela_eb_info(channel, eb))
        knrv_atomic_fetch_or(&info->flags, EB_INFO_URGENT_SCAN);
}

// Slot 4: a check, then an urgent groom, deferred through the EB's info flags while there is no groomer.
static void nrv_log_chan_check_eb(tessela_channel* channel, uint16_t eb, int flag) {
    nrv_log* log = nrv_channel_log(channel);
    // The flag governs only the check; the groom is requested either way.
    if (log && flag)
        nrv_leb_request_check(log, eb);
    if (const nrv_log_agent_ops* agents = nrv_log_agent_table(); log && agents && agents->gc_request_urgent_groom) {
        agents->gc_request_urgent_groom(log, eb);
        return;
    }
    if (eb_info* info = tessela_eb_info(channel, eb))
        knrv_atomic_fetch_or(&info->flags, EB_INFO_URGENT_GROOM);
}

int nrv_log_chan_set_write_mode(tessela_channel* channel, int read_only, uint32_t reason) {
    // Write modes are the block device's: a log without one has no mode to set.
    nrv_log* log = nrv_channel_log(channel);
    if (!log || !log->owner)
        return -1;
    return nrv_bdev_set_write_mode(log->owner, read_only ? (int)NRV_WRITE_MODE_READ_ONLY : (int)NRV_WRITE_MODE_REDUCED,
                                   reason);
}

// The LEB map's syncs ask for reduced write when a copy cannot be written.
static void nrv_log_map_write_mode(tessela_channel* channel, uint32_t reason) {
    nrv_log_chan_set_write_mode(channel, 0, reason);
}

void (*nrv_log_parked_release)(nrv_parked_read* head, int status);

void nrv_log_eb_release_reads(nrv_leb_info* entry, int status) {
    if (!nrv_log_parked_release)
        return;
    // The whole list is detached under the lock and released after it is dropped, so the release
    // hook may take its time or park reads again. With no hook installed the reads stay parked.
    knrv_spin_lock(&entry->parked_lock);
    nrv_parked_read* head = entry->parked_head;
    entry->parked_head = entry->parked_tail = nullptr;
    knrv_spin_unlock(&entry->parked_lock);
    if (head)
        nrv_log_parked_release(head, status);
}

void nrv_log_fail_all_reads(nrv_log* log) {
    for (uint32_t eb = log->first_eb; log->leb_table && eb < (uint32_t)log->first_eb + log->eb_count; eb++)
        nrv_log_eb_release_reads(&log->leb_table[eb], -KNRV_EIO);
}

int nrv_log_chan_failed(tessela_channel* channel) {
    nrv_log* log = nrv_channel_log(channel);
    if (!log || !tessela_channel_failed(channel))
        return 0;
    // The repeated call is harmless, as nrv_log_set_failed acts once. The steps after it run each
    // time, so reads parked since the last call are failed too.
    nrv_log_set_failed(log, NRV_FAIL_HARDWARE, "log", __LINE__);
    if (log->fail_ops && log->fail_ops->hardware_failure)
        log->fail_ops->hardware_failure(log);
    nrv_log_fail_all_reads(log);
    return 0;
}

static void nrv_log_chan_state_changed(tessela_channel* channel) { nrv_log_chan_failed(channel); }

int nrv_log_chan_progress(tessela_channel* channel, int32_t* percent) {
    *percent = -1;
    const LONG state = knrv_atomic_load(&channel->attach_state.value);
    if (state != NRV_ATTACH_STARTING && state != NRV_ATTACH_LOADING && state != NRV_ATTACH_REPLAYING &&
        state != NRV_ATTACH_ENDING)
        return 0;
    nrv_log* log = nrv_channel_log(channel);
    if (!log || log->progress_total == 0)
        return 0;
    const uint32_t p = log->progress_done * 100u / log->progress_total;
    *percent = (int32_t)(p < 100 ? p : 100);
    return 0;
}

// Slot 8: persistent trim's persist pass while the log runs or compacts.
static void nrv_log_chan_persist_vbms(tessela_channel* channel) {
    nrv_log* log = nrv_channel_log(channel);
    // The 2 is the number of states that follow and must change with the list.
    if (!log || knrv_state_not_in(&log->state, 2, NRV_LOG_RUNNING, NRV_LOG_COMPACTING))
        return;
    if (const nrv_log_agent_ops* agents = nrv_log_agent_table(); agents && agents->ptrim_persist_due)
        agents->ptrim_persist_due(log);
}

static void nrv_log_chan_count_request(void* context, tessela_request* request) {
    if (const nrv_log_agent_ops* agents = nrv_log_agent_table(); agents && agents->gc_count_request)
        agents->gc_count_request(context, request);
}

static int nrv_log_chan_sched_rate(void* context) {
    if (const nrv_log_agent_ops* agents = nrv_log_agent_table(); agents && agents->gc_sched_rate)
        return agents->gc_sched_rate(context);
    return 0;
}

// Entries are placed by position, so an unused slot needs its nullptr to keep the later ones in
// place. The table's address also serves as the mark that nrv_channel_log looks for.
const tessela_client_ops nrv_data_log_client_ops = {
    nrv_log_chan_next_eb,       // 0
    nrv_log_next_append_eb,     // 1
    nullptr,                    // 2
    nrv_log_chan_scan_eb,       // 3
    nrv_log_chan_check_eb,      // 4
    nullptr,                    // 5: nrv_log_chan_set_write_mode, called by the log itself
    nrv_log_chan_state_changed, // 6
    nullptr,                    // 7: nrv_log_chan_progress, asked by the control front end
    nrv_log_chan_persist_vbms,  // 8
    nrv_log_chan_count_request, // 9
    nrv_log_chan_sched_rate,    // 10
};

// ---- Set-up and teardown ----

uint32_t nrv_log_largest_eb_bytes(tessela_channel* channel, uint16_t first, uint16_t last) {
    // The guaranteed figure assumes the fewest good pads; an EB with more holds more packets, and
    // with a stride sized by the minimum its last packets would take the next EB's addresses. The
    // stride is that of an EB with every pad good, which no retired pad changes between attaches.
    const uint64_t full = (uint64_t)channel->geometry.page_size * channel->geometry.block_num_pages;
    uint32_t most = channel->eb_data_bytes;
    if (full > most && full <= UINT32_MAX)
        most = (uint32_t)full;
    if (first != NRV_EB_NONE)
        for (uint32_t eb = first; eb <= last; eb++) {
            const uint32_t bytes = tessela_leb_size(channel, eb);
            if (bytes > most)
                most = bytes;
        }
    return most;
}

uint32_t nrv_log_max_page_bytes(tessela_channel* channel) {
    // Takes the largest data page of any bank of any EB, since one page buffer sized by it at
    // setup serves them all. Without a map the guaranteed size is all there is.
    uint32_t most = channel->guaranteed_page_bytes;
    const nrv_lebmap* map = channel->lebmap;
    for (uint32_t eb = 0; map && eb < map->eb_count; eb++)
        for (uint32_t b = 0; b < TESSELA_MAX_BANKS; b++)
            if (map->rows[eb].data_page_bytes[b] > most)
                most = map->rows[eb].data_page_bytes[b];
    return most;
}

int nrv_log_setup(nrv_log* log, tessela_channel* channel, nrv_leb_info* table, const nrv_log_desc* desc) {
    uint16_t first, last;
    nrv_log_channel_range(channel, "data", &first, &last);
    // Whatever the structure held is forgotten, not freed, so a log in use must be torn down
    // first. The owner and failure hooks are cleared too and have to be set after this call.
    memset(log, 0, sizeof(*log));
    log->channel = channel;
    strcpy(log->name, "data");
    log->desc = *desc;

    log->geometry = nrv_log_geometry_for(channel->geometry.chunk_size,
                                         desc->sector_size ? desc->sector_size : NRV_LOG_DEFAULT_SECTOR);
    // Metadata pages share the header and index areas but carry their own payload size.
    log->md_geometry = log->geometry;
    log->md_geometry.sector_size = NRV_MD_PAGE_PAYLOAD;
    log->md_geometry.packet_bytes = NRV_MD_PAGE_PAYLOAD + NRV_PACKET_HEADER_BYTES;
    channel->log_header_area = log->geometry.header_area;
    channel->log_index_area = log->geometry.index_area;
    channel->log_payload = log->geometry.sector_size;
    channel->log_packet_bytes = log->geometry.packet_bytes;
    // The index the log's format asked for (its openers' fast-rescan level), as the format job sets it
    // for the EBs it writes: without it no EB is indexed and attach scans every packet.
    channel->index_mode = tessela_index_mode_for_rescan(desc->fast_rescan);
    log->io_target.channel = channel;
    log->io_target.geometry = log->geometry;
    const uint32_t eb_bytes = nrv_log_largest_eb_bytes(channel, first, last);
    const nrv_log_geometry* g = &log->geometry;
    log->packets_per_eb =
        eb_bytes > g->index_area + g->header_area ? (eb_bytes - g->index_area - g->header_area) / g->packet_bytes : 0;
    // One address more than the largest EB has packets, so the ranges of two EBs never touch. With
    // 100 packets the stride is 101, and EB 9 ends 909 + 99 above the base.
    log->gpkt_stride = log->packets_per_eb + 1;
    // Every EB starts on a leaf of the validity map, which is also its VBM block.
    log->vbits_per_eb = ((uint64_t)log->packets_per_eb + NRV_VBM_BITS_PER_LEAF - 1) / NRV_VBM_BITS_PER_LEAF *
                        NRV_VBM_BITS_PER_LEAF;
    log->max_gpkt = (uint64_t)last * log->gpkt_stride + (log->packets_per_eb ? log->packets_per_eb - 1 : 0) +
                    NRV_GPKT_BASE;
    log->mblk_packets_per_page = (NRV_MD_PAGE_PAYLOAD + g->sector_size - 1) / g->sector_size;

    knrv_state_init(&log->state, NRV_LOG_SETUP);
    knrv_page_pool_init(&log->md_pages, log);
    log->md_pages.active = 1;
    nrv_log_wear_thresholds(log, channel->geometry.num_erase_blocks, eb_bytes,
                            (uint32_t)nrv_param_capacity_warning_threshold);

    log->leb_table = table;
    // These need explicit end marks because the zeroing above would make them name EB 0.
    log->eb_under_erase = log->oldest_eb = log->append_eb = NRV_EB_NONE;
    log->erased_head = log->erased_tail = log->gc_current_eb = log->ckpt_last_eb = NRV_EB_NONE;
    log->first_eb = first;
    log->eb_count = first == NRV_EB_NONE ? 0 : (uint16_t)(last >= first ? last - first + 1 : 1);
    knrv_spin_lock_init(&log->eb_list_lock);
    knrv_spin_lock_init(&log->inflight_lock);
    knrv_cv_init(&log->free_eb_waiters);
    // The tree keeps a pointer to a lock inside the log itself, so the log must not be moved or
    // copied once it is set up.
    nrv_inflight_init(&log->inflight, &log->inflight_lock);

    int rc = mblk_log_init(log);
    if (rc < 0)
        goto out_teardown;
    {
        const uint32_t page = nrv_log_max_page_bytes(channel);
        // A buffer that starts inside a 4096-byte page touches one more page than its size
        // suggests: 16384 bytes can touch 5, and this gives 6 entries.
        const uint32_t entries = page / 4096 + 2;
        log->page_sgl = static_cast<knrv_sgl*>(knrv_malloc(KNRV_SGL_BYTES(entries), KNRV_TAG_LARGE));
        log->page_buffer = knrv_malloc(page ? page : 4096, KNRV_TAG_LARGE);
        // Whichever allocation succeeded is already stored in the log, so the teardown frees it.
        if (!log->page_sgl || !log->page_buffer) {
            rc = -KNRV_ENOMEM;
            goto out_teardown;
        }
        knrv_sgl_init(log->page_sgl, entries);
    }
    rc = knrv_page_pool_get(&log->md_page, &log->md_pages);
    if (rc < 0)
        goto out_teardown;
    // Installed last, so the channel never calls into a half-built log.
    channel->client_context = log;
    // Set after client_context, because nrv_channel_log takes a matching table as proof that the
    // context is valid.
    channel->client_ops = &nrv_data_log_client_ops;
    if (channel->lebmap)
        channel->lebmap->log_write_mode = nrv_log_map_write_mode;
    return 0;

out_teardown:
    // Also works on a half-built log: the pointers were zeroed at the start, and the channel is
    // unhooked only if it already points to this log.
    nrv_log_teardown(log);
    return rc;
}

int nrv_log_teardown(nrv_log* log) {
    tessela_channel* channel = log->channel;
    // The page goes back before the pool is destroyed at the end.
    if (log->md_page) {
        knrv_page_pool_put(&log->md_pages, log->md_page);
        log->md_page = nullptr;
    }
    if (channel && channel->client_ops == &nrv_data_log_client_ops && channel->client_context == log) {
        if (channel->lebmap && channel->lebmap->log_write_mode == nrv_log_map_write_mode)
            channel->lebmap->log_write_mode = nullptr;
        // Leaves the channel without an append point, then without the log.
        tessela_sync_set_append_point(channel, tessela_leb_addr_make(TESSELA_LEB_NONE, 0), nullptr);
        // The reverse of the order at setup, so the table never stands beside a null context.
        channel->client_ops = nullptr;
        channel->client_context = nullptr;
    }
    knrv_free(log->page_sgl);
    knrv_free(log->page_buffer);
    log->page_sgl = nullptr;
    log->page_buffer = nullptr;
    log->fail_ops = nullptr;
    if (log->vmap)
        nrv_validity_map_destroy(&log->vmap);
    knrv_free(log->eb_to_ordinal);
    knrv_free(log->ordinal_to_eb);
    log->eb_to_ordinal = log->ordinal_to_eb = nullptr;
    // The state returns to its setup value and waiters are woken if that is a change, so none
    // sleeps on for a state of the finished log. The EB table is left alone, as it belongs to the
    // caller of setup.
    knrv_spin_lock(&log->state.lock);
    const bool changed = log->state.value != NRV_LOG_SETUP;
    knrv_atomic_store(&log->state.value, NRV_LOG_SETUP);
    if (changed)
        knrv_cv_broadcast(&log->state.cv);
    knrv_spin_unlock(&log->state.lock);
    // Empties the tree without visiting its nodes, which are embedded in requests and I/O contexts
    // and are not the log's to free.
    nrv_inflight_init(&log->inflight, &log->inflight_lock);
    mblk_log_teardown(log);
    knrv_free(log->atomic_note);   // built by a replay and never written
    log->atomic_note = nullptr;
    knrv_page_pool_destroy(&log->md_pages);
    return 0;
}
