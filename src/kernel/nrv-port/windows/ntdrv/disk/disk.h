// The disk child device of a pipeline: its creation and its request queue.
#pragma once

#include <wdf/wdf.h>

// Holds or releases the disk's requests (the disk's queue is started and stopped by hand).
void nrv_disk_stop_queue(WDFDEVICE disk);
void nrv_disk_start_queue(WDFDEVICE disk);
