// Building and freeing the attribute/group maps of the card, the storage unit and the disk.
#include "attribute_map.h"

#include <new>

#include "catalogue.h"
#include "library.h"

namespace hxl {

// Picks the group of this map's class from the catalogue row. The id is not checked here, so
// callers keep it below HXL_ATTRIBUTE_COUNT, as both builders' loops do.
uint16_t attribute_map::column(uint32_t id) const {
    const attribute_descriptor& row = attribute_catalogue[id];
    switch (owner_) {
    case map_class::card: return row.card_group;
    case map_class::vsu: return row.vsu_group;
    case map_class::disk: return row.disk_group;
    }
    return 0;
}

// The caller owns the array. It starts zeroed, and 0 means that the class does not map the id.
uint16_t* attribute_map::build_groups() const {
    auto* groups = new (std::nothrow) uint16_t[HXL_ATTRIBUTE_COUNT]();
    if (groups == nullptr) return nullptr;
    for (uint32_t id = 0; id < HXL_ATTRIBUTE_COUNT; ++id) groups[id] = column(id);
    return groups;
}

// Slots are indexed by group number, hence one more than the group count; slot 0 stays null
// because group 0 means unmapped.
uint32_t** attribute_map::build_members() const {
    auto* members = new (std::nothrow) uint32_t*[group_count_ + 1]();
    if (members == nullptr) return nullptr;
    for (uint16_t group = 1; group <= group_count_; ++group) {
        // A first pass counts the ids so that the array fits exactly, with one more place for the
        // closing 0. A group holding ids 5, 9 and 40 gets four places: 5, 9, 40, 0.
        size_t count = 0;
        for (uint32_t id = 0; id < HXL_ATTRIBUTE_COUNT; ++id) count += column(id) == group;
        members[group] = new (std::nothrow) uint32_t[count + 1];
        if (members[group] == nullptr) {
            // Only the groups before the failing one own arrays, so these are freed before the
            // outer table.
            for (uint16_t g = 1; g < group; ++g) delete[] members[g];
            delete[] members;
            return nullptr;
        }
        size_t at = 0;
        for (uint32_t id = 0; id < HXL_ATTRIBUTE_COUNT; ++id)
            if (column(id) == group) members[group][at++] = id;
        members[group][at] = 0;
    }
    return members;
}

// The flag is set only once both tables exist, so a failed attempt leaves the map absent and a
// later call tries again.
bool attribute_map::ensure() {
    if (built_) return true;
    groups_ = build_groups();
    if (groups_ == nullptr) return false;
    members_ = build_members();
    if (members_ == nullptr) {
        delete[] groups_;
        groups_ = nullptr;
        return false;
    }
    built_ = true;
    register_cleanup_callback(free_callback_);
    return true;
}

// The flag makes a second call harmless, which matters because both the cleanup callback and the
// destructor come here. Pointers handed out by members() dangle afterwards.
void attribute_map::release() {
    if (!built_) return;
    delete[] groups_;
    groups_ = nullptr;
    for (uint16_t group = 1; group <= group_count_; ++group) {
        delete[] members_[group];
        members_[group] = nullptr;
    }
    delete[] members_;
    members_ = nullptr;
    built_ = false;
}

// Before ensure() has succeeded every id answers 0, just like an unmapped one, so a caller must
// build the map first to tell the two apart.
uint16_t attribute_map::group_of(uint32_t id) const {
    return built_ && id < HXL_ATTRIBUTE_COUNT ? groups_[id] : 0;
}

const uint32_t* attribute_map::members(uint16_t group) const {
    return built_ && group >= 1 && group <= group_count_ ? members_[group] : nullptr;
}

// The callback is a plain function without an argument, so each class needs its own, which finds
// its map again through this accessor.
attribute_map& qrn_attribute_map() {
    static attribute_map map(map_class::card, card_group_count, free_qrn_attribute_maps);
    return map;
}

attribute_map& vsu_attribute_map() {
    static attribute_map map(map_class::vsu, vsu_group_count, free_vsu_attribute_maps);
    return map;
}

attribute_map& disk_attribute_map() {
    static attribute_map map(map_class::disk, disk_group_count, free_disk_attribute_maps);
    return map;
}

bool ensure_qrn_attribute_maps() { return qrn_attribute_map().ensure(); }
void free_qrn_attribute_maps() { qrn_attribute_map().release(); }
bool ensure_vsu_attribute_maps() { return vsu_attribute_map().ensure(); }
void free_vsu_attribute_maps() { vsu_attribute_map().release(); }
bool ensure_disk_attribute_maps() { return disk_attribute_map().ensure(); }
void free_disk_attribute_maps() { disk_attribute_map().release(); }

}  // namespace hxl
