// Module state of the log layer that exists once per loaded driver: set up at driver entry, and the
// format jobs that unload must abort.
#pragma once

// 0 or a negative error number.
int nrv_log_module_init(void);
// Aborts every running format job and waits for it; 0, or a negative error number when one could not
// be stopped (the caller then keeps the metadata-block cache).
int nrv_format_abort_all(void);
