// The media scanner and its selector while no scanner is built: a log runs without background scans,
// so scans that are asked for stay deferred in the EBs' info flags.
#include "media/media_services.h"

int scanner_create(nrv_log* log) {
    (void)log;
    return 0;
}

int scan_selector_create(nrv_log* log) {
    (void)log;
    return 0;
}

void scan_selector_stop(nrv_log* log) { (void)log; }

void scanner_stop(nrv_log* log) { (void)log; }
