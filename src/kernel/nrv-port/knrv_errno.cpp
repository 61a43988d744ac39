// The error table and the two status mappings of the Windows boundary.
#include "nrv-port/knrv_errno.h"

#include "nrv-port/knrv_log.h"

// Translates between the driver's negative error numbers, printable names and NT status codes. The
// name table holds positive numbers and ends in a terminator row that doubles as the answer for
// unknown errors, so a lookup by index still lands on a printable row. The two status tables hold
// negative numbers and are scanned front to back, each with its own fallback when no row matches.
// Nothing here changes at run time, so the lookups need no lock.
const knrv_errno_row knrv_errno_table[] = {
    {0, "ENONE", "No error"},
    {KNRV_EPERM, "EPERM", "Operation not permitted"},
    {KNRV_ENOENT, "ENOENT", "No such file or directory"},
    {KNRV_ESRCH, "ESRCH", "No such process"},
    {KNRV_EINTR, "EINTR", "Interrupted system call"},
    {KNRV_EIO, "EIO", "I/O error"},
    {KNRV_ENXIO, "ENXIO", "No such device or address"},
    {KNRV_E2BIG, "E2BIG", "Argument list too long"},
    {KNRV_ENOEXEC, "ENOEXEC", "Exec format error"},
    {KNRV_EBADF, "EBADF", "Bad file number"},
    {KNRV_ECHILD, "ECHILD", "No child processes"},
    {KNRV_EAGAIN, "EAGAIN", "Try again"},
    {KNRV_ENOMEM, "ENOMEM", "Out of memory"},
    {KNRV_EACCES, "EACCES", "Permission denied"},
    {KNRV_EFAULT, "EFAULT", "Bad address"},
    {KNRV_EBUSY, "EBUSY", "Device or resource busy"},
    {KNRV_EEXIST, "EEXIST", "File exists"},
    {KNRV_EXDEV, "EXDEV", "Cross-device link"},
    {KNRV_ENODEV, "ENODEV", "No such device"},
    {KNRV_ENOTDIR, "ENOTDIR", "Not a directory"},
    {KNRV_EISDIR, "EISDIR", "Is a directory"},
    {KNRV_EINVAL, "EINVAL", "Invalid argument"},
    {KNRV_ENFILE, "ENFILE", "File table overflow"},
    {KNRV_EMFILE, "EMFILE", "Too many open files"},
    {KNRV_ENOTTY, "ENOTTY", "Not a typewriter"},
    {KNRV_EFBIG, "EFBIG", "File too large"},
    {KNRV_ENOSPC, "ENOSPC", "No space left on device"},
    {KNRV_ESPIPE, "ESPIPE", "Illegal seek"},
    {KNRV_EROFS, "EROFS", "Read-only file system"},
    {KNRV_EMLINK, "EMLINK", "Too many links"},
    {KNRV_EPIPE, "EPIPE", "Broken pipe"},
    {KNRV_EDOM, "EDOM", "Math argument out of domain of func"},
    {KNRV_ERANGE, "ERANGE", "Math result not representable"},
    {KNRV_EUNCORRECTABLEECC, "EUNCORRECTABLEECC", "Uncorrectable ECC error"},
    {KNRV_EUECC_BMOK, "EUECC_BMOK", "Uncorrectable ECC error"},
    {KNRV_EECC_VALIDATION_FAIL, "EECC_VALIDATION_FAIL", "ECC validation failure"},
    {KNRV_ERRNO_TERMINATOR, "EUNKNOWN", "Unknown error"},
};

// Takes a negative error and answers a row index, not the error number: -KNRV_EPERM gives 1. Zero
// and positive results share row 0.
int knrv_errno_index(int error) {
    if (error >= 0) {
        return 0;
    }
    int i = 0;
    for (; knrv_errno_table[i].number != KNRV_ERRNO_TERMINATOR; i++) {
        // Compare as negatives: -INT_MIN has no positive form.
        if (-knrv_errno_table[i].number == error) {
            return i;
        }
    }
    knrv_print("Unable to find translation for errno %d\n", KNRV_LEVEL_ERROR, error);
    // The loop stopped on the terminator, so i indexes the "EUNKNOWN" row and stays inside the
    // table.
    return i;
}

// Errors are stored negative here, unlike in the name table. The status is unsigned because
// failure codes have the top bit set.
struct knrv_status_row {
    int error;
    ULONG status;
};

// The fixed rows of the outgoing mapping; the incoming one below is deliberately not its inverse.
static const knrv_status_row knrv_errno_status_rows[] = {
    {-KNRV_EPERM, 0xC0000183u},  {-KNRV_ENOENT, 0xC0000225u}, {-KNRV_EIO, 0xC0000184u},
    {-KNRV_ENXIO, 0xC000000Eu},  {-KNRV_EBADF, 0xC0000014u},  {-KNRV_EAGAIN, 0xC00000B5u},
    {-KNRV_ENOMEM, 0xC000009Au}, {-KNRV_EACCES, 0xC0000022u}, {-KNRV_EFAULT, 0xC0000005u},
    {-KNRV_EBUSY, 0x80000011u},  {-KNRV_EINVAL, 0xC00000FAu}, {-KNRV_ENOTTY, 0xC0000010u},
    {-KNRV_EROFS, 0xC00000A2u},
};

static const knrv_status_row knrv_status_errno_rows[] = {
    {-KNRV_EBUSY, 0x80000011u},  {-KNRV_EFAULT, 0xC0000005u}, {-KNRV_ENXIO, 0xC000000Eu},
    {-KNRV_ENXIO, 0xC000009Du},  {-KNRV_ENXIO, 0xC021000Bu},  {-KNRV_ENOTTY, 0xC0000010u},
    {-KNRV_EBADF, 0xC0000014u},  {-KNRV_EACCES, 0xC0000022u}, {-KNRV_ENOMEM, 0xC000009Au},
    {-KNRV_EAGAIN, 0xC00000B5u}, {-KNRV_EIO, 0xC00000E5u},    {-KNRV_EIO, 0xC0000184u},
    {-KNRV_EIO, 0xC0000185u},    {-KNRV_ENOENT, 0xC0000225u},
};

// A non-negative error is a success whose value goes to information, when given; on failure
// information is left untouched.
NTSTATUS knrv_errno_to_ntstatus(int error, ULONG_PTR* information, bool allow_private) {
    if (error >= 0) {
        if (information != nullptr) {
            *information = (ULONG_PTR)error;
        }
        return STATUS_SUCCESS;
    }
    for (const knrv_status_row& row : knrv_errno_status_rows) {
        if (row.error == error) {
            return NTS(row.status);
        }
    }
    // Reached only after the fixed rows, so a listed error keeps its own status even when private
    // codes are allowed. An unlisted -n within the limit becomes the private base plus n.
    if (allow_private && error >= -KNRV_PRIVATE_STATUS_MAX) {
        return NTS(KNRV_STATUS_PRIVATE_BASE + (ULONG)-error);
    }
    return KNRV_STATUS_UNLISTED_ERROR;
}

// Round trips can lose the error: -KNRV_EPERM goes out as 0xC0000183, which has no incoming row
// and comes back as -KNRV_EINVAL.
int knrv_ntstatus_to_errno(NTSTATUS status) {
    // Informational codes such as STATUS_PENDING also pass as 0; warnings such as 0x80000011 do
    // not and reach the rows.
    if (NT_SUCCESS(status)) {
        return 0;
    }
    for (const knrv_status_row& row : knrv_status_errno_rows) {
        if (NTS(row.status) == status) {
            return row.error;
        }
    }
    return -KNRV_EINVAL;
}
