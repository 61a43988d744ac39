// Raw PCI configuration access through the configuration ports (mechanism 1: address 0xCF8,
// data 0xCFC-0xCFF), serialised by one driver-wide lock.
#pragma once

#include <nt/ntddk.h>

struct nand_dev;

#define PCI_DEV_LOCATION_SIZE 32u
// Subsystem device id assumed until the hardware id has been parsed.
#define PCI_DEV_DEFAULT_SUBSYSTEM_ID 0x1010u

// The card's identity on the bus. The front end embeds it in the device context of each PCI function
// and fills it at device add; the two links are set when the hardware is prepared.
struct pci_dev {
    void* fdo;                 // the device context
    struct nand_dev* master;   // pipeline 0's controller
    USHORT vendor_id;
    USHORT device_id;
    ULONG domain;              // 0
    ULONG bus;
    // Configuration-port accesses and the board-number map take this as the device number, so it
    // carries the device number of the bus address (a card that is not device 0 of its bus is
    // otherwise addressed as the function at device 0).
    ULONG slot;
    ULONG function;
    USHORT device_number;      // high half of the bus address property
    USHORT function_number;    // low half
    char location[PCI_DEV_LOCATION_SIZE];  // "(%d,%d)": bus, UI number
    UCHAR ui_number;           // 0 when the property is missing
    USHORT subsystem_vendor_id;
    USHORT subsystem_device_id;
};

// Size codes of knrv_pci_cfg_read/write.
#define KNRV_PCI_SIZE_8 0
#define KNRV_PCI_SIZE_16 1
#define KNRV_PCI_SIZE_32 2

#define KNRV_PCI_CFG_ENABLE 0x80000000u
#define KNRV_PCI_CFG_LAST_OFFSET 255u  // the ports reach the first 256 bytes only

// Upper bound on the steps of any walk of a capability list. Capabilities sit above the 64-byte header
// and take at least 4 bytes each, so a sound list in 256 bytes has at most (256 - 64) / 4 = 48 entries;
// a longer walk means the list is cyclic and must not hang the driver.
#define KNRV_PCI_CAP_WALK_MAX 48

// Transfers 1, 2 or 4 bytes (size code 0, 1, 2) between data and configuration space of
// bus/device/function at offset; another size code transfers nothing. domain and unused are not
// used. Always 0. Serialised against each other under one lock, so callable up to DISPATCH.
int knrv_pci_cfg_read(ULONG domain, ULONG bus, ULONG device, ULONG function, ULONG offset, int size_code,
                      ULONG unused, void* data);
int knrv_pci_cfg_write(ULONG domain, ULONG bus, ULONG device, ULONG function, ULONG offset, int size_code,
                       ULONG unused, const void* data);

// Writes 2 bytes at offset of the board's own configuration space: 0, or -22 when there is no
// pci_dev, the offset is above 255 or the value is 0.
int knrv_pci_cfg_write16(const struct pci_dev* dev, ULONG offset, USHORT value);
