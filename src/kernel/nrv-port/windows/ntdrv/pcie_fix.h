// The keeper of the card's PCI Express Device Control register: the value seen early after boot is
// remembered in the Parameters key, and a later power-up puts it back.
#pragma once

#include <wdf/wdf.h>

#define PCIE_FIX_HEADER_SIZE 64u
#define PCIE_FIX_STATUS_OFFSET 6u
#define PCIE_FIX_STATUS_CAPS 0x10u      // capabilities list present
#define PCIE_FIX_CAP_POINTER 0x34u
#define PCIE_FIX_CAP_PM 0x01u
#define PCIE_FIX_PMCSR_OFFSET 4u
#define PCIE_FIX_PMCSR_STOP 0x04u
#define PCIE_FIX_CAP_EXPRESS 0x10u
#define PCIE_FIX_EXPRESS_SIZE 0x2Cu
#define PCIE_FIX_DEVCTL_OFFSET 8u
#define PCIE_FIX_EARLY_SECONDS 180u

// The walk over the configuration space behind bus, with key the open Parameters key.
void nrv_pcie_fix_apply(BUS_INTERFACE_STANDARD* bus, HANDLE key, ULONG64 uptime_s);
