// The data path's side of the per-processor completion workers: the operations by which they group,
// complete and finish its requests, registered before the workers start.
#pragma once

struct tessela_request;

// The block layer answers the processor of a request's block request, -1 when it has none. Unset: none.
typedef int (*tessela_request_processor_fn)(tessela_request* request);
extern tessela_request_processor_fn tessela_request_processor_hook;

// Registers the operations with the workers; the hardware layer calls it before cpu_workers_start.
void tessela_completion_workers_register(void);
