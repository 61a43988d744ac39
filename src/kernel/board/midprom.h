// The board's manufacturing data (MID): the five group parsers over the image format of nrv/mid_walk.h
// and load_midprom, which parses a controller's images at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nrv/mid_walk.h"

struct tessela_channel;
struct nand_dev;
struct mid_address;

// Section bits that the parsers add; load_midprom needs product, controller and NAND.
#define MID_SECTION_PRODUCT 0x2u
#define MID_SECTION_CONTROLLER 0x4u
#define MID_SECTION_POWER 0x10u
#define MID_SECTION_NAND 0x100u
#define MID_SECTION_NAND_ERROR 0x10000u

// load_midprom's and mid_parse_image's failure.
#define MID_FAILED (-1)

// A converted or rewritten image in memory: the bytes used (set by a conversion), 6 bytes not used, the
// image. The bytes not used stay zero, so a reader that takes the first four bytes as one length reads
// the same value.
struct mid_image_buffer {
    uint16_t used;
    uint8_t reserved[6];
    uint8_t bytes[MID_IMAGE_BYTES];
};
static_assert(sizeof(mid_image_buffer) == 1032);
static_assert(offsetof(mid_image_buffer, bytes) == 8);

// Channel defaults written before parsing.
#define MID_DEFAULT_DUAL_PLANE 2
#define MID_DEFAULT_MAX_BANKS 256u
#define MID_DEFAULT_LEB_RANGE_NUM 0xFFFFu
#define MID_DEFAULT_THERMAL_C 85u
#define MID_DEFAULT_SLC_MODE (-1)

// Limits.
#define MID_TEXT_TAKE 128u             // bytes taken of a text field
#define MID_VERSION_TAKE 127u          // of the minimum driver version
#define MID_SECTOR_MIN 512u
#define MID_SECTOR_MAX 4096u
#define MID_POWERCUT_TYPES 3u          // hold-up types 0..2; larger values are ignored
#define MID_AGING_MIN 100u
#define MID_AGING_MAX 2000u
#define MID_DAYS_PER_YEAR 365u

// Messages.
#define MID_MSG_LOAD_DISABLED "%s: tessela_load_midprom disabled!\n"
#define MID_MSG_NO_PRODUCT "%s: MID missing Product section.\n"
#define MID_MSG_NO_CONTROLLER "%s: MID missing Controller section.\n"
#define MID_MSG_NO_NAND "%s: MID missing NAND section.\n"
#define MID_MSG_DRIVER_OLDER "%s MINIMAL MODE DRIVER: Driver version %s.%s.%s less than minimum %s\n"
#define MID_MSG_BANDWIDTH "%s: Required PCIE bandwidth %u.%03u GBytes per sec\n"
#define MID_MSG_FAN "%s: Minimum Fan Speed Threshold %u RPM\n"
#define MID_MSG_BOARD_SERIAL "%s: Board serial number is %s\n"
#define MID_MSG_ADAPTER_SERIAL "%s: Adapter serial number is %s\n"
#define MID_MSG_ADAPTER_SERIAL_TYPE5 "%s: adapter serial number is %s\n"
#define MID_MSG_CAPACITY "%s: Default capacity        %u.%03u GBytes\n"
#define MID_MSG_SECTOR_SIZE "%s: Default sector size     %u bytes\n"
#define MID_MSG_SECTOR_LIMITED "%s:        but limited by OS to %u bytes\n"
// Given the value in TB, the fraction is its hundredths of a PB: 1050 TB is 1.05.
#define MID_MSG_ENDURANCE "%s: Rated endurance         %u.%02u PBytes\n"
#define MID_MSG_LIFESPAN "%s: Rated Lifespan          %u years\n"
#define MID_MSG_LEB_BASE "%s: MID: leb_range_base %d\n"
#define MID_MSG_LEB_NUM "%s: MID: leb_range_num %d\n"
#define MID_MSG_THERMAL "%s: %uC temp range hardware found\n"
#define MID_MSG_MAX_CAPACITY "%s: Maximum capacity        %u.%03u GBytes\n"
#define MID_MSG_MODULE_MASK \
    "%s MINIMAL MODE DRIVER: NAND Module Mask (0x%x) doesn't match NAND Present Mask (0x%x)\n"
#define MID_MSG_POWER_OVERRIDE "%s: MID: external_power_override enabled\n"
#define MID_MSG_AGING "%s: Aging Factor (x100) of %d outside of expected range of 100 and 2000.\n"
#define MID_MSG_BLOB1_LONG "%s: equalization 1 blob is too long\n"
#define MID_MSG_BLOB2_LONG "%s: equalization 2 blob is too long\n"

// CRC-8: poly 0x07, init 0xFF, no reflection, no final XOR.
uint8_t crc8(const uint8_t* bytes, uint32_t length);

// 257-based hash of a text: the numeric board and adapter serial numbers.
uint64_t serial_hash(const char* text);

// True when a driver of version driver[0..2] is older than the "a.b.c" minimum.
bool mid_driver_older(const char* minimum, const uint32_t driver[3]);

// Group parsers: each adds its section bit (the board parser none) once a field was read.
void mid_parse_product(tessela_channel* channel, mid_walk* walk, nand_dev* dev, uint32_t* sections);
void mid_parse_board(tessela_channel* channel, mid_walk* walk, nand_dev* dev, uint32_t* sections);
void mid_parse_controller(tessela_channel* channel, mid_walk* walk, nand_dev* dev, uint32_t* sections);
void mid_parse_power(tessela_channel* channel, mid_walk* walk, nand_dev* dev, uint32_t* sections);
void mid_parse_nand(tessela_channel* channel, mid_walk* walk, nand_dev* dev, uint32_t* sections);

// Writes the channel's MID defaults.
void mid_set_defaults(tessela_channel* channel, nand_dev* dev);
// Parses the cached image of the address: 0 when its first group was valid, MID_FAILED otherwise.
int mid_parse_image(tessela_channel* channel, const mid_address* address, nand_dev* dev, uint32_t* sections);
// 0 when the MID is usable, MID_FAILED when a required section is missing or a NAND field is bad.
int load_midprom(tessela_channel* channel, nand_dev* dev);
