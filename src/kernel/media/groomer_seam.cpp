// The groomer's entry points while no groomer is built: a log runs without one, as with grooming
// disabled, so nothing is ever compacted and nothing is woken.
#include "media/media_services.h"

#include "nrv-port/knrv_log.h"
#include "store/bdev.h"
#include "store/log.h"

int gc_create(nrv_log* log) {
    (void)log;
    return 0;
}

void gc_init(nrv_log* log, uint32_t attach_flags) {
    (void)log;
    (void)attach_flags;
}

int gc_start(nrv_log* log) {
    (void)log;
    return 0;
}

void gc_stop(nrv_log* log) { (void)log; }

void gc_wake_all(nrv_gc* gc) { (void)gc; }

uint64_t gc_free_packets(nrv_log* log) {
    (void)log;
    return 0;
}

int gc_make_room_for_metadata(nrv_bdev* bdev, uint64_t needed_packets) {
    (void)needed_packets;
    knrv_print("%s: Failed to reclaim enough space.\n", KNRV_LEVEL_WARNING, bdev->log.name);
    return 0;
}

int groomer_info_node_create(nrv_log* log) {
    (void)log;
    return 0;
}
