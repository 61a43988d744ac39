// Persistent trim: the bitmaps of trimmed packets that a format with persistent trim keeps in the log.
// What attach and detach call of it; until the bitmaps are built a log keeps none, as one formatted
// without persistent trim.
#pragma once

#include <cstdint>

struct nrv_log;

// Set-up and teardown of the log's persistent-trim state: 0.
int nrv_ptrim_init(nrv_log* log);
int nrv_ptrim_alloc_requests(nrv_log* log);
void nrv_ptrim_free_requests(nrv_log* log);
// The bitmaps of a checkpoint just loaded: 0 when there is nothing to load.
int nrv_ptrim_load(nrv_log* log, int from_checkpoint);
