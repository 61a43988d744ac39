// Block requests: allocation, dispatch, completion and release of bios, the flush, and the synchronous
// system-LBA read and write.
#include "store/bio.h"

#include "nand/request_submit.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_time.h"
#include "store/bdev.h"

namespace {

// Carries a bio from allocation to release over one I/O context, which holds both the bio and its
// request. Submission counts the bio on the device, checks the log and device states, then hands
// it to the read, write, discard or flush path; completion stores the status, runs the callback,
// counts the bio off and either wakes the waiter or frees it. The in-flight counter ties the two
// ends together, so an accepted bio must be completed exactly once. The system-LBA calls run the
// same path with a waiting caller.
nrv_bio* bio_init(nrv_bdev* bdev, norvan_ioctx* ioctx) {
    if (!ioctx)
        return nullptr;
    tessela_request* request = ioctx->request;
    nrv_bio* bio = nrv_ioctx_bio(ioctx);
    bio->bdev = bdev;
    bio->ioctx = ioctx;
    bio->sgl = ioctx->sgl;
    bio->data_map = request->whole_map;
    bio->status = 0;
    bio->flags = 0;
    bio->size = 0;
    bio->byte_offset = 0;
    bio->first_sector = NRV_BIO_SECTOR_UNSET;
    bio->command = NRV_BIO_UNSET;
    bio->cpu = -1;
    bio->callback = nullptr;
    bio->private_data = 0;
    bio->submit_us = 0;
    request->flags |= TESSELA_REQ_KEEP;
    return bio;
}

// Accepted bios not yet completed, so that a checkpoint can wait for them to drain.
void bio_accepted(nrv_bdev* bdev) { knrv_atomic_inc(&bdev->bios_in_flight); }

// The head's own error wins over the chain's: error 0 with chain_errno -5 gives -5, and both zero
// mean success.
int request_status(const tessela_request* head) { return head->error ? head->error : head->chain_errno; }

void flush_done(tessela_request* head, LIST_ENTRY* list) {
    (void)list;
    nrv_bio* bio = nrv_request_bio(head);
    // The barrier's own result: a flush that did not reach the media is not reported as done.
    nrv_bio_complete(bio, bio->size, request_status(head));
}

int submit_flush(nrv_bio* bio) {
    tessela_request* request = nrv_bio_request(bio);
    tessela_channel* channel = bio->bdev->log.channel;
    request->type = TESSELA_REQ_BARRIER;
    // Only an ordered flush on a channel without powercut_flush asks for the flush wait at
    // immediate priority. Any other flush goes out as a barrier at the 100 ms priority with the
    // wait bit cleared.
    if ((bio->flags & NRV_BIO_ORDERED) && !channel->powercut_flush) {
        request->flags |= TESSELA_REQ_FLUSH_WAIT;
        request->priority = TESSELA_PRIORITY_NOW;
    } else {
        request->flags &= ~TESSELA_REQ_FLUSH_WAIT;
        request->priority = TESSELA_PRIORITY_100MS;
    }
    request->callback = flush_done;
    // The callback must be in place before this call, since the request may finish at once. The
    // result reaches the submitter through flush_done, so the 0 returned below only means that the
    // flush was handed over.
    tessela_submit_block_request(request);
    return 0;
}

int unknown_bio(nrv_bio* bio, uint64_t bytes) {
    knrv_print(NRV_MSG_UNKNOWN_BIO, KNRV_LEVEL_ERROR, nrv_bdev_name(bio->bdev));
    // Traced before completion, because completing a bio that nobody waits for frees it.
    nrv_bio_trace(bio);
    nrv_bio_complete(bio, bytes, -KNRV_EINVAL);
    return -KNRV_EINVAL;
}

int sync_io(nrv_bdev* bdev, uint8_t command, uint64_t first, uint64_t count, void* buffer) {
    nrv_bio* bio = nrv_bio_alloc(bdev);
    if (!bio)
        return -KNRV_ENOMEM;
    bio->command = command;
    // Makes completion signal instead of free, so the bio is still there for nrv_bio_wait to read
    // and release.
    bio->flags = NRV_BIO_WAITED;
    bio->first_sector = first;
    bio->size = count * nrv_bdev_sector_size(bdev);
    int rc = knrv_sgl_map_buffer(bio->sgl, buffer, (ULONG)bio->size);
    if (rc < 0) {
        // The bio has not been submitted yet, so it is freed directly: completing it would lower
        // an in-flight count that was never raised.
        nrv_bio_free(bio);
        return rc;
    }
    rc = knrv_sgl_map_range(bio->sgl, bio->data_map, 0, (ULONG)bio->size);
    if (rc < 0) {
        nrv_bio_free(bio);
        return rc;
    }
    nrv_bio_request(bio)->active_map = bio->data_map;
    // The return code can be dropped: refusals are completed too, so the wait below ends and
    // returns the bio's status.
    nrv_bio_submit_or_finish(bio);
    return nrv_bio_wait(bio);
}

}  // namespace

uint32_t nrv_bdev_sector_size(const nrv_bdev* bdev) { return bdev->log.geometry.sector_size; }

uint64_t nrv_bio_first_sector(nrv_bio* bio) {
    if (bio->first_sector == NRV_BIO_SECTOR_UNSET) {
        const uint32_t s = nrv_bdev_sector_size(bio->bdev);
        // Computed once and stored, so a later change of byte_offset has no effect. Offset 8192
        // with 512-byte sectors gives sector 16; a sector size of 0 gives sector 0 instead of a
        // division by zero.
        bio->first_sector = s ? bio->byte_offset / s : 0;
    }
    return bio->first_sector;
}

uint64_t nrv_bdev_max_sectors(const nrv_bdev* bdev) {
    const tessela_channel* channel = bdev->log.channel;
    // Falls back to the device's own sector size when there is no channel or its payload size is
    // 0. With 512-byte device sectors and a 4096-byte payload the limit is 512 * 2048 / 4096 =
    // 256; with equal sizes it is 2048.
    const uint32_t channel_sector = channel && channel->log_payload ? channel->log_payload : nrv_bdev_sector_size(bdev);
    return channel_sector ? (uint64_t)nrv_bdev_sector_size(bdev) * NRV_BIO_MAX_SECTORS / channel_sector : 0;
}

bool nrv_bdev_accepts_bios(nrv_bdev* bdev) {
    const int state = knrv_atomic_load(&bdev->state.value);
    return state == NRV_DEV_ATTACHING || state == NRV_DEV_RUNNING;
}

nrv_bio* nrv_bio_alloc(nrv_bdev* bdev) {
    return bio_init(bdev, tessela_request_alloc(bdev->log.channel, TESSELA_ALLOC_WAIT));
}

// Unlike nrv_bio_alloc it does not ask the allocator to wait; both return null when no I/O context
// is to be had.
nrv_bio* nrv_bio_alloc_nowait(nrv_bdev* bdev) { return bio_init(bdev, tessela_request_alloc(bdev->log.channel, 0)); }

int nrv_bio_submit(nrv_bio* bio) {
    nrv_bdev* bdev = bio->bdev;
    // Counted before the states are checked, so the refusals below can use the normal completion,
    // which counts the bio off again. After a refusal a bio without NRV_BIO_WAITED is already
    // freed and the caller must not touch it.
    bio_accepted(bdev);
    if (knrv_atomic_load(&bdev->log.state.value) == NRV_LOG_UNRECOVERABLE_ERROR) {
        nrv_bio_complete(bio, bio->size, -KNRV_EIO);
        return -KNRV_EIO;
    }
    // Served only while the device is attaching or running: a stopping or failed device has no map
    // for them, and a checkpoint must see every bio drained.
    if (!nrv_bdev_accepts_bios(bdev)) {
        nrv_bio_complete(bio, bio->size, -KNRV_EIO);
        return -KNRV_EIO;
    }
    // A flush is accepted only with size 0; with a size it falls to the default case and fails as
    // unknown.
    if (bio->size > 0) {
        switch (bio->command) {
        case NRV_BIO_READ:
            return nrv_req_submit_read(bdev, bio);
        case NRV_BIO_WRITE:
            return nrv_req_submit_write(bdev, bio);
        case NRV_BIO_DISCARD:
            return nrv_discard_submit(bdev, bio);
        default:
            return unknown_bio(bio, bio->size);
        }
    }
    switch (bio->command) {
    case NRV_BIO_READ:
    case NRV_BIO_WRITE:
    case NRV_BIO_DISCARD:
        nrv_bio_complete(bio, 0, 0);
        return -KNRV_EIO;
    case NRV_BIO_FLUSH:
        return submit_flush(bio);
    default:
        return unknown_bio(bio, 0);
    }
}

int nrv_bio_submit_or_finish(nrv_bio* bio) {
    const int rc = nrv_bio_submit(bio);
    // These two codes mean that the path refused the bio and left it uncompleted. The other
    // failures raised in nrv_bio_submit have completed it already, and a second completion would
    // count it off and release it twice.
    if (rc == -KNRV_ENOSPC || rc == -KNRV_EBUSY)
        nrv_bio_complete(bio, bio->size, bio->status);
    return rc;
}

void nrv_bio_complete(nrv_bio* bio, uint64_t bytes_done, int32_t status) {
    nrv_bdev* bdev = bio->bdev;
    bio->status = status;
    // The callback runs while the bio is still counted and must not free it: the flags are read
    // afterwards, and the release below belongs to this function.
    if (bio->callback)
        bio->callback(bio, bytes_done, status);
    const bool waited = (bio->flags & NRV_BIO_WAITED) != 0;
    // Counted off before the bio can be released or its waiter go on.
    knrv_atomic_dec(&bdev->bios_in_flight);
    if (waited)
        tessela_request_signal(bio->ioctx);
    else
        nrv_bio_free(bio);
}

int nrv_bio_wait(nrv_bio* bio) {
    tessela_request_wait(bio->ioctx);
    // Copied out first, since the bio's memory goes back with its I/O context.
    const int status = bio->status;
    nrv_bio_free(bio);
    return status;
}

void nrv_bio_free(nrv_bio* bio) {
    norvan_ioctx* ioctx = bio->ioctx;
    tessela_channel* channel = ioctx->channel;
    // With a request attached, freeing the request is the whole release. A bare context is offered
    // to the per-CPU cache first and goes to the channel when the cache does not take it.
    if (ioctx->request) {
        tessela_request_free(ioctx->request);
        return;
    }
    if (!tessela_ioctx_put_percpu(channel, ioctx))
        tessela_ioctx_put(channel, ioctx);
}

void nrv_bio_trace(nrv_bio* bio) {
    knrv_print(NRV_MSG_BIO_TRACE, KNRV_LEVEL_ERROR, nrv_bdev_name(bio->bdev), (int)bio->command, bio->flags,
               (unsigned long long)bio->size, (unsigned long long)bio->byte_offset, bio->cpu);
}

int nrv_read_system_lba(nrv_bdev* bdev, uint64_t first, uint64_t count, void* buffer) {
    return sync_io(bdev, NRV_BIO_READ, first, count, buffer);
}

int nrv_write_system_lba(nrv_bdev* bdev, uint64_t first, uint64_t count, void* buffer) {
    return sync_io(bdev, NRV_BIO_WRITE, first, count, buffer);
}

int nrv_bdev_drain_io(nrv_bdev* bdev) {
    while (knrv_atomic_load(&bdev->bios_in_flight) != 0)
        knrv_delay_us(1000);
    return 0;
}

void nrv_inflight_submit(nrv_log* log, tessela_request* request) {
    nrv_bio* bio = nrv_request_bio(request);
    // The range joins the tree before the request is handed over, because completion may follow at
    // once. The request must carry a bio; there is no null check here as there is in the chain
    // variant.
    nrv_inflight_insert(&log->inflight, &bio->node, bio->node.start, bio->node.length);
    tessela_submit_block_request(request);
}

void nrv_inflight_submit_chain(nrv_log* log, tessela_request* request) {
    // Only requests that carry a bio have a range; chained members ride on their head's.
    knrv_spin_lock(log->inflight.lock);
    if (nrv_bio* bio = nrv_request_bio(request))
        nrv_inflight_insert_locked(&log->inflight, &bio->node, bio->node.start, bio->node.length);
    for (LIST_ENTRY* l = request->chain_link.Flink; l != &request->chain_link; l = l->Flink) {
        if (nrv_bio* bio = nrv_request_bio(KNRV_CONTAINER(l, tessela_request, chain_link)))
            nrv_inflight_insert_locked(&log->inflight, &bio->node, bio->node.start, bio->node.length);
    }
    knrv_spin_unlock(log->inflight.lock);
    tessela_submit_block_request(request);
}
