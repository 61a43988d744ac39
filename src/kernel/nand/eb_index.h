// The EB index: index chunks that list the packets appended into an EB, written into it as system
// packets while it fills, and the footer at the EB's index offset that says where the chunks are. The
// layouts here are on-flash formats, read back by the store's index reader.
#pragma once

#include <cstdint>

#include "common/channel.h"

struct tessela_request;

// Index modes of the channel.
#define EB_INDEX_MODE_NONE 0u
#define EB_INDEX_MODE_ALL 1u
#define EB_INDEX_MODE_SYSTEM 2u

// The index mode of a log formatted at a fast-rescan level: level 1 lists every packet (its EBs keep
// the sectors for it), level 2 the system packets only, level 0 none.
inline uint32_t tessela_index_mode_for_rescan(uint32_t level) {
    return level == 1 ? EB_INDEX_MODE_ALL : level == 2 ? EB_INDEX_MODE_SYSTEM : EB_INDEX_MODE_NONE;
}

// Footer (little-endian, zero beyond the fields; the block is the footer area long).
#define EB_FOOTER_OPCODE 0x85u
#define EB_FOOTER_LBA_BASE 0xFFFFFFFAF60000ull   // + EB
#define EB_FOOTER_OFF_OPCODE 0u
#define EB_FOOTER_OFF_LBA_HIGH 1u                // LBA bits 48-55
#define EB_FOOTER_OFF_LBA_MID 2u                 // bits 32-47
#define EB_FOOTER_OFF_LBA_LOW 4u                 // bits 0-31
#define EB_FOOTER_OFF_FLAGS 12u
#define EB_FOOTER_OFF_CHUNK_COUNT 18u
#define EB_FOOTER_OFF_PACKETS_PER_CHUNK 20u
#define EB_FOOTER_OFF_SLOT_COUNT 22u
#define EB_FOOTER_OFF_SLOTS 24u
#define EB_FOOTER_SLOTS 32u
#define EB_FOOTER_SLOT_BYTES 8u                  // u16 sequence, u16 packets, u32 EB offset
#define EB_FOOTER_BYTES (EB_FOOTER_OFF_SLOTS + EB_FOOTER_SLOTS * EB_FOOTER_SLOT_BYTES)
#define EB_FOOTER_INCOMPLETE 0x1u
#define EB_INDEX_AREA_BYTES 10016u               // rounded up to whole packets on the flash
static_assert(EB_FOOTER_BYTES == 280u);

// Chunk header (little-endian), then 8-byte entries.
#define EB_CHUNK_OPCODE 0xA0u
#define EB_CHUNK_LBA 0xFFFFFFFFFF7A00ull         // + packet of the chunk
#define EB_CHUNK_OFF_VERSION 0u                  // two bytes of 1
#define EB_CHUNK_OFF_EB 2u
#define EB_CHUNK_OFF_CAPACITY 8u
#define EB_CHUNK_OFF_COUNT 12u
#define EB_CHUNK_OFF_PACKET_BYTES 16u
#define EB_CHUNK_OFF_START 20u                   // append offset when the chunk was started
#define EB_CHUNK_OFF_SAVED_SLOT 24u              // the footer slot this chunk's sequence will overwrite
#define EB_CHUNK_OFF_SEQUENCE 32u
#define EB_CHUNK_OFF_HEADER_BYTES 34u
#define EB_CHUNK_OFF_NEXT_OFFSET 36u             // EB offset just after the last indexed packet
#define EB_CHUNK_HEADER_BYTES 40u
#define EB_CHUNK_ENTRY_BYTES 8u
#define EB_CHUNK_BUFFER_RESERVE 8184u            // of a chunk buffer not used for packets
#define EB_CHUNK_MIN_FREE 3u                     // entries a chunk keeps free before it is closed

// Entries.
#define EB_ENTRY_MARKER 0x8Cu                    // top byte; bits 32-47 count, 0-31 offset
#define EB_ENTRY_RUN_OPCODE 0x90u                // runs list packets of this opcode only
#define EB_ENTRY_RUN_MAX 128u
#define EB_ENTRY_LBA_MASK 0x00FFFFFFFFFFFFFFull

// System packets that index mode 2 lists: opcode class and LBA ranges.
#define EB_INDEX_SYSTEM_CLASS 0xA0u
#define EB_INDEX_VBM_LBA 0xFFFFFFFEF70000ull
#define EB_INDEX_VBM_SPAN 0x1000000ull
#define EB_INDEX_LEB_RECORD_LBA 0xFFFFFFFFFC0000ull
#define EB_INDEX_LEB_RECORD_SPAN 0x20000ull
#define EB_INDEX_NOTE_LBA 0xFFFFFFFFFF79D0ull
#define EB_INDEX_NOTE_SPAN 0x30ull
#define EB_INDEX_VSU_LBA 0xFFFFFFFAF5C000ull
#define EB_INDEX_VSU_SPAN 0x4000ull

#define EB_INDEX_MSG_NO_FOOTER "%s: out of footer resources -- no footer eb: %u\n"

// Packets a chunk of the pool's buffers holds, and the entries they have room for.
uint32_t tessela_index_chunk_packets(const tessela_channel* channel);
uint32_t tessela_index_chunk_capacity(const tessela_channel* channel);

void tessela_index_take_footer(tessela_channel* channel);
void tessela_index_start_chunk(tessela_channel* channel);
// Lists the request's packets from skip on, the first at position (a LEB address); closes the chunk
// after them when close is set, else starts the next one when it closed.
void tessela_index_add_request(tessela_channel* channel, tessela_request* request, uint32_t skip,
                               tessela_leb_addr position, bool close);
void tessela_index_close_chunk(tessela_channel* channel, tessela_request* request);
// The slot given back, -1 without an open chunk.
int32_t tessela_index_abandon_chunk(tessela_channel* channel);
int tessela_index_write_chunk(tessela_channel* channel, tessela_request* request, uint32_t packets,
                              tessela_leb_addr* position);
void tessela_index_write_footer(tessela_channel* channel, tessela_request* request);
// Adds the entries for packets at offset to the chunk (its buffer): packets x packet bytes.
uint32_t tessela_index_push(tessela_channel* channel, uint8_t* chunk, uint32_t offset, uint8_t opcode, uint64_t lba,
                            uint32_t packets);
bool tessela_index_system_packet(const tessela_channel* channel, uint8_t opcode, uint64_t lba);
// Bytes the open chunk's packets take on the flash; 0 without one.
uint32_t tessela_index_open_chunk_bytes(const tessela_channel* channel);
// Room the request's entries would need in the open chunk (0 without one).
uint32_t tessela_index_room(const tessela_channel* channel, const tessela_request* request);
