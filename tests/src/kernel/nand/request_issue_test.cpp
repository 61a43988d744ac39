// Preparation, issue, retirement and completion: chains that mix types, the refusals of preparation,
// requests that wait for nothing, appends that wait until the card took their data, the per-bank tag
// lookup, and a chain completing once with its first error.
#include "engine_rig.h"

#include "nand/request_retire.h"

namespace {

using engine_rig::Buffer;

// Covers a request's path through the channel driver: preparation, reservation of resources, issue
// into the command queue, the doorbell, retirement and completion. The fixture runs without a
// worker thread, so nothing retires or completes behind a test's back and each case drives the
// steps itself. Splitting issue from the doorbell lets a case inspect the state in which
// descriptors are queued but not yet announced to the card. Tests that need a request to stay
// outstanding, or to fail, inject a card fault before submitting it.
class Issue : public EngineTest {
protected:
    void options(engine_rig::Options& o) override { o.worker = false; }
    // Only the local copy of the head pointer is passed by address, so whatever the allocator does
    // to it, the caller's pointer stays as it was.
    tessela_request* member(tessela_request* head, int32_t type) {
        tessela_request* m = tessela_request_alloc_chained(ch, TESSELA_ALLOC_WAIT, &head);
        m->type = type;
        return m;
    }
    // Issues a prepared request straight from the dispatcher's place, without a doorbell.
    void issue_unkicked(tessela_request* rq) {
        // Resources are reserved before the queue lock is taken; only the issue itself runs under
        // hcq_lock. A failed reservation ends the helper before anything is queued.
        ASSERT_TRUE(tessela_reserve_resources(ch, rq));
        knrv_spin_lock(&ch->hcq_lock);
        tessela_issue_request(ch, rq);
        knrv_spin_unlock(&ch->hcq_lock);
    }
    void kick() {
        knrv_spin_lock(&ch->hcq_lock);
        tessela_hcq_kick(ch);
        knrv_spin_unlock(&ch->hcq_lock);
    }
};

TEST_F(Issue, AChainMixingTypesFailsAsAWholeUnlessItIsAMixedChainOfAppendsAndNoops) {
    Buffer data(4096);
    tessela_request* head = with_data(request(TESSELA_REQ_APPEND), data);
    tessela_request* read = member(head, TESSELA_REQ_READ);
    EXPECT_EQ(tessela_prepare_chain(head), -22);
    // The refusal reaches the head as well as the odd member: both become failed no-ops that carry
    // -22 and still point to the head.
    for (tessela_request* m : {head, read}) {
        EXPECT_NE(m->flags & TESSELA_REQ_FAILED, 0u);
        EXPECT_EQ(m->type, TESSELA_REQ_NOOP);
        EXPECT_EQ(m->error, -22);
        EXPECT_EQ(m->chain_head, head);
    }
    EXPECT_NE(head->flags & TESSELA_REQ_CHAIN_HEAD, 0u);
    EXPECT_NE(read->flags & TESSELA_REQ_CHAIN_TAIL, 0u);
    EXPECT_EQ(logged("related: noop request"), 1u) << "the member is dumped, not the head";
    EXPECT_EQ(head->members, 2);

    tessela_request* mixed = with_data(request(TESSELA_REQ_APPEND, 0, 0, TESSELA_REQ_MIXED_CHAIN), data);
    member(mixed, TESSELA_REQ_NOOP);
    EXPECT_EQ(tessela_prepare_chain(mixed), 0);
    tessela_request* wrong = with_data(request(TESSELA_REQ_APPEND, 0, 0, TESSELA_REQ_MIXED_CHAIN), data);
    // The erase gets a LEB of its own, and the chain carries the same flag as the accepted one
    // above, so the member's type is what sets the two apart.
    member(wrong, TESSELA_REQ_ERASE)->leb = 3;
    EXPECT_EQ(tessela_prepare_chain(wrong), -22);
}

TEST_F(Issue, PreparationRefusesBadTypesCallbacksOfMembersAndOversizedNeeds) {
    tessela_request* bad = request(12);
    EXPECT_EQ(tessela_prepare_chain(bad), -22);
    EXPECT_EQ(logged("vrc0: request failed bad type 12"), 1u);

    tessela_request* head = request(TESSELA_REQ_BARRIER);
    tessela_request* m = member(head, TESSELA_REQ_BARRIER);
    // A chain reports through its head, so a callback on a later member makes preparation refuse
    // the whole chain.
    m->callback = engine_rig::record_outcome;
    EXPECT_EQ(tessela_prepare_chain(head), -22);
    EXPECT_EQ(logged("vrc0: subordinate request should not have callback function"), 1u);

    const tessela_prepare_fn saved = tessela_request_ops.prepare[TESSELA_REQ_NOOP];
    tessela_request_ops.prepare[TESSELA_REQ_NOOP] = [](tessela_channel*, tessela_request* rq) {
        rq->resource_needs[TESSELA_RES_BANK_CMD + 1] = 463;
        return 0;
    };
    tessela_request* big = request(TESSELA_REQ_NOOP);
    EXPECT_EQ(tessela_prepare_chain(big), -22);
    tessela_request_ops.prepare[TESSELA_REQ_NOOP] = saved;
    EXPECT_EQ(logged("tessela: too many (463) bank NAND command resources requested (462 max)"), 1u);
    EXPECT_EQ(logged("failed (takes too many resources)"), 1u);
    // The refused need is cleared, so the failed request no longer asks for those commands.
    EXPECT_EQ(big->resource_needs[TESSELA_RES_BANK_CMD + 1], 0u);
}

TEST_F(Issue, ABarrierIssuesNothingAndAsksForCompletionAtOnce) {
    tessela_request* barrier = request(TESSELA_REQ_BARRIER);
    ASSERT_EQ(tessela_prepare_chain(barrier), 0);
    // Clearing the flag first means that finding it set after the issue shows the barrier's issue
    // raised it.
    knrv_atomic_fetch_and(&ch->flags, ~(LONG)TESSELA_CHF_NEEDS_COMPLETION);
    const uint32_t write = ch->hcq->write;
    issue_unkicked(barrier);
    EXPECT_EQ(ch->hcq->write, write);
    EXPECT_NE(ch->flags & (LONG)TESSELA_CHF_NEEDS_COMPLETION, 0);
    EXPECT_EQ(barrier->resource_state, TESSELA_RES_STATE_ISSUED);
    EXPECT_EQ(tessela_retire_completed(ch), 1u);
    EXPECT_EQ(wait(barrier), 0);
}

TEST_F(Issue, AnAppendRetiresOnlyOnceTheCardHasTakenItsData) {
    ch->append_point = tessela_leb_addr_make(2, 0);
    Buffer data(4096);
    tessela_request* rq = with_data(request(TESSELA_REQ_APPEND), data);
    ASSERT_EQ(tessela_prepare_chain(rq), 0);
    issue_unkicked(rq);
    // Differing tags show that the append really queued data descriptors; with equal ones, the
    // retirement check below would have nothing to wait for.
    EXPECT_NE(rq->dma_tags[0], rq->dma_tags[2]);
    EXPECT_EQ(tessela_retire_completed(ch), 0u) << "its descriptors are not announced yet";
    kick();
    // The doorbell alone moves the completed tag up to the append's last one; no service pass runs
    // in between.
    EXPECT_EQ(ch->dma_write_completed, rq->dma_tags[2]);
    EXPECT_NE(ch->flags & (LONG)TESSELA_CHF_NEEDS_COMPLETION, 0);
    EXPECT_EQ(tessela_retire_completed(ch), 1u);
    EXPECT_EQ(wait(rq), 0);
    EXPECT_EQ(card().packetizer_input_bytes(0), 0u) << "the card has it";
}

// Across a lost bus the doorbell is dropped: the card took none of the data, so the append must not be
// acknowledged; the service routine's bus check then fails the channel and the append with it.
TEST_F(Issue, AnAppendAcrossALostBusIsNotTakenAndFailsWithTheChannel) {
    ch->append_point = tessela_leb_addr_make(2, 0);
    Buffer data(4096);
    tessela_request* rq = with_data(request(TESSELA_REQ_APPEND), data);
    ASSERT_EQ(tessela_prepare_chain(rq), 0);
    issue_unkicked(rq);
    // Taken before the bus is lost, so the check after the kick can show that the dropped doorbell
    // left the completed tag where it was.
    const uint32_t taken = ch->dma_write_completed;
    inject(nrvcard::FaultKind::lost_bus, nrvcard::any, nrvcard::any, true);
    allow_violations();
    kick();
    EXPECT_EQ(ch->dma_write_completed, taken);
    EXPECT_EQ(tessela_retire_completed(ch), 0u) << "the card has not taken its data";
    // Moves the last progress 11 seconds into the past (11 x 1,000,000 microseconds), so the
    // service pass sees a stalled channel without the test sleeping.
    ch->last_progress_us = knrv_uptime_us() - 11ull * 1000000;
    tessela_channel_service(ch, true);
    EXPECT_TRUE(tessela_channel_failed(ch));
    EXPECT_EQ(logged("vrc0: Detected lost bus enumeration."), 1u);
    tessela_channel_service(ch, true);
    EXPECT_EQ(wait(rq), -5);
}

TEST_F(Issue, FailureRecordsFindTheirRequestByATagInsideItsBankRange) {
    // The hung bank keeps the erase outstanding, so there is still a request for the lookup to
    // find.
    inject(nrvcard::FaultKind::hung_bank, 3, nrvcard::any, true);
    tessela_request* erase = request(TESSELA_REQ_ERASE, 4);
    tessela_submit_request(erase);
    // The range excludes its first tag and includes its end. With first = 7 and end = 8, tag 7
    // finds nothing, 8 finds the erase and 9 finds nothing.
    const uint32_t first = erase->bank_cmd_tags[0][3], end = erase->bank_cmd_tags[1][3];
    ASSERT_EQ(end, first + 1);
    EXPECT_EQ(tessela_find_request_by_bank_tag(ch, 3, first), nullptr);
    EXPECT_EQ(tessela_find_request_by_bank_tag(ch, 3, end), erase);
    EXPECT_EQ(tessela_find_request_by_bank_tag(ch, 3, end + 1), nullptr);
    EXPECT_EQ(tessela_outstanding_requests(ch), 1u);
}

// The drain looks up a failure record's request while the worker retires the ones before it: a lookup
// that took the consumer index just before the worker emptied the head slot must look past that slot.
TEST_F(Issue, ALookupLooksPastASlotTheWorkerEmptiedMeanwhile) {
    inject(nrvcard::FaultKind::hung_bank, 3, nrvcard::any, true);
    tessela_request* barrier = request(TESSELA_REQ_BARRIER);
    tessela_submit_request(barrier);
    tessela_request* erase = request(TESSELA_REQ_ERASE, 4);
    tessela_submit_request(erase);
    tessela_ordered_ring* ring = ch->ordered_ring;
    const uint32_t stale = ring->consumer;
    ASSERT_EQ(tessela_retire_completed(ch), 1u) << "the barrier goes, the erase waits for bank 3";
    const uint32_t now = ring->consumer;
    // Replays the race on one thread: the old index points at the slot the barrier has just left,
    // and the erase sits behind it. The real index is restored before the check.
    ring->consumer = stale;
    tessela_request* found = tessela_find_request_by_bank_tag(ch, 3, erase->bank_cmd_tags[1][3]);
    ring->consumer = now;
    EXPECT_EQ(found, erase);
    // A request in every slot brings the producer back to the consumer: the ring is full, not empty.
    const uint32_t producer = ring->producer;
    // Equal indices could also mean an empty ring, so a lookup that stops when they meet would
    // miss the erase.
    ring->producer = ring->consumer;
    found = tessela_find_request_by_bank_tag(ch, 3, erase->bank_cmd_tags[1][3]);
    ring->producer = producer;
    EXPECT_EQ(found, erase);
}

TEST_F(Issue, AChainCompletesOnceWithTheErrorOfAMember) {
    // With a base of 2, LEBs 3, 4 and 5 are blocks 5, 6 and 7, so the fault hits only the last
    // member.
    inject(nrvcard::FaultKind::erase_failure, 1, nrvcard::any, false, 5 + 2);   // LEB 5 past the block range base
    tessela_request* head = request(TESSELA_REQ_ERASE, 3);
    member(head, TESSELA_REQ_ERASE)->leb = 4;
    tessela_request* failing = member(head, TESSELA_REQ_ERASE);
    failing->leb = 5;
    const uint64_t completed = ch->stats.completed[TESSELA_REQ_ERASE];
    EXPECT_EQ(tessela_submit_request(head), 0);
    // No worker runs, so the test serves the channel itself; the limit of 20 passes ends the loop
    // even if the chain never completes.
    for (int i = 0; i < 20 && !done(head); ++i) {
        tessela_channel_service(ch, true);
        nrvplat::irq_settle();
    }
    EXPECT_EQ(wait(head), -5);
    EXPECT_EQ(outcome(head).completions, 1);
    EXPECT_NE(failing->failure_mask[1] & (1u << 0), 0u) << "bank 1, pad 0";
    EXPECT_EQ(ch->stats.completed[TESSELA_REQ_ERASE], completed + 1) << "a chain counts once, by its head";
    EXPECT_EQ(ch->stats.submitted[TESSELA_REQ_ERASE], 1u);
}

}  // namespace
