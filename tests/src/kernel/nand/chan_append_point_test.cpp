// Append points, EB transitions and page program through the request engine and the simulated card:
// appends that fill an EB exactly, that go wholly into the next one, that split across the transition,
// the log's slot that hands out EBs, page programs and their failures.
#include <gtest/gtest.h>

#include "chan_rig.h"

namespace {

using engine_rig::Buffer;
using nrvcard::RunMode;

// Fixture for the tests below, run in both run modes. Payloads go out through append_packets(),
// which keeps the buffers and carries the LBA forward, so a test can fill an EB with fill_to(),
// provoke a transition and then compare what it reads back with data_of().
class Transition : public ChanTest, public ::testing::WithParamInterface<RunMode> {
protected:
    void options(engine_rig::Options& o) override { o.mode = GetParam(); }
    // The payload buffers go first, while what ChanTest::TearDown() takes down is still standing.
    void TearDown() override {
        buffers_.clear();
        ChanTest::TearDown();
    }

    // Appends n packets from lba; the request.
    tessela_request* append_packets(uint32_t n, uint64_t lba) {
        // The buffer holds payload alone, so n packets take n x kPayload bytes in RAM but n x
        // kPacket bytes in the EB. The low byte of the LBA picks the fill, so batches whose LBAs
        // share that byte get the same pattern.
        buffers_.push_back(std::make_unique<Buffer>(n * chan_rig::kPayload));
        buffers_.back()->fill((uint8_t)lba);
        tessela_request* rq = packets(*buffers_.back(), lba);
        // EXPECT and not ASSERT: gtest's fatal assertions return without a value, which a function
        // that returns a request cannot do.
        EXPECT_EQ(run(rq), 0);
        next_lba_ = lba + n;
        return rq;
    }
    // Fills the append EB with packets until fewer than keep packets and the index room are left.
    void fill_to(uint32_t keep) {
        while (room() >= (keep + 1000) * chan_rig::kPacket + index_room()) append_packets(1000, next_lba_);
        while (room() >= (keep + 1) * chan_rig::kPacket + index_room()) append_packets(1, next_lba_);
    }
    // Counts append_packets() calls from the start of the test, those made by fill_to() included.
    // Tests therefore index from the end: size() - 1 is the latest append.
    Buffer& data_of(size_t i) { return *buffers_[i]; }

    // Where the next batch's LBAs begin. append_packets() sets it to lba + n, so batches that
    // start from it form one unbroken run.
    uint64_t next_lba_ = 0x1000;
    // Held by pointer so that a Buffer stays at its address while the vector grows, since requests
    // were built on references to it.
    std::vector<std::unique_ptr<Buffer>> buffers_;
};

// Filling the last packet slot must not itself trigger the move; the append after it does.
// fill_to(200) leaves room for a batch of about 200 packets, so the exact fill is done by one
// sizeable request and not by a single packet.
TEST_P(Transition, AnAppendThatExactlyFillsTheRoomStaysAndTheNextOneMovesOn) {
    ch->index_mode = EB_INDEX_MODE_NONE;
    open_log(2, {3});
    fill_to(200);
    // Computed from the room that is really left, rounded down to whole packets, instead of
    // relying on the 200 asked for.
    const uint32_t left = room() / chan_rig::kPacket;
    ASSERT_GT(left, 0u);
    tessela_request* last = append_packets(left, next_lba_);
    EXPECT_EQ(last->leb, 2u);
    // The append point rests at the very end of the data area, still in EB 2.
    EXPECT_EQ(append_offset(), nrv_eb_index_offset(ch, 2));
    // One close is already on record before EB 2 fills up, so a count of 1 shows that the exact
    // fill added none.
    EXPECT_EQ(log_.closed.size(), 1u) << "no transition yet";
    tessela_request* next = append_packets(2, next_lba_);
    EXPECT_EQ(next->leb, 3u);
    EXPECT_EQ(next->offset, chan_rig::kHeaderArea);
    EXPECT_EQ(log_.closed.back(), 2u);
    flush();
    Buffer back(left * chan_rig::kPayload), back_next(2 * chan_rig::kPayload);
    ASSERT_EQ(read_packets(2, last->offset, last->log_header, back), 0);
    // size() - 2 is the exact fill, because the two-packet append came after it.
    EXPECT_EQ(back.bytes(), data_of(buffers_.size() - 2).bytes());
    ASSERT_EQ(read_packets(3, next->offset, next->log_header, back_next), 0);
    EXPECT_EQ(back_next.bytes(), data_of(buffers_.size() - 1).bytes());
}

// fill_to(0) stops once not even one packet fits before the index. The request must then report EB
// 3 and the first offset after the header area, with nothing of it recorded in EB 2.
TEST_P(Transition, AnAppendWhoseFirstPacketDoesNotFitGoesWhollyIntoTheNextEb) {
    open_log(2, {3});
    fill_to(0);
    ASSERT_LT(room(), chan_rig::kPacket + index_room());
    tessela_request* rq = append_packets(3, next_lba_);
    EXPECT_EQ(rq->leb, 3u);
    EXPECT_EQ(rq->offset, chan_rig::kHeaderArea);
    flush();
    Buffer back(3 * chan_rig::kPayload);
    ASSERT_EQ(read_packets(3, rq->offset, rq->log_header, back), 0);
    EXPECT_EQ(back.bytes(), data_of(buffers_.size() - 1).bytes());
}

// With room for 5 packets, for example, a 40-packet append puts 5 in EB 2 and 35 in EB 3. The
// request's leb and offset name the place of its first packet, so the second part has to be found
// from the header area of EB 3.
TEST_P(Transition, AnAppendSplitsAtAPacketBoundaryAcrossTheTransition) {
    open_log(2, {3});
    fill_to(5);
    const uint32_t index_offset = nrv_eb_index_offset(ch, 2);
    tessela_request* rq = append_packets(40, next_lba_);
    ASSERT_EQ(rq->leb, 2u);
    // The split point is derived from where the request landed and where the data area of EB 2
    // ends. The two asserts below make sure that both parts hold at least one packet; otherwise
    // nothing was split.
    const uint32_t first = (index_offset - rq->offset) / chan_rig::kPacket;
    ASSERT_GT(first, 0u);
    ASSERT_LT(first, 40u);
    EXPECT_EQ(append_eb(), 3u);
    // A lower bound: EB 3 holds at least its header area and the remaining packets.
    EXPECT_EQ(append_offset() >= chan_rig::kHeaderArea + (40 - first) * chan_rig::kPacket, true);
    flush();
    const Buffer& data = data_of(buffers_.size() - 1);
    Buffer head(first * chan_rig::kPayload), tail((40 - first) * chan_rig::kPayload);
    ASSERT_EQ(read_packets(2, rq->offset, rq->log_header, head), 0);
    // LBAs run on across the split, so the first packet in EB 3 carries the request's LBA plus the
    // packets left behind in EB 2.
    ASSERT_EQ(read_packets(3, chan_rig::kHeaderArea, rq->log_header + first, tail), 0);
    std::vector<uint8_t> joined = head.bytes();
    const std::vector<uint8_t> rest = tail.bytes();
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_EQ(joined, std::vector<uint8_t>(data.bytes()));
    EXPECT_EQ(logged("Mismatch in request transferred"), 0u);
}

// At namespace scope because the eb_suspect slot is filled with a lambda that captures nothing and
// so cannot reach a local. Cleared before each case.
std::vector<uint16_t> scanned;

// An EB that failed while it was written goes to the log's scan at its close, or is left flagged for the
// selector when the log takes no suspects; a flag that only asks for grooming is no failure.
TEST_P(Transition, ClosingAFailedEbHandsItToTheScan) {
    tessela_client_ops with_scan = chan_rig::kClientOps;
    with_scan.eb_suspect = [](tessela_channel*, uint16_t leb) { scanned.push_back(leb); };
    // The cases use EBs 2, 5 and 8 and advance to 3, 6 and 9, so no case touches an EB that
    // another one has used or flagged.
    const struct {
        const char* name;
        uint16_t eb;
        const tessela_client_ops* ops;
        uint32_t flags;
        std::vector<uint16_t> suspects;
        uint32_t after;
    } cases[] = {
        {"failed, to the log's scan", 2, &with_scan, EB_INFO_FAILED, {2}, EB_INFO_FAILED},
        {"failed, no scan slot", 5, &chan_rig::kClientOps, EB_INFO_FAILED, {}, EB_INFO_FAILED | EB_INFO_URGENT_SCAN},
        {"groom only", 8, &with_scan, EB_INFO_URGENT_GROOM, {}, EB_INFO_URGENT_GROOM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scanned.clear();
        // The ops pointer is swapped while the rig is stopped, so that no engine work sees it
        // change halfway.
        rig_.while_stopped([&] { ch->client_ops = c.ops; });
        // Set before the EB is opened; the flag has to survive the opening for the close to find
        // it.
        tessela_eb_info(ch, c.eb)->flags = c.flags;
        open_log(c.eb, {(uint16_t)(c.eb + 1)});
        uint16_t eb = 0;
        // Naming the current append EB makes this a real advance: it closes c.eb, which is where
        // the flags are looked at, and returns the EB that the log handed out.
        ASSERT_EQ(tessela_sync_advance_append_point(ch, &chan_rig::kFormat, c.eb, &eb), 0);
        EXPECT_EQ(eb, c.eb + 1);
        EXPECT_EQ(scanned, c.suspects);
        EXPECT_EQ(tessela_eb_info(ch, c.eb)->flags, c.after);
    }
    // with_scan lives on this test's stack, so the channel must stop pointing at it before the
    // test returns and teardown begins.
    rig_.while_stopped([&] { ch->client_ops = &chan_rig::kClientOps; });
}

TEST_P(Transition, ALogWithoutAnEbFailsTheChannelWithTheTransitionsStart) {
    open_log(2);
    // What the log answers when asked for another EB; -28 is ENOSPC. It is set after open_log(),
    // so that EB 2 itself still opens.
    log_.result = -28;
    fill_to(0);
    Buffer data(512);
    tessela_request* rq = packets(data, 1);
    EXPECT_NE(run(rq), 0);
    EXPECT_TRUE(tessela_channel_failed(ch));
    // The text stops at "2+" so that the start offset within EB 2 is not pinned down.
    EXPECT_EQ(logged("vrc0: Out of space for request (-28) (transition started at 2+"), 1u);
    EXPECT_EQ(append_eb(), TESSELA_LEB_NONE);
}

TEST_P(Transition, NoFreeHeaderBufferFailsTheChannelWithThatMessageOnly) {
    open_log(2);
    ioc_pool* headers = ch->ioc_pools[IOC_POOL_HEADERS];
    // Marks the whole pool as taken, keeping the other bits of in_use, so the transition finds no
    // buffer for the new EB's header.
    for (uint32_t i = 0; i < headers->buffer_count; ++i) headers->buffers[i].in_use = headers->buffers[i].in_use | IOC_BUFFER_TAKEN;
    tessela_request* rq = request(TESSELA_REQ_ADVANCE_APPEND_POINT, 2);
    EXPECT_NE(run(rq), 0);
    EXPECT_EQ(logged("vrc0: out of EB header buffers -- failing channel"), 1u);
    // The cause is reported once: running out of header buffers must not also show up as a log
    // without EBs.
    EXPECT_EQ(logged("Out of space"), 0u);
    // Hands the buffers back before teardown.
    for (uint32_t i = 0; i < headers->buffer_count; ++i) headers->buffers[i].in_use = 0;
}

TEST_P(Transition, AppendPointRequestsCheckTheirAddressAndMoveOnlyTheAppendEb) {
    open_log(4, {5});
    const struct {
        uint16_t leb;
        uint32_t offset;
        int error;
        // Null where only the error code is checked.
        const char* message;
    } refused[] = {
        {99, 0, -22, nullptr},
        {6, 3 << 22, -22, "SET_APPEND_POINT failed - invalid offset 12582912"},
        {6, 4096, -22, "invalid offset 4096 -- must be at page boundary"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(set_append_point(c.leb, c.offset), c.error);
        if (c.message) {
            EXPECT_EQ(logged(c.message), 1u);
        }
    }
    // A valid LEB number whose row is retired gives -5 (EIO), unlike the -22 (EINVAL) for a bad
    // address.
    ch->lebmap->rows[7].status = LEBMAP_ROW_RETIRED;
    EXPECT_EQ(set_append_point(7, 0), -5);
    EXPECT_EQ(logged("SET_APPEND_POINT failed - LEB 7 not mapped"), 1u);

    // Advancing or closing another LEB than the append EB reports the append point and changes nothing.
    const tessela_leb_addr before = ch->append_point;
    uint16_t eb = 0;
    ASSERT_EQ(tessela_sync_advance_append_point(ch, &chan_rig::kFormat, 9, &eb), 0);
    EXPECT_EQ(eb, 4u);
    ASSERT_EQ(tessela_sync_close_append_point(ch, &chan_rig::kFormat, 9), 0);
    EXPECT_EQ(tessela_leb_addr_leb(ch->append_point), 4u);
    // Not an equality: the offset may have moved on, while the line above holds the EB to 4.
    EXPECT_GE(ch->append_point, before);
    // Setting the append point to its own EB still closes it first: the open page is padded.
    Buffer data(1024);
    // 1024 bytes do not fill a page, so the page stays open, which the close below needs in order
    // to have something to pad.
    tessela_request* a = data_request(TESSELA_REQ_APPEND, TESSELA_DATA_RAW, data);
    ASSERT_EQ(run(a), 0);
    EXPECT_TRUE(tessela_page_open(ch));
    ASSERT_EQ(set_append_point(4, 4 * engine_rig::kBankPage), 0);
    EXPECT_FALSE(tessela_page_open(ch));
    EXPECT_EQ(ch->append_point, tessela_leb_addr_make(4, 4 * engine_rig::kBankPage));
}

TEST_P(Transition, PageProgramsWriteWholePagesAndRefuseTheRest) {
    const uint32_t page = engine_rig::kBankPage;
    Buffer data(2 * page), back(2 * page);
    data.fill(7);
    ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(8, 2 * page), data.data(), 2 * page), 0);
    ASSERT_EQ(read(8, 2 * page, back), 0);
    EXPECT_EQ(back.bytes(), data.bytes());
    EXPECT_EQ(tessela_leb_addr_leb(ch->append_point), TESSELA_LEB_NONE) << "the append point is not moved";

    // Start and end are checked separately. In the second case the start is aligned, but 12288 +
    // 12800 = 25088 ends 512 bytes past a page boundary.
    const struct {
        uint32_t offset, length;
        const char* message;
    } refused[] = {
        {100 * 0 + 512, page, "address 8+512 not on a page boundary"},
        {page, page + 512, "end address 8+" "25088" " not aligned to a page boundary"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(8, c.offset), data.data(), c.length), -22);
        EXPECT_EQ(logged(c.message), 1u) << c.message;
    }
    const uint32_t size = tessela_leb_size(ch, 8);
    // Start and length are both whole pages here, so the end of the LEB is the one thing left to
    // refuse: the second page would lie beyond it.
    EXPECT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(8, size - page), data.data(), 2 * page), -22);
    EXPECT_EQ(logged("not inside erase block"), 1u);
    tessela_request* packets_pp = data_request(TESSELA_REQ_PAGE_PROGRAM, TESSELA_DATA_PACKETS, data, page);
    packets_pp->leb = 8;
    EXPECT_EQ(run(packets_pp), -22);
    EXPECT_EQ(logged("packet writes not supported"), 1u);
}

// The fault sits on bank 1, pad 3. The request must come back with -5 and with that pad marked in
// the mask of its own bank, while bank 0 stays clear.
TEST_P(Transition, AFailedPageProgramCarriesTheFailureRecordsPads) {
    inject(nrvcard::FaultKind::program_failure, 1, 3);
    const uint32_t page = engine_rig::kBankPage;
    Buffer data(4 * page);
    tessela_request* rq = data_request(TESSELA_REQ_PAGE_PROGRAM, TESSELA_DATA_RAW, data, 0, TESSELA_REQ_FLUSH_WAIT);
    rq->leb = 9;
    rq->priority = TESSELA_PRIORITY_NOW;
    EXPECT_EQ(run(rq), -5);
    // Pad 3 of bank 1 (plane 0): position (1 x planes + 0) x total pads + 3.
    EXPECT_EQ(rq->failure_mask[1], 1u << 3);
    EXPECT_EQ(rq->failure_mask[0], 0u);
    // A failed program is the request's own error, unlike a transition that finds no EB, which
    // takes the channel down.
    EXPECT_FALSE(tessela_channel_failed(ch));
}

// Parameterized tests do not run until they are instantiated; this runs each one once per mode.
INSTANTIATE_TEST_SUITE_P(Modes, Transition, ::testing::Values(RunMode::inline_mode, RunMode::threaded),
                         run_mode_name);

}  // namespace
