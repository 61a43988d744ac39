// Board named values. The statistics leaves come with the sensors and counters they show; for now a
// controller gets its directory and nothing in it.
#include "board_kinfo.h"

#include "kinfo.h"
#include "nand_dev.h"

static kinfo_node* tessela_dir;

int board_kinfo_init(void) {
    if (tessela_dir) return 0;
    kinfo_node* root = kinfo_root();
    if (!root) return -2;
    return kinfo_mkdir(root, KINFO_BOARDS_NAME, &tessela_dir);
}

void board_kinfo_exit(void) { kinfo_remove_tree(&tessela_dir); }

// The front end may have made the directory itself at driver entry.
kinfo_node* board_kinfo_dir(void) {
    if (tessela_dir) return tessela_dir;
    kinfo_node* root = kinfo_root();
    if (!root) return nullptr;
    kinfo_lock();
    kinfo_node* dir = kinfo_find_child(root, KINFO_BOARDS_NAME);
    kinfo_unlock();
    return dir;
}

int board_kinfo_register(nand_dev* dev) {
    (void)dev;
    return 0;
}

void device_kinfo_create(nand_dev* dev) {
    kinfo_node* dir = board_kinfo_dir();
    if (!dir || dev->kinfo_dir) return;
    if (kinfo_mkdir(dir, dev->name, &dev->kinfo_dir) != 0) dev->kinfo_dir = nullptr;
}

void device_kinfo_destroy(nand_dev* dev) { kinfo_remove_tree(&dev->kinfo_dir); }
