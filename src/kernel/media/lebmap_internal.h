// What the LEB map's own files share: little-endian field access of its media records, the hand-over of
// its two buffers, and the steps of the load and the event log that each other's files call.
#pragma once

#include <cstdint>

#include "media/lebmap.h"

inline uint16_t lebmap_get16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t lebmap_get32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t lebmap_get64(const uint8_t* p) { return (uint64_t)lebmap_get32(p) | (uint64_t)lebmap_get32(p + 4) << 32; }
inline void lebmap_put16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void lebmap_put32(uint8_t* p, uint32_t v) {
    lebmap_put16(p, v);
    lebmap_put16(p + 2, v >> 16);
}
inline void lebmap_put64(uint8_t* p, uint64_t v) {
    lebmap_put32(p, (uint32_t)v);
    lebmap_put32(p + 4, (uint32_t)(v >> 32));
}

// A buffer is taken by leaving null in its place: a nested user finds none and fails rather than waits.
inline void* lebmap_take(void** slot) {
    void* buffer = *slot;
    *slot = nullptr;
    return buffer;
}
inline void lebmap_give(void** slot, void* buffer) { *slot = buffer; }

inline bool lebmap_preallocated(const nrv_lebmap* map) { return map->mel_chunk_pool != nullptr; }

// Seconds since 1970 (UTC) by the system clock.
uint64_t lebmap_unix_time(void);

// Reads length data bytes of the EB from LEB byte offset into out, page by page through buffer (which
// holds a whole page): 0 or the read's error.
int lebmap_read_bytes(tessela_channel* channel, uint32_t eb, uint32_t offset, uint8_t* out, uint32_t length,
                      uint8_t* buffer);
// Applies a retire-EB or retire-pads entity to its row, under the command-queue lock: 0.
int mel_apply_retirement(tessela_channel* channel, const uint8_t* entity);
