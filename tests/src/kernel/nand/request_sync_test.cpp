// Synchronous operations through the whole engine and the simulated card: data appended and read back,
// erases that report their failed pads, barriers that wait for everything before them and for the open
// page, the refusals made before any request is taken, and a kept append filled again.
#include "chan_rig.h"

namespace {

using engine_rig::Buffer;
using nrvcard::RunMode;

constexpr uint32_t kPage = engine_rig::kBankPage;

class SyncOps : public EngineModeTest {};

TEST_P(SyncOps, AppendedDataReadsBackAcrossPagesOnceFlushed) {
    ASSERT_EQ(tessela_sync_erase(ch, 3, nullptr, 0), 0);
    ASSERT_EQ(set_append_point(3), 0);
    // 20 KiB: fills the first bank page and part of the second.
    Buffer data(20480);
    data.fill(0x21);
    ASSERT_EQ(append(data, TESSELA_REQ_FLUSH_WAIT), 0);
    EXPECT_EQ(tessela_leb_addr_offset(ch->completed_append_point), 20480u);
    // The second page was padded to be flushed: the rest of it is fill, and the next data goes on the
    // third page.
    EXPECT_EQ(tessela_leb_addr_offset(ch->append_point), 2 * kPage);
    EXPECT_EQ(ch->syncs, 1u);
    EXPECT_EQ(ch->sync_pad_bytes, 2u * kPage - 20480u);

    Buffer first(kPage), second(20480 - kPage);
    ASSERT_EQ(read(3, 0, first), 0);
    ASSERT_EQ(read(3, kPage, second), 0);
    EXPECT_EQ(0, std::memcmp(first.data(), data.data(), kPage));
    EXPECT_EQ(0, std::memcmp(second.data(), data.data() + kPage, second.size()));
}

TEST_P(SyncOps, EraseReportsTheFailedPadsOfItsEbAndItsError) {
    inject(nrvcard::FaultKind::erase_failure, 2, 5);
    uint8_t mask[TESSELA_FAILURE_MASK_BYTES];
    std::memset(mask, 0xAA, sizeof(mask));
    EXPECT_EQ(tessela_sync_erase(ch, 6, mask, 0), -5);
    const uint32_t bit = (2 * 1 + 0) * 8 + 5;   // (bank x planes + plane) x total pads + pad
    for (uint32_t i = 0; i < TESSELA_PAD_POSITIONS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((mask[i / 8] >> (i % 8)) & 1, i == bit ? 1 : 0);
    }
    // A clean erase of another EB reports nothing.
    EXPECT_EQ(tessela_sync_erase(ch, 7, mask, 0), 0);
    for (uint8_t byte : mask) EXPECT_EQ(byte, 0);
}

TEST_P(SyncOps, BarrierCompletesAfterEverythingBeforeItAndAfterTheOpenPageIsFlushed) {
    ASSERT_EQ(tessela_sync_erase(ch, 2, nullptr, 0), 0);
    ASSERT_EQ(set_append_point(2), 0);
    std::vector<tessela_request*> erases;
    for (uint16_t leb = 8; leb < 12; ++leb) {
        erases.push_back(request(TESSELA_REQ_ERASE, leb));
        tessela_submit_request(erases.back());
    }
    Buffer data(4096);
    data.fill(3);
    tessela_request* write = with_data(request(TESSELA_REQ_APPEND), data);
    tessela_submit_request(write);
    // The worker issues the write behind the erases, on its own time.
    ASSERT_TRUE(eventually([&] { return tessela_page_open(ch); }));
    ASSERT_EQ(tessela_sync_barrier(ch, TESSELA_SYNC_FLUSH), 0);
    for (tessela_request* e : erases) EXPECT_TRUE(done(e));
    EXPECT_TRUE(done(write));
    EXPECT_FALSE(tessela_page_open(ch));
    EXPECT_EQ(ch->flush_completed, ch->flush_reserved) << "the padded page is programmed";
    Buffer back(4096);
    ASSERT_EQ(read(2, 0, back), 0);
    EXPECT_EQ(back.bytes(), data.bytes());
}

INSTANTIATE_TEST_SUITE_P(Modes, SyncOps, ::testing::Values(RunMode::inline_mode, RunMode::threaded), run_mode_name);

class SyncRefusals : public EngineTest {};

TEST_F(SyncRefusals, MisalignedMessagesAndReadsAreRefusedBeforeAnyRequestIsTaken) {
    const uint32_t free_before = ch->free_request_count;
    Buffer data(4097);
    const tessela_packet_format format{0, 0, 512, 520};
    EXPECT_EQ(tessela_sync_append_message(ch, &format, data.data(), 4097), -22);
    EXPECT_EQ(logged("vrc0: invalid length 4097 on message"), 1u);
    EXPECT_EQ(tessela_sync_read(ch, tessela_leb_addr_make(1, 100), data.data(), 512, 0), -22);
    EXPECT_EQ(logged("unaligned read: 1:100"), 1u);
    EXPECT_EQ(tessela_sync_read(ch, tessela_leb_addr_make(1, 512), data.data(), 700, 0), -22);
    EXPECT_EQ(logged("invalid size: 700"), 1u);
    EXPECT_EQ(ch->free_request_count, free_before);
}

TEST_F(SyncRefusals, ARefusedPageProgramStillCompletes) {
    Buffer data(512);
    EXPECT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(1, 0), data.data(), 512), -22);
    EXPECT_EQ(logged("end address 1+512 not aligned to a page boundary"), 1u);
    EXPECT_EQ(logged("request page program"), 1u);
}

// The owner of a kept append re-uses it: reset as a new request is, list and callback kept, and filled
// again with a longer record. The fill maps the record anew, so the list holds that record alone and
// the append writes it and nothing of the first.
TEST_F(ChanTest, AKeptAppendFilledAgainWritesItsNewRecordAlone) {
    open_log(2);
    Buffer header(1024), first(512), second(1024);
    first.fill(1);
    second.fill(9);
    tessela_request* rq = request(TESSELA_REQ_APPEND);
    rq->header_buffer = header.data();
    ASSERT_EQ(tessela_fill_append_request(rq, &chan_rig::kFormat, first.data(), 512, 0), 0);
    ASSERT_EQ(run(rq), 0);

    reuse(rq);
    ASSERT_EQ(tessela_fill_append_request(rq, &chan_rig::kFormat, second.data(), 1024, 0), 0);
    EXPECT_EQ(rq->sgl->total, 1024u);
    ASSERT_EQ(run(rq), 0);
    flush();

    // The record starts on a packet boundary and is padded to the next: two packets end where it ends.
    const uint32_t end = tessela_leb_addr_offset(rq->append_point_after);
    Buffer back(1024);
    ASSERT_EQ(read_raw(2, end - 2 * chan_rig::kPacket, back), 0);
    EXPECT_EQ(back.bytes(), second.bytes());
}

}  // namespace
