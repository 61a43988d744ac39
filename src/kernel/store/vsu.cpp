// Storage units as attach and detach reach them. No descriptor is read or written yet: a device has no
// units and no manager, which is also what the accounting answers (-6, bdev.cpp).
#include "store/vsu.h"

#include "store/bdev.h"

int nrv_vsu_manager_attach(nrv_bdev* bdev) {
    bdev->vsu = nullptr;
    return 0;
}

void nrv_vsu_manager_detach(nrv_bdev* bdev) { bdev->vsu = nullptr; }

int nrv_vsu_cache_info(nrv_bdev* bdev) {
    (void)bdev;
    return 0;
}
