// Module descriptors: opening and closing by descriptor type, the index of a path, the walk over the
// control devices, and the four exports through which programs outside this system find the cards.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "nrvtools/pordin.h"
#include "nrvtools/support.h"

namespace nrvtools {

namespace {

constexpr char path_index_prefix[] = "vrc";
// sizeof counts the terminating NUL, so one is taken off: 4 - 1 = 3 characters are compared and
// then skipped.
constexpr size_t path_index_prefix_length = sizeof(path_index_prefix) - 1;
// Counts are cut to their low 16 bits, so a capacity of 0x10000 becomes 0 and the enumeration only
// counts. Enumerating and freeing use the same mask and therefore agree on the bound.
constexpr uint16_t enumeration_capacity_mask = 0xFFFF;
constexpr uint8_t open_count_max = 0xFF;

// Process-wide; the code is single-threaded.
uint32_t default_type = pordin_default_descriptor_type;

bool type_valid(const pordin_handle* descriptor) {
    return descriptor != nullptr && descriptor->type >= pordin_type_min && descriptor->type <= pordin_type_max;
}

// This picks the counting scheme: types up to pordin_counted_type_max keep their open count in the
// kind word, the higher ones in open_count. It reads the descriptor unchecked, so a null must be
// ruled out before the call.
bool counts_in_kind(const pordin_handle* descriptor) { return descriptor->type <= pordin_counted_type_max; }

// The cast keeps the low 16 bits: an index of 0x10005 opens device 5.
int device_index(const pordin_handle* descriptor) { return static_cast<uint16_t>(descriptor->index); }

// Opens and closes a scratch descriptor of the default type at that index: does the device open?
bool index_opens(uint64_t index) {
    // Zeroed, the scratch has no device and no open count, so the open below really tries the
    // device instead of raising a count.
    pordin_handle scratch{};
    scratch.type = default_type;
    scratch.kind = pordin_kind_index;
    scratch.index = static_cast<uint32_t>(index);
    if (open_pordin_handle(&scratch) != pordin_ok) return false;
    close_pordin_handle(&scratch);
    return true;
}

// The first index from start up to the last one whose device opens, or -1.
int64_t next_opening_index(uint64_t start) {
    // The bound is inclusive. A start already past it skips the loop and gives -1, which is how a
    // finished walk stays finished.
    for (uint64_t index = start; index <= static_cast<uint64_t>(ctldev_index_max); ++index) {
        if (index_opens(index)) return static_cast<int64_t>(index);
    }
    return -1;
}

// A kind of pordin_kind_open means open once, and each further open adds one. The first open
// overwrites the index or path kind with that value, so how the device was named is no longer in
// the kind word.
int open_counted_in_kind(pordin_handle* descriptor) {
    if (descriptor->kind >= pordin_kind_open) {
        // As for the count byte: a count that cannot go up is refused, not wrapped.
        if (descriptor->kind == INT32_MAX) return pordin_invalid;
        ++descriptor->kind;
        return pordin_ok;
    }
    ctldev_handle* device = nullptr;
    if (descriptor->kind == pordin_kind_index) {
        device = ctldev_open_index(device_index(descriptor));
    } else if (descriptor->kind == pordin_kind_path) {
        uint32_t index = 0;
        if (descriptor->path == nullptr || pordin_index_from_path(descriptor->path, &index) != 0)
            return pordin_invalid;
        descriptor->index = index;
        device = ctldev_open_name_errno(descriptor->path);
    }
    // A kind that is neither index nor path also ends here, because device was never set.
    if (device == nullptr) return pordin_invalid;
    descriptor->device = device;
    descriptor->kind = pordin_kind_open;
    return pordin_ok;
}

// Here the kind keeps saying how the device is named, open or not, and open_count alone tells
// whether it is open.
int open_counted_in_byte(pordin_handle* descriptor) {
    if (descriptor->open_count > 0) {
        // A wrapped count would read as closed while the device object stays open.
        if (descriptor->open_count == open_count_max) return pordin_invalid;
        ++descriptor->open_count;
        return pordin_ok;
    }
    int error = 0;
    ctldev_handle* device = nullptr;
    switch (descriptor->kind) {
    case pordin_kind_path: {
        uint32_t index = 0;
        if (descriptor->path == nullptr || pordin_index_from_path(descriptor->path, &index) != 0)
            return pordin_open_failed;
        descriptor->index = index;
        device = ctldev_open_name(descriptor->path, &error);
        break;
    }
    case pordin_kind_index:
        device = ctldev_open_index_err(device_index(descriptor), &error);
        break;
    case pordin_kind_unsupported_a:
    case pordin_kind_unsupported_b:
        return pordin_unsupported;
    default:
        return pordin_bad_argument;
    }
    // The reason is put into errno only on failure, so a caller can tell a refusal from a missing
    // device by the return value or by errno.
    if (device == nullptr) {
        errno = error;
        return error == EACCES ? pordin_access_denied : pordin_open_failed;
    }
    descriptor->device = device;
    descriptor->open_count = 1;
    return pordin_ok;
}

int close_counted_in_kind(pordin_handle* descriptor) {
    if (descriptor->kind <= pordin_kind_index) return pordin_ok;
    // The value before the decrement decides. After two opens the kind is pordin_kind_open + 1:
    // the first close only lowers it, the second finds pordin_kind_open and closes the device.
    const int32_t was = descriptor->kind--;
    if (was != pordin_kind_open) return pordin_ok;
    // A busy object stays with its lender; only a closed one is forgotten.
    if (ctldev_close(descriptor->device) != 0) return pordin_invalid;
    descriptor->device = nullptr;
    return pordin_ok;
}

int close_counted_in_byte(pordin_handle* descriptor) {
    if (descriptor->open_count > 0) {
        if (--descriptor->open_count > 0) return pordin_ok;
        if (descriptor->device != nullptr) {
            // A busy device is refused before ctldev_close is tried. The count is already 0 by
            // then, but the device pointer stays set, so the foreign_open mark below is kept on
            // later calls too.
            if (descriptor->device->busy > 0) return pordin_invalid;
            ctldev_close(descriptor->device);
            descriptor->device = nullptr;
        }
    }
    if (descriptor->device == nullptr) descriptor->foreign_open = 0;
    return pordin_ok;
}

}  // namespace

int pordin_index_from_path(const char* path, uint32_t* index) {
    if (path == nullptr) {
        errno = EINVAL;
        return pordin_invalid;
    }
    // program_basename writes the bare name back over the text it is given, so it works on a copy
    // and the caller's path stays whole. The name points into that copy, which is why the number
    // is read before the free.
    char* copy = strdup(path);
    if (copy == nullptr) {
        errno = ENOMEM;
        return pordin_invalid;
    }
    const char* name = program_basename(copy);
    // At least one character must follow the prefix: "\\.\vrc3" is cut to "vrc3" and gives 3,
    // while a bare "vrc" is refused.
    const bool accepted = name != nullptr && name[0] != '/' && name[0] != '.' &&
                          strlen(name) > path_index_prefix_length &&
                          strncmp(name, path_index_prefix, path_index_prefix_length) == 0;
    // A null index is allowed and makes the call a pure test of the path's form.
    if (accepted && index != nullptr)
        *index = static_cast<uint32_t>(strtoul(name + path_index_prefix_length, nullptr, 10));
    free(copy);
    if (!accepted) {
        errno = EINVAL;
        return pordin_invalid;
    }
    return pordin_ok;
}

bool pordin_handle_unsupported(const pordin_handle* descriptor) {
    if (descriptor == nullptr || descriptor->type <= pordin_counted_type_max || descriptor->type > pordin_type_max)
        return false;
    // A closed descriptor is judged by its kind, an open one by its foreign_open mark. Types that
    // count in the kind word have answered false above.
    if (descriptor->open_count == 0)
        return descriptor->kind == pordin_kind_unsupported_a || descriptor->kind == pordin_kind_unsupported_b;
    return descriptor->foreign_open != 0;
}

void pordin_handle_init_from(pordin_handle* out, const pordin_handle* in) {
    if (out == nullptr || in == nullptr) return;
    int32_t kind = in->kind;
    // An open type 1 or 2 descriptor holds its open count in the kind word.
    if (counts_in_kind(in) && kind >= pordin_kind_open)
        kind = in->path != nullptr ? pordin_kind_path : pordin_kind_index;
    // The source is copied before out is cleared, so both arguments may be the same descriptor.
    // The result is closed, takes the built-in default type rather than the one set at run time,
    // and shares the path pointer, so that string must outlive it.
    const pordin_handle source = *in;
    *out = {};
    out->type = pordin_default_descriptor_type;
    out->kind = kind;
    out->index = source.index;
    out->path = source.path;
}

int pordin_set_default_type(uint32_t type) {
    // The type is stored unchecked. One outside the valid range makes each trial open in
    // index_opens fail, and the walks then find nothing.
    default_type = type;
    return 0;
}

int pordin_find_first(pordin_iterator* cursor, pordin_handle* descriptor) {
    if (cursor == nullptr || cursor->type < pordin_type_min || cursor->type > pordin_type_max ||
        !type_valid(descriptor))
        return pordin_bad_argument;
    if (!ctldev_driver_present()) {
        cursor->result = pordin_unsupported;
        return pordin_unsupported;
    }
    // This kind marks the cursor as started; pordin_find_next refuses one without it.
    cursor->kind = pordin_kind_index;
    cursor->next_index = 0;
    return pordin_find_next(cursor, descriptor);
}

int pordin_find_next(pordin_iterator* cursor, pordin_handle* descriptor) {
    if (cursor == nullptr || descriptor == nullptr) return pordin_bad_argument;
    if (cursor->kind != pordin_kind_index) return pordin_invalid;
    const int64_t found = next_opening_index(cursor->next_index);
    if (found < 0) {
        // Parked one past the last index, the cursor fails again on the next call without trying a
        // device.
        cursor->next_index = static_cast<uint64_t>(ctldev_index_max) + 1;
        cursor->result = pordin_open_failed;
        return pordin_open_failed;
    }
    // The descriptor is only pointed at the device, not opened. Its kind is overwritten, so a type
    // that counts its opens there must be closed before it is passed in. If only 0 and 3 open, the
    // calls give 0, then 3, then pordin_open_failed.
    descriptor->kind = pordin_kind_index;
    descriptor->index = static_cast<uint32_t>(found);
    cursor->next_index = static_cast<uint64_t>(found) + 1;
    cursor->result = pordin_ok;
    return pordin_ok;
}

extern "C" {

// The result is the number of cards found, not of entries filled: with three cards and a capacity
// of 2, two entries are written and 3 is returned. A capacity of 0 or a null array just counts.
// The entries belong to the caller until nrv_free_enumerated_pordins.
uint32_t nrv_enumerate_pordins(pordin_handle** descriptors, uint32_t capacity) {
    capacity &= enumeration_capacity_mask;
    if (descriptors == nullptr) capacity = 0;
    if (!ctldev_driver_present()) return 0;
    uint32_t count = 0;
    uint32_t filled = 0;
    for (int64_t index = next_opening_index(0); index >= 0; index = next_opening_index(index + 1)) {
        if (filled < capacity) {
            auto* entry = static_cast<pordin_handle*>(calloc(1, sizeof(pordin_handle)));
            // When memory runs out, the entries made so far stay valid and their number is
            // returned, so the caller can still free them.
            if (entry == nullptr) return filled;
            entry->type = default_type;
            entry->kind = pordin_kind_index;
            entry->index = static_cast<uint32_t>(index);
            descriptors[filled++] = entry;
        }
        ++count;
    }
    return count;
}

int nrv_free_enumerated_pordins(pordin_handle** descriptors, uint32_t count) {
    count &= enumeration_capacity_mask;
    if (descriptors == nullptr) return 0;
    // Each of the first count pointers is freed, so count must not run past the filled entries
    // unless the rest are null. The array itself stays with the caller, and no device is closed
    // here.
    for (uint32_t i = 0; i < count; ++i) free(descriptors[i]);
    return 0;
}

int open_pordin_handle(pordin_handle* descriptor) {
    if (!type_valid(descriptor)) return pordin_bad_argument;
    return counts_in_kind(descriptor) ? open_counted_in_kind(descriptor) : open_counted_in_byte(descriptor);
}

int close_pordin_handle(pordin_handle* descriptor) {
    if (!type_valid(descriptor)) return pordin_bad_argument;
    return counts_in_kind(descriptor) ? close_counted_in_kind(descriptor) : close_counted_in_byte(descriptor);
}

}  // extern "C"

}  // namespace nrvtools
