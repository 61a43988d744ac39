// Register accesses and polling waits of the card's BAR.
#include "nrv-port/knrv_reg.h"

#include <nt/ntddk.h>

void knrv_reg_write32(volatile void* address, uint32_t value) {
    WRITE_REGISTER_ULONG((volatile ULONG*)address, value);
    KeMemoryBarrier();
}

uint32_t knrv_reg_read32(const volatile void* address) {
    return READ_REGISTER_ULONG((volatile ULONG*)address);
}

void knrv_reg_delay_us(uint32_t us) {
    // A thread cannot sleep at DISPATCH_LEVEL, so the wait spins there.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        KeStallExecutionProcessor(us);
        return;
    }
    LARGE_INTEGER interval;
    // Negative means relative, in 100 ns units: 5 us becomes -50. The sleep can overrun, as it
    // depends on the clock tick.
    interval.QuadPart = -(LONGLONG)us * 10;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}
