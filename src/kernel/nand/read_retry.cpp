// The read retry's entry points. Parity substitution and threshold equalisation need the channel's
// retry records and the NAND part's thresholds, which the NAND bring-up provides; until a channel has
// them an uncorrectable read fails at once, as on a channel with neither parity nor equalisation.
#include "nand/read_retry.h"

#include <cstring>

#include "board/board_services.h"
#include "nand/completion_ring.h"
#include "nand/eb_addr.h"
#include "nand/lebmap_row.h"
#include "nand/request.h"
#include "nand/request_issue.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"

namespace {

bool is_read(const tessela_request* request) {
    return request->type == TESSELA_REQ_READ || request->type == TESSELA_REQ_MASKED_PAGE_READ;
}

}  // namespace

int tessela_rr_records_alloc(tessela_channel* channel) {
    const uint32_t count = channel->geometry.num_erase_blocks * TESSELA_RR_RECORDS_PER_EB;
    const uint32_t record_bytes = count * (uint32_t)sizeof(tessela_rr_record);
    tessela_rr_record* records = (tessela_rr_record*)knrv_malloc(record_bytes, KNRV_TAG_LARGE);
    if (!records) {
        knrv_print(TESSELA_MSG_RR_ALLOC_FAILED, KNRV_LEVEL_ERROR, tessela_channel_name(channel), record_bytes);
        return -KNRV_ENOMEM;
    }
    memset(records, 0, record_bytes);
    if (channel->nand.eq.enable && count) {
        const uint32_t per_record = (uint32_t)channel->nand.eq.thresholds * channel->geometry.total_pads;
        const uint32_t offset_bytes = count * per_record;
        int8_t* offsets = (int8_t*)knrv_malloc(offset_bytes, KNRV_TAG_LARGE);
        if (!offsets) {
            knrv_print(TESSELA_MSG_RR_ALLOC_FAILED, KNRV_LEVEL_ERROR, tessela_channel_name(channel), offset_bytes);
            knrv_free(records);
            return -KNRV_ENOMEM;
        }
        memset(offsets, 0, offset_bytes);
        for (uint32_t i = 0; i < count; ++i) records[i].saved_offsets = offsets + (size_t)i * per_record;
    }
    channel->read_retry_records = records;
    return 0;
}

void tessela_rr_records_free(tessela_channel* channel) {
    tessela_rr_record* records = channel->read_retry_records;
    if (!records) return;
    // The first record's buffer starts the one allocation of them all.
    if (channel->geometry.num_erase_blocks) knrv_free(records[0].saved_offsets);
    knrv_free(records);
    channel->read_retry_records = nullptr;
}

bool tessela_read_retry_check(tessela_channel* channel, tessela_request* request) {
    if (is_read(request) && request->error == -KNRV_EUNCORRECTABLEECC) tessela_report_read_failure(channel, request);
    return true;
}

void tessela_report_read_failure(tessela_channel* channel, tessela_request* request) {
    if (request->flags & TESSELA_REQ_QUIET) return;
    if ((request->flags & (TESSELA_REQ_NO_RETRY | TESSELA_REQ_NO_PAD_MARK)) && !(request->flags & TESSELA_REQ_HEADER_PAGE))
        return;
    eb_info* info = tessela_eb_info(channel, request->leb);
    uint32_t reads = 0;
    tessela_leb_pos pos{0, 0, 0};
    const bool placed = tessela_leb_offset_split(channel, tessela_leb_addr_make(request->leb, request->offset), &pos) == 0;
    if (info) {
        for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
            const uint32_t r = knrv_atomic_load(&info->reads[b]);
            if (r > reads) reads = r;
        }
    }
    knrv_print(TESSELA_MSG_READ_FAILED, KNRV_LEVEL_ERROR, tessela_channel_name(channel), request,
               (unsigned)request->leb, request->offset, request->size, reads);
    const uint32_t banks = channel->geometry.banks ? channel->geometry.banks : 1u;
    if (info && placed) knrv_atomic_inc(&info->read_failures[pos.page % banks]);
    const tessela_client_ops* ops = channel->client_ops;
    if (ops && ops->eb_failure) ops->eb_failure(channel, request->leb, 0);
    else if (info) knrv_atomic_fetch_or(&info->flags, EB_INFO_URGENT_GROOM);
}

int request_magic_mismatch(tessela_channel* channel, uint32_t tag, const uint32_t received[4]) {
    tessela_request* request = tessela_find_request_by_depacketizer_cmd(channel, tag);
    if (!request) return 0;
    if (knrv_atomic_load(&request->flags) & TESSELA_REQ_FAILED) return 1;
    const char* name = tessela_channel_name(channel);
    knrv_print(TESSELA_MSG_MAGIC_MISMATCH, KNRV_LEVEL_ERROR, name, tessela_request_type_name(request->type),
               tessela_data_op_name(request->data_op), (unsigned)request->leb, request->offset, request->size,
               request->depacketizer_tags[0], request->depacketizer_tags[1], tag,
               (unsigned long long)request->log_header, received[3], received[2], received[1], received[0]);
    knrv_print(TESSELA_MSG_MISMATCH_ADDR, KNRV_LEVEL_ERROR, name, (unsigned)request->recorded_address[0],
               (unsigned)request->recorded_address[1], (unsigned)request->recorded_address[2]);
    const lebmap_row* row = lebmap_get_row(channel, request->leb);
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b)
        knrv_print(TESSELA_MSG_MISMATCH_VALID, KNRV_LEVEL_ERROR, (unsigned)request->leb, b, row ? row->data_mask[b] : 0u);
    request_progress_dump(request, TESSELA_DUMP_MISMATCHER);
    request->error = -KNRV_EIO;
    for (uint8_t& byte : request->failure_mask) byte = 0;
    knrv_atomic_fetch_or(&request->flags, TESSELA_REQ_FAILED);
    board_failure_dumps(channel);
    if (request->flags & TESSELA_REQ_RETRIED) {
        tessela_fail_channel_simple(channel);
        return 1;
    }
    knrv_print(TESSELA_MSG_RETRY_MISMATCH, KNRV_LEVEL_ERROR, name);
    request->error = -KNRV_EUNCORRECTABLEECC;
    request->rr_key = (uint32_t)request->recorded_address[0] | (uint32_t)request->recorded_address[1] << 16;
    return 1;
}
