// The INFO_PROC control: one named-value request per call, its header in the caller's buffer and the
// value's data right after it.
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_ratelimit.h"
#include "nrv-port/windows/ntdrv/control/control_handlers.h"

int nrv_ioctl_info_proc(nand_dev* dev, void* buffer) {
    (void)dev;
    proc_key_header* header = static_cast<proc_key_header*>(knrv_malloc(sizeof(proc_key_header), KNRV_TAG_SMALL));
    if (!header) return -KNRV_ENOMEM;
    int rc = 0;
    if (knrv_copy_from_user(header, buffer, sizeof(*header)) != 0) {
        rc = -KNRV_EFAULT;
        goto out;
    }
    rc = info_ioctl_proc(header, static_cast<char*>(buffer) + PROC_KEY_HEADER_SIZE);
    if (rc < 0) {
        knrv_print_limited(KINFO_MSG_IOCTL_ERROR, KNRV_LEVEL_VERBOSE, rc);
        goto out;
    }
    if (knrv_copy_to_user(buffer, header, sizeof(*header)) != 0) rc = -KNRV_EFAULT;
out:
    knrv_free(header);
    return rc;
}
