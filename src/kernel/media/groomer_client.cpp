// The groomer's part of the companion driver's statistics record.
#include <cstring>

#include "media/groomer_internal.h"
#include "media/media_services.h"
#include "nrv-port/knrv_sync.h"
#include "store/bdev.h"

namespace {
// Writes the groomer's ditch thresholds, the append EB's sequence number and a zero field at fixed
// byte offsets of a record, which must hold at least 848 bytes (840 + 8).
constexpr uint32_t kDitchThresholds = 812, kAppendSequence = 832, kZero = 840;
}

void fill_client_log_stats(nrv_bdev* bdev, uint8_t* record) {
    nrv_log* log = &bdev->log;
    uint32_t thresholds[4] = {0, 0, 0, 0};
    if (log->gc) memcpy(thresholds, log->gc->groom_ditch_threshold, sizeof(thresholds));
    knrv_spin_lock(&log->eb_list_lock);
    // The append EB and its table entry are read under one hold of the list lock; -1 means there
    // is no usable append EB.
    const int64_t sequence = log->append_eb != NRV_EB_NONE && log->leb_table && nrv_log_eb_in_range(log, log->append_eb)
                                 ? (int64_t)log->leb_table[log->append_eb].sequence
                                 : -1;
    knrv_spin_unlock(&log->eb_list_lock);
    const uint64_t zero = 0;
    memcpy(record + kDitchThresholds, thresholds, sizeof(thresholds));
    memcpy(record + kAppendSequence, &sequence, sizeof(sequence));
    memcpy(record + kZero, &zero, sizeof(zero));
}
