// What the areas of the kernel stand-in call of each other. Not for driver code or tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nrvplat/kernel.h"
#include "nrvstore/event_store.h"

namespace nrvplat::detail {

struct KThread;  // one per kernel thread (threads.cpp)

// The current kernel thread; a call from a host thread that is not one is a fatal "foreign thread"
// fault naming the routine (and then answers null). `caller` is the routine's return address: in a
// halted kernel a call from driver code blocks there for good.
KThread* current_thread_at(const char* routine, const void* caller);
// Inlined into the routine, so the return address is the routine's own.
[[gnu::always_inline]] inline KThread* current_thread(const char* routine) {
    return current_thread_at(routine, __builtin_return_address(0));
}
KIRQL current_irql();
uint32_t current_processor();
bool in_dpc_or_isr();

// IRQL_NOT_LESS_OR_EQUAL (checked) when the current level is above max.
void require_irql_at_most(KIRQL max, const char* routine);

// Held-lock bookkeeping for fault reports. kind must outlive the hold (a string literal).
void note_lock_acquired(const void* lock, const char* kind);
void note_lock_released(const void* lock);
// Spin locks still marked as the thread's when it drops below DISPATCH pass to their eventual releaser.
void disown_spin_locks(KThread* t);

// Start and stop of each area, called by kernel_start/kernel_stop in this order (stop in reverse):
// threads and processors, clock, memory, registry, logging, pci.
void threads_start(const KernelConfig& config);
void threads_stop();
void clock_start(const KernelConfig& config);
void clock_stop();
void memory_start(const KernelConfig& config);
void memory_stop();
void registry_start(const KernelConfig& config);
void registry_stop();
void logging_start(const KernelConfig& config);
void logging_stop();
void pci_start(const KernelConfig& config);
void pci_stop();

// The machine's event log as tracing and the error log write it: one store for the kernel's life, so the
// end of each log is found once. 0, -ENOENT without a root, or the store's error.
void system_log_start(const KernelConfig& config);
void system_log_stop();
int system_log_append(nrvstore::EventRecord* record);

// Optional routines by name: each area registers the ones it implements at start.
void register_optional_routine(const char* name, void* address);
void routines_start(const KernelConfig& config);  // first of all: the areas register into it
void routines_stop();

}  // namespace nrvplat::detail

namespace nrvplat::detail {

// Kernel handles (threads, registry keys). ZwClose calls the closer of the handle's kind.
enum class HandleKind { thread, registry_key };
HANDLE handle_insert(HandleKind kind, void* object, void (*closer)(void* object));
// The object of a live handle of that kind, or null.
void* handle_lookup(HANDLE handle, HandleKind kind);

}  // namespace nrvplat::detail

namespace nrvplat::detail {

// ---- Kernel threads (threads.cpp) -------------------------------------------------------------------

struct KThread {
    std::string name;
    std::thread::id host;  // the host thread it stands for
    uint64_t id = 0;  // PsGetCurrentThreadId
    KIRQL irql = PASSIVE_LEVEL;
    uint32_t processor = 0;     // current processor index
    bool holds_token = false;   // owns its processor's token (at DISPATCH or above, outside an ISR)
    bool in_dpc_or_isr = false;
    bool system_thread = false;  // made by PsCreateSystemThread
    int critical_region = 0;
    std::vector<uint64_t> affinity;       // active mask per group this thread may run on
    std::vector<uint64_t> user_affinity;  // saved by KeSetSystemGroupAffinityThread
    bool system_affinity = false;
    std::mutex locks_mu;  // held_locks may be edited by a thread releasing another's spin lock
    std::vector<std::pair<const void*, const char*>> held_locks;  // lock, kind (a literal)
    std::atomic<const uint32_t*> asleep_on{nullptr};  // the word of a word_wait it sleeps in
};

// The current kernel thread or null, without reporting.
KThread* thread_if_attached();
// A thread's locks as the fault report lists them.
std::vector<std::string> held_lock_names(KThread* thread);
// The DPC and ISR engines mark the threads that run them; blocking there is ATTEMPTED_SWITCH_FROM_DPC.
void set_in_dpc_or_isr(bool inside);
// Run fn on a fresh kernel thread of the System process at PASSIVE and wait for it to end. The thread
// is the stand-in's own (not counted as a live system thread of the image).
void run_on_system_thread(const char* name, const std::function<void()>& fn);
// APC_INDEX_MISMATCH (checked) when a callback or thread comes back to the stand-in with its IRQL
// above `expected`, a lock held or a critical region open.
void check_returned_clean(KThread* thread, KIRQL expected, const char* what);
// Free threads pick a processor of their affinity again after each wait or delay.
void migrate_after_wait(KThread* thread);
// A thread that blocks for good in a halted kernel leaves the list of kernel threads (its record stays).
void forget_thread(KThread* thread);
// Kernel threads other than the caller still registered (names, for the halted kernel's stop).
std::vector<std::string> other_kernel_threads();
bool thread_registered(std::thread::id host);
// Wakes every kernel thread asleep in word_wait but `spared`; false when none was.
bool wake_word_sleepers(std::thread::id spared);

// ---- The halted kernel (halt.cpp) -------------------------------------------------------------------

// A call from code outside the host (the driver's image).
bool from_image(const void* caller);
// Blocks the calling kernel thread for good (it gives back its processor first).
[[noreturn]] void park(KThread* thread);
// True when the caller is a kernel thread that a halted kernel blocks (every one but the survivor).
bool halt_blocks_caller();
// The dispatcher wakes its blocked waiters, which then see the halt (clock.cpp).
void wake_waiters_for_halt();
// kernel_start: the new kernel is not halted.
void halt_reset();
// detach_thread in a halted kernel: the thread will end, a join may wait for it.
void note_thread_left();

// ---- IRQL and processor tokens (irql.cpp) -----------------------------------------------------------

void tokens_start(uint32_t processors);
void tokens_stop();
// Moves the thread to `level`, taking its processor's token when it rises from below DISPATCH and
// returning it when it falls below. No rule checks.
void set_irql(KThread* thread, KIRQL level);
// From below DISPATCH to DISPATCH when the thread's processor is free at once; false (nothing changed)
// when another thread holds it.
bool try_raise_to_dispatch(KThread* thread);
// Gives back a token the thread holds, its level unchanged (a thread blocking for good).
void drop_token(KThread* thread);
// A thread at DISPATCH whose affinity changed trades its token for one in the new affinity, keeping its
// level and its locks.
void move_token(KThread* thread);
// Check for a blocking call (wait with a time-out other than zero, delay): ATTEMPTED_SWITCH_FROM_DPC
// inside a DPC or ISR, IRQL_NOT_LESS_OR_EQUAL at DISPATCH or above. Both checked.
void check_may_block(KThread* thread, const char* routine);

// ---- Waiting on a word (word_wait.cpp) ----------------------------------------------------------------

// A waiter first spins (kSpinRounds rounds of spin_pause), then yields the host core (up to
// kYieldRounds rounds), and then sleeps on the word: the holder of what it waits for may be running on
// another core, or may need this one. word_wait sleeps while *word == expected, until a word_wake that
// names one of wake_bits (0: any); it may return early, so the caller looks again. A kernel thread that
// a halted kernel blocks does not sleep there, and halt() wakes those asleep.
constexpr unsigned kSpinRounds = 64, kYieldRounds = 8;
void spin_pause(unsigned round);
void word_wait(const uint32_t* word, uint32_t expected, uint32_t wake_bits = 0);
void word_wake(const uint32_t* word, uint32_t wake_bits = 0);

// ---- Spin locks (spinlock.cpp) ----------------------------------------------------------------------

// Registers the executive shared/exclusive routines in the table of routines found by name.
void spinlocks_start();

// ---- Topology (topology.cpp) ------------------------------------------------------------------------

void topology_start(const KernelConfig& config);
void topology_stop();
uint32_t possible_processors();
uint16_t group_count();
bool processor_is_active(uint32_t index);
bool index_to_number(uint32_t index, uint16_t* group, uint8_t* number);
std::vector<uint64_t> all_active_affinity();
bool affinity_allows(const std::vector<uint64_t>& affinity, uint32_t index);
// Processors of the affinity, ascending by index.
std::vector<uint32_t> affinity_processors(const std::vector<uint64_t>& affinity);
// Registrations still present at stop (reported by kernel_stop).
uint32_t processor_callbacks_registered();

// ---- Clock and the dispatcher (clock.cpp) -----------------------------------------------------------

// One lock serves the clock, every waitable object and every waiter, so a deadline computed from the
// clock and the registration of its waiter cannot be split by an advance.
std::mutex& dispatcher_lock();

struct WaitBlock {
    LIST_ENTRY entry{nullptr, nullptr};  // on the object's wait list while queued there
    std::condition_variable cv;
    bool done = false;
    NTSTATUS status = STATUS_SUCCESS;
    bool has_deadline = false;
    uint64_t deadline = 0;  // clock units
    bool alertable = false;
    bool* woken_ack = nullptr;  // an advance waiting for this waiter to resume
};

// Elapsed time; call with the dispatcher lock held.
uint64_t clock_elapsed_locked();
// The deadline of a relative time-out (negative, 100 ns units), saturated.
uint64_t deadline_after(uint64_t now, int64_t relative);
// Blocks until the block is completed (by its object), its deadline passes or an alert breaks it.
// Called with the dispatcher lock held through lk; answers the status the waiter sees.
NTSTATUS block_on(std::unique_lock<std::mutex>& lk, WaitBlock& wb);
// Completes a queued waiter (caller holds the dispatcher lock): off its object's list, woken.
void complete_waiter(WaitBlock& wb, NTSTATUS status);

// Waits on and sets an event without the rule checks (fast mutex, resources). No time-out.
void wait_event_internal(KEVENT* event);
LONG set_event_internal(KEVENT* event);

}  // namespace nrvplat::detail

namespace nrvplat::detail {

// ---- Objects and I/O manager (objects.cpp), work items (workers.cpp), MMIO (mmio.cpp), interrupts
// (interrupts.cpp), DPCs (dpc.cpp). Started after pci, stopped before it.

void objects_start(const KernelConfig& config);
void objects_stop();
void workers_start(const KernelConfig& config);
void workers_stop();
void mmio_start(const KernelConfig& config);
void mmio_stop();
void interrupts_start(const KernelConfig& config);
void interrupts_stop();
void dpc_start(const KernelConfig& config);
void dpc_stop();

// Binds a processor's engine thread (DPC, interrupt) to that processor.
void bind_engine_thread(KThread* t, uint32_t index);
// Around an interrupt thread's ISR calls: the DPCs they queue on its own processor run on that thread
// once they return, while the processor is free at DISPATCH; otherwise they go to its DPC thread.
void dpc_isr_begin(uint32_t processor);
void dpc_isr_end(KThread* t);

// Pending work for the unload checks.
uint32_t io_mappings_live();
uint32_t dpcs_pending();
uint32_t work_items_pending();
uint32_t interrupt_connections();

}  // namespace nrvplat::detail
