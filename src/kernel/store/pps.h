// The persistent parameter store of a block device, as attach and detach reach it.
#pragma once

struct nrv_bdev;

// Finds the store in the log at attach: 0 also when there is none.
int nrv_pps_attach(nrv_bdev* bdev);
void nrv_pps_detach(nrv_bdev* bdev);
// True once a store was found and read.
bool nrv_pps_ready(const nrv_bdev* bdev);
