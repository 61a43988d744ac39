// The parameter controls: count, get, set and the list of names over the driver-wide parameter table.
// Each works on a kernel copy of the caller's record; the caller's buffer is reached only by the copies.
#include <cstring>

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/windows/ntdrv/control/control_handlers.h"
#include "nrv/params.h"

#define NRV_PARAM_NAMES_SIZE (NRV_PARAM_COUNT * NRV_PARAM_NAME_SIZE)

int nrv_ioctl_get_param_count(nand_dev*, void* buffer) {
    const ctl_param_count record = {NRV_PARAM_COUNT, NRV_PARAM_NAMES_SIZE};
    return knrv_copy_to_user(buffer, &record, sizeof(record)) ? -KNRV_EFAULT : 0;
}

int nrv_ioctl_get_param(nand_dev*, void* buffer) {
    param_record* record = (param_record*)knrv_malloc(sizeof(param_record), KNRV_TAG_LARGE);
    if (!record) return -KNRV_ENOMEM;
    int rc = -KNRV_EFAULT;
    if (!knrv_copy_from_user(record, buffer, sizeof(*record))) {
        // The record goes back also after a failed lookup, which leaves it as it came.
        const int result = param_get(record);
        rc = knrv_copy_to_user(buffer, record, sizeof(*record)) ? -KNRV_EFAULT : result;
    }
    knrv_free(record);
    return rc;
}

int nrv_ioctl_set_param(nand_dev*, void* buffer) {
    param_set_record* record = (param_set_record*)knrv_malloc(sizeof(param_set_record), KNRV_TAG_LARGE);
    if (!record) return -KNRV_ENOMEM;
    int rc = -KNRV_EFAULT;
    if (!knrv_copy_from_user(record, buffer, sizeof(*record))) {
        // A name sent without its terminator ends at its field: the lookup never reads the reserved
        // bytes and the value as part of the name.
        record->registry_name[sizeof(record->registry_name) - 1] = '\0';
        rc = param_set(record);
    }
    knrv_free(record);
    return rc;
}

int nrv_ioctl_get_param_names(nand_dev*, void* buffer) {
    // Header and name area in one block: the area is the size the header must name, never the caller's.
    uint8_t* block = (uint8_t*)knrv_malloc(sizeof(ctl_param_names) + NRV_PARAM_NAMES_SIZE, KNRV_TAG_LARGE);
    if (!block) return -KNRV_ENOMEM;
    ctl_param_names* header = (ctl_param_names*)block;
    char* names = (char*)(block + sizeof(ctl_param_names));
    int rc = -KNRV_EFAULT;
    if (!knrv_copy_from_user(header, buffer, sizeof(*header))) {
        if (header->size != NRV_PARAM_NAMES_SIZE) {
            rc = -KNRV_ENOMEM;
        } else {
            uint32_t total = 0;
            param_list_names(&total, names);
            rc = knrv_copy_to_user((uint8_t*)buffer + sizeof(ctl_param_names), names, total) ? -KNRV_EFAULT : 0;
        }
    }
    knrv_free(block);
    return rc;
}
