// The log reader: four page buffers read ahead through the data path, a cursor over them, and the
// entry walk of the scans. Every length taken from the media is checked against the EB before the
// cursor follows it.
#include "store/log_file.h"

#include <cstring>

#include "nand/chan_cmd.h"
#include "nand/request.h"
#include "nand/request_submit.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_sgl.h"
#include "nrv-port/knrv_time.h"
#include "store/eb_opener.h"
#include "store/log_entry.h"

#define NRV_DUMP_WINDOW 2048u
#define NRV_DUMP_EDGE 32u
#define NRV_DUMP_PAUSE_US 10000ull
#define NRV_DUMP_LINE_PAUSE_US 1000ull

namespace {

tessela_leb_pos no_page() { return tessela_leb_pos{(uint16_t)NRV_EB_NONE, 0, 0}; }

tessela_channel* chan(const nrv_log_file* r) { return r->log->channel; }
const char* cname(const nrv_log_file* r) { return tessela_channel_name(r->log->channel); }

uint32_t page_bytes(const nrv_log_file* r, tessela_leb_pos p) {
    uint32_t bytes = 0;
    tessela_leb_pos_to_offset(chan(r), tessela_leb_pos{p.leb, p.page, 0}, &bytes);
    return bytes;
}
uint32_t page_start(const nrv_log_file* r, tessela_leb_pos p) { return tessela_leb_page_offset(chan(r), p.leb, p.page); }

// The next EB in the chain in direction dir, as far as stop_count allows (counted when asked).
uint16_t next_eb(nrv_log_file* r, uint16_t eb, int dir, bool count) {
    if (r->stop_count == 0)
        return NRV_EB_NONE;
    const nrv_log* log = r->log;
    if (!nrv_log_eb_in_range(log, eb))
        return NRV_EB_NONE;
    const uint16_t next = dir == 0 ? log->leb_table[eb].next_eb : log->leb_table[eb].prev_eb;
    if (next != NRV_EB_NONE && count && r->stop_count > 0)
        r->stop_count--;
    return next;
}

// One page on in direction dir, into the next EB of the chain after the last page.
tessela_leb_pos step(nrv_log_file* r, tessela_leb_pos p, int dir, bool count) {
    if (p.leb == NRV_EB_NONE)
        return p;
    const uint32_t pages = tessela_leb_pages(chan(r), p.leb);
    if (dir == 0) {
        if ((uint32_t)p.page + 1 < pages)
            return tessela_leb_pos{p.leb, (uint16_t)(p.page + 1), 0};
        const uint16_t eb = next_eb(r, p.leb, 0, count);
        return eb == NRV_EB_NONE ? no_page() : tessela_leb_pos{eb, 0, 0};
    }
    if (p.page > 0)
        return tessela_leb_pos{p.leb, (uint16_t)(p.page - 1), 0};
    const uint16_t eb = next_eb(r, p.leb, 1, count);
    if (eb == NRV_EB_NONE)
        return no_page();
    const uint32_t last = tessela_leb_pages(chan(r), eb);
    return last ? tessela_leb_pos{eb, (uint16_t)(last - 1), 0} : no_page();
}

void read_done(tessela_request* head, LIST_ENTRY* list) {
    (void)list;
    nrv_log_file_buffer* b = nullptr;
    memcpy(&b, head->ioctx->bio.body, sizeof(b));
    knrv_spin_lock(&b->lock);
    b->result = head->error ? head->error : head->chain_errno;
    knrv_atomic_store(&b->ready, 1u);
    knrv_cv_broadcast(&b->cv);
    knrv_spin_unlock(&b->lock);
}

int wait_buffer(nrv_log_file_buffer* b) {
    knrv_spin_lock(&b->lock);
    while (!knrv_atomic_load(&b->ready))
        knrv_cv_wait(&b->cv, &b->lock, KNRV_WAIT_FOREVER, FALSE);
    const int result = b->result;
    knrv_spin_unlock(&b->lock);
    return result;
}

// Whether every page of the page's bank after it in the EB's data area reads erased. A bank programs
// its pages in order, so a page a cut tore is its bank's last; one with its bank's data after it is
// damage in the middle of the log, with acknowledged writes after it, not the log's end.
int bank_erased_after(tessela_channel* channel, uint16_t eb, uint32_t page) {
    const uint32_t banks = channel->geometry.banks ? channel->geometry.banks : 1;
    const uint32_t capacity = nrv_log_max_page_bytes(channel);
    uint8_t* buf = static_cast<uint8_t*>(knrv_malloc(capacity ? capacity : 1, KNRV_TAG_LARGE));
    if (!buf)
        return -KNRV_ENOMEM;
    const uint32_t pages = tessela_leb_pages(channel, eb);
    const uint32_t index = nrv_eb_index_offset(channel, eb);
    int erased = 1;
    for (uint32_t p = page + banks; p < pages && erased == 1; p += banks) {
        const uint32_t start = tessela_leb_page_offset(channel, eb, p);
        if (start >= index)
            break;
        erased = nrv_eb_page_erased(channel, eb, p, buf, capacity);
    }
    knrv_free(buf);
    return erased;
}

// A data page that does not read back in an EB the log never closed (its index area reads erased) is
// the page a power cut tore while it was programmed. Nothing from that page on was acknowledged as
// durable: a flush or an ordered write answers only once every page before its own has completed, and
// the torn page never did. The banks program in parallel, so other banks' later pages of the EB may
// have landed before the cut; they hold only what came after the torn page in the log, and the EB's
// entries end before it (as they would had the cut left the page erased). The EB is never appended to
// again: the bring-up moves the append point to its end. A page of a closed EB (its index written)
// that does not read back fails as before, and so does one whose bank holds a later written page of
// the EB.
bool torn_end(nrv_log_file* r, nrv_log_file_buffer* b, int rc) {
    const uint16_t eb = b->paddr.leb;
    if ((rc != -KNRV_EUNCORRECTABLEECC && rc != -KNRV_EIO) || eb == NRV_EB_NONE)
        return false;
    const uint32_t start = tessela_leb_page_offset(chan(r), eb, b->paddr.page);
    if (start >= nrv_eb_index_offset(chan(r), eb))
        return false;
    // The reads below take requests of their own: none may be held by the read-ahead.
    for (uint32_t i = 0; i < NRV_LOG_FILE_BUFFERS; i++)
        wait_buffer(&r->buffers[i]);
    // A read that failed for want of a request proves nothing of the page: it must fail again.
    const int again = tessela_sync_read(chan(r), tessela_leb_addr_make(eb, start), b->base, b->size, 0);
    if ((again != -KNRV_EUNCORRECTABLEECC && again != -KNRV_EIO) ||
        nrv_eb_erased_from(chan(r), eb, nrv_eb_index_offset(chan(r), eb)) != 1 ||
        bank_erased_after(chan(r), eb, b->paddr.page) != 1)
        return false;
    knrv_print(NRV_MSG_TORN_END, KNRV_LEVEL_VERBOSE, cname(r), (int)eb, (int)b->paddr.page);
    memset(b->base, NRV_OP_ERASED, b->size);
    knrv_spin_lock(&b->lock);
    b->result = 0;
    knrv_spin_unlock(&b->lock);
    return true;
}

// Waits for a buffer; a failure other than the end counts as a read error of the reader.
int wait_counted(nrv_log_file* r, uint32_t index) {
    int rc = wait_buffer(&r->buffers[index]);
    if (rc && rc != -KNRV_ENOENT && torn_end(r, &r->buffers[index], rc))
        rc = 0;
    if (rc && rc != -KNRV_ENOENT)
        r->error_count++;
    return rc;
}

int start_read(nrv_log_file* r, uint32_t index, tessela_leb_pos p) {
    nrv_log_file_buffer* b = &r->buffers[index];
    wait_buffer(b);
    b->paddr = p;
    b->result = -KNRV_ENOENT;
    b->ready = 1;
    b->size = 0;
    b->naddr = nv_addr_make(NRV_EB_NONE, 0);
    if (p.leb == NRV_EB_NONE)
        return 0;
    uint32_t size = 0;
    const tessela_leb_addr at = tessela_leb_pos_to_offset(chan(r), tessela_leb_pos{p.leb, p.page, 0}, &size);
    b->naddr = nv_addr_make(p.leb, tessela_leb_addr_offset(at));
    b->size = size < r->page_capacity ? size : r->page_capacity;
    norvan_ioctx* ioctx = tessela_request_alloc(chan(r), TESSELA_ALLOC_WAIT);
    if (!ioctx) {
        b->result = -KNRV_EIO;
        return -KNRV_EIO;
    }
    tessela_request* rq = ioctx->request;
    rq->type = TESSELA_REQ_READ;
    rq->data_op = TESSELA_DATA_RAW;
    rq->leb = p.leb;
    rq->offset = tessela_leb_addr_offset(at);
    rq->size = b->size;
    rq->data = b->base;
    rq->callback = read_done;
    memcpy(ioctx->bio.body, &b, sizeof(b));
    if (knrv_sgl_map_buffer(rq->sgl, b->base, b->size) < 0 || tessela_request_map_sgl(rq) < 0) {
        tessela_request_free(rq);
        b->result = -KNRV_EIO;
        return -KNRV_EIO;
    }
    knrv_atomic_store(&b->ready, 0u);
    tessela_submit_request(rq);
    return 0;
}

void wait_all_idle(nrv_log_file* r) {
    for (uint32_t i = 0; i < NRV_LOG_FILE_BUFFERS; i++)
        wait_buffer(&r->buffers[i]);
}

int prime(nrv_log_file* r, tessela_leb_pos p) {
    wait_all_idle(r);
    for (uint32_t i = 0; i < NRV_LOG_FILE_BUFFERS; i++) {
        start_read(r, i, p);
        p = step(r, p, r->dir, true);
    }
    r->cur_buffer = 0;
    return wait_counted(r, 0);
}

void advance(nrv_log_file* r) {
    const uint32_t cur = r->cur_buffer;
    const tessela_leb_pos last = r->buffers[(cur + NRV_LOG_FILE_BUFFERS - 1) % NRV_LOG_FILE_BUFFERS].paddr;
    const uint16_t old_eb = r->buffers[cur].paddr.leb;
    const tessela_leb_pos next = step(r, last, r->dir, true);
    start_read(r, cur, next);
    r->cur_buffer = (cur + 1) % NRV_LOG_FILE_BUFFERS;
    if (r->buffers[r->cur_buffer].paddr.leb != old_eb) {
        const uint64_t now = knrv_uptime_us();
        if (now - r->last_yield_us >= NRV_LOG_FILE_YIELD_US) {
            knrv_delay_us(1);
            r->last_yield_us = now;
        }
    }
}

nrv_log_file_buffer* cur(nrv_log_file* r) { return &r->buffers[r->cur_buffer]; }

uint32_t log_offset(const nrv_log_file* r) {
    return nv_addr_offset(r->buffers[r->cur_buffer].naddr) + r->cur_offset;
}

// The data bytes of a page lie between the EB's header area and its index offset.
uint32_t data_start(nrv_log_file* r, const nrv_log_file_buffer* b) {
    const uint32_t start = nv_addr_offset(b->naddr), h = r->log->geometry.header_area;
    if (start >= h)
        return 0;
    return h - start < b->size ? h - start : b->size;
}
uint32_t data_end(nrv_log_file* r, const nrv_log_file_buffer* b) {
    const uint32_t start = nv_addr_offset(b->naddr);
    const uint32_t index = nrv_eb_index_offset(chan(r), b->paddr.leb);
    if (index <= start)
        return 0;
    return index - start < b->size ? index - start : b->size;
}

int peek(nrv_log_file* r) {
    const int rc = wait_counted(r, r->cur_buffer);
    if (rc)
        return rc;
    const nrv_log_file_buffer* b = cur(r);
    if (r->cur_offset >= b->size)
        return -KNRV_ENOENT;
    return nrv_log_opcode_class(b->base[r->cur_offset]);
}

// The skip of nrv_log_file_skip; record says whether an erased byte after it records the class of what
// was skipped (not so for the EB header area, whose first byte belongs to the media header).
int skip(nrv_log_file* r, uint32_t n, bool record) {
    int rc = wait_counted(r, r->cur_buffer);
    if (rc)
        return rc;
    const uint8_t remembered = r->cur_offset < cur(r)->size ? nrv_log_opcode_class(cur(r)->base[r->cur_offset])
                                                            : (uint8_t)NRV_OP_ERASED;
    if (r->dir == 0) {
        r->cur_offset += n;
        while (r->cur_offset >= cur(r)->size) {
            r->cur_offset -= cur(r)->size;
            advance(r);
            if ((rc = wait_counted(r, r->cur_buffer)))
                return rc;
        }
    } else {
        while (r->cur_offset < data_start(r, cur(r)) + n) {
            const uint32_t before = r->cur_offset > data_start(r, cur(r)) ? r->cur_offset - data_start(r, cur(r)) : 0;
            n -= before;
            advance(r);
            if ((rc = wait_counted(r, r->cur_buffer)))
                return rc;
            r->cur_offset = data_end(r, cur(r));
        }
        r->cur_offset -= n;
    }
    const int op = peek(r);
    if (op < 0)
        return op;
    if (record && r->dir == 0 && remembered != NRV_OP_ERASED && op == NRV_OP_ERASED)
        r->last_opcode = remembered;
    return 0;
}

// Where a reader stands for an EB offset: backward, an offset at a page boundary is the end of the
// page before it.
int position_for(nrv_log_file* r, uint16_t eb, uint32_t offset, tessela_leb_pos* p) {
    if (r->dir == 1) {
        const uint32_t size = tessela_leb_size(chan(r), eb);
        if (offset > 0 && offset >= size) {
            const uint32_t pages = tessela_leb_pages(chan(r), eb);
            if (!pages)
                return -KNRV_EINVAL;
            *p = tessela_leb_pos{eb, (uint16_t)(pages - 1), 0};
            p->offset = page_bytes(r, *p);
            return 0;
        }
    }
    if (tessela_leb_offset_split(chan(r), tessela_leb_addr_make(eb, offset), p) < 0)
        return -KNRV_EINVAL;
    if (r->dir == 1 && p->offset == 0 && p->page > 0) {
        p->page--;
        p->offset = page_bytes(r, *p);
    }
    return 0;
}

int restart(nrv_log_file* r, uint16_t eb, uint32_t offset) {
    tessela_leb_pos p;
    if (position_for(r, eb, offset, &p) < 0)
        return -KNRV_EINVAL;
    r->cur_offset = p.offset;
    p.offset = 0;
    return prime(r, p);
}

int entry_start(nrv_log_file* r) {
    if (log_offset(r) == 0 && cur(r)->paddr.leb != NRV_EB_NONE) {
        uint8_t op = 0;
        const uint32_t unit = chan(r)->geometry.chunk_size;
        uint8_t* probe = static_cast<uint8_t*>(knrv_malloc(unit + 1, KNRV_TAG_SMALL));
        if (!probe)
            return -KNRV_ENOMEM;
        const int rc = nrv_log_file_copy_out(r, probe, unit + 1);
        op = probe[unit];
        knrv_free(probe);
        if (rc < 0)
            return rc;
        if (op != NRV_OP_EB_OPENER) {
            knrv_print(NRV_MSG_INVALID_OPEN, KNRV_LEVEL_ERROR, cname(r), (int)cur(r)->paddr.leb);
            return -KNRV_EINVAL;
        }
        const int skipped = skip(r, r->log->geometry.header_area, false);
        if (skipped < 0)
            return skipped;
    }
    return peek(r);
}

int next_forward(nrv_log_file* r, uint8_t* opcode) {
    const nrv_log_geometry* g = &r->log->geometry;
    for (;;) {
        const int op = entry_start(r);
        if (op < 0)
            return op;
        *opcode = (uint8_t)op;
        if (op != NRV_OP_ERASED && !nrv_log_opcode_is_space((uint8_t)op))
            return 0;
        if (op == NRV_OP_ERASED) {
            const uint16_t eb = next_eb(r, nv_addr_eb(nrv_log_file_position(r)), 0, true);
            if (eb == NRV_EB_NONE)
                return -KNRV_ENOENT;
            const int rc = restart(r, eb, 0);
            if (rc)
                return rc;
            continue;
        }
        const uint32_t at = log_offset(r);
        const uint32_t pkt_skip =
            at < g->header_area ? g->header_area - at : g->packet_bytes - (at - g->header_area) % g->packet_bytes;
        const uint32_t page_skip = cur(r)->size - r->cur_offset;
        const uint32_t n = pkt_skip < page_skip ? pkt_skip : page_skip;
        if (n == 0) {
            const tessela_leb_pos p = cur(r)->paddr;
            knrv_print(NRV_MSG_SKIP_ZERO, KNRV_LEVEL_ERROR, (int)pkt_skip, (int)page_skip, (int)p.leb, (int)at,
                       (int)p.leb, (int)p.page, (int)r->cur_offset, (int)cur(r)->size);
            return -KNRV_EINVAL;
        }
        const int rc = skip(r, n, true);
        if (rc < 0)
            return rc;
    }
}

// Backward reading meets an EB's opener last; it is looked at first, so that an EB without one (wiped,
// or never opened) ends the read as it does forward, instead of joining the EBs on either side of it.
int check_opener_backward(nrv_log_file* r, uint16_t eb) {
    if (eb == r->opener_seen_eb || eb == NRV_EB_NONE)
        return 0;
    const uint32_t unit = chan(r)->geometry.chunk_size;
    uint8_t* area = static_cast<uint8_t*>(knrv_malloc(2 * unit, KNRV_TAG_LARGE));
    if (!area)
        return -KNRV_ENOMEM;
    const int rc = tessela_sync_read(chan(r), tessela_leb_addr_make(eb, 0), area, 2 * unit, 0);
    const uint8_t op = area[unit];
    knrv_free(area);
    if (rc < 0) {
        r->error_count++;
        return rc;
    }
    if (op != NRV_OP_EB_OPENER) {
        knrv_print(NRV_MSG_INVALID_OPEN, KNRV_LEVEL_ERROR, cname(r), (int)eb);
        return -KNRV_EINVAL;
    }
    r->opener_seen_eb = eb;
    return 0;
}

int next_backward(nrv_log_file* r, uint8_t* opcode) {
    const nrv_log_geometry* g = &r->log->geometry;
    for (;;) {
        const nv_addr at = nrv_log_file_position(r);
        const uint32_t offset = nv_addr_offset(at);
        const int checked = check_opener_backward(r, nv_addr_eb(at));
        if (checked < 0)
            return checked;
        if (offset <= g->header_area) {
            const uint16_t eb = next_eb(r, nv_addr_eb(at), 1, true);
            if (eb == NRV_EB_NONE)
                return -KNRV_ENOENT;
            const int rc = restart(r, eb, nrv_eb_index_offset(chan(r), eb));
            if (rc)
                return rc;
            continue;
        }
        const uint32_t into = (offset - g->header_area) % g->packet_bytes;
        const int rc = skip(r, into ? into : g->packet_bytes, false);
        if (rc < 0)
            return rc;
        const int op = peek(r);
        if (op < 0)
            return op;
        *opcode = (uint8_t)op;
        if (op != NRV_OP_ERASED && !nrv_log_opcode_is_space((uint8_t)op))
            return 0;
    }
}

}  // namespace

int nrv_log_file_init(nrv_log_file* r, nrv_log* log) {
    memset(r, 0, sizeof(*r));
    r->log = log;
    r->page_capacity = nrv_log_max_page_bytes(log->channel);
    for (uint32_t i = 0; i < NRV_LOG_FILE_BUFFERS; i++) {
        nrv_log_file_buffer* b = &r->buffers[i];
        b->base = static_cast<uint8_t*>(knrv_malloc(r->page_capacity ? r->page_capacity : 1, KNRV_TAG_LARGE));
        if (!b->base) {
            for (uint32_t j = 0; j < i; j++)
                knrv_free(r->buffers[j].base);
            memset(r, 0, sizeof(*r));
            return -KNRV_ENOMEM;
        }
        b->ready = 1;
        b->result = -1;
        b->paddr = no_page();
        b->naddr = nv_addr_make(NRV_EB_NONE, 0);
        knrv_cv_init(&b->cv);
        knrv_spin_lock_init(&b->lock);
    }
    return 0;
}

void nrv_log_file_free(nrv_log_file* r) {
    wait_all_idle(r);
    for (uint32_t i = 0; i < NRV_LOG_FILE_BUFFERS; i++) {
        knrv_free(r->buffers[i].base);
        r->buffers[i].base = nullptr;
    }
}

int nrv_log_file_begin(nrv_log_file* r, const nv_addr* start, int dir) {
    wait_all_idle(r);
    r->dir = dir;
    r->stop_count = -1;
    r->error_count = 0;
    r->cur_buffer = 0;
    r->cur_offset = 0;
    r->opener_seen_eb = NRV_EB_NONE;
    const uint16_t eb = start ? nv_addr_eb(*start) : r->log->oldest_eb;
    if (eb == NRV_EB_NONE)
        return -KNRV_ENOENT;
    return restart(r, eb, start ? nv_addr_offset(*start) : 0);
}

int nrv_log_get_next_entry(nrv_log_file* r, uint8_t* opcode) {
    *opcode = NRV_OP_ERASED;
    if (r->error_count)
        return -KNRV_EIO;
    if (cur(r)->paddr.leb == NRV_EB_NONE)
        return -KNRV_ENOENT;
    return r->dir == 0 ? next_forward(r, opcode) : next_backward(r, opcode);
}

int nrv_log_file_copy_out(nrv_log_file* r, void* buffer, uint32_t n) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int rc = wait_counted(r, r->cur_buffer);
    const nrv_log_file_buffer* b = cur(r);
    const uint16_t eb = b->paddr.leb;
    // Nothing of an entry lies past its EB's data, so no copy reaches into the next EB.
    if (rc == 0 && (uint64_t)log_offset(r) + n > tessela_leb_size(chan(r), eb))
        rc = -KNRV_EINVAL;
    uint32_t done = 0;
    if (rc == 0) {
        done = b->size - r->cur_offset < n ? b->size - r->cur_offset : n;
        memcpy(out, b->base + r->cur_offset, done);
    }
    tessela_leb_pos p = b->paddr;
    uint32_t ring = 1;
    while (rc == 0 && done < n) {
        p = tessela_leb_pos{p.leb, (uint16_t)(p.page + 1), 0};
        const nrv_log_file_buffer* next = &r->buffers[(r->cur_buffer + ring) % NRV_LOG_FILE_BUFFERS];
        uint32_t take = 0;
        if (r->dir == 0 && ring < NRV_LOG_FILE_BUFFERS && next->paddr.leb == eb && next->paddr.page == p.page) {
            rc = wait_counted(r, (r->cur_buffer + ring) % NRV_LOG_FILE_BUFFERS);
            take = next->size < n - done ? next->size : n - done;
            if (rc == 0)
                memcpy(out + done, next->base, take);
            ring++;
        } else {
            // Past the pages read ahead: the rest of the entry is read on its own.
            const uint32_t size = page_bytes(r, p);
            take = size < n - done ? size : n - done;
            const uint32_t chunk = chan(r)->geometry.chunk_size;
            const uint32_t whole = chunk ? (take + chunk - 1) / chunk * chunk : take;
            uint8_t* page = static_cast<uint8_t*>(knrv_malloc(whole ? whole : 1, KNRV_TAG_LARGE));
            rc = page ? tessela_sync_read(chan(r), tessela_leb_addr_make(eb, page_start(r, p)), page, whole, 0)
                      : -KNRV_ENOMEM;
            if (rc == 0)
                memcpy(out + done, page, take);
            knrv_free(page);
        }
        if (take == 0 && rc == 0)
            rc = -KNRV_EINVAL;
        done += take;
    }
    if (rc) {
        knrv_print(NRV_MSG_COPY_OUT_FAILED, KNRV_LEVEL_ERROR, cname(r), nrv_log_file_position_text(r), rc);
        return rc;
    }
    return 0;
}

int nrv_log_file_skip(nrv_log_file* r, uint32_t n) { return skip(r, n, true); }

int nrv_log_file_rewind(nrv_log_file* r, uint32_t n) {
    if (r->cur_offset >= n) {
        r->cur_offset -= n;
        return 0;
    }
    uint32_t left = n - r->cur_offset;
    const int against = r->dir == 0 ? 1 : 0;
    tessela_leb_pos p = cur(r)->paddr;
    const int32_t stop = r->stop_count;
    for (;;) {
        p = step(r, p, against, false);
        if (p.leb == NRV_EB_NONE) {
            r->stop_count = stop;
            return -KNRV_EINVAL;
        }
        const uint32_t size = page_bytes(r, p);
        if (left <= size) {
            r->cur_offset = size - left;
            break;
        }
        left -= size;
    }
    return prime(r, p);
}

int nrv_log_entry_size(nrv_log_file* r, uint8_t opcode, uint32_t* length) {
    return nrv_log_opcode_size(r->log, opcode, length);
}

int nrv_log_file_skip_entry(nrv_log_file* r, uint8_t opcode) {
    uint32_t length = 0;
    const nv_addr at = nrv_log_file_position(r);
    // Only the index block lies past the data area; no entry runs past the end of its EB.
    const uint32_t limit = nrv_log_opcode_class(opcode) == NRV_OP_EB_INDEX ? tessela_leb_size(chan(r), nv_addr_eb(at))
                                                                           : nrv_eb_index_offset(chan(r), nv_addr_eb(at));
    if (nrv_log_entry_size(r, opcode, &length) < 0 || (uint64_t)nv_addr_offset(at) + length > limit) {
        knrv_print(NRV_MSG_UNKNOWN_ENTRY, KNRV_LEVEL_ERROR, cname(r), (unsigned)opcode, (int)nv_addr_eb(at),
                   (int)nv_addr_offset(at));
        return -KNRV_EINVAL;
    }
    return skip(r, length, true);
}

uint64_t nrv_log_file_next_lba(nrv_log_file* r) {
    uint8_t header[NRV_PACKET_HEADER_BYTES];
    if (nrv_log_file_copy_out(r, header, sizeof(header)) < 0)
        return ~0ull;
    return nrv_packet_header_decode(header).lba;
}

nv_addr nrv_log_file_position(const nrv_log_file* r) {
    const nrv_log_file_buffer* b = &r->buffers[r->cur_buffer];
    return nv_addr_make(nv_addr_eb(b->naddr), nv_addr_offset(b->naddr) + r->cur_offset);
}

bool nrv_log_file_page_erased(nrv_log_file* r, uint32_t n) {
    if (r->cur_offset < 1 || r->cur_offset >= n)
        return false;
    const uint32_t old = r->cur_offset;
    if (wait_counted(r, r->cur_buffer)) {
        knrv_print(NRV_MSG_CANNOT_REWIND, KNRV_LEVEL_ERROR, cname(r), old);
        return false;
    }
    for (uint32_t i = 0; i < old; i++)
        if (cur(r)->base[i] != NRV_OP_ERASED)
            return false;
    r->cur_offset = 0;
    return true;
}

const char* nrv_log_file_position_text(nrv_log_file* r) {
    const nrv_log_file_buffer* b = cur(r);
    knrv_snprintf(r->text, sizeof(r->text), "%d:%d+%d (%d)", (int)b->paddr.leb, (int)b->paddr.page, (int)r->cur_offset,
                  (int)log_offset(r));
    return r->text;
}

static void dump_line(const uint8_t* base, uint32_t at, bool cursor) {
    knrv_print("%6.6d %s %2.2x %2.2x %2.2x %2.2x : %2.2x %2.2x %2.2x %2.2x\n", KNRV_LEVEL_ERROR, (int)at,
               cursor ? "***" : "   ", base[at], base[at + 1], base[at + 2], base[at + 3], base[at + 4], base[at + 5],
               base[at + 6], base[at + 7]);
    if (at % 1024)
        knrv_delay_us(NRV_DUMP_LINE_PAUSE_US);
}

KNRV_SNAPSHOT_READER void nrv_log_file_dump(nrv_log_file* r) {
    knrv_print("log_file:  dir %d stop_count: %d\n", KNRV_LEVEL_VERBOSE, r->dir, r->stop_count);
    knrv_print("log_file:  error_count: %d\n", KNRV_LEVEL_VERBOSE, r->error_count);
    knrv_print("log_file:  last opcode: %d\n", KNRV_LEVEL_VERBOSE, (int)r->last_opcode);
    knrv_print("log_file:  cur_offset: %d cur_buffer: %d\n", KNRV_LEVEL_VERBOSE, (int)r->cur_offset, (int)r->cur_buffer);
    for (uint32_t i = 0; i < NRV_LOG_FILE_BUFFERS; i++) {
        const nrv_log_file_buffer* b = &r->buffers[i];
        knrv_print("log_file: buffer %d: base: %p paddr: %d:%d+%d naddr: %d+%d size: %d ready: %d\n",
                   KNRV_LEVEL_VERBOSE, (int)i, (void*)b->base, (int)b->paddr.leb, (int)b->paddr.page,
                   (int)b->paddr.offset, (int)nv_addr_eb(b->naddr), (int)nv_addr_offset(b->naddr), (int)b->size,
                   (int)b->ready);
    }
    const nrv_log_file_buffer* b = cur(r);
    if (!b->ready || b->size < 8)
        return;
    const uint32_t size = b->size / 8 * 8;
    const uint32_t at = r->cur_offset / 8 * 8;
    const uint32_t from = at > NRV_DUMP_WINDOW ? at - NRV_DUMP_WINDOW : 0;
    const uint32_t to = at + NRV_DUMP_WINDOW < size ? at + NRV_DUMP_WINDOW : size;
    for (uint32_t line = from; line < to; line += 8)
        dump_line(b->base, line, line == at);
    knrv_delay_us(NRV_DUMP_PAUSE_US);
    if (from > 0) {
        knrv_print("Page beginning:\n", KNRV_LEVEL_ERROR);
        for (uint32_t line = 0; line < NRV_DUMP_EDGE && line < size; line += 8)
            dump_line(b->base, line, false);
    }
    if (to < size) {
        knrv_print("Page end:\n", KNRV_LEVEL_ERROR);
        for (uint32_t line = size - NRV_DUMP_EDGE; line < size; line += 8)
            dump_line(b->base, line, false);
    }
}
