// Test fixture for the management library's handle classes: a handle of any object kind whose class maps
// the attributes a test chooses to groups, and whose group fetch is a script that counts its calls. It
// stands for the handle kinds this build does not create (storage units, disks, objects of other
// kinds) and lets a test see whether an accessor reached the fetch at all.
#pragma once

#include <functional>
#include <map>

#include "error.h"
#include "handle.h"

class ProbeHandle : public hxl::access_handle {
public:
    using FetchScript = std::function<int64_t(ProbeHandle&, uint16_t group, hxl_error* error)>;

    // Without a script a fetch stores nothing and records 0.
    explicit ProbeHandle(uint32_t kind, uint16_t every_id_group = 0) : kind_(kind), every_id_group_(every_id_group) {}

    uint32_t object_kind() const override { return kind_; }
    const char* type_name() const override { return "probe"; }
    int64_t attribute_group(uint32_t id, uint16_t* group, hxl_error* error) override {
        const auto it = groups.find(id);
        const uint16_t found = it != groups.end() ? it->second : id < HXL_ATTRIBUTE_COUNT ? every_id_group_ : 0;
        if (found == 0) return hxl::set_error_code(HXL_ERR_UNSUPPORTED_METHOD, error);
        *group = found;
        return HXL_SUCCESS;
    }
    int64_t fetch_group(uint16_t group, hxl_error* error) override {
        ++fetches[group];
        if (script) return script(*this, group, error);
        return record_group_status(group, HXL_SUCCESS, error);
    }
    int64_t persistent_paths(char*** paths, uint16_t* count, hxl_error* error) override {
        *paths = nullptr;
        *count = 0;
        return hxl::set_error_code(HXL_SUCCESS, error);
    }
    int total_fetches() const {
        int n = 0;
        for (const auto& [group, count] : fetches) n += count;
        return n;
    }

    std::map<uint32_t, uint16_t> groups;  // ahead of every_id_group
    std::map<uint16_t, int> fetches;
    FetchScript script;

private:
    const uint32_t kind_;
    const uint16_t every_id_group_;
};
