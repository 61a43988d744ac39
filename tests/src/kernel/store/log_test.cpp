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

namespace {

size_t lines_with(const std::string& text) {
    size_t n = 0;
    for (const auto& l : nrvplat::debug_capture())
        n += l.text.find(text) != std::string::npos;
    return n;
}

int failed_calls;
uint32_t failed_reason;
void count_failure(nrv_log*, uint32_t reason, const char*, int) {
    failed_calls++;
    failed_reason = reason;
}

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
        log_.gpkt_stride = 11;
        log_.first_eb = 0;
        log_.eb_count = 8;
        ASSERT_EQ(nrv_leb_table_alloc(&channel_, &log_.leb_table), 0);
    }
    void TearDown() override {
        nrv_leb_table_free(log_.leb_table);
        nrvplat::clear_pool_fail_rules();
        KernelTest::TearDown();
    }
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
    EXPECT_EQ(pos, (320ull << 24) | 0x123456);
    EXPECT_EQ(nrv_log_pos_sequence(pos), 320u);
    EXPECT_EQ(nrv_log_pos_index(pos), 0x123456u);

    for (uint16_t eb : {0, 3, 7})
        for (uint32_t k : {0u, 9u}) {
            gpkt g = nrv_gpkt_make(&log_, eb, k);
            EXPECT_EQ(g, 16u + eb * 11u + k);
            EXPECT_EQ(nrv_gpkt_eb(&log_, g), eb);
            EXPECT_EQ(nrv_gpkt_packet(&log_, g), k);
        }
}

TEST_F(LogTest, AreaPacketsFollowTheGeometry) {
    EXPECT_EQ(nrv_log_eb_area_packets(&log_, 0), 10u);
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

constexpr gpkt G(uint16_t eb, uint32_t k) { return 16u + eb * 11u + k; }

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
    EXPECT_EQ(nrv_log_set_failed(&log_, NRV_FAIL_HARDWARE, "log", 1), 0);
    EXPECT_EQ(failed_calls, 1);
    EXPECT_EQ(failed_reason, (uint32_t)NRV_FAIL_OUT_OF_MEMORY);
    EXPECT_EQ(lines_with("log failed"), 0u);

    // Without an owner's slot the failure is logged.
    log_.fail_ops = nullptr;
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
        int result = -100;
        const bool announced = state_change_announced(&s, [&] { result = leb_proc_set_urgent_groom(&s); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(s.value, c.after);
        EXPECT_EQ(announced, c.after != c.state);
    }
}

}  // namespace
