// The read-retry records: one per bank of every EB, each with its own threshold buffer when the
// channel equalises.

#include "bare_channel.h"
#include "nand/read_retry.h"
#include "nrvplat/memory.h"
#include "pool_failure.h"

namespace {

class RrRecords : public BareChannelTest {
protected:
    static constexpr uint32_t kEbs = 5, kPads = 9, kThresholds = 4;
    void SetUp() override {
        BareChannelTest::SetUp();
        if (HasFatalFailure()) return;
        channel->geometry.num_erase_blocks = kEbs;
        channel->geometry.total_pads = kPads;
        channel->nand.eq.thresholds = kThresholds;
    }
    void release() override { tessela_rr_records_free(channel); }
};

TEST_F(RrRecords, EveryRecordStartsFreeWithAThresholdBufferOnlyWhenEqualising) {
    for (uint8_t eq : {0, 1}) {
        channel->nand.eq.enable = eq;
        ASSERT_EQ(tessela_rr_records_alloc(channel), 0);
        const uint32_t count = kEbs * TESSELA_RR_RECORDS_PER_EB;
        for (uint32_t i = 0; i < count; ++i) {
            const tessela_rr_record& r = channel->read_retry_records[i];
            EXPECT_EQ(r.state, TESSELA_RR_FREE);
            EXPECT_EQ(r.owner, nullptr);
            if (!eq) {
                EXPECT_EQ(r.saved_offsets, nullptr);
                continue;
            }
            // Writing a record's whole buffer must not reach its neighbour's.
            for (uint32_t b = 0; b < kThresholds * kPads; ++b) r.saved_offsets[b] = (int8_t)i;
            if (i) EXPECT_EQ(r.saved_offsets - channel->read_retry_records[i - 1].saved_offsets, kThresholds * kPads);
        }
        if (eq) EXPECT_EQ(channel->read_retry_records[0].saved_offsets[kThresholds * kPads - 1], 0);
        tessela_rr_records_free(channel);
        EXPECT_EQ(channel->read_retry_records, nullptr);
    }
}

TEST_F(RrRecords, EitherAllocationFailingLeavesNothingAllocated) {
    channel->nand.eq.enable = 1;
    for (uint64_t nth : {1u, 2u}) {
        const NthPoolFailure failure("NRVV", nth);
        EXPECT_EQ(tessela_rr_records_alloc(channel), -12) << nth;
        EXPECT_EQ(channel->read_retry_records, nullptr) << nth;
        EXPECT_TRUE(failure.nothing_left()) << nth;
    }
}

}  // namespace
