// The companion cache driver's registration with this driver, as power-down sees it.
#pragma once

struct nrv_bdev;

// True while a companion driver is registered.
bool nrv_companion_registered(void);
// The companion's device-departure entry (its slot 4) for one pipeline's block device (may be null).
void nrv_companion_device_departure(nrv_bdev* bdev);
