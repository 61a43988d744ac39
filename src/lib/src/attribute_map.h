// The process-wide maps between attributes and the fetch groups of one handle class, made from that
// class's column of the catalogue: id -> group (0 when the class does not map the id) and group -> the
// ids of the group ended by 0. Built on first need, freed by hxl_fini through the cleanup registry.
#pragma once

#include <cstdint>

namespace hxl {

constexpr uint16_t card_group_count = 44;
constexpr uint16_t vsu_group_count = 7;
constexpr uint16_t disk_group_count = 1;

// The selected LEB's own group of the card.
constexpr uint16_t card_selected_leb_group = 22;

enum class map_class { card, vsu, disk };

class attribute_map {
public:
    attribute_map(map_class owner, uint16_t group_count, void (*free_callback)())
        : owner_(owner), group_count_(group_count), free_callback_(free_callback) {}
    ~attribute_map() { release(); }
    attribute_map(const attribute_map&) = delete;
    attribute_map& operator=(const attribute_map&) = delete;

    // Builds both tables when they are absent and registers their release; false when memory runs out
    // (nothing is kept then).
    bool ensure();
    void release();
    bool built() const { return built_; }

    // The group of an id; 0 when the map is absent, the id outside the catalogue or not of this class.
    uint16_t group_of(uint32_t id) const;
    // The ids of a group ended by 0; null when the map is absent or the group does not exist.
    const uint32_t* members(uint16_t group) const;
    uint16_t group_count() const { return group_count_; }

    // The two tables' builders, each answering null when an allocation fails.
    uint16_t* build_groups() const;
    uint32_t** build_members() const;

private:
    uint16_t column(uint32_t id) const;

    const map_class owner_;
    const uint16_t group_count_;
    void (*const free_callback_)();
    bool built_ = false;
    uint16_t* groups_ = nullptr;
    uint32_t** members_ = nullptr;
};

attribute_map& qrn_attribute_map();
attribute_map& vsu_attribute_map();
attribute_map& disk_attribute_map();

// The card maps under the names the other parts of the library call them by.
bool ensure_qrn_attribute_maps();
void free_qrn_attribute_maps();
bool ensure_vsu_attribute_maps();
void free_vsu_attribute_maps();
bool ensure_disk_attribute_maps();
void free_disk_attribute_maps();

}  // namespace hxl
