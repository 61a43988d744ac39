// The media event log: its RAM chunks, the write groups that carry new entities to a copy EB, the end
// search and the replay at load, and the producers of retirement, wear and error-counter entities.
#include <cstring>

#include "media/lebmap_internal.h"
#include "nand/eb_addr.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_time.h"

#define MEL_MSG_OUT_OF_MEMORY "%s: out of memory.\n"
#define MEL_MSG_READ_ERROR "%s: error %d reading %u bytes from MEL @ %u:%u (%u:%u).\n"
#define MEL_MSG_TOO_SMALL "%s: media event log contains impossibly small entity.\n"
#define MEL_MSG_TOO_LARGE "%s: media event log contains impossibly large entity.\n"
#define MEL_MSG_NEW_ENTITY "%s: new entity: out of memory.\n"
#define MEL_MSG_APPLY "%s: cannot apply MEL action!\n"

// Size of the first read that mel_find_end makes of each page; the rest of the page is read only
// when these bytes are all erased.
#define MEL_PROBE_BYTES 4096u
// Distance in seconds between 1601, where the 100 ns system clock starts, and 1970.
#define MEL_SECONDS_TO_1970 11644473600ull

namespace {

// Walks the chain from the first chunk, which must exist. New entities go into the chunk it
// returns.
lebmap_mel_chunk* last_chunk(nrv_lebmap* map) {
    lebmap_mel_chunk* chunk = map->mel_first;
    while (chunk->next) chunk = chunk->next;
    return chunk;
}

// A free chunk keeps its list link at the start of its payload.
LIST_ENTRY* free_link(lebmap_mel_chunk* chunk) { return (LIST_ENTRY*)(void*)chunk->payload; }

// Gives an empty chunk from the map's free list or from the allocator, and null when the chosen
// source has none. The payload isn't cleared here; mel_append zeroes the bytes of each entity it
// hands out.
lebmap_mel_chunk* new_chunk(nrv_lebmap* map, bool preallocated) {
    lebmap_mel_chunk* chunk;
    if (preallocated) {
        LIST_ENTRY* link = knrv_list_pop_head(&map->mel_free_chunks);
        if (!link) return nullptr;
        chunk = KNRV_CONTAINER((uint8_t*)link, lebmap_mel_chunk, payload);
    } else {
        chunk = (lebmap_mel_chunk*)knrv_malloc(sizeof(lebmap_mel_chunk), KNRV_TAG_SMALL);
        if (!chunk) return nullptr;
    }
    chunk->next = nullptr;
    chunk->used = 0;
    return chunk;
}

// The first unwritten byte of a copy, moved past chunks it has used up.
lebmap_mel_cursor normalised(lebmap_mel_cursor cursor) {
    while (cursor.offset >= cursor.chunk->used && cursor.chunk->next) cursor = {cursor.chunk->next, 0};
    // A cursor at the end of the last chunk stays there, so entities appended later, in that chunk
    // or in one linked behind it, are still found from it.
    return cursor;
}

// 0 stands for a type without a fixed length: the two pad lists that well_formed measures by their
// element count, and types not listed here.
uint32_t fixed_length(uint16_t type) {
    switch (type) {
    case MEL_ERROR_COUNTERS: return MEL_ERROR_COUNTERS_BYTES;
    case MEL_RETIRE_EB: return MEL_RETIRE_EB_BYTES;
    case MEL_RETIRE_PADS: return MEL_RETIRE_PADS_BYTES;
    case MEL_ERASE_COUNT:
    case MEL_DATA_WRITTEN:
    case MEL_TIME: return MEL_U64_ENTITY_BYTES;
    case MEL_END: return MEL_END_BYTES;
    default: return 0;
    }
}

// Whether an entity read from media is as long as its type says: only such an entity is applied, so a
// damaged length or element count never makes the apply read past the entity.
bool well_formed(const uint8_t* entity, uint32_t length) {
    const uint16_t type = lebmap_get16(entity);
    const uint32_t fixed = fixed_length(type);
    if (fixed) return length == fixed;
    // The minimum length is tested first so that the element count lies inside the entity. The
    // expected length is computed in 64 bits, because a huge count could wrap in 32 bits and match
    // a short entity.
    if (type == MEL_PAD_FAILURES)
        return length >= MEL_PAD_FAILURES_BYTES(0) && (uint64_t)length == MEL_PAD_FAILURES_BYTES((uint64_t)lebmap_get32(entity + 6));
    if (type == MEL_PAD_VALUES)
        return length >= MEL_PAD_VALUES_BYTES(0) && (uint64_t)length == MEL_PAD_VALUES_BYTES((uint64_t)lebmap_get32(entity + 22));
    return true;
}

bool all_erased(const uint8_t* bytes, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (bytes[i] != 0xFF) return false;
    return true;
}

// Gives a replayed entity its effect on the channel: retirements change the map's rows, error
// counters add to the channel's totals, and other types change nothing. A malformed entity returns
// 0 too, so the replay goes on past it.
int apply(tessela_channel* channel, nrv_lebmap* map, const uint8_t* entity, uint32_t length) {
    if (!well_formed(entity, length)) return 0;
    const uint16_t type = lebmap_get16(entity);
    if ((type & 0xFF00u) == 0x0100u) return mel_apply_retirement(channel, entity);
    if (type == MEL_ERROR_COUNTERS) {
        // Entities found at load count towards the same limit that lebmap_add_error_counters
        // checks before it adds one.
        map->error_counter_entities++;
        knrv_atomic_add(&channel->ecc_sbeu, (uint64_t)lebmap_get32(entity + 12));
        knrv_atomic_add(&channel->ecc_sbeu_f, (uint64_t)lebmap_get32(entity + 16));
        knrv_atomic_add(&channel->ecc_mbeu, (uint64_t)lebmap_get32(entity + 20));
    }
    return 0;
}

}  // namespace

uint64_t lebmap_unix_time(void) {
    const uint64_t seconds = knrv_system_time_100ns() / KNRV_100NS_PER_SECOND;
    // A clock set before 1970 gives 0 instead of a wrapped difference.
    return seconds > MEL_SECONDS_TO_1970 ? seconds - MEL_SECONDS_TO_1970 : 0;
}

// Finds where the log starts: behind the whole pages that hold the ECC chunk and the header. For
// instance, a need of 5000 bytes with pages of 4096 takes pages 0 and 1, so the log starts at page
// 2. If the EB is too small the result is its page count, and the loops that start there do
// nothing.
uint32_t lebmap_mel_first_page(tessela_channel* channel, uint32_t eb) {
    const uint32_t needed = channel->geometry.ecc_chunk_size + LEBMAP_HEADER_BYTES;
    const uint32_t pages = tessela_leb_pages(channel, eb);
    uint32_t bytes = 0, page = 0;
    while (page < pages && bytes < needed) bytes += tessela_leb_bank_page_bytes(channel, eb, page++);
    return page;
}

// Reserves an entity at the end of the RAM log and returns it with its header filled in and its
// body zero; the caller fills the body through the pointer. Nothing reaches media until
// mel_write_new runs. It takes no lock, so callers must keep appends from overlapping.
uint8_t* mel_append(nrv_lebmap* map, uint16_t type, uint32_t length, bool preallocated) {
    if (length < MEL_ENTITY_HEADER || length > MEL_MAX_ENTITY_BYTES) return nullptr;
    lebmap_mel_chunk* chunk = last_chunk(map);
    // An entity never spans two chunks. If it doesn't fit, the rest of this chunk stays unused,
    // and the chunk's used count keeps writers from sending that gap out.
    if (MEL_CHUNK_PAYLOAD - chunk->used < length) {
        lebmap_mel_chunk* next = new_chunk(map, preallocated);
        if (!next) return nullptr;
        chunk->next = next;
        chunk = next;
    }
    uint8_t* entity = chunk->payload + chunk->used;
    memset(entity, 0, length);
    lebmap_put16(entity, type);
    lebmap_put16(entity + 2, length);
    chunk->used += length;
    // This total goes into each end entity; the end entities themselves aren't counted.
    map->entity_count++;
    return entity;
}

// Empties the RAM log but keeps its first chunk, which last_chunk and the cursors rely on. The
// flag must match the way the chunks were obtained, so that each goes back to its own source.
void mel_reset(nrv_lebmap* map, bool preallocated) {
    lebmap_mel_chunk* chunk = map->mel_first->next;
    while (chunk) {
        // Read before the chunk is given up, since a freed chunk must not be touched.
        lebmap_mel_chunk* next = chunk->next;
        if (preallocated) knrv_list_push_tail(&map->mel_free_chunks, free_link(chunk));
        else knrv_free(chunk);
        chunk = next;
    }
    map->mel_first->next = nullptr;
    map->mel_first->used = 0;
    // Both cursors may point into chunks just released, so they restart at the first chunk.
    // Everything appended from now on is new to both copies.
    map->mel_cursor[0] = map->mel_cursor[1] = {map->mel_first, 0};
    map->defer = 0;
    map->entity_count = 0;
    map->error_counter_entities = 0;
}

// Programs one page at the copy's next position and reads it back. Returns 0, the program's or the
// read's error, -ENOMEM without a verify buffer, -EAGAIN when the copy has been marked for a
// rewrite, or -ENOSPC once the EB's last page is used.
int lebmap_write_page(tessela_channel* channel, nrv_lebmap* map, uint32_t copy, const void* buffer) {
    lebmap_copy* record = &map->copy[copy];
    const uint32_t eb = record->eb, page = record->next_page;
    const uint32_t bytes = tessela_leb_bank_page_bytes(channel, eb, page);
    const tessela_leb_addr address =
        tessela_leb_addr_make((uint16_t)eb, tessela_leb_page_offset(channel, eb, page) + record->offset);
    // Advanced before the program, so that a page whose program failed is not programmed a second
    // time.
    record->next_page++;
    int rc = tessela_sync_page_program(channel, address, buffer, bytes);
    if (rc < 0) return rc;
    void* verify = lebmap_take(&map->verify_buffer);
    if (!verify) return -KNRV_ENOMEM;
    rc = tessela_sync_read(channel, address, verify, bytes, 0);
    lebmap_give(&map->verify_buffer, verify);
    if (rc == 0 && knrv_atomic_load(&map->needs_rewrite[copy])) rc = -KNRV_EAGAIN;
    // Takes precedence over the read-back result: using the last page reports a full copy even
    // when the write itself went well.
    if (record->next_page >= tessela_leb_pages(channel, eb)) rc = -KNRV_ENOSPC;
    return rc;
}

// Writes the entities this copy doesn't have yet as one group closed by an end entity. A caller's
// page buffer is used if given; otherwise the map's own is taken and given back at the end.
int mel_write_new(nrv_lebmap* map, tessela_channel* channel, uint32_t copy, void* page_buffer) {
    const lebmap_mel_cursor cursor = normalised(map->mel_cursor[copy]);
    // With nothing new, no page is spent on a lone end entity.
    if (!cursor.chunk->next && cursor.offset >= cursor.chunk->used) return 0;
    uint8_t* buffer = (uint8_t*)(page_buffer ? page_buffer : lebmap_take(&map->page_buffer));
    if (!buffer) {
        knrv_print(MEL_MSG_OUT_OF_MEMORY, KNRV_LEVEL_ERROR, tessela_channel_name(channel));
        return -KNRV_ENOMEM;
    }
    const uint32_t eb = map->copy[copy].eb, pages = tessela_leb_pages(channel, eb);
    uint32_t room = 0, fill = 0;
    bool open = false;
    // The group's bytes go out as one stream, page after page; a page whose bank has no data is passed.
    auto open_page = [&]() -> int {
        while (map->copy[copy].next_page < pages &&
               (room = tessela_leb_bank_page_bytes(channel, eb, map->copy[copy].next_page)) == 0)
            map->copy[copy].next_page++;
        if (map->copy[copy].next_page >= pages) return -KNRV_ENOSPC;
        // The part of the page left unfilled stays 0xFF, which is how mel_find_end later tells the
        // end entity from the padding after it.
        memset(buffer, 0xFF, room);
        fill = 0;
        open = true;
        return 0;
    };
    auto write_page = [&]() -> int {
        // Cleared before the write, so that the closing step doesn't send the same page again.
        open = false;
        return lebmap_write_page(channel, map, copy, buffer);
    };
    auto put = [&](const uint8_t* bytes, uint32_t length) -> int {
        while (length > 0) {
            if (!open) {
                const int rc = open_page();
                if (rc < 0) return rc;
            }
            // Entities may be split across pages. With room 4096, fill 4000 and 200 bytes to put,
            // 96 bytes complete this page, which goes out at once, and the other 104 open the next
            // one.
            const uint32_t n = length < room - fill ? length : room - fill;
            memcpy(buffer + fill, bytes, n);
            fill += n;
            bytes += n;
            length -= n;
            if (fill == room) {
                const int rc = write_page();
                if (rc < 0) return rc;
            }
        }
        return 0;
    };
    int rc = 0;
    for (lebmap_mel_chunk* chunk = cursor.chunk; rc == 0 && chunk; chunk = chunk->next) {
        // Only the cursor's own chunk may be partly written already; later chunks go out from
        // their start.
        const uint32_t from = chunk == cursor.chunk ? cursor.offset : 0;
        rc = put(chunk->payload + from, chunk->used - from);
    }
    // The end entity never straddles a page: the end search and the replay read it within one. The few
    // bytes it leaves behind stay erased.
    if (rc == 0 && open && room - fill < MEL_END_BYTES) rc = write_page();
    if (rc == 0) {
        uint8_t end[MEL_END_BYTES];
        lebmap_put16(end, MEL_END);
        lebmap_put16(end + 2, MEL_END_BYTES);
        // The count covers the whole log, not just this group, so the last end entity alone tells
        // how many entities the copy should hold.
        lebmap_put32(end + 4, map->entity_count);
        rc = put(end, MEL_END_BYTES);
    }
    // The page is still open unless the end entity filled it exactly, in which case put has
    // already written it.
    if (rc == 0 && open) rc = write_page();
    // The cursor moves only after full success. After any error, including a full EB, the same
    // entities still count as new for this copy.
    if (rc == 0) {
        lebmap_mel_chunk* last = last_chunk(map);
        map->mel_cursor[copy] = {last, last->used};
    }
    if (!page_buffer) lebmap_give(&map->page_buffer, buffer);
    return rc;
}

// Finds the last written page of the log and returns the entity count of the end entity that
// closes it, with next_page set to the page after it. An empty log gives 0 and the log's first
// page. -1 means no valid end entity and -EIO a failed read; next_page is then left untouched.
int mel_find_end(tessela_channel* channel, uint32_t eb, void* buffer, uint32_t* next_page) {
    uint8_t* bytes = (uint8_t*)buffer;
    const uint32_t first = lebmap_mel_first_page(channel, eb), pages = tessela_leb_pages(channel, eb);
    int32_t last = -1;
    for (uint32_t page = first; page < pages; ++page) {
        const uint32_t size = tessela_leb_bank_page_bytes(channel, eb, page);
        if (size == 0) continue;
        const uint32_t offset = tessela_leb_page_offset(channel, eb, page);
        const uint32_t probe = size < MEL_PROBE_BYTES ? size : MEL_PROBE_BYTES;
        if (tessela_sync_read(channel, tessela_leb_addr_make((uint16_t)eb, offset), bytes, probe, 0) < 0)
            return -KNRV_EIO;
        bool written = !all_erased(bytes, probe);
        if (!written && size > probe) {
            if (tessela_sync_read(channel, tessela_leb_addr_make((uint16_t)eb, offset + probe), bytes, size - probe, 0) < 0)
                return -KNRV_EIO;
            written = !all_erased(bytes, size - probe);
        }
        // Pages are written in ascending order, so the first fully erased page ends the search.
        if (!written) break;
        last = (int32_t)page;
    }
    if (last < 0) {
        *next_page = first;
        return 0;
    }
    // The page is read again in full, because the buffer may hold only a piece of it or the
    // contents of the erased page after it.
    const uint32_t size = tessela_leb_bank_page_bytes(channel, eb, (uint32_t)last);
    if (tessela_sync_read(channel, tessela_leb_addr_make((uint16_t)eb, tessela_leb_page_offset(channel, eb, (uint32_t)last)),
                          bytes, size, 0) < 0)
        return -KNRV_EIO;
    // Skips the erased padding. If the last byte other than 0xFF is at index 911, end becomes 912
    // and the end entity must occupy the MEL_END_BYTES just before that.
    uint32_t end = size;
    while (end > 0 && bytes[end - 1] == 0xFF) --end;
    if (end < MEL_END_BYTES) return -1;
    const uint8_t* entity = bytes + end - MEL_END_BYTES;
    if (lebmap_get16(entity) != MEL_END || lebmap_get16(entity + 2) != MEL_END_BYTES) return -1;
    const uint32_t count = lebmap_get32(entity + 4);
    // A larger count couldn't be returned as a non-negative int and would look like an error.
    if (count > 0x7FFFFFFFu) return -1;
    *next_page = (uint32_t)last + 1;
    return (int)count;
}

// Rebuilds the RAM log and its effects from a copy EB, collecting each entity in entity_buffer
// because it may be split across pages. That buffer must hold MEL_MAX_ENTITY_BYTES and page_buffer
// the largest bank page. On an error, the entities already replayed stay kept and applied.
int mel_replay(tessela_channel* channel, uint32_t eb, void* page_buffer, void* entity_buffer) {
    nrv_lebmap* map = channel->lebmap;
    const char* name = tessela_channel_name(channel);
    uint8_t* page_bytes = (uint8_t*)page_buffer;
    uint8_t* entity = (uint8_t*)entity_buffer;
    const uint32_t first = lebmap_mel_first_page(channel, eb), pages = tessela_leb_pages(channel, eb);
    // have counts the bytes collected and need the bytes wanted: first the header, then the full
    // length it states. Both live outside the page loop, so a split entity continues on the next
    // page.
    uint32_t have = 0, need = MEL_ENTITY_HEADER;
    for (uint32_t page = first; page < pages; ++page) {
        const uint32_t size = tessela_leb_bank_page_bytes(channel, eb, page);
        if (size == 0) continue;
        const uint32_t offset = tessela_leb_page_offset(channel, eb, page);
        const int rc = tessela_sync_read(channel, tessela_leb_addr_make((uint16_t)eb, offset), page_bytes, size, 0);
        if (rc < 0) {
            knrv_print(MEL_MSG_READ_ERROR, KNRV_LEVEL_ERROR, name, rc, size, eb, offset, eb, page);
            return rc;
        }
        uint32_t at = 0;
        while (at < size) {
            // A few erased bytes at the end of a page are the gap before an end entity that moved on.
            if (have == 0 && size - at < MEL_END_BYTES && all_erased(page_bytes + at, size - at)) break;
            const uint32_t n = need - have < size - at ? need - have : size - at;
            memcpy(entity + have, page_bytes + at, n);
            have += n;
            at += n;
            // The page ran out in the middle of an entity. If only 2 bytes of a header were left,
            // have is 2 here and the next page supplies the rest.
            if (have < need) break;
            if (need == MEL_ENTITY_HEADER) {
                const uint16_t type = lebmap_get16(entity);
                const uint32_t length = lebmap_get16(entity + 2);
                // An erased header means that nothing was written from here on, so the log ends
                // here.
                if (type == MEL_ERASED) return 0;
                if (type == MEL_END) {
                    // It closes its write group and is never kept: a rewrite writes an end of its own.
                    have = 0;
                    // What follows on this page is padding, as the next group starts on a new
                    // page.
                    break;
                }
                if (length < MEL_ENTITY_HEADER) {
                    knrv_print(MEL_MSG_TOO_SMALL, KNRV_LEVEL_ERROR, name);
                    return -KNRV_EINVAL;
                }
                // Keeps the copying of the body within entity_buffer.
                if (length > MEL_MAX_ENTITY_BYTES) {
                    knrv_print(MEL_MSG_TOO_LARGE, KNRV_LEVEL_ERROR, name);
                    return -KNRV_EINVAL;
                }
                need = length;
                if (have < need) continue;
            }
            // Kept before it is applied, so even an entity that apply passes over remains in the
            // RAM log. mel_append has already written the header, so only the body is copied.
            uint8_t* kept = mel_append(map, lebmap_get16(entity), need, lebmap_preallocated(map));
            if (!kept) {
                knrv_print(MEL_MSG_NEW_ENTITY, KNRV_LEVEL_ERROR, name);
                return -KNRV_ENOMEM;
            }
            memcpy(kept + MEL_ENTITY_HEADER, entity + MEL_ENTITY_HEADER, need - MEL_ENTITY_HEADER);
            const int applied = apply(channel, map, entity, need);
            if (applied < 0) {
                knrv_print(MEL_MSG_APPLY, KNRV_LEVEL_ERROR, name);
                return applied;
            }
            have = 0;
            need = MEL_ENTITY_HEADER;
        }
    }
    return 0;
}

// Shared by the replay and lebmap_retire_pad, so a retirement has the same effect live and after a
// load. It only retires the row or clears good bits, so applying an entity twice changes nothing
// more. An EB outside the map is ignored.
int mel_apply_retirement(tessela_channel* channel, const uint8_t* entity) {
    nrv_lebmap* map = channel->lebmap;
    const uint16_t type = lebmap_get16(entity);
    const uint32_t eb = lebmap_get16(entity + 4);
    if (eb >= map->eb_count) return 0;
    lebmap_row* row = &map->rows[eb];
    const uint32_t total = channel->geometry.total_pads, planes = channel->geometry.planes >= 2 ? 2u : 1u;
    const uint32_t banks = channel->geometry.banks < TESSELA_MAX_BANKS ? channel->geometry.banks : TESSELA_MAX_BANKS;
    knrv_spin_lock(&channel->hcq_lock);
    if (type == MEL_RETIRE_EB) {
        row->status = LEBMAP_ROW_RETIRED;
    } else if (type == MEL_RETIRE_PADS && total) {
        const uint8_t* bitmap = entity + 6;
        for (uint32_t bit = 0; bit < TESSELA_PAD_POSITIONS; ++bit) {
            if (!((bitmap[bit / 8] >> (bit % 8)) & 1u)) continue;
            // With 25 pads and 2 planes, bit 80 gives bank 80 / 50 = 1 and pad 80 % 25 = 5. The
            // plane drops out, since the good mask has one bit per pad for all planes.
            const uint32_t bank = bit / (total * planes);
            // A bitmap may name banks the geometry does not have.
            if (bank < banks) row->good_mask[bank] &= ~(1u << (bit % total));
        }
    }
    knrv_spin_unlock(&channel->hcq_lock);
    return 0;
}

// Retires one pad in all planes, or the whole EB if the bank can't spare it, in the RAM log and
// the row. Returns 1 when the pad is retired, 0 when the EB is, -EINVAL for a bad argument and
// -ENOMEM when the log can't grow. Nothing is written to media here.
int lebmap_retire_pad(tessela_channel* channel, uint32_t eb, uint32_t pad_index) {
    nrv_lebmap* map = channel->lebmap;
    lebmap_row* row = lebmap_get_row(channel, eb);
    const uint32_t total = channel->geometry.total_pads, planes = channel->geometry.planes >= 2 ? 2u : 1u;
    if (!map || !row || total == 0) return -KNRV_EINVAL;
    const uint32_t bank = pad_index / (planes * total), pad = pad_index % total;
    if (bank >= channel->geometry.banks || bank >= TESSELA_MAX_BANKS) return -KNRV_EINVAL;
    // A pad that is already retired gets no second entity.
    if (!(row->good_mask[bank] & (1u << pad))) return 1;
    // The count still includes this pad. With a floor of 23, a bank of 24 good pads may lose one,
    // while a bank of 23 would fall below the floor and takes the EB with it.
    const bool whole = (uint32_t)__builtin_popcount(row->good_mask[bank]) <= channel->geometry.pad_floor;
    uint8_t* entity = whole ? mel_append(map, MEL_RETIRE_EB, MEL_RETIRE_EB_BYTES, lebmap_preallocated(map))
                            : mel_append(map, MEL_RETIRE_PADS, MEL_RETIRE_PADS_BYTES, lebmap_preallocated(map));
    // The row hasn't changed yet, so map and log still agree after this failure.
    if (!entity) return -KNRV_ENOMEM;
    lebmap_put16(entity + 4, eb);
    if (!whole) {
        for (uint32_t plane = 0; plane < planes; ++plane) {
            // The inverse of the split in mel_apply_retirement: bank 1, pad 5 with 25 pads and 2
            // planes sets bits 55 and 80.
            const uint32_t bit = (bank * planes + plane) * total + pad;
            entity[6 + bit / 8] |= (uint8_t)(1u << (bit % 8));
        }
    }
    const int rc = mel_apply_retirement(channel, entity);
    return rc < 0 ? rc : (whole ? 0 : 1);
}

// Appends the erase count, the data written and the time, and returns 1. Values missing from the
// record, or a null record, are filled from the EB's info, the channel and the clock. If memory
// runs out part way, the entities appended before that stay in the log.
int mel_append_wear(tessela_channel* channel, uint32_t eb, const mel_wear_record* record) {
    nrv_lebmap* map = channel->lebmap;
    if (!map) return -KNRV_EINVAL;
    const bool pre = lebmap_preallocated(map);
    // All ones marks an unknown erase count, since 0 is a valid one. For the other two fields 0
    // means missing.
    bool have_count = record && record->erase_count != ~0ull;
    uint64_t erase_count = have_count ? record->erase_count : 0;
    if (!have_count && eb != TESSELA_LEB_NONE) {
        const eb_info* info = tessela_eb_info(channel, eb);
        if (info) {
            erase_count = knrv_atomic_load(&info->erase_count);
            have_count = true;
        }
    }
    // The channel counts bytes and the entity holds whole GiB: 3221225472 >> 30 is 3.
    const uint64_t gib = record && record->gib_written ? record->gib_written : channel->bytes_written >> 30;
    const uint64_t now = record && record->unix_time ? record->unix_time : lebmap_unix_time();
    uint8_t* entity;
    // If no erase count can be found the entity is left out, so that the log doesn't record a
    // false 0.
    if (have_count) {
        if (!(entity = mel_append(map, MEL_ERASE_COUNT, MEL_U64_ENTITY_BYTES, pre))) return -KNRV_ENOMEM;
        lebmap_put64(entity + 4, erase_count);
    }
    if (!(entity = mel_append(map, MEL_DATA_WRITTEN, MEL_U64_ENTITY_BYTES, pre))) return -KNRV_ENOMEM;
    lebmap_put64(entity + 4, gib);
    if (!(entity = mel_append(map, MEL_TIME, MEL_U64_ENTITY_BYTES, pre))) return -KNRV_ENOMEM;
    lebmap_put64(entity + 4, now);
    return 1;
}

int lebmap_add_error_counters(tessela_channel* channel, uint64_t unix_time, uint32_t sbeu, uint32_t sbeu_f,
                              uint32_t mbeu) {
    nrv_lebmap* map = channel->lebmap;
    if (!map) return -KNRV_EINVAL;
    if (sbeu == 0 && sbeu_f == 0 && mbeu == 0) return 0;
    // Held over the limit check, the append and the sync, so that concurrent callers can't pass
    // the limit together.
    knrv_mutex_lock(&map->mutex);
    // The totals grow even if the entity is refused below. Logged entities add the same figures
    // again through apply when a later load replays them.
    knrv_atomic_add(&channel->ecc_sbeu, (uint64_t)sbeu);
    knrv_atomic_add(&channel->ecc_sbeu_f, (uint64_t)sbeu_f);
    knrv_atomic_add(&channel->ecc_mbeu, (uint64_t)mbeu);
    int rc = 0;
    if (map->error_counter_entities >= MEL_MAX_ERROR_COUNTER_ENTITIES) {
        rc = -KNRV_E2BIG;
    } else {
        uint8_t* entity = mel_append(map, MEL_ERROR_COUNTERS, MEL_ERROR_COUNTERS_BYTES, lebmap_preallocated(map));
        if (!entity) {
            rc = -KNRV_ENOMEM;
        } else {
            lebmap_put64(entity + 4, unix_time);
            lebmap_put32(entity + 12, sbeu);
            lebmap_put32(entity + 16, sbeu_f);
            lebmap_put32(entity + 20, mbeu);
            map->error_counter_entities++;
            // While the map defers syncs, the entity waits in RAM behind the copies' cursors for a
            // later write.
            if (!map->defer) rc = lebmap_sync(channel, 0);
        }
    }
    knrv_mutex_unlock(&map->mutex);
    return rc;
}
