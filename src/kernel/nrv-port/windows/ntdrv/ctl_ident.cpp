// Placeholder handlers until this file is written: each answers ENOTTY.
#include "control_handlers.h"
#include "knrv_errno.h"

// Answers the identity and status queries (channel count and state, versions, board data,
// geometry, PCIe link) with one constant error. Neither parameter has a name, so the board is not
// looked at and nothing is written through the second pointer: a caller must go by the return code
// and not expect filled-in output. No state is shared, so the order of calls makes no difference.
int nrv_ioctl_get_channel_count(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_channel_info(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_pci_location(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_channel_state(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_version_string(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_api_version(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_board_info(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_geometry(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_nand_id(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_zero16(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_device_ident(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_firmware_version(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_leb_map_clean(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_version_info(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_pcie_link(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_pcie_errors(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_smp_versions(nand_dev*, void*) { return -KNRV_ENOTTY; }
