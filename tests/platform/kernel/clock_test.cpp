// The kernel clock: tick count, system time and performance counter arithmetic, stalls moving the
// manual clock, and the real mode.
#include "kernel_fixture.h"
#include "nt/ntddk.h"

namespace {

class ClockTest : public KernelTest {
protected:
    void configure(nrvplat::KernelConfig& c) override { c.boot_system_time = boot; }
    static constexpr uint64_t boot = 133'000'000'000'000'000ull;
};

TEST_F(ClockTest, TimeRoutinesFollowTheElapsedTime) {
    EXPECT_EQ(KeQueryTimeIncrement(), 156'250u);
    struct Step {
        uint64_t advance;
        LONGLONG ticks;  // after the advance
    };
    // Tick boundaries: 100 s and 300 s after boot are the uptimes the driver's 180 s rule sees.
    const Step steps[] = {{0, 0}, {156'249, 0}, {1, 1}, {156'250 * 2 - 1, 2}, {1'000'000'000 - 468'749, 6400},
                          {2'000'000'000, 19'200}};
    uint64_t elapsed = 0;
    for (const Step& s : steps) {
        nrvplat::clock_advance(s.advance);
        elapsed += s.advance;
        SCOPED_TRACE(elapsed);
        LARGE_INTEGER ticks, now, freq;
        KeQueryTickCount(&ticks);
        EXPECT_EQ(ticks.QuadPart, s.ticks);
        KeQuerySystemTime(&now);
        EXPECT_EQ((uint64_t)now.QuadPart, boot + elapsed);
        LARGE_INTEGER counter = KeQueryPerformanceCounter(&freq);
        EXPECT_EQ(freq.QuadPart, 10'000'000);
        EXPECT_EQ((uint64_t)counter.QuadPart, elapsed);
    }
}

TEST_F(ClockTest, StallMovesTheManualClockAndWakesExpiredWaiters) {
    KeStallExecutionProcessor(50);
    EXPECT_EQ(nrvplat::clock_elapsed(), 500u);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeStallExecutionProcessor(1000);  // legal at DISPATCH
    KeLowerIrql(old);
    EXPECT_EQ(nrvplat::clock_elapsed(), 10'500u);

    std::thread sleeper = kernel_thread([] {
        LARGE_INTEGER t;
        t.QuadPart = -10'000;  // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    });
    ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() == 1; }));
    KeStallExecutionProcessor(1000);
    sleeper.join();
}

class RealClockTest : public KernelTest {
protected:
    void configure(nrvplat::KernelConfig& c) override { c.clock_mode = nrvplat::ClockMode::real; }
};

TEST_F(RealClockTest, RealClockFollowsTheHostAndAdvanceStillMovesIt) {
    EXPECT_EQ(nrvplat::clock_mode(), nrvplat::ClockMode::real);
    uint64_t a = nrvplat::clock_elapsed();
    KeStallExecutionProcessor(2000);
    uint64_t b = nrvplat::clock_elapsed();
    EXPECT_GE(b - a, 20'000u);
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    LARGE_INTEGER t;
    t.QuadPart = -20'000;  // 2 ms of real time
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    EXPECT_GE(nrvplat::clock_elapsed() - b, 20'000u);

    // A long wait ends as soon as an advance passes its deadline.
    std::thread advancer = kernel_thread([] {
        ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() == 1; }));
        nrvplat::clock_advance(3'600ull * 10'000'000);
    });
    t.QuadPart = -600ll * 10'000'000;  // 10 minutes
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    advancer.join();
}

}  // namespace
