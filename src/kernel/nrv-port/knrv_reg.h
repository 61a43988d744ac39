// Plain 32-bit register accesses of the card's BAR, each write followed by a full barrier, and the short
// waits that register polling needs.
#pragma once

#include <cstdint>

void knrv_reg_write32(volatile void* address, uint32_t value);
uint32_t knrv_reg_read32(const volatile void* address);
// Waits us microseconds: a stall at DISPATCH or above, a sleep below.
void knrv_reg_delay_us(uint32_t us);
