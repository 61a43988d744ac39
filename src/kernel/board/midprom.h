// The board's manufacturing data (MID): parsing a controller's images at start-up.
#pragma once

struct tessela_channel;
struct nand_dev;

#define MID_MSG_LOAD_DISABLED "%s: tessela_load_midprom disabled!\n"
#define MID_MSG_NO_PRODUCT "%s: MID missing Product section.\n"
#define MID_MSG_NO_CONTROLLER "%s: MID missing Controller section.\n"
#define MID_MSG_NO_NAND "%s: MID missing NAND section.\n"

// 0 when the MID is usable, -1 when a required section is missing or a NAND field is bad.
int load_midprom(tessela_channel* channel, nand_dev* dev);
