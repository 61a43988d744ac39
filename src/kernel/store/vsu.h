// Virtual storage units of a cache-format device, as attach and detach reach them.
#pragma once

struct nrv_bdev;

// The manager and its descriptors from the log: 0 also when the log holds none.
int nrv_vsu_manager_attach(nrv_bdev* bdev);
// Writes the descriptors back and frees the manager; nothing without one.
void nrv_vsu_manager_detach(nrv_bdev* bdev);
// The cache information of the units found: 0.
int nrv_vsu_cache_info(nrv_bdev* bdev);
