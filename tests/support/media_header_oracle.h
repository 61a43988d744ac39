// Oracle of the media-header scrambler: the keystream one step of the shift register at a time.
#pragma once

#include <cstdint>

#include "nand/media_header.h"

namespace oracle {

inline void mac_scramble(uint8_t* record, uint16_t id) {
    uint8_t key[MAC_SCRAMBLE_STEPS / 8] = {};
    uint32_t state = id & MAC_SCRAMBLE_STATE_MASK;
    for (uint32_t s = 0; s < MAC_SCRAMBLE_STEPS; s++) {
        const uint32_t bit = state & 1;
        state >>= 1;
        if (bit != 0) {
            state ^= MAC_SCRAMBLE_FEEDBACK;
        }
        key[s / 8] = static_cast<uint8_t>(key[s / 8] | (bit << (s % 8)));
    }
    for (uint32_t i = MAC_SCRAMBLE_FIRST; i < MAC_HEADER_BYTES; i++) {
        record[i] ^= key[i];
    }
}

}  // namespace oracle
