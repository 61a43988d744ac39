// Reclaim of a groomed erase block: out of the chain, erased between two erase notes, its LEB record
// written, and onto the erased list (or retired).
#pragma once

#include <cstdint>

#include "store/log.h"

#define NRV_RECLAIM_BANK_READ_FAILURE 0xC0u
#define NRV_MSG_UNLINK_FAILED "%s: unable to unlink LEB. leaving it in never-never land\n"
#define NRV_MSG_EN1_FAILED "%s: Unable to write admin data (EN 1) for EB %4u\n"
#define NRV_MSG_EN2_FAILED "%s: Unable to write admin data (EN 2) for EB %4u\n"
#define NRV_MSG_LR3_FAILED "%s: Unable to write admin data (LR 3) for EB %4u\n"
#define NRV_MSG_VBM_RESET_FAILED "%s: unable to invalidate vbm for reclaimed EB %d (%d)\n"
#define NRV_MSG_NO_ERASE_REQUEST "%s: Unable to allocate erase request for EB %d\n"
#define NRV_MSG_BAD_ERASED_TRANSITION "%s: invalid state transition from %s->NRV_LEB_FUNC_ERASED\n"
#define NRV_MSG_ERASE_FAILED "%s: erase of EB %d failed (%d); keeping it off the erased list\n"

int nrv_reclaim_unlink(nrv_log* log, uint16_t eb);
void nrv_reclaim_eb(nrv_log* log, uint16_t eb);

// What media management's failure attribution answers for an erased EB (its LEB-map bookkeeping):
// positive when the EB is still usable, 0 when it was retired, negative on failure. Until failure
// attribution installs it, every EB whose erase reported no failed pad is usable and one with failed
// pads is retired.
extern int (*nrv_reclaim_record_chip_failure)(tessela_channel* channel, uint16_t eb, const uint8_t* mask);
