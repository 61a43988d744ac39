// The block device's subtree of named values: the device directory, "lrbtree" filled by the metadata
// map and the log's directory for media management's nodes. The discard, log and request leaves of the
// front end's named values are not made here.
#include "store/bdev_kinfo.h"

#include "media/media_services.h"
#include "nrv-port/kinfo.h"
#include "store/bdev.h"
#include "store/mdmap.h"

int bdev_kinfo_create(nrv_bdev* bdev) {
    // Without the driver's directory (no driver entry ran) there is nowhere to hang the device.
    if (!kinfo_driver_dir) return 0;
    kinfo_node** nodes = bdev->kinfo;
    int rc = kinfo_mkdir(kinfo_driver_dir, bdev->name, &nodes[NRV_BDEV_KINFO_DIR]);
    if (rc) {
        nodes[NRV_BDEV_KINFO_DIR] = nullptr;
        return rc;
    }
    rc = kinfo_mkdir(nodes[NRV_BDEV_KINFO_DIR], NRV_BDEV_KINFO_LRBTREE, &nodes[NRV_BDEV_KINFO_MAP]);
    if (rc) {
        kinfo_remove_tree(&nodes[NRV_BDEV_KINFO_DIR]);
        nodes[NRV_BDEV_KINFO_MAP] = nullptr;
        return rc;
    }
    nrv_mdtree_kinfo_create(nodes[NRV_BDEV_KINFO_MAP], bdev->mdtree);
    if (kinfo_mkdir(nodes[NRV_BDEV_KINFO_DIR], bdev->log.name, &nodes[NRV_BDEV_KINFO_LOG]) == 0)
        (void)groomer_info_node_create(&bdev->log);
    else
        nodes[NRV_BDEV_KINFO_LOG] = nullptr;
    return 0;
}

int bdev_kinfo_destroy(nrv_bdev* bdev) {
    groomer_info_node_remove(&bdev->log);
    if (bdev->kinfo[NRV_BDEV_KINFO_DIR]) kinfo_remove_tree(&bdev->kinfo[NRV_BDEV_KINFO_DIR]);
    bdev->kinfo[NRV_BDEV_KINFO_MAP] = nullptr;
    bdev->kinfo[NRV_BDEV_KINFO_LOG] = nullptr;
    return 0;
}
