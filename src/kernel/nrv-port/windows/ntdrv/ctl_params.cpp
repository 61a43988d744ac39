// Placeholder handlers until this file is written: each answers ENOTTY.
#include "control_handlers.h"
#include "knrv_errno.h"

int nrv_ioctl_get_param_count(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_param(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_set_param(nand_dev*, void*) { return -KNRV_ENOTTY; }
int nrv_ioctl_get_param_names(nand_dev*, void*) { return -KNRV_ENOTTY; }
