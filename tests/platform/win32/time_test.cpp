// The performance counter and Sleep: a nanosecond counter that only moves forward, and sleeps that a
// handled signal does not cut short.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include "win32/windows.h"

namespace {

int64_t monotonic_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

TEST(Time, CounterCountsNanosecondsOfTheMonotonicClock) {
    LARGE_INTEGER frequency{}, first{}, second{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 1000000000);
    const int64_t before = monotonic_ns();
    ASSERT_TRUE(QueryPerformanceCounter(&first));
    ASSERT_TRUE(QueryPerformanceCounter(&second));
    const int64_t after = monotonic_ns();
    EXPECT_LE(before, first.QuadPart);
    EXPECT_LE(first.QuadPart, second.QuadPart);
    EXPECT_LE(second.QuadPart, after);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
}

void on_alarm(int) {}

TEST(Time, SleepResumesAfterASignal) {
    struct sigaction action {};
    action.sa_handler = on_alarm;  // no SA_RESTART: nanosleep is interrupted
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    struct itimerval timer {};
    timer.it_value.tv_usec = 10000;     // first signal after 10 ms
    timer.it_interval.tv_usec = 10000;  // and every 10 ms
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    const int64_t start = monotonic_ns();
    Sleep(60);
    const int64_t slept = monotonic_ns() - start;
    timer = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(slept, 60 * 1000000);
}

}  // namespace
