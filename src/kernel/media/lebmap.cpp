// The LEB map of a channel: allocation and reset, its two copy EBs with their header, the load with
// the primary and shadow logic, rewrites, sync and compaction, export and import, the reserve status.
#include <cstring>

#include "media/lebmap_internal.h"
#include "nand/eb_addr.h"
#include "nand/media_header.h"
#include "nand/request_sync.h"
#include "nand/scrambler.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"

// Keeps a channel's per-EB map in memory and on flash, where two copy EBs each hold a mask header,
// a header naming both copies, and the logged MEL entries. A load probes the first EBs for a
// header, takes that copy and its partner, replays the entries of the one with the higher count
// onto freshly reset rows, and rewrites the one that lost. Whole copies are laid down through
// lebmap_write_copy, which refuses to erase the only valid copy; sync otherwise just appends new
// entries. Header images, page buffer, validity flags and MEL cursors are shared through the
// nrv_lebmap hung on the channel.
#define LEBMAP_MSG_NO_BASE "%s: unable to allocate base LEB map: requested %d bytes\n"
#define LEBMAP_MSG_NO_HEADER "%s: cannot allocate LEB map header.\n"
#define LEBMAP_MSG_NO_POOL "%s: cannot preallocate LEB map free pool.\n"
#define LEBMAP_MSG_NO_PAGE "%s: cannot preallocate LEB map nand page.\n"
#define LEBMAP_MSG_NO_VERIFY "%s: cannot preallocate LEB map verification page.\n"
#define LEBMAP_MSG_NO_MAC "failed to alloc encoded mac.\n"
#define LEBMAP_MSG_CHIPS "%s: LEB Map has geometry mismatch chips_per_bank %d != %d\n"
#define LEBMAP_MSG_BANKS "%s: LEB Map has geometry mismatch num banks %d != %d\n"
#define LEBMAP_MSG_PLANES "%s: LEB Map has geometry mismatch num planes %d != %d\n"
#define LEBMAP_MSG_BLOCKS "%s: LEB Map has geometry mismatch num blocks %d != %d\n"
#define LEBMAP_MSG_EB_MISMATCH "%s: failed to load leb map header in block %u - EB mismatch!\n"
#define LEBMAP_MSG_COPY_RANGE "%s: LEB map header in block %u names copy blocks %u and %u outside the map\n"
#define LEBMAP_MSG_COPY_TWICE "%s: LEB map header in block %u names block %u for both copies\n"
#define LEBMAP_MSG_WORN_MASKS "%s: LEB map header in block %u leaves bank %u of its copy with too few pads\n"
#define LEBMAP_MSG_NONE_FOUND "%s: Error: no LEB map found.\n"
#define LEBMAP_MSG_BAD_SHADOW "%s: primary LEB block @ %u points to invalid shadow LEB @ %u\n"
#define LEBMAP_MSG_DISAGREE "%s: primary LEB block @ %u and shadow disagree as to LEB block locations; trusting primary.\n"
#define LEBMAP_MSG_NOT_PRIMARY \
    "%s: first located copy of LEB map @ %u is *not* primary, assuming primary @ %u is corrupted.\n"
#define LEBMAP_MSG_NEITHER "%s: failed to read either copy of the LEB map.\n"
#define LEBMAP_MSG_SIZES_DIFFER "%s: map sizes differ, selected %d\n"
#define LEBMAP_MSG_NO_MEL "%s: error loading mel from any valid lebmap.\n"
#define LEBMAP_MSG_NO_BUFFER "%s: unable to allocate buffer.\n"
#define LEBMAP_MSG_NO_ENTITY_BUFFER "%s: unable to allocate entity buffer.\n"
#define LEBMAP_MSG_UPDATE_COPY "%s: cannot update copy %u of LEB map block.\n"
#define LEBMAP_MSG_COMPACT "%s: cannot compact LEB copy %u\n"
#define LEBMAP_MSG_NO_SHRINK "%s: Warning: cannot shrink LEB map, failures may go unrecorded.\n"
#define LEBMAP_MSG_COPY_INVALID "%s: LEB map copy %u is not valid.\n"
#define LEBMAP_MSG_TOO_FEW "%s: too few valid copies of EB map -- not erasing\n"
#define LEBMAP_MSG_PAGE_BUFFER "%s: page buffer: out of memory.\n"
#define LEBMAP_MSG_WORN_OUT "%s: LEB map copy %d has failed itself out of existence\n"

#define LEBMAP_SECONDS_PER_DAY 86400u
// The unit of channel->reserve in lebmap_good_pad_pct is a ten-thousandth, so a reserve of 1000
// holds back a tenth of the pads.
#define LEBMAP_RESERVE_SCALE 10000u

namespace {

// One bit for each pad: 24 pads give 0x00FFFFFF. From 32 pads on the full word is returned
// directly, because shifting a 32-bit value by 32 is undefined.
uint32_t all_pads(const tessela_channel* channel) {
    const uint32_t pads = channel->geometry.total_pads;
    return pads >= 32 ? 0xFFFFFFFFu : (1u << pads) - 1u;
}

// Caps the bank count at the size of the per-bank arrays in a row and in the header, so loops over
// plane_mask and good_mask stay inside them whatever the geometry says.
uint32_t banks_of(const tessela_channel* channel) {
    return channel->geometry.banks < TESSELA_MAX_BANKS ? channel->geometry.banks : TESSELA_MAX_BANKS;
}

// Zeroes both recorded LEB sizes of each EB, or does nothing while the channel has no EB info
// table. The stores are relaxed: a concurrent reader sees an old value or zero in each field, with
// no order promised between the two.
void clear_leb_sizes(tessela_channel* channel) {
    if (!channel->eb_info_table) return;
    for (uint32_t eb = 0; eb < channel->lebmap->eb_count; ++eb) {
        knrv_atomic_store_relaxed(&channel->eb_info_table[eb].leb_size, 0u);
        knrv_atomic_store_relaxed(&channel->eb_info_table[eb].leb_size_alt, 0u);
    }
}

// The header's plane masks become the row's: a pad is good only when both planes have it.
void apply_header_masks(tessela_channel* channel, uint32_t eb, const uint8_t* image) {
    lebmap_row* row = lebmap_get_row(channel, eb);
    if (!row) return;
    for (uint32_t b = 0; b < banks_of(channel); ++b) {
        // Each bank takes 8 bytes, plane 0 first: bank 2 has its masks at +16 and +20. Bits beyond
        // the channel's pad count are dropped.
        const uint32_t p0 = lebmap_get32(image + LEBMAP_HDR_PLANE_MASKS + 8 * b) & all_pads(channel);
        const uint32_t p1 = lebmap_get32(image + LEBMAP_HDR_PLANE_MASKS + 8 * b + 4) & all_pads(channel);
        row->plane_mask[b][0] = p0;
        row->plane_mask[b][1] = p1;
        row->good_mask[b] = p0 & p1;
        // Page sizes and offsets in the EB follow from its good pads, so they are worked out again
        // at once; lebmap_read_header depends on this before it reads past page 0.
        eb_compute_bank_sizes(channel, b, eb, row);
    }
}

// A copy is written only while every bank of its EB keeps more good pads than the floor: masks that
// say otherwise are damaged, and would lay out the copy's pages as it was never written.
bool header_masks_usable(tessela_channel* channel, uint32_t eb, const uint8_t* image) {
    for (uint32_t b = 0; b < banks_of(channel); ++b) {
        const uint32_t good = lebmap_get32(image + LEBMAP_HDR_PLANE_MASKS + 8 * b) &
                              lebmap_get32(image + LEBMAP_HDR_PLANE_MASKS + 8 * b + 4) & all_pads(channel);
        // The floor itself is already too few: with a floor of 20, 20 good pads are refused and 21
        // pass. lebmap_write_copy applies the same test before it erases, so a copy it writes is
        // not turned away here for its masks.
        if ((uint32_t)__builtin_popcount(good) <= channel->geometry.pad_floor) {
            knrv_print(LEBMAP_MSG_WORN_MASKS, KNRV_LEVEL_ERROR, tessela_channel_name(channel), eb, b);
            return false;
        }
    }
    return true;
}

// The rows as the load found them before any replay: all pads good, the copy EBs as their headers
// say. The copy EBs keep their header ids, which their pages' layout depends on.
void restart_rows(tessela_channel* channel, uint8_t* const image[2]) {
    nrv_lebmap* map = channel->lebmap;
    // An entry stays unset when its copy has no row; the second loop skips such a copy as well, so
    // the unset entry is not used.
    lebmap_row kept[2];
    for (uint32_t c = 0; c < 2; ++c)
        if (const lebmap_row* row = lebmap_get_row(channel, map->copy[c].eb)) kept[c] = *row;
    lebmap_reset_rows(channel);
    for (uint32_t c = 0; c < 2; ++c) {
        lebmap_row* row = lebmap_get_row(channel, map->copy[c].eb);
        if (!row) continue;
        row->header_id = kept[c].header_id;
        row->flags = kept[c].flags;
        apply_header_masks(channel, map->copy[c].eb, image[c]);
    }
}

int check_header(tessela_channel* channel, uint32_t eb, nrv_lebmap* map, const uint8_t* image);

// Fills in the fields at the start of a copy's header from the map as it stands now. Both copies
// name the same pair in the same order, copy 0 first, so a load that finds either one knows where
// the other is and which is primary.
void build_header(tessela_channel* channel, nrv_lebmap* map, uint32_t copy, uint8_t* header) {
    const lebmap_row* row = lebmap_get_row(channel, map->copy[copy].eb);
    memset(header, 0, LEBMAP_HDR_IMAGE);
    lebmap_put64(header + LEBMAP_HDR_MAGIC, LEBMAP_MAGIC);
    lebmap_put32(header + LEBMAP_HDR_VERSION, LEBMAP_VERSION);
    lebmap_put32(header + LEBMAP_HDR_COPY0, map->copy[0].eb);
    lebmap_put32(header + LEBMAP_HDR_COPY1, map->copy[1].eb);
    lebmap_put32(header + LEBMAP_HDR_CHIPS_PER_BANK, map->chips_per_bank);
    lebmap_put32(header + LEBMAP_HDR_BANKS, map->banks);
    lebmap_put32(header + LEBMAP_HDR_PLANES, map->planes);
    lebmap_put32(header + LEBMAP_HDR_EBS, map->eb_count);
    // The day is counted in whole days since the Unix epoch: a time of 172800 seconds gives day 2.
    lebmap_put32(header + LEBMAP_HDR_WRITE_DAY, (uint32_t)(lebmap_unix_time() / LEBMAP_SECONDS_PER_DAY));
    // These must be the masks the copy EB is laid out with at this moment, since
    // lebmap_read_header uses them to find the pages after page 0. Bank 1, plane 1 lands at +12,
    // matching the 8 bytes per bank that apply_header_masks reads.
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b)
        for (uint32_t l = 0; l < TESSELA_MAX_PLANES; ++l)
            lebmap_put32(header + LEBMAP_HDR_PLANE_MASKS + 4 * (2 * b + l), row ? row->plane_mask[b][l] : 0);
    // The part behind the fields is not derived from the map: it is carried over from the kept
    // image, which a load or lebmap_import filled in.
    memcpy(header + LEBMAP_HDR_IMAGE, map->header_images->copy[copy] + LEBMAP_HDR_IMAGE, LEBMAP_IMAGE_BYTES);
}

// Rewrites the copy up to 32 times: true once it is written.
bool write_copy_tries(tessela_channel* channel, nrv_lebmap* map, uint32_t copy, bool append_first) {
    // Only the first attempt may be an append; once that fails, the remaining ones lay the copy
    // down from scratch. A rewrite that fails after its erase leaves the copy marked invalid, so
    // the next attempt is not refused for touching the last valid copy.
    for (uint32_t attempt = 0; attempt < LEBMAP_WRITE_TRIES; ++attempt) {
        const int rc = attempt == 0 && append_first ? mel_write_new(map, channel, copy, nullptr)
                                                    : lebmap_write_copy(map, channel, copy);
        if (rc == 0) return true;
    }
    return false;
}

// Both copies, the one that is not valid first: erasing the only valid copy is refused, and a copy left
// behind with an older image must not win a later tie of the counts.
int sync_copies(tessela_channel* channel, bool force) {
    nrv_lebmap* map = channel->lebmap;
    if (!map) return 0;
    // Pending means the copies have yet to be laid down, as after lebmap_reset or
    // lebmap_clear_reserved. With neither copy placed, copy 0 takes EB 0 and copy 1 takes EB 1; a
    // copy that already has an EB keeps it.
    if (channel->lebmap_pending) {
        uint32_t next = 0;
        for (uint32_t c = 0; c < 2; ++c) {
            if (map->copy[c].eb != LEBMAP_NO_COPY_EB) continue;
            map->copy[c] = {(uint16_t)next, 0, 0};
            if (lebmap_row* row = lebmap_get_row(channel, next)) row->status = LEBMAP_ROW_COPY;
            ++next;
        }
    }
    // The order is swapped only when copy 0 alone is valid and whole rewrites are due: copy 1 is
    // written first and becomes valid, after which copy 0 may be erased. With copy 1 alone valid,
    // the plain order already does the right thing.
    const uint32_t order[2][2] = {{0, 1}, {1, 0}};
    const uint32_t* copies = order[map->valid[0] && !map->valid[1] && (force || channel->lebmap_pending) ? 1 : 0];
    bool written = false;
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t c = copies[i];
        // Appending needs a valid copy to append to. A forced or pending sync lays down the whole
        // copy instead, header included.
        const bool append = !channel->lebmap_pending && !force && map->valid[c];
        written = write_copy_tries(channel, map, c, append);
    }
    if (!written) {
        if (map->log_write_mode) map->log_write_mode(channel, LEBMAP_REDUCED_WRITE_REASON);
    } else {
        channel->lebmap_pending = 0;
        channel->lebmap_upgrade = 0;
    }
    return 0;
}

}  // namespace

// Reads whole bank pages into buffer, which must hold the largest of them, and copies out the part
// that overlaps the range. With 8192-byte pages, offset 4096 and length 6000, page 0 gives 4096
// bytes to out and page 1 the remaining 1904 to out + 4096. A range that runs past the EB's last
// page still returns 0, with the tail of out untouched.
int lebmap_read_bytes(tessela_channel* channel, uint32_t eb, uint32_t offset, uint8_t* out, uint32_t length,
                      uint8_t* buffer) {
    const uint32_t pages = tessela_leb_pages(channel, eb);
    const uint32_t end = offset + length;
    for (uint32_t page = 0; page < pages && length > 0; ++page) {
        const uint32_t start = tessela_leb_page_offset(channel, eb, page);
        const uint32_t size = tessela_leb_bank_page_bytes(channel, eb, page);
        // A page of size 0 holds no data in this EB, and a page that ends at or before the offset
        // lies wholly in front of the range.
        if (size == 0 || start + size <= offset) continue;
        // Page offsets rise with the page number, so nothing further on can overlap.
        if (start >= end) break;
        const int rc = tessela_sync_read(channel, tessela_leb_addr_make((uint16_t)eb, start), buffer, size, 0);
        if (rc < 0) return rc;
        const uint32_t from = offset > start ? offset - start : 0;
        const uint32_t to = end < start + size ? end - start : size;
        memcpy(out + (start + from - offset), buffer + from, to - from);
    }
    return 0;
}

// Builds the map in one allocation that holds the struct, a row for each EB and the first MEL
// chunk, then adds the separate buffers. The memory is zeroed at the start so that lebmap_free can
// clean up from whichever step failed: the pointers not yet reached are null.
int lebmap_alloc(tessela_channel* channel) {
    const tessela_geometry* g = &channel->geometry;
    const char* name = tessela_channel_name(channel);
    // EB numbers are held as uint16_t in the copy records and in flash addresses, so only the low
    // 16 bits of the count are used.
    const uint32_t ebs = g->num_erase_blocks & 0xFFFFu;
    const SIZE_T rows_end = offsetof(nrv_lebmap, rows) + (SIZE_T)ebs * sizeof(lebmap_row);
    // Rounds up to a multiple of 16 so that the chunk behind the rows starts at an aligned offset:
    // rows ending at 1001 put it at 1008.
    const SIZE_T chunk_at = (rows_end + 15) & ~(SIZE_T)15;
    const SIZE_T bytes = chunk_at + sizeof(lebmap_mel_chunk);
    nrv_lebmap* map = (nrv_lebmap*)knrv_malloc(bytes, KNRV_TAG_LARGE);
    if (!map) {
        knrv_print(LEBMAP_MSG_NO_BASE, KNRV_LEVEL_ERROR, name, (int)bytes);
        return -KNRV_ENOMEM;
    }
    memset(map, 0, bytes);
    knrv_mutex_init(&map->mutex);
    knrv_spin_lock_init(&channel->header_id_lock);
    knrv_list_init(&map->mel_free_chunks);
    map->mel_first = (lebmap_mel_chunk*)((uint8_t*)map + chunk_at);
    map->mel_cursor[0] = map->mel_cursor[1] = {map->mel_first, 0};
    map->eb_count = ebs;
    map->total_pads = g->total_pads;
    map->planes = g->planes;
    map->banks = g->banks;
    map->chips_per_bank = g->total_pads * g->planes;
    map->blocks_per_plane = g->num_erase_blocks;
    map->geometry_word = g->block_num_pages;
    map->copy[0] = map->copy[1] = {LEBMAP_NO_COPY_EB, 0, 0};
    // Hung on the channel before it is finished, because lebmap_reset_rows and, on failure,
    // lebmap_free reach the map through the channel.
    channel->lebmap = map;
    lebmap_reset_rows(channel);

    // A buffer holds a page of any bank with every pad good, and the header pages: they end within a
    // page of the header's end however small a worn copy EB's pages have become.
    uint32_t page_bytes = g->page_size > g->ecc_chunk_size ? g->page_size : g->ecc_chunk_size;
    // Row 0 stands for an EB with every pad good, which holds because the rows were reset just
    // above. The test of ebs keeps a map without rows from being read.
    for (uint32_t b = 0; b < banks_of(channel) && ebs; ++b)
        if (map->rows[0].data_page_bytes[b] > page_bytes) page_bytes = map->rows[0].data_page_bytes[b];
    map->buffer_bytes = g->ecc_chunk_size + LEBMAP_HEADER_BYTES + page_bytes;

    // The result for the allocation failures below; only a failed MAC engine replaces it with
    // -KNRV_EINVAL.
    int rc = -KNRV_ENOMEM;
    map->header_images = (lebmap_header_images*)knrv_malloc(sizeof(lebmap_header_images), KNRV_TAG_LARGE);
    if (!map->header_images) {
        knrv_print(LEBMAP_MSG_NO_HEADER, KNRV_LEVEL_ERROR, name);
        goto out_free_map;
    }
    memset(map->header_images, 0, sizeof(lebmap_header_images));
    if (channel->preallocate_memory) {
        // As many whole chunks as fit in one page, and at least one: if a chunk took 4096 bytes, a
        // 10000-byte page would give two.
        const uint32_t chunks = page_bytes / MEL_CHUNK_BYTES ? page_bytes / MEL_CHUNK_BYTES : 1u;
        map->mel_chunk_pool = knrv_malloc((SIZE_T)chunks * MEL_CHUNK_BYTES, KNRV_TAG_LARGE);
        if (!map->mel_chunk_pool) {
            knrv_print(LEBMAP_MSG_NO_POOL, KNRV_LEVEL_ERROR, name);
            goto out_free_map;
        }
        for (uint32_t i = 0; i < chunks; ++i) {
            lebmap_mel_chunk* chunk = (lebmap_mel_chunk*)map->mel_chunk_pool + i;
            // A free chunk is linked through its own payload, so the list needs no memory of its
            // own. The links are overwritten once the chunk takes entries, so a chunk must leave
            // the list before it is filled.
            knrv_list_push_tail(&map->mel_free_chunks, (LIST_ENTRY*)(void*)chunk->payload);
        }
    }
    map->page_buffer = knrv_malloc(map->buffer_bytes, KNRV_TAG_LARGE);
    if (!map->page_buffer) {
        knrv_print(LEBMAP_MSG_NO_PAGE, KNRV_LEVEL_ERROR, name);
        goto out_free_map;
    }
    map->verify_buffer = knrv_malloc(map->buffer_bytes, KNRV_TAG_LARGE);
    if (!map->verify_buffer) {
        knrv_print(LEBMAP_MSG_NO_VERIFY, KNRV_LEVEL_ERROR, name);
        goto out_free_map;
    }
    map->mac_engine = mac_engine_create(name, g->data_pads);
    if (!map->mac_engine) {
        rc = -KNRV_EINVAL;
        goto out_free_map;
    }
    // Leaves the new map pending with no copy EBs, the state from which either a load or a first
    // sync can go on.
    lebmap_reset(channel);
    return 0;

out_free_map:
    lebmap_free(channel);
    return rc;
}

// Also takes a half-built map from lebmap_alloc, and does nothing on a second call since the
// channel's pointer is cleared. The MEL goes first: its chunks can lie in the pool, and the first
// one lies inside the map itself, so neither may be freed before it.
void lebmap_free(tessela_channel* channel) {
    nrv_lebmap* map = channel->lebmap;
    if (!map) return;
    mel_reset(map, lebmap_preallocated(map));
    knrv_free(map->mel_chunk_pool);
    knrv_free(map->page_buffer);
    knrv_free(map->verify_buffer);
    knrv_free(map->header_images);
    if (map->mac_engine) bch_codec_free(map->mac_engine);
    knrv_free(map);
    channel->lebmap = nullptr;
}

// Returns the map to the state of a channel with no copies: rows with all pads good, no entries,
// no copy EBs, and pending set so that the next sync places and writes both. The header images are
// left as they are. It takes the map's mutex itself, and so does lebmap_load through it.
void lebmap_reset(tessela_channel* channel) {
    nrv_lebmap* map = channel->lebmap;
    if (!map) return;
    knrv_mutex_lock(&map->mutex);
    map->copy[0] = map->copy[1] = {LEBMAP_NO_COPY_EB, 0, 0};
    mel_reset(map, lebmap_preallocated(map));
    clear_leb_sizes(channel);
    lebmap_reset_rows(channel);
    for (uint32_t eb = 0; eb < map->eb_count; ++eb) tessela_eb_reset_scramble(channel, eb);
    channel->lebmap_pending = 1;
    map->valid[0] = map->valid[1] = 0;
    knrv_atomic_store(&map->needs_rewrite[0], 0);
    knrv_atomic_store(&map->needs_rewrite[1], 0);
    knrv_mutex_unlock(&map->mutex);
}

// Forgets only where the copies are. Unlike lebmap_reset it keeps the rows and the logged entries,
// so the next sync places the copies anew and writes the present map into them.
void lebmap_clear_reserved(tessela_channel* channel) {
    nrv_lebmap* map = channel->lebmap;
    if (!map) return;
    knrv_mutex_lock(&map->mutex);
    channel->lebmap_pending = 1;
    map->copy[0].eb = map->copy[1].eb = LEBMAP_NO_COPY_EB;
    map->valid[0] = map->valid[1] = 0;
    map->copy_counters = 0;
    knrv_mutex_unlock(&map->mutex);
}

// Reads and checks the header of one EB into image, which must hold LEBMAP_HEADER_BYTES and is
// meaningful only when 0 is returned. On success the EB's row is left with the masks from the
// header, ready for reading the rest of the copy.
int lebmap_read_header(tessela_channel* channel, uint32_t eb, nrv_lebmap* map, uint8_t* image) {
    if (eb >= map->eb_count) return -KNRV_EINVAL;
    uint8_t* buffer = (uint8_t*)lebmap_take(&map->page_buffer);
    if (!buffer) {
        knrv_print(LEBMAP_MSG_NO_MAC, KNRV_LEVEL_ERROR);
        return -KNRV_ENOMEM;
    }
    // Kept because the mask header read and apply_header_masks change the row while it is not yet
    // known whether this EB holds a copy.
    const lebmap_row saved = map->rows[eb];
    const uint32_t chunk = channel->geometry.ecc_chunk_size;
    int rc = eb_mask_header_read(channel, buffer, eb);
    // The pages after page 0 were laid out with the copy EB's own plane masks, which the header's start
    // in page 0 gives: they are read with those.
    const uint32_t page0 = tessela_leb_bank_page_bytes(channel, eb, 0);
    // The share of the header that fits in page 0 behind the mask header's chunk: a 16384-byte
    // page with a 4096-byte chunk leaves 12288 bytes, cut to LEBMAP_HEADER_BYTES if that is less.
    // A page no larger than the chunk leaves 0, which the next test turns into -KNRV_EIO.
    const uint32_t head = page0 > chunk ? (page0 - chunk < LEBMAP_HEADER_BYTES ? page0 - chunk : LEBMAP_HEADER_BYTES) : 0;
    // The fields and masks must lie wholly in page 0, since the masks are needed before the next
    // page can be located.
    if (rc == 0 && (head < LEBMAP_HDR_IMAGE || lebmap_read_bytes(channel, eb, chunk, image, head, buffer) < 0))
        rc = -KNRV_EIO;
    if (rc == 0 && lebmap_get64(image + LEBMAP_HDR_MAGIC) != LEBMAP_MAGIC) rc = -KNRV_EINVAL;
    // Tested before the masks are applied, as bad ones would shift the offsets of the pages read
    // next.
    if (rc == 0 && !header_masks_usable(channel, eb, image)) rc = -KNRV_EINVAL;
    if (rc == 0) {
        apply_header_masks(channel, eb, image);
        // The page offsets are now those of the new masks. When page 0 already held the whole
        // header the length is 0 and nothing more is read.
        if (lebmap_read_bytes(channel, eb, chunk + head, image + head, LEBMAP_HEADER_BYTES - head, buffer) < 0)
            rc = -KNRV_EIO;
    }
    lebmap_give(&map->page_buffer, buffer);
    if (rc == 0) rc = check_header(channel, eb, map, image);
    // -KNRV_ENOENT is the exception: there the row stays just as the mask header read left it.
    if (rc < 0 && rc != -KNRV_ENOENT) {
        // An EB that holds no copy keeps the row it had, marked as the header read left it.
        const uint8_t flags = map->rows[eb].flags;
        map->rows[eb] = saved;
        map->rows[eb].flags = flags;
    }
    return rc;
}

namespace {

// Accepts a header only if its geometry equals the channel's and its copy numbers make sense.
// After a 0, both numbers are below eb_count, they differ, and eb is one of them, so lebmap_load
// can index rows with them, narrow them to uint16_t, and take an EB that is not the primary to be
// the shadow.
int check_header(tessela_channel* channel, uint32_t eb, nrv_lebmap* map, const uint8_t* image) {
    const char* name = tessela_channel_name(channel);
    const struct {
        uint32_t at, ours;
        const char* message;
    } checks[] = {
        {LEBMAP_HDR_CHIPS_PER_BANK, channel->geometry.planes * channel->geometry.total_pads, LEBMAP_MSG_CHIPS},
        {LEBMAP_HDR_BANKS, channel->geometry.banks, LEBMAP_MSG_BANKS},
        {LEBMAP_HDR_PLANES, channel->geometry.planes, LEBMAP_MSG_PLANES},
        {LEBMAP_HDR_EBS, map->eb_count, LEBMAP_MSG_BLOCKS},
    };
    for (const auto& check : checks) {
        const uint32_t theirs = lebmap_get32(image + check.at);
        if (theirs != check.ours) {
            knrv_print(check.message, KNRV_LEVEL_ERROR, name, (int)theirs, (int)check.ours);
            return -KNRV_EINVAL;
        }
    }
    const uint32_t copy0 = lebmap_get32(image + LEBMAP_HDR_COPY0), copy1 = lebmap_get32(image + LEBMAP_HDR_COPY1);
    if (eb != copy0 && eb != copy1) {
        knrv_print(LEBMAP_MSG_EB_MISMATCH, KNRV_LEVEL_ERROR, name, eb);
        return -KNRV_EINVAL;
    }
    if (copy0 >= map->eb_count || copy1 >= map->eb_count) {
        knrv_print(LEBMAP_MSG_COPY_RANGE, KNRV_LEVEL_ERROR, name, eb, copy0, copy1);
        return -KNRV_EINVAL;
    }
    // Two copies in one EB would overwrite and erase each other: such a header is damaged.
    if (copy0 == copy1) {
        knrv_print(LEBMAP_MSG_COPY_TWICE, KNRV_LEVEL_ERROR, name, eb, copy0);
        return -KNRV_EINVAL;
    }
    return 0;
}

}  // namespace

int lebmap_load(tessela_channel* channel) {
    nrv_lebmap* map = channel->lebmap;
    if (!map) return -KNRV_EINVAL;
    const char* name = tessela_channel_name(channel);
    uint8_t* image[2] = {map->header_images->copy[0], map->header_images->copy[1]};
    lebmap_reset(channel);

    // A parameter of zero or less means the built-in limit. The probe is also cut to the EBs the
    // map has, so a small device is not read past its end.
    const uint32_t limit = nrv_param_tessela_max_ebmap_probe > 0 ? (uint32_t)nrv_param_tessela_max_ebmap_probe
                                                                  : LEBMAP_PROBE_EBS;
    const uint32_t probe = map->eb_count < limit ? map->eb_count : limit;
    uint32_t found = probe;
    for (uint32_t eb = 0; eb < probe; ++eb) {
        // Leaving here, or on -KNRV_ENEEDS_FORMAT below, skips the setting of blank_media, so
        // media that could not be read through is not reported as blank.
        if (tessela_channel_failed(channel)) return -KNRV_ECHANNEL_FAILED;
        const int rc = lebmap_read_header(channel, eb, map, image[0]);
        if (rc == -KNRV_ENEEDS_FORMAT) return rc;
        if (rc == 0) {
            found = eb;
            break;
        }
    }
    channel->blank_media = found == probe;
    if (found == probe) {
        knrv_print(LEBMAP_MSG_NONE_FOUND, KNRV_LEVEL_ERROR, name);
        return -KNRV_ENOENT;
    }

    const uint32_t primary = lebmap_get32(image[0] + LEBMAP_HDR_COPY0), shadow = lebmap_get32(image[0] + LEBMAP_HDR_COPY1);
    bool use[2] = {true, false};
    // The shadow counts only if its header names the same pair in the same order and its version
    // is recent enough. Otherwise it is left out of the count below, loses to the primary, and is
    // laid down again from it.
    if (found == primary) {
        if (lebmap_read_header(channel, shadow, map, image[1]) < 0) {
            knrv_print(LEBMAP_MSG_BAD_SHADOW, KNRV_LEVEL_VERBOSE, name, primary, shadow);
        } else if (lebmap_get32(image[1] + LEBMAP_HDR_COPY0) == primary &&
                   lebmap_get32(image[1] + LEBMAP_HDR_COPY1) == shadow &&
                   lebmap_get32(image[1] + LEBMAP_HDR_VERSION) >= LEBMAP_MIN_VERSION) {
            use[1] = true;
        } else {
            knrv_print(LEBMAP_MSG_DISAGREE, KNRV_LEVEL_VERBOSE, name, primary, shadow);
        }
    } else {
        // Slot c of the header images belongs to copy c, so the shadow's header moves to slot 1.
        // Slot 0 keeps the same bytes, which gives build_header something to carry over when the
        // primary is rebuilt.
        memcpy(image[1], image[0], LEBMAP_HEADER_BYTES);
        knrv_print(LEBMAP_MSG_NOT_PRIMARY, KNRV_LEVEL_VERBOSE, name, found, primary);
        use[0] = false;
        use[1] = true;
    }
    map->copy[0] = {(uint16_t)primary, 0, 0};
    map->copy[1] = {(uint16_t)shadow, 0, 0};
    if (lebmap_get32(image[0] + LEBMAP_HDR_VERSION) < LEBMAP_MIN_VERSION) return -KNRV_EINVAL;

    uint8_t* buffer = (uint8_t*)lebmap_take(&map->page_buffer);
    if (!buffer) {
        knrv_print(LEBMAP_MSG_NO_BUFFER, KNRV_LEVEL_ERROR, name);
        return -KNRV_ENOMEM;
    }
    // A count of -1 marks a copy that cannot be used: not admitted above, unreadable, or found
    // stale.
    int count[2] = {-1, -1};
    uint32_t next_page[2] = {0, 0};
    for (uint32_t c = 0; c < 2; ++c) {
        if (!use[c]) continue;
        const int found_count = mel_find_end(channel, map->copy[c].eb, buffer, &next_page[c]);
        count[c] = found_count < 0 ? -1 : found_count;
    }
    if (count[0] < 0 && count[1] < 0) {
        lebmap_give(&map->page_buffer, buffer);
        knrv_print(LEBMAP_MSG_NEITHER, KNRV_LEVEL_ERROR, name);
        return -KNRV_EIO;
    }
    // A tie goes to copy 0. Counts of 12 and 15 select copy 1 and turn count[0] into -1, so the
    // shorter copy is neither a fallback for a failed replay nor marked valid afterwards.
    uint32_t selected = count[1] > count[0] ? 1 : 0;
    bool differed = count[0] != count[1];
    if (differed) {
        count[1 - selected] = -1;
        knrv_print(LEBMAP_MSG_SIZES_DIFFER, KNRV_LEVEL_VERBOSE, name, (int)selected);
    }
    uint8_t* entity = (uint8_t*)knrv_malloc(MEL_MAX_ENTITY_BYTES, KNRV_TAG_LARGE);
    if (!entity) {
        lebmap_give(&map->page_buffer, buffer);
        knrv_print(LEBMAP_MSG_NO_ENTITY_BUFFER, KNRV_LEVEL_ERROR, name);
        return -KNRV_ENOMEM;
    }
    const uint64_t totals[3] = {knrv_atomic_load(&channel->ecc_sbeu), knrv_atomic_load(&channel->ecc_sbeu_f),
                                knrv_atomic_load(&channel->ecc_mbeu)};
    int rc = mel_replay(channel, map->copy[selected].eb, buffer, entity);
    if (rc < 0 && count[1 - selected] >= 0) {
        // Whatever the failed replay applied goes with it: the rows start again from the headers, and the
        // error totals from where they stood, or the other copy's counters would count twice.
        count[selected] = -1;
        selected = 1 - selected;
        mel_reset(map, lebmap_preallocated(map));
        // This point is reached only when the counts were equal, as a differing count was set to
        // -1. Both headers were therefore read, and both images are filled.
        restart_rows(channel, image);
        knrv_atomic_store(&channel->ecc_sbeu, totals[0]);
        knrv_atomic_store(&channel->ecc_sbeu_f, totals[1]);
        knrv_atomic_store(&channel->ecc_mbeu, totals[2]);
        rc = mel_replay(channel, map->copy[selected].eb, buffer, entity);
        if (rc < 0) knrv_print(LEBMAP_MSG_NO_MEL, KNRV_LEVEL_ERROR, name);
        // The copy that failed is laid down again from the one that loaded, as a stale copy would be.
        differed = true;
    }
    knrv_free(entity);
    lebmap_give(&map->page_buffer, buffer);
    if (rc < 0) return rc;

    // Done after the replay, since restarting the rows would otherwise undo it. A copy whose count
    // is -1 becomes invalid, which is what allows lebmap_write_copy to erase it below.
    for (uint32_t c = 0; c < 2; ++c) {
        if (lebmap_row* row = lebmap_get_row(channel, map->copy[c].eb)) row->status = LEBMAP_ROW_COPY;
        map->valid[c] = count[c] >= 0;
        if (count[c] >= 0) map->copy[c].next_page = (uint16_t)next_page[c];
    }
    // The list may be absent and ends at LEBMAP_NO_COPY_EB. It is applied after the copy marks, so
    // an EB named here ends up retired even if it was marked as a copy.
    for (const uint16_t* eb = channel->retire_at_load; eb && *eb != LEBMAP_NO_COPY_EB; ++eb)
        if (lebmap_row* row = lebmap_get_row(channel, *eb)) row->status = LEBMAP_ROW_RETIRED;

    if (differed) {
        const uint32_t other = 1 - selected;
        // The copy it is rebuilt from stays valid throughout: only the stale one is erased.
        rc = lebmap_write_copy(map, channel, other);
        if (rc < 0) {
            knrv_print(LEBMAP_MSG_UPDATE_COPY, KNRV_LEVEL_ERROR, name, other);
            return rc;
        }
        // The selected copy may itself be nearly full. It can be compacted now because the other
        // one has just become valid.
        for (uint32_t c = 0; c < 2; ++c) {
            if (lebmap_compact(channel, c) != 0) {
                knrv_print(LEBMAP_MSG_COMPACT, KNRV_LEVEL_ERROR, name, c);
                return -KNRV_EIO;
            }
        }
    }
    clear_leb_sizes(channel);
    channel->lebmap_pending = 0;
    // Everything loaded is on flash already, so both cursors move to the end of the chunk list and
    // the next append writes only entries logged from here on.
    lebmap_mel_cursor end = {map->mel_first, 0};
    while (end.chunk->next) end.chunk = end.chunk->next;
    end.offset = end.chunk->used;
    map->mel_cursor[0] = map->mel_cursor[1] = end;
    rc = 0;
    for (uint32_t c = 0; c < 2; ++c) {
        // Lays down again a copy whose flag is still up; for one rewritten above,
        // lebmap_write_copy has already lowered it.
        if (!knrv_atomic_load(&map->needs_rewrite[c])) continue;
        rc = write_copy_tries(channel, map, c, false) ? 0 : -KNRV_EIO;
    }
    return rc;
}

// Erases a copy's EB and writes it whole: mask header, header, then the MEL entries from the first
// on. The copy counts as invalid from before the erase until the last write has succeeded, so a
// failure halfway leaves the other copy as the only valid one, which the check below then
// protects.
int lebmap_write_copy(nrv_lebmap* map, tessela_channel* channel, uint32_t copy) {
    const char* name = tessela_channel_name(channel);
    const uint32_t eb = map->copy[copy].eb;
    if (eb == LEBMAP_NO_COPY_EB || eb >= map->eb_count) {
        knrv_print(LEBMAP_MSG_COPY_INVALID, KNRV_LEVEL_ERROR, name, copy);
        return -KNRV_EINVAL;
    }
    // With copy 0 alone valid, a rewrite of copy 0 is refused and one of copy 1 goes ahead.
    if (map->valid[copy] && !map->valid[1 - copy]) {
        knrv_print(LEBMAP_MSG_TOO_FEW, KNRV_LEVEL_ERROR, name);
        return -KNRV_EROFS;
    }
    uint8_t* buffer = (uint8_t*)lebmap_take(&map->page_buffer);
    if (!buffer) {
        knrv_print(LEBMAP_MSG_PAGE_BUFFER, KNRV_LEVEL_ERROR, name);
        return -KNRV_ENOMEM;
    }
    const lebmap_row* row = &map->rows[eb];
    int rc = 0;
    for (uint32_t b = 0; b < banks_of(channel); ++b) {
        // Checked before the valid flag is cleared and the EB erased, so a copy whose EB is too
        // worn to be written again keeps what it holds.
        if ((uint32_t)__builtin_popcount(row->good_mask[b]) <= channel->geometry.pad_floor) {
            knrv_print(LEBMAP_MSG_WORN_OUT, KNRV_LEVEL_ERROR, name, (int)copy);
            rc = -KNRV_ENOSPC;
            goto out_give_buffer;
        }
    }
    map->valid[copy] = 0;
    // Lowered before the writing starts, so a request raised while the copy is being written is
    // still there for the next lebmap_compact.
    knrv_atomic_store(&map->needs_rewrite[copy], 0);
    // A failed erase shows as a failed program, read-back or copy alert.
    tessela_sync_erase(channel, (uint16_t)eb, nullptr, 0);
    {
        memset(buffer, 0, map->buffer_bytes);
        // The mask header fills the front of the buffer and the header follows one ECC chunk in,
        // the same offsets at which lebmap_read_header looks for them.
        rc = eb_mask_header_build(channel, buffer, eb);
        if (rc < 0) goto out_give_buffer;
        const uint32_t first = lebmap_mel_first_page(channel, eb);
        // The pages before the first MEL page are written straight out of this buffer, so they
        // must end within it.
        if (tessela_leb_page_offset(channel, eb, first) > map->buffer_bytes) {
            rc = -KNRV_EINVAL;
            goto out_give_buffer;
        }
        uint8_t* header = buffer + channel->geometry.ecc_chunk_size;
        build_header(channel, map, copy, header);
        // The kept image follows what goes to flash: lebmap_export takes the write day from it,
        // and the next build_header carries its latter part over.
        memcpy(map->header_images->copy[copy], header, LEBMAP_HEADER_BYTES);
        map->copy[copy].next_page = 0;
        map->copy[copy].offset = 0;
        for (uint32_t page = 0; page < first && rc == 0; ++page) {
            // A page without bytes has nothing to program but still has a number, so next_page is
            // moved past it here.
            if (tessela_leb_bank_page_bytes(channel, eb, page) == 0) {
                map->copy[copy].next_page++;
                continue;
            }
            rc = lebmap_write_page(channel, map, copy, buffer + tessela_leb_page_offset(channel, eb, page));
        }
        if (rc < 0) goto out_give_buffer;
        // Back to the start of the list, so that mel_write_new puts down all entries and not just
        // those added since the last append.
        map->mel_cursor[copy] = {map->mel_first, 0};
        rc = mel_write_new(map, channel, copy, buffer);
        if (rc == 0) map->valid[copy] = 1;
    }
out_give_buffer:
    lebmap_give(&map->page_buffer, buffer);
    return rc;
}

// Without force, a valid copy first gets only its new entries appended; a nonzero force rewrites
// both copies whole.
int lebmap_sync(tessela_channel* channel, int force) { return sync_copies(channel, force != 0); }

// The forced form of the sync, needed when the header itself has changed, as an append would not
// put it on flash.
int lebmap_rewrite_copies(tessela_channel* channel) { return sync_copies(channel, true); }

// Rewrites a copy that is flagged or has at most its last page free. It returns 0 without touching
// flash for a missing map, a copy with no EB, or one with room left.
int lebmap_compact(tessela_channel* channel, uint32_t copy) {
    nrv_lebmap* map = channel->lebmap;
    if (!map || map->copy[copy].eb == LEBMAP_NO_COPY_EB) return 0;
    const uint32_t usable = tessela_leb_pages(channel, map->copy[copy].eb);
    // With 256 usable pages, a next_page of 254 still passes as roomy and 255 triggers the
    // rewrite.
    if (!knrv_atomic_load(&map->needs_rewrite[copy]) && map->copy[copy].next_page + 1u < usable) return 0;
    const int rc = lebmap_write_copy(map, channel, copy);
    // The rewrite may gain nothing, when it was refused or when the entries alone fill the EB.
    // This is tested before rc is returned, so a copy that is still full gives -KNRV_ENOMEM
    // whatever the write itself reported.
    if (map->copy[copy].next_page + 1u >= usable) {
        knrv_print(LEBMAP_MSG_NO_SHRINK, KNRV_LEVEL_ERROR, tessela_channel_name(channel));
        return -KNRV_ENOMEM;
    }
    return rc;
}

// The user buffer starts with a 32-bit size, and the data begins 8 bytes in. That size covers the
// export header and the entries but not those 8 bytes. The mutex is held from the summing to the
// last copy, so the length in the header matches the chunks that follow it.
int lebmap_export(tessela_channel* channel, void* user_buffer) {
    nrv_lebmap* map = channel->lebmap;
    if (!map) return -KNRV_EINVAL;
    uint8_t* user = (uint8_t*)user_buffer;
    uint32_t size = 0;
    if (knrv_copy_from_user(&size, user, sizeof(size))) return -KNRV_EFAULT;
    uint8_t* data = user + 8;
    knrv_mutex_lock(&map->mutex);
    uint32_t sum = 0;
    for (const lebmap_mel_chunk* chunk = map->mel_first; chunk; chunk = chunk->next) sum += chunk->used;
    int rc = 0;
    // Added in 64 bits so that a large sum cannot wrap and make a short buffer look big enough.
    if ((uint64_t)size < (uint64_t)LEBMAP_EXPORT_HEADER_BYTES + sum) {
        // The needed size is written over the one passed in, so the caller can allocate and call
        // again. The slack leaves room for entries logged between the two calls.
        const uint32_t needed = LEBMAP_EXPORT_HEADER_BYTES + sum + LEBMAP_EXPORT_SLACK;
        rc = knrv_copy_to_user(user, &needed, sizeof(needed)) ? -KNRV_EFAULT : -KNRV_ENOSPC;
    } else {
        uint8_t header[LEBMAP_EXPORT_HEADER_BYTES] = {};
        lebmap_put32(header + LEBMAP_EXP_LENGTH, LEBMAP_EXPORT_HEADER_BYTES + sum);
        lebmap_put32(header + LEBMAP_EXP_TOTAL_PADS, map->total_pads);
        lebmap_put32(header + LEBMAP_EXP_PLANES, map->planes);
        lebmap_put32(header + LEBMAP_EXP_BANKS, map->banks);
        lebmap_put32(header + LEBMAP_EXP_EBS, map->eb_count);
        lebmap_put32(header + LEBMAP_EXP_FORMAT, LEBMAP_EXPORT_FORMAT);
        lebmap_put32(header + LEBMAP_EXP_WRITE_DAY, lebmap_get32(map->header_images->copy[0] + LEBMAP_HDR_WRITE_DAY));
        const tessela_channel* master = channel->master ? channel->master : channel;
        // One byte short of the field, so the zeroed header keeps a terminator behind the longest
        // serial.
        memcpy(header + LEBMAP_EXP_SERIAL, master->board.serial_text, LEBMAP_EXP_SERIAL_BYTES - 1);
        lebmap_put32(header + LEBMAP_EXP_COPY0, map->copy[0].eb);
        lebmap_put32(header + LEBMAP_EXP_COPY1, map->copy[1].eb);
        if (knrv_copy_to_user(data, header, sizeof(header))) rc = -KNRV_EFAULT;
        uint32_t at = LEBMAP_EXPORT_HEADER_BYTES;
        for (const lebmap_mel_chunk* chunk = map->mel_first; rc == 0 && chunk; chunk = chunk->next) {
            if (knrv_copy_to_user(data + at, chunk->payload, chunk->used)) rc = -KNRV_EFAULT;
            at += chunk->used;
        }
    }
    knrv_mutex_unlock(&map->mutex);
    return rc;
}

// Replaces only the part of the header behind the fields, reading LEBMAP_IMAGE_BYTES from image.
// The fields are built anew from the map, and rows and logged entries stay as they are; the forced
// rewrite is what carries the new part to both copies.
int lebmap_import(tessela_channel* channel, const uint8_t* image) {
    nrv_lebmap* map = channel->lebmap;
    if (!map) return -KNRV_EINVAL;
    for (uint32_t c = 0; c < 2; ++c)
        memcpy(map->header_images->copy[c] + LEBMAP_HDR_IMAGE, image, LEBMAP_IMAGE_BYTES);
    return lebmap_rewrite_copies(channel);
}

// Gives the good pads as a percentage of those needed once the reserve is set aside, capped at
// 100. A null percent only asks whether a figure exists: 0 if so, -KNRV_ENOENT for a map without
// EBs or pads.
int lebmap_good_pad_pct(tessela_channel* channel, uint32_t* percent) {
    nrv_lebmap* map = channel->lebmap;
    if (!map || map->eb_count == 0) return -KNRV_ENOENT;
    const uint64_t all = (uint64_t)map->eb_count * channel->geometry.total_pads * channel->geometry.banks;
    if (all == 0) return -KNRV_ENOENT;
    if (!percent) return 0;
    uint64_t good = 0;
    for (uint32_t eb = 0; eb < map->eb_count; ++eb) {
        const lebmap_row* row = &map->rows[eb];
        // A retired EB adds nothing here but still counts in the total, so each one lowers the
        // figure.
        if (row->status != LEBMAP_ROW_RETIRED) good += eb_good_pad_count(channel, eb);  // copy EBs included
    }
    const uint64_t reserve = channel->reserve < LEBMAP_RESERVE_SCALE ? channel->reserve : LEBMAP_RESERVE_SCALE;
    // With 10000 pads in all and a reserve of 1000, the divisor is 9000: 8100 good pads give 90
    // percent, while 9500 would give 105 and are cut to 100.
    const uint64_t divisor = (LEBMAP_RESERVE_SCALE - reserve) * all / LEBMAP_RESERVE_SCALE;
    // With everything held in reserve there is nothing to fall short of.
    const uint64_t pct = divisor == 0 ? 100 : good * 100 / divisor;
    *percent = (uint32_t)(pct > 100 ? 100 : pct);
    return 0;
}
