// One-shot deferred work on a framework work item, and the keeper of the card's PCI Express Device
// Control register across power-ups.
#include <cstring>

#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_pci.h"
#include "nrv-port/knrv_work.h"
#include "nrv-port/windows/ntdrv/fdo.h"
#include "nrv-port/windows/ntdrv/pcie_fix.h"

// Runs a knrv_work once on a framework work item, and saves or restores the card's Device Control
// register through the bus interface and a registry value. Scheduling takes a reference on a
// device object, which norvan_work_run drops after the callback, or the scheduler itself when no
// item could be made. On the register side, pcie_device_control_fix gathers the uptime, the bus
// interface and the registry key, and nrv_pcie_fix_apply walks the capability list and decides
// between storing and writing.
#define NRV_MSG_WORK_ENUM_FAILED "Failed to enumerate device object during norvan_schedule_work.\n"
#define NRV_MSG_WORK_CREATE_FAILED "Failed to create work item in norvan_schedule_work.\n"

struct nrv_work_context {
    knrv_work* work;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(nrv_work_context, nrv_work_get)

static void norvan_work_run(WDFWORKITEM item) {
    // The pointer is taken from the item's context up front, and work is not touched again once
    // func returns, so the callback may free it.
    knrv_work* work = nrv_work_get(item)->work;
    WDFDEVICE device = (WDFDEVICE)WdfWorkItemGetParentObject(item);
    DEVICE_OBJECT* object = WdfDeviceWdmGetDeviceObject(device);
    work->func(work);
    ObDereferenceObject(object);  // taken when the device was enumerated
    WdfObjectDelete(item);
}

void norvan_schedule_work(knrv_work* work) {
    // There is room for one pointer only. With more device objects the call reports
    // STATUS_BUFFER_TOO_SMALL but still fills the slot, which the check below accepts; the
    // returned pointer carries a reference.
    DEVICE_OBJECT* objects[1] = {nullptr};
    ULONG count = 0;
    DRIVER_OBJECT* driver = knrv_globals.driver_object;
    const NTSTATUS status =
        driver ? IoEnumerateDeviceObjectList(driver, objects, sizeof(objects), &count) : STATUS_UNSUCCESSFUL;
    if (!(NT_SUCCESS(status) || (status == STATUS_BUFFER_TOO_SMALL && count >= 1)) || !objects[0]) {
        knrv_print(NRV_MSG_WORK_ENUM_FAILED, KNRV_LEVEL_ERROR);
        return;
    }
    WDFDEVICE device = WdfWdmDeviceGetWdfDeviceHandle(objects[0]);
    work->device = device;

    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, norvan_work_run);
    config.AutomaticSerialization = TRUE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, nrv_work_context);
    // The parent is how norvan_work_run finds the device object whose reference it has to drop.
    attributes.ParentObject = device;
    WDFWORKITEM item = nullptr;
    if (!device || !NT_SUCCESS(WdfWorkItemCreate(&config, &attributes, &item))) {
        knrv_print(NRV_MSG_WORK_CREATE_FAILED, KNRV_LEVEL_ERROR);
        // The work will not run, so nothing else drops the enumeration's reference.
        ObDereferenceObject(objects[0]);
        return;
    }
    // The context must be filled before the enqueue, because the callback can start on another
    // thread at once.
    nrv_work_get(item)->work = work;
    WdfWorkItemEnqueue(item);
}

// ---- The PCI Express Device Control register --------------------------------------------------------

static ULONG pcie_fix_read(BUS_INTERFACE_STANDARD* bus, void* buffer, ULONG offset, ULONG length) {
    return bus->GetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, buffer, offset, length);
}

// 0 with the stored value, 1 when there is none, -1 for another registry failure.
static int pcie_fix_query(HANDLE key, ULONG* value) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, NRV_PCIE_FIX_VALUE);
    // The registry structure ends in variable-length data, so the union adds room for the ULONG
    // behind it and keeps the buffer aligned.
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    } buffer;
    ULONG length = 0;
    const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, &buffer, sizeof(buffer), &length);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return 1;
    // A value too long for the buffer fails here too, since its warning status does not count as
    // success.
    if (!NT_SUCCESS(status) || buffer.info.DataLength < sizeof(ULONG)) return -1;
    memcpy(value, buffer.info.Data, sizeof(ULONG));
    return 0;
}

static bool pcie_fix_store(HANDLE key, ULONG value) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, NRV_PCIE_FIX_VALUE);
    return NT_SUCCESS(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value)));
}

// Follows the capability list from the header's pointer until an entry links to 0. A failed read
// ends the walk, as does a power-management entry with a PCIE_FIX_PMCSR_STOP bit set, so an
// Express entry behind it is left alone.
void nrv_pcie_fix_apply(BUS_INTERFACE_STANDARD* bus, HANDLE key, ULONG64 uptime_s) {
    UCHAR header[PCIE_FIX_HEADER_SIZE];
    if (pcie_fix_read(bus, header, 0, sizeof(header)) < sizeof(header)) return;
    if (!(header[PCIE_FIX_STATUS_OFFSET] & PCIE_FIX_STATUS_CAPS)) return;
    ULONG cap = header[PCIE_FIX_CAP_POINTER];
    // A cyclic list must not hang power-up: a sound one has at most KNRV_PCI_CAP_WALK_MAX entries.
    for (int steps = 0; cap != 0 && steps < KNRV_PCI_CAP_WALK_MAX; ++steps) {
        UCHAR id_next[2];
        if (pcie_fix_read(bus, id_next, cap, sizeof(id_next)) < sizeof(id_next)) return;
        if (id_next[0] == PCIE_FIX_CAP_PM) {
            USHORT pmcsr = 0;
            if (pcie_fix_read(bus, &pmcsr, cap + PCIE_FIX_PMCSR_OFFSET, sizeof(pmcsr)) < sizeof(pmcsr)) return;
            if (pmcsr & PCIE_FIX_PMCSR_STOP) return;
        } else if (id_next[0] == PCIE_FIX_CAP_EXPRESS) {
            UCHAR express[PCIE_FIX_EXPRESS_SIZE];
            if (pcie_fix_read(bus, express, cap, sizeof(express)) < sizeof(express)) return;
            USHORT current;
            memcpy(&current, express + PCIE_FIX_DEVCTL_OFFSET, sizeof(current));
            ULONG stored = 0;
            const int found = pcie_fix_query(key, &stored);
            if (found < 0) return;
            // With nothing stored yet, the register's present value is saved and the register
            // itself needs no write.
            if (found == 1) {
                if (!pcie_fix_store(key, current)) return;
            } else {
                // With 0x2930 stored and 0x2810 in the register, a late call writes 0x2930 back;
                // an early one stores 0x2810 and writes that.
                USHORT value = (USHORT)stored;
                if (uptime_s < PCIE_FIX_EARLY_SECONDS) {
                    // Early after boot the register still holds what the firmware set up: remember it.
                    if (!pcie_fix_store(key, current)) return;
                    value = current;
                }
                bus->SetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, &value, cap + PCIE_FIX_DEVCTL_OFFSET,
                                sizeof(value));
            }
        }
        cap = id_next[1];
    }
}

static ULONG64 pcie_fix_uptime_s(void) {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // The increment is in units of 100 ns, so 156250 gives 64 ticks a second and 6400 ticks make
    // 100 s. An increment above one second would give 0 here, hence the test before the division.
    const ULONG per_second = 10000000u / KeQueryTimeIncrement();
    return per_second ? (ULONG64)ticks.QuadPart / per_second : 0;
}

void pcie_device_control_fix(WDFDEVICE device) {
    const ULONG64 uptime = pcie_fix_uptime_s();
    BUS_INTERFACE_STANDARD bus;
    memset(&bus, 0, sizeof(bus));
    if (!NT_SUCCESS(WdfFdoQueryForInterface(device, &GUID_BUS_INTERFACE_STANDARD, (PINTERFACE)&bus, sizeof(bus),
                                            1, nullptr))) {
        return;
    }
    WDFKEY key = nullptr;
    if (NT_SUCCESS(WdfDriverOpenParametersRegistryKey(WdfDeviceGetDriver(device), KEY_READ | KEY_WRITE,
                                                      WDF_NO_OBJECT_ATTRIBUTES, &key))) {
        nrv_pcie_fix_apply(&bus, WdfRegistryWdmGetHandle(key), uptime);
        WdfRegistryClose(key);
    }
    // Ends the reference that came with the queried interface, whether or not the registry key
    // could be opened.
    if (bus.InterfaceDereference) bus.InterfaceDereference(bus.Context);
}
