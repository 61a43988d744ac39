// Tests of log entries: the packet header's byte layout, the entry sizes every reader steps with, the
// erase note and LEB record laid out field by field, and a LEB record written through the channel
// that counts itself valid where it landed.
#include <gtest/gtest.h>

#include <vector>

#include "log_rig.h"
#include "store/log_entry.h"
#include "store/log_file.h"
#include "nand/chan_cmd.h"
#include "nand/request.h"

namespace {

// Byte 0 is the opcode, byte 1 the top LBA byte, bytes 2-3 the next 16 bits and bytes 4-7 the low
// 32 bits. The last two groups are each little-endian, so 0x00ABCDEF12345678 becomes AB, then EF
// CD, then 78 56 34 12.
TEST(LogEntry, TheHeaderCarriesTheOpcodeAndA56BitLbaLittleEndian) {
    uint8_t h[8];
    nrv_packet_header_encode(h, 0xA5, 0x00ABCDEF12345678ull);
    const uint8_t expect[8] = {0xA5, 0xAB, 0xEF, 0xCD, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(memcmp(h, expect, 8), 0);
    const nrv_packet_header d = nrv_packet_header_decode(h);
    EXPECT_EQ(d.opcode, 0xA5);
    EXPECT_EQ(d.lba, 0x00ABCDEF12345678ull);
    // 0xA5 and 0x9F fold into their class opcodes, while 0x8F comes back unchanged.
    EXPECT_EQ(nrv_log_opcode_class(0xA5), NRV_OP_SYSTEM);
    EXPECT_EQ(nrv_log_opcode_class(0x9F), NRV_OP_USER);
    EXPECT_EQ(nrv_log_opcode_class(0x8F), 0x8F);
}

TEST(LogEntry, EverySizedOpcodeHasItsLengthAndTheRestNone) {
    nrv_log log{};
    // The first two sizes come back for opcodes 0x84 and 0x85, and 520 is the stride of an
    // ordinary packet. Opcode 0x8A takes its 4104 from md_geometry instead, so the two geometries
    // must differ for the table to tell them apart.
    log.geometry = {17408, 10400, 512, 520};
    log.md_geometry = {17408, 10400, 4096, 4104};
    const struct {
        uint8_t opcode;
        int rc;
        uint32_t length;
    } cases[] = {
        {0x84, 0, 17408}, {0x85, 0, 10400}, {0x87, 0, 40},  {0x88, 0, 520}, {0x89, 0, 40}, {0x8A, 0, 4104},
        {0x8B, 0, 48},    {0x8E, 0, 520},   {0x8F, 0, 520}, {0x90, 0, 520}, {0x9B, 0, 520}, {0xA0, 0, 520},
        {0xAF, 0, 520},   {0xF3, 0, 8},     {0xF7, 0, 8},   {0xFA, 0, 8},   {0xFF, 0, 8},   {0xFB, -22, 0},
        {0x00, -22, 0},   {0x86, -22, 0},   {0xB0, -22, 0}, {0x83, -22, 0},
    };
    for (const auto& c : cases) {
        uint32_t length = 0;
        EXPECT_EQ(nrv_log_opcode_size(&log, c.opcode, &length), c.rc) << std::hex << (int)c.opcode;
        // An unsized opcode returns -22, and its length is then not checked.
        if (c.rc == 0) {
            EXPECT_EQ(length, c.length) << std::hex << (int)c.opcode;
        }
    }
}

TEST(LogEntry, TheEraseNoteIsCopiedFieldByField) {
    nrv_erase_note en1{1, 0x1234, 77, 0xCAFEBABE, {}};
    for (uint32_t i = 0; i < NRV_PLANE_MASKS; ++i) en1.masks[i] = 0x100 + i;
    uint8_t media[NRV_NOTE_BYTES];
    // The 0xEE fill shows up any byte the copy fails to write, including the zeros expected at
    // offset 8 and at 12-15.
    memset(media, 0xEE, sizeof(media));
    nrv_erase_note_copy(media, &en1, true);
    EXPECT_EQ(nrv_packet_header_decode(media).lba, NRV_SLBA_ERASE_NOTE);
    EXPECT_EQ(media[0], NRV_OP_SYSTEM);
    EXPECT_EQ(media[8], 0);
    EXPECT_EQ(media[9], 1);
    EXPECT_EQ(nrv_get16(media + 10), 0x1234);
    EXPECT_EQ(nrv_get32(media + 12), 0u);
    EXPECT_EQ(nrv_get32(media + 16), 77u);
    EXPECT_EQ(nrv_get32(media + 20), 0xCAFEBABEu);
    // Masks are 32-bit words from offset 24, so the one at index 15 sits at 84 and holds 0x100 +
    // 15.
    EXPECT_EQ(nrv_get32(media + 24 + 4 * 15), 0x10Fu);
    nrv_erase_note back{};
    nrv_erase_note_copy(media, &back, false);
    // Every field of en1 is nonzero and back started zeroed, so a field missed on the way back
    // makes the compare fail.
    EXPECT_EQ(memcmp(&back, &en1, sizeof(en1)), 0);
}

class LogNoteTest : public LogRigTest {};

TEST_F(LogNoteTest, ALebRecordWrittenThroughTheChannelCountsValidWhereItLanded) {
    tessela_eb_info(ch, 3)->erase_count = 41;
    tessela_eb_info(ch, 3)->write_time = 5000;
    ch->lebmap->rows[3].good_mask[2] = 0x7F;
    chain({4});
    ASSERT_EQ(set_append_point(4, 2 * page), 0);
    nrv_leb_set_func_state(4, &log, NRV_LEB_FUNC_WRITING);
    // The true argument makes the record carry the erase count plus one, 42 for the 41 set above.
    ASSERT_EQ(nrv_log_write_leb_record(&log.io_target, 3, true, 0), 0);
    // With H 17408, P 520 and a 12288-byte page, the append point 24576 lies 7168 bytes into the
    // packets. That rounds up to slot 14, which starts at 24688.
    const uint32_t packet = (2 * page - H + P - 1) / P;   // the next packet slot of the append point
    EXPECT_EQ(table_[3].last_leb_record, nrv_gpkt_make(&log, 4, packet));
    EXPECT_EQ(table_[4].valid_count, 1);
    // The newer record for EB 3 replaces the older one, which adds one valid packet and drops one,
    // so EB 4 stays at 1.
    ASSERT_EQ(nrv_log_write_leb_record(&log.io_target, 3, false, 0), 0);
    EXPECT_EQ(table_[4].valid_count, 1);   // the first one no longer counts
    EXPECT_EQ(table_[3].last_leb_record, nrv_gpkt_make(&log, 4, packet + 1));
    // Both records were written with no flush flag, so they are flushed before a reader looks for
    // them.
    flush();

    nrv_log_file reader{};
    ASSERT_EQ(nrv_log_file_init(&reader, &log), 0);
    // This is the first record: it no longer counts as valid, but its bytes can still be read, and
    // it alone was written with the true flag.
    const nv_addr at = nv_addr_make(4, H + packet * P);
    ASSERT_EQ(nrv_log_file_begin(&reader, &at, 0), 0);
    uint8_t op = 0;
    ASSERT_EQ(nrv_log_get_next_entry(&reader, &op), 0);
    EXPECT_EQ(op, NRV_OP_SYSTEM);
    uint8_t record[NRV_NOTE_BYTES];
    ASSERT_EQ(nrv_log_file_copy_out(&reader, record, sizeof(record)), 0);
    EXPECT_EQ(nrv_packet_header_decode(record).lba, NRV_SLBA_LEB_RECORD + 3);
    EXPECT_EQ(nrv_get32(record + 8), 42u);   // written right after an erase
    EXPECT_EQ(nrv_get32(record + 12), 5000u);
    // The mask words run by bank and then plane, two planes to a bank, so bank 2 takes words 4 and
    // 5.
    EXPECT_EQ(nrv_get32(record + 24 + 4 * 4), 0x7Fu);   // bank 2, plane 0
    EXPECT_EQ(nrv_get32(record + 24 + 4 * 5), 0x7Fu);   // and again for plane 1
    nrv_log_file_free(&reader);
}

TEST_F(LogNoteTest, AnEraseNoteAfterTheEraseCarriesNoMasks) {
    chain({4});
    ASSERT_EQ(set_append_point(4, 2 * page), 0);
    ASSERT_EQ(nrv_erase_note_write(&log.io_target, 6, false, TESSELA_APPEND_FLUSH), 0);
    ASSERT_EQ(nrv_erase_note_write(&log.io_target, 6, true, TESSELA_APPEND_FLUSH), 0);
    nrv_log_file reader{};
    ASSERT_EQ(nrv_log_file_init(&reader, &log), 0);
    // Reading starts at the old append point, so the notes come back in the order written: first
    // the one with before clear, then the one with it set.
    const nv_addr at = nv_addr_make(4, 2 * page);
    ASSERT_EQ(nrv_log_file_begin(&reader, &at, 0), 0);
    for (int before = 0; before < 2; ++before) {
        uint8_t op = 0;
        ASSERT_EQ(nrv_log_get_next_entry(&reader, &op), 0);
        uint8_t media[NRV_NOTE_BYTES];
        ASSERT_EQ(nrv_log_file_copy_out(&reader, media, sizeof(media)), 0);
        nrv_erase_note note{};
        nrv_erase_note_copy(media, &note, false);
        EXPECT_EQ(note.before, before);
        EXPECT_EQ(note.eb, 6);
        EXPECT_EQ(note.masks[0], before ? 0xFFu : 0u);
        // The reader stays on an entry until it is skipped; without this step the second pass
        // would not move on to the second note.
        ASSERT_EQ(nrv_log_file_skip_entry(&reader, op), 0);
    }
    nrv_log_file_free(&reader);
}

// The groomer's masked read of a packet's page: the page's start, its first packet index and a cleared
// mask for the groomer to fill.
TEST_F(LogNoteTest, APreparedReadNamesThePageOfThePacketAndItsFirstPacket) {
    norvan_ioctx* ioctx = tessela_request_alloc(ch, TESSELA_ALLOC_WAIT);
    ASSERT_NE(ioctx, nullptr);
    tessela_request* rq = ioctx->request;
    // Ones go into the body first, so a mask left uncleared there would show in the loop below.
    memset(ioctx->bio.body, 0xFF, CHAN_MASK_BITS / 8);
    // Packet 30 starts at H + 30 P = 33008, in page 2 (24576 - 36863), whose first packet is slot 13.
    ASSERT_EQ(nrv_log_prepare_read(&log, rq, 4, 30, 5), 0);
    EXPECT_EQ(rq->type, TESSELA_REQ_MASKED_PAGE_READ);
    EXPECT_EQ(rq->data_op, (uint32_t)TESSELA_DATA_RAW);
    EXPECT_EQ(rq->leb, 4);
    EXPECT_EQ(rq->offset, 2 * page);
    // Slot 13 spans 24168 to 24687, so it begins in page 1 and covers the first byte of page 2.
    // The first packet of a page is therefore the one that reaches into its start, not the first
    // to begin there.
    EXPECT_EQ(rq->log_header, 13u);
    EXPECT_EQ(rq->packet_format.header_area_bytes, H);
    EXPECT_EQ(rq->packet_format.packet_bytes, P);
    ASSERT_NE(rq->packet_mask, nullptr);
    for (uint32_t i = 0; i < CHAN_MASK_BITS / 8; ++i) EXPECT_EQ(rq->packet_mask[i], 0) << i;
    // Page 0 holds the header area: its first packet is packet 0.
    ASSERT_EQ(nrv_log_prepare_read(&log, rq, 4, 0, 0), 0);
    EXPECT_EQ(rq->offset, page);   // H lies in page 1
    // Page 0 ends before H, so the index is held at 0 rather than going below it.
    EXPECT_EQ(nrv_log_page_first_packet(&log, 4, 0), 0u);
    // EB numbers run from 0 to kEbs - 1, so kEbs is the first one out of range.
    EXPECT_EQ(nrv_log_prepare_read(&log, rq, rig::kEbs, 0, 0), -22);
    tessela_request_free(rq);
}

}  // namespace
