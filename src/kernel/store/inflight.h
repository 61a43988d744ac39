// The in-flight range tree: LBA ranges of writes and discards on their way to the log, from submission
// to completion, as an interval tree (red-black by start, subtree maximum of ends, equal starts chained).
#pragma once

#include <cstdint>

#include "nrv-port/knrv_sync.h"

struct nrv_log;

#define NRV_INFLIGHT_RED 1
#define NRV_INFLIGHT_BLACK 0
#define NRV_INFLIGHT_DUPLICATE (-1)

// Embedded in the I/O context of a write or in the request of a discard; ranges are [start, end).
struct nrv_inflight_node {
    nrv_inflight_node* left;
    nrv_inflight_node* right;
    nrv_inflight_node* parent;   // for a duplicate: the tree node it hangs on
    int32_t color;
    uint64_t start;
    uint64_t length;
    uint64_t end;                // a tree node: the largest end of itself and its duplicates
    uint64_t subtree_max;
    // A tree node's link heads the circular list of its duplicates; a duplicate's is its place in it.
    nrv_inflight_node* dup_next;
    nrv_inflight_node* dup_prev;
};

// The lock keeps its holder's saved level itself (knrv_spinlock).
struct nrv_inflight_tree {
    nrv_inflight_node* root;
    knrv_spinlock* lock;
};

void nrv_inflight_init(nrv_inflight_tree* tree, knrv_spinlock* lock);
// Tree operations under the tree's lock; the node's memory must stay put until it is removed.
void nrv_inflight_insert(nrv_inflight_tree* tree, nrv_inflight_node* node, uint64_t start, uint64_t length);
// The same with the tree's lock held by the caller (a chain's ranges join under one holding).
void nrv_inflight_insert_locked(nrv_inflight_tree* tree, nrv_inflight_node* node, uint64_t start, uint64_t length);
void nrv_inflight_remove_node(nrv_inflight_tree* tree, nrv_inflight_node* node);
// The log's tree; called from every completion.
void nrv_inflight_remove(nrv_log* log, nrv_inflight_node* node);
// Sectors of [start, start + count) covered by one in-flight range that intersects it, 0 when none;
// distance (optional, untouched when 0) gets the offset of that overlap from start.
uint64_t nrv_inflight_overlap(nrv_inflight_tree* tree, uint64_t start, uint64_t count, uint64_t* distance);
