// The companion cache driver interface. No companion registers yet, so there is no one to tell.
#include "nrv-port/windows/ntdrv/disk/companion.h"

bool nrv_companion_registered(void) { return false; }

void nrv_companion_device_departure(nrv_bdev* bdev) { (void)bdev; }
