// The board's usage and temperature history (NV data) kept with the controller.
#pragma once

#include <cstdint>

struct nand_dev;

struct nv_data;

// The history's counters as its readers take them.
struct nv_usage_stats {
    uint64_t start_time;
    uint64_t media_bytes_written;
    uint64_t host_bytes_written;
    uint64_t media_bytes_read;
    uint64_t host_bytes_read;
    uint32_t power_on_seconds;
    uint64_t target_date;          // POSIX seconds, 0 = not set
    uint64_t first_use_date;
};

// 0 or a negative error; loads the history into dev->nv.
int load_nv_data(nand_dev* dev);
// Frees dev->nv and nulls it.
void nv_data_free(nand_dev* dev);
// 0 with the refreshed counters, -1 without a valid history.
int get_usage_statistics(nand_dev* dev, nv_usage_stats* stats);
// The governor's bypass bit; false without a valid history.
bool governor_bypassed(nand_dev* dev);
