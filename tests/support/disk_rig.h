// A card's device in the framework stand-in over a running block device (bdev_rig.h): a function
// device with the front end's own control-queue, file and child-list callbacks, one pipeline whose
// controller and block device are the rig's, and its disk child created by the front end's
// announcement. Requests reach the disk as the disk class stand-in sends them: SCSI request blocks as
// internal device controls with the data in an MDL, storage controls as buffered device controls on
// an open handle; control codes reach the card's device on a kernel handle.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bdev_rig.h"
#include "nrvkmdf/manager.h"
#include "nrvplat/objects.h"

#include <nt/scsi.h>

#include "nrv-port/windows/ntdrv/disk/disk.h"
#include "nrv-port/windows/ntdrv/fdo.h"
#include "store/attach.h"
#include "store/format.h"

namespace disk_rig {

inline NTSTATUS device_add(WDFDRIVER, PWDFDEVICE_INIT init) {
    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_BUS_EXTENDER);
    WDF_FILEOBJECT_CONFIG file_config;
    WDF_FILEOBJECT_CONFIG_INIT(&file_config, EvtDeviceFileCreate, nullptr, nullptr);
    file_config.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WDF_OBJECT_ATTRIBUTES file_attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&file_attributes, nrv_file_context);
    WdfDeviceInitSetFileObjectConfig(init, &file_config, &file_attributes);
    WDF_OBJECT_ATTRIBUTES request_attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&request_attributes, nrv_request_context);
    WdfDeviceInitSetRequestAttributes(init, &request_attributes);
    // No scan callback: the test announces the child as the attach control does.
    WDF_CHILD_LIST_CONFIG child_config;
    WDF_CHILD_LIST_CONFIG_INIT(&child_config, sizeof(nrv_child_description), EvtChildListCreateDevice);
    child_config.EvtChildListDeviceReenumerated = bdev_child_reenumerated;
    WdfFdoInitSetDefaultChildListConfig(init, &child_config, WDF_NO_OBJECT_ATTRIBUTES);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, fdo_context);
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    fdo_context* fdo = nrv_fdo_get(device);
    fdo->device = device;
    WDF_IO_QUEUE_CONFIG queue_config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue_config, WdfIoQueueDispatchParallel);
    queue_config.EvtIoDeviceControl = EvtIoDeviceControl;
    return WdfIoQueueCreate(device, &queue_config, WDF_NO_OBJECT_ATTRIBUTES, &fdo->control_queue);
}

inline NTSTATUS driver_entry(DRIVER_OBJECT* driver, UNICODE_STRING* path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, device_add);
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

inline nrvkmdf::PciDevice card() {
    nrvkmdf::PciDevice p;
    p.bus = 3;
    p.hardware_id = "PCI\\VEN_1D1D&DEV_1010&SUBSYS_10101D1D&REV_01";
    p.instance_id = "4&1234&0&0008";
    p.bar_physical = 0xF0000000;
    p.bar_length = 0x20000;
    return p;
}

// What a request block came back with.
struct SrbResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    UCHAR srb_status = 0xFF;
    PVOID data_buffer = nullptr;
};

}  // namespace disk_rig

class DiskRigTest : public BdevRigTest {
protected:
    static constexpr uint32_t kFactoryMb = 1200000;  // a card of 1,200 GB
    static constexpr const char* kSerial = "1149D0897";

    void SetUp() override {
        BdevRigTest::SetUp();
        if (HasFatalFailure()) return;
        ch->capacity_override_mb = kFactoryMb;
        ASSERT_EQ(nrvkmdf::load_driver(disk_rig::driver_entry, "nrvdrive"), STATUS_SUCCESS);
        loaded_ = true;
        ASSERT_EQ(nrvkmdf::add_device(disk_rig::card()), STATUS_SUCCESS);
        ASSERT_EQ(nrvkmdf::devices().size(), 1u);
        card_device = nrvkmdf::devices()[0];
        fdo = nrv_fdo_get(card_device);
        fdo->pipeline_count = 1;
        fdo->pci.bus = 3;
        fdo->pci.device_number = 5;
        nand_dev* dev = ch->dev;
        dev->fdo = fdo;
        dev->pipeline = 0;
        pipe = &fdo->pipelines[0];
        pipe->dev = dev;
        pipe->index = 0;
        pipe->board_number = 7;
        std::strcpy(pipe->serial, kSerial);
        KeInitializeEvent(&pipe->child_created, SynchronizationEvent, FALSE);
        fdo->devs[0] = dev;
        fdo->dev_count = 1;
        // The store's mutex as the channel's initialisation sets it up, and the channel held as an
        // attach holds it, so a second attach is refused rather than laid over the rig's device.
        nrv_format_channel_init(ch);
        ch->exclusive = 1;
        nrv_state_assign(&ch->attach_state, NRV_ATTACH_ATTACHED);
        pipe->bdev = bdev;
        bdev_child_announce(fdo, 0);
        nrvkmdf::settle();
        ASSERT_TRUE(pipe->disk_present);
        ASSERT_NE(pipe->disk, nullptr);
        disk = nrv_disk_get(pipe->disk);
        disk_wdm = WdfDeviceWdmGetDeviceObject(pipe->disk);
    }
    void TearDown() override {
        for (FILE_OBJECT* f : files_) nrvplat::io_close(f);
        files_.clear();
        if (loaded_) {
            nrvkmdf::power_down();
            nrvkmdf::remove_devices();
            nrvkmdf::unload_driver();
            nrvkmdf::reset();
        }
        loaded_ = false;
        BdevRigTest::TearDown();
    }

    // Sends one request block to the disk and waits for it; the data (when any) in an MDL over buffer,
    // of mdl_length bytes when given (else the transfer length).
    disk_rig::SrbResult send_srb(UCHAR function, std::vector<UCHAR> cdb, void* buffer, ULONG length,
                                 KPROCESSOR_MODE mode = KernelMode, DEVICE_OBJECT* to = nullptr,
                                 ULONG mdl_length = 0) {
        SCSI_REQUEST_BLOCK srb{};
        srb.Length = sizeof(srb);
        srb.Function = function;
        srb.SrbStatus = 0xFF;
        srb.CdbLength = (UCHAR)cdb.size();
        const size_t cdb_bytes = cdb.size() < SCSI_CDB_MAX_LENGTH ? cdb.size() : SCSI_CDB_MAX_LENGTH;
        if (cdb_bytes) std::memcpy(srb.Cdb, cdb.data(), cdb_bytes);
        srb.DataTransferLength = length;
        srb.DataBuffer = buffer;
        DEVICE_OBJECT* target = to ? to : disk_wdm;
        MDL* mdl = nullptr;
        if (buffer && length) {
            mdl = IoAllocateMdl(buffer, mdl_length ? mdl_length : length, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
        }
        disk_rig::SrbResult r;
        r.status = call(target, mode, &r.information, [&](IRP* irp, IO_STACK_LOCATION* s) {
            irp->MdlAddress = mdl;
            srb.OriginalRequest = irp;
            s->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            s->Parameters.Scsi.Srb = &srb;
        });
        r.srb_status = srb.SrbStatus;
        r.data_buffer = srb.DataBuffer;
        if (mdl) IoFreeMdl(mdl);
        return r;
    }
    disk_rig::SrbResult cdb(std::vector<UCHAR> bytes, void* buffer = nullptr, ULONG length = 0) {
        return send_srb(SRB_FUNCTION_EXECUTE_SCSI, std::move(bytes), buffer, length);
    }
    // READ or WRITE (10) of n disk sectors at lba.
    static std::vector<UCHAR> rw10(UCHAR op, uint32_t lba, uint16_t n) {
        return {op, 0, (UCHAR)(lba >> 24), (UCHAR)(lba >> 16), (UCHAR)(lba >> 8), (UCHAR)lba, 0, (UCHAR)(n >> 8),
                (UCHAR)n, 0};
    }
    static std::vector<UCHAR> rw16(UCHAR op, uint64_t lba, uint32_t n) {
        std::vector<UCHAR> c(16, 0);
        c[0] = op;
        for (int i = 0; i < 8; ++i) c[2 + i] = (UCHAR)(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) c[10 + i] = (UCHAR)(n >> (24 - 8 * i));
        return c;
    }

    // Sends a request that fill sets up (its stack location for the target) and waits for it: its status.
    static NTSTATUS call(DEVICE_OBJECT* target, KPROCESSOR_MODE mode, ULONG_PTR* information,
                         const std::function<void(IRP*, IO_STACK_LOCATION*)>& fill) {
        IRP* irp = IoAllocateIrp((CCHAR)(target->StackSize + 1), FALSE);
        if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
        irp->RequestorMode = mode;
        IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
        s->DeviceObject = target;
        fill(irp, s);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp->UserEvent = &done;
        IoCallDriver(target, irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        const NTSTATUS status = irp->IoStatus.Status;
        if (information) *information = irp->IoStatus.Information;
        IoFreeIrp(irp);
        return status;
    }
    // A kernel handle on a device by its object's name.
    FILE_OBJECT* open(DEVICE_OBJECT* device) {
        FILE_OBJECT* f = nullptr;
        EXPECT_EQ(nrvplat::io_create(nrvplat::device_name(device), &f), STATUS_SUCCESS);
        if (f) files_.push_back(f);
        return f;
    }
    NTSTATUS disk_control(ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                          ULONG_PTR* information) {
        if (!disk_file_) disk_file_ = open(disk_wdm);
        return nrvplat::io_device_control(disk_file_, code, in, in_length, out, out_length, information);
    }

    WDFDEVICE card_device = nullptr;
    fdo_context* fdo = nullptr;
    nrv_pipeline* pipe = nullptr;
    nrv_disk_context* disk = nullptr;
    DEVICE_OBJECT* disk_wdm = nullptr;

private:
    bool loaded_ = false;
    FILE_OBJECT* disk_file_ = nullptr;
    std::vector<FILE_OBJECT*> files_;
};
