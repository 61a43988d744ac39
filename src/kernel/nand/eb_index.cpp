// The EB index writer: chunks of packet entries written into the append EB as system packets while it
// fills, and the footer at its index offset that lists the newest 32 chunks.
#include "nand/eb_index.h"

#include <cstring>

#include "media/media_services.h"
#include "nand/chan_cmd.h"
#include "nand/dma_queue.h"
#include "nand/flush_record.h"
#include "nand/request.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"

namespace {

ioc_pool* pool_of(tessela_channel* channel, uint32_t index) { return channel->ioc_pools[index]; }

// Returns null for a missing pool and for a slot outside it. Slot -1 stands for "none held", so a
// null footer or chunk pointer is how the functions below learn that none is open.
uint8_t* buffer_of(tessela_channel* channel, uint32_t pool, int32_t slot) {
    ioc_pool* p = pool_of(channel, pool);
    if (!p || slot < 0 || (uint32_t)slot >= p->buffer_count) return nullptr;
    return (uint8_t*)p->buffers[slot].buffer;
}

uint8_t* footer(tessela_channel* channel) { return buffer_of(channel, IOC_POOL_FOOTERS, channel->index_footer_slot); }
uint8_t* chunk(tessela_channel* channel) { return buffer_of(channel, IOC_POOL_CHUNKS, channel->index_chunk_slot); }

// The put and get helpers work byte by byte, low byte first, so the block layout depends on
// neither host byte order nor alignment. Higher bits of v are dropped: a 16-bit count of 65535
// plus 1 is stored as 0.
void put16(uint8_t* p, uint32_t off, uint32_t v) {
    p[off] = (uint8_t)v;
    p[off + 1] = (uint8_t)(v >> 8);
}
void put32(uint8_t* p, uint32_t off, uint32_t v) {
    for (uint32_t i = 0; i < 4; ++i) p[off + i] = (uint8_t)(v >> (8 * i));
}
void put64(uint8_t* p, uint32_t off, uint64_t v) {
    for (uint32_t i = 0; i < 8; ++i) p[off + i] = (uint8_t)(v >> (8 * i));
}
uint32_t get16(const uint8_t* p, uint32_t off) { return (uint32_t)p[off] | (uint32_t)p[off + 1] << 8; }
uint32_t get32(const uint8_t* p, uint32_t off) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) v |= (uint32_t)p[off + i] << (8 * i);
    return v;
}

// Accepts slot -1 and does nothing, so callers need not test first. Both state bits are cleared in
// one atomic step, and the buffer may be taken by someone else right after.
void give_back(ioc_pool* pool, int32_t slot) {
    if (!pool || slot < 0 || (uint32_t)slot >= pool->buffer_count) return;
    knrv_atomic_fetch_and(&pool->buffers[slot].in_use, ~(LONG)(IOC_BUFFER_TAKEN | IOC_BUFFER_IN_TRANSFER));
}

// The flag is sticky for the life of this footer: once it is set, tessela_index_start_chunk opens
// no more chunks until a fresh footer is zeroed.
void set_incomplete(uint8_t* block) {
    if (block) put32(block, EB_FOOTER_OFF_FLAGS, get32(block, EB_FOOTER_OFF_FLAGS) | EB_FOOTER_INCOMPLETE);
}

uint32_t free_entries(const uint8_t* c) {
    const uint32_t capacity = get32(c, EB_CHUNK_OFF_CAPACITY), count = get32(c, EB_CHUNK_OFF_COUNT);
    return capacity > count ? capacity - count : 0u;
}

// Rounds up, with the chunk header counted as payload: 2049 bytes at a payload of 2048 give 2
// packets. Only the used entries are counted, so a chunk closed early takes fewer packets than its
// buffer could hold.
uint32_t chunk_packets_of(const tessela_channel* channel, const uint8_t* c) {
    const uint32_t payload = channel->log_payload;
    const uint32_t bytes = EB_CHUNK_ENTRY_BYTES * get32(c, EB_CHUNK_OFF_COUNT) + EB_CHUNK_HEADER_BYTES;
    return payload ? (bytes + payload - 1) / payload : 0u;
}

bool in_range(uint64_t lba, uint64_t base, uint64_t span) { return lba >= base && lba < base + span; }

}  // namespace

// Whole packets' worth of payload that fit in a chunk buffer after the reserve. 0 means chunks
// cannot be built at all, which tessela_index_start_chunk handles like an empty pool.
uint32_t tessela_index_chunk_packets(const tessela_channel* channel) {
    const ioc_pool* pool = channel->ioc_pools[IOC_POOL_CHUNKS];
    if (!pool || !channel->log_payload || pool->buffer_size <= EB_CHUNK_BUFFER_RESERVE) return 0;
    return (pool->buffer_size - EB_CHUNK_BUFFER_RESERVE) / channel->log_payload;
}

uint32_t tessela_index_chunk_capacity(const tessela_channel* channel) {
    const uint32_t bytes = tessela_index_chunk_packets(channel) * channel->log_payload;
    return bytes > EB_CHUNK_HEADER_BYTES ? (bytes - EB_CHUNK_HEADER_BYTES) / EB_CHUNK_ENTRY_BYTES : 0u;
}

// Call it once the append point is in the new EB, because the footer's LBA is derived from that
// LEB number. The slot field is overwritten without returning an earlier buffer, so the previous
// footer must already have been written or given back.
void tessela_index_take_footer(tessela_channel* channel) {
    const uint32_t area = channel->log_index_area;
    if (!area) return;
    const uint16_t eb = tessela_leb_addr_leb(channel->append_point);
    ioc_pool* pool = pool_of(channel, IOC_POOL_FOOTERS);
    // A pool whose buffers are smaller than the index area counts as having none, since the memset
    // below clears the whole area.
    const int32_t slot = pool && pool->buffer_size >= area ? ioc_pool_take(pool) : -1;
    channel->index_footer_slot = slot;
    if (slot < 0) {
        knrv_print(EB_INDEX_MSG_NO_FOOTER, KNRV_LEVEL_VERBOSE, tessela_channel_name(channel), (unsigned)eb);
        return;
    }
    uint8_t* block = footer(channel);
    memset(block, 0, area);
    // The LBA is stored in three pieces: bits 48-55, 32-47 and 0-31. For example, 0x12345678ABCDEF
    // becomes 0x12, 0x3456 and 0x78ABCDEF.
    const uint64_t lba = EB_FOOTER_LBA_BASE + eb;
    block[EB_FOOTER_OFF_OPCODE] = EB_FOOTER_OPCODE;
    block[EB_FOOTER_OFF_LBA_HIGH] = (uint8_t)(lba >> 48);
    put16(block, EB_FOOTER_OFF_LBA_MID, (uint32_t)(lba >> 32));
    put32(block, EB_FOOTER_OFF_LBA_LOW, (uint32_t)lba);
}

// Needs a footer, since a chunk can only be found through one. Any open chunk must be closed or
// abandoned first, because the slot field is replaced here. When no buffer can be had, the footer
// is marked incomplete, which also stops later attempts for this EB.
void tessela_index_start_chunk(tessela_channel* channel) {
    uint8_t* block = footer(channel);
    if (channel->index_mode == EB_INDEX_MODE_NONE || !block || (get32(block, EB_FOOTER_OFF_FLAGS) & EB_FOOTER_INCOMPLETE))
        return;
    const uint32_t packets = tessela_index_chunk_packets(channel);
    const int32_t slot = packets ? ioc_pool_take(pool_of(channel, IOC_POOL_CHUNKS)) : -1;
    if (slot < 0) {
        set_incomplete(block);
        return;
    }
    channel->index_chunk_slot = slot;
    uint8_t* c = chunk(channel);
    // The number of chunks already listed serves as the new chunk's sequence number and picks the
    // footer slot it will take when closed.
    const uint32_t count = get16(block, EB_FOOTER_OFF_CHUNK_COUNT);
    put16(block, EB_FOOTER_OFF_PACKETS_PER_CHUNK, packets);
    // Clearing also sets the entry count and the next expected offset to 0, so the first packet
    // pushed at a nonzero offset gets a marker entry that states where it lies.
    memset(c, 0, packets * channel->log_payload);
    c[EB_CHUNK_OFF_VERSION] = 1;
    c[EB_CHUNK_OFF_VERSION + 1] = 1;
    put16(c, EB_CHUNK_OFF_EB, tessela_leb_addr_leb(channel->append_point));
    put32(c, EB_CHUNK_OFF_CAPACITY, tessela_index_chunk_capacity(channel));
    put32(c, EB_CHUNK_OFF_PACKET_BYTES, channel->log_packet_bytes);
    put32(c, EB_CHUNK_OFF_START, tessela_leb_addr_offset(channel->append_point));
    // Keeps a copy of the footer slot that closing this chunk will overwrite. With 32 slots, chunk
    // 40 goes to slot 8 and so carries the description of chunk 8, which then drops out of the
    // footer. The first 32 chunks copy a slot that is still zero.
    memcpy(c + EB_CHUNK_OFF_SAVED_SLOT,
           block + EB_FOOTER_OFF_SLOTS + (count % EB_FOOTER_SLOTS) * EB_FOOTER_SLOT_BYTES, EB_FOOTER_SLOT_BYTES);
    put16(c, EB_CHUNK_OFF_SEQUENCE, count);
    put16(c, EB_CHUNK_OFF_HEADER_BYTES, channel->log_packet_bytes - channel->log_payload);
}

// Appends one or two entries and returns the on-flash bytes the packets cover. The chunk remembers
// where the last push ended, and a push that starts there can use a short one-entry form.
uint32_t tessela_index_push(tessela_channel* channel, uint8_t* c, uint32_t offset, uint8_t opcode, uint64_t lba,
                            uint32_t packets) {
    // No packets, no entry: a reader counts one packet for every packet entry, so an entry here would
    // put every later offset of the chunk one packet off.
    if (packets == 0) return 0;
    uint32_t count = get32(c, EB_CHUNK_OFF_COUNT);
    const uint32_t capacity = get32(c, EB_CHUNK_OFF_CAPACITY);
    // Entries beyond the capacity are dropped rather than written past the buffer. Callers keep
    // clear of this by closing the chunk once fewer than EB_CHUNK_MIN_FREE entries are left.
    auto entry = [&](uint64_t value) {
        if (count < capacity) put64(c, EB_CHUNK_HEADER_BYTES + EB_CHUNK_ENTRY_BYTES * count++, value);
    };
    const bool expected = offset == get32(c, EB_CHUNK_OFF_NEXT_OFFSET);
    lba &= EB_ENTRY_LBA_MASK;
    // Run form: the opcode is implied and the top byte holds the packet count less one. A run of 8
    // packets at LBA 0x100 is stored as 0x0700000000000100, provided 8 is within the run limit.
    if (expected && opcode == EB_ENTRY_RUN_OPCODE && packets >= 2 && packets <= EB_ENTRY_RUN_MAX) {
        entry((uint64_t)(packets - 1) << 56 | lba);
    } else if (expected && packets <= 1) {
        entry((uint64_t)opcode << 56 | lba);
    } else {
        // Used after a gap in offsets, or when the count fits neither short form. The marker
        // carries the count in bits 32-47 and the offset below it, so 5 packets at 0x2000 give low
        // bits 0x500002000; the second entry holds opcode and LBA.
        entry((uint64_t)EB_ENTRY_MARKER << 56 | (uint64_t)(packets & 0xFFFF) << 32 | offset);
        entry((uint64_t)opcode << 56 | lba);
    }
    put32(c, EB_CHUNK_OFF_COUNT, count);
    const uint32_t bytes = packets * channel->log_packet_bytes;
    // Packets that are left out of the index do not move this value, so the next push after them
    // sees a mismatch and writes a marker.
    put32(c, EB_CHUNK_OFF_NEXT_OFFSET, offset + bytes);
    return bytes;
}

bool tessela_index_system_packet(const tessela_channel* channel, uint8_t opcode, uint64_t lba) {
    if (channel->index_mode == EB_INDEX_MODE_ALL) return true;
    if ((opcode & 0xF0) != EB_INDEX_SYSTEM_CLASS) return false;
    return in_range(lba, EB_INDEX_LEB_RECORD_LBA, EB_INDEX_LEB_RECORD_SPAN) ||
           in_range(lba, EB_INDEX_NOTE_LBA, EB_INDEX_NOTE_SPAN) || in_range(lba, EB_INDEX_VSU_LBA, EB_INDEX_VSU_SPAN);
}

namespace {

// The runs of a groomer write, from its packet skip on, each where it lies: the chunk that is open
// afterwards (none when no new one could be had).
uint8_t* add_groomer_runs(tessela_channel* channel, tessela_request* request, uint32_t skip, uint32_t offset) {
    uint8_t* c = chunk(channel);
    const uint32_t packet = request->packet_format.packet_bytes;
    uint32_t cursor = GROOMER_RUN_FIRST;
    groomer_run run;
    while (c && groomer_request_next_run(request, &cursor, &run)) {
        // Skipped packets do not move the offset, which already points at the first packet after
        // the skip. With runs of 3 and 5 packets and a skip of 4, the first run is dropped and the
        // second becomes 4 packets starting at its LBA plus 1.
        if (skip >= run.packets) {
            skip -= run.packets;
            continue;
        }
        run.lba += skip;
        run.packets -= skip;
        skip = 0;
        if (tessela_index_system_packet(channel, run.opcode, run.lba)) {
            tessela_index_push(channel, c, offset, run.opcode, run.lba, run.packets);
            // Checked after each run, as one groomer write can fill several chunks. Closing moves
            // the append point but not the local offset, which keeps following the request's own
            // packets.
            if (free_entries(c) < EB_CHUNK_MIN_FREE) {
                tessela_index_close_chunk(channel, request);
                tessela_index_start_chunk(channel);
                c = chunk(channel);
            }
        }
        // Advances for runs that were not indexed as well, so that later runs are recorded at
        // their true place.
        offset += run.packets * packet;
    }
    return c;
}

}  // namespace

// Position is where the first packet after the skip lies. With close set, the chunk is written out
// and no new one is opened, even if this request added no entry.
void tessela_index_add_request(tessela_channel* channel, tessela_request* request, uint32_t skip,
                               tessela_leb_addr position, bool close) {
    uint8_t* c = chunk(channel);
    if (!c) return;
    const uint32_t offset = tessela_leb_addr_offset(position);
    const uint8_t opcode = request->header_opcode;
    const uint64_t lba = request->log_header;
    if (request->data_op == TESSELA_DATA_PACKETS) {
        const uint32_t payload = request->packet_format.payload_bytes;
        const uint32_t packets = payload ? request->size / payload : 0u;
        const bool vbm = (opcode & 0xF0) == EB_INDEX_SYSTEM_CLASS && in_range(lba, EB_INDEX_VBM_LBA, EB_INDEX_VBM_SPAN);
        // The comparison with skip also keeps the unsigned subtraction from wrapping when the skip
        // covers the whole request.
        if ((channel->index_mode == EB_INDEX_MODE_ALL || vbm) && packets > skip)
            tessela_index_push(channel, c, offset, opcode, lba + skip, packets - skip);
    } else if (request->flags & TESSELA_REQ_ONE_ENTRY) {
        if (tessela_index_system_packet(channel, opcode, lba)) tessela_index_push(channel, c, offset, opcode, lba, 1);
    } else if (request->flags & TESSELA_REQ_GROOMER) {
        // The chunk may have been swapped on the way, so the returned pointer replaces the old
        // one; null means none is open and there is nothing left to check.
        c = add_groomer_runs(channel, request, skip, offset);
        if (!c) return;
    }
    if (free_entries(c) < EB_CHUNK_MIN_FREE || close) {
        tessela_index_close_chunk(channel, request);
        if (!close) tessela_index_start_chunk(channel);
    }
}

// An empty chunk just returns its buffer and leaves no trace in the footer. Otherwise the chunk is
// written at the append point and then listed; if it does not fit, its entries are given up and
// the footer is marked incomplete.
void tessela_index_close_chunk(tessela_channel* channel, tessela_request* request) {
    uint8_t* c = chunk(channel);
    if (!c) return;
    if (get32(c, EB_CHUNK_OFF_COUNT) == 0) {
        give_back(pool_of(channel, IOC_POOL_CHUNKS), channel->index_chunk_slot);
        channel->index_chunk_slot = -1;
        return;
    }
    // Must be worked out before the write, which gives the buffer over to the request and leaves
    // no chunk open.
    const uint32_t packets = chunk_packets_of(channel, c);
    tessela_leb_addr position = 0;
    if (tessela_index_write_chunk(channel, request, packets, &position) < 0) {
        tessela_index_abandon_chunk(channel);
        return;
    }
    uint8_t* block = footer(channel);
    if (!block) return;
    const uint32_t count = get16(block, EB_FOOTER_OFF_CHUNK_COUNT);
    // A footer slot holds the sequence number, the chunk's packet count and its byte offset in the
    // LEB. The count is raised only after the slot is filled, since it selects the slot.
    uint8_t* slot = block + EB_FOOTER_OFF_SLOTS + (count % EB_FOOTER_SLOTS) * EB_FOOTER_SLOT_BYTES;
    put16(slot, 0, count);
    put16(slot, 2, packets);
    put32(slot, 4, tessela_leb_addr_offset(position));
    put16(block, EB_FOOTER_OFF_SLOT_COUNT, EB_FOOTER_SLOTS);
    put16(block, EB_FOOTER_OFF_CHUNK_COUNT, count + 1);
}

// Returns the slot given back, or -1 when no chunk was open. Only a chunk with entries makes the
// footer incomplete, and the count is read before the buffer is released.
int32_t tessela_index_abandon_chunk(tessela_channel* channel) {
    uint8_t* c = chunk(channel);
    const int32_t slot = channel->index_chunk_slot;
    if (!c) return -1;
    if (get32(c, EB_CHUNK_OFF_COUNT)) set_incomplete(footer(channel));
    give_back(pool_of(channel, IOC_POOL_CHUNKS), slot);
    channel->index_chunk_slot = -1;
    return slot;
}

// Requires an open chunk, as the slot is used as a shift count. On success the request's mask
// carries the slot, so the buffer is not given back here. The no-space return comes before any
// change to the request or the channel.
int tessela_index_write_chunk(tessela_channel* channel, tessela_request* request, uint32_t packets,
                              tessela_leb_addr* position) {
    const uint32_t packet = channel->log_packet_bytes, payload = channel->log_payload;
    const int32_t slot = channel->index_chunk_slot;
    const uint32_t offset = tessela_leb_addr_offset(channel->append_point);
    // Chunks may not reach into the area kept for the footer. The end is compared with the offset
    // first because the difference is unsigned.
    const uint32_t end = nrv_eb_index_offset(channel, tessela_leb_addr_leb(channel->append_point));
    if (!packet || end < offset || end - offset < packets * packet) return -KNRV_ENOSPC;
    *position = channel->append_point;
    request->flags |= TESSELA_REQ_IOC_C;
    request->ioc_mask_c |= 1u << slot;
    // The request may carry a different packet format, so the log's sizes are put in for the
    // chunk's packets and the caller's format is restored once the append point has moved.
    const tessela_packet_format saved = request->packet_format;
    request->packet_format.header_area_bytes = channel->log_header_area;
    request->packet_format.payload_bytes = payload;
    request->packet_format.packet_bytes = packet;
    channel->bytes_written += packets * packet;
    const bool report = tessela_pktz_report_due(channel, request);
    tessela_packetize_with_headers(channel, request, EB_CHUNK_OPCODE, EB_CHUNK_LBA, packets * payload, packets, report,
                                   true);
    tessela_pktz_note(channel, request, report);
    tessela_advance_append_point(channel, &channel->append_point, request, packets * packet);
    request->packet_format = saved;
    tessela_dma_ioc_slot(request, pool_of(channel, IOC_POOL_CHUNKS), (uint32_t)slot, packets * payload);
    channel->index_chunk_slot = -1;
    return 0;
}

// An open chunk is not looked at here, so it must be closed beforehand for the footer to list it.
// The footer is written only if it can land exactly at the index offset; otherwise its buffer is
// returned and the EB gets none.
void tessela_index_write_footer(tessela_channel* channel, tessela_request* request) {
    uint8_t* block = footer(channel);
    if (!block) return;
    const int32_t slot = channel->index_footer_slot;
    const uint16_t leb = tessela_leb_addr_leb(channel->append_point);
    const uint32_t offset = tessela_leb_addr_offset(channel->append_point);
    const uint32_t index = nrv_eb_index_offset(channel, leb);
    const uint32_t area = channel->log_index_area;
    tessela_leb_pos pos{};
    const bool last_page = tessela_leb_offset_split(channel, channel->append_point, &pos) == 0 &&
                           pos.page + 1u == tessela_leb_pages(channel, leb);
    // The offset test keeps the fill length below from wrapping, and the page-left and last-page
    // tests keep the footer within the LEB's final bank page. The page is asked about only when
    // the other tests pass.
    if (offset > index || tessela_bank_page_bytes_left(channel, channel->append_point) < area || !last_page ||
        !tessela_page_open(channel)) {
        give_back(pool_of(channel, IOC_POOL_FOOTERS), slot);
        channel->index_footer_slot = -1;
        return;
    }
    eb_info* info = tessela_eb_info(channel, leb);
    if (info) info->indexed_packets = get16(block, EB_FOOTER_OFF_CHUNK_COUNT) * get16(block, EB_FOOTER_OFF_PACKETS_PER_CHUNK);
    // The block is built in its on-flash byte order already.
    request->flags |= TESSELA_REQ_IOC_B;
    request->ioc_slot_b = slot;
    channel->index_footer_slot = -1;
    // Pads with zeros from the append point up to the index offset, so that the footer starts
    // exactly there.
    tessela_zero_fill_advance(channel, request, index - offset);
    channel->bytes_written += area;
    const bool report = tessela_pktz_report_due(channel, request);
    const uint32_t words = tessela_do_issue_packetizer_command(channel, PKTZ_CMD_DATA, area, 0, 0, 0, report);
    tessela_request_charge(request, TESSELA_RES_PACKETIZER, words);
    tessela_pktz_note(channel, request, report);
    tessela_advance_append_point(channel, &channel->append_point, request, area);
    tessela_dma_ioc_slot(request, pool_of(channel, IOC_POOL_FOOTERS), (uint32_t)slot, area);
}

// On-flash size of the open chunk if it were written now. An empty chunk still counts its header
// here, although closing it would write nothing.
uint32_t tessela_index_open_chunk_bytes(const tessela_channel* channel) {
    const uint8_t* c = buffer_of((tessela_channel*)channel, IOC_POOL_CHUNKS, channel->index_chunk_slot);
    return c ? chunk_packets_of(channel, c) * channel->log_packet_bytes : 0u;
}

// Estimates the flash bytes to keep for chunks if this request is added. A push makes at most two
// entries, hence two per valid groomer slot, with one extra. With nothing used and nothing to add,
// the result is 0.
uint32_t tessela_index_room(const tessela_channel* channel, const tessela_request* request) {
    const uint8_t* c = buffer_of((tessela_channel*)channel, IOC_POOL_CHUNKS, channel->index_chunk_slot);
    if (!c) return 0;
    uint32_t entries = 0;
    if (request->data_op == TESSELA_DATA_PACKETS || (request->flags & TESSELA_REQ_ONE_ENTRY)) entries = 3;
    else if (request->flags & TESSELA_REQ_GROOMER) entries = 2 * groomer_request_valid_slots(request) + 1;
    const uint32_t used = get32(c, EB_CHUNK_OFF_COUNT), capacity = get32(c, EB_CHUNK_OFF_CAPACITY);
    const uint32_t total = used + entries;
    if (!total) return 0;
    uint32_t bytes;
    if (entries) {
        const uint32_t per = capacity > EB_CHUNK_MIN_FREE ? capacity - EB_CHUNK_MIN_FREE : 1u;
        // Allows 8 entries' worth of overhead for each chunk that may be needed. If 100 entries
        // are usable per chunk, a total of 250 needs 3 chunks and is counted as 274 entries.
        bytes = EB_CHUNK_ENTRY_BYTES * (total + 8 * ((total + per - 1) / per));
    } else {
        bytes = EB_CHUNK_ENTRY_BYTES * used + EB_CHUNK_HEADER_BYTES;
    }
    const uint32_t packet = channel->log_packet_bytes, usable = packet - (packet - channel->log_payload);
    // Rounds up to whole packets, where usable works out to the log payload, and returns their
    // full on-flash size with packet headers.
    return usable ? packet * ((bytes + usable - 1) / usable) : 0u;
}
