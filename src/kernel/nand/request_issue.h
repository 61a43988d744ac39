// Issue of requests: preparation of a request and of a chain through the per-type slots, the issue of a
// selected request with its hardware tag ranges, the two rings issued requests wait in, the lookups by
// hardware tag and the drains of a failing channel.
#pragma once

#include <cstdint>

#include "common/channel.h"

struct tessela_request;

// The per-type slots: prepare fills a request's resource needs, read class and read bank and maps its
// data; issue writes its hardware commands and fills what it used. A type without a prepare slot is
// refused at preparation.
typedef int (*tessela_prepare_fn)(tessela_channel* channel, tessela_request* request);
typedef void (*tessela_issue_fn)(tessela_channel* channel, tessela_request* request);
#define TESSELA_REQUEST_SLOTS 10
struct tessela_request_ops_table {
    tessela_prepare_fn prepare[TESSELA_REQUEST_SLOTS];
    tessela_issue_fn issue[TESSELA_REQUEST_SLOTS];
};
extern tessela_request_ops_table tessela_request_ops;

// Read-class requests in issue order, retired by the completion ring.
#define TESSELA_INFLIGHT_SLOTS 1024u
#define TESSELA_INFLIGHT_MASK 0x3FFu
struct tessela_inflight_ring {
    tessela_request* slots[TESSELA_INFLIGHT_SLOTS];
    uint32_t producer;              // written only by issue
    uint32_t consumer;              // written only by the retirement that holds the completion drain
    volatile LONG bank_outstanding[TESSELA_MAX_BANKS];
    uint64_t issued_bytes;
    uint64_t retired_bytes;
    uint64_t single_bank;           // requests with commands on exactly one bank
    uint64_t multi_bank;
};

// Ordered requests in issue order, retired by the channel's worker. One slot per request of the pools,
// so it never fills.
struct tessela_ordered_ring {
    tessela_request** slots;
    uint32_t size;
    uint32_t producer;
    uint32_t consumer;
    uint64_t issued_bytes;
    uint64_t retired_bytes;
};

// Hardware counters are compared modulo their width: reached means not behind by more than half of it.
inline bool tessela_tag24_reached(uint32_t done, uint32_t end) { return ((done - end) & 0xFFFFFFu) < 0x800000u; }
inline bool tessela_tag23_reached(uint32_t done, uint32_t end) { return ((done - end) & 0x7FFFFFu) < 0x400000u; }
// A 24-bit tag inside (first, end].
inline bool tessela_tag24_within(uint32_t tag, uint32_t first, uint32_t end) {
    return tag != first && tessela_tag24_reached(tag, first) && tessela_tag24_reached(end, tag);
}

#define TESSELA_MSG_BAD_TYPE "%s: request failed bad type %d\n"
#define TESSELA_MSG_SUBORDINATE_CALLBACK "%s: subordinate request should not have callback function\n"
#define TESSELA_MSG_PREPARE_FAILED "%s: request %s %p failed %d\n"
#define TESSELA_MSG_TOO_MANY "%s: request %s %p failed (takes too many resources)\n"
#define TESSELA_MSG_NO_ECC_CHUNK "%s: no request found for ECC chunk %u.\n"
#define TESSELA_MSG_NO_DEPACKETIZER_CMD "%s: no request found for depacketizer cmd %u.\n"
#define TESSELA_DUMP_RELATED "related:"

// 0; -5 on a failed or stopping channel; -22 for a bad type, a member with a callback or needs beyond
// the limits; or the prepare slot's error (-25 for a type without one).
int tessela_prepare_request(tessela_request* request);
// Prepares the head and its members; on an error every member becomes a failed noop with it.
int tessela_prepare_chain(tessela_request* head);
// With the command-queue lock held.
void tessela_issue_request(tessela_channel* channel, tessela_request* request);
// Marks the request failed (-5 unless it has an error already) and puts it on the Fail Q.
void tessela_fail_request(tessela_channel* channel, tessela_request* request);

// The in-flight request whose ranges cover a hardware tag; none when there is none.
tessela_request* tessela_find_request_by_ecc_chunk(tessela_channel* channel, uint32_t tag);
tessela_request* tessela_find_request_by_depacketizer_cmd(tessela_channel* channel, uint32_t tag);
tessela_request* tessela_find_request_by_sequence(tessela_channel* channel, uint32_t tag);
tessela_request* tessela_find_request_by_bank_tag(tessela_channel* channel, uint32_t bank, uint32_t tag);
// The first issued request of the ordered ring, in issue order, for which match answers true; none
// otherwise. For the completion drain, which looks while the worker retires: a slot emptied meanwhile is
// passed over, not taken for the end of the ring.
tessela_request* tessela_scan_ordered(tessela_channel* channel, bool (*match)(tessela_request* request, void* arg),
                                      void* arg);

// Takes every request out of a ring, in order, onto list (queue links); for a failing channel, with
// the ring's retirement held off.
void tessela_drain_inflight(tessela_channel* channel, LIST_ENTRY* list);
void tessela_drain_ordered(tessela_channel* channel, LIST_ENTRY* list);

// Requests and bytes issued and not yet retired, over both rings.
uint32_t tessela_outstanding_requests(tessela_channel* channel);
uint64_t tessela_outstanding_bytes(tessela_channel* channel);
