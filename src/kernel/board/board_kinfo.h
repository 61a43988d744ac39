// The board's named values: the driver-wide "tessela" directory and each controller's directory in it
// with its statistics leaves.
#pragma once

#include <cstdint>

struct nand_dev;
struct kinfo_node;
struct kinfo_buf;

// A controller's named-value nodes: its own directory and the two directories in it.
#define BOARD_KINFO_NODE_DIR 0u
#define BOARD_KINFO_NODE_MEM 1u
#define BOARD_KINFO_NODE_POWER 2u

#define BOARD_KINFO_MEM_DIR "mem_stats"
#define BOARD_KINFO_POWER_DIR "power_monitor"
#define BOARD_KINFO_ECC_TOTALS 6u
#define BOARD_KINFO_HOT_MARGIN_C 7           // the summary warns this close to the alarm limit
#define BOARD_KINFO_POWER_REG_PEAK_HIGH 10u  // power-monitor peak registers, halved to millivolts
#define BOARD_KINFO_POWER_REG_PEAK_LOW 9u
#define BOARD_KINFO_MSG_HOT "     *** temperature over threshold, please increase your BIOS fan speed settings\n"

// The boards directory (KINFO_BOARDS_NAME) under the root, unless driver entry made it: 0 or a negative error.
int board_kinfo_init(void);
// Removes it with everything below when it exists.
void board_kinfo_exit(void);
kinfo_node* board_kinfo_dir(void);

// The controller's directory and its statistics leaves: 0 or the error of the first directory that
// could not be made (leaves that cannot be had are left out).
int board_kinfo_register(nand_dev* dev);

// Leaf printers, for the tests' two-pass reads too.
int board_kinfo_show_ecc(void* channel, uint32_t op, kinfo_buf* buf);
int board_kinfo_show_interval_ecc(void* channel, uint32_t op, kinfo_buf* buf);
int board_kinfo_show_board_info(void* channel, uint32_t op, kinfo_buf* buf);
