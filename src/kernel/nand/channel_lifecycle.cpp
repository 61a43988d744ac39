// The channel's life cycle. The NAND hardware initialisation, the LEB map and the channel worker come
// with the data path's start-up; until then a channel cannot be initialised and the board stays in
// minimal mode, and start, stop and exit have nothing of their own to undo.
#include "nand/channel_lifecycle.h"

#include "common/nand_dev.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_time.h"

// No NAND hardware initialisation yet: every channel fails as one whose set-up is not available.
int tessela_channel_init(tessela_channel* channel, nand_dev* dev) {
    (void)channel;
    (void)dev;
    return -KNRV_ENOSYS;
}

int tessela_channel_start(tessela_channel* channel) {
    (void)channel;
    return 0;
}

void tessela_channel_stop(tessela_channel* channel, nand_dev* dev) {
    (void)dev;
    knrv_atomic_fetch_or(&channel->flags, TESSELA_CHF_STOP);
}

void tessela_channel_exit(tessela_channel* channel) { (void)channel; }

static void hw_reset_write(nand_dev* dev, uint32_t offset, uint32_t value) {
    knrv_reg_write32(dev->window.window_page + offset, value);
}

static void hw_reset_wait(void) { knrv_reg_delay_us(TESSELA_RESET_WAIT_US); }

// The register steps of the reset; the PCIe error clearing and the DMA control block's words belong
// to the DMA engine's start-up and come with it.
void tessela_hw_reset(nand_dev* dev) {
    if (!dev || !dev->window.window_page) {
        return;
    }
    if (bar_read32(bar_reg(&dev->window, TESSELA_REG_RESET_STATUS), &dev->window) & 1u) {
        knrv_print(TESSELA_MSG_INCOMPLETE_RESET, 0, dev->name);
        hw_reset_write(dev, TESSELA_REG_RESET_FLUSH, 1);
        hw_reset_wait();
        hw_reset_write(dev, TESSELA_REG_RESET_FLUSH, 0);
    }
    hw_reset_write(dev, TESSELA_REG_BLOCK_RESET, 0xFFFFFFFFu);
    hw_reset_write(dev, TESSELA_REG_BLOCK_RESET, 0);
    hw_reset_wait();
    hw_reset_write(dev, TESSELA_REG_POWER_CUT_ENABLE, 0);
    hw_reset_write(dev, TESSELA_REG_BLOCK_RESET, 1);
    hw_reset_write(dev, TESSELA_REG_BLOCK_RESET, 0);
    hw_reset_wait();
}
