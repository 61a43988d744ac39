// Entry points of the read retry: the check that runs first in a request's completion, the report of a
// read that finally failed, and the handling of a depacketizer tag mismatch.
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

// True: complete the request now; false: it was put back for another issue.
bool tessela_read_retry_check(tessela_channel* channel, tessela_request* request);
void tessela_report_read_failure(tessela_channel* channel, tessela_request* request);
// 1 when the record belonged to an in-flight request (handled), 0 when there is none.
int request_magic_mismatch(tessela_channel* channel, uint32_t tag, const uint32_t received[4]);
