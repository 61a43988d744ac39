// The board's usage and temperature history (NV data) kept with the controller.
#pragma once

struct nand_dev;

struct nv_data;

// 0 or a negative error; loads the history into dev->nv.
int load_nv_data(nand_dev* dev);
// Frees dev->nv and nulls it.
void nv_data_free(nand_dev* dev);
