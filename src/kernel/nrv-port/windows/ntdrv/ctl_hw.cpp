// Placeholder handlers until this file is written: each answers ENOTTY.
#include "control_handlers.h"
#include "knrv_errno.h"

// Fixed refusals for the hardware-side control requests: hardware dump, interrupt thresholds, PCI
// configuration and register access, locking and pad masks. Both parameters are unnamed, so no
// handler reads the board or touches its second argument. The calls share no state and need no
// order.
int nrv_ioctl_dump_hw_state(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_set_intr_threshold(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_beacon(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_pci_cfg_read(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_pci_cfg_write(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_reg_read(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_reg_write(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_lock(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_set_hw_thresholds(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_hw_thresholds(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_pad_mask(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_set_pad_mask(nand_dev*, void*) { return -KNRV_ENOTTY; }
