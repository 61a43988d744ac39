// Clocks of the driver over the stand-in's tick count (15.625 ms ticks).
#include "kernel_fixture.h"
#include "nrv-port/knrv_time.h"

using TimeTest = KernelTest;

TEST_F(TimeTest, TickArithmeticUsesWholeTicksPerSecond) {
    EXPECT_EQ(knrv_ticks_per_second(), 64u);
    EXPECT_EQ(knrv_ticks_to_us(2), 31250u);
    EXPECT_EQ(knrv_ticks_to_us(64), 1000000u);
    EXPECT_EQ(knrv_ticks_to_us(0), 0u);
}

TEST_F(TimeTest, UptimeFollowsTheClockAtTickGranularity) {
    const uint64_t target = 30'100'000;  // 3.01 s: 192 whole ticks and part of the next
    ASSERT_LT(nrvplat::clock_elapsed(), target);
    nrvplat::clock_advance(target - nrvplat::clock_elapsed());
    EXPECT_EQ(knrv_uptime_us(), 3'000'000u);

    nrvplat::clock_advance(60ull * 60 * 10'000'000);  // an hour later
    EXPECT_EQ(knrv_uptime_us(), 3'603'000'000u);
}
