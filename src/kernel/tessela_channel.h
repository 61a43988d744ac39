// The data path's object for one pipeline of a card, shared by nearly every part of the data path and
// the store, and the per-EB information it keeps.
#pragma once

#include <cstdint>

#include "knrv_sync.h"

struct nand_dev;

struct tessela_channel {
    nand_dev* dev;                  // the controller whose name begins every message of the channel

    // Metadata memory of the channel's store: bytes now and at most, under the footprint lock.
    knrv_spinlock footprint_lock;
    uint64_t md_memory_current;
    uint64_t md_memory_peak;
    int32_t preallocate_memory;     // driver parameter NRV_PREALLOCATE_MEMORY copied at setup
};

// The channel's name for messages, "vrc??" when it has no controller.
const char* tessela_channel_name(const tessela_channel* channel);

// Metadata memory accounting; add raises the peak.
void tessela_md_memory_add(tessela_channel* channel, uint64_t bytes);
void tessela_md_memory_sub(tessela_channel* channel, uint64_t bytes);
