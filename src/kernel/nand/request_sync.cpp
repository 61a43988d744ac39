// Request waits. The channel keeps no wait queue of its own yet, so one driver-wide queue serves every
// waiter; each re-checks its own done bit after a wake-up, so sharing it costs only spurious wake-ups.
#include "nand/request_sync.h"

#include "nand/request.h"
#include "nrv-port/knrv_atomic.h"

static knrv_cv request_waiters;
static knrv_spinlock request_wait_lock;

void tessela_request_wait(norvan_ioctx* ioctx) {
    knrv_spin_lock(&request_wait_lock);
    while (!(knrv_atomic_load(&ioctx->state) & NORVAN_IOCTX_DONE)) {
        knrv_cv_wait(&request_waiters, &request_wait_lock, KNRV_WAIT_FOREVER, FALSE);
    }
    knrv_spin_unlock(&request_wait_lock);
}

void tessela_request_signal(norvan_ioctx* ioctx) {
    knrv_spin_lock(&request_wait_lock);
    knrv_atomic_fetch_or(&ioctx->state, NORVAN_IOCTX_DONE);
    knrv_cv_broadcast(&request_waiters);
    knrv_spin_unlock(&request_wait_lock);
}
