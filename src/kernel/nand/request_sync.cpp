// Synchronous request operations and the wait and signal pair behind them: allocate, fill, submit, sleep
// until the completion signals, take the result, free.
#include "nand/request_sync.h"

#include <cstring>

#include "nand/request.h"
#include "nand/request_submit.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"

namespace {

// Asks with TESSELA_ALLOC_WAIT, yet the result can still be null, which each caller turns into
// -KNRV_ENOMEM. Whoever gets the request must free it on every path, including those where it is
// never submitted.
tessela_request* sync_request(tessela_channel* channel) {
    norvan_ioctx* ioctx = tessela_request_alloc(channel, TESSELA_ALLOC_WAIT);
    return ioctx ? ioctx->request : nullptr;
}

// Submits a filled request and waits for it; the request stays for the caller to read and free.
int run(tessela_request* request) {
    // Both flags must be set before submission: the wait below relies on the completion signalling
    // the context, and the error is read from the request after it has completed.
    request->flags |= TESSELA_REQ_SIGNAL | TESSELA_REQ_KEEP;
    norvan_ioctx* ioctx = request->ioctx;
    // The returned preparation result can be dropped because the request completes either way;
    // waiting is therefore always right, and request->error holds the outcome.
    tessela_submit_request(request);
    tessela_request_wait(ioctx);
    return request->error;
}

// The buffer becomes all the request carries. Mapping appends, so a kept request filled again starts
// from an empty list, as a new one does: left over, its earlier entries would lead the whole-list map,
// an append would write them and a read would wait for bytes that never come.
int map_data(tessela_request* request, const void* data, uint32_t length) {
    knrv_sgl* sgl = request->sgl;
    if (!sgl) return -KNRV_EINVAL;
    // Reinitialising with the list's own max_entries empties it without changing its capacity.
    knrv_sgl_init(sgl, sgl->max_entries);
    // Zero length is a success with an empty list, so a request without data can still be
    // submitted.
    if (length == 0) return 0;
    const int rc = knrv_sgl_map_buffer(sgl, data, length);
    if (rc < 0) return rc;
    return tessela_request_map_sgl(request);
}

void flush_wait_now(tessela_request* request) {
    request->flags |= TESSELA_REQ_FLUSH_WAIT;
    request->priority = TESSELA_PRIORITY_NOW;
}

// Shared body of advancing and closing an append point, which differ only in type and in whether
// the resulting block is wanted. A null format leaves the packet format the request already has.
int append_point_op(tessela_channel* channel, int32_t type, const tessela_packet_format* format, uint16_t leb,
                    uint16_t* out) {
    tessela_request* request = sync_request(channel);
    if (!request) return -KNRV_ENOMEM;
    request->type = type;
    if (format) request->packet_format = *format;
    request->leb = leb;
    request->offset = 0;
    request->size = 0;
    flush_wait_now(request);
    const int rc = run(request);
    // The block is read back from the request after completion, so it may differ from the one
    // passed in. It is stored even when rc is an error, and has to be taken before the free.
    if (out) *out = request->leb;
    tessela_request_free(request);
    return rc;
}

}  // namespace

void tessela_request_wait(norvan_ioctx* ioctx) {
    tessela_channel* channel = ioctx->channel;
    knrv_spin_lock(&channel->wait_lock);
    // The bit is tested under wait_lock, the same lock the signal sets it under, so a completion
    // cannot slip in between the test and the sleep. The loop is needed because the queue belongs
    // to the whole channel: a wakeup may be for another context.
    while (!(knrv_atomic_load(&ioctx->state) & NORVAN_IOCTX_DONE))
        knrv_cv_wait(&channel->wait_queue, &channel->wait_lock, KNRV_WAIT_FOREVER, FALSE);
    knrv_spin_unlock(&channel->wait_lock);
}

void tessela_request_signal(norvan_ioctx* ioctx) {
    // The channel is fetched first because the context must not be touched once the done bit is
    // set and the lock released: the waiter may then free the request at once.
    tessela_channel* channel = ioctx->channel;
    knrv_spin_lock(&channel->wait_lock);
    knrv_atomic_fetch_or(&ioctx->state, NORVAN_IOCTX_DONE);
    // Waiters for different contexts share this queue, so waking just one could pick a thread
    // whose request is still pending and leave the right one asleep.
    knrv_cv_broadcast(&channel->wait_queue);
    knrv_spin_unlock(&channel->wait_lock);
}

int tessela_sync_barrier(tessela_channel* channel, uint32_t flags) {
    tessela_request* request = sync_request(channel);
    if (!request) return -KNRV_ENOMEM;
    request->type = TESSELA_REQ_BARRIER;
    // TESSELA_SYNC_FLUSH forces the flush wait. The 0x4 flag asks for it only while the channel's
    // powercut_flush is zero; with powercut_flush set, flags 0x4 gives a plain barrier and 0xC
    // still flushes.
    if ((flags & TESSELA_SYNC_FLUSH) || ((flags & TESSELA_SYNC_FLUSH_UNLESS_POWERCUT) && !channel->powercut_flush))
        flush_wait_now(request);
    const int rc = run(request);
    tessela_request_free(request);
    return rc;
}

int tessela_sync_set_append_point(tessela_channel* channel, tessela_leb_addr address, tessela_leb_addr* out) {
    tessela_request* request = sync_request(channel);
    if (!request) return -KNRV_ENOMEM;
    request->type = TESSELA_REQ_SET_APPEND_POINT;
    request->leb = tessela_leb_addr_leb(address);
    request->offset = tessela_leb_addr_offset(address);
    request->size = 0;
    flush_wait_now(request);
    const int rc = run(request);
    // The address is rebuilt from the request's fields after completion rather than copied from
    // the argument, and is written on failure as well.
    if (out) *out = tessela_leb_addr_make(request->leb, request->offset);
    tessela_request_free(request);
    return rc;
}

int tessela_sync_advance_append_point(tessela_channel* channel, const tessela_packet_format* format, uint16_t leb,
                                      uint16_t* out) {
    return append_point_op(channel, TESSELA_REQ_ADVANCE_APPEND_POINT, format, leb, out);
}

int tessela_sync_close_append_point(tessela_channel* channel, const tessela_packet_format* format, uint16_t leb) {
    return append_point_op(channel, TESSELA_REQ_CLOSE_APPEND_POINT, format, leb, nullptr);
}

int tessela_sync_erase(tessela_channel* channel, uint16_t leb, uint8_t* mask, uint64_t extra_flags) {
    // Cleared before the allocation, so that a caller who gets -KNRV_ENOMEM sees an empty mask and
    // not stale bytes.
    if (mask) memset(mask, 0, TESSELA_FAILURE_MASK_BYTES);
    tessela_request* request = sync_request(channel);
    if (!request) return -KNRV_ENOMEM;
    request->type = TESSELA_REQ_ERASE;
    request->leb = leb;
    request->offset = 0;
    request->size = 0;
    request->flags |= TESSELA_REQ_FRONT | TESSELA_REQ_GROOMER | extra_flags;
    const int rc = run(request);
    // Copied whatever rc is, since a failed erase is when the mask matters, and before the free
    // because the mask lives in the request.
    if (mask) memcpy(mask, request->failure_mask, TESSELA_FAILURE_MASK_BYTES);
    tessela_request_free(request);
    return rc;
}

int tessela_sync_page_program(tessela_channel* channel, tessela_leb_addr address, const void* data, uint32_t length) {
    tessela_request* request = sync_request(channel);
    if (!request) return -KNRV_ENOMEM;
    request->type = TESSELA_REQ_PAGE_PROGRAM;
    request->leb = tessela_leb_addr_leb(address);
    request->offset = tessela_leb_addr_offset(address);
    request->size = length;
    request->data_op = TESSELA_DATA_RAW;
    request->log_header = 0;
    flush_wait_now(request);
    // The caller's buffer is mapped directly, without a copy. That works because run returns only
    // after completion, so the buffer need only stay valid for this call. A mapping error skips
    // the submission but still frees the request.
    int rc = map_data(request, data, length);
    if (rc == 0) rc = run(request);
    tessela_request_free(request);
    return rc;
}

int tessela_sync_append_message(tessela_channel* channel, const tessela_packet_format* format, const void* data,
                                uint32_t length) {
    const uint32_t chunk = channel->geometry.chunk_size;
    // The zero test comes first to keep the modulo from dividing by zero. With a chunk of 512, a
    // length of 1024 passes and 1000 is refused; a length of 0 passes too.
    if (chunk == 0 || length % chunk != 0) {
        knrv_print(TESSELA_MSG_INVALID_MESSAGE, KNRV_LEVEL_ERROR, tessela_channel_name(channel), (int)length);
        return -KNRV_EINVAL;
    }
    tessela_request* request = sync_request(channel);
    if (!request) return -KNRV_ENOMEM;
    request->type = TESSELA_REQ_APPEND;
    if (format) request->packet_format = *format;
    request->size = length;
    request->data_op = TESSELA_DATA_RAW;
    request->log_header = 0;
    request->flags |= TESSELA_REQ_FLUSH_WAIT;
    // Waits for the flush like the other operations but with the 100MS priority, so flush_wait_now
    // is not used here.
    request->priority = TESSELA_PRIORITY_100MS;
    int rc = map_data(request, data, length);
    if (rc == 0) rc = run(request);
    tessela_request_free(request);
    return rc;
}

int tessela_sync_append(tessela_channel* channel, const tessela_packet_format* format, const void* data,
                        uint32_t length, uint32_t flags, tessela_leb_addr* out,
                        void (*callback)(tessela_request* head, LIST_ENTRY* list)) {
    tessela_request* request = sync_request(channel);
    if (!request) return -KNRV_ENOMEM;
    // A private copy of the entry, owned by this function. Zero length allocates nothing, and the
    // fill below then refuses the missing buffer with -KNRV_EINVAL.
    void* header = length ? knrv_malloc(length, KNRV_TAG_LARGE) : nullptr;
    if (length && !header) {
        tessela_request_free(request);
        return -KNRV_ENOMEM;
    }
    request->header_buffer = header;
    int rc = tessela_fill_append_request(request, format, data, length, flags);
    if (rc == 0) {
        request->callback = callback;
        rc = run(request);
        // Set only when the request was run; after a failed fill, out keeps its old content.
        if (out) *out = request->append_point_after;
    }
    // Detached before the request is freed, so that the buffer has a single owner and is freed
    // once, below.
    request->header_buffer = nullptr;
    tessela_request_free(request);
    knrv_free(header);
    return rc;
}

int tessela_sync_read(tessela_channel* channel, tessela_leb_addr address, void* buffer, uint32_t length,
                      uint64_t extra_flags) {
    const uint32_t chunk = channel->geometry.chunk_size;
    const uint32_t offset = tessela_leb_addr_offset(address);
    // Both the start offset and the length must be multiples of the chunk; these checks come
    // before the allocation, so the early returns have nothing to free.
    if (chunk == 0 || offset % chunk != 0) {
        knrv_print(TESSELA_MSG_UNALIGNED_READ, KNRV_LEVEL_ERROR, (unsigned)tessela_leb_addr_leb(address), offset);
        return -KNRV_EINVAL;
    }
    if (length % chunk != 0) {
        knrv_print(TESSELA_MSG_INVALID_SIZE, KNRV_LEVEL_ERROR, (int)length);
        return -KNRV_EINVAL;
    }
    tessela_request* request = sync_request(channel);
    if (!request) return -KNRV_ENOMEM;
    request->type = TESSELA_REQ_READ;
    request->leb = tessela_leb_addr_leb(address);
    request->offset = offset;
    request->size = length;
    request->data_op = TESSELA_DATA_RAW;
    request->data = buffer;
    request->flags |= extra_flags;
    // Any mapping error is reported as -KNRV_EFAULT, whatever its own code was.
    if (map_data(request, buffer, length) < 0) {
        tessela_request_free(request);
        return -KNRV_EFAULT;
    }
    const int rc = run(request);
    tessela_request_free(request);
    return rc;
}

int tessela_fill_append_request(tessela_request* request, const tessela_packet_format* format, const void* data,
                                uint32_t length, uint32_t flags) {
    // Eight bytes is the least that holds the header fields read below, which end at byte 7.
    if (!request->header_buffer || length < 8) return -KNRV_EINVAL;
    tessela_channel* channel = request->channel;
    if (format) request->packet_format = *format;
    memcpy(request->header_buffer, data, length);
    const uint8_t* bytes = (const uint8_t*)data;
    uint16_t lba_mid;
    uint32_t lba_low;
    // Copied with memcpy because data need not be aligned for 16-bit or 32-bit loads.
    memcpy(&lba_mid, bytes + 2, sizeof(lba_mid));
    memcpy(&lba_low, bytes + 4, sizeof(lba_low));
    request->type = TESSELA_REQ_APPEND;
    request->size = length;
    request->data_op = TESSELA_DATA_RAW;
    request->header_opcode = bytes[0];
    // Packs bytes 1 to 7 into 56 bits: byte 1 on top, then the 16-bit and the 32-bit value. For
    // 0x01, 0x2345 and 0x6789abcd the result is 0x0123456789abcd. The casts widen before shifting,
    // as a shift by 48 would overflow an int.
    request->log_header = (uint64_t)bytes[1] << 48 | (uint64_t)lba_mid << 32 | lba_low;
    request->flags |= TESSELA_REQ_PACKET_ALIGN | TESSELA_REQ_PAD_TO_PACKET | TESSELA_REQ_ONE_ENTRY;
    if (flags & TESSELA_APPEND_FRONT) request->flags |= TESSELA_REQ_FRONT;
    if (flags & TESSELA_APPEND_GROOMER) request->flags |= TESSELA_REQ_GROOMER;
    if ((flags & TESSELA_APPEND_FLUSH) || ((flags & TESSELA_APPEND_FLUSH_UNLESS_POWERCUT) && !channel->powercut_flush))
        flush_wait_now(request);
    // Maps the copy, not data, so the caller may reuse data as soon as this returns; the header
    // buffer must live until the request completes.
    return map_data(request, request->header_buffer, length);
}

int tessela_prepare_check_read(tessela_channel* channel, tessela_leb_addr address, const tessela_packet_format* format,
                               void* data, uint32_t packets, tessela_request** out) {
    *out = nullptr;
    // On success the request passes to the caller, who submits and frees it. Neither the signal
    // nor the keep flag is set here, unlike in run.
    norvan_ioctx* ioctx = tessela_request_alloc(channel, TESSELA_ALLOC_WAIT);
    if (!ioctx) return -KNRV_ENOMEM;
    tessela_request* request = ioctx->request;
    request->type = TESSELA_REQ_READ;
    request->leb = tessela_leb_addr_leb(address);
    request->offset = tessela_leb_addr_offset(address);
    request->data_op = TESSELA_DATA_PACKETS;
    request->packet_count = packets;
    if (format) request->packet_format = *format;
    // Must follow the format assignment, since the payload size comes from the format in force: 4
    // packets of 4096 payload bytes give 16384.
    request->size = packets * request->packet_format.payload_bytes;
    request->header_opcode = TESSELA_CHECK_READ_OPCODE;
    request->log_header = TESSELA_CHECK_READ_LBA;
    request->data = data;
    if (map_data(request, data, request->size) < 0) {
        tessela_request_free(request);
        return -KNRV_EFAULT;
    }
    *out = request;
    return 0;
}

void tessela_request_dump(tessela_request* request, const char* prefix) {
    knrv_print(TESSELA_MSG_DUMP_HEAD, KNRV_LEVEL_VERBOSE, prefix, tessela_request_type_name(request->type), request);
    knrv_print(TESSELA_MSG_DUMP_OP, KNRV_LEVEL_VERBOSE, prefix, tessela_data_op_name(request->data_op), (int)request->leb,
               (int)request->offset, (int)request->size, (unsigned long long)request->flags);
    knrv_print(TESSELA_MSG_DUMP_SGL, KNRV_LEVEL_VERBOSE, prefix);
    if (request->sgl) knrv_sgl_dump(request->sgl, request->active_map, prefix);
}

int tessela_map_buffer_sgl(knrv_sgl** sgl, const void* buffer, uint32_t length) {
    knrv_sgl* list = *sgl;
    bool allocated = false;
    if (!list) {
        const uint32_t first = (uint32_t)((uintptr_t)buffer % KNRV_SGL_PAGE_SIZE);
        // Counts the pages touched, not just the length divided by the page size. With 4096-byte
        // pages, 200 bytes starting 4000 into a page give (4000 + 200 + 4095) / 4096 = 2. An
        // aligned empty buffer gives 0, which is raised to one entry below.
        const uint32_t pages = (first + length + KNRV_SGL_PAGE_SIZE - 1) / KNRV_SGL_PAGE_SIZE;
        list = (knrv_sgl*)knrv_malloc(KNRV_SGL_BYTES(pages ? pages : 1), KNRV_TAG_LARGE);
        if (!list) return -KNRV_ENOMEM;
        knrv_sgl_init(list, pages ? pages : 1);
        allocated = true;
    }
    // A list passed in is not reinitialised, so the buffer is added to what it already holds and
    // must fit its remaining entries.
    const int rc = knrv_sgl_map_buffer(list, buffer, length);
    if (rc < 0) {
        // Only a list allocated here is freed; one supplied by the caller stays the caller's, and
        // *sgl is unchanged on failure.
        if (allocated) knrv_free(list);
        return rc;
    }
    *sgl = list;
    return 0;
}
