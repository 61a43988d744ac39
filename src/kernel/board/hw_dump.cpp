// Diagnostic dumps. Only the firmware identity is printed for now; the register decode comes later.
#include "board/hw_dump.h"

#include "board/board.h"
#include "nrv-port/knrv_log.h"

static uint32_t reg(tessela_channel* channel, uint32_t offset) {
    return bar_read32(bar_reg(channel->window, offset), channel->window);
}

void firmware_version_print(tessela_channel* channel) {
    const char* name = controller_name(channel);
    const uint32_t v = reg(channel, BOARD_REG_FIRMWARE_VERSION);
    const uint32_t r = read_firmware_revision(channel->window);
    const uint32_t c = reg(channel, BOARD_REG_REVISION_LOW);
    const uint32_t p = reg(channel, HWDUMP_REG_PLATFORM);
    knrv_print(HWDUMP_MSG_FIRMWARE, 0, name, BOARD_VERSION_MAJOR(v), BOARD_VERSION_MINOR(v), BOARD_VERSION_MICRO(v),
               r & HWDUMP_REVISION_MASK, v, r);
    knrv_print(HWDUMP_MSG_PLATFORM, 0, name, p, "");
    if (r > HWDUMP_REVISION_MASK) {
        knrv_print(HWDUMP_MSG_POISONED, 0, name);
        if (r & 0x80000000u) knrv_print(HWDUMP_MSG_OUT_OF_SYNC, 0, name);
        if (r & 0x40000000u) knrv_print(HWDUMP_MSG_UNCOMMITTED, 0, name);
    }
    knrv_print(HWDUMP_MSG_VCS_VERSION, 0, name, c & HWDUMP_REVISION_MASK, c);
    knrv_print(HWDUMP_MSG_VCS_UID, 0, name, reg(channel, HWDUMP_REG_VCS_UID0 + 16), reg(channel, HWDUMP_REG_VCS_UID0 + 12),
               reg(channel, HWDUMP_REG_VCS_UID0 + 8), reg(channel, HWDUMP_REG_VCS_UID0 + 4),
               reg(channel, HWDUMP_REG_VCS_UID0));
}
