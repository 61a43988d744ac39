// Selection from the channel's queues: the groomer against the pressure hint, reads against writes and
// the preference that flips after a run, the pressure hold, read merging, a FRONT request beside a mixed
// chain and in front of the groomer's queue, and failed heads that go to the Fail Q.
#include "engine_rig.h"

#include "nand/request_retire.h"

namespace {

int hint_value = 0;
int pressure_hint(void*) { return hint_value; }
const tessela_client_ops hinting_client = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, pressure_hint};

const tessela_packet_format kFormat{0, 0, 512, 520};

class Selection : public EngineTest {
protected:
    void options(engine_rig::Options& o) override { o.worker = false; }
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        hint_value = 0;
        ch->client_ops = &hinting_client;
    }
    void TearDown() override {
        // Whatever selection left queued leaves its queue before the requests go back.
        knrv_spin_lock(&ch->queue_lock);
        for (tessela_request* rq : queued_) {
            if (rq->queue) tessela_dequeue_request(rq);
        }
        knrv_spin_unlock(&ch->queue_lock);
        ch->client_ops = nullptr;
        EngineTest::TearDown();
    }
    tessela_request* queue(tessela_request* rq, bool whole_chain = false, bool at_front = false) {
        knrv_spin_lock(&ch->queue_lock);
        tessela_enqueue_request(ch, rq, whole_chain, at_front);
        knrv_spin_unlock(&ch->queue_lock);
        queued_.push_back(rq);
        return rq;
    }
    tessela_request* ordered(uint16_t leb, uint64_t flags = 0) {
        tessela_request* rq = request(TESSELA_REQ_ERASE, leb, 0, flags);
        rq->read_class = TESSELA_READ_ORDERED;
        return rq;
    }
    // A packet read of count packets at offset, its log header first_lba.
    tessela_request* read(uint16_t leb, uint32_t offset, uint32_t count, uint64_t first_lba, uint64_t flags = 0) {
        tessela_request* rq = request(TESSELA_REQ_READ, leb, offset, flags);
        rq->read_class = TESSELA_READ_BANK;
        tessela_leb_pos pos{};
        EXPECT_EQ(tessela_leb_offset_split(ch, tessela_leb_addr_make(leb, offset), &pos), 0);
        rq->read_bank = pos.page % ch->geometry.banks;
        rq->data_op = TESSELA_DATA_PACKETS;
        rq->packet_format = kFormat;
        rq->packet_count = count;
        rq->size = count * kFormat.payload_bytes;
        rq->log_header = first_lba;
        rq->resource_needs[TESSELA_RES_BANK_CMD + rq->read_bank] = 1;
        rq->resource_needs[TESSELA_RES_DMA_READ] = 1;
        return rq;
    }
    tessela_request* select() {
        bool left_behind = false;
        tessela_request* rq = tessela_select_next_request(ch, &left_behind);
        left_behind_ = left_behind;
        if (rq) {
            for (tessela_request* r = rq; r; r = r->merge_next) tessela_unreserve_resources(ch, r, false);
        }
        return rq;
    }
    // A queued mixed chain of an append and two noops, marked on its head only.
    std::vector<tessela_request*> mixed_chain(uint16_t leb) {
        tessela_request* head = ordered(leb, TESSELA_REQ_MIXED_CHAIN | TESSELA_REQ_CHAIN_HEAD);
        head->type = TESSELA_REQ_APPEND;
        std::vector<tessela_request*> chain{head};
        for (int i = 0; i < 2; ++i) {
            tessela_request* m = tessela_request_alloc_chained(ch, TESSELA_ALLOC_WAIT, &head);
            m->type = TESSELA_REQ_NOOP;
            m->read_class = TESSELA_READ_ORDERED;
            m->chain_head = head;
            chain.push_back(m);
        }
        chain.back()->flags |= TESSELA_REQ_CHAIN_TAIL;
        queue(head, true);
        return chain;
    }
    bool left_behind_ = false;
    std::vector<tessela_request*> queued_;
};

TEST_F(Selection, TheGroomerReadsOnlyUnderANegativeHint) {
    tessela_request* groomer = queue(read(5, 0, 4, 100, TESSELA_REQ_GROOMER));
    EXPECT_EQ(select(), nullptr);
    EXPECT_EQ(groomer->queue, &ch->queues->groomer_read[0]);
    hint_value = 5;
    EXPECT_EQ(select(), groomer) << "a positive hint serves the groomer first";
    queue(groomer);
    hint_value = -5;
    EXPECT_EQ(select(), groomer);
}

TEST_F(Selection, ReadsWinUntilFiftyOneInARowThenTheOrderedRequest) {
    tessela_request* erase = queue(ordered(3));
    std::vector<tessela_request*> reads;
    for (uint32_t i = 0; i < 60; ++i)
        reads.push_back(queue(read(5, (i % 4) * engine_rig::kBankPage, 1, 1000 * i)));
    for (int i = 0; i < 51; ++i) {
        tessela_request* rq = select();
        ASSERT_NE(rq, nullptr);
        ASSERT_EQ(rq->type, TESSELA_REQ_READ) << i;
    }
    EXPECT_NE(ch->flags & (LONG)TESSELA_CHF_PREFER_WRITES, 0);
    EXPECT_EQ(select(), erase);
}

TEST_F(Selection, AHighPressureHintHoldsAClientWriteWhileMoreThanThreeAreOutstanding) {
    tessela_request* erase = queue(ordered(3));
    hint_value = 2500;
    ch->ordered_ring->producer = 4;
    EXPECT_EQ(select(), nullptr);
    EXPECT_TRUE(left_behind_);
    ch->ordered_ring->producer = 3;
    EXPECT_EQ(select(), erase);
    ch->ordered_ring->producer = 0;
}

TEST_F(Selection, ReadsThatContinueInTheNextBankMergeOnlyWithoutAGapInTheLog) {
    // Eight packets of 520 bytes fill 4160 bytes of bank 0's page; the read after them starts there.
    const uint32_t end = 8 * kFormat.packet_bytes;
    tessela_request* first = queue(read(5, 0, 8, 500));
    tessela_request* next = queue(read(5, end, 8, 508));
    tessela_request* rq = select();
    ASSERT_EQ(rq, first);
    EXPECT_EQ(first->merge_next, next);
    EXPECT_EQ(next->merge_head, first);
    EXPECT_EQ(next->queue, nullptr);
    EXPECT_EQ(ch->read_merges, 1u);

    tessela_request* a = queue(read(6, 0, 8, 500));
    tessela_request* gap = queue(read(6, end, 8, 509));
    EXPECT_EQ(select(), a);
    EXPECT_EQ(a->merge_next, nullptr);
    EXPECT_NE(gap->queue, nullptr);
}

TEST_F(Selection, AFrontRequestWaitsBehindTheMixedChainBeingIssued) {
    const std::vector<tessela_request*> chain = mixed_chain(1);
    tessela_request* head = chain[0];
    auto order = [&] {
        std::vector<tessela_request*> seen;
        for (LIST_ENTRY* l = ch->queues->ordered.list.Flink; l != &ch->queues->ordered.list; l = l->Flink)
            seen.push_back(KNRV_CONTAINER(l, tessela_request, queue_link));
        return seen;
    };
    ch->ordered_chain_active = 1;
    tessela_request* front = queue(ordered(8, TESSELA_REQ_FRONT));
    EXPECT_EQ(order(), (std::vector<tessela_request*>{head, chain[1], chain[2], front}));
    // With no chain being issued a FRONT request goes first.
    ch->ordered_chain_active = 0;
    tessela_request* first = queue(ordered(9, TESSELA_REQ_FRONT));
    EXPECT_EQ(order().front(), first);
}

// The chain is marked by its head: selecting its tail ends the hold on the groomer's ordered requests
// whether or not the members carry the mark too.
TEST_F(Selection, AMixedChainHoldsTheGroomerBackOnlyUntilItsTailIsSelected) {
    const std::vector<tessela_request*> chain = mixed_chain(1);
    tessela_request* groomer = queue(ordered(7, TESSELA_REQ_GROOMER));
    EXPECT_EQ(select(), chain[0]);
    EXPECT_EQ(ch->ordered_chain_active, 1);
    EXPECT_EQ(select(), chain[1]) << "the younger groomer request is no candidate meanwhile";
    EXPECT_EQ(select(), chain[2]);
    EXPECT_EQ(ch->ordered_chain_active, 0);
    EXPECT_EQ(select(), groomer);
}

// The groomer's and the clients' ordered requests reach the log in the order they were queued: one
// that goes in front of the groomer's queue (an erase) takes its place in that order too, so that a
// client write queued after a groomer copy still follows the copy, whose sectors it replaces.
TEST_F(Selection, AFrontGroomerRequestLetsNoLaterClientWritePassTheGroomersCopy) {
    tessela_request* copy = queue(ordered(7, TESSELA_REQ_GROOMER));
    tessela_request* write = queue(ordered(8));
    tessela_request* erase = queue(ordered(9, TESSELA_REQ_GROOMER | TESSELA_REQ_FRONT));
    EXPECT_EQ(select(), erase);
    EXPECT_EQ(select(), copy);
    EXPECT_EQ(select(), write);
}

TEST_F(Selection, AFailedHeadGoesToTheFailQueueMarkedIssued) {
    tessela_request* failed = ordered(3, TESSELA_REQ_FAILED);
    failed->error = -5;
    queue(failed);
    tessela_request* next = queue(ordered(4));
    EXPECT_EQ(select(), next);
    EXPECT_EQ(failed->queue, &ch->queues->fail);
    EXPECT_NE(failed->flags & TESSELA_REQ_ISSUED, 0u);
    EXPECT_NE(ch->flags & (LONG)TESSELA_CHF_NEEDS_COMPLETION, 0);
    EXPECT_EQ(ch->queued_requests, 1) << "the failed one left the count; the selected one is dispatch's to drop";
    tessela_retire_completed(ch);
    EXPECT_EQ(wait(failed), -5);
}

}  // namespace
