// The read path: the bio's range walked through the metadata map, mapped runs read from their packets
// and holes delivered as zeros, chained to the bio's own request, in chunks of the requests that can
// be had without waiting; reads of an EB whose check was requested wait on the EB until the log
// resumes or fails them.
#include "media/media_services.h"
#include "nand/request_submit.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_log.h"
#include "store/bdev.h"
#include "store/bio.h"
#include "store/mdmap.h"

namespace {

// On the stack of one pass.
struct read_pass {
    nrv_read_ctx* ctx;
    nrv_bdev* bdev;
    nrv_bio* bio;
    // Becomes null when park puts the bio on an EB; read_issue then leaves the bio alone.
    tessela_request* head;
    tessela_request* use_first;   // the head, on the first piece of a pass
    uint32_t taken;               // requests filled by this pass
};

// Declared early because chunk_done starts the next chunk through it, while it installs chunk_done
// as the callback.
void read_issue(nrv_read_ctx* ctx, tessela_request* head);

nrv_log* log_of(nrv_bio* bio) { return &bio->bdev->log; }

void drop_outstanding(nrv_log* log, uint16_t eb) {
    if (nrv_log_eb_in_range(log, eb))
        knrv_atomic_dec(&log->leb_table[eb].outstanding);
}

// Every piece read from an EB raised its count; zero-data pieces did not.
void drop_chain_outstanding(nrv_log* log, tessela_request* head) {
    // The head is a piece like the others but is not an element of its own list, so it is checked
    // apart from the loop.
    if (head->data_op == TESSELA_DATA_PACKETS)
        drop_outstanding(log, head->leb);
    for (LIST_ENTRY* l = head->chain_link.Flink; l != &head->chain_link; l = l->Flink) {
        tessela_request* m = KNRV_CONTAINER(l, tessela_request, chain_link);
        if (m->data_op == TESSELA_DATA_PACKETS)
            drop_outstanding(log, m->leb);
    }
}

void free_spares(nrv_read_ctx* ctx) { tessela_request_free_chain(&ctx->spares); }

// Frees the head's members (never the head: it belongs to the bio).
void free_members(tessela_request* head) {
    LIST_ENTRY* link;
    while ((link = knrv_list_pop_head(&head->chain_link)) != nullptr)
        tessela_request_free(KNRV_CONTAINER(link, tessela_request, chain_link));
}

void count_finished(nrv_bdev* bdev, uint64_t size) {
    knrv_spin_lock(&bdev->stats_lock);
    bdev->bytes_read += size;
    bdev->reads_in_flight--;
    knrv_spin_unlock(&bdev->stats_lock);
}

// Ends the bio on success and failure alike. The context lies inside the bio, so the requests are
// freed and the counters settled before nrv_bio_complete gives the bio up. A parked read that
// fails has no request, hence the null head.
void read_finish(nrv_read_ctx* ctx, tessela_request* head, int status) {
    nrv_bio* bio = ctx->bio;
    nrv_bdev* bdev = bio->bdev;
    const uint64_t size = bio->size;
    if (head)
        free_members(head);
    free_spares(ctx);
    count_finished(bdev, size);
    nrv_bio_complete(bio, size, status);
}

void reset_head(nrv_bio* bio, tessela_request* head) {
    tessela_request_init(head);
    // One count for the head itself; take_request adds one for each spare it chains.
    head->pending = 1;
    head->ioctx = bio->ioctx;
    head->sgl = bio->sgl;
    head->flags |= TESSELA_REQ_KEEP;
}

// Hands out the request for the next piece: the bio's own head first, then a spare of the previous
// chunk, then a new one allocated without waiting. Null ends the pass, and what was filled so far
// goes out as one chunk.
tessela_request* take_request(read_pass* pass) {
    tessela_request* rq = pass->use_first;
    if (rq) {
        pass->use_first = nullptr;
    } else if (LIST_ENTRY* link = knrv_list_pop_head(&pass->ctx->spares)) {
        rq = KNRV_CONTAINER(link, tessela_request, chain_link);
        // The channel is carried across the re-initialization by hand.
        tessela_channel* channel = rq->channel;
        tessela_request_init(rq);
        rq->channel = channel;
        rq->ioctx = nullptr;
        // A reused spare has to be linked to the head and counted in pending here, or the chain
        // would complete without it.
        knrv_list_push_tail(&pass->head->chain_link, &rq->chain_link);
        knrv_atomic_inc(&pass->head->pending);
    } else {
        rq = tessela_request_alloc_chained(pass->bdev->log.channel, 0, &pass->head);
        if (!rq)
            return nullptr;
    }
    pass->taken++;
    return rq;
}

// Maps the part of the bio's buffer that belongs to these sectors. With 512-byte sectors, a bio
// starting at sector 100 and a piece of 8 sectors at 104 give byte offset 2048 and length 4096. A
// negative result means failure.
int map_window(nrv_bio* bio, tessela_request* rq, uint64_t lba, uint64_t sectors) {
    const uint32_t s = nrv_bdev_sector_size(bio->bdev);
    rq->sgl = bio->sgl;
    rq->active_map = rq->whole_map;
    return knrv_sgl_map_range(bio->sgl, rq->whole_map, (ULONG)((lba - bio->ctx.read.first) * s), (ULONG)(sectors * s));
}

// Parks the bio on the EB when its check is requested: true when parked. Tested under the list's lock,
// so a release that clears the flag and then empties the list cannot miss it.
bool park(read_pass* pass, nrv_leb_info* e) {
    // A quick test without the lock for the usual case; only the repeated test under the lock
    // decides.
    if (!*(volatile uint8_t*)&e->check_requested)
        return false;
    knrv_spin_lock(&e->parked_lock);
    if (!*(volatile uint8_t*)&e->check_requested) {
        knrv_spin_unlock(&e->parked_lock);
        return false;
    }
    // The bio is parked only when this pass has filled nothing. Otherwise the filled requests go
    // out first, and chunk_done comes back to this EB with an empty pass. The result is true in
    // both cases, so the caller stops.
    if (pass->taken == 0) {
        nrv_bio* bio = pass->bio;
        tessela_request* head = pass->head;
        // A parked bio holds no head request; read_resume allocates a new one. The ioctx pointer
        // is cleared before the free so that it does not point at a freed request.
        free_members(head);
        head->ioctx = nullptr;
        bio->ioctx->request = nullptr;
        tessela_request_free(head);
        nrv_parked_read* p = &pass->ctx->parked;
        p->next = nullptr;
        // Appended at the tail, so bios are released in the order they were parked.
        if (e->parked_tail)
            e->parked_tail->next = p;
        else
            e->parked_head = p;
        e->parked_tail = p;
        pass->head = nullptr;
    }
    knrv_spin_unlock(&e->parked_lock);
    return true;
}

// Fills one request for sectors that lie within a single EB. NRV_MDTREE_STOP ends the pass without
// an error, and the piece is tried again later because ctx->next has not moved.
int issue_piece(read_pass* pass, uint64_t lba, uint64_t sectors, uint16_t eb, uint32_t offset) {
    nrv_log* log = log_of(pass->bio);
    nrv_leb_info* e = &log->leb_table[eb];
    // Raised before park tests the flag, so a read that passed the test is already counted. Each
    // early exit below takes the count back; otherwise chunk_done drops it through the chain.
    knrv_atomic_inc(&e->outstanding);
    if (park(pass, e)) {
        knrv_atomic_dec(&e->outstanding);
        return NRV_MDTREE_STOP;
    }
    tessela_request* rq = take_request(pass);
    if (!rq) {
        knrv_atomic_dec(&e->outstanding);
        return NRV_MDTREE_STOP;
    }
    rq->type = TESSELA_REQ_READ;
    rq->leb = eb;
    rq->offset = offset;
    rq->data_op = TESSELA_DATA_PACKETS;
    rq->size = (uint32_t)(sectors * nrv_bdev_sector_size(pass->bdev));
    rq->packet_format = {log->geometry.header_area, log->geometry.index_area, log->geometry.sector_size,
                         log->geometry.packet_bytes};
    rq->log_header = lba;
    rq->packet_count = sectors;
    rq->header_opcode = lba >= NRV_SYSTEM_LBA_START ? NRV_OPCODE_SYSTEM : 0;
    const int rc = map_window(pass->bio, rq, lba, sectors);
    if (rc < 0) {
        knrv_print(NRV_MSG_READ_MAP_FAILED, KNRV_LEVEL_ERROR, nrv_bdev_name(pass->bdev), rc);
        rq->data_op = TESSELA_DATA_UNINITIALIZED;   // its count is dropped here, not with the chain
        knrv_atomic_dec(&e->outstanding);
        return -1;
    }
    // Progress moves only when the piece is complete, so a later pass starts exactly at the first
    // sector not yet covered.
    pass->ctx->next += sectors;
    pass->ctx->left -= sectors;
    return 0;
}

// The EB and byte offset of a gpkt, and the whole packets left in its data area from there.
bool locate(nrv_log* log, uint64_t g, uint16_t* eb, uint32_t* offset, uint64_t* room) {
    if (g < NRV_GPKT_BASE || !log->gpkt_stride)
        return false;
    // Undoes the gpkt numbering: with a stride of 1000, NRV_GPKT_BASE + 2500 is packet 500 of EB
    // 2. A gpkt below the base or beyond the log's EBs is refused.
    const uint64_t e = (g - NRV_GPKT_BASE) / log->gpkt_stride;
    if (!nrv_log_eb_in_range(log, (uint32_t)e))
        return false;
    const uint32_t packet = (uint32_t)((g - NRV_GPKT_BASE) % log->gpkt_stride);
    *eb = (uint16_t)e;
    *offset = packet * log->geometry.packet_bytes + log->geometry.header_area;
    const uint32_t area = nrv_log_eb_area_packets(log, *eb);
    *room = packet < area ? area - packet : 0;
    return true;
}

// Turns a mapped run into one piece, or into two when it crosses from one EB into the next.
int on_data(nrv_mdtree_range* run, void* user, uint64_t g, nrv_mdtree_run* entry) {
    (void)entry;
    read_pass* pass = static_cast<read_pass*>(user);
    nrv_log* log = log_of(pass->bio);
    const uint64_t n = run->count;
    if (n > nrv_bdev_max_sectors(pass->bdev))
        return -KNRV_EINVAL;
    uint16_t eb = 0;
    uint32_t offset = 0;
    uint64_t v = 0;
    if (!locate(log, g, &eb, &offset, &v))
        return -KNRV_EINVAL;
    if (v >= n)
        return issue_piece(pass, run->start, n, eb, offset);
    // For a run of 10 with 4 packets left in its EB, the first piece takes 4 sectors and the
    // second 6, from where the next EB's data begins. A run that would need a third EB is refused.
    const uint64_t g2 = nrv_gpkt_advance(log, g, v);
    uint16_t eb2 = 0;
    uint32_t offset2 = 0;
    uint64_t v2 = 0;
    if (g2 == NRV_GPKT_NONE || !locate(log, g2, &eb2, &offset2, &v2) || v2 < n - v)
        return -KNRV_EINVAL;
    // With no room left in the first EB there is no first piece. If the first piece stops the
    // pass, the second must not be issued, since ctx->next advances strictly in order.
    int rc = v ? issue_piece(pass, run->start, v, eb, offset) : 0;
    if (rc != 0)
        return rc;
    return issue_piece(pass, run->start + v, n - v, eb2, offset2);
}

// A hole belongs to no EB, so it neither raises an outstanding count nor parks. It still takes a
// request from the chain and advances the same progress fields as a data piece.
int on_hole(nrv_mdtree_range* run, void* user) {
    read_pass* pass = static_cast<read_pass*>(user);
    const uint64_t n = run->count;
    if (n > nrv_bdev_max_sectors(pass->bdev))
        return -KNRV_E2BIG;
    tessela_request* rq = take_request(pass);
    if (!rq)
        return NRV_MDTREE_STOP;
    rq->type = TESSELA_REQ_READ;
    rq->leb = TESSELA_LEB_NONE;
    rq->data_op = TESSELA_DATA_ZEROS;
    rq->size = (uint32_t)(n * nrv_bdev_sector_size(pass->bdev));
    if (map_window(pass->bio, rq, run->start, n) < 0) {
        knrv_print(NRV_MSG_READ_HOLE_MAP_FAILED, KNRV_LEVEL_ERROR, nrv_bdev_name(pass->bdev));
        return -1;
    }
    pass->ctx->next += n;
    pass->ctx->left -= n;
    return 0;
}

const nrv_mdtree_range_ops kReadOps = {on_data, on_hole};

// The head's own error takes precedence over one recorded for the chain.
int request_status(const tessela_request* head) { return head->error ? head->error : head->chain_errno; }

// Completion of one chunk: settles the EB counts, then either ends the bio or reuses the requests
// for the next chunk.
void chunk_done(tessela_request* head, LIST_ENTRY* list) {
    (void)list;
    nrv_bio* bio = nrv_request_bio(head);
    nrv_read_ctx* ctx = &bio->ctx.read;
    nrv_log* log = log_of(bio);
    int status = request_status(head);
    // Codes from EUNCORRECTABLEECC through ECHANNEL_FAILED reach the bio as plain EIO; other
    // errors pass unchanged.
    if (status <= -KNRV_EUNCORRECTABLEECC && status >= -KNRV_ECHANNEL_FAILED)
        status = -KNRV_EIO;
    // Must run while the chain is intact: it needs the members' data_op and leb, which are lost
    // once the requests are freed or initialized again.
    drop_chain_outstanding(log, head);
    if (ctx->left == 0 || status != 0) {
        read_finish(ctx, head, status);
        return;
    }
    // The list is emptied before reset_head initializes the head; members still linked at that
    // point would be lost.
    LIST_ENTRY* link;
    while ((link = knrv_list_pop_head(&head->chain_link)) != nullptr)
        knrv_list_push_tail(&ctx->spares, link);
    reset_head(bio, head);
    read_issue(ctx, head);
}

// Runs one pass from ctx->next on. The outcome is one of four: the bio fails, it is parked, a
// chunk is submitted, or nothing is left and it completes.
void read_issue(nrv_read_ctx* ctx, tessela_request* head) {
    nrv_bio* bio = ctx->bio;
    nrv_bdev* bdev = bio->bdev;
    read_pass pass{ctx, bdev, bio, head, head, 0};
    nrv_mdtree_range range{ctx->next, ctx->left};
    const int rc = nrv_mdtree_enumerate(bdev->mdtree, &range, &kReadOps, &pass, NRV_MDTREE_ENUM_COALESCE);
    // A stop only means that the pass ended early, and ENOENT is not treated as a failure either;
    // both go on to submit whatever was filled.
    if (rc < 0 && rc != NRV_MDTREE_STOP && rc != -KNRV_ENOENT) {
        knrv_print(NRV_MSG_READ_FAILED, KNRV_LEVEL_VERBOSE, nrv_bdev_name(bdev), rc);
        // What was filled never goes out: its outstanding counts go with it.
        if (pass.head)
            drop_chain_outstanding(&bdev->log, pass.head);
        read_finish(ctx, pass.head, rc);
        return;
    }
    if (!pass.head)
        return;   // parked on an EB: the log resumes or fails it
    if (pass.taken) {
        // Spares go before the submit: once the chain is out, chunk_done may already be using the
        // context, so nothing here touches it afterwards.
        free_spares(ctx);
        bio->flags &= ~NRV_BIO_NOWAIT;
        pass.head->callback = chunk_done;
        tessela_submit_request(pass.head);
        return;
    }
    // Reached by a bio of zero sectors, which takes no request and completes at once.
    if (ctx->left == 0)
        read_finish(ctx, pass.head, 0);
}

nrv_read_ctx* parked_ctx(nrv_parked_read* p) { return KNRV_CONTAINER(p, nrv_read_ctx, parked); }

// Carries on a parked bio, or fails it when status is not 0. It rebuilds what park gave up, the
// head request and its ties to ioctx and buffer, and then continues at ctx->next, where the bio
// may park again.
void read_resume(nrv_read_ctx* ctx, int status) {
    nrv_bio* bio = ctx->bio;
    if (status != 0) {
        read_finish(ctx, nullptr, status);
        return;
    }
    tessela_request* head = nullptr;
    // Waiting is allowed here, unlike in take_request.
    tessela_request* rq = tessela_request_alloc_chained(bio->bdev->log.channel, TESSELA_ALLOC_WAIT, &head);
    if (!rq) {
        read_finish(ctx, nullptr, -KNRV_EIO);
        return;
    }
    rq->ioctx = bio->ioctx;
    bio->ioctx->request = rq;
    rq->flags |= TESSELA_REQ_KEEP;
    rq->sgl = bio->sgl;
    bio->data_map = rq->whole_map;
    if (!bio->sgl->num_entries || tessela_request_map_sgl(rq) < 0) {
        read_finish(ctx, rq, -KNRV_EIO);
        return;
    }
    read_issue(ctx, rq);
}

}  // namespace

// Sets up the context inside the bio and starts the first pass. The return value is 0 whatever
// happens to the read; its outcome arrives through nrv_bio_complete.
int nrv_req_submit_read(nrv_bdev* bdev, nrv_bio* bio) {
    const uint64_t first = nrv_bio_first_sector(bio);
    const uint32_t s = nrv_bdev_sector_size(bdev);
    // A sector size of 0 gives a count of 0 instead of a division by zero.
    const uint64_t n = s ? bio->size / s : 0;
    nrv_read_ctx* ctx = &bio->ctx.read;
    ctx->bio = bio;
    ctx->first = first;
    ctx->count = n;
    ctx->next = first;
    ctx->left = n;
    // Needed before any pass, since take_request and read_finish both pop from this list.
    knrv_list_init(&ctx->spares);
    ctx->parked.next = nullptr;
    knrv_spin_lock(&bdev->stats_lock);
    bdev->reads_submitted++;
    bdev->reads_in_flight++;
    gc_add_host_bytes(&bdev->log, bio->size);
    knrv_spin_unlock(&bdev->stats_lock);
    read_issue(ctx, nrv_bio_request(bio));
    return 0;
}

void nrv_read_release_parked(nrv_parked_read* head, int status) {
    while (head) {
        // Read first: the node lies in the bio's context, and resuming may complete the bio or
        // park it again, which rewrites next.
        nrv_parked_read* next = head->next;
        read_resume(parked_ctx(head), status);
        head = next;
    }
}
