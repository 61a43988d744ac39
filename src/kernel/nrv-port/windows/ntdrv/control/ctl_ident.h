// What the identity, version and PCI controls answer on the driver's side where the driver has no
// state to report yet, and where they read the board's PCI Express capability; their records are the
// shared interface's.
#pragma once

#include "nrv/ident.h"

#define NRV_GEOMETRY_FIRST_LEB 1u          // of a channel without an attached data log
#define NRV_CHANNEL_INFO_MID_DEFAULT 256u  // the manufacturing data's default word of a channel
#define NRV_BOARD_REVISION_DEFAULT 1u

#define NRV_MSG_CHANNEL_TOO_HIGH "%s: Channel number too high\n"

// PCI Express capability of the board's own function.
#define NRV_PCI_CAP_POINTER 0x34u
#define NRV_PCI_CAP_END 0xFFu              // like 0, ends a walk
#define NRV_PCI_CAP_ID_PCIE 0x10u
#define NRV_PCIE_CAP_FLAGS 0x02u           // bit 8: slot implemented
#define NRV_PCIE_CAP_SLOT_IMPLEMENTED 0x100u
#define NRV_PCIE_DEVICE_CAPS 0x04u         // captured slot power: value bits 18-25, scale 26-27
#define NRV_PCIE_DEVICE_STATUS 0x0Au       // bits 0-3 error flags
#define NRV_PCIE_LINK_CAPS 0x0Cu           // bits 0-3 speed, 4-9 width
#define NRV_PCIE_LINK_STATUS 0x12u         // bits 0-3 speed, 4-9 width
#define NRV_PCIE_SLOT_CAPS 0x14u           // slot power: value bits 7-14, scale 15-16
