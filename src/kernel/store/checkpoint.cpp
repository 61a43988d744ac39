// Metadata set-up and checkpoint: sizing of the metadata-block pool and the map at attach, the three
// checkpoint notes, the per-EB info records, the checkpoint writer of detach and its loader.
#include "store/checkpoint.h"

#include <cstring>

#include "common/channel.h"
#include "nand/eb_addr.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_time.h"
#include "store/attach.h"
#include "store/bdev.h"
#include "store/log_entry.h"
#include "store/log_file.h"
#include "store/log_scan.h"
#include "store/mblk.h"
#include "store/mdmap.h"
#include "store/tree.h"
#include "store/validity_map.h"

namespace {

// Sizes the metadata pool, saves the map and the per-EB state to the log, and reads them back at
// attach. A checkpoint is a fixed sequence: begin note, a fresh EB, info records and map pages,
// the version header, a flush, and finally the end note that makes it valid. The end note names
// the first metadata EB and its sequence; the loader checks the chain of EBs from there, scans the
// pages back into metadata blocks, and only then attaches the map and reads the info records.
// Records and map pages share the log's metadata blocks, so both directions rely on the same block
// ids.
uint64_t div_up(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

tessela_packet_format data_format(const nrv_log* log) {
    const nrv_log_geometry& g = log->geometry;
    return {g.header_area, g.index_area, g.sector_size, g.packet_bytes};
}

bool preallocating(const tessela_channel* channel) { return channel->preallocate_memory != 0; }

// One checkpoint note through the log's append path: the EB it landed in.
int append_note(nrv_log* log, const uint8_t* note, uint32_t bytes, uint16_t* eb) {
    const tessela_packet_format format = data_format(log);
    tessela_leb_addr after = 0;
    const int rc = tessela_sync_append(log->channel, &format, note, bytes, 0, &after, nullptr);
    if (eb) *eb = tessela_leb_addr_leb(after);
    return rc;
}

// Blocks are numbered from EB 0, not from the log's first EB. With 32 records per block, EB 70 is
// in block base + 2, where info_record finds it at index 6. The mode decides whether a missing
// block is created or is an error; the caller owns the reference on success.
mblk* info_block(nrv_log* log, uint16_t eb, int mode, int* rc) {
    const nrv_info_record_geometry* g = &log->info_geometry;
    mblk* block = nullptr;
    *rc = mblk_get(&block, log, NRV_INFO_RECORD_BASE_ID + eb / g->records_per_block, mode);
    return block;
}

uint8_t* info_record(const nrv_log* log, mblk* block, uint16_t eb) {
    const nrv_info_record_geometry* g = &log->info_geometry;
    return (uint8_t*)block->page + (uint64_t)(eb % g->records_per_block) * g->record_bytes;
}

}  // namespace

// ---- set-up ----

int nrv_leb_info_geometry_init(nrv_info_record_geometry* geometry, nrv_log* log, uint16_t first, uint16_t count) {
    // Cache-format records have their own size, since they also carry the digest counters. The
    // size fixes how many records share a page, so writer and reader must use the same format.
    geometry->record_bytes = log->desc.cache_format ? NRV_INFO_RECORD_CACHE_BYTES : NRV_INFO_RECORD_BYTES;
    geometry->records_per_block = MBLK_PAGE_BYTES / geometry->record_bytes;
    // Counts the blocks touched, not count / records_per_block: with 32 records per block, EBs 30
    // to 39 straddle a boundary and need 39/32 - 30/32 + 1 = 2 blocks.
    geometry->blocks = count ? (first + count - 1u) / geometry->records_per_block - first / geometry->records_per_block + 1u
                             : 0;
    geometry->reserved = 0;
    // The geometry is complete by now; what follows only reserves memory, so a log without
    // preallocation succeeds here.
    if (!log->channel || !preallocating(log->channel) || !geometry->blocks) return 0;
    int rc = mblk_preallocate(log, geometry->blocks);
    const uint64_t vbm_blocks = log->vbits_per_eb / NRV_VBM_BITS_PER_LEAF;
    // Comes to count * vbm_blocks: 10 EBs with 4 leaves each need 40 blocks, whatever the first EB
    // is.
    const uint64_t vbms = (uint64_t)(first + count) * vbm_blocks - (uint64_t)first * vbm_blocks;
    if (rc == 0 && vbms) rc = mblk_preallocate(log, vbms);
    return rc;
}

int nrv_metadata_setup(nrv_bdev* bdev, tessela_channel* channel, const nrv_log_desc* desc) {
    nrv_log* log = &bdev->log;
    const char* name = nrv_bdev_name(bdev);
    log->md_pages.active = 1;
    const uint32_t S = log->geometry.sector_size;
    const uint64_t c = desc->cache_format || desc->sparse_format ? NRV_MD_SPARSE_CAPACITY : desc->capacity;
    const uint32_t eb_bytes = nrv_log_largest_eb_bytes(
        channel, log->eb_count ? log->first_eb : (uint16_t)NRV_EB_NONE, (uint16_t)(log->first_eb + log->eb_count - 1));
    // An upper bound on mapped sectors: packets that fit in the largest EB, header included, times
    // the channel's erase blocks. Where that reaches the capacity, the capacity plus the format's
    // extra sectors is used instead.
    uint64_t e = (uint64_t)(eb_bytes / (S + NRV_PACKET_HEADER_BYTES)) * channel->geometry.num_erase_blocks;
    if (e >= c) e = c + desc->format_extra_sectors;
    // Sectors expected per map entry: an expected I/O size of 4096 with 512-byte sectors gives 8,
    // so an eighth of the entries. An unset size, or one below a sector, counts as 1, the worst
    // case.
    const uint64_t f = nrv_param_expected_io_size > 0 && (uint32_t)nrv_param_expected_io_size >= S
                           ? (uint64_t)nrv_param_expected_io_size / S
                           : 1;
    // The smaller 32-bit nodes are chosen only if both the sector estimate and the capacity fit;
    // they hold a different number of entries, which changes the counts below.
    const bool narrow = e <= (1ull << 32) && c < (1ull << 32);
    const uint64_t h = narrow ? NRV_MD_FANOUT_LEAF32 : NRV_MD_FANOUT_LEAF48;
    const uint64_t l = narrow ? NRV_MD_FANOUT_INDEX32 : NRV_MD_FANOUT_INDEX48;
    // Nodes are assumed two-thirds full, rounded up: a fanout of 100 counts as 67.
    const uint64_t m = (2 * h + 2) / 3, t = (2 * l + 2) / 3;
    uint64_t o = div_up(div_up(e, f), m);
    uint64_t v = 0;
    // Adds up the index levels above the leaves until one node is left. With 1000 leaves and 67
    // children per node the levels are 15 and 1, so v is 16; a single leaf needs no index.
    for (uint64_t u = o; u > 1;) {
        u = div_up(u, t);
        v += u;
    }
    // The preallocation parameter turned into a number of blocks; 0 or less gives 0, which means
    // no limit.
    const uint64_t g = (uint64_t)(nrv_param_preallocate_mb > 0 ? nrv_param_preallocate_mb : 0) * (1ull << 20) /
                       NRV_MD_BLOCK_COST;
    const uint64_t sum = o + v + NRV_MD_LIMIT_EXTRA;
    // Over the limit, index and leaf counts shrink in proportion: with a sum of 1000 and a limit
    // of 500, 900 leaves become 450. The quotients round down, so the reservations below add one
    // block to each.
    if (g && sum && g < sum) {
        v = v * g / sum;
        o = o * g / sum;
    }
    if (preallocating(channel)) {
        int rc = mblk_preallocate(log, NRV_MD_PREALLOCATE_FIXED);
        if (rc == 0) rc = mblk_preallocate(log, v + 1);
        if (rc == 0) rc = mblk_preallocate(log, o + 1);
        if (rc) {
            knrv_print(NRV_MSG_MD_NO_MEMORY, KNRV_LEVEL_ERROR, name,
                       (unsigned long long)((o + v + NRV_MD_LIMIT_EXTRA) * NRV_MD_BLOCK_COST >> 20));
            return rc;
        }
    }
    int rc = nrv_leb_info_geometry_init(&log->info_geometry, log, log->first_eb, log->eb_count);
    if (rc) return rc;
    // Sparse and cache formats address their whole LBA space, not the formatted capacity.
    rc = mdtree_create(&bdev->mdtree, log, c, desc->cache_format || desc->sparse_format ? NRV_MD_SPARSE_CAPACITY : c);
    if (rc) {
        knrv_print(NRV_MSG_MD_TREE_FAILED, KNRV_LEVEL_ERROR, name);
        return rc;
    }
    // Connects the map to the device's invalidation; nrv_bdev_invalidate gets the log as its
    // context, so the log must outlive the map.
    nrv_mdtree_set_invalidate(bdev->mdtree, nrv_bdev_invalidate, log);
    return 0;
}

// ---- notes ----

void nrv_checkpoint_begin_encode(uint8_t* note, uint32_t seconds) {
    // Cleared before the header is encoded: the reverse order would wipe the header, and without
    // the clear the caller's stack bytes would go to the media.
    memset(note, 0, NRV_CKPT_NOTE_BYTES);
    nrv_packet_header_encode(note, NRV_OP_CKPT_BEGIN, NRV_SLBA_CKPT_BEGIN);
    nrv_put32(note + NRV_CKPT_OFF_TIME, seconds);
}

void nrv_metadata_header_encode(uint8_t* note, uint32_t version) {
    memset(note, 0, NRV_CKPT_NOTE_BYTES);
    nrv_packet_header_encode(note, NRV_OP_MD_HEADER, NRV_SLBA_MD_HEADER);
    nrv_put32(note + NRV_CKPT_OFF_VERSION, version);
}

// The loader finds the metadata through first_eb and uses sequence, which must be that EB's own,
// to tell whether the EB still holds this checkpoint.
void nrv_checkpoint_end_encode(uint8_t* note, uint16_t first_eb, uint16_t begin_eb, uint64_t sequence) {
    memset(note, 0, NRV_CKPT_END_BYTES);
    nrv_packet_header_encode(note, NRV_OP_CKPT_END, NRV_SLBA_CKPT_END);
    nrv_put16(note + NRV_CKPT_END_OFF_FIRST_EB, first_eb);
    nrv_put16(note + NRV_CKPT_END_OFF_BEGIN_EB, begin_eb);
    nrv_put64(note + NRV_CKPT_END_OFF_SEQUENCE, sequence);
}

int nrv_checkpoint_begin_write(nrv_log* log, uint16_t* begin_eb) {
    uint8_t note[NRV_CKPT_NOTE_BYTES];
    // Seconds of uptime, not wall-clock time, so the value starts again with each boot.
    nrv_checkpoint_begin_encode(note, (uint32_t)(knrv_uptime_us() / KNRV_US_PER_SECOND));
    return append_note(log, note, sizeof(note), begin_eb);
}

int nrv_metadata_header_write(nrv_log* log) {
    uint8_t note[NRV_CKPT_NOTE_BYTES];
    nrv_metadata_header_encode(note, NRV_METADATA_VERSION);
    return append_note(log, note, sizeof(note), nullptr);
}

// Drops the EB the note landed in. nrv_metadata_checkpoint needs that EB to close it, and so
// encodes and appends its end note itself.
int nrv_checkpoint_end_write(nrv_log* log, uint16_t first_eb, uint16_t begin_eb, uint64_t sequence) {
    uint8_t note[NRV_CKPT_END_BYTES];
    nrv_checkpoint_end_encode(note, first_eb, begin_eb, sequence);
    return append_note(log, note, sizeof(note), nullptr);
}

// ---- per-EB info records ----

int nrv_leb_info_records_write(nrv_log* log) {
    tessela_channel* channel = log->channel;
    const bool cache = log->desc.cache_format != 0;
    // The counter is wider than an EB number, so a range ending at the last 16-bit EB does not
    // wrap round and loop forever.
    for (uint32_t eb = log->first_eb; eb < (uint32_t)log->first_eb + log->eb_count; eb++) {
        int rc = 0;
        mblk* block = info_block(log, (uint16_t)eb, MBLK_GET_CREATE, &rc);
        // Errors leave as negative values whichever sign the block lookup used.
        if (rc) return rc < 0 ? rc : -rc;
        mblk_pin(block);
        uint8_t* r = info_record(log, block, (uint16_t)eb);
        memset(r, 0, NRV_INFO_RECORD_BYTES);
        nrv_leb_info* t = &log->leb_table[eb];
        // The EB lock is taken only for the cache format, where it keeps the digest counters from
        // changing while they are copied.
        knrv_spinlock* lock = cache ? t->eb_lock : nullptr;
        if (lock) knrv_spin_lock(lock);
        // Read once, so that the two fields written from it agree even if the count moves
        // meanwhile.
        const int32_t valid = knrv_atomic_load(&t->valid_count);
        nrv_put32(r + NRV_INFO_OFF_MAGIC, NRV_INFO_RECORD_MAGIC);
        // Never below the current count: 120 valid now against 100 at close stores 120. The reader
        // puts this value back as valid_count_at_close.
        nrv_put32(r + NRV_INFO_OFF_VALID_MAX, (uint32_t)(valid > t->valid_count_at_close ? valid : t->valid_count_at_close));
        nrv_put32(r + NRV_INFO_OFF_VALID, (uint32_t)valid);
        // Without an info entry for the EB these fields stay zero from the clear above.
        if (const eb_info* info = tessela_eb_info(channel, eb)) {
            nrv_put32(r + NRV_INFO_OFF_ERASE_COUNT, knrv_atomic_load(&info->erase_count));
            nrv_put32(r + NRV_INFO_OFF_WRITE_TIME, info->write_time);
            nrv_put32(r + NRV_INFO_OFF_INDEX_SIZE, info->indexed_packets);
            for (uint32_t b = 0; b < NRV_INFO_READ_BANKS; b++)
                nrv_put32(r + NRV_INFO_OFF_READS + 4 * b, knrv_atomic_load(&info->reads[b]));
        }
        nrv_put64(r + NRV_INFO_OFF_LEB_RECORD, t->last_leb_record);
        nrv_put64(r + NRV_INFO_OFF_PERSIST_MARK, t->vbm_persist_marks);
        // The counters as they stand: a block still cached from the last load holds the loaded
        // values, which adding to would count twice.
        if (cache)
            for (uint32_t k = 0; k < 16; k++)
                nrv_put64(r + NRV_INFO_OFF_DIGEST + 8 * k, t->digest_counters[k / 4][k % 4]);
        if (lock) knrv_spin_unlock(lock);
        // Marked only after the record is filled in; mblk_write_all later puts the page on the
        // media.
        mblk_set_dirty(block);
        mblk_unpin(block);
        mblk_unref(block);
    }
    return 0;
}

int nrv_leb_info_records_read(nrv_log* log) {
    tessela_channel* channel = log->channel;
    const bool cache = log->desc.cache_format != 0;
    for (uint32_t eb = log->first_eb; eb < (uint32_t)log->first_eb + log->eb_count; eb++) {
        int rc = 0;
        // Looked up, not created: a block the scan did not bring in must fail the load, not pass
        // as an empty page.
        mblk* block = info_block(log, (uint16_t)eb, MBLK_GET_LOOKUP, &rc);
        if (rc) return rc;
        mblk_pin(block);
        const uint8_t* r = info_record(log, block, (uint16_t)eb);
        // Catches a slot that was never written, whose zeroed counts would otherwise be taken as
        // real. Pin and reference are dropped on this exit too. EBs handled before the failure
        // keep their loaded values.
        if (nrv_get32(r + NRV_INFO_OFF_MAGIC) != NRV_INFO_RECORD_MAGIC) {
            mblk_unpin(block);
            mblk_unref(block);
            return -KNRV_EIO;
        }
        nrv_leb_info* t = &log->leb_table[eb];
        t->last_leb_record = nrv_get64(r + NRV_INFO_OFF_LEB_RECORD);
        knrv_atomic_store(&t->valid_count, (int32_t)nrv_get32(r + NRV_INFO_OFF_VALID));
        t->valid_count_at_close = (int32_t)nrv_get32(r + NRV_INFO_OFF_VALID_MAX);
        if (eb_info* info = tessela_eb_info(channel, eb)) {
            knrv_atomic_store(&info->erase_count, nrv_get32(r + NRV_INFO_OFF_ERASE_COUNT));
            info->write_time = nrv_get32(r + NRV_INFO_OFF_WRITE_TIME);
            info->indexed_packets = nrv_get32(r + NRV_INFO_OFF_INDEX_SIZE);
            // Reads are added to what the banks already hold, while the erase count above is
            // replaced. A bank at 5 with 100 in the record ends at 105.
            for (uint32_t b = 0; b < NRV_INFO_READ_BANKS; b++)
                knrv_atomic_add(&info->reads[b], nrv_get32(r + NRV_INFO_OFF_READS + 4 * b));
        }
        t->vbm_persist_marks = nrv_get64(r + NRV_INFO_OFF_PERSIST_MARK);
        if (cache) {
            knrv_spinlock* lock = t->eb_lock;
            if (lock) knrv_spin_lock(lock);
            // Also added, not stored, so running the load twice on the same table would double the
            // counters.
            for (uint32_t k = 0; k < 16; k++) t->digest_counters[k / 4][k % 4] += nrv_get64(r + NRV_INFO_OFF_DIGEST + 8 * k);
            if (lock) knrv_spin_unlock(lock);
        }
        mblk_unpin(block);
        mblk_unref(block);
    }
    return 0;
}

// ---- checkpoint ----

namespace {

// Refuses a missing map, a range without a tree, or a tree that has recorded an error, so that a
// damaged map is not saved as a valid checkpoint.
bool map_sound(const nrv_mdtree* map) {
    if (!map) return false;
    for (uint32_t i = 0; i < map->range_count; i++)
        if (!map->ranges[i].tree || map->ranges[i].tree->error) return false;
    return true;
}

uint32_t linked_count(nrv_log* log) {
    knrv_spin_lock(&log->eb_list_lock);
    const uint32_t n = log->linked_ebs;
    knrv_spin_unlock(&log->eb_list_lock);
    return n;
}

}  // namespace

int nrv_metadata_checkpoint(nrv_bdev* bdev) {
    nrv_log* log = &bdev->log;
    tessela_channel* channel = log->channel;
    const char* name = nrv_bdev_name(bdev);
    if (!map_sound(bdev->mdtree)) {
        knrv_print(NRV_MSG_CKPT_INCONSISTENT, KNRV_LEVEL_ERROR, name);
        return -KNRV_EINVAL;
    }
    const tessela_packet_format format = data_format(log);
    uint16_t begin_eb = NRV_EB_NONE, first_eb = NRV_EB_NONE;
    int rc = nrv_checkpoint_begin_write(log, &begin_eb);
    // A positive result ends the checkpoint at once and is passed on as it is, without the failure
    // message; negative errors fall through the steps below and are reported at the end.
    if (rc > 0) return rc;
    // Moves the append point off the EB that holds the begin note; first_eb receives the EB where
    // appending goes on.
    if (rc == 0) rc = tessela_sync_advance_append_point(channel, &format, begin_eb, &first_eb);
    // The metadata must begin an EB of its own: the load starts at its first EB's data.
    if (rc == 0 && (first_eb == begin_eb || !nrv_log_eb_in_range(log, first_eb))) rc = -KNRV_EIO;
    if (rc == 0) {
        knrv_print(NRV_MSG_CKPT_WRITING, KNRV_LEVEL_VERBOSE, (int)first_eb, (int)log->erased_ebs,
                   (int)linked_count(log));
        rc = nrv_leb_info_records_write(log);
    }
    // The map is saved into blocks and the version header appended before any block is written
    // out, so the scan meets the header ahead of the pages that mblk_write_all writes.
    if (rc == 0) rc = mdtree_save(bdev->mdtree);
    if (rc == 0) rc = nrv_metadata_header_write(log);
    if (rc == 0) {
        log->ckpt_last_eb = NRV_EB_NONE;
        log->ckpt_leb_count = 0;
        rc = mblk_write_all(log);
        // Every page must be on the media before the end note says the checkpoint is whole.
        const int flushed = tessela_sync_barrier(channel, TESSELA_SYNC_FLUSH);
        // The barrier and this wait run even when mblk_write_all failed, since pages it had
        // already started may still be in flight. The first error in the order write, barrier,
        // wait is the one kept.
        const int pages = mblk_wait_writes(log);
        if (rc == 0) rc = flushed;
        if (rc == 0) rc = pages;
    }
    if (rc == 0) {
        uint8_t note[NRV_CKPT_END_BYTES];
        // Uses the sequence of the first metadata EB, the value nrv_log_check_sequence starts
        // counting from at the next attach.
        nrv_checkpoint_end_encode(note, first_eb, begin_eb, log->leb_table[first_eb].sequence);
        // The EB the end note landed in is closed, so its index follows the note. The append tells
        // which EB that is: the channel's own append point moves under the data path's threads.
        uint16_t end_eb = first_eb;
        rc = append_note(log, note, sizeof(note), &end_eb);
        tessela_sync_close_append_point(channel, &format, end_eb);
    }
    if (rc) knrv_print(NRV_MSG_CKPT_FAILED, KNRV_LEVEL_ERROR, name, rc);
    return rc;
}

// ---- load ----

int nrv_log_check_sequence(nrv_log* log, uint16_t first, uint16_t end, uint64_t sequence) {
    // Checked before the number from the note is used as an index into the EB table.
    if (first >= log->channel->geometry.num_erase_blocks) {
        knrv_print(NRV_MSG_CKPT_BAD_START, KNRV_LEVEL_VERBOSE, (int)first);
        return -KNRV_EINVAL;
    }
    uint64_t want = sequence;
    for (uint16_t eb = first; eb != NRV_EB_NONE; eb = nrv_log_next_eb(log, eb)) {
        // Each EB must be exactly one step above the one before: starting at sequence s, the third
        // EB must hold s + 2 steps. A gap or a reused EB gives -EAGAIN, while an impossible start
        // gives -EINVAL.
        if (log->leb_table[eb].sequence != want) {
            knrv_print(NRV_MSG_CKPT_SEQUENCE, KNRV_LEVEL_VERBOSE, (int)eb,
                       (unsigned long long)log->leb_table[eb].sequence, (unsigned long long)want, (int)first, (int)end);
            return -KNRV_EAGAIN;
        }
        // Tested after the comparison, so the end note's own EB is verified too, even when it is
        // also the first.
        if (eb == end) return 0;
        want += NRV_LEB_SEQUENCE_STEP;
    }
    // The chain ended before the note's EB: the checkpoint is not the one this log holds.
    knrv_print(NRV_MSG_CKPT_SEQUENCE, KNRV_LEVEL_VERBOSE, (int)end, 0ull, (unsigned long long)want, (int)first,
               (int)end);
    return -KNRV_EAGAIN;
}

namespace {

int load_md_header(nrv_log_scan* scan, const uint8_t* note, nv_addr) {
    const uint32_t version = nrv_get32(note + NRV_CKPT_OFF_VERSION);
    // Only an exact match is accepted; there is no conversion from another version, and the error
    // stops the load.
    if (version == NRV_METADATA_VERSION) return 0;
    knrv_print(NRV_MSG_CKPT_VERSION, KNRV_LEVEL_VERBOSE, nrv_log_scan_name(scan), version, NRV_METADATA_VERSION);
    return -KNRV_EINVAL;
}

int load_md_page(nrv_log_scan* scan, const uint8_t* header) {
    nrv_log_file* r = &scan->reader;
    // The packet's LBA field serves as the metadata block's id, so the page goes back under the id
    // that map and info records look up.
    const uint64_t id = nrv_packet_header_decode(header).lba;
    mblk* block = nullptr;
    int rc = mblk_get(&block, r->log, id, MBLK_GET_CREATE);
    if (rc) {
        knrv_print(NRV_MSG_CKPT_NO_BLOCK, KNRV_LEVEL_ERROR, nrv_log_scan_name(scan), rc, (unsigned long long)id);
        return rc;
    }
    mblk_pin(block);
    rc = nrv_log_file_skip(r, NRV_PACKET_HEADER_BYTES);
    if (rc == 0) rc = nrv_log_file_copy_out(r, block->page, MBLK_PAGE_BYTES);
    // The copy is followed by a skip of the same length, which leaves the reader behind the page,
    // at the next packet.
    if (rc == 0) rc = nrv_log_file_skip(r, MBLK_PAGE_BYTES);
    // Only a page that was copied completely is marked.
    if (rc == 0) mblk_set_dirty(block);
    mblk_unpin(block);
    mblk_unref(block);
    return rc;
}

}  // namespace

int nrv_metadata_load(nrv_bdev* bdev, nrv_log_file* reader, const uint8_t* end_note, uint16_t end_eb) {
    nrv_log* log = &bdev->log;
    tessela_channel* channel = log->channel;
    const char* name = nrv_bdev_name(bdev);
    const uint16_t first = nrv_get16(end_note + NRV_CKPT_END_OFF_FIRST_EB);
    // Runs before any state is changed, so a stale or broken end note is turned down with the log
    // as it was.
    int rc = nrv_log_check_sequence(log, first, end_eb, nrv_get64(end_note + NRV_CKPT_END_OFF_SEQUENCE));
    if (rc) return rc;
    // Goes on only from the starting state, which keeps a load from running at any other point of
    // the attach.
    if (!knrv_state_set(&channel->attach_state, NRV_ATTACH_LOADING, 1, NRV_ATTACH_STARTING)) return -KNRV_EINVAL;
    nrv_state_assign(&log->state, NRV_LOG_SCANNING);
    knrv_print(NRV_MSG_CKPT_FOUND, KNRV_LEVEL_VERBOSE, name, (int)first, (int)end_eb);
    // The metadata table refuses data, trim and checkpoint-begin entries; its pages and header are
    // this loader's.
    nrv_log_scan scan{};
    rc = nrv_log_scan_init(&scan, log, &nrv_metadata_log_scan_ops);
    if (rc) return rc;
    // A local copy, so the shared table keeps its own handlers. The scan points into this stack
    // frame and must not be used after the function returns.
    nrv_log_scan_ops ops = nrv_metadata_log_scan_ops;
    ops.md_header = load_md_header;
    ops.md_page = load_md_page;
    scan.ops = &ops;
    scan.context = bdev;
    (void)reader;
    // Starts behind the header area of the first metadata EB. No end address is given, so the scan
    // is not limited to the end note's EB.
    rc = nrv_log_scan_drive(&scan, nv_addr_make(first, log->geometry.header_area), nv_addr_make(NRV_EB_NONE, 0),
                            false);
    nrv_log_scan_free(&scan);
    if (rc) {
        knrv_print(NRV_MSG_CKPT_SCAN_FAILED, KNRV_LEVEL_VERBOSE, name, rc);
        return rc;
    }
    // The order matters: attaching the map needs its pages in the block cache, and the info
    // records are looked up among the blocks the scan created.
    rc = mdtree_attach(bdev->mdtree);
    if (rc == 0) rc = nrv_leb_info_records_read(log);
    return rc;
}
