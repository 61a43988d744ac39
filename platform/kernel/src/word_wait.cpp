// Sleeping on a 32-bit word that another thread changes (Linux futexes), for the waits of the spin locks
// and processor tokens once a short spin has not seen the change.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <climits>

#include "internal.h"

namespace nrvplat::detail {

namespace {

long futex(const uint32_t* word, int op, uint32_t value, uint32_t mask) {
    return ::syscall(SYS_futex, const_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, mask);
}

}  // namespace

void word_wait(const uint32_t* word, uint32_t expected, uint32_t wake_bits) {
    KThread* t = thread_if_attached();
    if (t) {
        // Published before the halt is looked at, against halt() setting it before it looks for
        // sleepers: either this thread sees the halt, or halt() sees it asleep and wakes it (again,
        // until it has left the sleep).
        t->asleep_on.store(word);
        if (halt_blocks_caller()) {
            t->asleep_on.store(nullptr);
            return;
        }
    }
    futex(word, FUTEX_WAIT_BITSET, expected, wake_bits ? wake_bits : FUTEX_BITSET_MATCH_ANY);
    if (t) t->asleep_on.store(nullptr);
}

void word_wake(const uint32_t* word, uint32_t wake_bits) {
    futex(word, FUTEX_WAKE_BITSET, INT_MAX, wake_bits ? wake_bits : FUTEX_BITSET_MATCH_ANY);
}

void spin_pause(unsigned round) {
    if (round < kSpinRounds) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        sched_yield();
    }
}

}  // namespace nrvplat::detail
