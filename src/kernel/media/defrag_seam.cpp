// The defragger while none is built: a log runs without one.
#include "media/media_services.h"

int defrag_init(nrv_log* log) {
    (void)log;
    return 0;
}

void defrag_free(nrv_log* log) { (void)log; }
