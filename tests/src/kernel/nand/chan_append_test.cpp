// Erase and append through the request engine and the simulated card: every data op read back, packet
// runs across 2^32, appends at the end of an EB, and the packetizer words of fills and runs.
#include <gtest/gtest.h>

#include <memory>

#include "chan_rig.h"
#include "hcq_rig.h"

namespace {

using engine_rig::Buffer;
using nrvcard::RunMode;

// ---- Words, against the command ring alone ----

class PacketizerWords : public HcqTest {
protected:
    // The values written to one register, in the order they stand in the ring. Writes to other
    // registers are dropped, so a test compares the command words alone.
    std::vector<uint32_t> pktz(const rig::Decoded& d, uint32_t reg = CHAN_REG_PKTZ_CMD) {
        std::vector<uint32_t> v;
        for (auto [off, value] : d.regs) {
            if (off == reg) v.push_back(value);
        }
        return v;
    }
    // Builds the expected word: kind in the low bits, count from bit 3, unit size in 8-byte steps
    // from bit 18, bit 28 set throughout, and bit 31 for the report. For word(1, 1, 4096, true)
    // that is 1 | 8 | 512 << 18 | 0x10000000 | 0x80000000 = 0x98000009.
    static uint32_t word(uint32_t kind, uint32_t count, uint32_t unit_bytes, bool report = false) {
        return kind | count << 3 | unit_bytes / 8 << 18 | 0x10000000u | (report ? 0x80000000u : 0u);
    }
};

// Whole 4096-byte units share one word through its count, and a remainder gets a word of its own:
// 12288 is one word with count 3, while 4104 is 4096 plus a word of 8 bytes. The report belongs on
// the final word, so that it stands for the whole fill.
TEST_F(PacketizerWords, FillsSplitAtFourKilobytesWithTheReportOnTheLastWord) {
    const struct {
        uint32_t bytes;
        std::vector<uint32_t> words;
    } cases[] = {
        {4096, {word(1, 1, 4096, true)}},
        {4104, {word(1, 1, 4096), word(1, 1, 8, true)}},
        {12288, {word(1, 3, 4096, true)}},
        {520, {word(1, 1, 520, true)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto rq = request();
        tessela_zero_fill(ch, rq.get(), c.bytes, true);
        EXPECT_EQ(pktz(take()), c.words);
        // The packetizer share charged to the request must match the words really issued.
        EXPECT_EQ(rq->resource_used[TESSELA_RES_PACKETIZER], c.words.size());
    }
    // A command that comes to no words returns 0 and leaves the ring untouched.
    EXPECT_EQ(tessela_do_issue_packetizer_command(ch, 7, 4096, 0, 0, 0, false), 0u);
    EXPECT_TRUE(pktz(take()).empty());
}

// The header's LBA is split over two registers, and the upper part has to be rewritten when the
// lower 32 bits wrap. From 0x12FFFFFFFE, two packets end at 0x12FFFFFFFF and the other two start
// at 0x1300000000, so the run becomes two commands of two packets.
TEST_F(PacketizerWords, PacketRunsSplitWhereTheirLbasCrossTwoToTheThirtyTwo) {
    auto rq = request();
    tessela_packetize_with_headers(ch, rq.get(), 0x90, 0x12FFFFFFFEull, 4 * 512, 4, true, false);
    const rig::Decoded d = take();
    // Both header registers are collected in ring order, so the comparison also fixes that the low
    // LBA is written before the opcode word.
    std::vector<std::pair<uint32_t, uint32_t>> header;
    for (auto [off, value] : d.regs) {
        if (off == CHAN_REG_PKTZ_HDR_LBA || off == CHAN_REG_PKTZ_HDR_OP) header.push_back({off, value});
    }
    // The opcode word carries the upper LBA bits from bit 16: 0x12 << 16 | 0x90 = 0x120090, then
    // 0x13 << 16 | 0x90 = 0x130090.
    EXPECT_EQ(header, (std::vector<std::pair<uint32_t, uint32_t>>{{0x308, 0xFFFFFFFE},
                                                                   {0x30C, 0x120090},
                                                                   {0x308, 0},
                                                                   {0x30C, 0x130090}}));
    EXPECT_EQ(pktz(d), (std::vector<uint32_t>{word(2, 2, 512), word(2, 2, 512, true)}));
}

// Three packets go out as two plus one. The first two carry 0x98, which is the opcode with bit 3
// added, and the last one goes back to the plain 0x90, so the header opcode is written twice.
TEST_F(PacketizerWords, AMixedChainsLastPacketApartKeepsThePlainOpcodeAndTheReport) {
    auto rq = request(TESSELA_REQ_MIXED_CHAIN);
    tessela_packetize_with_headers(ch, rq.get(), 0x90, 100, 3 * 512, 3, false, true);
    const rig::Decoded d = take();
    std::vector<uint32_t> ops;
    for (auto [off, value] : d.regs) {
        if (off == CHAN_REG_PKTZ_HDR_OP) ops.push_back(value);
    }
    EXPECT_EQ(ops, (std::vector<uint32_t>{0x98, 0x90}));
    EXPECT_EQ(pktz(d), (std::vector<uint32_t>{word(2, 2, 512), word(2, 1, 512, true)}));
}

// ---- Through the engine and the card ----

// An EB whose LEB has shrunk below its header and index areas has no data area: its index offset is
// where its data would begin, not a wrapped-around offset or the LEB's end.
TEST_F(PacketizerWords, TheIndexOffsetOfAnEbSmallerThanItsHeaderAndIndexIsItsHeaderArea) {
    ch->log_header_area = 17408;
    ch->log_index_area = 10400;
    ch->log_packet_bytes = 520;
    // An EB of normal size shows that the areas set above leave room, so the clamping below comes
    // from the shrunken row.
    ASSERT_GT(nrv_eb_index_offset(ch, 2), 17408u + 10400u);
    lebmap_row& row = ch->lebmap->rows[3];
    // With the other banks at zero, bank 0 alone decides how large LEB 3 is.
    for (uint32_t b = 1; b < TESSELA_MAX_BANKS; ++b) row.data_page_bytes[b] = 0;
    // That is 20480 bytes. Taking off the index area gives 10080, which lies inside the header
    // area, so the answer has to be raised to 17408.
    row.data_page_bytes[0] = 320;   // 64 stripes of 320 bytes: between H and H + I
    EXPECT_EQ(nrv_eb_index_offset(ch, 3), 17408u);
    // Now 64 x 128 = 8192 bytes, less than the index area alone, so a plain unsigned subtraction
    // would wrap around.
    row.data_page_bytes[0] = 128;   // below H
    // Size and index offset are cleared so that the next call has to work from the new row and
    // cannot answer with values kept from the 320-byte step.
    tessela_eb_info(ch, 3)->leb_size = 0;
    tessela_eb_info(ch, 3)->index_offset = 0;
    EXPECT_EQ(nrv_eb_index_offset(ch, 3), 17408u);
}

// Fixture for the tests that go through the engine and the card, run in both modes.
class Append : public ChanTest, public ::testing::WithParamInterface<RunMode> {
protected:
    void options(engine_rig::Options& o) override { o.mode = GetParam(); }
};

TEST_P(Append, EveryDataOpReadsBack) {
    open_log(3);
    EXPECT_EQ(append_offset(), chan_rig::kHeaderArea);
    // The sizes follow what each op takes from RAM: plain bytes, 512-byte payloads that get their
    // headers on the way, and whole 520-byte packets that already include them. Different fills
    // keep one append from passing for another.
    Buffer raw(8192), user(16 * 512), raw_packets(4 * 520);
    raw.fill(1);
    user.fill(2);
    raw_packets.fill(3);
    tessela_request* a = data_request(TESSELA_REQ_APPEND, TESSELA_DATA_RAW, raw);
    ASSERT_EQ(run(a), 0);
    EXPECT_EQ(a->leb, 3u);
    EXPECT_EQ(a->offset, chan_rig::kHeaderArea);
    tessela_request* p = packets(user, 0x4000);
    ASSERT_EQ(run(p), 0);
    tessela_request* rp = data_request(TESSELA_REQ_APPEND, TESSELA_DATA_RAW_PACKETS, raw_packets);
    ASSERT_EQ(run(rp), 0);
    // Sixteen packets take 16 x 520 = 8320 bytes in the EB although their buffer has 8192; the
    // next append starts directly behind them.
    EXPECT_EQ(rp->offset, p->offset + 16 * 520);
    flush();
    // The log's opener went in first.
    Buffer opener(chan_rig::kHeaderArea);
    ASSERT_EQ(read(3, 0, opener), 0);
    // ASSERT stops at the first wrong byte instead of reporting every one after it.
    for (uint32_t i = 0; i < opener.size(); ++i) ASSERT_EQ(opener.data()[i], chan_rig::opener_byte(3, i)) << i;

    Buffer back_raw(8192), back_user(16 * 512), back_rp(4 * 520);
    ASSERT_EQ(read(3, a->offset, back_raw), 0);
    EXPECT_EQ(back_raw.bytes(), raw.bytes());
    ASSERT_EQ(read_packets(3, p->offset, 0x4000, back_user), 0);
    EXPECT_EQ(back_user.bytes(), user.bytes());
    // Read raw, so the 8 header bytes of each packet come back too and the full 520 bytes can be
    // compared.
    ASSERT_EQ(read_raw(3, rp->offset, back_rp), 0);
    EXPECT_EQ(back_rp.bytes(), raw_packets.bytes());

    // Zeros come from the depacketizer alone; a check read brings only its last unit.
    Buffer zeros(4096);
    // Filled with something other than zero first, so that zeros afterwards prove the read wrote
    // the buffer.
    zeros.fill(9);
    tessela_request* z = data_request(TESSELA_REQ_READ, TESSELA_DATA_ZEROS, zeros);
    ASSERT_EQ(run(z), 0);
    EXPECT_EQ(zeros.bytes(), std::vector<uint8_t>(4096, 0));
    Buffer last(8);
    tessela_request* c = data_request(TESSELA_REQ_READ, TESSELA_DATA_CHECK_READ, last);
    c->leb = 3;
    c->offset = a->offset;
    // The size covers 1024 bytes on the NAND while the buffer takes 8: the data is read through,
    // and bytes 1016 to 1023 are what arrives.
    c->size = 1024;
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(last.bytes(), std::vector<uint8_t>(raw.data() + 1016, raw.data() + 1024));
}

// The six LBAs are three up to 0x7FFFFFFFF and three from 0x800000000, so the wrap falls in the
// middle of one append.
TEST_P(Append, PacketsRunAcrossTwoToTheThirtyTwoAndReadBackWithTheirHeadersChecked) {
    open_log(2);
    Buffer user(6 * 512), back(6 * 512);
    user.fill(4);
    tessela_request* p = packets(user, 0x7FFFFFFFDull);
    ASSERT_EQ(run(p), 0);
    flush();
    ASSERT_EQ(read_packets(2, p->offset, 0x7FFFFFFFDull, back), 0);
    EXPECT_EQ(back.bytes(), user.bytes());
    // Two packets in, the expected header still follows the LBA across the wrap.
    Buffer tail(3 * 512);
    // Starts on the last LBA before the wrap: packet 2 lies 2 x 520 bytes into the run, but its
    // payload begins at 2 x 512 = 1024 in the user buffer.
    ASSERT_EQ(read_packets(2, p->offset + 2 * 520, 0x7FFFFFFFFull, tail), 0);
    EXPECT_EQ(tail.bytes(), std::vector<uint8_t>(user.data() + 1024, user.data() + 2560));
    EXPECT_EQ(logged("mismatch"), 0u);
}

// As the block device writes 512-byte sectors: packet-aligned appends, each followed by a read of the
// fresh data, which pads out the open page; the next append's lead gap then starts the next page, and
// every run reads back where the driver recorded it.
TEST_P(Append, AlignedPacketsAfterAFlushedPageReadBackWhereRecorded) {
    open_log(3);
    // Uneven run lengths, so the open page is padded out at a different fill level after each one.
    const uint32_t counts[] = {3, 5, 1, 9};
    std::vector<std::unique_ptr<Buffer>> data;
    std::vector<tessela_request*> runs;
    uint64_t lba = 0x100;
    std::vector<uint64_t> lbas;
    for (uint32_t k : counts) {
        data.push_back(std::make_unique<Buffer>(k * chan_rig::kPayload));
        // A fill of its own for each run, so that a read landing in a neighbouring run shows up in
        // the comparison.
        data.back()->fill((uint8_t)(0x30 + runs.size()));
        // Taken after the previous round's reads have padded the page, so any further step up to
        // p->offset is the lead gap of this append.
        const uint32_t before = append_offset();
        tessela_request* p = packets(*data.back(), lba, 0, TESSELA_REQ_PACKET_ALIGN | TESSELA_REQ_PAD_TO_PACKET);
        ASSERT_EQ(run(p), 0);
        // Alignment counts from the end of the header area, where the first packet lies, and not
        // from the start of the LEB.
        EXPECT_EQ((p->offset - chan_rig::kHeaderArea) % chan_rig::kPacket, 0u);
        // The first run follows the opener with no flushed page before it, so no gap is demanded
        // there.
        if (!runs.empty()) {
            EXPECT_GT(p->offset, before) << "a lead gap after the padded page";
        }
        runs.push_back(p);
        lbas.push_back(lba);
        lba += k;
        // The read of fresh data flushes its page; every run written so far must still read back.
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(i);
            Buffer back(data[i]->size());
            ASSERT_EQ(read_packets(3, runs[i]->offset, lbas[i], back), 0);
            EXPECT_EQ(back.bytes(), data[i]->bytes());
        }
    }
    // Confirms that the reads really forced padding; without it the test would not have covered
    // the case it is for.
    EXPECT_GT(ch->sync_pad_bytes, 0u);
    EXPECT_EQ(logged("mismatch"), 0u);
}

TEST_P(Append, EraseResetsTheEbsCountsAndStampsItsWriteTime) {
    eb_info& info = ch->eb_info_table[5];
    // Both fields are given values other than zero, so the zeros checked below must come from the
    // erase.
    info.reads[1] = 77;
    info.scan_age_limit = 3600;
    ASSERT_EQ(tessela_sync_erase(ch, 5, nullptr, 0), 0);
    ASSERT_EQ(tessela_sync_erase(ch, 5, nullptr, 0), 0);
    // The erase count adds up over the two erases, while the read count and the scan age limit
    // start again from zero.
    EXPECT_EQ(info.erase_count, 2u);
    EXPECT_EQ(info.reads[1], 0u);
    EXPECT_EQ(info.scan_age_limit, 0u);
    // A wall-clock lower bound, which a time counted from boot would miss.
    EXPECT_GT(info.write_time, 1600000000u) << "seconds since 1970";
    EXPECT_EQ(ch->erases, 2u);
    // The refusal is tested last, after the channel's erase total has been compared.
    ch->lebmap->rows[6].status = LEBMAP_ROW_RETIRED;
    EXPECT_EQ(tessela_sync_erase(ch, 6, nullptr, 0), -22);
    EXPECT_EQ(logged("vrc0: attempt to erase unmapped LEB 6"), 1u);
}

TEST_P(Append, ValidationRefusesBadAppends) {
    open_log(2);
    Buffer data(4096);
    // Each row breaks one thing. 4092 is not a multiple of 8; 1000 is, but it is not a whole
    // number of 512-byte payloads, so the packet check has to catch it.
    struct Case {
        const char* name;
        uint32_t op, length;
        uint8_t opcode;
        uint32_t payload;
        int error;
        const char* message;
    } cases[] = {
        {"no opcode", TESSELA_DATA_PACKETS, 4096, 0, 512, -22, "APPEND without opcode"},
        {"no payload", TESSELA_DATA_PACKETS, 4096, 0x90, 0, -22, "bad pktg:"},
        {"zero", TESSELA_DATA_RAW, 0, 0, 512, -22, "bad size (zero)"},
        {"unit", TESSELA_DATA_RAW, 4092, 0, 512, -22, "append raw data failed - bad size alignment (4092)"},
        {"payload", TESSELA_DATA_PACKETS, 1000, 0x90, 512, -22, "bad size alignment (1000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built as a well-formed 4096-byte request first and then overwritten field by field, so
        // that the bad value reaches the engine's own validation.
        tessela_request* rq = data_request(TESSELA_REQ_APPEND, c.op, data, 4096);
        rq->size = c.length;
        rq->header_opcode = c.opcode;
        rq->packet_format.payload_bytes = c.payload;
        EXPECT_EQ(run(rq), c.error);
        EXPECT_GE(logged(c.message), 1u);
    }
    // The buffer stays at 4096 bytes while the request claims 8192.
    tessela_request* big = data_request(TESSELA_REQ_APPEND, TESSELA_DATA_RAW, data, 4096);
    big->size = 8192;
    EXPECT_EQ(run(big), -22);
    EXPECT_EQ(logged("size on NAND 8192 > size of RAM 4096 buffers"), 1u);
    // Comes last because it leaves the channel without an append point. Setting none is accepted;
    // it is the next append that fails, with -28 (ENOSPC) and not the -22 of a malformed request.
    ASSERT_EQ(set_append_point(TESSELA_LEB_NONE, 0), 0);
    EXPECT_EQ(run(data_request(TESSELA_REQ_APPEND, TESSELA_DATA_RAW, data)), -28);
    EXPECT_EQ(logged("append raw data failed - no append point set"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Append, ::testing::Values(RunMode::inline_mode, RunMode::threaded), run_mode_name);

}  // namespace
