// Module state of the log layer. No format job exists yet, so there is nothing to set up or abort.
#include "store/log_module.h"

int nrv_log_module_init(void) { return 0; }

int nrv_format_abort_all(void) { return 0; }
