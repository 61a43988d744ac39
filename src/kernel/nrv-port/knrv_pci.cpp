// Raw PCI configuration access through the configuration ports, under one driver-wide lock.
#include "nrv-port/knrv_pci.h"

#include "nrv-port/knrv_errno.h"

// The address latch at 0xCF8 is one per machine: two callers interleaving address and data would
// each transfer the other's register, so every save/address/transfer/restore runs under this lock.
static KSPIN_LOCK knrv_pci_cfg_lock;

static ULONG* knrv_port32(ULONG port) { return reinterpret_cast<ULONG*>((ULONG_PTR)port); }
static USHORT* knrv_port16(ULONG port) { return reinterpret_cast<USHORT*>((ULONG_PTR)port); }
static UCHAR* knrv_port8(ULONG port) { return reinterpret_cast<UCHAR*>((ULONG_PTR)port); }

// Bus numbers are 8 bits; a wider value must not spill into the reserved bits of the address.
static ULONG knrv_pci_cfg_address(ULONG bus, ULONG device, ULONG function, ULONG offset) {
    // The low two offset bits are masked off because the latch selects a whole dword; the transfer
    // picks the bytes at the data port instead. Bus 1, device 2, function 3, offset 0x3E gives
    // 0x8001133C.
    return KNRV_PCI_CFG_ENABLE | (bus & 0xFF) << 16 | (device & 0x1F) << 11 | (function & 7) << 8 |
           (offset & 0xFC);
}

// The direction follows read_data: non-null means a read, otherwise write_data is dereferenced.
// Callers therefore pass exactly one buffer, holding at least as many bytes as the size code
// transfers.
static void knrv_pci_cfg_transfer(ULONG bus, ULONG device, ULONG function, ULONG offset, int size_code,
                                  void* read_data, const void* write_data) {
    KIRQL irql;
    KeAcquireSpinLock(&knrv_pci_cfg_lock, &irql);
    // Put back before the lock is released, so an address latched earlier by other code is still
    // in place afterwards.
    const ULONG saved = READ_PORT_ULONG(knrv_port32(PCI_CONFIG_ADDRESS_PORT));
    WRITE_PORT_ULONG(knrv_port32(PCI_CONFIG_ADDRESS_PORT), knrv_pci_cfg_address(bus, device, function, offset));
    switch (size_code) {
    case KNRV_PCI_SIZE_8: {
        // The two bits missing from the latched address choose the byte here: offset 0x3D latches
        // dword 0x3C and goes through port 0xCFD.
        UCHAR* port = knrv_port8(PCI_CONFIG_DATA_PORT + (offset & 3));
        if (read_data) {
            *static_cast<UCHAR*>(read_data) = READ_PORT_UCHAR(port);
        } else {
            WRITE_PORT_UCHAR(port, *static_cast<const UCHAR*>(write_data));
        }
        break;
    }
    case KNRV_PCI_SIZE_16: {
        // Only bit 1 selects the half, which keeps the access aligned within the dword: offset 6
        // latches dword 4 and uses port 0xCFE.
        USHORT* port = knrv_port16(PCI_CONFIG_DATA_PORT + (offset & 2));
        if (read_data) {
            *static_cast<USHORT*>(read_data) = READ_PORT_USHORT(port);
        } else {
            WRITE_PORT_USHORT(port, *static_cast<const USHORT*>(write_data));
        }
        break;
    }
    case KNRV_PCI_SIZE_32: {
        ULONG* port = knrv_port32(PCI_CONFIG_DATA_PORT);
        if (read_data) {
            *static_cast<ULONG*>(read_data) = READ_PORT_ULONG(port);
        } else {
            WRITE_PORT_ULONG(port, *static_cast<const ULONG*>(write_data));
        }
        break;
    }
    // An unknown size code leaves the caller's buffer untouched but still reaches the restore and
    // the unlock below.
    default:
        break;
    }
    WRITE_PORT_ULONG(knrv_port32(PCI_CONFIG_ADDRESS_PORT), saved);
    KeReleaseSpinLock(&knrv_pci_cfg_lock, irql);
}

// The 0 result says only that the port cycle ran; on PCI, a read of an absent function normally
// returns all ones in the data.
int knrv_pci_cfg_read(ULONG domain, ULONG bus, ULONG device, ULONG function, ULONG offset, int size_code,
                      ULONG unused, void* data) {
    (void)domain;
    (void)unused;
    knrv_pci_cfg_transfer(bus, device, function, offset, size_code, data, nullptr);
    return 0;
}

int knrv_pci_cfg_write(ULONG domain, ULONG bus, ULONG device, ULONG function, ULONG offset, int size_code,
                       ULONG unused, const void* data) {
    (void)domain;
    (void)unused;
    knrv_pci_cfg_transfer(bus, device, function, offset, size_code, nullptr, data);
    return 0;
}

int knrv_pci_cfg_write16(const struct pci_dev* dev, ULONG offset, USHORT value) {
    // Refused before any port is touched, so a rejected call leaves configuration space and the
    // latch alone.
    if (!dev || offset > KNRV_PCI_CFG_LAST_OFFSET || value == 0) {
        return -KNRV_EINVAL;
    }
    return knrv_pci_cfg_write(0, dev->bus, dev->slot, dev->function, offset, KNRV_PCI_SIZE_16, 0, &value);
}
