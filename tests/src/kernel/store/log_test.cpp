// Tests of the log core's pieces: the per-EB table, address forms, gpkt advance along the chain, state
// names, the failure of a log and the urgent-groom transition of an erase block's processing state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/channel.h"
#include "eb_area.h"
#include "kernel_fixture.h"
#include "nrv-port/knrv_globals.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"
#include "state_probe.h"
#include "store/attach.h"
#include "store/log.h"
#include "nrv-port/knrv_mem.h"
#include "nand/eb_addr.h"

namespace {

// A line counts once however often it holds the text, and an expected text may be any part of the
// line.
size_t lines_with(const std::string& text) {
    size_t n = 0;
    for (const auto& l : nrvplat::debug_capture())
        n += l.text.find(text) != std::string::npos;
    return n;
}

// Globals, because the fail operation is a bare function pointer. A test that counts calls must
// reset failed_calls itself; failed_reason keeps the reason of the latest call.
int failed_calls;
uint32_t failed_reason;
void count_failure(nrv_log*, uint32_t reason, const char*, int) {
    failed_calls++;
    failed_reason = reason;
}

// Fixture with a bare log of eight EBs on a channel that has no client operations. It sets only
// the fields the tested functions need, so a test that depends on the chain, the operations or an
// owner adds them itself.
class LogTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        knrv_read_system_version();
        nrvplat::clear_debug_capture();
        log_.channel = &channel_;
        strcpy(log_.name, "data");
        knrv_state_init(&log_.state, NRV_LOG_RUNNING);
        // 10 packets per EB: H 100, P 10, index offset 200.
        log_.geometry = {100, 50, 2, 10};
        areas_.install(&channel_, 8, 100, 10, 10);
        log_.packets_per_eb = 10;
        // One more than the packets per EB, so the numbers of neighbouring EBs do not touch. With
        // the 16 reserved values in front, packet 9 of EB 2 is 16 + 22 + 9 = 47 and packet 0 of EB
        // 3 is 49; 48 names no packet.
        log_.gpkt_stride = 11;
        log_.first_eb = 0;
        log_.eb_count = 8;
        ASSERT_EQ(nrv_leb_table_alloc(&channel_, &log_.leb_table), 0);
    }
    void TearDown() override {
        nrv_leb_table_free(log_.leb_table);
        // Removes the allocation failure rule that a test may have added, so it cannot reach into
        // the next test.
        nrvplat::clear_pool_fail_rules();
        KernelTest::TearDown();
    }
    // Links the EBs both ways in the order given. The first keeps no predecessor, and the last
    // keeps the empty next link of a fresh table, which is what ends a walk. The log's oldest and
    // append EB and its linked count are not set here.
    void chain(std::initializer_list<uint16_t> ebs) {
        uint16_t prev = NRV_EB_NONE;
        for (uint16_t eb : ebs) {
            if (prev != NRV_EB_NONE)
                log_.leb_table[prev].next_eb = eb;
            log_.leb_table[eb].prev_eb = prev;
            prev = eb;
        }
    }

    tessela_channel channel_{};
    EbAreas areas_;
    nrv_log log_{};
};

TEST_F(LogTest, LebTableStartsUnlinkedAndWithoutRecords) {
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(log_.leb_table[i].next_eb, NRV_EB_NONE);
        EXPECT_EQ(log_.leb_table[i].prev_eb, NRV_EB_NONE);
        EXPECT_EQ(log_.leb_table[i].last_leb_record, NRV_GPKT_NONE);
        EXPECT_EQ(log_.leb_table[i].func_state.value, 0);
        EXPECT_EQ(log_.leb_table[i].valid_count, 0);
    }
    nrvplat::PoolFailRule r;
    r.tag = "NRVV";
    nrvplat::add_pool_fail_rule(r);
    // A non-null start value, so the check below proves that a failed allocation writes null to
    // the pointer rather than leaving it as it was.
    nrv_leb_info* t = reinterpret_cast<nrv_leb_info*>(1);
    EXPECT_EQ(nrv_leb_table_alloc(&channel_, &t), -12);
    EXPECT_EQ(t, nullptr);
}

TEST_F(LogTest, AddressFormsRoundTrip) {
    nv_addr a = nv_addr_make(0x1234, 0xABCDEF01u);
    EXPECT_EQ(nv_addr_eb(a), 0x1234);
    EXPECT_EQ(nv_addr_offset(a), 0xABCDEF01u);
    EXPECT_EQ(nv_addr_eb(a | 0xFFFF000000000000ull), 0x1234);  // bits 48-63 are ignored

    uint64_t pos = nrv_log_pos_make(5 * NRV_LEB_SEQUENCE_STEP, 0x123456);
    // The sequence sits above the low 24 bits and the index within them. Five steps give 320, so
    // one step is 64.
    EXPECT_EQ(pos, (320ull << 24) | 0x123456);
    EXPECT_EQ(nrv_log_pos_sequence(pos), 320u);
    EXPECT_EQ(nrv_log_pos_index(pos), 0x123456u);

    for (uint16_t eb : {0, 3, 7})
        for (uint32_t k : {0u, 9u}) {
            gpkt g = nrv_gpkt_make(&log_, eb, k);
            // The 16 is the number of reserved values, 0 to 15, and 11 is the stride set in SetUp.
            // The highest case, EB 7 and packet 9, gives 16 + 77 + 9 = 102.
            EXPECT_EQ(g, 16u + eb * 11u + k);
            EXPECT_EQ(nrv_gpkt_eb(&log_, g), eb);
            EXPECT_EQ(nrv_gpkt_packet(&log_, g), k);
        }
}

TEST_F(LogTest, AreaPacketsFollowTheGeometry) {
    EXPECT_EQ(nrv_log_eb_area_packets(&log_, 0), 10u);
    // The area runs from the header's end at 100 to the index offset at 200, which is ten packets
    // of 10 bytes.
    areas_.set_index_offset(0, 109);  // 9 bytes of data area: no whole packet
    EXPECT_EQ(nrv_log_eb_area_packets(&log_, 0), 0u);
    areas_.set_index_offset(0, 60);   // below the header area: none, not a wrap-around
    EXPECT_EQ(nrv_log_eb_area_packets(&log_, 0), 0u);
}

struct AdvanceCase {
    gpkt g;
    uint64_t n;
    gpkt expect;
};

class LogAdvanceTest : public LogTest, public ::testing::WithParamInterface<AdvanceCase> {};

// Chain 2 -> 5 -> 1 (not EB number order); EB 1 is the append EB.
TEST_P(LogAdvanceTest, AdvanceFollowsTheChain) {
    chain({2, 5, 1});
    EXPECT_EQ(nrv_gpkt_advance(&log_, GetParam().g, GetParam().n), GetParam().expect);
}

// Works out the expected numbers from the fixture's constants instead of calling nrv_gpkt_make, so
// a fault there cannot hide itself. It must change together with the stride in SetUp.
constexpr gpkt G(uint16_t eb, uint32_t k) { return 16u + eb * 11u + k; }

// G(2, 9) plus 11 shows the walk: one step leads to G(5, 0), and ten more cross EB 5 to G(1, 0).
// From G(2, 0) the chain holds 30 packets, so 29 steps reach the last one and 30 give
// NRV_GPKT_NONE.
INSTANTIATE_TEST_SUITE_P(Cases, LogAdvanceTest,
                         ::testing::Values(AdvanceCase{5, 1000, 5},                // reserved values stay
                                           AdvanceCase{15, 1, 15},
                                           AdvanceCase{G(2, 3), 0, G(2, 3)},
                                           AdvanceCase{G(2, 3), 6, G(2, 9)},       // last packet of the EB
                                           AdvanceCase{G(2, 3), 7, G(5, 0)},       // next EB of the chain
                                           AdvanceCase{G(2, 9), 11, G(1, 0)},       // over the whole of EB 5
                                           AdvanceCase{G(2, 0), 29, G(1, 9)},
                                           AdvanceCase{G(2, 0), 30, NRV_GPKT_NONE}, // past the append EB
                                           AdvanceCase{G(1, 5), 5, NRV_GPKT_NONE}));

TEST_F(LogTest, SetFailedIsIdempotentAndTellsTheOwnerOnce) {
    nrv_log_fail_ops ops{count_failure, nullptr, nullptr, nullptr};
    failed_calls = 0;
    log_.fail_ops = &ops;
    knrv_state_init(&channel_.attach_state, 6);  // attached
    EXPECT_EQ(nrv_log_set_failed(&log_, NRV_FAIL_OUT_OF_MEMORY, "mblk", 485), 0);
    EXPECT_EQ(log_.state.value, NRV_LOG_UNRECOVERABLE_ERROR);
    // The channel must not keep reporting itself attached.
    EXPECT_EQ(channel_.attach_state.value, NRV_ATTACH_LOG_FAILED);
    // The second failure also returns 0 but changes nothing: the owner is not told again, and the
    // reason stays that of the first call.
    EXPECT_EQ(nrv_log_set_failed(&log_, NRV_FAIL_HARDWARE, "log", 1), 0);
    EXPECT_EQ(failed_calls, 1);
    EXPECT_EQ(failed_reason, (uint32_t)NRV_FAIL_OUT_OF_MEMORY);
    // With an owner to tell, the failure is not logged as well.
    EXPECT_EQ(lines_with("log failed"), 0u);

    // Without an owner's slot the failure is logged.
    log_.fail_ops = nullptr;
    // Taken out of the failed state first, since a log that has already failed ignores a further
    // failure.
    knrv_state_init(&log_.state, NRV_LOG_SCANNING);
    nrv_log_set_failed(&log_, NRV_FAIL_ASSERT, "x", 1);
    EXPECT_EQ(lines_with("vrc??:data: log failed (software)"), 1u);
}

TEST_F(LogTest, StateNames) {
    EXPECT_STREQ(nrv_log_state_name(0), "INVALID");
    EXPECT_STREQ(nrv_log_state_name(NRV_LOG_SETUP), "NRV_LOG_SETUP");
    EXPECT_STREQ(nrv_log_state_name(NRV_LOG_UNRECOVERABLE_ERROR), "NRV_LOG_UNRECOVERABLE_ERROR");
    EXPECT_STREQ(nrv_log_state_name(11), "INVALID");
}

TEST_F(LogTest, UrgentGroomCoversEveryProcessingState) {
    struct Case {
        int state;
        int result;
        int after;
    };
    // The result is 2 from the normal and scan states, 1 from a pending state that is replaced, 0
    // where the state is left alone and -1 for a value that is no known state. Only results 1 and
    // 2 go with a change.
    const Case cases[] = {
        {0, -1, 0},  // not yet set
        {NRV_LEB_PROC_NORMAL, 2, NRV_LEB_PROC_PENDING_URGENT_GROOM},
        {NRV_LEB_PROC_PENDING_NORMAL_SCAN, 1, NRV_LEB_PROC_PENDING_URGENT_GROOM},
        {NRV_LEB_PROC_PENDING_URGENT_SCAN, 1, NRV_LEB_PROC_PENDING_URGENT_GROOM},
        {NRV_LEB_PROC_SCAN, 2, NRV_LEB_PROC_PENDING_URGENT_GROOM},  // in two rows: the first wins
        {NRV_LEB_PROC_PENDING_NORMAL_GROOM, 1, NRV_LEB_PROC_PENDING_URGENT_GROOM},
        {NRV_LEB_PROC_PENDING_URGENT_GROOM, 0, NRV_LEB_PROC_PENDING_URGENT_GROOM},
        {NRV_LEB_PROC_GROOM, 0, NRV_LEB_PROC_GROOM},
        {NRV_LEB_PROC_DATA_INTEGRITY_FAIL, 0, NRV_LEB_PROC_DATA_INTEGRITY_FAIL},
        {NRV_LEB_PROC_BRICK, 0, NRV_LEB_PROC_BRICK},
        {10, -1, 10},
        {-1, -1, -1},
        {40, -1, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        knrv_state_var s;
        knrv_state_init(&s, c.state);
        // A value the function does not return in any row, so a call that never ran would show.
        int result = -100;
        const bool announced = state_change_announced(&s, [&] { result = leb_proc_set_urgent_groom(&s); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(s.value, c.after);
        // A change must be announced, and a call that leaves the state as it was must stay silent.
        EXPECT_EQ(announced, c.after != c.state);
    }
}

// Chain 2 -> 5 -> 1, as in the advance cases.
class LogChainTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        chain({2, 5, 1});
        log_.oldest_eb = 2;
        log_.append_eb = 1;
        log_.linked_ebs = 3;
    }
    int32_t valid(uint16_t eb) const { return log_.leb_table[eb].valid_count; }
    // Makes the channel the data log's. It is a separate step because some tests check what
    // happens while the channel has no operations.
    void use_data_log_ops() {
        channel_.client_ops = &nrv_data_log_client_ops;
        channel_.client_context = &log_;
    }
};

TEST_F(LogChainTest, MarkValidFollowsTheChainNotEbNumberOrder) {
    // Five packets from slot 8 of EB 2: slots 8 and 9 fill that EB, and the other three go to EB
    // 5, the next in the chain. EB 3, next by number, gets none.
    EXPECT_EQ(nrv_log_mark_valid(&log_, 1, 2, 8, 5), 0);
    EXPECT_EQ(valid(2), 2);
    EXPECT_EQ(valid(5), 3);
    EXPECT_EQ(valid(3), 0);
    // Clearing three from slot 9 takes one from EB 2 (2 to 1) and two from EB 5 (3 to 1).
    EXPECT_EQ(nrv_log_mark_valid(&log_, 0, 2, 9, 3), 0);
    EXPECT_EQ(valid(2), 1);
    EXPECT_EQ(valid(5), 1);
    EXPECT_EQ(nrv_log_mark_valid(&log_, 1, 2, 0, 0), 0);
    // A run past the append EB is the caller's error, refused rather than walked.
    EXPECT_EQ(nrv_log_mark_valid(&log_, 1, 1, 5, 6), -22);
}

TEST_F(LogChainTest, InvalidationCrossesIntoTheNextEbThroughSlotZero) {
    // Thirty packets cover the whole chain, so each of the three EBs starts with a count of 10.
    nrv_log_mark_valid(&log_, 1, 2, 0, 30);
    // Without the log's operations the rest of the run has nowhere to go.
    EXPECT_EQ(nrv_log_invalidate_run(&log_, nullptr, 100, nrv_gpkt_make(&log_, 2, 8), 4, nullptr), -25);
    // The two packets in EB 2 were already taken off when the run had to cross over: the failure
    // does not undo them, and EB 5 is untouched.
    EXPECT_EQ(valid(2), 8);
    EXPECT_EQ(valid(5), 10);
    use_data_log_ops();
    EXPECT_EQ(nrv_log_invalidate_run(&log_, nullptr, 100, nrv_gpkt_make(&log_, 2, 7), 5, nullptr), 0);
    // Slots 7 to 9 take three more from EB 2 (8 to 5), and the remaining two come from EB 5 (10 to
    // 8). The table holds totals, not a mark per packet, so slots 8 and 9 are subtracted a second
    // time here.
    EXPECT_EQ(valid(2), 5);
    EXPECT_EQ(valid(5), 8);
}

TEST_F(LogChainTest, SlotZeroGivesTheNextEbOfTheChainAndItsDataStart) {
    use_data_log_ops();
    uint16_t eb = 2;
    tessela_leb_addr start = 0;
    EXPECT_EQ(nrv_data_log_client_ops.next_leb(&channel_, &eb, &start), 0);
    EXPECT_EQ(eb, 5);
    EXPECT_EQ(start, tessela_leb_addr_make(5, 100));
    // EB 1 ends the chain, so there is no next EB: the call returns -5 and overwrites eb with
    // NRV_EB_NONE. EB 40, outside the table of eight, gets the same answer.
    eb = 1;
    EXPECT_EQ(nrv_data_log_client_ops.next_leb(&channel_, &eb, &start), -5);
    EXPECT_EQ(eb, NRV_EB_NONE);
    eb = 40;
    EXPECT_EQ(nrv_data_log_client_ops.next_leb(&channel_, &eb, &start), -5);
    channel_.client_ops = nullptr;
    eb = 2;
    EXPECT_EQ(nrv_data_log_client_ops.next_leb(&channel_, &eb, &start), -22);
    EXPECT_EQ(eb, NRV_EB_NONE);
}

TEST_F(LogChainTest, ANewLebRecordIsTheOnlyValidOneOfItsEb) {
    EXPECT_EQ(nrv_log_note_replace(&log_, 3, 2, 4), 0);
    EXPECT_EQ(valid(2), 1);
    // The record for EB 3 moves from EB 2 to EB 5. The old copy is found through last_leb_record,
    // and its EB loses the one valid packet it had.
    EXPECT_EQ(nrv_log_note_replace(&log_, 3, 5, 0), 0);
    EXPECT_EQ(valid(2), 0);
    EXPECT_EQ(valid(5), 1);
    EXPECT_EQ(log_.leb_table[3].last_leb_record, nrv_gpkt_make(&log_, 5, 0));
}

TEST_F(LogChainTest, OrderTablesFollowTheChain) {
    // Builds two tables that are each other's inverse: EB 5 is second in the chain, so its ordinal
    // is 1. EBs outside the chain and ordinals past its end hold NRV_EB_NONE.
    ASSERT_EQ(nrv_log_order_index(&log_), 0);
    EXPECT_EQ(log_.eb_to_ordinal[2], 0);
    EXPECT_EQ(log_.eb_to_ordinal[5], 1);
    EXPECT_EQ(log_.eb_to_ordinal[1], 2);
    EXPECT_EQ(log_.eb_to_ordinal[3], NRV_EB_NONE);
    EXPECT_EQ(log_.ordinal_to_eb[2], 1);
    EXPECT_EQ(log_.ordinal_to_eb[3], NRV_EB_NONE);
    // The tables are allocated by nrv_log_order_index and are not released by the fixture, so the
    // test frees them.
    knrv_free(log_.eb_to_ordinal);
    knrv_free(log_.ordinal_to_eb);
}

int wakes;
void count_wake(nrv_log*) { wakes++; }
// All other agent operations stay null; this test needs only the wake-up.
const nrv_log_agent_ops kWakeAgent = [] {
    nrv_log_agent_ops ops{};
    ops.gc_wake_all = count_wake;
    return ops;
}();

TEST_F(LogTest, AFailedLogWakesTheGroomerOnlyOnceItHasRun) {
    nrv_log_agents = &kWakeAgent;
    // Only setup and scanning suppress the wake-up. State 0 is neither, so it wakes the groomer
    // just as running and stopped do.
    const struct {
        int state;
        int wakes;
    } cases[] = {{0, 1}, {NRV_LOG_SETUP, 0}, {NRV_LOG_SCANNING, 0}, {NRV_LOG_RUNNING, 1}, {NRV_LOG_STOPPED, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        wakes = 0;
        knrv_state_init(&log_.state, c.state);
        nrv_log_set_failed(&log_, NRV_FAIL_ASSERT, "log", 1);
        EXPECT_EQ(wakes, c.wakes);
    }
    // The agents pointer is global. Left set, it would change later tests that rely on there being
    // no agents.
    nrv_log_agents = nullptr;
}

TEST_F(LogTest, ProgressIsAPercentageOnlyWhileAttachingOrDetaching) {
    log_.progress_total = 8;
    log_.progress_done = 2;
    int32_t percent = 0;
    // Not the data log's channel: nothing to report.
    EXPECT_EQ(nrv_log_chan_progress(&channel_, &percent), 0);
    EXPECT_EQ(percent, -1);
    channel_.client_ops = &nrv_data_log_client_ops;
    channel_.client_context = &log_;
    // Two of eight gives 25 per cent. The states that are neither part of an attach nor of a
    // detach in progress report -1, whatever the counters say.
    const struct {
        int state;
        int32_t percent;
    } cases[] = {{NRV_ATTACH_IDLE, -1},     {NRV_ATTACH_STARTING, 25}, {NRV_ATTACH_ABORT_REQUESTED, -1},
                 {NRV_ATTACH_LOADING, 25},  {NRV_ATTACH_REPLAYING, 25}, {NRV_ATTACH_ATTACHED, -1},
                 {NRV_ATTACH_ENDING, 25},   {NRV_ATTACH_LOG_FAILED, -1}};
    for (const auto& c : cases) {
        knrv_state_init(&channel_.attach_state, c.state);
        EXPECT_EQ(nrv_log_chan_progress(&channel_, &percent), 0);
        EXPECT_EQ(percent, c.percent) << c.state;
    }
    knrv_state_init(&channel_.attach_state, NRV_ATTACH_REPLAYING);
    // 20 of 8 would be 250 per cent; the result is held at 100.
    log_.progress_done = 20;
    nrv_log_chan_progress(&channel_, &percent);
    EXPECT_EQ(percent, 100);
    // A total of zero reports -1 instead of dividing by it, even while the channel is replaying.
    log_.progress_total = 0;
    nrv_log_chan_progress(&channel_, &percent);
    EXPECT_EQ(percent, -1);
}

TEST_F(LogTest, AChannelFailureFailsItsLogForHardware) {
    channel_.client_ops = &nrv_data_log_client_ops;
    channel_.client_context = &log_;
    knrv_state_init(&channel_.state, TESSELA_CHANNEL_RUNNING);
    // A change to a healthy state must leave the log running.
    nrv_data_log_client_ops.state_changed(&channel_);
    EXPECT_EQ(log_.state.value, NRV_LOG_RUNNING);
    nrv_log_fail_ops ops{count_failure, nullptr, nullptr, nullptr};
    log_.fail_ops = &ops;
    failed_calls = 0;
    knrv_state_init(&channel_.state, TESSELA_CHANNEL_FAILED);
    nrv_data_log_client_ops.state_changed(&channel_);
    EXPECT_EQ(log_.state.value, NRV_LOG_UNRECOVERABLE_ERROR);
    EXPECT_EQ(failed_reason, (uint32_t)NRV_FAIL_HARDWARE);
}

TEST_F(LogTest, ScanAndCheckWaitInTheEbInfoFlagsWithoutAgents) {
    channel_.client_ops = &nrv_data_log_client_ops;
    channel_.client_context = &log_;
    // With no agent to hand the work to, a suspect EB is only flagged for an urgent scan. A failed
    // one is flagged for urgent groom, and a check of it is requested as well.
    nrv_data_log_client_ops.eb_suspect(&channel_, 3);
    EXPECT_EQ(channel_.eb_info_table[3].flags, EB_INFO_URGENT_SCAN);
    nrv_data_log_client_ops.eb_failure(&channel_, 4, 1);
    EXPECT_EQ(channel_.eb_info_table[4].flags, EB_INFO_URGENT_GROOM);
    EXPECT_EQ(log_.leb_table[4].check_requested, 1);
    // A check of EB 0 or one outside the range is refused with its message.
    for (uint16_t eb : {(uint16_t)0, (uint16_t)NRV_EB_NONE, (uint16_t)8}) nrv_leb_request_check(&log_, eb);
    EXPECT_EQ(lines_with("vrc??: invalid LEB 0 (valid range 0-7)."), 1u);
    EXPECT_EQ(lines_with("vrc??: invalid LEB 65535 (valid range 0-7)."), 1u);
    EXPECT_EQ(lines_with("vrc??: invalid LEB 8 (valid range 0-7)."), 1u);
    EXPECT_EQ(log_.leb_table[0].check_requested, 0);
}

TEST_F(LogTest, WearThresholdsFollowCapacityMarginsAndFastRescan) {
    // m = (1150 - 50 - 100) / 10 - 3 = 97 packets per EB; 10 EBs give 970, full 950 - 194 = 756.
    log_.desc.capacity = 500;
    nrv_log_wear_thresholds(&log_, 10, 1150, 1000);
    // The two limits lie 3 and 1 per cent above the capacity of 500. The warning level is a
    // weighted mean of the full size and the first limit: with a weight of 1000 in 10000, (756000
    // + 4635000) / 10000 rounds down to 539.
    EXPECT_EQ(log_.reduced_write_threshold, 515u);
    EXPECT_EQ(log_.read_only_threshold, 505u);
    EXPECT_EQ(log_.warning_threshold, (1000u * 756 + 9000u * 515) / 10000);
    // Fast rescan level 1 counts the index's header sectors: 500 + ceil(8 x 500 / 2).
    log_.desc.fast_rescan = 1;
    log_.desc.sector_size = 2;
    nrv_log_wear_thresholds(&log_, 10, 1150, 1000);
    // The capacity with headers is 500 + 2000 = 2500, and the same 3 and 1 per cent are added to
    // that.
    EXPECT_EQ(log_.reduced_write_threshold, 2575u);
    EXPECT_EQ(log_.read_only_threshold, 2525u);
}

TEST_F(LogTest, UsableAndEbPacketsLeaveRoomForTheIndexHeadersUnderFastRescan) {
    log_.linked_packets = 100;
    log_.erased_packets = 26;
    EXPECT_EQ(nrv_log_usable_packets(&log_), 126u);
    log_.desc.fast_rescan = 1;
    log_.geometry.sector_size = 512;
    EXPECT_EQ(nrv_log_usable_packets(&log_), 126u * 512 / 504);
    log_.geometry.sector_size = 8;
    // A sector of 8 bytes has nothing left after its 8-byte header, so the divisor would be zero;
    // the function returns 0 instead.
    EXPECT_EQ(nrv_log_usable_packets(&log_), 0u);
    // 10 area packets with 40-byte sectors give up ceil(80 / 40) = 2 to the index.
    log_.geometry.sector_size = 40;
    EXPECT_EQ(nrv_log_eb_packets(&log_, 3), 8u);
}

TEST_F(LogTest, TheWearWarningIsGivenOnceHoweverTheReserveMoves) {
    log_.warning_threshold = 1000;
    log_.reduced_write_threshold = 500;
    log_.read_only_threshold = 400;
    // The first 900 falls below the warning level of 1000 and gives the line. Rising to 1100 does
    // not arm it again, so the later 900 and 950 stay silent. All values keep above the two lower
    // limits.
    for (uint64_t usable : {900u, 1100u, 900u, 950u}) {
        log_.linked_packets = usable;
        nrv_log_check_reserve(&log_);
    }
    EXPECT_EQ(lines_with("vrc??: WARNING: The Quarneta is close to wearing out"), 1u);
}

int raised, cleared;
void count_raised(nrv_log*) { raised++; }
void count_cleared(nrv_log*) { cleared++; }

TEST_F(LogTest, TheLowSpaceFlagTellsTheOwnerOnlyOnItsTransitions) {
    // Only the last two slots are filled, for the flag being raised and being cleared.
    nrv_log_fail_ops ops{nullptr, nullptr, count_raised, count_cleared};
    log_.fail_ops = &ops;
    log_.owner = reinterpret_cast<nrv_bdev*>(&channel_);   // only tested for presence
    log_.packets_per_eb = 10;   // reserve 5 x 10 with no metadata blocks
    // Large enough that the usable total hardly depends on the erased packets, which leaves the
    // low-space check as the part under test.
    log_.linked_packets = 100000;
    raised = cleared = 0;
    // 40 is under the reserve of 50 and raises the flag. On the way up to 70 it is cleared once,
    // and 30 raises it again. That makes two raises and one clear over five checks, with the flag
    // still set at the end.
    for (uint64_t erased : {40u, 50u, 60u, 70u, 30u}) {
        log_.erased_packets = erased;
        nrv_log_check_reserve(&log_);
    }
    EXPECT_EQ(raised, 2);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(log_.flags & NRV_LOG_FLAG_LOW_SPACE, NRV_LOG_FLAG_LOW_SPACE);
}

}  // namespace
