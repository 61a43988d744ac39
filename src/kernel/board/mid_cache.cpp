// The cache of manufacturing-data images. Nothing is read yet, so the list stays empty.
#include "board/mid_cache.h"

#include "common/nand_dev.h"

void mid_cache_free(nand_dev* dev) { (void)dev; }
