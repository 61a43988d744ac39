// The channel object's own services: its name for messages and the metadata memory accounting of its
// store.
#include "common/channel.h"

const char* tessela_channel_name(const tessela_channel* channel) {
    if (channel == nullptr || channel->dev == nullptr || channel->name[0] == '\0')
        return TESSELA_CHANNEL_NO_NAME;
    return channel->name;
}

void tessela_md_memory_add(tessela_channel* channel, uint64_t bytes) {
    knrv_spin_lock(&channel->footprint_lock);
    channel->md_memory_current += bytes;
    if (channel->md_memory_current > channel->md_memory_peak)
        channel->md_memory_peak = channel->md_memory_current;
    knrv_spin_unlock(&channel->footprint_lock);
}

void tessela_md_memory_sub(tessela_channel* channel, uint64_t bytes) {
    knrv_spin_lock(&channel->footprint_lock);
    // A release larger than what is held is a caller's fault; keep the counter meaningful anyway.
    channel->md_memory_current = bytes > channel->md_memory_current ? 0 : channel->md_memory_current - bytes;
    knrv_spin_unlock(&channel->footprint_lock);
}

eb_info* tessela_eb_info(tessela_channel* channel, uint32_t leb) {
    if (channel->eb_info_table == nullptr || leb >= channel->geometry.num_erase_blocks)
        return nullptr;
    return &channel->eb_info_table[leb];
}
