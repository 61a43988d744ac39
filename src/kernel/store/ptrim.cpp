// Persistent trim as attach and detach reach it. No bitmap is ever persisted yet, so a log has nothing
// to set up, load or write back: it behaves as a format without persistent trim.
#include "store/ptrim.h"

int nrv_ptrim_init(nrv_log* log) {
    (void)log;
    return 0;
}

int nrv_ptrim_alloc_requests(nrv_log* log) {
    (void)log;
    return 0;
}

void nrv_ptrim_free_requests(nrv_log* log) { (void)log; }

int nrv_ptrim_load(nrv_log* log, int from_checkpoint) {
    (void)log;
    (void)from_checkpoint;
    return 0;
}
