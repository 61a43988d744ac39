// Board named values under the driver-wide "tessela" directory. The statistics leaves come with the
// sensors and counters they show; for now a controller registers nothing there.
#include "board/board_kinfo.h"

#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_errno.h"

int board_kinfo_init(void) {
    if (kinfo_boards_dir) return 0;
    kinfo_node* root = kinfo_root();
    if (!root) return -KNRV_ENOENT;
    return kinfo_mkdir(root, KINFO_BOARDS_NAME, &kinfo_boards_dir);
}

void board_kinfo_exit(void) { kinfo_remove_tree(&kinfo_boards_dir); }

kinfo_node* board_kinfo_dir(void) { return kinfo_boards_dir; }

int board_kinfo_register(nand_dev* dev) {
    (void)dev;
    return 0;
}
