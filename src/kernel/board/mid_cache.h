// The cache of a board's manufacturing-data images in its master channel, the reads from a two-wire
// EEPROM or a management-controller slot, the protected EEPROM write, and the rewrite of a board's MID
// for one or several virtual controllers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/midprom.h"
#include "common/board_channel.h"
#include "nrv-port/knrv_sync.h"

struct tessela_channel;

// EEPROM write protect of the BAR page: 0 allows writes, 1 forbids them; bit 31 reads 1 while forbidden.
#define MID_REG_WRITE_PROTECT 0x100Cu
#define MID_WRITE_ALLOW 0u
#define MID_WRITE_FORBID 1u
#define MID_PROTECTED 0x80000000u

// Management-controller command of the MID slots; the slot is the top byte of the offset.
#define MID_SMP_COMMAND 7u
#define MID_SMP_OFFSET(slot) ((uint32_t)(slot) << 24)

// Controller group fields that the rewrite changes.
#define MID_FIELD_CAPACITY 1u
#define MID_FIELD_ENDURANCE 3u
#define MID_FIELD_MAX_CAPACITY 23u
#define MID_FIELD_VIRTUAL_CONTROLLERS 24u
// The count is kept in one byte of the MID.
#define MID_VIRTUAL_CONTROLLERS_MAX 0xFFu

#define MID_MSG_LOCK_MODE "Cannot read non-cached MID in lock mode.\n"
#define MID_MSG_CONFIGURING "%s: Configuring for %s virtual controller%s.\n"
#define MID_MSG_NO_ADDRESS "%s: Unable to find address for virtual controller mid rewrite.\n"
#define MID_MSG_ALREADY "%s: Already configured for %s virtual controller%s.\n"
#define MID_MSG_REWRITE_FAILED "%s: Virtual controller MID rewrite failed.\n"
#define MID_MSG_COUNT_RANGE "%s: A virtual controller count of %u cannot be configured.\n"
#define MID_MSG_CONVERT_RANGE "%s: MID field %u value %u cannot be converted for %u virtual controllers.\n"

// One cached image. Entries are never changed once listed; a holder's reference keeps an entry alive
// after the cache let it go.
struct mid_cache_entry {
    LIST_ENTRY link;
    mid_address address;
    uint8_t converted;           // the image was converted from the raw EEPROM layout
    uint8_t reserved[3];
    volatile LONG references;    // the list's and every holder's
    mid_image_buffer image;
};
static_assert(sizeof(mid_cache_entry) == 1072);
static_assert(offsetof(mid_cache_entry, address) == 16);
static_assert(offsetof(mid_cache_entry, image) == 40);

// The cached entry of the address, read (and converted) on a miss, on the board's master channel
// whatever channel is given. 0 with a reference the caller gives back with mid_put; 1 when no image was
// had (no memory, a failed read); -KNRV_EINVAL in lock mode for an image not cached.
int mid_get(tessela_channel* channel, const mid_address* address, mid_cache_entry** entry);
void mid_put(mid_cache_entry* entry);
// Caller holds the cache lock. 0 with the entry (no reference taken), 1 when not cached.
int mid_cache_lookup(tessela_channel* master, const mid_address* address, mid_cache_entry** entry);
// Lets every entry go; nothing unless the channel is its board's master.
void mid_cache_free(tessela_channel* channel);

// 0, -KNRV_EPERM (bus failure) or -KNRV_EFAULT (address 0).
int mid_read_eeprom(tessela_channel* channel, uint32_t address, uint8_t* buffer);
// 0, -KNRV_EFAULT (empty path, or longer than an address holds) or -KNRV_EIO (fewer than 1,024 bytes
// came back).
int mid_read_smp(tessela_channel* channel, const mid_address* address, uint8_t* buffer);
// 0; -KNRV_EPERM when the protection could not be lifted (nothing written) or the write failed;
// -KNRV_ENOENT when the protection did not come back after a write that succeeded; -KNRV_EFAULT for an
// address that is not one of the board's MID EEPROMs (nothing written).
int mid_write_eeprom(tessela_channel* channel, uint32_t address, const uint8_t* bytes, uint32_t length);

// A capacity in MB converted to (multiple) or from (single) a board of count virtual controllers, with
// the channel's data, total and parity pad counts. 0 with the value; -KNRV_EINVAL for a count of 0 or
// a geometry whose pad counts leave nothing (or less than nothing) to divide by, -KNRV_ERANGE when the
// value does not fit 32 bits.
int mid_capacity_convert(tessela_channel* channel, uint32_t capacity, bool multiple, uint32_t count, uint32_t* out);
// Steps of the rewrite. The old image's valid groups copied into a new one; in a controller group the
// capacities are converted, the virtual-controller count is dropped and, for several, appended anew.
// False when a value cannot be converted, the count does not fit its byte, or the copy would lose a
// group or a field for want of room.
bool mid_rewrite_image(tessela_channel* master, const uint8_t* old, mid_image_buffer* image, bool multiple,
                       uint16_t count);
// Whether the image has a controller group, and whether one says it is configured for several.
void mid_controller_groups(const uint8_t* image, bool* found, bool* several);
// Rewrites the board's MIDs in the management controller for single or multiple virtual controllers:
// 0 when at least one image was rewritten or the board already is as asked, 1 otherwise.
int mid_configure_virtual_controllers(tessela_channel* master, bool multiple, uint16_t count);
