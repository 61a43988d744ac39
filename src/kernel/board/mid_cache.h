// The cache of manufacturing-data images read from a board.
#pragma once

struct tessela_channel;
struct nand_dev;

// Empties the controller's cache (the master channel's list); nothing when it is empty.
void mid_cache_free(nand_dev* dev);
