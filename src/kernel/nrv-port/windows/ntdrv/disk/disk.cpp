// The disk child device of a pipeline: its creation with its identity and geometry, its queue, and the
// SCSI request blocks the disk class driver sends it, reads and writes becoming bios of the block device.
#include "nrv-port/windows/ntdrv/disk/disk.h"

#include <cstring>

#include "nand/request_sync.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_sgl.h"
#include "nrv-port/windows/ntdrv/fdo.h"
#include "nrv-port/windows/ntdrv/unicode.h"
#include "store/bdev.h"
#include "store/bio.h"
#include "store/format.h"

// The device class of the raw cache-format disks.
inline constexpr GUID nrv_disk_raw_class_guid = {0x8D1C5E27, 0x3A94, 0x4F60, {0xB1, 0x7E, 0x24, 0xC9, 0x5D, 0x0A, 0x6E, 0x93}};

// The size counts the terminating zero, so a text holds at most 319 characters.
#define NRV_DISK_TEXT_CHARS 320u

namespace {

// Once per load: later failures of the same kind are silent.
volatile LONG disk_map_failure_logged;
// System-space mappings of the requests' descriptor lists are made one at a time.
knrv_spinlock disk_map_lock;

// string.Buffer points into chars of the same object, so a copied disk_text would still refer to
// the original's characters, and the object must outlive each use of its string.
struct disk_text {
    WCHAR chars[NRV_DISK_TEXT_CHARS];
    UNICODE_STRING string;
};

// Widens byte by byte. The cast through UCHAR keeps bytes above 0x7F from sign-extending into
// 0xFFxx characters. Text longer than 319 characters is cut, and Length leaves out the terminator:
// "GenDisk" gives Length 14 and MaximumLength 640.
void disk_text_from(disk_text* out, const char* narrow) {
    SIZE_T n = 0;
    for (; narrow[n] && n + 1 < NRV_DISK_TEXT_CHARS; ++n) out->chars[n] = (WCHAR)(UCHAR)narrow[n];
    out->chars[n] = 0;
    out->string.Buffer = out->chars;
    out->string.Length = (USHORT)(n * sizeof(WCHAR));
    out->string.MaximumLength = (USHORT)sizeof(out->chars);
}

fdo_context* disk_fdo(const nrv_disk_context* disk) { return disk && disk->parent ? nrv_fdo_get(disk->parent) : nullptr; }

// Each byte is widened to unsigned before its shift, because a top byte of 0x80 or more shifted as
// a plain int would run into the sign bit. The bytes 00 01 00 00 give 65536.
uint32_t be32(const UCHAR* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t be64(const UCHAR* p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }
void put_be32(UCHAR* p, uint32_t v) {
    p[0] = (UCHAR)(v >> 24);
    p[1] = (UCHAR)(v >> 16);
    p[2] = (UCHAR)(v >> 8);
    p[3] = (UCHAR)v;
}
void put_be64(UCHAR* p, uint64_t v) {
    put_be32(p, (uint32_t)(v >> 32));
    put_be32(p + 4, (uint32_t)v);
}

// The system address of the request's data: its descriptor list mapped (an existing mapping is
// reused), under the driver-wide lock. Null when the mapping fails.
void* disk_map_mdl(MDL* mdl) {
    if (!mdl) return nullptr;
    knrv_spin_lock(&disk_map_lock);
    void* va = MmGetSystemAddressForMdlSafe(mdl, HighPoolPriority | knrv_globals.mapping_flags);
    knrv_spin_unlock(&disk_map_lock);
    return va;
}

// Where a command's small answer goes: the start of the descriptor list when the request has one, and
// no further than the list reaches.
void* disk_answer_buffer(WDFREQUEST request, SCSI_REQUEST_BLOCK* srb, ULONG* room) {
    // room comes in as the wanted byte count and is only ever lowered, to the length of the list.
    // Without a list it stays as it came, so the caller must already have limited it to the
    // transfer length.
    IRP* irp = WdfRequestWdmGetIrp(request);
    if (irp && irp->MdlAddress) {
        if (MmGetMdlByteCount(irp->MdlAddress) < *room) *room = MmGetMdlByteCount(irp->MdlAddress);
        return disk_map_mdl(irp->MdlAddress);
    }
    return srb->DataBuffer;
}

// Writes at most the request's transfer length of the answer: the class driver's buffer may be shorter.
NTSTATUS disk_answer(WDFREQUEST request, SCSI_REQUEST_BLOCK* srb, const UCHAR* answer, ULONG bytes, ULONG* transferred) {
    // The count is limited twice, here by the transfer length and then by the list through
    // disk_answer_buffer. An 8-byte answer to a 4-byte transfer with a 6-byte list copies 4 bytes,
    // and transferred reports 4.
    ULONG n = bytes < srb->DataTransferLength ? bytes : srb->DataTransferLength;
    *transferred = 0;
    // An empty transfer succeeds before a buffer is looked for, since such a request may have none
    // and would otherwise be refused as invalid.
    if (n == 0) return STATUS_SUCCESS;
    void* to = disk_answer_buffer(request, srb, &n);
    if (!to) return STATUS_INVALID_PARAMETER;
    memcpy(to, answer, n);
    *transferred = n;
    return STATUS_SUCCESS;
}

// Read capacity reports the address of the last block, not the number of blocks. The test for zero
// keeps an empty disk from wrapping to the highest 64-bit address; it reports 0, as a disk of one
// block does.
ULONG64 last_block(const nrv_disk_context* disk) {
    return disk->external_sector_count ? disk->external_sector_count - 1 : 0;
}

NTSTATUS disk_read_capacity10(nrv_disk_context* disk, WDFREQUEST request, SCSI_REQUEST_BLOCK* srb, ULONG* transferred) {
    UCHAR data[SCSI_READ_CAPACITY10_BYTES];
    const ULONG64 last = last_block(disk);
    // The field has 32 bits, so a larger address is held at 0xFFFFFFFF, which by the SCSI
    // convention sends the initiator to the 16-byte form of the command. Plain truncation would
    // turn 0x100000000 into 0, a disk of one block.
    put_be32(data, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)last);
    put_be32(data + 4, disk->external_sector_size);
    return disk_answer(request, srb, data, sizeof(data), transferred);
}

NTSTATUS disk_read_capacity16(nrv_disk_context* disk, WDFREQUEST request, SCSI_REQUEST_BLOCK* srb, ULONG* transferred) {
    UCHAR data[SCSI_READ_CAPACITY16_BYTES];
    put_be64(data, last_block(disk));
    put_be32(data + 8, disk->external_sector_size);
    return disk_answer(request, srb, data, sizeof(data), transferred);
}

// 64-bit sums of 32- and 16-bit fields cannot wrap past the sector count.
NTSTATUS disk_verify(nrv_disk_context* disk, SCSI_REQUEST_BLOCK* srb) {
    // Only the range decides the answer; no data is read. With 1000 sectors on the disk, first 998
    // and count 2 pass, while first 999 and count 2 end in STATUS_INVALID_BLOCK_LENGTH.
    const uint64_t first = be32(srb->Cdb + 2);
    const uint64_t count = (uint64_t)srb->Cdb[7] << 8 | srb->Cdb[8];
    return first + count <= disk->external_sector_count ? STATUS_SUCCESS : STATUS_INVALID_BLOCK_LENGTH;
}

// Used by the failure paths of disk_read_write and by scsi_bio_done. Clearing the pointer along
// with the flags makes a second call harmless. The mapping in system_address is left alone, as it
// belongs to the request's descriptor list.
void disk_request_done(nrv_request_context* context) {
    if (context->bounce_buffer) knrv_free(context->bounce_buffer);
    context->bounce_buffer = nullptr;
    context->bounce = FALSE;
    context->copy_back = FALSE;
}

// Turns one SCSI read or write into one bio. STATUS_PENDING means that the request now belongs to
// scsi_bio_done; with any other status the bio and the bounce buffer are already released, and the
// caller completes the request.
NTSTATUS disk_read_write(nrv_disk_context* disk, WDFREQUEST request, SCSI_REQUEST_BLOCK* srb, ULONG* transferred) {
    *transferred = 0;
    const UCHAR op = srb->Cdb[0];
    // A 16-byte command carries a 64-bit block address at byte 2, while the 10- and 12-byte forms
    // carry 32 bits at the same place. The amount to move is taken from the request block's
    // transfer length, not from the block count in the command.
    const uint64_t block = srb->CdbLength == 16 ? be64(srb->Cdb + 2) : be32(srb->Cdb + 2);
    const ULONG length = srb->DataTransferLength;
    const ULONG sector = disk->external_sector_size;
    // The store moves whole sectors only: a part sector would be reported done and never moved, and a
    // read of one would never complete.
    if (sector == 0 || length % sector != 0) return STATUS_INVALID_BLOCK_LENGTH;
    // Compared in sectors, never as a product, so a huge block address cannot wrap under the capacity.
    const uint64_t sectors = length / sector;
    // The first test keeps the subtraction in the second from wrapping. On a disk of 1000 sectors,
    // block 998 with 2 sectors leaves room for 2 and passes; block 999 leaves room for 1 and is
    // refused.
    if (block > disk->external_sector_count || sectors > disk->external_sector_count - block)
        return STATUS_INVALID_BLOCK_LENGTH;
    nrv_pipeline* p = nrv_disk_pipeline(disk);
    nrv_bdev* bdev = nrv_disk_bdev(disk);
    if (!p || !p->disk_present || !bdev) return STATUS_DEVICE_NOT_READY;
    // Once the log is in its unrecoverable state, reads are refused as well as writes, before
    // anything is allocated.
    if (knrv_atomic_load(&bdev->log.state.value) == NRV_LOG_UNRECOVERABLE_ERROR) return STATUS_DISK_OPERATION_FAILED;
    // Has to come before the check of the descriptor list, because a transfer of no bytes may
    // arrive without one. The range and readiness checks above still apply to it.
    if (length == 0) return STATUS_SUCCESS;
    IRP* irp = WdfRequestWdmGetIrp(request);
    MDL* mdl = irp ? irp->MdlAddress : nullptr;
    // A bounce buffer is copied to and from the mapping of the list: the list must hold the whole transfer.
    if (!mdl || length > MmGetMdlByteCount(mdl)) return STATUS_INVALID_PARAMETER;

    nrv_bio* bio = nrv_bio_alloc(bdev);
    if (!bio) return STATUS_INVALID_PARAMETER;
    nrv_request_context* context = nrv_request_get(request);
    // The low digit tells the direction for the opcodes that get here: reads are 0x28, 0xA8 and
    // 0x88, writes are 0x2A, 0xAA and 0x8A. An opcode added to the switch in scsi_execute_cdb must
    // fit this pattern.
    const bool is_read = (op & 0xF) == 8;
    // When the buffer address has a bit of the mask set, the data goes through a buffer of the
    // driver's own. A write is copied into it before submission; a read is copied out of it by
    // scsi_bio_done.
    if (((ULONG_PTR)srb->DataBuffer & disk->alignment_mask) != 0) {
        context->bounce_buffer = knrv_malloc(length, KNRV_TAG_BOUNCE);
        if (!context->bounce_buffer) {
            nrv_bio_free(bio);
            return STATUS_INVALID_PARAMETER;
        }
        context->bounce = TRUE;
        context->copy_back = is_read;
    }
    bio->byte_offset = block * sector;
    bio->size = length;
    bio->command = is_read ? NRV_BIO_READ : NRV_BIO_WRITE;
    bio->callback = scsi_bio_done;
    // The request handle is all the callback needs: scsi_bio_done gets both the request context
    // and the SCSI request block back from it.
    bio->private_data = (uint64_t)(ULONG_PTR)request;
    bio->cpu = (int32_t)KeGetCurrentProcessorNumberEx(nullptr);

    int rc;
    if (!context->bounce) {
        rc = knrv_sgl_map_mdl(bio->sgl, mdl, length);
    } else {
        // Mapped before submission and kept in the context, because scsi_bio_done copies read data
        // back through this address and has no way to deal with a mapping that fails.
        context->system_address = disk_map_mdl(mdl);
        if (!context->system_address) {
            // The exchange returns the old value, so when several requests fail at once only the
            // one that finds 0 prints.
            if (InterlockedExchange(&disk_map_failure_logged, 1) == 0) {
                knrv_print(NRV_MSG_DISK_MAP_FAILED, KNRV_LEVEL_ERROR, p->board_number, p->serial);
            }
            disk_request_done(context);
            nrv_bio_free(bio);
            return STATUS_INVALID_PARAMETER;
        }
        if (!is_read) memcpy(context->bounce_buffer, context->system_address, length);
        rc = knrv_sgl_map_buffer(bio->sgl, context->bounce_buffer, length);
    }
    // Runs only if the list was built. Either failure ends in the single block below, which drops
    // the bounce buffer, if there is one, and then the bio.
    if (rc == 0) rc = knrv_sgl_map_range(bio->sgl, bio->data_map, 0, length);
    if (rc < 0) {
        disk_request_done(context);
        nrv_bio_free(bio);
        return STATUS_INVALID_PARAMETER;
    }
    // Must be set before the submission, since the bio may already have finished by the time
    // nrv_bio_submit returns.
    nrv_bio_request(bio)->active_map = bio->data_map;
    const int submitted = nrv_bio_submit(bio);
    // A bio refused with either of these two errors is completed here with that error as its
    // result. The return value is STATUS_PENDING in every case, so the outcome of the submission
    // reaches the sender through scsi_bio_done and not through this return.
    if (submitted == -KNRV_ENOSPC || submitted == -KNRV_EBUSY) nrv_bio_complete(bio, 0, submitted);
    return STATUS_PENDING;
}

}  // namespace

// ---- The disk's records ------------------------------------------------------------------------------

nrv_pipeline* nrv_disk_pipeline(const nrv_disk_context* disk) {
    // Returns null for a disk without a parent and for an index outside the pipeline array, so
    // callers must test the result. The pipeline found may still have no block device or no
    // finished disk.
    fdo_context* fdo = disk_fdo(disk);
    if (!fdo || disk->pipeline >= NRV_MAX_PIPELINES) return nullptr;
    return &fdo->pipelines[disk->pipeline];
}

nrv_bdev* nrv_disk_bdev(const nrv_disk_context* disk) {
    nrv_pipeline* p = nrv_disk_pipeline(disk);
    return p ? p->bdev : nullptr;
}

// Derives the size the system sees from the sector size of the store. With 512-byte internal and
// 4096-byte external sectors the ratio is 8, so 1003 internal sectors become 125 external ones,
// capacity_bytes is 512000, and the last 3 internal sectors are not exposed.
void nrv_disk_geometry(nrv_disk_context* disk, const nrv_bdev* bdev, ULONG external_sector_size) {
    const ULONG internal = nrv_bdev_sector_size(bdev);
    disk->internal_sector_size = internal;
    // The external sector is never smaller than the internal one: 512 asked for over an internal
    // 4096 becomes 4096, and 0 also takes the internal size.
    disk->external_sector_size = external_sector_size > internal ? external_sector_size : internal;
    // Cache and sparse formats present a fixed sector count in place of the capacity of the log.
    disk->internal_sector_count =
        bdev->log.desc.cache_format || bdev->log.desc.sparse_format ? NRV_DISK_CACHE_SECTORS : bdev->log.desc.capacity;
    // An internal size of 0 gives a ratio of 1, which keeps the division of the sector count below
    // defined. disk_read_write then refuses transfers while the external size is 0.
    disk->sectors_per_external = internal ? disk->external_sector_size / internal : 1;
    if (disk->sectors_per_external == 0) disk->sectors_per_external = 1;
    disk->external_sector_count = disk->internal_sector_count / disk->sectors_per_external;
    disk->capacity_bytes = disk->external_sector_count * disk->external_sector_size;
    disk->alignment_mask = NRV_DISK_ALIGNMENT_MASK;
    knrv_print(NRV_MSG_DISK_SECTOR_SIZE, KNRV_LEVEL_VERBOSE, (int)disk->external_sector_size);
}

// The stop has no completion callback and does not wait: requests already handed to the driver go
// on, while new ones are held in the queue until nrv_disk_start_queue. A missing disk or queue is
// ignored.
void nrv_disk_stop_queue(WDFDEVICE disk) {
    nrv_disk_context* context = disk ? nrv_disk_get(disk) : nullptr;
    if (context && context->queue) WdfIoQueueStop(context->queue, nullptr, nullptr);
}

void nrv_disk_start_queue(WDFDEVICE disk) {
    nrv_disk_context* context = disk ? nrv_disk_get(disk) : nullptr;
    if (context && context->queue) WdfIoQueueStart(context->queue);
}

// ---- Creation ------------------------------------------------------------------------------------------

namespace {

bool disk_cache_format(const nrv_bdev* bdev) { return bdev->log.desc.cache_format != 0; }

// Fills in the identity while the device exists only as an init structure; these calls cannot be
// made once WdfDeviceCreate has run. The first failure is returned and leaves the init structure
// partly filled.
NTSTATUS disk_identity(PWDFDEVICE_INIT init, const fdo_context* fdo, const nrv_pipeline* p, ULONG size_label,
                       bool cache) {
    char id[64];
    char middle[24];
    knrv_snprintf(middle, sizeof(middle), "_Tessela_%uGB______", size_label);
    // Cuts the middle to exactly 16 characters, with the trailing underscores as padding, so the
    // id keeps its width: 80 gives "_Tessela_80GB___" and 1200 gives "_Tessela_1200GB_".
    middle[16] = 0;
    knrv_snprintf(id, sizeof(id), "PCIE\\DiskNorvan%s0001", middle);
    disk_text text;
    disk_text_from(&text, id);
    NTSTATUS status = WdfPdoInitAssignDeviceID(init, &text.string);
    if (NT_SUCCESS(status)) status = WdfPdoInitAddHardwareID(init, &text.string);
    if (!NT_SUCCESS(status)) return status;
    // The serial is the instance id, which disk_capabilities declares unique across the system, so
    // two pipelines must not share one.
    disk_text_from(&text, p->serial);
    status = WdfPdoInitAssignInstanceID(init, &text.string);
    if (!NT_SUCCESS(status)) return status;
    // GenDisk is the id that the system's own disk class driver matches. A cache-format disk gets
    // another id, so that driver does not take it by this match.
    disk_text_from(&text, cache ? "NrvBlkHdCompat" : "GenDisk");
    status = WdfPdoInitAddCompatibleID(init, &text.string);
    if (!NT_SUCCESS(status)) return status;

    const nand_dev* dev = p->dev;
    char description[NRV_DISK_TEXT_CHARS];
    // The product name is cut to the model length, the extra 1 being room for the terminator,
    // while the pieces appended after it may use the rest of the larger buffer.
    knrv_snprintf(description, NRV_DISK_MODEL_CHARS + 1, "%s", dev->channel.board.mid.product_name);
    char extra[64];
    // Adds a piece unless the description already contains it in any letter case, so a product
    // name that already states it does not show it twice. A piece that does not fit is cut at the
    // end of the buffer.
    const auto append = [&](const char* piece) {
        if (nrv_contains_no_case(description, piece)) return;
        const SIZE_T used = strnlen(description, sizeof(description));
        knrv_snprintf(description + used, sizeof(description) - used, "%s", piece);
    };
    // The board's kind comes from its manufacturing data; its port is its place in the adapter.
    const bool port_kind = dev->identity.board_type == NRV_DISK_PRODUCT_KIND_PORT;
    if (port_kind) {
        knrv_snprintf(extra, sizeof(extra), ", port %d", (int)dev->identity.adapter_position);
        append(extra);
    }
    // The index counts from 0 and the text from 1: pipeline 0 is shown as Virtual Controller 1. A
    // card with one pipeline gets no such text.
    if (fdo->pipeline_count > 1) {
        knrv_snprintf(extra, sizeof(extra), ", Virtual Controller %d", (int)p->index + 1);
        append(extra);
    }
    if (fdo->pipeline_count > 1 || port_kind) {
        knrv_snprintf(extra, sizeof(extra), ", Tessela %uGB", size_label);
        append(extra);
    }
    char location[NRV_DISK_TEXT_CHARS];
    // A slot number of 0 is taken as unknown and left out of the location.
    if (fdo->pci.ui_number) {
        knrv_snprintf(location, sizeof(location), "PCI bus %u, PCI slot %u, SN %s", (ULONG)fdo->pci.bus,
                      (ULONG)fdo->pci.ui_number, p->serial);
    } else {
        knrv_snprintf(location, sizeof(location), "PCI bus %u, SN %s", (ULONG)fdo->pci.bus, p->serial);
    }
    // The call below takes both strings at once and each points into its own object, so one
    // disk_text could not serve for both.
    disk_text where;
    disk_text_from(&text, description);
    disk_text_from(&where, location);
    status = WdfPdoInitAddDeviceText(init, &text.string, &where.string, NRV_DISK_LOCALE);
    if (!NT_SUCCESS(status)) return status;
    WdfPdoInitSetDefaultLocale(init, NRV_DISK_LOCALE);
    return STATUS_SUCCESS;
}

void disk_capabilities(WDFDEVICE disk, const fdo_context* fdo, const nrv_pipeline* p, bool cache) {
    WDF_DEVICE_PNP_CAPABILITIES caps;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
    caps.LockSupported = WdfUseDefault;
    caps.EjectSupported = WdfFalse;
    caps.Removable = WdfFalse;
    caps.DockDevice = WdfUseDefault;
    // Tells Plug and Play to use the instance id as it stands, without making it unique by means
    // of the parent.
    caps.UniqueID = WdfTrue;
    // A cache-format disk installs silently and, by NoDisplayInUI below, stays out of the user
    // interface; an ordinary disk keeps the defaults.
    caps.SilentInstall = cache ? WdfTrue : WdfUseDefault;
    caps.SurpriseRemovalOK = WdfFalse;
    caps.HardwareDisabled = WdfUseDefault;
    caps.NoDisplayInUI = cache ? WdfTrue : WdfUseDefault;
    // Device number in the high half, function number in the low half: device 3, function 1 gives
    // 0x30001.
    caps.Address = (ULONG)fdo->pci.device_number << 16 | fdo->pci.function_number;
    caps.UINumber = (ULONG)p->board_number;
    WdfDeviceSetPnpCapabilities(disk, &caps);
}

// The queue is not the device's default queue, so the two dispatching calls below are what bring
// requests to it. SCSI request blocks arrive as internal device controls. Dispatch is parallel, so
// the handlers may run for several requests at once. context->disk must be set beforehand.
NTSTATUS disk_queue(nrv_disk_context* context) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = disk_device_ioctl;
    config.EvtIoInternalDeviceControl = disk_internal_ioctl;
    NTSTATUS status = WdfIoQueueCreate(context->disk, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->queue);
    if (NT_SUCCESS(status))
        status = WdfDeviceConfigureRequestDispatching(context->disk, context->queue, WdfRequestTypeDeviceControl);
    if (NT_SUCCESS(status))
        status = WdfDeviceConfigureRequestDispatching(context->disk, context->queue, WdfRequestTypeDeviceControlInternal);
    return status;
}

// Pipeline 0's serial text on the card's device key, for the next device add.
void disk_write_serial(fdo_context* fdo) {
    // Failure is only logged, so a disk is still created when the registry cannot be written. Each
    // disk of the card writes the same value again, always that of pipeline 0.
    WDFKEY key = nullptr;
    NTSTATUS status = WdfDeviceOpenRegistryKey(fdo->device, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS,
                                               WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, NRV_SERIAL_NUMBER_VALUE);
        disk_text value;
        disk_text_from(&value, fdo->pipelines[0].serial);
        status = WdfRegistryAssignUnicodeString(key, &name, &value.string);
        WdfRegistryClose(key);
    }
    if (!NT_SUCCESS(status)) knrv_print(NRV_MSG_DISK_SERIAL_FAILED, KNRV_LEVEL_WARNING, fdo->board_number, (ULONG)status);
}

// Builds the disk in the order the framework asks for: all settings on the init structure first,
// then the device, then its context, link and queue. A failure after the device exists is simply
// returned, and EvtChildListCreateDevice clears the pipeline's pointer.
NTSTATUS disk_create(fdo_context* fdo, nrv_pipeline* p, PWDFDEVICE_INIT init) {
    nrv_bdev* bdev = p->bdev;
    if (!bdev || !p->dev) return NRV_STATUS_FAILED;
    const bool cache = disk_cache_format(bdev);
    if (cache) {
        nrv_unicode_buffer name;
        // A cache-format disk is a raw device reached by name: board number 2 gives \Device\zblk2
        // here and the link \DosDevices\zblk2 further down, so both formats must stay in step.
        nrv_unicode_format(&name, u"\\Device\\zblk%d", p->board_number, 0);
        NTSTATUS status = WdfDeviceInitAssignName(init, &name.string);
        if (!NT_SUCCESS(status)) return status;
        WdfDeviceInitSetCharacteristics(init, NRV_DISK_SECURE_OPEN, TRUE);
        status = WdfPdoInitAssignRawDevice(init, &nrv_disk_raw_class_guid);
        if (!NT_SUCCESS(status)) return status;
        WdfDeviceInitSetDeviceType(init, FILE_DEVICE_UNKNOWN);
    } else {
        WdfDeviceInitSetDeviceType(init, FILE_DEVICE_DISK);
    }
    WdfDeviceInitSetIoType(init, WdfDeviceIoDirect);

    nrv_format_geometry geometry;
    memset(&geometry, 0, sizeof(geometry));
    if (nrv_format_fill_defaults(&p->dev->channel, &geometry) < 0) return NRV_STATUS_FAILED;
    // The division comes first and drops the remainder, so the label moves in steps of ten: 120
    // whole units and a part of one give 1200.
    const ULONG size_label = (ULONG)(geometry.factory_size / NRV_DISK_SIZE_LABEL_UNIT * 10);
    NTSTATUS status = disk_identity(init, fdo, p, size_label, cache);
    if (!NT_SUCCESS(status)) return status;

    WDF_OBJECT_ATTRIBUTES request_attributes;
    // Gives every request of this device the context that nrv_request_get returns, so it has to be
    // set before the device is created.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&request_attributes, nrv_request_context);
    WdfDeviceInitSetRequestAttributes(init, &request_attributes);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, nrv_disk_context);
    WDFDEVICE disk = nullptr;
    status = WdfDeviceCreate(&init, &attributes, &disk);
    if (!NT_SUCCESS(status)) return status;
    disk_capabilities(disk, fdo, p, cache);

    nrv_disk_context* context = nrv_disk_get(disk);
    context->disk = disk;
    context->parent = fdo->device;
    context->pipeline = p->index;
    context->size_label_gb = size_label;
    context->address.Length = sizeof(SCSI_ADDRESS);
    context->address.PortNumber = 0;
    context->address.PathId = 0;
    context->address.TargetId = (UCHAR)fdo->pci.device_number;
    context->address.Lun = (UCHAR)p->board_number;
    nrv_disk_geometry(context, bdev, fdo->sector_size);
    if (cache) {
        nrv_unicode_buffer link;
        nrv_unicode_format(&link, u"\\DosDevices\\zblk%d", p->board_number, 0);
        status = WdfDeviceCreateSymbolicLink(disk, &link.string);
        if (!NT_SUCCESS(status)) return status;
    }
    status = disk_queue(context);
    if (!NT_SUCCESS(status)) return status;
    // Stored after the last step that can fail, since client_entry in the companion code hands out
    // the disk of a pipeline as soon as this pointer is set.
    p->disk = disk;
    // The board object carries no paging-file setting yet: paging files stay refused.
    WdfDeviceSetSpecialFileSupport(disk, WdfSpecialFilePaging, FALSE);
    WdfDeviceSetSpecialFileSupport(disk, WdfSpecialFileHibernation, FALSE);
    WdfDeviceSetSpecialFileSupport(disk, WdfSpecialFileDump, FALSE);
    disk_write_serial(fdo);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS EvtChildListCreateDevice(WDFCHILDLIST list, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header,
                                  PWDFDEVICE_INIT init) {
    WDFDEVICE parent = WdfChildListGetDevice(list);
    fdo_context* fdo = parent ? nrv_fdo_get(parent) : nullptr;
    const nrv_child_description* description = reinterpret_cast<const nrv_child_description*>(header);
    // The index must lie within the array and also below the number of pipelines this card has.
    if (!fdo || !description || description->pipeline >= NRV_MAX_PIPELINES ||
        description->pipeline >= fdo->pipeline_count)
        return NRV_STATUS_FAILED;
    nrv_pipeline* p = &fdo->pipelines[description->pipeline];
    // Cleared before the creation starts and set only after it succeeds; until then
    // disk_read_write answers STATUS_DEVICE_NOT_READY.
    p->disk_present = FALSE;
    NTSTATUS status = WdfDeviceWdmGetDeviceObject(parent) ? disk_create(fdo, p, init) : NRV_STATUS_FAILED;
    if (NT_SUCCESS(status)) {
        p->disk_present = TRUE;
    } else {
        p->disk = nullptr;  // the framework deletes a child whose creation failed
    }
    // Set after success and failure alike, so that a waiter is released either way. It must look
    // at disk_present, which is settled before the event, to learn the result.
    KeSetEvent(&p->child_created, IO_NO_INCREMENT, FALSE);
    return status;
}

// ---- SCSI request blocks -------------------------------------------------------------------------------

NTSTATUS disk_flush(nrv_disk_context* disk) {
    // Takes no block range, so a synchronize command for a few blocks flushes the whole channel,
    // just as the release, shutdown and flush functions do.
    nrv_pipeline* p = nrv_disk_pipeline(disk);
    if (!p || !p->dev) return NRV_STATUS_FAILED;
    // What the flush answers for must be programmed, not only in the card's buffer: the open page is
    // padded and programmed before the answer, so the next write starts a page of its own and a cut
    // that tears its first program cannot take the flushed tail with it. A card that flushes on power
    // loss programs only pages it holds whole, so it is padded there too.
    return tessela_sync_barrier(&p->dev->channel, TESSELA_SYNC_FLUSH) == 0 ? STATUS_SUCCESS : NRV_STATUS_FAILED;
}

// Reports the result twice, in the request block for the class driver and as the status of the
// request. The block must be written first, because it belongs to the sender, who may reuse it
// once the request is complete.
void scsi_complete(WDFREQUEST request, SCSI_REQUEST_BLOCK* srb, NTSTATUS status, ULONG_PTR information) {
    if (srb) {
        if (status == STATUS_SUCCESS || status == STATUS_PENDING) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
        } else if (status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_REMOVED_IN_FLIGHT) {
            srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        } else if (status == STATUS_INVALID_BLOCK_LENGTH) {
            srb->SrbStatus = SRB_STATUS_BAD_BLOCK_LENGTH;
        } else {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        }
    }
    WdfRequestCompleteWithInformation(request, status, information);
}

// Completion of a bio started by disk_read_write. The order matters: read data is copied back,
// then the bounce buffer is freed, and only then is the request completed, after which its context
// and mapping may be gone.
void scsi_bio_done(nrv_bio* bio, uint64_t bytes_done, int32_t result) {
    WDFREQUEST request = (WDFREQUEST)(ULONG_PTR)bio->private_data;
    nrv_request_context* context = nrv_request_get(request);
    if (context->bounce) {
        // Failed reads copy nothing, so the sender's buffer is not filled with whatever the bounce
        // buffer held.
        if (result == 0 && context->copy_back) memcpy(context->system_address, context->bounce_buffer, (SIZE_T)bio->size);
        disk_request_done(context);
    }
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(request, &parameters);
    SCSI_REQUEST_BLOCK* srb = static_cast<SCSI_REQUEST_BLOCK*>(parameters.Parameters.Others.Arg1);
    const NTSTATUS status = knrv_errno_to_ntstatus(result, nullptr, false);
    const ULONG_PTR information = result == 0 ? (ULONG_PTR)bytes_done : 0;
    // The request is completed at DISPATCH_LEVEL on both paths. The level is lowered again only
    // where it was raised here, so a caller already at that level keeps it.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        KIRQL old = 0;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        scsi_complete(request, srb, status, information);
        KeLowerIrql(old);
    } else {
        scsi_complete(request, srb, status, information);
    }
}

// Of these commands only reads and writes can return STATUS_PENDING; the others are answered
// before the return, with transferred set only where data was copied.
NTSTATUS scsi_execute_cdb(nrv_disk_context* disk, WDFREQUEST request, SCSI_REQUEST_BLOCK* srb, ULONG* transferred) {
    *transferred = 0;
    switch (srb->Cdb[0]) {
    case SCSIOP_TEST_UNIT_READY:
    case SCSIOP_INQUIRY:
        return STATUS_SUCCESS;
    case SCSIOP_MODE_SENSE: {
        const UCHAR header[SCSI_MODE_SENSE6_HEADER_BYTES] = {4, 0, 0, 0};
        return disk_answer(request, srb, header, sizeof(header), transferred);
    }
    case SCSIOP_READ_CAPACITY:
        return disk_read_capacity10(disk, request, srb, transferred);
    case SCSIOP_SERVICE_ACTION_IN16:
        return disk_read_capacity16(disk, request, srb, transferred);
    case SCSIOP_VERIFY:
        return disk_verify(disk, srb);
    case SCSIOP_SYNCHRONIZE_CACHE:
        return disk_flush(disk);
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
    case SCSIOP_READ12:
    case SCSIOP_WRITE12:
        return disk_read_write(disk, request, srb, transferred);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

void disk_internal_ioctl(WDFQUEUE queue, WDFREQUEST request, size_t output_length, size_t input_length, ULONG code) {
    (void)output_length;
    (void)input_length;
    (void)code;
    nrv_disk_context* disk = nrv_disk_get(WdfIoQueueGetDevice(queue));
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(request, &parameters);
    SCSI_REQUEST_BLOCK* srb = static_cast<SCSI_REQUEST_BLOCK*>(parameters.Parameters.Others.Arg1);
    if (!srb) {
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    nrv_request_context* context = nrv_request_get(request);
    // Reset for every request, because disk_read_write sets the bounce fields only when it needs
    // them, while scsi_bio_done always tests them.
    context->bounce = FALSE;
    context->copy_back = FALSE;
    context->bounce_buffer = nullptr;
    context->system_address = nullptr;
    context->disk = disk->disk;
    NTSTATUS status;
    ULONG transferred = 0;
    switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        status = scsi_execute_cdb(disk, request, srb, &transferred);
        // From here on neither the request nor its request block may be touched, as scsi_bio_done
        // may already have completed them.
        if (status == STATUS_PENDING) return;
        break;
    case SRB_FUNCTION_CLAIM_DEVICE: {
        DEVICE_OBJECT* wdm = WdfDeviceWdmGetDeviceObject(disk->disk);
        // A claim is answered with the disk's device object in DataBuffer, where the class driver
        // expects to find it.
        srb->DataBuffer = wdm;
        status = wdm ? STATUS_SUCCESS : NRV_STATUS_FAILED;
        break;
    }
    case SRB_FUNCTION_RELEASE_DEVICE:
    case SRB_FUNCTION_SHUTDOWN:
    case SRB_FUNCTION_FLUSH:
        status = disk_flush(disk);
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    scsi_complete(request, srb, status, transferred);
}
