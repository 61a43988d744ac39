// The trim-bitmap tracker of a block device: the clusters of a volume that a trim of its free clusters
// covers, and the bits of those written since the trim started, so a cluster written meanwhile is not
// trimmed. The data path marks writes under the channel's queue lock; the 'w' controls start and apply.
#pragma once

#include <cstdint>

// All sector values in the block device's (internal) sectors; 64 bits, so no product of a cluster
// count and a cluster size can wrap.
struct bitmap_trim_tracker {
    uint64_t first_cluster;
    uint64_t first_cluster_sector;    // first cluster x sectors per cluster
    uint64_t first_tracked;
    uint64_t last_tracked;
    uint64_t base;
    uint64_t sectors_per_cluster;
    uint64_t cluster_count;
    uint64_t tracked_sectors;
    uint32_t active;
    uint64_t bitmap_bytes;
    uint64_t* bitmap;                 // one bit per cluster, set = in use
};

// A new tracker: inactive, 1 sector per cluster, no bitmap; null without memory.
bitmap_trim_tracker* bitmap_trim_alloc(void);
void bitmap_trim_free(bitmap_trim_tracker* tracker);
// A write of [first, first + count) was submitted: the clusters it meets are in use. The caller holds
// the channel's queue lock.
void bitmap_trim_mark(bitmap_trim_tracker* tracker, uint64_t first, uint64_t count);
