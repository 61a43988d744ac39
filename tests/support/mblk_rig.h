// A data log with its metadata-block hash on a bare channel, for tests of what lives in metadata blocks.
// Teardown checks that the channel's metadata memory went back to zero.
#pragma once

#include <cstring>

#include "common/channel.h"
#include "kernel_fixture.h"
#include "nrv-port/knrv_globals.h"
#include "nrvplat/memory.h"
#include "store/log.h"
#include "store/mblk.h"

class MblkLogTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        knrv_read_system_version();
        ASSERT_EQ(mblk_cache_create(), 0);
        log_.channel = &channel_;
        strcpy(log_.name, "data");
        log_.geometry.sector_size = 512;
        knrv_state_init(&log_.state, NRV_LOG_RUNNING);
        ASSERT_EQ(mblk_log_init(&log_), 0);
    }
    void TearDown() override {
        nrvplat::clear_pool_fail_rules();
        before_log_teardown();
        mblk_log_teardown(&log_);
        mblk_cache_destroy();
        EXPECT_EQ(channel_.md_memory_current, 0u);
        for (const char* tag : {"NRVV", "NRVP", "NrvC"}) EXPECT_EQ(nrvplat::pool_stats(tag).live_count, 0u) << tag;
        KernelTest::TearDown();
    }

    // What holds blocks of the log (trees, maps) is freed here, before the log's blocks go.
    virtual void before_log_teardown() {}

    tessela_channel channel_{};
    nrv_log log_{};
};
