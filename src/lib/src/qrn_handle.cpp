// The card handle: its factories, the counted open of the control device, its setters, the register
// window and the routing of card attributes to their fetch groups.
#include "qrn_handle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "attribute_map.h"
#include "error.h"
#include "nrv/hw.h"
#include "nrvtools/support.h"

namespace hxl {

namespace {

constexpr char control_device_prefix[] = "vrc";
// sizeof counts the terminating zero, so "vrc" gives 4 - 1 = 3, the number of characters compared
// and skipped below.
constexpr size_t control_device_prefix_length = sizeof(control_device_prefix) - 1;

// The control-device number in a name whose file name is "vrc" and a number ("\\.\vrc3", "/dev/vrc3").
bool parse_index(const std::string& name, uint32_t* index) {
    // program_basename is handed a zero-terminated copy that it may write to, so the caller's
    // string stays untouched. The base pointer points into this copy and must not outlive it.
    std::vector<char> copy(name.begin(), name.end());
    copy.push_back('\0');
    const char* base = nrvtools::program_basename(copy.data());
    // The length test refuses a bare "vrc", which has no room for a number. On refusal *index is
    // left as it was.
    if (base[0] == '/' || base[0] == '.' || strlen(base) <= control_device_prefix_length ||
        strncmp(base, control_device_prefix, control_device_prefix_length) != 0) {
        errno = EINVAL;
        return false;
    }
    *index = static_cast<uint32_t>(strtoul(base + control_device_prefix_length, nullptr, 10));
    return true;
}

}  // namespace

// Building a handle doesn't touch the device; the factories do that through test_open.
// select_leb(0) comes last and gives the cache a valid selection from the start.
qrn_handle::qrn_handle(std::string path, uint32_t index) : path_(std::move(path)), index_(index) {
    // This reads the member path_, because the parameter of nearly the same name has already been
    // moved from. Without a path the text is the portable prefix and the index, so index 3 ends in
    // "3".
    control_device_path_ = path_.empty() ? qrn_portable_path_prefix + std::to_string(index_) : path_;
    ensure_prealloc_lock();
    select_leb(0);
}

// The window goes first because it refers to the channel as its owner. Setting the count to 1
// makes the close() that follows the last one, however many opens were never matched.
qrn_handle::~qrn_handle() {
    window_.reset();
    if (channel_ != nullptr) {
        open_count_ = 1;
        close(nullptr);
    }
    // A channel still marked busy is released all the same: nothing outlives its handle.
    if (channel_ != nullptr) {
        // Getting here means that close() brought the count to zero but left the channel in place
        // because its busy count was above zero.
        nrvtools::ctldev_close_raw(channel_->os_handle);
        delete channel_;
    }
}

// Gives null for a null handle and for a handle of another kind, so callers test the result
// instead of the type.
qrn_handle* as_qrn_handle(hxl_handle* handle) { return dynamic_cast<qrn_handle*>(handle); }

// Takes ownership of the card: on failure it is deleted and *out keeps the null its factory
// stored. On success the trial open is undone, so a new handle starts with an open count of 0 and
// each operation opens the device for itself.
int64_t qrn_handle::test_open(qrn_handle* card, qrn_handle** out, hxl_error* error) {
    const int64_t code = card->open(error);
    if (code != 0) {
        delete card;
        return code;
    }
    card->close(nullptr);
    *out = card;
    return HXL_SUCCESS;
}

int64_t qrn_handle::create_by_path(qrn_handle** out, hxl_error* error, const char* name) {
    *out = nullptr;
    if (name == nullptr) return set_error_code(HXL_ERR_INVALID_INPUT, error);
    // Only the state "other" is refused here. A name in any different state goes on to test_open,
    // where a device that can't be opened gives its own error.
    if (nrvtools::ctldev_compare_state(name, nrvtools::ctldev_state_expected_a) == nrvtools::ctldev_state_other)
        return set_error_format(HXL_ERR_NOT_CONTROL_DEVICE, error, name);
    // The index 0 is provisional: open() replaces it with the number parsed from the name.
    auto* card = new (std::nothrow) qrn_handle(name, 0);
    if (card == nullptr) return set_error_code(HXL_ERR_OUT_OF_MEMORY, error);
    return test_open(card, out, error);
}

int64_t qrn_handle::create_by_index(qrn_handle** out, hxl_error* error, uint32_t index) {
    *out = nullptr;
    auto* card = new (std::nothrow) qrn_handle(std::string(), index);
    if (card == nullptr) return set_error_code(HXL_ERR_OUT_OF_MEMORY, error);
    return test_open(card, out, error);
}

// The copy is a fresh handle for the same device, made from the source's path or, without one, its
// index. Cached values, open counts and the selected LEB are not carried over.
int64_t qrn_handle::create_by_copy(qrn_handle** out, hxl_error* error, hxl_handle* source) {
    *out = nullptr;
    qrn_handle* card = as_qrn_handle(source);
    if (card == nullptr) return HXL_ERR_INVALID_HANDLE;
    if (card->path_.empty()) return create_by_index(out, error, card->index_);
    return create_by_path(out, error, card->path_.c_str());
}

// Opens are counted and share one channel, so every successful open needs one close. With a
// register window open the count is 1; a fetch raises it to 2 and returns it to 1, and the channel
// stays open.
int64_t qrn_handle::open(hxl_error* error) {
    if (open_count_ > 0) {
        ++open_count_;
        return HXL_SUCCESS;
    }
    // This value stands when parse_index refuses the path and no open is tried. As it isn't
    // EACCES, the result is then HXL_ERR_DEVICE_NOT_FOUND.
    int error_number = EINVAL;
    nrvtools::ctldev_handle* channel = nullptr;
    if (!path_.empty()) {
        uint32_t index = 0;
        if (parse_index(path_, &index)) {
            index_ = index;
            channel = nrvtools::ctldev_open_name(path_.c_str(), &error_number);
        }
    } else {
        char name[nrvtools::ctldev_name_buffer];
        // The mask keeps the number between 0 and 65535, so it adds at most five digits to the
        // prefix.
        snprintf(name, sizeof(name), "%s%d", nrvtools::ctldev_prefix, static_cast<int>(index_ & 0xFFFF));
        channel = nrvtools::ctldev_open_name(name, &error_number);
    }
    if (channel == nullptr)
        return set_error_code(error_number == EACCES ? HXL_ERR_PERMISSION_DENIED : HXL_ERR_DEVICE_NOT_FOUND, error);
    channel_ = channel;
    ++open_count_;
    return HXL_SUCCESS;
}

int64_t qrn_handle::close(hxl_error*) {
    // A surplus close does nothing, which keeps the count from going below zero.
    if (open_count_ == 0) return HXL_SUCCESS;
    --open_count_;
    if (open_count_ == 0 && channel_->busy <= 0) {
        nrvtools::ctldev_close(channel_);
        channel_ = nullptr;
    }
    return HXL_SUCCESS;
}

bool qrn_handle::is_open(hxl_error*) { return open_count_ > 0; }

HANDLE qrn_handle::os_handle() const { return channel_ != nullptr ? channel_->os_handle : INVALID_HANDLE_VALUE; }

// Returns 0 or a positive error number: a result of -22 comes back as 22, and a result above zero
// counts as success. errno is cleared first so that a value left by an earlier call can't be taken
// for this one's.
int qrn_handle::send_control(uint32_t portable, void* record) {
    const HANDLE os = os_handle();
    errno = 0;
    const int result = nrvtools::ctldev_check_enotty(os, nrvtools::ctldev_ioctl(os, portable, record));
    return result < 0 ? -result : 0;
}

const char* qrn_handle::control_device_path() const { return control_device_path_.c_str(); }

// Group 0 means that the map knows no group for the id; *group is then not written.
int64_t qrn_handle::attribute_group(uint32_t id, uint16_t* group, hxl_error* error) {
    const uint16_t found = qrn_attribute_map().group_of(id);
    if (found == 0) return set_error_code(HXL_ERR_UNSUPPORTED_METHOD, error);
    *group = found;
    return HXL_SUCCESS;
}

// The device is held open just for the routine. A group without a routine succeeds and stores
// nothing.
int64_t qrn_handle::fetch_group(uint16_t group, hxl_error* error) {
    const int64_t opened = open(error);
    if (opened != 0) return opened;
    const group_routine routine = qrn_group_routine(group);
    const int64_t code = routine != nullptr ? routine(*this, group, error) : HXL_SUCCESS;
    close(nullptr);
    return code;
}

// Runs the group's routine each time instead of trusting a cached state. A failed fetch, a missing
// value and a different state all give HXL_ERR_INVALID_STATE; the fetch gets no error object, so
// its own details are not reported.
int64_t qrn_handle::require_qrn_state(uint32_t expected, hxl_error* error) {
    uint64_t state = 0;
    if (fetch_group(card_state_group, nullptr) != 0 || !cache_get_u64(attribute_qrn_state, &state) ||
        state != expected)
        return set_error_code(HXL_ERR_INVALID_STATE, error);
    return HXL_SUCCESS;
}

void qrn_handle::clear_cache() {
    cachable_handle::clear_cache();
    // The erase counts are kept outside the base class's cache and have to be dropped separately.
    erase_counts_.reset();
}

int64_t qrn_handle::persistent_paths(char*** paths, uint16_t* count, hxl_error* error) {
    *paths = nullptr;
    *count = 0;
    return set_error_code(HXL_SUCCESS, error);
}

// ---- Setters -----------------------------------------------------------------------------------------

int64_t qrn_handle::set_u8(uint32_t id, uint8_t value, hxl_error* error) {
    // The device stays open for the whole setter, and opens made further in only raise the count.
    // Each case ends in code, not in a return, so that the close below is always reached.
    const int64_t opened = open(error);
    if (opened != 0) return opened;
    int64_t code;
    switch (id) {
    case attribute_beacon_state: code = set_beacon(value, error); break;
    case attribute_lifetime_ext_enabled: code = set_lifetime_enabled(value, error); break;
    case attribute_prealloc_enabled: code = set_prealloc_enabled(*this, value, error); break;
    default: code = set_error_code(HXL_ERR_NOT_SETTABLE, error); break;
    }
    close(nullptr);
    return code;
}

int64_t qrn_handle::set_u32(uint32_t id, uint32_t value, hxl_error* error) {
    const int64_t opened = open(error);
    if (opened != 0) return opened;
    int64_t code = HXL_SUCCESS;
    // Selecting a LEB sends nothing to the device, but the open above must still succeed before
    // the selection changes.
    if (id == attribute_selected_leb)
        select_leb(value);
    else
        code = set_error_code(HXL_ERR_NOT_SETTABLE, error);
    close(nullptr);
    return code;
}

int64_t qrn_handle::set_timestamp(uint32_t id, int64_t value, hxl_error* error) {
    const int64_t opened = open(error);
    if (opened != 0) return opened;
    const int64_t code = id == attribute_lifetime_ext_target_date ? set_lifetime_target_date(value, error)
                                                                  : set_error_code(HXL_ERR_NOT_SETTABLE, error);
    close(nullptr);
    return code;
}

int64_t qrn_handle::set_beacon(uint8_t value, hxl_error* error) {
    // Any nonzero value turns the beacon on. The array size turns the record's byte size into
    // 32-bit words, and words without an initialiser are zero.
    uint32_t record[CTL_BEACON_RECORD_SIZE / sizeof(uint32_t)] = {value != 0 ? CTL_BEACON_ON : CTL_BEACON_OFF, 0};
    const int error_number = send_control(NRV_IOCTL_BEACON, record);
    if (error_number != 0) return errno_to_error_code(error_number, error);
    // The cache is updated only after the control succeeded, so a refused request leaves the old
    // state readable.
    cache_put_u8(attribute_beacon_state, value);
    return HXL_SUCCESS;
}

// One record carries both the enable flag and the date, so a caller changing one must pass the
// current value of the other.
int64_t qrn_handle::send_lifetime(uint8_t enable, int64_t date, hxl_error* error) {
    ctl_set_lifetime record{};
    record.enable = enable;
    record.target_date = date;
    const int error_number = send_control(NRV_IOCTL_SET_LIFETIME, &record);
    if (error_number != 0) return errno_to_error_code(error_number, error);
    // Both lifetime attributes are read again at the next request.
    forget_group(card_lifetime_group);
    return HXL_SUCCESS;
}

int64_t qrn_handle::set_lifetime_enabled(uint8_t value, hxl_error* error) {
    int64_t code = require_attribute(attribute_lifetime_ext_target_date, error);
    if (code != 0) return code;
    // Each direction has its own permission: 1 looks at the allow-enable attribute, 0 at the
    // allow-disable one.
    const uint32_t allow = value != 0 ? attribute_lifetime_ext_allow_enable : attribute_lifetime_ext_allow_disable;
    code = require_attribute(allow, error);
    if (code != 0) return code;
    // Starting from 0 means that a permission missing from the cache counts as a refusal.
    uint8_t allowed = 0;
    int64_t date = 0;
    cache_get_u8(allow, &allowed);
    cache_get_timestamp(attribute_lifetime_ext_target_date, &date);
    if (allowed == 0) return set_error_code(HXL_ERR_OPERATION_NOT_SUPPORTED, error);
    return send_lifetime(value, date, error);
}

// Sends the new date with the enable flag as it now stands, so changing the date doesn't switch
// the extension on or off.
int64_t qrn_handle::set_lifetime_target_date(int64_t date, hxl_error* error) {
    const int64_t code = require_attribute(attribute_lifetime_ext_enabled, error);
    if (code != 0) return code;
    uint8_t enabled = 0;
    cache_get_u8(attribute_lifetime_ext_enabled, &enabled);
    return send_lifetime(enabled, date, error);
}

void qrn_handle::select_leb(uint32_t leb) {
    selected_leb_ = leb;
    // The drop has to come first: it forgets the group's status and would otherwise wipe out the
    // success recorded next.
    drop_selected_leb_group(this, nullptr);
    record_group_status(card_selected_leb_group, HXL_SUCCESS, nullptr);
    cache_put_u32(attribute_selected_leb, leb);
}

int64_t drop_selected_leb_group(hxl_handle* handle, hxl_error* error) {
    qrn_handle* card = as_qrn_handle(handle);
    if (card == nullptr) return set_error_code(HXL_ERR_INVALID_HANDLE, error);
    // The member list ends with id 0, and a null list means that there is nothing to drop. The
    // number in selected_leb_ is not changed here.
    const uint32_t* members = qrn_attribute_map().members(card_selected_leb_group);
    for (; members != nullptr && *members != 0; ++members) card->cache_drop(*members);
    card->forget_group(card_selected_leb_group);
    return HXL_SUCCESS;
}

// ---- Register window ---------------------------------------------------------------------------------

int64_t qrn_handle::register_window_open(hxl_error* error) {
    // However often the window is opened, it holds a single open of the device: two calls give a
    // window count of 2 but add 1 to the open count.
    if (window_open_count_ > 0) {
        ++window_open_count_;
        return HXL_SUCCESS;
    }
    const int64_t opened = open(error);
    if (opened != 0) return opened;
    window_.reset(new (std::nothrow) nrvtools::register_window{});
    if (!window_) {
        // Gives back the open taken above, since without a window no register_window_close will do
        // so.
        close(nullptr);
        return set_error_code(HXL_ERR_OUT_OF_MEMORY, error);
    }
    nrvtools::register_window_setup(window_.get(), os_handle());
    window_->opener_word = qrn_window_opener_word;
    window_->owner = channel_;
    window_open_count_ = 1;
    return HXL_SUCCESS;
}

// Null while no window is open. The handle keeps ownership, and the pointer is no longer valid
// after the last register_window_close.
nrvtools::register_window* qrn_handle::register_window_get() { return window_.get(); }

int64_t qrn_handle::register_window_close() {
    if (window_open_count_ == 0) return HXL_SUCCESS;
    if (--window_open_count_ > 0) return HXL_SUCCESS;
    // The window is destroyed before the device is closed, because it still refers to the channel.
    window_.reset();
    return close(nullptr);
}

}  // namespace hxl
