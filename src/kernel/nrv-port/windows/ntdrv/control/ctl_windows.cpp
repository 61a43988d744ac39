// The Windows-only 'w' controls: configuration-space access of any PCI function of the machine through
// the configuration ports. The trim-bitmap pair is not served yet and answers as an unknown code.
#include "common/nand_dev.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_pci.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "nrv/hw.h"

#define PCI_CFG_BUS_LAST 255u
#define PCI_CFG_DEVICE_LAST 31u
#define PCI_CFG_FUNCTION_LAST 7u
#define PCI_CFG_NO_FUNCTION 0xFFFFu  // what the ports read for a vendor id where no function answers

// Bytes of the access, or 0 when the record asks for one the ports cannot serve. The ports mask the
// device and function numbers, so a larger number would reach another function than the one named.
static uint32_t win_cfg_bytes(const hw_access_record* r) {
    if (r->count != HW_ACCESS_CFG_COUNT || r->width > HW_ACCESS_CFG_32 || r->offset > KNRV_PCI_CFG_LAST_OFFSET) {
        return 0;
    }
    if (r->bus > PCI_CFG_BUS_LAST || r->device > PCI_CFG_DEVICE_LAST || r->function > PCI_CFG_FUNCTION_LAST) {
        return 0;
    }
    const uint32_t bytes = 1u << r->width;
    return r->offset % bytes ? 0 : bytes;
}

// Only functions that answer are reached: a write to an empty location would go nowhere, and a read
// would hand the program a made-up all-ones space as if something were there.
static bool win_cfg_present(const hw_access_record* r) {
    USHORT vendor = 0;
    knrv_pci_cfg_read(0, r->bus, r->device, r->function, 0, KNRV_PCI_SIZE_16, 0, &vendor);
    return vendor != PCI_CFG_NO_FUNCTION;
}

static int win_cfg_access(void* buffer, bool write) {
    hw_access_record r;
    if (knrv_copy_from_user(&r, buffer, sizeof(r))) return -KNRV_EFAULT;
    const uint32_t bytes = win_cfg_bytes(&r);
    if (!bytes) return -KNRV_EINVAL;
    if (!win_cfg_present(&r)) return -KNRV_ENODEV;
    uint32_t value = 0;
    if (write) {
        value = bytes == 4 ? (uint32_t)r.value : (uint32_t)(r.value & ((1u << (bytes * 8)) - 1));
        return knrv_pci_cfg_write(r.segment, r.bus, r.device, r.function, r.offset, (int)r.width, 0, &value);
    }
    knrv_pci_cfg_read(r.segment, r.bus, r.device, r.function, r.offset, (int)r.width, 0, &value);
    r.value = value;
    return knrv_copy_to_user(buffer, &r, sizeof(r)) ? -KNRV_EFAULT : 0;
}

int windows_only_ioctl(nand_dev* dev, uint32_t portable, void* buffer) {
    (void)dev;
    switch (portable) {
    case NRV_WIN_IOCTL_PCI_CFG_READ:
        return win_cfg_access(buffer, false);
    case NRV_WIN_IOCTL_PCI_CFG_WRITE:
        return win_cfg_access(buffer, true);
    default:
        return -KNRV_ENOTTY;
    }
}
