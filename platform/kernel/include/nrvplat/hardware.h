// Control surface of the simulated hardware behind the kernel: memory-mapped register ranges reached
// through MmMapIoSpace and the register accessors, and the interrupt controller that calls ISRs.
#pragma once

#include <cstdint>
#include <functional>

#include "nt/io.h"

namespace nrvplat {

// ---- Memory-mapped registers ------------------------------------------------------------------------

// Handlers get the byte offset from the start of the range; 64-bit accesses arrive as two 32-bit ones.
using MmioRead32 = std::function<uint32_t(uint64_t offset)>;
using MmioWrite32 = std::function<void(uint64_t offset, uint32_t value)>;

// False when the range overlaps a registered one, or is empty.
bool mmio_register(uint64_t physical, uint64_t length, MmioRead32 read32, MmioWrite32 write32);
// After this, accesses through a mapping of the range read all ones and drop writes (a dead bus).
// Waits for handlers running now to return.
void mmio_unregister(uint64_t physical);

// Live MmMapIoSpace mappings (reported as leaks at kernel stop).
uint32_t live_io_mappings();
// The physical address a mapped address stands for, 0 when it is inside no mapping.
uint64_t mapped_to_physical(const volatile void* address);

// ---- Interrupts ------------------------------------------------------------------------------------

// An ISR: answers whether its device raised the interrupt. message is the value given at connection.
using IsrFn = bool (*)(void* context, uint32_t message);

// Connects an ISR to a vector. It runs at irql (above DISPATCH) on the lowest active processor of
// (group, mask) (mask 0: any active processor), on that processor's interrupt thread, under the
// connection's interrupt lock. Several connections may share a vector (a line); they are called in
// connection order until one answers TRUE. Answers a connection id (> 0), or 0 for bad arguments.
int irq_connect(uint32_t vector, uint16_t group, uint64_t mask, IsrFn isr, void* context, KIRQL irql,
                uint32_t message = 0);
// After this returns the ISR is not running and is never called again for this connection. Not from
// inside the connection's own ISR.
void irq_disconnect(int connection);
// From any host thread (the card's interrupt sink): presents the vector once. Returns at once; raises that
// arrive while the vector is still pending coalesce. A vector without a connection is dropped.
void irq_raise(uint32_t vector);
// A level line: while asserted it is presented again after each ISR pass. If every ISR of the line answers
// FALSE 100,000 times in a row the line is reported as an interrupt storm and masked until deasserted.
void irq_set_level(uint32_t vector, bool asserted);
// Runs fn at the connection's IRQL under its interrupt lock, so it never overlaps the ISR (the framework's
// synchronised calls). Answers fn's result.
bool irq_synchronize(int connection, const std::function<bool()>& fn);
// The same lock in two calls (acquire, release on the same thread): acquire raises to the connection's IRQL
// and answers the level that release gives back.
KIRQL irq_acquire_lock(int connection);
void irq_release_lock(int connection, KIRQL old_irql);
// The processor index the connection's ISR (and a DPC it queues) runs on; INVALID_PROCESSOR_INDEX for an
// unknown connection.
uint32_t irq_target_processor(int connection);
// ISR calls made for a connection so far.
uint64_t irq_isr_calls(int connection);
// Returns once no raise is pending or running (not from an interrupt thread).
void irq_settle();

// ---- DPCs ------------------------------------------------------------------------------------------

// When on, a DPC queued again while it runs starts at once on another active processor (exposes races in
// code that assumes a DPC never overlaps itself).
void set_dpc_concurrency(bool on);
// DPCs queued and not yet run.
uint32_t pending_dpcs();

}  // namespace nrvplat
