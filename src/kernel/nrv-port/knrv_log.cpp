// knrv_print and its three destinations: kernel debug output always, event tracing on Vista and
// later, the system error log before Vista; and the verbose setting that driver entry reads.
#include "nrv-port/knrv_log.h"

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_etw.h"
#include "nrv-port/knrv_globals.h"

// Verbose messages go one level past informational, which a debugger's default filter leaves out, so
// that a reader of the debug output can set them apart from the informational ones.
static constexpr ULONG knrv_debug_level_verbose = DPFLTR_INFO_LEVEL + 1;

static ULONG knrv_debug_level(int level) {
    if (level == KNRV_LEVEL_VERBOSE) {
        return knrv_debug_level_verbose;
    }
    if (level == KNRV_LEVEL_INFO) {
        return DPFLTR_INFO_LEVEL;
    }
    if (level == KNRV_LEVEL_WARNING) {
        return DPFLTR_WARNING_LEVEL;
    }
    return DPFLTR_ERROR_LEVEL;
}

// Levels other than warning and error travel as information in both event-log destinations.
static const EVENT_DESCRIPTOR* knrv_trace_event(int level) {
    if (level == KNRV_LEVEL_WARNING) {
        return &NRV_EVENT_WARNING;
    }
    if (level == KNRV_LEVEL_ERROR) {
        return &NRV_EVENT_ERROR;
    }
    return &NRV_EVENT_INFORMATION;
}

static ULONG knrv_elog_code(int level) {
    if (level == KNRV_LEVEL_WARNING) {
        return KNRV_ELOG_WARNING;
    }
    if (level == KNRV_LEVEL_ERROR) {
        return KNRV_ELOG_ERROR;
    }
    return KNRV_ELOG_INFORMATION;
}

static void knrv_print_trace(const char* format, int level, va_list args) {
    const EVENT_DESCRIPTOR* event = knrv_trace_event(level);
    // Skip the 4 KiB buffer when no consumer listens; the result is the same.
    if (!knrv_etw_event_enabled(event)) {
        return;
    }
    if (format == nullptr) {
        knrv_etw_write_text(event, nullptr);
        return;
    }
    char* text = (char*)ExAllocatePoolWithTagPriority(knrv_globals.pool_type, KNRV_LOG_BUFFER_SIZE,
                                                      KNRV_LOG_BUFFER_TAG, HighPoolPriority);
    if (text == nullptr) {
        return;
    }
    knrv_vsnprintf(text, KNRV_LOG_BUFFER_SIZE, format, args);
    knrv_etw_write_text(event, text);
    ExFreePoolWithTag(text, KNRV_LOG_BUFFER_TAG);
}

static void knrv_print_error_log(const char* format, int level, va_list args) {
    if (knrv_globals.driver_object == nullptr) {
        return;
    }
    auto* packet = (IO_ERROR_LOG_PACKET*)IoAllocateErrorLogEntry(knrv_globals.driver_object,
                                                                  (UCHAR)ERROR_LOG_MAXIMUM_SIZE);
    if (packet == nullptr) {
        return;
    }
    char text[KNRV_ELOG_TEXT_CHARS];
    text[0] = '\0';
    if (format != nullptr) {
        knrv_vsnprintf(text, sizeof(text), format, args);
    }
    packet->MajorFunctionCode = 0;
    packet->RetryCount = 0;
    packet->DumpDataSize = 0;
    packet->NumberOfStrings = 1;
    packet->StringOffset = (USHORT)sizeof(IO_ERROR_LOG_PACKET);
    packet->EventCategory = 0;
    packet->ErrorCode = NTS(knrv_elog_code(level));
    packet->UniqueErrorValue = 0;
    packet->FinalStatus = STATUS_SUCCESS;
    packet->SequenceNumber = 0;
    packet->IoControlCode = 0;
    packet->DeviceOffset.QuadPart = 0;
    // Each byte widened; the zero and everything after it fill the string area.
    WCHAR* wide = (WCHAR*)((UCHAR*)packet + packet->StringOffset);
    bool ended = false;
    for (ULONG i = 0; i < KNRV_ELOG_TEXT_CHARS; i++) {
        ended = ended || text[i] == '\0';
        wide[i] = ended ? (WCHAR)0 : (WCHAR)(UCHAR)text[i];
    }
    IoWriteErrorLogEntry(packet);
}

void knrv_vprint(const char* format, int level, va_list args) {
    va_list copy;
    va_copy(copy, args);
    if (format != nullptr) {
        vDbgPrintEx(KNRV_DEBUG_COMPONENT, knrv_debug_level(level), format, copy);
    } else {
        DbgPrintEx(KNRV_DEBUG_COMPONENT, knrv_debug_level(level), "NULL\n");
    }
    va_end(copy);

    if (level == KNRV_LEVEL_VERBOSE && knrv_globals.log_verbose == 0) {
        return;
    }
    va_copy(copy, args);
    if (knrv_before_vista()) {
        knrv_print_error_log(format, level, copy);
    } else {
        knrv_print_trace(format, level, copy);
    }
    va_end(copy);
}

void knrv_print(const char* format, int level, ...) {
    va_list args;
    va_start(args, level);
    knrv_vprint(format, level, args);
    va_end(args);
}

void knrv_debug_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vDbgPrintEx(KNRV_DEBUG_COMPONENT, DPFLTR_INFO_LEVEL, format, args);
    va_end(args);
}

int knrv_log_read_verbose(const UNICODE_STRING* registry_path) {
    // "<registry path>\Parameters", built in a temporary wide buffer.
    static const WCHAR subkey[] = KNRV_PARAMETERS_SUBKEY;
    const SIZE_T subkey_bytes = sizeof(subkey) - sizeof(WCHAR);
    const SIZE_T path_bytes = registry_path->Length + subkey_bytes;
    if (path_bytes + sizeof(WCHAR) > 0xFFFF) {
        return -KNRV_EINVAL;
    }
    WCHAR* path = (WCHAR*)ExAllocatePoolWithTag(knrv_globals.pool_type, path_bytes + sizeof(WCHAR),
                                                KNRV_REGISTRY_TEMP_TAG);
    if (path == nullptr) {
        return -KNRV_ENOMEM;
    }
    const SIZE_T path_chars = registry_path->Length / sizeof(WCHAR);
    for (SIZE_T i = 0; i < path_chars; i++) {
        path[i] = registry_path->Buffer[i];
    }
    for (SIZE_T i = 0; i <= subkey_bytes / sizeof(WCHAR); i++) {
        path[path_chars + i] = subkey[i];
    }
    UNICODE_STRING key_name;
    key_name.Buffer = path;
    key_name.Length = (USHORT)(path_chars * sizeof(WCHAR) + subkey_bytes);
    key_name.MaximumLength = (USHORT)(key_name.Length + sizeof(WCHAR));

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &key_name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    ExFreePoolWithTag(path, KNRV_REGISTRY_TEMP_TAG);
    if (!NT_SUCCESS(status)) {
        return knrv_ntstatus_to_errno(status);
    }

    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, KNRV_VERBOSE_VALUE_NAME);
    // Room for the fixed part and a quad word, which covers the usual REG_DWORD.
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONGLONG)];
    } answer = {};
    const KEY_VALUE_PARTIAL_INFORMATION* info = &answer.info;
    KEY_VALUE_PARTIAL_INFORMATION* whole = nullptr;
    ULONG answer_length = 0;
    status = ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, &answer, sizeof(answer), &answer_length);
    // A longer value (a string, a binary blob) still supplies its first four bytes, but an overflow
    // answer carries no data: read it again whole.
    if (status == STATUS_BUFFER_OVERFLOW && answer_length > sizeof(answer)) {
        whole = (KEY_VALUE_PARTIAL_INFORMATION*)ExAllocatePoolWithTag(knrv_globals.pool_type, answer_length,
                                                                      KNRV_REGISTRY_TEMP_TAG);
        if (whole == nullptr) {
            ZwClose(key);
            return -KNRV_ENOMEM;
        }
        status = ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, whole, answer_length, &answer_length);
        info = whole;
    }
    ZwClose(key);
    // Fewer than four data bytes would leave part of the value unread, so it keeps the default.
    if (NT_SUCCESS(status) && info->DataLength >= sizeof(LONG)) {
        const UCHAR* data = info->Data;
        knrv_globals.log_verbose =
            (LONG)((ULONG)data[0] | (ULONG)data[1] << 8 | (ULONG)data[2] << 16 | (ULONG)data[3] << 24);
    }
    if (whole != nullptr) {
        ExFreePoolWithTag(whole, KNRV_REGISTRY_TEMP_TAG);
    }
    return 0;
}
