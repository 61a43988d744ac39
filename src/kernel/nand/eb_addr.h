// Erase-block address arithmetic: LEB byte offsets, bank-interleaved page positions, raw and data byte
// counts and physical pads, from the channel's geometry and the LEB-map rows.
#pragma once

#include <cstdint>

#include "common/channel.h"

#define TESSELA_LEB_NONE 0xFFFFu

// tessela_leb_addr (tessela_channel.h): bits 0-31 byte offset in the LEB, bits 32-47 LEB number.
inline tessela_leb_addr tessela_leb_addr_make(uint16_t leb, uint32_t offset) {
    return ((uint64_t)leb << 32) | offset;
}
inline uint16_t tessela_leb_addr_leb(tessela_leb_addr address) { return (uint16_t)(address >> 32); }
inline uint32_t tessela_leb_addr_offset(tessela_leb_addr address) { return (uint32_t)address; }

// A page position; packed into a u64 in field order from the low bits.
struct tessela_leb_pos {
    uint16_t leb;
    uint16_t page;      // bank-interleaved: stripe x banks + bank
    uint32_t offset;    // byte offset in that page (data or raw, as the caller counts)
};
static_assert(sizeof(tessela_leb_pos) == 8);

inline uint64_t tessela_leb_pos_pack(tessela_leb_pos pos) {
    return (uint64_t)pos.leb | ((uint64_t)pos.page << 16) | ((uint64_t)pos.offset << 32);
}
inline tessela_leb_pos tessela_leb_pos_unpack(uint64_t packed) {
    return tessela_leb_pos{(uint16_t)packed, (uint16_t)(packed >> 16), (uint32_t)(packed >> 32)};
}

// The packet format of an append or a read, as copied from the caller's format record.
struct tessela_packet_format {
    uint32_t header_area_bytes;     // reserved for the EB opener at the start of an EB
    uint32_t index_area_bytes;
    uint32_t payload_bytes;         // per packet
    uint32_t packet_bytes;          // on flash, header included
};
static_assert(sizeof(tessela_packet_format) == 16);

// Pages of the LEB counted over all banks: a reduced EB loses its last-word-line pages unless it is a
// LEB-map copy, its row is full-size, or it has no row.
uint32_t tessela_leb_pages(tessela_channel* channel, uint32_t leb);
// Data bytes of the LEB (stripe x whole stripes); cached in the EB info entry. 0 for LEB 0xffff.
uint32_t tessela_leb_size(tessela_channel* channel, uint32_t leb);
// Data (or raw) bytes of the page's bank page; 0 without a row.
uint32_t tessela_leb_bank_page_bytes(tessela_channel* channel, uint32_t leb, uint32_t page);
uint32_t tessela_leb_bank_page_raw_bytes(tessela_channel* channel, uint32_t leb, uint32_t page);
// Data bytes of one plane of the bank page; -22 for a LEB without a row.
int64_t tessela_leb_plane_data_bytes(tessela_channel* channel, uint32_t leb, uint32_t bank, bool second_plane);
// LEB byte offset where the page starts; 0 for LEB 0xffff.
uint32_t tessela_leb_page_offset(tessela_channel* channel, uint32_t leb, uint32_t page);

// The page position of a LEB byte offset. -22 for a LEB whose stripe is 0 (none, unmapped, or every
// bank without data pads): it has no positions.
int tessela_leb_offset_split(tessela_channel* channel, tessela_leb_addr address, tessela_leb_pos* pos);
// Position (data offset) to address; the page's data bytes too when asked.
tessela_leb_addr tessela_leb_pos_to_offset(tessela_channel* channel, tessela_leb_pos pos, uint32_t* page_bytes);
// Position whose offset counts raw bytes to the address in data bytes; -22 for a LEB without a stripe.
int tessela_leb_raw_pos_to_offset(tessela_channel* channel, tessela_leb_pos pos, tessela_leb_addr* address);

// Moves a position forward by n data (raw) bytes: 0, or -22 when it would pass the LEB's last page; the
// position then stays at the last page boundary reached.
int tessela_leb_pos_advance(tessela_channel* channel, tessela_leb_pos* pos, uint32_t n);
int tessela_leb_pos_advance_raw(tessela_channel* channel, tessela_leb_pos* pos, uint32_t n);

// The physical pad holding raw byte `byte` after the position (raw offset): pad + total pads x planes x
// bank, the bank's parity pad standing in for substituted_pad. *pad_page gets the pad's column. -22
// when there is no pad: a bank without data pads, or a byte beyond the LEB.
int tessela_leb_offset_to_pad(tessela_channel* channel, tessela_leb_pos pos, uint32_t byte, int32_t substituted_pad,
                              uint32_t* pad_page);

// Moves an append address forward by n packets, taking further LEBs from the client's next-LEB
// operation when the packets do not fit: 0; -25 without a client or next-LEB operation; -22 for a
// format without a packet size; -28 when a new LEB has no room for a packet; or the client's error.
int tessela_advance_append_address(tessela_channel* channel, const tessela_packet_format* format,
                                   tessela_leb_addr* address, uint32_t n);

// Marks pad position p = (bank x planes + plane) x total pads + pad of the LEB failed in its EB info
// entry and counts it against (bank, pad).
void tessela_mark_pad_failed(tessela_channel* channel, uint32_t leb, uint32_t position);
// The same with a status of the caller's: the pad takes it when it is more severe than what it has.
void tessela_mark_pad_status(tessela_channel* channel, uint32_t leb, uint32_t position, uint8_t status);
