// The completion ring: creation, the drain with its re-arm and batched acknowledgements, every record
// code, command failure and bit-flip records, pipeline events, and failing the channel.
#include "nand/completion_ring.h"

#include <cstring>

#include "board/board_services.h"
#include "common/nand_dev.h"
#include "media/media_services.h"
#include "nand/eb_addr.h"
#include "nand/flush_record.h"
#include "nand/hcq.h"
#include "nand/intr_config.h"
#include "nand/lebmap_row.h"
#include "nand/read_retry.h"
#include "nand/request.h"
#include "nand/request_issue.h"
#include "nand/request_retire.h"
#include "nand/request_submit.h"
#include "nand/soft_ecc.h"
#include "nrv-port/cpu_workers.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_time.h"

namespace {

// Failure records hold two plane rows of status bytes, each padded to a multiple of 4.
#define FAILURE_ROW_ALIGN 4u
#define FAILURE_RECORD_MAX_WORDS (1u + 2u * (TESSELA_MAX_PADS + 3u) / 4u)
#define RBER_RECORD_MAX_WORDS (1u + 64u)

// Lanes of an RBER report by the channel's lane count below 14.
const uint8_t rber_lanes_table[14] = {0, 8, 8, 9, 9, 10, 12, 14, 14, 14, 14, 14, 14, 14};
// Lanes folded into each data pad's lane by the bank's data-pad count (1 to 7).
const uint8_t rber_fold_table[8] = {0, 8, 4, 3, 2, 2, 2, 2};

volatile UCHAR* cq_reg(tessela_channel* channel, uint32_t offset) { return channel->window->region[2] + offset; }

uint32_t page_read(tessela_channel* channel, uint32_t offset) {
    return bar_read32(bar_reg(channel->window, offset), channel->window);
}
void page_write(tessela_channel* channel, uint32_t offset, uint32_t value) {
    knrv_reg_write32(channel->window->window_page + offset, value);
}

uint32_t ring_word(const tessela_completion_queue* cq, uint32_t index) {
    return knrv_atomic_load(&cq->ring[index & TESSELA_CQ_MASK]);
}

void rearm_span(tessela_completion_queue* cq, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) knrv_atomic_store_relaxed(&cq->ring[i], TESSELA_CQ_EMPTY);
}

// The rest of the ring cannot be framed: the channel fails and the drain reads no more of it.
void ring_broken(tessela_channel* channel, int dumps) {
    knrv_atomic_store(&channel->completion_queue->broken, 1);
    tessela_fail_channel(channel, dumps);
}

void idle_drain_locked(tessela_channel* channel) {
    tessela_completion_queue* cq = channel->completion_queue;
    if (++cq->idle_drains % TESSELA_CQ_POKE_EVERY == 0) knrv_reg_write32(cq_reg(channel, TESSELA_REG_CMPL_POKE), 1);
}

void pause(void) { knrv_reg_delay_us(TESSELA_PIPELINE_EVENT_PAUSE_US); }

void handle_checkbytes(tessela_channel* channel, uint32_t word) {
    soft_ecc* ecc = channel->ecc;
    const uint32_t bytes = ecc && ecc->record ? soft_ecc_record_bytes(ecc) : 0;
    if (!bytes || tessela_read_completion_record(channel, ecc->record, bytes) < 0) {
        knrv_print(TESSELA_MSG_CHECKBYTES_RECORD, KNRV_LEVEL_ERROR, tessela_channel_name(channel), (int)bytes, word);
        ring_broken(channel, 1);
        return;
    }
    if (ecc->host) soft_ecc_correct(ecc, channel);
}

void handle_failure(tessela_channel* channel, uint32_t word, uint32_t bank) {
    const uint32_t total = channel->geometry.total_pads;
    const uint32_t row = (total + FAILURE_ROW_ALIGN - 1) / FAILURE_ROW_ALIGN * FAILURE_ROW_ALIGN;
    const uint32_t bytes = 4 + 2 * row;
    uint32_t record[FAILURE_RECORD_MAX_WORDS];
    if (total > TESSELA_MAX_PADS || tessela_read_completion_record(channel, record, bytes) < 0) {
        knrv_print(TESSELA_MSG_FAILURE_RECORD, KNRV_LEVEL_ERROR, tessela_channel_name(channel), (int)bytes, word);
        ring_broken(channel, 1);
        return;
    }
    tessela_command_failure_record(channel, bank, record, (word & TESSELA_CQ_TOLERATE) != 0);
}

void handle_mismatch(tessela_channel* channel, uint32_t word) {
    uint32_t record[TESSELA_CQ_MISMATCH_BYTES / 4];
    const char* name = tessela_channel_name(channel);
    if (tessela_read_completion_record(channel, record, TESSELA_CQ_MISMATCH_BYTES) < 0) {
        knrv_print(TESSELA_MSG_MISMATCH_RECORD, KNRV_LEVEL_ERROR, name, (long)TESSELA_CQ_MISMATCH_BYTES, word);
        ring_broken(channel, 1);
        return;
    }
    const uint32_t tag = (word >> 16) & 0xFFFFu, cycle = (word >> 8) & 0xFFu;
    if (request_magic_mismatch(channel, tag, record)) return;
    knrv_print(TESSELA_MSG_MISMATCH_SLIPPED, KNRV_LEVEL_ERROR, name, tag, record[3], record[2], record[1], record[0],
               cycle);
    board_failure_dumps(channel);
    tessela_fail_channel(channel, 0);
}

// Checked by the chunk tag the validator carries, the tag the read's chunks were counted by.
void handle_validator(tessela_channel* channel, uint32_t word) {
    tessela_completion_queue* cq = channel->completion_queue;
    const uint32_t tag = TESSELA_CQ_PAYLOAD(word);
    tessela_request* request = tessela_find_request_by_ecc_chunk(channel, tag);
    if (!request) {
        knrv_print(TESSELA_MSG_VALIDATOR_NOT_FOUND, KNRV_LEVEL_ERROR, tessela_channel_name(channel), tag);
        tessela_fail_channel(channel, 0);
        return;
    }
    const bool uncorrectable = request->error == -KNRV_EUNCORRECTABLEECC || request->error == -KNRV_EUECC_BMOK;
    const bool follows = cq->last_validated_tag != TESSELA_CQ_NO_VALIDATED_TAG &&
                         tag == ((cq->last_validated_tag + 1) & 0xFFFFFFu);
    if (!uncorrectable && !follows) {
        knrv_print(TESSELA_MSG_VALIDATION_FAILED, KNRV_LEVEL_ERROR, tessela_channel_name(channel), tag);
        request->error = -KNRV_EECC_VALIDATION_FAIL;
    }
    cq->last_validated_tag = tag;
}

void disable_power_paths(tessela_channel* channel) {
    page_write(channel, TESSELA_REG_BROWNOUT_ENABLE, 0);
    page_write(channel, TESSELA_REG_POWERCUT_ENABLE, 0);
}

// Board-wide events reach one pipeline; every pipeline of the board handles them, in order.
void board_event(tessela_channel* channel, uint32_t word) {
    tessela_channel* master = channel->master ? channel->master : channel;
    if (master != channel)
        knrv_print(TESSELA_MSG_UNEXPECTED_PIPELINE, KNRV_LEVEL_ERROR, tessela_channel_name(channel), word);
    tessela_channel* c = master;
    for (uint32_t i = 0; c && i < NAND_DEV_CHANNELS; ++i) {
        handle_pipeline_event(c, word);
        c = c->dev && c->dev->next_channel != master ? c->dev->next_channel : nullptr;
    }
}

void unknown_code(tessela_channel* channel, uint32_t word) {
    const char* name = tessela_channel_name(channel);
    knrv_print(TESSELA_MSG_UNKNOWN_INTERRUPT, KNRV_LEVEL_ERROR, name, word);
    ring_broken(channel, 0);
    const uint32_t status = page_read(channel, HCQ_REG_INTR_STATUS);
    knrv_print(TESSELA_MSG_INTR_STATUS, KNRV_LEVEL_ERROR, name, (int)(status & 1u), (int)((status >> 1) & 0xFu),
               (int)((status >> 5) & 0xFu), (int)((status >> 9) & 1u), (int)((status >> 10) & 1u), (int)(status >> 16));
}

void handle_rber(tessela_channel* channel, uint32_t word) {
    tessela_completion_queue* cq = channel->completion_queue;
    const uint32_t words = tessela_rber_record_words(channel);
    uint32_t record[RBER_RECORD_MAX_WORDS];
    if (words > RBER_RECORD_MAX_WORDS || tessela_read_completion_record(channel, record, words * 4) < 0) {
        knrv_print(TESSELA_MSG_BITFLIP_RECORD, KNRV_LEVEL_ERROR, tessela_channel_name(channel), (int)(words * 4), word);
        ring_broken(channel, 1);
        return;
    }
    tessela_bitflip_intr_fast(channel, record);
    cq->rber_sequence = record[0];
}

struct drain_pass {
    uint32_t consumed;
    uint32_t since_ack;
    bool sequence;
    bool arrived;
};

void dispatch_word(tessela_channel* channel, uint32_t word, drain_pass* pass) {
    tessela_completion_queue* cq = channel->completion_queue;
    const uint32_t code = TESSELA_CQ_CODE(word);
    const uint32_t banks = channel->geometry.banks;
    if (code == TESSELA_CQ_SEQUENCE) {
        cq->sequence = TESSELA_CQ_PAYLOAD(word);
        knrv_atomic_store(&channel->dma_read_completed, cq->sequence);
        pass->sequence = true;
    } else if (code == TESSELA_CQ_CONSUMPTION) {
        if (!(word & TESSELA_CQ_NOT_A_COUNT)) {
            cq->consumption = TESSELA_CQ_PAYLOAD(word) & 0x7FFFFFu;
            knrv_atomic_store(&channel->flush_pages_completed, cq->consumption);
        }
        pass->arrived = true;
    } else if (code >= TESSELA_CQ_BANK_COUNT && code < TESSELA_CQ_BANK_COUNT + banks) {
        const uint32_t bank = code - TESSELA_CQ_BANK_COUNT;
        knrv_atomic_store(&channel->bank_completed[bank], TESSELA_CQ_PAYLOAD(word));
        tessela_complete_bank_flushes(channel, bank, TESSELA_CQ_PAYLOAD(word));
        pass->arrived = true;
    } else if (code == TESSELA_CQ_RBER) {
        handle_rber(channel, word);
        pass->sequence = true;
    } else {
        tessela_handle_intr_word(channel, word);
    }
}

void retire_reads(tessela_channel* channel) {
    LIST_ENTRY list;
    knrv_list_init(&list);
    tessela_retire_inflight(channel, &list);
    if (!knrv_list_empty(&list)) cpu_queue_completions(&list);
}

// Only ordered work is outstanding: its completions need no interrupt, the worker polls them.
void maybe_poll(tessela_channel* channel) {
    const LONG flags = knrv_atomic_load(&channel->flags);
    if (!(flags & (LONG)TESSELA_CHF_INTR_ARMED)) return;
    const tessela_inflight_ring* inflight = channel->inflight_ring;
    const tessela_ordered_ring* ordered = channel->ordered_ring;
    if (!inflight || !ordered) return;
    const bool reads = knrv_atomic_load(&inflight->slots[knrv_atomic_load(&inflight->consumer)]) != nullptr;
    const bool others = knrv_atomic_load(&ordered->slots[knrv_atomic_load(&ordered->consumer)]) != nullptr;
    if (!reads && others) knrv_atomic_fetch_and(&channel->flags, ~(LONG)TESSELA_CHF_INTR_ARMED);
}

}  // namespace

int tessela_cq_create(tessela_channel* channel) {
    tessela_completion_queue* cq = (tessela_completion_queue*)knrv_malloc(sizeof(*cq), KNRV_TAG_SMALL);
    if (!cq) return -KNRV_ENOMEM;
    memset(cq, 0, sizeof(*cq));
    ULONG64 bus = 0;
    cq->ring = (volatile uint32_t*)knrv_alloc_dma_buffer(&bus);
    if (!cq->ring) {
        knrv_free(cq);
        return -KNRV_ENOMEM;
    }
    static_assert(KNRV_DMA_BUFFER_SIZE == TESSELA_CQ_BYTES);
    rearm_span(cq, 0, TESSELA_CQ_WORDS);
    knrv_spin_lock_init(&cq->lock);
    channel->completion_ring_bus = bus;
    channel->completion_queue = cq;
    channel->rber_completed = 0xFFFFFFFFu;
    // No chunk validated yet: the first failing chunk is reported whatever its tag.
    cq->last_validated_tag = TESSELA_CQ_NO_VALIDATED_TAG;
    channel->cmd_hooks.process_completions = tessela_process_completions;
    channel->cmd_hooks.fail = [](tessela_channel* c) { tessela_fail_channel_simple(c); };
    return 0;
}

void tessela_cq_destroy(tessela_channel* channel) {
    tessela_completion_queue* cq = channel->completion_queue;
    if (!cq) return;
    knrv_free_dma_buffer((void*)cq->ring);
    knrv_free(cq);
    channel->completion_queue = nullptr;
}

void tessela_cq_reset(tessela_channel* channel) {
    tessela_completion_queue* cq = channel->completion_queue;
    if (!cq) return;
    rearm_span(cq, 0, TESSELA_CQ_WORDS);
    cq->reader = cq->rearm = 0;
    cq->sequence = 0;
    cq->idle_drains = 0;
    knrv_atomic_store(&cq->retire_reads, 0);
    knrv_atomic_store(&cq->broken, 0);
}

void tessela_cq_enable_interrupts(tessela_channel* channel) {
    knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_INTR_ARMED);
    knrv_reg_write32(cq_reg(channel, TESSELA_REG_CMPL_REARM), 0);
    knrv_atomic_store(&channel->completion_queue->interrupts_enabled, 1);
}

bool tessela_cq_interrupts_enabled(const tessela_channel* channel) {
    const tessela_completion_queue* cq = channel ? channel->completion_queue : nullptr;
    return cq && cq->ring && knrv_atomic_load(&cq->interrupts_enabled);
}

uint32_t tessela_cq_peek(const tessela_channel* channel) {
    const tessela_completion_queue* cq = channel ? channel->completion_queue : nullptr;
    if (!cq || !cq->ring) return TESSELA_CQ_EMPTY;
    return ring_word(cq, knrv_atomic_load(&cq->reader));
}

void tessela_cq_note_interrupt(tessela_channel* channel) {
    tessela_completion_queue* cq = channel ? channel->completion_queue : nullptr;
    if (cq) knrv_atomic_exchange(&cq->interrupt_seen, 1);
}

bool tessela_cq_pending(const tessela_channel* channel) {
    const tessela_completion_queue* cq = channel->completion_queue;
    if (!cq || !cq->ring || knrv_atomic_load(&cq->broken)) return false;
    return tessela_cq_peek(channel) != TESSELA_CQ_EMPTY || knrv_atomic_load(&cq->retire_reads);
}

void tessela_rearm_completion_ring(tessela_channel* channel) {
    tessela_completion_queue* cq = channel->completion_queue;
    if (cq->reader < cq->rearm) {
        rearm_span(cq, cq->rearm, TESSELA_CQ_WORDS);
        cq->rearm = 0;
    }
    if (cq->reader >= cq->rearm + TESSELA_CQ_REARM_LAG + 1) {
        rearm_span(cq, cq->rearm, cq->reader - TESSELA_CQ_REARM_LAG);
        cq->rearm = cq->reader - TESSELA_CQ_REARM_LAG;
    }
}

// Runs inside the deferred call: it waits for an end marker for up to a second, stalling the processor.
// The card writes a record's body and marker before its code word, so the wait only lasts when the
// record is damaged; a port that must not stall that long would defer the rest of the drain instead.
int tessela_read_completion_record(tessela_channel* channel, void* destination, uint32_t bytes) {
    tessela_completion_queue* cq = channel->completion_queue;
    const uint32_t words = bytes / 4;
    const uint32_t end = (cq->reader + words) & TESSELA_CQ_MASK;
    const uint64_t start = knrv_uptime_us();
    for (uint32_t w = ring_word(cq, end); w != TESSELA_CQ_END; w = ring_word(cq, end)) {
        if (w != TESSELA_CQ_EMPTY) return -KNRV_EIO;
        if (knrv_uptime_us() - start >= TESSELA_CQ_RECORD_WAIT_US) return -KNRV_EAGAIN;
        knrv_stall_us(TESSELA_CQ_RECORD_POLL_US);
    }
    uint8_t* out = (uint8_t*)destination;
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t w = ring_word(cq, cq->reader + i);
        memcpy(out + 4 * i, &w, 4);
    }
    knrv_atomic_store(&cq->reader, (end + 1) & TESSELA_CQ_MASK);
    return 0;
}

int tessela_process_completions(tessela_channel* channel) {
    tessela_completion_queue* cq = channel->completion_queue;
    if (!cq || !cq->ring || knrv_atomic_load(&cq->broken)) return 0;
    knrv_spin_lock(&cq->lock);
    if (cq->in_progress) {
        idle_drain_locked(channel);
        knrv_spin_unlock(&cq->lock);
        return 1;
    }
    knrv_reg_write32(cq_reg(channel, TESSELA_REG_CMPL_REARM), 1);
    knrv_atomic_store(&cq->in_progress, 1);
    knrv_spin_unlock(&cq->lock);

    const uint64_t reenable = knrv_atomic_load(&cq->upset_reenable_us);
    if (reenable && knrv_uptime_us() >= reenable) {
        knrv_atomic_store(&cq->upset_reenable_us, 0);
        tessela_unmask_interrupts(channel, TESSELA_INTR_UPSET);
    }

    drain_pass pass{};
    while (!knrv_atomic_load(&cq->broken)) {
        tessela_rearm_completion_ring(channel);
        const uint32_t before = cq->reader;
        const uint32_t word = ring_word(cq, before);
        if (word == TESSELA_CQ_EMPTY) break;
        knrv_atomic_store(&cq->reader, (before + 1) & TESSELA_CQ_MASK);
        dispatch_word(channel, word, &pass);
        const uint32_t used = (cq->reader - before) & TESSELA_CQ_MASK;
        pass.consumed += used;
        pass.since_ack += used;
        if (pass.since_ack >= TESSELA_CQ_ACK_BATCH) {
            knrv_reg_write32(cq_reg(channel, TESSELA_REG_CMPL_ACK), pass.since_ack | TESSELA_CQ_ACK_MASKED);
            pass.since_ack = 0;
        }
    }

    for (bool retire = pass.sequence;;) {
        if (retire || knrv_atomic_exchange(&cq->retire_reads, 0)) retire_reads(channel);
        knrv_spin_lock(&cq->lock);
        retire = knrv_atomic_exchange(&cq->retire_reads, 0) != 0;
        if (!retire) break;
        knrv_spin_unlock(&cq->lock);
    }
    // Still under the completion lock from here.
    if (pass.arrived) {
        knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_NEEDS_COMPLETION);
        maybe_poll(channel);
    }
    knrv_atomic_store(&cq->in_progress, 0);
    // The mask goes with the armed mark, which the worker sets when it unmasks: both are decided and
    // written under the interrupt lock, or a late masking ack could follow the worker's re-arm and leave
    // the interrupt off while the mark says on.
    knrv_spin_lock(&channel->interrupt_lock);
    const bool armed = (knrv_atomic_load(&channel->flags) & (LONG)TESSELA_CHF_INTR_ARMED) != 0;
    knrv_reg_write32(cq_reg(channel, TESSELA_REG_CMPL_ACK), pass.since_ack | (armed ? 0u : TESSELA_CQ_ACK_MASKED));
    knrv_spin_unlock(&channel->interrupt_lock);
    if (pass.consumed == 0) idle_drain_locked(channel);
    else cq->idle_drains = 0;
    knrv_spin_unlock(&cq->lock);
    if (pass.arrived && !pass.sequence) tessela_wake_worker(channel);
    return pass.consumed ? 1 : 0;
}

void tessela_handle_intr_word(tessela_channel* channel, uint32_t word) {
    const uint32_t code = TESSELA_CQ_CODE(word);
    const uint32_t banks = channel->geometry.banks;
    const char* name = tessela_channel_name(channel);
    tessela_channel* master = channel->master ? channel->master : channel;
    switch (code) {
    case TESSELA_CQ_CHECKBYTES:
        handle_checkbytes(channel, word);
        return;
    case TESSELA_CQ_MISMATCH:
        handle_mismatch(channel, word);
        return;
    case TESSELA_CQ_VALIDATOR:
        handle_validator(channel, word);
        return;
    case TESSELA_CQ_WRITE_PARITY:
        knrv_print(TESSELA_MSG_WRITE_PARITY, KNRV_LEVEL_ERROR, name, word);
        disable_power_paths(channel);
        tessela_fail_channel(channel, 1);
        return;
    case TESSELA_CQ_READ_PARITY:
        knrv_print(TESSELA_MSG_READ_PARITY, KNRV_LEVEL_ERROR, name, word);
        tessela_fail_channel(channel, 1);
        return;
    case TESSELA_CQ_ALARM:
        alarm_interrupt(channel, word, 1);
        return;
    case TESSELA_CQ_CLOCK_LOST:
    case TESSELA_CQ_POISON:
    case TESSELA_CQ_BAR_LOST:
    case TESSELA_CQ_PAGE_PARITY:
    case TESSELA_CQ_UPSET:
        board_event(channel, word);
        return;
    case TESSELA_CQ_BROWNOUT:
        if (master != channel) {
            knrv_print(TESSELA_MSG_UNEXPECTED_PIPELINE, KNRV_LEVEL_ERROR, name, word);
            return;
        }
        if (page_read(channel, TESSELA_REG_BUS_STATUS0) & TESSELA_BUS_STATUS_BROWNOUT)
            channel->completion_queue->brownout_seen = 1;
        return;
    case TESSELA_CQ_IGNORED:
        return;
    default:
        break;
    }
    if (code >= TESSELA_CQ_FAILURE && code < TESSELA_CQ_FAILURE + banks) {
        handle_failure(channel, word, code - TESSELA_CQ_FAILURE);
        return;
    }
    unknown_code(channel, word);
}

void tessela_command_failure_record(tessela_channel* channel, uint32_t bank, const uint32_t* record, bool tolerate) {
    const tessela_geometry* g = &channel->geometry;
    const uint32_t total = g->total_pads, planes = g->planes >= 2 ? 2u : 1u;
    const uint32_t row = (total + FAILURE_ROW_ALIGN - 1) / FAILURE_ROW_ALIGN * FAILURE_ROW_ALIGN;
    const uint8_t* status = (const uint8_t*)(record + 1);
    uint8_t mask[TESSELA_FAILURE_MASK_BYTES];
    memset(mask, 0, sizeof(mask));
    bool any = false;
    for (uint32_t p = 0; p < planes; ++p) {
        for (uint32_t j = 0; j < total; ++j) {
            // 0xC0 and 0xE0 are the good states.
            if ((((uint32_t)status[p * row + j] + 0x40u) & 0xFFu & 0xDFu) == 0) continue;
            const uint32_t bit = (bank * planes + p) * total + j;
            if (bit >= TESSELA_PAD_POSITIONS) continue;
            mask[bit / 8] |= (uint8_t)(1u << (bit % 8));
            any = true;
        }
    }
    if (!any) return;
    tessela_completion_queue* cq = channel->completion_queue;
    if (knrv_atomic_load(&channel->flags) & (LONG)TESSELA_CHF_HW_INIT) {
        for (uint32_t i = 0; i < TESSELA_FAILURE_MASK_BYTES; ++i)
            ((uint8_t*)cq->init_pad_failures)[i] |= mask[i];
        return;
    }
    tessela_request* request = tessela_find_request_by_bank_tag(channel, bank, record[0]);
    if (request) chip_failure_report(channel, mask, request);
    else if (!failure_ring_merge(channel, bank, record[0], mask) && !tolerate) tessela_fail_channel(channel, 0);
}

void handle_pipeline_event(tessela_channel* channel, uint32_t word) {
    tessela_completion_queue* cq = channel->completion_queue;
    const char* name = tessela_channel_name(channel);
    switch (TESSELA_CQ_CODE(word)) {
    case TESSELA_CQ_CLOCK_LOST:
        tessela_mask_interrupts(channel, TESSELA_INTR_CLOCK_LOST);
        knrv_print(TESSELA_MSG_DCM_LOST, KNRV_LEVEL_ERROR, name,
                   (page_read(channel, TESSELA_REG_BUS_STATUS0) & TESSELA_BUS_STATUS_DCM_LOCK) ? 1 : 0);
        pause();
        tessela_fail_channel(channel, 1);
        return;
    case TESSELA_CQ_POISON:
        knrv_print(TESSELA_MSG_NAME_TEXT, KNRV_LEVEL_ERROR, name, TESSELA_TEXT_POISON);
        board_failure_dumps(channel);
        pause();
        tessela_fail_channel(channel, 1);
        return;
    case TESSELA_CQ_BAR_LOST:
        knrv_print(TESSELA_MSG_BAR_LOST, KNRV_LEVEL_ERROR, name);
        pause();
        tessela_fail_channel(channel, 1);
        return;
    case TESSELA_CQ_PAGE_PARITY:
        if (TESSELA_CQ_PAYLOAD(word) < TESSELA_CQ_PARITY_PAYLOAD) {
            disable_power_paths(channel);
            tessela_fail_channel(channel, 1);
            knrv_print(TESSELA_MSG_EVENT, KNRV_LEVEL_ERROR, name, TESSELA_TEXT_PAGE_PARITY, word);
        } else if (cq) {
            knrv_atomic_inc(&cq->upsets_single);
            page_write(channel, TESSELA_REG_SEU_ACK, 1);
            knrv_print(TESSELA_MSG_EVENT, KNRV_LEVEL_ERROR, name, TESSELA_TEXT_SINGLE_UPSET, word);
        }
        return;
    case TESSELA_CQ_UPSET: {
        if (!cq || knrv_atomic_load(&cq->upset_reenable_us)) return;
        const char* text;
        if (word & TESSELA_CQ_UPSET_MULTI) {
            tessela_mask_interrupts(channel, TESSELA_INTR_UPSET);
            knrv_atomic_inc(&cq->upsets_multi);
            text = TESSELA_TEXT_MULTI_UPSET;
        } else {
            if (word & TESSELA_CQ_UPSET_FATAL) {
                knrv_atomic_inc(&cq->upsets_fatal);
                text = TESSELA_TEXT_FATAL_UPSET;
            } else {
                knrv_atomic_inc(&cq->upsets_single);
                text = TESSELA_TEXT_SINGLE_UPSET;
            }
            if (channel->firmware_kind == TESSELA_FIRMWARE_KIND_UPSET_HOLD) {
                tessela_mask_interrupts(channel, TESSELA_INTR_UPSET);
                knrv_atomic_store(&cq->upset_reenable_us, knrv_uptime_us() + TESSELA_UPSET_REENABLE_US);
            }
        }
        knrv_print(TESSELA_MSG_EVENT, KNRV_LEVEL_ERROR, name, text, word);
        page_write(channel, TESSELA_REG_SEU_ACK, 1);
        return;
    }
    default:
        return;
    }
}

uint32_t tessela_rber_record_words(const tessela_channel* channel) {
    const uint32_t lanes = channel->geometry.total_pads;
    return 1 + (lanes < sizeof(rber_lanes_table) ? rber_lanes_table[lanes] : lanes);
}

void tessela_bitflip_intr_fast(tessela_channel* channel, const uint32_t* words) {
    tessela_completion_queue* cq = channel->completion_queue;
    static LONG out_of_sequence_told;
    uint32_t sequence = (words[0] - cq->rber_missed) & 0xFFFFFFu;
    if (sequence != (cq->rber_expected & 0xFFFFFFu)) {
        if (!knrv_atomic_exchange(&out_of_sequence_told, 1))
            knrv_print(TESSELA_MSG_RBER_SEQUENCE, KNRV_LEVEL_ERROR, tessela_channel_name(channel),
                       "tessela_bitflip_intr_fast", cq->rber_expected & 0xFFFFFFu, sequence);
        sequence = cq->rber_expected & 0xFFFFFFu;
    }
    cq->rber_expected++;
    knrv_atomic_store(&channel->rber_completed, sequence);
    tessela_request* request = tessela_find_request_by_sequence(channel, sequence);
    if (!request) {
        cq->rber_missed++;
        cq->rber_expected--;
        return;
    }
    tessela_leb_pos pos{0, 0, 0};
    if (tessela_leb_offset_split(channel, tessela_leb_addr_make(request->leb, request->offset), &pos) < 0) return;
    const uint32_t banks = channel->geometry.banks ? channel->geometry.banks : 1u;
    const uint32_t bank = pos.page % banks;
    const lebmap_row* row = lebmap_get_row(channel, request->leb);
    const uint32_t data_pads = row ? (uint32_t)__builtin_popcount(row->data_mask[bank]) : 0u;
    const uint32_t lanes = tessela_rber_record_words(channel) - 1;
    uint32_t a[RBER_RECORD_MAX_WORDS], b[RBER_RECORD_MAX_WORDS];
    for (uint32_t i = 0; i < lanes; ++i) {
        a[i] = words[1 + i] & 0xFFFFu;
        b[i] = words[1 + i] >> 16;
    }
    if (data_pads >= 1 && data_pads <= 7) {
        const uint32_t folds = rber_fold_table[data_pads];
        for (uint32_t i = 0; i < data_pads; ++i) {
            for (uint32_t k = 1; k < folds && i + k * data_pads < lanes; ++k) {
                a[i] += a[i + k * data_pads];
                b[i] += b[i + k * data_pads];
            }
        }
    }
    const int32_t rebuild = (request->flags & TESSELA_REQ_PADS_PICKED) ? request->rr_pads[bank] : EB_NO_SUBSTITUTED_PAD;
    pos.offset = 0;
    for (uint32_t i = 0; i < lanes && i < channel->geometry.total_pads; ++i) {
        uint32_t column = 0;
        const int pad = tessela_leb_offset_to_pad(channel, pos, i, rebuild, &column);
        if (pad < 0 || (uint32_t)pad >= TESSELA_PAD_POSITIONS) continue;
        knrv_atomic_add(&channel->rber_pad_total[pad], (uint64_t)a[i] + b[i]);
        knrv_atomic_add(&channel->rber_pad_first[pad], (uint64_t)a[i]);
    }
}

void tessela_cq_claim(tessela_channel* channel) {
    tessela_completion_queue* cq = channel->completion_queue;
    if (!cq) return;
    for (;;) {
        knrv_spin_lock(&cq->lock);
        if (!cq->in_progress) {
            knrv_atomic_store(&cq->in_progress, 1);
            knrv_spin_unlock(&cq->lock);
            return;
        }
        knrv_spin_unlock(&cq->lock);
        knrv_stall_us(1);
    }
}

void tessela_cq_release(tessela_channel* channel) {
    tessela_completion_queue* cq = channel->completion_queue;
    if (!cq) return;
    knrv_spin_lock(&cq->lock);
    knrv_atomic_store(&cq->in_progress, 0);
    knrv_spin_unlock(&cq->lock);
}

void tessela_fail_channel(tessela_channel* channel, int dumps) {
    tessela_completion_queue* cq = channel->completion_queue;
    const char* name = tessela_channel_name(channel);
    if (cq && (cq->failure_queue & TESSELA_CQ_FAILURE_INITIALISING)) {
        knrv_print(TESSELA_MSG_QUEUEING_FAILURE, KNRV_LEVEL_ERROR, name);
        cq->failure_queue |= TESSELA_CQ_FAILURE_QUEUED | (dumps ? TESSELA_CQ_FAILURE_DUMPS : 0u);
        return;
    }
    if (knrv_state_set(&channel->state, TESSELA_CHANNEL_FAILED, 0)) {
        if (dumps) {
            knrv_print(TESSELA_MSG_NAME_TEXT, KNRV_LEVEL_ERROR, name, TESSELA_TEXT_FAILING);
            board_failure_dumps(channel);
        } else {
            knrv_print(TESSELA_MSG_FAILING, KNRV_LEVEL_ERROR, name);
        }
    }
    tessela_wake_worker(channel);
}

int tessela_fail_channel_simple(tessela_channel* channel) {
    tessela_fail_channel(channel, 0);
    return 0;
}
