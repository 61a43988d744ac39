// The validity map: one bit per packet of the log, set while the packet holds live data, in 4 KiB leaves
// that are the log's VBM metadata blocks. Bits change with atomic word operations, because several
// completion contexts change them at once and a lost update would let live data be erased.
#pragma once

#include <cstdint>

#include "store/radix.h"

struct nrv_log;

#define NRV_VBM_BASE_ID 0xfffffffef70000ull
#define NRV_VBM_ID_SPAN 0x1000000ull
#define NRV_VBM_BITS_PER_LEAF 32768u
#define NRV_VBM_WORDS_PER_LEAF 1024u

#define NRV_MSG_VBM_LAYOUT "%s: Unable to use validity map of %llu pages, %llu expected: written with another layout. Rebuilding.\n"

struct nrv_validity_map {
    nrv_radix radix;   // u32 words
};

// Header from pool (NRVK), capacity bits / 32 + 1 words, every leaf a VBM block made when missing.
int nrv_validity_map_create(nrv_validity_map** out, uint64_t bits, nrv_log* log);
// The same over the VBM blocks a checkpoint loaded: a missing one answers -2 (a leaf made as zeros would
// let the groomer erase live data), and -22 when the checkpoint holds other VBM blocks than the leaves
// of this map, as one of another validity-map layout does (read as this one, its bits would land on
// other EBs).
int nrv_validity_map_open(nrv_validity_map** out, uint64_t bits, nrv_log* log);
// Leaves of a map of that many bits.
uint64_t nrv_validity_map_leaves(uint64_t bits);
void nrv_validity_map_destroy(nrv_validity_map** map);

// Both answer the number of bits they changed (a bit already so is not counted), or -22 for a run
// outside the map (nothing changed).
int nrv_validity_set(nrv_validity_map* map, uint64_t first, uint64_t count);
int nrv_validity_clear(nrv_validity_map* map, uint64_t first, uint64_t count);
// Offset from first of the first set bit among count bits; count when none is set.
uint64_t nrv_validity_find_set(nrv_validity_map* map, uint64_t first, uint64_t count);
// Length of the run of set bits starting at first, at most count.
uint64_t nrv_validity_set_run(nrv_validity_map* map, uint64_t first, uint64_t count);
