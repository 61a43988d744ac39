// The read retry: an uncorrectable read is put back with one data pad after another rebuilt from the
// bank's parity pad, then with swept read thresholds; retries of one (EB, bank) share its record and
// later readers wait on the RR Q. A depacketizer tag mismatch is retried once the same way.
#include "nand/read_retry.h"

#include <cstring>

#include "board/board_services.h"
#include "media/media_services.h"
#include "nand/completion_ring.h"
#include "nand/dyneq.h"
#include "nand/eb_addr.h"
#include "nand/lebmap_row.h"
#include "nand/request.h"
#include "nand/request_issue.h"
#include "nand/request_sched.h"
#include "nand/request_submit.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"

namespace {

bool is_read(const tessela_request* request) {
    return request->type == TESSELA_REQ_READ || request->type == TESSELA_REQ_MASKED_PAGE_READ;
}

uint32_t banks_of(const tessela_channel* channel) { return channel->geometry.banks ? channel->geometry.banks : 1u; }
uint16_t key_leb(uint32_t key) { return (uint16_t)(key & 0xFFFFu); }
uint32_t key_page(uint32_t key) { return key >> 16; }
uint32_t key_bank(const tessela_channel* channel, uint32_t key) { return key_page(key) % banks_of(channel); }

bool may_mark_pads(const tessela_request* request) { return !(request->flags & TESSELA_REQ_NO_PAD_MARK); }

void set_request_flags(tessela_request* request, uint64_t bits) { knrv_atomic_fetch_or(&request->flags, bits); }
void clear_request_flags(tessela_request* request, uint64_t bits) { knrv_atomic_fetch_and(&request->flags, ~bits); }

// The record of the page a key names; none outside the EBs or before the records exist.
tessela_rr_record* record_of(tessela_channel* channel, uint32_t key) {
    const uint32_t bank = key_bank(channel, key);
    if (!channel->read_retry_records || key_leb(key) >= channel->geometry.num_erase_blocks ||
        bank >= TESSELA_RR_RECORDS_PER_EB)
        return nullptr;
    return &channel->read_retry_records[(size_t)key_leb(key) * TESSELA_RR_RECORDS_PER_EB + bank];
}

void own(tessela_rr_record* record, tessela_request* request) {
    record->state = TESSELA_RR_TAKEN;
    record->owner = request;
    record->key = request->rr_key;
    record->attempts = 0;
    record->current_pad = TESSELA_RR_NO_PAD;
    record->eq_steps = 0;
    request->rr_record = record;
}

enum rr_take { RR_TAKEN, RR_WAITING, RR_REFUSED };

// Under the read-retry lock: the record becomes the request's, or the request waits on the RR Q for it.
// A failed channel issues no retry: a reader that would wait completes at once instead, or it would go
// round the Fail Q and the RR Q until the owner happened to complete.
rr_take take(tessela_channel* channel, tessela_request* request, tessela_rr_record* record) {
    tessela_request_queue* rr = &channel->queues->rr;
    rr_take result = RR_TAKEN;
    knrv_spin_lock(&channel->read_retry_lock);
    // A record still names a request that has let go of it until the thread that let go hands it on.
    if (!record->owner) {
        own(record, request);
    } else if (record->owner != request || request->rr_record != record) {
        result = tessela_channel_failed(channel) ? RR_REFUSED : RR_WAITING;
        if (result == RR_WAITING) {
            knrv_list_push_tail(&rr->list, &request->queue_link);
            rr->count++;
            request->queue = rr;
        }
    }
    knrv_spin_unlock(&channel->read_retry_lock);
    return result;
}

// Frees the record, or gives it to the first reader waiting for it, which is returned. The owner let go
// of it before: it may be completing on another thread.
tessela_request* hand_off(tessela_channel* channel, tessela_rr_record* record) {
    tessela_request_queue* rr = &channel->queues->rr;
    tessela_request* waiter = nullptr;
    knrv_spin_lock(&channel->read_retry_lock);
    record->state = TESSELA_RR_FREE;
    record->owner = nullptr;
    for (LIST_ENTRY* l = rr->list.Flink; l != &rr->list; l = l->Flink) {
        tessela_request* r = KNRV_CONTAINER(l, tessela_request, queue_link);
        if (record_of(channel, r->rr_key) == record) {
            waiter = r;
            break;
        }
    }
    if (waiter) {
        tessela_dequeue_request(waiter);
        own(record, waiter);
    }
    knrv_spin_unlock(&channel->read_retry_lock);
    return waiter;
}

void count(uint64_t* statistic) { knrv_atomic_inc(statistic); }

bool pick_next_pad(tessela_channel* channel, tessela_rr_record* record) {
    tessela_request* owner = record->owner;
    const uint16_t leb = key_leb(record->key);
    const uint32_t bank = key_bank(channel, record->key);
    const lebmap_row* row = lebmap_get_row(channel, leb);
    const uint32_t mask = row && bank < TESSELA_MAX_BANKS ? row->data_mask[bank] : 0u;
    if (!mask) {
        knrv_print(TESSELA_MSG_NO_VALID_PADS, KNRV_LEVEL_VERBOSE, tessela_channel_name(channel), (unsigned)leb, bank,
                   mask);
        return false;
    }
    const uint32_t total = channel->geometry.total_pads < 32 ? channel->geometry.total_pads : 32u;
    if (record->attempts >= (uint32_t)__builtin_popcount(mask) || !total) return false;
    int32_t pad = record->current_pad < 0 ? -1 : record->current_pad;
    for (uint32_t i = 0; i < total; ++i) {
        pad = pad + 1 >= (int32_t)total ? 0 : pad + 1;
        if (mask & (1u << pad)) break;
    }
    if (!(mask & (1u << pad))) return false;
    record->current_pad = pad;
    set_request_flags(owner, TESSELA_REQ_PADS_PICKED);
    owner->rr_pads[bank] = pad;
    owner->rr_lebs[bank] = leb;
    count(&channel->rr_stats.parity_sub_attempts);
    return true;
}

// The sweep reads the page as the media holds it: a pad left picked from the substitutions would be
// marked failed when the sweep succeeds, though rebuilding it did not help.
void drop_pick(tessela_request* request, tessela_rr_record* record, uint32_t bank) {
    record->current_pad = TESSELA_RR_NO_PAD;
    if (bank >= TESSELA_MAX_BANKS) return;
    request->rr_pads[bank] = -1;
    request->rr_lebs[bank] = TESSELA_LEB_NONE;
    for (int32_t pad : request->rr_pads) {
        if (pad >= 0) return;
    }
    clear_request_flags(request, TESSELA_REQ_PADS_PICKED);
}

bool eq_step(tessela_channel* channel, tessela_rr_record* record) {
    record->eq_steps++;
    if (!dyneq_retry_thresholds(record->owner, record)) return false;
    count(&channel->rr_stats.eq_steps);
    return true;
}

void end_eq_retry(tessela_request* request) {
    request->eq_mask = 0;
    clear_request_flags(request, TESSELA_REQ_EQ_RETRY);
}

bool start_eq_retry(tessela_channel* channel, tessela_rr_record* record) {
    tessela_request* owner = record->owner;
    if (!channel->nand.eq.enable || !record->saved_offsets) return false;
    drop_pick(owner, record, key_bank(channel, record->key));
    set_request_flags(owner, TESSELA_REQ_EQ_RETRY);
    record->eq_steps = 0;
    dyneq_retry_thresholds(owner, record);
    count(&channel->rr_stats.eq_retries);
    if (eq_step(channel, record)) return true;
    end_eq_retry(owner);
    return false;
}

void retry_or_finish(tessela_channel* channel, tessela_rr_record* record) {
    record->state = start_eq_retry(channel, record) ? TESSELA_RR_EQ_STEP : TESSELA_RR_FINISHED;
}

// Moves the record on to the next way of reading its page; TESSELA_RR_FINISHED when none is left.
void advance(tessela_channel* channel, tessela_rr_record* record) {
    tessela_request* owner = record->owner;
    switch (record->state) {
    case TESSELA_RR_TAKEN:
        // The pad the EB's entry named did not help: read the page once without it before choosing.
        if (owner->flags & TESSELA_REQ_RR_RESTART) {
            clear_request_flags(owner, TESSELA_REQ_RR_RESTART);
            record->state = TESSELA_RR_RESTART;
            return;
        }
        [[fallthrough]];
    case TESSELA_RR_RESTART:
        if (channel->geometry.parity_pads && may_mark_pads(owner)) {
            const uint32_t bank = key_bank(channel, record->key);
            record->attempts = 0;
            record->current_pad =
                (bank < TESSELA_MAX_BANKS ? knrv_atomic_load(&channel->rr_good_pad[bank]) : 0) - 1;
            count(&channel->rr_stats.parity_substitutions);
            if (pick_next_pad(channel, record)) {
                record->state = TESSELA_RR_PAD;
                return;
            }
            knrv_print(TESSELA_MSG_RRPSS_FAILED, KNRV_LEVEL_VERBOSE, tessela_channel_name(channel),
                       (unsigned)key_leb(record->key), key_page(record->key), (unsigned)record->current_pad,
                       (unsigned)owner->leb, owner->offset);
        }
        retry_or_finish(channel, record);
        return;
    case TESSELA_RR_PAD:
        if (!pick_next_pad(channel, record)) retry_or_finish(channel, record);
        return;
    case TESSELA_RR_EQ_STEP:
        if (!eq_step(channel, record)) {
            end_eq_retry(owner);
            record->state = TESSELA_RR_FINISHED;
        }
        return;
    default:
        record->state = TESSELA_RR_FINISHED;
        return;
    }
}

enum rr_outcome { RR_PUT_BACK, RR_FAILED, RR_GAVE_UP };

// Advances the owner's record and puts the owner back for the next try. RR_FAILED: its preparation
// failed and it completes from the Fail Q; RR_GAVE_UP: nothing is left to try. In both the record is
// the caller's to release, and the owner no longer holds it.
rr_outcome run_record(tessela_channel* channel, tessela_request* request, tessela_rr_record* record) {
    advance(channel, record);
    if (record->state == TESSELA_RR_FINISHED) {
        tessela_report_read_failure(channel, request);
        request->rr_record = nullptr;
        return RR_GAVE_UP;
    }
    record->attempts++;
    if (tessela_requeue_request(channel, request)) return RR_PUT_BACK;
    record->state = TESSELA_RR_FAILING;
    // Once on the Fail Q another thread may complete the request: it must not find the record.
    request->rr_record = nullptr;
    request->error = -KNRV_EIO;
    tessela_fail_request(channel, request);
    record->state = TESSELA_RR_FINISHED;
    knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_NEEDS_COMPLETION);
    tessela_wake_worker(channel);
    return RR_FAILED;
}

// Hands the record to the readers waiting for it, each advanced at once; those that have nothing left to
// try complete here.
void release(tessela_channel* channel, tessela_rr_record* record) {
    LIST_ENTRY gave_up;
    knrv_list_init(&gave_up);
    for (tessela_request* waiter = hand_off(channel, record); waiter; waiter = hand_off(channel, record)) {
        const rr_outcome outcome = run_record(channel, waiter, record);
        if (outcome == RR_PUT_BACK) break;
        if (outcome == RR_GAVE_UP) knrv_list_push_tail(&gave_up, &waiter->queue_link);
    }
    LIST_ENTRY* link;
    while ((link = knrv_list_pop_head(&gave_up)) != nullptr)
        tessela_complete_checked_request(channel, KNRV_CONTAINER(link, tessela_request, queue_link), nullptr);
}

void add_failed_pad_leb(tessela_request* request, uint16_t leb) {
    const uint32_t n = request->failed_pad_leb_count;
    for (uint32_t i = 0; i < n && i < 2; ++i) {
        if (request->failed_pad_lebs[i] == leb) return;
    }
    if (n < 2) request->failed_pad_lebs[request->failed_pad_leb_count++] = leb;
}

// The pads whose rebuilding made the read succeed are failed: media management retires them.
void mark_substituted_pads(tessela_channel* channel, tessela_request* request) {
    if (request->flags & TESSELA_REQ_NO_PAD_MARK) return;
    const tessela_geometry* g = &channel->geometry;
    const uint32_t planes = g->planes >= 2 ? 2u : 1u;
    for (uint32_t bank = 0; bank < g->banks && bank < TESSELA_MAX_BANKS; ++bank) {
        const int32_t pad = request->rr_pads[bank];
        const uint16_t leb = request->rr_lebs[bank];
        eb_info* info = tessela_eb_info(channel, leb);
        if (pad < 0 || (uint32_t)pad >= g->total_pads || !info) continue;
        knrv_spin_lock(&channel->eb_info_lock);
        info->substituted_pad[bank] = pad;
        knrv_spin_unlock(&channel->eb_info_lock);
        for (uint32_t plane = 0; plane < planes; ++plane)
            tessela_mark_pad_failed(channel, leb, (bank * planes + plane) * g->total_pads + (uint32_t)pad);
        add_failed_pad_leb(request, leb);
    }
}

void finish_success(tessela_channel* channel, tessela_request* request, tessela_rr_record* record) {
    const uint32_t bank = key_bank(channel, record->key);
    if (record->current_pad >= 0 && (request->flags & TESSELA_REQ_PADS_PICKED)) {
        if (bank < TESSELA_MAX_BANKS) knrv_atomic_store(&channel->rr_good_pad[bank], record->current_pad);
        mark_substituted_pads(channel, request);
    } else if (request->flags & TESSELA_REQ_EQ_RETRY) {
        dyneq_learn(request, record);
    }
}

// The retry ends for the request: its record goes to the next reader waiting for it.
void let_go(tessela_channel* channel, tessela_request* request, tessela_rr_record* record) {
    record->state = TESSELA_RR_FINISHED;
    request->rr_record = nullptr;
    release(channel, record);
}

// A request's first retry chooses its pads afresh.
void first_retry(tessela_request* request) {
    if ((request->flags & TESSELA_REQ_PADS_PICKED) && may_mark_pads(request)) {
        clear_request_flags(request, TESSELA_REQ_PADS_PICKED);
        set_request_flags(request, TESSELA_REQ_RR_RESTART);
    }
    const bool picked = (request->flags & TESSELA_REQ_PADS_PICKED) != 0;
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
        request->rr_lebs[b] = TESSELA_LEB_NONE;
        if (!picked) request->rr_pads[b] = -1;
    }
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
    const bool read = is_read(request);
    if (read && request->error == -KNRV_EUNCORRECTABLEECC && (request->flags & TESSELA_REQ_HEADER_PAGE) &&
        eb_mask_header_check(channel, request)) {
        request->error = -KNRV_EUECC_BMOK;
        set_request_flags(request, TESSELA_REQ_FAILED);
    }
    if (!read || request->error != -KNRV_EUNCORRECTABLEECC || (request->flags & TESSELA_REQ_NO_RETRY)) {
        tessela_rr_record* held = request->rr_record;
        if (held) {
            if (request->error == 0) finish_success(channel, request, held);
            let_go(channel, request, held);
        }
        return true;
    }
    tessela_rr_record* record = record_of(channel, request->rr_key);
    if (request->rr_record && request->rr_record != record) let_go(channel, request, request->rr_record);
    if (!record) {
        // Nothing to retry with: the read fails as on a channel without parity and equalisation.
        tessela_report_read_failure(channel, request);
        return true;
    }
    if (!(request->flags & TESSELA_REQ_RETRIED) && !request->rr_record) first_retry(request);
    switch (take(channel, request, record)) {
    case RR_TAKEN:
        break;
    case RR_WAITING:
        return false;
    case RR_REFUSED:
        request->error = -KNRV_EIO;
        return true;
    }
    switch (run_record(channel, request, record)) {
    case RR_PUT_BACK:
        return false;
    case RR_FAILED:
        release(channel, record);
        return false;
    case RR_GAVE_UP:
        release(channel, record);
        return true;
    }
    return true;
}

bool tessela_requeue_request(tessela_channel* channel, tessela_request* request) {
    tessela_request* head = request->chain_head ? request->chain_head : request;
    // The issue lowers it under the command-queue lock.
    knrv_spin_lock(&channel->hcq_lock);
    head->unissued++;
    knrv_spin_unlock(&channel->hcq_lock);
    clear_request_flags(request, TESSELA_REQ_FAILED | TESSELA_REQ_ISSUED | TESSELA_REQ_DONE | TESSELA_REQ_QUEUED);
    set_request_flags(request, TESSELA_REQ_RETRIED);
    memset(request->failure_mask, 0, sizeof(request->failure_mask));
    request->error = 0;
    request->merge_head = request->merge_next = nullptr;
    if (tessela_prepare_request(request) < 0) return false;
    knrv_spin_lock(&channel->queue_lock);
    tessela_enqueue_request(channel, request, false, true);
    knrv_spin_unlock(&channel->queue_lock);
    knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_NEEDS_ISSUE);
    tessela_wake_worker(channel);
    return true;
}

void tessela_report_read_failure(tessela_channel* channel, tessela_request* request) {
    if (request->flags & TESSELA_REQ_QUIET) return;
    if ((request->flags & (TESSELA_REQ_NO_RETRY | TESSELA_REQ_NO_PAD_MARK)) && !(request->flags & TESSELA_REQ_HEADER_PAGE))
        return;
    eb_info* info = tessela_eb_info(channel, request->leb);
    uint32_t reads = 0;
    if (info) {
        for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
            const uint32_t r = knrv_atomic_load(&info->reads[b]);
            if (r > reads) reads = r;
        }
    }
    knrv_print(TESSELA_MSG_READ_FAILED, KNRV_LEVEL_ERROR, tessela_channel_name(channel), request,
               (unsigned)request->leb, request->offset, request->size, reads);
    // The bank of the page that failed, which the retry key names.
    const uint32_t bank = key_bank(channel, request->rr_key);
    if (info && bank < TESSELA_MAX_BANKS) knrv_atomic_inc(&info->read_failures[bank]);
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
