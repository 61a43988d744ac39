// The control device's groomer control: GET_GROOMER_STATUS of the pipeline's data log.
#include <cstring>

#include "common/nand_dev.h"
#include "media/groomer.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/windows/ntdrv/control/control_handlers.h"
#include "store/attach.h"
#include "store/log.h"

// The record is zero unless the groomer runs; a pipeline without an attached data log answers EPERM
// with the zero record.
int nrv_ioctl_get_groomer_status(nand_dev* dev, void* buffer) {
    tessela_channel* channel = (dev->channels && dev->channels[0]) ? dev->channels[0] : &dev->channel;
    ctl_groomer_status status;
    memset(&status, 0, sizeof(status));
    nrv_log* log = nrv_channel_log(channel);
    const bool attached = log && knrv_atomic_load(&channel->attach_state.value) == NRV_ATTACH_ATTACHED;
    if (attached) gc_fill_status(log, &status);
    if (knrv_copy_to_user(buffer, &status, sizeof(status))) return -KNRV_EFAULT;
    return attached ? 0 : -KNRV_EPERM;
}
