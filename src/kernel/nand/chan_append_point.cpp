// Append points, EB transitions and page program: the requests that move the channel's append point,
// closing the append EB (index, footer, padding, hand-over to the log) and opening the next one with
// the opener the log writes.
#include "nand/chan_cmd.h"
#include "nand/completion_ring.h"
#include "nand/dma_queue.h"
#include "nand/eb_index.h"
#include "nand/flush_record.h"
#include "nand/hcq.h"
#include "nand/lebmap_row.h"
#include "nand/request.h"
#include "nand/resource.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"

namespace {

// A geometry that gives no bank count is treated as one bank, so the padding multiple built from
// it in tessela_close_append_eb is at least 2 and can be divided by.
uint32_t banks_of(const tessela_channel* channel) { return channel->geometry.banks ? channel->geometry.banks : 1u; }

// A missing map row counts as unmapped, and so does a row whose status lies above LEBMAP_ROW_COPY.
bool mapped(tessela_channel* channel, uint32_t leb) {
    const lebmap_row* row = lebmap_get_row(channel, leb);
    return row && row->status <= LEBMAP_ROW_COPY;
}

// An address that cannot be split counts as not at a page start. An end offset equal to the LEB
// size is therefore accepted by the callers' own size comparison before they get here.
bool at_page_start(tessela_channel* channel, tessela_leb_addr address) {
    tessela_leb_pos pos;
    return tessela_leb_offset_split(channel, address, &pos) == 0 && pos.offset == 0;
}

// If the split fails the result is the LEB's page count, one past the last page, which makes the
// padding step in tessela_close_append_eb find nothing to fill.
uint32_t page_index(tessela_channel* channel, tessela_leb_addr address) {
    tessela_leb_pos pos;
    if (tessela_leb_offset_split(channel, address, &pos) < 0) return tessela_leb_pages(channel, tessela_leb_addr_leb(address));
    return pos.page;
}

// Whole bank pages of zeros from the append point's page up to (not including) page end.
void pad_pages_to(tessela_channel* channel, tessela_request* request, uint32_t end) {
    // LEB and first page are read once before the first fill, so the loop counts pages itself and
    // does not depend on where the append point stands between fills.
    const uint16_t leb = tessela_leb_addr_leb(channel->append_point);
    for (uint32_t page = page_index(channel, channel->append_point); page < end; ++page) {
        const uint32_t bytes = tessela_leb_bank_page_bytes(channel, leb, page);
        if (!bytes) break;
        tessela_zero_fill_advance(channel, request, bytes);
    }
}

}  // namespace

int tessela_prepare_append_point(tessela_channel* channel, tessela_request* request) {
    const char* name = tessela_channel_name(channel);
    const uint32_t leb = request->leb;
    // TESSELA_LEB_NONE is a legal target that clears the append point, so it skips every address
    // check. For a real LEB the range check comes before the map row is looked up.
    if (leb != TESSELA_LEB_NONE) {
        if (leb >= channel->geometry.num_erase_blocks) return -KNRV_EINVAL;
        if (!mapped(channel, leb)) {
            knrv_print(CHAN_MSG_SAP_UNMAPPED, KNRV_LEVEL_ERROR, name, (int)leb);
            return -KNRV_EIO;
        }
        if (request->offset > tessela_leb_size(channel, leb)) {
            knrv_print(CHAN_MSG_SAP_OFFSET, KNRV_LEVEL_ERROR, name, (int)request->offset);
            return -KNRV_EINVAL;
        }
        const tessela_leb_addr address = tessela_leb_addr_make((uint16_t)leb, request->offset);
        // An offset equal to the LEB size passes without a page check: it describes a completely
        // filled EB.
        if (request->offset < tessela_leb_size(channel, leb) && !at_page_start(channel, address)) {
            knrv_print(CHAN_MSG_SAP_PAGE, KNRV_LEVEL_ERROR, name, (int)request->offset);
            return -KNRV_EINVAL;
        }
    }
    tessela_reserve_append(channel, request, 0);
    return 0;
}

// Swaps the two positions: the request arrives with the new append point and leaves with the old
// one in leb and offset, while append_point_after holds the new one.
void tessela_issue_set_append_point(tessela_channel* channel, tessela_request* request) {
    // Saved before the close, because writing out the index and footer can move the append point.
    const tessela_leb_addr old = channel->append_point;
    tessela_close_append_eb(channel, request, true);
    knrv_atomic_store_relaxed(&channel->append_point, tessela_leb_addr_make(request->leb, request->offset));
    const uint32_t chunk = channel->geometry.chunk_size;
    // An offset inside a chunk is only logged; the append point has already been stored and stays.
    // With a chunk of 16384, offset 20480 gives a remainder of 4096 and prints the message. pos
    // starts zeroed because the result of the split is not checked.
    if (request->leb != TESSELA_LEB_NONE && chunk && request->offset % chunk) {
        tessela_leb_pos pos{};
        tessela_leb_offset_split(channel, channel->append_point, &pos);
        knrv_print(CHAN_MSG_NON_ALIGNED, KNRV_LEVEL_ERROR, (int)request->offset,
                   (int)tessela_leb_bank_page_bytes(channel, request->leb, pos.page), (int)pos.offset, (int)chunk,
                   (int)(request->offset % chunk));
    }
    request->leb = tessela_leb_addr_leb(old);
    request->offset = tessela_leb_addr_offset(old);
    request->append_point_after = channel->append_point;
}

void tessela_issue_advance_append_point(tessela_channel* channel, tessela_request* request) {
    // Acts only while the append point is still in the EB the request names. A request for LEB 7
    // when appends are already in LEB 9 changes nothing and just reports the position in LEB 9. If
    // opening fails, the LEB reported is TESSELA_LEB_NONE.
    if (request->leb == tessela_leb_addr_leb(channel->append_point) && request->leb != TESSELA_LEB_NONE)
        tessela_open_next_append_eb(channel, request, true);
    request->leb = tessela_leb_addr_leb(channel->append_point);
    request->offset = tessela_leb_addr_offset(channel->append_point);
    request->append_point_after = channel->append_point;
}

void tessela_issue_close_append_point(tessela_channel* channel, tessela_request* request) {
    // Same guard as for advancing, but no next EB is opened: the append point keeps the position
    // that the full, padded close leaves it at.
    if (request->leb == tessela_leb_addr_leb(channel->append_point) && request->leb != TESSELA_LEB_NONE)
        tessela_close_append_eb(channel, request, false);
    request->leb = tessela_leb_addr_leb(channel->append_point);
    request->offset = tessela_leb_addr_offset(channel->append_point);
    request->append_point_after = channel->append_point;
}

int tessela_prepare_page_program(tessela_channel* channel, tessela_request* request) {
    const char* name = tessela_channel_name(channel);
    if (request->data_op != TESSELA_DATA_RAW && request->data_op != TESSELA_DATA_ZEROS) {
        knrv_print(CHAN_MSG_PP_PACKETS, KNRV_LEVEL_ERROR, name);
        return -KNRV_EINVAL;
    }
    if (!mapped(channel, request->leb)) {
        knrv_print(CHAN_MSG_PP_UNMAPPED, KNRV_LEVEL_ERROR, name, (int)request->leb);
        return -KNRV_EIO;
    }
    const tessela_leb_addr start = tessela_leb_addr_make(request->leb, request->offset);
    if (!at_page_start(channel, start)) {
        knrv_print(CHAN_MSG_PP_START, KNRV_LEVEL_ERROR, name, (int)request->leb, (int)request->offset);
        return -KNRV_EINVAL;
    }
    // Summed in 64 bits so that a huge size cannot wrap: 0xFFFFF000 + 0x2000 would become 0x1000
    // in 32 bits and pass the size check below.
    const uint64_t end = (uint64_t)request->offset + request->size;
    if (end > tessela_leb_size(channel, request->leb)) {
        knrv_print(CHAN_MSG_PP_INSIDE, KNRV_LEVEL_ERROR, name, (int)request->leb, (int)end);
        return -KNRV_EINVAL;
    }
    if (end < tessela_leb_size(channel, request->leb) &&
        !at_page_start(channel, tessela_leb_addr_make(request->leb, (uint32_t)end))) {
        knrv_print(CHAN_MSG_PP_END, KNRV_LEVEL_ERROR, name, (int)request->leb, (int)end);
        return -KNRV_EINVAL;
    }
    return tessela_prepare_append(channel, request);
}

void tessela_issue_page_program(tessela_channel* channel, tessela_request* request) {
    tessela_sync_open_page(channel, request);
    tessela_leb_addr address = tessela_leb_addr_make(request->leb, request->offset);
    // Advances a local copy of the address, not the channel's append point as the opener path
    // does. The request's append_point_after thus ends up as the end of the programmed range.
    tessela_advance_append_point(channel, &address, request, request->size);
    channel->bytes_written += request->size;
    const bool flush_wait = (request->flags & TESSELA_REQ_FLUSH_WAIT) != 0;
    bool report;
    if (request->data_op == TESSELA_DATA_ZEROS) {
        // Reports are spaced by the counter: at 9 no report is asked for and it becomes 10, at 10
        // the word reports and it returns to 0.
        report = channel->pktz_report_counter > CHAN_REPORT_SPACING;
        tessela_zero_fill(channel, request, request->size, report);
        request->pktz_stamp = channel->pktz_word_count;
    } else {
        // The page programs were armed above; their data follows the flush requests.
        tessela_dma_request(request, TESSELA_DMA_WRITE, 0);
        // Raw data reports whenever the request does not carry TESSELA_REQ_FLUSH_WAIT, and
        // otherwise only when the counter is above the spacing. The stamp below is taken in
        // exactly the first case, so a stamped raw write always has a reporting word.
        report = !(channel->pktz_report_counter <= CHAN_REPORT_SPACING && flush_wait);
        const uint32_t words =
            tessela_do_issue_packetizer_command(channel, PKTZ_CMD_DATA, request->size, 0, 0, 0, report);
        tessela_request_charge(request, TESSELA_RES_PACKETIZER, words);
        if (!flush_wait) request->pktz_stamp = channel->pktz_word_count;
    }
    channel->pktz_report_counter = report ? 0u : channel->pktz_report_counter + 1;
    knrv_atomic_store(&channel->pending_sync_level, 0);
    knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_NEEDS_ISSUE);
    request->append_point_after = address;
}

// Does nothing without an append EB. Otherwise the open index chunk is closed before the footer is
// written, and the page sync follows both, so padding starts from the position they leave. A quick
// close, used when the append point is being set elsewhere, skips the padding only.
int tessela_close_append_eb(tessela_channel* channel, tessela_request* request, bool quick) {
    const uint16_t leb = tessela_leb_addr_leb(channel->append_point);
    if (leb == TESSELA_LEB_NONE) return 0;
    tessela_index_close_chunk(channel, request);
    tessela_index_write_footer(channel, request);
    tessela_sync_open_page(channel, request);
    if (!quick) {
        const uint32_t banks = banks_of(channel);
        const uint32_t pages = tessela_leb_pages(channel, leb);
        uint32_t page = page_index(channel, channel->append_point);
        if (channel->reserved_pages && page < pages) {
            const uint32_t multiple = 2 * banks;
            // Rounds up to a multiple of twice the bank count. With 4 banks the multiple is 8:
            // page 13 pads to 16, while page 16 is already aligned and gets none. The result is
            // capped at the LEB's page count, so with 20 pages, page 17 pads to 20 and not 24.
            const uint32_t end = (page + multiple - 1) / multiple * multiple;
            pad_pages_to(channel, request, end < pages ? end : pages);
        }
    }
    // An EB that failed while it was written is scanned once closed; without a client to take it, the
    // urgent-scan flag leaves it to the selector.
    eb_info* info = tessela_eb_info(channel, leb);
    if (info && (knrv_atomic_load(&info->flags) & EB_INFO_FAILED)) {
        if (channel->client_ops && channel->client_ops->eb_suspect) {
            channel->client_ops->eb_suspect(channel, leb);
        } else {
            knrv_atomic_fetch_or(&info->flags, EB_INFO_URGENT_SCAN);
        }
    }
    return 0;
}

// Closes the current EB with padding, takes a header buffer, lets the client choose the next EB
// and fill the buffer with its opener, then writes the opener at offset 0. Running out of buffers
// or getting an error from the client fails the channel and puts the error in the request.
int tessela_open_next_append_eb(tessela_channel* channel, tessela_request* request, bool report_allowed) {
    const char* name = tessela_channel_name(channel);
    // Kept from before the close, since the client is seeded with this LEB and the out-of-space
    // message reports where the transition began.
    const tessela_leb_addr remembered = channel->append_point;
    tessela_close_append_eb(channel, request, false);
    ioc_pool* headers = channel->ioc_pools[IOC_POOL_HEADERS];
    const int32_t slot = ioc_pool_take(headers);
    if (slot < 0) {
        knrv_print(CHAN_MSG_NO_HEADER_BUFFERS, KNRV_LEVEL_ERROR, name);
        tessela_fail_channel(channel, 0);
        // Issued after the channel failed, the request would otherwise retire as if it had been written.
        request->error = -KNRV_EIO;
        return -KNRV_EIO;
    }
    request->ioc_slot_a = slot;
    uint16_t eb = tessela_leb_addr_leb(remembered);
    uint32_t length = 0;
    // Without a client hook this value stands, so the transition takes the same failure path as a
    // client that has no EB to give.
    int rc = -KNRV_ENOTTY;
    if (channel->client_ops && channel->client_ops->next_append_eb)
        rc = channel->client_ops->next_append_eb(channel, &eb, headers->buffers[slot].buffer, &length);
    // The opener must fit the header buffer and be a multiple of 8 bytes; a length of 4100 leaves
    // 4 and is refused.
    if (rc == 0 && (length > headers->buffer_size || length % CHAN_UNIT)) rc = -KNRV_EINVAL;
    if (rc < 0) {
        // The slot is given back by hand here because TESSELA_REQ_IOC_A, which marks the request
        // as holding it, is set only after the client has succeeded.
        knrv_atomic_fetch_and(&headers->buffers[slot].in_use, ~(LONG)IOC_BUFFER_TAKEN);
        knrv_print(CHAN_MSG_OUT_OF_SPACE, KNRV_LEVEL_ERROR, name, rc, (int)tessela_leb_addr_leb(remembered),
                   (int)tessela_leb_addr_offset(remembered));
        // Only the LEB part is cleared and the offset is kept. The close, advance and
        // close-request paths all test for TESSELA_LEB_NONE and then leave the EB alone.
        knrv_atomic_store_relaxed(&channel->append_point,
                                  tessela_leb_addr_make(TESSELA_LEB_NONE, tessela_leb_addr_offset(channel->append_point)));
        request->leb = TESSELA_LEB_NONE;
        tessela_fail_channel(channel, 0);
        request->error = rc;
        return rc;
    }
    request->flags |= TESSELA_REQ_IOC_A;
    knrv_atomic_store_relaxed(&channel->append_point, tessela_leb_addr_make(eb, 0));
    // A client may supply no opener; the append point then stays at offset 0, and the header
    // buffer stays with the request.
    if (length) {
        channel->bytes_written += length;
        const bool report = report_allowed && tessela_pktz_report_due(channel, request);
        const uint32_t words = tessela_do_issue_packetizer_command(channel, PKTZ_CMD_DATA, length, 0, 0, 0, report);
        tessela_request_charge(request, TESSELA_RES_PACKETIZER, words);
        tessela_pktz_note(channel, request, report);
        // Moves the channel's real append point past the opener, so it must already point at the
        // new EB.
        tessela_advance_append_point(channel, &channel->append_point, request, length);
        tessela_dma_ioc_slot(request, headers, (uint32_t)slot, length);
    }
    // Index state is restarted only now, with the append point in the new EB and beyond any
    // opener.
    tessela_index_take_footer(channel);
    tessela_index_start_chunk(channel);
    return 0;
}
