// The usage and temperature history. It is found in the erase-block headers, which no channel reads
// yet: there is none to load, the controller keeps no record, and the readers of its counters and
// governor flags are told there is no valid history.
#include "board/nv_data.h"

#include "common/nand_dev.h"
#include "nrv-port/knrv_mem.h"

int load_nv_data(nand_dev* dev) {
    (void)dev;
    return 0;
}

void nv_data_free(nand_dev* dev) {
    if (dev->nv) {
        knrv_free(dev->nv);
        dev->nv = nullptr;
    }
}

int get_usage_statistics(nand_dev* dev, nv_usage_stats* stats) {
    (void)dev;
    (void)stats;
    return -1;
}

bool governor_bypassed(nand_dev* dev) {
    (void)dev;
    return false;
}
