// Starting and stopping the library: COM for the calling thread, the access code, the driver and
// interface-level checks at start, and the cleanup registry run at the end.
#include "library.h"

#include <cerrno>
#include <cstdlib>
#include <list>
#include <optional>
#include <vector>

#include "attribute_map.h"
#include "error.h"
#include "nrvtools/ctldev.h"
#include "qrn_handle.h"
#include "win32/objbase.h"

namespace hxl {

namespace {

uintptr_t access_code = 0;
// The code the setting named at the last hxl_init; none before it, or when the setting unlocks nothing.
std::optional<uintptr_t> expected_access_code;
bool com_initialised = false;
uint8_t gather_flag = 1;

// Built before the program's entry runs and freed at exit, so any part may register at any time.
std::list<cleanup_callback> cleanup_callbacks;
std::vector<cleanup_callback> cleanup_functions;

std::optional<uintptr_t> read_access_code_setting() {
    const char* text = std::getenv(access_code_setting);
    if (text == nullptr || text[0] == '\0') return default_access_code;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-' || value == 0 || value > UINT32_MAX) return std::nullopt;
    return static_cast<uintptr_t>(value);
}

// With the first card that opens: a driver that answers an interface level other than ours is refused.
int64_t check_first_card(hxl_error* error) {
    for (uint32_t index = 0; index <= static_cast<uint32_t>(nrvtools::ctldev_index_max); ++index) {
        if (!ensure_qrn_attribute_maps()) continue;
        qrn_handle* card = nullptr;
        if (qrn_handle::create_by_index(&card, nullptr, index) != 0) continue;
        if (card->open(nullptr) != 0) {
            delete card;
            continue;
        }
        int64_t code = HXL_SUCCESS;
        if (hxl_has_ioctl_api_compatible(card, nullptr) && !hxl_ioctl_api_compatible(card, nullptr))
            code = set_error_code(HXL_ERR_API_MISMATCH, error);
        card->close(nullptr);
        delete card;
        return code;
    }
    return HXL_SUCCESS;
}

}  // namespace

bool library_unlocked() { return expected_access_code && access_code == *expected_access_code; }

void register_cleanup_callback(cleanup_callback callback) { cleanup_callbacks.push_back(callback); }

void register_cleanup_function(cleanup_callback function) { cleanup_functions.push_back(function); }

uint8_t card_gather_flag() { return gather_flag; }

void set_card_gather_flag(uint8_t flag) { gather_flag = flag; }

}  // namespace hxl

extern "C" int64_t hxl_init(uintptr_t code, hxl_error* error) {
    using namespace hxl;
    clear_error(error);
    com_initialised = false;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return set_error_code(HXL_ERR_INITIALIZATION, error);
    com_initialised = true;
    set_error_code(HXL_SUCCESS, error);
    access_code = code;
    expected_access_code = read_access_code_setting();
    if (!nrvtools::ctldev_driver_present())
        return set_error_code(errno == EACCES ? HXL_ERR_PERMISSION_DENIED : HXL_ERR_DRIVER_NOT_LOADED, error);
    return check_first_card(error);
}

extern "C" void hxl_fini(void) {
    using namespace hxl;
    access_code = 0;
    // A callback may register another (a map built again while the registry is being run): it runs too.
    while (!cleanup_callbacks.empty()) {
        const cleanup_callback callback = cleanup_callbacks.front();
        cleanup_callbacks.pop_front();
        callback();
    }
    std::vector<cleanup_callback> functions;
    functions.swap(cleanup_functions);
    for (cleanup_callback function : functions) function();
    if (com_initialised) CoUninitialize();
    com_initialised = false;
}

extern "C" bool hxl_is_driver_loaded(void) { return nrvtools::ctldev_driver_present(); }

extern "C" int64_t hxl_qrn_set_gather_os_storage_fields(uint8_t flag, hxl_error* error) {
    using namespace hxl;
    clear_error(error);
    if (!ensure_qrn_attribute_maps()) return set_error_code(HXL_ERR_OUT_OF_MEMORY, error);
    set_card_gather_flag(flag);
    return HXL_SUCCESS;
}
