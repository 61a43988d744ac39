// The card handle: one card reached through its control device, with a counted open, the card's
// settable attributes, the register window for the option-ROM reader, and the routing of every card
// attribute to its fetch group.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "handle.h"
#include "nrvtools/ctldev.h"
#include "nrvtools/regwin.h"

namespace hxl {

// Card attributes the handle itself sets or reads.
constexpr uint32_t attribute_beacon_state = 4;
constexpr uint32_t attribute_qrn_state = 148;
constexpr uint32_t attribute_lifetime_ext_allow_disable = 191;
constexpr uint32_t attribute_lifetime_ext_allow_enable = 192;
constexpr uint32_t attribute_lifetime_ext_enabled = 195;
constexpr uint32_t attribute_lifetime_ext_target_date = 196;
constexpr uint32_t attribute_prealloc_enabled = 264;
constexpr uint32_t attribute_selected_leb = 289;
constexpr uint32_t attribute_serial_number = 293;

constexpr uint16_t card_lifetime_group = 23;
// The group that require_qrn_state reads afresh.
constexpr uint16_t card_state_group = 33;

constexpr char qrn_type_name[] = "qrn";
// A card made by number shows this path followed by the number.
constexpr char qrn_portable_path_prefix[] = "/dev/vrc";
// The register window's opener word for the option-ROM reader.
constexpr uint64_t qrn_window_opener_word = 0x10000;

class board_handle : public access_handle {};
class product_handle : public board_handle {};
class qrn_base_handle : public product_handle {};

class qrn_handle final : public qrn_base_handle {
public:
    // Each makes the handle, opens it once to prove the device answers and hands it over closed; on any
    // failure out is null.
    static int64_t create_by_path(qrn_handle** out, hxl_error* error, const char* name);
    static int64_t create_by_index(qrn_handle** out, hxl_error* error, uint32_t index);
    // 1, without filling the record, when the source is not a card handle.
    static int64_t create_by_copy(qrn_handle** out, hxl_error* error, hxl_handle* source);

    ~qrn_handle() override;

    uint32_t object_kind() const override { return kind_qrn; }
    int64_t open(hxl_error* error) override;
    int64_t close(hxl_error* error) override;
    bool is_open(hxl_error* error) override;
    int64_t set_u8(uint32_t id, uint8_t value, hxl_error* error) override;
    int64_t set_u32(uint32_t id, uint32_t value, hxl_error* error) override;
    int64_t set_timestamp(uint32_t id, int64_t value, hxl_error* error) override;
    int64_t fetch_group(uint16_t group, hxl_error* error) override;
    const char* type_name() const override { return qrn_type_name; }
    int64_t attribute_group(uint32_t id, uint16_t* group, hxl_error* error) override;
    void clear_cache() override;
    int64_t persistent_paths(char*** paths, uint16_t* count, hxl_error* error) override;

    virtual const char* control_device_path() const;
    virtual int64_t register_window_open(hxl_error* error);
    virtual nrvtools::register_window* register_window_get();
    virtual int64_t register_window_close();

    // Fetches the card's state afresh: 0 when it is the expected one, else error 8.
    int64_t require_qrn_state(uint32_t expected, hxl_error* error);

    // The open control device's operating-system handle; INVALID_HANDLE_VALUE while closed.
    HANDLE os_handle() const;
    uint16_t open_count() const { return open_count_; }
    uint32_t index() const { return index_; }
    const std::string& path() const { return path_; }
    uint32_t iteration_index() const { return iteration_index_; }
    void set_iteration_index(uint32_t index) { iteration_index_ = index; }
    uint32_t selected_leb() const { return selected_leb_; }
    // One control on the open device, probing after ENOTTY: 0 or the error number.
    int send_control(uint32_t portable, void* record);
    // The erase-count table that the selected LEB's erase count is read from, kept until clear_cache.
    std::unique_ptr<uint8_t[]>& erase_count_table() { return erase_counts_; }

private:
    qrn_handle(std::string path, uint32_t index);
    static int64_t test_open(qrn_handle* card, qrn_handle** out, hxl_error* error);

    int64_t set_beacon(uint8_t value, hxl_error* error);
    int64_t set_lifetime_enabled(uint8_t value, hxl_error* error);
    int64_t set_lifetime_target_date(int64_t date, hxl_error* error);
    int64_t send_lifetime(uint8_t enable, int64_t date, hxl_error* error);
    void select_leb(uint32_t leb);

    uint16_t open_count_ = 0;
    nrvtools::ctldev_handle* channel_ = nullptr;
    uint32_t iteration_index_ = 0;
    std::string path_;
    uint32_t index_ = 0;
    std::string control_device_path_;
    uint32_t selected_leb_ = 0;
    std::unique_ptr<uint8_t[]> erase_counts_;
    uint16_t window_open_count_ = 0;
    std::unique_ptr<nrvtools::register_window> window_;
};

qrn_handle* as_qrn_handle(hxl_handle* handle);

// Drops every cached value of the selected LEB's group and the group's status; 1 for a handle that is not
// a card.
int64_t drop_selected_leb_group(hxl_handle* handle, hxl_error* error);

// The preallocation setter (under the suite's named semaphore) and the lock it needs, made once per
// process by the first card handle.
void ensure_prealloc_lock();
int64_t set_prealloc_enabled(qrn_handle& card, uint8_t value, hxl_error* error);
// The preallocation list as the driver holds it and the card's serial number; 0, or the code that ends
// the read.
int64_t prealloc_read_list(qrn_handle& card, std::string* list, std::string* serial, hxl_error* error);

// The card's fetch-group routines: null for a group that has none.
using group_routine = int64_t (*)(qrn_handle& card, uint16_t group, hxl_error* error);
group_routine qrn_group_routine(uint16_t group);

}  // namespace hxl
