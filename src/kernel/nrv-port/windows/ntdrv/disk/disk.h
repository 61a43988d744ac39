// The disk child device of a pipeline: its context, its creation and request queue, the SCSI request
// blocks it answers, its storage controls and the trim of a block device in pieces.
#pragma once

#include <cstdint>

#include <nt/scsi.h>
#include <wdf/wdf.h>

struct fdo_context;
struct nrv_bdev;
struct nrv_bio;
struct nrv_pipeline;

#define NRV_DISK_ALIGNMENT_MASK 7u           // data buffers must be 8-byte aligned for direct transfer
#define NRV_DISK_CACHE_SECTORS (1ull << 48)  // internal sectors of a cache-format or sparse log
#define NRV_DISK_SIZE_LABEL_UNIT 10000000000ull
#define NRV_DISK_SECURE_OPEN 0x800u
#define NRV_DISK_LOCALE 1033u
#define NRV_DISK_MODEL_CHARS 128u
#define NRV_DISK_PRODUCT_KIND_PORT 14u

// Storage-control answers.
#define NRV_DISK_MAX_TRANSFER 0x20000u
#define NRV_DISK_MAX_PAGES 256u
#define NRV_DISK_DESCRIPTOR_ANSWER_MIN 8u    // version and size only
#define NRV_DISK_QUERY_INPUT_MIN 12u
#define NRV_DISK_TRIM_PIECE 0x4000000ull     // sectors per discard of a long trim

#define NRV_MSG_DISK_SECTOR_SIZE "Creating block device external sector size: %d...\n"
#define NRV_MSG_DISK_SERIAL_FAILED "vrc%d: WriteDeviceSerialNumber failed with status 0x%X."
#define NRV_MSG_DISK_MAP_FAILED \
    "vrc%d-%s: MmGetSystemAddressForMdlSafe failed. IOs failing due to lack of system resources.\n"

struct nrv_disk_context {
    WDFDEVICE disk;
    WDFDEVICE parent;
    WDFQUEUE queue;
    ULONG pipeline;
    ULONG alignment_mask;
    ULONG internal_sector_size;
    ULONG external_sector_size;
    ULONG64 internal_sector_count;
    ULONG64 external_sector_count;
    ULONG sectors_per_external;      // internal sectors per external sector
    ULONG64 capacity_bytes;
    ULONG size_label_gb;
    SCSI_ADDRESS address;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(nrv_disk_context, nrv_disk_get)

// Holds or releases the disk's requests (the disk's queue is started and stopped by hand).
void nrv_disk_stop_queue(WDFDEVICE disk);
void nrv_disk_start_queue(WDFDEVICE disk);

// The pipeline record and block device a disk stands for (none once the pipeline lost them).
nrv_pipeline* nrv_disk_pipeline(const nrv_disk_context* disk);
nrv_bdev* nrv_disk_bdev(const nrv_disk_context* disk);

// The geometry of the disk context from the block device and the card's external sector size.
void nrv_disk_geometry(nrv_disk_context* disk, const nrv_bdev* bdev, ULONG external_sector_size);

EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL disk_internal_ioctl;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL disk_device_ioctl;

// A status; STATUS_PENDING when the request completes later. *transferred is the answer's bytes.
NTSTATUS scsi_execute_cdb(nrv_disk_context* disk, WDFREQUEST request, SCSI_REQUEST_BLOCK* srb, ULONG* transferred);
// A synchronous barrier on the pipeline's channel.
NTSTATUS disk_flush(nrv_disk_context* disk);
void scsi_complete(WDFREQUEST request, SCSI_REQUEST_BLOCK* srb, NTSTATUS status, ULONG_PTR information);
void scsi_bio_done(nrv_bio* bio, uint64_t bytes_done, int32_t result);

// Discards [first, first + count) in pieces of NRV_DISK_TRIM_PIECE sectors with the given bio (or one
// per piece), waiting for every piece but the last: the last piece's result.
int nrv_bdev_trim(nrv_bdev* bdev, uint64_t first, uint64_t count, nrv_bio* bio);
