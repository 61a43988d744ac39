// The retry sweep, clamping, the model lookup, and the per-EB offset arrays that resets, stores, steps,
// the read retry's thresholds and learning, and the threshold upload go through.
#include <cstring>
#include <vector>

#include "eq_profile.h"
#include "kernel_fixture.h"
#include "nand/dyneq.h"
#include "nand/read_retry.h"
#include "nand/request.h"
#include "nrvplat/memory.h"

namespace {

TEST(DyneqSweep, VisitsTheMiddleThenAlternatelyBelowAndAboveUntilExhausted) {
    dyneq_profile onfi = onfi_eq_profile();
    EXPECT_EQ(dyneq_sweep_count(&onfi), 19u);
    // Retry 1 takes the middle value, 2 goes one step below, 3 one step above and 4 two steps
    // below, so the distance from the middle grows slowly.
    const int8_t expected[] = {-6, -8, -4, -10};
    for (uint32_t r = 1; r <= 4; ++r) {
        int8_t value = 0;
        ASSERT_TRUE(dyneq_sweep_value(&onfi, r, &value));
        EXPECT_EQ(value, expected[r - 1]) << "retry " << r;
    }
    int8_t value = 0;
    // Retries count from 1, so number 19 still yields the last of the 19 values and 20 is the
    // first to be refused.
    EXPECT_TRUE(dyneq_sweep_value(&onfi, 19, &value));
    EXPECT_FALSE(dyneq_sweep_value(&onfi, 20, &value));

    dyneq_profile toshiba = onfi;
    toshiba.sweep_start = -15;
    toshiba.sweep_end = 12;
    toshiba.sweep_step = 3;
    // From -15 to 12 in steps of 3 there are 27 / 3 + 1 = 10 values. With an even count there is
    // no exact middle, and the sweep begins at index 5: -15 + 5 * 3 = 0.
    EXPECT_EQ(dyneq_sweep_count(&toshiba), 10u);
    ASSERT_TRUE(dyneq_sweep_value(&toshiba, 1, &value));
    EXPECT_EQ(value, 0);
}

TEST(DyneqClamp, KeepsOffsetsInsideTheProfileBounds) {
    dyneq_profile p = onfi_eq_profile();
    // The sum is 60 and is cut to the upper bound of 50. It is formed as an int, so it reaches the
    // clamp without wrapping.
    EXPECT_EQ(dyneq_clamp(&p, 40 + 20), 50);
    EXPECT_EQ(dyneq_clamp(&p, -60), -50);
    EXPECT_EQ(dyneq_clamp(&p, 7), 7);
}

// A model over the given cycle steps and the standard read and age axes.
dyneq_model model_of(const uint32_t* cycles, uint32_t steps, int8_t* table) {
    // The model only borrows cycles and table, so the caller's arrays have to live as long as the
    // model is used.
    dyneq_model model{};
    model.cycle_steps = steps;
    model.cycles = cycles;
    model.read_buckets = DYNEQ_READ_BUCKETS;
    model.reads = dyneq_read_axis;
    model.age_buckets = DYNEQ_AGE_BUCKETS;
    model.ages = dyneq_age_axis;
    model.table = table;
    return model;
}

TEST(DyneqModel, LookupStopsAtTheLastStepAndAModelWithoutTableGivesNone) {
    const uint32_t cycles[] = {100, 200, 300};
    std::vector<int8_t> table(3 * DYNEQ_ENTRIES_PER_CYCLE);
    // Fills the part belonging to each cycle step with the step's number, 1 to 3, so the value
    // found tells which step the lookup chose.
    for (size_t i = 0; i < table.size(); ++i) table[i] = (int8_t)(i / DYNEQ_ENTRIES_PER_CYCLE + 1);
    dyneq_model model = model_of(cycles, 3, table.data());
    ASSERT_NE(dyneq_model_lookup(&model, 150, 0, 0), nullptr);
    EXPECT_EQ(*dyneq_model_lookup(&model, 150, 0, 0), 2) << "the first step not below 150 is 200";
    EXPECT_EQ(*dyneq_model_lookup(&model, 5000, 0, 0), 3) << "beyond the last step: the last";
    // Cycles, reads and age all lie beyond their axes. Each stops at its last bucket, which
    // together is the very last table entry.
    EXPECT_EQ(dyneq_model_lookup(&model, 5000, 0xFFFFFFFFu, 0xFFFFFFFFu), &table.back());

    model.table = nullptr;  // retention only
    EXPECT_EQ(dyneq_model_lookup(&model, 150, 0, 0), nullptr);
    EXPECT_EQ(dyneq_model_lookup(nullptr, 150, 0, 0), nullptr);
}

class DyneqArrays : public KernelTest {
protected:
    // A bank holds 4 thresholds for each of 8 pads, 32 offsets in all. The offset of a threshold
    // and pad sits at bank * kBlock + threshold * kPads + pad.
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
        // Has to come first, since it works on the channel that is deleted below.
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

    // Stored as measured 30 over base 10, the EB gets 30 as its current offset and 30 - 10 = 20 as
    // its learned delta. The checks below read the two back separately.
    std::vector<int8_t> measured(kBanks * kBlock, 30), base(kBanks * kBlock, 10), out(kBanks * kBlock);
    dyneq_store_eb_offsets(channel, 2, measured.data(), base.data());
    ASSERT_EQ(dyneq_eq_lookup(channel, 2, 0, &cache), 0);
    EXPECT_EQ(cache.bytes[0][0], 30);
    dyneq_offsets_for_eb(channel, 2, out.data());
    EXPECT_EQ(out[kBlock + 3], 20) << "no model: the learned delta alone";
    // Asks for the model's share without the learned delta, which is 0 as no model is set.
    dyneq_table_offsets_for_eb(channel, 2, out.data());
    EXPECT_EQ(out[kBlock + 3], 0);

    std::vector<int8_t> buffer(kBanks * kBlock, 48);
    // 48 + 5 would be 53, so the step is clamped to 50 and still reports a change. The later step
    // of 1 starts at 50, moves nothing and returns false, which tells a caller that this direction
    // is used up.
    EXPECT_TRUE(dyneq_step_offsets(channel, buffer.data(), 1, 2, 5));
    EXPECT_EQ(buffer[kBlock + 2], 50);
    EXPECT_EQ(buffer[kBlock + 3 * kPads + 2], 50) << "every threshold of the pad";
    EXPECT_EQ(buffer[kBlock + 3], 48) << "another pad";
    EXPECT_FALSE(dyneq_step_offsets(channel, buffer.data(), 1, 2, 1)) << "already at the bound";
}

// The read retry's sweep on bank 1 of EB 2 under a model whose every entry is 5.
TEST_F(DyneqArrays, TheRetrySweepKeepsTheModelOffsetsAndASuccessLearnsItsThresholds) {
    ASSERT_EQ(dyneq_init(channel), 0);
    const uint32_t cycles[] = {100};
    std::vector<int8_t> table(DYNEQ_ENTRIES_PER_CYCLE, 5);
    dyneq_model model = model_of(cycles, 1, table.data());
    // The test's model lives on the stack, so the channel's own pointer is kept and put back at
    // the end, before TearDown calls dyneq_free.
    dyneq_model* built = channel->eq_model;
    channel->eq_model = &model;
    dyneq_reset_eb(channel, 2, false);
    std::vector<int8_t> dirty(kBanks * kBlock, 7);
    // Equal measured and base values give a delta of 7 - 7 = 0. The current offset 7 now differs
    // from the model's 5, so the checks can tell which of the two was used.
    dyneq_store_eb_offsets(channel, 2, dirty.data(), dirty.data());   // current 7, delta 0

    tessela_request request{};
    request.channel = channel;
    std::vector<int8_t> kept(kBlock, 0);
    tessela_rr_record record{};
    // The EB number is in the low bits and the page starts at bit 16. With two banks, page 3
    // belongs to bank 1, hence the mask value 2 further down.
    record.key = 2u | 3u << 16;   // page 3: bank 1
    record.saved_offsets = kept.data();
    // Rows in the request are TESSELA_MAX_PADS apart, not kPads, so the entries after the
    // channel's 8 pads exist and have to stay 0.
    const uint8_t* block = request.threshold_offsets + TESSELA_MAX_PADS;
    ASSERT_EQ(dyneq_retry_thresholds(&request, &record), 1);
    EXPECT_EQ(kept, std::vector<int8_t>(kBlock, 5)) << "the model's offsets, kept for learning";
    EXPECT_EQ(request.eq_mask, 2u);
    EXPECT_EQ((int8_t)block[7], 7) << "step 0 reads with the EB's current offsets";
    const int8_t sweep[] = {-6, -8, -4, -10};
    for (uint32_t step = 1; step <= 4; ++step) {
        record.eq_steps = step;
        ASSERT_EQ(dyneq_retry_thresholds(&request, &record), 1) << step;
        // Sweep values are used as they are, not added to the model's 5 or the current 7: step 1
        // gives -6 for each pad.
        for (uint32_t pad = 0; pad < kPads; ++pad) EXPECT_EQ((int8_t)block[pad], sweep[step - 1]) << step;
        EXPECT_EQ(block[kPads], 0) << "no pad beyond the channel's";
    }
    record.eq_steps = 19;
    EXPECT_EQ(dyneq_retry_thresholds(&request, &record), 1);
    record.eq_steps = 20;
    EXPECT_EQ(dyneq_retry_thresholds(&request, &record), 0) << "the sweep is exhausted";

    // Goes back to step 2 and fills the request again, so that -8 is what it carries when the
    // success is learned. The delta is taken against the kept model offsets: -8 - 5 = -13.
    record.eq_steps = 2;
    ASSERT_EQ(dyneq_retry_thresholds(&request, &record), 1);
    // Set by hand to stand for a retry in progress; learning must clear it together with the mask.
    request.flags = TESSELA_REQ_EQ_RETRY;
    dyneq_learn(&request, &record);
    EXPECT_EQ(request.flags & TESSELA_REQ_EQ_RETRY, 0u);
    EXPECT_EQ(request.eq_mask, 0u);
    tessela_eq_cache cache{};
    ASSERT_EQ(dyneq_eq_lookup(channel, 2, 1, &cache), 0);
    EXPECT_EQ((int8_t)cache.bytes[3][7], -8);
    std::vector<int8_t> out(kBanks * kBlock);
    dyneq_offsets_for_eb(channel, 2, out.data());
    EXPECT_EQ(out[kBlock + 3 * kPads + 7], -8) << "model 5 plus the learned delta -13";
    ASSERT_EQ(dyneq_eq_lookup(channel, 2, 0, &cache), 0);
    EXPECT_EQ((int8_t)cache.bytes[3][7], 7) << "bank 0 is untouched";
    channel->eq_model = built;
}

TEST_F(DyneqArrays, NoMemorySwitchesEqualisationOff) {
    for (const char* tag : {"NRVV", "NRVK"}) {
        // Removes the previous round's rule, so each round fails allocations of one tag, and
        // enable is set again because the failed init before it switched it off.
        nrvplat::clear_pool_fail_rules();
        channel->nand.eq.enable = 1;
        nrvplat::PoolFailRule rule;
        rule.tag = tag;
        nrvplat::add_pool_fail_rule(rule);
        EXPECT_EQ(dyneq_init(channel), 1) << tag;
        EXPECT_EQ(channel->nand.eq.enable, 0) << tag;
        EXPECT_EQ(channel->eq_deltas, nullptr) << tag;
        tessela_eq_cache cache{};
        // EB 0 and bank 0 are within range, so the -1 comes from the missing arrays and not from
        // the bounds check.
        EXPECT_EQ(dyneq_eq_lookup(channel, 0, 0, &cache), -1) << tag;
    }
}

}  // namespace
