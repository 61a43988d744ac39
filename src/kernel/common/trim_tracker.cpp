// The trim-bitmap tracker: its allocation and the marks of written ranges.
#include "common/trim_tracker.h"

#include <cstring>

#include "nrv-port/knrv_mem.h"

bitmap_trim_tracker* bitmap_trim_alloc(void) {
    auto* t = static_cast<bitmap_trim_tracker*>(knrv_malloc(sizeof(bitmap_trim_tracker), KNRV_TAG_SMALL));
    if (!t) return nullptr;
    memset(t, 0, sizeof(*t));
    // The mark divides by this, so a new tracker starts at 1 rather than the zero left by the
    // memset.
    t->sectors_per_cluster = 1;
    return t;
}

void bitmap_trim_free(bitmap_trim_tracker* tracker) {
    if (!tracker) return;
    if (tracker->bitmap) knrv_free(tracker->bitmap);
    knrv_free(tracker);
}

void bitmap_trim_mark(bitmap_trim_tracker* t, uint64_t first, uint64_t count) {
    if (!t->active || count == 0 || !t->bitmap || t->sectors_per_cluster == 0) return;
    const uint64_t end = first + count - 1;
    // The first test drops a range whose end wrapped past 64 bits; the others drop one wholly
    // outside the tracked sectors.
    if (end < first || end < t->first_tracked || first > t->last_tracked) return;
    const uint64_t lo = first > t->first_tracked ? first : t->first_tracked;
    const uint64_t hi = end < t->last_tracked ? end : t->last_tracked;
    // With base 100, 8 sectors per cluster and first_cluster 2, sector 120 gives 20 / 8 - 2 = bit
    // 0.
    const uint64_t from = (lo - t->base) / t->sectors_per_cluster - t->first_cluster;
    const uint64_t to = (hi - t->base) / t->sectors_per_cluster - t->first_cluster;
    // A partly written cluster is marked whole; the cluster_count bound stops the loop at the last
    // tracked bit.
    for (uint64_t c = from; c <= to && c < t->cluster_count; ++c) t->bitmap[c / 64] |= 1ull << (c % 64);
}
