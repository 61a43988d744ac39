// Clocks of the driver, from the system tick count and the tick length (100 ns units).
#pragma once

#include <nt/ntddk.h>

#define KNRV_100NS_PER_SECOND 10000000ull
#define KNRV_US_PER_SECOND 1000000ull
#define KNRV_100NS_PER_US 10ull
#define KNRV_SECONDS_1601_TO_1970 11644473600ull

// Microseconds since boot, at tick granularity.
ULONGLONG knrv_uptime_us(void);
// System ticks per second (integer division, as the system's tick length gives it).
ULONG knrv_ticks_per_second(void);
// Ticks to microseconds through whole ticks per second, so 2 ticks of 15.625 ms are 31,250 us.
ULONGLONG knrv_ticks_to_us(ULONGLONG ticks);

// The system time in 100 ns units since 1601.
ULONGLONG knrv_system_time_100ns(void);

// Busy-waits us microseconds; allowed at any level.
void knrv_stall_us(ULONG us);
// Sleeps at least us microseconds; PASSIVE only.
void knrv_delay_us(ULONGLONG us);
