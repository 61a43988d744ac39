// The groomer's copy pipeline: the ring of slots over the EB being groomed, the reads of its valid
// packets (masked page reads within one NAND page, or a plain read of one run), their classification
// in issue order, the batched rewrites through the append point and their completions, which move the
// metadata map and the validity map to the new copies and free the slots in issue order.
#include <cstring>

#include "common/channel.h"
#include "media/groomer_internal.h"
#include "nand/chan_cmd.h"
#include "nand/eb_addr.h"
#include "nand/request.h"
#include "nand/request_submit.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_sgl.h"
#include "store/atomic_note.h"
#include "store/bdev.h"
#include "store/bio.h"
#include "store/inflight.h"
#include "store/log_entry.h"
#include "store/mdmap.h"
#include "store/validity_map.h"

namespace {

#define MSG_READ_NO_CTX "%s: groomer read cannot allocate ctx\n"
#define MSG_WRITE_NO_CTX "%s: groomer write cannot allocate ctx\n"
#define MSG_MAP_FAILED "%s: nrv_groomer_map_slots failed\n"
#define MSG_SUBMIT_FAILED "%s: norvan_make_request failed in %s.\n"
#define MSG_BAD_OPCODE "%s: Don't know how to handle opcode 0x%2.2x on %u, %u: 0x%x:0x%x\n"
#define MSG_READ_ECC "%s: groomer is unable to recover data due to an uncorrectable ECC @ %d+%d error len: %d\n"
#define MSG_CHANNEL_FAILED "%s: Groomer aborting due to channel failure.\n"
#define MSG_READ_EIO "%s: groomer is unable to read data due to -EIO @ %d+%d len: %d\n"
#define MSG_READ_OTHER "%s: groomer is unable to read data due to an unexpected error (%s) @ %d+%d len: %d\n"
#define MSG_WRITE_EIO "%s: groomer is unable to write data due to -EIO @ %d+%d len: %d\n"
#define MSG_WRITE_OTHER "%s: groomer is unable to write data due to an unexpected error (%s) @ %d+%d len: %d\n"
#define MSG_WRITE_OPCODE "%s: groomer write cannot handle opcode 0x%2.2x\n"
#define MSG_TRIM_NOTE "%s: Failed to update trim note @ %d,%d to %d,%d\n"
#define MSG_VERIFY "%s: Groomer verification failure - wrote %d, added %d\n"
#define MSG_ABORTING "%s: groomer aborting\n"

#define GROOM_REQ_URGENT 0x4ull      // TESSELA_REQ_COUNTED: the data path's urgent mark
#define GROOM_REQ_QUIET TESSELA_REQ_QUIET
#define GROOM_REQ_WRITE TESSELA_REQ_PACKET_ALIGN
// A trim note is a 16-byte head followed by 24-byte entries, each with its log position 16 bytes
// into the entry.
#define TRIM_NOTE_HEAD 16u
#define TRIM_ENTRY 24u
#define TRIM_NOTE_ENTRIES 16u
#define ATOMIC_NOTE_HEAD 16u
#define ATOMIC_NOTE_ENTRY 24u

// Write classes: which packets form runs, may share a request and are checked against writes in flight.
#define WC_RUNS 0x01u
#define WC_SHARED 0x02u
#define WC_INFLIGHT 0x04u
#define WC_DITCH 0x80u
struct write_class {
    uint8_t opcode;
    // The range is half open: first belongs to the class, end does not.
    uint64_t first;
    uint64_t end;
    uint32_t flags;
};
// The flags decide how build_writes treats a packet. 0x07 lets it join a run, share a request and
// be checked against writes in flight; 0x05 gives each run a request of its own. The last row has
// no flags, so its packets are written singly, each in its own request.
const write_class write_classes[] = {
    {NRV_OP_USER, 0, NRV_USER_LBA_LIMIT, 0x87},
    {NRV_OP_SYSTEM, NRV_SLBA_PPS, NRV_SLBA_INFO_RECORD_IDS, 0x07},
    {NRV_OP_SYSTEM, NRV_SLBA_VSU_DESCRIPTORS, NRV_SLBA_EB_INDEX_TAG, 0x07},
    {NRV_OP_SYSTEM, NRV_SLBA_VBM, NRV_SLBA_PPS, 0x05},
    {0, 0, 1ull << 56, 0x00},
};
// class_of searches the rows before row 4 and returns 4 when none of them matches, so kClassOther
// must stay the index of the last row.
constexpr uint32_t kClassUser = 0, kClassOther = 4;
// The metadata map's invalidation argument: the class of the change, as the write path passes it.
#define GROOM_INVAL_USER 2u
#define GROOM_INVAL_SYSTEM 4u
struct groom_inval_arg {
    uint32_t write_class;
    LIST_ENTRY list;
};

uint32_t class_of(const groom_slot& s) {
    for (uint32_t i = 0; i < kClassOther; i++) {
        const write_class& c = write_classes[i];
        if (s.opcode == c.opcode && s.lba >= c.first && s.lba < c.end) return i;
    }
    return kClassOther;
}

const char* err_text(int rc) { return knrv_errno_table[knrv_errno_index(rc)].symbol; }

// Testing lba >= first before subtracting keeps the difference from wrapping, and no sum of first
// and count is formed that could overflow.
bool in_span(uint64_t lba, uint64_t first, uint64_t count) { return lba >= first && lba - first < count; }
bool is_trim_note(uint64_t lba) { return in_span(lba, NRV_SLBA_TRIM_NOTE, 16); }
bool is_atomic_note(uint64_t lba) { return in_span(lba, NRV_SLBA_ATOMIC_NOTE, 16); }

const char* name_of(const nrv_groomer* g) {
    return g->log->owner ? nrv_bdev_name(g->log->owner) : g->log->name;
}

// Slot numbers wrap at slots. A slot is passed by first_free, next_read, first_valid, next_write
// and last_free in that order, so the distance between two of these positions is the number of
// slots at that stage.
uint32_t inc(const nrv_groomer* g, uint32_t i) { return i + 1 == g->slots ? 0 : i + 1; }
uint32_t add(const nrv_groomer* g, uint32_t i, uint32_t n) { return (i + n) % g->slots; }
// Adding slots before subtracting keeps the unsigned value from wrapping: with 8 slots, from 6 to
// 2 is (2 + 8 - 6) % 8 = 4. Equal positions give 0, so a full circle cannot be told from an empty
// one.
uint32_t dist(const nrv_groomer* g, uint32_t from, uint32_t to) { return (to + g->slots - from) % g->slots; }
// One slot is kept unused so that first_free == last_free can mean empty. With 8 slots, last_free
// 6 and first_free 2, four slots are taken and 8 - 1 - 4 = 3 are free.
uint32_t free_slots(const nrv_groomer* g) { return g->slots - 1 - dist(g, g->last_free, g->first_free); }
// Counts the classified slots not yet built into a write, dropped ones included.
uint32_t ready_slots(const nrv_groomer* g) { return dist(g, g->next_write, g->first_valid); }
uint8_t* slot_data(const nrv_groomer* g, uint32_t i) {
    return g->slot_buffer + (size_t)i * g->log->geometry.packet_bytes;
}

groom_io* io_at(LIST_ENTRY* link) { return KNRV_CONTAINER(link, groom_io, link); }
// Inverse of groom_io_of: steps back over GROOM_IO_OFFSET and the 8 bytes ahead of the body to the
// bio area, then to the ioctx that holds it. Both functions must change together.
tessela_request* request_of_io(groom_io* io) {
    norvan_ioctx* ioctx = KNRV_CONTAINER((norvan_bio_area*)((uint8_t*)io - GROOM_IO_OFFSET - sizeof(uint64_t)),
                                         norvan_ioctx, bio);
    return ioctx->request;
}

// Either cause stops new reads and writes, but requests already submitted must still complete
// before the copy can end.
bool halted(const nrv_groomer* g) { return groomer_log_failed(g) || g->aborting; }

// The decision rests on the ring positions and lists as they are at the call, so a change meant to
// wake the thread has to be stored first.
void wake_thread(nrv_groomer* g) {
    if (!g->awake && groomer_has_work(g)) knrv_cv_broadcast(&g->wake);
}

// Classification runs under the engine's lock, so the failure is noted here and
// groomer_fail_pending acts on it after the read callback has released the lock.
void fail_later(nrv_groomer* g) { g->fail_log = 1; }

// Pages of 4 KiB that a byte range of the slot buffer touches.
uint32_t pages_of(const uint8_t* start, uint32_t bytes) {
    if (!bytes) return 0;
    // b is the last byte, not the one past it. A range of 0x200 bytes that starts 0xF00 into a
    // page ends at 0x10FF, in the next page, and counts as 2.
    const uintptr_t a = (uintptr_t)start, b = a + bytes - 1;
    return (uint32_t)((b >> 12) - (a >> 12) + 1);
}

// Maps slots [from, from + count) of the ring, less the first slot's head trim and the last one's tail
// trim, into the request's list; two pieces when the range wraps.
int map_slots(nrv_groomer* g, tessela_request* rq, uint32_t from, uint32_t count, uint32_t head, uint32_t tail) {
    const uint32_t packet = g->log->geometry.packet_bytes;
    uint32_t first = from, left = count;
    bool at_start = true;
    while (left) {
        // The piece ends at the end of the buffer or of the range, whichever is nearer. With 10
        // slots, from 8 and count 5, the pieces are slots 8 to 9 and then 0 to 2.
        uint32_t n = g->slots - first < left ? g->slots - first : left;
        uint8_t* at = slot_data(g, first);
        uint32_t bytes = n * packet;
        if (at_start) {
            at += head;
            bytes -= head;
        }
        // The piece that uses up what is left is the last one and carries the tail trim; without a
        // wrap, one piece takes both trims.
        if (n == left) bytes -= tail;
        // When the second piece fails, the first stays in the list. Both callers then give up on
        // the request: launch_read frees it and add_slots aborts the copy.
        const int rc = knrv_sgl_map_buffer(rq->sgl, at, bytes);
        if (rc < 0) {
            knrv_print("%s: sgl map failed: %s: %d %d %p %d\n", KNRV_LEVEL_ERROR, name_of(g), err_text(rc),
                       (int)g->page_budget, (int)pages_of(at, bytes), (void*)at, (int)bytes);
            return rc;
        }
        at_start = false;
        left -= n;
        first = add(g, first, n);
    }
    return 0;
}

// ---- Reads ----

void read_error(nrv_groomer* g, tessela_request* rq, int status) {
    const char* name = name_of(g);
    g->command_error = status;
    const int eb = rq->leb, offset = (int)rq->offset, length = (int)rq->size;
    if (status == -KNRV_EUNCORRECTABLEECC) {
        // Attempts below 4 are sent with the quiet flag and stay silent here as well, so that a
        // packet which a later attempt can still read raises no message.
        if (g->attempt == 4) knrv_print(MSG_READ_ECC, KNRV_LEVEL_ERROR, name, eb, offset, length);
    } else if (status == -KNRV_EINVAL) {
        g->read_done = 1;
        groomer_abort(g);
    } else if (status == -KNRV_EIO && tessela_channel_failed(g->log->channel)) {
        // A failed channel concerns more than this EB, so grooming as a whole is switched off
        // along with this copy.
        knrv_print(MSG_CHANNEL_FAILED, KNRV_LEVEL_ERROR, name);
        groomer_abort(g);
        knrv_atomic_store_relaxed(&g->gc->enabled, 0u);
    } else if (status == -KNRV_EIO) {
        // Such an error ends neither the copy nor grooming: the read callback drops the slots of
        // this read and the rest of the EB goes on.
        knrv_print(MSG_READ_EIO, KNRV_LEVEL_ERROR, name, eb, offset, length);
    } else {
        knrv_print(MSG_READ_OTHER, KNRV_LEVEL_ERROR, name, err_text(status), eb, offset, length);
    }
}

// A trim note keeps the log positions it names: entries that had their own (0) get the note's old one.
void fix_trim_note(nrv_groomer* g, uint8_t* packet, const groom_slot& s) {
    nrv_trim_entry entries[TRIM_NOTE_ENTRIES];
    nrv_trim_note note{0, 0, 0, entries, TRIM_NOTE_ENTRIES};
    // A note that does not decode is left as it was read.
    if (trim_note_from_media(&note, packet, g->log->geometry.packet_bytes) < 0) return;
    // An entry with position 0 refers to the place of the note itself, which the rewrite changes.
    // The old place is therefore put into the slot buffer before the slot can be written; for
    // entry 2 it lands at byte 16 + 2 * 24 + 16 = 80.
    const uint64_t position = nrv_log_pos_make(g->log->leb_table[g->eb].sequence, s.source_packet);
    for (uint32_t i = 0; i < note.count; i++)
        if (entries[i].position == 0) nrv_put64(packet + TRIM_NOTE_HEAD + i * TRIM_ENTRY + 16, position);
}

// One entry is enough to keep the note: its EB must still carry the sequence number recorded in
// the note and be open for writing or closed.
bool atomic_note_live(nrv_groomer* g, const uint8_t* packet) {
    nrv_log* log = g->log;
    if (!log->desc.atomic_writes) return false;
    for (uint32_t i = 0; i < NRV_ATOMIC_NOTE_MAX_ENTRIES; i++) {
        const uint8_t* e = packet + ATOMIC_NOTE_HEAD + i * ATOMIC_NOTE_ENTRY;
        const uint64_t sequence = nrv_get64(e);
        const uint16_t eb = nrv_get16(e + 20);
        // The range test has to come before the table is indexed with an EB number taken from the
        // media. A sequence that differs from the EB's present one no longer speaks for the note.
        if (!sequence || !nrv_log_eb_in_range(log, eb) || log->leb_table[eb].sequence != sequence) continue;
        const int func = knrv_atomic_load(&log->leb_table[eb].func_state.value);
        if (func == NRV_LEB_FUNC_WRITING || func == NRV_LEB_FUNC_CLOSED) return true;
    }
    return false;
}

// The flag keeps the note out of the writes, and clearing the validity bit retires the source
// copy, which would otherwise still count as a valid packet of the EB.
void drop_note(nrv_groomer* g, groom_slot& s) {
    s.dropped = 1;
    nrv_log_mark_valid(g->log, 0, g->eb, s.source_packet, 1);
}

void bad_opcode(nrv_groomer* g, tessela_request* rq, uint32_t i, const uint8_t* data) {
    const char* name = name_of(g);
    const groom_slot& s = g->slot_records[i];
    knrv_print(MSG_BAD_OPCODE, KNRV_LEVEL_ERROR, name, (unsigned)data[0], (unsigned)g->eb, (unsigned)s.source_packet,
               (unsigned)(s.lba >> 32), (unsigned)s.lba);
    tessela_leb_pos pos{};
    tessela_leb_offset_split(g->log->channel, tessela_leb_addr_make(rq->leb, rq->offset), &pos);
    knrv_print("%s: nv_addr = %u:%u -> %u:%u:%u (%u:%u:%u).\n", KNRV_LEVEL_ERROR, "nrv_groomer_read_callback",
               (unsigned)rq->leb, (unsigned)rq->offset, (unsigned)pos.leb, (unsigned)pos.page, (unsigned)pos.offset,
               (unsigned)g->last_read.leb, (unsigned)g->last_read.page, (unsigned)g->last_read.offset);
    char line[600];
    int used = knrv_snprintf(line, sizeof(line), "%s(%p): valid mask ", name, (const void*)rq->packet_mask);
    // Plain reads may come without a mask, hence the test of the pointer. The bound on used leaves
    // room for two hex digits and the terminator in each pass.
    for (uint32_t b = 0; rq->packet_mask && b < CHAN_MASK_BITS / 8 && used < (int)sizeof(line) - 3; b++)
        used += knrv_snprintf(line + used, sizeof(line) - used, "%02x", rq->packet_mask[b]);
    knrv_debug_print("%s", line);
    used = knrv_snprintf(line, sizeof(line), "\nslot_data @ %p: ", (const void*)data);
    for (uint32_t b = 0; b < 520 && used < (int)sizeof(line) - 3; b++)
        used += knrv_snprintf(line + used, sizeof(line) - used, "%02x", data[b]);
    knrv_debug_print("%s", line);
    // The errors and read_done are set before the abort because groomer_abort runs the state
    // machine on them at once.
    g->read_launch_error = g->command_error = -KNRV_EINVAL;
    g->read_done = 1;
    groomer_abort(g);
    fail_later(g);
}

// Classifies slots [from, to) in issue order: headers parsed, runs of consecutive LBAs found, notes
// kept or dropped.
void classify(nrv_groomer* g, tessela_request* rq, uint32_t from, uint32_t to) {
    // The run state (open_run, expected_lba, expected_kind) lives in the engine and carries over
    // from one call to the next, so a run can continue across reads. This works because the calls
    // cover the ring in issue order without gaps.
    for (uint32_t i = from; i != to; i = inc(g, i)) {
        groom_slot& s = g->slot_records[i];
        if (s.dropped) {
            // A dropped slot breaks the run, and open_run moves past it so that it is not held
            // back.
            g->expected_kind = 0;
            g->open_run = inc(g, i);
            continue;
        }
        uint8_t* data = slot_data(g, i);
        const nrv_packet_header h = nrv_packet_header_decode(data);
        s.lba = h.lba;
        const uint8_t kind = nrv_log_opcode_class(h.opcode);
        if (kind == NRV_OP_USER || kind == NRV_OP_SYSTEM) {
            // The opcode in the buffer is replaced by its class as well, so the copy goes to the
            // media with the same opcode that the slot record has.
            data[NRV_HDR_OFF_OPCODE] = kind;
            s.opcode = kind;
        } else {
            s.opcode = h.opcode;
            bad_opcode(g, rq, i, data);
            s.dropped = 1;
            g->expected_kind = 0;
            g->open_run = inc(g, i);
            continue;
        }
        uint32_t run_kind = 0;
        if (kind == NRV_OP_USER) {
            run_kind = NRV_OP_USER;
        } else if (in_span(h.lba, NRV_SLBA_PPS, 0x20000)) {
            run_kind = NRV_OP_SYSTEM | 1;   // a run never passes from one range into the other
        } else if (in_span(h.lba, NRV_SLBA_VBM, 0x1000000)) {
            run_kind = NRV_OP_SYSTEM | 2;
        } else if (is_trim_note(h.lba)) {
            // Without persisted trim bitmaps no trim is covered yet: every note is still needed.
            fix_trim_note(g, data, s);
        } else if (is_atomic_note(h.lba)) {
            if (!atomic_note_live(g, data)) drop_note(g, s);
        }
        if (run_kind) {
            // Both the LBA and the kind must match to go on with the run; otherwise this slot
            // opens a new one.
            if (!(h.lba == g->expected_lba && g->expected_kind == run_kind)) g->open_run = i;
            g->expected_lba = h.lba + 1;
            g->expected_kind = run_kind;
        } else {
            // A packet without a run kind has nothing to wait for, so the slots up to and
            // including it may be written.
            g->expected_kind = 0;
            g->open_run = inc(g, i);
        }
    }
    g->first_valid = to;
    // The last run may go on in the next read, so it is held back. If slots 4 to 7 hold LBAs 100,
    // 101, 200 and 201, first_valid becomes 8 but write_limit stays at 6 until it is known whether
    // 202 follows.
    g->write_limit = g->expected_kind ? g->open_run : to;
    // With reading over and no slot left to classify, nothing can extend the last run, so it is
    // released.
    if (g->read_done && to == g->first_free) g->write_limit = to;
}

int launch_read(nrv_groomer* g, uint32_t from, uint32_t to) {
    nrv_log* log = g->log;
    tessela_channel* channel = log->channel;
    const uint32_t count = dist(g, from, to);
    const groom_slot& first = g->slot_records[from];
    const uint32_t last = add(g, from, count - 1);
    const uint16_t head = first.head_trim, tail = g->slot_records[last].tail_trim;
    // The allocation may wait, so the lock is given up for it and for the mapping. Older reads can
    // complete in the meantime, which is why the reads list is looked at afresh once the lock is
    // held again.
    knrv_spin_unlock(&g->lock);
    norvan_ioctx* ioctx = tessela_request_alloc(channel, TESSELA_ALLOC_WAIT);
    tessela_request* rq = ioctx ? ioctx->request : nullptr;
    int rc = rq ? 0 : -KNRV_EIO;
    if (rq) {
        // One run of packets, whatever part of its first and last packet lies in this page, is a plain
        // read of its bytes.
        bool plain = true;
        // The read counts as plain when the source packets are consecutive, even if the first or
        // last one is cut by a trim.
        for (uint32_t i = 1; plain && i < count; i++)
            plain = g->slot_records[add(g, from, i)].source_packet == first.source_packet + i;
        // Three packets of 520 bytes with a head trim of 200 and a tail trim of 120 make 1560 -
        // 320 = 1240 bytes.
        const uint32_t bytes = count * log->geometry.packet_bytes - head - tail;
        if (plain) {
            rq->type = TESSELA_REQ_READ;
            rq->data_op = TESSELA_DATA_RAW;
            rq->leb = g->eb;
            rq->offset = log->geometry.header_area + first.source_packet * log->geometry.packet_bytes + head;
            rq->size = bytes;
            rq->packet_format = tessela_packet_format{log->geometry.header_area, log->geometry.index_area,
                                                      log->geometry.sector_size, log->geometry.packet_bytes};
        } else {
            // This call has to precede the mask loop, which counts its bits from the log_header of
            // the prepared request.
            rc = nrv_log_prepare_read(log, rq, g->eb, first.source_packet, head);
            // The bytes of the masked packets that the slots take.
            rq->size = bytes;
            uint8_t* mask = const_cast<uint8_t*>(rq->packet_mask);
            for (uint32_t i = 0; rc == 0 && i < count; i++) {
                // The mask is relative to log_header: packet 45 with a log_header of 32 is bit 13,
                // which is bit 5 of byte 1. A packet below log_header wraps to a huge number and
                // is left out by the limit test.
                const uint32_t bit = g->slot_records[add(g, from, i)].source_packet - (uint32_t)rq->log_header;
                if (bit < CHAN_MASK_BITS) mask[bit / 8] |= (uint8_t)(1u << (bit % 8));
            }
        }
        rq->flags |= TESSELA_REQ_GROOMER | (g->urgent ? GROOM_REQ_URGENT : 0) | (g->attempt < 4 ? GROOM_REQ_QUIET : 0);
        rq->callback = nrv_groomer_read_callback;
        if (rc == 0) rc = map_slots(g, rq, from, count, head, tail);
        if (rc == 0) rc = tessela_request_map_sgl(rq);
        if (rc < 0) knrv_print(MSG_MAP_FAILED, KNRV_LEVEL_ERROR, name_of(g));
    } else {
        knrv_print(MSG_READ_NO_CTX, KNRV_LEVEL_ERROR, name_of(g));
    }
    knrv_spin_lock(&g->lock);
    if (rc < 0) {
        // The request has not been queued yet, so it is freed here and no callback will run for
        // it.
        if (rq) tessela_request_free(rq);
        g->read_launch_error = -KNRV_EIO;
        g->read_done = 1;
        // The slots were filled for nothing: they are dropped and classified away.
        for (uint32_t i = from; i != to; i = inc(g, i)) g->slot_records[i].dropped = 1;
        g->next_read = to;
        // With no read in flight, the slots are classified here; the null request is not touched
        // because classify skips dropped slots first. Otherwise the newest read takes them over
        // and its completion classifies them, which keeps the issue order.
        if (knrv_list_empty(&g->reads))
            classify(g, nullptr, g->first_valid, to);
        else
            io_at(g->reads.Blink)->end_total = to;
        groomer_abort(g);
        return rc;
    }
    groom_io* io = groom_io_of(rq);
    memset(io, 0, sizeof(*io));
    io->engine = g;
    io->start = from;
    io->end = to;
    io->head_trim = head;
    io->tail_trim = tail;
    // A packet split over two pages is read again for its second part: it is classified by that read.
    g->next_read = tail ? last : to;
    // end covers the slots that this read fills, end_total those that its completion may classify.
    // For slots 3 to 5 with slot 5 split, end is 6 and end_total is 5.
    io->end_total = g->next_read;
    // The read must be on the list before it is submitted, since its callback may run at once and
    // decides by its place in the list.
    knrv_list_push_tail(&g->reads, &io->link);
    knrv_spin_unlock(&g->lock);
    // From here on the callback may already have run, so neither the request's state nor io is
    // used again.
    if (tessela_submit_request(rq) < 0) {
        knrv_print(MSG_SUBMIT_FAILED, KNRV_LEVEL_ERROR, name_of(g), "nrv_groomer_launch_read");
        groomer_dump(g);
    }
    knrv_spin_lock(&g->lock);
    return 0;
}

// Fills slots for the next read, runs of valid packets within one NAND page, and launches it. True at
// a page boundary (or when nothing is left to read).
bool read_more(nrv_groomer* g) {
    nrv_log* log = g->log;
    tessela_channel* channel = log->channel;
    const uint32_t packet = log->geometry.packet_bytes, h = log->geometry.header_area;
    // A repeated attempt reads one packet at a time, so that a bad packet does not cost its
    // neighbours.
    const uint32_t limit = g->attempt > 1 ? 1u : g->max_read_packets;
    const uint64_t base = (uint64_t)g->eb * log->vbits_per_eb;
    // With the cache format the EB has a lock of its own, which is held over the whole search so
    // that the validity bits looked up belong together.
    knrv_spinlock* eb_lock = nrv_log_cache_format(log) ? log->leb_table[g->eb].eb_lock : nullptr;
    if (eb_lock) knrv_spin_lock(eb_lock);
    uint32_t from = g->first_free;
    bool boundary = false;
    for (uint32_t runs = 0; runs < g->max_vbm_ranges && !boundary;) {
        if (g->next_packet >= g->eb_packets) {
            boundary = true;
            break;
        }
        const uint64_t skip = nrv_validity_find_set(log->vmap, base + g->next_packet, g->eb_packets - g->next_packet);
        const uint32_t p = g->next_packet + (uint32_t)skip;
        // A split packet continues if it is still the next valid one. If its bit was cleared
        // meanwhile, the search lands on a later packet.
        const bool continuing = g->incomplete != GROOM_SLOT_NONE && p == g->slot_records[g->incomplete].source_packet;
        if (g->incomplete != GROOM_SLOT_NONE && !continuing) {
            // The packet split over two pages was invalidated before its second part: abandoned.
            g->slot_records[g->incomplete].dropped = 1;
            // The abandoned slot is already in the ring and has to pass through it. With no read
            // in flight the positions are moved over it here, which also releases a run held back;
            // otherwise the newest read carries it along.
            g->next_read = g->first_free;
            if (knrv_list_empty(&g->reads)) {
                g->first_valid = g->write_limit = g->open_run = g->first_free;
                g->expected_lba = ~0ull;
                g->expected_kind = 0;
            } else {
                io_at(g->reads.Blink)->end_total = g->first_free;
            }
            g->incomplete = GROOM_SLOT_NONE;
            from = g->first_free;
        }
        if (p >= g->eb_packets) {
            g->next_packet = g->eb_packets;
            boundary = true;
            break;
        }
        uint32_t run = (uint32_t)nrv_validity_set_run(log->vmap, base + p,
                                                       limit < g->eb_packets - p ? limit : g->eb_packets - p);
        if (!run) break;
        // For a split packet, tail_trim holds the bytes still missing. If 200 of 520 bytes fitted
        // on the first page, tail_trim is 320 and already comes to 200.
        const uint32_t already = continuing ? packet - g->slot_records[g->incomplete].tail_trim : 0u;
        tessela_leb_pos pos{};
        // The second part of a split packet starts on the next page.
        if (tessela_leb_offset_split(channel, tessela_leb_addr_make(g->eb, h + p * packet + already), &pos) < 0) {
            g->next_packet = g->eb_packets;
            boundary = true;
            break;
        }
        // The page of the first packet found after groomer_pump cleared last_read_set is the one
        // to stay in. Nothing has been taken for the packet on the new page, so the next call
        // finds it again.
        if (g->last_read_set && (pos.leb != g->last_read.leb || pos.page != g->last_read.page)) {
            boundary = true;
            break;
        }
        g->last_read = pos;
        g->last_read_set = true;
        // The read begins with the second part of the split packet, in the slot its first part took.
        if (continuing && from == g->first_free) from = g->incomplete;
        const uint32_t page_bytes = tessela_leb_bank_page_bytes(channel, g->eb, pos.page);
        // Bytes left in the NAND page from this position on; an offset at or past the end leaves
        // none.
        uint32_t room = page_bytes > pos.offset ? page_bytes - pos.offset : 0u;
        uint32_t k = 0;
        for (; k < run && room; k++) {
            const bool second_part = continuing && k == 0;
            const uint32_t slot = second_part ? g->incomplete : g->first_free;
            // The second part of a split packet reuses its slot and needs no free one.
            if (!second_part && free_slots(g) == 0) break;
            groom_slot& s = g->slot_records[slot];
            const uint32_t need = second_part ? packet - already : packet;
            if (!second_part) {
                s = groom_slot{};
                s.source_packet = p + k;
                s.run_length = run - k;
                g->first_free = inc(g, g->first_free);
                g->slots_started++;
            } else {
                // The second read skips the bytes that the first one put into the slot and fills
                // the rest of it, so the packet ends up whole.
                s.head_trim = (uint16_t)already;
                s.tail_trim = 0;
                g->incomplete = GROOM_SLOT_NONE;
            }
            if (need <= room) {
                room -= need;
                continue;
            }
            // The packet does not fit: with 520 bytes needed and room for 200, the tail trim is
            // 320 and the slot waits as incomplete. k is not advanced, which brings next_packet
            // back to this packet.
            s.tail_trim = (uint16_t)(need - room);
            g->incomplete = slot;
            room = 0;
            break;
        }
        g->next_packet = p + k;   // a split packet is visited again for its second part
        if (g->incomplete == GROOM_SLOT_NONE && k < run && room) break;   // ring full
        runs++;
        if (!room) boundary = true;
        if (k < run && !room) break;
        // One run per read: the data path's masked reads of several runs of a page leave the
        // depacketizer's carry wrong for the read after them, so runs go as plain reads; a masked
        // read is used only for the two parts of a packet split over pages.
        if (g->incomplete == GROOM_SLOT_NONE) break;
    }
    if (eb_lock) knrv_spin_unlock(eb_lock);
    // A split slot is the one taken last, so when only its second part is read, from lies one
    // before first_free and the range is still not empty.
    const uint32_t to = g->first_free;
    if (from != to) launch_read(g, from, to);
    // A failed launch aborts the copy, and the test of halted then ends the caller's loop.
    return boundary || halted(g);
}

// ---- Writes ----

}  // namespace

// No mapping has been moved when this runs for a failed write, so the source packets remain the
// current copies. The caller holds the engine's lock.
void groomer_write_error(nrv_groomer* g, tessela_request* rq, int status) {
    const char* name = name_of(g);
    g->command_error = status;
    // Without space no copy can be placed, so grooming is switched off and the reason kept apart
    // in disabled_for_space.
    if (status == -KNRV_ENOSPC) {
        groomer_abort(g);
        knrv_atomic_store_relaxed(&g->gc->enabled, 0u);
        knrv_atomic_store_relaxed(&g->gc->disabled_for_space, 1u);
    } else if (status == -KNRV_EIO && tessela_channel_failed(g->log->channel)) {
        knrv_print(MSG_CHANNEL_FAILED, KNRV_LEVEL_ERROR, name);
        groomer_abort(g);
        knrv_atomic_store_relaxed(&g->gc->enabled, 0u);
    } else if (status == -KNRV_EIO) {
        knrv_print(MSG_WRITE_EIO, KNRV_LEVEL_ERROR, name, (int)rq->leb, (int)rq->offset, (int)rq->size);
    } else {
        knrv_print(MSG_WRITE_OTHER, KNRV_LEVEL_ERROR, name, err_text(status), (int)rq->leb, (int)rq->offset,
                   (int)rq->size);
    }
}

namespace {

// Takes a request from the pool and makes it the one being filled. An empty pool gives null and
// leaves filling as it is.
tessela_request* take_write(nrv_groomer* g) {
    LIST_ENTRY* link = knrv_list_pop_head(&g->free_writes);
    if (!link) return nullptr;
    groom_io* io = KNRV_CONTAINER(link, groom_io, pool_link);
    tessela_request* rq = request_of_io(io);
    // The ioctx and its list belong to the request for good, so both are saved before
    // tessela_request_init and put back after it.
    norvan_ioctx* ioctx = rq->ioctx;
    knrv_sgl* sgl = ioctx->sgl;
    tessela_request_init(rq);
    rq->pending = 1;   // a kept request is its own one-member chain again
    rq->ioctx = ioctx;
    rq->channel = g->log->channel;
    rq->sgl = sgl;
    sgl->num_entries = sgl->num_entries2 = 0;
    sgl->total = 0;
    ioctx->state = 0;
    memset(io, 0, sizeof(*io));
    io->engine = g;
    // -1 means that the runs have not been counted; groomer_request_valid_slots counts them on
    // first use.
    io->clusters = -1;
    io->start = io->end = io->end_total = g->next_write;
    g->filling = rq;
    g->filling_has_slots = false;
    g->page_budget = g->max_pages;
    return rq;
}

// This closes and queues the request; submit_ready sends it later without the lock. Being on both
// lists, it counts as in flight from now on, and its place in writes fixes the order in which
// slots are freed.
void submit_filling(nrv_groomer* g) {
    tessela_request* rq = g->filling;
    if (!rq) return;
    groom_io* io = groom_io_of(rq);
    nrv_log* log = g->log;
    // Slots passed over since the last one added are covered too and are freed with this write.
    io->end_total = g->next_write;
    rq->type = TESSELA_REQ_APPEND;
    rq->data_op = TESSELA_DATA_RAW_PACKETS;
    rq->size = io->packets * log->geometry.packet_bytes;
    rq->packet_format = tessela_packet_format{log->geometry.header_area, log->geometry.index_area,
                                              log->geometry.sector_size, log->geometry.packet_bytes};
    rq->callback = groomer_write_done;
    // The keep flag lets groomer_write_done put the request back into the pool.
    rq->flags |= TESSELA_REQ_KEEP | TESSELA_REQ_GROOMER | GROOM_REQ_WRITE | (g->urgent ? GROOM_REQ_URGENT : 0);
    io->id = ++g->writes_issued;
    knrv_list_push_tail(&g->writes, &io->link);
    knrv_list_push_tail(&g->ready, &io->pool_link);
    g->filling = nullptr;
    g->filling_has_slots = false;
}

// A slot that is not written: freed with the write that covers it, or at once with none in flight.
void pass_over(nrv_groomer* g, uint32_t i) {
    // w_dropped records the decision for the write side. dropped may still be set from outside for
    // slots from next_write on, but slots behind next_write have their fate settled.
    g->slot_records[i].w_dropped = 1;
    g->next_write = inc(g, i);
    if (g->filling && g->filling_has_slots) {
        groom_io_of(g->filling)->end_total = g->next_write;
    } else if (!knrv_list_empty(&g->writes)) {
        // The newest write in flight takes the slot over, since last_free must not pass slots of a
        // write that is still running.
        io_at(g->writes.Blink)->end_total = g->next_write;
    } else {
        g->last_free = g->next_write;
        // An empty request being filled must start behind the slot just freed.
        if (g->filling) groom_io_of(g->filling)->start = groom_io_of(g->filling)->end = g->next_write;
        wake_thread(g);
    }
}

// Adds count slots from next_write to the write being filled; false when the request is full first.
bool add_slots(nrv_groomer* g, uint32_t count, bool* full) {
    const uint32_t packet = g->log->geometry.packet_bytes;
    uint32_t fit = 0, pages = 0;
    // Three slots of 4160 bytes from a page boundary touch 2 pages each and cost 6 of the budget,
    // although together they span only 4 pages. A run that fits in part is cut, and the caller
    // sees full set.
    for (uint32_t n = 1; n <= count; n++) {
        const uint32_t i = add(g, g->next_write, n - 1);
        // Pages counted per slot, as the list gets one entry per piece of a page.
        const uint32_t p = pages + pages_of(slot_data(g, i), packet);
        if (p > g->page_budget) break;
        pages = p;
        fit = n;
    }
    *full = fit < count;
    if (!fit) return false;
    tessela_request* rq = g->filling;
    groom_io* io = groom_io_of(rq);
    // The caller tells this failure from a full request by asking halted.
    if (map_slots(g, rq, g->next_write, fit, 0, 0) < 0) {
        groomer_abort(g);
        return false;
    }
    g->page_budget -= pages;
    if (!g->filling_has_slots) {
        io->start = g->next_write;
        g->filling_has_slots = true;
    }
    const uint32_t head = g->next_write;
    for (uint32_t n = 0; n < fit; n++) {
        groom_slot& s = g->slot_records[add(g, head, n)];
        s.w_dropped = 0;
        // Each slot of the run links to the slot after its end, so a walk from one run to the next
        // needs no lengths.
        s.w_run_link = add(g, head, fit);
    }
    io->packets += fit;
    g->next_write = add(g, head, fit);
    io->end = io->end_total = g->next_write;
    if (g->page_budget == 0) *full = true;
    return true;
}

void build_writes(nrv_groomer* g) {
    nrv_log* log = g->log;
    // Without a request nothing can be built. The slots keep their place at next_write, and a
    // later pump goes on from there.
    if (!g->filling && !take_write(g)) return;
    // A run held back is released when it reaches write_hold or when no read can extend it.
    // Without the first condition a long run could fill the ring and leave no room for the reads
    // it waits for.
    if (dist(g, g->write_limit, g->first_valid) >= g->write_hold || g->copy_state == GROOM_COPY_READS_COMPLETE)
        g->write_limit = g->first_valid;
    const uint32_t limit = g->write_limit;
    while (g->next_write != limit && !halted(g)) {
        groom_slot& s = g->slot_records[g->next_write];
        if (s.dropped) {
            pass_over(g, g->next_write);
            continue;
        }
        const uint32_t row = class_of(s);
        const write_class& c = write_classes[row];
        uint32_t len = 1;
        // The run ends at a dropped slot, another class or opcode, a gap in the LBAs, the write
        // limit or GROOM_RUN_MAX. Classes without WC_RUNS keep a length of 1.
        for (uint32_t j = inc(g, g->next_write); (c.flags & WC_RUNS) && j != limit && len < GROOM_RUN_MAX;
             j = inc(g, j), len++) {
            const groom_slot& t = g->slot_records[j];
            if (t.dropped || class_of(t) != row || t.opcode != s.opcode || t.lba != s.lba + len) break;
        }
        // A class that may not share closes the request begun before it; the test after add_slots
        // then closes its own.
        if (!(c.flags & WC_SHARED) && g->filling_has_slots) {
            submit_filling(g);
            if (!take_write(g)) return;
        }
        if (c.flags & WC_INFLIGHT) {
            uint64_t distance = 0;
            const uint64_t overlap = nrv_inflight_overlap(&log->inflight, s.lba, len, &distance);
            if (overlap) {
                // A user write in flight holds newer data: the packets in front go, the overlap is dropped.
                if (distance == 0) {
                    // The overlap may reach past the run, but only slots of the run are dropped.
                    const uint64_t n = overlap < len ? overlap : len;
                    for (uint64_t k = 0; k < n; k++) {
                        g->slot_records[g->next_write].dropped = 1;
                        pass_over(g, g->next_write);
                    }
                    continue;
                }
                // The run is cut just before the overlap. For LBAs 100 to 107 with 103 and 104 in
                // flight, 100 to 102 are written first; the next pass starts at 103 and drops two,
                // and the one after it takes 105 to 107.
                len = (uint32_t)distance;
            }
        }
        bool full = false;
        if (!add_slots(g, len, &full)) {
            // Unless the copy was halted, the request had no room for even one slot, so it is
            // closed and the same run tried again in a new one.
            if (halted(g)) return;
            submit_filling(g);
            if (!take_write(g)) return;
            continue;
        }
        // With the pool empty the request is closed after this run; take_write then finds nothing
        // and ends the pass.
        if (full || !(c.flags & WC_SHARED) || knrv_list_empty(&g->free_writes)) {
            submit_filling(g);
            if (!take_write(g)) return;
        }
    }
    // A request without slots stays in filling for the next pass.
    if (g->filling_has_slots) submit_filling(g);
}

void submit_ready(nrv_groomer* g) {
    // The queue is moved to a local list under the lock, then sent without it, because
    // groomer_write_done takes the same lock. The writes list still holds these requests, so the
    // state machine does not take them for finished.
    LIST_ENTRY ready;
    knrv_list_init(&ready);
    knrv_list_splice_tail(&ready, &g->ready);
    knrv_spin_unlock(&g->lock);
    for (LIST_ENTRY* link; (link = knrv_list_pop_head(&ready)) != nullptr;) {
        tessela_request* rq = request_of_io(KNRV_CONTAINER(link, groom_io, pool_link));
        if (tessela_submit_request(rq) < 0) {
            knrv_print(MSG_SUBMIT_FAILED, KNRV_LEVEL_ERROR, name_of(g), "groomer_pump");
            groomer_dump(g);
        }
    }
    knrv_spin_lock(&g->lock);
}

// True when a batch is worth building or when nothing more will be read, so that the remainder is
// written however small it is.
bool write_more(nrv_groomer* g) {
    if (halted(g)) return false;
    if (g->copy_state == GROOM_COPY_READS_COMPLETE) return true;
    const uint32_t ready = ready_slots(g);
    // The first bound is the point at which the free slots no longer exceed one full read. With 64
    // slots and reads of 16 packets it is 47, and the third, 21, comes first; with reads of 50
    // packets it is 13.
    return ready >= g->slots - g->max_read_packets - 1 || ready >= g->slots / 3;
}

bool read_more_wanted(nrv_groomer* g) {
    if (halted(g) || g->read_done) return false;
    // Reading starts when a read of the largest size fits, so a run is not cut up for want of a
    // few slots.
    return free_slots(g) >= g->max_read_packets;
}

// Returns 0 or the map's result on success, a negative error, or 1 for an opcode it cannot place.
// held says that the caller already has the map's write lock and selects the variant that does not
// take it.
int write_run(nrv_groomer* g, const groom_slot& s, uint32_t count, uint16_t eb, uint32_t packet, bool held = false) {
    nrv_log* log = g->log;
    nrv_bdev* bdev = log->owner;
    if (s.opcode == NRV_OP_USER || class_of(s) != kClassOther) {
        groom_inval_arg inval{s.opcode == NRV_OP_USER ? GROOM_INVAL_USER : GROOM_INVAL_SYSTEM, {}};
        knrv_list_init(&inval.list);
        nrv_mdtree_range range{s.lba, count};
        uint64_t change = 0;
        if (!bdev || !bdev->mdtree) return -KNRV_EINVAL;
        return held ? nrv_mdtree_add_held(bdev->mdtree, &range, nrv_gpkt_make(log, eb, packet), &change, &inval)
                    : nrv_mdtree_add(bdev->mdtree, &range, nrv_gpkt_make(log, eb, packet), &change, &inval);
    }
    if (s.opcode == NRV_OP_SYSTEM) {
        // Notes and other system packets live by their validity bit: the old copy's goes.
        const int rc = nrv_log_mark_valid(log, 0, g->eb, s.source_packet, 1);
        if (rc < 0 && is_trim_note(s.lba))
            knrv_print(MSG_TRIM_NOTE, KNRV_LEVEL_ERROR, name_of(g), (int)g->eb, (int)s.source_packet, (int)eb, (int)packet);
        return rc;
    }
    knrv_print(MSG_WRITE_OPCODE, KNRV_LEVEL_ERROR, name_of(g), (unsigned)s.opcode);
    // 1 is kept apart from negative errors: groomer_write_done then aborts the copy without
    // failing the log.
    return 1;
}

bool source_live(const nrv_groomer* g, uint32_t slot) {
    const nrv_log* log = g->log;
    // The bitmap has vbits_per_eb bits for each EB, so the packet's bit is counted from the start
    // of its own EB.
    const uint64_t at = (uint64_t)g->eb * log->vbits_per_eb + g->slot_records[slot].source_packet;
    return nrv_validity_set_run(log->vmap, at, 1) == 1;
}

// The run of count slots from first, written at gpkt at. A source packet whose mapping was replaced
// after the copy was built (a trim, or a user write that completed first) has lost its validity bit:
// its LBA keeps that newer state and its copy is invalid at once. The map's changes clear those bits
// under its write lock, which this look and the move hold throughout, so no replacement lands between
// them.
struct live_run {
    nrv_groomer* g;
    uint32_t first, count;
    gpkt at;
};

int write_live_held(nrv_groomer* g, uint32_t first, uint32_t count, gpkt at) {
    nrv_log* log = g->log;
    // The run is split into live stretches and single dead packets. For five packets written at
    // 100 with the third one dead, 100 and 101 are mapped together, 102 is marked invalid, and 103
    // and 104 are mapped by a second call.
    for (uint32_t n = 0; n < count;) {
        uint32_t live = 0;
        while (n + live < count && source_live(g, add(g, first, n + live))) live++;
        if (live) {
            // Within a run the LBAs are consecutive, so the stretch is described by its first slot
            // and its length.
            const int rc = write_run(g, g->slot_records[add(g, first, n)], live, nrv_gpkt_eb(log, at),
                                     nrv_gpkt_packet(log, at), true);
            if (rc) return rc;
        } else {
            nrv_log_mark_valid(log, 0, nrv_gpkt_eb(log, at), nrv_gpkt_packet(log, at), 1);
            // The dead packet takes up one place in the write, so slot and position both move on
            // by one.
            live = 1;
        }
        n += live;
        at = nrv_gpkt_advance(log, at, live);
    }
    return 0;
}

int write_live(nrv_groomer* g, uint32_t first, uint32_t count, gpkt at) {
    nrv_log* log = g->log;
    const groom_slot& head = g->slot_records[first];
    // Packets outside the mapped classes have no mapping that could be replaced, so they need no
    // look under the lock. They are also never joined into runs, which is why the head slot alone
    // is enough.
    if (head.opcode != NRV_OP_USER && class_of(head) == kClassOther)
        return write_run(g, head, count, nrv_gpkt_eb(log, at), nrv_gpkt_packet(log, at));
    nrv_bdev* bdev = log->owner;
    if (!bdev || !bdev->mdtree) return -KNRV_EINVAL;
    live_run run{g, first, count, at};
    return nrv_mdtree_with_write_lock(
        bdev->mdtree,
        [](void* context) {
            live_run* r = static_cast<live_run*>(context);
            return write_live_held(r->g, r->first, r->count, r->at);
        },
        &run);
}

}  // namespace

// The groomer keeps its state for a request inside the request's own bio area, so it needs no
// allocation and lasts as long as the ioctx.
groom_io* groom_io_of(const tessela_request* request) {
    return reinterpret_cast<groom_io*>(request->ioctx->bio.body + GROOM_IO_OFFSET);
}

bool groomer_log_failed(const nrv_groomer* g) {
    return knrv_atomic_load(&g->log->state.value) == NRV_LOG_UNRECOVERABLE_ERROR;
}

// May be called repeatedly: the message appears once, and not at all for a preempted copy. The
// caller holds the engine's lock, since groomer_step reads the lists.
void groomer_abort(nrv_groomer* g) {
    if (!g->aborting && !g->preempted) knrv_print(MSG_ABORTING, KNRV_LEVEL_VERBOSE, name_of(g));
    g->aborting = 1;
    groomer_step(g);
}

void groomer_fail_pending(nrv_groomer* g) {
    // The exchange hands the mark to one caller, so the log is failed once for it. The read
    // callback calls this after unlocking.
    if (knrv_atomic_exchange(&g->fail_log, 0u)) nrv_log_set_failed(g->log, NRV_FAIL_ASSERT, NRV_GROOM_SOURCE, __LINE__);
}

// Requires that no read or write is in flight, because their records hold slot numbers that lose
// their meaning when the positions return to 0.
void groomer_reset_copy(nrv_groomer* g, uint16_t eb) {
    g->eb = eb;
    // With a batch of 1024 KiB and packets of 4160 bytes this gives 252 slots; the lines below
    // keep it within the allocation.
    g->slots = g->log->geometry.packet_bytes ? g->batch_kib * 1024u / g->log->geometry.packet_bytes : 0u;
    if (g->slots > g->slots_allocated) g->slots = g->slots_allocated;
    // The two extra slots are the one that stays unused and one that may be occupied while a full
    // read still fits.
    if (g->slots < g->max_read_packets + 2) g->slots = g->max_read_packets + 2 <= g->slots_allocated
                                                           ? g->max_read_packets + 2 : g->slots_allocated;
    // The hold is the number of packets that one write can take or that the ring can spare,
    // whichever is less. With 32 pages, packets of 4160 bytes, 64 slots and reads of 16, these are
    // 31 and 47, so the hold is 31.
    const uint32_t by_pages = g->max_pages * 4096u / (g->log->geometry.packet_bytes ? g->log->geometry.packet_bytes : 1u);
    const uint32_t by_ring = g->slots > g->max_read_packets + 1 ? g->slots - g->max_read_packets - 1 : 1u;
    g->write_hold = by_pages < by_ring ? by_pages : by_ring;
    g->first_free = g->next_read = g->first_valid = g->write_limit = g->next_write = g->last_free = 0;
    g->open_run = 0;
    g->incomplete = GROOM_SLOT_NONE;
    g->last_read_set = false;
    // Together with kind 0 this makes the first packet open a run.
    g->expected_lba = ~0ull;
    g->expected_kind = 0;
    g->slots_started = 0;
    g->next_packet = 0;
    g->read_done = 0;
    g->read_launch_error = 0;
    g->aborting = g->preempted = 0;
    g->copy_state = GROOM_COPY_READING;
    g->command_error = 0;
}

// Repeats until no transition applies, since one event can complete several stages: an abort with
// nothing queued or in flight goes from reading to done in a single call. It must run under the
// lock after each change that could end a stage.
void groomer_step(nrv_groomer* g) {
    const uint32_t before = g->copy_state;
    for (;;) {
        const uint32_t s = g->copy_state;
        if (s == GROOM_COPY_READING && (g->read_done || halted(g))) {
            g->copy_state = GROOM_COPY_READS_FINISHED;
        } else if (s == GROOM_COPY_READS_FINISHED && knrv_list_empty(&g->reads)) {
            g->copy_state = GROOM_COPY_READS_COMPLETE;
        } else if (s == GROOM_COPY_READS_COMPLETE && (g->first_valid == g->next_write || halted(g)) &&
                   !(g->filling && g->filling_has_slots) && knrv_list_empty(&g->ready)) {
            g->copy_state = GROOM_COPY_WRITES_ISSUED;
        } else if (s == GROOM_COPY_WRITES_ISSUED && knrv_list_empty(&g->writes)) {
            g->copy_state = GROOM_COPY_DONE;
        } else if (s > GROOM_COPY_DONE) {
            g->copy_state = GROOM_COPY_INVALID;
            break;
        } else {
            break;
        }
    }
    // The thread is woken for a change of state alone, after all transitions have been made.
    if (g->copy_state != before) wake_thread(g);
}

bool groomer_has_work(nrv_groomer* g) {
    if (g->flags & GROOM_FLAG_STOP) return true;
    // Without an EB in work, the reasons to wake are a change in the log's state or a new EB to
    // groom.
    if (g->log->gc_current_eb == NRV_EB_NONE) {
        const int state = knrv_atomic_load(&g->log->state.value);
        return state == NRV_LOG_AGENTS_QUIESCING || state == NRV_LOG_UNRECOVERABLE_ERROR || gc_has_groom_work(g->gc);
    }
    // A halted copy has nothing to do for the thread until the last request in flight has
    // completed; only then can it be wound up.
    if (halted(g)) return knrv_list_empty(&g->reads) && knrv_list_empty(&g->writes);
    return g->copy_state == GROOM_COPY_DONE || write_more(g) || read_more_wanted(g);
}

// Entered and left with the engine's lock held, though it is released on the way for allocations
// and submissions. Ring positions read before such a call may be stale after it.
void groomer_pump(nrv_groomer* g) {
    nrv_log* log = g->log;
    if (halted(g)) {
        groomer_step(g);
    } else {
        while (!g->read_done && free_slots(g) >= g->max_read_packets && !halted(g)) {
            // Clearing the flag opens the next NAND page; the inner loop then issues reads until
            // that page is finished.
            g->last_read_set = false;
            while (!read_more(g)) {
            }
            // A split packet still waiting for its second part keeps reading open.
            if (g->next_packet >= g->eb_packets && g->incomplete == GROOM_SLOT_NONE) {
                g->read_done = 1;
                // Reads that completed before reading was done left their open run held back.
                if (knrv_list_empty(&g->reads) && g->first_valid == g->first_free) g->write_limit = g->first_free;
                groomer_step(g);
                break;
            }
        }
    }
    // The pool grows on first use. The lock is dropped for each allocation, so the count is tested
    // again every time round.
    while (g->writes_total < g->writes_wanted) {
        knrv_spin_unlock(&g->lock);
        norvan_ioctx* ioctx = tessela_request_alloc(log->channel, TESSELA_ALLOC_WAIT);
        knrv_spin_lock(&g->lock);
        if (!ioctx) {
            knrv_print(MSG_WRITE_NO_CTX, KNRV_LEVEL_ERROR, name_of(g));
            groomer_abort(g);
            return;
        }
        groom_io* io = groom_io_of(ioctx->request);
        memset(io, 0, sizeof(*io));
        knrv_list_push_tail(&g->free_writes, &io->pool_link);
        g->writes_total++;
    }
    if (write_more(g) && (g->filling || !knrv_list_empty(&g->free_writes))) {
        // The reads are complete and each slot is already built or passed over, so just the state
        // has to move on.
        if (g->copy_state == GROOM_COPY_READS_COMPLETE && g->first_valid == g->next_write) {
            groomer_step(g);
            return;
        }
        // Client writes submitted from here on wait on the hold until the copies built below are queued:
        // one that the copies' in-flight check cannot see yet is queued, and written, after them.
        knrv_atomic_inc(&log->channel->hold_count);
        build_writes(g);
        submit_ready(g);
        // The hold is released without the lock, and not before submit_ready has sent the copies.
        knrv_spin_unlock(&g->lock);
        tessela_release_held_requests(log->channel);
        knrv_spin_lock(&g->lock);
        groomer_step(g);
    }
}

void nrv_groomer_read_callback(tessela_request* head, LIST_ENTRY* list) {
    (void)list;
    groom_io* io = groom_io_of(head);
    nrv_groomer* g = io->engine;
    // An error of the request itself comes before one reported for its chain.
    const int status = head->error ? head->error : head->chain_errno;
    knrv_spin_lock(&g->lock);
    if (status || halted(g)) {
        if (status && !halted(g)) read_error(g, head, status);
        // The range runs to end and so includes a split last slot, which end_total leaves out:
        // with half of it unread, the packet is lost even if its second part succeeds.
        for (uint32_t i = io->start; i != io->end; i = inc(g, i)) g->slot_records[i].dropped = 1;
    }
    // Only the oldest read may classify. For reads over slots 0 to 3, 4 to 7 and 8 to 11, if the
    // third finishes first, the second takes over end_total 12; the first then classifies 0 to 3,
    // and the second 4 to 11.
    if (g->reads.Flink == &io->link) {
        classify(g, head, g->first_valid, io->end_total);
    } else {
        io_at(io->link.Blink)->end_total = io->end_total;
    }
    knrv_list_remove(&io->link);
    wake_thread(g);
    groomer_step(g);
    knrv_spin_unlock(&g->lock);
    groomer_fail_pending(g);
}

void groomer_write_done(tessela_request* head, LIST_ENTRY* list) {
    (void)list;
    groom_io* io = groom_io_of(head);
    nrv_groomer* g = io->engine;
    nrv_log* log = g->log;
    const int status = head->error ? head->error : head->chain_errno;
    const uint32_t packet_bytes = log->geometry.packet_bytes;
    uint32_t accounted = 0;
    // This part runs without the engine's lock. The slots cannot be reused meanwhile, because
    // last_free passes them no earlier than the end of this function.
    if (status == 0 && head->offset >= log->geometry.header_area) {
        uint16_t eb = head->leb;
        // The append point chose the place, so the packet number comes from the completed offset:
        // with a header area of 8192 and packets of 4160 bytes, offset 20672 is packet 3.
        uint32_t packet = (head->offset - log->geometry.header_area) / packet_bytes;
        // The new copies are marked valid before the map points to them. The order also matters
        // for dead packets, whose bits write_live_held clears again afterwards.
        int rc = nrv_log_mark_valid(log, 1, eb, packet, io->packets);
        gpkt at = nrv_gpkt_make(log, eb, packet);
        for (uint32_t i = io->start; rc >= 0 && i != io->end_total;) {
            const groom_slot& s = g->slot_records[i];
            // A slot passed over was not written and takes no place in the write, so at does not
            // move.
            if (s.w_dropped) {
                i = inc(g, i);
                continue;
            }
            // A link back to the slot itself would give a distance of 0 and is read as the whole
            // ring.
            const uint32_t count = dist(g, i, s.w_run_link) ? dist(g, i, s.w_run_link) : g->slots;
            rc = write_live(g, i, count, at);
            if (rc == 1) {
                knrv_spin_lock(&g->lock);
                groomer_abort(g);
                knrv_spin_unlock(&g->lock);
                break;
            }
            if (rc < 0) {
                // The map and the media may now disagree, so the log is failed unless that has
                // happened already.
                if (!groomer_log_failed(g)) nrv_log_set_failed(log, NRV_FAIL_ASSERT, NRV_GROOM_SOURCE, __LINE__);
                break;
            }
            accounted += count;
            at = nrv_gpkt_advance(log, at, count);
            i = s.w_run_link;
        }
        if (accounted != io->packets)
            knrv_print(MSG_VERIFY, KNRV_LEVEL_ERROR, name_of(g), (int)accounted, (int)io->packets);
    }
    knrv_spin_lock(&g->lock);
    knrv_atomic_add(&g->gc->data_copied, (uint64_t)accounted * packet_bytes);
    g->writes_completed++;
    if (status) groomer_write_error(g, head, status);
    // Slots are freed in issue order. A write that completes ahead of an older one hands its
    // end_total to the write before it, which frees both ranges later.
    if (g->writes.Flink == &io->link) {
        g->last_free = io->end_total;
        wake_thread(g);
    } else {
        io_at(io->link.Blink)->end_total = io->end_total;
    }
    knrv_list_remove(&io->link);
    // The request goes back to the pool before the state is stepped, so a woken thread can build
    // with it.
    knrv_list_push_tail(&g->free_writes, &io->pool_link);
    groomer_step(g);
    knrv_spin_unlock(&g->lock);
}

// Gathers the request being filled, the queued ones and the idle ones, then frees them all.
// Submitted requests are on none of these and come back through groomer_write_done.
void groomer_release_writes(nrv_groomer* g) {
    if (g->filling) {
        knrv_list_push_tail(&g->free_writes, &groom_io_of(g->filling)->pool_link);
        g->filling = nullptr;
    }
    knrv_list_splice_tail(&g->free_writes, &g->ready);
    for (LIST_ENTRY* link; (link = knrv_list_pop_head(&g->free_writes)) != nullptr;) {
        tessela_request_free(request_of_io(KNRV_CONTAINER(link, groom_io, pool_link)));
        g->writes_total--;
    }
}

// The result is the number of runs, not of slots: a run of five, a slot passed over and a run of
// three give 2. The flag and the callback are checked before the count, since other requests do
// not carry this state.
uint32_t groomer_request_valid_slots(const tessela_request* request) {
    if (!request || !(request->flags & TESSELA_REQ_GROOMER) || !request->ioctx) return 0;
    groom_io* io = groom_io_of(request);
    nrv_groomer* g = io->engine;
    if (!g || request->callback != groomer_write_done) return 0;
    if (io->clusters < 0) {
        int32_t n = 0;
        for (uint32_t i = io->start; i != io->end_total;) {
            const groom_slot& s = g->slot_records[i];
            if (s.w_dropped) {
                i = inc(g, i);
                continue;
            }
            n++;
            i = s.w_run_link;
        }
        // Cached for later calls; take_write resets it when the request is used again.
        io->clusters = n;
    }
    return (uint32_t)io->clusters;
}

// The write-side fields are fixed once the write is built and stay so until it completes: the data path
// reads them without the engine's lock.
bool groomer_request_next_run(const tessela_request* request, uint32_t* cursor, groomer_run* run) {
    if (!groomer_request_valid_slots(request)) return false;
    groom_io* io = groom_io_of(request);
    nrv_groomer* g = io->engine;
    // The cursor is the slot at which the next run starts, or GROOMER_RUN_FIRST for the first
    // call. At the end the function returns false and leaves cursor and run as they were.
    uint32_t i = *cursor == GROOMER_RUN_FIRST ? io->start : *cursor;
    while (i != io->end_total && g->slot_records[i].w_dropped) i = inc(g, i);
    if (i == io->end_total) return false;
    const groom_slot& s = g->slot_records[i];
    run->lba = s.lba;
    run->opcode = s.opcode;
    run->packets = dist(g, i, s.w_run_link) ? dist(g, i, s.w_run_link) : g->slots;
    *cursor = s.w_run_link;
    return true;
}

// Drops packets whose source was invalidated before they were built into a write. Slots behind
// next_write are not touched; write_live_held sorts those out by validity bit at completion. No
// lock is taken here.
void groomer_invalidate_slots(nrv_groomer* g, uint32_t first, uint32_t count) {
    if (!g || g->next_write == g->first_free || !count) return;
    // The slot before first_free, which is the last one of the ring when first_free is 0.
    const uint32_t last_filled = g->first_free ? g->first_free - 1 : g->slots - 1;
    // The ring is filled in rising packet order, so the first and last slot show whether the range
    // can meet it at all.
    if (g->slot_records[g->next_write].source_packet >= first + count ||
        g->slot_records[last_filled].source_packet < first)
        return;
    for (uint32_t i = g->next_write; i != g->first_free; i = inc(g, i)) {
        groom_slot& s = g->slot_records[i];
        // For first 10 and count 5, packets 10 to 14 are dropped and the walk ends at 15 or above.
        // A slot marked while its read is still running keeps the mark, because classify skips
        // dropped slots.
        if (s.source_packet >= first + count) break;
        if (s.source_packet >= first) s.dropped = 1;
    }
}

void groomer_dump(nrv_groomer* g) {
    const int v = KNRV_LEVEL_VERBOSE;
    knrv_print("eb: %d command_error: %d\n", v, (int)g->eb, (int)g->command_error);
    knrv_print("state: %d\n", v, (int)g->copy_state);
    knrv_print("slots: %d next_read_slot: %d first_free_slot: %d last_free_slot: %d incomplete_slot: %d\n", v,
               (int)g->slots, (int)g->next_read, (int)g->first_free, (int)g->last_free, (int)g->incomplete);
    knrv_print("slots started: %d slots finished: %d\n", v, (int)g->slots_started, 0);
    knrv_print("last_read_phys_addr: (%4u:%4u:%5u) max_read_pkts: %d\n", v, (unsigned)g->last_read.leb,
               (unsigned)g->last_read.page, (unsigned)g->last_read.offset, (int)g->max_read_packets);
    // The value printed as aborting comes from halted, so it is 1 for a failed log too.
    knrv_print("next_write_slot: %d first_valid_slot: %d read_done: %d read_launch_error: %d aborting: %d\n", v,
               (int)g->next_write, (int)g->first_valid, (int)g->read_done, (int)g->read_launch_error,
               (int)halted(g));
    knrv_print("writes_issued: %ld writes_completed: %ld\n", v, (long)g->writes_issued, (long)g->writes_completed);
    // Both lists are printed oldest first, so the head entry is the one that holds back the slots
    // behind it.
    for (LIST_ENTRY* l = g->writes.Flink; l != &g->writes; l = l->Flink) {
        groom_io* io = io_at(l);
        knrv_print("write %p:\n", v, (void*)request_of_io(io));
        knrv_print("  start: %d end: %d end_write_slot_total: %d", v, (int)io->start, (int)io->end, (int)io->end_total);
        knrv_print("  logical_cluster_count: %d total_packets: %d my_id: %d\n", v, (int)io->clusters, (int)io->packets,
                   (int)io->id);
    }
    for (LIST_ENTRY* l = g->reads.Flink; l != &g->reads; l = l->Flink) {
        groom_io* io = io_at(l);
        knrv_print("read %p:\n", v, (void*)request_of_io(io));
        knrv_print("  start_read_slot: %d end_read_slot: %d end_slot_total: %d\n", v, (int)io->start, (int)io->end,
                   (int)io->end_total);
        knrv_print("  headtrim: %d tailtrim: %d\n", v, (int)io->head_trim, (int)io->tail_trim);
    }
}
