// The driver's one log call and its destinations (debug output, event tracing, the error log of
// systems before Vista), the verbose setting, and the bounded text routines. Result codes: knrv_errno.h.
#pragma once

#include <cstdarg>

#include <nt/ntddk.h>

// Log levels of knrv_print.
#define KNRV_LEVEL_VERBOSE 0
#define KNRV_LEVEL_INFO 1
#define KNRV_LEVEL_WARNING 2
#define KNRV_LEVEL_ERROR 3

// Debug output goes to the debugger's driver-vendor component.
#define KNRV_DEBUG_COMPONENT DPFLTR_IHVDRIVER_ID

// The message buffer of the event-tracing destination (Vista and later).
#define KNRV_LOG_BUFFER_SIZE 4096u
#define KNRV_LOG_BUFFER_TAG nt_pool_tag("nrve")

// The error-log destination (before Vista): one packet of ERROR_LOG_MAXIMUM_SIZE bytes whose string
// follows the header and fills the rest, so at most KNRV_ELOG_TEXT_CHARS - 1 characters of a message.
#define KNRV_ELOG_TEXT_CHARS 96u
#define KNRV_ELOG_INFORMATION 0x60070002u
#define KNRV_ELOG_WARNING 0xA0070003u
#define KNRV_ELOG_ERROR 0xE0070004u
static_assert(sizeof(IO_ERROR_LOG_PACKET) + KNRV_ELOG_TEXT_CHARS * sizeof(WCHAR) == ERROR_LOG_MAXIMUM_SIZE);

// The verbose setting, read at driver entry from the "Parameters" key under the registry path.
#define KNRV_VERBOSE_VALUE_NAME u"WIN_LOG_VERBOSE"
#define KNRV_PARAMETERS_SUBKEY u"\\Parameters"
#define KNRV_REGISTRY_TEMP_TAG nt_pool_tag("temp")

// Bounded formatting: a size of 0 stands for KNRV_FORMAT_DEFAULT_SIZE; measuring (no buffer) formats
// into a scratch buffer of that tag.
#define KNRV_FORMAT_DEFAULT_SIZE 4096u
#define KNRV_FORMAT_SCRATCH_TAG nt_pool_tag("NRVK")

// Formats follow the kernel's rules: %wZ takes a UNICODE_STRING*, %ws a wide string, %d/%u/%x are 32-bit,
// %llu/%I64u 64-bit, %p a pointer. No printf attribute for that reason.
void knrv_print(const char* format, int level, ...);
void knrv_vprint(const char* format, int level, va_list args);
void knrv_debug_print(const char* format, ...);

// Reads WIN_LOG_VERBOSE into knrv_globals.log_verbose; a missing key or value keeps the default.
// 0, or a negative error number when the key cannot be read (the default stays then too).
int knrv_log_read_verbose(const UNICODE_STRING* registry_path);

// Returns the length of the stored text, or -12 when a scratch buffer cannot be had.
int knrv_snprintf(char* buffer, SIZE_T size, const char* format, ...);
int knrv_vsnprintf(char* buffer, SIZE_T size, const char* format, va_list args);
// No sign and no leading blanks; base 16 skips a leading "0x". A base above 16 parses nothing.
ULONG knrv_strtoul(const char* text, const char** end, unsigned base);
ULONGLONG knrv_strtoull(const char* text, const char** end, unsigned base);
