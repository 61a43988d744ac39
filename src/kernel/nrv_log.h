// The log core's header; for now it holds only the state numbers of erase-block processing.
// The urgent-groom table of the kernel services builds its masks from these numbers (bit n = state n).
#pragma once

enum nrv_leb_proc_state {
    NRV_LEB_PROC_NORMAL = 1,
    NRV_LEB_PROC_PENDING_NORMAL_SCAN = 2,
    NRV_LEB_PROC_PENDING_URGENT_SCAN = 3,
    NRV_LEB_PROC_SCAN = 4,
    NRV_LEB_PROC_PENDING_NORMAL_GROOM = 5,
    NRV_LEB_PROC_PENDING_URGENT_GROOM = 6,
    NRV_LEB_PROC_GROOM = 7,
    NRV_LEB_PROC_DATA_INTEGRITY_FAIL = 8,
    NRV_LEB_PROC_BRICK = 9,
};
