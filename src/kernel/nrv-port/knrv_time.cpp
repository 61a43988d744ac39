// Clocks of the driver, from the system tick count and the tick length.
#include "nrv-port/knrv_time.h"

ULONGLONG knrv_uptime_us(void) {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return (ULONGLONG)ticks.QuadPart * KeQueryTimeIncrement() / KNRV_100NS_PER_US;
}

ULONGLONG knrv_system_time_100ns(void) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (ULONGLONG)now.QuadPart;
}

ULONG knrv_ticks_per_second(void) {
    return (ULONG)(KNRV_100NS_PER_SECOND / KeQueryTimeIncrement());
}

ULONGLONG knrv_ticks_to_us(ULONGLONG ticks) {
    return ticks * (KNRV_US_PER_SECOND / knrv_ticks_per_second());
}

void knrv_stall_us(ULONG us) { KeStallExecutionProcessor(us); }

void knrv_delay_us(ULONGLONG us) {
    LARGE_INTEGER interval;
    interval.QuadPart = -(LONGLONG)(us * KNRV_100NS_PER_US);  // negative: relative to now
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}
