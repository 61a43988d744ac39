// What the layers above media management read of a log's groomer.
#pragma once

#include "nrv/groomer.h"

struct nrv_log;

// Fills the status record when the log has a running groomer (the record stays zero otherwise): true
// when filled.
bool gc_fill_status(nrv_log* log, ctl_groomer_status* status);
