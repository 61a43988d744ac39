// Diagnostic dumps of a controller's hardware state to the log.
#pragma once

struct tessela_channel;

#define HWDUMP_REG_PLATFORM 0x1224u
#define HWDUMP_REG_VCS_UID0 0x1210u   // 0x1210..0x1220, printed highest first
#define HWDUMP_REVISION_MASK 0x3FFFFFFFu
#define HWDUMP_REG_PCI_STATUS 0x1410u  // 13 counters

#define HWDUMP_MSG_FIRMWARE "%s: Firmware version %d.%d.%d %u (0x%x 0x%x)\n"
#define HWDUMP_MSG_PLATFORM "%s: Platform version %d %s\n"
#define HWDUMP_MSG_POISONED "%s: Firmware POISONED\n"
#define HWDUMP_MSG_OUT_OF_SYNC "%s:     * Repository out of sync\n"
#define HWDUMP_MSG_UNCOMMITTED "%s:     * Uncommitted source changes\n"
#define HWDUMP_MSG_VCS_VERSION "%s: Firmware VCS version %d [0x%x]\n"
#define HWDUMP_MSG_VCS_UID "%s: Firmware VCS uid 0x%08x%08x%08x%08x%08x\n"

// The firmware's version words, platform and source identity (level 0).
void firmware_version_print(tessela_channel* channel);
