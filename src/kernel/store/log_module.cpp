// Module state of the log layer lives with the format job (store/format.cpp), whose job list and job
// ids it is; nrv_log_module_init and nrv_format_abort_all are defined there.
#include "store/log_module.h"
