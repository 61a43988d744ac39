// The mapped-extent listing over the metadata map: runs of the range merged into extents, as many as
// the record has room for.
#include <cstring>

#include "nrv-port/knrv_errno.h"
#include "store/extents.h"

int nrv_extent_list_add(nrv_mdtree_range* run, void* user, uint64_t gpkt, nrv_mdtree_run* entry) {
    (void)gpkt;
    (void)entry;
    nrv_extent_list* record = (nrv_extent_list*)user;
    nrv_extent* extents = nrv_extent_list_extents(record);
    if (record->capacity == 0) {
        // No slot at all: counted as overflow instead of written past the record.
        record->filled = 0;
        record->overflow++;
        return NRV_MDTREE_STOP;
    }
    nrv_extent* cur = &extents[record->filled];
    if (record->filled == 0 && cur->count == 0) {
        cur->first = run->start;
        cur->count = run->count;
        return 0;
    }
    if (cur->first + cur->count == run->start) {
        cur->count += run->count;
        return 0;
    }
    record->filled++;
    if (record->filled >= record->capacity) {
        record->filled = record->capacity;
        record->overflow++;
        return NRV_MDTREE_STOP;
    }
    extents[record->filled].first = run->start;
    extents[record->filled].count = run->count;
    return 0;
}

int nrv_mdtree_list_extents(nrv_mdtree* map, nrv_extent_list* record, const uint64_t* vsu_base) {
    uint64_t base = vsu_base != nullptr ? *vsu_base : 0;
    nrv_extent* extents = nrv_extent_list_extents(record);
    record->filled = 0;
    record->overflow = 0;
    // The callback tells a fresh slot by its zero count, so no stale contents may remain.
    memset(extents, 0, (size_t)record->capacity * sizeof(nrv_extent));
    nrv_mdtree_range range = {record->first + base, record->count};
    static const nrv_mdtree_range_ops ops = {nrv_extent_list_add, nullptr};
    int rc = nrv_mdtree_enumerate(map, &range, &ops, record, 0);
    bool full = rc == NRV_MDTREE_STOP;
    if (!full && record->capacity > 0 && extents[record->filled].count != 0) {
        record->filled++;
    }
    if (vsu_base != nullptr) {
        for (uint32_t i = 0; i < record->filled; i++) {
            extents[i].first -= base;
        }
    }
    return full ? 0 : rc;
}
