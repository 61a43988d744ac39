// The interrupt configuration, the interrupt-mask bits and the pad-enable register of a pipeline.
#include "nand/intr_config.h"

#include <cstring>

#include "nand/soft_ecc.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_sync.h"

static uint32_t intr_reg_read(tessela_channel* channel, uint32_t offset) {
    return bar_read32(bar_reg(channel->window, offset), channel->window);
}

static void intr_reg_write(tessela_channel* channel, uint32_t offset, uint32_t value) {
    knrv_reg_write32(channel->window->window_page + offset, value);
}

void tessela_intr_init(tessela_channel* channel) {
    channel->intr_threshold = TESSELA_INTR_THRESHOLD_DEFAULT;
    knrv_spin_lock_init(&channel->int_mask_lock);
    channel->pad_group = TESSELA_PAD_GROUP_DEFAULT;
    channel->pad_group_shift = 0;
}

void tessela_set_interrupt_config(tessela_channel* channel) {
    const uint32_t capability = intr_reg_read(channel, SOFT_ECC_REG_STRENGTH) >> TESSELA_ECC_HW_CAPABILITY_SHIFT;
    const uint32_t threshold = channel->intr_threshold;
    const bool force_soft = nrv_param_force_soft_ecc != 0;
    uint32_t hw_ecc = 0, int_msk = TESSELA_INT_MSK_SOFT_ECC;
    // With ECC enabled and not forced soft, take a capability of 40. Threshold 100 switches
    // hardware ECC on with the HW_ECC mask, 40 switches it on but keeps the SOFT_ECC mask, and 39
    // leaves it off with the SOFT_ECC mask.
    if (nrv_param_enable_ecc && threshold >= capability) {
        hw_ecc = force_soft ? 0u : 1u;
        int_msk = (force_soft || threshold > capability) ? TESSELA_INT_MSK_HW_ECC : TESSELA_INT_MSK_SOFT_ECC;
    }
    intr_reg_write(channel, TESSELA_REG_HW_ECC_ENABLE, hw_ecc);
    // A bit masked by someone else at the same moment would be lost in the middle of its read-modify-write.
    knrv_spin_lock(&channel->int_mask_lock);
    // This writes the whole register, so bits set or cleared earlier through the mask and unmask
    // calls are replaced and must be applied again afterwards.
    intr_reg_write(channel, TESSELA_REG_INT_MSK, int_msk);
    knrv_spin_unlock(&channel->int_mask_lock);
    intr_reg_write(channel, TESSELA_REG_INT_MSK_MISC,
                   nrv_param_use_command_timeouts ? TESSELA_INT_MSK_MISC_TIMEOUTS : TESSELA_INT_MSK_MISC_DEFAULT);
}

// The lock covers both the read and the write, so two callers changing different bits cannot
// overwrite each other's result.
static void int_msk_update(tessela_channel* channel, uint32_t set, uint32_t clear) {
    knrv_spin_lock(&channel->int_mask_lock);
    const uint32_t value = intr_reg_read(channel, TESSELA_REG_INT_MSK);
    intr_reg_write(channel, TESSELA_REG_INT_MSK, (value | set) & ~clear);
    knrv_spin_unlock(&channel->int_mask_lock);
}

void tessela_mask_interrupts(tessela_channel* channel, uint32_t bits) { int_msk_update(channel, bits, 0); }

void tessela_unmask_interrupts(tessela_channel* channel, uint32_t bits) { int_msk_update(channel, 0, bits); }

// A zero group size falls back to the default, which also keeps the division in
// tessela_set_pad_mask valid.
static uint32_t pad_group_size(const tessela_channel* channel) {
    return channel->pad_group ? channel->pad_group : TESSELA_PAD_GROUP_DEFAULT;
}

void tessela_get_pad_mask(tessela_channel* channel, uint32_t mask[TESSELA_PAD_MASK_WORDS]) {
    memset(mask, 0, TESSELA_PAD_MASK_BYTES);
    const uint32_t enabled = intr_reg_read(channel, TESSELA_REG_PAD_ENABLE);
    if (enabled == TESSELA_PAD_ENABLE_ALL) return;
    const uint32_t size = pad_group_size(channel);
    uint32_t total = channel->geometry.total_pads;
    // The clamp keeps pad / 32 inside the caller's mask array.
    if (total > TESSELA_PAD_POSITIONS) total = TESSELA_PAD_POSITIONS;
    for (uint32_t g = 0; g < TESSELA_PAD_ENABLE_BITS; ++g) {
        if (enabled & (1u << g)) continue;
        // With groups of 4, a clear bit 2 marks pads 8 to 11, giving mask[0] = 0xF00; with only 10
        // pads in total it marks just 8 and 9.
        for (uint32_t pad = g * size; pad < (g + 1) * size && pad < total; ++pad) {
            mask[pad / 32u] |= 1u << (pad % 32u);
        }
    }
}

void tessela_set_pad_mask(tessela_channel* channel, uint32_t mask[TESSELA_PAD_MASK_WORDS]) {
    const uint32_t size = pad_group_size(channel);
    uint32_t value = TESSELA_PAD_ENABLE_ALL;
    for (uint32_t pad = 0; pad < TESSELA_PAD_POSITIONS; ++pad) {
        if (!(mask[pad / 32u] & (1u << (pad % 32u)))) continue;
        const uint32_t group = pad / size;
        // One pad disables its whole group: with groups of 4, pad 5 clears bit 1, and the answer
        // reports pads 4 to 7 as far as they exist. The bound also keeps the shift below 32.
        if (group < TESSELA_PAD_ENABLE_BITS) value &= ~(1u << group);
    }
    const uint32_t shift = channel->pad_group_shift % TESSELA_PAD_ENABLE_BITS;
    // Shift 0 leaves value unchanged. With shift 16, group 20 ends up disabled only if group 4 is
    // disabled too, because either set bit enables it.
    intr_reg_write(channel, TESSELA_REG_PAD_ENABLE, value | (value << shift));
    tessela_get_pad_mask(channel, mask);
}
