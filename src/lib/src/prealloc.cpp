// Turning a card's preallocation on or off: its serial number added to or removed from the driver
// parameter's list, read and written back under the suite's named semaphore so that no edit of another
// handle or program is lost.
#include "prealloc.h"

#include <cstring>
#include <memory>
#include <vector>

#include "error.h"
#include "library.h"
#include "nrv/params.h"
#include "nrvtools/params.h"
#include "qrn_handle.h"
#include "win32/synchapi.h"

namespace hxl {

// The current list and the card's serial number; 0, or the code that ends the change.
int64_t prealloc_read_list(qrn_handle& card, std::string* list, std::string* serial, hxl_error* error) {
    int64_t code = card.require_attribute(attribute_serial_number, error);
    if (code != 0) return code;
    // Starts as an empty text, so the pointer is valid even if the cache read leaves it untouched.
    const char* text = "";
    card.cache_get_string(attribute_serial_number, &text);
    *serial = text;

    auto record = std::make_unique<param_record>();
    // The zeroed record also supplies the NUL after the name, since strncpy copies at most one
    // character less than the field holds.
    memset(record.get(), 0, sizeof(*record));
    strncpy(record->registry_name, prealloc_parameter, sizeof(record->registry_name) - 1);
    record->type = NRV_PARAM_TEXT;
    const int rc = nrvtools::library_param_get(card.os_handle(), record.get());
    if (rc != 0) return errno_to_error_code(rc, error);
    // A value that fills the whole field would have no end; the forced NUL keeps the read inside
    // the record.
    record->current_value.text[sizeof(record->current_value.text) - 1] = '\0';
    *list = record->current_value.text;
    return HXL_SUCCESS;
}

namespace {

// The semaphore starts at 1, which lets one holder in at a time. This maximum would not stop a
// surplus release, so each successful wait must be matched by exactly one release.
constexpr LONG prealloc_semaphore_maximum = 0x7FFFFFFF;
// A text value holds at most this many characters besides its NUL.
constexpr size_t prealloc_list_limit = NRV_PARAM_VALUE_SIZE - 1;

HANDLE prealloc_semaphore = nullptr;
// Created means that the creation was tried, ok that it gave a handle. The two differ after a
// failure, which is then not tried again until the cleanup.
bool prealloc_lock_created = false;
bool prealloc_lock_ok = false;

// Puts all three variables back to their first state, so that ensure_prealloc_lock can create the
// semaphore anew after a cleanup.
void close_prealloc_lock() {
    if (prealloc_semaphore != nullptr) CloseHandle(prealloc_semaphore);
    prealloc_semaphore = nullptr;
    prealloc_lock_created = false;
    prealloc_lock_ok = false;
}

// Splits at commas without trimming. "a,,b" gives "a", "" and "b", and an empty list gives one
// empty item, so the result always has at least one item.
std::vector<std::string> items_of(const std::string& list) {
    std::vector<std::string> items;
    size_t from = 0;
    for (size_t comma = list.find(','); comma != std::string::npos; comma = list.find(',', from)) {
        items.push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    items.push_back(list.substr(from));
    return items;
}

int64_t write_list(qrn_handle& card, const std::string& list, hxl_error* error) {
    auto record = std::make_unique<param_set_record>();
    memset(record.get(), 0, sizeof(*record));
    strncpy(record->registry_name, prealloc_parameter, sizeof(record->registry_name) - 1);
    record->form = NRV_PARAM_TEXT;
    // Copies the NUL too and checks no length. The list must already fit: prealloc_list_add keeps
    // to the limit, and a removal never makes the list longer.
    memcpy(record->value.text, list.c_str(), list.size() + 1);
    const int rc = nrvtools::library_param_set(card.os_handle(), record.get());
    return errno_to_error_code(rc, error);
}

// Reads, edits and writes back the whole list, so it must run with the semaphore held; otherwise
// an edit made between the read and the write would be overwritten.
int64_t change_list(qrn_handle& card, uint8_t value, hxl_error* error) {
    std::string list, serial;
    int64_t code = prealloc_read_list(card, &list, &serial, error);
    if (code != 0) return code;
    const bool listed = prealloc_listed(list.c_str(), serial.c_str());
    // Any value but 0 means on. If the list already agrees, for example value 1 with the serial
    // listed, nothing is written.
    if ((value != 0) == listed) return HXL_SUCCESS;
    std::string changed;
    if (value == 0) {
        changed = prealloc_list_remove(list, serial);
    } else if (!prealloc_list_add(list, serial, prealloc_list_limit, &changed)) {
        // A serial number cut short would name another card, or none.
        return set_error_code(HXL_ERR_CONFIG_AREA_FULL, error);
    }
    code = write_list(card, changed, error);
    if (code != 0) return code;
    // Set only after the write succeeded, so that a failed write does not leave the cache with a
    // state the driver does not have.
    card.cache_put_u8(attribute_prealloc_enabled, value);
    return HXL_SUCCESS;
}

}  // namespace

// Compares whole items, so "12" is not found in "123,456". Empty input is refused first because an
// empty list splits into one empty item, which would equal an empty serial.
bool prealloc_listed(const char* list, const char* serial) {
    if (list == nullptr || serial == nullptr || list[0] == '\0' || serial[0] == '\0') return false;
    for (const std::string& item : items_of(list))
        if (item == serial) return true;
    return false;
}

bool prealloc_list_add(const std::string& list, const std::string& serial, size_t limit, std::string* out) {
    // The 1 is the comma: a list of 5 characters and a serial of 4 need 10, which fits a limit of
    // 10 but not of 9.
    if (list.size() + 1 + serial.size() > limit) return false;
    *out = list + "," + serial;
    return true;
}

std::string prealloc_list_remove(const std::string& list, const std::string& serial) {
    std::string out;
    // A flag rather than a test for an empty result, because an empty first item still needs its
    // comma: ",11,22" without "11" gives ",22". Repeated entries of the serial are all dropped.
    bool first = true;
    for (const std::string& item : items_of(list)) {
        if (item == serial) continue;
        if (!first) out += ',';
        out += item;
        first = false;
    }
    return out;
}

// Has to run before set_prealloc_enabled, which otherwise answers with HXL_ERR_INITIALIZATION. The
// cleanup is registered even when the creation fails, so that the flags are reset then too.
void ensure_prealloc_lock() {
    if (prealloc_lock_created) return;
    prealloc_semaphore = CreateSemaphoreW(nullptr, 1, prealloc_semaphore_maximum, prealloc_semaphore_name);
    prealloc_lock_created = true;
    prealloc_lock_ok = prealloc_semaphore != nullptr;
    register_cleanup_callback(close_prealloc_lock);
}

int64_t set_prealloc_enabled(qrn_handle& card, uint8_t value, hxl_error* error) {
    if (!prealloc_lock_ok) return set_error_code(HXL_ERR_INITIALIZATION, error);
    // Waits without a time limit for another holder. On any other outcome the semaphore is not
    // held, so this path must not release it.
    if (WaitForSingleObject(prealloc_semaphore, INFINITE) != WAIT_OBJECT_0)
        return set_error_code(HXL_ERR_SYNCHRONIZATION, error);
    // The code is kept until after the release, so that each way out of change_list gives the
    // semaphore back.
    const int64_t code = change_list(card, value, error);
    // A failed release changes nothing of what was done.
    ReleaseSemaphore(prealloc_semaphore, 1, nullptr);
    return code;
}

}  // namespace hxl
