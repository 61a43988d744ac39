// The record of GET_GROOMER_STATUS, as the driver fills it and the programs read it (little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nrv/ioctl.h"

struct ctl_groomer_status {
    uint8_t active;              // 1 while grooming is allowed and not held
    uint8_t reserved[3];
    uint32_t state;              // the engine's state code: INIT 0, STOPPED 1, BUSY 5, WAITING 3, SHUTTING_DOWN 7, else 8
    uint64_t low_water;          // packets: runway + low-water delta
    uint64_t high_water;         // packets: runway + both deltas
    uint32_t divisors[3];        // 1, 10, 100
    uint32_t effectiveness[3];   // the averages over those samples, in 1/10000
};
static_assert(sizeof(ctl_groomer_status) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_GROOMER_STATUS));
static_assert(offsetof(ctl_groomer_status, state) == 4);
static_assert(offsetof(ctl_groomer_status, low_water) == 8);
static_assert(offsetof(ctl_groomer_status, high_water) == 16);
static_assert(offsetof(ctl_groomer_status, divisors) == 24);
static_assert(offsetof(ctl_groomer_status, effectiveness) == 36);
