// The rate limit of repeatable messages: a small table of (message, calling process) slots, each with
// the start of its interval, the lines let through in it and the repeats held back.
#include "nrv-port/knrv_ratelimit.h"

#include <cstring>

#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_sync.h"

struct knrv_ratelimit_slot {
    const char* format;  // null: free
    ULONG_PTR process;
    int level;
    ULONGLONG interval_start_us;
    ULONGLONG last_seen_us;
    ULONG printed;
    ULONG held_back;
};

// Zero is a free lock and a free table, so messages of driver entry are limited before anything runs.
static knrv_spinlock knrv_ratelimit_lock;
static knrv_ratelimit_slot knrv_ratelimit_slots[KNRV_RATELIMIT_SLOTS];

// What a held-back count becomes once it can be said.
struct knrv_ratelimit_note {
    const char* format;
    ULONG_PTR process;
    int level;
    ULONG held_back;
};

static knrv_ratelimit_slot* knrv_ratelimit_slot_for(const char* format, ULONG_PTR process, int level,
                                                    knrv_ratelimit_note* evicted) {
    knrv_ratelimit_slot* oldest = &knrv_ratelimit_slots[0];
    for (ULONG i = 0; i < KNRV_RATELIMIT_SLOTS; ++i) {
        knrv_ratelimit_slot* slot = &knrv_ratelimit_slots[i];
        if (slot->format == format && slot->process == process) return slot;
        if (!slot->format) {
            oldest = slot;
            break;
        }
        if (slot->last_seen_us < oldest->last_seen_us) oldest = slot;
    }
    // A slot given up keeps its count: it is said now rather than lost.
    if (oldest->format && oldest->held_back) {
        *evicted = {oldest->format, oldest->process, oldest->level, oldest->held_back};
    }
    memset(oldest, 0, sizeof(*oldest));
    oldest->format = format;
    oldest->process = process;
    oldest->level = level;
    return oldest;
}

static void knrv_ratelimit_say(const knrv_ratelimit_note* note) {
    if (note->held_back) {
        knrv_print(KNRV_MSG_RATELIMITED, note->level, note->held_back, (ULONG)note->process, note->format);
    }
}

void knrv_print_limited(const char* format, int level, ...) {
    const ULONG_PTR process = (ULONG_PTR)PsGetCurrentProcessId();
    const ULONGLONG now = knrv_uptime_us();
    knrv_ratelimit_note evicted = {};
    knrv_ratelimit_note ended = {};
    knrv_spin_lock(&knrv_ratelimit_lock);
    knrv_ratelimit_slot* slot = knrv_ratelimit_slot_for(format, process, level, &evicted);
    if (slot->printed == 0 || now - slot->interval_start_us >= KNRV_RATELIMIT_INTERVAL_US) {
        ended = {format, process, slot->level, slot->held_back};
        slot->interval_start_us = now;
        slot->printed = 0;
        slot->held_back = 0;
    }
    slot->last_seen_us = now;
    const bool print = slot->printed < KNRV_RATELIMIT_BURST;
    if (print) {
        ++slot->printed;
    } else {
        ++slot->held_back;
    }
    knrv_spin_unlock(&knrv_ratelimit_lock);

    knrv_ratelimit_say(&evicted);
    knrv_ratelimit_say(&ended);
    if (!print) return;
    va_list args;
    va_start(args, level);
    knrv_vprint(format, level, args);
    va_end(args);
}

void knrv_ratelimit_reset(void) {
    knrv_spin_lock(&knrv_ratelimit_lock);
    memset(knrv_ratelimit_slots, 0, sizeof(knrv_ratelimit_slots));
    knrv_spin_unlock(&knrv_ratelimit_lock);
}
