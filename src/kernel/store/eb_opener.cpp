// The erase-block opener: its record copied field by field, building and reading it, the log
// description table that attach builds from all openers, and the channel-start pass.
#include "store/eb_opener.h"

#include <cstring>

#include "nand/dyneq.h"
#include "nand/eb_addr.h"
#include "nand/lebmap_row.h"
#include "nand/request.h"
#include "nand/request_sync.h"
#include "media/media_services.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_time.h"
#include "store/log_entry.h"

// Seconds from 1601 to 1970.
#define NRV_EPOCH_1970_SECONDS 11644473600ull
// Errors of the media-header layer.
#define NRV_MEDIA_HEADER_BAD (-1024)

void nrv_eb_opener_decode(const uint8_t* m, nrv_eb_opener* o) {
    memset(o, 0, sizeof(*o));
    const nrv_packet_header h = nrv_packet_header_decode(m);
    o->opcode = h.opcode;
    o->tag = h.lba;
    o->eb_flags = m[NRV_OPN_EB_FLAGS];
    o->version = nrv_get16(m + NRV_OPN_VERSION);
    o->header_area = nrv_get32(m + NRV_OPN_HEADER_AREA);
    o->erase_count = nrv_get32(m + NRV_OPN_ERASE_COUNT);
    o->write_time = nrv_get32(m + NRV_OPN_WRITE_TIME);
    o->eb_under_erase = nrv_get32(m + NRV_OPN_EB_UNDER_ERASE);
    for (uint32_t i = 0; i < 16; i++)
        o->masks[i] = nrv_get32(m + NRV_OPN_MASKS + 4 * i);
    o->fast_rescan = m[NRV_OPN_FAST_RESCAN];
    o->features = nrv_get16(m + NRV_OPN_FEATURES);
    o->format_word = nrv_get32(m + NRV_OPN_FORMAT_WORD);
    memcpy(o->volume_id, m + NRV_OPN_VOLUME_ID, sizeof(o->volume_id));
    o->sector_size = nrv_get32(m + NRV_OPN_SECTOR_SIZE);
    o->index_area = nrv_get32(m + NRV_OPN_INDEX_AREA);
    o->capacity = nrv_get64(m + NRV_OPN_CAPACITY);
    o->extra_sectors = nrv_get32(m + NRV_OPN_EXTRA_SECTORS);
    o->format_flags = m[NRV_OPN_FORMAT_FLAGS];
    o->log_id = nrv_get16(m + NRV_OPN_LOG_ID);
    o->sequence = nrv_get64(m + NRV_OPN_SEQUENCE);
}

// Writes the three field groups; every byte between the fields is zero, the NV area is left as it is.
void nrv_eb_opener_encode(const nrv_eb_opener* o, uint8_t* m) {
    memset(m, 0, NRV_OPENER_NV_AREA);
    nrv_packet_header_encode(m, o->opcode, o->tag);
    m[NRV_OPN_ONE_A] = 1;
    m[NRV_OPN_EB_FLAGS] = o->eb_flags;
    nrv_put16(m + NRV_OPN_VERSION, o->version);
    nrv_put32(m + NRV_OPN_HEADER_AREA, o->header_area);
    nrv_put32(m + NRV_OPN_ERASE_COUNT, o->erase_count);
    nrv_put32(m + NRV_OPN_WRITE_TIME, o->write_time);
    nrv_put32(m + NRV_OPN_EB_UNDER_ERASE, o->eb_under_erase);
    for (uint32_t i = 0; i < 16; i++)
        nrv_put32(m + NRV_OPN_MASKS + 4 * i, o->masks[i]);
    m[NRV_OPN_ONE_B] = 1;
    m[NRV_OPN_FAST_RESCAN] = o->fast_rescan;
    nrv_put16(m + NRV_OPN_FEATURES, o->features);
    nrv_put32(m + NRV_OPN_FORMAT_WORD, o->format_word);
    memcpy(m + NRV_OPN_VOLUME_ID, o->volume_id, sizeof(o->volume_id));
    nrv_put32(m + NRV_OPN_SECTOR_SIZE, o->sector_size);
    nrv_put32(m + NRV_OPN_INDEX_AREA, o->index_area);
    nrv_put64(m + NRV_OPN_CAPACITY, o->capacity);
    nrv_put32(m + NRV_OPN_EXTRA_SECTORS, o->extra_sectors);
    m[NRV_OPN_ONE_C] = 1;
    m[NRV_OPN_FORMAT_FLAGS] = o->format_flags;
    nrv_put16(m + NRV_OPN_LOG_ID, o->log_id);
    nrv_put64(m + NRV_OPN_SEQUENCE, o->sequence);
}

uint32_t nrv_eb_write_time_now(void) {
    return (uint32_t)(knrv_system_time_100ns() / KNRV_100NS_PER_SECOND - NRV_EPOCH_1970_SECONDS);
}

// The reduced-EB erase-count limit of the board's manufacturing data reaches the channel with board
// bring-up; until then a channel has none (0), as a board without the field.
static uint32_t nrv_eb_erase_limit(const tessela_channel* channel) {
    (void)channel;
    return 0;
}

static void nrv_row_plane_masks(tessela_channel* channel, uint16_t eb, uint32_t* masks) {
    const lebmap_row* row = lebmap_get_row(channel, eb);
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; b++)
        for (uint32_t l = 0; l < TESSELA_MAX_PLANES; l++)
            masks[b * TESSELA_MAX_PLANES + l] = row ? row->plane_mask[b][l] : 0;
}

// Readers of the cached sizes run beside the opener: relaxed atomics.
static void forget_cached_sizes(eb_info* info) {
    knrv_atomic_store_relaxed(&info->leb_size, 0u);
    knrv_atomic_store_relaxed(&info->leb_size_alt, 0u);
    knrv_atomic_store_relaxed(&info->index_offset, 0u);
}

int nrv_eb_opener_build(tessela_channel* channel, uint8_t* buffer, uint16_t eb, const nrv_log_geometry* geometry,
                        nrv_eb_opener* out) {
    const uint32_t unit = channel->geometry.chunk_size;
    memset(buffer, NRV_OPENER_FILL, geometry->header_area);
    // Without a header codec the first unit keeps the fill; the EB then reads as one without a header.
    eb_mask_header_build(channel, buffer, eb);
    memset(buffer + unit, 0, NRV_OPENER_BYTES);
    memset(out, 0, sizeof(*out));
    out->opcode = NRV_OP_EB_OPENER;
    out->tag = NRV_SLBA_OPENER_TAG + eb;
    out->version = NRV_OPENER_VERSION;
    out->header_area = geometry->header_area;
    out->eb_flags = NRV_OPENER_FLAG_PLANE_LAYOUT;
    out->write_time = nrv_eb_write_time_now();
    out->eb_under_erase = NRV_EB_NONE;
    eb_info* info = tessela_eb_info(channel, eb);
    if (info) {
        out->erase_count = knrv_atomic_load(&info->erase_count);
        const uint32_t limit = nrv_eb_erase_limit(channel);
        if (limit && out->erase_count >= limit) {
            out->eb_flags |= NRV_OPENER_FLAG_REDUCED;
            knrv_atomic_fetch_or(&info->flags, EB_INFO_REDUCED);
        } else if (knrv_atomic_fetch_and(&info->flags, ~EB_INFO_REDUCED) & EB_INFO_REDUCED) {
            out->eb_flags |= NRV_OPENER_FLAG_REDUCED;
        }
        forget_cached_sizes(info);
    }
    nrv_row_plane_masks(channel, eb, out->masks);
    out->sector_size = geometry->sector_size;
    out->index_area = geometry->index_area;
    nrv_eb_opener_encode(out, buffer + unit);
    return 0;
}

uint32_t nrv_eb_opener_buffer_bytes(tessela_channel* channel) {
    const uint32_t unit = channel->geometry.chunk_size;
    const nrv_log_geometry g = nrv_log_geometry_for(unit, NRV_LOG_DEFAULT_SECTOR);
    return g.header_area;
}

int nrv_eb_opener_read(tessela_channel* channel, uint8_t* buffer, uint16_t eb, nrv_eb_opener* out, bool read_flag) {
    const uint32_t unit = channel->geometry.chunk_size;
    uint8_t* record = buffer + unit;
    memset(out, 0, sizeof(*out));
    const lebmap_row* row = lebmap_get_row(channel, eb);
    if (row && (row->flags & LEBMAP_ROW_HEADER_BAD))
        return NRV_MEDIA_HEADER_BAD;
    if (row && row->header_id == 0 && !nrv_param_bypass_ecc) {
        // No media header was ever written: the EB is erased, and reading it would only cost time.
        record[0] = NRV_OP_ERASED;
        out->opcode = NRV_OP_ERASED;
        return 0;
    }
    const int rc = tessela_sync_read(channel, tessela_leb_addr_make(eb, 0), buffer, nrv_eb_opener_buffer_bytes(channel),
                                     read_flag ? 32 : 0);
    if (rc < 0)
        return rc;
    nrv_eb_opener_decode(record, out);
    return 0;
}

// ---- The log description table ----

static void nrv_log_desc_fill(nrv_log_desc* d, const nrv_eb_opener* r) {
    d->fast_rescan = r->fast_rescan;
    d->cache_format = (r->format_flags & NRV_OPENER_FORMAT_CACHE) ? 1 : 0;
    d->sparse_format = (r->format_flags & NRV_OPENER_FORMAT_SPARSE) ? 1 : 0;
    d->log_id = NRV_LOG_ID_DATA;
    d->format_word = r->format_word;
    memcpy(d->volume_id, r->volume_id, sizeof(d->volume_id));
    d->sector_size = r->sector_size;
    d->capacity = r->capacity;
    d->format_extra_sectors = r->extra_sectors;
    d->persistent_trim = (r->features & NRV_OPENER_FEATURE_PTRIM) ? 1 : 0;
    d->atomic_writes = (r->features & NRV_OPENER_FEATURE_ATOMIC) ? 1 : 0;
}

static uint32_t nrv_opener_tag_eb(const nrv_eb_opener* r) { return (uint32_t)r->tag + 0x20000u; }

int nrv_log_check_log_info(const nrv_log_desc* slot, const nrv_eb_opener* r, uint16_t eb) {
    (void)eb;
    const int tag_eb = (int)nrv_opener_tag_eb(r);
    const char* message = nullptr;
    if (slot->sector_size != r->sector_size)
        message = NRV_MSG_SECTOR_MISMATCH;
    else if (slot->capacity != r->capacity)
        message = NRV_MSG_CAPACITY_MISMATCH;
    else if (slot->cache_format != ((r->format_flags & NRV_OPENER_FORMAT_CACHE) ? 1 : 0))
        message = NRV_MSG_CACHE_MISMATCH;
    else if (slot->sparse_format != ((r->format_flags & NRV_OPENER_FORMAT_SPARSE) ? 1 : 0))
        message = NRV_MSG_SPARSE_MISMATCH;
    else if (memcmp(slot->volume_id, r->volume_id, sizeof(slot->volume_id)) != 0)
        message = NRV_MSG_VOLUME_MISMATCH;
    if (!message)
        return 0;
    knrv_print(message, KNRV_LEVEL_VERBOSE, tag_eb);
    return -KNRV_EINVAL;
}

int nrv_match_or_add_log_info(tessela_channel* channel, nrv_log_desc* descs, uint16_t eb, const nrv_eb_opener* r) {
    if (r->log_id != NRV_LOG_ID_DATA) {
        knrv_print(NRV_MSG_BAD_LOG_ID, KNRV_LEVEL_ERROR, (int)eb, (int)r->log_id);
        return -KNRV_EINVAL;
    }
    if (nrv_opener_tag_eb(r) != eb) {
        knrv_print(NRV_MSG_EBO_MISMATCH, KNRV_LEVEL_ERROR, (int)eb, (int)nrv_opener_tag_eb(r));
        return -KNRV_EINVAL;
    }
    for (uint32_t i = 0; i < NRV_LOG_DESC_SLOTS; i++) {
        nrv_log_desc* slot = &descs[i];
        if (slot->log_id == NRV_LOG_ID_DATA) {
            const int rc = nrv_log_check_log_info(slot, r, eb);
            if (rc == -KNRV_EINVAL)
                knrv_print(NRV_MSG_INCOMPLETE_FORMAT, KNRV_LEVEL_ERROR, tessela_channel_name(channel));
            return rc;
        }
        if (slot->log_id == 0) {
            // The first opener sizes every packet of the log: a sector size or rescan level no log can
            // have is damage, not a format.
            if (!nrv_log_sector_size_ok(r->sector_size) || r->fast_rescan > NRV_OPENER_MAX_FAST_RESCAN)
                return -KNRV_EINVAL;
            nrv_log_desc_fill(slot, r);
            return 0;
        }
    }
    knrv_print(NRV_MSG_NO_LOG_ROOM, KNRV_LEVEL_ERROR, (int)r->log_id);
    for (uint32_t i = 0; i < NRV_LOG_DESC_SLOTS; i++)
        knrv_print(NRV_MSG_EXISTING_LOG, KNRV_LEVEL_ERROR, (int)i, (int)descs[i].log_id);
    return -KNRV_ENOSPC;
}

bool nrv_log_sector_size_ok(uint32_t s) { return s % NRV_PACKET_HEADER_BYTES == 0 && s <= NRV_OPENER_MAX_SECTOR; }

// ---- The attach pass ----

static bool nrv_eb_is_usable(tessela_channel* channel, uint32_t eb) {
    const lebmap_row* row = lebmap_get_row(channel, eb);
    return row && row->status == LEBMAP_ROW_NORMAL;
}

static void nrv_table_set(knrv_state_var* state, int value) {
    knrv_spin_lock(&state->lock);
    knrv_atomic_store(&state->value, value);
    knrv_cv_broadcast(&state->cv);
    knrv_spin_unlock(&state->lock);
}

// Whether page p of the EB reads erased (a failed read counts as written); buf holds capacity bytes.
int nrv_eb_page_erased(tessela_channel* channel, uint16_t eb, uint32_t p, uint8_t* buf, uint32_t capacity) {
    uint32_t bytes = 0;
    tessela_leb_pos_to_offset(channel, tessela_leb_pos{eb, (uint16_t)p, 0}, &bytes);
    if (bytes > capacity)
        bytes = capacity;
    if (bytes == 0)
        return 1;
    if (tessela_sync_read(channel, tessela_leb_addr_make(eb, tessela_leb_page_offset(channel, eb, p)), buf, bytes, 0) < 0)
        return 0;
    for (uint32_t i = 0; i < bytes; i++)
        if (buf[i] != 0xFF)
            return 0;
    return 1;
}

int nrv_eb_erased_from(tessela_channel* channel, uint16_t eb, uint32_t offset) {
    const uint32_t capacity = nrv_log_max_page_bytes(channel);
    uint8_t* page = static_cast<uint8_t*>(knrv_malloc(capacity ? capacity : 1, KNRV_TAG_LARGE));
    if (!page)
        return -KNRV_ENOMEM;
    int erased = 1;
    const uint32_t pages = tessela_leb_pages(channel, eb);
    for (uint32_t p = 0; p < pages && erased == 1; p++) {
        const uint32_t start = tessela_leb_page_offset(channel, eb, p);
        if (start < offset)
            continue;
        erased = nrv_eb_page_erased(channel, eb, p, page, capacity);
    }
    knrv_free(page);
    return erased;
}

namespace {

// Whether page p of the EB reads back erased (an erased page reads as 0xFF whatever the EB's seed).
int page_erased(tessela_channel* channel, uint16_t eb, uint32_t p, uint8_t* page, uint32_t capacity) {
    uint32_t bytes = 0;
    tessela_leb_pos_to_offset(channel, tessela_leb_pos{eb, (uint16_t)p, 0}, &bytes);
    if (bytes > capacity)
        bytes = capacity;
    if (bytes == 0)
        return 1;
    const tessela_leb_addr at = tessela_leb_addr_make(eb, tessela_leb_page_offset(channel, eb, p));
    if (tessela_sync_read(channel, at, page, bytes, 0) < 0)
        return 0;
    for (uint32_t i = 0; i < bytes; i++)
        if (page[i] != 0xFF)
            return 0;
    return 1;
}

// A page of the opener that was never programmed: the cut came before the opener was whole. The banks
// program an EB's pages independently, so pages of other banks may have landed; but a flush completes
// only after every earlier program, so nothing in the EB was acknowledged. 1, 0, or a negative error.
int opener_unfinished(tessela_channel* channel, uint16_t eb) {
    const uint32_t h = nrv_eb_opener_buffer_bytes(channel), capacity = nrv_log_max_page_bytes(channel);
    uint8_t* page = static_cast<uint8_t*>(knrv_malloc(capacity ? capacity : 1, KNRV_TAG_LARGE));
    if (!page)
        return -KNRV_ENOMEM;
    int unfinished = 0;
    for (uint32_t p = 0; p < tessela_leb_pages(channel, eb) && !unfinished; p++) {
        if (tessela_leb_page_offset(channel, eb, p) >= h)
            break;
        unfinished = page_erased(channel, eb, p, page, capacity);
    }
    knrv_free(page);
    return unfinished;
}

// An opener (or the media header before it, replicated over the pads so that only a torn program
// loses it) that does not read back, over an EB that holds nothing past the first page of each bank
// (the pages a cut catches in flight with the opener's own), or one that was never whole: the cut came
// while the EB was being opened, so it holds nothing the log has acknowledged. It is erased again and
// joins the erased EBs. An EB with written pages further on stays as corrupt as before.
bool torn_open_erased(tessela_channel* channel, uint16_t eb) {
    const uint32_t h = nrv_eb_opener_buffer_bytes(channel);
    uint32_t first_pages = tessela_leb_page_offset(channel, eb, channel->geometry.banks);
    if (first_pages < h)
        first_pages = h;
    if (opener_unfinished(channel, eb) != 1 && nrv_eb_erased_from(channel, eb, first_pages) != 1)
        return false;
    knrv_print(NRV_MSG_EBH_TORN_OPEN, KNRV_LEVEL_VERBOSE, tessela_channel_name(channel), (int)eb);
    uint8_t mask[TESSELA_FAILURE_MASK_BYTES] = {};
    if (tessela_sync_erase(channel, eb, mask, 0) < 0)
        return false;
    if (lebmap_row* r = lebmap_get_row(channel, eb))
        r->flags &= (uint8_t)~LEBMAP_ROW_HEADER_BAD;
    eb_reset_row(channel, eb);
    return true;
}

}  // namespace

int nrv_log_read_eb_headers(tessela_channel* channel, nrv_leb_info* table, nrv_log_desc* descs, bool read_flag) {
    const char* name = tessela_channel_name(channel);
    memset(descs, 0, NRV_LOG_DESC_SLOTS * sizeof(*descs));
    uint8_t* buffer = static_cast<uint8_t*>(knrv_malloc(nrv_eb_opener_buffer_bytes(channel), KNRV_TAG_LARGE));
    if (!buffer)
        return -KNRV_ENOMEM;
    int rc = 0;
    for (uint32_t eb = 0; eb < channel->geometry.num_erase_blocks && rc == 0; eb++) {
        nrv_leb_info* e = &table[eb];
        if (!nrv_eb_is_usable(channel, eb)) {
            nrv_table_set(&e->proc_state, NRV_LEB_PROC_BRICK);
            nrv_table_set(&e->func_state, NRV_LEB_FUNC_RETIRED);
            continue;
        }
        nrv_table_set(&e->proc_state, NRV_LEB_PROC_NORMAL);
        nrv_eb_opener r;
        const int read = nrv_eb_opener_read(channel, buffer, (uint16_t)eb, &r, read_flag);
        if ((read == -KNRV_EUNCORRECTABLEECC || read == -KNRV_EIO || read == NRV_MEDIA_HEADER_BAD) &&
            torn_open_erased(channel, (uint16_t)eb)) {
            nrv_table_set(&e->func_state, NRV_LEB_FUNC_ERASED);
            continue;
        }
        if (read < 0) {
            if (++descs[0].partially_erased_ebs > 1) {
                knrv_print(NRV_MSG_EBH_READ_FAILED, KNRV_LEVEL_VERBOSE, name, (int)eb);
                rc = -KNRV_EINVAL;
            } else {
                nrv_table_set(&e->func_state, NRV_LEB_FUNC_CORRUPT);
            }
            continue;
        }
        if (r.opcode == NRV_OP_ERASED) {
            nrv_table_set(&e->func_state, NRV_LEB_FUNC_ERASED);
            continue;
        }
        if (r.opcode != NRV_OP_EB_OPENER) {
            knrv_print(NRV_MSG_EBH_BOGUS, KNRV_LEVEL_VERBOSE, name, (int)eb, (unsigned)r.opcode);
            rc = -KNRV_EINVAL;
            continue;
        }
        if (r.version < NRV_OPENER_VERSION_MIN || r.version >= NRV_OPENER_VERSION_LIMIT) {
            knrv_print(NRV_MSG_EBH_VERSION, KNRV_LEVEL_ERROR, name, (int)r.version);
            rc = -KNRV_EBADF;
            continue;
        }
        if (eb_info* info = tessela_eb_info(channel, eb)) {
            info->write_time = r.write_time;
            if (channel->eq_enabled)
                dyneq_reset_eb(channel, eb, false);
        }
        e->format_version = r.version;
        e->sequence = r.sequence;
        e->opener_format_word = r.format_word;
        const int match = nrv_match_or_add_log_info(channel, descs, (uint16_t)eb, &r);
        if (match == -KNRV_ENOSPC) {
            knrv_print(NRV_MSG_EBH_TOO_MANY, KNRV_LEVEL_VERBOSE, name, (int)eb);
            rc = -KNRV_EINVAL;
        } else if (match < 0) {
            knrv_print(NRV_MSG_EBH_MATCH, KNRV_LEVEL_VERBOSE, name, (int)eb);
            rc = -KNRV_EINVAL;
        }
    }
    knrv_free(buffer);
    return rc;
}

// ---- The channel-start pass ----

namespace {

// The banks of an EB program their pages independently: a cut can keep another bank's first page while
// the header's page was lost. Such an EB holds nothing the log knows of, but it is not erased, and the
// next append would program its pages again. 0 when every bank's first page is erased, 1 when one is
// not, or a negative error number.
int eb_partly_written(tessela_channel* channel, uint8_t* buffer, uint16_t eb) {
    const uint32_t unit = channel->geometry.chunk_size;
    for (uint32_t bank = 1; bank < channel->geometry.banks; bank++) {
        const int rc =
            tessela_sync_read(channel, tessela_leb_addr_make(eb, tessela_leb_page_offset(channel, eb, bank)), buffer, unit, 0);
        if (rc < 0)
            return 1;
        for (uint32_t i = 0; i < unit; i++)
            if (buffer[i] != 0xFF)
                return 1;
    }
    return 0;
}

}  // namespace

int nrv_log_load_eb_header(tessela_channel* channel, uint8_t* buffer, uint16_t eb) {
    const uint32_t unit = channel->geometry.chunk_size;
    uint8_t* record = buffer + unit;
    {
        const int rc = eb_mask_header_read(channel, buffer, eb);
        if (rc == -KNRV_ENOENT) {
            eb_reset_row(channel, eb);
            if (eb_partly_written(channel, buffer, eb)) {
                knrv_print(NRV_MSG_EBH_PARTLY_WRITTEN, KNRV_LEVEL_VERBOSE, tessela_channel_name(channel), (int)eb);
                uint8_t mask[TESSELA_FAILURE_MASK_BYTES] = {};
                const int erased = tessela_sync_erase(channel, eb, mask, 0);
                if (erased < 0) {
                    // Left unreadable: the opener pass counts it as an EB whose erase did not finish.
                    if (lebmap_row* row = lebmap_get_row(channel, eb))
                        row->flags |= LEBMAP_ROW_HEADER_BAD;
                    return erased;
                }
            }
            record[0] = NRV_OP_ERASED;
            return 0;
        }
        if (rc < 0) {
            eb_reset_row(channel, eb);
            return rc;
        }
    }
    const int rc = tessela_sync_read(channel, tessela_leb_addr_make(eb, 0), buffer, nrv_eb_opener_buffer_bytes(channel), 0);
    if (rc < 0)
        return rc;
    if (record[0] == NRV_OP_ERASED) {
        eb_reset_row(channel, eb);
        return 0;
    }
    if (record[0] != NRV_OP_EB_OPENER)
        return 0;
    nrv_eb_opener r;
    nrv_eb_opener_decode(record, &r);
    nrv_eb_opener_encode(&r, record);
    eb_info* info = tessela_eb_info(channel, eb);
    if (info) {
        knrv_atomic_store(&info->erase_count, r.erase_count);
        info->write_time = r.write_time;
        if (channel->eq_enabled)
            dyneq_reset_eb(channel, eb, false);
    }
    if (info && r.version >= NRV_OPENER_VERSION_PLANE_FLAGS) {
        if ((r.eb_flags & NRV_OPENER_FLAG_REDUCED) && nrv_eb_erase_limit(channel)) {
            knrv_atomic_fetch_or(&info->flags, EB_INFO_REDUCED);
            forget_cached_sizes(info);
        }
        if (r.eb_flags & NRV_OPENER_FLAG_PLANE_LAYOUT)
            knrv_atomic_fetch_or(&info->flags, EB_INFO_PLANE_SPLIT);
    }
    lebmap_row* row = lebmap_get_row(channel, eb);
    if (row) {
        for (uint32_t b = 0; b < TESSELA_MAX_BANKS; b++) {
            for (uint32_t l = 0; l < TESSELA_MAX_PLANES; l++)
                row->plane_mask[b][l] = r.masks[b * TESSELA_MAX_PLANES + l];
            if (b < channel->geometry.banks)
                eb_compute_bank_sizes(channel, b, eb, nullptr);
        }
    }
    return 0;
}

int nrv_log_load_eb_headers(tessela_channel* channel) {
    uint8_t* buffer = static_cast<uint8_t*>(knrv_malloc(nrv_eb_opener_buffer_bytes(channel), KNRV_TAG_SMALL));
    if (!buffer)
        return -KNRV_ENOMEM;
    bool spread = false;
    for (uint32_t eb = 0; eb < channel->geometry.num_erase_blocks; eb++) {
        if (!nrv_eb_is_usable(channel, eb))
            continue;
        if (nrv_log_load_eb_header(channel, buffer, (uint16_t)eb) != 0 || spread)
            continue;
        // The first opener read stands in for every EB that has none yet; an EB that read erased or
        // foreign returned 0 too, but holds no erase count worth handing on.
        if (buffer[channel->geometry.chunk_size] != NRV_OP_EB_OPENER)
            continue;
        spread = true;
        const eb_info* first = tessela_eb_info(channel, eb);
        for (uint32_t other = 0; first && other < channel->geometry.num_erase_blocks; other++) {
            eb_info* info = tessela_eb_info(channel, other);
            if (other == eb || !info)
                continue;
            knrv_atomic_store(&info->erase_count, first->erase_count);
            info->write_time = first->write_time;
            if (channel->eq_enabled)
                dyneq_reset_eb(channel, other, false);
        }
    }
    knrv_free(buffer);
    return 0;
}
