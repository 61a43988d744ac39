// The default operations of the handle classes, the typed cache and the shared fetch steps.
#include "handle.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "error.h"

namespace hxl {

int64_t handle_base::open(hxl_error* error) { return set_error_code(HXL_ERR_UNSUPPORTED_METHOD, error); }

int64_t handle_base::close(hxl_error* error) { return set_error_code(HXL_ERR_UNSUPPORTED_METHOD, error); }

// False alone can mean closed or unsupported; the code in the record tells the two apart.
bool handle_base::is_open(hxl_error* error) {
    set_error_code(HXL_ERR_UNSUPPORTED_METHOD, error);
    return false;
}

// Nothing reaches the cache on this path: the default setters drop the value and pass on just the
// id.
int64_t handle_base::not_settable(uint32_t id, hxl_error* error) {
    return set_error_format(HXL_ERR_NOT_SETTABLE, error, id, type_name());
}

int64_t handle_base::set_u8(uint32_t id, uint8_t, hxl_error* error) { return not_settable(id, error); }
int64_t handle_base::set_u16(uint32_t id, uint16_t, hxl_error* error) { return not_settable(id, error); }
int64_t handle_base::set_u32(uint32_t id, uint32_t, hxl_error* error) { return not_settable(id, error); }
int64_t handle_base::set_timestamp(uint32_t id, int64_t, hxl_error* error) { return not_settable(id, error); }
int64_t handle_base::set_u64(uint32_t id, uint64_t, hxl_error* error) { return not_settable(id, error); }
int64_t handle_base::set_float(uint32_t id, float, hxl_error* error) { return not_settable(id, error); }
int64_t handle_base::set_string(uint32_t id, const char*, hxl_error* error) { return not_settable(id, error); }

// The device is asked once per group: a recorded failure is answered again from the cache, without
// a retry, until forget_group or clear_values removes the entry. A fetch that records no status
// runs again on the next call.
int64_t handle_base::ensure_group(uint32_t id, hxl_error* error) {
    uint16_t group = 0;
    const int64_t code = attribute_group(id, &group, error);
    if (code != 0) return code;
    if (group_recorded(group)) return report_group_status(group, error);
    return fetch_group(group, error);
}

// The id's type picks the one map to search. A string that was emptied still counts as present,
// because its entry stays.
bool handle_base::has_value(uint32_t id) const {
    switch (attribute_type(id)) {
    case type_u16: return cache_.u16.count(id) != 0;
    case type_u64: return cache_.u64.count(id) != 0;
    case type_timestamp: return cache_.timestamps.count(id) != 0;
    case type_text: return cache_.strings.count(id) != 0;
    case type_u32: return cache_.u32.count(id) != 0;
    case type_float: return cache_.floats.count(id) != 0;
    case type_u8: return cache_.u8.count(id) != 0;
    default: return false;
    }
}

int64_t handle_base::check_value(uint32_t id, hxl_error* error) {
    // The range test comes first, so an id outside the catalogue never reaches the type lookup.
    if (id < HXL_ATTRIBUTE_COUNT && has_value(id)) return HXL_SUCCESS;
    return set_error_format(HXL_ERR_NOT_AVAILABLE, error, attribute_name(id));
}

void handle_base::set_internal_access(uint8_t flag) { cache_.internal_access = flag; }

uint8_t handle_base::internal_access() const { return cache_.internal_access; }

void handle_base::cache_put_string(uint32_t id, const char* text, uint32_t capacity) {
    auto it = cache_.strings.find(id);
    if (it == cache_.strings.end()) {
        if (capacity == 0) return;  // no room even for the terminator
        string_entry entry;
        entry.capacity = capacity;
        entry.buffer = std::make_unique<char[]>(capacity);
        it = cache_.strings.emplace(id, std::move(entry)).first;
    }
    string_entry& entry = it->second;
    // Zeroing the whole buffer supplies the terminator, wipes the tail of a longer earlier text
    // and leaves an empty string for null. It runs before the copy, so text must not point into
    // this same buffer.
    memset(entry.buffer.get(), 0, entry.capacity);
    // Capacity is at least 1 here, so the subtraction cannot wrap. With capacity 8, a text of 10
    // characters keeps its first 7 and the eighth byte stays zero.
    if (text != nullptr) memcpy(entry.buffer.get(), text, strnlen(text, entry.capacity - 1));
}

bool handle_base::cache_get_string(uint32_t id, const char** text) const {
    const auto it = cache_.strings.find(id);
    if (it == cache_.strings.end()) return false;
    *text = it->second.buffer.get();
    return true;
}

void handle_base::cache_clear_string(uint32_t id) {
    const auto it = cache_.strings.find(id);
    // The buffer is not freed, so a pointer handed out by cache_get_string stays valid and now
    // reads as an empty text.
    if (it != cache_.strings.end()) it->second.buffer[0] = '\0';
}

void handle_base::cache_drop(uint32_t id) {
    switch (attribute_type(id)) {
    case type_u16: cache_.u16.erase(id); break;
    case type_u64: cache_.u64.erase(id); break;
    case type_timestamp: cache_.timestamps.erase(id); break;
    case type_text: cache_clear_string(id); break;
    case type_u32: cache_.u32.erase(id); break;
    case type_float: cache_.floats.erase(id); break;
    case type_u8: cache_.u8.erase(id); break;
    default: break;
    }
}

int64_t handle_base::record_group_status(uint16_t group, int64_t code, hxl_error* error) {
    // On success the record is left as it was.
    if (code != 0) set_error_code(code, error);
    cache_.group_status[group] = code;
    return code;
}

int64_t handle_base::report_group_status(uint16_t group, hxl_error* error) {
    // The lookup itself inserts a missing group, which would then pass for fetched; ensure_group
    // therefore tests group_recorded first.
    const int64_t code = cache_.group_status[group];
    return set_error_code(code, error);
}

void handle_base::clear_values() {
    for (auto& [id, entry] : cache_.strings) entry.buffer[0] = '\0';
    cache_.u8.clear();
    cache_.u16.clear();
    cache_.u32.clear();
    cache_.u64.clear();
    cache_.timestamps.clear();
    cache_.floats.clear();
    // With no status left, the next ensure_group fetches again. The internal access flag is not
    // reset.
    cache_.group_status.clear();
}

void cachable_handle::clear_cache() { clear_values(); }

int64_t access_handle::require_attribute(uint32_t id, hxl_error* error) {
    uint16_t group = 0;
    int64_t code = attribute_group(id, &group, error);
    if (code != 0) return code;
    // Unlike ensure_group, an earlier failure of the group is not reported here: what counts is
    // whether this one value is cached, so a partly filled group can still serve.
    if (!group_recorded(group)) {
        code = fetch_group(group, error);
        if (code != 0) {
            if (error == nullptr) return HXL_ERR_MISSING_REQUIRED;
            // The message is copied out first, because set_error_format writes to the very record
            // it is read from.
            const std::string detail = std::string("[ioctl failure: ") + error->message + "]";
            return set_error_format(HXL_ERR_MISSING_REQUIRED, error, attribute_name(id), detail.c_str());
        }
    }
    if (check_value(id, error) == 0) return HXL_SUCCESS;
    // Without a record there is no message to quote, so the bare code is returned.
    if (error == nullptr) return HXL_ERR_MISSING_REQUIRED;
    const std::string detail = std::string("[") + error->message + "]";
    return set_error_format(HXL_ERR_MISSING_REQUIRED, error, attribute_name(id), detail.c_str());
}

int64_t errno_to_error_code(int error_number, hxl_error* error) {
    int64_t code;
    // Widening before negating matters for the lowest int, which has no positive int counterpart.
    // -EIO and EIO both end up as EIO.
    const int64_t magnitude = error_number < 0 ? -static_cast<int64_t>(error_number) : error_number;
    switch (magnitude) {
    // Zero returns at once and leaves the record untouched.
    case 0: return HXL_SUCCESS;
    case EPERM: code = HXL_ERR_OPERATION_NOT_SUPPORTED; break;
    case ENOENT:
    case ENXIO:
    case ENODEV: code = HXL_ERR_DEVICE_NOT_FOUND; break;
    case EINTR: code = HXL_ERR_CANCELED; break;
    case EIO: code = HXL_ERR_DEVICE_IO; break;
    case ENOMEM: code = HXL_ERR_OUT_OF_MEMORY; break;
    case EACCES: code = HXL_ERR_PERMISSION_DENIED; break;
    case EBUSY: code = HXL_ERR_BUSY; break;
    case EINVAL: code = HXL_ERR_INVALID_INPUT; break;
    default: code = HXL_ERR_INTERNAL; break;
    }
    return set_error_code(code, error);
}

// An access_handle passes this test too, since it derives from cachable_handle.
cachable_handle* as_cachable_handle(hxl_handle* handle) { return dynamic_cast<cachable_handle*>(handle); }

access_handle* as_access_handle(hxl_handle* handle) { return dynamic_cast<access_handle*>(handle); }

}  // namespace hxl
