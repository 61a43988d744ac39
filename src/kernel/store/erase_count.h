// Erase-count recovery: before a format, the previous log's LEB records give back the erase counts of
// the EBs that carry no opener, so that counts survive a re-format; and the two helpers that mark the
// counts to be learnt and fill those that stayed unknown with the mean.
#pragma once

#include <cstdint>

struct nrv_log;
struct tessela_channel;

#define NRV_ERASE_COUNT_UNKNOWN 0xFFFFFFFFu

// 0; -2 when the channel holds no log with fast rescan (level 1 or 2) or its chain cannot be relinked;
// -12; or the error of the opener pass or of the scan.
int nrv_log_recover_erase_counts(tessela_channel* channel, bool read_flag);
// Every ERASED or CORRUPT EB of the log's range: erase count unknown (to be learnt from LEB records).
void nrv_log_forget_erase_counts(nrv_log* log);
// The mean of the known counts of the usable EBs to every usable EB still unknown (and its read
// thresholds recomputed when tracking is on); nothing when no count is known.
void nrv_log_fill_erase_counts(tessela_channel* channel);
