// The named values of an attached block device under the driver's "nrv" directory: its directory, the
// metadata map's "lrbtree" and the log's directory, in which media management adds its own.
#pragma once

struct nrv_bdev;

#define NRV_BDEV_KINFO_LRBTREE "lrbtree"
// Slots of the device's kinfo pointers.
#define NRV_BDEV_KINFO_DIR 0
#define NRV_BDEV_KINFO_MAP 1
#define NRV_BDEV_KINFO_LOG 2

// At the end of an exposed attach: 0, or the error of the device directory (nothing is left then).
int bdev_kinfo_create(nrv_bdev* bdev);
// At detach, before the device is taken apart: 0.
int bdev_kinfo_destroy(nrv_bdev* bdev);
