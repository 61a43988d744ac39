// Waiting for one request: the submitter sleeps until completion sets its I/O context's done bit.
#pragma once

struct norvan_ioctx;

// Waits (no time limit) until the context's done bit is set.
void tessela_request_wait(norvan_ioctx* ioctx);
// Sets the done bit and wakes the waiters.
void tessela_request_signal(norvan_ioctx* ioctx);
