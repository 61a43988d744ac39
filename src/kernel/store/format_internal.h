// The format job's record and per-EB states, for the job itself and its tests.
#pragma once

#include <cstdint>

#include "nand/eb_addr.h"
#include "nrv-port/knrv_list.h"
#include "store/format.h"
#include "store/log.h"

#define NRV_FORMAT_PASS_NEW 0
#define NRV_FORMAT_PASS_SUSPECT 1
#define NRV_FORMAT_PASS_ERASE_VERIFIED 2
#define NRV_FORMAT_PASS_DONE 3
#define NRV_FORMAT_PAD_BITS 480u

// nrv_format_eb_state: 68 bytes.
struct nrv_format_eb_state {
    uint8_t erased;             // the format's erase of the EB has been done
    uint8_t opener_eb;          // carries one of the format log's openers (it gets no LEB record)
    int32_t pass;               // NRV_FORMAT_PASS_*
    uint8_t suspect[NRV_FORMAT_PAD_BITS / 8];
};
static_assert(sizeof(nrv_format_eb_state) == 68);

struct nrv_format_job {
    LIST_ENTRY link;                // in the job list
    volatile LONG ebs_left;
    uint32_t job_id;
    volatile uint8_t abort;
    uint32_t opener_headers;        // openers built so far
    volatile uint16_t opener_eb;    // the EB whose opener was built last
    volatile uint16_t next_eb;      // the pre-selected next good EB; NRV_EB_NONE for none
    uint16_t cursor;
    uint64_t opener_sequence;
    tessela_channel* channel;
    tessela_packet_format packet_format;
    nrv_log_io_target record_target;  // LEB records and the stamp
    nrv_format_params params;
    nrv_format_eb_state* ebs;       // one per EB of the channel
    uint32_t verify_counts[NRV_FORMAT_PAD_BITS];
    uint8_t* opener_buffer;         // one channel page
    uint8_t upgrade_pending;        // an upgrade was pending when the thread began
};

// The channel's job while one runs (its log pointer); none otherwise.
nrv_format_job* nrv_format_channel_job(tessela_channel* channel);
extern const tessela_client_ops nrv_format_client_ops;
