// The performance counter and Sleep: the programs' busy waits and millisecond sleeps, on the monotonic clock.
#include <errno.h>
#include <time.h>

#include "win32_internal.h"

namespace {

constexpr int64_t counts_per_second = 1000000000;  // the counter counts nanoseconds
constexpr long nanoseconds_per_millisecond = 1000000;

}  // namespace

extern "C" BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (count == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    count->QuadPart = static_cast<int64_t>(now.tv_sec) * counts_per_second + now.tv_nsec;
    return TRUE;
}

extern "C" BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (frequency == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    frequency->QuadPart = counts_per_second;
    return TRUE;
}

extern "C" void Sleep(DWORD milliseconds) {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(milliseconds / 1000);
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * nanoseconds_per_millisecond;
    // A signal handled meanwhile must not cut the sleep short.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
