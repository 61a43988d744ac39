// Locks and waiting of the driver: the spin lock that keeps its saved level, the reader-writer lock
// behind its table of operations, the FIFO condition variable and the state variable.
#pragma once

#include <cstdarg>

#include <nt/ntddk.h>

// A spin lock whose holder's previous level is kept in the lock, so the saved level always belongs to
// the current holder. Zero-filled storage is a free lock.
struct knrv_spinlock {
    KSPIN_LOCK lock;
    KIRQL irql;
};

void knrv_spin_lock_init(knrv_spinlock* lock);
void knrv_spin_lock(knrv_spinlock* lock);
void knrv_spin_unlock(knrv_spinlock* lock);
// Takes the lock only when it is free: true when taken (release it with knrv_spin_unlock).
bool knrv_spin_trylock(knrv_spinlock* lock);

// A mutex for PASSIVE callers that may wait while holding it (the system's fast mutex: holding it
// raises the holder to APC level). Not recursive.
struct knrv_mutex {
    FAST_MUTEX mutex;
};

void knrv_mutex_init(knrv_mutex* mutex);
void knrv_mutex_lock(knrv_mutex* mutex);
void knrv_mutex_unlock(knrv_mutex* mutex);

// Reader-writer spin lock. Its layout depends on the operation set chosen at driver entry; only the
// operations touch it. Owners provide zeroed storage.
struct knrv_rwlock_fallback {
    KSPIN_LOCK gate;    // taken in-stack queued, so writers and first readers go in arrival order
    KSPIN_LOCK writer;  // held by a writer, or by the readers as a group
    LONG readers;
};

struct knrv_rwlock {
    union {
        EX_SPIN_LOCK native;
        knrv_rwlock_fallback fallback;
    } u;
};

// The caller keeps the saved-level byte between a lock and its unlock.
struct knrv_rwlock_operations {
    void (*init)(knrv_rwlock* lock, const char* name);
    void (*destroy)(knrv_rwlock* lock);
    void (*write_lock)(knrv_rwlock* lock, KIRQL* saved_irql);
    void (*write_unlock)(knrv_rwlock* lock, KIRQL saved_irql);
    void (*read_lock)(knrv_rwlock* lock, KIRQL* saved_irql);
    void (*read_unlock)(knrv_rwlock* lock, KIRQL saved_irql);
};

// Filled once at driver entry by knrv_rwlock_select and never changed while a lock is in use.
// Holds the fallback set until then, so it is never a table of null pointers.
extern knrv_rwlock_operations knrv_rwlock_ops;

// Installs the native set when the four executive shared/exclusive routines were found
// (knrv_globals.routines), else the fallback set.
void knrv_rwlock_select(void);
// True when the native set is installed.
bool knrv_rwlock_native(void);

// Condition variable. Waiters queue at the head and are woken from the tail, oldest first.
// Zero-filled storage is a condition variable with no waiters.
struct knrv_cv {
    LIST_ENTRY waiters;
    KSPIN_LOCK lock;
    KIRQL irql;
};

// knrv_cv_wait time-out meaning "no limit".
constexpr LONGLONG KNRV_WAIT_FOREVER = 0x7FFFFFFFFFFFFFFFll;

// knrv_cv_wait results.
#define KNRV_WAIT_WOKEN 1
#define KNRV_WAIT_TIMED_OUT 0
#define KNRV_WAIT_INTERRUPTED (-1)

void knrv_cv_init(knrv_cv* cv);
// 1 when a waiter was woken, 0 when none waited.
int knrv_cv_signal(knrv_cv* cv);
void knrv_cv_broadcast(knrv_cv* cv);
// Releases the caller's held lock while waiting and holds it again on return, whatever the result.
// The caller must have taken that lock from below DISPATCH. Time-out in microseconds.
int knrv_cv_wait(knrv_cv* cv, knrv_spinlock* caller_lock, LONGLONG timeout_us, BOOLEAN alertable);

// A value (a state number, or a counter for a few users) guarded by a lock and announced through a
// condition variable. Zero-filled storage is state 0 with no waiters.
struct knrv_state_var {
    LONG value;
    knrv_cv cv;
    knrv_spinlock lock;
};

void knrv_state_init(knrv_state_var* state, int value);
// 1 when the transition was accepted, 0 when refused. With count 0 any current value is allowed but
// setting the value it already holds is refused; with allowed values, setting the same value is
// accepted without an announcement.
int knrv_state_set(knrv_state_var* state, int new_value, int count, ...);
int knrv_state_vset(knrv_state_var* state, int* previous, int new_value, int count, va_list allowed);
// 1 when the current value (read without the lock) is none of the values.
int knrv_state_not_in(knrv_state_var* state, int count, ...);
// Waits without limit until the value is one of the values; returns its index in argument order with
// the state's lock held (release it with knrv_spin_unlock(&state->lock)). names is for diagnostics.
int knrv_state_wait_any(knrv_state_var* state, int count, const char* names, ...);
// Counter states: value - 1, announced every time.
void knrv_state_dec(knrv_state_var* state);

// A row of a state transition table: source values as a mask (bit n for value n), the new value
// (-1 keeps it) and the result. A row whose result is -1 ends the table.
struct knrv_state_transition {
    ULONG mask;
    SHORT new_value;
    SHORT result;
};

constexpr ULONG knrv_state_bit(int value) { return 1u << value; }

// Under the state's lock the first row whose mask holds the current value sets its new value (announced
// when it changes) and gives the result; -1 when no row matches.
int knrv_state_apply_table(knrv_state_var* state, const knrv_state_transition* table);
