// The disk child device. Its creation is not built yet: the attempt fails, which clears the
// disk-present flag and wakes whoever waits for the child, as a failed creation does.
#include "nrv-port/windows/ntdrv/disk/disk.h"

#include "nrv-port/windows/ntdrv/fdo.h"

NTSTATUS EvtChildListCreateDevice(WDFCHILDLIST list, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header,
                                  PWDFDEVICE_INIT init) {
    (void)init;
    fdo_context* fdo = nrv_fdo_get(WdfChildListGetDevice(list));
    const nrv_child_description* description = reinterpret_cast<const nrv_child_description*>(header);
    if (fdo && description && description->pipeline < NRV_MAX_PIPELINES) {
        nrv_pipeline* p = &fdo->pipelines[description->pipeline];
        p->disk_present = FALSE;
        p->disk = nullptr;
        KeSetEvent(&p->child_created, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_NOT_IMPLEMENTED;
}

void nrv_disk_stop_queue(WDFDEVICE disk) { (void)disk; }

void nrv_disk_start_queue(WDFDEVICE disk) { (void)disk; }
