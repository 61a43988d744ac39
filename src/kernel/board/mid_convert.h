// Building manufacturing-data images group by group, and the older raw EEPROM layout (typed records
// with a CRC-8) with its conversion into the group format.
#pragma once

#include <cstdint>

#include "board/midprom.h"

struct mid_address;

// Room an image keeps after any group for the group's CRC and the image's terminator.
#define MID_BUILD_TAIL (MID_GROUP_CRC + 1u)
// The largest image length at which a group header may still be appended.
#define MID_BUILD_GROUP_MAX (MID_IMAGE_BYTES - MID_GROUP_HEADER - MID_BUILD_TAIL)
#define MID_BUILD_PLACEHOLDER 0x55u

// Raw layout: header {version 1, seven u16 record offsets, CRC-8}, records {type, L, L body bytes whose
// last is the CRC-8 of the others}.
#define MID_RAW_VERSION 1u
#define MID_RAW_HEADER_BYTES 16u
#define MID_RAW_RECORDS 7u
#define MID_RAW_NO_RECORD 0xFFFFu
#define MID_RAW_TYPE_IDENTITY 2u
#define MID_RAW_TYPE_PRODUCT 3u
#define MID_RAW_TYPE_KEY_VALUE 4u
#define MID_RAW_TYPE_CONFIG_FIRST 8u
#define MID_RAW_TYPE_CONFIG_LAST 11u
#define MID_RAW_TYPE_CONFIG_FULL 12u   // type 10 with L = 52 is read as this
#define MID_RAW_CONFIG_FULL_LENGTH 52u
#define MID_RAW_TEXT_MAX 255u
#define MID_RAW_NONE32 0xFFFFFFFFu
#define MID_RAW_NONE16 0xFFFFu

// Configuration flag bits.
#define MID_RAW_FLAG_NO_PRODUCT 0x1u       // no product group from the controller EEPROM, no serial in it
#define MID_RAW_FLAG_POWERCUT_2 0x2u
#define MID_RAW_FLAG_THERMAL_100 0x4u
#define MID_RAW_FLAG_SENSOR_90 0x8u
#define MID_RAW_FLAG_POWERCUT_1 0x20u
#define MID_RAW_FLAG_LIFETIME_SHIFT 6u     // bits 6..9: capable, may be disabled, enabled, configured

// The raw records as read.
struct mid_raw_identity {
    uint64_t serial;                       // 48 bits, stored big-endian
    char text_b[MID_RAW_TEXT_MAX + 1];
    char part_number[MID_RAW_TEXT_MAX + 1];
};
struct mid_raw_product {
    char name[MID_RAW_TEXT_MAX + 1];
    char second[MID_RAW_TEXT_MAX + 1];
};
struct mid_raw_key_value {
    char key[MID_RAW_TEXT_MAX + 1];
    char value[MID_RAW_TEXT_MAX + 1];
};
// The configuration record normalised: a number its type does not carry reads as all ones.
struct mid_raw_config {
    uint8_t type;
    uint64_t flags;
    uint16_t word[4];                      // the fourth is NAND field 14
    uint32_t capacity_mb;
    uint32_t sector_size;
    uint32_t endurance_tb;
    uint32_t bandwidth;
    uint16_t lifespan_days;
    uint32_t nand_setting;
    uint16_t threshold[4];
};

// Builders. Each append checks that the image keeps room for the group's CRC and the terminator, and
// skips what does not fit.
// Writes {2, id, 0, 0} and a placeholder at the new end; null when the image is too long for a group.
uint8_t* mid_append_group(mid_image_buffer* image, uint8_t id);
// One field; false (nothing written) when it does not fit.
bool mid_append_field(mid_image_buffer* image, uint8_t id, const void* value, uint8_t size);
bool mid_append_u8(mid_image_buffer* image, uint8_t id, uint8_t value);
bool mid_append_u16(mid_image_buffer* image, uint8_t id, uint16_t value);
bool mid_append_u32(mid_image_buffer* image, uint8_t id, uint32_t value);
bool mid_append_text(mid_image_buffer* image, uint8_t id, const char* text);
// Writes the group's length and CRC-16.
void mid_end_group(mid_image_buffer* image, uint8_t* group);
// The terminator after the last group (counted in the length).
void mid_end_image(mid_image_buffer* image);
// Length 0, the bytes 0xFF.
void mid_image_clear(mid_image_buffer* image);

// Record readers of a raw image (the 1,024 stored bytes).
// Record index 0's offset, or MID_RAW_NO_RECORD when the header is not intact or not version 1 (or there
// is no record 0). The readers below test the header themselves.
uint32_t mid_raw_header_check(const uint8_t* raw);
// 0, -KNRV_ESRCH (header or type wrong) or -KNRV_EPERM (record not intact or its texts overrun it).
int mid_raw_read_identity(const uint8_t* raw, mid_raw_identity* out);
// 0 or -KNRV_EPERM (none intact of type 3).
int mid_raw_read_product(const uint8_t* raw, mid_raw_product* out);
// 0; -KNRV_ENOENT for an index above 6, -KNRV_ESRCH for a bad header, -KNRV_EPERM when the record is not
// an intact key/value record.
int mid_raw_read_key_value(const uint8_t* raw, uint32_t index, mid_raw_key_value* out);
// 0 or -KNRV_EPERM (none found, not intact, or shorter than its type's layout).
int mid_raw_read_config(const uint8_t* raw, mid_raw_config* out);

// Maker's data: the board type of a product code (0 when unknown), whether its power-cut hold-up type is
// 2, and the product whose temperature sensor sits at 0x90 unless its revision is 1.
uint32_t mid_product_board_type(uint32_t code);
bool mid_product_powercut(uint32_t code);
#define MID_PRODUCT_SENSOR_90 410006u
#define MID_SENSOR_ALTERNATE 0x90u

// Converts a raw EEPROM image in place (by the EEPROM's address): 0; -KNRV_EINVAL when the source is not
// a two-wire EEPROM, -KNRV_EFAULT for an address other than 0xA0, 0xA8 or 0xB0, -KNRV_ENOMEM.
int mid_convert(mid_image_buffer* image, const mid_address* address);
