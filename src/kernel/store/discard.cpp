// Discards: the mappings of a range removed when the discard's request completes, after a trim note
// reached the log when persistent trim is on and the range holds data or a write to it is in flight.
#include <cstring>

#include "nand/request_submit.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "store/bdev.h"
#include "store/bio.h"
#include "store/log_entry.h"
#include "store/mdmap.h"
#include "store/tree.h"

namespace {

// Submits a discard as a log request and removes the range's mappings only in that request's
// completion. nrv_discard_submit validates the bio, fills the discard context inside it and sends
// either a one-packet trim note or a no-op; discard_done then applies the result, returns what the
// note held and completes the bio. The context carries the range and the note state from
// submission to completion. The ioctl path checks a program's range before using the same route,
// and trim_note_from_media decodes the layout that build_note writes.
#define TRIM_NOTE_HEAD_BYTES 16u
#define TRIM_ENTRY_BYTES 24u
#define NOOP_PRIORITY 3u

// Copied as raw bytes from the calling program, so its size and field order are an interface.
// Three 64-bit fields leave no padding, and any nonzero wait means wait.
struct discard_record {
    uint64_t first;
    uint64_t count;
    uint64_t wait;
};
static_assert(sizeof(discard_record) == 24);

void put_u16(uint8_t* p, uint16_t v) { memcpy(p, &v, sizeof(v)); }
void put_u32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof(v)); }
void put_u64(uint8_t* p, uint64_t v) { memcpy(p, &v, sizeof(v)); }
uint16_t get_u16(const uint8_t* p) { uint16_t v; memcpy(&v, p, sizeof(v)); return v; }
uint64_t get_u64(const uint8_t* p) { uint64_t v; memcpy(&v, p, sizeof(v)); return v; }

// Ending the walk at the first run turns the enumeration into a yes-or-no question, so its cost
// does not grow with the amount of mapped data.
int stop_at_data(nrv_mdtree_range* range, void* user, uint64_t g, nrv_mdtree_run* run) {
    (void)range;
    (void)user;
    (void)g;
    (void)run;
    return NRV_MDTREE_STOP;
}

const nrv_mdtree_range_ops kProbeOps = {stop_at_data, nullptr};

// One entry follows a 16-byte head: the entry count 1 at offset 10, then sector count, first
// sector and position at 16, 24 and 32. Within the entry the count comes before the first sector,
// and trim_note_from_media relies on that order.
void build_note(uint8_t* note, uint64_t first, uint64_t count) {
    memset(note, 0, NRV_TRIM_NOTE_BYTES);
    nrv_packet_header_encode(note, NRV_OPCODE_SYSTEM, NRV_TRIM_NOTE_LBA);
    put_u16(note + 8, 0);
    put_u16(note + 10, 1);
    put_u32(note + 12, 0);
    put_u64(note + 16, count);
    put_u64(note + 24, first);
    put_u64(note + 32, 0);
}

// The head's own error wins over one recorded for the chain; 0 needs both to be clear.
int request_status(const tessela_request* head) { return head->error ? head->error : head->chain_errno; }

// A failed request leaves the map untouched, because with persistent trim the mappings may go only
// once their note was written.
int discard_apply(tessela_request* request, int status) {
    if (status != 0)
        return status;
    nrv_bio* bio = nrv_request_bio(request);
    nrv_discard_ctx* d = &bio->ctx.discard;
    nrv_log* log = d->log;
    nrv_bdev* bdev = nrv_log_bdev(log);
    const char* name = nrv_bdev_name(bdev);
    // Zero stands for an empty range and also for a persistent-trim discard that needed no note.
    if (d->count == 0)
        return 0;
    nrv_mdtree_range range{d->first, d->count};
    uint64_t change = 0;
    int rc = nrv_mdtree_update(bdev->mdtree, &range, LRBTREE_TAG_ALL, &change, nullptr);
    if (rc < 0) {
        knrv_print(NRV_MSG_TRIM_MD_FAILED, KNRV_LEVEL_ERROR, name);
        nrv_log_set_failed(log, NRV_FAIL_ASSERT, "bdev-discard", __LINE__);
        return rc;
    }
    // A note that removed nothing is not marked valid, so its packet does not count as live data
    // in the EB.
    if (d->note && change != 0) {
        const uint32_t h = log->geometry.header_area;
        // The packet index counts from the end of the header area: with an 8192-byte header and
        // 512-byte packets, offset 9216 gives (9216 - 8192) / 512 = 2. An offset inside the header
        // maps to packet 0 instead of wrapping below zero.
        const uint32_t packet = request->offset >= h ? (request->offset - h) / log->geometry.packet_bytes : 0;
        rc = nrv_log_mark_valid(log, 1, request->leb, packet, 1);
        if (rc < 0) {
            knrv_print(NRV_MSG_TRIM_NOTE_VALIDITY, KNRV_LEVEL_ERROR, name);
            nrv_log_set_failed(log, NRV_FAIL_ASSERT, "bdev-discard", __LINE__);
            return rc;
        }
    }
    if (change == 0)
        return 0;
    // The count of removed sectors goes in negated. -KNRV_ENXIO counts as success; another error
    // fails the bio but not the log, since the mappings are already gone.
    rc = nrv_vsu_account(bdev, d->first, d->count, -(int64_t)change, false);
    if (rc == -KNRV_ENXIO)
        return 0;
    if (rc < 0)
        knrv_print(NRV_MSG_DISCARD_VSU, KNRV_LEVEL_ERROR, name, rc);
    return rc < 0 ? rc : 0;
}

// The map is updated before the node leaves the in-flight list, so an overlap test made meanwhile
// still sees this range. Completing the bio comes last because the request and the discard context
// both belong to it.
void discard_done(tessela_request* head, LIST_ENTRY* list) {
    (void)list;
    nrv_bio* bio = nrv_request_bio(head);
    nrv_discard_ctx* d = &bio->ctx.discard;
    nrv_log* log = d->log;
    const int status = discard_apply(head, request_status(head));
    nrv_inflight_remove(log, &bio->node);
    // A note's reservation goes back, and it is no host write.
    if (d->note) {
        head->header_buffer = nullptr;
        knrv_free(d->note_buffer);
        d->note_buffer = nullptr;
        nrv_write_space_release(log, 1, 0);
    }
    nrv_bio_complete(bio, bio->size, status);
}

}  // namespace

// Success or -KNRV_ENOENT from the probe means nothing is mapped, which leaves only writes in
// flight to look for. A stopped walk and a real error both answer true, so doubt costs a note
// rather than losing a trim.
bool nrv_discard_needs_note(nrv_log* log, uint64_t first, uint64_t count) {
    if (count == 0)
        return false;
    nrv_bdev* bdev = nrv_log_bdev(log);
    nrv_mdtree_range range{first, count};
    const int rc = nrv_mdtree_enumerate(bdev->mdtree, &range, &kProbeOps, nullptr, 0);
    if (rc == 0 || rc == -KNRV_ENOENT)
        return nrv_inflight_overlap(&log->inflight, first, count, nullptr) != 0;
    return true;
}

// Each failure completes the bio before returning, except -KNRV_ENOSPC, which only stores the
// status. The caller must then complete the bio itself, as nrv_bdev_discard does.
int nrv_discard_submit(nrv_bdev* bdev, nrv_bio* bio) {
    nrv_log* log = &bdev->log;
    const uint64_t first = nrv_bio_first_sector(bio);
    if (knrv_atomic_load(&bdev->flags) & NRV_BDEV_READ_ONLY) {
        nrv_bio_complete(bio, bio->size, -KNRV_EROFS);
        return -KNRV_EROFS;
    }
    if (knrv_atomic_load(&bdev->state.value) == NRV_DEV_UNRECOVERABLE_ERROR) {
        nrv_bio_complete(bio, bio->size, -KNRV_EIO);
        return -KNRV_EIO;
    }
    const uint32_t s = nrv_bdev_sector_size(bdev);
    const uint64_t n = s ? bio->size / s : 0;
    if (!nrv_bdev_range_mapped(bdev, first, n)) {
        nrv_bio_complete(bio, bio->size, -KNRV_EINVAL);
        return -KNRV_EINVAL;
    }
    tessela_request* request = nrv_bio_request(bio);
    nrv_discard_ctx* d = &bio->ctx.discard;
    d->log = log;
    d->first = first;
    d->count = n;
    d->note = 0;
    bio->node.start = first;
    bio->node.length = n;
    // Tested before this bio is submitted, so its own range is not yet among those in flight.
    const bool note = log->desc.persistent_trim && nrv_discard_needs_note(log, first, n);
    if (note) {
        // A note is a write of the log like any other: read-only mode refuses it, and it needs room.
        if (bdev->write_mode == (int)NRV_WRITE_MODE_READ_ONLY) {
            nrv_bio_complete(bio, bio->size, -KNRV_EROFS);
            return -KNRV_EROFS;
        }
        // One packet is reserved for the note. From here each failing path gives it back, and
        // after submission discard_done does.
        const int rc = nrv_write_space_reserve(log, 1, false);
        if (rc == -KNRV_ENOSPC) {
            bio->status = rc;
            return rc;
        }
        if (rc < 0) {
            nrv_bio_complete(bio, bio->size, rc);
            return rc;
        }
        uint8_t bytes[NRV_TRIM_NOTE_BYTES];
        build_note(bytes, first, n);
        d->note_buffer = knrv_malloc(NRV_TRIM_NOTE_BYTES, KNRV_TAG_LARGE);
        if (!d->note_buffer) {
            nrv_write_space_release(log, 1, 0);
            nrv_bio_complete(bio, bio->size, -KNRV_ENOMEM);
            return -KNRV_ENOMEM;
        }
        d->note = 1;
        request->header_buffer = d->note_buffer;
        const tessela_packet_format format = {log->geometry.header_area, log->geometry.index_area,
                                              log->geometry.sector_size, log->geometry.packet_bytes};
        const int filled = tessela_fill_append_request(request, &format, bytes, NRV_TRIM_NOTE_BYTES, 0);
        if (filled < 0) {
            request->header_buffer = nullptr;
            knrv_free(d->note_buffer);
            d->note_buffer = nullptr;
            nrv_write_space_release(log, 1, 0);
            nrv_bio_complete(bio, bio->size, filled);
            return filled;
        }
    } else {
        // Nothing was mapped or in flight, so completion has nothing to remove. With the count
        // kept, a write arriving after the test could lose its new mapping when the no-op
        // completes.
        if (log->desc.persistent_trim)
            d->count = 0;
        request->type = TESSELA_REQ_NOOP;
        request->priority = NOOP_PRIORITY;
    }
    request->callback = discard_done;
    nrv_inflight_submit_chain(log, request);
    // The request may already have completed and taken the bio with it, so only the device and the
    // local n are used from here.
    knrv_spin_lock(&bdev->stats_lock);
    bdev->discards_submitted++;
    bdev->sectors_discarded += n;
    knrv_spin_unlock(&bdev->stats_lock);
    return 0;
}

// Allocates a bio when given none. Without wait the result is 0 even if submission failed, and the
// error reaches the caller only through the callback; with wait the bio's status is returned.
int nrv_bdev_discard(nrv_bdev* bdev, nrv_bio* bio, uint64_t first, uint64_t count, nrv_bio_callback callback,
                     uint64_t private_data, bool wait) {
    if (!bio)
        bio = nrv_bio_alloc(bdev);
    if (!bio)
        return -KNRV_ENOMEM;
    bio->command = NRV_BIO_DISCARD;
    if (wait)
        bio->flags = NRV_BIO_WAITED;
    bio->first_sector = first;
    bio->size = count * nrv_bdev_sector_size(bdev);
    bio->callback = callback;
    bio->private_data = private_data;
    const int rc = nrv_bio_submit(bio);
    if (rc == -KNRV_ENOSPC || rc == -KNRV_EBUSY)
        nrv_bio_complete(bio, bio->size, bio->status);
    return wait ? nrv_bio_wait(bio) : 0;
}

int nrv_bdev_discard_ioctl(nrv_bdev* bdev, const void* user_record) {
    discard_record r;
    if (knrv_copy_from_user(&r, user_record, sizeof(r)) != 0)
        return -KNRV_EFAULT;
    if (knrv_atomic_load(&bdev->flags) & NRV_BDEV_READ_ONLY)
        return -KNRV_EROFS;
    if (knrv_atomic_load(&bdev->state.value) == NRV_DEV_UNRECOVERABLE_ERROR)
        return -KNRV_EIO;
    // The range comes from a program: one the map cannot hold would fail the whole log at completion,
    // and the system LBAs above the device's own are the store's.
    const uint64_t limit = bdev->mdtree ? bdev->mdtree->lbalimit : 0;
    // Subtracting from the limit avoids the overflow that first + count could have. With a limit
    // of 1000 and a count of 10, first 990 passes and 991 is refused. Without a map the limit is
    // 0, so only an empty range passes.
    if (r.count != 0 && (r.count > limit || r.first > limit - r.count))
        return -KNRV_EINVAL;
    return nrv_bdev_discard(bdev, nullptr, r.first, r.count, nullptr, 0, r.wait != 0);
}

// Both checks come before the first store, so a refused note leaves the destination unchanged. A
// 40-byte note has room for (40 - 16) / 24 = 1 entry, and a media count of 2 is refused.
int trim_note_from_media(nrv_trim_note* destination, const uint8_t* source, uint32_t bytes) {
    if (bytes < TRIM_NOTE_HEAD_BYTES)
        return -KNRV_EINVAL;
    const uint16_t count = get_u16(source + 10);
    // The count comes from the media: never more entries than the copied note holds or the caller has.
    if (count > (bytes - TRIM_NOTE_HEAD_BYTES) / TRIM_ENTRY_BYTES || count > destination->max_entries)
        return -KNRV_EINVAL;
    destination->zero = get_u16(source + 8);
    destination->count = count;
    destination->zero2 = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* e = source + TRIM_NOTE_HEAD_BYTES + i * TRIM_ENTRY_BYTES;
        destination->entries[i].count = get_u64(e);
        destination->entries[i].first = get_u64(e + 8);
        destination->entries[i].position = get_u64(e + 16);
    }
    return 0;
}
