// The control path's driver-wide objects and its three handler sets. No control is served yet: each
// set answers -25 (ENOTTY), so every control ends at the "Unhandled ioctl" message.
#include "control.h"

#include "kinfo.h"
#include "knrv_globals.h"
#include "knrv_errno.h"
#include "knrv_log.h"

control_state nrv_control;

int control_init(void) {
    knrv_print(NRV_MSG_CONFIG_HASH, KNRV_LEVEL_VERBOSE, NRV_BUILD_ID);
    // Without the cache only the low-level request control is lost; the path still comes up.
    __knrv_create_cache(&nrv_control.user_requests, NRV_USER_REQUEST_CACHE_NAME, NRV_USER_REQUEST_SIZE);
    ExInitializeFastMutex(&knrv_globals.control_mutex);
    return kinfo_init();
}

void control_exit(void) { knrv_cache_destroy(&nrv_control.user_requests); }

uint32_t control_portable_number(ULONG code, ULONG input_length) {
    return ((code & 0xFFFFC000u) | input_length) << 16 | (((code >> 2) & 0xFFFu) - 0x800u) |
           ((code >> 8) & 0xFFFF00u);
}

int control_ioctl(nand_dev* dev, uint32_t portable, void* buffer) {
    (void)dev;
    (void)portable;
    (void)buffer;
    return -KNRV_ENOTTY;
}

int windows_only_ioctl(nand_dev* dev, uint32_t portable, void* buffer) {
    (void)dev;
    (void)portable;
    (void)buffer;
    return -KNRV_ENOTTY;
}

int raw_internal_ioctl(nand_dev* dev, ULONG code, void* request, bool* owned) {
    (void)dev;
    (void)code;
    (void)request;
    *owned = false;
    return -KNRV_ENOTTY;
}
