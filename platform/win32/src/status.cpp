// Completion status -> Win32 error: the exact inverse of the driver's result mapping, then the statuses
// the I/O manager and the storage stand-in answer themselves.
#include "win32_internal.h"

namespace {

struct StatusRow {
    DWORD status;
    DWORD error;
};

constexpr StatusRow status_rows[] = {
    // The driver's results.
    {0xC0000183u, ERROR_IO_DEVICE},            // -1
    {0xC0000225u, ERROR_NOT_FOUND},            // -2
    {0xC0000184u, ERROR_BAD_COMMAND},          // -5
    {0xC000000Eu, ERROR_FILE_NOT_FOUND},       // -6
    {0xC0000014u, ERROR_UNRECOGNIZED_MEDIA},   // -9
    {0xC00000B5u, ERROR_SEM_TIMEOUT},          // -11
    {0xC000009Au, ERROR_NO_SYSTEM_RESOURCES},  // -12
    {0xC0000022u, ERROR_ACCESS_DENIED},        // -13
    {0xC0000005u, ERROR_NOACCESS},             // -14
    {0x80000011u, ERROR_BUSY},                 // -16
    {0xC00000FAu, ERROR_INVALID_PARAMETER},    // -22
    {0xC0000010u, ERROR_INVALID_FUNCTION},     // -25
    {0xC00000A2u, ERROR_WRITE_PROTECT},        // -30
    {0xC0000122u, ERROR_INVALID_COMPUTERNAME}, // any result without a row
    // The I/O manager and the storage stand-in.
    {0xC0000034u, ERROR_FILE_NOT_FOUND},
    {0xC000003Au, ERROR_PATH_NOT_FOUND},
    {0xC0000008u, ERROR_INVALID_HANDLE},
    {0xC0000023u, ERROR_INSUFFICIENT_BUFFER},
    {0x80000005u, ERROR_MORE_DATA},
    {0xC00000BBu, ERROR_NOT_SUPPORTED},
    {0xC000000Du, ERROR_INVALID_PARAMETER},
    {0xC0000001u, ERROR_GEN_FAILURE},
};

// The driver's private results -n for n up to 4096, carried as 0xC0014000 + n and read back as 0x4000 + n.
constexpr DWORD private_status_base = 0xC0014000u;
constexpr DWORD private_error_base = 0x4000;
constexpr DWORD private_result_max = 4096;

}  // namespace

extern "C" DWORD nrv_win32_error_from_status(DWORD status) {
    if ((status & nrvwin32::status_failure_bit) == 0) return ERROR_SUCCESS;
    for (const StatusRow& row : status_rows) {
        if (row.status == status) return row.error;
    }
    if (status > private_status_base && status - private_status_base <= private_result_max) {
        return private_error_base + (status - private_status_base);
    }
    return ERROR_MR_MID_NOT_FOUND;
}
