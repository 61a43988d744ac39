// The destager of the cache format while none is built: nothing is destaged, and no thread runs.
#include "media/media_services.h"

int destager_start(nrv_log* log, const char* device_name) {
    (void)log;
    (void)device_name;
    return 0;
}

void destager_stop(nrv_log* log) { (void)log; }
