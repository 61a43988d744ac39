// The EB index reader: index block, chunk reads in parallel with the chain of saved slots to the
// chunks older than the last 32, and the entries turned into rebuild-map runs or replay actions.
// Every count and offset the index gives is bounded by the EB before it sizes a read or a buffer.
#include "store/eb_index_reader.h"

#include <cstring>

#include "common/channel.h"
#include "nand/chan_cmd.h"
#include "nand/eb_index.h"
#include "nand/request.h"
#include "nand/request_submit.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "store/log_entry.h"
#include "store/log_scan.h"
#include "store/rebuild_map.h"

namespace {

// Raw reads start at a page boundary (the page's data is laid out and descrambled from its start).
uint32_t window_bytes(tessela_channel* channel, uint32_t n) {
    const uint32_t chunk = channel->geometry.chunk_size ? channel->geometry.chunk_size : 1;
    // Room for the worst case of read_window: the start moves back by less than one page and the
    // end moves up by less than one chunk. A zero chunk size counts as 1 here; read_window refuses
    // it.
    return nrv_log_max_page_bytes(channel) + n + chunk;
}

// n bytes at (eb, offset) through a read from the start of their page into scratch; *out points at
// the first of them.
int read_window(tessela_channel* channel, uint16_t eb, uint32_t offset, uint32_t n, uint8_t* scratch,
                uint32_t scratch_bytes, uint64_t flags, const uint8_t** out) {
    const uint32_t chunk = channel->geometry.chunk_size;
    tessela_leb_pos pos{};
    // The zero test has to come before the rounding below, which divides by the chunk size.
    if (chunk == 0 || tessela_leb_offset_split(channel, tessela_leb_addr_make(eb, offset), &pos)) return -KNRV_EINVAL;
    const uint32_t start = tessela_leb_page_offset(channel, eb, pos.page);
    // The end is rounded up to a whole chunk: with chunk 4096, offset 5000 and n 100, (5100 +
    // 4095) / 4096 * 4096 gives 8192. The sum is 64 bits wide so that a large offset cannot wrap
    // past the size test.
    const uint64_t end = ((uint64_t)offset + n + chunk - 1) / chunk * chunk;
    if (start > offset || end - start > scratch_bytes || end > tessela_leb_size(channel, eb)) return -KNRV_EINVAL;
    const int rc = tessela_sync_read(channel, tessela_leb_addr_make(eb, start), scratch, (uint32_t)(end - start), flags);
    if (rc) return rc;
    *out = scratch + (offset - start);
    return 0;
}

// Shared by the index block's slot array and the saved slot in a chunk header, which use the same
// 8-byte layout. Nothing is validated here; nrv_index_read_chunk checks a slot before it is used.
void slot_decode(nrv_index_slot* slot, const uint8_t* p) {
    slot->sequence = nrv_get16(p);
    slot->packets = nrv_get16(p + 2);
    slot->offset = nrv_get32(p + 4);
}

// A slot names a chunk when its u64 value exceeds 32 bits, i.e. it has an offset.
bool names_chunk(const nrv_index_slot* slot) { return slot->offset != 0; }

// Adds delta under the lock and wakes waiters on every change, so wait_idle has to test the value
// again after each wake-up.
void outstanding_add(nrv_eb_index_state* state, int delta) {
    knrv_spin_lock(&state->outstanding.lock);
    state->outstanding.value += delta;
    knrv_cv_broadcast(&state->outstanding.cv);
    knrv_spin_unlock(&state->outstanding.lock);
}

// Idle is 1, not 0: the count starts at 1 and each read in flight adds one. Once this returns, the
// results and headers stored by chunk_done can be read.
void wait_idle(nrv_eb_index_state* state) {
    knrv_spin_lock(&state->outstanding.lock);
    while (state->outstanding.value != 1)
        knrv_cv_wait(&state->outstanding.cv, &state->outstanding.lock, KNRV_WAIT_FOREVER, FALSE);
    knrv_spin_unlock(&state->outstanding.lock);
}

// Carried by value inside the request's bio body, so it does not depend on the submitter's stack
// frame; the assertion below keeps it within that space.
struct chunk_read_context {
    nrv_eb_index_state* state;
    uint32_t sequence;
};
static_assert(sizeof(chunk_read_context) <= sizeof(((norvan_ioctx*)nullptr)->bio.body));

// Completion of one chunk read. It only records the outcome and lowers the count; following the
// saved slot is left to the thread in nrv_index_read_chunks.
void chunk_done(tessela_request* head, LIST_ENTRY* list) {
    (void)list;
    chunk_read_context c;
    memcpy(&c, head->ioctx->bio.body, sizeof(c));
    nrv_eb_index_state* state = c.state;
    nrv_index_chunk_buffer* b = &state->buffers[c.sequence];
    // The request's own error takes precedence; the chain's error counts only when there is none.
    const int result = head->error ? head->error : head->chain_errno;
    // The header is decoded before the count drops, so a waiter that sees the idle value also sees
    // the header. After a failed read the header keeps the impossible sequence set by
    // nrv_index_read_chunks.
    if (result == 0) nrv_eb_index_header_copy(&b->header, b->data);
    knrv_spin_lock(&state->outstanding.lock);
    b->result = result;
    // Only the first failure is kept here; each buffer still has its own result.
    if (result && state->first_error == 0) state->first_error = result;
    state->outstanding.value--;
    knrv_cv_broadcast(&state->outstanding.cv);
    knrv_spin_unlock(&state->outstanding.lock);
}

// A read chunk is usable when its header is this EB's, in this log's packet size, and its entries lie
// inside what was read.
bool chunk_usable(const nrv_eb_index_state* state, uint32_t i) {
    const nrv_index_chunk_buffer* b = &state->buffers[i];
    const nrv_index_chunk_header* h = &b->header;
    const nrv_log_geometry* g = &state->log->geometry;
    // The result is tested first because the header is meaningful only after a good read. A chunk
    // never asked for still has result 1 and fails here. The entry count is widened to 64 bits
    // before multiplying, so a huge count cannot wrap to a small size; nrv_index_apply walks the
    // entries relying on this bound.
    return b->result == 0 && h->sequence == i && h->eb == state->eb && h->packet_bytes == g->packet_bytes &&
           (uint64_t)h->count * EB_CHUNK_ENTRY_BYTES + EB_CHUNK_HEADER_BYTES <= b->bytes_read;
}

// The rebuild map goes into the trees now; what it held is lost when that fails.
int finish_rebuild_map(nrv_log_scan* scan) {
    // A scan without this hook holds no map to finish, which counts as success.
    return scan->run_ops && scan->run_ops->finish_rebuild_map ? scan->run_ops->finish_rebuild_map(scan) : 0;
}

}  // namespace

int nrv_log_read_bytes(nrv_log* log, uint16_t eb, uint32_t offset, void* out, uint32_t n, uint64_t flags) {
    const uint32_t bytes = window_bytes(log->channel, n);
    uint8_t* scratch = (uint8_t*)knrv_malloc(bytes, KNRV_TAG_LARGE);
    if (!scratch) return -KNRV_ENOMEM;
    const uint8_t* at = nullptr;
    const int rc = read_window(log->channel, eb, offset, n, scratch, bytes, flags, &at);
    // The caller's buffer is written only after a successful read, and receives just the n bytes
    // asked for, not the page start before them.
    if (rc == 0) memmove(out, at, n);
    knrv_free(scratch);
    return rc;
}

void nrv_index_block_copy(nrv_index_block* destination, const uint8_t* source) {
    destination->byte8 = source[8];
    destination->flags = nrv_get32(source + EB_FOOTER_OFF_FLAGS);
    destination->chunk_count = nrv_get16(source + EB_FOOTER_OFF_CHUNK_COUNT);
    destination->packets_per_chunk = nrv_get16(source + EB_FOOTER_OFF_PACKETS_PER_CHUNK);
    destination->slot_count = nrv_get16(source + EB_FOOTER_OFF_SLOT_COUNT);
    // All slots are copied whatever slot_count says; an unused one is recognised later by its zero
    // offset.
    for (uint32_t i = 0; i < EB_FOOTER_SLOTS; i++)
        slot_decode(&destination->slots[i], source + EB_FOOTER_OFF_SLOTS + EB_FOOTER_SLOT_BYTES * i);
}

// Copies the fields as they stand on the media. They may be damaged, so they count for nothing
// until the sequence test in nrv_index_read_chunks and then chunk_usable have passed them.
void nrv_eb_index_header_copy(nrv_index_chunk_header* destination, const uint8_t* source) {
    destination->version[0] = source[EB_CHUNK_OFF_VERSION];
    destination->version[1] = source[EB_CHUNK_OFF_VERSION + 1];
    destination->eb = nrv_get16(source + EB_CHUNK_OFF_EB);
    destination->capacity = nrv_get32(source + EB_CHUNK_OFF_CAPACITY);
    destination->count = nrv_get32(source + EB_CHUNK_OFF_COUNT);
    destination->packet_bytes = nrv_get32(source + EB_CHUNK_OFF_PACKET_BYTES);
    destination->start = nrv_get32(source + EB_CHUNK_OFF_START);
    slot_decode(&destination->saved, source + EB_CHUNK_OFF_SAVED_SLOT);
    destination->sequence = nrv_get16(source + EB_CHUNK_OFF_SEQUENCE);
    destination->header_bytes = nrv_get16(source + EB_CHUNK_OFF_HEADER_BYTES);
    destination->next_offset = nrv_get32(source + EB_CHUNK_OFF_NEXT_OFFSET);
}

// Creates the state on first use and afterwards only grows it, so one state serves every EB of a
// scan. On -12 the state stays consistent and still belongs to the caller, who releases it with
// nrv_index_state_free.
int nrv_index_state_reserve(nrv_eb_index_state** state, uint32_t buffers, uint32_t bytes) {
    nrv_eb_index_state* s = *state;
    if (!s) {
        s = (nrv_eb_index_state*)knrv_malloc(sizeof(*s), KNRV_TAG_SMALL);
        if (!s) return -KNRV_ENOMEM;
        memset(s, 0, sizeof(*s));
        knrv_state_init(&s->outstanding, 1);
        *state = s;
    }
    if (s->buffer_count < buffers) {
        auto* grown = (nrv_index_chunk_buffer*)knrv_malloc(sizeof(nrv_index_chunk_buffer) * buffers, KNRV_TAG_SMALL);
        if (!grown) return -KNRV_ENOMEM;
        memset(grown, 0, sizeof(nrv_index_chunk_buffer) * buffers);
        if (s->buffers) {
            // The entries move with their data pointers, so only the old array is freed and not
            // the data it pointed to. The zeroed tail marks the new entries as having no data.
            memcpy(grown, s->buffers, sizeof(nrv_index_chunk_buffer) * s->buffer_count);
            knrv_free(s->buffers);
        }
        s->buffers = grown;
        s->buffer_count = (uint16_t)buffers;
    }
    for (uint32_t i = 0; i < buffers; i++) {
        nrv_index_chunk_buffer* b = &s->buffers[i];
        // A buffer that is large enough is kept. A request for 0 bytes therefore allocates no data
        // at all, which is how nrv_index_scan_eb obtains a bare state before it knows the chunk
        // sizes.
        if (b->size >= bytes) continue;
        knrv_free(b->data);
        // Cleared before the allocation, so that a failure leaves size 0 beside a null pointer and
        // a later call tries again. The old contents are not carried over.
        b->size = 0;
        b->data = (uint8_t*)knrv_malloc(bytes ? bytes : 1, KNRV_TAG_SMALL);
        if (!b->data) return -KNRV_ENOMEM;
        b->size = bytes;
    }
    if (bytes > s->buffer_size) s->buffer_size = bytes;
    return 0;
}

// No read may be in flight, since completions write into these buffers. nrv_index_read_chunks
// ensures this by waiting for idle before it returns.
void nrv_index_state_free(nrv_eb_index_state* state) {
    if (!state) return;
    for (uint32_t i = 0; i < state->buffer_count; i++) knrv_free(state->buffers[i].data);
    knrv_free(state->buffers);
    knrv_free(state->block);
    knrv_free(state);
}

int nrv_index_read_block(tessela_channel* channel, nrv_log* log, uint8_t** buffer, uint16_t eb,
                         uint32_t* index_offset, nrv_index_block* out, bool read_flag) {
    const uint32_t window = window_bytes(channel, EB_INDEX_AREA_BYTES);
    // Allocated once and reused for later EBs: the window depends on the channel and not on the
    // EB.
    if (!*buffer) {
        *buffer = (uint8_t*)knrv_malloc(window, KNRV_TAG_LARGE);
        if (!*buffer) return -KNRV_ENOMEM;
    }
    const uint32_t offset = nrv_eb_index_offset(channel, eb);
    *index_offset = offset;
    const nrv_log_geometry* g = &log->geometry;
    // An index offset inside the header area, or one whose index area would run past the EB, means
    // there is no usable index. -2 sends the EB to the packet scan.
    if (offset < g->header_area || (uint64_t)offset + EB_INDEX_AREA_BYTES > tessela_leb_size(channel, eb))
        return -KNRV_ENOENT;
    const uint8_t* b = nullptr;
    const int rc = read_window(channel, eb, offset, EB_INDEX_AREA_BYTES, *buffer, window,
                               read_flag ? NRV_INDEX_READ_FLAG : 0, &b);
    // An unreadable block (a footer the power cut tore) leaves the EB to the packet scan, like a missing one.
    if (rc) return rc == -KNRV_ENOMEM ? rc : -KNRV_ENOENT;
    const nrv_packet_header h = nrv_packet_header_decode(b);
    // The LBA includes the EB number, so a block that belongs to another EB is refused as well as
    // data that is no index block.
    if (h.opcode != EB_FOOTER_OPCODE || h.lba != EB_FOOTER_LBA_BASE + eb) return -KNRV_ENOENT;
    if (b[8] || b[9] || b[10] || b[11] || nrv_get16(b + 16)) return -KNRV_ENOENT;
    nrv_index_block_copy(out, b);
    // The slots are not walked by this count; the test only rejects a block claiming more slots
    // than the array holds.
    if (out->slot_count > EB_FOOTER_SLOTS) return -KNRV_ENOENT;
    // Bounded before they size anything: no more chunks than packets in the data area, no more packets
    // per chunk than the chunk LBAs.
    if (out->chunk_count > (offset - g->header_area) / g->packet_bytes ||
        out->packets_per_chunk > NRV_INDEX_MAX_CHUNK_PACKETS)
        return -KNRV_ENOENT;
    return 0;
}

// Validates one slot and submits its read. 0 means submitted, not read: the outcome arrives
// through chunk_done and is visible after wait_idle.
int nrv_index_read_chunk(nrv_eb_index_state* state, const nrv_index_slot* slot) {
    const nrv_log_geometry* g = &state->log->geometry;
    // The sequence indexes the buffer array and the packet count sizes the transfer into a buffer
    // reserved for packets_per_chunk sectors, so both must be bounded before use.
    if (slot->sequence >= state->index.chunk_count || slot->packets > state->index.packets_per_chunk ||
        slot->packets == 0)
        return -KNRV_EINVAL;
    // The chunk must lie between the opener and the index block. The sum is 64 bits wide: offset
    // 4294963200 plus two packets of 4096 bytes is 4294971392, which 32 bits would wrap to 4096
    // and let through.
    if (slot->offset < g->header_area ||
        (uint64_t)slot->offset + (uint64_t)slot->packets * g->packet_bytes > state->index_offset)
        return -KNRV_EINVAL;
    nrv_index_chunk_buffer* b = &state->buffers[slot->sequence];
    // Two reads of one chunk would share a buffer and a result, so a second slot naming the same
    // sequence is an error.
    if (b->requested) return -KNRV_EINVAL;
    b->requested = 1;
    // Counts sector_size per packet, although a packet takes packet_bytes in the EB: 4 packets
    // with 512-byte sectors give 2048 bytes. chunk_usable holds the entries to this size.
    b->bytes_read = (uint32_t)slot->packets * g->sector_size;
    // Raised before submission; a completion that ran first would otherwise take the count below
    // its idle value.
    outstanding_add(state, 1);
    const tessela_packet_format format{g->header_area, g->index_area, g->sector_size, g->packet_bytes};
    tessela_request* rq = nullptr;
    int rc = tessela_prepare_check_read(state->channel, tessela_leb_addr_make(state->eb, slot->offset), &format,
                                        b->data, slot->packets, &rq);
    if (rc) {
        // A request that was never submitted has no completion, so its count is taken back here or
        // wait_idle would never return.
        outstanding_add(state, -1);
        return rc;
    }
    rq->flags |= state->read_flags;
    rq->callback = chunk_done;
    const chunk_read_context c{state, slot->sequence};
    memcpy(rq->ioctx->bio.body, &c, sizeof(c));
    // From here on chunk_done may run at any moment, so the callback, flags and context must
    // already be in place.
    tessela_submit_request(rq);
    return 0;
}

int nrv_index_read_chunks(nrv_eb_index_state* state) {
    const uint32_t count = state->index.chunk_count;
    for (uint32_t i = 0; i < count; i++) {
        nrv_index_chunk_buffer* b = &state->buffers[i];
        // No chunk index equals count, so a buffer that was never read cannot match its own
        // position.
        b->header.sequence = (uint16_t)count;
        b->result = 1;
        b->requested = 0;
        b->followed = 0;
        b->bytes_read = 0;
    }
    state->first_error = 0;
    state->links_followed = 0;
    // Resetting the counter is valid only with no read in flight, which holds because each earlier
    // call waited for idle before returning.
    knrv_state_init(&state->outstanding, 1);
    int result = 0;
    // The first bad slot stops further submissions. Reads already submitted are still waited for
    // in the loop below.
    for (uint32_t i = 0; i < EB_FOOTER_SLOTS && result == 0; i++) {
        if (names_chunk(&state->index.slots[i]) && nrv_index_read_chunk(state, &state->index.slots[i]))
            result = -KNRV_ENOENT;
    }
    // The saved slots lead to the chunks older than the newest 32. They are followed from this thread
    // once a round of reads is in: a completion never allocates or submits. A link is followed only from
    // a chunk that read and is the one its buffer expects, only to a strictly older chunk not asked for
    // yet, and never more often than there are chunks, so damaged links cannot loop or overrun.
    for (bool issued = true; issued;) {
        wait_idle(state);
        issued = false;
        for (uint32_t i = 0; i < count && result == 0; i++) {
            nrv_index_chunk_buffer* b = &state->buffers[i];
            // Each chunk's saved slot is looked at once, and only after a good read whose header
            // carries the buffer's own sequence.
            if (!b->requested || b->followed || b->result != 0 || b->header.sequence != i) continue;
            b->followed = 1;
            const nrv_index_slot* saved = &b->header.saved;
            // For chunk 40, a saved slot naming chunk 8 can be followed, one naming 40 or 45
            // cannot. Skipping a link is not an error by itself: if no other link leads to the
            // missing chunk, chunk_usable rejects it at the end.
            if (!names_chunk(saved) || saved->sequence >= i || saved->sequence >= count ||
                state->buffers[saved->sequence].requested || state->links_followed >= count)
                continue;
            state->links_followed++;
            if (nrv_index_read_chunk(state, saved)) {
                result = -KNRV_ENOENT;
                break;
            }
            // Forces another round even if a later link of this one fails, so the loop never ends
            // with a read still in flight.
            issued = true;
        }
    }
    // A chunk that could not be read leaves the EB to the packet scan, as a missing one does.
    if (result == 0 && state->first_error) result = -KNRV_ENOENT;
    if (result == 0) {
        for (uint32_t i = 0; i < count; i++) {
            // Every chunk must be present and sound, because nothing has been applied yet and the
            // packet scan can still take over the whole EB.
            if (!chunk_usable(state, i)) return -KNRV_EINVAL;
        }
    }
    return result;
}

// Routes one index entry by opcode and then by LBA. User data, PPS or VSU and VBM entries go on as
// whole runs; notes must be read from the EB, as the index holds only their place. A kind for
// which the scan has no hook is passed over with 0.
int nrv_index_entry_apply(nrv_log_scan* scan, tessela_channel* channel, nv_addr at, uint8_t opcode, uint64_t lba,
                          uint32_t count) {
    nrv_log* log = scan->reader.log;
    const nrv_log_scan_ops* ops = scan->ops;
    const uint32_t P = log->geometry.packet_bytes;
    auto add_run = [&]() -> int {
        if (!scan->run_ops || !scan->run_ops->add_run) return -KNRV_EINVAL;
        return scan->run_ops->add_run(scan, at, opcode, lba, count);
    };
    switch (nrv_log_opcode_class(opcode)) {
    case NRV_OP_CKPT_BEGIN:
    case NRV_OP_FORMAT_STAMP:
    case NRV_OP_MD_HEADER:
    case NRV_OP_MD_PAGE:
    case NRV_OP_CKPT_END:
    case NRV_OP_PACKET_OPAQUE:
    case NRV_OP_PACKET_SINGLE: return 0;
    case NRV_OP_USER: return ops->data ? add_run() : 0;
    case NRV_OP_SYSTEM: break;
    default:
        knrv_print(NRV_MSG_INDEX_OPCODE, KNRV_LEVEL_ERROR, tessela_channel_name(channel), (unsigned)opcode,
                   (int)nv_addr_eb(at), (int)nv_addr_offset(at));
        // nrv_index_scan answers this error with the packet scan of the EB.
        return -KNRV_EINVAL;
    }
    if (nrv_slba_is_pps_or_vsu(lba)) return ops->data ? add_run() : 0;
    if (nrv_slba_is_vbm(lba)) return ops->vbm_page ? add_run() : 0;
    // One buffer of the log is reused for every note, so a hook's bytes last only until the next
    // read.
    uint8_t* note = (uint8_t*)log->page_buffer;
    // Each packet of the entry is a note of its own.
    for (uint32_t k = 0; k < count; k++) {
        const nv_addr here = at + (uint64_t)k * P;
        const uint64_t l = lba + k;
        int rc = 0;
        if (nrv_slba_is_leb_record(l) && ops->leb_record) {
            rc = nrv_log_read_bytes(log, nv_addr_eb(here), nv_addr_offset(here), note, NRV_NOTE_BYTES, 0);
            if (rc == 0) ops->leb_record(scan, note, here);
        } else if (nrv_slba_is_atomic_note(l) && ops->atomic_note) {
            rc = nrv_log_read_bytes(log, nv_addr_eb(here), nv_addr_offset(here), note, NRV_ATOMIC_NOTE_BYTES, 0);
            if (rc == 0) rc = ops->atomic_note(scan, note, here);
        } else if (nrv_slba_is_trim_note(l) && ops->trim_note) {
            rc = nrv_log_read_bytes(log, nv_addr_eb(here), nv_addr_offset(here), note, P, 0);
            if (rc == 0) rc = ops->trim_note(scan, note, here);
        } else if (nrv_slba_is_erase_note(l) && ops->erase_note) {
            rc = nrv_log_read_bytes(log, nv_addr_eb(here), nv_addr_offset(here), note, P, 0);
            if (rc == 0) {
                nrv_erase_note n{};
                nrv_erase_note_copy(note, &n, false);
                rc = ops->erase_note(scan, &n);
            }
        }
        // Stops at the first failure; packets of the entry handled before it stay applied.
        if (rc) return rc;
    }
    return 0;
}

// Cuts the part of an entry that falls in the EB's atomic hole and applies what lies before and
// after it. The offset must not be below the header area; nrv_index_apply ensures that.
int nrv_index_entry(nrv_log_scan* scan, tessela_channel* channel, uint16_t eb, uint32_t offset, uint8_t opcode,
                    uint64_t lba, uint32_t count) {
    nrv_log* log = scan->reader.log;
    const nrv_atomic_hole* hole = nrv_leb_atomic_hole(&log->leb_table[eb]);
    if (!hole || offset >= hole->end_offset)
        return nrv_index_entry_apply(scan, channel, nv_addr_make(eb, offset), opcode, lba, count);
    const uint32_t H = log->geometry.header_area, P = log->geometry.packet_bytes;
    const uint32_t k = (offset - H) / P;
    if (k < hole->first_packet) {
        // With a hole of packets 10 up to but excluding 14 and an entry of 10 packets at packet 8,
        // before is 2. The tail test then sees 18 > 14, skips 6 and applies the last 4 packets
        // from lba + 6 at the hole's end.
        const uint32_t before = hole->first_packet - k < count ? hole->first_packet - k : count;
        const int rc = nrv_index_entry_apply(scan, channel, nv_addr_make(eb, offset), opcode, lba, before);
        if (rc) return rc;
    }
    if ((uint64_t)k + count > hole->end_packet) {
        // Cannot go negative as long as end_offset and end_packet name the same place, since
        // entries starting at or after end_offset were applied whole above.
        const uint32_t skip = hole->end_packet - k;
        return nrv_index_entry_apply(scan, channel, nv_addr_make(eb, hole->end_offset), opcode, lba + skip,
                                     count - skip);
    }
    return 0;
}

int nrv_index_apply(nrv_log_scan* scan, tessela_channel* channel, nrv_eb_index_state* state) {
    nrv_log* log = scan->reader.log;
    const uint16_t eb = state->eb;
    const uint32_t H = log->geometry.header_area, P = log->geometry.packet_bytes;
    // The direct routes into rmap and rsort bypass nrv_index_entry and the scan's hooks, so they
    // are allowed only when there is no hole to cut out and no active filter.
    const bool fast = scan->ops->data && !nrv_leb_atomic_hole(&log->leb_table[eb]) && !scan->filter_active;
    bool use_rmap = fast && log->rmap;
    bool use_rsort = fast && log->rsort;
    const uint32_t count = state->index.chunk_count;
    if (log->rsort) {
        uint64_t entries = 0;
        for (uint32_t i = 0; i < count; i++) entries += state->buffers[i].header.count;
        // Each entry adds at most one range, so the sum of the header counts is enough. When the
        // room cannot be had, what the map holds is finished first and the entries of this EB take
        // the hook route.
        if (nrv_rsort_reserve(log->rsort, entries)) {
            const int rc = finish_rebuild_map(scan);
            if (rc) return rc;
            use_rsort = false;
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        const nrv_index_chunk_buffer* b = &state->buffers[i];
        const uint8_t* entries = b->data + EB_CHUNK_HEADER_BYTES;
        // The position starts again at 0 in each chunk. Entries before the first marker count from
        // there, and those starting below the header area are dropped.
        uint64_t o = 0;
        bool marked = false;
        uint32_t marked_count = 0;
        for (uint32_t e = 0; e < b->header.count; e++) {
            const uint64_t v = nrv_get64(entries + (size_t)e * EB_CHUNK_ENTRY_BYTES);
            const uint8_t top = (uint8_t)(v >> 56);
            if (top == EB_ENTRY_MARKER) {
                // A marker describes no packet: its low 32 bits set the position, and bits 32 to
                // 47 give the packet count for the entry that follows.
                o = (uint32_t)v;
                marked = true;
                marked_count = (uint32_t)(v >> 32) & 0xFFFFu;
                continue;
            }
            uint8_t opcode = top;
            uint32_t n = marked ? marked_count : 1;
            // A top byte from 1 to 0x7F is a run length less one, so 3 means 4 packets, and it
            // overrides a marker's count. Otherwise the byte is the opcode itself, with the
            // marker's count or 1.
            if (top > 0 && top < 0x80) {
                opcode = EB_ENTRY_RUN_OPCODE;
                n = top + 1u;
            }
            marked = false;
            const uint64_t lba = v & EB_ENTRY_LBA_MASK;
            const uint64_t start = o;
            // The position advances by the full length before anything is dropped or shortened, so
            // later entries keep their right offsets.
            o += (uint64_t)n * b->header.packet_bytes;
            // Entries outside the data area are not the EB's packets.
            if (start >= state->index_offset || start < H) continue;
            // A run reaching past the data area is shortened: with 10000 bytes left and packets of
            // 4608, a run of 5 becomes 2. The test above keeps the subtraction from going below
            // zero.
            const uint64_t fit = (state->index_offset - start) / P;
            if (n > fit) n = (uint32_t)fit;
            if (n == 0) continue;
            const uint32_t packet = (uint32_t)((start - H) / P);
            if (nrv_log_opcode_class(opcode) == NRV_OP_USER && lba < NRV_USER_LBA_LIMIT) {
                if (use_rmap) {
                    const int rc = nrv_rmap_set_run(log->rmap, lba, n, eb, packet);
                    if (rc) return rc;
                    continue;
                }
                if (use_rsort) {
                    const nrv_mdtree_range r{lba, n};
                    // When rsort refuses the range, the map is finished and this same entry falls
                    // through to nrv_index_entry, so it is not lost.
                    if (nrv_rsort_add(log->rsort, &r, false, eb, packet) == 0) continue;
                    const int rc = finish_rebuild_map(scan);
                    if (rc) return rc;
                    use_rsort = false;
                }
            }
            const int rc = nrv_index_entry(scan, channel, eb, (uint32_t)start, opcode, lba, n);
            if (rc) return rc;
        }
    }
    return 0;
}

int nrv_index_scan_eb(nrv_log_scan* scan, uint16_t eb, nrv_eb_index_state** state, bool read_flag) {
    nrv_log* log = scan->reader.log;
    tessela_channel* channel = log->channel;
    // Only makes sure that a state exists; the real buffers are sized once the index block has
    // given the chunk count.
    int rc = nrv_index_state_reserve(state, 1, 0);
    if (rc) return rc;
    nrv_eb_index_state* s = *state;
    s->channel = channel;
    s->log = log;
    s->eb = eb;
    s->read_flags = read_flag ? NRV_INDEX_READ_FLAG : 0;
    rc = nrv_index_read_block(channel, log, &s->block, eb, &s->index_offset, &s->index, read_flag);
    if (rc) return rc;
    // An index without chunks lists nothing: a closed EB holds packets, so the block is not to be trusted.
    if ((s->index.flags & EB_FOOTER_INCOMPLETE) || s->index.packets_per_chunk == 0 || s->index.chunk_count == 0)
        return -KNRV_ENOENT;
    rc = nrv_index_state_reserve(state, s->index.chunk_count,
                                 (uint32_t)s->index.packets_per_chunk * log->geometry.sector_size);
    if (rc) return rc;
    s = *state;
    eb_info* info = tessela_eb_info(channel, eb);
    // Set from the index block alone, before the chunks are read, so it remains even if the EB
    // then goes to the packet scan.
    if (info) info->indexed_packets = (uint32_t)s->index.packets_per_chunk * s->index.chunk_count;
    rc = nrv_index_read_chunks(s);
    if (rc) return rc;
    return nrv_index_apply(scan, channel, s);
}

int nrv_index_scan(nrv_log_scan* scan, uint16_t start_eb, nv_addr end, bool read_flag) {
    nrv_log* log = scan->reader.log;
    nrv_eb_index_state* state = nullptr;
    int rc = 0;
    uint32_t visited = 0;
    // The visit count ends the walk if the next_eb links form a loop; a link outside the log's
    // range ends it too.
    for (uint16_t eb = start_eb; nrv_log_eb_in_range(log, eb) && visited <= log->eb_count; visited++) {
        rc = nrv_vbm_filter_load(scan, eb);
        if (rc) break;
        rc = nrv_index_scan_eb(scan, eb, &state, read_flag);
        // These three errors mean that the index cannot be used, or that there is no memory for
        // it, and the EB is scanned packet by packet from its start. Any other error ends the
        // whole scan.
        if (rc == -KNRV_ENOENT || rc == -KNRV_ENOMEM || rc == -KNRV_EINVAL) {
            const nv_addr at = nv_addr_make(eb, 0);
            rc = nrv_log_file_begin(&scan->reader, &at, 0);
            if (rc) {
                knrv_print(NRV_MSG_SCAN_BEGIN_FAILED, KNRV_LEVEL_ERROR, nrv_log_scan_name(scan), rc);
                break;
            }
            scan->reader.stop_count = 0;
            rc = nrv_log_scan_range(scan, end);
            // Running out of entries is the normal end of the packet scan here, so the walk goes
            // on to the next EB.
            if (rc == -KNRV_ENOENT) rc = 0;
        }
        // The EB holding the end address is itself scanned before the walk stops.
        if (rc || eb == nv_addr_eb(end)) break;
        eb = log->leb_table[eb].next_eb;
    }
    // Every way out of the loop comes through here, so the state shared by all visited EBs is
    // released once.
    nrv_index_state_free(state);
    return rc;
}
