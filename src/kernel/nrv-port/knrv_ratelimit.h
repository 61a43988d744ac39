// Logging of messages a caller can repeat at will (refused and unknown controls, attach attempts): each
// message is let through a few times per interval for each calling process, and the repeats held back
// are counted and said in one line once the message is let through again.
#pragma once

#include <nt/ntddk.h>

#include "nrv-port/knrv_time.h"

// Per message and calling process: at most KNRV_RATELIMIT_BURST lines in KNRV_RATELIMIT_INTERVAL_US.
// The burst lets a program that tries every control number once be heard in full; a flood is held to
// a few lines a second.
#define KNRV_RATELIMIT_BURST 200u
#define KNRV_RATELIMIT_INTERVAL_US (60ull * KNRV_US_PER_SECOND)
// Messages and callers followed at once; the one seen longest ago gives its place to a new one.
#define KNRV_RATELIMIT_SLOTS 64u

// Level and message of the held-back repeats: the count, the calling process, the message's format.
#define KNRV_MSG_RATELIMITED "%u more of this message from process %u were not logged: %s"

// knrv_print for such a message (the format names it; the process is the current one). Any level up
// to DISPATCH, like knrv_print.
void knrv_print_limited(const char* format, int level, ...);

// Forgets every message and its held-back count (driver entry and unload).
void knrv_ratelimit_reset(void);
