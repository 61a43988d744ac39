// The read-threshold equalisation profile of the Micron and Intel parts (ONFI), as the NAND
// identification sets it: bounds -50 .. 50, the sweep -24 .. 12 by 2 (19 values), default delta -8.
#pragma once

#include "common/nand_part.h"

inline dyneq_profile onfi_eq_profile() {
    dyneq_profile p{};
    p.enable = 1;
    p.thresholds = 4;
    p.min_offset = -50;
    p.max_offset = 50;
    p.offset_step = 1;
    p.sweep_start = -24;
    p.sweep_end = 12;
    p.sweep_step = 2;
    p.default_delta = -8;
    return p;
}
