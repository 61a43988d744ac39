// A block device brought up again over the media it wrote: the in-memory store (metadata map,
// validity map, valid counts, metadata blocks) is dropped and rebuilt by a replay of the log. Used by the replay and crash tests.
#pragma once

#include <cstdlib>
#include <map>
#include <vector>

#include "bdev_rig.h"
#include "store/attach.h"
#include "store/eb_opener.h"
#include "store/replay.h"

class CrashRigTest : public BdevRigTest {
protected:
    // A fresh store's state, as attach leaves it before recovery: no map, no validity map, no valid
    // counts. 0 or the first failure.
    int restart_store() {
        mdtree_destroy(bdev->mdtree);
        bdev->mdtree = nullptr;
        mblk_drop_all(log);
        nrv_validity_map_destroy(&log->vmap);
        // The chain, the sequences and the EB states stay as the log kept them: attach rebuilds them
        // from the openers (the opener pass and relink), which this rig's opener reads cannot do yet.
        for (uint16_t eb = log->first_eb; eb < log->first_eb + log->eb_count; ++eb) table_[eb].valid_count = 0;
        nrv_state_assign(&log->state, NRV_LOG_LINKING_EBS);
        int rc = 0;
        rc = mdtree_create(&bdev->mdtree, log, kCapacity, kCapacity);
        if (rc) return rc;
        nrv_mdtree_set_invalidate(bdev->mdtree, nrv_bdev_invalidate, log);
        knrv_state_init(&ch->attach_state, NRV_ATTACH_STARTING);
        return 0;
    }
    // restart_store, then the replay with the rebuild method given; the log is running afterwards.
    int replay(int method = NRV_REBUILD_CHOOSE, uint32_t flags = 0) {
        int rc = restart_store();
        if (rc) return rc;
        rc = nrv_log_recover_with(bdev, flags, method);
        if (rc && getenv("CRASH_DEBUG"))
            for (auto& l : nrvplat::debug_capture()) printf("%s", l.text.c_str());
        // The erased list was kept with the chain.
        if (rc == 0) nrv_state_assign(&log->state, NRV_LOG_RUNNING);
        return rc;
    }
    // Valid counts of every EB of the log.
    std::vector<int32_t> valid_counts() const {
        std::vector<int32_t> v;
        for (uint16_t eb = log->first_eb; eb < log->first_eb + log->eb_count; ++eb) v.push_back((int32_t)table_[eb].valid_count);
        return v;
    }
    // Total valid packets that the map does not reference (LEB records, trim notes).
    int32_t extra_valid() {
        int64_t total = 0;
        for (int32_t n : valid_counts()) total += n;
        return (int32_t)(total - (int64_t)mapped().size());
    }
};
