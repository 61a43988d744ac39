// The EB info table and media management's data buffer as a channel starts and exits.

#include "bare_channel.h"
#include "nand/eb_info_table.h"
#include "nrv-port/knrv_time.h"
#include "nrvplat/memory.h"
#include "pool_failure.h"

namespace {

// Checks that tessela_eb_info_init() resets a channel's state, gives each EB its starting values
// and allocates the table, the data buffer and its scatter list, and that a failed start leaves
// none of them behind. The number of EBs must be set before init, as it decides the size of the
// table.
class EbInfoTable : public BareChannelTest {
protected:
    static constexpr uint32_t kEbs = 6;
    void SetUp() override {
        BareChannelTest::SetUp();
        // A fatal failure in the base SetUp() does not stop this one, and channel may then be
        // unusable.
        if (HasFatalFailure()) return;
        channel->geometry.num_erase_blocks = kEbs;
    }
    void release() override { tessela_eb_info_free(channel); }
};

TEST_F(EbInfoTable, EveryEbStartsWrittenAnHourAgoWithoutSubstitutedPads) {
    static const tessela_client_ops ops{};
    channel->client_ops = &ops;
    // Stale values, planted so that the zeros after init prove a reset.
    channel->stats.submitted[0] = 5;
    channel->pad_failure_count[2][3] = 7;
    const uint32_t now = (uint32_t)(knrv_system_time_100ns() / KNRV_100NS_PER_SECOND - KNRV_SECONDS_1601_TO_1970);
    ASSERT_EQ(tessela_eb_info_init(channel), 0);
    EXPECT_EQ(channel->client_ops, nullptr);
    EXPECT_EQ(channel->stats.submitted[0], 0u);
    EXPECT_EQ(channel->pad_failure_count[2][3], 0u);
    EXPECT_EQ(channel->attach_state.value, TESSELA_ATTACH_STATE_START);
    ASSERT_NE(channel->data_buffer, nullptr);
    ASSERT_NE(channel->data_buffer_sgl, nullptr);
    EXPECT_EQ(channel->data_buffer_sgl->max_entries, TESSELA_DATA_BUFFER_SIZE / 4096u + 2u);
    for (uint32_t eb = 0; eb < kEbs; ++eb) {
        const eb_info& info = channel->eb_info_table[eb];
        // The clock is read before init, so the times may differ by a moment; 2 seconds are
        // allowed.
        EXPECT_NEAR((double)info.write_time, (double)(now - TESSELA_EB_INFO_WRITE_AGE_S), 2.0) << eb;
        for (int32_t pad : info.substituted_pad) EXPECT_EQ(pad, EB_NO_SUBSTITUTED_PAD) << eb;
        EXPECT_EQ(info.flags, 0u) << eb;
    }
    tessela_eb_info_free(channel);
    EXPECT_EQ(channel->eb_info_table, nullptr);
    EXPECT_EQ(channel->data_buffer, nullptr);
    EXPECT_EQ(channel->attach_state.value, TESSELA_ATTACH_STATE_GONE);
}

TEST_F(EbInfoTable, AnyAllocationFailingFreesWhatCameBefore) {
    for (uint64_t nth : {1u, 2u, 3u}) {
        // Fails the first, second or third allocation in turn; the rule lasts for one pass of the
        // loop. -12 is the negated errno for no memory.
        const NthPoolFailure failure("NRVV", nth);
        EXPECT_EQ(tessela_eb_info_init(channel), -12) << nth;
        EXPECT_EQ(channel->eb_info_table, nullptr) << nth;
        EXPECT_EQ(channel->data_buffer, nullptr) << nth;
        EXPECT_EQ(channel->data_buffer_sgl, nullptr) << nth;
        EXPECT_TRUE(failure.nothing_left()) << nth;
    }
}

}  // namespace
