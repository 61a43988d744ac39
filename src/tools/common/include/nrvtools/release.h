// The release these programs belong to, fixed when they are built: the same release as the driver.
#pragma once

#include "nrv/version.h"

// The build version text the programs print and compare with the driver's (33 characters and a NUL).
#define NRV_TOOLS_VERSION_TEXT NRV_DRIVER_VERSION_TEXT
#define NRV_TOOLS_RELEASE_MAJOR "3"
#define NRV_TOOLS_RELEASE_MINOR "2"
#define NRV_TOOLS_RELEASE_MICRO "6"

namespace nrvtools {
// The release numbers must be the leading numbers of the version text.
constexpr bool release_matches_text(const char* text, const char* major, const char* minor, const char* micro) {
    const char* parts[] = {major, minor, micro};
    for (const char* part : parts) {
        while (*part != '\0') {
            if (*text++ != *part++) return false;
        }
        if (*text++ != '.') return false;
    }
    return true;
}
static_assert(release_matches_text(NRV_TOOLS_VERSION_TEXT, NRV_TOOLS_RELEASE_MAJOR, NRV_TOOLS_RELEASE_MINOR,
                                   NRV_TOOLS_RELEASE_MICRO));
static_assert(sizeof(NRV_TOOLS_VERSION_TEXT) == 34);
}  // namespace nrvtools
