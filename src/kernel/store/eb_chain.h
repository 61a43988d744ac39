// The erase-block chain (oldest to append EB, in write order) and the erased list (by erase count),
// threaded through the log's per-EB links: relink at attach, put, take, unlink, and the switch to a
// new append EB that the channel asks for.
#pragma once

#include <cstdint>

#include "common/channel.h"
#include "store/log.h"

#define NRV_MSG_RELINK_FAILED "%s: Failed attach for %s due to nrv_relink_leb_headers\n"
#define NRV_MSG_TOO_MANY_CORRUPT "%s: Unable to relink log -- too many corrupt lebs\n"
#define NRV_MSG_TAKE_BAD_STATE "%s: EB %d in invalid state %s for append allocation\n"
#define NRV_MSG_NO_ERASED_EB "%s: Unable to allocate erased EB\n"
#define NRV_MSG_OLD_APPEND_EB "%s: Unable to transition old append EB (%d) to closed state from state %s\n"
#define NRV_MSG_NEW_APPEND_EB "%s: Unable to transition new EB (%d) to appending state from state %s\n"

// SETUP -> READING_EBS, the chain rebuild (lenient), READING_EBS -> LINKING_EBS.
int nrv_log_relink(nrv_log* log);
// The chain from the openers' sequence numbers; strict skips the message of a second corrupt EB.
int nrv_relink_leb_headers(nrv_log* log, bool strict);
// Every ERASED EB of the range onto the erased list, then the wear test.
int nrv_log_link_erased(nrv_log* log);
int nrv_link_erased_lebs(nrv_log* log);
void nrv_log_put_erased_eb(nrv_log* log, uint16_t eb);
// The head of the erased list, or NRV_EB_NONE; the caller holds the EB-list lock.
uint16_t nrv_log_take_erased_eb(nrv_log* log);
int nrv_log_unlink_eb(nrv_log* log, uint16_t eb);
// Slot 1 of the data log's client operations: a new append EB and its opener in buffer (*length = H).
int nrv_log_next_append_eb(tessela_channel* channel, uint16_t* eb, void* buffer, uint32_t* length);
// The append point the replay found; a refused transition fails the log.
void nrv_log_set_recovered_append_point(nrv_log* log, nv_addr address);
