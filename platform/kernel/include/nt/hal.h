// Port I/O of the stand-in. Only the PCI configuration mechanism #1 ports (0xCF8 address latch,
// 0xCFC-0xCFF data) reach anything; the latch is one per machine, as on hardware.
#pragma once

#include "nt/base.h"

#define PCI_CONFIG_ADDRESS_PORT 0xCF8u
#define PCI_CONFIG_DATA_PORT 0xCFCu

// The address latch: enable bit, bus, device, function and dword register of mechanism #1.
#define PCI_CONFIG_ENABLE 0x80000000u
#define PCI_CONFIG_ADDRESS(bus, dev, fn, reg) \
    (PCI_CONFIG_ENABLE | ((ULONG)(bus) << 16) | ((ULONG)(dev) << 11) | ((ULONG)(fn) << 8) | ((ULONG)(reg) & 0xFCu))

extern "C" {
UCHAR READ_PORT_UCHAR(UCHAR* Port);
USHORT READ_PORT_USHORT(USHORT* Port);
ULONG READ_PORT_ULONG(ULONG* Port);
void WRITE_PORT_UCHAR(UCHAR* Port, UCHAR Value);
void WRITE_PORT_USHORT(USHORT* Port, USHORT Value);
void WRITE_PORT_ULONG(ULONG* Port, ULONG Value);
}
