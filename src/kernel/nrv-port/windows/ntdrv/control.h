// The control device's dispatch: the driver-wide objects of the control path, the portable control
// numbers and the three handler sets a device control is offered to in turn.
#pragma once

#include <cstdint>

#include <nt/ntddk.h>

#include "knrv_mem.h"
#include "knrv_version.h"
#include "nrv_ioctl.h"

struct nand_dev;


#define NRV_USER_REQUEST_CACHE_NAME "norvan_user_ll_request"
#define NRV_USER_REQUEST_SIZE 3960u


#define NRV_MSG_CONFIG_HASH "HXL configuration hash: %s\n"
#define NRV_MSG_UNHANDLED_IOCTL "%s: Unhandled ioctl: windows: 0x%x, linux: 0x%x\n"

// Driver-wide objects of the control path, in the order control_init makes them.
struct control_state {
    knrv_cache user_requests;  // list null when it could not be made
};
// The control mutex is knrv_globals.control_mutex (board management passes it too).
extern control_state nrv_control;

// Once at driver entry: the configuration-hash message, the user request cache, the control mutex and
// the named-value root. 0, or the root's error.
int control_init(void);
// Once at unload, after every device is gone.
void control_exit(void);

// The portable number of a Windows control code with the request's input length (32-bit arithmetic,
// so a length of 16,384 or more spills into the direction bits).
uint32_t control_portable_number(ULONG code, ULONG input_length);

// The 'h' table: 0 or a count, a negative error number; -25 for a number it does not know.
int control_ioctl(nand_dev* dev, uint32_t portable, void* buffer);
// The Windows-only 'w' controls: the same conventions.
int windows_only_ioctl(nand_dev* dev, uint32_t portable, void* buffer);
// The raw internal codes of the companion driver, by Windows code. *owned is set when the handler
// keeps the request to complete it later.
int raw_internal_ioctl(nand_dev* dev, ULONG code, void* request, bool* owned);
