// SCSI request blocks and the storage controls a disk device is sent: the request block with its
// function and status codes and the command operation codes, the control codes, and the records those
// controls carry. Our own declarations, laid out at the offsets the disk driver and the disk class
// stand-in agree on.
#pragma once

#include <cstddef>

#include "nt/base.h"

// ---- Statuses of the disk path -----------------------------------------------------------------------
#ifndef STATUS_DEVICE_NOT_READY
#define STATUS_DEVICE_NOT_READY NTS(0xC00000A3)
#endif
#ifndef STATUS_DISK_OPERATION_FAILED
#define STATUS_DISK_OPERATION_FAILED NTS(0xC000016A)
#endif
#ifndef STATUS_INVALID_BLOCK_LENGTH
#define STATUS_INVALID_BLOCK_LENGTH NTS(0xC0000173)
#endif
#ifndef STATUS_INVALID_DEVICE_STATE
#define STATUS_INVALID_DEVICE_STATE NTS(0xC0000184)
#endif
#ifndef STATUS_DEVICE_BUSY
#define STATUS_DEVICE_BUSY NTS(0x80000011)
#endif
// A device that went away while a request was on its way (the other "no device" status).
#ifndef STATUS_DEVICE_REMOVED_IN_FLIGHT
#define STATUS_DEVICE_REMOVED_IN_FLIGHT NTS(0xC021000B)
#endif

// ---- The request block ------------------------------------------------------------------------------

// Functions.
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08

// Statuses the driver sets.
#define SRB_STATUS_PENDING 0x00
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_BAD_BLOCK_LENGTH 0x15

// Flags: the direction of the data.
#define SRB_FLAGS_DATA_IN 0x00000040u
#define SRB_FLAGS_DATA_OUT 0x00000080u

#define SCSI_CDB_MAX_LENGTH 16u

// One request block. It travels as the first argument (IO_STACK_LOCATION Parameters.Scsi.Srb, the
// framework's Parameters.Others.Arg1) of an internal device control (major function 15). The data
// are described by the request's MDL (IRP MdlAddress); DataBuffer is the virtual address of its start.
// A claim answers the claimed device object in DataBuffer.
struct SCSI_REQUEST_BLOCK {
    USHORT Length;              // sizeof(SCSI_REQUEST_BLOCK)
    UCHAR Function;             // SRB_FUNCTION_*
    UCHAR SrbStatus;            // SRB_STATUS_*, set by the driver
    UCHAR ScsiStatus;
    UCHAR CdbLength;            // 6, 10, 12 or 16 by the operation code's form
    UCHAR Reserved[2];
    ULONG SrbFlags;             // SRB_FLAGS_*
    ULONG DataTransferLength;   // bytes
    PVOID DataBuffer;
    PVOID OriginalRequest;      // the IRP that carries the block
    UCHAR Cdb[SCSI_CDB_MAX_LENGTH];
};
typedef SCSI_REQUEST_BLOCK* PSCSI_REQUEST_BLOCK;
static_assert(offsetof(SCSI_REQUEST_BLOCK, Function) == 2);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbStatus) == 3);
static_assert(offsetof(SCSI_REQUEST_BLOCK, CdbLength) == 5);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbFlags) == 8);
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataTransferLength) == 12);
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 16);
static_assert(offsetof(SCSI_REQUEST_BLOCK, OriginalRequest) == 24);
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 32);
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 48);

// Operation codes. Logical block addresses and counts in command blocks are big-endian: the (10) and
// (12) forms carry a 32-bit address at byte 2, the (16) forms a 64-bit one at byte 2.
#define SCSIOP_TEST_UNIT_READY 0x00
#define SCSIOP_INQUIRY 0x12
#define SCSIOP_MODE_SENSE 0x1A
#define SCSIOP_READ_CAPACITY 0x25
#define SCSIOP_READ 0x28
#define SCSIOP_WRITE 0x2A
#define SCSIOP_VERIFY 0x2F
#define SCSIOP_SYNCHRONIZE_CACHE 0x35
#define SCSIOP_READ16 0x88
#define SCSIOP_WRITE16 0x8A
#define SCSIOP_SERVICE_ACTION_IN16 0x9E
#define SCSIOP_READ12 0xA8
#define SCSIOP_WRITE12 0xAA
#define SCSI_SERVICE_ACTION_READ_CAPACITY16 0x10

// Answer sizes: READ CAPACITY (10) {u32 last block, u32 block length}; READ CAPACITY (16) {u64 last
// block, u32 block length}; MODE SENSE (6) a 4-byte header.
#define SCSI_READ_CAPACITY10_BYTES 8u
#define SCSI_READ_CAPACITY16_BYTES 12u
#define SCSI_MODE_SENSE6_HEADER_BYTES 4u

// ---- Control codes -------------------------------------------------------------------------------------

#define METHOD_BUFFERED 0u
#define METHOD_IN_DIRECT 1u
#define METHOD_OUT_DIRECT 2u
#define METHOD_NEITHER 3u
#define FILE_ANY_ACCESS 0u
#define FILE_READ_ACCESS 1u
#define FILE_WRITE_ACCESS 2u

#define NT_CTL_CODE(type, function, method, access) \
    (((ULONG)(type) << 16) | ((ULONG)(access) << 14) | ((ULONG)(function) << 2) | (ULONG)(method))
#define NT_CTL_METHOD(code) ((ULONG)(code) & 3u)
#define NT_CTL_ACCESS(code) (((ULONG)(code) >> 14) & 3u)

#define IOCTL_SCSI_GET_ADDRESS 0x00041018u
#define IOCTL_SCSI_CONTROLLER_500 0x00049400u   // answered with success and no data
#define IOCTL_SCSI_MINIPORT 0x0004D008u
#define IOCTL_DISK_GET_DRIVE_GEOMETRY 0x00070000u
#define IOCTL_DISK_GET_MEDIA_TYPES 0x00070C00u
#define IOCTL_STORAGE_GET_MEDIA_TYPES 0x002D0C00u
#define IOCTL_STORAGE_GET_MEDIA_TYPES_EX 0x002D0C04u
#define IOCTL_STORAGE_QUERY_PROPERTY 0x002D1400u
#define IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES 0x002D9404u   // needs write access
#define IOCTL_MOUNTDEV_LINK_DELETED 0x004D0014u
#define IOCTL_VOLUME_IS_CLUSTERED 0x00560030u
#define IOCTL_DEVICE66_FUNCTION6 0x0066001Bu
#define IOCTL_DEVICE66_FUNCTION6_WRITE 0x0066801Bu

// ---- Records ---------------------------------------------------------------------------------------------

// IOCTL_SCSI_GET_ADDRESS answer.
struct SCSI_ADDRESS {
    ULONG Length;  // 8
    UCHAR PortNumber;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
};
static_assert(sizeof(SCSI_ADDRESS) == 8);

// Header of an IOCTL_SCSI_MINIPORT buffer.
struct SRB_IO_CONTROL {
    ULONG HeaderLength;
    UCHAR Signature[8];
    ULONG Timeout;
    ULONG ControlCode;
    ULONG ReturnCode;
    ULONG Length;
};
static_assert(sizeof(SRB_IO_CONTROL) == 28);
static_assert(offsetof(SRB_IO_CONTROL, ReturnCode) == 20);

// Drive geometry (IOCTL_DISK_GET_DRIVE_GEOMETRY and the media-type controls).
#define MEDIA_TYPE_FIXED 12u
struct DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    ULONG MediaType;
    ULONG TracksPerCylinder;
    ULONG SectorsPerTrack;
    ULONG BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(offsetof(DISK_GEOMETRY, MediaType) == 8);
static_assert(offsetof(DISK_GEOMETRY, TracksPerCylinder) == 12);
static_assert(offsetof(DISK_GEOMETRY, SectorsPerTrack) == 16);
static_assert(offsetof(DISK_GEOMETRY, BytesPerSector) == 20);

// Property queries (IOCTL_STORAGE_QUERY_PROPERTY); the input is 12 bytes.
#define StorageDeviceProperty 0u
#define StorageAdapterProperty 1u
#define StorageAccessAlignmentProperty 6u
#define StorageDeviceSeekPenaltyProperty 7u
#define StorageDeviceTrimProperty 8u
#define PropertyStandardQuery 0u
#define PropertyExistsQuery 1u
struct STORAGE_PROPERTY_QUERY {
    ULONG PropertyId;
    ULONG QueryType;
    UCHAR AdditionalParameters[4];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

// Every descriptor begins with its version and size. An answer of 8 bytes carries only these.
struct STORAGE_DESCRIPTOR_HEADER {
    ULONG Version;
    ULONG Size;
};
static_assert(sizeof(STORAGE_DESCRIPTOR_HEADER) == 8);

// Device descriptor: the fixed part, then the identity texts at the offsets its words name (0 when
// a text is absent). The disk driver answers 236 bytes with vendor, product and revision texts at
// +40, +72 and +104.
struct STORAGE_DEVICE_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    UCHAR DeviceType;
    UCHAR DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    ULONG VendorIdOffset;
    ULONG ProductIdOffset;
    ULONG ProductRevisionOffset;
    ULONG SerialNumberOffset;
    ULONG BusType;
    ULONG RawPropertiesLength;
    UCHAR RawDeviceProperties[4];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset) == 12);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) == 16);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset) == 20);
#define STORAGE_DEVICE_VENDOR_OFFSET 40u
#define STORAGE_DEVICE_PRODUCT_OFFSET 72u
#define STORAGE_DEVICE_REVISION_OFFSET 104u
#define STORAGE_DEVICE_ID_BYTES 32u        // vendor and product fields
#define STORAGE_DEVICE_REVISION_BYTES 129u
#define STORAGE_DEVICE_DESCRIPTOR_BYTES 236u

// Adapter descriptor: transfers are split by the lesser of MaximumTransferLength and
// (MaximumPhysicalPages - 1) x 4096; a buffer whose address has bits of AlignmentMask set is bounced.
struct STORAGE_ADAPTER_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    ULONG MaximumTransferLength;
    ULONG MaximumPhysicalPages;
    ULONG AlignmentMask;
    BOOLEAN AdapterUsesPio;
    BOOLEAN AdapterScansDown;
    BOOLEAN CommandQueueing;
    BOOLEAN AcceleratedTransfer;
    UCHAR BusType;
    UCHAR Reserved;
    USHORT BusMajorVersion;
    USHORT BusMinorVersion;
    UCHAR Reserved2[2];
};
static_assert(sizeof(STORAGE_ADAPTER_DESCRIPTOR) == 32);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, MaximumTransferLength) == 8);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, MaximumPhysicalPages) == 12);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, AlignmentMask) == 16);

struct STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    ULONG BytesPerCacheLine;
    ULONG BytesOffsetForCacheAlignment;
    ULONG BytesPerLogicalSector;
    ULONG BytesPerPhysicalSector;
    ULONG BytesOffsetForSectorAlignment;
};
static_assert(sizeof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR) == 28);

struct DEVICE_SEEK_PENALTY_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    BOOLEAN IncursSeekPenalty;
    UCHAR Reserved[3];
};
static_assert(sizeof(DEVICE_SEEK_PENALTY_DESCRIPTOR) == 12);

struct DEVICE_TRIM_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    BOOLEAN TrimEnabled;
    UCHAR Reserved[3];
};
static_assert(sizeof(DEVICE_TRIM_DESCRIPTOR) == 12);

// Data-set management (IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES): the header, then at the offsets it
// names its parameter block and its list of ranges. A trim from one range is 48 bytes: the header,
// 4 bytes of padding, the range at +32.
#define DeviceDsmAction_Trim 1u
#define DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE 0x00000001u
struct DEVICE_MANAGE_DATA_SET_ATTRIBUTES {
    ULONG Size;                  // of this header: 28
    ULONG Action;
    ULONG Flags;
    ULONG ParameterBlockOffset;
    ULONG ParameterBlockLength;
    ULONG DataSetRangesOffset;
    ULONG DataSetRangesLength;   // bytes
};
static_assert(sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES) == 28);
static_assert(offsetof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES, DataSetRangesOffset) == 20);

struct DEVICE_DATA_SET_RANGE {
    LONGLONG StartingOffset;     // bytes
    ULONGLONG LengthInBytes;
};
static_assert(sizeof(DEVICE_DATA_SET_RANGE) == 16);
#define DEVICE_DSM_RANGE_ALIGNMENT 8u
#define DEVICE_DSM_ONE_RANGE_OFFSET 32u
#define DEVICE_DSM_ONE_RANGE_BYTES 48u
