// Placeholder handlers until this file is written: each answers ENOTTY.
#include "control_handlers.h"
#include "knrv_errno.h"

int nrv_ioctl_info_proc(nand_dev*, void*) { return -KNRV_ENOTTY; }
