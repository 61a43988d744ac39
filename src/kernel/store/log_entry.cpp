// Log entries: the packet header, the entry sizes, and the two notes of an EB (LEB record, erase note)
// built byte by byte and written synchronously.
#include "store/log_entry.h"

#include <cstring>

#include "nand/lebmap_row.h"
#include "nand/request.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"

// Splits the 56-bit LBA into 8, 16 and 32 bits, most significant part first, though each part is
// itself little-endian. The LEB record of EB 5 has LBA 0xfffffffffc0005, so with opcode 0xA0 the
// bytes are A0 FF FF FF 05 00 FC FF. LBA bits 56 and up are dropped.
void nrv_packet_header_encode(uint8_t* out, uint8_t opcode, uint64_t lba) {
    out[NRV_HDR_OFF_OPCODE] = opcode;
    out[NRV_HDR_OFF_LBA_HIGH] = (uint8_t)(lba >> 48);
    nrv_put16(out + NRV_HDR_OFF_LBA_MID, (uint16_t)(lba >> 32));
    nrv_put32(out + NRV_HDR_OFF_LBA_LOW, (uint32_t)lba);
}

nrv_packet_header nrv_packet_header_decode(const uint8_t* in) {
    nrv_packet_header h;
    h.opcode = in[NRV_HDR_OFF_OPCODE];
    h.lba = (uint64_t)in[NRV_HDR_OFF_LBA_HIGH] << 48 | (uint64_t)nrv_get16(in + NRV_HDR_OFF_LBA_MID) << 32 |
            nrv_get32(in + NRV_HDR_OFF_LBA_LOW);
    return h;
}

// Opcodes are reduced to their class first, so 0x93 is sized like 0x90. On -22 the length is left
// unwritten, so callers must test the result before stepping.
int nrv_log_opcode_size(const nrv_log* log, uint8_t opcode, uint32_t* length) {
    const nrv_log_geometry* g = &log->geometry;
    switch (nrv_log_opcode_class(opcode)) {
    case NRV_OP_EB_OPENER: *length = g->header_area; return 0;
    case NRV_OP_EB_INDEX: *length = g->index_area; return 0;
    case NRV_OP_CKPT_BEGIN:
    case NRV_OP_MD_HEADER: *length = NRV_CKPT_NOTE_BYTES; return 0;
    case NRV_OP_FORMAT_STAMP:
    case NRV_OP_PACKET_OPAQUE:
    case NRV_OP_PACKET_SINGLE:
    case NRV_OP_USER:
    case NRV_OP_SYSTEM: *length = g->packet_bytes; return 0;
    // Metadata pages have their own geometry, so their length does not follow the sector size of
    // the data packets.
    case NRV_OP_MD_PAGE: *length = log->md_geometry.packet_bytes; return 0;
    case NRV_OP_CKPT_END: *length = NRV_CKPT_END_BYTES; return 0;
    // Fill entries are a bare header, so a reader steps through them 8 bytes at a time.
    case NRV_OP_SPACE_PAD:
    case NRV_OP_SPACE_ZERO:
    case NRV_OP_HEADER_FILL:
    case NRV_OP_ERASED: *length = NRV_PACKET_HEADER_BYTES; return 0;
    default: return -KNRV_EINVAL;
    }
}

// ---- Notes ----

void nrv_erase_note_copy(uint8_t* media, nrv_erase_note* note, bool to_media) {
    if (to_media) {
        // Clearing comes before the header is encoded, and gives the bytes no field covers, such
        // as byte 8, a fixed value. The masks fill the tail exactly: 24 + 16 x 4 = 88.
        memset(media, 0, NRV_NOTE_BYTES);
        nrv_packet_header_encode(media, NRV_OP_SYSTEM, NRV_SLBA_ERASE_NOTE);
        media[NRV_EN_OFF_BEFORE] = note->before;
        nrv_put16(media + NRV_EN_OFF_EB, note->eb);
        nrv_put32(media + NRV_EN_OFF_ERASE_COUNT, note->erase_count);
        nrv_put32(media + NRV_EN_OFF_WRITE_TIME, note->write_time);
        for (uint32_t i = 0; i < NRV_PLANE_MASKS; i++)
            nrv_put32(media + NRV_EN_OFF_MASKS + 4 * i, note->masks[i]);
        return;
    }
    // The opcode and LBA are not checked here, so the caller must already know that these bytes
    // are an erase note.
    note->before = media[NRV_EN_OFF_BEFORE];
    note->eb = nrv_get16(media + NRV_EN_OFF_EB);
    note->erase_count = nrv_get32(media + NRV_EN_OFF_ERASE_COUNT);
    note->write_time = nrv_get32(media + NRV_EN_OFF_WRITE_TIME);
    for (uint32_t i = 0; i < NRV_PLANE_MASKS; i++)
        note->masks[i] = nrv_get32(media + NRV_EN_OFF_MASKS + 4 * i);
}

void nrv_leb_record_build(tessela_channel* channel, uint16_t eb, bool just_erased, uint8_t* out) {
    memset(out, 0, NRV_NOTE_BYTES);
    nrv_packet_header_encode(out, NRV_OP_SYSTEM, NRV_SLBA_LEB_RECORD + eb);
    const eb_info* info = tessela_eb_info(channel, eb);
    const uint32_t count = info ? knrv_atomic_load(&info->erase_count) : 0;
    // An EB without an info entry counts as 0, so its record says 1 right after an erase and 0
    // otherwise.
    nrv_put32(out + NRV_LEB_REC_OFF_ERASE_COUNT, count + (just_erased ? 1 : 0));
    nrv_put32(out + NRV_LEB_REC_OFF_WRITE_TIME, info ? info->write_time : 0);
    const lebmap_row* row = lebmap_get_row(channel, eb);
    // The bank's one good mask is repeated for each plane, unlike the erase note, which keeps a
    // mask per plane. Without a row the masks stay zero from the clearing above. Banks times
    // planes must not exceed 16, or the writes would leave the 88 bytes.
    for (uint32_t b = 0; row && b < TESSELA_MAX_BANKS; b++)
        for (uint32_t l = 0; l < TESSELA_MAX_PLANES; l++)
            nrv_put32(out + NRV_LEB_REC_OFF_MASKS + 4 * (b * TESSELA_MAX_PLANES + l), row->good_mask[b]);
}

static tessela_packet_format nrv_log_io_format(const nrv_log_io_target* target) {
    const nrv_log_geometry* g = &target->geometry;
    return tessela_packet_format{g->header_area, g->index_area, g->sector_size, g->packet_bytes};
}

// Where a LEB record landed counts it valid for the data log, and its predecessor no longer.
static void nrv_log_leb_record_done(tessela_request* head, LIST_ENTRY* list) {
    (void)list;
    nrv_log* log = nrv_channel_log(head->channel);
    // A failed append leaves the previous record counted as valid. The packet size is tested
    // because it is the divisor below.
    if (!log || head->error || head->chain_errno || log->geometry.packet_bytes == 0)
        return;
    // The EB described comes from the LBA, while head->leb is the EB the record was written into;
    // the two may differ.
    const uint16_t named = (uint16_t)(head->log_header - NRV_SLBA_LEB_RECORD);
    const uint32_t offset = head->offset;
    // A smaller offset would wrap the unsigned subtraction below into a huge packet index.
    if (offset < log->geometry.header_area)
        return;
    // With H = 4096 and P = 520, offset 5136 gives packet (5136 - 4096) / 520 = 2.
    nrv_log_note_replace(log, named, head->leb, (offset - log->geometry.header_area) / log->geometry.packet_bytes);
}

int nrv_log_write_leb_record(nrv_log_io_target* target, uint16_t eb, bool just_erased, uint32_t flags) {
    uint8_t record[NRV_NOTE_BYTES];
    nrv_leb_record_build(target->channel, eb, just_erased, record);
    const tessela_packet_format format = nrv_log_io_format(target);
    // The completion callback moves the valid count to the new record, so callers need not do it
    // themselves.
    return tessela_sync_append(target->channel, &format, record, NRV_NOTE_BYTES, flags | NRV_LEB_RECORD_APPEND_FLAGS,
                               nullptr, nrv_log_leb_record_done);
}

int nrv_erase_note_write(nrv_log_io_target* target, uint16_t eb, bool before, uint32_t flags) {
    nrv_erase_note note{};
    note.before = before ? 1 : 0;
    note.eb = eb;
    const eb_info* info = tessela_eb_info(target->channel, eb);
    note.erase_count = info ? knrv_atomic_load(&info->erase_count) : 0;
    note.write_time = info ? info->write_time : 0;
    const lebmap_row* row = lebmap_get_row(target->channel, eb);
    // Only the note before the erase carries masks; in the one after it they stay zero from the
    // initialiser.
    for (uint32_t b = 0; before && row && b < TESSELA_MAX_BANKS; b++)
        for (uint32_t l = 0; l < TESSELA_MAX_PLANES; l++)
            note.masks[b * TESSELA_MAX_PLANES + l] = row->plane_mask[b][l];
    uint8_t media[NRV_NOTE_BYTES];
    nrv_erase_note_copy(media, &note, true);
    const tessela_packet_format format = nrv_log_io_format(target);
    // No completion callback is passed, so unlike a LEB record this note replaces no earlier one
    // in the valid counts.
    return tessela_sync_append(target->channel, &format, media, NRV_NOTE_BYTES, flags, nullptr, nullptr);
}
