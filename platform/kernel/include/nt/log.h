// Logging routines of the stand-in: kernel debug output, bounded formatting with the kernel's
// format rules, event tracing and the system error log of systems before Vista.
#pragma once

#include <cstdarg>

#include "nt/base.h"

#define DPFLTR_IHVDRIVER_ID 77u
#define DPFLTR_ERROR_LEVEL 0u
#define DPFLTR_WARNING_LEVEL 1u
#define DPFLTR_TRACE_LEVEL 2u
#define DPFLTR_INFO_LEVEL 3u

#define NTSTRSAFE_MAX_CCH 2147483647u

typedef ULONGLONG REGHANDLE;

struct EVENT_DESCRIPTOR {
    USHORT Id;
    UCHAR Version;
    UCHAR Channel;
    UCHAR Level;
    UCHAR Opcode;
    USHORT Task;
    ULONGLONG Keyword;
};
static_assert(sizeof(EVENT_DESCRIPTOR) == 16);

struct EVENT_DATA_DESCRIPTOR {
    ULONGLONG Ptr;
    ULONG Size;
    ULONG Reserved;
};

struct EVENT_FILTER_DESCRIPTOR {
    ULONGLONG Ptr;
    ULONG Size;
    ULONG Type;
};

#define EVENT_CONTROL_CODE_DISABLE_PROVIDER 0u
#define EVENT_CONTROL_CODE_ENABLE_PROVIDER 1u

typedef void (*PETWENABLECALLBACK)(const GUID* SourceId, ULONG ControlCode, UCHAR Level, ULONGLONG MatchAnyKeyword,
                                   ULONGLONG MatchAllKeyword, EVENT_FILTER_DESCRIPTOR* FilterData,
                                   PVOID CallbackContext);

// The error-log packet: 48 bytes of header before the dump data and strings.
struct IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
};
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);
#define ERROR_LOG_MAXIMUM_SIZE 240u

extern "C" {
// No printf attribute: the kernel's rules differ (%wZ, %ws, and "l" is 32 bits).
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, const char* Format, ...);
ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, const char* Format, va_list arglist);

// Formatting with the kernel's rules (%wZ, %ws, %I64 and the rest): at most cbDest - 1 characters
// stored, always terminated; STATUS_BUFFER_OVERFLOW when the text was cut.
NTSTATUS RtlStringCbVPrintfA(char* pszDest, size_t cbDest, const char* pszFormat, va_list argList);
NTSTATUS RtlStringCbPrintfA(char* pszDest, size_t cbDest, const char* pszFormat, ...);

NTSTATUS EtwRegister(const GUID* ProviderId, PETWENABLECALLBACK EnableCallback, PVOID CallbackContext,
                     REGHANDLE* RegHandle);
BOOLEAN EtwEventEnabled(REGHANDLE RegHandle, const EVENT_DESCRIPTOR* EventDescriptor);
NTSTATUS EtwWrite(REGHANDLE RegHandle, const EVENT_DESCRIPTOR* EventDescriptor, const GUID* ActivityId,
                  ULONG UserDataCount, EVENT_DATA_DESCRIPTOR* UserData);
NTSTATUS EtwUnregister(REGHANDLE RegHandle);

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
void IoWriteErrorLogEntry(PVOID ElEntry);
}
