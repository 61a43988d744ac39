// The write path: one append request per write bio, with the write modes, the size limits and the
// space reservation on the way in, and the map, validity and storage-unit bookkeeping at completion.
#include "media/media_services.h"
#include "nand/request_submit.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_time.h"
#include "store/bdev.h"
#include "store/bio.h"
#include "store/mdmap.h"

namespace {

// What the map hands to the invalidation of every run the write replaces.
struct write_inval_arg {
    uint32_t write_class;
    LIST_ENTRY list;
};

int64_t as_signed(uint64_t v) { return (int64_t)v; }

const char* errno_symbol(int error) { return knrv_errno_table[knrv_errno_index(error)].symbol; }
const char* errno_message(int error) { return knrv_errno_table[knrv_errno_index(error)].message; }

int request_status(const tessela_request* head) { return head->error ? head->error : head->chain_errno; }

}  // namespace

bool nrv_write_space_room(nrv_log* log, uint64_t sectors) {
    nrv_bdev* bdev = nrv_log_bdev(log);
    const uint64_t r = bdev->reserved_sectors + sectors;
    const uint64_t per_eb = log->packets_per_eb;
    const uint64_t reserve = log->mblk_count * log->mblk_packets_per_page;
    // Moved under the EB-list lock by reclaim and the append switch, which this lock does not exclude.
    const uint64_t erased = knrv_atomic_load(&log->erased_packets);
    if (r + reserve + 5 * per_eb < erased)
        return true;
    return bdev->write_mode != NRV_WRITE_MODE_NORMAL && r + 3 * per_eb < erased;
}

int nrv_write_space_reserve(nrv_log* log, uint64_t sectors, bool may_wait) {
    nrv_bdev* bdev = nrv_log_bdev(log);
    knrv_spin_lock(&bdev->stats_lock);
    while (!nrv_write_space_room(log, sectors)) {
        const int state = knrv_atomic_load(&log->state.value);
        if (state == NRV_LOG_UNRECOVERABLE_ERROR) {
            knrv_spin_unlock(&bdev->stats_lock);
            return -KNRV_EIO;
        }
        if (state == NRV_LOG_AGENTS_QUIESCING || state == NRV_LOG_AGENTS_STOPPED) {
            if (log->erased_ebs >= 3)
                break;
            knrv_spin_unlock(&bdev->stats_lock);
            return -KNRV_EIO;
        }
        if (!may_wait) {
            knrv_spin_unlock(&bdev->stats_lock);
            return -KNRV_ENOSPC;
        }
        knrv_cv_wait(&log->free_eb_waiters, &bdev->stats_lock, NRV_WRITE_WAIT_US, TRUE);
    }
    bdev->writes_submitted++;
    bdev->writes_in_flight++;
    bdev->reserved_sectors += sectors;
    knrv_spin_unlock(&bdev->stats_lock);
    return 0;
}

void nrv_write_space_release(nrv_log* log, uint64_t sectors, uint64_t bytes) {
    nrv_bdev* bdev = nrv_log_bdev(log);
    knrv_spin_lock(&bdev->stats_lock);
    bdev->reserved_sectors -= sectors;
    if (bytes)
        bdev->bytes_written += bytes;
    else
        bdev->writes_submitted--;
    bdev->writes_in_flight--;
    knrv_spin_unlock(&bdev->stats_lock);
}

int nrv_write_prepare(nrv_bio* bio, nrv_log* log, uint64_t first, uint64_t sectors, bool may_wait) {
    const int rc = nrv_write_space_reserve(log, sectors, may_wait);
    if (rc < 0)
        return rc;
    nrv_bdev* bdev = nrv_log_bdev(log);
    if (knrv_atomic_load(&bdev->state.value) == NRV_DEV_UNRECOVERABLE_ERROR) {
        knrv_spin_lock(&bdev->stats_lock);
        bdev->reserved_sectors -= sectors;
        bdev->writes_submitted--;
        bdev->writes_in_flight--;
        knrv_spin_unlock(&bdev->stats_lock);
        return -KNRV_EIO;
    }
    nrv_write_ctx* w = &bio->ctx.write;
    w->log = log;
    w->first = first;
    w->count = sectors;
    w->bio = bio;
    bio->node.start = first;
    bio->node.length = sectors;
    return 0;
}

int nrv_req_submit_write(nrv_bdev* bdev, nrv_bio* bio) {
    nrv_log* log = &bdev->log;
    const char* name = nrv_bdev_name(bdev);
    const uint64_t first = nrv_bio_first_sector(bio);
    const uint32_t s = nrv_bdev_sector_size(bdev);
    const uint64_t n = s ? bio->size / s : 0;
    const uint64_t now = knrv_uptime_us();
    if (n > nrv_bdev_max_sectors(bdev)) {
        nrv_bio_complete(bio, bio->size, -KNRV_E2BIG);
        return -KNRV_E2BIG;
    }
    if ((knrv_atomic_load(&bdev->flags) & NRV_BDEV_READ_ONLY) || bdev->write_mode == (int)NRV_WRITE_MODE_READ_ONLY) {
        nrv_bio_complete(bio, bio->size, -KNRV_EROFS);
        return -KNRV_EROFS;
    }
    const bool may_wait = !(bio->flags & NRV_BIO_NOWAIT);
    bio->submit_us = now;
    if (bdev->write_mode == (int)NRV_WRITE_MODE_REDUCED) {
        if (may_wait) {
            knrv_delay_us(NRV_REDUCED_WRITE_GAP_US);
        } else if (as_signed(bdev->last_reduced_write_us + NRV_REDUCED_WRITE_GAP_US - now) > 0) {
            bio->status = -KNRV_EBUSY;
            return -KNRV_EBUSY;
        }
        bdev->last_reduced_write_us = now;
    }
    if (n > NRV_BIO_MAX_SECTORS) {
        knrv_print(NRV_MSG_INVALID_REQUEST_SIZE, KNRV_LEVEL_ERROR, name, (unsigned long long)n);
        nrv_bio_complete(bio, bio->size, -KNRV_EINVAL);
        return -KNRV_EINVAL;
    }
    // A range the map cannot hold would be appended and then fail the whole log at completion.
    if (!nrv_bdev_range_mapped(bdev, first, n)) {
        nrv_bio_complete(bio, bio->size, -KNRV_EINVAL);
        return -KNRV_EINVAL;
    }
    int rc = nrv_write_prepare(bio, log, first, n, may_wait);
    if (rc == -KNRV_ENOSPC) {
        bio->status = rc;
        return rc;
    }
    if (rc < 0) {
        nrv_bio_complete(bio, bio->size, -KNRV_EIO);
        return -KNRV_EIO;
    }
    tessela_request* request = nrv_bio_request(bio);
    bio->ctx.write.write_class = 0;   // cache format classes come with the digest
    request->type = TESSELA_REQ_APPEND;
    // A card that does not flush on power loss keeps an ordered write's page open until someone
    // flushes it: on a strict-sync channel the write asks for that within 2 ms.
    tessela_channel* channel = log->channel;
    if (channel->board.strict_sync && (bio->flags & NRV_BIO_ORDERED) && !channel->powercut_flush) {
        request->flags |= TESSELA_REQ_FLUSH_WAIT;
        request->priority = TESSELA_PRIORITY_2MS;
    }
    request->data_op = TESSELA_DATA_PACKETS;
    request->log_header = first;
    request->size = (uint32_t)(n * log->geometry.sector_size);
    request->packet_format = {log->geometry.header_area, log->geometry.index_area, log->geometry.sector_size,
                              log->geometry.packet_bytes};
    request->header_opcode = (uint8_t)(first < NRV_SYSTEM_LBA_START ? NRV_OPCODE_USER : NRV_OPCODE_SYSTEM);
    request->flags |= TESSELA_REQ_PAD_TO_PACKET | TESSELA_REQ_PACKET_ALIGN;
    request->callback = nrv_write_done;
    request->sgl = bio->sgl;
    request->active_map = bio->data_map;
    gc_add_host_bytes(log, request->size);
    nrv_inflight_submit(log, request);
    return 0;
}

int nrv_txn_complete_write_request(tessela_request* request) {
    nrv_bio* bio = nrv_request_bio(request);
    nrv_write_ctx* w = &bio->ctx.write;
    nrv_log* log = w->log;
    nrv_bdev* bdev = nrv_log_bdev(log);
    const char* name = nrv_bdev_name(bdev);
    const uint16_t eb = request->leb;
    const uint32_t h = log->geometry.header_area;
    const uint32_t packet = request->offset >= h && log->geometry.packet_bytes
                                ? (request->offset - h) / log->geometry.packet_bytes
                                : 0;
    write_inval_arg inval{w->write_class, {}};
    knrv_list_init(&inval.list);
    nrv_mdtree_range range{w->first, w->count};
    uint64_t change = 0;
    int rc = nrv_log_eb_in_range(log, eb) ? nrv_mdtree_add(bdev->mdtree, &range, nrv_gpkt_make(log, eb, packet),
                                                          &change, &inval)
                                          : -KNRV_EINVAL;
    if (rc < 0) {
        knrv_print(NRV_MSG_LRBT_FAILED, KNRV_LEVEL_ERROR, name, (int)eb, (int)request->offset);
        tessela_request_dump(request, "LRBTFAIL: ");
        nrv_log_set_failed(log, NRV_FAIL_ASSERT, "message", __LINE__);
        return rc;
    }
    // The new packets count valid before anything else can fail: the map already points at them.
    rc = nrv_log_mark_valid(log, 1, eb, packet, (uint32_t)w->count);
    if (rc < 0) {
        knrv_print(NRV_MSG_WRITE_VALIDITY, KNRV_LEVEL_ERROR, name, (unsigned)eb, (unsigned)request->offset,
                   (unsigned)eb, (unsigned)packet, (unsigned long long)w->first,
                   (unsigned long long)(w->first + w->count));
        nrv_log_set_failed(log, NRV_FAIL_ASSERT, "message", __LINE__);
        return rc;
    }
    if (change != 0) {
        rc = nrv_vsu_account(bdev, w->first, w->count, (int64_t)change, false);
        if (rc < 0 && rc != -KNRV_ENXIO) {
            knrv_print(NRV_MSG_WRITE_VSU, KNRV_LEVEL_ERROR, name, rc);
            // The map and the validity bits agree; the accounting does not, so the log stops here.
            nrv_log_set_failed(log, NRV_FAIL_ASSERT, "message", __LINE__);
            return rc;
        }
    }
    // Cache format's digest and companion hook come with cache format.
    return 0;
}

void nrv_write_done(tessela_request* head, LIST_ENTRY* list) {
    (void)list;
    nrv_bio* bio = nrv_request_bio(head);
    nrv_write_ctx* w = &bio->ctx.write;
    nrv_log* log = w->log;
    int status = request_status(head);
    if (status == 0) {
        const int rc = nrv_txn_complete_write_request(head);
        if (rc < 0) {
            knrv_print(NRV_MSG_TXN_FAILED, KNRV_LEVEL_ERROR, nrv_bdev_name(nrv_log_bdev(log)), errno_symbol(rc),
                       errno_message(rc));
            status = rc;
        }
    }
    nrv_inflight_remove(log, &bio->node);
    // Released before the bio completes, so that its submitter wakes to counters that no longer hold it.
    const uint64_t size = bio->size;
    nrv_write_space_release(log, w->count, size);
    nrv_bio_complete(bio, size, status);
}
