// The persistent parameter store as attach and detach reach it. No store is read or written yet: every
// device attaches without one, so it is never ready, and detach has nothing to release.
#include "store/pps.h"

#include "store/bdev.h"

int nrv_pps_attach(nrv_bdev* bdev) {
    bdev->pps = nullptr;
    return 0;
}

void nrv_pps_detach(nrv_bdev* bdev) { bdev->pps = nullptr; }

bool nrv_pps_ready(const nrv_bdev* bdev) { return bdev->pps != nullptr; }
