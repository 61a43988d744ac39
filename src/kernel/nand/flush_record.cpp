// Flush records and sync deadlines: the ring of open and flushing pages, the append point's walk across
// pages, flush requests, the sync pad, bank completions and reads held for unflushed data.
#include "nand/flush_record.h"

#include <cstring>

#include "media/media_services.h"
#include "nand/completion_ring.h"
#include "nand/eb_addr.h"
#include "nand/request.h"
#include "nand/request_issue.h"
#include "nand/request_sched.h"
#include "nand/request_submit.h"
#include "nand/resource.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_time.h"

namespace {

// A geometry that reports no banks counts as one bank, so the modulo that picks a record's bank
// never divides by zero.
uint32_t banks_of(const tessela_channel* channel) { return channel->geometry.banks ? channel->geometry.banks : 1u; }

// Four indices chase each other round this ring in a fixed order: flush_completed,
// flush_requested, flush_needed, flush_reserved. Records from completed to requested are with the
// card, those from requested to needed are full pages whose flush is still to be asked for, and
// one from needed to reserved is the open page.
tessela_flush_record* record_at(tessela_channel* channel, uint32_t index) { return &channel->flush_records[index]; }

// Sequences wrap; later means ahead by less than half the range.
bool sequence_after(uint32_t a, uint32_t b) { return (int32_t)(a - b) > 0; }

// Only EBs flagged as reduced go through the remap table; elsewhere the logical page is the
// physical one.
uint16_t physical_page(tessela_channel* channel, uint16_t leb, uint16_t page) {
    const eb_info* info = tessela_eb_info(channel, leb);
    if (info && (info->flags & EB_INFO_REDUCED) && channel->reduced_page_remap) return channel->reduced_page_remap[page];
    return page;
}

// What a record takes from the request that opens it. A request that reserved less gives what it has;
// the record's commands then report the over-use.
void move_resources(tessela_channel* channel, tessela_request* request, tessela_flush_record* record) {
    struct {
        uint32_t kind;
        uint32_t amount;
    } const moves[] = {
        {TESSELA_RES_FLUSH_PAGES, TESSELA_FLUSH_RES_FLUSH_PAGES},
        {TESSELA_RES_BANK_CMD + (uint32_t)record->bank, TESSELA_FLUSH_RES_BANK_CMD},
        {TESSELA_RES_PACKETIZER, TESSELA_FLUSH_RES_PACKETIZER},
        {TESSELA_RES_BANK_PARAM + (uint32_t)record->bank,
         channel->nand_program_mode ? TESSELA_FLUSH_RES_BANK_PARAM : TESSELA_FLUSH_RES_BANK_PARAM_MODE0},
    };
    // Amounts are moved, not copied: what the record gains leaves the request, so it is not
    // returned twice. A request holding one of two needed units gives one and keeps none. Without
    // a request the record starts with nothing. The record's bank must be set before this runs,
    // since two of the kinds are per bank.
    for (const auto& m : moves) {
        uint32_t amount = m.amount;
        if (request) {
            if (request->resource_needs[m.kind] < amount) amount = request->resource_needs[m.kind];
            request->resource_needs[m.kind] -= amount;
        } else {
            amount = 0;
        }
        record->program.resource_needs[m.kind] = amount;
    }
}

// Returns what a put record held; a starved channel with queued work is asked to issue again.
void return_record_resources(tessela_channel* channel, const uint32_t needs[TESSELA_RESOURCE_KINDS]) {
    knrv_spin_lock(&channel->resource_lock);
    for (uint32_t k = 0; k < TESSELA_RESOURCE_KINDS; ++k) channel->resource_returned[k] += needs[k];
    // The starvation marks are read and cleared in the same locked section that returns the
    // resources, so a mark set later is kept for the next return. The worker is woken after the
    // lock is dropped.
    const bool waited = channel->resource_starved || knrv_atomic_load(&channel->resources_returned);
    channel->resource_starved = 0;
    knrv_atomic_store(&channel->resources_returned, 0);
    knrv_spin_unlock(&channel->resource_lock);
    if (waited && knrv_atomic_load(&channel->queued_requests) > 0) {
        knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_NEEDS_ISSUE);
        tessela_wake_worker(channel);
    }
}

// Under the flush lock: the durable page programs whose flush failed fail with it. They cannot retire
// meanwhile, since the record is still outstanding; the requests before them can.
bool fail_if_durable_program(tessela_request* r, void* arg) {
    const tessela_flush_record* record = (const tessela_flush_record*)arg;
    if (r->type != TESSELA_REQ_PAGE_PROGRAM || !(knrv_atomic_load(&r->flags) & TESSELA_REQ_FLUSH_WAIT)) return false;
    // The request's two sequences are the first and last record it depends on, both included: a
    // program spanning 5 to 7 fails with record 5, 6 or 7, but not with 4 or 8.
    if (sequence_after(record->sequence, r->flush_sequence[1]) || sequence_after(r->flush_sequence[0], record->sequence))
        return false;
    // The first error is kept, while the failure masks of all failed records in the range are
    // merged.
    if (r->error == 0) r->error = -KNRV_EIO;
    for (uint32_t j = 0; j < sizeof(r->failure_mask); ++j) r->failure_mask[j] |= record->failure_mask[j];
    knrv_atomic_fetch_or(&r->flags, TESSELA_REQ_FAILED);
    return false;
}

void fail_durable_programs(tessela_channel* channel, tessela_flush_record* record) {
    tessela_scan_ordered(channel, fail_if_durable_program, record);
}

// A flush-pages word: units of k chunks each.
uint32_t flush_pages_word(uint32_t base, uint32_t units, uint32_t chunks) { return base | units << 3 | chunks << 18; }

// Returns the number of command words written, which callers charge or count. Two and a half units
// take two words: one for two units of full chunk count, then one for a single unit with half the
// chunks. Less than one unit takes a single word. The remainder is divided by the chunk size, so
// bytes should be a multiple of it.
uint32_t emit_flush_pages(tessela_channel* channel, uint32_t reg, uint32_t base, uint32_t bytes) {
    const uint32_t chunk = channel->geometry.chunk_size ? channel->geometry.chunk_size : 1u;
    const uint32_t units = bytes / TESSELA_FLUSH_PAGES_UNIT, rest = bytes % TESSELA_FLUSH_PAGES_UNIT;
    const uint32_t per_unit = TESSELA_FLUSH_PAGES_UNIT / chunk;
    if (bytes < TESSELA_FLUSH_PAGES_UNIT) {
        tessela_hcq_reg(channel, reg, flush_pages_word(base, 1, rest / chunk));
        return 1;
    }
    tessela_hcq_reg(channel, reg, flush_pages_word(base, units, per_unit));
    if (rest == 0) return 1;
    tessela_hcq_reg(channel, reg, flush_pages_word(base, 1, rest / chunk));
    return 2;
}

}  // namespace

// A page is open from the moment its record is reserved until flush_needed catches up with
// flush_reserved, which happens when the page is full or padded.
bool tessela_page_open(const tessela_channel* channel) {
    return knrv_atomic_load(&channel->flush_needed) != knrv_atomic_load(&channel->flush_reserved);
}

// Reserves and fills the next ring slot for the page at the position, then emits its program
// operation. A position without a LEB is refused before anything changes. A full ring fails the
// whole channel.
int tessela_take_flush_record(tessela_channel* channel, tessela_request* request, tessela_leb_pos position) {
    if (position.leb == TESSELA_LEB_NONE) return -KNRV_ENOSPC;
    const char* name = tessela_channel_name(channel);
    knrv_spin_lock(&channel->flush_lock);
    // One slot always stays empty, so that equal indices can only mean an empty ring and never a
    // full one.
    if (tessela_flush_next(channel->flush_reserved) == channel->flush_completed) {
        knrv_spin_unlock(&channel->flush_lock);
        knrv_print(TESSELA_MSG_OUT_OF_FLUSH_RECORDS, KNRV_LEVEL_ERROR, name);
        for (uint32_t k = 0; k < TESSELA_RESOURCE_KINDS; ++k) {
            knrv_print(TESSELA_MSG_RESOURCE_LINE, KNRV_LEVEL_VERBOSE, TESSELA_LABEL_AVAILABLE,
                       (int)channel->resource_returned[k], tessela_resource_names[k]);
            knrv_print(TESSELA_MSG_RESOURCE_LINE, KNRV_LEVEL_VERBOSE, TESSELA_LABEL_MAX, (int)channel->resource_limit[k],
                       tessela_resource_names[k]);
        }
        // Writing on without a record would leave the page's data unflushed and unaccounted.
        tessela_fail_channel_simple(channel);
        return -KNRV_ENOSPC;
    }
    tessela_flush_record* record = record_at(channel, channel->flush_reserved);
    // The slot was used by an earlier page; clearing it drops the old completed, failed and put
    // marks, which would otherwise retire the new record too early.
    memset(record, 0, sizeof(*record));
    record->program.leb = position.leb;
    // Two page numbers are kept: the physical one addresses the flash and picks the bank, while
    // sizes and offsets within the LEB follow the logical one.
    record->program.page = physical_page(channel, position.leb, position.page);
    record->logical_page = position.page;
    record->page_bytes = tessela_leb_bank_page_bytes(channel, position.leb, position.page);
    record->program_bytes = record->page_bytes;
    record->page_offset = tessela_leb_page_offset(channel, position.leb, position.page);
    record->bank = (uint16_t)(record->program.page % banks_of(channel));
    record->sequence = ++channel->flush_sequence;
    record->program.flush_note = request && (request->flags & TESSELA_REQ_FLUSH_NOTE) ? 1 : 0;
    move_resources(channel, request, record);
    // The slot is published last, when the record is complete, so a reader that takes the flush
    // lock never finds a half-filled one.
    knrv_atomic_store(&channel->flush_reserved, tessela_flush_next(channel->flush_reserved));
    knrv_spin_unlock(&channel->flush_lock);
    // Only the dispatcher writes the record; the others read it under the flush lock.
    emit_flush_program_op(channel, &record->program);
    return 0;
}

// Moves the append point over bytes, opening a record at each page it enters and asking for a
// flush at each page it fills. With 4096-byte pages and the append point at 3072 in a page, 2048
// bytes close that page with 1024 and leave the other 1024 in a newly opened one. On an error the
// append point stays after the last page that was filled.
int tessela_advance_append_point(tessela_channel* channel, tessela_leb_addr* append_point, tessela_request* request,
                                 uint32_t bytes) {
    uint32_t n = bytes;
    while (n > 0) {
        const uint16_t leb = tessela_leb_addr_leb(*append_point);
        tessela_leb_pos pos{leb, 0, 0};
        if (leb == TESSELA_LEB_NONE || tessela_leb_offset_split(channel, *append_point, &pos) < 0) {
            // Taking a record without a LEB only returns the out-of-space error, so both cases end
            // the same way as a failed reservation.
            return tessela_take_flush_record(channel, request, tessela_leb_pos{TESSELA_LEB_NONE, 0, 0});
        }
        if (!tessela_page_open(channel)) {
            const int rc = tessela_take_flush_record(channel, request, pos);
            if (rc < 0) return rc;
            if (channel->powercut_flush) knrv_atomic_store(&channel->sync_deadline_us, 0);
        }
        const tessela_flush_record* open = record_at(channel, tessela_flush_prev(channel->flush_reserved));
        // The comparison is strict: bytes that exactly fill the page go on to close it, and the
        // next page is opened only when more bytes arrive.
        if (n + pos.offset < open->page_bytes) {
            knrv_atomic_store_relaxed(append_point, *append_point + n);
            // Data now sits in a partly filled page, so a deadline of 100 ms after the request's
            // issue bounds how long it can stay unflushed.
            if (!channel->powercut_flush && request)
                knrv_atomic_store(&channel->sync_deadline_us, request->issue_us + TESSELA_SYNC_DEADLINE_100MS_US);
            return 0;
        }
        const uint32_t rest = open->page_bytes - pos.offset;
        // Has to come before the flush request, which returns at once while flush_requested equals
        // flush_needed. It also marks the page as no longer open, and the pending sync level is
        // cleared because closing the page satisfies it.
        knrv_atomic_store(&channel->flush_needed, channel->flush_reserved);
        knrv_atomic_store(&channel->pending_sync_level, 0);
        tessela_request_flush(channel);
        knrv_atomic_store_relaxed(append_point, tessela_leb_addr_make(leb, open->page_offset + open->page_bytes));
        n -= rest;
    }
    return 0;
}

// Closes a partly filled page by padding it. With 4096-byte pages and the append point at 3072, it
// counts and emits 1024 bytes of padding.
void tessela_sync_open_page(tessela_channel* channel, tessela_request* request) {
    if (!tessela_page_open(channel)) return;
    tessela_flush_record* record = record_at(channel, tessela_flush_prev(channel->flush_reserved));
    tessela_leb_pos pos{0, 0, 0};
    if (tessela_leb_offset_split(channel, channel->append_point, &pos) < 0) return;
    const uint32_t left = record->page_bytes > pos.offset ? record->page_bytes - pos.offset : 0;
    channel->syncs++;
    channel->sync_pad_bytes += left;
    // Advancing by exactly the rest fills the page, so this call closes it and requests its flush
    // without opening another.
    tessela_advance_append_point(channel, &channel->append_point, request, left);
    if (left == 0) return;
    // The pad follows the flush request at once: the card takes it as the rest of the page.
    const uint32_t words = tessela_emit_flush_pages(channel, left);
    // The pad's command words are charged to the page's own record, whichever request led to the
    // sync.
    tessela_flush_record_charge(channel, &record->program, TESSELA_RES_PACKETIZER, words);
}

// Asks for the flush of one record, the oldest one due, and releases the requests that waited for
// it. Callers with several records due must repeat the call.
void tessela_request_flush(tessela_channel* channel) {
    LIST_ENTRY released;
    knrv_list_init(&released);
    knrv_spin_lock(&channel->flush_lock);
    if (channel->flush_requested == channel->flush_needed) {
        knrv_spin_unlock(&channel->flush_lock);
        return;
    }
    tessela_flush_record* record = record_at(channel, channel->flush_requested);
    record->request_us = knrv_uptime_us();
    const uint32_t bank = record->bank;
    channel->flush_outstanding[bank] = 1;
    // Tags count per bank, so a bank's completion count can be compared with them. Tag and
    // register write stay under one lock to keep the requests in tag order.
    record->tag = ++channel->bank_submitted[bank];
    channel->last_flush_tag[bank] = record->tag;
    tessela_hcq_reg(channel, TESSELA_REG_FLUSH_REQUEST, TESSELA_FLUSH_REQUEST);
    tessela_request_queue* flush_q = &channel->queues->flush;
    for (LIST_ENTRY* l = flush_q->list.Flink; l != &flush_q->list;) {
        tessela_request* r = KNRV_CONTAINER(l, tessela_request, queue_link);
        // The next link is read first, because removing the request from the queue changes its
        // links.
        l = l->Flink;
        // A request is released once the last record it depends on has been requested; one that
        // waits for a later record stays queued.
        if (sequence_after(r->flush_sequence[1], record->sequence)) continue;
        tessela_dequeue_request(r);
        knrv_list_push_tail(&released, &r->queue_link);
    }
    knrv_atomic_store(&channel->flush_requested, tessela_flush_next(channel->flush_requested));
    knrv_spin_unlock(&channel->flush_lock);

    LIST_ENTRY* link;
    while ((link = knrv_list_pop_head(&released)) != nullptr) {
        tessela_request* r = KNRV_CONTAINER(link, tessela_request, queue_link);
        // Runs on a private list after the flush lock is dropped, so the flush and queue locks are
        // not held together here.
        const int rc = tessela_prepare_request(r);
        if (rc < 0) {
            knrv_print(TESSELA_MSG_RELEASED_FAILED, KNRV_LEVEL_ERROR, tessela_channel_name(channel));
            // A request that could not be prepared is still queued, carrying its error, instead of
            // being dropped.
            r->flags |= TESSELA_REQ_FAILED;
            r->error = rc;
        }
        knrv_spin_lock(&channel->queue_lock);
        tessela_enqueue_request(channel, r, false, false);
        knrv_spin_unlock(&channel->queue_lock);
    }
    tessela_wake_worker(channel);
}

void tessela_request_needed_flushes(tessela_channel* channel) {
    while (knrv_atomic_load(&channel->flush_requested) != knrv_atomic_load(&channel->flush_needed))
        tessela_request_flush(channel);
}

// Completion has two steps: every requested record of the bank whose tag the count has reached is
// marked, then records retire from the oldest end only. If bank 1 finishes before an older record
// on bank 0, its record is marked but stays until bank 0's has retired.
void tessela_complete_bank_flushes(tessela_channel* channel, uint32_t bank, uint32_t count) {
    if (!channel->flush_records) return;
    bool marked = false;
    for (;;) {
        knrv_spin_lock(&channel->flush_lock);
        // Marking is done on the first pass only; later passes retire one record each, with the
        // lock dropped in between.
        if (!marked) {
            for (uint32_t i = channel->flush_completed; i != channel->flush_requested; i = tessela_flush_next(i)) {
                tessela_flush_record* r = record_at(channel, i);
                if (r->bank == bank && !r->completed && tessela_tag24_reached(count, r->tag)) r->completed = 1;
            }
            marked = true;
        }
        tessela_flush_record* record = record_at(channel, channel->flush_completed);
        if (channel->flush_completed == channel->flush_requested || !record->completed) {
            knrv_spin_unlock(&channel->flush_lock);
            return;
        }
        if (record->failed) fail_durable_programs(channel, record);
        const bool was_put = record->put != 0;
        record->put = 1;
        const uint16_t leb = record->program.leb;
        const uint32_t record_bank = record->bank;
        uint32_t needs[TESSELA_RESOURCE_KINDS];
        // Everything needed after the unlock is copied here, since the slot can be reused as soon
        // as flush_completed moves past it.
        memcpy(needs, record->program.resource_needs, sizeof(needs));
        uint8_t parity[TESSELA_PAD_POSITIONS / 8];
        const bool parity_failed = record->failed && channel->controller_mode &&
                                   failure_mask_parity_pads(record->failure_mask, parity, &channel->geometry);
        knrv_atomic_store(&channel->flush_completed, tessela_flush_next(channel->flush_completed));
        bool bank_busy = false;
        // The bank stays outstanding while any other requested record still uses it.
        for (uint32_t i = channel->flush_completed; i != channel->flush_requested; i = tessela_flush_next(i))
            bank_busy = bank_busy || record_at(channel, i)->bank == record_bank;
        if (!bank_busy) channel->flush_outstanding[record_bank] = 0;
        knrv_spin_unlock(&channel->flush_lock);

        // Resources go back once per record: if it was put before, they have already been returned
        // and only a message is printed.
        if (was_put) knrv_print(TESSELA_MSG_ALREADY_PUT, KNRV_LEVEL_ERROR, tessela_channel_name(channel));
        else return_record_resources(channel, needs);
        if (!parity_failed) continue;
        for (uint32_t p = 0; p < TESSELA_PAD_POSITIONS; ++p) {
            if (parity[p / 8] & (1u << (p % 8))) tessela_mark_pad_flush_failed(channel, leb, p);
        }
        eb_flag_for_groom(channel, leb);
    }
}

// Gives a record's resources back ahead of its retirement. The flag is tested and set under the
// lock, so of two callers only the first returns them.
void tessela_put_flush_record(tessela_channel* channel, tessela_flush_record* record) {
    knrv_spin_lock(&channel->flush_lock);
    const bool was_put = record->put != 0;
    record->put = 1;
    knrv_spin_unlock(&channel->flush_lock);
    if (was_put) {
        knrv_print(TESSELA_MSG_ALREADY_PUT, KNRV_LEVEL_ERROR, tessela_channel_name(channel));
        return;
    }
    return_record_resources(channel, record->program.resource_needs);
}

// Polls every millisecond and services the channel itself. An open page counts as well, because
// the comparison is with flush_reserved, so it has to be closed before the wait can end; a failed
// channel ends it early.
void tessela_wait_flushes(tessela_channel* channel) {
    while (!tessela_channel_failed(channel) &&
           knrv_atomic_load(&channel->flush_completed) != knrv_atomic_load(&channel->flush_reserved)) {
        knrv_delay_us(1000);
        tessela_channel_service(channel, false);
    }
}

void tessela_request_sync(tessela_channel* channel, tessela_request* request) {
    const int32_t level = (int32_t)request->priority;
    // A pending sync of at least this level with a deadline already set covers the request, so a
    // weaker one cannot push the deadline back.
    if (knrv_atomic_load(&channel->pending_sync_level) >= level && knrv_atomic_load(&channel->sync_deadline_us) != 0)
        return;
    knrv_atomic_store(&channel->pending_sync_level, level);
    if (request->priority == TESSELA_PRIORITY_2MS)
        knrv_atomic_store(&channel->sync_deadline_us, request->issue_us + TESSELA_SYNC_DEADLINE_2MS_US);
    else if (request->priority == TESSELA_PRIORITY_100MS)
        knrv_atomic_store(&channel->sync_deadline_us, request->issue_us + TESSELA_SYNC_DEADLINE_100MS_US);
    // Set after the deadline is stored, so a worker that sees the flag also finds the new value.
    knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_DEADLINE_CHANGED);
    tessela_wake_worker(channel);
}

// True when the read touches a page whose flush has not been requested yet. The request then holds
// the sequence of the record to wait for, and tessela_request_flush uses it to decide on release.
bool tessela_read_waits_for_flush(tessela_channel* channel, tessela_request* request) {
    if ((request->type != TESSELA_REQ_READ && request->type != TESSELA_REQ_MASKED_PAGE_READ) ||
        request->data_op == TESSELA_DATA_ZEROS)
        return false;
    // A merged group's head stands for the bytes of the whole group.
    uint64_t covered = 0;
    if (!request->merge_head || request->merge_head == request) {
        for (tessela_request* r = request; r; r = r->merge_next) {
            covered += r->size;
            // Packets read with ECC take eight more bytes each: 4096 bytes in eight packets cover
            // 4160.
            if (r->data_op == TESSELA_DATA_PACKETS && !nrv_param_bypass_ecc) covered += 8ull * r->packet_count;
        }
    }
    bool waits = false, open_page = false;
    knrv_spin_lock(&channel->flush_lock);
    // Walks from the newest record back, so the first match is the last one to be flushed. Flushes
    // are requested in ring order, so waiting for it covers the older matches too.
    for (uint32_t i = channel->flush_reserved; i != channel->flush_requested;) {
        i = tessela_flush_prev(i);
        const tessela_flush_record* r = record_at(channel, i);
        if (r->program.leb != request->leb) continue;
        const uint64_t start = request->offset, end = start + covered;
        if ((uint64_t)r->page_offset > end || start > (uint64_t)r->page_offset + r->page_bytes) continue;
        request->priority = TESSELA_PRIORITY_NOW;
        request->flush_sequence[1] = r->sequence;
        // The record at flush_needed is the open page. Other matches are full pages already due
        // for a flush and need no sync.
        open_page = i == channel->flush_needed;
        waits = true;
        break;
    }
    knrv_spin_unlock(&channel->flush_lock);
    if (open_page) {
        tessela_request_sync(channel, request);
        // The priority set above is not one that tessela_request_sync gives a deadline, so this
        // flag carries the demand for a sync.
        knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_NEEDS_SYNC);
    }
    return waits;
}

uint32_t emit_flush_pages_command(tessela_channel* channel, uint32_t bytes) {
    return emit_flush_pages(channel, TESSELA_REG_DPKT_CMD, TESSELA_FLUSH_PAGES_DPKT, bytes);
}

uint32_t tessela_emit_flush_pages(tessela_channel* channel, uint32_t bytes) {
    const uint32_t words = emit_flush_pages(channel, TESSELA_REG_PKTZ_CMD, TESSELA_FLUSH_PAGES_PKTZ, bytes);
    // Only packetizer words are counted here; those written by emit_flush_pages_command are not.
    // Load and store are separate steps, so one thread at a time may advance the counter.
    knrv_atomic_store(&channel->flush_pages_issued, channel->flush_pages_issued + words);
    return words;
}

void tessela_mark_pad_flush_failed(tessela_channel* channel, uint32_t leb, uint32_t position) {
    tessela_mark_pad_status(channel, leb, position, EB_PAD_FLUSH_FAILED);
}
