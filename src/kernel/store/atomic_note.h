// The atomic-write recovery note: the packets of a write cut off by a power loss, per EB, marked as
// holes the replay skips, and appended to the log once recovery is done so a later replay skips them too.
#pragma once

#include <cstdint>

#include "store/log.h"

#define NRV_ATOMIC_NOTE_LBA 0xffffffffff79f0ull
#define NRV_ATOMIC_NOTE_BYTES 64u
#define NRV_ATOMIC_NOTE_MAX_ENTRIES 2u
#define NRV_MSG_ATOMIC_NOTE_SPAN "%s: partial atomic write %d+%d to %d+%d spans more than %u EBs\n"

// Builds the note of the range [a, b] (nv_addrs) and keeps it in the log: 0, -12, or -22 when the range
// needs more than two EBs or b's EB does not follow a's in the chain (nothing kept then).
int nrv_atomic_note_build(nrv_log* log, nv_addr a, nv_addr b);
// Sets the holes of the EBs the note names, where the EB is still the one the note saw. 0.
int nrv_atomic_note_apply(nrv_log* log, const uint8_t* note);
// Appends the kept note and waits for it: 0 without a note, else the append's result (the note freed).
int nrv_atomic_note_write(nrv_log* log);
// Field-by-field copy of a note (destination may be the source); a count above two is refused (-22).
int nrv_atomic_note_copy(uint8_t* destination, const uint8_t* source);
