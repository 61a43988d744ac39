// The card's fetch-group routines, by group number. A group without a routine fills nothing and records
// no status, so its attributes answer as not available until a routine fills them.
#include <cerrno>

#include "error.h"
#include "nrv/ident.h"
#include "qrn_handle.h"

namespace hxl {

namespace {

constexpr uint32_t attribute_ioctl_api_compatible = 112;
constexpr uint32_t attribute_ioctl_api_version_major = 113;
constexpr uint32_t attribute_ioctl_api_version_minor = 114;
constexpr uint16_t card_api_group = 1;

// The interface level, asked without the probe that other requests send after ENOTTY.
int64_t fetch_api_version(qrn_handle& card, uint16_t group, hxl_error* error) {
    ctl_api_version record{};
    errno = 0;
    const int result = nrvtools::ctldev_ioctl(card.os_handle(), NRV_IOCTL_GET_API_VERSION, &record);
    const int64_t code = result < 0 ? errno_to_error_code(-result, error) : HXL_SUCCESS;
    card.record_group_status(group, code, error);
    if (code != 0) {
        card.cache_put_u8(attribute_ioctl_api_compatible, 0);
        return code;
    }
    card.cache_put_u32(attribute_ioctl_api_version_major, record.major);
    card.cache_put_u32(attribute_ioctl_api_version_minor, record.minor);
    card.cache_put_u8(attribute_ioctl_api_compatible, record.major == NRV_API_VERSION_MAJOR ? 1 : 0);
    return HXL_SUCCESS;
}

struct group_entry {
    uint16_t group;
    group_routine routine;
};

const group_entry routines[] = {
    {card_api_group, fetch_api_version},
};

}  // namespace

group_routine qrn_group_routine(uint16_t group) {
    for (const group_entry& entry : routines)
        if (entry.group == group) return entry.routine;
    return nullptr;
}

}  // namespace hxl
