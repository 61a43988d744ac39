// What the areas of the kernel stand-in call of each other. Not for driver code or tests.
#pragma once

#include <cstdint>

#include "nrvplat/kernel.h"

namespace nrvplat::detail {

struct KThread;  // one per kernel thread (threads.cpp)

// The current kernel thread; a call from a host thread that is not one is a fatal "foreign thread"
// fault naming the routine (and then answers null).
KThread* current_thread(const char* routine);
KIRQL current_irql();
uint32_t current_processor();
bool in_dpc_or_isr();

// IRQL_NOT_LESS_OR_EQUAL (checked) when the current level is above max.
void require_irql_at_most(KIRQL max, const char* routine);

// Held-lock bookkeeping for fault reports.
void note_lock_acquired(const void* lock, const char* kind);
void note_lock_released(const void* lock);

// Start and stop of each area, called by kernel_start/kernel_stop in this order (stop in reverse):
// threads and processors, clock, memory, registry, logging, pci.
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

// Optional routines by name: each area registers the ones it implements at start.
void register_optional_routine(const char* name, void* address);

}  // namespace nrvplat::detail

namespace nrvplat::detail {

// Kernel handles (threads, registry keys). ZwClose calls the closer of the handle's kind.
enum class HandleKind { thread, registry_key };
HANDLE handle_insert(HandleKind kind, void* object, void (*closer)(void* object));
// The object of a live handle of that kind, or null.
void* handle_lookup(HANDLE handle, HandleKind kind);

}  // namespace nrvplat::detail
