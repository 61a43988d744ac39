// Reads and masked page reads through the request engine and the simulated card: the skip carry across
// reads, masked runs, seeded EBs read at any offset, packets of EBs with a media-header id read from inside
// pages, reads that would pass the LEB, two-plane parts of every dialect, and reads whose chunks the card
// corrects, reports for software, or cannot correct.
#include <gtest/gtest.h>

#include "chan_rig.h"
#include "soft_ecc_rig.h"

#include "nand/scrambler.h"
#include "nand/soft_ecc.h"

namespace {

using engine_rig::Buffer;
using nrvcard::RunMode;

class Read : public ChanTest, public ::testing::WithParamInterface<RunMode> {
protected:
    void options(engine_rig::Options& o) override { o.mode = GetParam(); }

    tessela_request* raw_read(uint16_t leb, uint32_t offset, Buffer& into) {
        tessela_request* rq = data_request(TESSELA_REQ_READ, TESSELA_DATA_RAW, into);
        rq->leb = leb;
        rq->offset = offset;
        return rq;
    }
    // Page data written by a page program of pages whole bank pages at the LEB's offset.
    std::vector<uint8_t> program(uint16_t leb, uint32_t offset, uint32_t pages, uint8_t seed) {
        Buffer data(pages * engine_rig::kBankPage);
        data.fill(seed);
        EXPECT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(leb, offset), data.data(), (uint32_t)data.size()),
                  0);
        return data.bytes();
    }
    static std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
        return std::vector<uint8_t>(v.begin() + (long)from, v.begin() + (long)(from + n));
    }
};

TEST_P(Read, ConsecutiveReadsContinueInsideThePartlyConsumedChunk) {
    const std::vector<uint8_t> data = program(6, 0, 1, 3);
    // Reads that end and begin inside chunks, issued back to back into one depacketizer stream.
    const struct {
        uint32_t offset, length;
    } reads[] = {{0, 800}, {800, 600}, {1400, 8}, {2048, 1536}, {4000, 4096}, {8200, 88}};
    std::vector<std::unique_ptr<Buffer>> into;
    std::vector<tessela_request*> rqs;
    for (const auto& r : reads) {
        into.push_back(std::make_unique<Buffer>(r.length));
        rqs.push_back(raw_read(6, r.offset, *into.back()));
    }
    for (tessela_request* rq : rqs) tessela_submit_request(rq);
    for (size_t i = 0; i < rqs.size(); ++i) {
        SCOPED_TRACE(reads[i].offset);
        ASSERT_EQ(wait(rqs[i]), 0);
        EXPECT_EQ(into[i]->bytes(), slice(data, reads[i].offset, reads[i].length));
    }
    EXPECT_EQ(ch->dpkt_skip_carry, 512u - (8200 + 88) % 512) << "what the last read left of its chunk";
    into.clear();
}

// The page's on-flash bytes of packets from lba written at the EB's first data position.
std::vector<uint8_t> flash_stream(uint32_t page_offset, uint32_t bytes, uint64_t lba, Buffer& payloads) {
    std::vector<uint8_t> out;
    for (uint32_t o = page_offset; o < page_offset + bytes; ++o) {
        const uint32_t k = (o - chan_rig::kHeaderArea) / chan_rig::kPacket;
        const uint32_t within = (o - chan_rig::kHeaderArea) % chan_rig::kPacket;
        const uint64_t l = lba + k;
        const uint8_t header[8] = {chan_rig::kUserOpcode, (uint8_t)(l >> 48), (uint8_t)(l >> 32), (uint8_t)(l >> 40),
                                   (uint8_t)l, (uint8_t)(l >> 8), (uint8_t)(l >> 16), (uint8_t)(l >> 24)};
        out.push_back(within < 8 ? header[within] : payloads.data()[k * chan_rig::kPayload + within - 8]);
    }
    return out;
}

TEST_P(Read, MaskedReadsBringTheWantedPacketRunsAndLeaveTheRestForTheNextRead) {
    open_log(2);
    Buffer payloads(120 * chan_rig::kPayload);
    payloads.fill(5);
    const uint64_t lba = 0x3000;
    ASSERT_EQ(run(packets(payloads, lba)), 0);
    flush();
    const uint32_t page = 4, page_offset = page * engine_rig::kBankPage;
    const std::vector<uint8_t> stream = flash_stream(page_offset, engine_rig::kBankPage, lba, payloads);
    // The first run is the rest of the packet that straddles the page start.
    const uint32_t first = chan_rig::kPacket - (page_offset - chan_rig::kHeaderArea) % chan_rig::kPacket;
    auto index_of = [&](uint32_t byte) { return byte < first ? 0u : 1u + (byte - first) / chan_rig::kPacket; };
    const struct {
        const char* name;
        std::function<bool(uint32_t)> bit;
    } masks[] = {
        {"all", [](uint32_t) { return true; }},
        {"alternate", [](uint32_t i) { return i % 2 == 1; }},
        {"front unwanted", [](uint32_t i) { return i >= 5; }},
        {"tail unwanted", [](uint32_t i) { return i < 7; }},
        {"one in the middle", [](uint32_t i) { return i == 11; }},
    };
    for (const auto& m : masks) {
        SCOPED_TRACE(m.name);
        std::vector<uint8_t> mask(CHAN_MASK_BITS / 8, 0);
        // Bits past the page's packets stay clear, as a caller sets them.
        const uint32_t indices = index_of(engine_rig::kBankPage - 1) + 1;
        for (uint32_t i = 0; i < indices; ++i) mask[i / 8] |= (uint8_t)(m.bit(i) << (i % 8));
        std::vector<uint8_t> want;
        for (uint32_t b = 0; b < stream.size(); ++b) {
            if (m.bit(index_of(b))) want.push_back(stream[b]);
        }
        Buffer into(want.size()), after(1024);
        tessela_request* rq = data_request(TESSELA_REQ_MASKED_PAGE_READ, TESSELA_DATA_RAW, into);
        rq->leb = 2;
        rq->offset = page_offset;
        rq->packet_mask = mask.data();
        // A read right after it starts where the masked one left the depacketizer.
        tessela_request* next = raw_read(2, page_offset + engine_rig::kBankPage, after);
        tessela_submit_request(rq);
        tessela_submit_request(next);
        ASSERT_EQ(wait(rq), 0);
        ASSERT_EQ(wait(next), 0);
        EXPECT_EQ(into.bytes(), want);
        EXPECT_EQ(after.bytes(), flash_stream(page_offset + engine_rig::kBankPage, 1024, lba, payloads));
    }
    tessela_request* bad = data_request(TESSELA_REQ_MASKED_PAGE_READ, TESSELA_DATA_RAW, payloads, 512);
    bad->leb = 2;
    bad->offset = page_offset + 512;
    EXPECT_EQ(run(bad), -22);
    EXPECT_EQ(logged("masked page read request failed: read is not page aligned"), 1u);
}

TEST_P(Read, SeededEbsReadBackAtAnyChunkOfAnyPage) {
    ch->scramble_fixed = ch->scramble_seeded = 1;
    ASSERT_EQ(tessela_eb_set_scramble(ch, 7, 0x2345, SCRAMBLE_MODE_SEEDED), (int)SCRAMBLE_MODE_SEEDED);
    const std::vector<uint8_t> data = program(7, 0, 6, 9);
    for (uint32_t offset : {0u, 512u, 5120u, engine_rig::kBankPage + 3072u, 5 * engine_rig::kBankPage - 1024u}) {
        SCOPED_TRACE(offset);
        Buffer into(2048);
        ASSERT_EQ(run(raw_read(7, offset, into)), 0);
        EXPECT_EQ(into.bytes(), slice(data, offset, 2048));
    }
}

TEST_P(Read, AReadPastTheLebIsRefusedBeforeAnythingIsEmitted) {
    const uint32_t size = tessela_leb_size(ch, 5);
    Buffer into(2048);
    const uint32_t write = ch->hcq->write;
    tessela_request* rq = raw_read(5, size - 1024, into);
    EXPECT_EQ(run(rq), -22);
    EXPECT_EQ(logged("vrc0: read of 2048 bytes at 5+" + std::to_string(size - 1024) + " passes the end of the LEB"), 1u);
    EXPECT_EQ(ch->hcq->write, write);
    EXPECT_EQ(ch->dpkt_skip_carry, 0u);
    ch->lebmap->rows[5].status = LEBMAP_ROW_RETIRED;
    EXPECT_EQ(run(raw_read(5, 0, into)), -5);
    EXPECT_EQ(logged("Read request failed - LEB 5 not mapped"), 1u);
}

TEST_P(Read, AnAppendPastTheEbsLastPageIsRefusedBeforeAnythingIsEmitted) {
    open_log(2);
    // The EB loses its last pages after an earlier append took its index offset.
    ASSERT_GT(nrv_eb_index_offset(ch, 2), 4 * engine_rig::kBankPage);
    ch->geometry.last_wl_pages = tessela_leb_pages(ch, 2) - 4;
    ch->eb_info_table[2].flags |= EB_INFO_REDUCED;
    ch->eb_info_table[2].leb_size = 0;
    ASSERT_EQ(tessela_leb_size(ch, 2), 4 * engine_rig::kBankPage);
    Buffer data(64 * 1024);
    const uint32_t write = ch->hcq->write;
    const tessela_leb_addr before = ch->append_point;
    EXPECT_EQ(run(data_request(TESSELA_REQ_APPEND, TESSELA_DATA_RAW, data)), -22);
    EXPECT_EQ(logged("vrc0: append of 65536 bytes at 2+17408 passes the end of the EB's last page"), 1u);
    EXPECT_EQ(ch->hcq->write, write);
    EXPECT_EQ(ch->append_point, before);
}

// Packets appended through the data path into an EB whose row carries a media-header id, read back
// from inside pages: raw, as packets with their headers checked, as a masked page read whose unwanted
// front is left off the flash read, and as a check-read. The card scrambles them in whole chunks.
class HeaderIdRead : public Read {
protected:
    void check(uint16_t eb) {
        ASSERT_NE(ch->lebmap->rows[eb].header_id, 0);
        ASSERT_TRUE(ch->scramble_seeded) << "the card reports its scrambler";
        const uint32_t count = 60, page = 2, page_offset = page * engine_rig::kBankPage;
        open_log(eb);
        ASSERT_EQ(append_eb(), eb);
        Buffer payloads(count * chan_rig::kPayload);
        for (size_t i = 0; i < payloads.size(); ++i) payloads.data()[i] = (uint8_t)(i * 7 + (i >> 9));
        const uint64_t lba = 0x3000;
        ASSERT_EQ(run(packets(payloads, lba)), 0);
        flush();
        const std::vector<uint8_t> stream = flash_stream(chan_rig::kHeaderArea, count * chan_rig::kPacket, lba, payloads);
        // Packet starts inside pages 1, 2 and 3, at and off chunk boundaries.
        for (uint32_t k : {0u, 3u, 14u, 30u, 45u}) {
            SCOPED_TRACE(k);
            const uint32_t at = k * chan_rig::kPacket;
            Buffer raw(2 * chan_rig::kPacket), back(2 * chan_rig::kPayload);
            ASSERT_EQ(read_raw(eb, chan_rig::kHeaderArea + at, raw), 0);
            EXPECT_EQ(raw.bytes(), slice(stream, at, raw.size()));
            ASSERT_EQ(read_packets(eb, chan_rig::kHeaderArea + at, lba + k, back), 0);
            EXPECT_EQ(back.bytes(), slice(payloads.bytes(), k * chan_rig::kPayload, back.size()));
            Buffer last(8);
            tessela_request* c = data_request(TESSELA_REQ_READ, TESSELA_DATA_CHECK_READ, last);
            c->leb = eb;
            c->offset = chan_rig::kHeaderArea + at;
            c->size = 1024;
            ASSERT_EQ(run(c), 0);
            EXPECT_EQ(last.bytes(), slice(stream, at + 1016, 8));
        }
        // The first five packet runs of page 2 unwanted: their whole chunks stay off the flash read.
        const uint32_t first = chan_rig::kPacket - (page_offset - chan_rig::kHeaderArea) % chan_rig::kPacket;
        ASSERT_GT(first + 4 * chan_rig::kPacket, 4 * ch->geometry.chunk_size);
        const std::vector<uint8_t> page_bytes = slice(stream, page_offset - chan_rig::kHeaderArea, engine_rig::kBankPage);
        std::vector<uint8_t> mask(CHAN_MASK_BITS / 8, 0);
        const uint32_t indices = 1 + (engine_rig::kBankPage - 1 - first) / chan_rig::kPacket + 1;
        for (uint32_t i = 5; i < indices; ++i) mask[i / 8] |= (uint8_t)(1u << (i % 8));
        const uint32_t skipped = first + 4 * chan_rig::kPacket;
        Buffer into(engine_rig::kBankPage - skipped);
        tessela_request* rq = data_request(TESSELA_REQ_MASKED_PAGE_READ, TESSELA_DATA_RAW, into);
        rq->leb = eb;
        rq->offset = page_offset;
        rq->packet_mask = mask.data();
        ASSERT_EQ(run(rq), 0);
        EXPECT_EQ(into.bytes(), slice(page_bytes, skipped, into.size()));
    }
};

TEST_P(HeaderIdRead, AsAWrittenMediaHeaderLeavesTheRow) {
    ch->lebmap->rows[2].header_id = 0x1234;
    check(2);
}

TEST_P(HeaderIdRead, SeededWithTheId) {
    ASSERT_EQ(tessela_eb_set_scramble(ch, 2, 0x2345, SCRAMBLE_MODE_SEEDED), (int)SCRAMBLE_MODE_SEEDED);
    check(2);
}

INSTANTIATE_TEST_SUITE_P(Modes, HeaderIdRead, ::testing::Values(RunMode::inline_mode, RunMode::threaded),
                         run_mode_name);

INSTANTIATE_TEST_SUITE_P(Modes, Read, ::testing::Values(RunMode::inline_mode, RunMode::threaded), run_mode_name);

// ---- Two-plane parts ----

class TwoPlane : public ChanTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void options(engine_rig::Options& o) override {
        const uint32_t dialect = GetParam();
        o.card = [dialect](nrvcard::CardConfig& c) {
            c.part.planes = 2;
            c.part.dialect = dialect;
        };
    }
    void SetUp() override {
        ChanTest::SetUp();
        if (HasFatalFailure()) return;
        rig::install_geometry(ch, 2);
        ch->two_plane_mode = GetParam();
        ch->nand_program_mode = 1;  // two-plane programs take the rows of both planes
        ch->eb_data_bytes = tessela_leb_size(ch, 0);
    }
};

TEST_P(TwoPlane, PagesProgramAndReadBackThroughBothPlanes) {
    const uint32_t page = engine_rig::kBankPage;
    Buffer data(4 * page);
    data.fill(11);
    ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(3, 4 * page), data.data(), 4 * page), 0);
    // Every page read touches both planes: one-plane reads come with the per-plane commands.
    const struct {
        uint32_t offset, length;
    } reads[] = {{0, 2 * page}, {1024, page - 2048}, {page + 512, page - 1024}, {3 * page, page}};
    for (const auto& r : reads) {
        SCOPED_TRACE(r.offset);
        Buffer into(r.length);
        tessela_request* rq = data_request(TESSELA_REQ_READ, TESSELA_DATA_RAW, into);
        rq->leb = 3;
        rq->offset = 4 * page + r.offset;
        ASSERT_EQ(run(rq), 0);
        EXPECT_EQ(into.bytes(), std::vector<uint8_t>(data.data() + r.offset, data.data() + r.offset + r.length));
    }
}

INSTANTIATE_TEST_SUITE_P(Dialects, TwoPlane, ::testing::Values(1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "dialect" + std::to_string(info.param);
                         });

// ---- ECC results ----

uint32_t corrected_bits = 0;

class EccRead : public ChanTest {
protected:
    void SetUp() override {
        ChanTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(ecc_.attach(ch, &kHost), 0);
    }
    void TearDown() override {
        ecc_.detach();
        ChanTest::TearDown();
    }
    // Media management's part: a chunk it cannot decode fails its read.
    static constexpr soft_ecc_host kHost = {
        [](tessela_channel* c) { return tessela_channel_name(c); },
        tessela_find_request_by_ecc_chunk,
        [](tessela_request* r) { return r->error; },
        [](tessela_channel* c) { tessela_fail_channel_simple(c); },
        [](tessela_channel*, tessela_request* r, uint32_t, uint32_t bits, const int32_t* positions, uint8_t*) {
            if (!positions) r->error = SOFT_ECC_UNCORRECTABLE;
            corrected_bits += bits;
            return true;
        },
        nullptr,
    };
    ChannelSoftEcc ecc_;
};

TEST_F(EccRead, ChunksAreCorrectedByTheCardOrReportedOrFailTheRead) {
    const uint32_t page = engine_rig::kBankPage;
    Buffer data(page);
    data.fill(13);
    ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(4, 0), data.data(), page), 0);
    const struct {
        const char* name;
        uint32_t flips;
        int error;
        uint32_t corrected;
    } cases[] = {
        {"within the card's correction", 10, 0, 0},
        {"corrected in software", 21, 0, 21},
        {"corrected in software at t", 39, 0, 39},
        {"uncorrectable", 45, SOFT_ECC_UNCORRECTABLE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corrected_bits = 0;
        nrvcard::Fault f;
        f.kind = nrvcard::FaultKind::bit_flips;
        f.where.bank = 0;
        f.count = c.flips;
        f.chunk = 1;
        const int id = card().inject(f);
        Buffer into(2048);
        tessela_request* rq = data_request(TESSELA_REQ_READ, TESSELA_DATA_RAW, into);
        rq->leb = 4;
        rq->offset = 0;
        EXPECT_EQ(run(rq), c.error);
        if (c.error == 0) {
            EXPECT_EQ(into.bytes(), std::vector<uint8_t>(data.data(), data.data() + 2048));
        }
        // The records reached this read through its chunk tags and were decoded there, bit for bit: the
        // read rebuilds no pad, so every flip is one error of the chunk.
        EXPECT_EQ(corrected_bits, c.corrected);
        card().clear_fault(id);
    }
    EXPECT_FALSE(tessela_channel_failed(ch));
}

}  // namespace


namespace {

// A kept request reset with tessela_request_init and submitted again reads as a fresh one: nothing of
// its earlier read (position, skipped chunks, carry) steers the next.
TEST_F(ChanTest, AResetRequestReadsAgainAsAFreshOne) {
    const uint32_t page = engine_rig::kBankPage;
    Buffer data(4 * page);
    for (size_t i = 0; i < data.size(); ++i) data.data()[i] = (uint8_t)(i / 512 * 7 + i);
    ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(4, 0), data.data(), 4 * page), 0);
    Buffer into(4096);
    tessela_request* rq = data_request(TESSELA_REQ_READ, TESSELA_DATA_RAW, into, 1024);
    rq->leb = 4;
    rq->offset = 512;
    ASSERT_EQ(run(rq), 0);
    for (uint32_t offset : {4096u, page + 1024u, 3 * page}) {
        SCOPED_TRACE(offset);
        reuse(rq);
        rq->type = TESSELA_REQ_READ;
        rq->leb = 4;
        rq->offset = offset;
        rq->size = 4096;
        rq->data_op = TESSELA_DATA_RAW;
        knrv_sgl* sgl = rq->sgl;
        sgl->num_entries = sgl->num_entries2 = 0;   // emptied, as a new request's list is
        sgl->total = 0;
        ASSERT_EQ(knrv_sgl_map_buffer(sgl, into.data(), 4096), 0);
        ASSERT_EQ(tessela_request_map_sgl(rq), 0);
        ASSERT_EQ(run(rq), 0);
        EXPECT_EQ(into.bytes(), std::vector<uint8_t>(data.data() + offset, data.data() + offset + 4096));
    }
}

}  // namespace

