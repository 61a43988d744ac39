// Interrupt levels and the processor tokens that keep DISPATCH free of pre-emption: a thread at
// DISPATCH or above owns its processor's token, so nothing else runs there at DISPATCH.
#include <sched.h>

#include <atomic>
#include <memory>

#include "internal.h"

namespace nrvplat::detail {

namespace {

std::unique_ptr<std::atomic<KThread*>[]> g_tokens;
uint32_t g_token_count = 0;
// Every give bumps the count; a taker that found no token sleeps on it while it stands as it was when
// it started looking, so a token given in between is never missed. Takers asleep are counted per
// processor they wait for and sleep on that processor's bit: a give wakes only those it may serve.
std::atomic<uint32_t> g_token_gives{0};
std::unique_ptr<std::atomic<uint32_t>[]> g_token_sleepers;

uint32_t token_bit(uint32_t index) { return 1u << (index % 32); }
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

bool try_token(KThread* t, uint32_t index) {
    KThread* expected = nullptr;
    return g_tokens[index].compare_exchange_strong(expected, t);
}

void take_token(KThread* t) {
    if (!g_tokens || t->processor >= g_token_count) return;
    if (try_token(t, t->processor)) {
        t->holds_token = true;
        return;
    }
    std::vector<uint32_t> procs = affinity_processors(t->affinity);
    bool bound = procs.size() <= 1;
    for (unsigned round = 0;; ++round) {
        const uint32_t gives = g_token_gives.load();
        if (try_token(t, t->processor)) break;
        if (!bound) {
            bool got = false;
            for (uint32_t p : procs) {
                if (p < g_token_count && try_token(t, p)) {
                    t->processor = p;
                    got = true;
                    break;
                }
            }
            if (got) break;
        }
        // The holder may have blocked for good in a halted kernel: so does this thread then.
        park_if_halted();
        // The holders run at DISPATCH, maybe on the host core this thread needs: let them.
        if (round < kSpinRounds + kYieldRounds) {
            spin_pause(round);
            continue;
        }
        uint32_t bits = token_bit(t->processor);
        g_token_sleepers[t->processor].fetch_add(1);
        if (!bound) {
            for (uint32_t p : procs) {
                if (p < g_token_count && p != t->processor) {
                    bits |= token_bit(p);
                    g_token_sleepers[p].fetch_add(1);
                }
            }
        }
        word_wait(reinterpret_cast<const uint32_t*>(&g_token_gives), gives, bits);
        g_token_sleepers[t->processor].fetch_sub(1);
        if (!bound) {
            for (uint32_t p : procs) {
                if (p < g_token_count && p != t->processor) g_token_sleepers[p].fetch_sub(1);
            }
        }
    }
    t->holds_token = true;
}

void give_token(KThread* t) {
    if (g_tokens && t->processor < g_token_count) {
        KThread* expected = t;
        if (g_tokens[t->processor].compare_exchange_strong(expected, nullptr)) {
            g_token_gives.fetch_add(1);
            if (g_token_sleepers[t->processor].load()) {
                word_wake(reinterpret_cast<const uint32_t*>(&g_token_gives), token_bit(t->processor));
            }
        }
    }
    t->holds_token = false;
}

}  // namespace

void tokens_start(uint32_t processors) {
    g_tokens.reset(new std::atomic<KThread*>[processors]);
    g_token_sleepers.reset(new std::atomic<uint32_t>[processors]);
    for (uint32_t i = 0; i < processors; ++i) {
        g_tokens[i] = nullptr;
        g_token_sleepers[i] = 0;
    }
    g_token_count = processors;
}

void tokens_stop() {
    g_tokens.reset();
    g_token_sleepers.reset();
    g_token_count = 0;
}

void set_irql(KThread* t, KIRQL level) {
    bool below_before = t->irql < DISPATCH_LEVEL;
    bool below_after = level < DISPATCH_LEVEL;
    // ISRs pre-empt: they run above DISPATCH without the token.
    if (below_before && !below_after && !t->in_dpc_or_isr && !t->holds_token) take_token(t);
    t->irql = level;
    if (!below_before && below_after) {
        disown_spin_locks(t);
        if (t->holds_token) give_token(t);
    }
}

bool try_raise_to_dispatch(KThread* t) {
    if (t->irql >= DISPATCH_LEVEL) return false;
    if (!t->holds_token && g_tokens && t->processor < g_token_count) {
        if (!try_token(t, t->processor)) return false;
        t->holds_token = true;
    }
    t->irql = DISPATCH_LEVEL;
    return true;
}

void drop_token(KThread* t) {
    if (t->holds_token) give_token(t);
}

void move_token(KThread* t) {
    if (!t->holds_token) return;
    give_token(t);
    std::vector<uint32_t> procs = affinity_processors(t->affinity);
    if (!procs.empty() && !affinity_allows(t->affinity, t->processor)) t->processor = procs[0];
    take_token(t);
}

void require_irql_at_most(KIRQL max, const char* routine) {
    KThread* t = thread_if_attached();
    if (!t || t->irql <= max) return;
    report_fault("IRQL_NOT_LESS_OR_EQUAL", 0x0A, FaultClass::checked, routine, 0, t->irql, max, 0,
                 "%s called at IRQL %u; allowed up to %u", routine, t->irql, max);
}

void check_may_block(KThread* t, const char* routine) {
    if (t->in_dpc_or_isr) {
        report_fault("ATTEMPTED_SWITCH_FROM_DPC", 0xB8, FaultClass::checked, routine, 0, t->irql, 0, 0,
                     "%s would block inside a DPC or ISR", routine);
    } else if (t->irql >= DISPATCH_LEVEL) {
        report_fault("IRQL_NOT_LESS_OR_EQUAL", 0x0A, FaultClass::checked, routine, 0, t->irql, APC_LEVEL, 0,
                     "%s would block at IRQL %u", routine, t->irql);
    }
}

}  // namespace nrvplat::detail

using namespace nrvplat;
using namespace nrvplat::detail;

extern "C" {

KIRQL KeGetCurrentIrql(void) {
    KThread* t = current_thread("KeGetCurrentIrql");
    return t ? t->irql : PASSIVE_LEVEL;
}

void KeRaiseIrql(KIRQL NewIrql, KIRQL* OldIrql) {
    static const char* R = "KeRaiseIrql";
    KThread* t = current_thread(R);
    if (!t) return;
    if (OldIrql) *OldIrql = t->irql;
    if (NewIrql > HIGH_LEVEL) {
        report_fault("unsupported call", 0, FaultClass::checked, R, NewIrql, 0, 0, 0, "no IRQL %u", NewIrql);
        return;
    }
    if (NewIrql < t->irql) {
        report_fault("IRQL_NOT_GREATER_OR_EQUAL", 0x09, FaultClass::checked, R, t->irql, NewIrql, 0, 0,
                     "raise from IRQL %u to the lower IRQL %u", t->irql, NewIrql);
    }
    set_irql(t, NewIrql);
}

void KeLowerIrql(KIRQL NewIrql) {
    static const char* R = "KeLowerIrql";
    KThread* t = current_thread(R);
    if (!t) return;
    if (NewIrql > HIGH_LEVEL) {
        report_fault("unsupported call", 0, FaultClass::checked, R, NewIrql, 0, 0, 0, "no IRQL %u", NewIrql);
        return;
    }
    if (NewIrql > t->irql) {
        report_fault("IRQL_NOT_LESS_OR_EQUAL", 0x0A, FaultClass::checked, R, 0, t->irql, NewIrql, 0,
                     "lower from IRQL %u to the higher IRQL %u", t->irql, NewIrql);
    }
    set_irql(t, NewIrql);
}

KIRQL KeRaiseIrqlToDpcLevel(void) {
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

}  // extern "C"
