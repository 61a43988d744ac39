// Diagnostic dumps of a controller's hardware state to the log.
#pragma once

#include <cstddef>
#include <cstdint>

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

#define HWDUMP_LINE_MAX 512u               // a composed line; the longest decode stays well inside
#define HWDUMP_PLATFORM_3 3u               // FPGA platform (0x1200 bits 0-6)
#define HWDUMP_PACKET_MASK 0x7FFFFFu       // packet counters compare in 23 bits
#define HWDUMP_TAG_MASK 0xFFFFFFu          // bank tags in 24
#define HWDUMP_PENDING " ***PENDING***"
#define HWDUMP_HCQ_TAIL 8u
#define HWDUMP_CFG_LAST_LINE 0xF0u
#define HWDUMP_CAP_POINTER 0x34u
#define HWDUMP_CAP_PCIE 0x10u
#define HWDUMP_PCIE_DEVICE_STATUS 0x0Au
#define HWDUMP_PCIE_ERROR_BITS 0xFu
#define HWDUMP_PCIE_LOGGED_ERRORS 0x6u     // non-fatal and fatal; correctable and unsupported are cleared quietly
#define HWDUMP_MSG_CLEAR_ERRORS "%02x:%02x.%02x: Clearing PCIe errors (0x%x)\n"

#define HWDUMP_REG_PAD_ENABLE 0x1038u
#define HWDUMP_PADS_ALL 0xFFFFFFFFu
#define HWDUMP_EXERCISE_MASK 0x400000u     // int_msk bit 22 while the exercise runs
#define HWDUMP_EXERCISE_POLL_US 1000u
#define HWDUMP_MSG_NO_MAPPED_EB "%s: cannot find any mapped EBs\n"
#define HWDUMP_MSG_NO_PAGE_BUFFER "%s: out of memory (page_buffer).\n"

// The firmware's version words, platform and source identity (level 0).
void firmware_version_print(tessela_channel* channel);
// The fields of layout ("name hi:lo" or "name bit", " h" after the bits for hexadecimal, comma-separated)
// of value as " name=value" into out; the number of fields.
uint32_t hwdump_decode(uint32_t value, const char* layout, char* out, size_t size);
