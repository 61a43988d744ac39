// Error records: the built-in messages, the message providers that programs register for codes of their
// own, and the filling of a record, always within its 1023 characters.
#include "error.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace hxl {

namespace {

// Indexed by code, so the entries must stand in the order of hxl_error_code. They are also printf
// formats: whoever formats a code must pass arguments matching its conversions in number, type and
// order. HXL_ERR_SECTOR_SIZE_RANGE, for instance, takes three unsigned values, and
// HXL_ERR_NOT_AVAILABLE one string.
const char* const builtin_messages[HXL_PROVIDER_BASE] = {
    "",
    "Invalid handle.",
    "Device not found.",
    "Permission denied.",
    "Invalid attribute %u specified for object %s.",
    "Attribute %u is not settable for object %s.",
    "Out of memory.",
    "Generic failure.",
    "Device is not in a valid state to handle request.",
    "Failed to communicate with device.",
    "Failed to lock channel.  Make sure the device is detached (by running nrv-detach) and not running another "
    "configuration operation.",
    "Internal failure. %s",
    "Missing %s required to perform function. %s.",
    "Initialization failed.",
    "Synchronization failed.",
    "Not supported on current OS.",
    "Failed to write file to disk.",
    "%s is not available.",
    "This capability is not currently implemented.",
    "The %s feature is not supported by the hardware, no changes were made to the hardware.",
    "The object does not support this interface method.",
    "A shared library was unavailable or could not be loaded.",
    "Selected LEB is invalid / out of range.",
    "Canceled.",
    "The device is not detached.",
    "The requested operation is not supported on this device. No changes were made to this device.",
    "The device is already in the requested state.",
    "The driver is not loaded.",
    "The driver is loaded.",
    "API version mismatch between device(s) and the Norvan driver.",
    "Failed to acquire ioctl lock.",
    "Device does not have a persistent LEB map.",
    "The device is busy.",
    "The specified sector size is invalid.",
    "SDK was not initialized.",
    "Failed to read from or write to the device.",
    "Invalid input.",
    "The NV-data scan was skipped during HXL driver load.",
    "Proposed format size of zero is not allowed.  Try again, specifying a valid format size.",
    "Proposed format size %.3f %sytes is larger than the default size %.3f %sytes.  Try again, specifying a "
    "valid format size.",
    "Minimum format size is %d %syte.  Try again, specifying a larger format size.",
    "This device only supports default formatting mode.",
    "This device does not support overformatting.",
    "Sector size %u bytes does not match required multiplier %u.",
    "Sector size %u bytes is not a power of two.",
    "Sector size %u bytes is out of range.  Sector size must be between %u and %u bytes.",
    "Not enough reserve space available to support requested format size and sector size.  Try again, "
    "specifying a smaller format size and/or larger sector size.",
    "Unsupported data format version.  Please extract old data using your previous driver, re-format and then "
    "attach and restore your data.",
    "Failed because a clean only attach was specified, but a full scan is required.",
    "Unable to retrieve current firmware version from the device.",
    "Invalid tvk path.  File not found.",
    "Invalid tvk file.",
    "No firmware for part in the tvk file.",
    "The firmware is already up to date.",
    "The firmware upgrade from current firmware is not allowed.",
    "The ECC for the current firmware does not match with the upgrade.",
    "Unable to communicate with the SMP.",
    "Firmware programming failure.",
    "The firmware is not a supported type.",
    "SMP programming failure.",
    "Unable to modify registry settings for the trim service.",
    "Unable to modify the status of the trim service.",
    "File name was not specified.",
    "MEL input is incompatible with current driver version.",
    "Failed to transfer EB map to driver memory.",
    "Failed to persist EB map on device.",
    "Could not clear flash data. Make sure the device is detached first (by running nrv-detach).",
    "Could not clear identification firmware.",
    "Could not clear firmware.",
    "Could not open report file.",
    "Could not backup LEB map.",
    "Could not clear LEB map.",
    "The device is not attached.",
    "The caller did not allocate a large enough buffer for the return.",
    "The device '%s' is not properly configured.  No PPS found on this device.",
    "The configuration area was found but appears to be corrupted.",
    "A PPS operation to the device '%s' failed.",
    "Found an unexpected version of the PPS on the device '%s'.  Upgrade to the latest driver and software "
    "versions and try again.",
    "The area for storing configuration is full. Cannot store new parameters.",
    "The requested entry was not found in the configuration area.",
    "The requested PPS entry appears to be corrupted.",
    "A malformed key was used to attempt a request for data in the PPS.",
    "VSU factory could not be instantiated.",
    "The VSU could not be deleted.",
    "The Quarneta has a fixed format percentage and cannot be formatted to the specified size.",
    "Object %s is not found on object %s.",
    "The specified size is not supported.",
    "The pid:%d currently holds a lock on the device in slot %d.",
    "This device does not support firmware update.",
    "Firmware does not support UEFI.",
    "UEFI programming failure.",
    "Fast rescan support is required to support requested features.",
    "This device does not support virtual controllers with this firmware. No changes were made to this device.",
    "Card is too worn or otherwise unsuitable for a virtual controller change.",
    "Unable to find all of the virtual controllers for a merge.",
    "Completion of a virtual controller change failed.",
    "Related device %s is not in a valid state to handle request.",
    "Both adapters of a bivra must be converted.",
    "Could not get geometry or volume data.",
    "Device '%s' is not a control device.",
};

// The key is the lowest code the provider answers for; its range runs up to the next larger
// registered key.
struct provider_slot {
    uint64_t key;
    hxl_error_provider provider;
};

// Slots are filled from the front and never emptied, so the used ones have no gap between them.
// The lookup relies on this when it stops at key 0.
provider_slot providers[HXL_PROVIDER_SLOTS];

// The lower bound matters too: codes are signed, and a negative one would index before the message
// table.
bool builtin(int64_t code) { return code >= 0 && code < HXL_PROVIDER_BASE; }

// The provider whose key is the largest not above the code; the first empty slot ends the table.
hxl_error_provider provider_of(int64_t code) {
    // This also turns away negative codes, which the unsigned conversion below would make into
    // huge values matching any key.
    if (code < HXL_PROVIDER_BASE) return nullptr;
    const uint64_t wanted = static_cast<uint64_t>(code);
    const provider_slot* chosen = nullptr;
    for (const provider_slot& slot : providers) {
        if (slot.key == 0) break;
        // Registration order does not matter. With keys 300 and 100 in the table, code 250 goes to
        // the provider of 100 and code 300 to that of 300.
        if (slot.key <= wanted && (chosen == nullptr || slot.key > chosen->key)) chosen = &slot;
    }
    return chosen ? chosen->provider : nullptr;
}

// The record must not be null. The scan stops after 1023 characters, so a longer text is cut and
// the NUL still lands inside the array.
void copy_message(hxl_error* error, const char* text) {
    const size_t length = strnlen(text, HXL_MESSAGE_SIZE - 1);
    memcpy(error->message, text, length);
    error->message[length] = '\0';
}

// The search restarts from the beginning after each cut, until the form no longer occurs. The form
// must not be empty: an empty one is found every time and the loop would not end.
void cut_every(std::string& text, const char* form) {
    const size_t length = strlen(form);
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form)) text.erase(at, length);
}

}  // namespace

// Clears the code and the whole message buffer, so no earlier text survives behind the new
// terminator.
void clear_error(hxl_error* error) {
    if (error != nullptr) memset(error, 0, sizeof(*error));
}

// Answers the raw text, with the conversions of a built-in message still in it. Codes that are
// negative, have no provider, or whose provider answers null get the unrecognized text, so callers
// need not test for null.
const char* error_message(int64_t code) {
    if (builtin(code)) return builtin_messages[code];
    const hxl_error_provider provider = provider_of(code);
    const char* text = provider ? provider(code) : nullptr;
    return text ? text : unrecognized_error_message;
}

// For callers that have no arguments to give. It returns the code even when there is no record,
// which lets a caller fail with a single return statement.
int64_t set_error_code(int64_t code, hxl_error* error) {
    if (error == nullptr) return code;
    error->code = code;
    // Works on a copy, because the text belongs to the constant table or to a provider.
    std::string text = error_message(code);
    // The blank before the placeholder goes with it, so "The device '%s' is not properly
    // configured." becomes "The device is not properly configured." with single spaces.
    cut_every(text, " '%s'");
    cut_every(text, " %s");
    copy_message(error, text.c_str());
    return code;
}

// The shared end of both variadic functions, since a variadic argument list can only be passed on
// as a va_list. The list is left unread when the record is null or a provider supplies the text.
int64_t set_error_vformat(int64_t code, hxl_error* error, va_list arguments) {
    if (error == nullptr) return code;
    error->code = code;
    // Only our own texts are formats: a provider's text is another program's, and its conversions would
    // read arguments that were never passed.
    if (builtin(code) || provider_of(code) == nullptr) {
        const char* format = builtin(code) ? builtin_messages[code] : unrecognized_error_message;
        // The size counts the NUL, so output longer than 1023 characters is cut and still
        // terminated.
        vsnprintf(error->message, HXL_MESSAGE_SIZE, format, arguments);
    } else {
        // A percent sign in a provider's text reaches the record unchanged.
        copy_message(error, error_message(code));
    }
    return code;
}

// The arguments after the record must fit the code's built-in message. The accessors, for example,
// pass HXL_ERR_NOT_AVAILABLE with the attribute's name, which fills its one %s.
int64_t set_error_format(int64_t code, hxl_error* error, ...) {
    va_list arguments;
    va_start(arguments, error);
    set_error_vformat(code, error, arguments);
    // The callee may have consumed the list, so nothing reads it again before it is ended.
    va_end(arguments);
    return code;
}

}  // namespace hxl

extern "C" int64_t hxl_set_error(int64_t code, hxl_error* error) { return hxl::set_error_code(code, error); }

// Repeats the body of set_error_format because it cannot hand its own variadic arguments to that
// function.
extern "C" int64_t hxl_set_errorf(int64_t code, hxl_error* error, ...) {
    va_list arguments;
    va_start(arguments, error);
    hxl::set_error_vformat(code, error, arguments);
    va_end(arguments);
    return code;
}

// Registering a key again replaces its provider in place and returns the same slot.
extern "C" int hxl_register_error_messages(uint64_t key, hxl_error_provider provider) {
    for (int slot = 0; slot < HXL_PROVIDER_SLOTS; ++slot) {
        // As used slots come first, a key already present is met before the first empty slot, so
        // no key is entered twice. A full table still accepts a new provider for a key it holds.
        if (hxl::providers[slot].key == 0 || hxl::providers[slot].key == key) {
            hxl::providers[slot] = {key, provider};
            return slot;
        }
    }
    // One past the last valid index, so a caller can tell a full table from a slot; nothing has
    // been stored then.
    return HXL_PROVIDER_SLOTS;
}
