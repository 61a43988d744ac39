// The driver's error numbers (Linux numbering plus private ones from 1024 up), their names and
// messages, and the translation between error numbers and the status codes of the Windows boundary.
#pragma once

#include <nt/ntddk.h>

// Error numbers as positive values; functions return their negation.
enum knrv_errno_number : int {
    KNRV_EPERM = 1,
    KNRV_ENOENT = 2,
    KNRV_ESRCH = 3,
    KNRV_EINTR = 4,
    KNRV_EIO = 5,
    KNRV_ENXIO = 6,
    KNRV_E2BIG = 7,
    KNRV_ENOEXEC = 8,
    KNRV_EBADF = 9,
    KNRV_ECHILD = 10,
    KNRV_EAGAIN = 11,
    KNRV_ENOMEM = 12,
    KNRV_EACCES = 13,
    KNRV_EFAULT = 14,
    KNRV_EBUSY = 16,
    KNRV_EEXIST = 17,
    KNRV_EXDEV = 18,
    KNRV_ENODEV = 19,
    KNRV_ENOTDIR = 20,
    KNRV_EISDIR = 21,
    KNRV_EINVAL = 22,
    KNRV_ENFILE = 23,
    KNRV_EMFILE = 24,
    KNRV_ENOTTY = 25,
    KNRV_EFBIG = 27,
    KNRV_ENOSPC = 28,
    KNRV_ESPIPE = 29,
    KNRV_EROFS = 30,
    KNRV_EMLINK = 31,
    KNRV_EPIPE = 32,
    KNRV_EDOM = 33,
    KNRV_ERANGE = 34,
    KNRV_ENOSYS = 38,                 // no table row: a service this build does not have
    // Private numbers. The data path's 1024..1028 become KNRV_EIO when a read completes.
    KNRV_EUNKNOWN_SU_TYPE = 88,       // a storage-unit type the information control does not know
    KNRV_ENOTSUPP_STORE = 252,        // operation not supported by this store
    KNRV_EUNCORRECTABLEECC = 1024,
    KNRV_EUECC_BMOK = 1025,
    KNRV_ENEEDS_FORMAT = 1026,        // the media layout needs a format
    KNRV_EECC_VALIDATION_FAIL = 1027,
    KNRV_ECHANNEL_FAILED = 1028,
    KNRV_EHW_CHECK = 4096,            // a hardware check failed
};

// One row of knrv_errno_table; the table ends with a terminator row of number -1 ("EUNKNOWN").
struct knrv_errno_row {
    int number;
    const char* symbol;
    const char* message;
};

#define KNRV_ERRNO_TERMINATOR (-1)

extern const knrv_errno_row knrv_errno_table[];

// Row index for a negative error number; zero or positive looks up row 0 ("ENONE"). An unknown
// number is logged and yields the terminator row.
int knrv_errno_index(int error);

// Status for a result. A non-negative result is success and is stored in *information when given;
// information is untouched for a failure. Without private codes an unlisted error is
// KNRV_STATUS_UNLISTED_ERROR; with them it is KNRV_STATUS_PRIVATE_BASE + n for n up to
// KNRV_PRIVATE_STATUS_MAX.
#define KNRV_STATUS_PRIVATE_BASE 0xC0014000u
#define KNRV_PRIVATE_STATUS_MAX 4096
#define KNRV_STATUS_UNLISTED_ERROR NTS(0xC0000122)
NTSTATUS knrv_errno_to_ntstatus(int error, ULONG_PTR* information, bool allow_private);

// Error number for a status: 0 for success, -KNRV_EINVAL for every status without a row.
int knrv_ntstatus_to_errno(NTSTATUS status);
