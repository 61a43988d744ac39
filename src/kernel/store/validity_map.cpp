// The validity map: its creation over the VBM blocks and its bit operations, a word at a time and atomic.
#include "nrv-port/knrv_atomic.h"
#include "store/validity_map.h"

#include <cstring>

#include "common/channel.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "store/log.h"
#include "store/mblk.h"

// Keeps the map's bits in 32-bit words behind a radix tree, and sets, clears and searches runs of
// them. Create and open share one builder, but open first checks that the log's block list holds
// the leaves this size calls for. Bit operations look up a word pointer, step it only inside one
// leaf and look it up again in the next. Searches load word by word, so a long scan is not one
// snapshot.
static inline uint32_t low_mask(uint32_t bits) { return bits >= 32 ? ~0u : (1u << bits) - 1u; }

static int validity_map_make(nrv_validity_map** out, uint64_t bits, nrv_log* log, bool create) {
    *out = nullptr;
    nrv_validity_map* map = static_cast<nrv_validity_map*>(knrv_malloc(sizeof(nrv_validity_map), KNRV_TAG_SMALL));
    if (!map)
        return -KNRV_ENOMEM;
    nrv_radix_init(&map->radix, log, 4, NRV_VBM_BASE_ID, create);
    // The extra word covers a partial one: 33 bits ask for 2 words, while 64 bits ask for 3 and
    // leave one spare.
    int rc = nrv_radix_grow(&map->radix, bits / 32 + 1);
    if (rc) {
        // Only the local pointer is cleared here; *out has been null since entry and stays so on
        // failure.
        nrv_validity_map_destroy(&map);
        return rc;
    }
    *out = map;
    return 0;
}

int nrv_validity_map_create(nrv_validity_map** out, uint64_t bits, nrv_log* log) {
    return validity_map_make(out, bits, log, true);
}

uint64_t nrv_validity_map_leaves(uint64_t bits) {
    // Must round the same word count that validity_map_make asks for: 32767 bits need 1024 words
    // and 1 leaf, 32768 need 1025 and 2.
    return (bits / 32 + 1 + NRV_VBM_WORDS_PER_LEAF - 1) / NRV_VBM_WORDS_PER_LEAF;
}

int nrv_validity_map_open(nrv_validity_map** out, uint64_t bits, nrv_log* log) {
    *out = nullptr;
    const uint64_t leaves = nrv_validity_map_leaves(bits);
    uint64_t held = 0;
    bool foreign = false;
    mblk_hash_lock(log);
    for (const mblk* b = log->mblk_first; b; b = b->list_next) {
        if (b->id < NRV_VBM_BASE_ID || b->id - NRV_VBM_BASE_ID >= NRV_VBM_ID_SPAN)
            continue;
        held++;
        // The count alone would miss this: with 2 leaves expected, blocks 0 and 2 also make held
        // 2.
        if (b->id - NRV_VBM_BASE_ID >= leaves)
            foreign = true;
    }
    mblk_hash_unlock(log);
    // Every leaf once, none beyond: held is then the leaf count.
    if (foreign || held != leaves) {
        knrv_print(NRV_MSG_VBM_LAYOUT, KNRV_LEVEL_VERBOSE, log->channel ? tessela_channel_name(log->channel) : "",
                   (unsigned long long)held, (unsigned long long)leaves);
        return foreign ? -KNRV_EINVAL : -KNRV_ENOENT;
    }
    return validity_map_make(out, bits, log, false);
}

void nrv_validity_map_destroy(nrv_validity_map** map) {
    if (!*map)
        return;
    nrv_radix_destroy(&(*map)->radix);
    memset(*map, 0, sizeof(**map));
    knrv_free(*map);
    *map = nullptr;
}

static volatile uint32_t* word_of(nrv_validity_map* map, uint64_t bit) {
    return static_cast<volatile uint32_t*>(nrv_radix_elem(&map->radix, bit / 32));
}

// Several completion contexts change bits of one word at once, so every change is an atomic or/and;
// the old word it returns says how many bits this call changed.
static int change_bits(nrv_validity_map* map, uint64_t b, uint64_t count, bool set) {
    int changed = 0;
    while (count) {
        // Cuts the run at the leaf's end, since w may not step past it: 10 bits from 32763 go as 5
        // and 5.
        uint64_t c = NRV_VBM_BITS_PER_LEAF - b % NRV_VBM_BITS_PER_LEAF;
        if (c > count)
            c = count;
        volatile uint32_t* w = word_of(map, b);
        if (!w || !word_of(map, b + c - 1))
            return -KNRV_EINVAL;
        uint32_t s = (uint32_t)(b % 32);
        uint64_t left = c;
        while (left) {
            uint32_t take = left < 32 - s ? (uint32_t)left : 32 - s;
            // Bits 30 to 34 take 2 bits at shift 30, then 3 at shift 0. A full word takes 32,
            // which low_mask handles apart because shifting by 32 is undefined.
            uint32_t mask = low_mask(take) << s;
            // With old word 0101 and mask 0111, a set counts 1 changed bit and a clear counts 2.
            if (set)
                changed += __builtin_popcount(~knrv_atomic_fetch_or(w, mask) & mask);
            else
                changed += __builtin_popcount(knrv_atomic_fetch_and(w, ~mask) & mask);
            left -= take;
            s = 0;
            w++;
        }
        b += c;
        count -= c;
    }
    return changed;
}

int nrv_validity_set(nrv_validity_map* map, uint64_t first, uint64_t count) {
    return change_bits(map, first, count, true);
}

int nrv_validity_clear(nrv_validity_map* map, uint64_t first, uint64_t count) {
    return change_bits(map, first, count, false);
}

uint64_t nrv_validity_find_set(nrv_validity_map* map, uint64_t first, uint64_t count) {
    uint64_t pos = first;
    uint64_t end = first + count;
    volatile uint32_t* w = nullptr;
    while (pos < end) {
        // Leaves are separate pages; look the word up again at each leaf boundary.
        if (!w || pos % NRV_VBM_BITS_PER_LEAF < 32) {
            w = word_of(map, pos);
            if (!w)
                return count;
        }
        uint32_t word = knrv_atomic_load(w) & (~0u << (pos % 32));
        if (word) {
            // The last word may reach past the range. From 40 with count 10, bit 45 gives 32 + 13
            // - 40 = 5, but bit 55 gives 15 and so answers count.
            uint64_t found = (pos & ~31ull) + (uint64_t)__builtin_ctz(word) - first;
            return found < count ? found : count;
        }
        pos = (pos & ~31ull) + 32;
        w++;
    }
    return count;
}

uint64_t nrv_validity_set_run(nrv_validity_map* map, uint64_t first, uint64_t count) {
    uint64_t len = 0;
    uint64_t pos = first;
    volatile uint32_t* w = nullptr;
    while (len < count) {
        if (!w || pos % NRV_VBM_BITS_PER_LEAF < 32) {
            w = word_of(map, pos);
            if (!w)
                break;
        }
        uint32_t s = (uint32_t)(pos % 32);
        uint32_t avail = 32 - s;
        // The shift brings in zeros that the inversion turns into ones; the mask drops them, or
        // they would pass for clear bits and end the run early.
        uint32_t clear = ~(knrv_atomic_load(w) >> s) & low_mask(avail);
        if (clear) {
            len += (uint64_t)__builtin_ctz(clear);
            break;
        }
        len += avail;
        pos += avail;
        w++;
    }
    return len < count ? len : count;
}
