// The storage and disk controls of a disk: its SCSI address, geometry and storage properties, and trims
// through data-set management, which become discards of the block device in pieces.
#include <cstring>

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/windows/ntdrv/disk/disk.h"
#include "nrv-port/windows/ntdrv/fdo.h"
#include "store/bdev.h"
#include "store/bio.h"
#include "store/mdmap.h"

// Answers the device-control requests that arrive on a disk's queue. disk_device_ioctl looks up
// both request buffers once, picks a branch by control code, and completes the request at one
// point with the status and byte count that branch left. Property queries build a descriptor in
// local memory and copy out as much as the caller has room for. Trims are turned from byte ranges
// into whole internal sectors, bounded by the device, and passed to nrv_bdev_trim, which splits
// them into discards of limited size.
#define NRV_DISK_DEVICE_DESCRIPTOR_VERSION 40u
#define NRV_DISK_GEOMETRY_BYTES ((ULONG)sizeof(DISK_GEOMETRY))

namespace {

// The pointers belong to the request and may be used only until it is completed. A null pointer
// goes with length 0, so a handler can test either.
struct disk_buffers {
    void* in;
    size_t in_length;
    void* out;
    size_t out_length;
};

// Missing buffers are accepted: a control that needs one checks its length.
disk_buffers disk_request_buffers(WDFREQUEST request) {
    disk_buffers b{};
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 0, &b.in, &b.in_length))) {
        b.in = nullptr;
        b.in_length = 0;
    }
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 0, &b.out, &b.out_length))) {
        b.out = nullptr;
        b.out_length = 0;
    }
    return b;
}

// Heads and sectors per track by the capacity in bytes, cylinders from those.
void disk_fill_geometry(const nrv_disk_context* disk, DISK_GEOMETRY* g) {
    // Example: 4 MiB takes the first case, 16 heads and 2 sectors, which with 512-byte sectors
    // makes 4194304 / 16 / 2 / 512 = 256 cylinders.
    const ULONG64 bytes = disk->capacity_bytes;
    ULONG heads, sectors;
    if (bytes <= 0x7FFFFFull) {
        heads = 16;
        sectors = 2;
    } else if (bytes <= 0x1FFFFFFFull) {
        heads = 32;
        sectors = 8;
    } else if (bytes <= 0x7FFFFFFFull) {
        heads = 128;
        sectors = 16;
    } else if (bytes > 0x1FFFFFFFFull) {
        heads = 255;
        sectors = 63;
    } else {
        heads = 256;
        sectors = 32;
    }
    memset(g, 0, sizeof(*g));
    g->MediaType = MEDIA_TYPE_FIXED;
    g->TracksPerCylinder = heads;
    g->SectorsPerTrack = sectors;
    g->BytesPerSector = disk->external_sector_size;
    // The divisions round down, so the geometry can cover slightly less than the capacity. With
    // 255 heads, 63 sectors and 512-byte sectors, 1,000,000,000,000 bytes give 121576 cylinders. A
    // sector size of 0 yields 0 cylinders instead of a division by zero.
    g->Cylinders.QuadPart =
        disk->external_sector_size ? (LONGLONG)(bytes / heads / sectors / disk->external_sector_size) : 0;
}

// The answer's information: the whole descriptor when it fits, else its version and size only.
ULONG_PTR disk_descriptor(void* out, size_t out_length, const void* descriptor, ULONG size) {
    // The caller must already have checked that out holds 8 bytes, because the short copy below
    // does not look at out_length. For a 12-byte descriptor, a 10-byte buffer receives 8 bytes and
    // a 12-byte buffer receives all of it. The Size in the short answer tells the caller how much
    // to ask for next.
    if (out_length >= size) {
        memcpy(out, descriptor, size);
        return size;
    }
    memcpy(out, descriptor, NRV_DISK_DESCRIPTOR_ANSWER_MIN);
    return NRV_DISK_DESCRIPTOR_ANSWER_MIN;
}

// A descriptor whose version and size are its own length, filled by fill.
template <class D, class F>
ULONG_PTR disk_sized_descriptor(const disk_buffers& b, F fill) {
    D d;
    // Clearing the whole structure also clears its padding and the fields fill leaves alone, so no
    // stack bytes reach the caller.
    memset(&d, 0, sizeof(d));
    // D must begin with Version and Size, since a short answer is simply its first 8 bytes.
    d.Version = d.Size = sizeof(d);
    fill(d);
    return disk_descriptor(b.out, b.out_length, &d, sizeof(d));
}

NTSTATUS disk_query_property(const nrv_disk_context* disk, const disk_buffers& b, ULONG_PTR* information) {
    if (b.in_length < NRV_DISK_QUERY_INPUT_MIN || !b.in) return STATUS_INVALID_PARAMETER;
    STORAGE_PROPERTY_QUERY query;
    // The query is copied out before anything is written: in a buffered control, input and output
    // are the same memory, and the memset of b.out below would erase it.
    memcpy(&query, b.in, sizeof(query));
    const bool known = query.PropertyId == StorageDeviceProperty || query.PropertyId == StorageAdapterProperty ||
                       query.PropertyId == StorageAccessAlignmentProperty ||
                       query.PropertyId == StorageDeviceSeekPenaltyProperty ||
                       query.PropertyId == StorageDeviceTrimProperty;
    // For a known property, an existence query or a missing output buffer succeeds with no bytes.
    // An unknown property falls through to the checks below and ends in an error.
    if (known && (query.QueryType == PropertyExistsQuery || !b.out || b.out_length == 0)) return STATUS_SUCCESS;
    if (query.QueryType != PropertyStandardQuery) return STATUS_NOT_SUPPORTED;
    if (!b.out || b.out_length < NRV_DISK_DESCRIPTOR_ANSWER_MIN) return STATUS_INVALID_PARAMETER;
    memset(b.out, 0, b.out_length);
    switch (query.PropertyId) {
    case StorageDeviceProperty: {
        // A byte array rather than the structure, because the strings lie behind the fixed head at
        // offsets counted from the start of the descriptor.
        UCHAR d[STORAGE_DEVICE_DESCRIPTOR_BYTES];
        memset(d, 0, sizeof(d));
        STORAGE_DEVICE_DESCRIPTOR head;
        memset(&head, 0, sizeof(head));
        head.Version = NRV_DISK_DEVICE_DESCRIPTOR_VERSION;
        head.Size = STORAGE_DEVICE_DESCRIPTOR_BYTES;
        head.VendorIdOffset = STORAGE_DEVICE_VENDOR_OFFSET;
        head.ProductIdOffset = STORAGE_DEVICE_PRODUCT_OFFSET;
        head.ProductRevisionOffset = STORAGE_DEVICE_REVISION_OFFSET;
        memcpy(d, &head, sizeof(head));
        // The pipeline may be gone while the disk still answers, hence the null check where the
        // serial is printed.
        const nrv_pipeline* p = nrv_disk_pipeline(disk);
        knrv_snprintf((char*)d + STORAGE_DEVICE_VENDOR_OFFSET, STORAGE_DEVICE_ID_BYTES, "Norvan ");
        knrv_snprintf((char*)d + STORAGE_DEVICE_PRODUCT_OFFSET, STORAGE_DEVICE_ID_BYTES, "Tessela %uGB ",
                      disk->size_label_gb);
        knrv_snprintf((char*)d + STORAGE_DEVICE_REVISION_OFFSET, STORAGE_DEVICE_REVISION_BYTES, "%s ",
                      p ? p->serial : "");
        *information = disk_descriptor(b.out, b.out_length, d, sizeof(d));
        return STATUS_SUCCESS;
    }
    case StorageAdapterProperty:
        *information = disk_sized_descriptor<STORAGE_ADAPTER_DESCRIPTOR>(b, [&](STORAGE_ADAPTER_DESCRIPTOR& a) {
            // A transfer of 0x20000 bytes (128 KiB) touches at most 33 pages of 4 KiB even when
            // unaligned, so this limit is reached before the page limit.
            a.MaximumTransferLength = NRV_DISK_MAX_TRANSFER;
            a.MaximumPhysicalPages = NRV_DISK_MAX_PAGES;
            a.AlignmentMask = disk->alignment_mask;
        });
        return STATUS_SUCCESS;
    case StorageAccessAlignmentProperty:
        *information =
            disk_sized_descriptor<STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR>(b, [&](STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR& a) {
                // Logical and physical sizes are both the external sector size, the unit the host
                // addresses, not the internal one that trims are counted in.
                a.BytesPerCacheLine = a.BytesPerLogicalSector = a.BytesPerPhysicalSector = disk->external_sector_size;
            });
        return STATUS_SUCCESS;
    case StorageDeviceSeekPenaltyProperty:
        *information = disk_sized_descriptor<DEVICE_SEEK_PENALTY_DESCRIPTOR>(
            b, [](DEVICE_SEEK_PENALTY_DESCRIPTOR& d) { d.IncursSeekPenalty = FALSE; });
        return STATUS_SUCCESS;
    case StorageDeviceTrimProperty:
        *information =
            disk_sized_descriptor<DEVICE_TRIM_DESCRIPTOR>(b, [](DEVICE_TRIM_DESCRIPTOR& d) { d.TrimEnabled = TRUE; });
        return STATUS_SUCCESS;
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// The sectors a trim may reach: the map's limit; the store's system addresses above it are its own.
uint64_t disk_trim_limit(const nrv_bdev* bdev) { return bdev->mdtree ? bdev->mdtree->lbalimit : bdev->log.desc.capacity; }

// A byte range in whole internal sectors: the start rounded up, the end down, both in 64 bits and
// bounded by the device, so a partial sector is never discarded and no range wraps.
void disk_trim_bytes(nrv_bdev* bdev, int64_t offset, uint64_t length) {
    const uint64_t sector = nrv_bdev_sector_size(bdev);
    // A negative offset has to be rejected before the cast below, which would turn it into a huge
    // unsigned start.
    if (offset < 0 || sector == 0 || length == 0) return;
    const uint64_t start = (uint64_t)offset;
    const uint64_t end_byte = length > UINT64_MAX - start ? UINT64_MAX : start + length;
    // Example with 512-byte sectors: offset 1000 and length 2000 end at byte 3000, so first is 2
    // and end is 5, and sectors 2 to 4 are discarded.
    const uint64_t first = start / sector + (start % sector != 0);
    uint64_t end = end_byte / sector;
    const uint64_t limit = disk_trim_limit(bdev);
    if (end > limit) end = limit;
    // A range inside one sector, or one starting past the limit, leaves end at or below first;
    // without this test the subtraction could wrap to an enormous count.
    if (end > first) nrv_bdev_trim(bdev, first, end - first, nullptr);
}

// Data-set management: only trims act; the header and every range are checked against the buffer.
void disk_manage_data_set(nrv_disk_context* disk, const disk_buffers& b) {
    nrv_bdev* bdev = nrv_disk_bdev(disk);
    if (!bdev || !b.in || b.in_length < sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES)) return;
    DEVICE_MANAGE_DATA_SET_ATTRIBUTES header;
    memcpy(&header, b.in, sizeof(header));
    if (header.Action != DeviceDsmAction_Trim) return;
    // With this flag the range list is not read at all.
    if (header.Flags & DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE) {
        nrv_bdev_trim(bdev, 0, disk_trim_limit(bdev), nullptr);
        return;
    }
    // Both header fields are 32 bits wide, so their sum in 64 bits cannot wrap past the length
    // check.
    const uint64_t list_start = header.DataSetRangesOffset;
    const uint64_t list_end = list_start + header.DataSetRangesLength;
    if (list_end > b.in_length) return;
    // A trailing piece shorter than one range is ignored: 40 bytes of list hold two 16-byte
    // ranges, and the last 8 bytes are skipped.
    for (uint64_t at = list_start; at + sizeof(DEVICE_DATA_SET_RANGE) <= list_end; at += sizeof(DEVICE_DATA_SET_RANGE)) {
        DEVICE_DATA_SET_RANGE range;
        // Copied rather than cast, since the caller chooses the list offset and it may not be
        // aligned.
        memcpy(&range, (const UCHAR*)b.in + at, sizeof(range));
        disk_trim_bytes(bdev, range.StartingOffset, range.LengthInBytes);
    }
}

}  // namespace

int nrv_bdev_trim(nrv_bdev* bdev, uint64_t first, uint64_t count, nrv_bio* bio) {
    int rc = 0;
    while (count > 0) {
        // Example: 0x9000000 sectors become two waited pieces of 0x4000000 and a final one of
        // 0x1000000 that carries the bio. A count of 0 returns 0 without using the bio.
        const uint64_t piece = count < NRV_DISK_TRIM_PIECE ? count : NRV_DISK_TRIM_PIECE;
        const bool last = piece == count;
        // A waited bio is freed by its wait, so the caller's bio can carry only the last piece.
        rc = nrv_bdev_discard(bdev, last ? bio : nullptr, first, piece, nullptr, 0, !last);
        first += piece;
        count -= piece;
    }
    return rc;
}

void disk_device_ioctl(WDFQUEUE queue, WDFREQUEST request, size_t output_length, size_t input_length, ULONG code) {
    (void)output_length;
    (void)input_length;
    nrv_disk_context* disk = nrv_disk_get(WdfIoQueueGetDevice(queue));
    const disk_buffers b = disk_request_buffers(request);
    NTSTATUS status = STATUS_SUCCESS;
    // Stays 0 unless a branch wrote an answer, so the caller is never told of bytes that were not
    // filled in.
    ULONG_PTR information = 0;
    switch (code) {
    case IOCTL_SCSI_GET_ADDRESS:
        if (b.out && b.out_length >= sizeof(SCSI_ADDRESS)) {
            memcpy(b.out, &disk->address, sizeof(SCSI_ADDRESS));
            information = sizeof(SCSI_ADDRESS);
        }
        break;
    case IOCTL_SCSI_CONTROLLER_500:
        break;
    case IOCTL_SCSI_MINIPORT:
        if (b.out && b.out_length >= sizeof(SRB_IO_CONTROL)) {
            const ULONG code6 = SRB_STATUS_INVALID_REQUEST;
            memcpy((UCHAR*)b.out + offsetof(SRB_IO_CONTROL, ReturnCode), &code6, sizeof(code6));
        }
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    // All three codes get the same answer, a single DISK_GEOMETRY.
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_MEDIA_TYPES:
    case IOCTL_STORAGE_GET_MEDIA_TYPES:
        if (!b.out || b.out_length < NRV_DISK_GEOMETRY_BYTES) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        disk_fill_geometry(disk, static_cast<DISK_GEOMETRY*>(b.out));
        information = NRV_DISK_GEOMETRY_BYTES;
        break;
    case IOCTL_STORAGE_GET_MEDIA_TYPES_EX:
    case IOCTL_MOUNTDEV_LINK_DELETED:
        status = STATUS_NOT_SUPPORTED;
        break;
    case IOCTL_STORAGE_QUERY_PROPERTY:
        status = disk_query_property(disk, b, &information);
        break;
    case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES:
        // Returns no result, so the request succeeds even when the action is not a trim or the
        // list was ignored.
        disk_manage_data_set(disk, b);
        break;
    case IOCTL_VOLUME_IS_CLUSTERED:
        status = NRV_STATUS_FAILED;
        break;
    case IOCTL_DEVICE66_FUNCTION6:
    case IOCTL_DEVICE66_FUNCTION6_WRITE:
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    // Every branch must reach this one completion by break; an early return would leave the
    // request pending. Neither the request nor its buffers may be touched afterwards.
    WdfRequestCompleteWithInformation(request, status, information);
}
