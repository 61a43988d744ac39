// Tests of the erase-block opener: the record built and copied field by field, the reduced mark, reads
// that need no media access or refuse, the attach pass over a channel's openers with its refusals, the
// log description table, and the channel-start pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_rig.h"
#include "media/media_services.h"
#include "nand/media_header.h"
#include "nrvplat/services.h"

namespace {

size_t lines_with(const std::string& text) {
    size_t n = 0;
    for (const auto& l : nrvplat::debug_capture()) n += l.text.find(text) != std::string::npos;
    return n;
}

class EbOpenerTest : public LogRigTest {
protected:
    void SetUp() override {
        LogRigTest::SetUp();
        if (HasFatalFailure()) return;
        // Only the EBs a test writes hold openers; the rest read as erased without media access.
        for (uint32_t eb = 0; eb < rig::kEbs; ++eb) ch->lebmap->rows[eb].header_id = 0;
    }
    // An opener at eb, with a change to its record first.
    void write_opener(uint16_t eb, uint64_t sequence, void (*change)(nrv_eb_opener&) = nullptr) {
        Image image;
        image.fill(0, H, NRV_OPENER_FILL);
        nrv_eb_opener o = opener(eb, sequence);
        if (change) change(o);
        std::vector<uint8_t> record(NRV_OPENER_BYTES, 0);
        nrv_eb_opener_encode(&o, record.data());
        image.put(ch->geometry.chunk_size, record);
        // The id before the pages, as a media header is written first: the card scrambles with it.
        ch->lebmap->rows[eb].header_id = (int16_t)(0x100 + eb);
        plant(eb, image);
    }
    int attach_pass() { return nrv_log_read_eb_headers(ch, table_, descs_, false); }
    int func(uint16_t eb) const { return table_[eb].func_state.value; }

    nrv_log_desc descs_[NRV_LOG_DESC_SLOTS]{};
};

TEST_F(EbOpenerTest, BuildLaysOutTheHeaderAreaAndTheRecordCopiesFieldByField) {
    eb_info* info = tessela_eb_info(ch, 5);
    info->erase_count = 77;
    info->leb_size = 123;
    info->index_offset = 456;
    ch->lebmap->rows[5].plane_mask[1][0] = 0x7E;
    std::vector<uint8_t> buffer(H, 0);
    nrv_eb_opener o{};
    ASSERT_EQ(nrv_eb_opener_build(ch, buffer.data(), 5, &log.geometry, &o), 0);
    const uint32_t unit = ch->geometry.chunk_size;
    const uint8_t* r = buffer.data() + unit;
    // Without a media header the first unit keeps the fill; the record follows it.
    EXPECT_EQ(buffer[0], NRV_OPENER_FILL);
    EXPECT_EQ(buffer[H - 1], NRV_OPENER_FILL);
    EXPECT_EQ(r[0], NRV_OP_EB_OPENER);
    EXPECT_EQ(nrv_packet_header_decode(r).lba, NRV_SLBA_OPENER_TAG + 5);
    EXPECT_EQ(nrv_get32(r + 8), NRV_OPENER_WORD);
    EXPECT_EQ(r[9], NRV_OPENER_FLAG_PLANE_LAYOUT);
    EXPECT_EQ(nrv_get32(r + 12), H);
    EXPECT_EQ(nrv_get32(r + 16), 77u);
    EXPECT_EQ(nrv_get32(r + 24), NRV_EB_NONE);
    EXPECT_EQ(nrv_get32(r + 28 + 4 * 2), 0x7Eu);   // bank 1 plane 0
    EXPECT_EQ(r[104], 1);
    EXPECT_EQ(r[168], 1);
    EXPECT_EQ(nrv_get32(r + 128), log.geometry.sector_size);
    EXPECT_EQ(nrv_get32(r + 132), log.geometry.index_area);
    EXPECT_EQ(r[NRV_OPENER_BYTES - 1], 0);
    // The cached sizes are recomputed on next use.
    EXPECT_EQ(info->leb_size, 0u);
    EXPECT_EQ(info->index_offset, 0u);

    // Every field survives the copy to the media bytes and back.
    nrv_eb_opener full = opener(5, 0x123456789abull);
    full.eb_flags = 3;
    full.erase_count = 9;
    full.write_time = 0xFFFFFFFFu;
    full.eb_under_erase = 12;
    for (uint32_t i = 0; i < 16; ++i) full.masks[i] = 0x1000 + i;
    full.fast_rescan = 2;
    full.features = 3;
    full.format_word = 1;
    for (uint32_t i = 0; i < 16; ++i) full.volume_id[i] = (uint8_t)(i * 9);
    full.capacity = 0x1122334455ull;
    full.extra_sectors = 66;
    full.format_flags = NRV_OPENER_FORMAT_CACHE | NRV_OPENER_FORMAT_SPARSE;
    std::vector<uint8_t> media(NRV_OPENER_BYTES, 0xEE);
    nrv_eb_opener_encode(&full, media.data());
    EXPECT_EQ(media[92], 0);      // gaps between the groups are zero, whatever the buffer held
    EXPECT_EQ(media[172], 0);
    EXPECT_EQ(media[200], 0xEE);  // the NV area is the history's, left as it is
    nrv_eb_opener back{};
    nrv_eb_opener_decode(media.data(), &back);
    EXPECT_EQ(memcmp(&back, &full, sizeof(full)), 0);
}

TEST_F(EbOpenerTest, AnEbOnceReducedIsMarkedOnceMoreAsItsFlagIsCleared) {
    std::vector<uint8_t> buffer(H);
    nrv_eb_opener o{};
    eb_info* info = tessela_eb_info(ch, 5);
    info->flags = EB_INFO_REDUCED;
    ASSERT_EQ(nrv_eb_opener_build(ch, buffer.data(), 5, &log.geometry, &o), 0);
    EXPECT_EQ(o.eb_flags & NRV_OPENER_FLAG_REDUCED, NRV_OPENER_FLAG_REDUCED);
    EXPECT_EQ(info->flags & EB_INFO_REDUCED, 0u);
    // Without an erase-count limit the mark never comes back.
    info->erase_count = 100000;
    ASSERT_EQ(nrv_eb_opener_build(ch, buffer.data(), 5, &log.geometry, &o), 0);
    EXPECT_EQ(o.eb_flags & NRV_OPENER_FLAG_REDUCED, 0);
}

TEST_F(EbOpenerTest, ReadsAnEbWithoutAMediaHeaderAsErasedAndRefusesAnUnreadableHeader) {
    engine_rig::Buffer buffer(nrv_eb_opener_buffer_bytes(ch));
    nrv_eb_opener o{};
    const uint64_t reads = ch->stats.submitted[TESSELA_REQ_READ];
    ASSERT_EQ(nrv_eb_opener_read(ch, buffer.data(), 6, &o, false), 0);
    EXPECT_EQ(o.opcode, NRV_OP_ERASED);
    EXPECT_EQ(buffer.data()[ch->geometry.chunk_size], NRV_OP_ERASED);
    EXPECT_EQ(ch->stats.submitted[TESSELA_REQ_READ], reads);
    ch->lebmap->rows[6].flags |= LEBMAP_ROW_HEADER_BAD;
    EXPECT_EQ(nrv_eb_opener_read(ch, buffer.data(), 6, &o, false), -1024);

    write_opener(7, 65);
    ASSERT_EQ(nrv_eb_opener_read(ch, buffer.data(), 7, &o, false), 0);
    EXPECT_EQ(o.opcode, NRV_OP_EB_OPENER);
    EXPECT_EQ(o.sequence, 65u);
    EXPECT_EQ(o.capacity, desc_.capacity);
}

TEST_F(EbOpenerTest, TheAttachPassSetsEachEbsStateAndTheLogDescription) {
    write_opener(3, 1, [](nrv_eb_opener& o) {
        o.features = NRV_OPENER_FEATURE_PTRIM;
        o.format_flags = NRV_OPENER_FORMAT_SPARSE;
        o.write_time = 4321;
    });
    write_opener(4, 65, [](nrv_eb_opener& o) {
        o.features = NRV_OPENER_FEATURE_PTRIM;
        o.format_flags = NRV_OPENER_FORMAT_SPARSE;
    });
    ch->lebmap->rows[9].status = LEBMAP_ROW_RETIRED;
    ASSERT_EQ(attach_pass(), 0);
    EXPECT_EQ(func(3), 0);   // written: the relink decides
    EXPECT_EQ(table_[3].sequence, 1u);
    EXPECT_EQ(table_[4].sequence, 65u);
    EXPECT_EQ(table_[3].format_version, NRV_OPENER_VERSION);
    EXPECT_EQ(tessela_eb_info(ch, 3)->write_time, 4321u);
    EXPECT_EQ(func(5), NRV_LEB_FUNC_ERASED);
    EXPECT_EQ(func(9), NRV_LEB_FUNC_RETIRED);
    EXPECT_EQ(table_[9].proc_state.value, NRV_LEB_PROC_BRICK);
    EXPECT_EQ(table_[5].proc_state.value, NRV_LEB_PROC_NORMAL);
    EXPECT_EQ(descs_[0].log_id, NRV_LOG_ID_DATA);
    EXPECT_EQ(descs_[0].sector_size, chan_rig::kPayload);
    EXPECT_EQ(descs_[0].capacity, desc_.capacity);
    EXPECT_EQ(descs_[0].persistent_trim, 1);
    EXPECT_EQ(descs_[0].sparse_format, 1);
    EXPECT_EQ(descs_[0].cache_format, 0);
    EXPECT_EQ(descs_[1].log_id, 0);
}

struct Refusal {
    const char* name;
    void (*change)(nrv_eb_opener&);
    int error;
    const char* message;
};

class EbOpenerRefusalTest : public EbOpenerTest, public ::testing::WithParamInterface<Refusal> {};

// EB 3 holds a good opener; EB 4's differs as the case says.
TEST_P(EbOpenerRefusalTest, ADifferingOpenerFailsTheAttachPassWithItsMessage) {
    write_opener(3, 1);
    write_opener(4, 65, GetParam().change);
    EXPECT_EQ(attach_pass(), GetParam().error);
    if (GetParam().message) {
        EXPECT_EQ(lines_with(GetParam().message), 1u) << GetParam().message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EbOpenerRefusalTest,
    ::testing::Values(
        Refusal{"version_4", [](nrv_eb_opener& o) { o.version = 4; }, -9, "vrc0: unsupported format version 4"},
        Refusal{"version_1536", [](nrv_eb_opener& o) { o.version = 1536; }, -9, "unsupported format version 1536"},
        Refusal{"version_5", [](nrv_eb_opener& o) { o.version = 5; }, 0, nullptr},
        Refusal{"version_1535", [](nrv_eb_opener& o) { o.version = 1535; }, 0, nullptr},
        Refusal{"bogus_opcode", [](nrv_eb_opener& o) { o.opcode = 0x90; }, -22,
                "vrc0: failed in reading eb headers at EB 4, corrupt eb header (bogus opcode 0x90)"},
        Refusal{"log_id", [](nrv_eb_opener& o) { o.log_id = 2; }, -22, "EB 4 has invalid log_id: 2"},
        Refusal{"ebo_number", [](nrv_eb_opener& o) { o.tag = NRV_SLBA_OPENER_TAG + 7; }, -22,
                "EB 4 has EBO number mismatch: 7"},
        Refusal{"sector_size", [](nrv_eb_opener& o) { o.sector_size = 4096; }, -22, "eb 4 had sector size mismatch"},
        Refusal{"capacity", [](nrv_eb_opener& o) { o.capacity++; }, -22, "eb 4 had capacity mismatch"},
        Refusal{"cache_format", [](nrv_eb_opener& o) { o.format_flags = NRV_OPENER_FORMAT_CACHE; }, -22,
                "eb 4 had cache format mismatch"},
        Refusal{"sparse_format", [](nrv_eb_opener& o) { o.format_flags = NRV_OPENER_FORMAT_SPARSE; }, -22,
                "eb 4 had sparse format mismatch"},
        Refusal{"volume_id", [](nrv_eb_opener& o) { o.volume_id[15] = 1; }, -22, "eb 4 had volume id mismatch"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(EbOpenerTest, AMismatchNamesAnIncompleteFormatAndTheAttachPassNamesTheEb) {
    write_opener(3, 1);
    write_opener(4, 65, [](nrv_eb_opener& o) { o.volume_id[0] = 9; });
    EXPECT_EQ(attach_pass(), -22);
    EXPECT_EQ(lines_with("vrc0: Possible incomplete format detected."), 1u);
    EXPECT_EQ(lines_with("failed in reading eb headers at EB 4, corrupt eb header (nrv_match_or_add_log_info failed)"),
              1u);
}

TEST_F(EbOpenerTest, AFirstOpenerWithASectorSizeNoLogHasIsRefused) {
    write_opener(3, 1, [](nrv_eb_opener& o) { o.sector_size = 0x7FFFFFF8; });
    EXPECT_EQ(attach_pass(), -22);
    EXPECT_EQ(descs_[0].log_id, 0);
}

TEST_F(EbOpenerTest, OneUnreadableOpenerIsCountedAndASecondFailsThePass) {
    write_opener(3, 1);
    write_opener(4, 65);
    write_opener(6, 129);
    // Data past the first page of each bank: the unreadable openers are no cut of an EB being opened.
    for (uint16_t eb : {4, 6}) {
        engine_rig::Buffer data(page);
        std::memset(data.data(), 0x3C, page);
        const uint32_t row1 = tessela_leb_page_offset(ch, eb, ch->geometry.banks);
        ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(eb, row1), data.data(), page), 0);
    }
    ch->lebmap->rows[4].flags |= LEBMAP_ROW_HEADER_BAD;
    ASSERT_EQ(attach_pass(), 0);
    EXPECT_EQ(func(4), NRV_LEB_FUNC_CORRUPT);
    EXPECT_EQ(descs_[0].partially_erased_ebs, 1u);
    ch->lebmap->rows[6].flags |= LEBMAP_ROW_HEADER_BAD;
    EXPECT_EQ(attach_pass(), -22);
    EXPECT_EQ(lines_with("vrc0: failed in reading eb headers at EB 6, corrupt eb header (read failed)."), 1u);
}

TEST_F(EbOpenerTest, ATableOfOtherLogsHasNoRoomForOurs) {
    nrv_eb_opener o = opener(3, 1);
    for (uint32_t i = 0; i < NRV_LOG_DESC_SLOTS; ++i) descs_[i].log_id = (uint16_t)(2 + i);
    EXPECT_EQ(nrv_match_or_add_log_info(ch, descs_, 3, &o), -28);
    EXPECT_EQ(lines_with("Too many logs in channel, no room for log id: 1"), 1u);
    EXPECT_EQ(lines_with("Existing log 3 id: 5"), 1u);
}

// Channel start reads the media header first: these EBs carry real ones, coded by media management.
TEST_F(EbOpenerTest, ChannelStartLoadsEraseCountsTimesAndMasksFromTheOpeners) {
    ch->lebmap->mac_engine = mac_engine_create("vrc0", ch->geometry.data_pads);
    ASSERT_NE(ch->lebmap->mac_engine, nullptr);
    ch->header_id_state[0] = 1;
    ch->header_id_state[1] = 0x2545F491u;
    auto write = [&](uint16_t eb, uint32_t count, uint32_t time, uint32_t bank1_mask) {
        Image image;
        image.fill(0, H, NRV_OPENER_FILL);
        nrv_eb_opener o = opener(eb, 1);
        o.erase_count = count;
        o.write_time = time;
        for (uint32_t i = 0; i < 16; ++i) o.masks[i] = i % 2 ? 0 : 0xFF;
        o.masks[2] = bank1_mask;
        std::vector<uint8_t> record(NRV_OPENER_BYTES, 0);
        nrv_eb_opener_encode(&o, record.data());
        image.put(ch->geometry.chunk_size, record);
        ASSERT_EQ(eb_mask_header_build(ch, image.bytes.data(), eb), 0);
        plant(eb, image);
    };
    write(3, 9, 1000, 0xFE);   // bank 1 plane 0 lost pad 0
    write(5, 12, 2000, 0xFF);
    // EB 2 reads erased, so EB 3 holds the first opener the pass reads.
    for (uint32_t eb = 0; eb < 2; ++eb) ch->lebmap->rows[eb].status = LEBMAP_ROW_COPY;
    ASSERT_EQ(nrv_log_load_eb_headers(ch), 0);
    EXPECT_EQ(tessela_eb_info(ch, 2)->erase_count, 9u);
    EXPECT_EQ(tessela_eb_info(ch, 3)->erase_count, 9u);
    EXPECT_EQ(tessela_eb_info(ch, 5)->erase_count, 12u);
    EXPECT_EQ(tessela_eb_info(ch, 5)->write_time, 2000u);
    // The first EB read stands in for EBs without an opener.
    EXPECT_EQ(tessela_eb_info(ch, 8)->erase_count, 9u);
    EXPECT_EQ(tessela_eb_info(ch, 8)->write_time, 1000u);
    EXPECT_EQ(ch->lebmap->rows[3].plane_mask[1][0], 0xFEu);
    EXPECT_EQ(tessela_eb_info(ch, 3)->flags & EB_INFO_PLANE_SPLIT, 0u);   // version 0x500: below 1024
    bch_codec_free(ch->lebmap->mac_engine);
    ch->lebmap->mac_engine = nullptr;
}

// A cut can keep another bank's first page of an EB whose header page was lost: the channel start
// erases it, so the EB that reads erased is erased; an EB that is erased throughout is left alone.
TEST_F(EbOpenerTest, AnEbWithoutHeaderButWithWrittenPagesIsErasedAtChannelStart) {
    ch->lebmap->mac_engine = mac_engine_create("vrc0", ch->geometry.data_pads);
    ASSERT_NE(ch->lebmap->mac_engine, nullptr);
    for (uint32_t eb = 0; eb < 2; ++eb) ch->lebmap->rows[eb].status = LEBMAP_ROW_COPY;
    const uint32_t at = tessela_leb_page_offset(ch, 6, 2), bytes = tessela_leb_bank_page_bytes(ch, 6, 2);
    engine_rig::Buffer page(bytes);
    page.fill(0x3C);
    ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(6, at), page.data(), bytes), 0);
    nrvplat::clear_debug_capture();
    ASSERT_EQ(nrv_log_load_eb_headers(ch), 0);
    EXPECT_EQ(logged("EB 6 has no header but written pages; erasing it"), 1u);
    EXPECT_EQ(logged("has no header but written pages"), 1u);
    engine_rig::Buffer back(bytes);
    ASSERT_EQ(tessela_sync_read(ch, tessela_leb_addr_make(6, at), back.data(), bytes, 0), 0);
    EXPECT_EQ(back.bytes(), std::vector<uint8_t>(bytes, 0xFF));
    EXPECT_EQ(attach_pass(), 0);
    EXPECT_EQ(func(6), NRV_LEB_FUNC_ERASED);
    bch_codec_free(ch->lebmap->mac_engine);
    ch->lebmap->mac_engine = nullptr;
}

}  // namespace
