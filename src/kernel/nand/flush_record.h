// Flush records: the ring of pages of the append point from the moment the append point enters them until
// the card reports them programmed, the flushes they ask for, the sync that pads a partly filled page,
// and reads held back until the data they want has left the card's write buffer.
#pragma once

#include <cstdint>

#include "common/channel.h"
#include "nand/eb_addr.h"
#include "nand/hcq.h"

struct tessela_request;

#define TESSELA_FLUSH_RECORDS 128u

struct tessela_flush_record {
    tessela_flush_program program;  // LEB, physical page, flush note and the record's resources
    uint16_t logical_page;          // bank-interleaved page index in the LEB
    uint16_t bank;                  // physical page modulo banks
    uint32_t page_bytes;            // data bytes of the page
    uint32_t page_offset;           // LEB byte offset where the page begins
    uint8_t failed;
    uint8_t completed;
    uint8_t put;
    uint32_t tag;                   // the bank command tag given when the flush was asked for
    uint32_t program_bytes;
    uint32_t sequence;
    uint64_t request_us;
    uint8_t failure_mask[TESSELA_PAD_POSITIONS / 8];
};

// What a record takes from the request that opens it.
#define TESSELA_FLUSH_RES_FLUSH_PAGES 1u
#define TESSELA_FLUSH_RES_BANK_CMD 2u
#define TESSELA_FLUSH_RES_PACKETIZER 2u
#define TESSELA_FLUSH_RES_BANK_PARAM 10u
#define TESSELA_FLUSH_RES_BANK_PARAM_MODE0 5u   // NAND program mode 0

#define TESSELA_FLUSH_REQUEST 55u              // 0xD0C: flush the oldest armed page
#define TESSELA_REG_FLUSH_REQUEST 0xD0Cu
#define TESSELA_REG_PKTZ_CMD 0x300u
#define TESSELA_REG_DPKT_CMD 0x340u
#define TESSELA_FLUSH_PAGES_PKTZ 0x10000001u
#define TESSELA_FLUSH_PAGES_DPKT 0x10000003u
#define TESSELA_FLUSH_PAGES_UNIT 4096u

#define TESSELA_SYNC_DEADLINE_2MS_US 2000ull
#define TESSELA_SYNC_DEADLINE_100MS_US 100000ull

#define TESSELA_MSG_OUT_OF_FLUSH_RECORDS "%s: out of flush records.\n"
#define TESSELA_LABEL_AVAILABLE "Available resources"
#define TESSELA_LABEL_MAX "Max resources"
#define TESSELA_MSG_RELEASED_FAILED "%s: released RBW request failed validation.\n"
#define TESSELA_MSG_ALREADY_PUT "%s: flush record already put!\n"

// The record for the page of position; 0, or -28 for LEB 0xffff or a full ring (then the channel
// fails: a page without a record would never be flushed).
int tessela_take_flush_record(tessela_channel* channel, tessela_request* request, tessela_leb_pos position);
// Moves the append point by bytes, opening and filling pages: 0 or the error of a record that could
// not be taken (the append point then stays at the last page boundary reached).
int tessela_advance_append_point(tessela_channel* channel, tessela_leb_addr* append_point, tessela_request* request,
                                 uint32_t bytes);
void tessela_sync_open_page(tessela_channel* channel, tessela_request* request);
void tessela_request_flush(tessela_channel* channel);
void tessela_request_needed_flushes(tessela_channel* channel);
// From the completion ring, for a bank completion count.
void tessela_complete_bank_flushes(tessela_channel* channel, uint32_t bank, uint32_t count);
void tessela_put_flush_record(tessela_channel* channel, tessela_flush_record* record);
void tessela_wait_flushes(tessela_channel* channel);
void tessela_request_sync(tessela_channel* channel, tessela_request* request);
bool tessela_read_waits_for_flush(tessela_channel* channel, tessela_request* request);
// Flush-pages words for bytes, through the depacketizer or the packetizer: the number of words.
uint32_t emit_flush_pages_command(tessela_channel* channel, uint32_t bytes);
uint32_t tessela_emit_flush_pages(tessela_channel* channel, uint32_t bytes);
void tessela_mark_pad_flush_failed(tessela_channel* channel, uint32_t leb, uint32_t position);

// Index arithmetic of the ring.
inline uint32_t tessela_flush_next(uint32_t index) { return (index + 1) % TESSELA_FLUSH_RECORDS; }
inline uint32_t tessela_flush_prev(uint32_t index) { return (index + TESSELA_FLUSH_RECORDS - 1) % TESSELA_FLUSH_RECORDS; }
// A page is open while records are reserved past the needed ones.
bool tessela_page_open(const tessela_channel* channel);
