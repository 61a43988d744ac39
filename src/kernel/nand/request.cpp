// Request records and I/O contexts: the driver-wide caches, the channel's free lists with their
// per-processor caches and ageing, allocation with and without waiting, chains.
#include "nand/request.h"

#include <cstring>

#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_thread.h"
#include "nrv-port/knrv_time.h"

// Keeps each channel supplied with a fixed stock of request records and I/O contexts, made in
// pairs at start-up and recycled through free lists. An allocation tries the current processor's
// lists first, then the channel lists under the free-list lock, where it may sleep until a free
// wakes it. A free goes the other way: a processor keeps an object only while the channel lists
// are well stocked, so waiters are not starved. Both driver-wide caches must exist before a
// channel's allocator is initialised, and the channel's allocator must be torn down before they
// are destroyed.
int32_t tessela_num_request_structures = TESSELA_NUM_REQUESTS_DEFAULT;

// Shared by the allocators of the channels; each cache also tracks the objects it has handed out,
// under its own lock.
tessela_object_cache tessela_request_cache;
tessela_object_cache norvan_ioctx_cache;

// Indexed directly by request type, so the order must follow the type values. Raising
// TESSELA_REQUEST_TYPES without adding a string leaves a null pointer in the last slot, which the
// range check would let through.
static const char* const request_type_names[TESSELA_REQUEST_TYPES] = {
    "erase",   "append",       "read",                 "set append point",    "barrier",
    "noop",    "page program", "advance append point", "close append_point",  "masked_page read",
};

static const char* const data_op_names[TESSELA_DATA_OPS] = {
    "uninitialized", "raw data", "packets", "zeros", "raw-packets", "dont-care", "check-read",
};

const char* tessela_request_type_name(int32_t type) {
    // Tested before the range check, so that an unset request is not reported as an invalid one.
    if (type == TESSELA_REQ_UNSET)
        return "uninitialized";
    // The type is signed, so a negative value has to be refused too before it becomes an index.
    if (type < 0 || type >= TESSELA_REQUEST_TYPES)
        return "invalid_request_type";
    return request_type_names[type];
}

const char* tessela_data_op_name(uint32_t op) {
    // The operation is unsigned, so the upper bound alone covers a value that was negative before
    // conversion.
    return op < TESSELA_DATA_OPS ? data_op_names[op] : "invalid-op";
}

// ---- driver-wide caches -------------------------------------------------------------------------

// Each object is preceded by its link in the cache's list of handed-out objects; 16 bytes, so the
// object keeps the lookaside list's alignment.
static_assert(sizeof(LIST_ENTRY) == 16);

// Allocates room for the hidden link in front of each object: an object of 100 bytes takes 116
// from the underlying cache. The list and lock are set up first, and the result of creating the
// cache is passed through.
static int object_cache_create(tessela_object_cache* cache, const char* name, uint32_t object_size) {
    knrv_list_init(&cache->outstanding);
    knrv_spin_lock_init(&cache->lock);
    cache->object_size = object_size;
    return __knrv_create_cache(&cache->cache, name, sizeof(LIST_ENTRY) + object_size);
}

static void* object_cache_get(tessela_object_cache* cache) {
    // A cache that was not created hands out nothing, so the caller sees an ordinary allocation
    // failure.
    if (cache->cache.list == nullptr)
        return nullptr;
    LIST_ENTRY* link = (LIST_ENTRY*)knrv_cache_alloc(&cache->cache);
    if (link == nullptr)
        return nullptr;
    knrv_spin_lock(&cache->lock);
    knrv_list_push_head(&cache->outstanding, link);
    knrv_spin_unlock(&cache->lock);
    // The caller gets the address just past the link, 16 bytes into the allocation. That pointer
    // must come back through object_cache_put, not go straight to knrv_cache_free.
    return link + 1;
}

static void object_cache_put(tessela_object_cache* cache, void* object) {
    // Steps back over the link to recover the address that was really allocated. The object must
    // have come from this same cache, because the unlink is guarded by this cache's lock.
    LIST_ENTRY* link = (LIST_ENTRY*)object - 1;
    knrv_spin_lock(&cache->lock);
    knrv_list_remove(link);
    knrv_spin_unlock(&cache->lock);
    knrv_cache_free(&cache->cache, link);
}

// Both caches exist on success and neither on failure: when the second cannot be created the first
// is destroyed again. Any failure is reported as -KNRV_ENOMEM, whatever the cache creation
// returned.
int tessela_create_request_caches(void) {
    int rc = object_cache_create(&tessela_request_cache, TESSELA_REQUEST_CACHE_NAME, sizeof(tessela_request));
    if (rc < 0)
        return -KNRV_ENOMEM;
    rc = object_cache_create(&norvan_ioctx_cache, NORVAN_IOCTX_CACHE_NAME, sizeof(norvan_ioctx));
    if (rc < 0) {
        tessela_destroy_request_cache(&tessela_request_cache);
        return -KNRV_ENOMEM;
    }
    return 0;
}

// Also frees objects that were never put back, found through the outstanding list, so pointers to
// them dangle afterwards. It does not free the buffers the objects own;
// tessela_free_request_allocator does that and has to run first for each channel.
void tessela_destroy_request_cache(tessela_object_cache* cache) {
    if (cache->cache.list == nullptr)
        return;
    knrv_spin_lock(&cache->lock);
    LIST_ENTRY* link;
    while ((link = knrv_list_pop_head(&cache->outstanding)) != nullptr) {
        // The lock is dropped around each free. The popped link is already off the list, and the
        // loop starts again from the head, so no position in the list has to survive the gap.
        knrv_spin_unlock(&cache->lock);
        knrv_cache_free(&cache->cache, link);
        knrv_spin_lock(&cache->lock);
    }
    knrv_spin_unlock(&cache->lock);
    knrv_cache_destroy(&cache->cache);
}

// ---- per-processor lists --------------------------------------------------------------------------

// The per-processor lists are only touched at DISPATCH on their own processor, which keeps the thread
// there and every other user away.
struct percpu_section {
    KIRQL old_irql;
    tessela_percpu_free* entry;  // null without per-processor lists
};

static void percpu_enter(tessela_channel* channel, percpu_section* section) {
    // Raises the IRQL and saves the old one in the section, so each enter needs one percpu_leave
    // on every path out, even when entry stays null.
    ULONG cpu = knrv_get_cpu(&section->old_irql);
    // Entry stays null when the array could not be allocated or the processor number lies beyond
    // the count taken at initialisation. The helpers then report nothing taken or found, and
    // callers fall back on the channel lists.
    section->entry = nullptr;
    if (channel->percpu_free != nullptr && cpu < channel->percpu_count)
        section->entry = &channel->percpu_free[cpu];
}

static void percpu_leave(percpu_section* section) {
    knrv_put_cpu(section->old_irql);
}

// The channel list counts change under the free-list lock; the per-processor puts read them without it
// (a hint: a stale value only sends one object to the other list).
static uint32_t count_read(const uint32_t* count) { return knrv_atomic_load_relaxed(count); }
// Writers hold the free-list lock, or have the channel to themselves during setup and teardown, so
// reading the old count plainly and storing the new one loses no update. The store is atomic only
// for the readers without the lock.
static void count_set(uint32_t* count, uint32_t value) { knrv_atomic_store_relaxed(count, value); }

// The 128/128 rule; sent counts what the caller already put on the channel list without raising its count.
static bool percpu_takes(uint32_t held, const uint32_t* channel_count, uint32_t sent) {
    // Two conditions: this processor holds fewer than the limit, and the channel list has at least
    // the limit. The second keeps waiters served, since they sleep only when a list is empty and a
    // free then goes to that list. With a limit of 128, a channel count of 120 and 8 already sent,
    // the object stays here; with 7 sent it goes to the channel.
    return held < TESSELA_PERCPU_LIMIT && count_read(channel_count) + sent >= TESSELA_PERCPU_LIMIT;
}

static void percpu_push_request(tessela_percpu_free* entry, tessela_request* request, uint64_t now) {
    // The issue time doubles as the time of the free while the record is on a processor list, and
    // ageing reads it there. tessela_request_init does not clear it, so a fresh request may still
    // carry this stamp.
    request->issue_us = now;
    knrv_list_push_head(&entry->requests, &request->queue_link);
    entry->request_count++;
}

static void percpu_push_ioctx(tessela_percpu_free* entry, norvan_ioctx* ioctx, uint64_t now) {
    ioctx->bio.free_stamp_us = now;
    knrv_list_push_head(&entry->ioctxs, &ioctx->free_link);
    entry->ioctx_count++;
}

static bool percpu_put_request(tessela_channel* channel, tessela_percpu_free* entry, tessela_request* request) {
    // False means that nothing was changed and the caller still owns the object and must put it on
    // the channel list.
    if (entry == nullptr || !percpu_takes(entry->request_count, &channel->free_request_count, 0))
        return false;
    percpu_push_request(entry, request, knrv_uptime_us());
    return true;
}

static bool percpu_put_ioctx(tessela_channel* channel, tessela_percpu_free* entry, norvan_ioctx* ioctx) {
    if (entry == nullptr || !percpu_takes(entry->ioctx_count, &channel->free_ioctx_count, 0))
        return false;
    percpu_push_ioctx(entry, ioctx, knrv_uptime_us());
    return true;
}

static tessela_request* percpu_get_request(tessela_percpu_free* entry) {
    if (entry == nullptr)
        return nullptr;
    // Takes the most recently freed record, leaving the older ones at the tail for ageing to find.
    LIST_ENTRY* link = knrv_list_pop_head(&entry->requests);
    if (link == nullptr)
        return nullptr;
    entry->request_count--;
    return KNRV_CONTAINER(link, tessela_request, queue_link);
}

static norvan_ioctx* percpu_get_ioctx(tessela_percpu_free* entry) {
    if (entry == nullptr)
        return nullptr;
    LIST_ENTRY* link = knrv_list_pop_head(&entry->ioctxs);
    if (link == nullptr)
        return nullptr;
    entry->ioctx_count--;
    return KNRV_CONTAINER(link, norvan_ioctx, free_link);
}

// ---- channel lists (under the free-list lock) -----------------------------------------------------

static void wake_alloc_waiters_locked(tessela_channel* channel) {
    // Clears the flag and tests its old value in one step, so frees without a waiter skip the
    // broadcast. No wakeup is lost, because channel_get sets the flag under the same free-list
    // lock. Everyone is woken; whoever still finds a list empty sets the flag again.
    if ((knrv_atomic_fetch_and(&channel->flags, ~(LONG)TESSELA_CHF_ALLOC_WAITERS) & (LONG)TESSELA_CHF_ALLOC_WAITERS) != 0)
        knrv_cv_broadcast(&channel->alloc_waiters);
}

static void channel_put_request_locked(tessela_channel* channel, tessela_request* request) {
    knrv_list_push_head(&channel->free_requests, &request->queue_link);
    count_set(&channel->free_request_count, channel->free_request_count + 1);
}

static void channel_put_ioctx_locked(tessela_channel* channel, norvan_ioctx* ioctx) {
    knrv_list_push_head(&channel->free_ioctxs, &ioctx->free_link);
    count_set(&channel->free_ioctx_count, channel->free_ioctx_count + 1);
}

static void alloc_memory_change(tessela_channel* channel, int64_t bytes) {
    knrv_spin_lock(&channel->alloc_memory_lock);
    // A negative change works through unsigned wraparound: 1000 plus (uint64_t)-400 is 600. The
    // peak only rises. Callers count the record sizes, not the scatter lists or maps attached to
    // them.
    channel->alloc_memory += (uint64_t)bytes;
    if (channel->alloc_memory > channel->alloc_memory_peak)
        channel->alloc_memory_peak = channel->alloc_memory;
    knrv_spin_unlock(&channel->alloc_memory_lock);
}

// ---- allocator life -------------------------------------------------------------------------------

static uint32_t sg_capacity(const tessela_channel* channel) {
    // Rounds the page size up to whole scatter-list pages and adds two entries. With 4096-byte
    // pages, a 16384-byte flash page gives (16384 + 4095) / 4096 = 4, plus 2 makes 6, which the
    // minimum may then raise.
    uint32_t pages = (channel->geometry.page_size + KNRV_SGL_PAGE_SIZE - 1) / KNRV_SGL_PAGE_SIZE + 2;
    return pages > TESSELA_SG_MIN_ENTRIES ? pages : TESSELA_SG_MIN_ENTRIES;
}

// Runs before the channel is shared, as it fills the lists without the free-list lock. On failure
// everything built so far is released and -KNRV_ENOMEM is returned.
int tessela_initialize_request_allocator(tessela_channel* channel) {
    knrv_list_init(&channel->free_requests);
    knrv_list_init(&channel->free_ioctxs);
    count_set(&channel->free_request_count, 0);
    count_set(&channel->free_ioctx_count, 0);
    knrv_cv_init(&channel->alloc_waiters);
    knrv_spin_lock_init(&channel->free_lock);
    knrv_spin_lock_init(&channel->alloc_memory_lock);
    knrv_atomic_fetch_and(&channel->flags, ~(LONG)TESSELA_CHF_ALLOC_WAITERS);
    // Must be set before the loop below, which sizes each context's scatter list by it.
    channel->sg_capacity = sg_capacity(channel);

    // Without the per-processor array every get and put uses the channel lists.
    channel->percpu_count = knrv_active_cpu_count();
    channel->percpu_free =
        (tessela_percpu_free*)knrv_malloc(sizeof(tessela_percpu_free) * channel->percpu_count, KNRV_TAG_LARGE);
    if (channel->percpu_free != nullptr) {
        for (uint32_t i = 0; i < channel->percpu_count; i++) {
            knrv_list_init(&channel->percpu_free[i].requests);
            knrv_list_init(&channel->percpu_free[i].ioctxs);
            channel->percpu_free[i].request_count = 0;
            channel->percpu_free[i].ioctx_count = 0;
        }
    }

    // Read once, so the loop and the recorded maximum agree. Zero or a negative setting creates
    // nothing, yet the call still succeeds with empty lists.
    int32_t max = tessela_num_request_structures;
    channel->max_requests = max > 0 ? (uint32_t)max : 0;
    for (int32_t i = 0; i < max; i++) {
        tessela_request* request = (tessela_request*)object_cache_get(&tessela_request_cache);
        if (request != nullptr) {
            memset(request, 0, sizeof(*request));
            request->whole_map = (knrv_sgl_map*)knrv_malloc(sizeof(knrv_sgl_map), KNRV_TAG_SMALL);
            if (request->whole_map == nullptr) {
                // A record without its map goes straight back to the cache, so the lists hold only
                // complete records and the cleanup can free each map without a check.
                object_cache_put(&tessela_request_cache, request);
                request = nullptr;
            }
        }
        if (request == nullptr) {
            knrv_print(TESSELA_MSG_NO_REQUESTS, KNRV_LEVEL_ERROR, tessela_channel_name(channel), max);
            goto out_free;
        }
        memset(request->whole_map, 0, sizeof(knrv_sgl_map));
        request->channel = channel;
        request->queue = nullptr;
        knrv_list_init(&request->chain_link);
        // Listed before its context is allocated, so that if the context fails, the cleanup finds
        // this request on the free list and releases it.
        channel_put_request_locked(channel, request);
        alloc_memory_change(channel, sizeof(tessela_request));

        norvan_ioctx* ioctx = (norvan_ioctx*)object_cache_get(&norvan_ioctx_cache);
        if (ioctx != nullptr) {
            memset(ioctx, 0, sizeof(*ioctx));
            ioctx->sgl = (knrv_sgl*)knrv_malloc(KNRV_SGL_BYTES(channel->sg_capacity), KNRV_TAG_LARGE);
            if (ioctx->sgl == nullptr) {
                object_cache_put(&norvan_ioctx_cache, ioctx);
                ioctx = nullptr;
            }
        }
        if (ioctx == nullptr) {
            knrv_print(TESSELA_MSG_NO_IOCTXS, KNRV_LEVEL_ERROR, tessela_channel_name(channel), max);
            goto out_free;
        }
        knrv_sgl_init(ioctx->sgl, channel->sg_capacity);
        ioctx->channel = channel;
        channel_put_ioctx_locked(channel, ioctx);
        alloc_memory_change(channel, sizeof(norvan_ioctx));
    }
    return 0;

out_free:
    tessela_free_request_allocator(channel);
    return -KNRV_ENOMEM;
}

// Releases only what is on the free lists, so requests and contexts still in use must be freed
// first. It touches every processor's lists and later pops the channel lists without the lock, so
// no other thread may be allocating or freeing. It also copes with a half-built allocator.
void tessela_free_request_allocator(tessela_channel* channel) {
    if (channel->percpu_free != nullptr) {
        knrv_spin_lock(&channel->free_lock);
        for (uint32_t i = 0; i < channel->percpu_count; i++) {
            tessela_percpu_free* entry = &channel->percpu_free[i];
            tessela_request* request;
            norvan_ioctx* ioctx;
            // Empties the processor lists into the channel lists first, so that the loops below
            // are the one place where objects and their buffers are released.
            while ((request = percpu_get_request(entry)) != nullptr)
                channel_put_request_locked(channel, request);
            while ((ioctx = percpu_get_ioctx(entry)) != nullptr)
                channel_put_ioctx_locked(channel, ioctx);
        }
        wake_alloc_waiters_locked(channel);
        knrv_spin_unlock(&channel->free_lock);
        knrv_free(channel->percpu_free);
        channel->percpu_free = nullptr;
        channel->percpu_count = 0;
    }

    LIST_ENTRY* link;
    while ((link = knrv_list_pop_head(&channel->free_requests)) != nullptr) {
        tessela_request* request = KNRV_CONTAINER(link, tessela_request, queue_link);
        // The map belongs to the record and must go first: after object_cache_put the record's
        // memory is no longer ours to read.
        knrv_free(request->whole_map);
        object_cache_put(&tessela_request_cache, request);
        count_set(&channel->free_request_count, channel->free_request_count - 1);
        alloc_memory_change(channel, -(int64_t)sizeof(tessela_request));
    }
    while ((link = knrv_list_pop_head(&channel->free_ioctxs)) != nullptr) {
        norvan_ioctx* ioctx = KNRV_CONTAINER(link, norvan_ioctx, free_link);
        knrv_free(ioctx->sgl);
        object_cache_put(&norvan_ioctx_cache, ioctx);
        count_set(&channel->free_ioctx_count, channel->free_ioctx_count - 1);
        alloc_memory_change(channel, -(int64_t)sizeof(norvan_ioctx));
    }
}

// ---- allocation and free --------------------------------------------------------------------------

void tessela_request_init(tessela_request* request) {
    // Resets the state of one use. The channel, the owned whole_map and the ioctx pointer are left
    // alone; since sgl and pending are cleared here, the allocators set those two after this call.
    request->type = TESSELA_REQ_UNSET;
    request->flags = 0;
    memset(request->failure_mask, 0, sizeof(request->failure_mask));
    request->error = 0;
    // Makes the link an empty ring again. A record freed through a chain keeps stale neighbours in
    // it, and a later chained allocation would append through them.
    knrv_list_init(&request->chain_link);
    request->chain_errno = 0;
    request->enqueue_sequence = 0;
    request->priority = TESSELA_PRIORITY_2MS;
    request->offset = 0;
    request->leb = TESSELA_LEB_NONE;
    request->size = 0;
    request->data_op = TESSELA_DATA_UNINITIALIZED;
    request->log_header = 0;
    request->header_opcode = 0;
    request->data = nullptr;
    request->sgl = nullptr;
    request->active_map = nullptr;
    request->callback = nullptr;
    request->eq_mask = 0;
    request->submit_us = 0;
    request->bytes_done = 0;
    request->packet_count = 0;
    request->pending = 0;
    request->merge_head = nullptr;
    request->merge_next = nullptr;
    request->chain_head = nullptr;   // a request is its own chain until its chain is prepared
    request->rr_record = nullptr;
    request->failed_pad_leb_count = 0;
    request->ioc_mask_c = 0;
    memset(&request->packet_format, 0, sizeof(request->packet_format));
    request->pktz_stamp = 0;
    request->flash_size = 0;
    request->chunks_to_skip = 0;
    request->media_access = 0;
    request->packet_mask = nullptr;
}

// Takes one request (and one I/O context when ioctx is given) from the channel lists, waiting for a
// free when asked. The free-list lock is not held on return.
static bool channel_get(tessela_channel* channel, uint32_t flags, tessela_request** request, norvan_ioctx** ioctx) {
    knrv_spin_lock(&channel->free_lock);
    // Both lists must have an object before either is taken. A waiter thus never sleeps holding a
    // request while another holds the context it needs.
    while (knrv_list_empty(&channel->free_requests) || (ioctx != nullptr && knrv_list_empty(&channel->free_ioctxs))) {
        if ((flags & TESSELA_ALLOC_WAIT) == 0) {
            knrv_spin_unlock(&channel->free_lock);
            return false;
        }
        // Set again on each pass, because the wake that ended the last wait cleared it. The wait
        // then gives up the free-list lock while asleep and holds it again when the lists are
        // rechecked.
        knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_ALLOC_WAITERS);
        knrv_cv_wait(&channel->alloc_waiters, &channel->free_lock, KNRV_WAIT_FOREVER, FALSE);
    }
    *request = KNRV_CONTAINER(knrv_list_pop_head(&channel->free_requests), tessela_request, queue_link);
    count_set(&channel->free_request_count, channel->free_request_count - 1);
    if (ioctx != nullptr) {
        *ioctx = KNRV_CONTAINER(knrv_list_pop_head(&channel->free_ioctxs), norvan_ioctx, free_link);
        count_set(&channel->free_ioctx_count, channel->free_ioctx_count - 1);
    }
    knrv_spin_unlock(&channel->free_lock);
    return true;
}

// Gives back what a caller did not keep: to this processor when it takes it, else the channel lists.
static void give_back(tessela_channel* channel, tessela_request* request, norvan_ioctx* ioctx) {
    percpu_section section;
    percpu_enter(channel, &section);
    // A pointer is cleared once this processor has taken the object; what is left non-null still
    // has to go to the channel lists.
    if (ioctx != nullptr && percpu_put_ioctx(channel, section.entry, ioctx))
        ioctx = nullptr;
    if (request != nullptr && percpu_put_request(channel, section.entry, request))
        request = nullptr;
    percpu_leave(&section);
    if (request == nullptr && ioctx == nullptr)
        return;
    knrv_spin_lock(&channel->free_lock);
    if (ioctx != nullptr)
        channel_put_ioctx_locked(channel, ioctx);
    if (request != nullptr)
        channel_put_request_locked(channel, request);
    // Waiters are woken whichever kind came back; one that needs the other kind rechecks both
    // lists and sleeps again.
    wake_alloc_waiters_locked(channel);
    knrv_spin_unlock(&channel->free_lock);
}

// Returns a context and request bound to each other, or null when the channel has failed, or when
// the lists are short and TESSELA_ALLOC_WAIT is not given. Without waiting it can fail even though
// other processors hold free objects, since only this processor's lists and the channel's are
// searched.
norvan_ioctx* tessela_request_alloc(tessela_channel* channel, uint32_t flags) {
    if (tessela_channel_failed(channel))
        return nullptr;
    percpu_section section;
    percpu_enter(channel, &section);
    tessela_request* request = percpu_get_request(section.entry);
    norvan_ioctx* ioctx = percpu_get_ioctx(section.entry);
    percpu_leave(&section);

    if (request == nullptr || ioctx == nullptr) {
        // Half a pair is returned before the channel lists are tried, so nothing is held during a
        // possible sleep. The stale pointers do no harm: channel_get overwrites both on success,
        // and its failure returns null.
        if (request != nullptr || ioctx != nullptr)
            give_back(channel, request, ioctx);
        if (!channel_get(channel, flags, &request, &ioctx))
            return nullptr;
    }

    ioctx->request = request;
    ioctx->channel = channel;
    ioctx->state = 0;
    // The scatter list is reused as it is, with its capacity; only its contents are emptied.
    ioctx->sgl->num_entries = 0;
    ioctx->sgl->num_entries2 = 0;
    ioctx->sgl->total = 0;
    request->channel = channel;
    tessela_request_init(request);
    // The request counts itself, so a chain later built on it starts from one.
    request->pending = 1;
    request->sgl = ioctx->sgl;
    request->ioctx = ioctx;
    return ioctx;
}

// Adds a request without an I/O context to the caller's chain, or starts the chain when *head is
// null. Three calls from a null head give one head with pending 3, the two later members keeping 0
// of their own. On failure the chain is unchanged.
tessela_request* tessela_request_alloc_chained(tessela_channel* channel, uint32_t flags, tessela_request** head) {
    percpu_section section;
    percpu_enter(channel, &section);
    tessela_request* request = percpu_get_request(section.entry);
    percpu_leave(&section);
    if (request == nullptr && !channel_get(channel, flags, &request, nullptr))
        return nullptr;

    request->channel = channel;
    request->ioctx = nullptr;
    tessela_request_init(request);
    if (*head != nullptr) {
        // The head's own link anchors the ring, so pushing at its tail keeps the members in order
        // of allocation. Only the pending count is atomic; the ring itself needs a single builder
        // at a time.
        knrv_list_push_tail(&(*head)->chain_link, &request->chain_link);
        knrv_atomic_inc(&(*head)->pending);
    } else {
        request->pending = 1;
        *head = request;
    }
    return request;
}

// Frees one request together with its context, if it still has one. The request must be off any
// queue, as its queue link is reused for the free list, and it is not unlinked from a chain here.
void tessela_request_free(tessela_request* request) {
    tessela_channel* channel = request->channel;
    norvan_ioctx* ioctx = request->ioctx;
    if (ioctx != nullptr) {
        // Both directions are cut, because the two objects are recycled separately and may end up
        // in different pairs.
        request->ioctx = nullptr;
        ioctx->request = nullptr;
    }
    give_back(channel, request, ioctx);
}

// What a chain's frees refused to this processor: the channel lists take it under one hold of the lock.
struct refused_frees {
    tessela_channel* channel;
    LIST_ENTRY requests;  // through the queue links, in the order of the frees
    LIST_ENTRY ioctxs;    // through the free links
    uint32_t request_count;
    uint32_t ioctx_count;
};

static void refused_init(refused_frees* refused, tessela_channel* channel) {
    refused->channel = channel;
    knrv_list_init(&refused->requests);
    knrv_list_init(&refused->ioctxs);
    refused->request_count = 0;
    refused->ioctx_count = 0;
}

static void refused_give_back(refused_frees* refused) {
    if (refused->request_count == 0 && refused->ioctx_count == 0)
        return;
    tessela_channel* channel = refused->channel;
    knrv_spin_lock(&channel->free_lock);
    LIST_ENTRY* link;
    // Popping from the head and pushing to the channel's head leaves the last object freed on top,
    // as separate frees would.
    while ((link = knrv_list_pop_head(&refused->ioctxs)) != nullptr)
        channel_put_ioctx_locked(channel, KNRV_CONTAINER(link, norvan_ioctx, free_link));
    while ((link = knrv_list_pop_head(&refused->requests)) != nullptr)
        channel_put_request_locked(channel, KNRV_CONTAINER(link, tessela_request, queue_link));
    wake_alloc_waiters_locked(channel);
    knrv_spin_unlock(&channel->free_lock);
    refused->request_count = 0;
    refused->ioctx_count = 0;
}

// Each free of the chain makes the choice tessela_request_free would make, counting what this chain
// already sent to the channel lists, in one stay at dispatch level per channel.
void tessela_request_free_chain(LIST_ENTRY* list) {
    // Expects a list head of its own with all the requests linked behind it by chain_link, and
    // leaves that list empty. An empty list does nothing.
    LIST_ENTRY* link = knrv_list_pop_head(list);
    while (link != nullptr) {
        tessela_channel* channel = KNRV_CONTAINER(link, tessela_request, chain_link)->channel;
        refused_frees refused;
        refused_init(&refused, channel);
        percpu_section section;
        percpu_enter(channel, &section);
        tessela_percpu_free* entry = section.entry;
        // One time stamp serves the whole run of requests, which keeps the list in age order and
        // saves a clock read for each free.
        const uint64_t now = entry != nullptr ? knrv_uptime_us() : 0;
        do {
            tessela_request* request = KNRV_CONTAINER(link, tessela_request, chain_link);
            norvan_ioctx* ioctx = request->ioctx;
            if (ioctx != nullptr) {
                request->ioctx = nullptr;
                ioctx->request = nullptr;
                // Refused objects are not yet in the channel count, so they are added in. With a
                // limit of 128, a channel count of 126 and nothing held here, the first two
                // contexts are refused (126, 127) and the third is kept (126 + 2 = 128).
                if (entry != nullptr &&
                    percpu_takes(entry->ioctx_count, &channel->free_ioctx_count, refused.ioctx_count)) {
                    percpu_push_ioctx(entry, ioctx, now);
                } else {
                    knrv_list_push_tail(&refused.ioctxs, &ioctx->free_link);
                    refused.ioctx_count++;
                }
            }
            if (entry != nullptr &&
                percpu_takes(entry->request_count, &channel->free_request_count, refused.request_count)) {
                percpu_push_request(entry, request, now);
            } else {
                knrv_list_push_tail(&refused.requests, &request->queue_link);
                refused.request_count++;
            }
            // The next link is taken before its channel is compared. If the channel differs, the
            // link stays in hand and opens the next round of the outer loop, so it is not lost.
            link = knrv_list_pop_head(list);
        } while (link != nullptr && KNRV_CONTAINER(link, tessela_request, chain_link)->channel == channel);
        percpu_leave(&section);
        // Done after leaving the section, so the free-list lock is taken once per run and not
        // inside the processor section.
        refused_give_back(&refused);
    }
}

// False leaves the context with the caller, who can then hand it to tessela_ioctx_put. A context
// that is kept wakes nobody.
bool tessela_ioctx_put_percpu(tessela_channel* channel, norvan_ioctx* ioctx) {
    percpu_section section;
    percpu_enter(channel, &section);
    bool taken = percpu_put_ioctx(channel, section.entry, ioctx);
    percpu_leave(&section);
    return taken;
}

void tessela_ioctx_put(tessela_channel* channel, norvan_ioctx* ioctx) {
    knrv_spin_lock(&channel->free_lock);
    channel_put_ioctx_locked(channel, ioctx);
    wake_alloc_waiters_locked(channel);
    knrv_spin_unlock(&channel->free_lock);
}

// Moves objects that have lain unused too long to the channel lists, where other processors can
// reach them. It handles only the processor it runs on, so each one needs its own call.
void tessela_request_age_percpu(tessela_channel* channel) {
    percpu_section section;
    percpu_enter(channel, &section);
    tessela_percpu_free* entry = section.entry;
    if (entry == nullptr) {
        percpu_leave(&section);
        return;
    }
    uint64_t now = knrv_uptime_us();
    LIST_ENTRY old_requests;
    LIST_ENTRY old_ioctxs;
    knrv_list_init(&old_requests);
    knrv_list_init(&old_ioctxs);
    // Puts go to the head, so the tail holds the oldest.
    while (!knrv_list_empty(&entry->requests)) {
        tessela_request* request = KNRV_CONTAINER(entry->requests.Blink, tessela_request, queue_link);
        // The first young entry ends the scan, since everything nearer the head is younger still.
        // With stamps 900, 500 and 100 from head to tail, a time of 1000 and an age limit of 600,
        // the 100 is moved and the 500 stops the loop.
        if (now - request->issue_us < TESSELA_PERCPU_AGE_US)
            break;
        knrv_list_remove(&request->queue_link);
        entry->request_count--;
        knrv_list_push_tail(&old_requests, &request->queue_link);
    }
    while (!knrv_list_empty(&entry->ioctxs)) {
        norvan_ioctx* ioctx = KNRV_CONTAINER(entry->ioctxs.Blink, norvan_ioctx, free_link);
        if (now - ioctx->bio.free_stamp_us < TESSELA_PERCPU_AGE_US)
            break;
        knrv_list_remove(&ioctx->free_link);
        entry->ioctx_count--;
        knrv_list_push_tail(&old_ioctxs, &ioctx->free_link);
    }
    if (!knrv_list_empty(&old_requests) || !knrv_list_empty(&old_ioctxs)) {
        // Taken while still inside the processor section. Keep that order: entering a section
        // while holding the free-list lock would reverse it.
        knrv_spin_lock(&channel->free_lock);
        LIST_ENTRY* link;
        while ((link = knrv_list_pop_head(&old_requests)) != nullptr)
            channel_put_request_locked(channel, KNRV_CONTAINER(link, tessela_request, queue_link));
        while ((link = knrv_list_pop_head(&old_ioctxs)) != nullptr)
            channel_put_ioctx_locked(channel, KNRV_CONTAINER(link, norvan_ioctx, free_link));
        wake_alloc_waiters_locked(channel);
        knrv_spin_unlock(&channel->free_lock);
    }
    percpu_leave(&section);
}

// Describes the entire scatter list with the request's own preallocated map, so it cannot run out
// of memory. Size, count and last entry are copied now; if the list changes afterwards, call it
// again. A chained request has no list until one is assigned, and gets -KNRV_EINVAL.
int tessela_request_map_sgl(tessela_request* request) {
    knrv_sgl* sgl = request->sgl;
    knrv_sgl_map* map = request->whole_map;
    if (sgl == nullptr || map == nullptr)
        return -KNRV_EINVAL;
    map->offset = 0;
    map->size = sgl->total;
    map->count = sgl->num_entries;
    map->first_skip = 0;
    map->last_trunc = 0;
    map->first = sgl->entries;
    // For an empty list, last points at the first slot instead of one before the array; the count
    // of 0 tells users that there is no entry to read.
    map->last = sgl->num_entries > 0 ? &sgl->entries[sgl->num_entries - 1] : sgl->entries;
    request->active_map = map;
    return 0;
}
