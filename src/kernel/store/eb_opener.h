// The erase-block opener: the 16,584-byte record at the header unit of every EB that says which log the
// EB belongs to and where it stands; building and reading it, the check that all openers describe one
// log, and the two passes over a channel's openers (attach, channel start).
#pragma once

#include <cstdint>

#include "common/channel.h"
#include "store/log.h"

#define NRV_OPENER_BYTES 16584u
#define NRV_OPENER_VERSION 0x0500u
#define NRV_OPENER_VERSION_MIN 5u
#define NRV_OPENER_VERSION_LIMIT 1536u       // versions from here on are not ours
#define NRV_OPENER_VERSION_PLANE_FLAGS 1024u // the EB flags are meaningful from here on
#define NRV_OPENER_WORD 0x05000201u          // bytes 8-11 as one u32
#define NRV_OPENER_FILL 0xFAu
#define NRV_OPENER_NV_AREA 200u
#define NRV_OPENER_NV_BYTES 16384u
#define NRV_OPENER_MAX_SECTOR 65536u         // larger sectors than this come only from damage
#define NRV_OPENER_MAX_FAST_RESCAN 2u        // the highest fast rescan support level a log has

// Offsets in the record.
#define NRV_OPN_OPCODE 0u
#define NRV_OPN_ONE_A 8u
#define NRV_OPN_EB_FLAGS 9u
#define NRV_OPN_VERSION 10u
#define NRV_OPN_HEADER_AREA 12u
#define NRV_OPN_ERASE_COUNT 16u
#define NRV_OPN_WRITE_TIME 20u
#define NRV_OPN_EB_UNDER_ERASE 24u
#define NRV_OPN_MASKS 28u
#define NRV_OPN_ONE_B 104u
#define NRV_OPN_FAST_RESCAN 105u
#define NRV_OPN_FEATURES 106u
#define NRV_OPN_FORMAT_WORD 108u
#define NRV_OPN_VOLUME_ID 112u
#define NRV_OPN_SECTOR_SIZE 128u
#define NRV_OPN_INDEX_AREA 132u
#define NRV_OPN_CAPACITY 136u
#define NRV_OPN_EXTRA_SECTORS 144u
#define NRV_OPN_ONE_C 168u
#define NRV_OPN_FORMAT_FLAGS 169u
#define NRV_OPN_LOG_ID 170u
#define NRV_OPN_SEQUENCE 176u

#define NRV_OPENER_FLAG_REDUCED 0x1u
#define NRV_OPENER_FLAG_PLANE_LAYOUT 0x2u
#define NRV_OPENER_FEATURE_PTRIM 0x1u
#define NRV_OPENER_FEATURE_ATOMIC 0x2u
#define NRV_OPENER_FORMAT_CACHE 0x1u
#define NRV_OPENER_FORMAT_SPARSE 0x4u
#define NRV_LOG_ID_DATA 1u
#define NRV_LOG_DESC_SLOTS 4u

// The record in memory; its NV area stays in the media buffer.
struct nrv_eb_opener {
    uint8_t opcode;                      // 0x84; 0xFF erased
    uint64_t tag;                        // 0xfffffffffe0000 + EB
    uint8_t eb_flags;
    uint16_t version;
    uint32_t header_area;
    uint32_t erase_count;
    uint32_t write_time;
    uint32_t eb_under_erase;
    uint32_t masks[16];
    uint8_t fast_rescan;
    uint16_t features;
    uint32_t format_word;
    uint8_t volume_id[16];
    uint32_t sector_size;
    uint32_t index_area;
    uint64_t capacity;
    uint32_t extra_sectors;
    uint8_t format_flags;
    uint16_t log_id;
    uint64_t sequence;
};

// Field by field between the record's media bytes and its in-memory form.
void nrv_eb_opener_decode(const uint8_t* media, nrv_eb_opener* out);
void nrv_eb_opener_encode(const nrv_eb_opener* in, uint8_t* media);
// The write time of an opener: seconds since 1970 from the system time, kept modulo 2^32.
uint32_t nrv_eb_write_time_now(void);

// The header area of eb into buffer (H bytes): fill, media header, a fresh record with the EB's erase
// count, write time, reduced mark and plane masks; *out gets the record for the caller's log fields,
// which nrv_eb_opener_encode then writes at the header unit.
int nrv_eb_opener_build(tessela_channel* channel, uint8_t* buffer, uint16_t eb, const nrv_log_geometry* geometry,
                        nrv_eb_opener* out);
// Reads the header area of eb into buffer (H bytes) and decodes the record; opcode 0xFF for an erased
// EB. -1024 when the EB's media header is unreadable; a read error as it is.
// Whether a log can have sectors of s bytes (its openers are read back only then).
bool nrv_log_sector_size_ok(uint32_t s);
int nrv_eb_opener_read(tessela_channel* channel, uint8_t* buffer, uint16_t eb, nrv_eb_opener* out, bool read_flag);
// Bytes a buffer for one opener read needs.
uint32_t nrv_eb_opener_buffer_bytes(tessela_channel* channel);

#define NRV_MSG_EBH_PARTLY_WRITTEN "%s: EB %d has no header but written pages; erasing it\n"
#define NRV_MSG_EBH_READ_FAILED "%s: failed in reading eb headers at EB %d, corrupt eb header (read failed).\n"
#define NRV_MSG_EBH_BOGUS "%s: failed in reading eb headers at EB %d, corrupt eb header (bogus opcode 0x%x)\n"
#define NRV_MSG_EBH_VERSION "%s: unsupported format version %d\n"
#define NRV_MSG_EBH_TOO_MANY "%s: failed in reading eb headers at EB %d, too many logs in channel\n"
#define NRV_MSG_EBH_MATCH \
    "%s: failed in reading eb headers at EB %d, corrupt eb header (nrv_match_or_add_log_info failed)\n"
#define NRV_MSG_BAD_LOG_ID "EB %d has invalid log_id: %d\n"
#define NRV_MSG_EBO_MISMATCH "EB %d has EBO number mismatch: %d\n"
#define NRV_MSG_INCOMPLETE_FORMAT "%s: Possible incomplete format detected.\n"
#define NRV_MSG_NO_LOG_ROOM "Too many logs in channel, no room for log id: %d\n"
#define NRV_MSG_EXISTING_LOG "Existing log %d id: %d\n"
#define NRV_MSG_SECTOR_MISMATCH "eb %d had sector size mismatch\n"
#define NRV_MSG_CAPACITY_MISMATCH "eb %d had capacity mismatch\n"
#define NRV_MSG_CACHE_MISMATCH "eb %d had cache format mismatch\n"
#define NRV_MSG_SPARSE_MISMATCH "eb %d had sparse format mismatch\n"
#define NRV_MSG_VOLUME_MISMATCH "eb %d had volume id mismatch\n"

// Whether every page of eb that starts at or after offset reads erased: 1 when so, 0 when a page holds
// data or does not read back, a negative error number when no buffer could be had. A page a cut tore
// is the last the EB holds only when nothing after it was programmed.
// Whether page p of the EB reads erased (a failed read counts as written); buf holds capacity bytes.
int nrv_eb_page_erased(tessela_channel* channel, uint16_t eb, uint32_t p, uint8_t* buf, uint32_t capacity);
int nrv_eb_erased_from(tessela_channel* channel, uint16_t eb, uint32_t offset);

#define NRV_MSG_EBH_TORN_OPEN "%s: EB %d has an unreadable opener and nothing the log acknowledged; erasing it\n"

// The attach pass over every EB: PROC and FUNC states, sequence numbers and the log description table
// (slot 0 is the data log's). 0, -22, -9 or -12.
int nrv_log_read_eb_headers(tessela_channel* channel, nrv_leb_info* table, nrv_log_desc* descs, bool read_flag);
int nrv_match_or_add_log_info(tessela_channel* channel, nrv_log_desc* descs, uint16_t eb, const nrv_eb_opener* record);
int nrv_log_check_log_info(const nrv_log_desc* slot, const nrv_eb_opener* record, uint16_t eb);
// The channel-start pass: erase counts, write times and pad masks from the openers. 0 or -12.
int nrv_log_load_eb_headers(tessela_channel* channel);
int nrv_log_load_eb_header(tessela_channel* channel, uint8_t* buffer, uint16_t eb);
