// Log entries: the 8-byte packet header, the opcodes with their on-media lengths, the map of system
// addresses above the user sectors, and the two per-EB notes this layer writes (LEB record, erase note).
#pragma once

#include <cstdint>

#include "store/log.h"

// nrv_log_opcode.
enum nrv_log_opcode {
    NRV_OP_EB_OPENER = 0x84,
    NRV_OP_EB_INDEX = 0x85,
    NRV_OP_CKPT_BEGIN = 0x87,
    NRV_OP_FORMAT_STAMP = 0x88,
    NRV_OP_MD_HEADER = 0x89,
    NRV_OP_MD_PAGE = 0x8A,
    NRV_OP_CKPT_END = 0x8B,
    NRV_OP_PACKET_OPAQUE = 0x8E,
    NRV_OP_PACKET_SINGLE = 0x8F,   // one packet, as the scan treats it
    NRV_OP_USER = 0x90,            // 0x90-0x9F
    NRV_OP_SYSTEM = 0xA0,          // 0xA0-0xAF
    NRV_OP_SPACE_PAD = 0xF3,       // sync pad
    NRV_OP_SPACE_ZERO = 0xF7,      // zero fill
    NRV_OP_HEADER_FILL = 0xFA,
    NRV_OP_UNSIZED = 0xFB,         // returned as an entry, with no size
    NRV_OP_ERASED = 0xFF,
};

#define NRV_OP_CLASS_MASK 0xF0u
// 0x9x and 0xAx are classed by their upper four bits; other opcodes stand for themselves.
inline uint8_t nrv_log_opcode_class(uint8_t op) {
    const uint8_t high = (uint8_t)(op & NRV_OP_CLASS_MASK);
    return (high == NRV_OP_USER || high == NRV_OP_SYSTEM) ? high : op;
}
inline bool nrv_log_opcode_is_space(uint8_t op) { return op == NRV_OP_SPACE_PAD || op == NRV_OP_SPACE_ZERO; }

// Fixed entry lengths (header included).
#define NRV_CKPT_NOTE_BYTES 40u
#define NRV_CKPT_END_BYTES 48u

// nrv_packet_header: opcode, LBA bits 48-55, bits 32-47 (u16), bits 0-31 (u32), little-endian.
#define NRV_HDR_OFF_OPCODE 0u
#define NRV_HDR_OFF_LBA_HIGH 1u
#define NRV_HDR_OFF_LBA_MID 2u
#define NRV_HDR_OFF_LBA_LOW 4u
#define NRV_LBA_BITS 56u
#define NRV_LBA_MASK ((1ull << NRV_LBA_BITS) - 1)
#define NRV_USER_LBA_LIMIT (1ull << 48)

struct nrv_packet_header {
    uint8_t opcode;
    uint64_t lba;   // 56 bits
};

void nrv_packet_header_encode(uint8_t* out, uint8_t opcode, uint64_t lba);
nrv_packet_header nrv_packet_header_decode(const uint8_t* in);

// Little-endian field access of on-media records, so no structure is laid over a buffer.
inline void nrv_put16(uint8_t* p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
inline void nrv_put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
inline void nrv_put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
inline uint16_t nrv_get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t nrv_get32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t nrv_get64(const uint8_t* p) { return (uint64_t)nrv_get32(p) | (uint64_t)nrv_get32(p + 4) << 32; }

// nrv_system_lba.
#define NRV_SLBA_TREE_NODE_IDS 0xefffff00000000ull
#define NRV_SLBA_SYS_RANGE 0xffffff00000000ull
#define NRV_SLBA_VSU_DESCRIPTORS 0xfffffffaf5c000ull
#define NRV_SLBA_EB_INDEX_TAG 0xfffffffaf60000ull    // + EB
#define NRV_SLBA_DIGEST_IDS 0xfffffffaf70000ull
#define NRV_SLBA_VBM 0xfffffffef70000ull
#define NRV_SLBA_PPS 0xfffffffff70000ull
#define NRV_SLBA_INFO_RECORD_IDS 0xfffffffff90000ull
#define NRV_SLBA_LEB_RECORD 0xfffffffffc0000ull      // + EB
// LEB records span 0x10000 LBAs: readers take the EB from the low 16 bits, so an LBA beyond the span
// would alias another EB's record.
#define NRV_LEB_RECORD_SPAN 0x10000ull
#define NRV_SLBA_OPENER_TAG 0xfffffffffe0000ull      // + EB
#define NRV_SLBA_CKPT_END 0xfffffffffb4000ull
#define NRV_SLBA_MD_HEADER 0xfffffffffb8000ull
#define NRV_SLBA_CKPT_BEGIN 0xfffffffffbc000ull
#define NRV_SLBA_TREE_ROOTS 0xffffffffff6e30ull
#define NRV_SLBA_ERASE_NOTE 0xffffffffff79d0ull
#define NRV_SLBA_TRIM_NOTE 0xffffffffff79e0ull
#define NRV_SLBA_ATOMIC_NOTE 0xffffffffff79f0ull
#define NRV_SLBA_INDEX_CHUNKS 0xffffffffff7a00ull

// LEB record and erase note: 88 bytes each, one system packet, header included.
#define NRV_NOTE_BYTES 88u
#define NRV_LEB_REC_OFF_ERASE_COUNT 8u
#define NRV_LEB_REC_OFF_WRITE_TIME 12u
#define NRV_LEB_REC_OFF_MASKS 24u
#define NRV_EN_OFF_BEFORE 9u
#define NRV_EN_OFF_EB 10u
#define NRV_EN_OFF_ERASE_COUNT 16u
#define NRV_EN_OFF_WRITE_TIME 20u
#define NRV_EN_OFF_MASKS 24u
#define NRV_PLANE_MASKS 16u   // bank 0 plane 0, bank 0 plane 1, ... bank 7 plane 1

// The LEB record's append flags are the caller's or-ed with this; its request is marked 0x480.
#define NRV_LEB_RECORD_APPEND_FLAGS 0x2u
#define NRV_LEB_RECORD_REQ_FLAGS 0x480ull

struct nrv_erase_note {
    uint8_t before;                      // 1 "EN 1" before the erase, 0 "EN 2" after it
    uint16_t eb;
    uint32_t erase_count;
    uint32_t write_time;
    uint32_t masks[NRV_PLANE_MASKS];     // EN 1 only
};

// Field by field between the note and its 88 media bytes: writing fills all of them (header included),
// reading takes the fields from byte 8 on.
void nrv_erase_note_copy(uint8_t* media, nrv_erase_note* note, bool to_media);
// The LEB record of an EB into 88 bytes (its erase count + 1 when written right after an erase).
void nrv_leb_record_build(tessela_channel* channel, uint16_t eb, bool just_erased, uint8_t* out);

// Synchronous writes of the notes; 0, the request's status, or -12 when no request could be had.
int nrv_log_write_leb_record(nrv_log_io_target* target, uint16_t eb, bool just_erased, uint32_t flags);
int nrv_erase_note_write(nrv_log_io_target* target, uint16_t eb, bool before, uint32_t flags);

#define NRV_MSG_UNKNOWN_ENTRY "%s: unknown entry 0x%x seen in log @%d+%d\n"

// The on-media length of an entry, header included, for a log of this geometry: 0, or -22 for an
// opcode without a size (0xFB, 0x00, any unknown one). The reader, the scans and the checkpoint's
// search all step with it, so 0x84 (H) and 0x8F (one packet) are stepped over alike everywhere.
int nrv_log_opcode_size(const nrv_log* log, uint8_t opcode, uint32_t* length);
