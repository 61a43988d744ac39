// The pipeline's interrupt masks and hardware ECC switch as the interrupt configuration sets them, the
// read-modify-write of single mask bits, and the pad-enable register seen as a mask of disabled pads.
#pragma once

#include <cstdint>

#include "common/channel.h"

// Registers of the pipeline page.
#define TESSELA_REG_HW_ECC_ENABLE 0x420u
#define TESSELA_REG_INT_MSK 0x500u
#define TESSELA_REG_INT_MSK_MISC 0x508u
#define TESSELA_REG_BROWNOUT_ENABLE 0xC00u
#define TESSELA_REG_PAD_ENABLE 0x1038u        // one bit per pad group, 1 = enabled
#define TESSELA_ECC_HW_CAPABILITY_SHIFT 16u   // of SOFT_ECC_REG_STRENGTH

// Whole values of the interrupt configuration.
#define TESSELA_INT_MSK_HW_ECC 0x60000008u    // the card corrects and reports nothing per chunk
#define TESSELA_INT_MSK_SOFT_ECC 0x6000000Au
#define TESSELA_INT_MSK_MISC_TIMEOUTS 0xFFFFFFF8u
#define TESSELA_INT_MSK_MISC_DEFAULT 0xFFFFFFFAu

// int_msk sources that single mask bits stand for.
#define TESSELA_INTR_ALARM 0x1000000u
#define TESSELA_INTR_POWER 0x4000000u
#define TESSELA_INTR_UPSET 0x8000000u

#define TESSELA_INTR_THRESHOLD_DEFAULT 100u
#define TESSELA_PAD_GROUP_DEFAULT 4u
#define TESSELA_PAD_ENABLE_ALL 0xFFFFFFFFu
#define TESSELA_PAD_ENABLE_BITS 32u
#define TESSELA_PAD_MASK_BYTES (TESSELA_PAD_MASK_WORDS * 4u)

// The start-up values: interrupt threshold TESSELA_INTR_THRESHOLD_DEFAULT, the interrupt-mask lock,
// pad groups of TESSELA_PAD_GROUP_DEFAULT without shift. Board bring-up calls it for each channel once
// the channel has its register window, before the channel's initialisation (which may change the pad
// group) and before any control can reach the channel.
void tessela_intr_init(tessela_channel* channel);

// Writes hw_ecc_enable, int_msk and int_msk_misc from the parameters, the channel's interrupt threshold
// and the controller's hardware correction capability.
void tessela_set_interrupt_config(tessela_channel* channel);

// Sets (mask) or clears (unmask) bits of int_msk under the channel's interrupt-mask lock.
void tessela_mask_interrupts(tessela_channel* channel, uint32_t bits);
void tessela_unmask_interrupts(tessela_channel* channel, uint32_t bits);

// The 480-bit mask of disabled pads (bit p = pad p) from the pad-enable register.
void tessela_get_pad_mask(tessela_channel* channel, uint32_t mask[TESSELA_PAD_MASK_WORDS]);
// Disables the groups of the pads set in mask, enables every other group, and answers in mask what the
// register then holds. Pads whose group has no bit in the register are ignored.
void tessela_set_pad_mask(tessela_channel* channel, uint32_t mask[TESSELA_PAD_MASK_WORDS]);
