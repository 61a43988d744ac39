// Per-EB data areas for a log on a bare channel: the EB info entries carry the index offset that a
// LEB map and log geometry would give, so the log's area packets come out as the test sets them.
#pragma once

#include <cstdint>
#include <memory>

#include "common/channel.h"

class EbAreas {
public:
    // Every EB with packets whole packets of packet_bytes after header_area bytes.
    void install(tessela_channel* channel, uint32_t ebs, uint32_t header_area, uint32_t packet_bytes, uint32_t packets) {
        infos_ = std::make_unique<eb_info[]>(ebs);
        channel->eb_info_table = infos_.get();
        channel->geometry.num_erase_blocks = ebs;
        header_ = header_area;
        packet_ = packet_bytes;
        for (uint32_t eb = 0; eb < ebs; eb++) set(eb, packets);
    }
    void set(uint32_t eb, uint32_t packets) { infos_[eb].index_offset = header_ + packet_ * packets; }
    void set_index_offset(uint32_t eb, uint32_t offset) { infos_[eb].index_offset = offset; }

private:
    std::unique_ptr<eb_info[]> infos_;
    uint32_t header_ = 0, packet_ = 0;
};
