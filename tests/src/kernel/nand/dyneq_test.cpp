// The retry sweep, clamping, the model lookup, and the per-EB offset arrays that resets, stores, steps
// and the threshold upload go through.
#include <cstring>
#include <vector>

#include "eq_profile.h"
#include "kernel_fixture.h"
#include "nand/dyneq.h"
#include "nrvplat/memory.h"

namespace {

TEST(DyneqSweep, VisitsTheMiddleThenAlternatelyBelowAndAboveUntilExhausted) {
    dyneq_profile onfi = onfi_eq_profile();
    EXPECT_EQ(dyneq_sweep_count(&onfi), 19u);
    const int8_t expected[] = {-6, -8, -4, -10};
    for (uint32_t r = 1; r <= 4; ++r) {
        int8_t value = 0;
        ASSERT_TRUE(dyneq_sweep_value(&onfi, r, &value));
        EXPECT_EQ(value, expected[r - 1]) << "retry " << r;
    }
    int8_t value = 0;
    EXPECT_TRUE(dyneq_sweep_value(&onfi, 19, &value));
    EXPECT_FALSE(dyneq_sweep_value(&onfi, 20, &value));

    dyneq_profile toshiba = onfi;
    toshiba.sweep_start = -15;
    toshiba.sweep_end = 12;
    toshiba.sweep_step = 3;
    EXPECT_EQ(dyneq_sweep_count(&toshiba), 10u);
    ASSERT_TRUE(dyneq_sweep_value(&toshiba, 1, &value));
    EXPECT_EQ(value, 0);
}

TEST(DyneqClamp, KeepsOffsetsInsideTheProfileBounds) {
    dyneq_profile p = onfi_eq_profile();
    EXPECT_EQ(dyneq_clamp(&p, 40 + 20), 50);
    EXPECT_EQ(dyneq_clamp(&p, -60), -50);
    EXPECT_EQ(dyneq_clamp(&p, 7), 7);
}

TEST(DyneqModel, LookupStopsAtTheLastStepAndAModelWithoutTableGivesNone) {
    const uint32_t cycles[] = {100, 200, 300};
    std::vector<int8_t> table(3 * DYNEQ_ENTRIES_PER_CYCLE);
    for (size_t i = 0; i < table.size(); ++i) table[i] = (int8_t)(i / DYNEQ_ENTRIES_PER_CYCLE + 1);
    dyneq_model model{};
    model.cycle_steps = 3;
    model.cycles = cycles;
    model.read_buckets = DYNEQ_READ_BUCKETS;
    model.reads = dyneq_read_axis;
    model.age_buckets = DYNEQ_AGE_BUCKETS;
    model.ages = dyneq_age_axis;
    model.table = table.data();
    ASSERT_NE(dyneq_model_lookup(&model, 150, 0, 0), nullptr);
    EXPECT_EQ(*dyneq_model_lookup(&model, 150, 0, 0), 2) << "the first step not below 150 is 200";
    EXPECT_EQ(*dyneq_model_lookup(&model, 5000, 0, 0), 3) << "beyond the last step: the last";
    EXPECT_EQ(dyneq_model_lookup(&model, 5000, 0xFFFFFFFFu, 0xFFFFFFFFu), &table.back());

    model.table = nullptr;  // retention only
    EXPECT_EQ(dyneq_model_lookup(&model, 150, 0, 0), nullptr);
    EXPECT_EQ(dyneq_model_lookup(nullptr, 150, 0, 0), nullptr);
}

class DyneqArrays : public KernelTest {
protected:
    static constexpr uint32_t kEbs = 3, kBanks = 2, kPads = 8, kBlock = 4 * kPads;
    void SetUp() override {
        KernelTest::SetUp();
        if (HasFatalFailure()) return;
        channel = new tessela_channel{};
        snprintf(channel->name, sizeof(channel->name), "vrc0");
        channel->geometry.num_erase_blocks = kEbs;
        channel->geometry.banks = kBanks;
        channel->geometry.total_pads = kPads;
        channel->geometry.ecc_correctable = 39;
        channel->nand.eq = onfi_eq_profile();
        channel->eb_info_table = new eb_info[kEbs]{};
    }
    void TearDown() override {
        dyneq_free(channel);
        delete[] channel->eb_info_table;
        delete channel;
        nrvplat::clear_pool_fail_rules();
        KernelTest::TearDown();
    }
    tessela_channel* channel = nullptr;
};

TEST_F(DyneqArrays, ResetsStoresAndStepsReachTheUploadedThresholds) {
    ASSERT_EQ(dyneq_init(channel), 0);
    EXPECT_EQ(channel->nand.eq.enable, 1);
    tessela_eq_cache cache{};
    ASSERT_EQ(dyneq_eq_lookup(channel, 1, 1, &cache), 0);
    EXPECT_EQ(cache.count, 4u);
    EXPECT_EQ(cache.bytes[3][7], 0) << "all offsets start at 0";
    EXPECT_EQ(dyneq_eq_lookup(channel, kEbs, 0, &cache), -1) << "outside the EBs";

    dyneq_reset_eb(channel, 1, true);
    ASSERT_EQ(dyneq_eq_lookup(channel, 1, 1, &cache), 0);
    EXPECT_EQ((int8_t)cache.bytes[2][5], -8) << "the default delta, no model";
    ASSERT_EQ(dyneq_eq_lookup(channel, 2, 1, &cache), 0);
    EXPECT_EQ(cache.bytes[2][5], 0) << "another EB is untouched";

    std::vector<int8_t> measured(kBanks * kBlock, 30), base(kBanks * kBlock, 10), out(kBanks * kBlock);
    dyneq_store_eb_offsets(channel, 2, measured.data(), base.data());
    ASSERT_EQ(dyneq_eq_lookup(channel, 2, 0, &cache), 0);
    EXPECT_EQ(cache.bytes[0][0], 30);
    dyneq_offsets_for_eb(channel, 2, out.data());
    EXPECT_EQ(out[kBlock + 3], 20) << "no model: the learned delta alone";
    dyneq_table_offsets_for_eb(channel, 2, out.data());
    EXPECT_EQ(out[kBlock + 3], 0);

    std::vector<int8_t> buffer(kBanks * kBlock, 48);
    EXPECT_TRUE(dyneq_step_offsets(channel, buffer.data(), 1, 2, 5));
    EXPECT_EQ(buffer[kBlock + 2], 50);
    EXPECT_EQ(buffer[kBlock + 3 * kPads + 2], 50) << "every threshold of the pad";
    EXPECT_EQ(buffer[kBlock + 3], 48) << "another pad";
    EXPECT_FALSE(dyneq_step_offsets(channel, buffer.data(), 1, 2, 1)) << "already at the bound";
}

TEST_F(DyneqArrays, NoMemorySwitchesEqualisationOff) {
    for (const char* tag : {"NRVV", "NRVK"}) {
        nrvplat::clear_pool_fail_rules();
        channel->nand.eq.enable = 1;
        nrvplat::PoolFailRule rule;
        rule.tag = tag;
        nrvplat::add_pool_fail_rule(rule);
        EXPECT_EQ(dyneq_init(channel), 1) << tag;
        EXPECT_EQ(channel->nand.eq.enable, 0) << tag;
        EXPECT_EQ(channel->eq_deltas, nullptr) << tag;
        tessela_eq_cache cache{};
        EXPECT_EQ(dyneq_eq_lookup(channel, 0, 0, &cache), -1) << tag;
    }
}

}  // namespace
