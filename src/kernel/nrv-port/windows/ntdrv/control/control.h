// The control device's dispatch: the driver-wide objects of the control path, the portable control
// numbers and the three handler sets a device control is offered to in turn.
#pragma once

#include <cstdint>

#include <nt/ntddk.h>

#include "nrv-port/knrv_mem.h"
#include "nrv-port/windows/ntdrv/control/control_handlers.h"
#include "nrv/ioctl.h"
#include "nrv/version.h"

struct nand_dev;


#define NRV_USER_REQUEST_CACHE_NAME "norvan_user_ll_request"
#define NRV_USER_REQUEST_SIZE 3960u


#define NRV_MSG_CONFIG_HASH "HXL configuration hash: %s\n"
#define NRV_MSG_UNHANDLED_IOCTL "%s: Unhandled ioctl: windows: 0x%x, linux: 0x%x\n"
#define NRV_MSG_NULL_NAND_DEV "control_ioctl() nand_dev is NULL\n"
#define NRV_MSG_LOCK_MODE_REFUSED "%s: IOCTL 0x%x unsupported in lock mode\n"
#define NRV_MSG_MINIMAL_MODE_REFUSED "%s: IOCTL 0x%x unsupported in minimal mode\n"

// One row of the control table: a null handler stands for a control a later component brings; the
// dispatcher answers it as it answers a number outside the table.
struct control_entry {
    uint32_t portable;
    nrv_ioctl_handler handler;
};

#define NRV_LOCK_MODE_ALLOWED_COUNT 20u
#define NRV_MINIMAL_MODE_ALLOWED_COUNT 35u

extern const control_entry control_table[NRV_IOCTL_COUNT];
// The block-device and format controls (ctl_bdev.cpp): they answer for their rows of the table.
#define NRV_BDEV_CONTROL_COUNT 11u
extern const control_entry control_bdev_table[NRV_BDEV_CONTROL_COUNT];
// The LEB-map controls without a record (ctl_lebmap.cpp).
#define NRV_LEBMAP_CONTROL_COUNT 3u
extern const control_entry control_lebmap_table[NRV_LEBMAP_CONTROL_COUNT];
// Full portable numbers, size included: a control sent with another length is not on a list.
extern const uint32_t control_lock_mode_allowed[NRV_LOCK_MODE_ALLOWED_COUNT];
extern const uint32_t control_minimal_mode_allowed[NRV_MINIMAL_MODE_ALLOWED_COUNT];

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
// control_ioctl's steps over any table (the driver passes control_table): null device, lock mode,
// minimal mode, then the handler.
int control_dispatch(const control_entry* table, uint32_t count, nand_dev* dev, uint32_t portable, void* buffer);
// The Windows-only 'w' controls: the same conventions.
int windows_only_ioctl(nand_dev* dev, uint32_t portable, void* buffer);
// The trim-bitmap tracker of a block device: start over a range of clusters (ratio: internal sectors
// per disk sector), then apply the volume's bitmap; 0, -1 when the device is not running or no trim is
// started, -22, -12.
int bitmap_trim_start(uint64_t first_cluster, uint32_t count, uint32_t sectors_per_cluster, uint64_t first_sector,
                      uint32_t ratio, struct nrv_bdev* bdev);
int bitmap_trim_apply(uint32_t in_flight, const uint64_t* bitmap, uint32_t count, struct nrv_bdev* bdev);
// The raw internal codes of the companion driver, by Windows code. *owned is set when the handler
// keeps the request to complete it later.
int raw_internal_ioctl(nand_dev* dev, ULONG code, void* request, bool* owned);
