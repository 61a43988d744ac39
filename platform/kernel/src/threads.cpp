// Kernel threads: host threads registered with the stand-in, their records, system threads, group
// affinity and the current processor.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "internal.h"
#include "nrvplat/memory.h"

namespace nrvplat::detail {

namespace {

// Keeps one record for each host thread that acts as a kernel thread. The thread reaches its own
// record through a thread-local pointer, while others walk a registered set under this mutex.
// Attaching or starting a system thread creates and registers the record, and detaching
// unregisters it before freeing it, so a pointer found in the set stays valid while the mutex is
// held. The record also carries the IRQL, held locks and affinity that the other routines check
// and change. Where both are needed, this mutex is taken before a record's locks_mu.
std::mutex g_threads_mu;
std::set<KThread*> g_threads;
std::atomic<uint64_t> g_next_id{0x104};
std::atomic<uint32_t> g_next_pick{0};
std::atomic<uint32_t> g_live_system{0};
std::atomic<uint32_t> g_system_seq{0};

thread_local KThread* t_self = nullptr;

// Detaches a thread that ends without detach_thread, so its record never outlives it.
struct ThreadGuard {
    // An explicit detach has already cleared t_self, which makes this a no-op.
    ~ThreadGuard() {
        if (t_self) detach_thread();
    }
};
thread_local ThreadGuard t_guard;

// Unwinds a system thread from PsTerminateSystemThread to its trampoline.
struct TerminateThread {};

// The handle's view of a system thread: alive while the thread runs or the handle is open.
struct ThreadObject {
    // One reference belongs to the running thread and one to the handle.
    std::atomic<int> refs{2};
};
void thread_object_release(void* object) {
    auto* o = static_cast<ThreadObject*>(object);
    // fetch_sub returns the old count: the first release sees 2 and keeps the object, the second
    // sees 1 and deletes it, whichever side comes last.
    if (o->refs.fetch_sub(1) == 1) delete o;
}

KThread* new_thread(const char* name, bool system_thread) {
    auto* t = new KThread;
    t->name = name ? name : "kernel-thread";
    // Ids rise in steps of four: 0x104, 0x108, 0x10C.
    t->id = g_next_id.fetch_add(4);
    t->system_thread = system_thread;
    t->affinity = all_active_affinity();
    std::vector<uint32_t> procs = affinity_processors(t->affinity);
    // Processors are dealt out in turn: with three allowed, picks 0, 1, 2, 3 give entries 0, 1, 2,
    // 0. migrate_after_wait advances the same counter.
    t->processor = procs.empty() ? 0 : procs[g_next_pick.fetch_add(1) % procs.size()];
    return t;
}

// Must run on the thread that the record describes, since both the host id and t_self are taken
// from the caller.
void register_self(KThread* t) {
    t->host = std::this_thread::get_id();
    t_self = t;
    (void)&t_guard;  // odr-use so the guard's destructor runs at thread exit
    std::lock_guard<std::mutex> g(g_threads_mu);
    g_threads.insert(t);
}

}  // namespace

KThread* thread_if_attached() { return t_self; }

// In a halted kernel a call coming from the image parks here, while other callers still get their
// record. A thread without a record draws a fatal report and gets null, which callers have to test
// for.
KThread* current_thread_at(const char* routine, const void* caller) {
    if (t_self) {
        if (halted() && from_image(caller)) park_if_halted();
        return t_self;
    }
    report_fault("foreign thread", 0, FaultClass::fatal, routine, 0, 0, 0, 0,
                 "%s called from a host thread that is not a kernel thread", routine);
    return nullptr;
}

// These queries also answer for a thread without a record, with PASSIVE_LEVEL, processor 0 and
// false, and report nothing.
KIRQL current_irql() { return t_self ? t_self->irql : PASSIVE_LEVEL; }
uint32_t current_processor() { return t_self ? t_self->processor : 0; }
bool in_dpc_or_isr() { return t_self && t_self->in_dpc_or_isr; }

void set_in_dpc_or_isr(bool inside) {
    if (t_self) t_self->in_dpc_or_isr = inside;
}

void note_lock_acquired(const void* lock, const char* kind) {
    KThread* t = t_self;
    if (!t) return;
    std::lock_guard<std::mutex> g(t->locks_mu);
    // The kind is kept as a pointer, so it has to outlive the entry; string literals do. Its exact
    // text matters, as disown_spin_locks looks for "spin lock".
    t->held_locks.emplace_back(lock, kind);
}

void note_lock_released(const void* lock) {
    auto drop = [lock](KThread* t) {
        std::lock_guard<std::mutex> g(t->locks_mu);
        // Searches from the newest entry, so of A, B, A a release of A removes the last one. A
        // reverse iterator's base lies one element further on, hence the step before converting it
        // for erase.
        for (auto it = t->held_locks.rbegin(); it != t->held_locks.rend(); ++it) {
            if (it->first == lock) {
                t->held_locks.erase(std::next(it).base());
                return true;
            }
        }
        return false;
    };
    if (t_self && drop(t_self)) return;
    // Spin locks may be released by another thread than their holder.
    std::lock_guard<std::mutex> g(g_threads_mu);
    // The releasing thread's own list was tried first; here the first other record that lists the
    // lock loses one entry. A lock that nobody noted changes nothing.
    for (KThread* t : g_threads) {
        if (t != t_self && drop(t)) return;
    }
}

// A spin lock is held at DISPATCH. One still marked as this thread's when it drops below DISPATCH has
// passed to whoever releases it (the fallback reader-writer lock's writer lock, held for a group of
// readers, is released by the last of them): it is no longer this thread's, for re-entry checks and for
// the check at return.
void disown_spin_locks(KThread* t) {
    std::lock_guard<std::mutex> g(t->locks_mu);
    auto& held = t->held_locks;
    for (auto it = held.begin(); it != held.end();) {
        if (std::strcmp(it->second, "spin lock") == 0) {
            auto* lock = (KSPIN_LOCK*)const_cast<void*>(it->first);
            ULONG_PTR self = (ULONG_PTR)t;
            // Clears the owner only if it still is this thread, so a new holder's mark is not
            // overwritten.
            __atomic_compare_exchange_n(&lock->Owner, &self, (ULONG_PTR)0, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED);
            it = held.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::string> held_lock_names(KThread* thread) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(thread->locks_mu);
    for (const auto& l : thread->held_locks) {
        char name[96];
        snprintf(name, sizeof name, "%s@%p", l.second, l.first);
        out.push_back(name);
    }
    return out;
}

void check_returned_clean(KThread* t, KIRQL expected, const char* what) {
    size_t locks;
    {
        // Another thread may be dropping an entry through note_lock_released, so the count is
        // taken under the lock.
        std::lock_guard<std::mutex> g(t->locks_mu);
        locks = t->held_locks.size();
    }
    if (t->irql != expected || locks != 0 || t->critical_region != 0) {
        report_fault("APC_INDEX_MISMATCH", 0x01, FaultClass::checked, what, 0, t->irql, (uint64_t)t->critical_region,
                     locks, "%s returned at IRQL %u (expected %u), %zu lock(s) held, critical region depth %d", what,
                     t->irql, expected, locks, t->critical_region);
    }
}

// Moves the thread to the next allowed processor in turn, which may be the one it is already on.
// With no allowed processor it stays where it is.
void migrate_after_wait(KThread* t) {
    if (t->irql >= DISPATCH_LEVEL) return;  // the processor is stable while at DISPATCH
    std::vector<uint32_t> procs = affinity_processors(t->affinity);
    if (procs.empty()) return;
    t->processor = procs[g_next_pick.fetch_add(1) % procs.size()];
}

// Only takes the record out of the set and does not free it. Afterwards a release by another
// thread no longer finds the locks it lists.
void forget_thread(KThread* t) {
    std::lock_guard<std::mutex> g(g_threads_mu);
    g_threads.erase(t);
}

std::vector<std::string> other_kernel_threads() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(g_threads_mu);
    for (KThread* t : g_threads)
        if (t != t_self) out.push_back(t->name);
    return out;
}

bool thread_registered(std::thread::id host) {
    std::lock_guard<std::mutex> g(g_threads_mu);
    for (KThread* t : g_threads)
        if (t->host == host) return true;
    return false;
}

// Returns whether a sleeper was found. Holding the mutex across the walk keeps each record from
// being freed while its asleep_on is read.
bool wake_word_sleepers(std::thread::id spared) {
    bool any = false;
    std::lock_guard<std::mutex> g(g_threads_mu);
    for (KThread* t : g_threads) {
        if (t->host == spared) continue;
        if (const uint32_t* word = t->asleep_on.load()) {
            word_wake(word);
            any = true;
        }
    }
    return any;
}

void run_on_system_thread(const char* name, const std::function<void()>& fn) {
    std::string n = name;
    // fn can be captured by reference because join keeps the caller here until it has run. An
    // exception must not leave fn, since one escaping a host thread's function ends the process.
    std::thread th([&fn, n] {
        attach_thread(n.c_str());
        fn();
        detach_thread();
    });
    th.join();
}

void threads_start(const KernelConfig& config) {
    // The topology comes first, because the number of tokens is the number of possible processors.
    topology_start(config);
    tokens_start(possible_processors());
    g_live_system = 0;
}

void threads_stop() {
    {
        // Threads still attached (the host's own) stay usable: drop their tokens, which go away now.
        std::lock_guard<std::mutex> g(g_threads_mu);
        // With the flag cleared, a later detach_thread does not lower the IRQL on account of a
        // token that is gone.
        for (KThread* t : g_threads) t->holds_token = false;
    }
    tokens_stop();
    topology_stop();
}

}  // namespace nrvplat::detail

namespace nrvplat {

using namespace detail;

// A second attach only renames the thread, and a null name then keeps the old one. A first attach
// with null is named "kernel-thread".
void attach_thread(const char* name) {
    if (t_self) {
        t_self->name = name ? name : t_self->name;
        return;
    }
    register_self(new_thread(name, false));
}

void detach_thread() {
    KThread* t = t_self;
    if (!t) return;
    // Lowering needs the record, so it comes before the record is unregistered and deleted.
    if (t->holds_token) set_irql(t, PASSIVE_LEVEL);
    {
        std::lock_guard<std::mutex> g(g_threads_mu);
        g_threads.erase(t);
    }
    t_self = nullptr;
    delete t;
    note_thread_left();
}

bool is_kernel_thread() { return t_self != nullptr; }

uint32_t live_system_threads() { return g_live_system.load(); }

}  // namespace nrvplat

using namespace nrvplat;
using namespace nrvplat::detail;

extern "C" {

NTSTATUS PsCreateSystemThread(HANDLE* ThreadHandle, ULONG DesiredAccess, OBJECT_ATTRIBUTES* ObjectAttributes,
                              HANDLE ProcessHandle, CLIENT_ID* ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    static const char* R = "PsCreateSystemThread";
    KThread* self = current_thread(R);
    if (!self) return STATUS_UNSUCCESSFUL;
    require_irql_at_most(APC_LEVEL, R);
    (void)DesiredAccess;
    (void)ObjectAttributes;
    if (!ThreadHandle || !StartRoutine || ProcessHandle != nullptr) {
        report_fault("unsupported call", 0, FaultClass::checked, R, (uint64_t)ThreadHandle, (uint64_t)ProcessHandle,
                     (uint64_t)StartRoutine, 0, "a system thread needs a handle, a start routine and no process");
        return STATUS_INVALID_PARAMETER;
    }
    char name[32];
    snprintf(name, sizeof name, "system-thread-%u", g_system_seq.fetch_add(1) + 1);
    // The record is made by the creator, so that the id is known before the thread runs. The
    // number in the name keeps counting across threads_start, which does not reset it.
    KThread* t = new_thread(name, true);
    auto* object = new ThreadObject;
    if (ClientId) {
        ClientId->UniqueProcess = (HANDLE)(uintptr_t)4;  // the System process
        // Read before the thread is started: once it runs it owns the record and may already have
        // deleted it.
        ClientId->UniqueThread = (HANDLE)(uintptr_t)t->id;
    }
    // Counted before the start and uncounted as the thread's last step, so live_system_threads
    // covers its detaching too.
    g_live_system.fetch_add(1);
    std::thread([t, object, StartRoutine, StartContext] {
        register_self(t);
        try {
            // Ends by returning or by the TerminateThread that PsTerminateSystemThread throws;
            // both go on to the same check and cleanup.
            StartRoutine(StartContext);
        } catch (const TerminateThread&) {
        }
        // A thread that comes back in a halted kernel was cut off where it stood.
        if (!halted()) check_returned_clean(t, PASSIVE_LEVEL, t->name.c_str());
        // Frees t, so nothing below may use it.
        detach_thread();
        thread_object_release(object);
        g_live_system.fetch_sub(1);
    }).detach();
    *ThreadHandle = handle_insert(HandleKind::thread, object, thread_object_release);
    return STATUS_SUCCESS;
}

// Leaves by exception instead of returning, so the frames between here and the trampoline are
// unwound and their destructors run. The exit status is not kept.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    (void)ExitStatus;
    KThread* t = current_thread("PsTerminateSystemThread");
    if (t && !t->system_thread) {
        report_fault("unsupported call", 0, FaultClass::fatal, "PsTerminateSystemThread", 0, 0, 0, 0,
                     "%s is not a system thread", t->name.c_str());
    }
    throw TerminateThread{};
}

HANDLE PsGetCurrentThreadId(void) {
    KThread* t = current_thread("PsGetCurrentThreadId");
    return t ? (HANDLE)(uintptr_t)t->id : nullptr;
}

HANDLE PsGetCurrentProcessId(void) {
    if (!current_thread("PsGetCurrentProcessId")) return nullptr;
    const UserProcess* process = thread_process();
    return (HANDLE)(uintptr_t)(process ? process->pid() : system_process_id);
}

// Confines the thread to the active processors of one group until the revert. The call is refused,
// with nothing changed, if the mask has no active processor in that group.
void KeSetSystemGroupAffinityThread(const GROUP_AFFINITY* Affinity, GROUP_AFFINITY* PreviousAffinity) {
    static const char* R = "KeSetSystemGroupAffinityThread";
    KThread* t = current_thread(R);
    if (!t) return;
    require_irql_at_most(DISPATCH_LEVEL, R);
    std::vector<uint64_t> active = all_active_affinity();
    if (!Affinity || Affinity->Group >= active.size() || (Affinity->Mask & active[Affinity->Group]) == 0) {
        report_fault("unsupported call", 0, FaultClass::checked, R, Affinity ? Affinity->Mask : 0,
                     Affinity ? Affinity->Group : 0, 0, 0, "affinity names no active processor");
        return;
    }
    if (PreviousAffinity) {
        *PreviousAffinity = GROUP_AFFINITY{};
        // A zero mask stands for "the thread's own affinity", which the revert restores.
        if (t->system_affinity) {
            // A system affinity set here has one group with a non-zero mask, so the first one
            // found describes it fully.
            for (uint16_t g = 0; g < t->affinity.size(); ++g) {
                if (t->affinity[g]) {
                    PreviousAffinity->Group = g;
                    PreviousAffinity->Mask = t->affinity[g];
                    break;
                }
            }
        }
    }
    // Saved only on the first of nested calls; a later one would otherwise store a system affinity
    // as the thread's own.
    if (!t->system_affinity) t->user_affinity = t->affinity;
    t->system_affinity = true;
    std::vector<uint64_t> next(active.size(), 0);
    // Inactive processors are dropped: mask 0b1100 with active 0b0111 leaves 0b0100.
    next[Affinity->Group] = Affinity->Mask & active[Affinity->Group];
    t->affinity = next;
    // A thread already on an allowed processor is not moved.
    if (!affinity_allows(next, t->processor)) {
        if (t->holds_token) {
            // At DISPATCH the thread moves with its token (not by lowering, which would disown its locks).
            move_token(t);
        } else {
            migrate_after_wait(t);
        }
    }
}

void KeRevertToUserGroupAffinityThread(GROUP_AFFINITY* PreviousAffinity) {
    static const char* R = "KeRevertToUserGroupAffinityThread";
    KThread* t = current_thread(R);
    if (!t) return;
    require_irql_at_most(DISPATCH_LEVEL, R);
    // A non-zero mask means an outer system affinity is still in force. After setting A and then
    // B, the inner revert gets A and sets it again; the outer one gets a zero mask and falls
    // through to the thread's own affinity. That copy survives the inner revert because
    // system_affinity is still true.
    if (PreviousAffinity && PreviousAffinity->Mask != 0) {
        KeSetSystemGroupAffinityThread(PreviousAffinity, nullptr);
        return;
    }
    if (!t->system_affinity) return;
    t->affinity = t->user_affinity;
    t->system_affinity = false;
    if (!affinity_allows(t->affinity, t->processor) && !t->holds_token) migrate_after_wait(t);
}

}  // extern "C"
