// The atomic-write recovery note: build, apply, write, copy.
#include "store/atomic_note.h"

#include <cstring>

#include "common/channel.h"
#include "nand/request.h"
#include "nand/request_submit.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "store/log_entry.h"

namespace {

// Keeps a small packet that names, per EB, the packets of an interrupted write.
// nrv_atomic_note_build walks the EB chain and leaves the packet in log->atomic_note, and
// nrv_atomic_note_write appends it and gives its memory back. nrv_atomic_note_apply goes the other
// way and turns a note's entries into holes in the EB table. The layout is a 16-byte head with the
// entry count at byte 10, then entries of 24 bytes, so two entries fill the 64 bytes exactly.
#define NOTE_HEAD_BYTES 16u
#define NOTE_ENTRY_BYTES 24u

// In the packet, sequence sits at byte 0 of an entry, first at 8, last at 12 and eb at 20;
// put_entry zeroes the bytes between. Both packet numbers are inclusive.
struct note_entry {
    uint64_t sequence;
    uint32_t first;
    uint32_t last;
    uint16_t eb;
};

// These helpers go through memcpy so that p needs no alignment; values are in the machine's own
// byte order.
uint16_t get_u16(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }
uint32_t get_u32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
uint64_t get_u64(const uint8_t* p) { uint64_t v; memcpy(&v, p, 8); return v; }
void put_u16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void put_u32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put_u64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

note_entry entry_at(const uint8_t* note, uint32_t i) {
    const uint8_t* e = note + NOTE_HEAD_BYTES + i * NOTE_ENTRY_BYTES;
    return {get_u64(e), get_u32(e + 8), get_u32(e + 12), get_u16(e + 20)};
}

void put_entry(uint8_t* note, uint32_t i, const note_entry& v) {
    uint8_t* e = note + NOTE_HEAD_BYTES + i * NOTE_ENTRY_BYTES;
    memset(e, 0, NOTE_ENTRY_BYTES);
    put_u64(e, v.sequence);
    put_u32(e + 8, v.first);
    put_u32(e + 12, v.last);
    put_u16(e + 20, v.eb);
}

// With a header area of 8192 and packets of 4096 bytes, offset 16384 is packet 2. An offset inside
// the header area, or a packet size of 0, gives 0.
uint32_t packet_of(const nrv_log* log, nv_addr a) {
    const uint32_t offset = nv_addr_offset(a);
    const uint32_t h = log->geometry.header_area;
    return offset >= h && log->geometry.packet_bytes ? (offset - h) / log->geometry.packet_bytes : 0;
}

// Completion callback of the append. The note's place is read from the finished request, and a
// failed append marks nothing valid.
void note_written(tessela_request* head, LIST_ENTRY* list) {
    (void)list;
    nrv_log* log = nrv_channel_log(head->channel);
    if (!log || head->error || head->chain_errno)
        return;
    const uint32_t h = log->geometry.header_area;
    const uint32_t packet = head->offset >= h ? (head->offset - h) / log->geometry.packet_bytes : 0;
    nrv_log_mark_valid(log, 1, head->leb, packet, 1);
}

void drop_note(nrv_log* log) {
    knrv_free(log->atomic_note);
    log->atomic_note = nullptr;
}

}  // namespace

// For a in EB 7 at packet 10 and b in EB 9 at packet 3, with 9 next in the chain and 100 packets
// in EB 7, the entries are 7: 10 to 99 and 9: 0 to 3. A range inside one EB gives a single entry.
int nrv_atomic_note_build(nrv_log* log, nv_addr a, nv_addr b) {
    drop_note(log);
    uint8_t* note = static_cast<uint8_t*>(knrv_malloc(NRV_ATOMIC_NOTE_BYTES, KNRV_TAG_SMALL));
    if (!note)
        return -KNRV_ENOMEM;
    memset(note, 0, NRV_ATOMIC_NOTE_BYTES);
    nrv_packet_header_encode(note, NRV_OP_SYSTEM, NRV_ATOMIC_NOTE_LBA);
    const uint32_t first = packet_of(log, a), last = packet_of(log, b);
    const uint16_t end_eb = nv_addr_eb(b);
    uint16_t count = 0;
    bool reached = false;
    // Bounded by the note's room: a range of more than two EBs cannot be described, so it is refused.
    for (uint16_t eb = nv_addr_eb(a); nrv_log_eb_in_range(log, eb) && count < NRV_ATOMIC_NOTE_MAX_ENTRIES;
         eb = nrv_log_next_eb(log, eb)) {
        const uint32_t area = nrv_log_eb_area_packets(log, eb);
        // The sequence ties the entry to the EB's present contents; nrv_atomic_note_apply ignores
        // the entry once the number differs.
        note_entry e{log->leb_table[eb].sequence, count == 0 ? first : 0, eb == end_eb ? last : (area ? area - 1 : 0),
                     eb};
        put_entry(note, count++, e);
        if (eb == end_eb) {
            reached = true;
            break;
        }
    }
    // Also reached when the chain ends before b's EB is found, not just when the entries run out.
    if (!reached) {
        knrv_print(NRV_MSG_ATOMIC_NOTE_SPAN, KNRV_LEVEL_ERROR, tessela_channel_name(log->channel),
                   (int)nv_addr_eb(a), (int)nv_addr_offset(a), (int)end_eb, (int)nv_addr_offset(b),
                   NRV_ATOMIC_NOTE_MAX_ENTRIES);
        knrv_free(note);
        return -KNRV_EINVAL;
    }
    put_u16(note + 10, count);
    log->atomic_note = note;
    return 0;
}

int nrv_atomic_note_apply(nrv_log* log, const uint8_t* note) {
    const uint32_t count = get_u16(note + 10);
    for (uint32_t i = 0; i < count && i < NRV_ATOMIC_NOTE_MAX_ENTRIES; i++) {
        const note_entry e = entry_at(note, i);
        if (!nrv_log_eb_in_range(log, e.eb))
            continue;
        nrv_leb_info* t = &log->leb_table[e.eb];
        // An EB that is neither being written nor closed, or that carries another sequence, no
        // longer holds the data the note describes.
        const int func = knrv_atomic_load(&t->func_state.value);
        if ((func != NRV_LEB_FUNC_WRITING && func != NRV_LEB_FUNC_CLOSED) || t->sequence != e.sequence)
            continue;
        // The range comes from the media: one the EB's data area cannot hold would skip packets that
        // are not the cut-off write's (or wrap its end), so it is ignored like a stale entry.
        if (e.first > e.last || e.last >= nrv_log_eb_area_packets(log, e.eb))
            continue;
        const uint32_t p = log->geometry.packet_bytes, h = log->geometry.header_area;
        // The hole's end is exclusive. Entry 2 to 4 with 4096-byte packets and a header area of
        // 8192 gives packets 2 to 5 and offsets 16384 to 28672.
        t->atomic_hole.first_packet = e.first;
        t->atomic_hole.end_packet = e.last + 1;
        t->atomic_hole.start_offset = e.first * p + h;
        t->atomic_hole.end_offset = (e.last + 1) * p + h;
    }
    return 0;
}

int nrv_atomic_note_write(nrv_log* log) {
    if (!log->atomic_note)
        return 0;
    norvan_ioctx* ioctx = tessela_request_alloc(log->channel, TESSELA_ALLOC_WAIT);
    if (!ioctx)
        return -KNRV_ENOMEM;
    tessela_request* request = ioctx->request;
    request->header_buffer = log->atomic_note;
    const tessela_packet_format format = {log->geometry.header_area, log->geometry.index_area, log->geometry.sector_size,
                                          log->geometry.packet_bytes};
    int rc = tessela_fill_append_request(request, &format, log->atomic_note, NRV_ATOMIC_NOTE_BYTES,
                                         TESSELA_APPEND_FLUSH_UNLESS_POWERCUT);
    if (rc == 0) {
        // The error fields are read after the wait, so the request has to outlive its completion;
        // it is freed by hand below.
        request->flags |= TESSELA_REQ_KEEP | TESSELA_REQ_SIGNAL;
        request->callback = note_written;
        tessela_submit_request(request);
        tessela_request_wait(ioctx);
        rc = request->error ? request->error : request->chain_errno;
    }
    // The buffer belongs to the log, so the request lets go of it first and drop_note frees it.
    request->header_buffer = nullptr;
    tessela_request_free(request);
    drop_note(log);
    return rc;
}

int nrv_atomic_note_copy(uint8_t* destination, const uint8_t* source) {
    const uint16_t count = get_u16(source + 10);
    // Checked before anything is written, so a refused note leaves the destination as it was, and
    // e cannot overflow.
    if (count > NRV_ATOMIC_NOTE_MAX_ENTRIES)
        return -KNRV_EINVAL;
    uint8_t header[NRV_PACKET_HEADER_BYTES];
    memcpy(header, source, sizeof(header));
    note_entry e[NRV_ATOMIC_NOTE_MAX_ENTRIES] = {};
    for (uint32_t i = 0; i < count; i++)
        e[i] = entry_at(source, i);
    // Header and entries are already in locals here; clearing earlier would wipe the source when
    // both pointers are the same.
    memset(destination, 0, NRV_ATOMIC_NOTE_BYTES);
    memcpy(destination, header, sizeof(header));
    put_u16(destination + 10, count);
    for (uint32_t i = 0; i < count; i++)
        put_entry(destination, i, e[i]);
    return 0;
}
