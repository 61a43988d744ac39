// The MID cache of a board's master channel, with the image reads behind it, the protected EEPROM
// write and the rewrite of the board's MIDs for virtual controllers with its capacity conversion.
#include "board/mid_cache.h"

#include <cstring>

#include "board/board.h"
#include "board/mid_convert.h"
#include "board/smp.h"
#include "board/twowire.h"
#include "common/channel.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_reg.h"

// Keeps MID images in a reference-counted list on the board's master channel and rewrites them
// when the board changes between one and several virtual controllers. mid_get serves an image from
// the list or reads it over SMP or from the two-wire EEPROM, converts the older format and links
// the entry; the caller gives it back with mid_put. mid_cache_lock guards the list, and the
// two-wire mutex guards each EEPROM access. mid_configure_virtual_controllers reads and writes the
// nodes directly, past the cache, and then empties it so that later calls of mid_get read afresh.
static tessela_channel* master_of(tessela_channel* channel) { return channel->master ? channel->master : channel; }

// The two-wire address is the first four bytes of the mid_address, taken as one word.
static uint32_t twowire_address(const mid_address* address) {
    uint32_t word = 0;
    memcpy(&word, address, sizeof(word));
    return word;
}

// ---- Cache ----

static mid_cache_entry* entry_of(LIST_ENTRY* link) {
    return (mid_cache_entry*)((uint8_t*)link - offsetof(mid_cache_entry, link));
}

// Returns 0 on a hit and 1 on a miss, where *entry stays untouched. It takes no reference, so the
// caller must hold mid_cache_lock until it has taken its own, as mid_get does.
int mid_cache_lookup(tessela_channel* master, const mid_address* address, mid_cache_entry** entry) {
    LIST_ENTRY* head = &master->board.mid_cache;
    for (LIST_ENTRY* l = head->Flink; l != head; l = l->Flink) {
        mid_cache_entry* e = entry_of(l);
        if (e->address.source != address->source) continue;
        // Path bytes past the length are not part of the address.
        const uint32_t length = address->length > MID_ADDRESS_PATH_MAX ? MID_ADDRESS_PATH_MAX : address->length;
        const bool match = address->source == MID_SOURCE_TWOWIRE
                               ? twowire_address(&e->address) == twowire_address(address)
                               : e->address.length == address->length &&
                                     memcmp(e->address.path, address->path, length) == 0 &&
                                     e->address.slot == address->slot;
        if (match) {
            *entry = e;
            return 0;
        }
    }
    return 1;
}

// Accepts null. The list holds a reference of its own, so with balanced puts an entry is freed
// only after mid_cache_free has unlinked it.
void mid_put(mid_cache_entry* entry) {
    if (entry && knrv_atomic_dec(&entry->references) == 0) knrv_free(entry);
}

static int read_image(tessela_channel* master, const mid_address* address, uint8_t* buffer) {
    if (address->source == MID_SOURCE_SMP) return mid_read_smp(master, address, buffer);
    return mid_read_eeprom(master, twowire_address(address), buffer);
}

// Returns 0 with a reference for the caller in *out; on failure *out is not written. The lock
// stays held during the device read, so two callers that miss on the same address cannot both add
// an entry. An EEPROM read takes the two-wire mutex inside this lock, so a thread holding that
// mutex must not call here.
int mid_get(tessela_channel* channel, const mid_address* address, mid_cache_entry** out) {
    tessela_channel* master = master_of(channel);
    board_channel* b = &master->board;
    mid_cache_entry* entry = nullptr;
    int rc = 0;
    knrv_mutex_lock(&b->mid_cache_lock);
    if (mid_cache_lookup(master, address, &entry) == 0) {
        knrv_atomic_inc(&entry->references);
        goto out_unlock;
    }
    // Tested after the lookup: while lock mode is counted, cached images are still handed out and
    // only new device reads are refused.
    if (knrv_atomic_load(&b->lock_mode_count) != 0) {
        knrv_print(MID_MSG_LOCK_MODE, KNRV_LEVEL_VERBOSE);
        rc = -KNRV_EINVAL;
        goto out_unlock;
    }
    entry = (mid_cache_entry*)knrv_malloc(sizeof(*entry), KNRV_TAG_SMALL);
    if (!entry) {
        rc = 1;
        goto out_unlock;
    }
    memset(entry, 0, sizeof(*entry));
    entry->address = *address;
    if (read_image(master, address, entry->image.bytes) != 0) {
        knrv_free(entry);
        entry = nullptr;
        rc = 1;
        goto out_unlock;
    }
    // When the conversion fails the entry is still cached, with converted left at 0.
    if (entry->image.bytes[0] < MID_GROUP_FORMAT && mid_convert(&entry->image, address) == 0) entry->converted = 1;
    // One reference for the list, one for the caller.
    entry->references = 2;
    entry->link.Flink = &b->mid_cache;
    entry->link.Blink = b->mid_cache.Blink;
    b->mid_cache.Blink->Flink = &entry->link;
    b->mid_cache.Blink = &entry->link;
out_unlock:
    knrv_mutex_unlock(&b->mid_cache_lock);
    if (rc == 0) *out = entry;
    return rc;
}

// Channels that have another master are ignored, because the list belongs to the master. The whole
// chain is detached under the lock by pointing the head at itself; after that no lookup can reach
// it, and the entries are released without the lock.
void mid_cache_free(tessela_channel* channel) {
    if (channel->master && channel->master != channel) return;
    board_channel* b = &channel->board;
    knrv_mutex_lock(&b->mid_cache_lock);
    LIST_ENTRY* first = b->mid_cache.Flink;
    LIST_ENTRY* last = b->mid_cache.Blink;
    b->mid_cache.Flink = b->mid_cache.Blink = &b->mid_cache;
    knrv_mutex_unlock(&b->mid_cache_lock);
    if (first == &b->mid_cache) return;
    // The last entry still points back at the list head, which is not an entry; the null ends the
    // walk below before it.
    last->Flink = nullptr;
    // Holders keep their entries until they put them back.
    for (LIST_ENTRY* l = first; l;) {
        // Read before the put, which may free the entry.
        LIST_ENTRY* next = l->Flink;
        mid_put(entry_of(l));
        l = next;
    }
}

// ---- Reads and writes ----

#define MID_EEPROM_CONTROLLER 0xA0u
#define MID_EEPROM_ADAPTER 0xA8u
#define MID_EEPROM_ADAPTER2 0xB0u
#define TWOWIRE_ADDRESS_MAX 0xFFu

// Only addresses 1 to 0xFF reach the bus; 0 and larger words fail with -KNRV_EFAULT before the
// mutex is taken.
int mid_read_eeprom(tessela_channel* channel, uint32_t address, uint8_t* buffer) {
    if (address == 0 || address > TWOWIRE_ADDRESS_MAX) return -KNRV_EFAULT;
    knrv_mutex_lock(channel->board.twowire_mutex);
    twowire_switch_select(channel);
    const int rc = eeprom_read(channel, (uint8_t)address, buffer, MID_IMAGE_BYTES);
    knrv_mutex_unlock(channel->board.twowire_mutex);
    return rc;
}

static void node_address(const mid_address* address, pmp_address* node) {
    memset(node, 0, sizeof(*node));
    node->length = address->length > MID_ADDRESS_PATH_MAX ? MID_ADDRESS_PATH_MAX : address->length;
    memcpy(node->path, address->path, node->length);
}

int mid_read_smp(tessela_channel* channel, const mid_address* address, uint8_t* buffer) {
    // A path longer than an address holds names no node: cut short, it would name another one.
    if (address->length == 0 || address->length > MID_ADDRESS_PATH_MAX) return -KNRV_EFAULT;
    pmp_address node;
    node_address(address, &node);
    const uint32_t got =
        smp_read_block(channel, &node, MID_SMP_COMMAND, MID_SMP_OFFSET(address->slot), MID_IMAGE_BYTES, buffer);
    // A short reply is a failure, so mid_get never caches a partly filled image.
    return got >= MID_IMAGE_BYTES ? 0 : -KNRV_EIO;
}

static uint32_t protect_read(tessela_channel* channel) {
    return bar_read32(bar_reg(channel->window, MID_REG_WRITE_PROTECT), channel->window);
}

static void protect_write(tessela_channel* channel, uint32_t value) {
    knrv_reg_write32(channel->window->window_page + MID_REG_WRITE_PROTECT, value);
}

// Write protection is lifted only for the length of the write, and both changes are checked by
// reading the register back. The bus mutex is held throughout, so other users of the mutex stay
// off the bus while the EEPROM is writable.
int mid_write_eeprom(tessela_channel* channel, uint32_t address, const uint8_t* bytes, uint32_t length) {
    // The address comes from the caller: only the MID EEPROMs are written, never another device.
    if (address != MID_EEPROM_CONTROLLER && address != MID_EEPROM_ADAPTER && address != MID_EEPROM_ADAPTER2) {
        return -KNRV_EFAULT;
    }
    const uint8_t base = (uint8_t)address;
    int rc;
    knrv_mutex_lock(channel->board.twowire_mutex);
    twowire_switch_select(channel);
    protect_write(channel, MID_WRITE_ALLOW);
    // If the protected bit is still set the EEPROM would not take the data, so the call ends
    // before a byte is sent.
    if (protect_read(channel) & MID_PROTECTED) {
        rc = -KNRV_EPERM;
        goto out_unlock;
    }
    rc = eeprom_write(channel, base, bytes, length);
    {
        uint8_t first = 0;
        eeprom_read(channel, base, &first, 1);
    }
    protect_write(channel, MID_WRITE_FORBID);
    // Here the bytes were written but protection did not come back, which gets its own code; an
    // error from the write itself is kept.
    if (rc == 0 && !(protect_read(channel) & MID_PROTECTED)) rc = -KNRV_ENOENT;
out_unlock:
    knrv_mutex_unlock(channel->board.twowire_mutex);
    return rc;
}

// ---- Virtual controllers ----

#define CAPACITY_ROUND 100u

static uint64_t round_up_hundred(uint64_t value) { return (value + CAPACITY_ROUND - 1) / CAPACITY_ROUND * CAPACITY_ROUND; }

// Scales a capacity by the ratio of data pads to the pads left after parity; multiple selects the
// direction. With 24 data, 25 total and 1 parity pads, one pipeline and a count of 2, pads is 12
// and share 11: 1200 becomes 1200 * 11 / 24 = 550, and going back gives 550 * 24 / 11 = 1200. *out
// is written only on success.
int mid_capacity_convert(tessela_channel* channel, uint32_t capacity, bool multiple, uint32_t count, uint32_t* out) {
    if (count == 0) return -KNRV_EINVAL;
    const uint64_t data = channel->geometry.data_pads, total = channel->geometry.total_pads,
                   parity = channel->geometry.parity_pads;
    const bool several = channel->board.pipeline_count > 1;
    const uint64_t pads = several ? count * total : total / count;
    // In 64 bits nothing wraps; a pad count that leaves nothing to divide by would write a capacity of 0
    // (or a wrapped one) into the board's MID, so it is refused.
    if (pads <= parity || data == 0) return -KNRV_EINVAL;
    const uint64_t share = pads - parity;
    uint64_t value;
    if (several) {
        // Rounding up to a hundred makes good what the division cut off. With two pipelines and
        // the same pads share is 49: 1200 becomes 587 on the way out, 587 * 49 / 24 gives 1198 on
        // the way back, and the rounding restores 1200.
        value = multiple ? capacity * data / share : round_up_hundred(capacity * share / data);
    } else {
        value = multiple ? capacity * share / data : round_up_hundred(capacity * data / share);
    }
    if (value > 0xFFFFFFFFull) return -KNRV_ERANGE;
    *out = (uint32_t)value;
    return 0;
}

// Rebuilds the image group by group, copying fields unchanged except in controller groups, where
// capacity, maximum capacity and endurance are converted. On false the new image is incomplete and
// has no end mark, so it must not be written.
bool mid_rewrite_image(tessela_channel* master, const uint8_t* old, mid_image_buffer* image, bool multiple,
                          uint16_t count) {
    const char* name = controller_name(master);
    // A count its byte cannot hold would leave the MID saying another count than its capacities were
    // converted for.
    if (count > MID_VIRTUAL_CONTROLLERS_MAX) return false;
    mid_image_clear(image);
    // The converted fields and the count can make the copy longer than the old image: one that loses a
    // group or a field on the way is not fit to be written back.
    bool whole = true;
    for (uint32_t offset = 0; whole && mid_group_valid(old, offset); offset = mid_group_next(old, offset)) {
        const uint8_t id = mid_group_id(old, offset);
        uint8_t* group = mid_append_group(image, id);
        if (!group) {
            whole = false;
            break;
        }
        mid_walk walk = {old, offset, 0};
        for (bool more = mid_field_first(&walk); more && whole; more = mid_field_next(&walk)) {
            const uint8_t field = mid_field_id(&walk);
            uint32_t value = 0;
            // The old count is dropped here; a new one is appended after the group's other fields
            // only for several controllers. An image rewritten for a single controller thus has no
            // count field, which mid_controller_groups reports as not several.
            if (id == MID_GROUP_CONTROLLER && field == MID_FIELD_VIRTUAL_CONTROLLERS) continue;
            // A capacity field that does not hold a number fails this test and is copied as it
            // stands.
            if (id == MID_GROUP_CONTROLLER && mid_field_number(&walk, &value) &&
                (field == MID_FIELD_CAPACITY || field == MID_FIELD_MAX_CAPACITY || field == MID_FIELD_ENDURANCE)) {
                uint32_t converted = 0;
                if (mid_capacity_convert(master, value, multiple, count, &converted) != 0) {
                    knrv_print(MID_MSG_CONVERT_RANGE, KNRV_LEVEL_ERROR, name, (unsigned)field, value, (unsigned)count);
                    return false;
                }
                whole = mid_append_u32(image, field, converted);
                continue;
            }
            whole = mid_append_field(image, field, mid_field_value(&walk), mid_field_size(&walk));
        }
        if (whole && id == MID_GROUP_CONTROLLER && multiple) {
            whole = mid_append_u8(image, MID_FIELD_VIRTUAL_CONTROLLERS, (uint8_t)count);
        }
        mid_end_group(image, group);
    }
    if (!whole) {
        knrv_print(MID_MSG_REWRITE_FAILED, KNRV_LEVEL_ERROR, name);
        return false;
    }
    mid_end_image(image);
    return true;
}

// A missing count, or one below 2, reads as a single controller; one controller group with 2 or
// more is enough to set several.
void mid_controller_groups(const uint8_t* image, bool* found, bool* several) {
    *found = *several = false;
    for (uint32_t offset = 0; mid_group_valid(image, offset); offset = mid_group_next(image, offset)) {
        if (mid_group_id(image, offset) != MID_GROUP_CONTROLLER) continue;
        *found = true;
        mid_walk walk = {image, offset, 0};
        for (bool more = mid_field_first(&walk); more; more = mid_field_next(&walk)) {
            uint32_t value = 0;
            if (mid_field_id(&walk) == MID_FIELD_VIRTUAL_CONTROLLERS && mid_field_number(&walk, &value) && value >= 2) {
                *several = true;
            }
        }
    }
}

// Returns 0 when a node already has the wanted kind or an image was rewritten, otherwise 1.
int mid_configure_virtual_controllers(tessela_channel* master, bool multiple, uint16_t count) {
    const char* name = controller_name(master);
    const char* kind = multiple ? "multiple" : "single";
    const char* plural = multiple ? "s" : "";
    knrv_print(MID_MSG_CONFIGURING, KNRV_LEVEL_VERBOSE, name, kind, plural);
    // The count divides the pads in the conversion and must fit the one-byte field, so both ends
    // are checked before any image is touched.
    if (count == 0 || count > MID_VIRTUAL_CONTROLLERS_MAX) {
        knrv_print(MID_MSG_COUNT_RANGE, KNRV_LEVEL_ERROR, name, (unsigned)count);
        return 1;
    }
    const pmp_address* smp = &master->board.smp_address;
    if (smp->length == 0) {
        knrv_print(MID_MSG_NO_ADDRESS, KNRV_LEVEL_ERROR, name);
        return 1;
    }
    mid_image_buffer* old = (mid_image_buffer*)knrv_malloc(sizeof(mid_image_buffer), KNRV_TAG_SMALL);
    mid_image_buffer* image = (mid_image_buffer*)knrv_malloc(sizeof(mid_image_buffer), KNRV_TAG_SMALL);
    bool rewritten = false;
    int rc = 1;
    if (!old || !image) goto out_free;
    // Visits the board's own node and then each node above it by cutting the path from the end:
    // 1.2.3, then 1.2, then 1. A node without a readable, valid image is passed over.
    for (uint32_t length = smp->length > MID_ADDRESS_PATH_MAX ? MID_ADDRESS_PATH_MAX : smp->length; length >= 1;
         --length) {
        mid_address node;
        memset(&node, 0, sizeof(node));
        node.length = (uint8_t)length;
        memcpy(node.path, smp->path, length);
        node.source = MID_SOURCE_SMP;
        if (mid_read_smp(master, &node, old->bytes) != 0 || !mid_group_valid(old->bytes, 0)) continue;
        bool found = false, several = false;
        mid_controller_groups(old->bytes, &found, &several);
        // Only the kind is compared, not the count. Converting an image twice would scale its
        // capacities again: in the example with 24 data pads, 1200 would go to 550 and then to
        // 252.
        if (found && several == multiple) {
            knrv_print(MID_MSG_ALREADY, KNRV_LEVEL_VERBOSE, name, kind, plural);
            rc = 0;
            goto out_free;
        }
        // An image without a controller group has nothing to convert and is not written back.
        if (!mid_rewrite_image(master, old->bytes, image, multiple, count) || !found) continue;
        pmp_address destination;
        node_address(&node, &destination);
        if (smp_write_block(master, &destination, MID_SMP_COMMAND, MID_SMP_OFFSET(node.slot), image->used,
                            image->bytes) < image->used) {
            knrv_print(MID_MSG_REWRITE_FAILED, KNRV_LEVEL_ERROR, name);
        }
        rewritten = true;
    }
    // The next read fetches the new images.
    if (rewritten) mid_cache_free(master);
    rc = rewritten ? 0 : 1;
out_free:
    if (old) knrv_free(old);
    if (image) knrv_free(image);
    return rc;
}
