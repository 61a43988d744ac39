// The board's named values: the driver-wide "tessela" directory and each controller's directory in it.
#pragma once

struct nand_dev;

// The board's own directory among a controller's named-value nodes.
#define BOARD_KINFO_NODE_DIR 0u
struct kinfo_node;

// The boards directory (KINFO_BOARDS_NAME) under the root, unless driver entry made it: 0 or a negative error.
int board_kinfo_init(void);
// Removes it with everything below when it exists.
void board_kinfo_exit(void);
kinfo_node* board_kinfo_dir(void);

// The board's statistics values: 0 or a negative error.
int board_kinfo_register(nand_dev* dev);
