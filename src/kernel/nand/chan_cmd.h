// Channel commands: the prepare and issue slots of erase, append, read, masked page read, the three
// append-point requests and page program; the packetizer and depacketizer words they write, the page
// layouts of reads, the EB transitions of the append point.
#pragma once

#include <cstdint>

#include "common/channel.h"
#include "nand/eb_addr.h"

struct tessela_request;
struct tessela_dma_cursor;

// Packetizer (and depacketizer) registers, page offsets.
#define CHAN_REG_PKTZ_CMD 0x300u
#define CHAN_REG_PKTZ_HDR_LBA 0x308u
#define CHAN_REG_PKTZ_HDR_OP 0x30Cu
#define CHAN_REG_DPKT_CMD 0x340u
#define CHAN_REG_DPKT_HDR_LBA 0x348u
#define CHAN_REG_DPKT_HDR_OP 0x34Cu
#define CHAN_REG_DPKT_LAYOUT 0x1558u
#define CHAN_REG_DPKT_DATA_PADS 0x1588u
#define CHAN_REG_DPKT_OFFSET 0x158Cu

// Command word: kind | count << 3 | unit (8-byte words) << 18 | bit 28 | report << 31.
#define CHAN_WORD_FIXED 0x10000000u
#define CHAN_WORD_REPORT 0x80000000u
#define CHAN_WORD_COUNT_SHIFT 3
#define CHAN_WORD_UNIT_SHIFT 18
#define CHAN_SPLIT_BYTES 4096u           // lengths are cut into 4 KiB units and a rest
#define CHAN_UNIT 8u                     // every length is a multiple of it
#define CHAN_LARGEST_TRANSFER (CHAN_UNIT * 0xFFFFFFull)
#define CHAN_PACKET_HEADER_BYTES 8u
#define CHAN_REPORT_SPACING 9u           // a report once the counter is above this

// Packetizer kinds on the wire.
#define PKTZ_KIND_DATA 0u
#define PKTZ_KIND_ZERO 1u
#define PKTZ_KIND_PACKETS 2u
// The kinds callers of tessela_do_issue_packetizer_command name.
#define PKTZ_CMD_DATA 1u
#define PKTZ_CMD_ZERO 2u
#define PKTZ_CMD_PACKETS 3u

// Depacketizer kinds on the wire, and the request-side numbers that name them.
#define DPKT_KIND_DATA 0u
#define DPKT_KIND_ZEROS 1u
#define DPKT_KIND_PACKETS 2u
#define DPKT_KIND_SKIP 3u
#define DPKT_CMD_DATA 1u
#define DPKT_CMD_SKIP 2u
#define DPKT_CMD_PACKETS 3u
#define DPKT_CMD_ZEROS 4u

#define DPKT_OFFSET_MASK 0x7Fu
#define DPKT_VALIDATE 0x40000000u
#define DPKT_VALIDATE_END 0x80000000u

#define CHAN_OPCODE_MIXED 0x8u           // header opcode bit of a mixed (atomic) chain's packets
#define CHAN_LBA_LOW_SPAN 0x100000000ull // a packet run never crosses a multiple of this in its LBAs
#define CHAN_MAX_READ_PACKETS 2048u
#define CHAN_MASK_BITS 1024u             // bits of a masked read's packet mask

// Interface modes whose plane reads are stretched to the bus hold.
#define CHAN_IFACE_TOGGLE 1u
#define CHAN_IFACE_NVDDR 2u
#define CHAN_BUS_HOLD_STRETCH 20u

// Messages.
#define CHAN_MSG_ERASE_UNMAPPED "%s: attempt to erase unmapped LEB %u\n"
#define CHAN_MSG_BAD_PKTG "bad pktg:"
#define CHAN_MSG_NO_OPCODE "%s: APPEND without opcode\n"
#define CHAN_MSG_APPEND_TOO_BIG "%s: Append failed - size %u greater than max %u\n"
#define CHAN_MSG_APPEND_ZERO "%s: append message failed - bad size (zero)\n"
#define CHAN_MSG_APPEND_ALIGN "%s: append %s failed - bad size alignment (%d)\n"
#define CHAN_MSG_NO_APPEND_POINT "%s: append %s failed - no append point set\n"
#define CHAN_MSG_APPEND_RAM "%s: append failed - size on NAND %d > size of RAM %d buffers\n"
#define CHAN_MSG_APPEND_MAP "%s: failed to map append request\n"
#define CHAN_MSG_APPEND_PAST_EB "%s: append of %u bytes at %u+%u passes the end of the EB's last page\n"
#define CHAN_MSG_UNSUPPORTED "%s: unsupported command %u in %s.\n"
#define CHAN_MSG_READ_BAD_OP "%s: read has bad op type %s.\n"
#define CHAN_MSG_READ_BAD_SIZE "%s: read %s failed - bad size (%d)\n"
#define CHAN_MSG_READ_ALIGN "%s: read %s failed - bad size alignment (%d)\n"
#define CHAN_MSG_READ_TOO_BIG "%s: read message failed - bad size %d greater than max %d\n"
#define CHAN_MSG_READ_UNMAPPED "%s Read request failed - LEB %d not mapped\n"
#define CHAN_MSG_READ_OFFSET "%s Read request failed - invalid offset %d\n"
#define CHAN_MSG_READ_RAM "%s: read failed - size on NAND %d > size of RAM buffers %d\n"
#define CHAN_MSG_READ_PAST_LEB "%s: read of %u bytes at %u+%u passes the end of the LEB\n"
#define CHAN_MSG_SPANS_LEBS "%s: read of %u bytes from %u:%u:%u spans LEBs.\n"
#define CHAN_MSG_MASKED_UNMAPPED "%s masked page read request failed - LEB %d not mapped\n"
#define CHAN_MSG_MASKED_ALIGN "%s: masked page read request failed: read is not page aligned.\n"
#define CHAN_MSG_MASKED_NO_MASK "%s: masked page read request must specify valid packet mask.\n"
#define CHAN_MSG_SAP_UNMAPPED "%s: SET_APPEND_POINT failed - LEB %d not mapped\n"
#define CHAN_MSG_SAP_OFFSET "%s: SET_APPEND_POINT failed - invalid offset %d\n"
#define CHAN_MSG_SAP_PAGE "%s: SET_APPEND_POINT failed -- invalid offset %d -- must be at page boundary\n"
#define CHAN_MSG_NON_ALIGNED \
    "non-aligned request: offset=%d page size=%d page offset %d chunk size=%d chunk offset=%d\n"
#define CHAN_MSG_PP_PACKETS "%s Page program request failed - packet writes not supported.\n"
#define CHAN_MSG_PP_UNMAPPED "%s Write request failed - LEB %d not mapped.\n"
#define CHAN_MSG_PP_START "%s Page program request failed - address %d+%d not on a page boundary.\n"
#define CHAN_MSG_PP_INSIDE "%s Page program request failed - address %d+%d not inside erase block.\n"
#define CHAN_MSG_PP_END "%s Page program request failed - end address %d+%d not aligned to a page boundary.\n"
#define CHAN_MSG_NO_HEADER_BUFFERS "%s: out of EB header buffers -- failing channel\n"
#define CHAN_MSG_OUT_OF_SPACE "%s: Out of space for request (%d) (transition started at %d+%d)\n"

// Channel-command state to its starting values (no open chunk or footer, no carry).
void tessela_chan_cmd_init(tessela_channel* channel);

// Where the EB's data area ends and its index area begins, from the log geometry words; the LEB's
// data bytes without a log geometry. Cached in the EB info entry.
uint32_t nrv_eb_index_offset(tessela_channel* channel, uint32_t leb);

// Erase and append.
int tessela_prepare_erase(tessela_channel* channel, tessela_request* request);
void tessela_issue_erase(tessela_channel* channel, tessela_request* request);
int tessela_validate_append(tessela_channel* channel, tessela_request* request);
int tessela_prepare_append(tessela_channel* channel, tessela_request* request);
void tessela_issue_append(tessela_channel* channel, tessela_request* request);
// Reservation of an append of b on-flash bytes (b = 0 for the append-point requests).
void tessela_reserve_append(tessela_channel* channel, tessela_request* request, uint32_t bytes);
// The most 4 KiB pages of data, up to pages, that one append may carry within the channel's resources.
uint32_t tessela_append_pages_limit(tessela_channel* channel, uint32_t pages);

// Command words of n bytes of one kind in 4 KiB units and a rest, the report on the last: the number.
uint32_t tessela_emit_split_words(tessela_channel* channel, uint32_t reg, uint32_t kind, uint32_t bytes, bool report);
// Packetizer words: the number emitted (0 for an unsupported kind).
uint32_t tessela_do_issue_packetizer_command(tessela_channel* channel, uint32_t kind, uint32_t bytes,
                                             uint32_t packet_bytes, uint8_t opcode, uint64_t lba, bool report);
void tessela_packetize_with_headers(tessela_channel* channel, tessela_request* request, uint8_t opcode,
                                    uint64_t first_lba, uint32_t bytes, uint32_t packets, bool report, bool last_apart);
void tessela_zero_fill(tessela_channel* channel, tessela_request* request, uint32_t bytes, bool report);
void tessela_zero_fill_advance(tessela_channel* channel, tessela_request* request, uint32_t bytes);
// Data bytes left in the bank page of the address.
uint32_t tessela_bank_page_bytes_left(tessela_channel* channel, tessela_leb_addr position);
// Whether the next packetizer word reports, for a caller that allows it.
bool tessela_pktz_report_due(tessela_channel* channel, tessela_request* request);
// Counts a packetizer word emitted with or without a report and stamps the request.
void tessela_pktz_note(tessela_channel* channel, tessela_request* request, bool report);

// Reads.
int tessela_prepare_read(tessela_channel* channel, tessela_request* request);
int tessela_prepare_masked_read(tessela_channel* channel, tessela_request* request);
void tessela_issue_read(tessela_channel* channel, tessela_request* request);
void tessela_issue_masked_read(tessela_channel* channel, tessela_request* request);
uint32_t tessela_issue_depacketizer_command_no_req(tessela_channel* channel, const tessela_packet_format* format,
                                                   uint32_t kind, uint64_t lba, uint32_t bytes, uint8_t opcode);
void tessela_depacketize_checked(tessela_channel* channel, tessela_request* request, uint64_t first_lba,
                                 uint32_t bytes, uint8_t opcode);
// From the request's position (raw in-page offset) for raw bytes: 0 or -22.
int tessela_read_pages(tessela_channel* channel, tessela_request* request, uint32_t raw_bytes);
// The read_layout hook: the depacketizer layout of one page read (raw offset and bytes in the page).
int tessela_read_layout(tessela_channel* channel, tessela_request* request, uint16_t leb, uint16_t page,
                        uint32_t offset, uint32_t bytes, struct tessela_read_layout* layout);
void tessela_reserve_page_read(tessela_channel* channel, tessela_request* request, uint32_t bank);
void tessela_pick_rebuild_pad(tessela_channel* channel, tessela_request* request, uint32_t bank, uint32_t leb);
// Raw in-page offset of a data in-page offset, and data bytes of whole raw chunks: the one place where
// the two units meet.
uint32_t tessela_raw_offset(const tessela_channel* channel, uint32_t data_offset);
uint32_t tessela_data_bytes_of_raw(const tessela_channel* channel, uint32_t raw_bytes);

// Append points, EB transitions and page program.
int tessela_prepare_append_point(tessela_channel* channel, tessela_request* request);
int tessela_prepare_page_program(tessela_channel* channel, tessela_request* request);
void tessela_issue_set_append_point(tessela_channel* channel, tessela_request* request);
void tessela_issue_advance_append_point(tessela_channel* channel, tessela_request* request);
void tessela_issue_close_append_point(tessela_channel* channel, tessela_request* request);
void tessela_issue_page_program(tessela_channel* channel, tessela_request* request);
int tessela_close_append_eb(tessela_channel* channel, tessela_request* request, bool quick);
int tessela_open_next_append_eb(tessela_channel* channel, tessela_request* request, bool report_allowed);
