// The manufacturing-data image format that the driver's parser and the management library both read: a
// chain of keyed field groups from byte 0, each {format 2, id, u16 L, fields, CRC-16}, the next at
// o + L + 4; inside a group, fields {id, size, value}. One walk for both readers.
#pragma once

#include <cstdint>
#include <cstring>

// Stored image: groups back to back from byte 0, one 0x00 after the last, 0xFF to the end.
#define MID_IMAGE_BYTES 1024u
#define MID_GROUP_FORMAT 2u
#define MID_GROUP_HEADER 4u     // format, id, u16 L
#define MID_GROUP_CRC 2u
#define MID_FIELD_HEADER 2u     // id, size
#define MID_TERMINATOR 0x00u
#define MID_ERASED 0xFFu
// A group at offset o is valid when 2 <= L < MID_GROUP_LIMIT - o; the next starts at o + L + 4.
#define MID_GROUP_LIMIT 1020u

#define MID_GROUP_PRODUCT 1u
#define MID_GROUP_BOARD 2u
#define MID_GROUP_CONTROLLER 3u
#define MID_GROUP_POWER 4u
#define MID_GROUP_NAND 5u

// Where a reader stands: the image, the group's offset in it and the field's offset in the group's
// field bytes.
struct mid_walk {
    const uint8_t* image;
    uint32_t group;
    uint32_t field;
};

inline uint16_t mid_le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// CRC-16/CCITT-FALSE: poly 0x1021, init 0xFFFF, no reflection, no final XOR.
inline uint16_t crc16_ccitt(const uint8_t* bytes, uint16_t length) {
    uint16_t crc = 0xFFFFu;
    for (uint16_t i = 0; i < length; ++i) {
        crc ^= (uint16_t)(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000u) ? (uint16_t)(crc << 1 ^ 0x1021u) : (uint16_t)(crc << 1);
    }
    return crc;
}

inline uint8_t mid_group_id(const uint8_t* image, uint32_t offset) { return image[offset + 1]; }
inline uint16_t mid_group_length(const uint8_t* image, uint32_t offset) { return mid_le16(image + offset + 2); }
inline uint32_t mid_group_next(const uint8_t* image, uint32_t offset) {
    return offset + mid_group_length(image, offset) + MID_GROUP_HEADER;
}

// The group at offset: true when all of its bytes lie inside the image, its format is 2, 2 <= L <
// 1020 - offset and its CRC matches.
inline bool mid_group_valid(const uint8_t* image, uint32_t offset) {
    // A chain can step to the image's last bytes: its header is read only when all of it is inside.
    if (offset + MID_GROUP_HEADER > MID_IMAGE_BYTES) return false;
    if (image[offset] != MID_GROUP_FORMAT) return false;
    const uint32_t length = mid_group_length(image, offset);
    if (length < MID_GROUP_CRC || length + offset >= MID_GROUP_LIMIT) return false;
    const uint8_t* fields = image + offset + MID_GROUP_HEADER;
    const uint16_t fields_length = (uint16_t)(length - MID_GROUP_CRC);
    return crc16_ccitt(fields, fields_length) == mid_le16(fields + fields_length);
}

inline const uint8_t* mid_field_at(const mid_walk* walk) {
    return walk->image + walk->group + MID_GROUP_HEADER + walk->field;
}
inline uint8_t mid_field_id(const mid_walk* walk) { return mid_field_at(walk)[0]; }
inline uint8_t mid_field_size(const mid_walk* walk) { return mid_field_at(walk)[1]; }
inline const uint8_t* mid_field_value(const mid_walk* walk) { return mid_field_at(walk) + MID_FIELD_HEADER; }

// Header and value both end inside the field bytes: a field never reads its group's CRC.
inline bool mid_field_fits(const mid_walk* walk) {
    const uint32_t bytes = mid_group_length(walk->image, walk->group) - MID_GROUP_CRC;
    if (walk->field + MID_FIELD_HEADER > bytes) return false;
    return walk->field + MID_FIELD_HEADER + mid_field_at(walk)[1] <= bytes;
}

// First and next answer false at the first field whose header or value would reach past the field
// bytes (into the CRC).
inline bool mid_field_first(mid_walk* walk) {
    walk->field = 0;
    return mid_field_fits(walk);
}
inline bool mid_field_next(mid_walk* walk) {
    walk->field += MID_FIELD_HEADER + mid_field_size(walk);
    return mid_field_fits(walk);
}

// A number: size 1 a byte, 2 or 3 a u16, 4 or more the first four bytes as a u32. False for size 0.
inline bool mid_field_number(const mid_walk* walk, uint32_t* value) {
    const uint8_t size = mid_field_size(walk);
    const uint8_t* v = mid_field_value(walk);
    if (size == 0) return false;
    if (size == 1) {
        *value = v[0];
    } else if (size < 4) {
        *value = mid_le16(v);
    } else {
        *value = (uint32_t)v[0] | (uint32_t)v[1] << 8 | (uint32_t)v[2] << 16 | (uint32_t)v[3] << 24;
    }
    return true;
}

// A 16-bit number: size 1 a byte, any larger size a u16. False for size 0.
inline bool mid_field_u16(const mid_walk* walk, uint16_t* value) {
    const uint8_t size = mid_field_size(walk);
    if (size == 0) return false;
    *value = size == 1 ? mid_field_value(walk)[0] : mid_le16(mid_field_value(walk));
    return true;
}

// At most take bytes of the text into out (terminated, out_size > take); its length.
inline uint32_t mid_field_text(const mid_walk* walk, char* out, uint32_t take) {
    uint32_t length = mid_field_size(walk);
    if (length > take) length = take;
    memcpy(out, mid_field_value(walk), length);
    out[length] = 0;
    return length;
}
