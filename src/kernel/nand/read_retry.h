// Entry points of the read retry: the per-(EB, bank) retry records, the check that runs first in a
// request's completion, putting a request back for another issue, the report of a read that finally
// failed, and the handling of a depacketizer tag mismatch.
#pragma once

#include <cstdint>

#include "common/channel.h"

struct tessela_request;

#define TESSELA_MSG_READ_FAILED "%s: Read request %p read failed (%u:%u - %u). EB read count = %u.\n"
#define TESSELA_MSG_MAGIC_MISMATCH \
    "%s: magic mismatch %s %s %u+%u size: %u tags [%u %u) (%u) magic request: %llx expected: %x:%x received: %x:%x\n"
#define TESSELA_MSG_MISMATCH_ADDR "%s: addr = %u:%u:%u.\n"
#define TESSELA_MSG_MISMATCH_VALID "EB%u[%u] valid = 0x%x.\n"
#define TESSELA_MSG_RETRY_MISMATCH "%s: retrying magic mismatch request.\n"
#define TESSELA_DUMP_MISMATCHER "mismatcher"
#define TESSELA_MSG_RR_ALLOC_FAILED "%s: cannot allocate %u bytes\n"
#define TESSELA_MSG_RRPSS_FAILED "%s: unexpected state: rrpss failed, rr_addr = %u:%u:%u, nv_addr = %u:%u.\n"
#define TESSELA_MSG_NO_VALID_PADS "%s: unexpected state: no valid pads, LEB %u bank %u mask 0x%x.\n"
// Names of the channel's parity-substitution statistics (tessela_rr_stats).
#define TESSELA_RR_STAT_PARITY_SUBSTITUTIONS "total parity substitutions"
#define TESSELA_RR_STAT_PARITY_SUB_ATTEMPTS "total parity sub attempts"

#define TESSELA_RR_RECORDS_PER_EB 8u  // one per bank
#define TESSELA_RR_NO_PAD (-2)        // no parity substitution under way

enum tessela_rr_state : int32_t {
    TESSELA_RR_FREE = 0,
    TESSELA_RR_TAKEN = 1,
    TESSELA_RR_FINISHED = 2,
    TESSELA_RR_FAILING = 3,
    TESSELA_RR_RESTART = 4,
    TESSELA_RR_PAD = 5,
    TESSELA_RR_EQ_STEP = 6,
};

// Serialises the retries of one (EB, bank): the owner retries, later readers wait on the RR Q.
struct tessela_rr_record {
    int32_t state;
    tessela_request* owner;
    uint32_t key;                  // LEB bits 0-15, bank-interleaved page bits 16-31
    uint32_t attempts;
    int32_t current_pad;
    uint32_t eq_steps;
    int8_t* saved_offsets;         // thresholds per pad x total pads; null without equalisation
};

// The records of every EB, with their threshold buffers when equalisation is enabled: 0 or -12.
int tessela_rr_records_alloc(tessela_channel* channel);
void tessela_rr_records_free(tessela_channel* channel);

// The first step of a request's completion. True: complete the request now; false: it was put back for
// another issue, waits on the RR Q for its page's record, or completes later from the Fail Q.
bool tessela_read_retry_check(tessela_channel* channel, tessela_request* request);
// Prepares a retired request again and queues it alone at the front of its queue; false when the
// preparation failed (the request is then neither queued nor completed).
bool tessela_requeue_request(tessela_channel* channel, tessela_request* request);
void tessela_report_read_failure(tessela_channel* channel, tessela_request* request);
// 1 when the record belonged to an in-flight request (handled), 0 when there is none.
int request_magic_mismatch(tessela_channel* channel, uint32_t tag, const uint32_t received[4]);
