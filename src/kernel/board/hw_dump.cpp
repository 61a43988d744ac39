// Diagnostic dumps. Only the firmware identity and a request's own log are printed for now; the register
// decode, the software status, the PCI status counters and the configuration space come later. The PCI
// status snapshots are taken already, for the dump that will compare them.
#include "board/hw_dump.h"

#include "board/board.h"
#include "board/board_services.h"
#include "common/board_channel.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_time.h"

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

void hardware_dump(tessela_channel* channel) {
    if (channel->window && channel->window->window_page) firmware_version_print(channel);
}

void software_status_dump(tessela_channel* channel) { (void)channel; }

void pci_status_counters_print(tessela_channel* channel) { (void)channel; }

void pcie_config_dump(tessela_channel* channel) { (void)channel; }

void board_failure_dumps(tessela_channel* channel) {
    hardware_dump(channel);
    software_status_dump(channel);
    pci_status_counters_print(channel);
    pcie_config_dump(channel);
}

void request_progress_dump(tessela_request* request, const char* heading) { tessela_request_dump(request, heading); }

void pci_status_snapshot(const bar_window* window, board_pci_snapshot* snapshot) {
    snapshot->time_us = knrv_uptime_us();
    for (uint32_t i = 0; i < BOARD_PCI_STATUS_COUNTERS; ++i)
        snapshot->counters[i] = bar_read32(bar_reg(window, HWDUMP_REG_PCI_STATUS + 4 * i), window);
}
