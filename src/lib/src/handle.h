// The handle classes every export hands out, and the typed attribute cache inside each: values by
// attribute id in the map of their type, the status of each fetched group, and the shared steps of the
// fetch routines and setters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "catalogue.h"
#include "hxl/hxl.h"

namespace hxl {

class handle_identity {
public:
    virtual ~handle_identity() = default;
    virtual uint32_t object_kind() const = 0;
};

class openable_handle : public handle_identity {
public:
    virtual int64_t open(hxl_error* error) = 0;
    virtual int64_t close(hxl_error* error) = 0;
    virtual bool is_open(hxl_error* error) = 0;
};

struct string_entry {
    uint32_t capacity = 0;
    std::unique_ptr<char[]> buffer;  // exactly capacity bytes, always ending in a zero byte
};

struct attribute_cache {
    std::map<uint32_t, uint8_t> u8;
    std::map<uint32_t, uint16_t> u16;
    std::map<uint32_t, uint32_t> u32;
    std::map<uint32_t, int64_t> timestamps;
    std::map<uint32_t, uint64_t> u64;
    std::map<uint32_t, float> floats;
    std::map<uint32_t, string_entry> strings;
    // A group with an entry counts as fetched, whatever its code.
    std::map<uint16_t, int64_t> group_status;
    uint8_t internal_access = 0;
};

class handle_base : public openable_handle {
public:
    // Classes without a device answer error 20.
    int64_t open(hxl_error* error) override;
    int64_t close(hxl_error* error) override;
    bool is_open(hxl_error* error) override;

    // Error 5 unless the class can set the attribute.
    virtual int64_t set_u8(uint32_t id, uint8_t value, hxl_error* error);
    virtual int64_t set_u16(uint32_t id, uint16_t value, hxl_error* error);
    virtual int64_t set_u32(uint32_t id, uint32_t value, hxl_error* error);
    virtual int64_t set_timestamp(uint32_t id, int64_t value, hxl_error* error);
    virtual int64_t set_u64(uint32_t id, uint64_t value, hxl_error* error);
    virtual int64_t set_float(uint32_t id, float value, hxl_error* error);
    virtual int64_t set_string(uint32_t id, const char* value, hxl_error* error);

    // Fills every attribute of the group and records its own status (or none, to run again next time).
    virtual int64_t fetch_group(uint16_t group, hxl_error* error) = 0;
    // The recorded status of the id's group, or a first fetch of it.
    virtual int64_t ensure_group(uint32_t id, hxl_error* error);
    virtual const char* type_name() const = 0;
    // 0 when the id's value is in the cache, else error 17 naming the attribute.
    virtual int64_t check_value(uint32_t id, hxl_error* error);
    // 0 with the group the class maps the id to, else error 20.
    virtual int64_t attribute_group(uint32_t id, uint16_t* group, hxl_error* error) = 0;
    virtual void set_internal_access(uint8_t flag);
    virtual uint8_t internal_access() const;

    void cache_put_u8(uint32_t id, uint8_t value) { cache_.u8[id] = value; }
    void cache_put_u16(uint32_t id, uint16_t value) { cache_.u16[id] = value; }
    void cache_put_u32(uint32_t id, uint32_t value) { cache_.u32[id] = value; }
    void cache_put_timestamp(uint32_t id, int64_t value) { cache_.timestamps[id] = value; }
    void cache_put_u64(uint32_t id, uint64_t value) { cache_.u64[id] = value; }
    void cache_put_float(uint32_t id, float value) { cache_.floats[id] = value; }
    // An entry keeps the capacity of its first store: later texts are cut to fit it.
    void cache_put_string(uint32_t id, const char* text, uint32_t capacity);

    // False, with nothing written, when the id is absent. Each reads into a variable of its map's own
    // type, so no read ever writes more than its destination holds.
    bool cache_get_u8(uint32_t id, uint8_t* value) const { return get(cache_.u8, id, value); }
    bool cache_get_u16(uint32_t id, uint16_t* value) const { return get(cache_.u16, id, value); }
    bool cache_get_u32(uint32_t id, uint32_t* value) const { return get(cache_.u32, id, value); }
    bool cache_get_timestamp(uint32_t id, int64_t* value) const { return get(cache_.timestamps, id, value); }
    bool cache_get_u64(uint32_t id, uint64_t* value) const { return get(cache_.u64, id, value); }
    bool cache_get_float(uint32_t id, float* value) const { return get(cache_.floats, id, value); }
    // The handle's own buffer, valid until the entry is emptied or the handle destroyed.
    bool cache_get_string(uint32_t id, const char** text) const;
    // Empties a string in place: the entry and its capacity stay.
    void cache_clear_string(uint32_t id);
    // Removes an id's value from the map of its type (a string is emptied in place).
    void cache_drop(uint32_t id);

    // Fills the record with the code's message when it is not 0, then records the code for the group.
    int64_t record_group_status(uint16_t group, int64_t code, hxl_error* error);
    // The recorded code (an absent group is entered with 0), its message in the record.
    int64_t report_group_status(uint16_t group, hxl_error* error);
    // The group counts as not fetched again.
    void forget_group(uint16_t group) { cache_.group_status.erase(group); }
    bool group_recorded(uint16_t group) const { return cache_.group_status.count(group) != 0; }

protected:
    // Error 5 naming the id and the class's type name.
    int64_t not_settable(uint32_t id, hxl_error* error);
    // Every value and group status goes; strings stay as empty entries.
    void clear_values();

private:
    template <typename Map, typename T>
    static bool get(const Map& map, uint32_t id, T* value) {
        static_assert(sizeof(typename Map::mapped_type) == sizeof(T));
        const auto it = map.find(id);
        if (it == map.end()) return false;
        *value = it->second;
        return true;
    }
    bool has_value(uint32_t id) const;

    attribute_cache cache_;
};

class cachable_handle : public handle_base {
public:
    virtual void clear_cache();
};

class access_handle : public cachable_handle {
public:
    // The paths (null when none), their count and code 0, or an error.
    virtual int64_t persistent_paths(char*** paths, uint16_t* count, hxl_error* error) = 0;
    // Makes sure an attribute that a fetch routine or setter needs from another group is available;
    // error 12 naming it when it cannot be.
    int64_t require_attribute(uint32_t id, hxl_error* error);
};

// The library's code for an error number (either sign), the record filled with its message.
int64_t errno_to_error_code(int error_number, hxl_error* error);

// Type-tested downcasts: null for a null handle or one of another class.
cachable_handle* as_cachable_handle(hxl_handle* handle);
access_handle* as_access_handle(hxl_handle* handle);

}  // namespace hxl
