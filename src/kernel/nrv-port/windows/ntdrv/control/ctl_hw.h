// What the register, configuration-space, indicator, dump, threshold, pad-mask and lock controls do to
// the card on the driver's side; their records are the shared interface's.
#pragma once

#include "nrv/hw.h"

// While the board is locked the NAND program time of every pipeline is held here, and the pipeline's
// brownout and power-cut flush are switched off.
#define CTL_LOCK_THROTTLE 1000000u
#define CTL_LOCK_BROWNOUT_OFF 0u
#define CTL_LOCK_POWERCUT_OFF 2u

// Registers of the pipeline page the threshold controls reach.
#define CTL_HW_REG_TIMING_PROG 0x94u     // NAND program time (the power throttle raises it)
#define CTL_HW_REG_TIMING_ERASE 0x98u
#define CTL_HW_REG_TEMPERATURE 0x510u    // low 16 bits: the die temperature reading
#define CTL_HW_TEMPERATURE_MASK 0xFFFFu
