// Erase-count recovery over a temporary log set up from the previous format's openers: its chain is
// read entry by entry and every LEB record hands its EB's count to an EB that has no opener of its own.
#include "store/erase_count.h"

#include <cstring>

#include "media/media_services.h"
#include "nand/dyneq.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_mem.h"
#include "store/eb_chain.h"
#include "store/eb_opener.h"
#include "store/format.h"
#include "store/log.h"
#include "store/log_entry.h"
#include "store/log_file.h"

static bool nrv_eb_counts(tessela_channel* channel, uint32_t eb) {
    const lebmap_row* row = lebmap_get_row(channel, eb);
    const nrv_lebmap* map = channel->lebmap;
    return row && row->status == LEBMAP_ROW_NORMAL && eb != map->copy[0].eb && eb != map->copy[1].eb;
}

void nrv_log_forget_erase_counts(nrv_log* log) {
    for (uint32_t eb = log->first_eb; log->leb_table && eb < (uint32_t)log->first_eb + log->eb_count; eb++) {
        const LONG state = knrv_atomic_load(&log->leb_table[eb].func_state.value);
        eb_info* info = tessela_eb_info(log->channel, eb);
        if (info && (state == NRV_LEB_FUNC_ERASED || state == NRV_LEB_FUNC_CORRUPT))
            knrv_atomic_store(&info->erase_count, NRV_ERASE_COUNT_UNKNOWN);
    }
}

void nrv_log_fill_erase_counts(tessela_channel* channel) {
    uint64_t sum = 0, known = 0;
    const uint32_t ebs = channel->geometry.num_erase_blocks;
    for (uint32_t eb = 0; eb < ebs; eb++) {
        const eb_info* info = tessela_eb_info(channel, eb);
        if (!info || !nrv_eb_counts(channel, eb)) continue;
        const uint32_t count = knrv_atomic_load(&info->erase_count);
        if (count == NRV_ERASE_COUNT_UNKNOWN) continue;
        sum += count;
        known++;
    }
    if (known == 0) return;
    const uint32_t mean = (uint32_t)(sum / known);
    for (uint32_t eb = 0; eb < ebs; eb++) {
        eb_info* info = tessela_eb_info(channel, eb);
        if (!info || !nrv_eb_counts(channel, eb) || knrv_atomic_load(&info->erase_count) != NRV_ERASE_COUNT_UNKNOWN)
            continue;
        knrv_atomic_store(&info->erase_count, mean);
        if (channel->eq_enabled) dyneq_reset_eb(channel, eb, false);
    }
}

// The chain from its oldest EB to its end, every LEB record to the recovery's slot.
static int nrv_recover_scan(nrv_log_file* reader, nrv_log* log) {
    int rc = nrv_log_file_begin(reader, nullptr, 0);
    if (rc == -KNRV_ENOENT) return 0;
    while (rc == 0) {
        uint8_t opcode;
        rc = nrv_log_get_next_entry(reader, &opcode);
        if (rc == -KNRV_ENOENT) return 0;
        if (rc < 0) return rc;
        if (nrv_log_opcode_class(opcode) == NRV_OP_SYSTEM) {
            uint8_t record[NRV_NOTE_BYTES];
            rc = nrv_log_file_copy_out(reader, record, sizeof(record));
            if (rc < 0) return rc;
            const uint64_t lba = nrv_packet_header_decode(record).lba;
            if (lba >= NRV_SLBA_LEB_RECORD && lba < NRV_SLBA_LEB_RECORD + NRV_LEB_RECORD_SPAN) {
                rc = nrv_format_recover_leb_record(log->channel, log->leb_table, lba, record);
                if (rc < 0) return rc;
            }
        }
        rc = nrv_log_file_skip_entry(reader, opcode);
    }
    return rc;
}

// Whether every EB of the relinked chain was written by a format (the data log's EBs come one sequence
// step after the format's last).
static bool nrv_format_only_log(const nrv_log* log) {
    uint32_t guard = 0;
    for (uint16_t eb = log->oldest_eb; eb != NRV_EB_NONE && guard <= log->eb_count; eb = log->leb_table[eb].next_eb, guard++)
        if (log->leb_table[eb].sequence >= NRV_LEB_SEQUENCE_STEP)
            return false;
    return log->oldest_eb != NRV_EB_NONE;
}

// After an opener pass that refused the media: true when they hold the openers of exactly two logs and
// one of them only a format wrote, i.e. a format was cut over an older log.
static bool nrv_interrupted_format(tessela_channel* channel, bool read_flag) {
    uint8_t* buffer = static_cast<uint8_t*>(knrv_malloc(nrv_eb_opener_buffer_bytes(channel), KNRV_TAG_LARGE));
    if (!buffer)
        return false;
    nrv_eb_opener logs[2];
    bool format_only[2] = {true, true};
    uint32_t n = 0;
    bool other = false;
    for (uint32_t eb = 0; eb < channel->geometry.num_erase_blocks && !other; eb++) {
        const lebmap_row* row = lebmap_get_row(channel, eb);
        nrv_eb_opener r;
        if (!row || row->status != LEBMAP_ROW_NORMAL || nrv_eb_opener_read(channel, buffer, (uint16_t)eb, &r, read_flag) < 0 ||
            r.opcode != NRV_OP_EB_OPENER)
            continue;
        uint32_t i = 0;
        while (i < n && !(logs[i].capacity == r.capacity && logs[i].sector_size == r.sector_size &&
                          logs[i].format_flags == r.format_flags && !memcmp(logs[i].volume_id, r.volume_id, 16)))
            i++;
        if (i == n) {
            if (n == 2) {
                other = true;
                break;
            }
            logs[n++] = r;
        }
        format_only[i] = format_only[i] && r.sequence < NRV_LEB_SEQUENCE_STEP;
    }
    knrv_free(buffer);
    return !other && n == 2 && (format_only[0] || format_only[1]);
}

int nrv_log_recover_erase_counts(tessela_channel* channel, bool read_flag) {
    nrv_log* log = static_cast<nrv_log*>(knrv_malloc(sizeof(nrv_log), KNRV_TAG_SMALL));
    nrv_log_file* reader = static_cast<nrv_log_file*>(knrv_malloc(sizeof(nrv_log_file), KNRV_TAG_SMALL));
    if (log) memset(log, 0, sizeof(*log));
    if (reader) memset(reader, 0, sizeof(*reader));
    nrv_leb_info* table = nullptr;
    int rc = (!log || !reader) ? -KNRV_ENOMEM : nrv_leb_table_alloc(channel, &table);
    nrv_log_desc descs[NRV_LOG_DESC_SLOTS];
    if (rc == 0) rc = nrv_log_read_eb_headers(channel, table, descs, read_flag);
    // A format cut over an older log leaves two logs' openers: no log to learn from, so that a new
    // format takes the media; the openers' counts are the channel's already.
    if (rc == -KNRV_EINVAL && nrv_interrupted_format(channel, read_flag)) rc = -KNRV_ENOENT;
    if (rc == 0 && descs[0].fast_rescan != 1 && descs[0].fast_rescan != 2) rc = -KNRV_ENOENT;
    bool set_up = false, reading = false;
    if (rc == 0) {
        channel->fast_rescan = descs[0].fast_rescan;
        rc = nrv_log_setup(log, channel, table, &descs[0]);
        set_up = rc == 0;
    }
    if (rc == 0) {
        rc = nrv_relink_leb_headers(log, true);
        if (rc == -KNRV_EINVAL) rc = -KNRV_ENOENT;
    }
    if (rc == 0) {
        knrv_state_set(&log->state, NRV_LOG_SCANNING, 0);
        rc = nrv_log_file_init(reader, log);
        reading = rc == 0;
    }
    if (rc == 0) {
        nrv_log_forget_erase_counts(log);
        rc = nrv_recover_scan(reader, log);
        // A log only a cut format wrote ends in what the cut left (torn pages): its records up to there
        // are what it has.
        if (rc < 0 && nrv_format_only_log(log)) rc = 0;
    }
    if (reading) nrv_log_file_free(reader);
    if (set_up) nrv_log_teardown(log);
    if (table) nrv_leb_table_free(table);
    knrv_free(reader);
    knrv_free(log);
    return rc;
}
