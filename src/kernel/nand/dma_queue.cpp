// DMA engines, descriptors, the scatter-gather walk and the IOC buffer pools.
#include "nand/dma_queue.h"

#include <cstring>

#include "nand/hcq.h"
#include "nand/request.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_reg.h"

namespace {

// Turns scatter-gather lists into DMA descriptors for the card, and starts and stops the engines
// that carry them out. A cursor is set over a map; the walk first checks the whole range, then
// merges adjacent pieces, and each resulting descriptor is charged to its request and put into the
// channel's command queue. Buffers of an IOC pool go the same way, through a map rebuilt over the
// whole buffer. The per-direction counts in the channel's dma_stats are shared by its requests and
// start again from zero at each engine start.
volatile UCHAR* reg(tessela_channel* channel, uint32_t region, uint32_t offset) {
    return channel->window->region[region] + offset;
}

// Offset of a register region from the start of the BAR. Descriptors need this form because they
// travel as register offset and value pairs in the command queue, not as writes through the mapped
// address.
uint32_t region_base(const tessela_channel* channel, uint32_t region) {
    return (uint32_t)(channel->window->region[region] - channel->window->bar);
}

// Polls while any of bits is set, at most DMA_RESET_POLLS times.
void poll_clear(volatile UCHAR* control, uint32_t bits) {
    // Running out of polls is not reported: the caller goes on with its next step whether or not
    // the bits cleared.
    for (uint32_t i = 0; i < DMA_RESET_POLLS && (knrv_reg_read32(control) & bits); ++i) {
        knrv_reg_delay_us(DMA_RESET_POLL_US);
    }
}

// The map may end inside its last entry, so that entry counts last_trunc bytes short. A last entry
// of 4096 bytes with last_trunc 1024 gives 3072.
uint32_t entry_length(const tessela_dma_cursor* cursor, const knrv_sgl_entry* entry) {
    return entry == cursor->last ? entry->length - cursor->last_trunc : entry->length;
}

// Entries lie in one array, so the map's last entry is the only end mark; a null result means the
// list is used up.
knrv_sgl_entry* next_entry(const tessela_dma_cursor* cursor, knrv_sgl_entry* entry) {
    return entry == cursor->last ? nullptr : entry + 1;
}

// Every entry the walk of n bytes would touch is one the card may follow.
int check_range(const tessela_dma_cursor* cursor, uint32_t n) {
    // Works on copies of the position, so the cursor has not moved when the real walk begins.
    // Checking everything beforehand means a bad entry late in the list fails the walk before any
    // descriptor is queued.
    knrv_sgl_entry* entry = cursor->entry;
    uint32_t consumed = cursor->consumed;
    while (n > 0 && entry) {
        const ULONG64 f = entry->paddr + consumed;
        const uint32_t e = entry_length(cursor, entry) - consumed;
        tessela_request* request = cursor->request;
        if (f == 0 || e == 0) {
            knrv_print(DMA_MSG_BAD_SGL, KNRV_LEVEL_ERROR, entry);
            knrv_sgl_dump(cursor->sgl, request ? request->active_map : nullptr, "bad");
            return -KNRV_EINVAL;
        }
        // Or-ing address and length tests both at once: a stray low bit in either leaves a
        // remainder, given that DMA_UNIT is a power of two.
        if ((f | e) % DMA_UNIT) {
            knrv_print(DMA_MSG_UNALIGNED, KNRV_LEVEL_ERROR, request ? tessela_channel_name(request->channel) : "",
                       (unsigned long long)f, e);
            knrv_sgl_dump(cursor->sgl, request ? request->active_map : nullptr, "bad sgl");
            return -KNRV_EINVAL;
        }
        if (n < e) return 0;
        n -= e;
        entry = next_entry(cursor, entry);
        consumed = 0;
    }
    // A list shorter than n passes too; the walk then stops at its end, and the shortfall shows in
    // bytes_given.
    return 0;
}

// The one place where the walk's descriptors are counted. The counters are changed without
// atomics, so walks of the same channel and direction must not run at the same time.
void emit_counted(tessela_dma_cursor* cursor, ULONG64 bus, uint32_t length, bool last) {
    tessela_request* request = cursor->request;
    tessela_dma_charge(request, cursor->direction);
    tessela_dma_descriptor(request->channel, bus, length, cursor->direction, last);
    cursor->stats->emitted++;
    cursor->stats->since_last = last ? 0 : cursor->stats->since_last + 1;
    cursor->bytes_given += length;
}

// True when the request belongs to another head's chain and that head still has more than one
// pending. A request without a head, or heading its own chain, gives false.
bool chain_has_other_pending(const tessela_request* request) {
    const tessela_request* head = request->chain_head;
    return head && head != request && head->pending > 1;
}

}  // namespace

void dma_engine_start(tessela_channel* channel) {
    memset(channel->dma_counters, 0, sizeof(channel->dma_counters));
    memset(channel->dma_stats, 0, sizeof(channel->dma_stats));
    const ULONG64 ring = channel->hcq ? channel->hcq->ring_bus : 0;
    // The ring addresses and sizes are programmed before the control registers start the engines,
    // which would otherwise run on stale addresses. Without a command queue the address written is
    // 0.
    knrv_reg_write32(reg(channel, 0, DMA_REG_RING_LO), (uint32_t)ring);
    knrv_reg_write32(reg(channel, 0, DMA_REG_RING_HI), (uint32_t)(ring >> 32));
    knrv_reg_write32(reg(channel, 0, DMA_REG_RING_BYTES), TESSELA_HCQ_BYTES);
    knrv_reg_write32(reg(channel, 2, DMA_REG_CMPL_LO), (uint32_t)channel->completion_ring_bus);
    knrv_reg_write32(reg(channel, 2, DMA_REG_CMPL_HI), (uint32_t)(channel->completion_ring_bus >> 32));
    knrv_reg_write32(reg(channel, 2, DMA_REG_CMPL_BYTES), DMA_CMPL_RING_BYTES);
    knrv_reg_write32(reg(channel, 0, DMA_REG_WRITE_CTRL), DMA_CTRL_START_VALUE);
    knrv_reg_write32(reg(channel, 0, DMA_REG_CMD_QUEUE_CTRL), DMA_CTRL_START_VALUE);
    knrv_reg_write32(reg(channel, 1, DMA_REG_READ_CTRL), DMA_CTRL_START_VALUE);
    knrv_reg_write32(reg(channel, 2, DMA_REG_CMPL_ENABLE), 1);
    knrv_reg_write32(reg(channel, 2, DMA_REG_CMPL_REARM), 1);
    channel->dma_running = 1;
}

void dma_engine_reset(tessela_channel* channel) {
    // dma_running makes a repeated reset, or one before the first start, do nothing.
    if (!channel->dma_running) return;
    volatile UCHAR* controls[3] = {reg(channel, 0, DMA_REG_WRITE_CTRL), reg(channel, 0, DMA_REG_CMD_QUEUE_CTRL),
                                   reg(channel, 1, DMA_REG_READ_CTRL)};
    for (volatile UCHAR* control : controls) {
        // This firmware kind skips the stop and reset handshake; its control registers are only
        // written to zero.
        if (channel->firmware_kind != DMA_FIRMWARE_KIND_NO_RESET) {
            knrv_reg_write32(control, DMA_CTRL_STOP_VALUE);
            poll_clear(control, DMA_CTRL_STOP | DMA_CTRL_RUNNING);
            knrv_reg_write32(control, DMA_CTRL_RESET);
            poll_clear(control, DMA_CTRL_RESET);
        }
        knrv_reg_write32(control, 0);
    }
    knrv_reg_write32(reg(channel, 2, DMA_REG_CMPL_REARM), 1);
    knrv_reg_write32(reg(channel, 2, DMA_REG_CMPL_ENABLE), 0);
    channel->dma_running = 0;
}

// Queues three register writes, length first and then the two address halves, to region 1 for
// reads and region 0 for writes. The last flag shares the length word, so the length must stay
// below that bit.
void tessela_dma_descriptor(tessela_channel* channel, ULONG64 bus, uint32_t length, uint32_t direction, bool last) {
    const uint32_t block = region_base(channel, direction == TESSELA_DMA_READ ? 1u : 0u);
    tessela_hcq_put(channel, block + DMA_REG_DESC_LEN, length | (last ? DMA_DESC_LAST : 0u));
    tessela_hcq_put(channel, block + DMA_REG_DESC_LO, (uint32_t)bus);
    tessela_hcq_put(channel, block + DMA_REG_DESC_HI, (uint32_t)(bus >> 32));
}

void tessela_dma_charge(tessela_request* request, uint32_t direction) {
    tessela_request_charge(request, direction == TESSELA_DMA_READ ? TESSELA_RES_DMA_READ : TESSELA_RES_DMA_WRITE, 1);
}

void tessela_dma_cursor_init(tessela_dma_cursor* cursor, tessela_request* request, knrv_sgl* sgl,
                             const knrv_sgl_map* map, uint32_t direction) {
    memset(cursor, 0, sizeof(*cursor));
    cursor->request = request;
    cursor->sgl = sgl;
    cursor->direction = direction;
    cursor->stats = &request->channel->dma_stats[direction == TESSELA_DMA_READ ? 1 : 0];
    // With an empty or absent map the entry stays null from the memset, and a walk over this
    // cursor emits nothing and returns 0.
    if (map && map->count && map->first) {
        cursor->entry = map->first;
        cursor->last = map->last;
        cursor->consumed = map->first_skip;
        cursor->last_trunc = map->last_trunc;
    }
}

int tessela_dma_walk(tessela_dma_cursor* cursor, uint32_t n) {
    const int rc = check_range(cursor, n);
    if (rc < 0) return rc;
    tessela_request* request = cursor->request;
    bool pending = false;
    // The run is the descriptor being built. It is held back until a piece arrives that cannot
    // join it, since only then is its final length known.
    ULONG64 run = 0;
    uint32_t run_length = 0;
    while (n > 0 && cursor->entry) {
        knrv_sgl_entry* entry = cursor->entry;
        const ULONG64 f = entry->paddr + cursor->consumed;
        const uint32_t e = entry_length(cursor, entry) - cursor->consumed;
        uint32_t g = n < e ? n : e;
        // A descriptor never crosses a 4 GiB boundary (its first and last bytes share bits 32-63) and
        // its length never reaches the last bit. An entry beyond either is taken in pieces.
        const ULONG64 window_end = (f | 0xFFFFFFFFull) + 1;
        // With f = 0xFFFFF000 and g = 0x2000, window_end is 0x100000000 and g is cut to 0x1000.
        // The next pass continues in the same entry at 0x100000000.
        if (f + g > window_end) g = (uint32_t)(window_end - f);
        if (g > DMA_DESC_LENGTH_MAX) g = DMA_DESC_LENGTH_MAX;
        // A piece joins the run only if it follows on directly, its last byte shares the run's
        // upper 32 bits and the sum fits the length limit. The limit is tested by subtraction, so
        // the sum cannot overflow. In the example above the second piece is adjacent but fails the
        // upper-bits test and starts a new run.
        if (pending && run + run_length == f && (run >> 32) == ((f + g - 1) >> 32) &&
            g <= DMA_DESC_LENGTH_MAX - run_length) {
            run_length += g;
        } else {
            if (pending) emit_counted(cursor, run, run_length, false);
            pending = true;
            run = f;
            run_length = g;
        }
        n -= g;
        // An entry taken in part keeps its place through consumed; a finished one is left at once.
        // The cursor so never rests on an entry with zero bytes left, which check_range would
        // reject.
        if (g < e) {
            cursor->consumed += g;
            if (n == 0) break;
            continue;
        }
        cursor->entry = next_entry(cursor, entry);
        cursor->consumed = 0;
    }
    if (pending) {
        // Only a read that has used up its list can carry the last bit. Under the old scheduler it
        // is withheld while others in the chain are pending, unless DMA_LAST_BIT_SPACING
        // descriptors have gone by without one.
        const bool last = cursor->direction == TESSELA_DMA_READ && !cursor->entry &&
                          (nrv_param_use_new_io_sched || !chain_has_other_pending(request) ||
                           cursor->stats->since_last >= DMA_LAST_BIT_SPACING);
        emit_counted(cursor, run, run_length, last);
    }
    // Records the channel's running descriptor count for this direction, in slot 2 for writes and
    // slot 3 for reads, as it stands after this request's final descriptor.
    request->dma_tags[2 + (cursor->direction == TESSELA_DMA_READ ? 1 : 0)] = cursor->stats->emitted;
    return 0;
}

int tessela_dma_request(tessela_request* request, uint32_t direction, uint32_t skip) {
    const knrv_sgl_map* map = request->active_map;
    tessela_dma_cursor cursor;
    tessela_dma_cursor_init(&cursor, request, request->sgl, map, direction);
    // Skipping leaves the cursor inside the entry where the skip ends.
    uint32_t left = skip;
    while (left > 0 && cursor.entry) {
        const uint32_t e = entry_length(&cursor, cursor.entry) - cursor.consumed;
        // A skip ending exactly on an entry's end moves to the next entry. With two entries of
        // 4096 bytes, a skip of 5120 uses up the first and leaves consumed at 1024 in the second.
        if (left < e) {
            cursor.consumed += left;
            left = 0;
            break;
        }
        left -= e;
        cursor.entry = next_entry(&cursor, cursor.entry);
        cursor.consumed = 0;
    }
    // Skipped bytes count as given, so that the total can be compared with the full request size
    // below. A skip past the list's end counts only what the list held.
    cursor.bytes_given = skip - left;
    const int rc = tessela_dma_walk(&cursor, request->size > skip ? request->size - skip : 0);
    if (rc < 0) return rc;
    tessela_channel* channel = request->channel;
    // A size mismatch is only logged; the descriptors are already queued and the call still
    // returns 0.
    if (request->active_map == map && cursor.bytes_given != request->size &&
        request->data_op != TESSELA_DATA_CHECK_READ && !tessela_channel_failed(channel)) {
        // %ld takes a long: an int here leaves the upper half of the argument undefined.
        knrv_print(DMA_MSG_SIZE_MISMATCH, KNRV_LEVEL_ERROR, tessela_channel_name(channel), (long)cursor.bytes_given,
                   (int)request->size);
    }
    return 0;
}

int tessela_dma_ioc_slot(tessela_request* request, ioc_pool* pool, uint32_t slot, uint32_t n) {
    if (slot >= pool->buffer_count || pool->buffer_size == 0) return -KNRV_EINVAL;
    ioc_buffer* buffer = &pool->buffers[slot];
    knrv_sgl* sgl = buffer->sgl;
    knrv_sgl_map* cursor_map = buffer->cursor;
    // The slot's map is rebuilt for each transfer to cover the whole buffer with no skip or
    // truncation; n alone limits how much is sent.
    memset(cursor_map, 0, sizeof(*cursor_map));
    cursor_map->size = sgl->total;
    cursor_map->count = sgl->num_entries;
    if (sgl->num_entries) {
        cursor_map->first = &sgl->entries[0];
        cursor_map->last = &sgl->entries[sgl->num_entries - 1];
    }
    // Marked before the walk, so the buffer already shows as in transfer when its first descriptor
    // is queued.
    knrv_atomic_fetch_or(&buffer->in_use, IOC_BUFFER_IN_TRANSFER);
    tessela_dma_cursor cursor;
    tessela_dma_cursor_init(&cursor, request, sgl, cursor_map, TESSELA_DMA_WRITE);
    return tessela_dma_walk(&cursor, n);
}

int ioc_pool_alloc(ioc_pool* pool, uint32_t count, uint32_t size, const char* channel_name) {
    // Clears the pool without freeing, so it must not hold buffers. The zeroed pointers also let a
    // failure halfway hand the pool to ioc_pool_free, which needs the nonzero buffer_size set
    // below.
    memset(pool, 0, sizeof(*pool));
    if (count > IOC_POOL_MAX_BUFFERS || size == 0) return -KNRV_EINVAL;
    pool->buffer_size = size;
    pool->buffer_count = count;
    // Pages rounded up, plus two, as a buffer that starts inside a page touches one more. With
    // 4096-byte pages, 5000 bytes give 2 + 2 = 4 entries, while at most 3 pages are touched.
    const ULONG entries = (size + KNRV_SGL_PAGE_SIZE - 1) / KNRV_SGL_PAGE_SIZE + 2;
    for (uint32_t i = 0; i < count; ++i) {
        ioc_buffer* buffer = &pool->buffers[i];
        buffer->buffer = knrv_malloc(size, KNRV_TAG_LARGE);
        buffer->sgl = buffer->buffer ? (knrv_sgl*)knrv_malloc(KNRV_SGL_BYTES(entries), KNRV_TAG_LARGE) : nullptr;
        if (!buffer->sgl) {
            knrv_print(IOC_MSG_NO_BUFFER, KNRV_LEVEL_ERROR, channel_name);
            ioc_pool_free(pool);
            return -KNRV_ENOMEM;
        }
        knrv_sgl_init(buffer->sgl, entries);
        buffer->cursor = (knrv_sgl_map*)knrv_malloc(sizeof(knrv_sgl_map), KNRV_TAG_SMALL);
        if (!buffer->cursor || knrv_sgl_map_buffer(buffer->sgl, buffer->buffer, size) < 0) {
            knrv_print(IOC_MSG_NO_MAP, KNRV_LEVEL_ERROR, channel_name);
            ioc_pool_free(pool);
            return -KNRV_ENOMEM;
        }
    }
    return 0;
}

int32_t ioc_pool_take(ioc_pool* pool) {
    if (!pool) return -1;
    for (uint32_t slot = 0; slot < pool->buffer_count; ++slot) {
        // The atomic or returns the former value, so of several callers only the one that saw the
        // bit clear owns the slot. Finding it already set changes nothing.
        if (!(knrv_atomic_fetch_or(&pool->buffers[slot].in_use, (LONG)IOC_BUFFER_TAKEN) & IOC_BUFFER_TAKEN))
            return (int32_t)slot;
    }
    return -1;
}

// Does not wait for transfers, so the card must have finished with the buffers and no one may be
// taking slots. The zeroed buffer_size makes a second call return at once and tessela_dma_ioc_slot
// refuse the pool.
void ioc_pool_free(ioc_pool* pool) {
    if (!pool || pool->buffer_size == 0) return;
    for (uint32_t i = 0; i < pool->buffer_count && i < IOC_POOL_MAX_BUFFERS; ++i) {
        ioc_buffer* buffer = &pool->buffers[i];
        if (buffer->in_use & IOC_BUFFER_TAKEN) {
            // The transfer mark goes first, so a slot never looks free while still marked as in
            // transfer.
            knrv_atomic_fetch_and(&buffer->in_use, ~(LONG)IOC_BUFFER_IN_TRANSFER);
            knrv_atomic_fetch_and(&buffer->in_use, ~(LONG)IOC_BUFFER_TAKEN);
        }
        knrv_free(buffer->cursor);
        knrv_free(buffer->sgl);
        knrv_free(buffer->buffer);
        buffer->cursor = nullptr;
        buffer->sgl = nullptr;
        buffer->buffer = nullptr;
    }
    pool->buffer_size = 0;
    pool->state = IOC_POOL_EMPTY;
}
